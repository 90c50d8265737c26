// The settings dialog: one tab per settings page of the server. A tab reads
// its page when opened and saves it whole.
import { useEffect, useState } from 'react';
import { Alert, App, Button, Form, Grid, Modal, Popconfirm, Space, Spin, Tabs, Typography } from 'antd';
import { apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { wordsFor, type Triple } from '../words';
import { PageFields, type FieldHints, type Page } from './fields';
import SettingsDefaultTab from './SettingsDefaultTab';
import { waitForServer } from './waitForServer';

const TABS = ['server', 'database', 'mode', 'feature', 'message', 'ai', 'emoji', 'cloud', 'default', 'client', 'remote', 'tarnwick'] as const;
type TabKey = (typeof TABS)[number];

const W = {
  title: ['系统设置', '系統設定', 'Settings'],
  server: ['服务器', '伺服器', 'Server'],
  database: ['数据库', '資料庫', 'Database'],
  mode: ['运行模式', '執行模式', 'Run mode'],
  feature: ['功能', '功能', 'Features'],
  message: ['消息', '訊息', 'Messages'],
  ai: ['AI', 'AI', 'AI'],
  emoji: ['表情', '表情', 'Stickers'],
  cloud: ['云盘', '雲端硬碟', 'Cloud drive'],
  default: ['新用户默认', '新使用者預設', 'New accounts'],
  client: ['客户端', '用戶端', 'Clients'],
  remote: ['远程协助', '遠端協助', 'Remote'],
  tarnwick: ['论坛', '論壇', 'Forum'],
  save: ['保存', '儲存', 'Save'],
  saved: ['已保存', '已儲存', 'Saved'],
  restartServer: ['重启服务器', '重新啟動伺服器', 'Restart server'],
  restartConfirm: ['确定重启服务器？所有连接将断开。', '確定重新啟動伺服器？所有連線將中斷。', 'Restart the server? Every connection is dropped.'],
  restarting: ['服务器正在重启，请稍候…', '伺服器正在重新啟動，請稍候…', 'The server is restarting, please wait…'],
  restarted: ['服务器已恢复', '伺服器已恢復', 'The server is back'],
  notBack: ['服务器未在预期时间内恢复', '伺服器未在預期時間內恢復', 'The server did not come back in time'],
  restartForum: ['重启论坛模块', '重新啟動論壇模組', 'Restart forum module'],
  portHint: ['端口修改后需重启对应模块生效', '連接埠修改後需重新啟動對應模組才生效', 'A changed port takes effect when its module restarts'],
  portOffHint: [
    '0 表示关闭；端口修改后需重启对应模块生效',
    '0 表示關閉；連接埠修改後需重新啟動對應模組才生效',
    '0 turns it off; a changed port takes effect when its module restarts',
  ],
  noForumAdmin: [
    '论坛还没有管理员：填入一个用户的 UID，该用户即可进入论坛管理 (/admin)',
    '論壇還沒有管理員：填入一個使用者的 UID，該使用者即可進入論壇管理 (/admin)',
    'The forum has no administrator yet: enter a user\'s uid to let that user into the forum\'s admin pages (/admin)',
  ],
  forumAdmin: [
    '该用户可进入论坛管理 (/admin)；修改后重启论坛模块生效',
    '該使用者可進入論壇管理 (/admin)；修改後重新啟動論壇模組才生效',
    'This user manages the forum at /admin; a change takes effect when the forum module restarts',
  ],
  keepPassword: ['留空则保持不变', '留空則保持不變', 'Leave empty to keep the current one'],
  cloudDefault: ['0 表示 8192 MB', '0 表示 8192 MB', '0 means 8192 MB'],
  organization: ['组织名称', '組織名稱', 'Organization'],
  login_port: ['登录端口', '登入連接埠', 'Login port'],
  kernel_port: ['内核端口', '核心連接埠', 'Kernel port'],
  storage_port: ['存储端口', '儲存連接埠', 'Storage port'],
  type: ['类型', '類型', 'Type'],
  db_name: ['数据库名', '資料庫名稱', 'Database name'],
  data_dir: ['数据目录', '資料目錄', 'Data folder'],
  host: ['主机', '主機', 'Host'],
  port: ['端口', '連接埠', 'Port'],
  user: ['用户名', '使用者名稱', 'User'],
  password: ['密码', '密碼', 'Password'],
  max_open_conns: ['最大连接数', '最大連線數', 'Max open connections'],
  max_idle_conns: ['最大空闲连接', '最大閒置連線', 'Max idle connections'],
  conn_timeout: ['连接超时(秒)', '連線逾時(秒)', 'Connect timeout (s)'],
  run_mode: ['运行模式 (0 办公, 1 运营)', '執行模式 (0 辦公, 1 營運)', 'Run mode (0 office, 1 operations)'],
  auto_friend: ['自动加好友', '自動加好友', 'Automatic friends'],
  auto_friends: ['自动好友列表', '自動好友清單', 'Automatic friend list'],
  forbid_auto_add_friend: ['禁止自动添加好友', '禁止自動新增好友', 'Forbid automatic friend adding'],
  group: ['群聊', '群聊', 'Group chat'],
  broadcast: ['广播', '廣播', 'Broadcast'],
  group_manager: ['群管理员', '群管理員', 'Group managers'],
  flash_screen: ['闪屏消息', '閃屏訊息', 'Flash messages'],
  read_state: ['已读状态', '已讀狀態', 'Read receipts'],
  delete_both: ['双向删除', '雙向刪除', 'Delete for both'],
  edit_msg: ['编辑消息', '編輯訊息', 'Edit messages'],
  group_delete_manager_only: ['仅管理员可删除群消息', '僅管理員可刪除群訊息', 'Only managers delete group messages'],
  mention_all_manager_only: ['仅管理员可@所有人', '僅管理員可@所有人', 'Only managers mention everyone'],
  office_tools: ['办公工具', '辦公工具', 'Office tools'],
  revoke_seconds: ['撤回时限(秒)', '撤回時限(秒)', 'Recall limit (s)'],
  transfer_max_size_mb: ['传输文件上限(MB)', '傳輸檔案上限(MB)', 'Transfer size limit (MB)'],
  new_member_history: ['新成员可见历史条数', '新成員可見歷史則數', 'History shown to new members'],
  api: ['接口地址', '介面位址', 'API address'],
  sticker_url: ['表情地址', '表情位址', 'Sticker address'],
  public_cloud_size_mb: ['公共云盘容量(MB)', '公共雲端硬碟容量(MB)', 'Public drive size (MB)'],
  default_signature: ['默认签名', '預設簽名', 'Default signature'],
  new_user_limit: ['默认权限', '預設權限', 'Default rights'],
  force_upgrade: ['强制升级', '強制升級', 'Force upgrade'],
  pc_version: ['PC 版本', 'PC 版本', 'PC version'],
  android_version: ['Android 版本', 'Android 版本', 'Android version'],
  ios_version: ['iOS 版本', 'iOS 版本', 'iOS version'],
  repeater_port: ['中继端口', '中繼連接埠', 'Repeater port'],
  admin_uid: ['管理员 UID', '管理員 UID', 'Administrator uid'],
  site_title: ['站点标题', '站台標題', 'Site title'],
  site_desc: ['站点描述', '站台描述', 'Site description'],
  site_url: ['站点地址', '站台位址', 'Site address'],
} satisfies Record<string, Triple>;

const PORT_KEYS = new Set(['login_port', 'kernel_port', 'storage_port', 'repeater_port', 'port']);

function SettingsTab({ tab }: { tab: TabKey }) {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [form] = Form.useForm<Page>();
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const adminUid = Form.useWatch('admin_uid', form);

  useEffect(() => {
    apiJson<Page>('/api/setting/' + tab)
      .then((r) => {
        const p = r.data ?? {};
        setPage(p);
      })
      .catch((e) => setError(st(e instanceof ApiError ? e.message : String(e))));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, form]);

  const save = async () => {
    if (!page) return;
    setBusy(true);
    try {
      // Every key of the page goes back, changed or not.
      const body = { ...page, ...form.getFieldsValue(true) };
      await apiJson('/api/setting/' + tab, body);
      message.success(w('saved'));
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    } finally {
      setBusy(false);
    }
  };

  const restartForum = async () => {
    try {
      const r = await apiJson('/api/module/restart', { name: 'Tarnwick' });
      message.success(st(r.message ?? ''));
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    }
  };

  if (error) return <Alert type="error" message={error} />;
  if (!page) return <Spin />;
  const hints: FieldHints = {
    label: (k) => (k in W ? w(k as keyof typeof W) : k),
    extra: (k) => {
      if (tab === 'database' && k === 'password') return w('keepPassword');
      if (tab === 'cloud') return w('cloudDefault');
      if ((tab === 'remote' || tab === 'tarnwick') && PORT_KEYS.has(k)) return w('portOffHint');
      if (tab === 'tarnwick' && k === 'admin_uid') {
        return Number(adminUid === undefined ? page.admin_uid : adminUid) > 0 ? (
          w('forumAdmin')
        ) : (
          <Typography.Text type="warning" data-testid="no-forum-admin">
            {w('noForumAdmin')}
          </Typography.Text>
        );
      }
      if (PORT_KEYS.has(k)) return w('portHint');
      return undefined;
    },
    readOnly: tab === 'database' ? new Set(['db_name']) : undefined,
    secret: new Set(['password']),
    range: { new_member_history: [0, 1000], revoke_seconds: [0, 2147483647] },
  };
  return (
    <Form form={form} layout="vertical" initialValues={page} data-testid={'settings-' + tab}>
      {tab === 'default' ? <SettingsDefaultTab page={page} hints={hints} /> : <PageFields page={page} hints={hints} />}
      <Space>
        <Button type="primary" onClick={save} loading={busy} data-testid="settings-save">
          {w('save')}
        </Button>
        {tab === 'tarnwick' && <Button onClick={restartForum}>{w('restartForum')}</Button>}
      </Space>
    </Form>
  );
}

export default function SettingsDialog(props: { open: boolean; onClose: () => void }) {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [restarting, setRestarting] = useState(false);
  // On a phone the tabs run along the top, leaving the width to the fields.
  const phone = Grid.useBreakpoint().md === false;

  const restart = async () => {
    try {
      const r = await apiJson('/api/server/restart', {});
      message.info(st(r.message ?? ''));
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
      return;
    }
    setRestarting(true);
    const back = await waitForServer();
    setRestarting(false);
    if (back) message.success(w('restarted'));
    else message.error(w('notBack'));
  };

  return (
    <Modal
      title={w('title')}
      open={props.open}
      onCancel={props.onClose}
      width={760}
      destroyOnClose
      footer={
        <Popconfirm title={w('restartConfirm')} onConfirm={restart}>
          <Button danger loading={restarting} data-testid="restart-server">
            {w('restartServer')}
          </Button>
        </Popconfirm>
      }
    >
      {restarting && <Alert type="info" showIcon message={w('restarting')} style={{ marginBottom: 12 }} />}
      <Tabs
        tabPosition={phone ? 'top' : 'left'}
        destroyInactiveTabPane
        items={TABS.map((k) => ({ key: k, label: w(k), children: <SettingsTab tab={k} /> }))}
      />
    </Modal>
  );
}
