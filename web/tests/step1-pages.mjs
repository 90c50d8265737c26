// The console's step-1 pages in a real browser against a running server:
//   node tests/step1-pages.mjs <console base URL> <administrator password> <path of the INI file>
// Charts drawn from the server's data, a settings tab saved to the INI file,
// a backup followed through its progress stream in English, a restore that
// waits for the restarted server, maintenance mode switched from its dialog,
// the light theme
// and the language kept over a reload, and the password change that ends
// the default-password warning. Exits 0 when every check holds.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { checks, launchChromium } from '../../tests/browser/harness.mjs';

const [base, password, iniPath] = process.argv.slice(2);
if (!base || !password || !iniPath) {
  console.error('usage: node tests/step1-pages.mjs <base-url> <password> <ini-path>');
  process.exit(2);
}

const browser = await launchChromium(chromium);
const { check, failed } = checks();

// Seen as remote (a proxy's header), so the sign-in form is used.
const ctx = await browser.newContext({ extraHTTPHeaders: { 'X-Real-IP': '203.0.113.9' }, locale: 'en-US', viewport: { width: 1400, height: 900 } });
const page = await ctx.newPage();
await page.goto(base + '/login');
// the run mode is public: the sign-in page already knows it
await page.getByTestId('run-mode').getByText('Office mode').waitFor();
await page.locator('#password').fill(password);
await page.locator('#signIn').click();
await page.waitForURL('**/dashboard');
const token = await page.evaluate(() => sessionStorage.getItem('kestrova-manager-token'));

async function api(path, body) {
  const res = await fetch(base + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, path);
  return res.json();
}

// The words an ECharts chart drew (axis labels, legends, value labels).
async function chartText(testId) {
  return page.getByTestId(testId).locator('svg text').allTextContents();
}
async function waitForChartText(testId, wanted) {
  await page.waitForFunction(
    ([id, want]) => {
      const words = [...document.querySelectorAll(`[data-testid="${id}"] svg text`)].map((t) => t.textContent);
      return want.every((w) => words.includes(w));
    },
    [testId, wanted],
    { timeout: 15_000 },
  );
}

await check('the dashboard draws CPU, memory and disk gauges', async () => {
  for (const k of ['cpu', 'memory', 'disk']) await page.getByTestId('gauge-' + k).locator('svg').waitFor();
  const cpu = await chartText('gauge-cpu');
  assert.ok(cpu.includes('CPU'), cpu.join('|'));
});

await check('trends draw the points the server reports', async () => {
  await page.getByTestId('side-menu').getByText('Trends').click();
  await page.waitForURL('**/trends');
  await page.getByText('Last 7 days').click();
  const trends = (await api('/api/stats/trends?range=7d')).data;
  const labels = trends.points.map((p) => p.label);
  assert.equal(labels.length, 7);
  for (const id of ['chart-online', 'chart-trend-messages', 'chart-trend-qps']) await waitForChartText(id, labels);
  await waitForChartText('chart-trend-messages', ['One-to-one', 'Group']);
});

await check('the real-time page draws the modules and push figures the server reports', async () => {
  await page.getByTestId('side-menu').getByText('Real-time').click();
  await page.waitForURL('**/realtime');
  const modules = Object.keys((await api('/api/stats/load')).data);
  assert.ok(modules.length > 0);
  await waitForChartText('chart-load', modules);
  const workers = (await api('/api/message/stats')).data.push_workers;
  await waitForChartText('chart-push', ['Workers', String(workers)]);
  // the rolling QPS chart gains a time label per sample
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="chart-qps"] svg text').length > 4, null, { timeout: 15_000 });
});

await check('a settings tab saved reaches the INI file on disk', async () => {
  await page.getByTestId('tools-menu').hover();
  await page.getByRole('menuitem', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Messages' }).click();
  const box = page.locator('#setting-new_member_history');
  await box.waitFor();
  assert.equal(await box.inputValue(), '100');
  await box.fill('345');
  await page.getByTestId('settings-save').click();
  await page.getByText('Saved').waitFor();
  const ini = readFileSync(iniPath, 'utf8');
  assert.match(ini, /\[group\][^[]*\bnew_member_history\s*=\s*345\b/);
  // the page's other keys went back unchanged
  assert.equal((await api('/api/setting/message')).data.revoke_seconds, 120);
  await page.keyboard.press('Escape');
});

await check('a backup shows its progress from the stream, then done, and the archive is listed', async () => {
  await page.getByTestId('side-menu').getByText('Database').click();
  await page.waitForURL('**/database');
  await page.getByTestId('backup-start').click();
  // the server's "备份已开始", in English
  await page.getByText('Backup started', { exact: true }).waitFor();
  await page.getByTestId('task-notice').getByText('Done').waitFor({ timeout: 60_000 });
  const steps = await page.getByTestId('task-steps').locator('li').allTextContents();
  assert.ok(steps.length >= 2, steps.join('|'));
  // the stream's step texts, in English
  assert.match(steps[0], /^Starting the backup: \d+ static tables$/);
  assert.equal(steps[steps.length - 1], 'done');
  assert.equal(await page.getByTestId('task-progress').getByRole('progressbar').getAttribute('aria-valuenow'), '100');
  const list = (await api('/api/database/backup_list')).data;
  assert.equal(list.length, 1);
  await page.getByTestId('backup-list').getByText(list[0].filename).waitFor();
});

await check('a restore from the list warns first, then waits for the restarted server', async () => {
  const [archive] = (await api('/api/database/backup_list')).data;
  await page.getByTestId('backup-list').getByRole('row', { name: archive.filename }).getByRole('button', { name: 'Restore' }).click();
  const dialog = page.getByRole('dialog');
  for (const warning of ['goes into maintenance mode', 'is backed up first', 'server restarts when the restore is done']) await dialog.getByText(warning, { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'OK' }).click();
  await page.getByText('Restore started').waitFor();
  await page.getByTestId('task-notice').getByText('Waiting for the server to restart').waitFor({ timeout: 60_000 });
  await page.getByTestId('task-notice').getByText('The server is back').waitFor({ timeout: 120_000 });
  // the archive restored and the safety backup taken before it
  const names = (await api('/api/database/backup_list')).data.map((a) => a.filename);
  assert.equal(names.length, 2);
  assert.ok(names.includes(archive.filename));
  assert.equal(new URL(page.url()).pathname, '/database');
});

await check('English and the light theme survive a reload', async () => {
  await page.getByTestId('theme-menu').hover();
  await page.getByRole('menuitem', { name: 'Light' }).click();
  await page.reload();
  await page.getByTestId('backup-start').waitFor();
  assert.equal(await page.getByTestId('backup-start').innerText(), 'Back up now');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrova-manager-theme')), 'light');
});

await check('maintenance mode: the switch opens on the current state; a wrong password is an error, the right one turns it on and says so, then off again', async () => {
  // Opens the dialog once it has read the state, and gives what its switch shows.
  const openDialog = async (enabled) => {
    await page.getByTestId('tools-menu').hover();
    await page.getByRole('menuitem', { name: 'Maintenance mode' }).click();
    await page.locator(`[data-testid="maintenance-state"][data-enabled="${enabled ? 1 : 0}"]`).waitFor();
    return page.locator('#maintenance-enable').getAttribute('aria-checked');
  };
  const ok = () => page.getByRole('dialog').getByRole('button', { name: 'OK' }).click();
  assert.equal(await openDialog(false), 'false');
  await page.locator('#maintenance-enable').click();
  await page.locator('#maintenance-password').fill(password + 'x');
  await ok();
  // "密码错误" comes with HTTP 200: shown as an error, in English
  await page.locator('.ant-message-error').getByText('Wrong password').waitFor();
  assert.equal((await api('/api/server/maintenance_status')).data.enabled, false);
  await page.locator('#maintenance-password').fill(password);
  await ok();
  await page.locator('.ant-message-success').getByText('Maintenance mode on', { exact: true }).waitFor();
  await page.getByTestId('maintenance-badge').waitFor();
  assert.equal((await api('/api/server/maintenance_status')).data.enabled, true);
  assert.equal(await openDialog(true), 'true');
  await page.locator('#maintenance-enable').click();
  await page.locator('#maintenance-password').fill(password);
  await ok();
  await page.locator('.ant-message-success').getByText('Maintenance mode off', { exact: true }).waitFor();
  await page.getByTestId('maintenance-badge').waitFor({ state: 'detached' });
  assert.equal((await api('/api/server/maintenance_status')).data.enabled, false);
  // Sent as it stands, the switch keeps the state it shows.
  // Both notices (on, then off) may still be showing: wait until none is.
  await page.waitForFunction(() => !document.querySelector('.ant-message-success'), null, { timeout: 10_000 });
  assert.equal(await openDialog(false), 'false');
  await page.locator('#maintenance-password').fill(password);
  await ok();
  await page.locator('.ant-message-success').getByText('Maintenance mode off', { exact: true }).waitFor();
  assert.equal((await api('/api/server/maintenance_status')).data.enabled, false);
});

await check('the default-password warning is gone after a change in the password dialog', async () => {
  await page.getByTestId('default-password-warning').waitFor();
  await page.getByTestId('password-button').click();
  await page.locator('#oldPassword').fill(password);
  await page.locator('#newPassword').fill(password + '-new');
  await page.locator('#confirmPassword').fill(password + '-new');
  await page.getByRole('button', { name: 'OK' }).click();
  await page.getByTestId('default-password-warning').waitFor({ state: 'detached' });
  assert.equal((await api('/api/auth/check-default', {})).isDefaultPassword, false);
});

await browser.close();
process.exit(failed() ? 1 : 0);
