/*
 * The Norvane web client script.
 *
 * One immediately invoked function in strict mode, in the plain function
 * style with fetch and promise chains, no library. It finds every element it
 * needs by id when it loads and keeps the page's data in the one record
 * `state`. The page is served under a content security policy without inline
 * style or script: the DOM is built with createElement and textContent (never
 * markup holding data), and geometry the script computes is set through
 * style.setProperty.
 *
 * Sections, in order:
 *   1. Elements, state and the entry points of later sections
 *   2. DOM helpers and the toast
 *   3. Desktop shell bridge
 *   4. API client and session failures
 *   5. Status bar
 *   6. Start-up, sign-in and view switching
 *   7. Password dialog and visibility toggles
 *   8. Print-font coverage
 *   9. Ledger view
 *  10. Card sheets and printing
 *  11. Accounts, print settings and maintenance view
 *  12. Update notice
 *  13. Event wiring
 *  14. Start
 * Later sections plug in through `views` and `later` below.
 */
(function () {
  'use strict';

  // ===========================================================================
  // 1. Elements, state and the entry points of later sections
  // ===========================================================================

  // Elements by camel-cased id: dom.pageTitle is the element "page-title".
  var dom = {};

  function collect(ids) {
    ids.forEach(function (id) {
      var key = id.replace(/-([a-z0-9])/g, function (match, c) { return c.toUpperCase(); });
      dom[key] = document.getElementById(id);
    });
  }

  collect([
    // frame
    'app', 'nav', 'nav-users', 'health', 'page-title', 'page-sub',
    'update-pill', 'update-check-btn', 'version-pill', 'user-chip', 'logout',
    'view-devices', 'view-users', 'view-print',
    'statusbar', 'status-user', 'status-mode', 'status-count', 'status-version',
    'status-schema', 'status-datadir', 'status-error', 'status-retry',
    'login', 'login-form', 'login-user', 'login-password', 'login-error',
    'toast',
    // password dialog
    'password-modal', 'password-form', 'password-title', 'password-hint',
    'old-password-row', 'old-password', 'new-password', 'new-password-2',
    'password-error', 'password-cancel',
    // ledger view
    'filters', 'keyword', 'field', 'name', 'location', 'reset',
    'template-btn', 'import-btn', 'import-file', 'export-btn', 'goto-print',
    'dedupe-btn', 'add', 'rows', 'empty', 'pager-total', 'page-label', 'prev', 'next',
    'scrim', 'drawer', 'drawer-title', 'drawer-close', 'device-form', 'device-id',
    'dev-name', 'dev-location', 'dev-range', 'dev-phone', 'form-error',
    'drawer-cancel', 'drawer-save',
    'modal', 'modal-title', 'modal-text', 'cancel-delete', 'confirm-delete',
    'discard-modal', 'discard-keep', 'discard-confirm',
    // print view
    'print-scope', 'print-layout', 'print-back', 'print-export', 'print-print',
    'print-hint', 'print-font-warning', 'print-stage', 'print-empty', 'print-error', 'print-error-text',
    'print-retry'
  ]);

  var PAGE_SIZE = 20;
  var TOAST_MS = 2600;
  var DEFAULT_COMPANY_NAME_MAX_WIDTH = 13;
  var DOWNLOAD_URL_REVOKE_MS = 1000;
  // Bytes per String.fromCharCode call when building Base64 for the shell.
  var BASE64_SLICE = 0x8000;

  var state = {
    page: 0,
    total: 0,
    totalAll: 0,
    items: [],
    filters: { keyword: '', field: '', name: '', location: '' },
    editingId: null,
    editingVersion: 0,
    pendingDeleteId: null,
    pendingDeleteVersion: 0,
    user: null,
    version: '',
    schemaVersion: '',
    dataDir: '',
    fontRanges: null,
    view: 'devices',
    users: [],
    backups: [],
    editingUser: null,
    resetUser: null,
    forcedPassword: false,
    printItems: [],
    printTruncated: false,
    printBusy: false,
    companyName: '',
    companyNamePrint: '',
    companyNameMaxWidth: DEFAULT_COMPANY_NAME_MAX_WIDTH,
    update: null,
    updateCheck: null,
    updateUrl: ''
  };

  function noop() {}

  // The three views: their section, titles, and what opening them runs. The
  // accounts and print sections set `enter` when they join.
  var views = {
    devices: { section: dom.viewDevices, title: '设备台账', sub: '维护设备名称、位置、控制范围与维护电话', enter: noop },
    users: { section: dom.viewUsers, title: '用户管理', sub: '账号维护与数据备份恢复', enter: noop },
    print: { section: dom.viewPrint, title: '卡片打印', sub: 'A4 版式预览、导出 PDF 与直接打印', enter: noop }
  };

  // Entry points that later sections replace; until then they do nothing.
  var later = {
    // After the bootstrap answer: the company-name field, logo preview and
    // logo time of the settings view.
    applySettings: noop,
    // The update notice: the silent check at entry and the top-bar button.
    silentUpdateCheck: noop,
    checkUpdate: noop
  };

  // Everything that must not stay above the sign-in overlay when a session
  // ends; later dialogs add their close functions.
  var overlayClosers = [];

  // ===========================================================================
  // 2. DOM helpers and the toast
  // ===========================================================================

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clearChildren(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function asText(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function asCount(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  function messageOf(error) {
    if (error && error.message) return String(error.message);
    return asText(error);
  }

  function showError(node, message) {
    node.textContent = message;
    node.hidden = false;
  }

  function hideError(node) {
    node.textContent = '';
    node.hidden = true;
  }

  var toastTimer = null;

  function toast(message, kind) {
    dom.toast.textContent = asText(message);
    dom.toast.classList.toggle('is-error', kind === 'error');
    dom.toast.hidden = false;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      toastTimer = null;
      dom.toast.hidden = true;
    }, TOAST_MS);
  }

  // ---- Drawer and dialogs ----
  //
  // The drawer and every dialog behave alike while open: the rest of the
  // page is inert (out of reach of the keyboard, the pointer and assistive
  // technology), Tab and Shift+Tab cycle through the layer's own controls,
  // Escape asks the layer to close as its cancel button does (a forced
  // dialog ignores it), and closing gives focus back to the control that
  // opened it. Layers stack: one opened over another holds the page until
  // it closes. The toast stays live above them all.

  var layers = [];

  // node: the layer's element; dismiss: what Escape does (its cancel
  // button's action); parts: further top-level elements that stay live with
  // it, such as the drawer's scrim.
  function makeLayer(node, dismiss, parts) {
    return { node: node, dismiss: dismiss, parts: [node].concat(parts || []), opener: null };
  }

  function topLayer() {
    return layers.length > 0 ? layers[layers.length - 1] : null;
  }

  function isShown(node) {
    return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
  }

  function focusableIn(node) {
    var candidates = node.querySelectorAll('button, input, select, textarea, a[href], [tabindex]');
    return Array.prototype.filter.call(candidates, function (item) {
      return !item.disabled && item.tabIndex >= 0 && isShown(item);
    });
  }

  function applyInert() {
    var top = topLayer();
    Array.prototype.forEach.call(document.body.children, function (part) {
      if (part === dom.toast || part.tagName === 'SCRIPT') return;
      part.toggleAttribute('inert', !!top && top.parts.indexOf(part) < 0);
    });
  }

  // Shows nothing itself: the caller has made the layer visible and names
  // the control to focus first. Opening a layer that is already open keeps
  // its opener and brings it to the top.
  function openLayer(layer, first) {
    var at = layers.indexOf(layer);
    if (at >= 0) {
      layers.splice(at, 1);
    } else {
      var active = document.activeElement;
      layer.opener = active && active !== document.body && !layer.node.contains(active) ? active : null;
    }
    layers.push(layer);
    applyInert();
    if (first) first.focus();
  }

  // Called by the layer's own close function after hiding it; a layer that
  // is not open is left alone, so close functions may run at any time.
  function closeLayer(layer) {
    var at = layers.indexOf(layer);
    if (at < 0) return;
    var wasTop = at === layers.length - 1;
    layers.splice(at, 1);
    applyInert();
    var opener = layer.opener;
    layer.opener = null;
    if (!wasTop) return;
    if (opener && opener.isConnected && !opener.disabled && isShown(opener)) {
      opener.focus();
      return;
    }
    var below = topLayer();
    var controls = below ? focusableIn(below.node) : [];
    if (controls.length > 0) controls[0].focus();
  }

  // Tab and Shift+Tab move through the top layer's controls in page order
  // and wrap at either end; focus found outside the layer is brought in.
  function cycleFocus(layer, event) {
    var controls = focusableIn(layer.node);
    event.preventDefault();
    if (controls.length === 0) return;
    var at = controls.indexOf(document.activeElement);
    var step = event.shiftKey ? -1 : 1;
    var next = at < 0 ? (event.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
    controls[next].focus();
  }

  function onLayerKey(event) {
    var top = topLayer();
    // A key that an input method is composing with belongs to it.
    if (!top || event.isComposing) return;
    if (event.key === 'Tab') {
      cycleFocus(top, event);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      top.dismiss();
    }
  }

  // ===========================================================================
  // 3. Desktop shell bridge
  // ===========================================================================

  function webView2() {
    var chrome = window.chrome;
    if (chrome && chrome.webview && typeof chrome.webview.postMessage === 'function') return chrome.webview;
    return null;
  }

  function webkitHandler() {
    var webkit = window.webkit;
    if (webkit && webkit.messageHandlers && webkit.messageHandlers.norvane) return webkit.messageHandlers.norvane;
    return null;
  }

  function hasNativeBridge() {
    return webView2() !== null || webkitHandler() !== null;
  }

  function isMacShell() {
    return /Macintosh|Mac OS X/i.test(navigator.userAgent || '') && hasNativeBridge();
  }

  // A shell that saves files itself: a WebKit message handler and no
  // WebView2 bridge, announced by the shell's own flag.
  function isSavingShell() {
    return window.__norvaneShell === true && webkitHandler() !== null && webView2() === null;
  }

  function sendToShell(action, payload) {
    var message = payload || {};
    message.action = action;
    var bridge = webView2();
    if (bridge) {
      bridge.postMessage(message);
      return true;
    }
    var handler = webkitHandler();
    if (handler) {
      handler.postMessage(message);
      return true;
    }
    return false;
  }

  window.__norvaneNotify = function (kind, message) {
    toast(message, kind === 'error' ? 'error' : undefined);
  };

  // ===========================================================================
  // 4. API client and session failures
  // ===========================================================================

  // An answer text as data: empty -> null, not JSON -> {message: text}.
  function parseAnswer(text) {
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return { message: text };
    }
  }

  function answerError(data, status, fallback) {
    var message = data && data.message ? String(data.message) : fallback;
    var error = new Error(message);
    error.code = data && data.error ? data.error : undefined;
    error.status = status;
    return error;
  }

  var UNREACHABLE = '无法连接本地服务';

  var STATUS_NOT_MODIFIED = 304;

  // Every request of the page to its server: JSON calls, uploads and
  // workbook downloads alike, so that all answers meet one contract.
  // Resolves with the parsed answer (null for an empty body); rejects with
  // an Error carrying `status` and `code` for an answer outside 2xx, or,
  // when the server cannot be reached, with the error UNREACHABLE whose
  // `cause` is fetch's own (English, browser-made) error, kept for the
  // console but never shown. A Blob `body` (a workbook or an image) is sent
  // as it is, typed by its own type; any other body as JSON. `options`, all
  // optional:
  //   kept      for a GET whose route tags its answers, { tag, data } of the
  //             last answer: the request carries the tag, an unchanged
  //             answer (304) resolves with that same data object unparsed,
  //             and a new one replaces both;
  //   blob      resolve with the answer's bytes as a Blob (a download);
  //   fallback  the message of a refusal whose answer names none.
  // Whatever the caller does with a refusal, the page first learns what it
  // says about the signed-in account (noticeAccountChange).
  function api(method, url, body, options) {
    var opts = options || {};
    var kept = opts.kept;
    var headers = { 'Accept': 'application/json', 'X-Requested-With': 'Norvane' };
    var init = { method: method, headers: headers, credentials: 'same-origin' };
    if (body instanceof Blob) {
      headers['Content-Type'] = body.type || 'application/octet-stream';
      init.body = body;
    } else if (body !== undefined && body !== null) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (kept && kept.tag) {
      headers['If-None-Match'] = kept.tag;
      init.cache = 'no-store';
    }
    return fetch(url, init).then(function (response) {
      if (kept && kept.tag && response.status === STATUS_NOT_MODIFIED) {
        setStatusOk();
        return kept.data;
      }
      var ok = response.status >= 200 && response.status <= 299;
      if (ok && opts.blob) {
        return response.blob().then(function (blob) {
          setStatusOk();
          return blob;
        });
      }
      return response.text().then(function (text) {
        var data = parseAnswer(text);
        if (!ok) {
          var error = answerError(data, response.status, opts.fallback || '请求失败（' + response.status + '）');
          if (response.status >= 500) setStatusError(error.message);
          noticeAccountChange(error);
          throw error;
        }
        setStatusOk();
        if (kept) {
          kept.tag = response.headers.get('ETag') || '';
          kept.data = data;
        }
        return data;
      });
    }, function (error) {
      setStatusError(UNREACHABLE);
      var unreachable = new Error(UNREACHABLE, { cause: error });
      unreachable.code = 'unreachable';
      throw unreachable;
    });
  }

  // A refusal that speaks of the signed-in account, whichever request met
  // it. A session that ended shows the sign-in at once (callers that also
  // ask handleAuthFailure find it shown). A refusal for want of the
  // administrator role while the page still shows one means the role was
  // taken away meanwhile: the page reloads who is signed in. Before a
  // session exists (start-up, the sign-in form) nothing happens here.
  function noticeAccountChange(error) {
    if (!state.user) return;
    if (error.status === 401 && error.code === 'unauthorized') {
      if (dom.login.hidden) showLogin();
    } else if (error.status === 403 && error.code === 'forbidden' && isAdmin()) {
      refreshIdentity();
    }
  }

  // Expired session -> sign-in; forced password change -> its dialog. A
  // wrong current password in the password dialog is also a 401, with the
  // code "invalid_credentials", while the session is still valid: that one
  // stays with the caller, which shows it in the dialog.
  function handleAuthFailure(error) {
    if (!error) return false;
    if (error.status === 401 && error.code === 'unauthorized') {
      showLogin();
      return true;
    }
    if (error.status === 403 && error.code === 'must_change_password') {
      openPasswordModal(true);
      return true;
    }
    return false;
  }

  // The usual failure path: session failures first, else an error toast.
  function failWithToast(error) {
    if (!handleAuthFailure(error)) toast(messageOf(error), 'error');
  }

  // Forms whose request is still out.
  var busyForms = [];

  // One request at a time per form; every form that sends something on
  // submit runs its sending through here. `send` starts the request and
  // returns a promise that settles once everything that follows the answer
  // is done (a follow-up request included). Until then the form's submit
  // buttons are disabled and any further submit of the form (a double
  // click, a repeated Enter) is dropped: a repeated sign-in would count
  // twice towards the account's lock-out, a repeated save would send a
  // stale version. The buttons are enabled again however the promise
  // settles; its outcome is passed on. Returns null for a dropped submit.
  function submitOnce(form, send) {
    if (busyForms.indexOf(form) >= 0) return null;
    var buttons = Array.prototype.slice.call(form.querySelectorAll('button[type=submit]'));
    busyForms.push(form);
    buttons.forEach(function (button) { button.disabled = true; });
    function release() {
      busyForms.splice(busyForms.indexOf(form), 1);
      buttons.forEach(function (button) { button.disabled = false; });
    }
    var sending;
    try {
      sending = Promise.resolve(send());
    } catch (error) {
      sending = Promise.reject(error);
    }
    return sending.then(function (value) {
      release();
      return value;
    }, function (error) {
      release();
      throw error;
    });
  }

  // ===========================================================================
  // 5. Status bar
  // ===========================================================================

  var DASH = '—';

  function hasAnyFilter() {
    var f = state.filters;
    return !!(f.keyword || f.field || f.name || f.location);
  }

  function updateStatusIdentity() {
    var user = state.user;
    if (!user) return;
    dom.statusUser.textContent = user.display_name || user.user_name || '';
    dom.statusMode.textContent = hasNativeBridge() ? '单机版' : '网络版';
    dom.statusVersion.textContent = 'v' + (state.version || DASH);
    dom.statusSchema.textContent = 'schema ' + (state.schemaVersion || DASH);
    dom.statusDatadir.textContent = state.dataDir || DASH;
    dom.statusDatadir.title = '打开数据目录：' + (state.dataDir || DASH);
  }

  function updateStatusCount() {
    dom.statusCount.textContent = hasAnyFilter()
      ? '筛选后 ' + state.total + ' 条 / 共 ' + state.totalAll + ' 条'
      : '共 ' + state.total + ' 条';
  }

  // The sidebar's health line says what the status bar says: never "服务正常"
  // while the bar reports the service unreachable or failing.
  function updateHealth() {
    var failing = dom.statusbar.classList.contains('is-error');
    dom.health.classList.toggle('is-error', failing);
    dom.health.textContent = failing ? '服务连接异常' : '服务正常 · schema ' + state.schemaVersion;
  }

  function setStatusError(message) {
    dom.statusbar.classList.add('is-error');
    dom.statusError.textContent = '服务连接异常：' + (message || '请检查本地服务是否仍在运行');
    dom.statusError.hidden = false;
    dom.statusRetry.hidden = false;
    dom.statusCount.textContent = DASH;
    dom.statusVersion.textContent = DASH;
    dom.statusSchema.textContent = DASH;
    dom.statusDatadir.textContent = DASH;
    updateHealth();
  }

  function setStatusOk() {
    if (!dom.statusbar.classList.contains('is-error')) return;
    dom.statusbar.classList.remove('is-error');
    hideError(dom.statusError);
    dom.statusRetry.hidden = true;
    updateStatusIdentity();
    updateStatusCount();
    updateHealth();
  }

  function retryAfterError() {
    loadBootstrap().then(function () {
      if (state.forcedPassword) return null;
      return state.view === 'print' ? views.print.enter() : load();
    }).catch(function (error) {
      if (!handleAuthFailure(error)) setStatusError(messageOf(error));
    });
  }

  function openDataDir() {
    var path = state.dataDir;
    if (!path) return;
    if (sendToShell('openDataDir', { path: path })) return;
    var clipboard = navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== 'function') {
      toast('数据目录：' + path);
      return;
    }
    clipboard.writeText(path).then(function () {
      toast('数据目录路径已复制：' + path);
    }, function () {
      toast('数据目录：' + path);
    });
  }

  // ===========================================================================
  // 6. Start-up, sign-in and view switching
  // ===========================================================================

  function showLogin(message) {
    overlayClosers.forEach(function (close) { close(); });
    dom.app.hidden = true;
    dom.login.hidden = false;
    dom.userChip.hidden = true;
    dom.logout.hidden = true;
    if (message) showError(dom.loginError, message);
    else hideError(dom.loginError);
    dom.loginUser.focus();
  }

  function loadBootstrap() {
    return api('GET', '/api/bootstrap').then(applyBootstrap);
  }

  function applyBootstrap(data) {
    data = data || {};
    var user = data.user || null;
    state.user = user;
    dom.app.hidden = false;
    dom.login.hidden = true;
    dom.userChip.hidden = false;
    dom.logout.hidden = false;
    showRole();

    state.version = asText(data.version);
    state.schemaVersion = asText(data.schema_version);
    state.dataDir = asText(data.data_dir);
    dom.versionPill.textContent = 'v' + state.version;
    updateHealth();
    updateStatusIdentity();

    state.companyName = asText(data.company_name);
    state.companyNamePrint = data.company_name_print ? String(data.company_name_print) : state.companyName;
    state.companyNameMaxWidth = typeof data.company_name_max_width === 'number'
      ? data.company_name_max_width : DEFAULT_COMPANY_NAME_MAX_WIDTH;
    later.applySettings(data);

    if (user && user.must_change_password === true) openPasswordModal(true);
    else enterApp();
  }

  // The signed-in account's name and role in the top bar, and what that
  // role may see: an account that is no administrator (any more) loses the
  // accounts view, its dialogs and the merge button.
  function showRole() {
    var user = state.user;
    var admin = isAdmin();
    dom.userChip.textContent = (user ? asText(user.user_name) : '') + (admin ? ' · 管理员' : ' · 用户');
    dom.navUsers.hidden = !admin;
    dom.dedupeBtn.hidden = !admin;
    if (admin) return;
    if (!dom.userModal.hidden) closeUserModal();
    if (!dom.resetModal.hidden) closeResetModal();
    if (state.view === 'users') setView('devices');
  }

  var identityReload = null;

  // Reads the signed-in account afresh after an answer that shows its role
  // changed, and shows what the role now may see; the views in use stay as
  // they are. Concurrent callers share one request; its failures are the
  // request's own (a session that ended shows the sign-in).
  function refreshIdentity() {
    if (identityReload) return identityReload;
    identityReload = api('GET', '/api/bootstrap').then(function (data) {
      if (!data || !data.user) return;
      state.user = data.user;
      showRole();
      updateStatusIdentity();
    }).catch(noop).then(function () {
      identityReload = null;
    });
    return identityReload;
  }

  function enterApp() {
    loadOptions();
    load();
    loadFontCoverage();
    if (!isMacShell()) later.silentUpdateCheck();
    if (state.view === 'users') views.users.enter();
    if (new URLSearchParams(window.location.search).get('view') === 'print') setView('print');
  }

  function tryLocalSession() {
    var meta = document.querySelector('meta[name="norvane-local-token"]');
    var token = meta ? meta.getAttribute('content') : '';
    if (!token) {
      showLogin();
      return;
    }
    api('POST', '/api/session/local', { token: token })
      .then(loadBootstrap)
      .catch(function () { showLogin(); });
  }

  function submitLogin(event) {
    event.preventDefault();
    submitOnce(dom.loginForm, function () {
      hideError(dom.loginError);
      return api('POST', '/api/session/login', {
        username: dom.loginUser.value.trim(),
        password: dom.loginPassword.value
      }).then(function () {
        dom.loginPassword.value = '';
        return loadBootstrap();
      }).catch(function (error) {
        showError(dom.loginError, messageOf(error));
      });
    });
  }

  function logout() {
    api('POST', '/api/session/logout').then(function () {
      state.user = null;
      showLogin();
    }, function (error) {
      toast(messageOf(error), 'error');
    });
  }

  function setView(view) {
    var target = views[view];
    if (!target) return;
    state.view = view;
    Array.prototype.forEach.call(dom.nav.querySelectorAll('[data-view]'), function (button) {
      var current = button.getAttribute('data-view') === view;
      button.classList.toggle('is-active', current);
      if (current) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    });
    dom.app.classList.toggle('is-print', view === 'print');
    Object.keys(views).forEach(function (key) {
      views[key].section.hidden = key !== view;
    });
    dom.pageTitle.textContent = target.title;
    dom.pageSub.textContent = target.sub;
    target.enter();
  }

  function onNavClick(event) {
    var button = event.target.closest('[data-view]');
    if (!button || button.disabled || button.classList.contains('is-disabled')) return;
    setView(button.getAttribute('data-view'));
  }

  // ===========================================================================
  // 7. Password dialog and visibility toggles
  // ===========================================================================

  function openPasswordModal(forced) {
    state.forcedPassword = !!forced;
    if (forced) {
      dom.passwordTitle.textContent = '首次登录必须修改密码';
      dom.passwordHint.textContent = '当前账号仍使用初始或重置密码，直接设置新密码即可进入业务页，不需要原密码。';
    } else {
      dom.passwordTitle.textContent = '修改密码';
      dom.passwordHint.textContent = '修改当前账号的密码，需要先输入原密码。';
    }
    dom.passwordCancel.hidden = !!forced;
    dom.oldPasswordRow.hidden = !!forced;
    dom.oldPassword.required = !forced;
    dom.oldPassword.value = '';
    dom.newPassword.value = '';
    dom.newPassword2.value = '';
    hideError(dom.passwordError);
    dom.passwordModal.hidden = false;
    openLayer(passwordLayer, forced ? dom.newPassword : dom.oldPassword);
  }

  function closePasswordModal() {
    dom.passwordModal.hidden = true;
    state.forcedPassword = false;
    closeLayer(passwordLayer);
  }

  // "稍后" and Escape; the forced dialog cannot be dismissed.
  function dismissPasswordModal() {
    if (!state.forcedPassword) closePasswordModal();
  }

  var passwordLayer = makeLayer(dom.passwordModal, dismissPasswordModal);

  function submitPassword(event) {
    event.preventDefault();
    if (dom.newPassword.value !== dom.newPassword2.value) {
      showError(dom.passwordError, '两次输入的新密码不一致');
      return;
    }
    var forced = state.forcedPassword;
    var body = forced
      ? { new_password: dom.newPassword.value }
      : { old_password: dom.oldPassword.value, new_password: dom.newPassword.value };
    submitOnce(dom.passwordForm, function () {
      return api('POST', '/api/users/password', body).then(function () {
        state.forcedPassword = false;
        if (state.user) state.user.must_change_password = false;
        closePasswordModal();
        toast('密码已更新');
        if (forced) enterApp();
      }, function (error) {
        if (!handleAuthFailure(error)) showError(dom.passwordError, messageOf(error));
      });
    });
  }

  var SVG_NS = 'http://www.w3.org/2000/svg';

  function eyeIcon(className, slashed) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', className);
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('width', '16');
    svg.setAttribute('height', '16');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1.3');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('aria-hidden', 'true');
    var outline = document.createElementNS(SVG_NS, 'path');
    outline.setAttribute('d', 'M1.5 8S3.9 3.5 8 3.5 14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8Z');
    var pupil = document.createElementNS(SVG_NS, 'circle');
    pupil.setAttribute('cx', '8');
    pupil.setAttribute('cy', '8');
    pupil.setAttribute('r', '2');
    svg.appendChild(outline);
    svg.appendChild(pupil);
    if (slashed) {
      var slash = document.createElementNS(SVG_NS, 'path');
      slash.setAttribute('d', 'M2.5 2.5 13.5 13.5');
      svg.appendChild(slash);
    }
    return svg;
  }

  function setupPasswordToggles() {
    Array.prototype.forEach.call(document.querySelectorAll('.password-eye[data-password-toggle]'), function (button) {
      button.appendChild(eyeIcon('eye-open', false));
      button.appendChild(eyeIcon('eye-slashed', true));
      button.setAttribute('aria-pressed', 'false');
      button.setAttribute('aria-label', '显示密码');
      button.addEventListener('click', function () {
        var field = document.getElementById(button.getAttribute('data-password-toggle'));
        if (!field) return;
        var visible = field.type === 'password';
        field.type = visible ? 'text' : 'password';
        button.classList.toggle('is-visible', visible);
        button.setAttribute('aria-pressed', visible ? 'true' : 'false');
        button.setAttribute('aria-label', visible ? '隐藏密码' : '显示密码');
        field.focus();
      });
    });
  }

  // ===========================================================================
  // 8. Print-font coverage
  // ===========================================================================

  // The font files the print gate checks ({url, bytes, sha256} each), from
  // the same answer as the ranges; null until loaded.
  var printFontSpec = null;

  function loadFontCoverage() {
    return api('GET', '/api/fonts/coverage').then(function (data) {
      state.fontRanges = data && data.available === true && Array.isArray(data.ranges) ? data.ranges : null;
      printFontSpec = data && Array.isArray(data.fonts) && data.fonts.length > 0 ? data.fonts : null;
    }, function () {
      state.fontRanges = null;
      printFontSpec = null;
    });
  }

  // Without coverage data every code point counts as covered (no false
  // alarms); otherwise a binary search over the sorted [first, last] pairs.
  function isCovered(codePoint) {
    var ranges = state.fontRanges;
    if (!ranges) return true;
    var low = 0;
    var high = ranges.length - 1;
    while (low <= high) {
      var mid = (low + high) >> 1;
      var range = ranges[mid];
      if (codePoint < range[0]) high = mid - 1;
      else if (codePoint > range[1]) low = mid + 1;
      else return true;
    }
    return false;
  }

  // The characters of the text that the print font lacks, each once, in
  // order of first appearance; control characters are not looked at.
  function uncoveredChars(text) {
    var found = [];
    var value = asText(text);
    for (var i = 0; i < value.length;) {
      var codePoint = value.codePointAt(i);
      var ch = String.fromCodePoint(codePoint);
      i += ch.length;
      if (codePoint < 0x20) continue;
      if (!isCovered(codePoint) && found.indexOf(ch) < 0) found.push(ch);
    }
    return found;
  }

  // ===========================================================================
  // 9. Ledger view
  // ===========================================================================

  var CONFLICT_TEXT = '数据已被他人修改，请刷新后重试';
  var FORCE_CONFIRM = '数据已被他人修改。\n\n强制覆盖会用你刚才填写的内容覆盖别人刚保存的修改；' +
    '被覆盖的版本、修改人和时间会写入审计记录。\n\n确定强制覆盖吗？';
  var DEDUPE_CONFIRM = '将删除名称、位置、控制范围完全相同的重复记录，每组只保留最早一条；' +
    '保留行电话为空时，会从重复行里补齐。此操作不可撤销，建议先备份。确定继续？';

  function isAdmin() {
    return !!state.user && state.user.role === 'admin';
  }

  function totalPages() {
    return Math.max(1, Math.ceil(state.total / PAGE_SIZE));
  }

  function listQuery() {
    var parts = [];
    ['keyword', 'field', 'name', 'location'].forEach(function (key) {
      var value = state.filters[key];
      if (value) parts.push(key + '=' + encodeURIComponent(value));
    });
    parts.push('page=' + state.page);
    parts.push('page_size=' + PAGE_SIZE);
    return parts.join('&');
  }

  function load() {
    return api('GET', '/api/devices?' + listQuery()).then(function (data) {
      data = data || {};
      state.items = Array.isArray(data.items) ? data.items : [];
      state.total = asCount(data.total);
      state.totalAll = data.total_all === undefined ? state.total : asCount(data.total_all);
      state.page = asCount(data.page);
      // The last page shrank under the user (a delete, another user's
      // change): move to the new last page. Only ever towards page 0.
      if (state.items.length === 0 && state.page > 0 && state.total > 0) {
        var last = Math.max(0, totalPages() - 1);
        if (last < state.page) {
          state.page = last;
          return load();
        }
      }
      renderRows();
      renderPager();
    }, function (error) {
      failWithToast(error);
    });
  }

  function actionButton(label, action, id, className) {
    var button = el('button', 'link-btn' + (className ? ' ' + className : ''), label);
    button.type = 'button';
    button.setAttribute('data-action', action);
    button.setAttribute('data-id', asText(id));
    return button;
  }

  // The row button that has keyboard focus, as {action, id}, or null.
  function focusedRowButton(body) {
    var active = document.activeElement;
    if (!active || !body.contains(active) || !active.hasAttribute('data-action')) return null;
    return { action: active.getAttribute('data-action'), id: active.getAttribute('data-id') };
  }

  // Re-rendering replaces the row buttons; focus goes back to the same
  // button of the new rows (a closed dialog has just returned it there).
  function refocusRowButton(body, kept) {
    if (!kept) return;
    var same = Array.prototype.filter.call(body.querySelectorAll('button[data-action]'), function (button) {
      return button.getAttribute('data-action') === kept.action && button.getAttribute('data-id') === kept.id;
    });
    if (same.length > 0) same[0].focus();
  }

  // A screen reader hears which device a row button acts on.
  function deviceButton(label, action, device, className) {
    var button = actionButton(label, action, device.id, className);
    button.setAttribute('aria-label', label + ' ' + (asText(device.dev_name) || asText(device.id)));
    return button;
  }

  function renderRows() {
    var kept = focusedRowButton(dom.rows);
    var fragment = document.createDocumentFragment();
    state.items.forEach(function (device) {
      var row = el('tr');
      row.appendChild(el('td', 'col-id', asText(device.id)));
      row.appendChild(el('td', null, asText(device.dev_name)));
      row.appendChild(el('td', null, asText(device.location)));
      row.appendChild(el('td', null, asText(device.control_range)));
      row.appendChild(el('td', null, asText(device.phone)));
      var ops = el('td', 'col-ops');
      ops.appendChild(deviceButton('编辑', 'edit', device));
      ops.appendChild(deviceButton('删除', 'delete', device, 'is-danger'));
      row.appendChild(ops);
      fragment.appendChild(row);
    });
    clearChildren(dom.rows);
    dom.rows.appendChild(fragment);
    refocusRowButton(dom.rows, kept);
    dom.empty.hidden = state.items.length > 0;
  }

  function renderPager() {
    var pages = totalPages();
    dom.pagerTotal.textContent = String(state.total);
    dom.pageLabel.textContent = '第 ' + (state.page + 1) + ' / ' + pages + ' 页';
    dom.prev.disabled = state.page <= 0;
    dom.next.disabled = state.page >= pages - 1;
    updateStatusCount();
  }

  function findItem(id) {
    for (var i = 0; i < state.items.length; i++) {
      if (asText(state.items[i].id) === id) return state.items[i];
    }
    return null;
  }

  function onRowsClick(event) {
    var button = event.target.closest('button[data-action]');
    if (!button || !dom.rows.contains(button)) return;
    var device = findItem(button.getAttribute('data-id'));
    if (!device) return;
    if (button.getAttribute('data-action') === 'edit') openDrawer(device);
    else openDeleteModal(device);
  }

  function submitFilters(event) {
    event.preventDefault();
    state.filters = {
      keyword: dom.keyword.value.trim(),
      field: dom.field.value,
      name: dom.name.value,
      location: dom.location.value
    };
    state.page = 0;
    load();
  }

  function resetFilters() {
    dom.keyword.value = '';
    dom.field.value = '';
    dom.name.value = '';
    dom.location.value = '';
    state.filters = { keyword: '', field: '', name: '', location: '' };
    state.page = 0;
    load();
  }

  function stepPage(delta) {
    var target = state.page + delta;
    if (target < 0 || target > totalPages() - 1) return;
    state.page = target;
    load();
  }

  // A choice list holds one entry per distinct value: a hundred thousand names
  // in a large office, which cost more to build than the rest of the page. So
  // a list is rebuilt only when its values changed, and a long one is built
  // only when it is first opened; until then it holds its first entry and the
  // selection.
  var EAGER_CHOICE_LIMIT = 1000;
  var choiceLists = new Map();

  function sameValues(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i += 1) {
      if (a[i] !== b[i]) return false;
    }
    return true;
  }

  function choiceOption(value) {
    var option = el('option', null, value);
    option.value = value;
    return option;
  }

  // Puts the first entry and the given values into the list at once.
  function buildChoices(select, head, values) {
    var fragment = document.createDocumentFragment();
    fragment.appendChild(head);
    values.forEach(function (value) { fragment.appendChild(choiceOption(value)); });
    clearChildren(select);
    select.appendChild(fragment);
  }

  function openChoices(select) {
    var list = choiceLists.get(select);
    if (!list || list.built) return;
    var selected = select.value;
    list.built = true;
    buildChoices(select, select.options[0], list.values);
    select.value = selected;
  }

  // Refills one choice list: its first entry stays (or "全部" is made), one
  // entry per value follows, and the previous selection stays when present.
  function fillChoices(select, values) {
    var texts = (Array.isArray(values) ? values : []).map(asText);
    var list = choiceLists.get(select);
    if (list && sameValues(list.values, texts)) return;
    var previous = select.value;
    var first = select.options.length > 0 ? select.options[0] : null;
    var head = el('option', null, first ? first.textContent : '全部');
    head.value = first ? first.value : '';
    var present = previous !== head.value && texts.indexOf(previous) >= 0;
    var built = texts.length <= EAGER_CHOICE_LIMIT;
    choiceLists.set(select, { values: texts, built: built });
    buildChoices(select, head, built ? texts : (present ? [previous] : []));
    select.value = present ? previous : head.value;
  }

  // The last options answer and its tag: a change that leaves both lists as
  // they were is answered 304 and costs no parsing of the whole lists.
  var keptOptions = { tag: '', data: null };

  function loadOptions() {
    var before = keptOptions.data;
    return api('GET', '/api/devices/options', undefined, { kept: keptOptions }).then(function (data) {
      if (data && data === before) return;
      fillChoices(dom.name, data && data.names);
      fillChoices(dom.location, data && data.locations);
    }, function (error) {
      if (!handleAuthFailure(error)) toast('筛选项加载失败：' + messageOf(error), 'error');
    });
  }

  function reloadAfterChange() {
    loadOptions();
    load();
  }

  // ---- Drawer ----

  // The four values as the drawer showed them when it opened; closing it
  // with other values asks before they are lost.
  var drawerOpenedWith = '';

  function drawerValues() {
    return JSON.stringify([dom.devName.value, dom.devLocation.value, dom.devRange.value, dom.devPhone.value]);
  }

  function openDrawer(device) {
    state.editingId = device ? device.id : null;
    state.editingVersion = device ? asCount(device.version) : 0;
    dom.deviceId.value = device ? asText(device.id) : '';
    dom.drawerTitle.textContent = device ? '编辑设备' : '新增设备';
    dom.devName.value = device ? asText(device.dev_name) : '';
    dom.devLocation.value = device ? asText(device.location) : '';
    dom.devRange.value = device ? asText(device.control_range) : '';
    dom.devPhone.value = device ? asText(device.phone) : '';
    hideError(dom.formError);
    drawerOpenedWith = drawerValues();
    dom.scrim.hidden = false;
    dom.drawer.classList.add('is-open');
    dom.drawer.setAttribute('aria-hidden', 'false');
    openLayer(drawerLayer, dom.devName);
  }

  // Closes without asking: after a save, or when the session is gone.
  function closeDrawer() {
    closeDiscardQuestion();
    dom.drawer.classList.remove('is-open');
    dom.drawer.setAttribute('aria-hidden', 'true');
    dom.scrim.hidden = true;
    state.editingId = null;
    state.editingVersion = 0;
    dom.deviceId.value = '';
    closeLayer(drawerLayer);
  }

  // "×", "取消", the scrim and Escape: typed changes are dropped only after
  // the question.
  function requestCloseDrawer() {
    if (drawerValues() === drawerOpenedWith) closeDrawer();
    else openDiscardQuestion();
  }

  function openDiscardQuestion() {
    dom.discardModal.hidden = false;
    openLayer(discardLayer, dom.discardKeep);
  }

  function closeDiscardQuestion() {
    dom.discardModal.hidden = true;
    closeLayer(discardLayer);
  }

  var drawerLayer = makeLayer(dom.drawer, requestCloseDrawer, [dom.scrim]);
  var discardLayer = makeLayer(dom.discardModal, closeDiscardQuestion);

  function afterSaved(text, missing) {
    closeDrawer();
    toast(text);
    if (missing.length > 0) {
      toast('这些字不在打印字体范围内：' + missing.join('、') +
        '，打印时会由系统字体渲染（已逐个列出，不阻断保存）', 'error');
    }
  }

  // Another user deleted the record since it was opened: there is nothing
  // left to save into, so the drawer closes and the list drops the row.
  function isGoneError(error) {
    return error.status === 404 && error.code === 'not_found';
  }

  function closeOnGone(error) {
    closeDrawer();
    toast(messageOf(error), 'error');
    reloadAfterChange();
  }

  // Another user changed the record since it was opened: an administrator
  // may overwrite it, everyone else reloads. Returns the overwrite request
  // when one is sent.
  function resolveConflict(id, body) {
    if (isAdmin() && window.confirm(FORCE_CONFIRM)) {
      return api('POST', '/api/devices/' + id + '/force', body).then(function () {
        closeDrawer();
        toast('已强制覆盖（已写入审计）');
        reloadAfterChange();
      }, function (error) {
        if (handleAuthFailure(error)) closeDrawer();
        else if (isGoneError(error)) closeOnGone(error);
        else showError(dom.formError, messageOf(error));
      });
    }
    closeDrawer();
    toast(CONFLICT_TEXT, 'error');
    reloadAfterChange();
    return null;
  }

  function submitDevice(event) {
    event.preventDefault();
    var id = state.editingId;
    var editing = id !== null;
    var body = {
      dev_name: dom.devName.value.trim(),
      location: dom.devLocation.value.trim(),
      control_range: dom.devRange.value.trim(),
      phone: dom.devPhone.value.trim()
    };
    if (editing) body.version = state.editingVersion;
    var missing = uncoveredChars(body.dev_name + body.location + body.control_range);
    submitOnce(dom.deviceForm, function () {
      hideError(dom.formError);
      var request = editing ? api('PUT', '/api/devices/' + id, body) : api('POST', '/api/devices', body);
      return request.then(function () {
        afterSaved(editing ? '已保存修改' : '已新增设备', missing);
        if (!editing) state.page = 0;
        reloadAfterChange();
      }, function (error) {
        if (handleAuthFailure(error)) {
          closeDrawer();
          return;
        }
        if (editing && isGoneError(error)) {
          closeOnGone(error);
          return;
        }
        // A version conflict only; a duplicate (also 409) is the form's error.
        if (editing && error.status === 409 && error.code === 'conflict') {
          return resolveConflict(id, body);
        }
        showError(dom.formError, messageOf(error));
      });
    });
  }

  // ---- Delete dialog ----

  function openDeleteModal(device) {
    state.pendingDeleteId = device.id;
    state.pendingDeleteVersion = asCount(device.version);
    dom.modalText.textContent = '确定删除「' + asText(device.dev_name) + '」·' + asText(device.location) +
      '？删除后不可恢复。';
    dom.modal.hidden = false;
    openLayer(deleteLayer, dom.cancelDelete);
  }

  function closeDeleteModal() {
    dom.modal.hidden = true;
    state.pendingDeleteId = null;
    state.pendingDeleteVersion = 0;
    closeLayer(deleteLayer);
  }

  var deleteLayer = makeLayer(dom.modal, closeDeleteModal);

  function confirmDelete() {
    if (state.pendingDeleteId === null) return;
    var url = '/api/devices/' + state.pendingDeleteId + '?version=' + state.pendingDeleteVersion;
    dom.confirmDelete.disabled = true;
    api('DELETE', url).then(function () {
      closeDeleteModal();
      toast('已删除设备');
      reloadAfterChange();
    }, function (error) {
      closeDeleteModal();
      if (handleAuthFailure(error)) return;
      if (error.status === 409) {
        toast(CONFLICT_TEXT, 'error');
        load();
        return;
      }
      toast(messageOf(error), 'error');
    }).then(function () {
      dom.confirmDelete.disabled = false;
    });
  }

  // ---- Merge duplicates ----

  function mergeDuplicates() {
    if (!window.confirm(DEDUPE_CONFIRM)) return;
    dom.dedupeBtn.disabled = true;
    api('POST', '/api/devices/dedupe', { confirm: 'MERGE_DUPLICATES' }).then(function (data) {
      data = data || {};
      toast('已合并重复：删除 ' + asCount(data.removed) + ' 条，剩余 ' + asCount(data.remaining) + ' 条');
      reloadAfterChange();
    }, failWithToast).then(function () {
      dom.dedupeBtn.disabled = false;
    });
  }

  // ---- Import ----

  function chooseImportFile() {
    dom.importFile.value = '';
    dom.importFile.click();
  }

  function importSummary(data) {
    var parts = ['导入成功 ' + asCount(data.imported) + ' 条'];
    if (asCount(data.skipped_empty)) parts.push('跳过空行 ' + asCount(data.skipped_empty));
    if (asCount(data.duplicates)) parts.push('与现有记录重复 ' + asCount(data.duplicates) + ' 条（已保留）');
    if (asCount(data.truncated)) parts.push('有 ' + asCount(data.truncated) + ' 行字段被截断');
    return parts.join('，');
  }

  // The upload is the workbook's raw bytes.
  function importChosenFile() {
    var file = dom.importFile.files && dom.importFile.files[0];
    if (!file) return;
    dom.importBtn.disabled = true;
    api('POST', '/api/devices/import', file, { fallback: '导入失败' }).then(function (data) {
      toast(importSummary(data || {}));
      reloadAfterChange();
    }).catch(failWithToast).then(function () {
      dom.importBtn.disabled = false;
    });
  }

  // ---- Workbook downloads ----

  function bytesToBase64(bytes) {
    var pieces = [];
    for (var i = 0; i < bytes.length; i += BASE64_SLICE) {
      pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE)));
    }
    return window.btoa(pieces.join(''));
  }

  function saveThroughShell(blob, options) {
    return blob.arrayBuffer().then(function (buffer) {
      var contentBase64 = bytesToBase64(new Uint8Array(buffer));
      return new Promise(function (resolve) {
        window.__norvaneSaveResult = function (result) {
          window.__norvaneSaveResult = null;
          resolve(result || { status: 'error', message: '没有拿到保存结果' });
        };
        sendToShell('saveFile', { filename: options.filename, title: options.title, contentBase64: contentBase64 });
      });
    }).then(function (result) {
      if (result.status === 'cancel') return;
      if (result.status !== 'ok') throw new Error(result.message || '写入文件失败');
      toast(options.okText + '：' + asText(result.path));
    });
  }

  function saveThroughBrowser(blob, options) {
    var url = URL.createObjectURL(blob);
    var link = el('a');
    link.href = url;
    link.download = options.filename;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    document.body.removeChild(link);
    setTimeout(function () { URL.revokeObjectURL(url); }, DOWNLOAD_URL_REVOKE_MS);
    toast(options.okText);
  }

  // Fetches a workbook and saves it: the page's only download path. A
  // refusal is named after the download and its status; its code stays for
  // handleAuthFailure.
  function saveXlsx(options) {
    return api('GET', options.url, undefined, { blob: true }).catch(function (error) {
      if (error.status) error.message = options.fail + '（' + error.status + '）';
      throw error;
    }).then(function (blob) {
      if (isSavingShell()) return saveThroughShell(blob, options);
      saveThroughBrowser(blob, options);
    });
  }

  var EXPORT_OPTIONS = {
    url: '/api/devices/export',
    filename: '设备台账.xlsx',
    title: '导出设备台账',
    fail: '导出失败',
    okText: '已导出 设备台账.xlsx'
  };

  var TEMPLATE_OPTIONS = {
    url: '/api/devices/template',
    filename: '设备导入模板.xlsx',
    title: '保存设备导入模板',
    fail: '下载模板失败',
    okText: '已下载 设备导入模板.xlsx，可直接上传（空模板导入 0 行）'
  };

  function downloadWorkbook(button, options) {
    button.disabled = true;
    saveXlsx(options).catch(failWithToast).then(function () {
      button.disabled = false;
    });
  }

  overlayClosers.push(closeDeleteModal, closeDrawer, closePasswordModal);

  // ===========================================================================
  // 10. Card sheets and printing
  // ===========================================================================

  // The print view lays the devices of the ledger filter out as A4 sheets of
  // device management cards, sized in millimetres and points by styles.css,
  // so that preview, paper and PDF agree. A browser may print only after the
  // font gate has proved that the page uses exactly the two font files the
  // server ships (size and SHA-256 of what was downloaded); inside a desktop
  // shell both buttons hand the work to the shell, which does not ask the
  // gate.

  var DEFAULT_LAYOUT = 12;
  // More matching devices than this and the card route cuts the list.
  var PRINT_CEILING = 10000;
  // The company line's usable width in mm and its horizontal compression.
  var COMPANY_BOX_MM = 49.12;
  var COMPANY_SCALE_X = 0.88;
  var CSS_PX_PER_MM = 96 / 25.4;
  // A measured company line may pass its box by this much (CSS px) before
  // it counts as overflowing.
  var COMPANY_OVERFLOW_TOLERANCE_PX = 0.5;
  // Width units may sum to the limit within rounding.
  var WIDTH_EPSILON = 1e-9;
  var ASCII_LIMIT = 0x80;
  var SHEET_WIDTH_MM = 210;
  // The stage keeps this many px beside a sheet before the preview shrinks.
  var STAGE_SLACK_PX = 8;
  var MIN_SHEET_SCALE = 0.2;
  var SCALE_DECIMALS = 1000;
  // Phone grouping: 3 digits, then 4, then the rest; only for a number of
  // plain digits; anything else was written by someone and prints as is.
  var PHONE_HEAD = 3;
  var PHONE_MIDDLE = 4;
  var PLAIN_DIGITS = /^[0-9]+$/;

  var PRINT_FONT_FAMILY = '"Norvane Sans"';
  var PRINT_FONT_SAMPLE = '设备管理卡 0123456789';
  var PRINT_FONT_FACES = ['700 11pt ' + PRINT_FONT_FAMILY, '400 11pt ' + PRINT_FONT_FAMILY];
  var COMPANY_MEASURE_FONT = '11pt ' + PRINT_FONT_FAMILY + ', sans-serif';

  var PDF_FILENAME = '设备管理卡.pdf';
  var CARD_TITLE = '设备管理卡';
  // The four rows of a card: label as printed (the location label holds two
  // ideographic spaces) and the device member it shows.
  var CARD_ROWS = [
    { label: '设备名称：', key: 'dev_name' },
    { label: '位　　置：', key: 'location' },
    { label: '控制范围：', key: 'control_range' },
    { label: '维护电话：', key: 'phone' }
  ];
  // Places named by the print-view coverage warning, per device member.
  var WARNING_PLACES = [
    { key: 'dev_name', place: '设备名称' },
    { key: 'location', place: '位置' },
    { key: 'control_range', place: '控制范围' }
  ];
  var COMPANY_PLACE = '公司名';

  var GATE_NOT_SECURE = '当前页面不是安全上下文（isSecureContext=false），无法校验字体完整性，导出已中止';
  var GATE_NO_DIGEST = '当前环境缺少 crypto.subtle.digest，无法校验字体完整性，导出已中止';
  var GATE_FAILED = '子集字体未通过校验（/fonts/ 取不到、字节数或 SHA256 与构建期清单不符），导出已中止：' +
    '整份字体缺失时影响不可枚举，无法判断哪些字、哪些行会变，不继续产出 PDF';
  var FONTS_NOT_READY_EXPORT = '子集字体未就绪，已中止导出';
  var FONTS_NOT_READY_PRINT = '子集字体未就绪，已中止打印';
  var SHELL_BRIDGE_MISSING = '壳层桥不可用，导出已中止，请重启程序';
  var HINT_SHELL = '导出 PDF 会打开保存对话框；直接打印会打开系统打印面板。两条通道共用同一份版式与数据快照。';
  var HINT_BROWSER = '浏览器模式：两个按钮都会打开打印对话框，选「另存为 PDF」即可导出。';
  var WARNING_HEAD = '以下字符不在打印字体范围内：';
  var WARNING_TAIL = '。其中公司名会按回退后的真实字宽量一次：塞得进公司名框就允许导出，塞不进则导出被阻止；' +
    '设备名称/位置/控制范围按固定列宽排版，不做此判定。要两平台完全一致，请避免这些字或扩展字体子集后重出样张。';

  // The result of the last font gate; the buttons read it.
  var printFonts = { ready: false, error: '' };

  // Diagnostics can provoke the gate's environment failure: with
  // selftest_nosubtle=1 in the address the page hides crypto.subtle.
  if (new URLSearchParams(window.location.search).get('selftest_nosubtle') === '1' && window.crypto) {
    try {
      Object.defineProperty(window.crypto, 'subtle', { value: undefined, configurable: true });
    } catch (e) {
      // A browser that refuses leaves the gate to find what it finds.
    }
  }

  // ---- Width of the company name (twin of the server's rule) ----

  function codePointWidth(codePoint) {
    return codePoint < ASCII_LIMIT ? 0.5 : 1;
  }

  function companyNameWidth(text) {
    var width = 0;
    Array.from(asText(text)).forEach(function (ch) {
      width += codePointWidth(ch.codePointAt(0));
    });
    return width;
  }

  // Code points from the start while the width stays within the limit; the
  // first one that would pass it ends the name, even if later ones would fit.
  function truncateCompanyName(text) {
    var max = state.companyNameMaxWidth;
    var chars = Array.from(asText(text));
    var width = 0;
    var kept = '';
    for (var i = 0; i < chars.length; i++) {
      var next = width + codePointWidth(chars[i].codePointAt(0));
      if (next > max + WIDTH_EPSILON) break;
      width = next;
      kept += chars[i];
    }
    return kept;
  }

  // ---- Coverage of the company line and of the cards ----

  var measureContext = null;

  function measureCompanyText(text) {
    if (!measureContext) measureContext = document.createElement('canvas').getContext('2d');
    measureContext.font = COMPANY_MEASURE_FONT;
    return measureContext.measureText(text).width;
  }

  // Characters the print font lacks, and whether the company line, drawn
  // with the system font that stands in for them, passes its box.
  function companyFontCheck(text) {
    var missing = uncoveredChars(text);
    if (missing.length === 0) return { missing: missing, overflow: false };
    var width = measureCompanyText(asText(text)) * COMPANY_SCALE_X;
    var limit = COMPANY_BOX_MM * CSS_PX_PER_MM;
    return { missing: missing, overflow: width > limit + COMPANY_OVERFLOW_TOLERANCE_PX };
  }

  function updatePrintFontWarning() {
    var chars = [];
    var places = [];
    function collectFrom(text, place) {
      var missing = uncoveredChars(text);
      if (missing.length === 0) return;
      missing.forEach(function (ch) {
        if (chars.indexOf(ch) < 0) chars.push(ch);
      });
      if (places.indexOf(place) < 0) places.push(place);
    }
    collectFrom(state.companyNamePrint, COMPANY_PLACE);
    state.printItems.forEach(function (device) {
      WARNING_PLACES.forEach(function (entry) { collectFrom(device[entry.key], entry.place); });
    });
    if (chars.length === 0) {
      dom.printFontWarning.textContent = '';
      dom.printFontWarning.hidden = true;
      return;
    }
    dom.printFontWarning.textContent = WARNING_HEAD + chars.join('、') + '（出现于：' + places.join('、') + '）' +
      WARNING_TAIL;
    dom.printFontWarning.hidden = false;
  }

  // ---- Font gate ----

  function gateEnvironmentError() {
    if (window.isSecureContext !== true) return GATE_NOT_SECURE;
    var subtle = window.crypto ? window.crypto.subtle : undefined;
    if (!subtle || typeof subtle.digest !== 'function') return GATE_NO_DIGEST;
    return '';
  }

  // Both faces of the print family load and serve the sample text. Without
  // the font loading interface there is nothing to ask, which counts as
  // loaded.
  function printFacesLoaded() {
    var fonts = document.fonts;
    if (!fonts || typeof fonts.load !== 'function') return Promise.resolve(true);
    return Promise.all(PRINT_FONT_FACES.map(function (face) {
      return fonts.load(face, PRINT_FONT_SAMPLE);
    })).then(function (loaded) {
      return fonts.ready.then(function () {
        return loaded.every(function (faces, i) {
          return faces.length > 0 &&
            faces.every(function (face) { return face.status === 'loaded'; }) &&
            fonts.check(PRINT_FONT_FACES[i], PRINT_FONT_SAMPLE);
        });
      });
    }).catch(function () {
      return false;
    });
  }

  function toHex(buffer) {
    var bytes = new Uint8Array(buffer);
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return hex;
  }

  // The bytes of the font files the last file proof accepted, by file name,
  // each with its digest: the narrow faces are made from these.
  var provenFontFiles = {};

  function fontFileName(url) {
    return String(url).split('/').pop();
  }

  // One listed font file, fetched past every cache: a 2xx answer of exactly
  // the listed size whose SHA-256 is the listed digest.
  function fontFileMatches(font) {
    return fetch(font.url, { cache: 'no-store', credentials: 'same-origin' }).then(function (response) {
      if (response.status < 200 || response.status > 299) return false;
      return response.arrayBuffer().then(function (buffer) {
        if (buffer.byteLength !== font.bytes) return false;
        return window.crypto.subtle.digest('SHA-256', buffer).then(function (digest) {
          if (toHex(digest) !== font.sha256) return false;
          provenFontFiles[fontFileName(font.url)] = { bytes: buffer, sha256: font.sha256 };
          return true;
        });
      });
    });
  }

  // The file proof: every font of the coverage answer's list, downloaded
  // anew, is byte for byte the one the server was built with.
  function probePrintFonts() {
    var fontsReady = printFontSpec ? Promise.resolve() : loadFontCoverage();
    return fontsReady.then(function () {
      var fonts = printFontSpec;
      if (!fonts || fonts.length === 0) return false;
      return Promise.all(fonts.map(fontFileMatches)).then(function (results) {
        return results.every(function (ok) { return ok === true; });
      });
    }).catch(function () {
      return false;
    });
  }

  // The font gate: resolves true when the print fonts are proven in use.
  // Never rejects; the outcome stays in printFonts for the buttons.
  function ensurePrintFonts() {
    var environment = gateEnvironmentError();
    if (environment) {
      printFonts = { ready: false, error: environment };
      return Promise.resolve(false);
    }
    return Promise.all([printFacesLoaded(), probePrintFonts()]).then(function (results) {
      var ready = results[0] === true && results[1] === true;
      printFonts = { ready: ready, error: ready ? '' : GATE_FAILED };
      if (!ready) return false;
      return prepareNarrowFaces().then(function () { return true; });
    });
  }

  window.__norvaneEnsurePrintFonts = ensurePrintFonts;

  window.__norvaneFontGate = function () {
    var subtle = window.crypto ? window.crypto.subtle : undefined;
    return {
      href: window.location.href,
      secure: window.isSecureContext,
      subtle: typeof subtle,
      digest: subtle ? typeof subtle.digest : 'undefined',
      error: gateEnvironmentError()
    };
  };

  // ---- Narrow faces ----

  // The compressed texts of a card (the company line, title, labels and
  // values) could be drawn with a horizontal scale each, but Chromium prints
  // every scaled text as a layer of its own, and every printed page walks
  // the layers of all the others: printing grew with sheets times cards.
  // Once the gate has proven the print fonts, the page derives from their
  // bytes one face per compression whose outlines and advances are already
  // that much narrower (or wider); the cards draw with those and no scale,
  // the same glyphs at the same places. A text with a character the fonts
  // lack keeps the scale, since its fallback font would not be narrowed.
  // The factors are the compressions of styles.css.
  var NARROW_FACES = [
    { family: 'Norvane Sans Company', file: 'NotoSansSC-Regular.subset.ttf', weight: '400', factor: COMPANY_SCALE_X },
    { family: 'Norvane Sans Label', file: 'NotoSansSC-Regular.subset.ttf', weight: '400', factor: 0.75 },
    { family: 'Norvane Sans Title', file: 'NotoSansSC-Bold.subset.ttf', weight: '700', factor: 1.05 },
    { family: 'Norvane Sans Value', file: 'NotoSansSC-Bold.subset.ttf', weight: '700', factor: 0.9 }
  ];

  // True once every narrow face is loaded; the cards use them from then on.
  var narrowFacesReady = false;
  // The FontFace added per family, with the digest and factor it was made
  // from, so that a later gate over the same files adds nothing.
  var narrowFaceByFamily = {};

  // Font file layout (OpenType): a table directory of 16-byte records.
  var SFNT_TABLE_COUNT = 4;
  var SFNT_RECORDS = 12;
  var SFNT_RECORD_BYTES = 16;
  var HHEA_ADVANCE_MAX = 10;
  var HHEA_MIN_LEFT_BEARING = 12;
  var HHEA_MIN_RIGHT_BEARING = 14;
  var HHEA_MAX_EXTENT = 16;
  var HHEA_METRIC_COUNT = 34;
  var MAXP_GLYPH_COUNT = 4;
  var HEAD_X_MIN = 36;
  var HEAD_X_MAX = 40;
  // CFF: the header's size byte, the INDEX layout and the DICT encoding.
  var CFF_HEADER_SIZE = 2;
  var DICT_ESCAPE = 12;
  var DICT_LAST_OPERATOR = 21;
  var DICT_INT16 = 28;
  var DICT_INT32 = 29;
  var DICT_REAL = 30;
  var DICT_REAL_END = 0x0F;
  var OP_FONT_BBOX = '5';
  var OP_FONT_MATRIX = '12,7';
  var OP_ROS = '12,30';
  // The matrix of a face in units of 1/1000 em, the CFF default.
  var CFF_UNIT = 0.001;
  var MATRIX_DIGITS = 8;
  // Top DICT entries that an OpenType renderer takes from other tables
  // (names, version): given up, in this order, to make room for the matrix.
  var DICT_SPARE = ['12,0', '1', '2', '3', '4', '0', '12,31'];

  function readCffIndex(bytes, at) {
    var count = (bytes[at] << 8) | bytes[at + 1];
    if (count === 0) return { dataStart: at + 2, offsets: [], end: at + 2 };
    var size = bytes[at + 2];
    var offsets = [];
    for (var i = 0; i <= count; i++) {
      var value = 0;
      for (var k = 0; k < size; k++) value = value * 256 + bytes[at + 3 + i * size + k];
      offsets.push(value);
    }
    var dataStart = at + 3 + (count + 1) * size - 1;
    return { dataStart: dataStart, offsets: offsets, end: dataStart + offsets[count] };
  }

  // The entries of a DICT, each its operator and its bytes (operands and
  // operator as stored), or null when the bytes are not a DICT.
  function readDict(bytes, start, end) {
    var entries = [];
    var operands = [];
    var from = start;
    var i = start;
    while (i < end) {
      var b = bytes[i];
      if (b <= DICT_LAST_OPERATOR) {
        var op = String(b);
        i++;
        if (b === DICT_ESCAPE) {
          if (i >= end) return null;
          op = '12,' + bytes[i];
          i++;
        }
        entries.push({ op: op, operands: operands, bytes: bytes.slice(from, i) });
        operands = [];
        from = i;
      } else if (b === DICT_INT16) {
        operands.push(((bytes[i + 1] << 24) | (bytes[i + 2] << 16)) >> 16);
        i += 3;
      } else if (b === DICT_INT32) {
        operands.push((bytes[i + 1] << 24) | (bytes[i + 2] << 16) | (bytes[i + 3] << 8) | bytes[i + 4]);
        i += 5;
      } else if (b === DICT_REAL) {
        i++;
        while (i < end && (bytes[i] >> 4) !== DICT_REAL_END && (bytes[i] & DICT_REAL_END) !== DICT_REAL_END) i++;
        i++;
        operands.push(null);
      } else if (b >= 32 && b <= 246) {
        operands.push(b - 139);
        i++;
      } else if (b >= 247 && b <= 250) {
        operands.push((b - 247) * 256 + bytes[i + 1] + 108);
        i += 2;
      } else if (b >= 251 && b <= 254) {
        operands.push(-(b - 251) * 256 - bytes[i + 1] - 108);
        i += 2;
      } else {
        return null;
      }
    }
    return i === end && from === end ? entries : null;
  }

  function intOperand(value) {
    if (value >= -107 && value <= 107) return [value + 139];
    if (value >= 108 && value <= 1131) return [((value - 108) >> 8) + 247, (value - 108) & 0xFF];
    if (value >= -1131 && value <= -108) return [((-value - 108) >> 8) + 251, (-value - 108) & 0xFF];
    return [DICT_INT16, (value >> 8) & 0xFF, value & 0xFF];
  }

  // A real operand from its decimal text; each pair of leading zeros the
  // text is given makes it one byte longer with the same value.
  function realOperand(text) {
    var nibbles = [];
    for (var i = 0; i < text.length; i++) nibbles.push(text[i] === '.' ? 0x0A : Number(text[i]));
    nibbles.push(DICT_REAL_END);
    if (nibbles.length % 2) nibbles.push(DICT_REAL_END);
    var out = [DICT_REAL];
    for (var k = 0; k < nibbles.length; k += 2) out.push((nibbles[k] << 4) | nibbles[k + 1]);
    return out;
  }

  function decimalText(value) {
    return value.toFixed(MATRIX_DIGITS).replace(/0+$/, '');
  }

  function matrixEntry(factor, padBytes) {
    var first = new Array(padBytes * 2 + 1).join('0') + decimalText(CFF_UNIT * factor);
    var unit = decimalText(CFF_UNIT);
    return [].concat(realOperand(first), intOperand(0), intOperand(0), realOperand(unit),
      intOperand(0), intOperand(0), [DICT_ESCAPE, 7]);
  }

  // The Top DICT of the CFF table rewritten in place with a font matrix that
  // scales x by the factor, at exactly its old length, so that no offset in
  // the table moves. False when it cannot be done.
  function narrowCffMatrix(bytes, cff, factor) {
    var names = readCffIndex(bytes, cff + bytes[cff + CFF_HEADER_SIZE]);
    var top = readCffIndex(bytes, names.end);
    if (top.offsets.length !== 2) return false;
    var start = top.dataStart + top.offsets[0];
    var end = top.dataStart + top.offsets[1];
    var entries = readDict(bytes, start, end);
    // A face with a matrix of its own is not in the units assumed here.
    if (!entries || entries.some(function (entry) { return entry.op === OP_FONT_MATRIX; })) return false;
    var kept = entries.map(function (entry) {
      if (entry.op !== OP_FONT_BBOX || entry.operands.length !== 4 || entry.operands.indexOf(null) >= 0) return entry;
      var box = entry.operands;
      var scaled = [Math.floor(box[0] * factor), box[1], Math.ceil(box[2] * factor), box[3]];
      var out = [];
      scaled.forEach(function (value) { out = out.concat(intOperand(value)); });
      return { op: entry.op, bytes: out.concat([Number(OP_FONT_BBOX)]) };
    });
    function size(list) {
      return list.reduce(function (sum, entry) { return sum + entry.bytes.length; }, 0);
    }
    var room = (end - start) - size(kept) - matrixEntry(factor, 0).length;
    for (var s = 0; s < DICT_SPARE.length && room < 0; s++) {
      kept = kept.filter(function (entry) {
        if (entry.op !== DICT_SPARE[s]) return true;
        room += entry.bytes.length;
        return false;
      });
    }
    if (room < 0) return false;
    // The registry entry of a CID font must stay first.
    var at = kept.length > 0 && kept[0].op === OP_ROS ? 1 : 0;
    kept.splice(at, 0, { op: OP_FONT_MATRIX, bytes: matrixEntry(factor, room) });
    var pos = start;
    kept.forEach(function (entry) {
      for (var i = 0; i < entry.bytes.length; i++) bytes[pos++] = entry.bytes[i];
    });
    return pos === end;
  }

  // GPOS: pair adjustments (kerning), possibly behind extension subtables.
  var GPOS_LOOKUP_LIST = 8;
  var LOOKUP_PAIR = 2;
  var LOOKUP_EXTENSION = 9;
  var VALUE_X_PLACEMENT = 0x0001;
  var VALUE_X_ADVANCE = 0x0004;
  var VALUE_FIELDS = 8;

  // Scales the horizontal parts of every pair adjustment, as the scale
  // scaled the kerning of a text. Each table is visited once, however many
  // lookups share it.
  function narrowPairAdjustments(view, gpos, factor) {
    var seen = new Set();
    function once(at) {
      if (seen.has(at)) return false;
      seen.add(at);
      return true;
    }
    function valueSize(format) {
      var size = 0;
      for (var bit = 0; bit < VALUE_FIELDS; bit++) if (format & (1 << bit)) size += 2;
      return size;
    }
    // A value record at `at`: its x placement and x advance, when present.
    function scaleValue(at, format) {
      var field = at;
      for (var bit = 0; bit < VALUE_FIELDS; bit++) {
        var flag = 1 << bit;
        if (!(format & flag)) continue;
        if (flag === VALUE_X_PLACEMENT || flag === VALUE_X_ADVANCE) {
          view.setInt16(field, Math.round(view.getInt16(field) * factor));
        }
        field += 2;
      }
    }
    function scalePairTable(at) {
      if (!once(at)) return;
      var format = view.getUint16(at);
      var format1 = view.getUint16(at + 4);
      var format2 = view.getUint16(at + 6);
      var size1 = valueSize(format1);
      var record = size1 + valueSize(format2);
      if (format === 1) {
        var sets = view.getUint16(at + 8);
        for (var i = 0; i < sets; i++) {
          var set = at + view.getUint16(at + 10 + i * 2);
          if (!once(set)) continue;
          var pairs = view.getUint16(set);
          for (var k = 0; k < pairs; k++) {
            var pair = set + 2 + k * (2 + record);
            scaleValue(pair + 2, format1);
            scaleValue(pair + 2 + size1, format2);
          }
        }
      } else if (format === 2) {
        var cells = view.getUint16(at + 12) * view.getUint16(at + 14);
        for (var c = 0; c < cells; c++) {
          scaleValue(at + 16 + c * record, format1);
          scaleValue(at + 16 + c * record + size1, format2);
        }
      }
    }
    var list = gpos + view.getUint16(gpos + GPOS_LOOKUP_LIST);
    var lookups = view.getUint16(list);
    for (var l = 0; l < lookups; l++) {
      var lookup = list + view.getUint16(list + 2 + l * 2);
      var type = view.getUint16(lookup);
      var subtables = view.getUint16(lookup + 4);
      for (var t = 0; t < subtables; t++) {
        var sub = lookup + view.getUint16(lookup + 6 + t * 2);
        if (type === LOOKUP_PAIR) {
          scalePairTable(sub);
        } else if (type === LOOKUP_EXTENSION && view.getUint16(sub + 2) === LOOKUP_PAIR) {
          scalePairTable(sub + view.getUint32(sub + 4));
        }
      }
    }
  }

  // A copy of an OpenType font with a CFF outline table whose glyphs,
  // horizontal metrics and kerning are scaled along x by the factor; null
  // when the font does not have the tables this needs.
  function narrowFontBytes(buffer, factor) {
    var copy = buffer.slice(0);
    var view = new DataView(copy);
    var bytes = new Uint8Array(copy);
    var tables = {};
    var count = view.getUint16(SFNT_TABLE_COUNT);
    for (var i = 0; i < count; i++) {
      var record = SFNT_RECORDS + i * SFNT_RECORD_BYTES;
      var tag = String.fromCharCode(bytes[record], bytes[record + 1], bytes[record + 2], bytes[record + 3]);
      tables[tag] = view.getUint32(record + 8);
    }
    var hhea = tables.hhea;
    var hmtx = tables.hmtx;
    var head = tables.head;
    if (hhea === undefined || hmtx === undefined || head === undefined ||
        tables.maxp === undefined || tables['CFF '] === undefined) return null;
    function scaleInt16(at) { view.setInt16(at, Math.round(view.getInt16(at) * factor)); }
    function scaleUint16(at) { view.setUint16(at, Math.round(view.getUint16(at) * factor)); }
    var metrics = view.getUint16(hhea + HHEA_METRIC_COUNT);
    var glyphs = view.getUint16(tables.maxp + MAXP_GLYPH_COUNT);
    for (var g = 0; g < glyphs; g++) {
      if (g < metrics) {
        scaleUint16(hmtx + g * 4);
        scaleInt16(hmtx + g * 4 + 2);
      } else {
        scaleInt16(hmtx + metrics * 4 + (g - metrics) * 2);
      }
    }
    scaleUint16(hhea + HHEA_ADVANCE_MAX);
    [HHEA_MIN_LEFT_BEARING, HHEA_MIN_RIGHT_BEARING, HHEA_MAX_EXTENT].forEach(function (at) { scaleInt16(hhea + at); });
    [HEAD_X_MIN, HEAD_X_MAX].forEach(function (at) { scaleInt16(head + at); });
    if (tables.GPOS !== undefined) narrowPairAdjustments(view, tables.GPOS, factor);
    return narrowCffMatrix(bytes, tables['CFF '], factor) ? copy : null;
  }

  // A wide glyph of the print fonts, and how far the width of its ink in a
  // narrow face may stray from the face's factor.
  var NARROW_PROBE_TEXT = '国';
  var NARROW_PROBE_PX = 100;
  var NARROW_PROBE_TOLERANCE = 0.02;

  // True when every narrow face draws its outlines narrowed. Some engines
  // (WebKitGTK's among them) take the narrowed advances but draw the glyphs
  // at full width, which would print them over each other; the ink measured
  // on a canvas tells.
  function narrowFacesDrawNarrowed() {
    var context = document.createElement('canvas').getContext('2d');
    if (!context) return false;
    function inkWidth(weight, family) {
      context.font = weight + ' ' + NARROW_PROBE_PX + 'px ' + family;
      var metrics = context.measureText(NARROW_PROBE_TEXT);
      return metrics.actualBoundingBoxLeft + metrics.actualBoundingBoxRight;
    }
    return NARROW_FACES.every(function (narrow) {
      var ratio = inkWidth(narrow.weight, '"' + narrow.family + '"') / inkWidth(narrow.weight, PRINT_FONT_FAMILY);
      return Math.abs(ratio - narrow.factor) < NARROW_PROBE_TOLERANCE;
    });
  }

  // Adds the narrow faces made from the proven font files (once per file
  // digest) and waits until they are loaded. Never rejects: without them
  // (or where they do not draw narrowed) the cards keep their scaled texts.
  function prepareNarrowFaces() {
    var fonts = document.fonts;
    if (!state.fontRanges || !fonts || typeof fonts.add !== 'function' || typeof FontFace !== 'function') {
      return Promise.resolve(narrowFacesReady);
    }
    var loads;
    try {
      loads = NARROW_FACES.map(addNarrowFace);
    } catch (error) {
      narrowFacesReady = false;
      return Promise.resolve(false);
    }
    return Promise.all(loads).then(function (loaded) {
      narrowFacesReady = loaded.every(function (ok) { return ok === true; }) && narrowFacesDrawNarrowed();
      return narrowFacesReady;
    }).catch(function () {
      narrowFacesReady = false;
      return false;
    });
  }

  // One narrow face made and added, unless the same one is there already:
  // false, or a promise of its loading.
  function addNarrowFace(narrow) {
    var fonts = document.fonts;
    var file = provenFontFiles[narrow.file];
    if (!file) return false;
    var key = file.sha256 + '/' + narrow.factor;
    var known = narrowFaceByFamily[narrow.family];
    if (known && known.key === key) return known.face.loaded.then(function () { return true; });
    if (known) fonts.delete(known.face);
    var bytes = narrowFontBytes(file.bytes, narrow.factor);
    if (!bytes) return false;
    var face = new FontFace(narrow.family, bytes, { weight: narrow.weight, display: 'block' });
    fonts.add(face);
    narrowFaceByFamily[narrow.family] = { key: key, face: face };
    return face.load().then(function () { return true; });
  }

  // ---- Loading the cards ----

  function printLayout() {
    var value = parseInt(dom.printLayout.value, 10);
    return isFinite(value) && value > 0 ? value : DEFAULT_LAYOUT;
  }

  function printQuery() {
    var parts = [];
    ['keyword', 'field', 'name', 'location'].forEach(function (key) {
      var value = state.filters[key];
      if (value) parts.push(key + '=' + encodeURIComponent(value));
    });
    return parts.join('&');
  }

  // Bumped by each opening of the view, so that the answers of an earlier
  // opening that arrive late are dropped.
  var printLoadSeq = 0;

  // The message of a failed card request, empty otherwise: a failed load
  // must not read as an empty filter result.
  var printLoadError = '';

  function loadPrint() {
    var seq = ++printLoadSeq;
    state.printBusy = true;
    printLoadError = '';
    dom.printHint.textContent = '';
    refreshPrintControls();
    updatePreviewScale();
    return api('GET', '/api/print/cards?' + printQuery()).then(function (data) {
      if (seq !== printLoadSeq) return null;
      data = data || {};
      state.printItems = Array.isArray(data.items) ? data.items : [];
      state.printTruncated = data.truncated === true;
      if (data.company_name) state.companyNamePrint = String(data.company_name);
      return ensurePrintFonts().then(function (ready) {
        if (seq !== printLoadSeq) return;
        state.printBusy = false;
        renderPrint();
        if (!ready) {
          toast(printFonts.error, 'error');
          return;
        }
        dom.printHint.textContent = hasNativeBridge() ? HINT_SHELL : HINT_BROWSER;
      });
    }, function (error) {
      if (seq !== printLoadSeq) return;
      state.printBusy = false;
      state.printItems = [];
      state.printTruncated = false;
      printLoadError = messageOf(error);
      renderPrint();
      failWithToast(error);
    });
  }

  // ---- Sheets ----

  function formatPhone(value) {
    var text = asText(value);
    if (!PLAIN_DIGITS.test(text)) return text;
    var chars = Array.from(text);
    var head = chars.slice(0, PHONE_HEAD).join('');
    if (chars.length <= PHONE_HEAD) return chars.join('');
    if (chars.length <= PHONE_HEAD + PHONE_MIDDLE) return head + ' ' + chars.slice(PHONE_HEAD).join('');
    return head + ' ' + chars.slice(PHONE_HEAD, PHONE_HEAD + PHONE_MIDDLE).join('') + ' ' +
      chars.slice(PHONE_HEAD + PHONE_MIDDLE).join('');
  }

  // One card without its texts; each card is a deep copy. Its text holders
  // are found again by class when the copy is filled.
  var cardTemplate = null;
  // The logo of the cards; the settings view changes it after an upload.
  var cardLogoUrl = '/company-logo';

  function buildCardTemplate() {
    var card = el('div', 'card');
    var logo = el('img', 'card-logo');
    logo.alt = '';
    logo.src = cardLogoUrl;
    card.appendChild(logo);
    var company = el('div', 'card-company');
    company.appendChild(el('span', 'card-company-text'));
    card.appendChild(company);
    card.appendChild(el('div', 'card-title', CARD_TITLE));
    CARD_ROWS.forEach(function (row, i) {
      var line = el('div', 'card-row card-row-' + (i + 1));
      line.appendChild(el('span', 'card-label', row.label));
      var value = el('span', 'card-value');
      value.appendChild(el('span', 'card-value-text'));
      line.appendChild(value);
      card.appendChild(line);
    });
    CARD_ROWS.forEach(function (row, i) {
      card.appendChild(el('div', 'card-rule card-rule-' + (i + 1)));
    });
    return card;
  }

  // A text drawn in a narrow face unless it holds a character the print
  // fonts lack (see prepareNarrowFaces).
  function fillCardText(node, text) {
    node.textContent = text;
    if (narrowFacesReady && uncoveredChars(text).length > 0) node.classList.add('is-uncovered');
  }

  function makeCard(device) {
    if (!cardTemplate) cardTemplate = buildCardTemplate();
    var card = cardTemplate.cloneNode(true);
    fillCardText(card.querySelector('.card-company-text'), state.companyNamePrint);
    var values = card.querySelectorAll('.card-value-text');
    CARD_ROWS.forEach(function (row, i) {
      var value = device[row.key];
      fillCardText(values[i], row.key === 'phone' ? formatPhone(value) : asText(value));
    });
    return card;
  }

  // ---- Fitting the card texts ----

  // A card prints every value whole: a text too wide for its line gets a
  // smaller font of its own, and one still too wide at FIT_FLOOR_PT wraps to
  // a second line within its row (styles.css: is-fitted, is-wrapped). The
  // widths are measured as rendered, so the fit holds however the lines are
  // compressed; only the font size and letter spacing of the one text
  // change, nothing of the card's geometry.

  // The smallest font a text shrinks to: still legible on paper.
  var FIT_FLOOR_PT = 6.5;
  var CSS_PX_PER_PT = 96 / 72;
  // A text fits when its rendered width is at most this share of its box,
  // and a shrunk text aims at FIT_TARGET: paper and PDF may round glyph
  // positions a little differently from the screen.
  var FIT_ACCEPT = 0.985;
  var FIT_TARGET = 0.97;
  // Font sizes converge in one or two measured rounds; the rest is a guard.
  var FIT_ROUNDS = 5;
  // The fitted texts of a card: the company line and the four row values,
  // each with the box it must stay inside; a value also ends with the rule
  // it is written on. A text that cannot be fitted into its box is cut: a
  // value at the end of its box, the company line, which spreads to both
  // sides of its box, at the card's border (class is-cut on `cut`).
  var FIT_PARTS = [
    { text: '.card-company-text', box: '.card-company', rule: null, cut: '.card' },
    { text: '.card-value-text', box: '.card-value', rule: '.card-rule', cut: '.card-value' }
  ];

  var fitCanvas = null;

  // The font and letter spacing a kind of text is drawn with, and the share
  // of its box it may fill (up to the end of its rule) in layout px and as a
  // share of the box, read from one text of that kind and its card.
  function fitMetrics(text, part) {
    var card = text.closest('.card');
    var style = getComputedStyle(text);
    var spacing = parseFloat(style.letterSpacing);
    var box = card.querySelector(part.box);
    var share = 1;
    if (part.rule) {
      var boxRect = box.getBoundingClientRect();
      var ruleRect = card.querySelector(part.rule).getBoundingClientRect();
      share = Math.min(1, (ruleRect.right - boxRect.left) / boxRect.width);
    }
    return {
      font: style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily,
      sizePx: parseFloat(style.fontSize),
      spacingPx: isFinite(spacing) ? spacing : 0,
      share: share,
      boxPx: box.clientWidth * share
    };
  }

  // True when the text cannot pass its box even uncompressed: its natural
  // width, letter spacing included, measured on a canvas in the same font.
  // Spares the layout of sheets that hold no long text.
  function surelyFits(metrics, text) {
    if (!fitCanvas) fitCanvas = document.createElement('canvas').getContext('2d');
    fitCanvas.font = metrics.font;
    var width = fitCanvas.measureText(text).width + Array.from(text).length * metrics.spacingPx;
    return width <= metrics.boxPx * FIT_TARGET;
  }

  function setFit(node, item, wrapped) {
    node.classList.add('is-fitted');
    node.style.setProperty('--fit-size', item.sizePx + 'px');
    node.style.setProperty('--fit-spacing', item.spacingPx + 'px');
    if (wrapped) {
      node.classList.add('is-wrapped');
      node.parentNode.classList.add('is-wrapped');
      node.style.setProperty('--fit-width', item.wrapWidthPx + 'px');
    }
  }

  function fitCardTexts() {
    var cards = dom.printStage.querySelectorAll('.card');
    if (cards.length === 0) return;
    FIT_PARTS.forEach(function (part) {
      // A text in a narrow face and one that keeps the scale (is-uncovered)
      // start from different fonts and letter spacings.
      var metricsByKind = {};
      function metricsOf(node) {
        var kind = node.classList.contains('is-uncovered') ? 'scaled' : 'narrow';
        if (!metricsByKind[kind]) metricsByKind[kind] = fitMetrics(node, part);
        return metricsByKind[kind];
      }
      var metrics = metricsOf(cards[0].querySelector(part.text));
      if (!(metrics.boxPx > 0)) {
        // Nothing could be measured: everything keeps its cut.
        Array.prototype.forEach.call(dom.printStage.querySelectorAll(part.cut), function (node) {
          node.classList.add('is-cut');
        });
        return;
      }
      // One measured text per distinct value; its result goes to all copies.
      var byText = new Map();
      Array.prototype.forEach.call(dom.printStage.querySelectorAll(part.text), function (node) {
        var text = node.textContent;
        var entry = byText.get(text);
        if (!entry) {
          var own = metricsOf(node);
          if (surelyFits(own, text)) {
            byText.set(text, null);
            return;
          }
          entry = { node: node, nodes: [], sizePx: own.sizePx, spacingPx: own.spacingPx, startPx: own.sizePx };
          byText.set(text, entry);
        }
        if (entry) entry.nodes.push(node);
      });
      var open = [];
      byText.forEach(function (entry) { if (entry) open.push(entry); });
      var floorPx = FIT_FLOOR_PT * CSS_PX_PER_PT;
      for (var round = 0; round < FIT_ROUNDS && open.length > 0; round++) {
        // Read every width first, then write every size: one layout a round.
        var ratios = open.map(function (entry) {
          var box = entry.node.parentNode.getBoundingClientRect().width * metrics.share;
          return entry.node.getBoundingClientRect().width / box;
        });
        open = open.filter(function (entry, i) {
          var ratio = ratios[i];
          if (!(ratio > FIT_ACCEPT)) return false;
          if (entry.sizePx <= floorPx) {
            entry.wrap = true;
            return false;
          }
          var scale = Math.max(floorPx / entry.sizePx, FIT_TARGET / ratio);
          entry.sizePx *= scale;
          entry.spacingPx *= scale;
          setFit(entry.node, entry, false);
          return true;
        });
      }
      // Still too wide at the floor (or no round left): two lines, laid out
      // wide enough that the drawn lines fill the box.
      byText.forEach(function (entry) {
        if (!entry) return;
        if (entry.wrap || open.indexOf(entry) >= 0) {
          // How much narrower the line is drawn than laid out, with the
          // preview scale of the sheet taken out.
          var node = entry.node;
          var box = node.parentNode;
          var drawn = (node.getBoundingClientRect().width / box.getBoundingClientRect().width) *
            (box.clientWidth / node.offsetWidth) || 1;
          entry.wrapWidthPx = metrics.boxPx * FIT_TARGET / drawn;
          entry.sizePx = Math.max(entry.sizePx, floorPx);
          entry.nodes.forEach(function (copy) { setFit(copy, entry, true); });
        } else if (entry.sizePx < entry.startPx) {
          entry.nodes.forEach(function (copy) { setFit(copy, entry, false); });
        }
      });
      cutOverflowing(byText, part);
    });
  }

  // Cuts every measured text whose glyphs still end past its box (the
  // glyphs, not the text's own box, which a wrapped text sets); a text the
  // canvas found short enough was never measured and fits.
  function cutOverflowing(byText, part) {
    var measured = [];
    byText.forEach(function (entry) { if (entry) measured.push(entry); });
    var range = document.createRange();
    measured.filter(function (entry) {
      range.selectNodeContents(entry.node);
      return range.getBoundingClientRect().right > entry.node.parentNode.getBoundingClientRect().right;
    }).forEach(function (entry) {
      entry.nodes.forEach(function (copy) { copy.closest(part.cut).classList.add('is-cut'); });
    });
  }

  // Cuts the items in order into groups of the chosen layout, one sheet per
  // group, and puts all sheets into the stage at once.
  function renderPrint() {
    var layout = printLayout();
    var items = state.printItems;
    var fragment = document.createDocumentFragment();
    for (var start = 0; start < items.length; start += layout) {
      var wrap = el('div', 'sheet-wrap');
      var sheet = el('div', 'sheet');
      sheet.setAttribute('data-layout', String(layout));
      var end = Math.min(items.length, start + layout);
      for (var i = start; i < end; i++) sheet.appendChild(makeCard(items[i]));
      wrap.appendChild(sheet);
      fragment.appendChild(wrap);
    }
    clearChildren(dom.printStage);
    dom.printStage.classList.toggle('has-narrow-faces', narrowFacesReady);
    dom.printStage.appendChild(fragment);
    fitCardTexts();
    refreshPrintControls();
    updatePreviewScale();
    updatePrintFontWarning();
  }

  function refreshPrintControls() {
    var count = state.printItems.length;
    var layout = printLayout();
    var busy = state.printBusy;
    var pages = count === 0 ? 0 : Math.ceil(count / layout);
    dom.printExport.disabled = busy || count === 0;
    dom.printPrint.disabled = busy || count === 0;
    dom.printEmpty.hidden = !(count === 0 && !busy && !printLoadError);
    dom.printError.hidden = !printLoadError;
    dom.printErrorText.textContent = printLoadError ? '卡片数据加载失败：' + printLoadError : '';
    if (printLoadError) {
      dom.printScope.textContent = DASH;
      return;
    }
    dom.printScope.textContent = '当前筛选结果 ' + count + ' 条 · 每页 ' + layout + ' 张 · 共 ' + pages + ' 页' +
      (state.printTruncated ? '（超过 ' + PRINT_CEILING + ' 条，已截断）' : '');
  }

  // Sheets keep their true size and are scaled from the top left to fit the
  // stage; the wrappers take the scaled size (styles.css).
  function updatePreviewScale() {
    if (state.view !== 'print' || dom.viewPrint.hidden) return;
    var sheetPx = SHEET_WIDTH_MM * CSS_PX_PER_MM;
    var scale = Math.min(1, (dom.printStage.clientWidth - STAGE_SLACK_PX) / sheetPx);
    scale = Math.max(MIN_SHEET_SCALE, Math.round(scale * SCALE_DECIMALS) / SCALE_DECIMALS);
    dom.printStage.style.setProperty('--sheet-scale', String(scale));
  }

  // ---- Buttons ----

  function hasPrintItems() {
    return state.printItems.length > 0;
  }

  function exportPdf() {
    if (!hasPrintItems()) return;
    if (sendToShell('exportPdf', { filename: PDF_FILENAME })) return;
    if (window.__norvaneShell === true) {
      toast(SHELL_BRIDGE_MISSING, 'error');
      return;
    }
    if (!printFonts.ready) {
      toast(printFonts.error || FONTS_NOT_READY_EXPORT, 'error');
      return;
    }
    window.print();
  }

  function printDirect() {
    if (!hasPrintItems()) return;
    if (sendToShell('print')) return;
    if (!printFonts.ready) {
      toast(printFonts.error || FONTS_NOT_READY_PRINT, 'error');
      return;
    }
    window.print();
  }

  // ---- Capture by a shell of another platform ----

  // Puts the sheets at their true size one under the other and reports each
  // sheet's rectangle in CSS pixels of page coordinates.
  window.__norvaneExportLayout = function () {
    if (!printFonts.ready) return { error: printFonts.error || FONTS_NOT_READY_EXPORT };
    var company = companyFontCheck(state.companyNamePrint);
    if (company.overflow) {
      return { error: '公司名含打印字体不支持的字（' + company.missing.join('、') + '），回退渲染后超出公司名框，已中止导出' };
    }
    document.body.classList.add('is-export');
    window.scrollTo(0, 0);
    var sheets = dom.printStage.querySelectorAll('.sheet');
    if (sheets.length === 0) {
      document.body.classList.remove('is-export');
      return null;
    }
    var rects = Array.prototype.map.call(sheets, function (sheet) {
      var box = sheet.getBoundingClientRect();
      return { x: box.left + window.scrollX, y: box.top + window.scrollY, width: box.width, height: box.height };
    });
    return { pages: sheets.length, rects: rects };
  };

  window.__norvaneExportDone = function () {
    document.body.classList.remove('is-export');
    updatePreviewScale();
  };

  views.print.enter = loadPrint;

  // ===========================================================================
  // 11. Accounts, print settings and maintenance view
  // ===========================================================================

  // Only administrators reach this view; the server checks every call.
  // Opening it reloads the accounts and the backups.

  collect([
    'add-user', 'change-my-password', 'user-rows', 'user-empty',
    'user-modal', 'user-form', 'user-modal-title', 'user-name', 'user-display', 'user-role',
    'user-password-row', 'user-password', 'user-error', 'user-cancel',
    'reset-modal', 'reset-form', 'reset-hint', 'reset-password', 'reset-error', 'reset-cancel',
    'save-company', 'company-name', 'company-preview', 'company-hint', 'company-over', 'company-font-warning',
    'company-logo-preview', 'pick-logo', 'reset-logo', 'logo-time', 'logo-file',
    'backup-now', 'open-data-dir', 'backup-rows', 'backup-empty'
  ]);

  var ROLE_ADMIN = 'admin';
  var DEFAULT_COMPANY_NAME = '深圳市青岚物业管理有限公司';
  var LOGO_MAX_BYTES = 2 * 1024 * 1024;
  var LOGO_TYPES = ['image/png', 'image/jpeg'];
  var KIB = 1024;
  var MIB = 1024 * 1024;
  var RESTORE_CONFIRM = 'RESTORE';
  var SELF_DEMOTE_CONFIRM = '确定把自己的角色改为普通用户？保存后本账号不再有管理员权限，「用户管理」会随即关闭，' +
    '要恢复需另一位管理员操作。';

  // The buttons of this view that stand outside a form: like submitOnce,
  // one request at a time, the button disabled until everything that
  // follows the answer is done.
  function whileBusy(button, run) {
    if (button.disabled) return Promise.resolve();
    button.disabled = true;
    var done = function () { button.disabled = false; };
    return Promise.resolve().then(run).then(done, function (error) {
      done();
      throw error;
    });
  }

  // ---- Accounts ----

  function userStatus(user) {
    var parts = [];
    if (user.must_change_password) parts.push('需改密');
    if (user.locked_until) parts.push('锁定至 ' + asText(user.locked_until));
    return parts.join(' / ');
  }

  function renderUsers() {
    var kept = focusedRowButton(dom.userRows);
    var me = state.user ? state.user.user_name : null;
    var fragment = document.createDocumentFragment();
    state.users.forEach(function (user) {
      var row = el('tr');
      row.appendChild(el('td', null, asText(user.user_name)));
      row.appendChild(el('td', null, asText(user.display_name)));
      row.appendChild(el('td', null, user.role === ROLE_ADMIN ? '管理员' : '普通用户'));
      var status = userStatus(user);
      row.appendChild(el('td', status ? null : 'is-muted', status || '正常'));
      var ops = el('td', 'col-user-ops');
      ops.appendChild(actionButton('编辑', 'edit', user.user_name));
      ops.appendChild(actionButton('重置密码', 'reset', user.user_name));
      if (user.user_name !== me) ops.appendChild(actionButton('删除', 'delete', user.user_name, 'is-danger'));
      row.appendChild(ops);
      fragment.appendChild(row);
    });
    clearChildren(dom.userRows);
    dom.userRows.appendChild(fragment);
    refocusRowButton(dom.userRows, kept);
    dom.userEmpty.hidden = state.users.length > 0;
  }

  function loadUsers() {
    return api('GET', '/api/users').then(function (data) {
      state.users = data && Array.isArray(data.items) ? data.items : [];
      renderUsers();
    }).catch(failWithToast);
  }

  function findUser(name) {
    for (var i = 0; i < state.users.length; i++) {
      if (state.users[i].user_name === name) return state.users[i];
    }
    return null;
  }

  function onUserRowsClick(event) {
    var button = event.target.closest('button[data-action]');
    if (!button || !dom.userRows.contains(button)) return;
    var user = findUser(button.getAttribute('data-id'));
    if (!user) return;
    var action = button.getAttribute('data-action');
    if (action === 'edit') openUserModal(user);
    else if (action === 'reset') openResetModal(user.user_name);
    else deleteUser(user.user_name);
  }

  function openUserModal(user) {
    state.editingUser = user ? user.user_name : null;
    dom.userModalTitle.textContent = user ? '编辑账号' : '新增账号';
    dom.userName.value = user ? asText(user.user_name) : '';
    dom.userName.readOnly = !!user;
    dom.userDisplay.value = user ? asText(user.display_name) : '';
    dom.userRole.value = user && user.role === ROLE_ADMIN ? ROLE_ADMIN : 'user';
    dom.userPasswordRow.hidden = !!user;
    dom.userPassword.required = !user;
    dom.userPassword.value = '';
    hideError(dom.userError);
    dom.userModal.hidden = false;
    openLayer(userLayer, user ? dom.userDisplay : dom.userName);
  }

  function closeUserModal() {
    dom.userModal.hidden = true;
    state.editingUser = null;
    closeLayer(userLayer);
  }

  var userLayer = makeLayer(dom.userModal, closeUserModal);

  function submitUser(event) {
    event.preventDefault();
    var editing = state.editingUser;
    var own = editing !== null && !!state.user && editing === state.user.user_name;
    if (own && isAdmin() && dom.userRole.value !== ROLE_ADMIN && !window.confirm(SELF_DEMOTE_CONFIRM)) return;
    submitOnce(dom.userForm, function () {
      var request = editing !== null
        ? api('PUT', '/api/users', {
          user_name: editing,
          display_name: dom.userDisplay.value.trim(),
          role: dom.userRole.value
        })
        : api('POST', '/api/users', {
          user_name: dom.userName.value.trim(),
          display_name: dom.userDisplay.value.trim(),
          role: dom.userRole.value,
          password: dom.userPassword.value
        });
      return request.then(function () {
        closeUserModal();
        toast(editing !== null ? '账号已更新' : '账号已创建');
        // One's own account may have lost the administrator role: the page
        // learns it before it asks for the accounts again.
        if (!own) return loadUsers();
        return refreshIdentity().then(function () {
          if (isAdmin()) return loadUsers();
        });
      }, function (error) {
        if (handleAuthFailure(error)) closeUserModal();
        else showError(dom.userError, messageOf(error));
      });
    });
  }

  function openResetModal(name) {
    state.resetUser = name;
    dom.resetHint.textContent = '为「' + name + '」设置新密码，重置后下次登录必须修改。';
    dom.resetPassword.value = '';
    hideError(dom.resetError);
    dom.resetModal.hidden = false;
    openLayer(resetLayer, dom.resetPassword);
  }

  function closeResetModal() {
    dom.resetModal.hidden = true;
    state.resetUser = null;
    closeLayer(resetLayer);
  }

  var resetLayer = makeLayer(dom.resetModal, closeResetModal);

  function submitReset(event) {
    event.preventDefault();
    var name = state.resetUser;
    if (!name) return;
    submitOnce(dom.resetForm, function () {
      return api('POST', '/api/users/password', { user_name: name, new_password: dom.resetPassword.value })
        .then(function () {
          closeResetModal();
          toast('密码已重置');
          loadUsers();
        }, function (error) {
          if (handleAuthFailure(error)) closeResetModal();
          else showError(dom.resetError, messageOf(error));
        });
    });
  }

  function deleteUser(name) {
    if (!window.confirm('确定删除账号「' + name + '」？删除后不可恢复，也不会自动重建。')) return;
    api('DELETE', '/api/users?name=' + encodeURIComponent(name)).then(function () {
      toast('账号已删除');
      loadUsers();
    }, failWithToast);
  }

  // ---- Company name ----

  function updateCompanyHint() {
    var value = dom.companyName.value;
    var max = state.companyNameMaxWidth;
    var width = companyNameWidth(value);
    var over = width > max + WIDTH_EPSILON;
    var printed = truncateCompanyName(value);
    if (value.trim() !== '') {
      dom.companyPreview.textContent = '将打印为：「' + printed + '」' +
        (over ? '（卡面按 ' + max + ' 字宽打印，只保留前 ' + max + ' 字宽）' : '');
    } else {
      dom.companyPreview.textContent = '将打印为：默认公司名「' + DEFAULT_COMPANY_NAME + '」';
    }
    dom.companyHint.textContent = '已用 ' + width + ' / ' + max + '（汉字算 1，字母数字算 0.5），最多录入 16 个字符';
    dom.companyHint.classList.toggle('is-over', over);
    dom.companyOver.hidden = !over;

    var check = companyFontCheck(printed);
    if (check.missing.length === 0) {
      dom.companyFontWarning.textContent = '';
      dom.companyFontWarning.hidden = true;
      return;
    }
    dom.companyFontWarning.textContent = '这些字不在打印字体范围内：' + check.missing.join('、') + (check.overflow
      ? '。它们会由系统字体渲染且实测超出公司名框，导出会被阻止；请换字或扩展字体子集。'
      : '。它们会由系统字体渲染（已逐个列出），实测仍能放进公司名框，可以正常导出。');
    dom.companyFontWarning.hidden = false;
  }

  function saveCompany() {
    whileBusy(dom.saveCompany, function () {
      return api('PUT', '/api/system/company', { company_name: dom.companyName.value.trim() }).then(function (data) {
        data = data || {};
        state.companyName = asText(data.company_name);
        state.companyNamePrint = asText(data.company_name_print);
        state.companyNameMaxWidth = typeof data.company_name_max_width === 'number'
          ? data.company_name_max_width : DEFAULT_COMPANY_NAME_MAX_WIDTH;
        dom.companyName.value = state.companyName;
        updateCompanyHint();
        if (state.view === 'print') renderPrint();
        var max = state.companyNameMaxWidth;
        toast(asCount(data.company_name_width) > max + WIDTH_EPSILON
          ? '已保存；卡面只打印前 ' + max + ' 字宽，实际内容见预览' : '公司名已保存');
      }, failWithToast);
    });
  }

  // ---- Logo ----

  function updateLogoTime(value) {
    dom.logoTime.textContent = value ? '图标更新时间：' + value : '当前使用内置默认图标';
  }

  // The preview and the cards printed from now on load the logo afresh.
  function showLogo(url) {
    dom.companyLogoPreview.src = url;
    cardLogoUrl = url;
    cardTemplate = null;
    if (state.view === 'print') renderPrint();
  }

  function logoUrlNow(url) {
    return (url || '/company-logo') + '?t=' + Date.now();
  }

  // The upload is the raw image, typed by the file's own type.
  function uploadLogo(file) {
    return api('POST', '/api/system/company-logo', file, { fallback: '上传失败' }).then(function (data) {
      return data || {};
    });
  }

  function logoChosen() {
    var file = dom.logoFile.files && dom.logoFile.files[0];
    dom.logoFile.value = '';
    if (!file) return;
    if (file.size > LOGO_MAX_BYTES) {
      toast('图标不能超过 2 MB', 'error');
      return;
    }
    if (LOGO_TYPES.indexOf(file.type) < 0) {
      toast('只接受 PNG 或 JPEG 图片（不支持 SVG）', 'error');
      return;
    }
    whileBusy(dom.pickLogo, function () {
      return uploadLogo(file).then(function (data) {
        showLogo(logoUrlNow(data.logo_url));
        updateLogoTime(data.updated_at);
        toast(data.message || '图标已更新');
      }, failWithToast);
    });
  }

  function resetLogo() {
    whileBusy(dom.resetLogo, function () {
      return api('DELETE', '/api/system/company-logo').then(function () {
        showLogo(logoUrlNow());
        updateLogoTime('');
        toast('已恢复默认图标');
      }, failWithToast);
    });
  }

  // ---- Backups ----

  function formatBytes(value) {
    var n = asCount(value);
    if (n <= 0) return '0 B';
    if (n < KIB) return n + ' B';
    if (n < MIB) return (n / KIB).toFixed(1) + ' KiB';
    return (n / MIB).toFixed(2) + ' MiB';
  }

  function renderBackups() {
    var fragment = document.createDocumentFragment();
    state.backups.forEach(function (backup) {
      var row = el('tr');
      row.appendChild(el('td', null, asText(backup.name)));
      row.appendChild(el('td', 'is-muted', asText(backup.created_at)));
      row.appendChild(el('td', 'col-size is-muted', formatBytes(backup.bytes)));
      var ops = el('td', 'col-backup-ops');
      ops.appendChild(actionButton('恢复', 'restore', backup.name, 'is-danger'));
      row.appendChild(ops);
      fragment.appendChild(row);
    });
    clearChildren(dom.backupRows);
    dom.backupRows.appendChild(fragment);
    dom.backupEmpty.hidden = state.backups.length > 0;
  }

  function loadBackups() {
    return api('GET', '/api/system/backups').then(function (data) {
      state.backups = data && Array.isArray(data.items) ? data.items : [];
      renderBackups();
    }).catch(failWithToast);
  }

  function backupNow() {
    whileBusy(dom.backupNow, function () {
      return api('POST', '/api/system/backup', {}).then(function (data) {
        toast('备份完成：' + asText(data && data.name));
        loadBackups();
      }, failWithToast);
    });
  }

  function restoreBackup(name) {
    if (!window.confirm('确定用「' + name + '」覆盖当前数据库？设备台账、账号、密码和设置都会回到备份时的状态（公司图标保持不变），所有人都会被退出登录、需要重新登录。恢复前会自动备份当前库。')) return;
    api('POST', '/api/system/restore', { name: name, confirm: RESTORE_CONFIRM }).then(function () {
      window.alert('恢复完成，页面将重新加载。');
      window.location.reload();
    }, failWithToast);
  }

  function onBackupRowsClick(event) {
    var button = event.target.closest('button[data-action]');
    if (!button || !dom.backupRows.contains(button)) return;
    restoreBackup(button.getAttribute('data-id'));
  }

  // The folder opens on the server's machine, wherever the browser is.
  function openServerDataDir() {
    whileBusy(dom.openDataDir, function () {
      return api('POST', '/api/system/open-data-dir', {}).then(function (data) {
        toast('已打开数据目录：' + asText(data && data.path));
      }, failWithToast);
    });
  }

  // ---- Wiring ----

  views.users.enter = function () {
    loadUsers();
    loadBackups();
    // The print font's coverage may have arrived since sign-in.
    updateCompanyHint();
  };

  later.applySettings = function (data) {
    dom.companyName.value = state.companyName;
    dom.companyLogoPreview.src = data.company_logo_url ? String(data.company_logo_url) : '/company-logo';
    updateLogoTime(data.company_logo_updated_at);
    updateCompanyHint();
  };

  overlayClosers.push(closeUserModal, closeResetModal);

  dom.addUser.addEventListener('click', function () { openUserModal(null); });
  dom.changeMyPassword.addEventListener('click', function () { openPasswordModal(false); });
  dom.userRows.addEventListener('click', onUserRowsClick);
  dom.userForm.addEventListener('submit', submitUser);
  dom.userCancel.addEventListener('click', closeUserModal);
  dom.resetForm.addEventListener('submit', submitReset);
  dom.resetCancel.addEventListener('click', closeResetModal);
  dom.companyName.addEventListener('input', updateCompanyHint);
  dom.saveCompany.addEventListener('click', saveCompany);
  dom.pickLogo.addEventListener('click', function () { dom.logoFile.click(); });
  dom.logoFile.addEventListener('change', logoChosen);
  dom.resetLogo.addEventListener('click', resetLogo);
  dom.backupNow.addEventListener('click', backupNow);
  dom.openDataDir.addEventListener('click', openServerDataDir);
  dom.backupRows.addEventListener('click', onBackupRowsClick);

  // ===========================================================================
  // 12. Update notice
  // ===========================================================================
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

  // ===========================================================================
  // 13. Event wiring
  // ===========================================================================

  setupPasswordToggles();
  document.addEventListener('keydown', onLayerKey);

  dom.loginForm.addEventListener('submit', submitLogin);
  dom.logout.addEventListener('click', logout);
  dom.nav.addEventListener('click', onNavClick);
  dom.updateCheckBtn.addEventListener('click', function () { later.checkUpdate(); });
  dom.statusRetry.addEventListener('click', retryAfterError);
  dom.statusDatadir.addEventListener('click', openDataDir);

  dom.passwordForm.addEventListener('submit', submitPassword);
  dom.passwordCancel.addEventListener('click', dismissPasswordModal);

  dom.filters.addEventListener('submit', submitFilters);
  [dom.name, dom.location].forEach(function (select) {
    ['pointerdown', 'focus', 'keydown'].forEach(function (type) {
      select.addEventListener(type, function () { openChoices(select); });
    });
  });
  dom.reset.addEventListener('click', resetFilters);
  dom.prev.addEventListener('click', function () { stepPage(-1); });
  dom.next.addEventListener('click', function () { stepPage(1); });
  dom.rows.addEventListener('click', onRowsClick);
  dom.add.addEventListener('click', function () { openDrawer(null); });
  dom.gotoPrint.addEventListener('click', function () { setView('print'); });
  dom.printBack.addEventListener('click', function () { setView('devices'); });
  dom.printLayout.addEventListener('change', renderPrint);
  dom.printExport.addEventListener('click', exportPdf);
  dom.printPrint.addEventListener('click', printDirect);
  dom.printRetry.addEventListener('click', loadPrint);
  window.addEventListener('resize', updatePreviewScale);
  dom.dedupeBtn.addEventListener('click', mergeDuplicates);
  dom.importBtn.addEventListener('click', chooseImportFile);
  dom.importFile.addEventListener('change', importChosenFile);
  dom.exportBtn.addEventListener('click', function () { downloadWorkbook(dom.exportBtn, EXPORT_OPTIONS); });
  dom.templateBtn.addEventListener('click', function () { downloadWorkbook(dom.templateBtn, TEMPLATE_OPTIONS); });

  dom.deviceForm.addEventListener('submit', submitDevice);
  dom.drawerClose.addEventListener('click', requestCloseDrawer);
  dom.drawerCancel.addEventListener('click', requestCloseDrawer);
  dom.scrim.addEventListener('click', requestCloseDrawer);
  dom.discardKeep.addEventListener('click', closeDiscardQuestion);
  dom.discardConfirm.addEventListener('click', closeDrawer);
  dom.cancelDelete.addEventListener('click', closeDeleteModal);
  dom.confirmDelete.addEventListener('click', confirmDelete);

  // ===========================================================================
  // 14. Start
  // ===========================================================================

  api('GET', '/api/bootstrap').then(applyBootstrap, function (error) {
    if (error && error.status === 401) tryLocalSession();
    else if (error && error.code === 'unreachable') showLogin(UNREACHABLE);
    else showLogin(UNREACHABLE + '：' + messageOf(error));
  });
})();
