// The console in a real browser against a running server:
//   node tests/browser.mjs <console base URL> <administrator password>
// Exits 0 when every check holds; prints what failed otherwise.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { checks, launchChromium } from '../../tests/browser/harness.mjs';

const [base, password] = process.argv.slice(2);
if (!base || !password) {
  console.error('usage: node tests/browser.mjs <base-url> <password>');
  process.exit(2);
}

const browser = await launchChromium(chromium);

// A header that a reverse proxy would add: the console then treats the
// browser as remote even though it connects over loopback.
const remote = { 'X-Real-IP': '203.0.113.7' };
const TOKEN = 'kestrova-manager-token';

async function storedTokens(page) {
  return page.evaluate((k) => ({ local: localStorage.getItem(k), session: sessionStorage.getItem(k) }), TOKEN);
}

async function signIn(page, { pass, remember }) {
  await page.locator('#password').fill(pass);
  if (remember) await page.locator('#rememberMe').check();
  await page.locator('#signIn').click();
}

const { check, failed } = checks();

await check('remote sign-in through the form, token in sessionStorage without remember-me', async () => {
  const ctx = await browser.newContext({ extraHTTPHeaders: remote, locale: 'zh-CN' });
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForURL('**/login');
  assert.equal(await page.locator('#username').getAttribute('autocomplete'), 'username');
  assert.equal(await page.locator('#password').getAttribute('autocomplete'), 'current-password');

  await signIn(page, { pass: password + 'x', remember: false });
  await page.getByTestId('login-error').waitFor();
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.deepEqual(await storedTokens(page), { local: null, session: null });

  await signIn(page, { pass: password, remember: false });
  await page.waitForURL('**/dashboard');
  const t = await storedTokens(page);
  assert.equal(t.local, null);
  assert.equal(t.session?.length, 44);
  // the initial password is still in use
  await page.getByTestId('default-password-warning').waitFor();
  assert.match(await page.getByTestId('default-password-warning').innerText(), /初始管理密码/);
  await ctx.close();
});

await check('remember-me keeps the token in localStorage; English and light theme survive a reload; a session ended elsewhere leads back to sign-in', async () => {
  const ctx = await browser.newContext({ extraHTTPHeaders: remote, locale: 'en-US' });
  const page = await ctx.newPage();
  await page.goto(base + '/login');
  await page.locator('#signIn').waitFor();
  assert.equal(await page.locator('#signIn').innerText(), 'Sign in');
  await signIn(page, { pass: password, remember: true });
  await page.waitForURL('**/dashboard');
  const t = await storedTokens(page);
  assert.equal(t.session, null);
  assert.equal(t.local?.length, 44);

  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.getByTestId('theme-menu').hover();
  await page.getByRole('menuitem', { name: 'Light' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await page.reload();
  await page.getByTestId('sign-out').waitFor();
  assert.equal(await page.getByTestId('sign-out').innerText(), 'Sign out');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(new URL(page.url()).pathname, '/dashboard');

  // The session ends from outside; the next API call sends the browser to
  // the sign-in page and forgets the token.
  const out = await fetch(base + '/api/auth/logout', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: t.local }),
  });
  assert.equal(out.status, 200);
  await page.reload();
  await page.waitForURL('**/login');
  assert.deepEqual(await storedTokens(page), { local: null, session: null });
  await ctx.close();
});

await check('a browser on this machine is signed in at once', async () => {
  const ctx = await browser.newContext({ locale: 'zh-TW' });
  const page = await ctx.newPage();
  await page.goto(base + '/login');
  await page.waitForURL('**/dashboard');
  const t = await storedTokens(page);
  assert.equal(t.session?.length, 44);
  assert.equal(t.local, null);
  assert.equal(await page.getByTestId('sign-out').innerText(), '登出');
  // Signing out ends the session on the server too (the sign-in page then
  // signs this loopback browser in again, with a new token).
  await page.getByTestId('sign-out').click();
  await page.waitForFunction(
    ([k, old]) => sessionStorage.getItem(k) !== old,
    [TOKEN, t.session],
  );
  const verify = await fetch(base + '/api/auth/verify', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: t.session }),
  });
  assert.deepEqual(await verify.json(), { status: 'ok', valid: false });
  await ctx.close();
});

await browser.close();
process.exit(failed() ? 1 : 0);
