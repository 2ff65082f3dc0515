// The page frame in a real browser: local-token sign-in with the forced
// password change (and the password visibility toggle), the data-directory
// button, sign-in in network mode, the status bar's error state and its
// recovery, and the frame's layout at desktop and narrow widths.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

const skip = !h.serverAvailable() && 'norvane-server is not built: ' + h.SERVER;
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
      await h.waitForText(page, '#status-count', '共 0 条');
      await h.waitForText(page, '#page-label', '第 1 / 1 页');
      assert.equal(await page.isVisible('#nav-users'), true);
      assert.equal(await page.isVisible('#empty'), true);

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
      await h.waitForText(page, '#status-count', '共 0 条');
      const version = await page.textContent('#status-version');
      assert.match(version, /^v\d/);

      await server.stop();
      await page.click('#filters [type=submit]');
      await h.waitForText(page, '#status-error', '服务连接异常：无法连接本地服务');
      assert.equal(await page.isVisible('#status-retry'), true);
      assert.equal(await page.isVisible('#status-count'), false);
      assert.equal(await page.isVisible('#status-version'), false);
      const bar = await page.locator('#statusbar').boundingBox();
      assert.equal(Math.round(bar.height), 51);
      await h.screenshot(page, dir, 'status-error-1280');

      server = await h.startServer(dataDir, { port: server.port });
      await page.click('#status-retry');
      await page.locator('#status-error').waitFor({ state: 'hidden' });
      await h.waitForText(page, '#status-version', version);
      await h.waitForText(page, '#status-count', '共 0 条');
      assert.equal(await page.isVisible('#status-retry'), false);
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
      assert.equal(await page.isVisible('.sidebar'), false, 'the sidebar stays below 880 px');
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
});
