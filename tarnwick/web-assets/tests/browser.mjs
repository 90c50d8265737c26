// The forum's pages in a real browser against a running server, tried as a
// new member would: sign in on the sign-in page, write a post with Markdown
// and an uploaded picture, reply to it, vote in a poll, search, and pick the
// dark theme, which must still apply after a reload.
//   node tests/browser.mjs <forum URL> <account:password> <poll post id>
// The account is a chat user; its password is typed plain, as on the page.
// Exits 0 when every check holds; prints what failed otherwise.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { checks, launchChromium } from '../../../tests/browser/harness.mjs';

const [forum, who, pollArg] = process.argv.slice(2);
if (!pollArg) {
  console.error('usage: node tests/browser.mjs <forum URL> <account:password> <poll post id>');
  process.exit(2);
}
const [account, password] = who.split(':');
const pollPid = Number(pollArg);
const forumOrigin = new URL(forum).origin;

// A 2 x 2 PNG, red, made here so the test needs no file of its own.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==',
  'base64',
);

const browser = await launchChromium(chromium);
const ctx = await browser.newContext({ locale: 'zh-CN' });
// Every address the pages ask for; none may leave the forum's own origin.
const requested = new Set();
ctx.on('request', (r) => requested.add(r.url()));
const page = await ctx.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

const { check, failed } = checks();
const title = `Setup notes ${Date.now()}`;
let pid = 0;

await check('sign in on the sign-in page', async () => {
  await page.goto(forum + '/');
  await page.locator('#tw-signin-link').click();
  await page.waitForURL('**/signin**');
  await page.locator('#signin-account').fill(account);
  await page.locator('#signin-password').fill(password + 'x');
  await page.locator('#signin-submit').click();
  await page.locator('#signin-error').filter({ hasText: /\S/ }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/signin');

  await page.locator('#signin-password').fill(password);
  await page.locator('#signin-submit').click();
  await page.locator('#tw-nav-user').waitFor();
  assert.equal(new URL(page.url()).pathname, '/');
});

await check('write a post with Markdown and an uploaded picture', async () => {
  await page.locator('#tw-new-post').click();
  await page.waitForURL('**/post/new');
  await page.locator('#post-title').fill(title);
  await page.locator('#post-content').fill('Use **bold** words and `code` here.\n');
  await page.locator('.tw-upload-input[data-editor=post-content]').setInputFiles({
    name: 'shot.png',
    mimeType: 'image/png',
    buffer: PNG,
  });
  await page.waitForFunction(() => /!\[shot\.png\]\(\/uploads\/\d{4}\/\d{2}\/\d{2}\/\d+_\d+\.png\)/.test(
    document.getElementById('post-content').value));
  await page.locator('#post-submit').click();
  await page.waitForURL(/\/post\/\d+$/);
  pid = Number(new URL(page.url()).pathname.split('/').pop());
  assert.equal(await page.locator('h1.tw-post-heading').innerText(), title);
  const content = page.locator('#post-content');
  assert.equal(await content.locator('strong').innerText(), 'bold');
  assert.equal(await content.locator('code').first().innerText(), 'code');
  const img = content.locator('img.md-img-single');
  assert.match(await img.getAttribute('src'), /^\/api\/file\?p=/);
  // The picture arrives through the file route and is drawn.
  await page.waitForFunction(() => {
    const i = document.querySelector('#post-content img.md-img-single');
    return i && i.complete && i.naturalWidth === 2;
  });
});

await check('reply to the post', async () => {
  const text = 'Thanks, *that* helped.';
  await page.locator('#reply-content').fill(text);
  await page.locator('#reply-submit').click();
  const card = page.locator('#reply-list .tw-reply').last();
  await card.locator('em', { hasText: 'that' }).waitFor();
  assert.equal(await page.locator('#reply-error').innerText(), '');
  await page.waitForFunction(() => document.getElementById('reply-content').value === '');
  // It is stored: a fresh load shows it too.
  await page.reload();
  assert.equal(await page.locator('#reply-list .tw-reply').count(), 1);
  assert.match(await page.locator('#reply-list .tw-reply').innerText(), /Thanks, that helped\./);
});

await check('vote in a poll', async () => {
  await page.goto(`${forum}/post/${pollPid}`);
  const options = page.locator('#poll .tw-poll-option');
  assert.equal(await options.count(), 2);
  await options.nth(1).locator('.tw-poll-vote').click();
  await page.locator('#poll .tw-poll-option.mine').waitFor();
  assert.equal(await page.locator('#poll .tw-poll-option.mine .tw-poll-vote').innerText(), 'Blue');
  assert.match(await page.locator('#poll .tw-poll-option.mine .tw-poll-pct').innerText(), /^100% · 1$/);
  assert.equal(await page.locator('#poll .tw-poll-vote:not([disabled])').count(), 0);
});

await check('search finds the new post, live and on the search page', async () => {
  await page.goto(forum + '/search');
  await page.locator('#search-q').fill('Setup notes');
  const hit = page.locator(`#search-results .tw-search-hit[data-pid="${pid}"]`);
  await hit.waitFor();
  // The live search swapped the results in without loading a new page.
  assert.equal(new URL(page.url()).pathname, '/search');
  assert.equal(await hit.locator('mark.search-mark').first().innerText(), 'Setup notes');
  await page.goto(forum + '/search?q=' + encodeURIComponent('no such words at all'));
  await page.locator('#search-results .tw-empty').waitFor();
});

await check('the dark theme, picked once, still applies after a reload', async () => {
  await page.goto(`${forum}/post/${pid}`);
  const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const picker = page.locator('#tw-theme-picker');
  await picker.locator('option[value=dark]').waitFor({ state: 'attached' });
  await picker.selectOption('dark');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  const cookies = await ctx.cookies(forum);
  assert.equal(cookies.find((c) => c.name === 'tw_theme')?.value, 'dark');
  await page.reload();
  assert.equal(await page.locator('#tw-theme-css').getAttribute('href'), '/themes/dark/theme.css');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.equal(await picker.inputValue(), 'dark');
  await page.waitForFunction((was) => getComputedStyle(document.body).backgroundColor !== was, light);
});

await check('no request left the forum and no page script failed', async () => {
  const away = [...requested].filter((u) => !u.startsWith(forumOrigin + '/') && !u.startsWith('data:'));
  assert.deepEqual(away, []);
  assert.deepEqual(pageErrors, []);
});

await browser.close();
process.exit(failed() ? 1 : 0);
