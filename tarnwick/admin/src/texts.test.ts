import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { errorText, loadTexts, makeTranslate, parseTexts } from './texts';
import { startServer } from './testServer';

describe('language file', () => {
  let srv: Awaited<ReturnType<typeof startServer>>;
  beforeAll(async () => {
    srv = await startServer({
      '/langs/zh-CN.json': () => ({
        status: 200,
        body: JSON.stringify({
          _comment: '说明',
          '_admin.hidden': 'x',
          'admin.menu.post': '帖子',
          'admin.err.ERR_FORBIDDEN': '没有权限',
          'admin.err.unknown': '操作失败（{code}）',
          'time.days_ago': '{n} 天前',
          'admin.count': 7,
        }),
      }),
      '/langs/bad.json': () => ({ status: 200, body: '{"admin.a": ' }),
      '/langs/list.json': () => ({ status: 200, body: '["admin.a"]' }),
    });
  });
  afterAll(() => srv.close());

  it('keeps the text keys and drops notes and non-texts', async () => {
    const texts = await loadTexts(globalThis.fetch, srv.origin + '/langs/zh-CN.json');
    expect(texts).toEqual({
      'admin.menu.post': '帖子',
      'admin.err.ERR_FORBIDDEN': '没有权限',
      'admin.err.unknown': '操作失败（{code}）',
      'time.days_ago': '{n} 天前',
    });
  });

  it('gives no texts for a missing, broken or non-object file', async () => {
    for (const name of ['missing', 'bad', 'list']) {
      expect(await loadTexts(globalThis.fetch, `${srv.origin}/langs/${name}.json`), name).toEqual({});
    }
    expect(parseTexts(null)).toEqual({});
  });

  it('fills placeholders and turns error codes into sentences', async () => {
    const t = makeTranslate(await loadTexts(globalThis.fetch, srv.origin + '/langs/zh-CN.json'));
    const cases: [string, string][] = [
      [t('time.days_ago', { n: 3 }), '3 天前'],
      [t('time.days_ago', { m: 3 }), '{n} 天前'],
      [t('admin.none'), 'admin.none'],
      [errorText(t, 'ERR_FORBIDDEN'), '没有权限'],
      [errorText(t, 'ERR_ODD'), '操作失败（ERR_ODD）'],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });
});
