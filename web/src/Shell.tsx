// The frame around every signed-in page: the header bar and the page.
import { useCallback, useEffect, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { Alert, Badge, Button, Dropdown, Layout, Menu, Space } from 'antd';
import { BgColorsOutlined, GlobalOutlined, KeyOutlined, LogoutOutlined } from '@ant-design/icons';
import { apiJson, tokens } from './api';
import { useConsole } from './context';
import type { Lang } from './prefs';
import PasswordDialog from './PasswordDialog';
import { menuEntries } from './menu';
import { PREFIX } from './prefs';
import { fetchRunMode } from './pages/kit';

const MAINTENANCE_POLL_MS = 30_000;

export default function Shell() {
  const { t, lang, setLang, theme, setTheme } = useConsole();
  const navigate = useNavigate();
  const [defaultPassword, setDefaultPassword] = useState(false);
  const [maintenance, setMaintenance] = useState(false);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const location = useLocation();
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem(PREFIX + 'sidebar') === 'collapsed');
  const [runMode, setRunMode] = useState<number>();
  useEffect(() => {
    fetchRunMode().then(setRunMode);
  }, []);

  const checkDefault = useCallback(() => {
    apiJson('/api/auth/check-default', {})
      .then((r) => setDefaultPassword(r.isDefaultPassword === true))
      .catch(() => {});
  }, []);

  useEffect(checkDefault, [checkDefault]);

  useEffect(() => {
    const poll = () =>
      apiJson<{ enabled?: boolean }>('/api/server/maintenance_status')
        .then((r) => setMaintenance(r.data?.enabled === true))
        .catch(() => {});
    poll();
    const id = window.setInterval(poll, MAINTENANCE_POLL_MS);
    return () => window.clearInterval(id);
  }, []);

  const signOut = async () => {
    const token = tokens.get();
    tokens.clear();
    sessionStorage.removeItem('kestrova-manager-local');
    if (token) await apiJson('/api/auth/logout', { token }).catch(() => {});
    navigate('/login', { replace: true });
  };

  const langs: { key: Lang; label: string }[] = [
    { key: 'zh-CN', label: '简体中文' },
    { key: 'zh-TW', label: '繁體中文' },
    { key: 'en-US', label: 'English' },
  ];

  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Header style={{ display: 'flex', alignItems: 'center', gap: 16, paddingInline: 24 }}>
        <img src="/res/img/logo.svg" alt="" width={32} height={32} />
        <span style={{ color: '#fff', fontWeight: 600, flex: 1 }}>{t('appName')}</span>
        {maintenance && <Badge status="warning" text={<span style={{ color: '#faad14' }}>{t('maintenance')}</span>} data-testid="maintenance-badge" />}
        <Space>
          <Dropdown
            menu={{ items: langs, selectable: true, selectedKeys: [lang], onClick: (e) => setLang(e.key as Lang) }}
          >
            <Button type="text" icon={<GlobalOutlined />} style={{ color: '#fff' }} data-testid="language-menu">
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
            <Button type="text" icon={<BgColorsOutlined />} style={{ color: '#fff' }} data-testid="theme-menu">
              {t('theme')}
            </Button>
          </Dropdown>
          <Button type="text" icon={<KeyOutlined />} style={{ color: '#fff' }} onClick={() => setPasswordOpen(true)} data-testid="password-button">
            {t('changePassword')}
          </Button>
          <Button type="text" icon={<LogoutOutlined />} style={{ color: '#fff' }} onClick={signOut} data-testid="sign-out">
            {t('signOut')}
          </Button>
        </Space>
      </Layout.Header>
      {defaultPassword && (
        <Alert type="warning" banner message={t('defaultPassword')} data-testid="default-password-warning" />
      )}
      <Layout>
        <Layout.Sider
          collapsible
          collapsed={collapsed}
          onCollapse={(c) => {
            localStorage.setItem(PREFIX + 'sidebar', c ? 'collapsed' : 'open');
            setCollapsed(c);
          }}
          width={200}
        >
          <Menu
            mode="inline"
            theme="dark"
            selectedKeys={[location.pathname]}
            items={menuEntries
              .filter((e) => !e.officeOnly || runMode !== 1)
              .map((e) => ({ key: e.path, icon: e.icon, label: e.label[lang] }))}
            onClick={(e) => navigate(e.key)}
            data-testid="side-menu"
          />
        </Layout.Sider>
        <Layout.Content style={{ padding: 24 }}>
          <Outlet />
        </Layout.Content>
      </Layout>
      <PasswordDialog
        open={passwordOpen}
        onClose={() => setPasswordOpen(false)}
        onChanged={() => {
          setPasswordOpen(false);
          checkDefault();
        }}
      />
    </Layout>
  );
}
