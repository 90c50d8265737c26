// The directory pages in a real browser against a running server:
//   node tests/step2-directory.mjs <console base URL>
// A department created and moved, a group member added, a right switched.
import assert from 'node:assert/strict';
import { check, finish, launch, openPage, signedIn, toast } from './lib.mjs';

const [base] = process.argv.slice(2);
if (!base) {
  console.error('usage: node tests/step2-directory.mjs <base-url>');
  process.exit(2);
}

const browser = await launch();
const { page, api } = await signedIn(browser, base);

async function pickTreeOption(title) {
  await page.locator('.ant-select-dropdown:visible .ant-select-tree-title', { hasText: title }).first().click();
}

await check('a department created under another, then moved to the top level', async () => {
  await openPage(page, '部门管理');
  await page.getByTestId('dept-create').click();
  await page.locator('#dept-name').fill('研发中心');
  await page.locator('#dept-dialog-ok').click();
  await toast(page, '创建成功');
  // The new department is chosen, so the next one is created beneath it.
  await page.getByTestId('dept-detail').getByText('研发中心').waitFor();
  await page.getByTestId('dept-create').click();
  await page.locator('#dept-name').fill('后端组');
  await page.locator('#dept-dialog-ok').click();
  await page.getByTestId('dept-detail').getByText('后端组').waitFor();

  const depts = (await api('/api/dept/list')).data;
  const top = depts.find((d) => d.Name === '研发中心');
  const sub = depts.find((d) => d.Name === '后端组');
  assert.equal(top.PDID, 0);
  assert.equal(sub.PDID, top.DID);
  // Shown nested in the tree, with the member count.
  const tree = page.getByTestId('dept-tree');
  await tree.locator('.ant-tree-treenode', { hasText: '后端组 (0)' }).waitFor();
  assert.equal(await tree.locator('.ant-tree-treenode', { hasText: '后端组' }).locator('.ant-tree-indent-unit').count(), 1);

  await page.getByTestId('dept-move').click();
  await page.locator('.ant-modal').getByTestId('dept-move-parent').click();
  await pickTreeOption('（顶级）');
  await page.locator('#dept-dialog-ok').click();
  await toast(page, '移动成功');
  const moved = (await api('/api/dept/list')).data.find((d) => d.DID === sub.DID);
  assert.equal(moved.PDID, 0);
  assert.equal(moved.Name, '后端组');
  await tree.locator('.ant-tree-treenode', { hasText: '后端组' }).locator('.ant-tree-indent-unit').waitFor({ state: 'detached' });
});

await check('a member added to a group from its drawer', async () => {
  const owner = (await api('/api/user/create', { account: 'grp_owner', password: 'secret1', name: '群主甲' })).data.uid;
  const joiner = (await api('/api/user/create', { account: 'grp_joiner', password: 'secret1', name: '新成员乙' })).data.uid;
  const gid = (await api('/api/group/create', { name: '周末爬山群', root_uid: owner, members: [] })).data.gid;

  await openPage(page, '群组管理');
  await page.locator('.ant-table-row', { hasText: '周末爬山群' }).click();
  const drawer = page.getByTestId('group-drawer');
  await drawer.getByTestId('group-members').getByText('grp_owner').waitFor();
  await drawer.getByTestId('group-add-uids').fill(String(joiner));
  await drawer.getByTestId('group-add-button').click();
  await toast(page, '成员添加成功');
  await drawer.getByTestId('group-members').getByText('grp_joiner').waitFor();

  const members = (await api(`/api/group/${gid}/members`)).data;
  assert.deepEqual(
    members.map((m) => [m.uid, m.is_owner]),
    [
      [owner, true],
      [joiner, false],
    ],
  );
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden' });
});

await check('a right switched off for one user and written at once', async () => {
  const uid = (await api('/api/user/create', { account: 'perm_user', password: 'secret1', name: '权限丙' })).data.uid;
  await openPage(page, '权限管理');
  await page.getByTestId('perm-search').fill('perm_user');
  await page.getByTestId('perm-search').press('Enter');
  await page.locator('.ant-table-row', { hasText: 'perm_user' }).click();
  const card = page.getByTestId('perm-user');
  await card.getByText('发送文件').waitFor();
  const sw = card.locator('[data-right="send_file"]');
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  await sw.click();
  await toast(page, '权限更新成功');
  await page.waitForFunction(() => document.querySelector('[data-right="send_file"]')?.getAttribute('aria-checked') === 'false');
  const rights = (await api(`/api/permission/user/${uid}`)).data.permissions;
  assert.equal(rights.send_file, 0);
  // Only that switch changed.
  assert.equal(rights.send_photo, 1);
  assert.equal(rights.login_login, 1);
});

await check('a visibility rule written for one user: only the listed users visible', async () => {
  const uid = (await api('/api/user/create', { account: 'vis_user', password: 'secret1', name: '可见性丁' })).data.uid;
  await openPage(page, '可见性');
  await page.getByTestId('vis-search').fill('vis_user');
  await page.getByTestId('vis-search').press('Enter');
  await page.locator('.ant-table-row', { hasText: 'vis_user' }).click();
  await page.getByText('只显示列出的').click();
  const ids = page.getByTestId('vis-list').locator('input');
  await ids.fill('1001');
  await ids.press('Enter');
  await ids.fill('1002');
  await ids.press('Enter');
  await page.getByRole('button', { name: /^保\s*存$/ }).click();
  await toast(page, '更新成功');
  const rule = (await api(`/api/visibility/user/${uid}`)).data;
  assert.deepEqual([rule.mode, rule.visible_users, rule.hidden_users], [1, [1001, 1002], []]);
});

await check('registration settings saved: approval switched on, the other settings kept', async () => {
  await openPage(page, '注册管理');
  const approval = page.locator('#require_approval');
  await approval.waitFor();
  // the form shows the stored values before anything is changed
  await page.waitForFunction(() => document.querySelector('#random_avatar')?.getAttribute('aria-checked') === 'true');
  assert.equal(await approval.getAttribute('aria-checked'), 'false');
  await approval.click();
  await page.getByRole('button', { name: /^保\s*存$/ }).click();
  await toast(page, '配置已保存');
  assert.deepEqual((await api('/api/register/config')).data, {
    allow_register: false,
    require_approval: true,
    default_dept_id: 0,
    random_avatar: true,
    random_signature: true,
  });
});

await finish(browser);
