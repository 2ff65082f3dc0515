#!/usr/bin/env node
// Times the ledger view over 100,000 devices of distinct names (DEVICES=n to
// change) in headless Chromium against a norvane-server on loopback, and
// prints the figures:
//   navigation  from the start of a navigation to "/" with a live session to
//               the first page of 20 rows drawn (bootstrap, options, device
//               list, rows and pager, then the next frame), read from the
//               page's own clock, whose zero is the navigation's start
//   list call   the device-list request of that load (request start to
//               response end, from the page's resource timing)
//   fonts       when the later of the two print fonts (served uncached,
//               about 1.8 MB each) had arrived in that load; text waits for
//               them (font-display: block)
//   next page   from a click on "下一页" to the next page drawn
//   search      from submitting a keyword that matches one device to its
//               row drawn
//   after save  from "保存" of a new device to the list and both filter
//               lists refreshed, with the longest task of the main thread
//               meanwhile
// Each figure is the median of RUNS runs, with the fastest and slowest.
//
// Usage: node tests/browser/bench_ledger.js   (NORVANE_SERVER and
// NORVANE_CHROMIUM as for the browser tests; RUNS=n to change the count)
'use strict';

const { runBench, importDevices, summary } = require('./lib/bench');

const DEVICES = Number(process.env.DEVICES || 100000);
const PAGE_SIZE = 20;
const RUNS = Number(process.env.RUNS || 7);
const PROBE_INDEX = Math.floor(DEVICES * 0.7777);
const SUMMARY_WIDTH = 22;

function device(i) {
  return {
    dev_name: '设备' + String(i).padStart(5, '0'),
    location: (i % 40 + 1) + '号楼' + (i % 6 + 1) + '单元',
    control_range: (i % 32 + 1) + 'F 公共区域',
    phone: '0755-' + String(20000000 + i)
  };
}

// Installed before the page's own script: records, on the page's clock,
// when the rows and the pager show `label` and a frame has followed.
function watchRows() {
  window.__benchWatch = function (label) {
    return new Promise(function (resolve) {
      function done() {
        requestAnimationFrame(function () { resolve(performance.now()); });
      }
      function ready() {
        const rows = document.getElementById('rows');
        const pager = document.getElementById('page-label');
        return rows && pager && rows.children.length > 0 && pager.textContent === label;
      }
      if (ready()) return done();
      const observer = new MutationObserver(function () {
        if (ready()) {
          observer.disconnect();
          done();
        }
      });
      observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
    });
  };
  window.__benchDrawn = new Promise(function (resolve) {
    document.addEventListener('DOMContentLoaded', function () {
      window.__benchWatch(window.__benchFirstLabel).then(resolve);
    });
  });
}

// In the page: clicks "保存" in the open drawer and resolves, one frame
// after the status bar shows `count` and both filter lists were refilled,
// with the time taken and the longest main-thread task meanwhile.
function saveAndWatch(count) {
  let longest = 0;
  const tasks = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
  });
  tasks.observe({ type: 'longtask' });
  const refilled = (id) => new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      observer.disconnect();
      resolve();
    });
    observer.observe(document.getElementById(id), { childList: true });
  });
  const counted = new Promise((resolve) => {
    const status = document.getElementById('status-count');
    const observer = new MutationObserver(() => {
      if (status.textContent.indexOf(count) >= 0) {
        observer.disconnect();
        resolve();
      }
    });
    observer.observe(status, { childList: true, characterData: true, subtree: true });
  });
  const start = performance.now();
  document.getElementById('drawer-save').click();
  return Promise.all([refilled('name'), refilled('location'), counted]).then(() => new Promise((resolve) => {
    requestAnimationFrame(() => {
      const ms = performance.now() - start;
      setTimeout(() => {
        tasks.disconnect();
        resolve({ ms, longestTask: longest });
      }, 0);
    });
  }));
}

runBench('bench_ledger', async ({ h, server, session, signedInPage }) => {
  const seedStart = Date.now();
  await importDevices(session, DEVICES, device);
  const seeded = Date.now() - seedStart;
  const list = await session.call('GET', '/api/devices?page=0&page_size=' + PAGE_SIZE);
  if (!list || list.total !== DEVICES) throw new Error('/api/devices answered total ' + (list && list.total));
  const pages = Math.ceil(DEVICES / PAGE_SIZE);
  const firstLabel = '第 1 / ' + pages + ' 页';

  const page = await signedInPage(['window.__benchFirstLabel = ' + JSON.stringify(firstLabel) + ';', watchRows]);
  await h.waitForText(page, '#page-label', firstLabel);

  const navigation = [];
  const listCall = [];
  const fonts = [];
  for (let run = 0; run < RUNS; run++) {
    await page.goto(server.baseUrl + '/');
    navigation.push(await page.evaluate(() => window.__benchDrawn));
    listCall.push(await page.evaluate(() => {
      const entry = performance.getEntriesByType('resource').find((e) => /\/api\/devices\?/.test(e.name));
      return entry ? entry.responseEnd - entry.requestStart : NaN;
    }));
    fonts.push(await page.evaluate(() => Math.max(...performance.getEntriesByType('resource')
      .filter((e) => /\/fonts\//.test(e.name)).map((e) => e.responseEnd))));
    if (await page.locator('#rows tr').count() !== PAGE_SIZE) throw new Error('the first page is not 20 rows');
  }

  const nextPage = [];
  for (let run = 0; run < RUNS; run++) {
    const label = '第 ' + (run + 2) + ' / ' + pages + ' 页';
    nextPage.push(await page.evaluate((expected) => {
      const start = performance.now();
      const drawn = window.__benchWatch(expected);
      document.getElementById('next').click();
      return drawn.then((end) => end - start);
    }, label));
  }

  const search = [];
  const probe = device(PROBE_INDEX).dev_name;
  for (let run = 0; run < RUNS; run++) {
    await page.click('#reset');
    await h.waitForText(page, '#page-label', firstLabel);
    search.push(await page.evaluate((keyword) => {
      document.getElementById('keyword').value = keyword;
      const start = performance.now();
      const drawn = window.__benchWatch('第 1 / 1 页');
      document.getElementById('filters').requestSubmit();
      return drawn.then((end) => end - start);
    }, probe));
    await h.waitForText(page, '#status-count', '筛选后 1 条 / 共 ' + DEVICES + ' 条');
  }

  const afterSave = [];
  const longestTask = [];
  await page.click('#reset');
  for (let run = 0; run < RUNS; run++) {
    await page.click('#add');
    await page.fill('#dev-name', '新设备' + run);
    await page.fill('#dev-location', '新楼' + run);
    await page.fill('#dev-range', '全楼');
    await page.fill('#dev-phone', '13912345678');
    const timing = await page.evaluate(saveAndWatch, '共 ' + (DEVICES + run + 1) + ' 条');
    afterSave.push(timing.ms);
    longestTask.push(timing.longestTask);
  }
  if (page.errors.length > 0) throw page.errors[0];

  console.log('ledger view, ' + DEVICES + ' devices (headless Chromium; seeding took ' +
    (seeded / 1000).toFixed(1) + ' s)');
  console.log(summary('navigation to page 1', navigation, SUMMARY_WIDTH));
  console.log(summary('list call', listCall, SUMMARY_WIDTH));
  console.log(summary('fonts arrived', fonts, SUMMARY_WIDTH));
  console.log(summary('next page', nextPage, SUMMARY_WIDTH));
  console.log(summary('search, one match', search, SUMMARY_WIDTH));
  console.log(summary('after save, refreshed', afterSave, SUMMARY_WIDTH));
  console.log(summary('  longest task', longestTask, SUMMARY_WIDTH));
});
