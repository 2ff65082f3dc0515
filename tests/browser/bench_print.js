#!/usr/bin/env node
// Times the print view with 1,000 devices (84 sheets of 12 cards) in
// headless Chromium against a norvane-server on loopback, and prints the
// figures:
//   open     from the click on "打印" in the ledger to a print view that is
//            ready (card request, font gate with both font downloads and
//            their digests, layout of all sheets)
//   layout   building the 84 sheets again (what a change of layout runs),
//            until style and layout are done and until the next frame; on
//            screen only the sheets in view are laid out, with print media
//            all of them
//   pdf      page.pdf() of the 84 sheets with print media
// Each figure is the median of RUNS runs, with the fastest and slowest.
// Then the ledger grows to 10,000 devices (834 sheets, the most the card
// route answers), and the view is opened and page.pdf() taken once each; a
// PDF that takes longer than LARGE_PDF_LIMIT_MS is reported as such and not
// waited for.
//
// Usage: node tests/browser/bench_print.js   (NORVANE_SERVER and
// NORVANE_CHROMIUM as for the browser tests; RUNS=n to change the count)
'use strict';

const { runBench, seedDevices, importDevices, summary, benchDevice, PRINT_READY_HINT } = require('./lib/bench');

const DEVICES = 1000;
const LARGE_DEVICES = 10000;
const CARDS_PER_SHEET = 12;
const SHEETS = Math.ceil(DEVICES / CARDS_PER_SHEET);
const LARGE_SHEETS = Math.ceil(LARGE_DEVICES / CARDS_PER_SHEET);
const LARGE_PDF_LIMIT_MS = 120000;
const RUNS = Number(process.env.RUNS || 5);
const SUMMARY_WIDTH = 28;

function device(i) {
  return benchDevice(i, 4);
}

// One rebuild of the sheets in the page (the change handler of the layout
// choice, layout 12 kept), timed to the end of style and layout, and to the
// next frame.
function relayout(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const select = document.getElementById('print-layout');
    const stage = document.getElementById('print-stage');
    const start = performance.now();
    select.dispatchEvent(new Event('change'));
    void stage.getBoundingClientRect().height;
    const laidOut = performance.now() - start;
    requestAnimationFrame(() => setTimeout(() => resolve({ laidOut, frame: performance.now() - start }), 0));
  }));
}

// Opens the print view from the ledger: the time from the click to a ready
// view, in ms.
async function openPrint(h, page) {
  const start = Date.now();
  await page.click('#goto-print');
  await h.waitForText(page, '#print-hint', PRINT_READY_HINT);
  return Date.now() - start;
}

function pdfOptions() {
  return { preferCSSPageSize: true, printBackground: true };
}

// page.pdf() once, given up after LARGE_PDF_LIMIT_MS: { ms, bytes }, with
// bytes null when it was given up.
async function boundedPdf(page) {
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(null), LARGE_PDF_LIMIT_MS); });
  const start = Date.now();
  const buffer = await Promise.race([page.pdf(pdfOptions()), limit]);
  clearTimeout(timer);
  return { ms: Date.now() - start, bytes: buffer ? buffer.length : null };
}

function mebibytes(bytes) {
  return (bytes / 1024 / 1024).toFixed(1) + ' MiB';
}

runBench('bench_print', async ({ h, session, signedInPage }) => {
  await seedDevices(session, DEVICES, device);
  const cards = await session.call('GET', '/api/print/cards?');
  if (!cards || !Array.isArray(cards.items) || cards.items.length !== DEVICES) {
    throw new Error('/api/print/cards answered ' + (cards && cards.items ? cards.items.length : 'no') + ' items');
  }

  const page = await signedInPage();

  const open = [];
  for (let run = 0; run < RUNS; run++) {
    if (run > 0) {
      await page.click('#print-back');
      await page.locator('#view-devices').waitFor();
    }
    open.push(await openPrint(h, page));
  }
  const sheets = await page.locator('#print-stage .sheet').count();
  if (sheets !== SHEETS) throw new Error('expected ' + SHEETS + ' sheets, found ' + sheets);

  const laidOut = [];
  const frame = [];
  for (let run = 0; run < RUNS; run++) {
    const times = await relayout(page);
    laidOut.push(times.laidOut);
    frame.push(times.frame);
  }

  await page.emulateMedia({ media: 'print' });
  const printLaidOut = [];
  for (let run = 0; run < RUNS; run++) printLaidOut.push((await relayout(page)).laidOut);

  const pdf = [];
  let bytes = 0;
  for (let run = 0; run < RUNS; run++) {
    const start = Date.now();
    const buffer = await page.pdf(pdfOptions());
    pdf.push(Date.now() - start);
    bytes = buffer.length;
  }

  console.log('print view, ' + DEVICES + ' devices, ' + SHEETS + ' sheets (headless Chromium)');
  console.log(summary('open (request+gate+layout)', open, SUMMARY_WIDTH));
  console.log(summary('layout, style+layout', laidOut, SUMMARY_WIDTH));
  console.log(summary('layout, to next frame', frame, SUMMARY_WIDTH));
  console.log(summary('layout, print media', printLaidOut, SUMMARY_WIDTH));
  console.log(summary('page.pdf()', pdf, SUMMARY_WIDTH) + '   ' + mebibytes(bytes));

  await importDevices(session, LARGE_DEVICES - DEVICES, (i) => device(DEVICES + i));
  await page.emulateMedia({ media: 'screen' });
  await page.click('#print-back');
  await page.locator('#view-devices').waitFor();
  const largeOpen = await openPrint(h, page);
  const largeSheets = await page.locator('#print-stage .sheet').count();
  if (largeSheets !== LARGE_SHEETS) throw new Error('expected ' + LARGE_SHEETS + ' sheets, found ' + largeSheets);
  await page.emulateMedia({ media: 'print' });
  const large = await boundedPdf(page);
  console.log('print view, ' + LARGE_DEVICES + ' devices, ' + LARGE_SHEETS + ' sheets (one run each)');
  console.log(summary('open (request+gate+layout)', [largeOpen], SUMMARY_WIDTH));
  console.log(large.bytes === null
    ? 'page.pdf()'.padEnd(SUMMARY_WIDTH) + ' over ' + LARGE_PDF_LIMIT_MS + ' ms, not waited for'
    : summary('page.pdf()', [large.ms], SUMMARY_WIDTH) + '   ' + mebibytes(large.bytes));
});
