// The page frame in a real browser: local-token sign-in with the forced
// password change (and the password visibility toggle), the data-directory
// button, sign-in in network mode, one request at a time per form, the
// status bar's error state (a workbook download included) and its recovery,
// and the frame's layout and navigation at desktop, tablet and phone widths.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const skip = h.skipWithoutServer();
const ROOT_PASSWORD = 'Root-pass-2024';

describe('page frame', { skip }, () => {
  let dir;
  let browser;

  before(async () => {
    dir = h.makeTempDir();
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, null, dir));

  test('the local token signs in and the forced password change cannot be dismissed', async () => {
    const server = await h.startServer(path.join(dir, 'local'));
    try {
      const context = await h.newContext(browser, server.baseUrl);
      const page = await h.openPage(context, server.baseUrl);
      await page.locator('#password-modal').waitFor();
      assert.equal(await page.textContent('#password-title'), '首次登录必须修改密码');
      assert.equal(await page.isVisible('#password-cancel'), false, 'no "稍后" in the forced dialog');
      assert.equal(await page.isVisible('#old-password'), false);
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#password-modal'), true, 'Escape closed the forced dialog');
      assert.equal(await page.locator('#rows tr').count(), 0, 'the ledger loaded before the change');
      await h.screenshot(page, dir, 'forced-password-1280');

      await page.fill('#new-password', 'Local-pass-2024');
      const eye = '[data-password-toggle="new-password"]';
      assert.equal(await page.getAttribute(eye, 'aria-label'), '显示密码');
      await page.click(eye);
      assert.equal(await page.getAttribute('#new-password', 'type'), 'text');
      assert.equal(await page.getAttribute(eye, 'aria-pressed'), 'true');
      assert.equal(await page.getAttribute(eye, 'aria-label'), '隐藏密码');
      assert.equal(await page.inputValue('#new-password'), 'Local-pass-2024');
      await page.click(eye);
      assert.equal(await page.getAttribute('#new-password', 'type'), 'password');
      await page.fill('#new-password-2', 'Local-pass-2025');
      await page.click('#password-form [type=submit]');
      await h.waitForText(page, '#password-error', '两次输入的新密码不一致');

      await page.fill('#new-password-2', 'Local-pass-2024');
      await page.click('#password-form [type=submit]');
      await page.locator('#password-modal').waitFor({ state: 'hidden' });
      await h.waitForText(page, '#toast', '密码已更新');
      await h.waitForText(page, '#user-chip', 'root · 管理员');
      await h.waitForText(page, '#status-mode', '网络版');
      // The count and the page label read so in the markup before the first
      // list arrives: the empty-list note is what shows that it came.
      await page.locator('#empty').waitFor();
      await h.waitForText(page, '#status-count', '共 0 条');
      await h.waitForText(page, '#page-label', '第 1 / 1 页');
      await page.locator('#nav-users').waitFor();

      // In a browser the data-directory button copies the path.
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.baseUrl });
      const dataDir = await page.textContent('#status-datadir');
      assert.equal(dataDir, path.join(dir, 'local'));
      await page.click('#status-datadir');
      await h.waitForText(page, '#toast', '数据目录路径已复制：' + dataDir);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), dataDir);
      assert.deepEqual(page.errors.map(String), []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  test('network mode signs in with the form: a wrong, then the right password', async () => {
    const server = await h.startServer(path.join(dir, 'network'), { network: true });
    try {
      await h.settleInitialPasswords(server, { root: ROOT_PASSWORD });
      const context = await h.newContext(browser, server.baseUrl);
      const page = await h.openPage(context, server.baseUrl);
      await page.locator('#login').waitFor();
      assert.equal(await page.isVisible('#login-error'), false, 'a message without a local token');
      await h.screenshot(page, dir, 'login-1280');

      await page.fill('#login-user', 'root');
      await page.fill('#login-password', 'not-the-password');
      await page.click('#login-form [type=submit]');
      await page.locator('#login-error').waitFor();
      assert.notEqual((await page.textContent('#login-error')).trim(), '');
      assert.equal(await page.isVisible('#app'), false);

      await page.fill('#login-password', ROOT_PASSWORD);
      await page.click('#login-form [type=submit]');
      await page.locator('#app').waitFor();
      assert.equal(await page.isVisible('#password-modal'), false);
      assert.equal(await page.inputValue('#login-password'), '');
      await h.waitForText(page, '#user-chip', 'root · 管理员');

      await page.click('#logout');
      await page.locator('#login').waitFor();
      assert.equal(await page.isVisible('#app'), false);
      assert.deepEqual(page.errors.map(String), []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  test('a stopped server turns the status bar red until 重试 finds it again', async () => {
    const dataDir = path.join(dir, 'restart');
    let server = await h.startServer(dataDir);
    try {
      await h.settleInitialPasswords(server, { root: ROOT_PASSWORD });
      const context = await h.newContext(browser, server.baseUrl);
      const page = await h.openPage(context, server.baseUrl);
      // Both come with the first answers, after the markup's own texts.
      const version = await h.waitForMatch(page, '#status-version', /^v\d/);
      const healthy = await h.waitForMatch(page, '#health', /^服务正常 · schema \d+$/);
      await page.locator('#empty').waitFor();

      // Every place that shows the failure says it in Chinese, and the
      // sidebar no longer claims a healthy service. A start-up request still
      // out when the server stops would put its own failure in the toast.
      await h.waitForRequestsDone(page);
      await server.stop();
      await page.click('#filters [type=submit]');
      await h.waitForText(page, '#status-error', '服务连接异常：无法连接本地服务');
      await h.waitForText(page, '#toast', '无法连接本地服务');
      await h.waitForText(page, '#health', '服务连接异常');
      await page.locator('#status-retry').waitFor();
      await page.locator('#status-count').waitFor({ state: 'hidden' });
      await page.locator('#status-version').waitFor({ state: 'hidden' });
      const bar = await page.locator('#statusbar').boundingBox();
      assert.equal(Math.round(bar.height), 51);
      await h.screenshot(page, dir, 'status-error-1280');

      // A workbook download says the same, never the browser's own text.
      for (const button of ['#export-btn', '#template-btn']) {
        await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
        await page.click(button);
        await h.waitForText(page, '#toast', '无法连接本地服务');
        assert.equal(await page.getAttribute('#toast', 'class'), 'toast is-error', button);
        await page.waitForFunction((sel) => !document.querySelector(sel).disabled, button);
      }

      await page.click('#add');
      await page.fill('#dev-name', '水泵');
      await page.fill('#dev-location', 'B1');
      await page.fill('#dev-range', '全楼');
      await page.fill('#dev-phone', '110');
      await page.click('#drawer-save');
      await h.waitForText(page, '#form-error', '无法连接本地服务');
      // The typed device was never saved: closing asks before dropping it.
      await page.click('#drawer-cancel');
      await page.click('#discard-confirm');
      await page.click('#status-retry');
      await h.waitForText(page, '#status-error', '服务连接异常：无法连接本地服务');
      await h.waitForText(page, '#health', '服务连接异常');

      server = await h.startServer(dataDir, { port: server.port });
      await page.click('#status-retry');
      await page.locator('#status-error').waitFor({ state: 'hidden' });
      await h.waitForText(page, '#status-version', version);
      await h.waitForText(page, '#status-count', '共 0 条');
      await h.waitForText(page, '#health', healthy);
      await page.locator('#status-retry').waitFor({ state: 'hidden' });
      assert.deepEqual(page.errors.map(String), []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  // A second submit while the first request is out (a double click, Enter
  // pressed twice, a script) sends nothing: each request is held until both
  // submits are done, then let through.
  test('each form sends one request at a time', async () => {
    const server = await h.startServer(path.join(dir, 'once'), { network: true });
    try {
      const initial = h.readInitialPasswords(server.dataDir).root;
      const context = await h.newContext(browser, server.baseUrl);
      const page = await h.openPage(context, server.baseUrl);
      await page.locator('#login').waitFor();

      // Sends through `submitTwice` with the answer to `method pathname`
      // held back; returns how many such requests the page sent.
      async function sentOnce(method, pathname, submitTwice, answered) {
        let count = 0;
        let release;
        const gate = new Promise((resolve) => { release = resolve; });
        const matches = (url) => url.pathname === pathname;
        await page.route(matches, async (route) => {
          if (route.request().method() === method) {
            count += 1;
            await gate;
          }
          await route.continue();
        });
        await submitTwice();
        while (count === 0) await h.sleep(20);
        release();
        await answered();
        await page.unroute(matches);
        return count;
      }

      const loginSubmit = '#login-form [type=submit]';
      const wrongLogin = async () => {
        await page.fill('#login-user', 'root');
        await page.fill('#login-password', 'not-the-password');
      };
      const loginRefused = () => page.locator('#login-error').waitFor();
      const submitters = [
        ['a double click', () => page.dblclick(loginSubmit)],
        ['Enter twice', async () => {
          await page.press('#login-password', 'Enter');
          await page.press('#login-password', 'Enter');
        }],
        ['two submits by script', () => page.evaluate(() => {
          const form = document.getElementById('login-form');
          form.requestSubmit();
          form.requestSubmit();
        })]
      ];
      for (const [how, submitTwice] of submitters) {
        await wrongLogin();
        await page.evaluate(() => { document.getElementById('login-error').hidden = true; });
        const count = await sentOnce('POST', '/api/session/login', submitTwice, loginRefused);
        assert.equal(count, 1, how + ' sent ' + count + ' sign-in requests');
        await page.waitForFunction((sel) => !document.querySelector(sel).disabled, loginSubmit);
      }
      // Three failures, not six: the account is not locked.
      await page.fill('#login-password', initial);
      await page.click(loginSubmit);
      await page.locator('#password-modal').waitFor();

      await page.fill('#new-password', ROOT_PASSWORD);
      await page.fill('#new-password-2', ROOT_PASSWORD);
      const changed = await sentOnce('POST', '/api/users/password',
        () => page.dblclick('#password-form [type=submit]'),
        () => h.waitForText(page, '#toast', '密码已更新'));
      assert.equal(changed, 1);

      await page.locator('#empty').waitFor();
      await h.waitForText(page, '#status-count', '共 0 条');
      await page.click('#add');
      await page.fill('#dev-name', '水泵');
      await page.fill('#dev-location', 'B1');
      await page.fill('#dev-range', '全楼');
      await page.fill('#dev-phone', '110');
      const added = await sentOnce('POST', '/api/devices', async () => {
        await page.press('#dev-phone', 'Enter');
        await page.press('#dev-phone', 'Enter');
      }, () => h.waitForText(page, '#toast', '已新增设备'));
      assert.equal(added, 1);
      await h.waitForText(page, '#status-count', '共 1 条');
      assert.deepEqual(page.errors.map(String), []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  test('the frame keeps its regions at 1280 x 800 and at a narrow width', async () => {
    const server = await h.startServer(path.join(dir, 'layout'));
    try {
      await h.settleInitialPasswords(server, { root: ROOT_PASSWORD });
      const context = await h.newContext(browser, server.baseUrl);
      const page = await h.openPage(context, server.baseUrl);
      await page.locator('#empty').waitFor();
      await h.waitForText(page, '#status-count', '共 0 条');

      const sidebar = await page.locator('.sidebar').boundingBox();
      const topbar = await page.locator('.topbar').boundingBox();
      const status = await page.locator('#statusbar').boundingBox();
      assert.equal(Math.round(sidebar.width), 228);
      assert.equal(Math.round(topbar.height), 76);
      assert.equal(Math.round(status.height), 32);
      assert.equal(Math.round(status.y + status.height), 800, 'the status bar sits on the bottom edge');
      await h.screenshot(page, dir, 'ledger-1280');

      await page.click('#add');
      const drawer = await page.locator('#drawer').boundingBox();
      await page.waitForFunction(() => {
        const box = document.getElementById('drawer').getBoundingClientRect();
        return Math.round(box.right) === window.innerWidth;
      });
      assert.equal(Math.round(drawer.width), 400);
      await h.screenshot(page, dir, 'drawer-1280');
      await page.keyboard.press('Escape');
      // Closed, and slid out of view (visibility turns hidden after the slide).
      await page.waitForFunction(() => {
        const drawer = document.getElementById('drawer');
        return drawer.getAttribute('aria-hidden') === 'true' && getComputedStyle(drawer).visibility === 'hidden';
      });
      assert.equal(await page.isVisible('#scrim'), false);

      await page.setViewportSize(h.NARROW_VIEWPORT);
      const row = await page.locator('.sidebar').boundingBox();
      assert.equal(Math.round(row.width), h.NARROW_VIEWPORT.width, 'below 880 px the sidebar is a row across the top');
      assert.ok(row.height < 60, 'row height ' + row.height);
      const narrowStatus = await page.locator('#statusbar').boundingBox();
      assert.equal(Math.round(narrowStatus.height), 51);
      await h.screenshot(page, dir, 'ledger-narrow');
      await page.click('#add');
      await page.waitForFunction(() => {
        const box = document.getElementById('drawer').getBoundingClientRect();
        return Math.round(box.right) === window.innerWidth && box.width <= window.innerWidth * 0.92 + 1;
      });
      await h.screenshot(page, dir, 'drawer-narrow');
      assert.deepEqual(page.errors.map(String), []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  // Below 880 px the sidebar folds into a row above the top bar; on a phone
  // the ledger table scrolls sideways inside its box and keeps its
  // operations in reach.
  test('every view and every row operation is reachable at 390, 860 and 1280 px', async () => {
    const server = await h.startServer(path.join(dir, 'widths'));
    try {
      await h.settleInitialPasswords(server, { root: ROOT_PASSWORD });
      const session = await h.apiSession(server.baseUrl, 'root', ROOT_PASSWORD);
      await session.call('POST', '/api/devices', {
        dev_name: '一号楼中央空调冷却塔循环水泵', location: '青岚花园东区一号楼地下二层', control_range: '一号楼全部楼层', phone: '0755-88886666'
      });
      const context = await h.newContext(browser, server.baseUrl);
      const page = await h.openPage(context, server.baseUrl);
      await h.waitForText(page, '#status-count', '共 1 条');
      for (const viewport of [{ width: 390, height: 844 }, { width: 860, height: 800 }, { width: 1280, height: 800 }]) {
        const at = viewport.width + ' px';
        await page.setViewportSize(viewport);
        await h.screenshot(page, dir, 'ledger-' + viewport.width);

        const edit = page.locator('#rows [data-action=edit]');
        const remove = page.locator('#rows [data-action=delete]');
        for (const button of [edit, remove]) {
          await button.scrollIntoViewIfNeeded();
          const box = await button.boundingBox();
          const table = await page.locator('#view-devices .table-scroll').boundingBox();
          assert.ok(box.x >= table.x && box.x + box.width <= table.x + table.width + 0.5,
            at + ': a row operation lies outside the table box');
          assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, at + ': a row operation lies off the window');
        }
        if (viewport.width === 390) {
          assert.ok(await page.$eval('#view-devices .table-scroll', (node) => node.scrollWidth > node.clientWidth),
            'the table scrolls sideways on a phone');
          await page.$eval('#view-devices .table-scroll', (node) => { node.scrollLeft = node.scrollWidth; });
          await h.screenshot(page, dir, 'ledger-390-scrolled');
        }
        await edit.click();
        await h.waitForText(page, '#drawer-title', '编辑设备');
        await page.keyboard.press('Escape');

        await page.locator('#nav [data-view=print]').click();
        await page.locator('#view-print').waitFor();
        await h.waitForText(page, '#print-scope', '当前筛选结果 1 条 · 每页 12 张 · 共 1 页');
        await h.screenshot(page, dir, 'print-' + viewport.width);
        await page.click('#print-back');
        await page.locator('#nav-users').click();
        await h.waitForText(page, '#page-title', '用户管理');
        await page.locator('#view-devices').waitFor({ state: 'hidden' });
        await page.locator('#nav [data-view=devices]').click();
        await h.waitForText(page, '#page-title', '设备台账');
      }
      assert.deepEqual(page.errors.map(String), []);
      await context.close();
    } finally {
      await server.stop();
    }
  });
});
