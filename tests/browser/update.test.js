// The update notice in a real browser against the real server: the pill and
// the dialog from a routed release document, the download through the
// server (a fake curl serves the package) with its progress line, the
// install request (refused by a portable copy), the last install's result
// line, the five cases of the self-check and an older release. Every
// request that is not for the test server is answered by a routed fixture
// or refused; nothing leaves this machine.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const skip = !h.serverAvailable() && 'norvane-server is not built: ' + h.SERVER;
const ROOT_PASSWORD = 'Root-pass-2024';
const USER_PASSWORD = 'User-pass-2024';
// The release document the page checks: the server's built-in endpoint.
const RELEASE_PATTERN = /\/norvane\/updates\/stable\/manifest\.json$/;
const PACKAGE_URL = 'https://github.com/norvane/norvane/releases/download/v1.3.0/norvane-1.3.0.run';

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
    await h.waitForText(page, '#update-version', '当前版本 v1.2.6，最新版本 v1.3.0');
    assert.equal(await page.textContent('#update-notes'), '修复打印\n新增更新提示');
    assert.equal(await page.locator('#update-steps li').count(), 3);
    assert.equal(await page.isEnabled('#update-download'), true);
    assert.equal(await page.isVisible('#update-install'), true);
    assert.equal(await page.isEnabled('#update-install'), false);

    await page.click('#update-download-package');
    const saved = path.join(server.dataDir, 'updates', 'norvane-1.3.0.run');
    await h.waitForText(page, '#update-progress', '已下载并通过 SHA256 + 字节数校验：' + saved);
    await h.waitForText(page, '#toast', '更新包已下载并通过校验');
    assert.equal(await page.isEnabled('#update-install'), true);
    assert.equal(await page.isEnabled('#update-download-package'), false);
    assert.deepEqual(fs.readFileSync(saved), pkg);

    // A portable copy does not install: the server's refusal is shown.
    await page.click('#update-install');
    await h.waitForText(page, '#update-progress', '安装未启动：绿色版不提供自动安装：请退出后手动替换程序目录。');
    assert.equal(await page.getAttribute('#update-progress', 'class'), 'update-progress is-error');

    // Reopened, the dialog finds the verified package and the last result.
    fs.writeFileSync(path.join(server.dataDir, 'updates', 'install-result.json'), JSON.stringify({
      error: '', exit_code: 0, finished_at: '2026-01-02T03:04:05Z', installed_server: '/opt/norvane/norvane-server',
      setup: saved, version_after: '1.3.0', version_before: '1.2.6'
    }));
    await page.keyboard.press('Escape');
    await page.locator('#update-modal').waitFor({ state: 'hidden' });
    await page.click('#update-pill');
    await h.waitForText(page, '#update-progress', '更新包已就绪（已通过 SHA256 + 字节数校验）：' + saved);
    await h.waitForText(page, '#update-install-result', '上次安装成功：安装器退出码 0｜版本 1.2.6 → 1.3.0');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a plain user sees why there is no download; an older release is no update', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, '青岚物业', USER_PASSWORD);
    await routeRelease(page, release('v1.3.0', pkg));
    await page.click('#update-check-btn');
    await page.locator('#update-modal').waitFor();
    await h.waitForText(page, '#update-progress', '只有管理员可以下载更新包，请用下载页手动更新。');
    assert.equal(await page.isEnabled('#update-download-package'), false);
    assert.equal(await page.isVisible('#update-install'), false);
    await page.click('#update-later');

    await page.unroute(RELEASE_PATTERN);
    await routeRelease(page, release('v1.2.5', pkg));
    await page.click('#update-check-btn');
    await h.waitForText(page, '#toast', '已是最新版 v1.2.6');
    await page.context().close();
  });

  test('the self-check gives each of its five cases the expected status', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, 'root', ROOT_PASSWORD);
    assert.equal(await page.evaluate(() => window.__norvaneUpdateSelftestRun()), 'started');
    await page.waitForFunction(() => Array.isArray(window.__norvaneUpdateSelftestResult), null, { timeout: 20000 });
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
    assert.deepEqual(replay, { ok: true, current: '1.2.6', latest: '1.3.0', url: '', bytes: 21, pill: '有新版本 v1.3.0' });
    await page.context().close();
  });
});
