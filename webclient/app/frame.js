// The page frame: status bar, start-up and sign-in, view switching and the
// password dialog.
//
// The status bar and the sidebar's health line report the service and the
// signed-in account. Start-up reads the bootstrap answer (or opens a local
// session with the token the server wrote into the page) and enters the app,
// else shows the sign-in; the navigation switches between the views that
// `views` describes. The password dialog serves both the voluntary change
// and the forced one after a first sign-in or a reset.

// ===========================================================================
// Status bar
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
// Start-up, sign-in and view switching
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
// Password dialog and visibility toggles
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
