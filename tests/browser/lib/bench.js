// Shared pieces of the browser benchmarks (bench_*.js): one run against a
// network-mode server of its own, devices seeded through the API, and the
// printed figures.
//
// A benchmark is skipped (exit code 0) when playwright-core is not installed
// or the server is not built, the same conditions as the browser tests.
'use strict';

const ADMIN = 'root';
const ADMIN_PASSWORD = 'Bench-pass-2024';
const SEED_CONCURRENCY = 8;

// Creates `count` devices, device(i) for i from 0, with SEED_CONCURRENCY
// requests in flight.
async function seedDevices(session, count, device) {
  let next = 0;
  async function worker() {
    while (next < count) {
      const i = next++;
      await session.call('POST', '/api/devices', device(i));
    }
  }
  await Promise.all(Array.from({ length: SEED_CONCURRENCY }, worker));
}

// One line of figures: the name padded to `width`, the median of the
// samples, the fastest and the slowest.
function summary(name, samples, width) {
  const sorted = samples.slice().sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return name.padEnd(width) + median.toFixed(1).padStart(9) + ' ms   (min ' + sorted[0].toFixed(1) +
    ', max ' + sorted[sorted.length - 1].toFixed(1) + ', ' + samples.length + ' runs)';
}

// Runs the benchmark `name` ("bench_ledger"): a temporary folder, a server
// in it whose administrator ADMIN signs in with ADMIN_PASSWORD, then
// body(run) with run = { h, server, session, signedInPage(init) }, where
// signedInPage opens the administrator's page in Chromium (started on first
// use) with the init scripts of harness.signedInPage. Everything is closed
// and removed afterwards; a failure sets exit code 1.
function runBench(name, body) {
  let h;
  try {
    h = require('./harness');
  } catch (e) {
    console.log(name + ': skipped, playwright-core is not installed (npm ci in tests/browser)');
    return;
  }
  main().catch((error) => {
    console.error(name + ': ' + (error && error.stack ? error.stack : error));
    process.exitCode = 1;
  });

  async function main() {
    if (!h.serverAvailable()) {
      console.log(name + ': skipped, norvane-server is not built: ' + h.SERVER);
      return;
    }
    const dir = h.makeTempDir('norvane-' + name.replace('_', '-') + '-');
    let server;
    let browser;
    try {
      let session;
      ({ server, session } = await h.startNetworkServer(dir, { [ADMIN]: ADMIN_PASSWORD }, ADMIN));
      const signedInPage = async (init) => {
        if (!browser) browser = await h.launchBrowser();
        return h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD, { init });
      };
      await body({ h, server, session, signedInPage });
    } finally {
      await h.shutDown(browser, server, dir);
    }
  }
}

module.exports = { runBench, seedDevices, summary };
