// The server's reply texts, shown in the console's language. The list of
// texts comes from the server's own build (generated/server-texts.json);
// their renderings are below and in serverTextRenderings.ts, by name. A reply
// matches an exact text first, then a text with {} places (filled in the
// rendering with what the server put there), then a text it begins with (or
// ends with), whose rest is translated the same way or shown as sent;
// anything else is shown as the server sent it.
import type { Lang } from './prefs';
import { moreRenderings } from './serverTextRenderings';

export interface ServerText {
  name: string;
  text: string;
  match: 'exact' | 'prefix' | 'suffix' | 'format';
}

export type Renderings = Record<string, { 'zh-TW': string; 'en-US': string }>;

const baseRenderings: Renderings = {
  kUnauthorized: { 'zh-TW': '未授權', 'en-US': 'Unauthorized' },
  kAPINotFound: { 'zh-TW': '找不到 API 端點', 'en-US': 'API endpoint not found' },
  kFileNotFound: { 'zh-TW': '找不到檔案', 'en-US': 'File not found' },
  kInternalServerError: { 'zh-TW': '伺服器內部錯誤', 'en-US': 'Internal Server Error' },
  kLoginSuccessful: { 'zh-TW': '登入成功', 'en-US': 'Login successful' },
  kInvalidRequest: { 'zh-TW': '無效的請求', 'en-US': 'Invalid request' },
  kInvalidCredentials: { 'zh-TW': '使用者名稱或密碼錯誤', 'en-US': 'Invalid username or password' },
  kSessionFailed: { 'zh-TW': '建立工作階段失敗', 'en-US': 'Failed to create session' },
  kLogoutSuccessful: { 'zh-TW': '已登出', 'en-US': 'Logout successful' },
  kPasswordChanged: { 'zh-TW': '密碼已修改', 'en-US': 'Password changed successfully' },
  kPasswordTooShort: { 'zh-TW': '密碼至少需要 6 個字元', 'en-US': 'Password must be at least 6 characters' },
  kInvalidOldPassword: { 'zh-TW': '舊密碼錯誤', 'en-US': 'Invalid old password' },
  kPasswordSaveFailed: { 'zh-TW': '儲存新密碼失敗', 'en-US': 'Failed to save new password' },
  kBadParams: { 'zh-TW': '參數錯誤', 'en-US': 'Bad parameters' },
  kSaveFailed: { 'zh-TW': '儲存失敗: ', 'en-US': 'Save failed: ' },
  kInvalidParams: { 'zh-TW': '參數無效', 'en-US': 'Invalid parameters' },
  kPasswordRequired: { 'zh-TW': '請輸入管理密碼', 'en-US': 'Please enter the administrator password' },
  kWrongPassword: { 'zh-TW': '密碼錯誤', 'en-US': 'Wrong password' },
  kServerRestarting: { 'zh-TW': '伺服器即將重新啟動', 'en-US': 'The server is about to restart' },
  kBadRequestFormat: { 'zh-TW': '請求格式錯誤: ', 'en-US': 'Malformed request: ' },
  kInvalidModuleName: { 'zh-TW': '無效的模組名稱: ', 'en-US': 'Invalid module name: ' },
  kRestartFailed: { 'zh-TW': '重新啟動失敗: ', 'en-US': 'Restart failed: ' },
  kModuleRestarted: { 'zh-TW': ' 模組已成功重新啟動', 'en-US': ' module restarted' },
  kTaskRunning: { 'zh-TW': '已有工作正在執行', 'en-US': 'A task is already running' },
  kBackupStarted: { 'zh-TW': '備份已開始', 'en-US': 'Backup started' },
  kSpecifyFilename: { 'zh-TW': '請指定檔案名稱', 'en-US': 'Please specify a file name' },
  kInvalidFilename: { 'zh-TW': '檔案名稱無效', 'en-US': 'Invalid file name' },
  kBackupFileNotFound: { 'zh-TW': '備份檔案不存在', 'en-US': 'Backup file not found' },
  kSpecifyBackupName: { 'zh-TW': '請指定備份檔案名稱', 'en-US': 'Please specify the backup file name' },
  kRestoreStarted: { 'zh-TW': '還原已開始', 'en-US': 'Restore started' },
  kConnectFailed: { 'zh-TW': '連線失敗: ', 'en-US': 'Connection failed: ' },
  kConnectOK: { 'zh-TW': '連線成功', 'en-US': 'Connected' },
  kMigrateStarted: { 'zh-TW': '遷移已開始', 'en-US': 'Migration started' },
  kEventError: { 'zh-TW': '錯誤: ', 'en-US': 'error: ' },
  kBackingUpCurrent: { 'zh-TW': '正在備份目前資料庫...', 'en-US': 'Backing up the current database...' },
  kCompressing: { 'zh-TW': '正在壓縮備份檔案...', 'en-US': 'Compressing the backup file...' },
  kBackupFailed: { 'zh-TW': '資料庫備份失敗: ', 'en-US': 'Database backup failed: ' },
  kRestoreDone: { 'zh-TW': '資料庫還原完成', 'en-US': 'Database restore finished' },
  kMigrateDone: { 'zh-TW': '資料遷移完成', 'en-US': 'Data migration finished' },
  kRestoreFailed: { 'zh-TW': '資料庫還原失敗: ', 'en-US': 'Database restore failed: ' },
  kOfficeMode: { 'zh-TW': '辦公模式', 'en-US': 'Office mode' },
  kMarketMode: { 'zh-TW': '營運模式', 'en-US': 'Operations mode' },
};

export const renderings: Renderings = { ...baseRenderings, ...moreRenderings };

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const patterns = new Map<string, RegExp>();
// The whole-text pattern of a text with {} places, each place a group.
export function patternOf(text: string): RegExp {
  let re = patterns.get(text);
  if (!re) {
    re = new RegExp('^' + text.split('{}').map(escape).join('([\\s\\S]*?)') + '$');
    patterns.set(text, re);
  }
  return re;
}
export const literalLength = (text: string) => text.replace(/\{\}/g, '').length;

export function translateServerText(
  sent: string,
  lang: Lang,
  texts: readonly ServerText[],
  table: Renderings = renderings,
): string {
  if (lang === 'zh-CN' || !sent) return sent;
  const render = (t: ServerText) => table[t.name]?.[lang];
  for (const t of texts) {
    if (t.match === 'exact' && t.text === sent) return render(t) ?? sent;
  }
  // Texts with places: the one with the most fixed text wins.
  let filled: { t: ServerText; r: string; values: string[] } | null = null;
  for (const t of texts) {
    const r = render(t);
    if (t.match !== 'format' || !r) continue;
    const m = patternOf(t.text).exec(sent);
    if (m && (!filled || literalLength(t.text) > literalLength(filled.t.text))) filled = { t, r, values: m.slice(1) };
  }
  if (filled) {
    let n = 0;
    const values = filled.values;
    return filled.r.replace(/\{\}/g, () => values[n++] ?? '');
  }
  // The longest matching text wins, so that a more specific one is not
  // hidden behind a shorter one it begins with.
  let best: { t: ServerText; r: string } | null = null;
  for (const t of texts) {
    const r = render(t);
    if (!r || !t.text) continue;
    const fits =
      (t.match === 'prefix' && sent.startsWith(t.text)) || (t.match === 'suffix' && sent.endsWith(t.text));
    if (fits && (!best || t.text.length > best.t.text.length)) best = { t, r };
  }
  if (!best) return sent;
  // What follows a prefix (or leads a suffix) is often another server text,
  // such as the failure inside "error: 备份失败: …".
  const inner = (rest: string) => translateServerText(rest, lang, texts, table);
  return best.t.match === 'prefix'
    ? best.r + inner(sent.slice(best.t.text.length))
    : inner(sent.slice(0, sent.length - best.t.text.length)) + best.r;
}
