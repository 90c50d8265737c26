// The forum administrator on the forum's own pages, in a real browser
// against a running server whose administrator is named: the header leads
// to the admin application, and a post offers pin and delete through the
// admin API; members and anonymous visitors see neither.
//   node tests/moderation.mjs <forum URL> <admin account:password> <member account:password> <member's post id> <administrator's post id>
// Accounts are chat users; passwords are plain and sent in their client
// form (MD5). With KV_SHOTS set to a folder, the pages are saved there as
// screenshots. Exits 0 when every check holds; prints what failed otherwise.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { checks, launchChromium } from '../../../tests/browser/harness.mjs';

const [forum, adminArg, memberArg, memberPidArg, adminPidArg] = process.argv.slice(2);
if (!adminPidArg) {
  console.error('usage: node tests/moderation.mjs <forum> <admin a:p> <member a:p> <member post id> <admin post id>');
  process.exit(2);
}
const md5 = (s) => createHash('md5').update(s).digest('hex');
const account = (arg) => {
  const [name, plain] = arg.split(':');
  return { account: name, password: md5(plain) };
};
const memberPid = Number(memberPidArg);
const adminPid = Number(adminPidArg);

const browser = await launchChromium(chromium);
const { check, failed } = checks();
const pageErrors = [];

async function shot(page, name) {
  if (process.env.KV_SHOTS) await page.screenshot({ path: join(process.env.KV_SHOTS, name + '.png'), fullPage: true });
}

// A browser context signed in through the forum API (the session cookie
// lands in the context), or an anonymous one.
async function visitor(who) {
  const ctx = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 900 } });
  if (who) {
    const r = await ctx.request.post(forum + '/api/signin', { data: who });
    assert.equal((await r.json()).success, true);
  }
  const page = await ctx.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  return { ctx, page };
}

async function listed() {
  const r = await fetch(forum + '/api/list/post', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  return (await r.json()).items.map((p) => [p.pid, p.is_pinned]);
}

const admin = await visitor(account(adminArg));
const { page } = admin;

await check('the administrator finds the admin application from the header', async () => {
  await page.goto(forum + '/');
  const link = page.locator('#tw-admin-link');
  assert.equal(await link.getAttribute('href'), '/admin');
  assert.equal(await link.isVisible(), true);
  await shot(page, 'admin-home');
  await link.click();
  await page.waitForURL((u) => u.pathname === '/admin');
  // The application itself, signed in by the same session.
  await page.locator('.adm-stat-total_posts .ant-statistic-content-value').waitFor();
});

await check('on a member\'s post the administrator pins it, and the forum lists it first', async () => {
  await page.goto(`${forum}/post/${memberPid}`);
  const mod = page.locator('#post-mod');
  assert.equal(await mod.isVisible(), true);
  assert.equal(await page.locator('#mod-delete').isVisible(), true);
  // Not the author: no author's edit or delete.
  assert.equal(await page.locator('#post-edit-link, #post-delete').count(), 0);
  await shot(page, 'admin-post');
  assert.equal((await listed())[0][0], adminPid);
  await page.locator('#mod-pin').click();
  await page.locator('h1.tw-post-heading .tw-tag-pin').waitFor();
  assert.equal(await page.locator('#mod-pin').getAttribute('data-pinned'), 'true');
  assert.deepEqual((await listed())[0], [memberPid, true]);
  await page.goto(forum + '/');
  assert.equal(await page.locator('li.tw-post-item').first().getAttribute('data-pid'), String(memberPid));
  assert.match(await page.locator('li.tw-post-item').first().getAttribute('class'), /pinned/);

  // And unpins it again.
  await page.goto(`${forum}/post/${memberPid}`);
  await page.locator('#mod-pin').click();
  await page.waitForFunction(() => document.getElementById('mod-pin')?.dataset.pinned === 'false');
  assert.equal(await page.locator('h1.tw-post-heading .tw-tag-pin').count(), 0);
  assert.deepEqual((await listed()).find((p) => p[0] === memberPid), [memberPid, false]);
});

await check('on the administrator\'s own post the author\'s delete stands for both', async () => {
  await page.goto(`${forum}/post/${adminPid}`);
  assert.equal(await page.locator('#mod-pin').isVisible(), true);
  assert.equal(await page.locator('#mod-delete').count(), 0);
  assert.equal(await page.locator('#post-delete').count(), 1);
});

await check('members and anonymous visitors see neither the admin link nor the actions', async () => {
  for (const who of [account(memberArg), null]) {
    const v = await visitor(who);
    for (const path of ['/', `/post/${memberPid}`, `/post/${adminPid}`, '/search?q=post']) {
      const res = await v.page.goto(forum + path);
      assert.equal(res.status(), 200, path);
      assert.equal(await v.page.locator('#tw-admin-link, #post-mod, #mod-pin, #mod-delete').count(), 0, path);
    }
    await shot(v.page, who ? 'member-post' : 'anonymous-post');
    await v.ctx.close();
  }
});

await check('the administrator deletes a member\'s post: the board is shown and the post is gone', async () => {
  await page.goto(`${forum}/post/${memberPid}`);
  const hid = await page.locator('#post-mod').getAttribute('data-hid');
  page.once('dialog', (d) => d.accept());
  await page.locator('#mod-delete').click();
  await page.waitForURL((u) => u.pathname === '/h/' + hid);
  assert.equal(await page.locator(`li.tw-post-item[data-pid="${memberPid}"]`).count(), 0);
  assert.deepEqual((await listed()).map((p) => p[0]), [adminPid]);
  const gone = await page.goto(`${forum}/post/${memberPid}`);
  assert.equal(gone.status(), 404);
});

await check('no page script failed', async () => {
  assert.deepEqual(pageErrors, []);
});

await admin.ctx.close();
await browser.close();
process.exit(failed() ? 1 : 0);
