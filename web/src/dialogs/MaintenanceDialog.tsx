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
  enable: ['维护模式开关', '維護模式開關', 'Maintenance mode'],
  switchOn: ['开', '開', 'On'],
  switchOff: ['关', '關', 'Off'],
  turnedOn: ['维护模式已开启', '維護模式已開啟', 'Maintenance mode on'],
  turnedOff: ['维护模式已关闭', '維護模式已關閉', 'Maintenance mode off'],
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
    setState(null);
    apiJson<{ enabled?: boolean; since?: number }>('/api/server/maintenance_status')
      .then((r) => {
        const s = { enabled: r.data?.enabled === true, since: r.data?.since ?? 0 };
        setState(s);
        // The switch shows the state as it is: what the administrator sets
        // it to is what is sent.
        form.setFieldsValue({ enable: s.enabled, password: '' });
      })
      .catch(() => setState(null));
  }, [props.open, form]);

  const submit = async () => {
    const f = await form.validateFields();
    setBusy(true);
    try {
      const r = await apiJson<{ enabled?: boolean }>('/api/server/maintenance_toggle', { password: f.password, enable: f.enable });
      message.success((r.data?.enabled ?? f.enable) ? w('turnedOn') : w('turnedOff'));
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
          {state && (
            <span data-testid="maintenance-state" data-enabled={state.enabled ? '1' : '0'}>
              {state.enabled ? <Tag color="orange">{w('on')}</Tag> : <Tag color="green">{w('off')}</Tag>}
            </span>
          )}
        </Descriptions.Item>
        {state?.enabled && state.since > 0 && (
          <Descriptions.Item label={w('since')}>{new Date(state.since * 1000).toLocaleString()}</Descriptions.Item>
        )}
      </Descriptions>
      <Form form={form} layout="vertical">
        <Form.Item name="enable" label={w('enable')} valuePropName="checked">
          <Switch id="maintenance-enable" disabled={state === null} checkedChildren={w('switchOn')} unCheckedChildren={w('switchOff')} />
        </Form.Item>
        <Form.Item name="password" label={w('password')} rules={[{ required: true, message: w('required') }]}>
          <Input.Password id="maintenance-password" autoComplete="current-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
