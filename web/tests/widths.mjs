// The console on a phone, a tablet and a laptop, in a real browser against a
// running server:
//   node tests/widths.mjs <console base URL>
// (with KV_SCREENSHOTS=<folder> it also saves what each page looks like)
// At 390×844 and 768×1024 every page, the sign-in page included, is no
// wider than the window and the header's actions stay within reach; on a
// 1366×768 laptop the menu's last entry can be reached above the collapse
// bar; at each size the dashboard's gauge values leave their tick labels
// clear. Exits 0 when every check holds.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { check, finish, launch, signedIn } from './lib.mjs';

const [base] = process.argv.slice(2);
const shots = process.env.KV_SCREENSHOTS;
if (!base) {
  console.error('usage: node tests/widths.mjs <base-url>');
  process.exit(2);
}
if (shots) mkdirSync(shots, { recursive: true });

const browser = await launch();

// Rows for the tables to lay out: long names, a department, a group with
// members (and the operation-log entries these writes leave).
// (A server that already holds them keeps them.)
await (async () => {
  const { ctx, api } = await signedIn(browser, base);
  if ((await api('/api/user/list?keyword=wide_user_1')).data?.total) return ctx.close();
  const dept = (await api('/api/dept/create', { name: 'Research and Development Department', parent_id: 0 })).data;
  const uids = [];
  for (let i = 1; i <= 3; i++) {
    const r = await api('/api/user/create', {
      account: `wide_user_${i}_with_a_long_account_name`,
      password: 'secret1',
      name: `A rather long display name number ${i}`,
      dept_id: dept?.id ?? dept?.DID ?? 0,
      email: `wide.user.${i}@example.com`,
      job: 'Senior staff engineer',
    });
    uids.push(r.data.uid);
  }
  await api('/api/group/create', { name: 'A group with a name long enough to wrap', root_uid: uids[0], members: uids.slice(1) });
  await ctx.close();
})();

// How far the document reaches past the window's right edge, and the
// outermost elements that reach past it (for the report).
function overflow(page) {
  return page.evaluate(() => {
    const limit = window.innerWidth;
    const doc = document.documentElement.scrollWidth;
    const culprits = [];
    for (const el of document.body.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= limit + 0.5) continue;
      const parent = el.parentElement?.getBoundingClientRect();
      if (parent && parent.right > limit + 0.5) continue;
      culprits.push(`${el.tagName.toLowerCase()}.${String(el.className).split(' ').slice(0, 3).join('.')} right=${Math.round(r.right)}`);
      if (culprits.length >= 8) break;
    }
    return { doc, limit, culprits };
  });
}

// Waits until the page has drawn its data (no spinner, a short quiet time),
// then until the document fits the window; fails with the widest elements.
async function assertFits(page, what) {
  await page.waitForFunction(() => document.querySelectorAll('.ant-spin-spinning').length === 0, null, { timeout: 15_000 }).catch(() => {});
  await page.waitForTimeout(400);
  let last;
  for (let i = 0; i < 20; i++) {
    last = await overflow(page);
    if (last.doc <= last.limit) return;
    await page.waitForTimeout(150);
  }
  assert.fail(`${what}: document ${last.doc} px wide in a ${last.limit} px window; ${last.culprits.join('; ')}`);
}

// A locator's box lies wholly inside the window.
async function assertInWindow(page, locator, what) {
  await locator.waitFor();
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  assert.ok(box, `${what} has no box`);
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 && box.y + box.height <= height + 0.5, `${what} at ${JSON.stringify(box)} leaves the ${width}×${height} window`);
}

// The dashboard's gauges: the value text overlaps none of the tick labels.
async function assertGaugesClear(page) {
  for (const id of ['gauge-cpu', 'gauge-memory', 'gauge-disk']) await page.getByTestId(id).locator('svg text').first().waitFor();
  const clashes = await page.evaluate(() => {
    const out = [];
    for (const svg of document.querySelectorAll('[data-testid^="gauge-"] svg')) {
      const texts = [...svg.querySelectorAll('text')];
      const value = texts.find((t) => t.textContent.endsWith('%'));
      if (!value) {
        out.push('no value text');
        continue;
      }
      const v = value.getBoundingClientRect();
      for (const t of texts) {
        if (!/^\d+$/.test(t.textContent)) continue;
        const r = t.getBoundingClientRect();
        if (r.left < v.right && v.left < r.right && r.top < v.bottom && v.top < r.bottom) out.push(`${value.textContent} covers ${t.textContent}`);
      }
    }
    return out;
  });
  assert.deepEqual(clashes, []);
}

const ACTIONS = ['Settings', 'Maintenance mode', 'Restart a module', '简体中文', '繁體中文', 'English', 'Dark', 'Light', 'Change password', 'Sign out'];

// An entry of an open menu by its words (icons carry names of their own).
const entry = (menu, words) => menu.getByRole('menuitem').filter({ hasText: new RegExp(`^${words}$`) });

async function openActions(page) {
  const button = page.getByTestId('header-actions');
  await assertInWindow(page, button, 'the header actions button');
  await button.click();
  const menu = page.locator('.ant-dropdown:not(.ant-dropdown-hidden)');
  await menu.waitFor();
  return menu;
}

for (const [width, height, kind] of [
  [390, 844, 'phone'],
  [768, 1024, 'tablet'],
]) {
  await check(`${width}×${height}: the sign-in page fits the window`, async () => {
    // Seen as remote (a proxy's header), so the form stays.
    const ctx = await browser.newContext({ viewport: { width, height }, locale: 'en-US', extraHTTPHeaders: { 'X-Real-IP': '203.0.113.5' } });
    const page = await ctx.newPage();
    await page.goto(base + '/login');
    await page.locator('#signIn').waitFor();
    await assertFits(page, 'sign-in');
    await assertInWindow(page, page.locator('#signIn'), 'the sign-in button');
    if (shots) await page.screenshot({ path: `${shots}/${kind}-login.png` });
    await ctx.close();
  });

  await check(`${width}×${height}: every page fits the window and the header's actions are in reach`, async () => {
    const { ctx, page } = await signedIn(browser, base, { viewport: { width, height }, locale: 'en-US' });
    // The menu is a drawer on a phone and a narrow side bar on a tablet.
    const openMenu = async () => {
      if (kind === 'phone') {
        await assertInWindow(page, page.getByTestId('menu-button'), 'the menu button');
        await page.getByTestId('menu-button').click();
        await page.getByTestId('menu-drawer').waitFor();
      }
      return page.getByTestId('side-menu');
    };
    const paths = await (await openMenu()).locator('li[role="menuitem"]').count();
    assert.ok(paths >= 18, `${paths} menu entries`);
    if (kind === 'phone') {
      await page.keyboard.press('Escape');
      await page.getByTestId('menu-drawer').waitFor({ state: 'hidden' });
    }
    if (kind === 'tablet') {
      const sider = await page.locator('.kv-sider').boundingBox();
      assert.ok(sider.width <= 80, `the side bar starts ${sider.width} px wide`);
    }
    const seen = [];
    for (let i = 0; i < paths; i++) {
      const m = await openMenu();
      const item = m.locator('li[role="menuitem"]').nth(i);
      await item.scrollIntoViewIfNeeded();
      const before = page.url();
      await item.click();
      if (i > 0) await page.waitForURL((u) => u.toString() !== before);
      if (kind === 'phone') await page.getByTestId('menu-drawer').waitFor({ state: 'hidden' });
      const path = new URL(page.url()).pathname;
      seen.push(path);
      await assertFits(page, path);
      if (path === '/dashboard') await assertGaugesClear(page);
      await assertInWindow(page, page.getByTestId('header-actions'), `${path}: the header actions button`);
      if (shots) await page.screenshot({ path: `${shots}/${kind}${path.replace(/\//g, '-')}.png`, fullPage: true });
    }
    assert.equal(new Set(seen).size, paths, seen.join(' '));

    // Every action of the wide header is in the folded menu, inside the window.
    let actions = await openActions(page);
    for (const name of ACTIONS) await assertInWindow(page, entry(actions, name), name);
    if (shots) await page.screenshot({ path: `${shots}/${kind}-actions.png` });
    await entry(actions, '繁體中文').click();
    await page.waitForFunction(() => document.documentElement.lang === 'zh-TW');
    actions = await openActions(page);
    await entry(actions, '淺色').click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    actions = await openActions(page);
    await entry(actions, '修改密碼').click();
    await assertInWindow(page, page.locator('#oldPassword'), 'the password dialog');
    await page.locator('.ant-modal-close').click();
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    actions = await openActions(page);
    await entry(actions, '系統設定').click();
    await page.getByRole('dialog').getByRole('tab').first().waitFor();
    await page.locator('.ant-modal-close').click();
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    actions = await openActions(page);
    await entry(actions, '登出').click();
    await page.waitForFunction(() => !sessionStorage.getItem('kestrova-manager-token') || location.pathname === '/login');
    await ctx.close();
  });
}

await check('1366×768: the last menu entry can be reached above the collapse bar', async () => {
  const { ctx, page } = await signedIn(browser, base, { viewport: { width: 1366, height: 768 }, locale: 'en-US' });
  const last = page.getByTestId('side-menu').locator('li[role="menuitem"]').last();
  await last.scrollIntoViewIfNeeded();
  const item = await last.boundingBox();
  const bar = await page.locator('.ant-layout-sider-trigger').boundingBox();
  assert.ok(item.y + item.height <= bar.y + 0.5, `the last entry ends at ${item.y + item.height}, the bar begins at ${bar.y}`);
  // What the pointer finds at the entry's middle is the entry.
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('li')?.textContent, [item.x + item.width / 2, item.y + item.height / 2]);
  assert.equal(hit, 'About');
  await last.click();
  await page.waitForURL('**/about');
  // The wide header keeps its own buttons.
  for (const id of ['tools-menu', 'language-menu', 'theme-menu', 'password-button', 'sign-out']) await assertInWindow(page, page.getByTestId(id), id);
  if (shots) await page.screenshot({ path: `${shots}/laptop-about.png` });
  await page.getByTestId('side-menu').locator('li[role="menuitem"]').first().click();
  await page.waitForURL('**/dashboard');
  await assertGaugesClear(page);
  await ctx.close();
});

await finish(browser);
