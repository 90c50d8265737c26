// The frame around every signed-in page: the header bar, the menu and the page.
import { useCallback, useEffect, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { Alert, Badge, Button, Dropdown, Layout, Menu, Space, Tag } from 'antd';
import {
  BarChartOutlined,
  BgColorsOutlined,
  GlobalOutlined,
  KeyOutlined,
  LogoutOutlined,
  SettingOutlined,
  ToolOutlined,
} from '@ant-design/icons';
import { apiJson, tokens } from './api';
import { useConsole } from './context';
import { PREFIX, type Lang } from './prefs';
import { pick, type Triple } from './words';
import PasswordDialog from './PasswordDialog';
import { menuEntries } from './menu';
import SettingsDialog from './dialogs/SettingsDialog';
import MaintenanceDialog from './dialogs/MaintenanceDialog';
import ModuleRestartDialog from './dialogs/ModuleRestartDialog';

const MAINTENANCE_POLL_MS = 30_000;
const SIDER_KEY = PREFIX + 'sider-collapsed';
// Set for this tab once it is known whether its browser sits on the server's
// own machine: "1" yes, "0" no.
export const LOCAL_KEY = PREFIX + 'local';

const W = {
  tools: ['工具', '工具', 'Tools'],
  settings: ['系统设置', '系統設定', 'Settings'],
  maintenanceMode: ['维护模式', '維護模式', 'Maintenance mode'],
  moduleRestart: ['重启模块', '重新啟動模組', 'Restart a module'],
  local: ['本机', '本機', 'Local'],
} satisfies Record<string, Triple>;

export default function Shell() {
  const { t, lang, setLang, theme, setTheme, runMode } = useConsole();
  const w = (k: keyof typeof W) => pick(lang, W[k]);
  const navigate = useNavigate();
  const location = useLocation();
  const [defaultPassword, setDefaultPassword] = useState(false);
  const [maintenance, setMaintenance] = useState(false);
  const [dialog, setDialog] = useState<'' | 'password' | 'settings' | 'maintenance' | 'module'>('');
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem(SIDER_KEY) === '1');
  const [local, setLocal] = useState(() => sessionStorage.getItem(LOCAL_KEY) === '1');
  const [logo, setLogo] = useState('/res/img/logo.svg');

  useEffect(() => {
    apiJson<{ url?: string }>('/api/branding/logo')
      .then((r) => r.data?.url && setLogo(r.data.url))
      .catch(() => {});
  }, []);

  const checkDefault = useCallback(() => {
    apiJson('/api/auth/check-default', {})
      .then((r) => setDefaultPassword(r.isDefaultPassword === true))
      .catch(() => {});
  }, []);

  useEffect(checkDefault, [checkDefault]);

  // After a password sign-in, ask once whether this browser is on the
  // server's machine. The answer only marks the session as local: the token
  // signed in with stays, and the extra session the check opened is ended.
  useEffect(() => {
    if (sessionStorage.getItem(LOCAL_KEY) !== null) return;
    sessionStorage.setItem(LOCAL_KEY, '0');
    apiJson('/api/auth/local-check', {})
      .then((r) => {
        if (r.isLocal !== true) return;
        sessionStorage.setItem(LOCAL_KEY, '1');
        setLocal(true);
        if (typeof r.token === 'string') apiJson('/api/auth/logout', { token: r.token }).catch(() => {});
      })
      .catch(() => {});
  }, []);

  const pollMaintenance = useCallback(() => {
    apiJson<{ enabled?: boolean }>('/api/server/maintenance_status')
      .then((r) => setMaintenance(r.data?.enabled === true))
      .catch(() => {});
  }, []);

  useEffect(() => {
    pollMaintenance();
    const id = window.setInterval(pollMaintenance, MAINTENANCE_POLL_MS);
    return () => window.clearInterval(id);
  }, [pollMaintenance]);

  const signOut = async () => {
    const token = tokens.get();
    tokens.clear();
    sessionStorage.removeItem(LOCAL_KEY);
    if (token) await apiJson('/api/auth/logout', { token }).catch(() => {});
    navigate('/login', { replace: true });
  };

  const langs: { key: Lang; label: string }[] = [
    { key: 'zh-CN', label: '简体中文' },
    { key: 'zh-TW', label: '繁體中文' },
    { key: 'en-US', label: 'English' },
  ];
  const headerText = { color: '#fff' };
  // Department entries go once the server has said it runs in market mode.
  const entries = menuEntries.filter((e) => !e.officeOnly || runMode === null || runMode === 0);
  const selected = entries.find((e) => location.pathname === e.path || location.pathname.startsWith(e.path + '/'));

  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Header style={{ display: 'flex', alignItems: 'center', gap: 16, paddingInline: 24 }}>
        <img src={logo} onError={() => setLogo('/res/img/logo.svg')} alt="" height={32} style={{ maxWidth: 160 }} />
        <span style={{ ...headerText, fontWeight: 600, flex: 1 }}>{t('appName')}</span>
        {local && <Tag color="blue" data-testid="local-session">{w('local')}</Tag>}
        {maintenance && (
          <Badge status="warning" text={<span style={{ color: '#faad14' }}>{t('maintenance')}</span>} data-testid="maintenance-badge" />
        )}
        <Space>
          <Dropdown
            menu={{
              items: [
                { key: 'settings', icon: <SettingOutlined />, label: w('settings') },
                { key: 'maintenance', icon: <ToolOutlined />, label: w('maintenanceMode') },
                { key: 'module', icon: <BarChartOutlined />, label: w('moduleRestart') },
              ],
              onClick: (e) => setDialog(e.key as typeof dialog),
            }}
          >
            <Button type="text" icon={<SettingOutlined />} style={headerText} data-testid="tools-menu">
              {w('tools')}
            </Button>
          </Dropdown>
          <Dropdown menu={{ items: langs, selectable: true, selectedKeys: [lang], onClick: (e) => setLang(e.key as Lang) }}>
            <Button type="text" icon={<GlobalOutlined />} style={headerText} data-testid="language-menu">
              {t('language')}
            </Button>
          </Dropdown>
          <Dropdown
            menu={{
              items: [
                { key: 'dark', label: t('dark') },
                { key: 'light', label: t('light') },
              ],
              selectable: true,
              selectedKeys: [theme],
              onClick: (e) => setTheme(e.key === 'light' ? 'light' : 'dark'),
            }}
          >
            <Button type="text" icon={<BgColorsOutlined />} style={headerText} data-testid="theme-menu">
              {t('theme')}
            </Button>
          </Dropdown>
          <Button type="text" icon={<KeyOutlined />} style={headerText} onClick={() => setDialog('password')} data-testid="password-button">
            {t('changePassword')}
          </Button>
          <Button type="text" icon={<LogoutOutlined />} style={headerText} onClick={signOut} data-testid="sign-out">
            {t('signOut')}
          </Button>
        </Space>
      </Layout.Header>
      {defaultPassword && <Alert type="warning" banner message={t('defaultPassword')} data-testid="default-password-warning" />}
      <Layout>
        <Layout.Sider
          collapsible
          collapsed={collapsed}
          onCollapse={(c) => {
            localStorage.setItem(SIDER_KEY, c ? '1' : '0');
            setCollapsed(c);
          }}
          theme={theme}
          width={220}
        >
          <Menu
            mode="inline"
            theme={theme}
            selectedKeys={selected ? [selected.path] : []}
            items={entries.map((e) => ({ key: e.path, icon: e.icon, label: e.label[lang] }))}
            onClick={(e) => navigate(e.key)}
            data-testid="side-menu"
          />
        </Layout.Sider>
        <Layout.Content style={{ padding: 24, minWidth: 0 }}>
          <Outlet />
        </Layout.Content>
      </Layout>
      <PasswordDialog
        open={dialog === 'password'}
        onClose={() => setDialog('')}
        onChanged={() => {
          setDialog('');
          checkDefault();
        }}
      />
      <SettingsDialog open={dialog === 'settings'} onClose={() => setDialog('')} />
      <MaintenanceDialog open={dialog === 'maintenance'} onClose={() => setDialog('')} onChanged={pollMaintenance} />
      <ModuleRestartDialog open={dialog === 'module'} onClose={() => setDialog('')} />
    </Layout>
  );
}
