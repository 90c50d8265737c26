import { describe, expect, it } from 'vitest';
import type { ServerText } from './serverTexts';
import { oplogRenderings, translateOplogText } from './oplogTexts';
import generated from './generated/oplog-texts.json';

const texts = generated as ServerText[];

describe('operation-log texts', () => {
  it('shows stored fixed texts in the reader language and leaves the rest as stored', () => {
    const cases: [string, 'zh-CN' | 'zh-TW' | 'en-US', string | null][] = [
      ['手机/邮箱/职位等资料已更新', 'en-US', 'Phone, email, job title and other details updated'],
      ['手机/邮箱/职位等资料已更新', 'zh-CN', '手机/邮箱/职位等资料已更新'],
      ['启用', 'zh-TW', '啟用'],
      ['批量操作', 'en-US', 'Batch operation'],
      ['共 12 项', 'en-US', 'Items: 12'],
      // the places keep what the server stored, in order
      ['周末爬山群（群主 张三，初始成员 3 人）', 'en-US', '周末爬山群 (owner 张三, initial members: 3)'],
      ['周末爬山群（初始成员 3 人）', 'zh-TW', '周末爬山群（初始成員 3 人）'],
      ['李四(1002)：管理员', 'en-US', '李四(1002): manager'],
      ['400（已应用到 2 个群）', 'en-US', '400 (applied to 2 group(s))'],
      ['CSV 导入账号：成功 2，跳过 1，失败 0', 'en-US', 'Accounts imported from CSV: 2 added, 1 skipped, 0 failed'],
      ['在与 审计乙（1002）的聊天记录中搜索：午饭', 'en-US', 'Searched the chat with 审计乙 (1002) for: 午饭'],
      ['下载聊天附件：lunch.png', 'en-US', 'Downloaded a chat attachment: lunch.png'],
      ['个人云盘：审计甲', 'zh-TW', '個人雲端硬碟：审计甲'],
      // a place that is itself a fixed text is translated in its turn
      ['删除 2 个文件、1 个文件夹（1.5 KB）：项目资料、说明.txt', 'en-US', 'Deleted 2 file(s) and 1 folder(s) (1.5 KB): 项目资料、说明.txt'],
      ['批量调整部门至「未分配」', 'en-US', 'Moved to the department “No department” in bulk'],
      ['批量调整部门至「研发部」', 'en-US', 'Moved to the department “研发部” in bulk'],
      // a user's own words are not the server's
      ['明天开会', 'en-US', null],
      ['', 'en-US', null],
      ['张三', 'zh-CN', null],
    ];
    for (const [stored, lang, want] of cases) {
      expect(translateOplogText(stored, lang, texts), `${stored} in ${lang}`).toBe(want);
    }
  });

  it('renders every text the server writes in traditional Chinese and English, with the same places', () => {
    const places = (text: string) => (text.match(/\{\*?\}/g) ?? []).length;
    const faults: string[] = [];
    for (const t of texts) {
      for (const lang of ['zh-TW', 'en-US'] as const) {
        const r = oplogRenderings[t.name]?.[lang];
        if (!r) faults.push(`${t.name}: no ${lang}`);
        else if (places(r) !== places(t.text)) faults.push(`${t.name}: ${lang} places differ`);
      }
    }
    expect(faults).toEqual([]);
    const names = new Set(texts.map((t) => t.name));
    expect(Object.keys(oplogRenderings).filter((n) => !names.has(n))).toEqual([]);
  });
});
