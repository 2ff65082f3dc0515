// The ledger view: the filtered and paged device list with its choice lists,
// the edit drawer with its conflict handling, deletion, merging duplicates,
// and workbook import, export and template downloads.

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
