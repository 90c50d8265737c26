import { Alert, App, Button, Card, Form, Input, InputNumber, Modal, Popconfirm, Space, Table } from 'antd';
import { useState } from 'react';
import { useAdmin } from '../context';
import { useErrorText, useLoad } from '../useCall';

export interface Board {
  hid: number;
  name: string;
  summary: string;
  sort_order: number;
  post_count: number;
}

interface BoardForm {
  name: string;
  summary: string;
  sort_order: number;
}

export default function Boards() {
  const { t, api } = useAdmin();
  const { message } = App.useApp();
  const toText = useErrorText();
  const { data, error, loading, reload } = useLoad(() => api<{ items: Board[] }>('/list/help', {}), []);
  // null: no dialog; 0: a new board; else the board being edited.
  const [editing, setEditing] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<BoardForm>();

  const open = (b?: Board) => {
    form.setFieldsValue(b ? { name: b.name, summary: b.summary, sort_order: b.sort_order } : { name: '', summary: '', sort_order: 0 });
    setEditing(b ? b.hid : 0);
  };
  const save = async () => {
    const v = await form.validateFields();
    const body = { name: v.name.trim(), summary: v.summary ?? '', sort_order: v.sort_order ?? 0 };
    setSaving(true);
    try {
      if (editing) await api('/admin/help/edit', { hid: editing, ...body });
      else await api('/admin/help/new', body);
      setEditing(null);
      message.success(t('admin.saved'));
      reload();
    } catch (e) {
      message.error(toText(e));
    } finally {
      setSaving(false);
    }
  };
  const remove = async (hid: number) => {
    try {
      await api('/admin/help/delete', { hid });
      message.success(t('admin.help.deleted'));
      reload();
    } catch (e) {
      message.error(toText(e));
    }
  };

  return (
    <Card
      title={t('admin.menu.help')}
      extra={
        <Button type="primary" onClick={() => open()} className="adm-help-new">
          {t('admin.help.new')}
        </Button>
      }
    >
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      <Table<Board>
        rowKey="hid"
        loading={loading}
        dataSource={data?.items ?? []}
        pagination={false}
        rowClassName={(b) => 'adm-help-row adm-help-' + b.hid}
        columns={[
          { title: 'ID', dataIndex: 'hid', width: 80 },
          { title: t('admin.help.name'), dataIndex: 'name', className: 'adm-help-name' },
          { title: t('admin.help.summary'), dataIndex: 'summary' },
          { title: t('admin.help.sort_order'), dataIndex: 'sort_order', width: 100 },
          { title: t('admin.help.post_count'), dataIndex: 'post_count', width: 100 },
          {
            title: t('admin.actions'),
            width: 180,
            render: (_, b) => (
              <Space>
                <Button size="small" onClick={() => open(b)} className="adm-help-edit">
                  {t('admin.edit')}
                </Button>
                <Popconfirm
                  title={t('admin.help.delete_confirm')}
                  okText={t('admin.ok')}
                  cancelText={t('admin.cancel')}
                  onConfirm={() => remove(b.hid)}
                >
                  <Button size="small" danger className="adm-help-delete">
                    {t('admin.delete')}
                  </Button>
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <Modal
        open={editing !== null}
        title={editing ? t('admin.help.edit') : t('admin.help.new')}
        okText={t('admin.save')}
        cancelText={t('admin.cancel')}
        confirmLoading={saving}
        onOk={save}
        onCancel={() => setEditing(null)}
        forceRender
      >
        <Form form={form} layout="vertical" className="adm-help-form">
          <Form.Item name="name" label={t('admin.help.name')} rules={[{ required: true, whitespace: true, message: t('admin.help.name_required') }]}>
            <Input />
          </Form.Item>
          <Form.Item name="summary" label={t('admin.help.summary')}>
            <Input.TextArea rows={2} />
          </Form.Item>
          <Form.Item name="sort_order" label={t('admin.help.sort_order')}>
            <InputNumber min={0} precision={0} />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}
