// The desktop shell bridge and the API client.
//
// The bridge finds the message channel of a desktop shell (the WebView2
// bridge or a WebKit message handler) and sends it requests; a shell answers
// through window.__norvaneNotify. The API client is the one way the page
// talks to its server: every answer meets one contract, a refusal that ends
// the session or demands a new password is handled once for all callers, and
// every form that sends something does so one request at a time.

// ===========================================================================
// Desktop shell bridge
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
// API client and session failures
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
