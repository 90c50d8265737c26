// The forum's pages on a phone (390 x 844) and the site icon, in a real
// browser against a running server: the header keeps to the screen, the
// theme picker included, also for the forum administrator, whose header
// holds the most; the search is one tap away;
// a cold load finds /favicon.ico.
//   node tests/phone.mjs <forum URL> <account:password> <post id>
// The account is a chat user named the forum's administrator; its password
// is typed plain, as on the page.
// With KV_SHOTS set to a folder, each page checked is saved there as a
// screenshot. Exits 0 when every check holds; prints what failed otherwise.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { checks, launchChromium } from '../../../tests/browser/harness.mjs';

const [forum, who, pidArg] = process.argv.slice(2);
if (!pidArg) {
  console.error('usage: node tests/phone.mjs <forum URL> <account:password> <post id>');
  process.exit(2);
}
const [account, password] = who.split(':');
const pid = Number(pidArg);
const WIDTH = 390;

const browser = await launchChromium(chromium);
const phone = { viewport: { width: WIDTH, height: 844 }, isMobile: true, hasTouch: true, locale: 'zh-CN' };
const { check, failed } = checks();

async function shot(page, name) {
  if (process.env.KV_SHOTS) await page.screenshot({ path: join(process.env.KV_SHOTS, name + '.png') });
}

// Nothing of the page reaches past the screen's right edge, and every part
// of the header lies wholly on the screen.
async function fitsTheScreen(page, what) {
  const m = await page.evaluate(() => {
    const header = document.querySelector('.tw-header-inner');
    const parts = [...header.querySelectorAll('.tw-logo, .tw-nav > *')]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => {
        const r = e.getBoundingClientRect();
        return { id: e.id || e.className, left: r.left, right: r.right };
      });
    return {
      doc: document.documentElement.scrollWidth,
      header: header.scrollWidth,
      headerBox: header.getBoundingClientRect().right,
      parts,
    };
  });
  assert.ok(m.doc <= WIDTH, `${what}: the page is ${m.doc} px wide`);
  assert.ok(m.header <= WIDTH && m.headerBox <= WIDTH, `${what}: the header is ${m.header} px wide`);
  for (const p of m.parts) {
    assert.ok(p.left >= 0 && p.right <= WIDTH, `${what}: ${p.id} spans ${p.left}..${p.right}`);
  }
  return m.parts.map((p) => p.id);
}

const ctx = await browser.newContext(phone);
const page = await ctx.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

await check('a cold load of /favicon.ico finds the icon', async () => {
  const cold = await browser.newContext(phone);
  const p = await cold.newPage();
  const res = await p.goto(forum + '/favicon.ico');
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'image/x-icon');
  const body = await res.body();
  // An icon directory with at least one image.
  assert.deepEqual([...body.subarray(0, 4)], [0, 0, 1, 0]);
  assert.ok(body.readUInt16LE(4) >= 1);
  await cold.close();
});

await check('anonymous: the header fits and the search is one tap away', async () => {
  await page.goto(forum + '/');
  await page.locator('#tw-theme-picker option[value=dark]').waitFor({ state: 'attached' });
  const parts = await fitsTheScreen(page, 'home, anonymous');
  assert.ok(parts.includes('tw-theme-picker'), parts.join());
  await shot(page, 'phone-home-anonymous');
  assert.equal(await page.locator('.tw-header-search').isVisible(), false);
  await page.locator('#tw-search-link').tap();
  await page.waitForURL((u) => u.pathname === '/search');
  await fitsTheScreen(page, 'search page');
  await page.locator('#search-q').fill('phone');
  await page.locator(`#search-results .tw-search-hit[data-pid="${pid}"]`).waitFor();
  await shot(page, 'phone-search');
});

await check('signed in: the header fits with every button and the theme picker', async () => {
  await page.goto(forum + '/signin');
  await page.locator('#signin-account').fill(account);
  await page.locator('#signin-password').fill(password);
  await page.locator('#signin-submit').tap();
  await page.locator('#tw-nav-user').waitFor();
  await page.locator('#tw-theme-picker option[value=dark]').waitFor({ state: 'attached' });
  for (const path of ['/', `/post/${pid}`, '/search?q=phone', '/settings']) {
    await page.goto(forum + path);
    await page.locator('#tw-theme-picker option[value=dark]').waitFor({ state: 'attached' });
    const parts = await fitsTheScreen(page, path + ', signed in');
    for (const want of ['tw-search-link', 'tw-new-post', 'tw-admin-link', 'tw-nav-user', 'tw-signout', 'tw-theme-picker']) {
      assert.ok(parts.includes(want), `${path}: ${want} is not shown (${parts.join()})`);
    }
    await shot(page, 'phone-signed-in' + path.replace(/[^a-z0-9]+/g, '-'));
  }
  // The picker still works where it stands.
  await page.locator('#tw-theme-picker').selectOption('dark');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await fitsTheScreen(page, 'dark theme');
  await shot(page, 'phone-dark');
});

await check('on a wide screen the header keeps its search field instead', async () => {
  const wide = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  const p = await wide.newPage();
  await p.goto(forum + '/');
  assert.equal(await p.locator('.tw-header-search input').isVisible(), true);
  assert.equal(await p.locator('#tw-search-link').isVisible(), false);
  await shot(p, 'wide-home');
  await wide.close();
});

await check('no page script failed', async () => {
  assert.deepEqual(pageErrors, []);
});

await browser.close();
process.exit(failed() ? 1 : 0);
