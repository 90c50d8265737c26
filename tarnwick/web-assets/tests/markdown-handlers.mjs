// Forum pages that show posts and replies written to break out of the
// Markdown renderer's tags, loaded in a real browser: no handler of theirs
// may run, on load or when the pointer passes over what they rendered. A
// handler that ran would set top.xssran.
//   node tests/markdown-handlers.mjs <forum URL> <path>...
// Exits 0 when every check holds; prints what failed otherwise.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { checks, launchChromium } from '../../../tests/browser/harness.mjs';

const [forum, ...paths] = process.argv.slice(2);
if (paths.length === 0) {
  console.error('usage: node tests/markdown-handlers.mjs <forum URL> <path>...');
  process.exit(2);
}

const browser = await launchChromium(chromium);
const page = await browser.newPage();
const dialogs = [];
page.on('dialog', (d) => {
  dialogs.push(d.message());
  d.dismiss();
});
const { check, failed } = checks();

for (const path of paths) {
  await check(`nothing of the posts runs on ${path}`, async () => {
    await page.goto(forum + path, { waitUntil: 'load' });
    const rendered = page.locator('.tw-md');
    assert.ok((await rendered.count()) > 0, 'no rendered Markdown on the page');
    // Handlers that wait for the pointer: pass it over every rendered element.
    for (const el of await page.locator('.tw-md *').elementHandles()) {
      const box = await el.boundingBox();
      if (box && box.width > 0 && box.height > 0) {
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      }
    }
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.xssran), undefined);
    assert.deepEqual(dialogs, []);
  });
}

await browser.close();
process.exit(failed() ? 1 : 0);
