// Keyboard, screen-reader and phone use of the page in a real browser
// against a network-mode server: axe-core finds no serious or critical
// violation in the ledger, the drawer, the update dialog, the print view
// and the accounts view at 1280 and 390 px; every dialog and the drawer
// keep Tab and Shift+Tab inside, make the rest of the page inert, close on
// Escape unless forced and give focus back to the control that opened them;
// a drawer with typed changes asks before it drops them; on a phone the
// ledger's box scrolls from the keyboard and the update dialog's buttons
// stay on the screen.
//
// axe-core (a devDependency) is served to the page from its own origin by
// a route, since the page's content security policy admits no inline
// script. Screenshots go to the test's folder, or NORVANE_SCREENSHOT_DIR.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./lib/harness');

const skip = h.skipWithoutServer();
const ADMIN = 'root';
const ADMIN_PASSWORD = 'Root-pass-2024';
const USER = '青岚物业';
const USER_PASSWORD = 'User-pass-2024';
// An account an administrator created: its first sign-in is the forced change.
const FRESH = '王五';
const FRESH_PASSWORD = 'Wang-pass-2024';
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// The release document the page checks: the server's built-in endpoint.
const RELEASE_PATTERN = /\/norvane\/updates\/stable\/manifest\.json$/;
// Where the page finds axe-core on its own origin.
const AXE_PATH = '/__a11y-test/axe.min.js';
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const BLOCKING_IMPACTS = ['serious', 'critical'];
const DEVICES = [
  { dev_name: '一号楼中央空调冷却塔循环水泵', location: '青岚花园东区一号楼地下二层', control_range: '一号楼全部楼层', phone: '0755-88886666' },
  { dev_name: '生活水泵', location: 'B1泵房', control_range: '1-18F', phone: '13800001234' },
  { dev_name: '排烟风机', location: '屋面', control_range: '地下室', phone: '13400006666' }
];

// Runs axe-core on the whole page; resolves with its violations.
async function axeViolations(page) {
  const injected = await page.evaluate(() => typeof window.axe === 'object');
  if (!injected) {
    const url = new URL(AXE_PATH, page.url()).href;
    await page.route(url, (route) => route.fulfill({ status: 200, contentType: 'application/javascript', body: AXE_SOURCE }));
    await page.addScriptTag({ url });
  }
  return page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.map((n) => n.target.join(' ') + ' — ' + (n.failureSummary || '').replace(/\s+/g, ' '))
  }))));
}

function describeViolations(list) {
  return list.map((v) => v.impact + ' ' + v.id + ' (' + v.help + '):\n    ' + v.nodes.join('\n    ')).join('\n');
}

// Waits until the drawer has slid fully in.
async function drawerIn(page) {
  await page.waitForFunction(() => {
    const box = document.getElementById('drawer').getBoundingClientRect();
    return Math.round(box.right) === window.innerWidth;
  });
}

// Where keyboard focus is: the active element's id, or its tag and text.
function focusName(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return '(body)';
    return node.id ? '#' + node.id : node.tagName.toLowerCase() + ':' + (node.getAttribute('aria-label') || node.textContent);
  });
}

function focusInside(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), selector);
}

function isFocused(page, selector) {
  return page.locator(selector).evaluate((node) => node === document.activeElement);
}

// What assistive technology is offered outside the layer `selector`:
// Chromium's own accessibility tree, every node it does not ignore, less
// the document itself, bare text, list markers and unnamed wrappers (a
// choice list's popup among them). Each as role and name.
async function exposedOutside(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const outside = [];
    for (const node of nodes) {
      const name = node.name ? node.name.value : '';
      if (node.ignored || !node.backendDOMNodeId || ['RootWebArea', 'StaticText', 'InlineTextBox', 'ListMarker'].includes(node.role.value) ||
        (['generic', 'MenuListPopup'].includes(node.role.value) && !name)) continue;
      const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: node.backendDOMNodeId });
      const { result } = await cdp.send('Runtime.callFunctionOn', {
        objectId: object.objectId,
        functionDeclaration: 'function (sel) { return document.querySelector(sel).contains(this); }',
        arguments: [{ value: selector }],
        returnByValue: true
      });
      if (!result.value) outside.push(node.role.value + ' "' + name + '"');
    }
    return outside;
  } finally {
    await cdp.detach();
  }
}

// The row button of the account `name` with the action `action`.
function userRowButton(name, action) {
  return '#user-rows tr:has(td:text-is("' + name + '")) [data-action=' + action + ']';
}

describe('keyboard, screen readers and a phone', { skip }, () => {
  let dir;
  let browser;
  let server;
  let admin;

  before(async () => {
    dir = h.makeTempDir();
    const passwords = { [ADMIN]: ADMIN_PASSWORD, [USER]: USER_PASSWORD };
    ({ server, session: admin } = await h.startNetworkServer(dir, passwords, ADMIN));
    for (const device of DEVICES) await admin.call('POST', '/api/devices', device);
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  // The administrator's page with a newer version announced, so that the
  // top bar shows its pill and 检查更新 opens the update dialog.
  async function adminPage(viewport) {
    const page = await h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD, { viewport });
    await page.route(RELEASE_PATTERN, (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ tag_name: 'v9.9.9' })
    }));
    await h.waitForText(page, '#status-count', '共 ' + DEVICES.length + ' 条');
    await page.evaluate(() => window.__norvaneUpdateReplay('{"tag_name":"v9.9.9"}'));
    await h.waitForText(page, '#update-pill', '有新版本 v9.9.9');
    return page;
  }

  // Each state is reached from the ledger and left back to it.
  const AXE_STATES = [
    { name: 'ledger', async enter() {}, async leave() {} },
    {
      name: 'ledger without matches',
      async enter(page) {
        await page.fill('#keyword', '没有这台设备');
        await page.click('#filters [type=submit]');
        await page.locator('#empty').waitFor();
      },
      async leave(page) {
        await page.click('#reset');
        await h.waitForText(page, '#status-count', '共 ' + DEVICES.length + ' 条');
      }
    },
    {
      name: 'drawer',
      async enter(page) {
        await page.click('#rows [data-action=edit]');
        await drawerIn(page);
      },
      async leave(page) {
        await page.keyboard.press('Escape');
        await page.locator('#scrim').waitFor({ state: 'hidden' });
      }
    },
    {
      name: 'update dialog',
      async enter(page) {
        await page.click('#update-pill');
        await page.locator('#update-modal').waitFor();
      },
      async leave(page) {
        await page.keyboard.press('Escape');
        await page.locator('#update-modal').waitFor({ state: 'hidden' });
      }
    },
    {
      name: 'print view',
      async enter(page) {
        await page.click('#nav [data-view=print]');
        await h.waitForText(page, '#print-scope', '当前筛选结果 ' + DEVICES.length + ' 条 · 每页 12 张 · 共 1 页');
      },
      async leave(page) {
        await page.click('#print-back');
      }
    },
    {
      name: '用户管理',
      async enter(page) {
        await page.click('#nav-users');
        await page.locator('#backup-empty').waitFor();
        await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length >= 2);
      },
      async leave(page) {
        await page.click('#nav [data-view=devices]');
      }
    }
  ];

  test('axe-core finds no serious or critical violation at 1280 and 390 px', async (t) => {
    const found = [];
    for (const viewport of [DESKTOP, PHONE]) {
      const page = await adminPage(viewport);
      await h.screenshot(page, dir, 'ledger-' + viewport.width);
      for (const state of AXE_STATES) {
        const at = state.name + ' at ' + viewport.width + ' px';
        await state.enter(page);
        const violations = await axeViolations(page);
        const blocking = violations.filter((v) => BLOCKING_IMPACTS.includes(v.impact));
        t.diagnostic('axe ' + at + ': ' + blocking.length + ' serious or critical, ' +
          (violations.length - blocking.length) + ' other (' + (violations.map((v) => v.impact + ' ' + v.id).join(', ') || 'none') + ')');
        if (blocking.length > 0) found.push(at + ':\n  ' + describeViolations(blocking));
        await state.leave(page);
      }
      assert.deepEqual(page.errors.map(String), []);
      await page.context().close();
    }
    assert.deepEqual(found, [], found.join('\n'));
  });

  // One row per optional dialog: the control that opens it (focused and
  // pressed, as a keyboard user opens it), its element and the control that
  // takes focus first. Escape closes each of them.
  const DIALOGS = [
    { name: 'new device drawer', view: 'devices', opener: '#add', layer: '#drawer', first: '#dev-name' },
    { name: 'edit drawer', view: 'devices', opener: '#rows [data-action=edit] >> nth=0', layer: '#drawer', first: '#dev-name' },
    { name: 'delete dialog', view: 'devices', opener: '#rows [data-action=delete] >> nth=0', layer: '#modal', first: '#cancel-delete' },
    { name: 'update dialog from 检查更新', view: 'devices', opener: '#update-check-btn', layer: '#update-modal', first: '#update-later' },
    { name: 'update dialog from the pill', view: 'devices', opener: '#update-pill', layer: '#update-modal', first: '#update-later' },
    { name: 'my password', view: 'users', opener: '#change-my-password', layer: '#password-modal', first: '#old-password' },
    { name: 'new account', view: 'users', opener: '#add-user', layer: '#user-modal', first: '#user-name' },
    { name: 'edit account', view: 'users', opener: userRowButton(USER, 'edit'), layer: '#user-modal', first: '#user-display' },
    { name: 'reset password', view: 'users', opener: userRowButton(USER, 'reset'), layer: '#reset-modal', first: '#reset-password', escapes: true }
  ];

  // Tabs through the open layer one full round each way; every stop lies
  // inside, and a round ends where it began.
  async function assertTabCycle(page, layer, name) {
    const count = await page.evaluate((sel) => {
      const root = document.querySelector(sel);
      return Array.prototype.filter.call(root.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'),
        (node) => !node.disabled && node.tabIndex >= 0 && node.getClientRects().length > 0).length;
    }, layer);
    assert.ok(count >= 2, name + ': only ' + count + ' controls');
    for (const key of ['Tab', 'Shift+Tab']) {
      const start = await focusName(page);
      for (let i = 0; i < count; i++) {
        await page.keyboard.press(key);
        assert.ok(await focusInside(page, layer), name + ': ' + key + ' ' + (i + 1) + ' left the layer for ' + await focusName(page));
      }
      assert.equal(await focusName(page), start, name + ': a round of ' + key + ' did not come back');
    }
  }

  test('each dialog keeps focus inside, makes the page inert, closes on Escape and returns focus', async () => {
    const page = await adminPage(DESKTOP);
    for (const dialog of DIALOGS) {
      if (dialog.view === 'users' && !(await page.isVisible('#view-users'))) {
        await page.click('#nav-users');
        await page.locator(userRowButton(USER, 'edit')).waitFor();
      }
      await page.focus(dialog.opener);
      await page.keyboard.press('Enter');
      await page.locator(dialog.layer).waitFor();
      if (dialog.layer === '#drawer') await drawerIn(page);
      assert.equal(await isFocused(page, dialog.first), true, dialog.name + ': focus on open is ' + await focusName(page));
      assert.deepEqual(await page.evaluate((sel) => {
        const layer = document.querySelector(sel);
        return Array.prototype.filter.call(document.body.children, (part) => part !== layer && !part.inert)
          .map((part) => part.id || part.tagName.toLowerCase());
      }, dialog.layer), dialog.layer === '#drawer' ? ['scrim', 'toast', 'script'] : ['toast', 'script'],
      dialog.name + ': parts of the page left live');
      assert.deepEqual(await exposedOutside(page, dialog.layer), [], dialog.name + ': the page behind is exposed');
      await assertTabCycle(page, dialog.layer, dialog.name);
      await page.keyboard.press('Escape');
      await page.waitForFunction((sel) => {
        const node = document.querySelector(sel);
        return node.hidden || node.getAttribute('aria-hidden') === 'true';
      }, dialog.layer);
      assert.equal(await isFocused(page, dialog.opener), true,
        dialog.name + ': focus after closing is ' + await focusName(page));
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), false, dialog.name + ': page left inert');
    }
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('the forced password change keeps focus inside and ignores Escape', async () => {
    await admin.call('POST', '/api/users', { user_name: FRESH, display_name: '', role: 'user', password: FRESH_PASSWORD });
    const page = await h.signedInPage(browser, server.baseUrl, FRESH, FRESH_PASSWORD);
    await page.locator('#password-modal').waitFor();
    assert.equal(await page.textContent('#password-title'), '首次登录必须修改密码');
    assert.equal(await isFocused(page, '#new-password'), true);
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
    await assertTabCycle(page, '#password-modal', 'forced password');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#password-modal'), true, 'Escape closed the forced dialog');
    assert.equal(await focusInside(page, '#password-modal'), true);
    await page.context().close();
  });

  // Each way of closing a drawer with typed changes asks first: "继续编辑"
  // keeps the drawer and the input, "放弃修改" drops both.
  const CLOSE_WAYS = [
    { name: 'Escape', close: (page) => page.keyboard.press('Escape') },
    { name: 'click outside', close: (page) => page.click('#scrim', { position: { x: 20, y: 20 } }) },
    { name: '取消', close: (page) => page.click('#drawer-cancel') },
    { name: '×', close: (page) => page.click('#drawer-close') }
  ];

  test('a drawer with typed changes asks before it drops them', async () => {
    const page = await adminPage(DESKTOP);
    const edit = '#rows [data-action=edit] >> nth=0';
    const original = DEVICES[0].dev_name;
    assert.equal(await page.getAttribute(edit, 'aria-label'), '编辑 ' + original);
    assert.equal(await page.getAttribute('#rows [data-action=delete] >> nth=0', 'aria-label'), '删除 ' + original);

    // Unchanged, it closes at once.
    await page.click(edit);
    await drawerIn(page);
    await page.click('#drawer-cancel');
    await page.locator('#scrim').waitFor({ state: 'hidden' });
    assert.equal(await page.isVisible('#discard-modal'), false);

    for (const way of CLOSE_WAYS) {
      await page.focus(edit);
      await page.keyboard.press('Enter');
      await drawerIn(page);
      await page.fill('#dev-name', '改过的名字');
      await way.close(page);
      await page.locator('#discard-modal').waitFor();
      assert.equal(await page.textContent('#discard-title'), '放弃未保存的修改？');
      assert.equal(await isFocused(page, '#discard-keep'), true, way.name + ': focus is ' + await focusName(page));
      assert.equal(await page.evaluate(() => document.getElementById('drawer').inert), true, way.name);
      if (way.name === '取消') await h.screenshot(page, dir, 'drawer-discard-question');

      await page.click('#discard-keep');
      await page.locator('#discard-modal').waitFor({ state: 'hidden' });
      assert.equal(await page.getAttribute('#drawer', 'aria-hidden'), 'false', way.name + ': 继续编辑 closed the drawer');
      assert.equal(await page.inputValue('#dev-name'), '改过的名字');
      assert.equal(await focusInside(page, '#drawer'), true, way.name + ': focus after 继续编辑 is ' + await focusName(page));

      await way.close(page);
      await page.locator('#discard-modal').waitFor();
      await page.click('#discard-confirm');
      await page.locator('#scrim').waitFor({ state: 'hidden' });
      assert.equal(await page.isVisible('#discard-modal'), false);
      assert.equal(await isFocused(page, edit), true, way.name + ': focus is ' + await focusName(page));
      assert.equal(await page.textContent('#rows tr:first-child td:nth-child(2)'), original);
    }

    // Saved changes close without a question, and focus finds the row's
    // button again after the list reloads.
    await page.focus(edit);
    await page.keyboard.press('Enter');
    await drawerIn(page);
    await page.fill('#dev-phone', '13400007777');
    await page.click('#drawer-save');
    await h.waitForText(page, '#toast', '已保存修改');
    await h.waitForText(page, '#rows tr:first-child td:nth-child(5)', '13400007777');
    assert.equal(await page.isVisible('#discard-modal'), false);
    assert.equal(await isFocused(page, edit), true, 'focus after saving is ' + await focusName(page));
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('on a phone the ledger scrolls from the keyboard and the update dialog fits', async () => {
    const page = await adminPage(PHONE);
    const box = '#view-devices .table-scroll';
    assert.deepEqual(await page.$eval(box, (node) => [node.tabIndex, node.getAttribute('role'), node.getAttribute('aria-label')]),
      [0, 'region', '设备列表']);
    assert.equal(await page.getAttribute('#nav [data-view=devices]', 'aria-current'), 'page');

    // Tab from the last toolbar button reaches the box; the arrow keys
    // scroll it until the phone column is in view beside the operations.
    await page.focus('#add');
    await page.keyboard.press('Tab');
    assert.equal(await isFocused(page, box), true, 'Tab after 新增设备 reached ' + await focusName(page));
    const phoneHeader = '#view-devices th:nth-child(5)';
    const hidden = await page.evaluate(([b, th]) => document.querySelector(th).getBoundingClientRect().right >
      document.querySelector(b).getBoundingClientRect().right, [box, phoneHeader]);
    assert.equal(hidden, true, 'the phone column starts out of view');
    for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowRight');
    await page.waitForFunction(([b, th]) => {
      const scroller = document.querySelector(b);
      const ops = scroller.querySelector('th.col-ops').getBoundingClientRect();
      return scroller.scrollLeft > 0 && document.querySelector(th).getBoundingClientRect().right <= ops.left + 0.5;
    }, [box, phoneHeader]);
    await h.screenshot(page, dir, 'ledger-390-keyboard-scrolled');

    // The update dialog's buttons wrap inside the card on the screen.
    await page.click('#update-pill');
    await page.locator('#update-modal').waitFor();
    const card = await page.locator('#update-modal .modal-card').boundingBox();
    for (const id of ['#update-later', '#update-download', '#update-download-package', '#update-install']) {
      if (!(await page.isVisible(id))) continue;
      const button = await page.locator(id).boundingBox();
      assert.ok(button.x >= card.x && button.x + button.width <= card.x + card.width + 0.5 &&
        button.x >= 0 && button.x + button.width <= PHONE.width, id + ' lies off the card: ' + JSON.stringify(button));
    }
    await h.screenshot(page, dir, 'update-dialog-390');
    await page.keyboard.press('Escape');
    assert.equal(await isFocused(page, '#update-pill'), true);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });
});
