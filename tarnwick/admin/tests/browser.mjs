// The forum's admin page in a real browser against a running server, tried
// as a new forum administrator would:
//   node tests/browser.mjs <forum URL> <console URL> <console password> <admin account:password> <member account:password>
// The two accounts are chat users; passwords are plain and sent in their
// client form (MD5). Exits 0 when every check holds; prints what failed.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { checks, launchChromium } from '../../../tests/browser/harness.mjs';
import { createHash } from 'node:crypto';

const [forum, consoleUrl, consolePassword, adminArg, memberArg] = process.argv.slice(2);
if (!memberArg) {
  console.error('usage: node tests/browser.mjs <forum> <console> <console password> <admin a:p> <member a:p>');
  process.exit(2);
}
const md5 = (s) => createHash('md5').update(s).digest('hex');
const account = (arg) => {
  const [name, plain] = arg.split(':');
  return { account: name, password: md5(plain), plain };
};
const admin = account(adminArg);
const member = account(memberArg);
const forumHost = new URL(forum).host;

const browser = await launchChromium(chromium);

// Every address any page asks for; none may leave the forum's own host.
const requested = new Set();
async function newContext() {
  const ctx = await browser.newContext({ locale: 'zh-CN' });
  ctx.on('request', (r) => requested.add(r.url()));
  return ctx;
}

// The forum API outside the browser.
async function api(path, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await fetch(forum + '/api' + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

// Signs the browser context in through the forum API (its session cookie
// lands in the context); the token, for API checks.
async function signIn(ctx, who) {
  const r = await ctx.request.post(forum + '/api/signin', { data: { account: who.account, password: who.password } });
  const json = await r.json();
  assert.equal(json.success, true, JSON.stringify(json));
  return { token: json.token, uid: json.user.uid };
}
const apiSignIn = (who) => api('/signin', { account: who.account, password: who.password });

// The forum's own sign-in page, typed into as a person would.
async function signInThroughForm(page, who) {
  await page.locator('#signin-account').fill(who.account);
  await page.locator('#signin-password').fill(who.plain);
  await page.locator('#signin-submit').click();
}
const onPath = (page, path) => page.waitForURL((u) => u.pathname === path);

const { check, failed } = checks();

const statText = (page, key) => page.locator(`.adm-stat-${key} .ant-statistic-content-value`).innerText();
const rowOf = (page, cls, id) => page.locator(`tr.${cls}-${id}`);
async function confirmPop(page) {
  await page.locator('.ant-popconfirm-buttons .ant-btn-primary:visible').click();
}

await check('with no forum administrator named, /admin says where to name one, to anybody', async () => {
  const ctx = await newContext();
  const page = await ctx.newPage();
  for (const path of ['/admin', '/admin/post']) {
    const res = await page.goto(forum + path);
    assert.equal(res.status(), 200);
    assert.equal(new URL(page.url()).pathname, path);
    await page.locator('#admin-unset').waitFor();
    assert.match(await page.locator('#admin-unset-where').innerText(), /系统设置 → 论坛/);
    assert.equal(await page.locator('#root').count(), 0);
  }
  // Signing in changes nothing: the forum's header stays, without an admin link.
  await signIn(ctx, member);
  await page.goto(forum + '/admin');
  await page.locator('#admin-unset').waitFor();
  await page.locator('#tw-nav-user').waitFor();
  assert.equal(await page.locator('#tw-admin-link').count(), 0);
  assert.match(await page.title(), /^论坛管理 - /);
  await ctx.close();
});

// The console names the administrator; a restart of the module reads it.
const adminUid = (await apiSignIn(admin)).json.user.uid;
{
  const login = await fetch(consoleUrl + '/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: consolePassword, rememberMe: false }),
  });
  const token = (await login.json()).token;
  const call = async (path, body) => {
    const r = await fetch(consoleUrl + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify(body),
    });
    assert.equal(r.status, 200, path + ': ' + (await r.text()));
  };
  const port = Number(new URL(forum).port);
  await call('/api/setting/tarnwick', { port, admin_uid: adminUid, site_title: '旧标题', site_desc: '', site_url: '' });
  await call('/api/module/restart', { name: 'Tarnwick' });
  // The module may not listen yet (or may be the one about to stop): sign in
  // again on every try until the restarted forum knows its administrator.
  let ok = false;
  for (let i = 0; i < 100 && !ok; i++) {
    await new Promise((r) => setTimeout(r, 100));
    ok = await apiSignIn(admin)
      .then((r) => api('/admin/stats', undefined, r.json.token))
      .then(
        (r) => r.status === 200,
        () => false, // the module is restarting
      );
  }
  assert.ok(ok, 'the forum did not come back with the administrator');
}

// Content made through the API as the forum's users would.
const adminCtx = await newContext();
const token = (await apiSignIn(admin)).json.token;
const memberToken = (await apiSignIn(member)).json.token;
const board = (await api('/admin/help/new', { name: '综合', summary: '', sort_order: 0 }, token)).json.hid;
const p1 = (await api('/post/new', { hid: board, title: '第一帖', content: 'a' }, memberToken)).json.pid;
const p2 = (await api('/post/new', { hid: board, title: '第二帖', content: 'b' }, memberToken)).json.pid;
await api('/reply/new', { pid: p1, content: 'r' }, token);
const page = await adminCtx.newPage();

// An anonymous visitor of the forum's own pages.
const visitor = await (await newContext()).newPage();
async function visit(path) {
  return (await visitor.goto(forum + path)).status();
}
const boardLink = (hid) => visitor.locator(`.tw-boards a[data-hid="${hid}"]`);
const postItems = () => visitor.locator('li.tw-post-item');

await check('the administrator signs in on the forum\'s page; the statistics show the real counts, the site title and the stored user', async () => {
  await page.goto(forum + '/admin');
  await onPath(page, '/signin');
  await signInThroughForm(page, admin);
  await onPath(page, '/admin');
  await page.locator('.adm-stat-total_posts .ant-statistic-content-value').waitFor();
  const want = { total_users: 2, total_posts: 2, total_replies: 1, total_helps: 1, today_posts: 2, today_replies: 1 };
  for (const [k, v] of Object.entries(want)) assert.equal(await statText(page, k), String(v), k);
  assert.equal(await page.title(), '旧标题');
  const stored = await page.evaluate(() => ({
    title: localStorage.getItem('tw_site_title'),
    user: JSON.parse(localStorage.getItem('auth-storage') ?? 'null'),
  }));
  assert.equal(stored.title, '旧标题');
  assert.equal(stored.user?.user?.uid, adminUid);
});

await check('/admin/user is not offered inside the server', async () => {
  const items = await page.locator('.ant-menu-item').allInnerTexts();
  assert.deepEqual(items, ['概览', '站点设置', '主题', '版块', '帖子', '系统信息']);
  await page.goto(forum + '/admin/user');
  await page.waitForURL((u) => u.pathname === '/admin');
});

await check('a board is created, renamed and deleted', async () => {
  const names = async () => (await api('/list/help', {})).json.items.map((b) => b.name);
  await page.goto(forum + '/admin/help');
  await page.locator('.adm-help-new').click();
  await page.locator('.adm-help-form #name').fill('公告');
  await page.locator('.adm-help-form #sort_order').fill('5');
  await page.locator('.ant-modal-footer .ant-btn-primary:visible').click();
  const row = page.locator('tr.adm-help-row', { hasText: '公告' });
  await row.waitFor();
  const created = (await api('/list/help', {})).json.items.find((b) => b.name === '公告');
  assert.ok(created, JSON.stringify(await names()));
  assert.equal(created.sort_order, 5);
  await visit('/');
  assert.equal(await boardLink(created.hid).locator('span').first().innerText(), '公告');

  await rowOf(page, 'adm-help', created.hid).locator('.adm-help-edit').click();
  // The dialog opens with the board as it is.
  await page.waitForFunction(() => document.querySelector('.adm-help-form #name')?.value === '公告');
  assert.equal(await page.locator('.adm-help-form #sort_order').inputValue(), '5');
  await page.locator('.adm-help-form #name').fill('公告栏');
  await page.locator('.ant-modal-footer .ant-btn-primary:visible').click();
  await rowOf(page, 'adm-help', created.hid).locator('td.adm-help-name', { hasText: '公告栏' }).waitFor();
  assert.deepEqual((await names()).sort(), ['公告栏', '综合'].sort());
  await visit('/');
  assert.equal(await boardLink(created.hid).locator('span').first().innerText(), '公告栏');

  await rowOf(page, 'adm-help', created.hid).locator('.adm-help-delete').click();
  await confirmPop(page);
  await rowOf(page, 'adm-help', created.hid).waitFor({ state: 'detached' });
  assert.deepEqual(await names(), ['综合']);
  await visit('/');
  assert.equal(await boardLink(created.hid).count(), 0);
  assert.equal(await boardLink(board).count(), 1);
});

await check('/admin/post opened directly: a post is pinned, deleted and restored, and the forum shows each change', async () => {
  const listed = async () => (await api('/list/post', { hid: 0 })).json.items.map((p) => [p.pid, p.is_pinned]);
  const detail = async (pid) => (await api('/post/detail', { pid })).json;
  await page.goto(forum + '/admin/post');
  // p1 has the newer reply and leads until p2 is pinned.
  const row = rowOf(page, 'adm-post', p2);
  await row.waitFor();
  assert.equal(await row.locator('a.adm-post-link').getAttribute('href'), '/post/' + p2);
  assert.deepEqual(await listed(), [[p1, false], [p2, false]]);

  await row.locator('.adm-post-pin').click();
  await row.locator('.adm-post-status', { hasText: '置顶' }).waitFor();
  assert.deepEqual(await listed(), [[p2, true], [p1, false]]);
  await visit('/');
  assert.deepEqual(await postItems().evaluateAll((l) => l.map((e) => [Number(e.dataset.pid), e.classList.contains('pinned')])), [
    [p2, true],
    [p1, false],
  ]);

  await row.locator('.adm-post-delete').click();
  await confirmPop(page);
  await row.locator('.adm-post-status', { hasText: '已删除' }).waitFor();
  assert.equal((await detail(p2)).error_code, 'ERR_POST_NOT_FOUND');
  assert.deepEqual(await listed(), [[p1, false]]);
  assert.equal(await visit('/post/' + p2), 404);
  await visit('/');
  assert.deepEqual(await postItems().evaluateAll((l) => l.map((e) => Number(e.dataset.pid))), [p1]);

  await row.locator('.adm-post-restore').click();
  await row.locator('.adm-post-delete').waitFor();
  assert.equal((await detail(p2)).post.title, '第二帖');
  assert.deepEqual(await listed(), [[p2, true], [p1, false]]);
  assert.equal(await visit('/post/' + p2), 200);
  assert.match(await visitor.locator('h1').first().innerText(), /第二帖/);
});

await check('a new site title is saved, kept in tw_site_title and read back after a reload', async () => {
  await page.goto(forum + '/admin/site');
  const title = page.locator('.adm-site-form #site_title');
  await page.waitForFunction(() => document.querySelector('.adm-site-form #site_title')?.value === '旧标题');
  await title.fill('新的论坛');
  await page.locator('.adm-site-form button[type=submit]').click();
  await page.locator('.ant-message-success').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('tw_site_title')), '新的论坛');
  assert.equal((await api('/tarnwick/config')).json.site_title, '新的论坛');
  await page.reload();
  await page.waitForFunction(() => document.title === '新的论坛');
  await visit('/');
  assert.equal(await visitor.locator('.tw-logo span').innerText(), '新的论坛');
});

await check('switching to the dark theme puts it first with current', async () => {
  await page.goto(forum + '/admin/theme');
  const dark = page.locator('.adm-theme-dark');
  await dark.waitFor();
  await dark.locator('.adm-theme-use').click();
  await page.locator('.adm-theme').first().and(page.locator('.adm-theme-current')).waitFor();
  assert.match(await page.locator('.adm-theme').first().getAttribute('class'), /adm-theme-dark/);
  assert.equal(await page.locator('.adm-theme-current').count(), 1);
  const themes = (await api('/admin/themes', undefined, token)).json;
  assert.equal(themes.current, 'dark');
  assert.equal(themes.themes[0].value, 'dark');
  await visit('/');
  assert.equal(await visitor.locator('#tw-theme-css').getAttribute('href'), '/themes/dark/theme.css');
});

await check('system information shows 2.0.0 and the database engine', async () => {
  await page.goto(forum + '/admin/system');
  await page.locator('.adm-system-version').waitFor();
  assert.equal(await page.locator('.adm-system-version').innerText(), '2.0.0');
  assert.equal(await page.locator('.adm-system-db_type').innerText(), 'sqlite');
});

await check('dark mode survives a reload', async () => {
  await page.goto(forum + '/admin');
  const mode = () =>
    page.evaluate(() => [localStorage.getItem('adm_dark'), document.documentElement.dataset.theme]);
  await page.locator('.adm-dark-switch').click();
  assert.deepEqual(await mode(), ['1', 'dark']);
  await page.reload();
  await page.locator('.adm-dark-switch.ant-switch-checked').waitFor();
  assert.deepEqual(await mode(), ['1', 'dark']);
  await page.locator('.adm-dark-switch').click();
  assert.deepEqual(await mode(), ['0', 'light']);
});
await check('a session that ends while the page is open sends the browser to /signin', async () => {
  await page.goto(forum + '/admin');
  await page.locator('.adm-stat-total_posts .ant-statistic-content-value').waitFor();
  const out = await adminCtx.request.post(forum + '/api/signout');
  assert.equal(out.status(), 200);
  await page.locator('.ant-menu-item', { hasText: '帖子' }).click();
  await page.waitForURL((u) => u.pathname === '/signin');
});
await adminCtx.close();

await check('a token kept in local storage signs the page in without a cookie', async () => {
  const ctx = await newContext();
  const p = await ctx.newPage();
  await p.goto(forum + '/admin/system');
  await p.waitForURL((u) => u.pathname === '/signin');
  const { token: kept } = (await apiSignIn(admin)).json;
  await p.evaluate((t) => localStorage.setItem('token', t), kept);
  await p.goto(forum + '/admin/system');
  await p.locator('.adm-system-version').waitFor();
  assert.deepEqual(await ctx.cookies(), []);
  assert.equal(await p.title(), '新的论坛');
  await ctx.close();
});

await check('a signed-in user who is not the administrator sees the no-access screen', async () => {
  const ctx = await newContext();
  await signIn(ctx, member);
  const p = await ctx.newPage();
  await p.goto(forum + '/admin/post');
  const screen = p.locator('.ant-result-403');
  await screen.waitFor();
  assert.match(await screen.innerText(), /无权访问/);
  assert.equal(await screen.locator('a').getAttribute('href'), '/');
  await ctx.close();
});

await check('no request leaves loopback', async () => {
  const away = [...requested].filter((u) => !u.startsWith('data:') && new URL(u).host !== forumHost);
  assert.deepEqual(away, []);
  assert.ok(requested.size > 10);
});

await browser.close();
if (failed()) process.exit(1);
console.log('all browser checks passed');
