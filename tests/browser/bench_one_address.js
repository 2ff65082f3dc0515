#!/usr/bin/env node
// An office behind one address opens the page: n people, each in a
// browser profile of their own (a Playwright context of one headless
// Chromium), all reaching the server from the same address that is not
// loopback, as behind a terminal server or a branch office's router, open
// "/" at the same moment and sign in with their own account as soon as the
// sign-in form shows.
//
// The run takes a network namespace of its own (unshare -n, so it needs
// root): its loopback carries the server's address SERVER_HOST, the office's
// OFFICE_HOST and the administrator's ADMIN_HOSTS, and the local route to the
// server gives OFFICE_HOST as the source of every connection that does not
// choose one, so every Chromium connection comes from the office's address.
// The server is the built norvane-server in network mode on SERVER_HOST; the
// administrator's preparation (root's password, one account per person past
// its first password change) comes from ADMIN_HOSTS on connections that close
// after each request, so none of them counts against the office's address.
// Nothing leaves the namespace: it has no other interface.
//
// For each person it prints whether the sign-in form appeared, whether the
// sign-in went through to the signed-in page, how many of the person's
// requests the server refused (5xx) and how many failed without an answer,
// the sign-in's status and time (from its request to its answer), and when
// the form showed and the page came to rest after the common start. Then,
// for all: every answer the server gave the office by status, the refusals
// and failures by path, the connections the office held at once at the
// most (established sockets from OFFICE_HOST to the server, sampled every
// CONNECTION_SAMPLE_MS), and when the last page came to rest. The exit
// status is 1 when any person was not signed in or got any refusal or
// failure, 0 when everyone was served as alone, and 0 with "skipped" when
// no namespace can be made, playwright-core is not installed or the server
// is not built.
//
// Usage: node tests/browser/bench_one_address.js [n ...]   (the people,
// default 12 and 20; each count runs on a fresh server). NORVANE_SERVER and
// NORVANE_CHROMIUM as for the browser tests; NORVANE_BENCH_SERVER_CPUS
// (taskset's list form, e.g. 0-1) runs the server on those CPUs only, as the
// benchmarks of bench/ do.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const NAME = 'bench_one_address';
const INSIDE_VARIABLE = 'NORVANE_ONE_ADDRESS_NAMESPACE';
const SERVER_CPUS_VARIABLE = 'NORVANE_BENCH_SERVER_CPUS';
const DEFAULT_PEOPLE = [12, 20];
const SERVER_HOST = '10.9.0.1';
const OFFICE_HOST = '10.9.1.1';
// The administrator's computers: two, so that the people's accounts are
// prepared two at a time (the server computes one password check of each
// client at a time).
const ADMIN_HOSTS = ['10.9.2.1', '10.9.2.2'];
// The namespace is the run's own: no other server can hold this port.
const PORT = 8080;
const ADMIN = 'root';
const ADMIN_FIRST_PASSWORD = 'Root-first-2024';
const ADMIN_PASSWORD = 'Root-pass-2024';
const PERSON_PREFIX = 'office-';
const SIGN_IN_PATH = '/api/session/login';
const PERSON_FIRST_PASSWORD = 'Office-first-2024';
const PERSON_PASSWORD = 'Office-pass-2024';
const DEVICES = 20;
const SERVER_START_MS = 30000;
const SERVER_POLL_MS = 100;
const SERVER_STOP_MS = 5000;
const SETUP_REQUEST_MS = 60000;
const CONNECTION_SAMPLE_MS = 20;
// From the pages' making to their common start.
const START_LEAD_MS = 500;
// Linux's state number of an established socket in /proc/net/tcp.
const TCP_ESTABLISHED = '01';

// --- Outside: the same script again in a namespace of its own ------------

// The CPUs of a list in taskset's form ("0-1,4"), or null when it is none.
function cpuList(text) {
  const cpus = new Set();
  for (const part of text.split(',')) {
    const match = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
    if (!match) return null;
    const first = Number(match[1]);
    const last = match[2] === undefined ? first : Number(match[2]);
    if (first > last) return null;
    for (let cpu = first; cpu <= last; cpu++) cpus.add(cpu);
  }
  return cpus;
}

// The command that runs this script inside the namespace: with a server
// CPU list, on every other CPU this process may use (Chromium and Node
// included), as the clients of bench/server_cpus.h run.
function insideCommand() {
  const self = [process.execPath, __filename, ...process.argv.slice(2)];
  const asked = process.env[SERVER_CPUS_VARIABLE];
  if (!asked) return self;
  const server = cpuList(asked);
  if (!server) throw new Error(SERVER_CPUS_VARIABLE + '=' + asked + ' is no CPU list such as 0-1');
  const allowed = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  const others = [...(allowed && cpuList(allowed[1]) || [])].filter((cpu) => !server.has(cpu));
  return others.length ? ['taskset', '-c', others.join(','), ...self] : self;
}

function runInNamespace() {
  const probe = spawnSync('unshare', ['-n', 'true'], { stdio: 'ignore' });
  if (probe.error || probe.status !== 0) {
    console.log(NAME + ': skipped, no network namespace can be made here (needs root and unshare -n)');
    return;
  }
  const child = spawnSync('unshare', ['-n', ...insideCommand()], {
    stdio: 'inherit',
    env: { ...process.env, [INSIDE_VARIABLE]: '1' }
  });
  process.exitCode = child.status === null ? 1 : child.status;
}

// --- Inside ---------------------------------------------------------------

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(command + ' ' + args.join(' ') + ' failed: ' + (result.error || result.stderr));
  }
}

// The loopback of the namespace with the addresses above, the office's the
// source of every connection to the server that does not bind one.
function setUpAddresses() {
  run('ip', ['link', 'set', 'lo', 'up']);
  for (const host of [SERVER_HOST, OFFICE_HOST, ...ADMIN_HOSTS]) run('ip', ['addr', 'add', host + '/32', 'dev', 'lo']);
  run('ip', ['route', 'change', 'local', SERVER_HOST, 'dev', 'lo', 'table', 'local', 'proto', 'kernel', 'scope',
    'host', 'src', OFFICE_HOST]);
}

// One request from the administrator's computer `from` on a connection of
// its own: { status, data, cookie }.
function adminCall(from, method, pathname, body, cookie) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    const headers = { 'X-Requested-With': 'Norvane', Connection: 'close' };
    if (cookie) headers.Cookie = cookie;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(text);
    }
    const req = http.request({
      host: SERVER_HOST, port: PORT, method, path: pathname, headers, localAddress: from, agent: false,
      timeout: SETUP_REQUEST_MS
    }, (res) => {
      let answer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { answer += chunk; });
      res.on('end', () => {
        const setCookie = [].concat(res.headers['set-cookie'] || [])[0] || '';
        resolve({ status: res.statusCode, data: answer ? JSON.parse(answer) : null, cookie: setCookie.split(';')[0] });
      });
    });
    req.on('timeout', () => req.destroy(new Error(method + ' ' + pathname + ': no answer')));
    req.on('error', reject);
    req.end(text);
  });
}

async function expectCall(from, expected, method, pathname, body, cookie) {
  const answer = await adminCall(from, method, pathname, body, cookie);
  if (answer.status !== expected) {
    throw new Error(method + ' ' + pathname + ' answered ' + answer.status + ': ' + JSON.stringify(answer.data));
  }
  return answer;
}

// Signs `name` in from `from` and, when the account must change its
// password first, changes it to `password`: the session's cookie.
async function settledSession(from, name, firstPassword, password) {
  const login = await expectCall(from, 200, 'POST', SIGN_IN_PATH, { username: name, password: firstPassword });
  const boot = await expectCall(from, 200, 'GET', '/api/bootstrap', undefined, login.cookie);
  if (boot.data.user.must_change_password) {
    await expectCall(from, 200, 'POST', '/api/users/password', { new_password: password }, login.cookie);
  }
  return login.cookie;
}

function person(i) {
  return PERSON_PREFIX + (i + 1);
}

// The server in network mode on SERVER_HOST over a fresh data folder with
// root's password set, on the CPUs NORVANE_BENCH_SERVER_CPUS names.
async function startServer(server, dataDir) {
  const set = spawnSync(server, ['--data-dir', dataDir, '--set-password', ADMIN],
    { input: ADMIN_FIRST_PASSWORD + '\n' + ADMIN_FIRST_PASSWORD + '\n', encoding: 'utf8' });
  if (set.status !== 0) throw new Error('--set-password failed: ' + set.stdout + set.stderr);
  const args = [server, '--server', '--listen', SERVER_HOST, '--port', String(PORT), '--data-dir', dataDir];
  const cpus = process.env[SERVER_CPUS_VARIABLE];
  const child = cpus ? spawn('taskset', ['-c', cpus, ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(args[0], args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  let exited = false;
  const exit = new Promise((resolve) => child.on('exit', () => { exited = true; resolve(); }));
  const stop = async () => {
    if (exited) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), SERVER_STOP_MS);
    await exit;
    clearTimeout(timer);
  };
  const deadline = Date.now() + SERVER_START_MS;
  for (;;) {
    if (exited) throw new Error('norvane-server ended during start:\n' + output);
    try {
      if ((await adminCall(ADMIN_HOSTS[0], 'GET', '/api/health')).status === 200) break;
    } catch (e) {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error('norvane-server did not answer within ' + SERVER_START_MS + ' ms:\n' + output);
    }
    await sleep(SERVER_POLL_MS);
  }
  return { stop, output: () => output };
}

// Root past its forced change, DEVICES devices, and one plain account per
// person past its own.
async function prepare(people) {
  const admin = ADMIN_HOSTS[0];
  const root = await settledSession(admin, ADMIN, ADMIN_FIRST_PASSWORD, ADMIN_PASSWORD);
  for (let i = 0; i < DEVICES; i++) {
    await expectCall(admin, 201, 'POST', '/api/devices',
      { dev_name: '设备' + i, location: (i % 5 + 1) + '号楼', control_range: '照明', phone: '13800000001' }, root);
  }
  for (let i = 0; i < people; i++) {
    await expectCall(admin, 201, 'POST', '/api/users',
      { user_name: person(i), password: PERSON_FIRST_PASSWORD, display_name: person(i), role: 'user' }, root);
  }
  await expectCall(admin, 200, 'POST', '/api/session/logout', {}, root);
  await Promise.all(ADMIN_HOSTS.map(async (from, k) => {
    for (let i = k; i < people; i += ADMIN_HOSTS.length) {
      const cookie = await settledSession(from, person(i), PERSON_FIRST_PASSWORD, PERSON_PASSWORD);
      await expectCall(from, 200, 'POST', '/api/session/logout', {}, cookie);
    }
  }));
}

// The hexadecimal "address:port" of /proc/net/tcp (the address's bytes in
// the host's little-endian order).
function procAddress(host, port) {
  const bytes = host.split('.').map(Number).reverse();
  const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');
  return bytes.map((b) => hex(b, 2)).join('') + ':' + hex(port, 4);
}

// The established connections from the office's address to the server now.
function officeConnections() {
  const server = procAddress(SERVER_HOST, PORT);
  const office = procAddress(OFFICE_HOST, 0).split(':')[0] + ':';
  let count = 0;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 3 && f[1] === server && f[2].startsWith(office) && f[3] === TCP_ESTABLISHED) count += 1;
  }
  return count;
}

// Which of the page's elements shows: 'form', 'app' or 'none'.
function shown(page) {
  return page.evaluate(() => {
    if (!document.getElementById('app')?.hidden) return 'app';
    if (!document.getElementById('login')?.hidden) return 'form';
    return 'none';
  });
}

// Waits until the page shows the form or the app, or has nothing more on
// its way that could show them: every fetch of the page answered and read,
// and the document loaded (a page whose script never came shows neither).
function settle(page) {
  return page.waitForFunction(() => {
    const app = document.getElementById('app');
    const login = document.getElementById('login');
    if ((app && !app.hidden) || (login && !login.hidden)) return true;
    return document.readyState === 'complete' && window.__norvaneRequestsOut === 0;
  });
}

// Waits until the page, past its sign-in, shows the signed-in page (the
// app) or an error under the form, or has nothing more on its way.
function settleSignIn(page) {
  return page.waitForFunction(() => {
    const app = document.getElementById('app');
    const error = document.getElementById('login-error');
    if ((app && !app.hidden) || (error && !error.hidden)) return true;
    return window.__norvaneRequestsOut === 0 && !document.querySelector('#login-form [type=submit]:disabled');
  });
}

// One person: opens the page at `start`, signs in as soon as the form
// shows, and lets the page come to rest. What it saw.
async function onePerson(h, context, baseUrl, i, start) {
  const seen = {
    person: person(i), form: false, signedIn: false, signIn: 0, signInMs: 0, formMs: 0, restMs: 0, error: ''
  };
  const page = await context.newPage();
  let sent = 0;
  page.on('request', (request) => {
    if (request.url().endsWith(SIGN_IN_PATH)) sent = Date.now();
  });
  page.on('response', (response) => {
    if (!response.url().endsWith(SIGN_IN_PATH)) return;
    seen.signIn = response.status();
    seen.signInMs = Date.now() - sent;
  });
  await sleep(Math.max(0, start - Date.now()));
  try {
    await page.goto(baseUrl + '/');
    await settle(page);
    seen.form = await shown(page) === 'form';
    seen.formMs = Date.now() - start;
    if (!seen.form) return seen;
    await page.fill('#login-user', person(i));
    await page.fill('#login-password', PERSON_PASSWORD);
    await page.click('#login-form [type=submit]');
    await settleSignIn(page);
    seen.signedIn = await shown(page) === 'app';
    await h.waitForRequestsDone(page);
    if (!seen.signedIn) {
      seen.error = await page.evaluate(() => document.getElementById('login-error')?.textContent || '');
    }
  } catch (error) {
    seen.error = String(error.message || error).split('\n')[0];
  } finally {
    seen.restMs = Date.now() - start;
  }
  return seen;
}

async function officeRun(h, server, people) {
  const dir = h.makeTempDir('norvane-one-address-');
  let running;
  let browser;
  let sampler;
  try {
    running = await startServer(server, path.join(dir, 'data'));
    await prepare(people);
    browser = await h.launchBrowser();
    const baseUrl = 'http://' + SERVER_HOST + ':' + PORT;
    const statuses = new Map();
    const failures = new Map();
    const refusals = new Map();
    const contexts = [];
    const troubles = [];
    const answered = new WeakSet();
    const add = (map, key) => map.set(key, (map.get(key) || 0) + 1);
    // Only the server's own answers count: the page's update check asks
    // another host, which the namespace cannot reach.
    const ours = (url) => url.startsWith(baseUrl + '/');
    for (let i = 0; i < people; i++) {
      // No guard on the context's requests (harness.newContext's): the
      // namespace has no interface but its loopback, and routing every
      // request through Playwright would slow the pages down.
      const context = await browser.newContext(
        { viewport: h.DESKTOP_VIEWPORT, locale: 'zh-CN', serviceWorkers: 'block' });
      context.setDefaultTimeout(h.PAGE_WAIT_MS);
      await context.addInitScript(h.countRequestsOut);
      troubles.push({ refused: 0, failed: 0 });
      context.on('response', (response) => {
        if (!ours(response.url())) return;
        answered.add(response.request());
        const status = response.status();
        add(statuses, status);
        if (status >= 500) {
          add(refusals, status + ' ' + new URL(response.url()).pathname);
          troubles[i].refused += 1;
        }
      });
      // A request that failed after its answer came (Chromium drops the body
      // of a refused script) was counted by its answer.
      context.on('requestfailed', (request) => {
        if (!ours(request.url()) || answered.has(request)) return;
        add(failures, (request.failure()?.errorText || '?') + ' ' + new URL(request.url()).pathname);
        troubles[i].failed += 1;
      });
      contexts.push(context);
    }
    let peak = 0;
    sampler = setInterval(() => { peak = Math.max(peak, officeConnections()); }, CONNECTION_SAMPLE_MS);
    // Every page is opened once all are ready to go.
    const start = Date.now() + START_LEAD_MS;
    const seen = await Promise.all(contexts.map((context, i) => onePerson(h, context, baseUrl, i, start)));
    const restMs = Date.now() - start;
    clearInterval(sampler);
    sampler = null;
    seen.forEach((s, i) => Object.assign(s, troubles[i]));
    report(people, seen, statuses, refusals, failures, peak, restMs);
    return seen.every(served);
  } finally {
    if (sampler) clearInterval(sampler);
    await h.shutDown(browser, running, dir);
  }
}

// Whether the person was signed in with no request refused or failed.
function served(seen) {
  return seen.signedIn && seen.refused + seen.failed === 0;
}

function report(people, seen, statuses, refusals, failures, peak, restMs) {
  const lines = ['== ' + people + ' people behind ' + OFFICE_HOST + ' open the page and sign in at once'];
  for (const s of seen) {
    lines.push('  ' + s.person.padEnd(12) + ' form ' + (s.form ? 'yes' : 'NO ') + '  signed in ' +
      (s.signedIn ? 'yes' : 'NO ') + '  refused ' + s.refused + '  failed ' + s.failed + '  sign-in ' +
      (s.signIn ? s.signIn + ' in ' + s.signInMs + ' ms' : '-') +
      (s.form ? ', form after ' + s.formMs + ' ms' : '') + ', at rest after ' + s.restMs + ' ms' +
      (s.error ? '  (' + s.error + ')' : ''));
  }
  const count = (predicate) => seen.filter(predicate).length;
  const total = (map) => [...map.values()].reduce((a, b) => a + b, 0);
  const byKey = (map) => [...map.entries()].map(([key, n]) => '\n    ' + n + ' x ' + key).join('');
  const byStatus = [...statuses.entries()].sort((a, b) => a[0] - b[0]).map(([k, v]) => k + ': ' + v).join(', ');
  const slowest = Math.max(0, ...seen.filter((s) => s.signIn === 200).map((s) => s.signInMs));
  lines.push('  form shown ' + count((s) => s.form) + ' of ' + people + ', signed in ' + count((s) => s.signedIn) +
    ' of ' + people + ', served as alone ' + count(served) + ' of ' + people + ', slowest sign-in ' + slowest + ' ms');
  lines.push('  answers by status: ' + byStatus);
  lines.push('  refused (5xx): ' + total(refusals) + byKey(refusals));
  lines.push('  failed without answer: ' + total(failures) + byKey(failures));
  lines.push('  office connections at once, at the most: ' + peak + '; every page at rest after ' + restMs + ' ms');
  console.log(lines.join('\n'));
}

async function inside() {
  let h;
  try {
    h = require('./lib/harness');
  } catch (e) {
    console.log(NAME + ': skipped, playwright-core is not installed (npm ci in tests/browser)');
    return;
  }
  if (!h.serverAvailable()) {
    console.log(NAME + ': skipped, norvane-server is not built: ' + h.SERVER);
    return;
  }
  const counts = process.argv.slice(2).map(Number);
  setUpAddresses();
  let allServed = true;
  for (const people of counts.length ? counts : DEFAULT_PEOPLE) {
    if (!Number.isInteger(people) || people < 1) throw new Error('not a number of people: ' + people);
    allServed = await officeRun(h, h.SERVER, people) && allServed;
  }
  if (!allServed) process.exitCode = 1;
}

if (process.env[INSIDE_VARIABLE]) {
  inside().catch((error) => {
    console.error(NAME + ': ' + (error && error.stack ? error.stack : error));
    process.exitCode = 1;
  });
} else {
  runInNamespace();
}
