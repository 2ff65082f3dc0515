// The update notice in a real browser against the real server: the pill and
// the dialog from a routed release document, the download through the
// server (a fake curl serves the package) with its progress line, the
// install request (refused by a portable copy), the last install's result
// line, the five cases of the self-check and an older release; the package
// each system takes, a version-2 manifest without the system's section,
// packages the dialog will not download, notes cut by characters, and the
// silent check held back within its interval. Every request that is not for
// the test server is answered by a routed fixture or refused; nothing leaves
// this machine.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const skip = h.skipWithoutServer();
// This build's version, as the server program reports it.
const VERSION = skip ? '' : execFileSync(h.SERVER, ['--version']).toString().trim();
const ROOT_PASSWORD = 'Root-pass-2024';
const USER_PASSWORD = 'User-pass-2024';
// The release document the page checks: the server's built-in endpoint.
const RELEASE_PATTERN = /\/norvane\/updates\/stable\/manifest\.json$/;
const PACKAGE_URL = 'https://github.com/norvane/norvane/releases/download/v1.3.0/norvane-1.3.0.run';
const RELEASE_DOWNLOADS = 'https://github.com/norvane/norvane/releases/download/v1.3.0/';
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';
const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';
const MAC_AGENT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';
const DIGEST = 'sha256:' + 'ab'.repeat(32);
// A little beyond the page's delay between entry and its silent check.
const SILENT_CHECK_DELAY_MS = 4000 + 1000;
const SCREENSHOTS = '/tmp/page-shots';

function release(tag, pkg) {
  return {
    tag_name: tag,
    html_url: 'https://github.com/norvane/norvane/releases/tag/' + tag,
    body: '修复打印\n新增更新提示',
    assets: [{
      name: 'norvane-' + tag.replace(/^v/, '') + '.run',
      browser_download_url: PACKAGE_URL,
      digest: 'sha256:' + crypto.createHash('sha256').update(pkg).digest('hex'),
      size: pkg.length
    }]
  };
}

// A release v1.3.0 offering one package of each name, in this order.
function releaseOf(names, digest) {
  return {
    tag_name: 'v1.3.0',
    html_url: 'https://github.com/norvane/norvane/releases/tag/v1.3.0',
    body: '修复打印',
    assets: names.map((name) => ({
      name, browser_download_url: RELEASE_DOWNLOADS + name, digest: digest || DIGEST, size: 4096
    }))
  };
}

// Answers the release document with `doc`, after the harness's guard.
async function routeRelease(page, doc) {
  await page.route(RELEASE_PATTERN, (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(doc)
  }));
}

describe('update notice', { skip }, () => {
  let dir;
  let browser;
  let server;
  const pkg = Buffer.from('#!/bin/sh\nexit 0\n' + '#'.repeat(40000));

  before(async () => {
    dir = h.makeTempDir();
    fs.writeFileSync(path.join(dir, 'package.run'), pkg);
    // The fake curl copies the package to the part file (its 15th argument).
    const curl = path.join(dir, 'curl');
    fs.writeFileSync(curl, '#!/bin/sh\ncp "' + path.join(dir, 'package.run') + '" "${15}"\n', { mode: 0o700 });
    process.env.NORVANE_CURL = curl;
    ({ server } = await h.startNetworkServer(dir, { root: ROOT_PASSWORD, '青岚物业': USER_PASSWORD }, 'root'));
    delete process.env.NORVANE_CURL;
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  test('a newer release shows the pill and the dialog; the package downloads with progress', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD);
    await routeRelease(page, release('v1.3.0', pkg));
    await page.click('#update-check-btn');
    await page.locator('#update-modal').waitFor();
    await h.waitForText(page, '#update-pill', '有新版本 v1.3.0');
    assert.equal(await page.getAttribute('#update-pill', 'title'),
      '修复打印\n新增更新提示；点击查看手动更新步骤（不会自动下载或安装）');
    await h.waitForText(page, '#update-version', `当前版本 v${VERSION}，最新版本 v1.3.0`);
    await h.waitForText(page, '#update-notes', '修复打印\n新增更新提示');
    await h.eventually(async () => {
      assert.equal(await page.locator('#update-steps li').count(), 3);
      assert.equal(await page.isEnabled('#update-download'), true);
      assert.equal(await page.isVisible('#update-install'), true);
      assert.equal(await page.isEnabled('#update-install'), false);
    });

    await page.click('#update-download-package');
    const saved = path.join(server.dataDir, 'updates', 'norvane-1.3.0.run');
    await h.waitForText(page, '#update-progress', '已下载并通过 SHA256 + 字节数校验：' + saved);
    await h.waitForText(page, '#toast', '更新包已下载并通过校验');
    await h.eventually(async () => {
      assert.equal(await page.isEnabled('#update-install'), true);
      assert.equal(await page.isEnabled('#update-download-package'), false);
    });
    assert.deepEqual(fs.readFileSync(saved), pkg);

    // A portable copy does not install: the server's refusal is shown.
    await page.click('#update-install');
    await h.waitForText(page, '#update-progress', '安装未启动：绿色版不提供自动安装：请退出后手动替换程序目录。');
    await h.waitForAttribute(page, '#update-progress', 'class', 'update-progress is-error');

    // Reopened, the dialog finds the verified package and the last result.
    fs.writeFileSync(path.join(server.dataDir, 'updates', 'install-result.json'), JSON.stringify({
      error: '', exit_code: 0, finished_at: '2026-01-02T03:04:05Z', installed_server: '/opt/norvane/norvane-server',
      setup: saved, version_after: '1.3.0', version_before: VERSION
    }));
    await page.keyboard.press('Escape');
    await page.locator('#update-modal').waitFor({ state: 'hidden' });
    await page.click('#update-pill');
    await h.waitForText(page, '#update-progress', '更新包已就绪（已通过 SHA256 + 字节数校验）：' + saved);
    await h.waitForText(page, '#update-install-result', `上次安装成功：安装器退出码 0｜版本 ${VERSION} → 1.3.0`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a plain user sees why there is no download; an older release is no update', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, '青岚物业', USER_PASSWORD);
    await routeRelease(page, release('v1.3.0', pkg));
    await page.click('#update-check-btn');
    await page.locator('#update-modal').waitFor();
    await h.waitForText(page, '#update-progress', '只有管理员可以下载更新包，请用下载页手动更新。');
    await h.eventually(async () => {
      assert.equal(await page.isEnabled('#update-download-package'), false);
      assert.equal(await page.isVisible('#update-install'), false);
    });
    await page.click('#update-later');

    await page.unroute(RELEASE_PATTERN);
    await routeRelease(page, release('v1.2.5', pkg));
    await page.click('#update-check-btn');
    await h.waitForText(page, '#toast', `已是最新版 v${VERSION}`);
    await page.context().close();
  });

  test('the self-check gives each of its five cases the expected status', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD);
    assert.equal(await page.evaluate(() => window.__norvaneUpdateSelftestRun()), 'started');
    await page.waitForFunction(() => Array.isArray(window.__norvaneUpdateSelftestResult));
    const outcomes = await page.evaluate(() => window.__norvaneUpdateSelftestResult);
    assert.deepEqual(outcomes.map((o) => [o.case, o.actual, o.ok]), [
      ['timeout', 'timeout', true],
      ['dns', 'unreachable', true],
      ['invalid-json', 'invalid-json', true],
      ['invalid-version', 'invalid-version', true],
      ['control', 'parsed', true]
    ]);
    assert.equal(outcomes[0].detail, '超过 3000 ms 没有响应');
    assert.equal(await page.isVisible('#update-pill'), false);

    const replay = JSON.parse(await page.evaluate(() => window.__norvaneUpdateReplay('{"tag_name":"v1.3.0"}')));
    assert.deepEqual(replay, { ok: true, current: VERSION, latest: '1.3.0', url: '', bytes: 21, pill: '有新版本 v1.3.0' });
    await page.context().close();
  });});

// A server of its own, whose package downloads stay untouched: a package
// verified earlier in a server's run would stand in the dialog's way.
describe('update packages and checks', { skip }, () => {
  let dir;
  let browser;
  let server;

  before(async () => {
    dir = h.makeTempDir();
    ({ server } = await h.startNetworkServer(dir, { root: ROOT_PASSWORD }, 'root'));
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  // The administrator's page of a browser on `agent`, its dialog opened by
  // an explicit check of the release `doc`.
  async function dialogFor(agent, doc) {
    const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD, { userAgent: agent });
    await routeRelease(page, doc);
    await page.click('#update-check-btn');
    await page.locator('#update-modal').waitFor();
    return page;
  }

  // "下载更新包" sends the chosen package to the server; the answer here is
  // a routed refusal, so nothing is downloaded. Resolves with the body sent.
  async function packageSent(page) {
    let sent = null;
    await page.route('**/api/update/download', (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      sent = route.request().postDataJSON();
      return route.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"conflict","message":"测试拒绝"}' });
    });
    await page.click('#update-download-package');
    await h.waitForText(page, '#update-progress', '下载未开始：测试拒绝（可用下载页手动更新）');
    return sent;
  }

  test('each system takes its own package: .exe or .run, each else .zip; .dmg elsewhere', async () => {
    const all = ['norvane-1.3.0.zip', 'norvane-1.3.0.dmg', 'norvane-1.3.0.run', 'norvane-1.3.0-setup.exe', 'norvane-1.3.0-full.exe'];
    const cases = [
      ['Windows', WINDOWS_AGENT, all, 'norvane-1.3.0-setup.exe'],
      ['Windows without an .exe', WINDOWS_AGENT, ['norvane-1.3.0.run', 'norvane-1.3.0.dmg', 'norvane-1.3.0.zip'], 'norvane-1.3.0.zip'],
      ['Windows with neither', WINDOWS_AGENT, ['norvane-1.3.0.run', 'norvane-1.3.0.dmg'], null],
      ['Linux', LINUX_AGENT, all, 'norvane-1.3.0.run'],
      ['Linux without a .run', LINUX_AGENT, ['norvane-1.3.0-setup.exe', 'norvane-1.3.0.zip'], 'norvane-1.3.0.zip'],
      ['macOS', MAC_AGENT, all, 'norvane-1.3.0.dmg']
    ];
    for (const [system, agent, names, expected] of cases) {
      const page = await dialogFor(agent, releaseOf(names));
      if (expected === null) {
        await h.waitForText(page, '#update-progress', '发布清单里没有当前平台的安装包，请用下载页手动更新。');
        await h.eventually(async () => assert.equal(await page.isEnabled('#update-download-package'), false, system));
      } else {
        assert.equal(await page.isVisible('#update-progress'), false, system + ': ' + await page.textContent('#update-progress'));
        if (system === 'Windows') {
          for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
            await page.setViewportSize(viewport);
            await h.screenshot(page, SCREENSHOTS, 'update-windows-' + viewport.width);
          }
        }
        const sent = await packageSent(page);
        assert.deepEqual([sent.file_name, sent.url, sent.version], [expected, RELEASE_DOWNLOADS + expected, '1.3.0'], system);
      }
      await h.eventually(async () =>
        assert.equal(await page.isVisible('#update-install'), agent !== MAC_AGENT, system + ': 安装并重启'));
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });

  // A version-2 manifest lists its systems; one without this system's
  // section has no update for it, which is no failure either.
  test('a version-2 manifest with only a macOS section is no update on Windows', async () => {
    const manifest = {
      manifest_version: 2,
      platforms: { macos: { version: '1.3.0', notes_url: 'https://github.com/norvane/norvane/releases/tag/v1.3.0' } }
    };
    const cases = [
      ['Windows', WINDOWS_AGENT, ''],
      ['macOS', MAC_AGENT, '有新版本 v1.3.0']
    ];
    for (const [system, agent, pill] of cases) {
      const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD, { userAgent: agent });
      await routeRelease(page, manifest);
      await page.click('#update-check-btn');
      if (pill) {
        await page.locator('#update-modal').waitFor();
        await h.waitForText(page, '#update-pill', pill);
      } else {
        await h.waitForText(page, '#toast', `已是最新版 v${VERSION}`);
        assert.equal(await page.getAttribute('#toast', 'class'), 'toast', system + ': shown as an error');
        assert.equal(await page.isVisible('#update-pill'), false, system);
        assert.equal(await page.isVisible('#update-modal'), false, system);
      }
      assert.equal(JSON.parse(await page.evaluate(() => window.__norvaneUpdateDiag())).status, 'parsed', system);
      await page.context().close();
    }
  });

  test('a package without a prefixed digest, or of another version, is not downloaded', async () => {
    const cases = [
      ['a bare digest', releaseOf(['norvane-1.3.0.run'], 'ab'.repeat(32)),
        '发布清单缺少 SHA256 或字节数，无法校验，已退回只提示；请用下载页手动更新。', 'update-progress'],
      ['a package of 1.2.9 in the release of 1.3.0', releaseOf(['norvane-1.2.9.run']),
        '清单里的安装包是 v1.2.9，与最新版本 v1.3.0 不一致，已停用自动安装（否则会装回旧版并反复提示更新）；请用下载页手动更新。',
        'update-progress is-error']
    ];
    for (const [what, doc, line, className] of cases) {
      const page = await dialogFor(LINUX_AGENT, doc);
      await h.waitForText(page, '#update-progress', line);
      await h.eventually(async () => {
        assert.equal(await page.getAttribute('#update-progress', 'class'), className, what);
        assert.equal(await page.isEnabled('#update-download-package'), false, what);
        assert.equal(await page.isEnabled('#update-download'), true, what + ': 打开下载页');
      });
      await page.context().close();
    }
  });

  // 300 characters, counted as the reader counts them: a character outside
  // the Basic Multilingual Plane is one, and a cut never halves it.
  test('release notes are cut to 300 characters, not UTF-16 units', async () => {
    const cases = [
      ['CJK Extension B', '\u{20000}'.repeat(301), '\u{20000}'.repeat(300)],
      ['an emoji on the border', 'a'.repeat(299) + '😀😀', 'a'.repeat(299) + '😀'],
      ['short notes', '修复打印😀', '修复打印😀']
    ];
    const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD);
    for (const [what, body, notes] of cases) {
      await page.unroute(RELEASE_PATTERN);
      await routeRelease(page, Object.assign(releaseOf(['norvane-1.3.0.run']), { body }));
      await page.click('#update-check-btn');
      await page.locator('#update-modal').waitFor();
      await h.waitForText(page, '#update-notes', notes);
      assert.equal(await page.getAttribute('#update-pill', 'title'), notes + '；点击查看手动更新步骤（不会自动下载或安装）', what);
      await page.click('#update-later');
      await page.locator('#update-modal').waitFor({ state: 'hidden' });
    }
    await page.context().close();
  });

  // The first entry checks silently after its delay and stores the time; a
  // second entry within the interval sends nothing, while the button still
  // asks at once.
  test('no second silent check within the interval; an explicit check always asks', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD);
    const asked = [];
    page.context().on('request', (request) => {
      if (RELEASE_PATTERN.test(request.url())) asked.push(request);
    });
    await page.waitForFunction(() => /^\d+$/.test(window.localStorage.getItem('norvane.update.lastCheckAt') || ''));
    assert.equal(asked.length, 1, 'the first silent check');

    // The second entry runs on a clock of the test's: past the silent
    // check's delay at once, however slowly the machine goes.
    const again = await page.context().newPage();
    await again.clock.install();
    await again.goto(server.baseUrl);
    await h.waitForText(again, '#user-chip', 'root · 管理员');
    // The version answer is where the page decides on a silent check.
    await h.waitForRequestsDone(again);
    await again.clock.runFor(SILENT_CHECK_DELAY_MS);
    await h.waitForRequestsDone(again);
    assert.equal(asked.length, 1, 'a second silent check within the interval');
    await again.click('#update-check-btn');
    await h.waitForText(again, '#toast', '检查更新失败：返回数据格式不合法');
    assert.equal(asked.length, 2, 'the explicit check');
    await page.context().close();
  });
});
