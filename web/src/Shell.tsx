// The frame around every signed-in page: the header bar, the menu and the page.
import { useCallback, useEffect, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { Alert, Badge, Button, Drawer, Dropdown, Grid, Layout, Menu, Space, Tag, type MenuProps } from 'antd';
import {
  BarChartOutlined,
  BgColorsOutlined,
  EllipsisOutlined,
  GlobalOutlined,
  KeyOutlined,
  LogoutOutlined,
  MenuOutlined,
  SettingOutlined,
  ToolOutlined,
} from '@ant-design/icons';
import { apiJson, tokens } from './api';
import { useConsole } from './context';
import { PREFIX, type Lang, type Theme } from './prefs';
import { pick, type Triple } from './words';
import PasswordDialog from './PasswordDialog';
import { menuEntries } from './menu';
import SettingsDialog from './dialogs/SettingsDialog';
import MaintenanceDialog from './dialogs/MaintenanceDialog';
import ModuleRestartDialog from './dialogs/ModuleRestartDialog';

const MAINTENANCE_POLL_MS = 30_000;
const HEADER_HEIGHT = 64;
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
  menu: ['菜单', '選單', 'Menu'],
  actions: ['更多操作', '更多操作', 'More actions'],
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
  const themes: { key: Theme; label: string }[] = [
    { key: 'dark', label: t('dark') },
    { key: 'light', label: t('light') },
  ];
  const tools: { key: typeof dialog; icon: JSX.Element; label: string }[] = [
    { key: 'settings', icon: <SettingOutlined />, label: w('settings') },
    { key: 'maintenance', icon: <ToolOutlined />, label: w('maintenanceMode') },
    { key: 'module', icon: <BarChartOutlined />, label: w('moduleRestart') },
  ];
  const headerText = { color: '#fff' };
  // Department entries go once the server has said it runs in market mode.
  const entries = menuEntries.filter((e) => !e.officeOnly || runMode === null || runMode === 0);
  const selected = entries.find((e) => location.pathname === e.path || location.pathname.startsWith(e.path + '/'));

  // Below a tablet's width the menu is a drawer; up to a small desktop's the
  // header's actions share one menu and the side menu starts narrow. Before
  // the first measurement the screen counts as wide.
  const screens = Grid.useBreakpoint();
  const phone = screens.md === false;
  const compact = screens.lg === false;
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [narrowCollapsed, setNarrowCollapsed] = useState(true);
  useEffect(() => setDrawerOpen(false), [phone]);

  const sideMenu = (
    <Menu
      mode="inline"
      theme={theme}
      selectedKeys={selected ? [selected.path] : []}
      items={entries.map((e) => ({ key: e.path, icon: e.icon, label: e.label[lang] }))}
      onClick={(e) => {
        setDrawerOpen(false);
        navigate(e.key);
      }}
      data-testid="side-menu"
    />
  );

  // The folded header: every action of the wide header in one list, grouped
  // flat so that nothing opens beyond a phone's edge.
  const folded: MenuProps['items'] = [
    ...tools.map((x) => ({ ...x, key: 'tool:' + x.key })),
    { type: 'divider' },
    { type: 'group', key: 'language', label: t('language'), children: langs.map((l) => ({ key: 'lang:' + l.key, label: l.label })) },
    { type: 'group', key: 'theme', label: t('theme'), children: themes.map((x) => ({ key: 'theme:' + x.key, label: x.label })) },
    { type: 'divider' },
    { key: 'password', icon: <KeyOutlined />, label: t('changePassword') },
    { key: 'signOut', icon: <LogoutOutlined />, label: t('signOut') },
  ];
  const onFolded: MenuProps['onClick'] = ({ key }) => {
    const [kind, value] = key.split(':');
    if (kind === 'tool') setDialog(value as typeof dialog);
    else if (kind === 'lang') setLang(value as Lang);
    else if (kind === 'theme') setTheme(value === 'light' ? 'light' : 'dark');
    else if (key === 'password') setDialog('password');
    else if (key === 'signOut') signOut();
  };

  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Header
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: phone ? 8 : 16,
          paddingInline: phone ? 12 : 24,
          position: 'sticky',
          top: 0,
          zIndex: 100,
          height: HEADER_HEIGHT,
        }}
      >
        {phone && (
          <Button
            type="text"
            icon={<MenuOutlined />}
            style={headerText}
            aria-label={w('menu')}
            onClick={() => setDrawerOpen(true)}
            data-testid="menu-button"
          />
        )}
        <img src={logo} onError={() => setLogo('/res/img/logo.svg')} alt="" height={32} style={{ maxWidth: phone ? 96 : 160, flex: 'none' }} />
        <span
          style={{ ...headerText, fontWeight: 600, flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
          data-testid="app-title"
        >
          {t('appName')}
        </span>
        {local && <Tag color="blue" data-testid="local-session">{w('local')}</Tag>}
        {maintenance && (
          <Badge
            status="warning"
            text={phone ? undefined : <span style={{ color: '#faad14' }}>{t('maintenance')}</span>}
            title={t('maintenance')}
            data-testid="maintenance-badge"
          />
        )}
        {compact ? (
          <Dropdown trigger={['click']} menu={{ items: folded, selectable: true, selectedKeys: ['lang:' + lang, 'theme:' + theme], onClick: onFolded }}>
            <Button type="text" icon={<EllipsisOutlined />} style={headerText} aria-label={w('actions')} data-testid="header-actions" />
          </Dropdown>
        ) : (
          <Space>
            <Dropdown menu={{ items: tools, onClick: (e) => setDialog(e.key as typeof dialog) }}>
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
              menu={{ items: themes, selectable: true, selectedKeys: [theme], onClick: (e) => setTheme(e.key === 'light' ? 'light' : 'dark') }}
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
        )}
      </Layout.Header>
      <Layout>
        {phone ? (
          <Drawer
            placement="left"
            open={drawerOpen}
            onClose={() => setDrawerOpen(false)}
            width={260}
            closable={false}
            styles={{ body: { padding: 0 } }}
          >
            <div data-testid="menu-drawer">{sideMenu}</div>
          </Drawer>
        ) : (
          // The menu scrolls on its own under the header, so that the
          // collapse bar at the window's bottom never hides its last entry.
          <Layout.Sider
            className="kv-sider"
            collapsible
            collapsed={compact ? narrowCollapsed : collapsed}
            onCollapse={(c) => {
              if (compact) return setNarrowCollapsed(c);
              localStorage.setItem(SIDER_KEY, c ? '1' : '0');
              setCollapsed(c);
            }}
            theme={theme}
            width={220}
            style={{ position: 'sticky', top: HEADER_HEIGHT, height: `calc(100vh - ${HEADER_HEIGHT}px)`, alignSelf: 'flex-start' }}
          >
            {sideMenu}
          </Layout.Sider>
        )}
        <Layout.Content style={{ padding: phone ? 12 : 24, minWidth: 0 }}>
          {defaultPassword && (
            <Alert type="warning" banner message={t('defaultPassword')} style={{ marginBottom: 16 }} data-testid="default-password-warning" />
          )}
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
