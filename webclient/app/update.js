// The update notice.
//
// The server's signed manifest wins; otherwise the page asks the update
// server's release document itself (the server has no TLS of its own). The
// silent check at entry runs at most once per interval, after a delay and
// with a time limit, and its failures look exactly like "no new version".
// Downloading and installing are for administrators; Linux counts as the
// Windows case (both take an installer package and hand over to it), with
// its own package: Windows takes an ".exe", Linux a ".run", each else a
// ".zip"; other systems a ".dmg".

collect([
  'update-modal', 'update-title', 'update-version', 'update-notes', 'update-steps', 'update-progress',
  'update-install-result', 'update-later', 'update-download', 'update-download-package', 'update-install'
]);

var UPDATE_DELAY_MS = 4000;
var UPDATE_TIMEOUT_MS = 3000;
var UPDATE_LAST_KEY = 'norvane.update.lastCheckAt';
var UPDATE_DEFAULT_INTERVAL_HOURS = 24;
var UPDATE_POLL_MS = 800;
var UPDATE_NOTES_MAX = 300;
var UPDATE_MS_PER_HOUR = 3600000;
var UPDATE_MAC_BUTTON_MS = 3000;
var UPDATE_RAW_PREVIEW = 120;
var UPDATE_MANUAL_HINT = '（可用下载页手动更新）';
var PILL_HINT = '点击查看手动更新步骤（不会自动下载或安装）';
var SHA256_DIGEST = /^sha256:[0-9a-fA-F]{64}$/;
var ASSET_VERSION_IN_NAME = /-(\d+\.\d+\.\d+)(?=-|\.|$)/;

var updateTransport = function (url, init) { return fetch(url, init); };

function userAgent() { return navigator.userAgent || ''; }
function isMacAgent() { return /Macintosh|Mac OS X/.test(userAgent()); }
function isWindowsAgent() { return /Windows/.test(userAgent()); }
// Windows, and Linux by the same rules (an installer package and a hand-over).
function isInstallerPlatform() { return /Windows/.test(userAgent()) || (/Linux/.test(userAgent()) && !/Android/.test(userAgent())); }
function isHttpUrl(text) { return /^https?:\/\//i.test(String(text || '')); }

function normalizeVersion(text) {
  var v = String(text === undefined || text === null ? '' : text).trim().replace(/^[vV]/, '');
  return /^\d+(\.\d+)*$/.test(v) ? v : '';
}

function compareVersion(a, b) {
  var x = normalizeVersion(a);
  var y = normalizeVersion(b);
  if (!x || !y) return 0;
  var p = x.split('.');
  var q = y.split('.');
  for (var i = 0; i < Math.max(p.length, q.length); i++) {
    var m = Number(p[i] || 0);
    var n = Number(q[i] || 0);
    if (m !== n) return m > n ? 1 : -1;
  }
  return 0;
}

function parseAssets(list) {
  if (!Array.isArray(list)) return [];
  var out = [];
  list.forEach(function (item) {
    if (!item || typeof item !== 'object') return;
    var link = item.browser_download_url || item.download_url;
    if (typeof link !== 'string' || !/^https:\/\//i.test(link)) return;
    var digest = item.digest || item.sha256;
    var sha = typeof digest === 'string' && SHA256_DIGEST.test(digest) ? digest.slice(7).toLowerCase() : '';
    var size = typeof item.size === 'number' && isFinite(item.size) && item.size > 0 ? item.size : 0;
    out.push({ name: asText(item.name), url: link, size: size, sha256: sha, version: normalizeVersion(item.version) });
  });
  return out;
}

function platformKey() {
  if (isWindowsAgent()) return 'windows';
  if (isMacAgent()) return 'macos';
  if (isInstallerPlatform()) return 'linux';
  return '';
}

function parseRelease(doc) {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return null;
  if (doc.manifest_version === 2 && doc.platforms && typeof doc.platforms === 'object') {
    var section = doc.platforms[platformKey()];
    if (!section || typeof section !== 'object') return { version: '', url: '', notes: '', assets: [] };
    var version = normalizeVersion(section.version);
    if (!version) return null;
    var notesUrl = typeof section.notes_url === 'string' && /^https:\/\//i.test(section.notes_url) ? section.notes_url : '';
    return { version: version, url: notesUrl, notes: '', assets: null };
  }
  var v = normalizeVersion(doc.tag_name || doc.latest || doc.version);
  if (!v) return null;
  var notes = typeof doc.body === 'string' ? doc.body : typeof doc.notes === 'string' ? doc.notes : '';
  return {
    version: v,
    url: isHttpUrl(doc.html_url) ? doc.html_url : '',
    // Characters, not UTF-16 units: a cut never splits a surrogate pair.
    notes: Array.from(notes).slice(0, UPDATE_NOTES_MAX).join(''),
    assets: parseAssets(doc.assets)
  };
}

function pickUpdateAsset(assets) {
  var list = assets || [];
  function ending(suffix) {
    for (var i = 0; i < list.length; i++) {
      if (list[i].name.toLowerCase().slice(-suffix.length) === suffix) return list[i];
    }
    return null;
  }
  if (isWindowsAgent()) return ending('.exe') || ending('.zip');
  if (isInstallerPlatform()) return ending('.run') || ending('.zip');
  return ending('.dmg');
}

function remoteCheck(config) {
  var endpoint = String((config && config.endpoint) || '');
  if (!isHttpUrl(endpoint)) return Promise.resolve({ status: 'disabled', endpoint: endpoint, raw: '', release: null, detail: '' });
  return new Promise(function (resolve) {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    var done = false;
    function finish(result) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      result.endpoint = endpoint;
      resolve(result);
    }
    var timer = setTimeout(function () {
      if (controller) controller.abort();
      finish({ status: 'timeout', raw: '', release: null, detail: '超过 ' + UPDATE_TIMEOUT_MS + ' ms 没有响应' });
    }, UPDATE_TIMEOUT_MS);
    Promise.resolve().then(function () {
      return updateTransport(endpoint, {
        cache: 'no-store',
        headers: { Accept: 'application/vnd.github+json' },
        signal: controller ? controller.signal : undefined
      });
    }).then(function (response) {
      if (!response.ok) throw new Error('HTTP ' + response.status);
      return response.text();
    }).then(function (text) {
      var doc = null;
      try { doc = JSON.parse(text); } catch (e) { doc = null; }
      var release = doc === null ? null : parseRelease(doc);
      var status = release ? 'parsed' : doc !== null ? 'invalid-version' : 'invalid-json';
      finish({ status: status, raw: text, release: release, detail: '' });
    }).catch(function (error) {
      finish({ status: 'unreachable', raw: '', release: null, detail: messageOf(error) });
    });
  });
}

function currentVersion() { return state.version || (state.update && state.update.version) || ''; }

function showPill(version, notes) {
  dom.updatePill.textContent = '有新版本 v' + version;
  dom.updatePill.title = (notes ? notes + '；' : '') + PILL_HINT;
  dom.updatePill.hidden = false;
}

function releaseIsNewer(result) {
  return !!(result && result.status === 'parsed' && result.release && result.release.version &&
    compareVersion(result.release.version, currentVersion()) === 1);
}

function silentCheckAllowed(intervalHours) {
  try {
    var last = Number(window.localStorage.getItem(UPDATE_LAST_KEY));
    if (!last) return true;
    return Date.now() - last >= intervalHours * UPDATE_MS_PER_HOUR;
  } catch (e) {
    return true;
  }
}

function rememberSilentCheck() {
  try { window.localStorage.setItem(UPDATE_LAST_KEY, String(Date.now())); } catch (e) { /* storage is optional */ }
}

function checkUpdate(silent) {
  if (silent === undefined) silent = true;
  return api('GET', '/api/version').then(function (answer) {
    state.update = answer;
    if (answer.update_available === true && answer.latest) {
      showPill(answer.latest, answer.notes);
      if (!silent) openUpdateModal();
      return;
    }
    var check = answer.check || {};
    if (check.enabled !== true) {
      if (!silent) toast('已是最新版 v' + (answer.version || '?'));
      return;
    }
    var interval = check.interval_hours > 0 ? check.interval_hours : UPDATE_DEFAULT_INTERVAL_HOURS;
    if (!silent) {
      return remoteCheck(check).then(function (result) {
        state.updateCheck = result;
        if (!(result.status === 'parsed' && result.release)) {
          toast('检查更新失败：返回数据格式不合法', 'error');
        } else if (!releaseIsNewer(result)) {
          toast('已是最新版 v' + currentVersion());
        } else {
          showPill(result.release.version, result.release.notes);
          openUpdateModal();
        }
      });
    }
    if (!silentCheckAllowed(interval)) return;
    return new Promise(function (resolve) { setTimeout(resolve, UPDATE_DELAY_MS); }).then(function () {
      return remoteCheck(check);
    }).then(function (result) {
      state.updateCheck = result;
      rememberSilentCheck();
      if (releaseIsNewer(result)) showPill(result.release.version, result.release.notes);
    });
  }, function () {
    state.update = null;
    if (!state.updateCheck) dom.updatePill.hidden = true;
    if (!silent) toast('检查更新失败：无法连接服务器', 'error');
  });
}

var updateDialog = { asset: null, assetVersion: '', downloading: false, timer: null, installing: false };

function setUpdateLine(node, text, isError) {
  node.textContent = text;
  node.hidden = !text;
  node.classList.toggle('is-error', !!isError);
}

function stopUpdatePoll() {
  if (updateDialog.timer) clearTimeout(updateDialog.timer);
  updateDialog.timer = null;
}

function updateSteps() {
  if (isInstallerPlatform()) {
    return ['点「下载更新包」把安装包下载到数据目录并校验（只下载，不安装）；也可打开下载页手动下载。',
      '先退出 Norvane，再运行安装包，装到原来的目录覆盖旧版本。',
      '重新打开 Norvane。台账数据在用户数据目录，覆盖安装不会动它。'];
  }
  if (isMacAgent()) {
    return ['点「下载更新包」把 DMG 下载到数据目录并校验（只下载，不安装）；也可打开下载页手动下载。',
      '双击打开 DMG，把 Norvane 拖进「应用程序」，选「替换」覆盖旧版本。',
      '退出并重新打开 Norvane。台账数据在用户数据目录，覆盖安装不会动它。'];
  }
  return ['点「下载更新包」下载并校验，或按下载页说明手动下载对应平台的安装包。',
    '在运行服务的机器上替换旧版本并重启服务；台账数据在服务端数据目录，不会随升级丢失。'];
}

function openUpdateModal() {
  stopUpdatePoll();
  var answer = state.update || {};
  var localWins = answer.update_available === true && !!answer.latest;
  var release = !localWins && state.updateCheck && state.updateCheck.release ? state.updateCheck.release : null;
  var latest = (release && release.version) || answer.latest || '';
  var page = (release && release.url) || answer.download_page || answer.download_url || '';
  state.updateUrl = isHttpUrl(page) ? page : '';
  dom.updateVersion.textContent = '当前版本 v' + (currentVersion() || '?') + (latest ? '，最新版本 v' + latest : '');
  var notes = (release && release.notes) || answer.notes || '';
  dom.updateNotes.textContent = notes;
  dom.updateNotes.hidden = !notes;
  clearChildren(dom.updateSteps);
  updateSteps().forEach(function (text) { dom.updateSteps.appendChild(el('li', '', text)); });
  dom.updateDownload.disabled = !state.updateUrl;

  var assets = release && release.assets ? release.assets : parseAssets(answer.assets);
  var asset = pickUpdateAsset(assets);
  var assetVersion = asset ? asset.version || ((asset.name.match(ASSET_VERSION_IN_NAME) || [])[1] || '') : '';
  var mismatch = !!(asset && assetVersion && latest && assetVersion !== latest);
  updateDialog.asset = mismatch ? null : asset;
  updateDialog.assetVersion = assetVersion || latest;
  var complete = !!(asset && asset.sha256 && asset.size > 0);
  var reason = '';
  var reasonIsError = false;
  if (mismatch) {
    reason = '清单里的安装包是 v' + assetVersion + '，与最新版本 v' + latest +
      ' 不一致，已停用自动安装（否则会装回旧版并反复提示更新）；请用下载页手动更新。';
    reasonIsError = true;
  } else if (isMacShell()) {
    reason = '请在 Norvane 的「检查更新」里完成更新。';
  } else if (!asset) {
    reason = '发布清单里没有当前平台的安装包，请用下载页手动更新。';
  } else if (!complete) {
    reason = '发布清单缺少 SHA256 或字节数，无法校验，已退回只提示；请用下载页手动更新。';
  } else if (!isAdmin()) {
    reason = '只有管理员可以下载更新包，请用下载页手动更新。';
  }
  dom.updateDownloadPackage.disabled = !!reason || updateDialog.downloading;
  setUpdateLine(dom.updateProgress, reason, reasonIsError);
  var installShown = isAdmin() && isInstallerPlatform();
  dom.updateInstall.hidden = !installShown;
  dom.updateInstall.disabled = true;
  setUpdateLine(dom.updateInstallResult, '', false);

  if (installShown && !mismatch) {
    api('GET', '/api/update/download').then(function (status) {
      if (status && status.state === 'done') {
        dom.updateInstall.disabled = false;
        dom.updateDownloadPackage.disabled = true;
        setUpdateLine(dom.updateProgress, '更新包已就绪（已通过 SHA256 + 字节数校验）：' + asText(status.path), false);
      }
    }).catch(noop);
  }
  if (installShown) loadLastInstallResult();
  dom.updateModal.hidden = false;
  openLayer(updateLayer, dom.updateLater);
}

function loadLastInstallResult() {
  api('GET', '/api/update/install-result').then(function (result) {
    if (!result || result.state !== 'done') return;
    var code = Number(result.exit_code);
    var before = result.version_before || '?';
    var after = result.version_after || '?';
    var ok = code === 0 && !!result.version_after && result.version_after !== result.version_before;
    var text = (ok ? '上次安装成功：' : '上次安装未成功：') + '安装器退出码 ' + code + '｜版本 ' + before + ' → ' + after +
      (result.error ? '（' + result.error + '）' : '');
    setUpdateLine(dom.updateInstallResult, text, !ok);
  }).catch(noop);
}

function closeUpdateModal() {
  stopUpdatePoll();
  dom.updateModal.hidden = true;
  closeLayer(updateLayer);
}

var updateLayer = makeLayer(dom.updateModal, closeUpdateModal);

function pollUpdateDownload() {
  updateDialog.timer = setTimeout(function () {
    api('GET', '/api/update/download').then(function (status) {
      if (status.state === 'done') {
        updateDialog.downloading = false;
        updateDialog.timer = null;
        dom.updateInstall.disabled = false;
        setUpdateLine(dom.updateProgress, '已下载并通过 SHA256 + 字节数校验：' + asText(status.path), false);
        toast('更新包已下载并通过校验');
      } else if (status.state === 'failed') {
        updateDialog.downloading = false;
        updateDialog.timer = null;
        dom.updateDownloadPackage.disabled = false;
        setUpdateLine(dom.updateProgress, '下载失败：' + (status.error || '未知原因') + '；已删除残件，可用下载页手动更新。', true);
      } else {
        var text = '正在下载更新包：' + formatBytes(status.received);
        if (status.total > 0) {
          text += ' / ' + formatBytes(status.total) + '（' + Math.floor(status.received * 100 / status.total) + '%）';
        }
        setUpdateLine(dom.updateProgress, text, false);
        pollUpdateDownload();
      }
    }, function (error) {
      updateDialog.downloading = false;
      updateDialog.timer = null;
      dom.updateDownloadPackage.disabled = false;
      setUpdateLine(dom.updateProgress, '无法获取下载进度：' + messageOf(error) + UPDATE_MANUAL_HINT, true);
    });
  }, UPDATE_POLL_MS);
}

function startUpdateDownload(savePath) {
  var asset = updateDialog.asset;
  updateDialog.downloading = true;
  dom.updateDownloadPackage.disabled = true;
  setUpdateLine(dom.updateProgress, '正在准备下载…', false);
  var body = { version: updateDialog.assetVersion, file_name: asset.name, url: asset.url, sha256: asset.sha256, size: asset.size };
  if (savePath) body.save_path = savePath;
  api('POST', '/api/update/download', body).then(pollUpdateDownload, function (error) {
    updateDialog.downloading = false;
    dom.updateDownloadPackage.disabled = false;
    setUpdateLine(dom.updateProgress, '下载未开始：' + messageOf(error) + UPDATE_MANUAL_HINT, true);
  });
}

function downloadUpdatePackage() {
  var asset = updateDialog.asset;
  if (!asset || !asset.sha256 || !(asset.size > 0) || updateDialog.downloading) return;
  if (isSavingShell()) {
    var name = /\.[A-Za-z0-9]+$/.test(asset.name) ? asset.name : 'Norvane-' + updateDialog.assetVersion + '.dmg';
    window.__norvanePathPicked = function (path) {
      window.__norvanePathPicked = null;
      if (path) startUpdateDownload(path);
    };
    sendToShell('pickSavePath', { filename: name, title: '保存更新包' });
    return;
  }
  startUpdateDownload('');
}

function installUpdate() {
  if (updateDialog.installing) return;
  if (isMacShell()) {
    dom.updateInstall.disabled = true;
    if (!sendToShell('checkForUpdates', {})) setUpdateLine(dom.updateProgress, '当前环境不支持自动检查更新', true);
    setTimeout(function () { dom.updateInstall.disabled = false; }, UPDATE_MAC_BUTTON_MS);
    return;
  }
  updateDialog.installing = true;
  dom.updateInstall.disabled = true;
  setUpdateLine(dom.updateProgress, '正在启动安装程序，服务即将停止…', false);
  api('POST', '/api/update/install', {}).then(function () {
    setUpdateLine(dom.updateProgress, '安装程序已启动：服务正在停止，装完会自动打开新版本。', false);
  }, function (error) {
    updateDialog.installing = false;
    dom.updateInstall.disabled = false;
    setUpdateLine(dom.updateProgress, '安装未启动：' + messageOf(error), true);
  });
}

function openUpdatePage() {
  if (!state.updateUrl) {
    toast('未配置下载页地址', 'error');
    return;
  }
  if (!sendToShell('openExternal', { url: state.updateUrl })) window.open(state.updateUrl, '_blank', 'noopener');
  closeUpdateModal();
}

function checkUpdateButton() {
  if (isMacShell()) {
    if (!sendToShell('checkForUpdates', {})) toast('当前环境不支持自动检查更新', 'error');
    return;
  }
  checkUpdate(false);
}

// ---- Diagnostics ----

window.__norvaneUpdateState = function () {
  return { version: currentVersion(), pill: dom.updatePill.hidden ? '' : dom.updatePill.textContent, check: state.updateCheck };
};

window.__norvaneUpdateReplay = function (text) {
  var bytes = new TextEncoder().encode(String(text)).length;
  var doc = null;
  try { doc = JSON.parse(text); } catch (e) { doc = null; }
  var release = parseRelease(doc);
  if (!release) return JSON.stringify({ ok: false, reason: 'parse', bytes: bytes });
  state.updateCheck = { status: 'parsed', endpoint: '(fixture)', raw: String(text), release: release, detail: '' };
  var newer = releaseIsNewer(state.updateCheck);
  if (newer) showPill(release.version, release.notes);
  return JSON.stringify({
    ok: newer, current: currentVersion(), latest: release.version, url: release.url, bytes: bytes,
    pill: dom.updatePill.hidden ? '' : dom.updatePill.textContent
  });
};

window.__norvaneUpdateDiag = function () {
  var last;
  try { last = window.localStorage.getItem(UPDATE_LAST_KEY) || 'unavailable'; } catch (e) { last = 'unavailable'; }
  var answer = state.update || {};
  return JSON.stringify({
    user: state.user ? state.user.user_name || '' : '',
    version: currentVersion(),
    manifest: answer.manifest ? 'loaded' : 'missing',
    check_config: answer.check || null,
    last_check_at: last,
    status: state.updateCheck ? state.updateCheck.status : ''
  });
};

var SELFTEST_CASES = [
  { name: 'timeout', expected: 'timeout', transport: function () { return new Promise(noop); } },
  { name: 'dns', expected: 'unreachable', transport: function () { return Promise.reject(new TypeError('Failed to fetch')); } },
  { name: 'invalid-json', expected: 'invalid-json',
    transport: function () { return Promise.resolve(new Response('<html><body>502 Bad Gateway</body></html>', { status: 200 })); } },
  { name: 'invalid-version', expected: 'invalid-version',
    transport: function () { return Promise.resolve(new Response('{"tag_name":"latest-build"}', { status: 200 })); } },
  { name: 'control', expected: 'parsed',
    transport: function () { return Promise.resolve(new Response('{"tag_name":"v9.9.9"}', { status: 200 })); } }
];

function selftestCase(testCase) {
  var started = Date.now();
  var realTransport = updateTransport;
  var pillBefore = dom.updatePill.hidden;
  updateTransport = testCase.transport;
  return remoteCheck({ endpoint: 'https://selftest.invalid/release' }).then(function (result) {
    updateTransport = realTransport;
    var failures = [];
    var pill = !!(result.status === 'parsed' && result.release && compareVersion(result.release.version, '0.1.0') === 1);
    if (result.status !== testCase.expected) failures.push('status=' + result.status);
    if (testCase.expected !== 'parsed' && !dom.updatePill.hidden && pillBefore) failures.push('显示了更新提示');
    if (testCase.expected === 'parsed') {
      if (!result.release || result.release.version !== '9.9.9') failures.push('version=' + (result.release ? result.release.version : ''));
      else if (!pill) failures.push('比较方向不对');
    }
    return { case: testCase.name, expected: testCase.expected, actual: result.status, raw: (result.raw || '').slice(0, UPDATE_RAW_PREVIEW),
      detail: result.detail || '', pill: pill, ms: Date.now() - started, ok: failures.length === 0, failures: failures };
  }, function () {
    updateTransport = realTransport;
    return { case: testCase.name, expected: testCase.expected, actual: 'threw', raw: '', detail: '', pill: false,
      ms: Date.now() - started, ok: false, failures: ['抛异常'] };
  });
}

window.__norvaneUpdateSelftestRun = function () {
  var outcomes = [];
  window.__norvaneUpdateSelftestResult = null;
  SELFTEST_CASES.reduce(function (chain, testCase) {
    return chain.then(function () { return selftestCase(testCase); }).then(function (o) { outcomes.push(o); });
  }, Promise.resolve()).catch(function (error) {
    outcomes.push({ case: 'selftest', expected: '', actual: 'threw', raw: '', detail: messageOf(error), pill: false,
      ms: 0, ok: false, failures: ['自检抛异常'] });
  }).then(function () { window.__norvaneUpdateSelftestResult = outcomes; });
  return 'started';
};

window.norvane = window.norvane || {};
window.norvane.checkUpdate = function () { return checkUpdate(false); };

later.silentUpdateCheck = function () { checkUpdate(true); };
later.checkUpdate = checkUpdateButton;
overlayClosers.push(closeUpdateModal);
dom.updateLater.addEventListener('click', closeUpdateModal);
dom.updateDownload.addEventListener('click', openUpdatePage);
dom.updateDownloadPackage.addEventListener('click', downloadUpdatePackage);
dom.updateInstall.addEventListener('click', installUpdate);
dom.updatePill.addEventListener('click', openUpdateModal);
