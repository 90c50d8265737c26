// The administrator's password change.
import { useState } from 'react';
import { App, Form, Input, Modal } from 'antd';
import { apiJson, ApiError } from './api';
import { useConsole } from './context';

interface Fields {
  oldPassword: string;
  newPassword: string;
  confirm: string;
}

export default function PasswordDialog(props: { open: boolean; onClose: () => void; onChanged: () => void }) {
  const { t, st } = useConsole();
  const { message } = App.useApp();
  const [form] = Form.useForm<Fields>();
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    const f = await form.validateFields();
    setBusy(true);
    try {
      const r = await apiJson('/api/auth/change-password', { oldPassword: f.oldPassword, newPassword: f.newPassword });
      message.success(st(r.message ?? ''));
      form.resetFields();
      props.onChanged();
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title={t('changePassword')}
      open={props.open}
      onOk={submit}
      onCancel={props.onClose}
      confirmLoading={busy}
      okText={t('ok')}
      cancelText={t('cancel')}
      destroyOnClose
    >
      <Form form={form} layout="vertical">
        <Form.Item name="oldPassword" label={t('oldPassword')} rules={[{ required: true, message: t('required') }]}>
          <Input.Password id="oldPassword" autoComplete="current-password" />
        </Form.Item>
        <Form.Item
          name="newPassword"
          label={t('newPassword')}
          rules={[
            { required: true, message: t('required') },
            // the server counts bytes of UTF-8
            {
              validator: (_, v) =>
                !v || new TextEncoder().encode(v).length >= 6
                  ? Promise.resolve()
                  : Promise.reject(new Error(st('Password must be at least 6 characters'))),
            },
          ]}
        >
          <Input.Password id="newPassword" autoComplete="new-password" />
        </Form.Item>
        <Form.Item
          name="confirm"
          label={t('confirmPassword')}
          dependencies={['newPassword']}
          rules={[
            { required: true, message: t('required') },
            ({ getFieldValue }) => ({
              validator: (_, v) =>
                !v || v === getFieldValue('newPassword') ? Promise.resolve() : Promise.reject(new Error(t('passwordsDiffer'))),
            }),
          ]}
        >
          <Input.Password id="confirmPassword" autoComplete="new-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
