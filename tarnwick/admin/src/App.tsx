import {
  AppstoreOutlined,
  BgColorsOutlined,
  DashboardOutlined,
  FileTextOutlined,
  HomeOutlined,
  InfoCircleOutlined,
  SettingOutlined,
  TeamOutlined,
} from '@ant-design/icons';
import { App as AntApp, Button, ConfigProvider, Layout, Menu, Result, Space, Switch, theme, Typography } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import { useEffect, useState } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { AdminContext, Ctx } from './context';
import Boards from './sections/Boards';
import Posts from './sections/Posts';
import Site from './sections/Site';
import Stats from './sections/Stats';
import SystemInfo from './sections/SystemInfo';
import Themes from './sections/Themes';
import Users from './sections/Users';
import { readDark, writeDark } from './storage';

function NoAccess({ ctx }: { ctx: AdminContext }) {
  const { t } = ctx;
  return (
    <Result
      status="403"
      title={t('admin.no_access.title')}
      subTitle={t('admin.no_access.desc')}
      extra={
        <Button type="primary" href="/">
          {t('admin.no_access.home')}
        </Button>
      }
    />
  );
}

function Frame({ ctx, dark, setDark }: { ctx: AdminContext; dark: boolean; setDark: (d: boolean) => void }) {
  const { t, config, user } = ctx;
  const navigate = useNavigate();
  const location = useLocation();
  const sections = [
    { key: '/admin', icon: <DashboardOutlined />, label: t('admin.menu.stats') },
    { key: '/admin/site', icon: <SettingOutlined />, label: t('admin.menu.site') },
    { key: '/admin/theme', icon: <BgColorsOutlined />, label: t('admin.menu.theme') },
    { key: '/admin/help', icon: <AppstoreOutlined />, label: t('admin.menu.help') },
    { key: '/admin/post', icon: <FileTextOutlined />, label: t('admin.menu.post') },
    ...(config.is_standalone ? [{ key: '/admin/user', icon: <TeamOutlined />, label: t('admin.menu.user') }] : []),
    { key: '/admin/system', icon: <InfoCircleOutlined />, label: t('admin.menu.system') },
  ];
  const path = location.pathname.toLowerCase().replace(/\/+$/, '') || '/admin';
  const selected = sections.some((s) => s.key === path) ? path : '/admin';
  return (
    <Layout className="adm-layout">
      <Layout.Sider breakpoint="md" collapsedWidth={0} theme={dark ? 'dark' : 'light'} className="adm-sider">
        <div className="adm-brand">{t('admin.title')}</div>
        <Menu
          mode="inline"
          theme={dark ? 'dark' : 'light'}
          selectedKeys={[selected]}
          items={sections}
          onClick={(e) => navigate(e.key)}
        />
      </Layout.Sider>
      <Layout>
        <Layout.Header className="adm-header">
          <Space size="middle">
            <Button type="link" icon={<HomeOutlined />} href="/">
              {t('admin.back_to_site')}
            </Button>
            <Space size="small">
              <Typography.Text>{t('admin.dark')}</Typography.Text>
              <Switch checked={dark} onChange={setDark} aria-label={t('admin.dark')} className="adm-dark-switch" />
            </Space>
            <Typography.Text className="adm-user">{user.name || String(user.uid)}</Typography.Text>
          </Space>
        </Layout.Header>
        <Layout.Content className="adm-content">
          <Routes>
            <Route path="/admin" element={<Stats />} />
            <Route path="/admin/site" element={<Site />} />
            <Route path="/admin/theme" element={<Themes />} />
            <Route path="/admin/help" element={<Boards />} />
            <Route path="/admin/post" element={<Posts />} />
            {config.is_standalone && <Route path="/admin/user" element={<Users />} />}
            <Route path="/admin/system" element={<SystemInfo />} />
            <Route path="*" element={<Navigate to="/admin" replace />} />
          </Routes>
        </Layout.Content>
      </Layout>
    </Layout>
  );
}

export default function App(props: AdminContext) {
  const [dark, setDarkState] = useState(() => readDark(window.localStorage));
  const setDark = (d: boolean) => {
    writeDark(window.localStorage, d);
    setDarkState(d);
  };
  useEffect(() => {
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  }, [dark]);
  const { config, user } = props;
  const denied = config.admin_uid > 0 && config.admin_uid !== user.uid;
  return (
    <ConfigProvider locale={zhCN} theme={{ algorithm: dark ? theme.darkAlgorithm : theme.defaultAlgorithm }}>
      <AntApp>
        <Ctx.Provider value={props}>
          {denied ? (
            <NoAccess ctx={props} />
          ) : (
            <BrowserRouter>
              <Frame ctx={props} dark={dark} setDark={setDark} />
            </BrowserRouter>
          )}
        </Ctx.Provider>
      </AntApp>
    </ConfigProvider>
  );
}
