import { describe, expect, it } from 'vitest';
import { renderings, translateServerText, type ServerText } from './serverTexts';
import generated from './generated/server-texts.json';

const texts = generated as ServerText[];

describe('server texts', () => {
  it('translates exact texts, then prefixes and suffixes, and shows the rest as sent', () => {
    const cases: [string, 'zh-CN' | 'zh-TW' | 'en-US', string][] = [
      ['备份已开始', 'en-US', 'Backup started'],
      ['备份已开始', 'zh-TW', '備份已開始'],
      ['备份已开始', 'zh-CN', '备份已开始'],
      ['Invalid username or password', 'zh-TW', '使用者名稱或密碼錯誤'],
      // a prefix entry: the server's detail after it is kept as sent
      ['重启失败: 连接被拒绝', 'en-US', 'Restart failed: 连接被拒绝'],
      ['数据库备份失败: disk full', 'en-US', 'Database backup failed: disk full'],
      // a suffix entry
      ['Kernel 模块已成功重启', 'en-US', 'Kernel module restarted'],
      // the exact wording wins over a prefix that would also fit
      ['备份文件不存在', 'en-US', 'Backup file not found'],
      ['备份文件不存在: /x.zip', 'en-US', 'Backup file not found: /x.zip'],
      // texts with places keep what the server put there, in order
      ['开始备份，共 38 个静态表', 'en-US', 'Starting the backup: 38 static tables'],
      ['备份表 [vorn_user] 失败: disk full', 'en-US', 'Backing up table [vorn_user] failed: disk full'],
      ['读取表 [vorn_group] 数据失败 (offset=2000): timeout', 'zh-TW', '讀取表 [vorn_group] 資料失敗 (offset=2000): timeout'],
      ['Downloading... 42%', 'en-US', 'Downloading... 42%'],
      ['下载中', 'en-US', '下载中'],
      // the text after a prefix is translated in its turn
      ['error: 数据库备份失败: disk full', 'en-US', 'error: Database backup failed: disk full'],
      ['error: 连接目标数据库失败: 目标数据库与当前数据库相同', 'en-US', 'error: Connecting to the target database failed: The target database is the current database'],
      // unknown texts and empty ones are shown as sent
      ['something new', 'en-US', 'something new'],
      ['', 'en-US', ''],
    ];
    for (const [sent, lang, want] of cases) {
      expect(translateServerText(sent, lang, texts), `${sent} in ${lang}`).toBe(want);
    }
  });

  it('prefers the longest prefix that fits', () => {
    const list: ServerText[] = [
      { name: 'a', text: '失败: ', match: 'prefix' },
      { name: 'b', text: '保存失败: ', match: 'prefix' },
    ];
    const table = { a: { 'zh-TW': 'A', 'en-US': 'Failed: ' }, b: { 'zh-TW': 'B', 'en-US': 'Save failed: ' } };
    expect(translateServerText('保存失败: x', 'en-US', list, table)).toBe('Save failed: x');
    expect(translateServerText('失败: x', 'en-US', list, table)).toBe('Failed: x');
  });

  it('renders every text the server sends in traditional Chinese and English, with the same places', () => {
    const places = (text: string) => text.split('{}').length - 1;
    const faults: string[] = [];
    for (const t of texts) {
      for (const lang of ['zh-TW', 'en-US'] as const) {
        const r = renderings[t.name]?.[lang];
        if (!r) faults.push(`${t.name}: no ${lang}`);
        else if (t.match === 'format' && places(r) !== places(t.text)) faults.push(`${t.name}: ${lang} places differ`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('renders only texts the server really sends', () => {
    const names = new Set(texts.map((t) => t.name));
    const stale = Object.keys(renderings).filter((n) => !names.has(n));
    expect(stale).toEqual([]);
  });
});
