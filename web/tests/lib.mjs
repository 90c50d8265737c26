// What the console's step-2 browser tests share beside the harness: a
// console page signed in as a browser on this machine, the administrator's
// API with that page's token, and and the report of named checks.
import { chromium } from 'playwright-core';
import { checks, launchChromium } from '../../tests/browser/harness.mjs';

export const TOKEN = 'kestrova-manager-token';

export function launch() {
  return launchChromium(chromium);
}

// A page of a fresh context, signed in at once because it connects over
// loopback without a proxy header; gives the page and a JSON API client
// that carries its session token.
export async function signedIn(browser, base, opts = {}) {
  const ctx = await browser.newContext({ locale: 'zh-CN', acceptDownloads: true, ...opts });
  const page = await ctx.newPage();
  await page.goto(base + '/login');
  await page.waitForURL('**/dashboard');
  const token = await page.evaluate((k) => sessionStorage.getItem(k) ?? localStorage.getItem(k), TOKEN);
  const api = async (path, body) => {
    const res = await fetch(base + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok || reply.status === 'error') throw new Error(`${path}: ${res.status} ${JSON.stringify(reply)}`);
    return reply;
  };
  return { ctx, page, api };
}

// Opens a page of the console through its side menu.
export async function openPage(page, label) {
  await page.getByTestId('side-menu').getByText(label, { exact: true }).click();
}

const reporter = checks();
export const check = reporter.check;

export function finish(browser) {
  return browser.close().then(() => process.exit(reporter.failed() ? 1 : 0));
}

// The success toast of the last action, with its text.
export async function toast(page, text) {
  await page.locator('.ant-message-notice', { hasText: text }).first().waitFor();
}
