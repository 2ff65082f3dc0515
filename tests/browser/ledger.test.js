// The ledger view in a real browser against a network-mode server: search
// and paging with the status bar's count, adding, editing and deleting a
// device, a version conflict seen from two browser profiles, the last page
// shrinking under a delete, a stale delete, saving a device deleted meanwhile,
// the print-font notice, an expired session (a JSON call, a workbook
// download or upload after signing out in another tab), and export, import
// and the merge of duplicates.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const skip = h.skipWithoutServer();
const ADMIN = 'root';
const ADMIN_PASSWORD = 'Root-pass-2024';
const USER = '青岚物业';
const USER_PASSWORD = 'User-pass-2024';
const SEEDED = 45;
const PAGE_SIZE = 20;
// One byte over the server's limit for a request body.
const OVER_BODY_LIMIT = 8 * 1024 * 1024 + 1;
const SCREENSHOTS = '/tmp/page-shots';
const PHONE_VIEWPORT = { width: 390, height: 844 };

function seedDevice(i) {
  return {
    dev_name: '水泵' + (i % 7),
    location: 'B' + (i % 5) + '层',
    control_range: (i + 1) + 'F',
    phone: '1380000' + String(1000 + i)
  };
}

describe('ledger view', { skip }, () => {
  let dir;
  let browser;
  let server;
  let admin;

  before(async () => {
    dir = h.makeTempDir();
    const passwords = { [ADMIN]: ADMIN_PASSWORD, [USER]: USER_PASSWORD };
    ({ server, session: admin } = await h.startNetworkServer(dir, passwords, ADMIN));
    for (let i = 0; i < SEEDED; i++) await admin.call('POST', '/api/devices', seedDevice(i));
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  function signedInPage(username, password) {
    return h.signedInPage(browser, server.baseUrl, username, password);
  }

  async function search(page, keyword) {
    await h.waitForList(page);
    await page.fill('#keyword', keyword);
    await page.click('#filters [type=submit]');
  }

  test('pages through the ledger and counts the filtered rows', async () => {
    const page = await signedInPage(ADMIN, ADMIN_PASSWORD);
    await h.waitForText(page, '#page-label', '第 1 / 3 页');
    await h.waitForText(page, '#status-count', '共 ' + SEEDED + ' 条');
    assert.equal(await page.locator('#rows tr').count(), 20);
    assert.equal(await page.isDisabled('#prev'), true);

    await page.click('#next');
    await h.waitForText(page, '#page-label', '第 2 / 3 页');
    await page.click('#next');
    await h.waitForText(page, '#page-label', '第 3 / 3 页');
    assert.equal(await page.locator('#rows tr').count(), SEEDED - 40);
    assert.equal(await page.isDisabled('#next'), true);

    await search(page, '13800001044');
    await h.waitForText(page, '#status-count', '筛选后 1 条 / 共 ' + SEEDED + ' 条');
    await h.waitForText(page, '#page-label', '第 1 / 1 页');

    await search(page, '没有这种设备');
    await h.waitForText(page, '#status-count', '筛选后 0 条 / 共 ' + SEEDED + ' 条');
    await page.locator('#empty').waitFor();
    assert.equal(await page.isDisabled('#prev'), true);
    assert.equal(await page.isDisabled('#next'), true);

    // The exact filters come from the options; 水泵3 names six of the devices.
    assert.equal(await page.locator('#name option').count(), 1 + 7);
    await page.selectOption('#name', '水泵3');
    await page.fill('#keyword', '');
    await page.click('#filters [type=submit]');
    await h.waitForText(page, '#status-count', '筛选后 6 条 / 共 ' + SEEDED + ' 条');
    assert.equal(await page.locator('#rows tr').count(), 6);

    await page.click('#reset');
    await h.waitForText(page, '#status-count', '共 ' + SEEDED + ' 条');
    assert.equal(await page.inputValue('#keyword'), '');
    assert.equal(await page.inputValue('#name'), '');
    await h.screenshot(page, dir, 'ledger-pages-1280');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('adds, edits and deletes a device', async () => {
    const page = await signedInPage(USER, USER_PASSWORD);
    assert.equal(await page.isVisible('#dedupe-btn'), false, 'merge is for administrators');
    await h.waitForText(page, '#status-count', '共 ' + SEEDED + ' 条');

    await page.click('#add');
    await h.waitForText(page, '#drawer-title', '新增设备');
    await page.fill('#dev-name', '冷却塔');
    await page.fill('#dev-location', '楼顶');
    await page.fill('#dev-range', '全楼');
    await page.fill('#dev-phone', '13912345678');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast', '已新增设备');
    await h.waitForText(page, '#status-count', '共 ' + (SEEDED + 1) + ' 条');

    // The same device again is refused; the drawer stays open with the input.
    await page.click('#add');
    await page.fill('#dev-name', '冷却塔');
    await page.fill('#dev-location', '楼顶');
    await page.fill('#dev-range', '全楼');
    await page.fill('#dev-phone', '13912345678');
    await page.click('#drawer-save');
    await page.locator('#form-error').waitFor();
    assert.notEqual((await page.textContent('#form-error')).trim(), '');
    assert.equal(await page.getAttribute('#drawer', 'aria-hidden'), 'false');
    assert.equal(await page.inputValue('#dev-name'), '冷却塔');
    await page.click('#drawer-cancel');
    await page.click('#discard-confirm');

    await search(page, '冷却塔');
    await h.waitForText(page, '#status-count', '筛选后 1 条 / 共 ' + (SEEDED + 1) + ' 条');
    await page.click('#rows [data-action=edit]');
    await h.waitForText(page, '#drawer-title', '编辑设备');
    assert.equal(await page.inputValue('#dev-location'), '楼顶');
    await page.fill('#dev-phone', '13987654321');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast', '已保存修改');
    await page.locator('#rows td', { hasText: '13987654321' }).waitFor();

    await page.click('#rows [data-action=delete]');
    await h.waitForText(page, '#modal-text', '确定删除「冷却塔」·楼顶？删除后不可恢复。');
    await page.click('#confirm-delete');
    await h.waitForText(page, '#toast', '已删除设备');
    await h.waitForText(page, '#status-count', '筛选后 0 条 / 共 ' + SEEDED + ' 条');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('a version conflict: the user is told, the administrator may force', async () => {
    const created = await admin.call('POST', '/api/devices',
      { dev_name: '配电柜', location: '地下一层', control_range: '1-5F', phone: '13700000000' });
    const adminPage = await signedInPage(ADMIN, ADMIN_PASSWORD);
    const userPage = await signedInPage(USER, USER_PASSWORD);
    for (const page of [adminPage, userPage]) {
      await search(page, '配电柜');
      await h.waitForMatch(page, '#status-count', /^筛选后 1 条 /);
      await h.waitForText(page, '#page-label', '第 1 / 1 页');
    }

    // The administrator saves first; the user's drawer still holds version 1.
    await adminPage.click('#rows [data-action=edit]');
    await userPage.click('#rows [data-action=edit]');
    await adminPage.fill('#dev-phone', '13700000001');
    await adminPage.click('#drawer-save');
    await h.waitForText(adminPage, '#toast', '已保存修改');
    await userPage.fill('#dev-phone', '13700000002');
    await userPage.click('#drawer-save');
    await h.waitForText(userPage, '#toast', '数据已被他人修改，请刷新后重试');
    await h.waitForAttribute(userPage, '#drawer', 'aria-hidden', 'true');

    // Now the user saves first and the administrator, stale, forces.
    await userPage.locator('#rows td', { hasText: '13700000001' }).waitFor();
    await userPage.click('#rows [data-action=edit]');
    await adminPage.click('#rows [data-action=edit]');
    await userPage.fill('#dev-phone', '13700000003');
    await userPage.click('#drawer-save');
    await h.waitForText(userPage, '#toast', '已保存修改');
    let confirmText = '';
    adminPage.once('dialog', (dialog) => {
      confirmText = dialog.message();
      dialog.accept();
    });
    await adminPage.fill('#dev-phone', '13700000004');
    await adminPage.click('#drawer-save');
    await h.waitForText(adminPage, '#toast', '已强制覆盖（已写入审计）');
    assert.match(confirmText, /^数据已被他人修改。\n\n强制覆盖会用你刚才填写的内容/);
    const stored = await admin.call('GET', '/api/devices?keyword=' + encodeURIComponent('配电柜'));
    assert.equal(stored.items.length, 1);
    assert.equal(stored.items[0].id, created.id);
    assert.equal(stored.items[0].phone, '13700000004');
    assert.deepEqual(adminPage.errors.map(String), []);
    assert.deepEqual(userPage.errors.map(String), []);
    await adminPage.context().close();
    await userPage.context().close();
  });

  test('saving a device that another user deleted closes the drawer and drops the row', async () => {
    const created = await admin.call('POST', '/api/devices',
      { dev_name: '旧冷水机', location: '机房', control_range: '全楼', phone: '13700000005' });
    const page = await signedInPage(USER, USER_PASSWORD);
    await search(page, '旧冷水机');
    await h.waitForMatch(page, '#status-count', /^筛选后 1 条 /);
    await h.waitForText(page, '#page-label', '第 1 / 1 页');
    await page.click('#rows [data-action=edit]');
    await h.waitForText(page, '#drawer-title', '编辑设备');
    await admin.call('DELETE', '/api/devices/' + created.id + '?version=' + created.version);

    await page.fill('#dev-phone', '13700000006');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast', '设备不存在');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast is-error');
    await h.waitForAttribute(page, '#drawer', 'aria-hidden', 'true');
    assert.equal(await page.isVisible('#form-error'), false);
    await page.locator('#empty').waitFor();
    assert.equal(await page.locator('#rows tr').count(), 0);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('deleting the last row of the last page moves back; a stale delete is refused', async () => {
    for (let i = 0; i < PAGE_SIZE + 1; i++) {
      await admin.call('POST', '/api/devices',
        { dev_name: '风机' + i, location: '屋面', control_range: '排风', phone: '13600000000' });
    }
    const total = (await admin.call('GET', '/api/devices?page=0&page_size=1')).total;
    const page = await signedInPage(USER, USER_PASSWORD);
    await search(page, '风机');
    await h.waitForText(page, '#page-label', '第 1 / 2 页');
    await page.click('#next');
    await h.waitForText(page, '#page-label', '第 2 / 2 页');
    assert.equal(await page.locator('#rows tr').count(), 1);

    await page.click('#rows [data-action=delete]');
    await page.click('#confirm-delete');
    await h.waitForText(page, '#toast', '已删除设备');
    await h.waitForText(page, '#page-label', '第 1 / 1 页');
    await h.waitForText(page, '#status-count', '筛选后 ' + PAGE_SIZE + ' 条 / 共 ' + (total - 1) + ' 条');
    assert.equal(await page.locator('#rows tr').count(), PAGE_SIZE);
    assert.equal(await page.isDisabled('#next'), true);

    // Someone else edits the first row after the page read it.
    const first = (await admin.call('GET', '/api/devices?keyword=' + encodeURIComponent('风机') +
      '&page=0&page_size=' + PAGE_SIZE)).items[0];
    await admin.call('PUT', '/api/devices/' + first.id, {
      dev_name: first.dev_name, location: first.location, control_range: first.control_range,
      phone: '13600000001', version: first.version
    });
    await page.click('#rows [data-action=delete]');
    await page.click('#confirm-delete');
    await h.waitForText(page, '#toast', '数据已被他人修改，请刷新后重试');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.locator('#rows td', { hasText: '13600000001' }).waitFor();
    assert.equal(await page.locator('#rows tr').count(), PAGE_SIZE);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('a character outside the print font is named; an expired session goes back to sign-in', async () => {
    const page = await signedInPage(USER, USER_PASSWORD);
    await page.click('#add');
    await page.fill('#dev-name', '稀有设备\u{20000}');
    await page.fill('#dev-location', '机房');
    await page.fill('#dev-range', '全楼');
    await page.fill('#dev-phone', '13500000000');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast',
      '这些字不在打印字体范围内：\u{20000}，打印时会由系统字体渲染（已逐个列出，不阻断保存）');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast is-error');
    await h.waitForAttribute(page, '#drawer', 'aria-hidden', 'true');

    // The save reloads the list and the choice lists: a reload that met the
    // cleared cookies would show the sign-in before the second save.
    await h.waitForRequestsDone(page);
    await page.context().clearCookies();
    await page.click('#add');
    await page.fill('#dev-name', '过期会话');
    await page.fill('#dev-location', '机房');
    await page.fill('#dev-range', '全楼');
    await page.fill('#dev-phone', '13500000001');
    await page.click('#drawer-save');
    await page.locator('#login').waitFor();
    await page.locator('#app').waitFor({ state: 'hidden' });
    await h.waitForAttribute(page, '#drawer', 'aria-hidden', 'true');
    await h.signIn(page, USER, USER_PASSWORD);
    await h.waitForText(page, '#user-chip', USER + ' · 用户');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('export, import of that workbook as duplicates, and merging them away', async () => {
    const total = (await admin.call('GET', '/api/devices?page=0&page_size=1')).total;
    const page = await signedInPage(ADMIN, ADMIN_PASSWORD);
    await h.waitForText(page, '#status-count', '共 ' + total + ' 条');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-btn')]);
    assert.equal(download.suggestedFilename(), '设备台账.xlsx');
    const workbook = path.join(dir, 'export.xlsx');
    await download.saveAs(workbook);
    await h.waitForText(page, '#toast', '已导出 设备台账.xlsx');

    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#import-btn')]);
    await chooser.setFiles(workbook);
    await h.waitForText(page, '#toast', '导入成功 ' + total + ' 条，与现有记录重复 ' + total + ' 条（已保留）');
    await h.waitForText(page, '#status-count', '共 ' + (2 * total) + ' 条');
    await page.waitForFunction(() => !document.getElementById('import-btn').disabled);

    let confirmText = '';
    page.once('dialog', (dialog) => {
      confirmText = dialog.message();
      dialog.accept();
    });
    await page.click('#dedupe-btn');
    await h.waitForText(page, '#toast', '已合并重复：删除 ' + total + ' 条，剩余 ' + total + ' 条');
    assert.match(confirmText, /^将删除名称、位置、控制范围完全相同的重复记录/);
    await h.waitForText(page, '#status-count', '共 ' + total + ' 条');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  // Signed out in another tab of the same profile: the next request of this
  // tab meets the ended session, be it a download or an upload, and shows
  // the sign-in instead of a toast with a status number.
  test('a download or an upload after signing out in another tab shows the sign-in', async () => {
    // The gate refuses the upload for its session, whatever the bytes.
    const workbook = { name: '台账.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') };
    const cases = [
      ['导出', (page) => page.click('#export-btn')],
      ['下载模板', (page) => page.click('#template-btn')],
      ['导入', async (page) => {
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#import-btn')]);
        await chooser.setFiles(workbook);
      }]
    ];
    const total = (await admin.call('GET', '/api/devices?page=0&page_size=1')).total;
    for (const [button, press] of cases) {
      const page = await signedInPage(USER, USER_PASSWORD);
      await h.waitForText(page, '#status-count', '共 ' + total + ' 条');
      // Signed out before the page's own start-up requests were answered,
      // the page would show the sign-in before the button is pressed.
      await h.waitForRequestsDone(page);
      const other = await page.context().newPage();
      await other.goto(server.baseUrl);
      await h.waitForText(other, '#user-chip', USER + ' · 用户');
      await other.click('#logout');
      await other.locator('#login').waitFor();
      await other.close();

      await press(page);
      await page.locator('#login').waitFor();
      await page.locator('#app').waitFor({ state: 'hidden' });
      assert.equal(await page.isVisible('#toast'), false, button + ': ' + await page.textContent('#toast'));
      assert.equal(await page.isVisible('#login-error'), false, button);
      if (button === '导出') {
        await h.screenshot(page, SCREENSHOTS, 'expired-export-1280');
        await page.setViewportSize(PHONE_VIEWPORT);
        await h.screenshot(page, SCREENSHOTS, 'expired-export-390');
        // Signed in again, the same button downloads.
        await h.signIn(page, USER, USER_PASSWORD);
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-btn')]);
        assert.equal(download.suggestedFilename(), '设备台账.xlsx');
      }
      assert.deepEqual(page.errors.map(String), []);
      await page.context().close();
    }
  });

  // Refused before the upload was read, the browser would still be sending
  // when the connection closed and would see only a failed request.
  test('a workbook over the 8 MiB body limit is refused with the server message', async () => {
    const total = (await admin.call('GET', '/api/devices?page=0&page_size=1')).total;
    const page = await signedInPage(ADMIN, ADMIN_PASSWORD);
    await h.waitForText(page, '#status-count', '共 ' + total + ' 条');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#import-btn')]);
    await chooser.setFiles({ name: '大台账.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.alloc(OVER_BODY_LIMIT) });
    await h.waitForText(page, '#toast', '请求体超过 8 MiB');
    await page.waitForFunction(() => !document.getElementById('import-btn').disabled);
    await h.waitForText(page, '#status-count', '共 ' + total + ' 条');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });
});

// A name list longer than the page builds up front: it holds only its first
// entry and the selection until it is opened, and a change refills it only
// when the names changed.
describe('name filter of a large ledger', { skip }, () => {
  const NAMES = 1001;
  const LOCATIONS = 3;
  const SEED_CONCURRENCY = 8;
  let dir;
  let browser;
  let server;
  let admin;

  before(async () => {
    dir = h.makeTempDir();
    ({ server, session: admin } = await h.startNetworkServer(dir, { [ADMIN]: ADMIN_PASSWORD }, ADMIN));
    let next = 0;
    async function worker() {
      while (next < NAMES) {
        const i = next++;
        await admin.call('POST', '/api/devices',
          { dev_name: '阀门' + i, location: 'L' + (i % LOCATIONS), control_range: '全楼', phone: '110' });
      }
    }
    await Promise.all(Array.from({ length: SEED_CONCURRENCY }, worker));
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  const optionCount = (page, select) => page.locator(select + ' option').count();

  test('fills the list when opened and keeps the selection across a change', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD);
    await h.waitForText(page, '#status-count', '共 ' + NAMES + ' 条');
    // Both lists are filled by one answer; the short one is built at once.
    await page.waitForFunction((n) => document.querySelectorAll('#location option').length === n, 1 + LOCATIONS);
    assert.equal(await optionCount(page, '#name'), 1);

    await page.focus('#name');
    assert.equal(await optionCount(page, '#name'), 1 + NAMES);
    await page.selectOption('#name', '阀门500');
    await page.click('#filters [type=submit]');
    await h.waitForText(page, '#status-count', '筛选后 1 条 / 共 ' + NAMES + ' 条');

    await page.click('#add');
    await page.fill('#dev-name', '阀门新');
    await page.fill('#dev-location', 'L0');
    await page.fill('#dev-range', '全楼');
    await page.fill('#dev-phone', '13912345678');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast', '已新增设备');
    await page.waitForFunction(() => document.querySelectorAll('#name option').length === 2);
    assert.equal(await page.inputValue('#name'), '阀门500');

    await page.focus('#location');
    await page.focus('#name');
    assert.equal(await optionCount(page, '#name'), 1 + NAMES + 1);
    assert.equal(await page.inputValue('#name'), '阀门500');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  // A save that leaves the names and locations as they were: the options
  // route answers 304 and the page keeps both lists, every name in them.
  test('a change that leaves the lists as they were keeps them without a new answer', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD);
    await page.waitForFunction((n) => document.querySelectorAll('#location option').length === n, 1 + LOCATIONS);
    const names = 1 + (await admin.call('GET', '/api/devices/options')).names.length;
    await page.click('#add');
    await page.fill('#dev-name', '阀门7');
    await page.fill('#dev-location', 'L1');
    await page.fill('#dev-range', '二区');
    await page.fill('#dev-phone', '13912345678');
    const answer = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/devices/options');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast', '已新增设备');
    assert.equal((await answer).status(), 304);
    await page.focus('#name');
    assert.equal(await optionCount(page, '#name'), names);
    assert.equal(await optionCount(page, '#location'), 1 + LOCATIONS);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });
});
