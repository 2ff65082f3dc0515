// The accounts, print settings and maintenance view in a real browser
// against a network-mode server: accounts added, edited, reset and deleted
// (no 删除 in one's own row), one's own password change with a wrong
// current password (the dialog keeps it, the session stays), the company
// name's hint, over line, preview, font warning and save toasts, the logo's
// in-page refusals, an upload that the printed cards carry into the PDF, the
// way back to the built-in logo, the backup list with its sizes, a backup,
// the data folder opened by a fake xdg-open, a cancelled and a confirmed
// restore, the view at 1280 x 800 and phone width, and an administrator
// who loses the role while signed in (by their own save, asked first, or by
// another administrator).
//
// Screenshots go to the test's folder, or NORVANE_SCREENSHOT_DIR when set.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const skip = h.skipWithoutServer();
const ADMIN = 'root';
const ADMIN_PASSWORD = 'Root-pass-2024';
const USER = '青岚物业';
const USER_PASSWORD = 'User-pass-2024';
const LOGOS = path.resolve(__dirname, '..', 'fixtures', 'logos');
const PHONE_VIEWPORT = { width: 390, height: 844 };
const DEFAULT_COMPANY = '深圳市青岚物业管理有限公司';
const SIXTEEN = '深圳市青岚物业管理有限公司南山分';
const THREE_MIB = 3 * 1024 * 1024;
// The built-in logo is 420 x 420; the uploaded one 200 x 200.
const UPLOADED_LOGO_SIZE = '200x200';
const SELF_DEMOTE = '确定把自己的角色改为普通用户？保存后本账号不再有管理员权限，「用户管理」会随即关闭，要恢复需另一位管理员操作。';

describe('accounts, print settings and maintenance', { skip }, () => {
  let dir;
  let browser;
  let server;
  let admin;

  before(async () => {
    dir = h.makeTempDir();
    // The server opens its data folder with xdg-open; a fake one first on
    // the server's PATH writes down what it was asked to open.
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s" "$1" > "' + path.join(dir, 'opened.txt') + '"\n',
      { mode: 0o700 });
    process.env.PATH = bin + path.delimiter + process.env.PATH;
    const passwords = { [ADMIN]: ADMIN_PASSWORD, [USER]: USER_PASSWORD };
    ({ server, session: admin } = await h.startNetworkServer(dir, passwords, ADMIN));
    await admin.call('POST', '/api/devices', { dev_name: '生活水泵', location: 'B1泵房', control_range: '1-18F', phone: '13800001234' });
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  // The administrator's page at 1280 x 800 with the accounts view open.
  async function usersView() {
    const page = await h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD);
    await page.click('#nav-users');
    await h.waitForText(page, '#page-title', '用户管理');
    await page.locator('#user-rows tr').first().waitFor();
    return page;
  }

  // The texts of one account's row: [name, display name, role, status, buttons].
  function userRow(page, name) {
    return page.evaluate((wanted) => {
      for (const row of document.querySelectorAll('#user-rows tr')) {
        const cells = Array.from(row.children).map((cell) => cell.textContent);
        if (cells[0] === wanted) {
          const buttons = Array.from(row.querySelectorAll('button')).map((b) => b.textContent);
          return cells.slice(0, 4).concat([buttons]);
        }
      }
      return null;
    }, name);
  }

  async function clickRowButton(page, name, label) {
    await page.locator('#user-rows tr', { has: page.locator('td:first-child', { hasText: name }) })
      .locator('button', { hasText: label }).click();
  }

  // Answers the next browser confirmation box with `accept`, giving its text.
  function nextDialog(page, accept) {
    return new Promise((resolve) => {
      page.once('dialog', async (dialog) => {
        const message = dialog.message();
        if (accept) await dialog.accept();
        else await dialog.dismiss();
        resolve(message);
      });
    });
  }

  test('accounts are added, edited, reset and deleted; one\'s own row has no 删除', async () => {
    const page = await usersView();
    assert.deepEqual((await userRow(page, ADMIN)).slice(2), ['管理员', '正常', ['编辑', '重置密码']]);
    assert.deepEqual((await userRow(page, USER)).slice(2), ['普通用户', '正常', ['编辑', '重置密码', '删除']]);
    assert.equal(await page.getAttribute('#user-rows tr:first-child td:nth-child(4)', 'class'), 'is-muted');

    await page.click('#add-user');
    assert.equal(await page.textContent('#user-modal-title'), '新增账号');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'user-name');
    assert.equal(await page.inputValue('#user-role'), 'user');
    await page.fill('#user-name', '  张三  ');
    await page.fill('#user-display', '张三丰');
    await page.fill('#user-password', 'Zhang-pass-01');
    const creations = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/api/users')) creations.push(request.url());
    });
    // A double click sends one request (a second would be refused as a
    // duplicate and leave its error in the dialog).
    await page.dblclick('#user-save');
    await h.waitForText(page, '#toast', '账号已创建');
    assert.equal(creations.length, 1);
    await page.locator('#user-modal').waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 3);
    assert.deepEqual(await userRow(page, '张三'), ['张三', '张三丰', '普通用户', '需改密', ['编辑', '重置密码', '删除']]);

    // A refused account keeps the dialog and its input, with the server's text.
    await page.click('#add-user');
    await page.fill('#user-name', '张三');
    await page.fill('#user-password', 'Zhang-pass-02');
    await page.click('#user-save');
    await h.waitForText(page, '#user-error', '用户名已存在');
    assert.equal(await page.isVisible('#user-modal'), true);
    assert.equal(await page.inputValue('#user-name'), '张三');
    await page.keyboard.press('Escape');
    await page.locator('#user-modal').waitFor({ state: 'hidden' });

    await clickRowButton(page, '张三', '编辑');
    assert.equal(await page.textContent('#user-modal-title'), '编辑账号');
    assert.equal(await page.inputValue('#user-name'), '张三');
    assert.equal(await page.getAttribute('#user-name', 'readonly'), '');
    assert.equal(await page.isVisible('#user-password-row'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'user-display');
    await page.fill('#user-display', '张三（主管）');
    await page.selectOption('#user-role', 'admin');
    await page.click('#user-save');
    await h.waitForText(page, '#toast', '账号已更新');
    await page.waitForFunction(() => document.querySelector('#user-rows').textContent.includes('张三（主管）'));
    assert.deepEqual((await userRow(page, '张三')).slice(1, 3), ['张三（主管）', '管理员']);

    await clickRowButton(page, '张三', '重置密码');
    await h.waitForText(page, '#reset-hint', '为「张三」设置新密码，重置后下次登录必须修改。');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'reset-password');
    await page.fill('#reset-password', 'short');
    await page.click('#reset-save');
    assert.equal(await page.isVisible('#reset-modal'), true, 'the field asks for at least 8 characters');
    await page.fill('#reset-password', 'Reset-pass-01');
    await page.click('#reset-save');
    await h.waitForText(page, '#toast', '密码已重置');
    await page.locator('#reset-modal').waitFor({ state: 'hidden' });
    await h.apiSession(server.baseUrl, '张三', 'Reset-pass-01');

    // Cancelling the confirmation sends nothing.
    const cancelled = nextDialog(page, false);
    await clickRowButton(page, '张三', '删除');
    assert.equal(await cancelled, '确定删除账号「张三」？删除后不可恢复，也不会自动重建。');
    assert.ok(await userRow(page, '张三'));
    const accepted = nextDialog(page, true);
    await clickRowButton(page, '张三', '删除');
    await accepted;
    await h.waitForText(page, '#toast', '账号已删除');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 2);
    assert.equal((await admin.call('GET', '/api/users')).items.length, 2);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('a wrong current password stays in the dialog and the session goes on', async () => {
    const page = await usersView();
    await page.click('#change-my-password');
    await h.waitForText(page, '#password-title', '修改密码');
    await page.fill('#old-password', 'Wrong-pass-2024');
    await page.fill('#new-password', 'Root-pass-2025');
    await page.fill('#new-password-2', 'Root-pass-2025');
    await page.click('#password-form [type=submit]');
    await h.waitForText(page, '#password-error', '原密码错误');
    assert.equal(await page.isVisible('#password-modal'), true);
    assert.equal(await page.isVisible('#login'), false);
    assert.equal(await page.isVisible('#app'), true);

    await page.fill('#old-password', ADMIN_PASSWORD);
    await page.click('#password-form [type=submit]');
    await h.waitForText(page, '#toast', '密码已更新');
    await page.locator('#password-modal').waitFor({ state: 'hidden' });
    // The change ended the administrator's other sessions; the preparing
    // client signs in again after setting the password back.
    await (await h.apiSession(server.baseUrl, ADMIN, 'Root-pass-2025')).call('POST', '/api/users/password',
      { old_password: 'Root-pass-2025', new_password: ADMIN_PASSWORD });
    admin = await h.apiSession(server.baseUrl, ADMIN, ADMIN_PASSWORD);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('the company name shows width, preview and font warning; saving cuts or restores the default', async () => {
    const page = await usersView();
    await h.waitForText(page, '#company-hint', '已用 13 / 13（汉字算 1，字母数字算 0.5），最多录入 16 个字符');
    assert.equal(await page.inputValue('#company-name'), DEFAULT_COMPANY);
    assert.equal(await page.isVisible('#company-over'), false);

    await page.fill('#company-name', SIXTEEN);
    await h.waitForText(page, '#company-preview',
      '将打印为：「' + DEFAULT_COMPANY + '」（卡面按 13 字宽打印，只保留前 13 字宽）');
    await h.waitForText(page, '#company-hint', '已用 16 / 13（汉字算 1，字母数字算 0.5），最多录入 16 个字符');
    assert.equal(await page.getAttribute('#company-hint', 'class'), 'settings-hint is-over');
    assert.equal(await page.isVisible('#company-over'), true);
    assert.equal(await page.textContent('#company-over'), '超出 13 字宽的部分不会打印，请看上方预览');
    await page.click('#save-company');
    await h.waitForText(page, '#toast', '已保存；卡面只打印前 13 字宽，实际内容见预览');
    assert.equal((await admin.call('GET', '/api/bootstrap')).company_name, SIXTEEN);

    await page.fill('#company-name', 'Norvane 物业 12.5');
    await h.waitForText(page, '#company-hint', '已用 8.5 / 13（汉字算 1，字母数字算 0.5），最多录入 16 个字符');
    await page.fill('#company-name', '青岚物业\u{20000}');
    await h.waitForText(page, '#company-font-warning', '这些字不在打印字体范围内：\u{20000}' +
      '。它们会由系统字体渲染（已逐个列出），实测仍能放进公司名框，可以正常导出。');
    assert.equal(await page.isVisible('#company-font-warning'), true);

    await page.fill('#company-name', '');
    await h.waitForText(page, '#company-preview', '将打印为：默认公司名「' + DEFAULT_COMPANY + '」');
    await page.locator('#company-font-warning').waitFor({ state: 'hidden' });
    await page.click('#save-company');
    await h.waitForText(page, '#toast', '公司名已保存');
    await h.eventually(async () => assert.equal(await page.inputValue('#company-name'), DEFAULT_COMPANY));
    assert.equal((await admin.call('GET', '/api/bootstrap')).company_name_is_default, true);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('the logo is refused in the page, uploaded, printed on the cards and reset', async () => {
    await admin.call('PUT', '/api/system/company', { company_name: '青岚物业南山' });
    const page = await usersView();
    const uploads = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/system/company-logo')) uploads.push(request.method());
    });
    await h.waitForText(page, '#logo-time', '当前使用内置默认图标');

    await page.setInputFiles('#logo-file', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(THREE_MIB) });
    await h.waitForText(page, '#toast', '图标不能超过 2 MB');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast is-error');
    await page.setInputFiles('#logo-file', path.join(LOGOS, 'logo.svg'));
    await h.waitForText(page, '#toast', '只接受 PNG 或 JPEG 图片（不支持 SVG）');
    assert.deepEqual(uploads, [], 'nothing is sent for a refused file');

    await page.setInputFiles('#logo-file', path.join(LOGOS, 'logo-100x100.png'));
    await h.waitForText(page, '#toast', '图标已更新；分辨率低于 104×104 像素，300 dpi 打印可能发虚');
    // The same file may be chosen again: the chooser was emptied.
    assert.equal(await page.inputValue('#logo-file'), '');
    await page.setInputFiles('#logo-file', path.join(LOGOS, 'logo-200x200.png'));
    await h.waitForText(page, '#toast', '图标已更新');
    assert.deepEqual(uploads, ['POST', 'POST']);
    const updatedAt = (await admin.call('GET', '/api/bootstrap')).company_logo_updated_at;
    await h.waitForText(page, '#logo-time', '图标更新时间：' + updatedAt);
    await h.eventually(async () =>
      assert.match(await page.getAttribute('#company-logo-preview', 'src'), /^\/company-logo\?t=\d+$/));
    await page.waitForFunction(() => document.getElementById('company-logo-preview').naturalWidth === 200);
    await h.screenshot(page, dir, 'users-1280');

    // The cards of the print view carry the uploaded logo and the name.
    await page.click('#nav [data-view=print]');
    await h.waitForText(page, '#print-scope', '当前筛选结果 1 条 · 每页 12 张 · 共 1 页');
    await page.waitForFunction(() => {
      const logo = document.querySelector('#print-stage .card-logo');
      return !!logo && logo.complete && logo.naturalWidth === 200;
    });
    assert.equal(await page.textContent('#print-stage .card-company-text'), '青岚物业南山');
    await page.emulateMedia({ media: 'print' });
    const pdf = path.join(dir, 'logo-cards.pdf');
    fs.writeFileSync(pdf, await page.pdf({ preferCSSPageSize: true, printBackground: true }));
    await page.emulateMedia({ media: 'screen' });
    const images = execFileSync('pdfimages', ['-list', pdf], { stdio: ['ignore', 'pipe', 'ignore'] }).toString()
      .split('\n').slice(2).filter(Boolean).map((line) => line.trim().split(/\s+/));
    assert.ok(images.some((cols) => cols[3] + 'x' + cols[4] === UPLOADED_LOGO_SIZE),
      'the uploaded logo is an image of the PDF:\n' + images.map((cols) => cols.join(' ')).join('\n'));
    execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', '-png', '-singlefile', pdf,
      path.join(process.env.NORVANE_SCREENSHOT_DIR || dir, 'logo-cards-page-1')], { stdio: 'ignore' });

    await page.click('#print-back');
    await page.click('#nav-users');
    await page.click('#reset-logo');
    await h.waitForText(page, '#toast', '已恢复默认图标');
    await h.waitForText(page, '#logo-time', '当前使用内置默认图标');
    await page.waitForFunction(() => document.getElementById('company-logo-preview').naturalWidth === 420);
    assert.deepEqual(uploads, ['POST', 'POST', 'DELETE']);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('backups: sizes, backup now, the data folder, a cancelled and a confirmed restore', async () => {
    const backups = path.join(server.dataDir, 'backups');
    fs.mkdirSync(backups, { recursive: true });
    fs.writeFileSync(path.join(backups, 'norvane-20240101-080000-manual.db'), Buffer.alloc(1536));
    fs.writeFileSync(path.join(backups, 'norvane-20240102-080000-manual.db'), Buffer.alloc(3 * 1024 * 1024));
    const page = await usersView();
    await page.locator('#backup-rows tr').nth(1).waitFor();
    const sizes = await page.$$eval('#backup-rows tr', (rows) => Object.fromEntries(rows.map((row) =>
      [row.children[0].textContent, row.children[2].textContent])));
    assert.deepEqual(sizes, {
      'norvane-20240101-080000-manual.db': '1.5 KiB',
      'norvane-20240102-080000-manual.db': '3.00 MiB'
    });
    assert.equal(await page.isVisible('#backup-empty'), false);

    await page.click('#backup-now');
    const made = await page.waitForFunction(() => {
      const text = document.getElementById('toast').textContent;
      return text.startsWith('备份完成：') ? text.slice('备份完成：'.length) : null;
    });
    const name = await made.jsonValue();
    assert.match(name, /^norvane-\d{8}-\d{6}-manual\.db$/);
    await page.waitForFunction(() => document.querySelectorAll('#backup-rows tr').length === 3);
    const row = page.locator('#backup-rows tr', { has: page.locator('td:first-child', { hasText: name }) });
    assert.equal(await row.locator('td:nth-child(2)').getAttribute('class'), 'is-muted');
    await page.evaluate(() => { document.querySelector('.content').scrollTop = 10000; });
    await h.screenshot(page, dir, 'users-1280-backups');

    await page.click('#open-data-dir');
    const dataDir = (await admin.call('GET', '/api/bootstrap')).data_dir;
    await h.waitForText(page, '#toast', '已打开数据目录：' + dataDir);
    assert.equal(fs.readFileSync(path.join(dir, 'opened.txt'), 'utf8'), dataDir);

    // A device added after the backup is gone once the backup is restored.
    await admin.call('POST', '/api/devices', { dev_name: '恢复后消失', location: '一层', control_range: '全楼', phone: '110' });
    const restores = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/system/restore')) restores.push(request.postDataJSON());
    });
    const cancelled = nextDialog(page, false);
    await row.locator('button', { hasText: '恢复' }).click();
    assert.equal(await cancelled, '确定用「' + name + '」覆盖当前数据库？设备台账、账号、密码和设置都会回到备份时的状态（公司图标保持不变），所有人都会被退出登录、需要重新登录。恢复前会自动备份当前库。');
    assert.deepEqual(restores, [], 'a cancelled restore sends nothing');

    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    const reloaded = page.waitForEvent('load');
    await row.locator('button', { hasText: '恢复' }).click();
    await reloaded;
    assert.deepEqual(dialogs, ['确定用「' + name + '」覆盖当前数据库？设备台账、账号、密码和设置都会回到备份时的状态（公司图标保持不变），所有人都会被退出登录、需要重新登录。恢复前会自动备份当前库。', '恢复完成，页面将重新加载。']);
    assert.deepEqual(restores, [{ name, confirm: 'RESTORE' }]);
    // The restore ended every session: the reloaded page asks to sign in.
    await page.locator('#login').waitFor();
    admin = await h.apiSession(server.baseUrl, ADMIN, ADMIN_PASSWORD);
    const devices = await admin.call('GET', '/api/devices?page=0&page_size=50');
    assert.deepEqual(devices.items.map((d) => d.dev_name), ['生活水泵']);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('the view keeps its sections at phone width', async () => {
    // Below 880 px the sidebar is gone, so the view is opened first.
    const page = await usersView();
    await page.setViewportSize(PHONE_VIEWPORT);
    const overflow = await page.evaluate(() => {
      const view = document.getElementById('view-users');
      return Array.from(view.querySelectorAll('.panel-head, .settings-card, .table-card'))
        .filter((node) => node.getBoundingClientRect().right > window.innerWidth + 0.5)
        .map((node) => node.className);
    });
    assert.deepEqual(overflow, [], 'nothing passes the right edge');
    await h.screenshot(page, dir, 'users-phone');
    await page.evaluate(() => { document.querySelector('.content').scrollTop = 10000; });
    await h.screenshot(page, dir, 'users-phone-bottom');
    await page.evaluate(() => { document.querySelector('.content').scrollTop = 0; });
    await page.click('#add-user');
    const card = await page.locator('#user-form').boundingBox();
    assert.ok(card.x >= 0 && card.x + card.width <= PHONE_VIEWPORT.width, 'the account dialog fits the width');
    await h.screenshot(page, dir, 'users-phone-dialog');
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });
  // The role changes under the page: the page reads the account afresh and
  // shows what a user may see, whichever way the role went.
  test('an administrator who loses the role sees the page of a user', async () => {
    const FIRST_PASSWORD = 'Admin-first-2024';
    const PASSWORD = 'Admin-pass-2024';
    const cases = [
      ['demotes themselves', '自降管理员', '账号已更新', async (page, name) => {
        await clickRowButton(page, name, '编辑');
        await page.selectOption('#user-role', 'user');
        const declined = nextDialog(page, false);
        await page.click('#user-save');
        assert.equal(await declined, SELF_DEMOTE);
        assert.equal(await page.isVisible('#user-modal'), true, 'a declined demotion keeps the dialog');
        assert.equal((await userRow(page, name))[2], '管理员');
        const accepted = nextDialog(page, true);
        await page.click('#user-save');
        await accepted;
      }],
      ['is demoted by another administrator', '被降管理员', '需要管理员权限', async (page, name) => {
        // A request of the view still out would meet the demotion first and
        // close the view before 立即备份 is pressed.
        await h.waitForRequestsDone(page);
        await admin.call('PUT', '/api/users', { user_name: name, display_name: '', role: 'user' });
        await page.click('#backup-now');
      }]
    ];
    for (const [how, name, toastText, demote] of cases) {
      await admin.call('POST', '/api/users', { user_name: name, display_name: '', role: 'admin', password: FIRST_PASSWORD });
      await (await h.apiSession(server.baseUrl, name, FIRST_PASSWORD)).call('POST', '/api/users/password', { new_password: PASSWORD });
      const page = await h.signedInPage(browser, server.baseUrl, name, PASSWORD);
      await page.click('#nav-users');
      await page.locator('#user-rows tr').first().waitFor();
      await h.waitForText(page, '#user-chip', name + ' · 管理员');

      await demote(page, name);
      await h.waitForText(page, '#user-chip', name + ' · 用户');
      await h.waitForText(page, '#page-title', '设备台账');
      await h.waitForText(page, '#toast', toastText);
      for (const hidden of ['#nav-users', '#view-users', '#user-modal', '#dedupe-btn']) {
        await h.eventually(async () => assert.equal(await page.isVisible(hidden), false, how + ': ' + hidden));
      }
      assert.equal((await admin.call('GET', '/api/users')).items.find((u) => u.user_name === name).role, 'user', how);
      assert.deepEqual(page.errors.map(String), []);
      await page.context().close();
      await admin.call('DELETE', '/api/users?name=' + encodeURIComponent(name));
    }
  });
});
