// The side menu: one entry per page, in the order shown. `officeOnly`
// entries are hidden when the server runs in market mode.
import type { ReactNode } from 'react';
import {
  AppstoreOutlined,
  CloudDownloadOutlined,
  DatabaseOutlined,
  FileTextOutlined,
  InfoCircleOutlined,
  LineChartOutlined,
  LinkOutlined,
  PieChartOutlined,
  ThunderboltOutlined,
  UsergroupAddOutlined,
  ApartmentOutlined,
  AuditOutlined,
  CloudOutlined,
  DashboardOutlined,
  EyeInvisibleOutlined,
  SafetyOutlined,
  TeamOutlined,
  UserAddOutlined,
  UserOutlined,
} from '@ant-design/icons';
import type { Lang } from './prefs';

export interface MenuEntry {
  path: string;
  icon: ReactNode;
  label: Record<Lang, string>;
  officeOnly?: boolean;
}

export const menuEntries: MenuEntry[] = [
  { path: '/dashboard', icon: <DashboardOutlined />, label: { 'zh-CN': '仪表盘', 'zh-TW': '儀表板', 'en-US': 'Dashboard' } },
  { path: '/departments', icon: <ApartmentOutlined />, label: { 'zh-CN': '部门管理', 'zh-TW': '部門管理', 'en-US': 'Departments' }, officeOnly: true },
  { path: '/users', icon: <UserOutlined />, label: { 'zh-CN': '用户管理', 'zh-TW': '使用者管理', 'en-US': 'Users' } },
  { path: '/registration', icon: <UserAddOutlined />, label: { 'zh-CN': '注册管理', 'zh-TW': '註冊管理', 'en-US': 'Registration' } },
  { path: '/permissions', icon: <SafetyOutlined />, label: { 'zh-CN': '权限管理', 'zh-TW': '權限管理', 'en-US': 'Permissions' } },
  { path: '/visibility', icon: <EyeInvisibleOutlined />, label: { 'zh-CN': '可见性', 'zh-TW': '可見性', 'en-US': 'Visibility' } },
  { path: '/groups', icon: <TeamOutlined />, label: { 'zh-CN': '群组管理', 'zh-TW': '群組管理', 'en-US': 'Groups' } },
  { path: '/audit', icon: <AuditOutlined />, label: { 'zh-CN': '消息审计', 'zh-TW': '訊息稽核', 'en-US': 'Message audit' } },
  { path: '/cloud', icon: <CloudOutlined />, label: { 'zh-CN': '云盘管理', 'zh-TW': '雲端硬碟管理', 'en-US': 'Cloud drive' } },
  { path: '/realtime', icon: <ThunderboltOutlined />, label: { 'zh-CN': '实时监控', 'zh-TW': '即時監控', 'en-US': 'Real-time' } },
  { path: '/messages', icon: <PieChartOutlined />, label: { 'zh-CN': '消息统计', 'zh-TW': '訊息統計', 'en-US': 'Message statistics' } },
  { path: '/trends', icon: <LineChartOutlined />, label: { 'zh-CN': '趋势', 'zh-TW': '趨勢', 'en-US': 'Trends' } },
  { path: '/online', icon: <UsergroupAddOutlined />, label: { 'zh-CN': '在线用户', 'zh-TW': '線上使用者', 'en-US': 'Online users' } },
  { path: '/channels', icon: <AppstoreOutlined />, label: { 'zh-CN': '频道', 'zh-TW': '頻道', 'en-US': 'Channels' } },
  { path: '/logs', icon: <FileTextOutlined />, label: { 'zh-CN': '日志', 'zh-TW': '日誌', 'en-US': 'Logs' } },
  { path: '/database', icon: <DatabaseOutlined />, label: { 'zh-CN': '数据库', 'zh-TW': '資料庫', 'en-US': 'Database' } },
  { path: '/upgrade', icon: <CloudDownloadOutlined />, label: { 'zh-CN': '升级', 'zh-TW': '升級', 'en-US': 'Upgrade' } },
  { path: '/distribution', icon: <LinkOutlined />, label: { 'zh-CN': '客户端分发', 'zh-TW': '用戶端分發', 'en-US': 'Client distribution' } },
  { path: '/about', icon: <InfoCircleOutlined />, label: { 'zh-CN': '关于', 'zh-TW': '關於', 'en-US': 'About' } },
];
