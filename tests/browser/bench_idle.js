#!/usr/bin/env node
// Everyday use with many browsers open: PAGES headless Chromium pages stay
// open on the ledger (each with its idle keep-alive connections) against a
// norvane-server on loopback, and then
//   health      a separate client (Node's http, one keep-alive connection)
//               asks GET /api/health PROBES times, PROBE_GAP_MS apart
//   page load   one more page navigates to "/" until the first page of the
//               ledger is drawn, LOADS times
// and prints the median, 99th percentile and extremes of each.
//
// Usage: node tests/browser/bench_idle.js   (NORVANE_SERVER and
// NORVANE_CHROMIUM as for the browser tests)
'use strict';

const http = require('http');
const { runBench, seedDevices, summary } = require('./lib/bench');

const PAGES = 10;
const DEVICES = 200;
const PAGE_SIZE = 20;
const PROBES = 300;
const PROBE_GAP_MS = 10;
const LOADS = 5;
const SUMMARY_WIDTH = 22;
const P99 = 0.99;

function device(i) {
  return { dev_name: '设备' + i, location: (i % 40 + 1) + '号楼', control_range: '公共照明', phone: '0755-' + (20000000 + i) };
}

// Milliseconds of one GET /api/health over the agent's connection.
function healthOnce(agent, baseUrl) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    http.get(baseUrl + '/api/health', { agent }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode !== 200) reject(new Error('/api/health answered ' + res.statusCode));
        resolve(Number(process.hrtime.bigint() - start) / 1e6);
      });
    }).on('error', reject);
  });
}

function p99(samples) {
  const sorted = samples.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(P99 * sorted.length))];
}

runBench('bench_idle', async ({ h, server, session, signedInPage }) => {
  await seedDevices(session, DEVICES, device);
  const firstLabel = '第 1 / ' + Math.ceil(DEVICES / PAGE_SIZE) + ' 页';
  const open = [];
  for (let i = 0; i < PAGES; i++) {
    const page = await signedInPage([]);
    await h.waitForText(page, '#page-label', firstLabel);
    open.push(page);
  }

  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const health = [];
  for (let i = 0; i < PROBES; i++) {
    health.push(await healthOnce(agent, server.baseUrl));
    await h.sleep(PROBE_GAP_MS);
  }
  agent.destroy();

  const page = await signedInPage([]);
  await h.waitForText(page, '#page-label', firstLabel);
  const loads = [];
  for (let run = 0; run < LOADS; run++) {
    const start = Date.now();
    await page.goto(server.baseUrl + '/');
    await h.waitForText(page, '#page-label', firstLabel);
    loads.push(Date.now() - start);
  }
  for (const p of open.concat([page])) {
    if (p.errors.length > 0) throw p.errors[0];
  }

  console.log('with ' + PAGES + ' ledger pages open (headless Chromium)');
  console.log(summary('health', health, SUMMARY_WIDTH) + '   p99 ' + p99(health).toFixed(1) + ' ms');
  console.log(summary('page load', loads, SUMMARY_WIDTH));
});
