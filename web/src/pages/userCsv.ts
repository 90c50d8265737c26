// The user page's CSV files: the export of the listed users, the import
// template, and reading an import file into rows (at most 500) with the
// page's messages for files it cannot take.
import { parseCSV, toCSV } from '../csv';
import type { Lang } from '../prefs';

type Words = Record<Lang, string>;

export interface ExportUser {
  account: string;
  name: string;
  dept_name: string;
  mobile: string;
  email: string;
  job: string;
  status: number;
  create_time: number;
  last_online: number;
  last_msg: number;
}

export interface ImportRow {
  account: string;
  name: string;
  password: string;
  dept_name: string;
  mobile: string;
  email: string;
  job: string;
}

export const MAX_IMPORT_ROWS = 500;

const exportTitles: Record<Lang, string[]> = {
  'zh-CN': ['账号', '姓名', '部门', '手机', '邮箱', '职位', '状态', '注册时间', '最后在线', '最后发言'],
  'zh-TW': ['帳號', '姓名', '部門', '手機', '電子郵件', '職位', '狀態', '註冊時間', '最後上線', '最後發言'],
  'en-US': ['Account', 'Name', 'Department', 'Mobile', 'E-mail', 'Job', 'Status', 'Registered', 'Last online', 'Last message'],
};

const importTitles: Record<Lang, string[]> = {
  'zh-CN': ['账号', '姓名', '密码', '部门名称', '手机', '邮箱', '职位'],
  'zh-TW': ['帳號', '姓名', '密碼', '部門名稱', '手機', '電子郵件', '職位'],
  'en-US': ['Account', 'Name', 'Password', 'Department name', 'Mobile', 'E-mail', 'Job'],
};

const statusWords: Record<Lang, [string, string]> = {
  'zh-CN': ['正常', '禁用'],
  'zh-TW': ['正常', '停用'],
  'en-US': ['Active', 'Disabled'],
};

const listName: Words = { 'zh-CN': 'Kestrova 用户列表', 'zh-TW': 'Kestrova 使用者列表', 'en-US': 'Kestrova user list' };
const selectedWord: Words = { 'zh-CN': '选定', 'zh-TW': '選定', 'en-US': 'selected' };

export const importMessages = {
  notCsv: { 'zh-CN': '请上传 CSV 格式文件', 'zh-TW': '請上傳 CSV 格式檔案', 'en-US': 'Please upload a CSV file' },
  empty: {
    'zh-CN': '文件内容为空或只有表头，请检查格式',
    'zh-TW': '檔案內容為空或只有表頭，請檢查格式',
    'en-US': 'The file is empty or holds only the header line; check its format',
  },
  noRows: {
    'zh-CN': '未解析到有效数据行，请检查文件格式',
    'zh-TW': '未解析到有效資料列，請檢查檔案格式',
    'en-US': 'No usable rows were found; check the file format',
  },
  tooMany: {
    'zh-CN': '单次最多导入 500 条，当前文件包含 {n} 条，请拆分后分批导入',
    'zh-TW': '單次最多匯入 500 筆，目前檔案包含 {n} 筆，請拆分後分批匯入',
    'en-US': 'At most 500 rows can be imported at once; this file holds {n}. Split it and import the parts one by one',
  },
  failed: {
    'zh-CN': '文件解析失败，请检查格式是否正确',
    'zh-TW': '檔案解析失敗，請檢查格式是否正確',
    'en-US': 'The file could not be read; check its format',
  },
} satisfies Record<string, Words>;

export type ImportProblem = keyof typeof importMessages;

export function importMessage(p: ImportProblem, lang: Lang, n = 0): string {
  return importMessages[p][lang].replace('{n}', String(n));
}

// Local date and time to the minute in the language's usual form; 0 is empty.
export function localTime(unixSeconds: number, lang: Lang): string {
  if (!unixSeconds) return '';
  return new Intl.DateTimeFormat(lang, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  }).format(new Date(unixSeconds * 1000));
}

export function exportCSV(users: ExportUser[], lang: Lang, office: boolean): string {
  const keep = (row: string[]) => (office ? row : row.filter((_, i) => i !== 2));
  const [on, off] = statusWords[lang];
  const rows = users.map((u) =>
    keep([
      u.account,
      u.name,
      u.dept_name,
      u.mobile,
      u.email,
      u.job,
      u.status === 1 ? on : off,
      localTime(u.create_time, lang),
      localTime(u.last_online, lang),
      localTime(u.last_msg, lang),
    ]),
  );
  return toCSV([keep(exportTitles[lang]), ...rows], { bom: true });
}

// "Kestrova 用户列表_2026-12-17.csv", or with "_选定" for the ticked rows;
// the date is UTC.
export function exportFileName(lang: Lang, selected: boolean, now: Date): string {
  const date = now.toISOString().slice(0, 10);
  return `${listName[lang]}${selected ? '_' + selectedWord[lang] : ''}_${date}.csv`;
}

export const TEMPLATE_NAME = 'Kestrova 用户导入模板.csv';

export function templateCSV(lang: Lang, office: boolean): string {
  const keep = (row: string[]) => (office ? row : row.filter((_, i) => i !== 3));
  const example = ['zhangsan', '张三', '123456', '研发部', '13800000000', 'zhangsan@example.com', '工程师'];
  return toCSV([keep(importTitles[lang]), keep(example)], { bom: true, finalNewline: true });
}

// The rows of an import file (its header line skipped), or what is wrong
// with it.
export function readImport(fileName: string, text: string, office: boolean): { rows: ImportRow[] } | { problem: ImportProblem; count?: number } {
  if (!fileName.toLowerCase().endsWith('.csv')) return { problem: 'notCsv' };
  let lines: string[][];
  try {
    lines = parseCSV(text);
  } catch {
    return { problem: 'failed' };
  }
  if (lines.length < 2) return { problem: 'empty' };
  const rows = lines
    .slice(1)
    .map((c) => {
      const cell = (i: number) => c[i] ?? '';
      return office
        ? { account: cell(0), name: cell(1), password: cell(2), dept_name: cell(3), mobile: cell(4), email: cell(5), job: cell(6) }
        : { account: cell(0), name: cell(1), password: cell(2), dept_name: '', mobile: cell(3), email: cell(4), job: cell(5) };
    })
    .filter((r) => r.account !== '');
  if (!rows.length) return { problem: 'noRows' };
  if (rows.length > MAX_IMPORT_ROWS) return { problem: 'tooMany', count: rows.length };
  return { rows };
}
