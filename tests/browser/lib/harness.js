// Shared pieces of the browser tests: a norvane-server on loopback with its
// own temporary data directory, Debian's Chromium driven by playwright-core,
// and browser contexts that cannot reach anything but that one server.
//
// Nothing here downloads a browser or talks to another host: Chromium is the
// system's /usr/bin/chromium, started with background networking, component
// updates and sync switched off, and every request of a page whose origin is
// not the test's own server is aborted before it leaves the machine.
//
// Environment:
//   NORVANE_SERVER          the server program (default: build/apps/server/
//                           norvane-server of this repository)
//   NORVANE_CHROMIUM        the browser (default /usr/bin/chromium)
//   NORVANE_SCREENSHOT_DIR  where screenshot() writes (default: the test's
//                           own temporary folder, removed afterwards)
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const SERVER = process.env.NORVANE_SERVER || path.join(REPO_ROOT, 'build', 'apps', 'server', 'norvane-server');
const CHROMIUM = process.env.NORVANE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];
const INITIAL_PASSWORD_FILE = '初始账号密码.txt';
const SERVER_START_TIMEOUT_MS = 20000;
const SERVER_POLL_MS = 100;
const SERVER_STOP_TIMEOUT_MS = 5000;
// How long a wait of a page may last before the test fails: the state a test
// waits for comes within a second on an idle machine, but the tests also run
// where every core is busy with other work.
const PAGE_WAIT_MS = 120000;
const STATE_POLL_MS = 50;

const DESKTOP_VIEWPORT = { width: 1280, height: 800 };
const NARROW_VIEWPORT = { width: 760, height: 900 };

// A temporary folder of its own for one test file; removed by shutDown().
function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix || 'norvane-browser-'));
}

function removeDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

// A TCP port that was free a moment ago on 127.0.0.1.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function serverAvailable() {
  return fs.existsSync(SERVER);
}

// The `skip` option of a suite that needs the server: false when it is
// built, else the reason the suite is skipped.
function skipWithoutServer() {
  return !serverAvailable() && 'norvane-server is not built: ' + SERVER;
}

// Starts norvane-server on 127.0.0.1 with the data directory `dataDir`.
// options.network: network mode ("--server --listen 127.0.0.1"), whose page
// carries no local sign-in token. Resolves once /api/health answers.
async function startServer(dataDir, options) {
  const opts = options || {};
  const port = opts.port || await freePort();
  const args = ['--data-dir', dataDir, '--port', String(port)];
  if (opts.network) args.push('--server', '--listen', '127.0.0.1');
  if (opts.webDir) args.push('--web-dir', opts.webDir);
  const child = spawn(SERVER, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  let exited = false;
  const exit = new Promise((resolve) => child.on('exit', () => { exited = true; resolve(); }));

  const baseUrl = 'http://127.0.0.1:' + port;
  const deadline = Date.now() + SERVER_START_TIMEOUT_MS;
  for (;;) {
    if (exited) throw new Error('norvane-server ended during start:\n' + output);
    try {
      const response = await fetch(baseUrl + '/api/health');
      if (response.ok) break;
    } catch (e) {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('norvane-server did not answer within ' + SERVER_START_TIMEOUT_MS + ' ms:\n' + output);
    }
    await sleep(SERVER_POLL_MS);
  }

  return {
    baseUrl,
    port,
    dataDir,
    output: () => output,
    async stop() {
      if (exited) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), SERVER_STOP_TIMEOUT_MS);
      await exit;
      clearTimeout(timer);
    }
  };
}

// The first-start accounts from the initial password file of a data
// directory: { "root": password, ... }.
function readInitialPasswords(dataDir) {
  const text = fs.readFileSync(path.join(dataDir, INITIAL_PASSWORD_FILE), 'utf8');
  const accounts = {};
  for (const line of text.split('\n')) {
    const at = line.indexOf('：');
    if (at > 0) accounts[line.slice(0, at)] = line.slice(at + 1);
  }
  return accounts;
}

// A signed-in API client outside the browser, for preparing data: keeps the
// session cookie and sends the request header of every page call.
async function apiSession(baseUrl, username, password) {
  let cookie = '';
  async function call(method, pathname, body) {
    const headers = { 'Accept': 'application/json', 'X-Requested-With': 'Norvane' };
    if (cookie) headers.Cookie = cookie;
    // A Buffer goes as it is (a workbook upload); anything else as JSON.
    const raw = Buffer.isBuffer(body);
    if (body !== undefined) headers['Content-Type'] = raw ? 'application/octet-stream' : 'application/json';
    const response = await fetch(baseUrl + pathname, {
      method,
      headers,
      body: body === undefined || raw ? body : JSON.stringify(body)
    });
    const setCookie = response.headers.get('set-cookie');
    const match = setCookie && /(?:^|,\s*)sid=([^;]*)/.exec(setCookie);
    if (match) cookie = match[1] ? 'sid=' + match[1] : '';
    const text = await response.text();
    const data = text ? JSON.parse(text) : null;
    if (!response.ok) {
      const error = new Error(method + ' ' + pathname + ' answered ' + response.status + ': ' + text);
      error.status = response.status;
      error.data = data;
      throw error;
    }
    return data;
  }
  await call('POST', '/api/session/login', { username, password });
  return { call };
}

// Gives both first-start accounts the passwords in `passwords` (user name
// -> new password) through their forced change, as the page would.
async function settleInitialPasswords(server, passwords) {
  const initial = readInitialPasswords(server.dataDir);
  for (const name of Object.keys(passwords)) {
    const session = await apiSession(server.baseUrl, name, initial[name]);
    await session.call('POST', '/api/users/password', { new_password: passwords[name] });
  }
}

// A network-mode server on the data directory `dir`/data whose first-start
// accounts already carry `passwords` (user name -> password), with an API
// session of `username` for preparing data: { server, session }. A server
// that started but could not be prepared is stopped again.
async function startNetworkServer(dir, passwords, username) {
  const server = await startServer(path.join(dir, 'data'), { network: true });
  try {
    await settleInitialPasswords(server, passwords);
    const session = await apiSession(server.baseUrl, username, passwords[username]);
    return { server, session };
  } catch (error) {
    await server.stop();
    throw error;
  }
}

function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Aborts every request whose origin is not the server's own.
function loopbackOnly(baseUrl) {
  const origin = new URL(baseUrl).origin;
  return (route) => {
    let allowed = false;
    try {
      allowed = new URL(route.request().url()).origin === origin;
    } catch (e) {
      allowed = false;
    }
    return allowed ? route.continue() : route.abort('blockedbyclient');
  };
}

// Runs in every page before the page's own script: counts what the page has
// asked of the network and not yet got, from the call of fetch until its
// answer has come and, for an answer the page reads, until it has been read.
// The count drops in the same turn as the page's own handlers of that answer
// run, so a request those handlers send straight away is counted before the
// count can be seen at zero.
function countRequestsOut() {
  let out = 0;
  const counted = (promise) => {
    out += 1;
    const done = () => { out -= 1; };
    promise.then(done, done);
    return promise;
  };
  const fetch = window.fetch;
  window.fetch = function (...args) {
    return counted(fetch.apply(window, args));
  };
  for (const name of ['arrayBuffer', 'blob', 'formData', 'json', 'text']) {
    const read = Response.prototype[name];
    Response.prototype[name] = function () {
      return counted(read.call(this));
    };
  }
  Object.defineProperty(window, '__norvaneRequestsOut', { get: () => out });
}

// A fresh browser profile (own cookies) limited to the server.
// options.viewport (default DESKTOP_VIEWPORT); options.userAgent, the user
// agent the page sees (default the browser's own).
async function newContext(browser, baseUrl, options) {
  const opts = options || {};
  const context = await browser.newContext({
    viewport: opts.viewport || DESKTOP_VIEWPORT,
    userAgent: opts.userAgent,
    locale: 'zh-CN',
    serviceWorkers: 'block'
  });
  context.setDefaultTimeout(PAGE_WAIT_MS);
  await context.route('**/*', loopbackOnly(baseUrl));
  await context.addInitScript(countRequestsOut);
  return context;
}

// A page of the context, with its own guard as well, and page errors
// collected for the test to assert on.
async function openPage(context, baseUrl, pathname) {
  const page = await context.newPage();
  await page.route('**/*', loopbackOnly(baseUrl));
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) {
      page.errors.push(new Error(message.text()));
    }
  });
  await page.goto(baseUrl + (pathname || '/'));
  return page;
}

// Waits until the element's text is exactly `text`.
async function waitForText(page, selector, text) {
  try {
    await page.waitForFunction(([sel, expected]) => {
      const node = document.querySelector(sel);
      return !!node && node.textContent === expected;
    }, [selector, text]);
  } catch (e) {
    const actual = await page.evaluate((sel) => {
      const node = document.querySelector(sel);
      return node ? node.textContent : '(missing)';
    }, selector);
    throw new Error(selector + ': expected "' + text + '", found "' + actual + '"');
  }
}

// Waits until the element's attribute `name` is `value`.
async function waitForAttribute(page, selector, name, value) {
  try {
    await page.waitForFunction(([sel, attribute, expected]) => {
      const node = document.querySelector(sel);
      return !!node && node.getAttribute(attribute) === expected;
    }, [selector, name, value]);
  } catch (e) {
    const actual = await page.evaluate(([sel, attribute]) => {
      const node = document.querySelector(sel);
      return node ? String(node.getAttribute(attribute)) : '(missing)';
    }, [selector, name]);
    throw new Error(selector + ' [' + name + ']: expected "' + value + '", found "' + actual + '"');
  }
}

// Waits until the element's text matches `pattern`; resolves with the text.
async function waitForMatch(page, selector, pattern) {
  try {
    const found = await page.waitForFunction(([sel, source, flags]) => {
      const node = document.querySelector(sel);
      return !!node && new RegExp(source, flags).test(node.textContent) && node.textContent;
    }, [selector, pattern.source, pattern.flags]);
    return await found.jsonValue();
  } catch (e) {
    const actual = await page.evaluate((sel) => {
      const node = document.querySelector(sel);
      return node ? node.textContent : '(missing)';
    }, selector);
    throw new Error(selector + ': expected to match ' + pattern + ', found "' + actual + '"');
  }
}

// Runs `check` (an async function that throws while the page is not yet in
// the state it expects) until it passes; after PAGE_WAIT_MS its last failure
// is the test's. For a state that an action brings about later, never for
// one that must hold at once.
async function eventually(check) {
  const deadline = Date.now() + PAGE_WAIT_MS;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await sleep(STATE_POLL_MS);
  }
}

// Waits until the ledger shows the answer to its latest list request (rows
// or the empty-list note), so that an answer still on its way cannot
// replace what the test's next filter shows.
async function waitForList(page) {
  await page.waitForFunction(() =>
    document.querySelectorAll('#rows tr').length > 0 || !document.getElementById('empty').hidden);
}

// Waits until every request the page has sent has its answer, read where
// the page reads it (see countRequestsOut). Before a test changes what those
// requests would meet (clears the cookies, stops the server, signs out or
// demotes the account elsewhere): a request still on its way would meet the
// change and the page would go where the test did not lead it. Call it once
// the page shows the state that the last action brings about, since a
// request sent later is not waited for.
async function waitForRequestsDone(page) {
  try {
    await page.waitForFunction(() => window.__norvaneRequestsOut === 0);
  } catch (e) {
    const out = await page.evaluate(() => window.__norvaneRequestsOut);
    throw new Error('the page still awaits ' + out + ' answers');
  }
}

// Signs in through the page's own form and waits for the ledger.
async function signIn(page, username, password) {
  await page.locator('#login').waitFor();
  await page.fill('#login-user', username);
  await page.fill('#login-password', password);
  await page.click('#login-form [type=submit]');
  await page.locator('#app').waitFor();
}

// A page of a fresh profile of its own, signed in through the form.
// options.viewport and options.userAgent as for newContext; options.pathname,
// the page to open (default "/"); options.init, scripts (one or a list) that
// run in the page before its own script, such as a fake desktop bridge or a
// probe.
async function signedInPage(browser, baseUrl, username, password, options) {
  const opts = options || {};
  const context = await newContext(browser, baseUrl, { viewport: opts.viewport, userAgent: opts.userAgent });
  for (const script of [].concat(opts.init || [])) await context.addInitScript(script);
  const page = await openPage(context, baseUrl, opts.pathname);
  await signIn(page, username, password);
  return page;
}

// Closes what a test file or a benchmark opened, in this order: the
// browser, the server, the temporary folder. Any of them may be missing.
async function shutDown(browser, server, dir) {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) removeDir(dir);
}

// Writes a PNG of the page; returns its path.
async function screenshot(page, dir, name) {
  const target = process.env.NORVANE_SCREENSHOT_DIR || dir;
  fs.mkdirSync(target, { recursive: true });
  const file = path.join(target, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

module.exports = {
  DESKTOP_VIEWPORT,
  PAGE_WAIT_MS,
  apiSession,
  countRequestsOut,
  eventually,
  settleInitialPasswords,
  NARROW_VIEWPORT,
  SERVER,
  freePort,
  launchBrowser,
  makeTempDir,
  newContext,
  openPage,
  readInitialPasswords,
  removeDir,
  screenshot,
  serverAvailable,
  shutDown,
  signIn,
  skipWithoutServer,
  signedInPage,
  sleep,
  startNetworkServer,
  startServer,
  waitForAttribute,
  waitForList,
  waitForMatch,
  waitForRequestsDone,
  waitForText
};
