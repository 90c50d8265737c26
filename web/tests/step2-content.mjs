// The message audit and cloud administration pages in a real browser against
// a running server seeded by the test (two users with a conversation holding
// a text with an emoji code and a picture; a cloud folder tree of user 1001):
//   node tests/step2-content.mjs <console base URL>
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { inflateRawSync } from 'node:zlib';
import { check, finish, launch, openPage, signedIn } from './lib.mjs';

const [base] = process.argv.slice(2);
if (!base) {
  console.error('usage: node tests/step2-content.mjs <base-url>');
  process.exit(2);
}

// The entries of a ZIP archive by name, each inflated (or stored) whole,
// read through the central directory.
function unzip(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(eocd >= 0, 'no end of central directory');
  let p = buf.readUInt32LE(eocd + 16);
  const count = buf.readUInt16LE(eocd + 10);
  const out = new Map();
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(p), 0x02014b50);
    const method = buf.readUInt16LE(p + 10);
    const size = buf.readUInt32LE(p + 20);
    const nameLen = buf.readUInt16LE(p + 28);
    const extraLen = buf.readUInt16LE(p + 30);
    const commentLen = buf.readUInt16LE(p + 32);
    const local = buf.readUInt32LE(p + 42);
    const name = buf.subarray(p + 46, p + 46 + nameLen).toString('utf8');
    const data = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const raw = buf.subarray(data, data + size);
    out.set(name, method === 8 ? inflateRawSync(raw) : raw);
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

const browser = await launch();
const { page } = await signedIn(browser, base);

await check('a conversation opened from the audited user shows its text, emoji code and picture', async () => {
  await openPage(page, '消息审计');
  await page.getByTestId('audit-search').fill('audita');
  await page.getByTestId('audit-search').press('Enter');
  await page.locator('.ant-table-row', { hasText: 'audita' }).click();
  const convs = page.getByTestId('audit-conversations');
  await convs.getByText('审计乙 (1002)').click();

  const reader = page.getByTestId('audit-reader');
  await reader.getByText('午饭吃什么').waitFor();
  // The inline code became the emoji picture of set "sp", number 1.
  const emoji = reader.locator('img[title="{,sp1.}"]');
  assert.equal(new URL(await emoji.getAttribute('src'), base).pathname, '/emoji/sp/1.png');
  // The picture comes through its signed link, without a session header.
  const pic = reader.getByTestId('audit-picture');
  await pic.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="audit-picture"]')?.naturalWidth > 0);
  assert.deepEqual(
    await pic.evaluate((img) => [img.naturalWidth, img.naturalHeight]),
    [64, 48],
  );
  const src = new URL(await pic.getAttribute('src'), base);
  assert.equal(src.pathname, '/api/audit/chat/file');
  assert.equal(src.searchParams.get('k'), 't');
  assert.equal(src.searchParams.get('c'), 'u:1001:1002');
  // Its download link names the file.
  const dl = new URL(await reader.getByText('下载').getAttribute('href'), base);
  const res = await fetch(dl);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-disposition') ?? '', /^attachment; filename=lunch\.png$/);
  assert.equal((await res.arrayBuffer()).byteLength, Number(process.env.KV_PNG_SIZE));

  // A keyword search reads the whole conversation; its hit opens a page
  // centred on that message.
  await page.getByTestId('audit-keyword').fill('午饭');
  await page.getByTestId('audit-keyword').press('Enter');
  await page.getByTestId('audit-search-state').getByText('已搜索完整个会话').waitFor();
  const hits = page.getByTestId('audit-hits').locator('[data-mid]');
  assert.equal(await hits.count(), 1);
  const mid = await hits.first().getAttribute('data-mid');
  await hits.first().click();
  await reader.locator(`[data-mid="${mid}"][data-focus="true"]`).waitFor();
});

await check("the message list names each message's type", async () => {
  await openPage(page, '消息审计');
  await page.getByRole('tab', { name: '消息列表' }).click();
  const types = page.getByTestId('message-type');
  await types.first().waitFor();
  assert.deepEqual((await types.allTextContents()).sort(), ['图片', '文本']);
});

await check('a cloud folder exported as a ZIP file with its sub-folder', async () => {
  await openPage(page, '云盘管理');
  await page.getByTestId('cloud-owners').locator('.ant-table-row', { hasText: '审计甲' }).click();
  const files = page.getByTestId('cloud-files');
  const row = files.locator('.ant-table-row', { hasText: '项目资料' });
  await row.waitFor();
  await row.locator('.ant-checkbox-input').check();
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('cloud-export').click()]);
  assert.match(download.suggestedFilename(), /^审计甲_\d{8}-\d{4}\.zip$/);
  const zip = await readFile(await download.path());
  assert.equal(zip.subarray(0, 4).toString('hex'), '504b0304');
  const entries = unzip(zip);
  assert.deepEqual([...entries.keys()], ['项目资料/说明.txt', '项目资料/设计稿/封面.png']);
  assert.equal(entries.get('项目资料/说明.txt').toString('utf8'), '第一版需求\n');
  assert.equal(entries.get('项目资料/设计稿/封面.png').length, Number(process.env.KV_PNG_SIZE));
});

await check('operation-log entries in the server\'s fixed words read in English, the stored words kept as their title', async () => {
  await page.getByTestId('language-menu').hover();
  await page.getByRole('menuitem', { name: 'English' }).click();
  await openPage(page, 'Logs');
  // What the views above wrote, as stored and as shown.
  const wanted = [
    ['查看与 审计乙（1002）的聊天记录', 'Viewed the chat with 审计乙 (1002)'],
    ['个人云盘：审计甲', 'Personal drive: 审计甲'],
  ];
  const cell = (stored) => page.getByTestId('logs').locator(`span[title="${stored}"]`).first();
  // Records are written a moment after the action: search again until they are.
  for (let i = 0; i < 40 && !(await cell(wanted[0][0]).count() && (await cell(wanted[1][0]).count())); i++) {
    await page.waitForTimeout(500);
    await page.getByTestId('logs').getByRole('button', { name: 'Search' }).click();
  }
  for (const [stored, shown] of wanted) assert.equal(await cell(stored).innerText(), shown);
  // The export's remark: its count and size in English, the names as stored.
  const exported = page.getByTestId('logs').locator('span[title^="导出 2 个文件（"]').first();
  const stored = await exported.getAttribute('title');
  const names = stored.slice(stored.indexOf('）：') + 2);
  assert.equal(await exported.innerText(), stored.replace(/^导出 2 个文件（([\d.]+ [KMG]?B)）：/, 'Exported 2 file(s) ($1): ').trimEnd());
  assert.ok((await exported.innerText()).endsWith(':' + (names ? ' ' + names : '')));
});

await finish(browser);
