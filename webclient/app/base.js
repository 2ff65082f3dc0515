// Elements, state and the helpers every other part uses: the first part of
// the page script.
//
// The page script is plain JavaScript in the function style, with fetch and
// promise chains and no library. The build joins the files of this folder in
// the order parts.txt names inside one strict-mode function, so all parts
// share one scope, and the page sees nothing of them but what they set on
// window. This part finds the elements of the frame, the ledger and the print
// view by id, keeps the page's data in the one record `state`, holds the
// entry points that later parts fill in (`views`, `later`, `overlayClosers`)
// and gives the DOM helpers and the toast. The page is served under a content
// security policy without inline style or script: the DOM is built with
// createElement and textContent (never markup holding data), and geometry the
// script computes is set through style.setProperty.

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
// DOM helpers and the toast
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
