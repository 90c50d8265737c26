// The console's own words in its three languages.
import type { Lang } from './prefs';

const words = {
  appName: { 'zh-CN': 'Kestrova 管理控制台', 'zh-TW': 'Kestrova 管理主控台', 'en-US': 'Kestrova Console' },
  signIn: { 'zh-CN': '登录', 'zh-TW': '登入', 'en-US': 'Sign in' },
  username: { 'zh-CN': '用户名', 'zh-TW': '使用者名稱', 'en-US': 'Username' },
  password: { 'zh-CN': '密码', 'zh-TW': '密碼', 'en-US': 'Password' },
  rememberMe: { 'zh-CN': '记住我', 'zh-TW': '記住我', 'en-US': 'Remember me' },
  required: { 'zh-CN': '必填', 'zh-TW': '必填', 'en-US': 'Required' },
  signOut: { 'zh-CN': '退出登录', 'zh-TW': '登出', 'en-US': 'Sign out' },
  language: { 'zh-CN': '语言', 'zh-TW': '語言', 'en-US': 'Language' },
  theme: { 'zh-CN': '主题', 'zh-TW': '主題', 'en-US': 'Theme' },
  dark: { 'zh-CN': '深色', 'zh-TW': '深色', 'en-US': 'Dark' },
  light: { 'zh-CN': '浅色', 'zh-TW': '淺色', 'en-US': 'Light' },
  defaultPassword: {
    'zh-CN': '仍在使用初始管理密码，请尽快修改',
    'zh-TW': '仍在使用初始管理密碼，請盡快修改',
    'en-US': 'The initial administrator password is still in use: change it soon',
  },
  maintenance: { 'zh-CN': '维护中', 'zh-TW': '維護中', 'en-US': 'Maintenance' },
  dashboard: { 'zh-CN': '仪表盘', 'zh-TW': '儀表板', 'en-US': 'Dashboard' },
  users: { 'zh-CN': '用户', 'zh-TW': '使用者', 'en-US': 'Users' },
  groups: { 'zh-CN': '群组', 'zh-TW': '群組', 'en-US': 'Groups' },
  messagesToday: { 'zh-CN': '今日消息', 'zh-TW': '今日訊息', 'en-US': 'Messages today' },
  online: { 'zh-CN': '在线', 'zh-TW': '線上', 'en-US': 'Online' },
  cpu: { 'zh-CN': 'CPU', 'zh-TW': 'CPU', 'en-US': 'CPU' },
  memory: { 'zh-CN': '内存', 'zh-TW': '記憶體', 'en-US': 'Memory' },
  disk: { 'zh-CN': '磁盘', 'zh-TW': '磁碟', 'en-US': 'Disk' },
  system: { 'zh-CN': '系统', 'zh-TW': '系統', 'en-US': 'System' },
  notAvailable: { 'zh-CN': '暂无数据', 'zh-TW': '暫無資料', 'en-US': 'No data' },
  changePassword: { 'zh-CN': '修改密码', 'zh-TW': '修改密碼', 'en-US': 'Change password' },
  oldPassword: { 'zh-CN': '旧密码', 'zh-TW': '舊密碼', 'en-US': 'Current password' },
  newPassword: { 'zh-CN': '新密码', 'zh-TW': '新密碼', 'en-US': 'New password' },
  confirmPassword: { 'zh-CN': '确认新密码', 'zh-TW': '確認新密碼', 'en-US': 'Confirm new password' },
  passwordsDiffer: { 'zh-CN': '两次输入的密码不一致', 'zh-TW': '兩次輸入的密碼不一致', 'en-US': 'The passwords differ' },
  ok: { 'zh-CN': '确定', 'zh-TW': '確定', 'en-US': 'OK' },
  cancel: { 'zh-CN': '取消', 'zh-TW': '取消', 'en-US': 'Cancel' },
} as const;

export type Word = keyof typeof words;

export function word(lang: Lang, w: Word): string {
  return words[w][lang];
}
