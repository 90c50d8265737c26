import { Alert, App, Button, Card, Form, Input } from 'antd';
import { useEffect } from 'react';
import { useAdmin } from '../context';
import { useErrorText, useLoad } from '../useCall';

interface SiteForm {
  site_title: string;
  site_desc: string;
  site_url: string;
}

export default function Site() {
  const { t, api, setSiteTitle } = useAdmin();
  const { message } = App.useApp();
  const toText = useErrorText();
  const [form] = Form.useForm<SiteForm>();
  const { data, error, loading } = useLoad(() => api<SiteForm>('/admin/site/load'), []);
  useEffect(() => {
    if (data) form.setFieldsValue({ site_title: data.site_title, site_desc: data.site_desc, site_url: data.site_url });
  }, [data, form]);

  const save = async (v: SiteForm) => {
    try {
      const sent = { site_title: v.site_title ?? '', site_desc: v.site_desc ?? '', site_url: v.site_url ?? '' };
      await api('/admin/site/save', sent);
      setSiteTitle(sent.site_title);
      message.success(t('admin.site.saved'));
    } catch (e) {
      message.error(toText(e));
    }
  };

  return (
    <Card title={t('admin.menu.site')} loading={loading}>
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      <Form form={form} layout="vertical" onFinish={save} className="adm-site-form">
        <Form.Item name="site_title" label={t('admin.site.site_title')}>
          <Input />
        </Form.Item>
        <Form.Item name="site_desc" label={t('admin.site.site_desc')}>
          <Input.TextArea rows={3} />
        </Form.Item>
        <Form.Item name="site_url" label={t('admin.site.site_url')}>
          <Input placeholder="https://" />
        </Form.Item>
        <Button type="primary" htmlType="submit" disabled={!!error}>
          {t('admin.save')}
        </Button>
      </Form>
    </Card>
  );
}
