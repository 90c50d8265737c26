// Maintenance mode: while it is on, clients are kept out. Switching needs the
// administrator's password again.
import { useEffect, useState } from 'react';
import { App, Descriptions, Form, Input, Modal, Switch, Tag } from 'antd';
import { apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { wordsFor } from '../words';

const W = {
  title: ['维护模式', '維護模式', 'Maintenance mode'],
  state: ['状态', '狀態', 'State'],
  on: ['维护中', '維護中', 'On'],
  off: ['正常运行', '正常運作', 'Off'],
  since: ['开始时间', '開始時間', 'Since'],
  enable: ['开启维护', '開啟維護', 'Turn maintenance on'],
  password: ['管理密码', '管理密碼', 'Administrator password'],
  required: ['必填', '必填', 'Required'],
} as const;

export default function MaintenanceDialog(props: { open: boolean; onClose: () => void; onChanged: () => void }) {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [form] = Form.useForm<{ password: string; enable: boolean }>();
  const [state, setState] = useState<{ enabled: boolean; since: number } | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!props.open) return;
    apiJson<{ enabled?: boolean; since?: number }>('/api/server/maintenance_status')
      .then((r) => {
        const s = { enabled: r.data?.enabled === true, since: r.data?.since ?? 0 };
        setState(s);
        form.setFieldsValue({ enable: !s.enabled, password: '' });
      })
      .catch(() => setState(null));
  }, [props.open, form]);

  const submit = async () => {
    const f = await form.validateFields();
    setBusy(true);
    try {
      const r = await apiJson('/api/server/maintenance_toggle', { password: f.password, enable: f.enable });
      message.success(st(r.message ?? ''));
      props.onChanged();
      props.onClose();
    } catch (e) {
      // "密码错误" comes with HTTP 200 and status "error": shown as an error too.
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={w('title')} open={props.open} onOk={submit} onCancel={props.onClose} confirmLoading={busy} destroyOnClose>
      <Descriptions column={1} size="small" style={{ marginBottom: 16 }}>
        <Descriptions.Item label={w('state')}>
          {state?.enabled ? <Tag color="orange">{w('on')}</Tag> : <Tag color="green">{w('off')}</Tag>}
        </Descriptions.Item>
        {state?.enabled && state.since > 0 && (
          <Descriptions.Item label={w('since')}>{new Date(state.since * 1000).toLocaleString()}</Descriptions.Item>
        )}
      </Descriptions>
      <Form form={form} layout="vertical">
        <Form.Item name="enable" label={w('enable')} valuePropName="checked">
          <Switch id="maintenance-enable" />
        </Form.Item>
        <Form.Item name="password" label={w('password')} rules={[{ required: true, message: w('required') }]}>
          <Input.Password id="maintenance-password" autoComplete="current-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
