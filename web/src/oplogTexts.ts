// Operation-log entries are stored in the server's words (simplified
// Chinese). Where a stored text is one of the fixed texts the server writes
// into records (generated/oplog-texts.json, from the server's own list), it
// is shown in the reader's language: an exact text by its rendering, a text
// with {} places by its rendering with the stored values put back in order.
// In a rendering, {*} marks a place whose value is itself such a text and is
// shown translated too (the count in "删除 3 个文件（…）：…"). Anything else is
// shown as stored.
import type { Lang } from './prefs';
import { literalLength, patternOf, type Renderings, type ServerText } from './serverTexts';

export const oplogRenderings: Renderings = {
  kOplogOn: { 'zh-TW': '開啟', 'en-US': 'On' },
  kOplogOff: { 'zh-TW': '關閉', 'en-US': 'Off' },
  kOplogEnabled: { 'zh-TW': '啟用', 'en-US': 'Enabled' },
  kOplogDisabled: { 'zh-TW': '停用', 'en-US': 'Disabled' },
  kOplogUnassigned: { 'zh-TW': '未分配', 'en-US': 'No department' },
  kOplogProfileUpdated: { 'zh-TW': '手機/電子郵件/職位等資料已更新', 'en-US': 'Phone, email, job title and other details updated' },
  kOplogAsManager: { 'zh-TW': '{}：管理員', 'en-US': '{}: manager' },
  kOplogAsMember: { 'zh-TW': '{}：一般成員', 'en-US': '{}: member' },
  kOplogGroupCreated: { 'zh-TW': '{}（初始成員 {} 人）', 'en-US': '{} (initial members: {})' },
  kOplogGroupCreatedWithOwner: { 'zh-TW': '{}（群主 {}，初始成員 {} 人）', 'en-US': '{} (owner {}, initial members: {})' },
  kOplogGroupMembers: { 'zh-TW': '{}（成員 {} 人）', 'en-US': '{} (members: {})' },
  kOplogMoreMembers: { 'zh-TW': '{} 等 {} 人', 'en-US': '{} and others ({} in all)' },
  kOplogDefaultLimitTarget: { 'zh-TW': '新建群預設人數上限', 'en-US': 'Default member limit of new groups' },
  kOplogLimitApplied: { 'zh-TW': '{}（已套用到 {} 個群）', 'en-US': '{} (applied to {} group(s))' },
  kOplogBatchTarget: { 'zh-TW': '批次操作', 'en-US': 'Batch operation' },
  kOplogBatchCount: { 'zh-TW': '共 {} 項', 'en-US': 'Items: {}' },
  kOplogBatchDept: { 'zh-TW': '批次調整部門至「{*}」', 'en-US': 'Moved to the department “{*}” in bulk' },
  kOplogBatchEnable: { 'zh-TW': '批次啟用帳號', 'en-US': 'Accounts enabled in bulk' },
  kOplogBatchDisable: { 'zh-TW': '批次停用帳號', 'en-US': 'Accounts disabled in bulk' },
  kOplogBatchDelete: { 'zh-TW': '批次刪除帳號（{} 等）', 'en-US': 'Accounts deleted in bulk ({} and others)' },
  kOplogBatchCreate: { 'zh-TW': '批次建立帳號 {} 個，略過 {} 個', 'en-US': 'Accounts created in bulk: {}, skipped: {}' },
  kOplogImport: { 'zh-TW': 'CSV 匯入帳號：成功 {}，略過 {}，失敗 {}', 'en-US': 'Accounts imported from CSV: {} added, {} skipped, {} failed' },
  kOplogViewChat: { 'zh-TW': '檢視與 {}（{}）的聊天紀錄', 'en-US': 'Viewed the chat with {} ({})' },
  kOplogViewGroupChat: { 'zh-TW': '檢視群聊天紀錄', 'en-US': 'Viewed the group chat' },
  kOplogViewGroupMember: { 'zh-TW': '檢視群聊天紀錄（只看 {}）', 'en-US': 'Viewed the group chat (only {})' },
  kOplogSearchChat: { 'zh-TW': '在與 {}（{}）的聊天紀錄中搜尋：{}', 'en-US': 'Searched the chat with {} ({}) for: {}' },
  kOplogSearchGroupChat: { 'zh-TW': '在群聊天紀錄中搜尋：{}', 'en-US': 'Searched the group chat for: {}' },
  kOplogChatDownload: { 'zh-TW': '下載聊天附件：{}', 'en-US': 'Downloaded a chat attachment: {}' },
  kOplogCloudPersonal: { 'zh-TW': '個人雲端硬碟：{}', 'en-US': 'Personal drive: {}' },
  kOplogCloudDept: { 'zh-TW': '部門雲端硬碟：{}', 'en-US': 'Department drive: {}' },
  kOplogCloudGroup: { 'zh-TW': '群雲端硬碟：{}', 'en-US': 'Group drive: {}' },
  kOplogCloudPublic: { 'zh-TW': '公用雲端硬碟', 'en-US': 'Public drive' },
  kOplogCloudDownload: { 'zh-TW': '下載：{}', 'en-US': 'Downloaded: {}' },
  kOplogCloudDelete: { 'zh-TW': '刪除 {*}（{}）：{}', 'en-US': 'Deleted {*} ({}): {}' },
  kOplogFiles: { 'zh-TW': '{} 個檔案', 'en-US': '{} file(s)' },
  kOplogFolders: { 'zh-TW': '{} 個資料夾', 'en-US': '{} folder(s)' },
  kOplogFilesAndFolders: { 'zh-TW': '{} 個檔案、{} 個資料夾', 'en-US': '{} file(s) and {} folder(s)' },
  kOplogCloudExport: { 'zh-TW': '匯出 {} 個檔案（{}）：{}', 'en-US': 'Exported {} file(s) ({}): {}' },
};

// The stored text in lang, or null when it follows none of the texts.
export function translateOplogText(
  stored: string,
  lang: Lang,
  texts: readonly ServerText[],
  table: Renderings = oplogRenderings,
): string | null {
  if (!stored) return null;
  let best: { t: ServerText; values: string[] } | null = null;
  for (const t of texts) {
    if (t.match === 'exact') {
      if (t.text === stored) {
        best = { t, values: [] };
        break;
      }
      continue;
    }
    if (t.match !== 'format') continue;
    const m = patternOf(t.text).exec(stored);
    if (m && (!best || literalLength(t.text) > literalLength(best.t.text))) best = { t, values: m.slice(1) };
  }
  if (!best) return null;
  if (lang === 'zh-CN') return stored;
  const r = table[best.t.name]?.[lang];
  if (!r) return null;
  let n = 0;
  const values = best.values;
  return r.replace(/\{\*?\}/g, (place) => {
    const v = values[n++] ?? '';
    return place === '{*}' ? (translateOplogText(v, lang, texts, table) ?? v) : v;
  });
}
