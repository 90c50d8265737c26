// Restarts one module of the server in place; its clients reconnect.
import { useState } from 'react';
import { App, Modal, Popconfirm, Radio, Button, Space } from 'antd';
import { apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { wordsFor } from '../words';

const MODULES = ['Login', 'Kernel', 'Storage', 'Tarnwick', 'Repeater'] as const;
const W = {
  title: ['重启模块', '重新啟動模組', 'Restart a module'],
  restart: ['重启', '重新啟動', 'Restart'],
  confirm: ['确定重启该模块？其连接将断开。', '確定重新啟動該模組？其連線將中斷。', 'Restart this module? Its connections are dropped.'],
} as const;

export default function ModuleRestartDialog(props: { open: boolean; onClose: () => void }) {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [name, setName] = useState<string>('Login');
  const [busy, setBusy] = useState(false);

  const restart = async () => {
    setBusy(true);
    try {
      const r = await apiJson('/api/module/restart', { name });
      message.success(st(r.message ?? ''));
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={w('title')} open={props.open} onCancel={props.onClose} footer={null} destroyOnClose>
      <Space direction="vertical">
        <Radio.Group value={name} onChange={(e) => setName(e.target.value)} options={MODULES.map((m) => ({ label: m, value: m }))} />
        <Popconfirm title={w('confirm')} onConfirm={restart}>
          <Button danger loading={busy} data-testid="module-restart">
            {w('restart')}
          </Button>
        </Popconfirm>
      </Space>
    </Modal>
  );
}
