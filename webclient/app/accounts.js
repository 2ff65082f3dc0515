// The accounts, print settings and maintenance view.
//
// Only administrators reach this view; the server checks every call.
// Besides the accounts, it holds the company name and logo that the cards
// print and the backups of the data directory, with restore. Opening it
// reloads the accounts and the backups.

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
