#!/usr/bin/env node
// What the narrowed print faces cost a printed PDF: page.pdf() of the print
// view with 1,000 and with 10,000 cards in headless Chromium, beside "plain
// sheets" of the same texts, and the kinds of font each PDF embeds.
//
// The plain sheets are the same sheets in the same page with every card
// text drawn in the two print fonts themselves: the narrowed faces are taken
// off the stage and no text is scaled. The difference between the two is
// what the narrowed faces (and the scaled texts they replace) cost.
//
// Prints, per count and kind, the median, fastest and slowest of RUNS
// page.pdf() runs (10,000 cards: LARGE_RUNS runs) and the size of the PDF;
// then pdffonts' font types of each kind (when poppler-utils is installed).
// With PRINT_FACES_PDF_DIR set, the 1,000-card PDFs are kept there as
// cards.pdf and plain.pdf (for bench/compare_pdf_pixels.js).
//
// Usage: node bench/print_faces.js   (NORVANE_SERVER and NORVANE_CHROMIUM as
// for the browser tests; RUNS=n, LARGE_RUNS=n to change the counts)
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runBench, importDevices, summary, benchDevice, PRINT_READY_HINT } = require('../tests/browser/lib/bench');

const COUNTS = [1000, 10000];
const RUNS = Number(process.env.RUNS || 3);
const LARGE_RUNS = Number(process.env.LARGE_RUNS || 2);
const PDF_DIR = process.env.PRINT_FACES_PDF_DIR || '';
const PDFFONTS = '/usr/bin/pdffonts';
const SUMMARY_WIDTH = 30;
// The card texts that the narrowed faces (or their scale) draw.
const CARD_TEXTS = '.card-company-text, .card-title, .card-label, .card-value-text';

function device(i) {
  return benchDevice(i, 5);
}

async function openPrint(h, page) {
  await page.emulateMedia({ media: 'screen' });
  if (await page.locator('#view-print').isVisible()) {
    await page.click('#print-back');
    await page.locator('#view-devices').waitFor();
  }
  await page.click('#goto-print');
  await h.waitForText(page, '#print-hint', PRINT_READY_HINT);
  await page.emulateMedia({ media: 'print' });
}

// The open print view turned into plain sheets; returns whether the cards
// had been drawn in narrowed faces.
function makePlain(page, selector) {
  return page.evaluate((texts) => {
    const stage = document.getElementById('print-stage');
    const narrowed = stage.classList.contains('has-narrow-faces');
    stage.classList.remove('has-narrow-faces');
    document.querySelectorAll(texts).forEach((node) => {
      node.style.transform = 'none';
      node.style.willChange = 'auto';
    });
    return narrowed;
  }, selector);
}

// page.pdf() `runs` times: the times in ms and the last PDF.
async function timePdf(page, runs) {
  const times = [];
  let pdf = null;
  for (let run = 0; run < runs; run++) {
    const start = Date.now();
    pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    times.push(Date.now() - start);
  }
  return { times, pdf };
}

function kilobytes(bytes) {
  return Math.round(bytes / 1024) + ' KiB';
}

// pdffonts' type column of a PDF, each type with how many fonts have it.
function fontTypes(pdf) {
  if (!fs.existsSync(PDFFONTS)) return 'pdffonts is not installed (poppler-utils)';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvane-print-faces-'));
  try {
    const file = path.join(dir, 'sheets.pdf');
    fs.writeFileSync(file, pdf);
    const lines = execFileSync(PDFFONTS, [file], { encoding: 'utf8' }).split('\n').slice(2);
    const counts = new Map();
    // Columns: name, type (one or more words), encoding, then four flags
    // and the object reference.
    lines.filter((line) => line.trim()).forEach((line) => {
      const words = line.trim().split(/\s+/);
      const type = words.slice(1, words.length - 6).join(' ');
      counts.set(type, (counts.get(type) || 0) + 1);
    });
    return Array.from(counts, ([type, n]) => n + ' × ' + type).join(', ');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

runBench('print_faces', async ({ h, session, signedInPage }) => {
  const page = await signedInPage();
  let seeded = 0;
  const fonts = {};
  for (const count of COUNTS) {
    await importDevices(session, count - seeded, (i) => device(seeded + i));
    seeded = count;
    const runs = count === COUNTS[0] ? RUNS : LARGE_RUNS;

    await openPrint(h, page);
    const sheets = await page.locator('#print-stage .sheet').count();
    const cards = await timePdf(page, runs);
    const narrowed = await makePlain(page, CARD_TEXTS);
    const plain = await timePdf(page, runs);

    console.log('page.pdf(), ' + count + ' cards, ' + sheets + ' sheets' +
      (narrowed ? '' : ' (the cards had no narrowed faces: scaled texts)'));
    console.log(summary('cards', cards.times, SUMMARY_WIDTH) + '   ' + kilobytes(cards.pdf.length));
    console.log(summary('plain sheets, same texts', plain.times, SUMMARY_WIDTH) + '   ' + kilobytes(plain.pdf.length));
    if (count === COUNTS[0]) {
      fonts.cards = fontTypes(cards.pdf);
      fonts.plain = fontTypes(plain.pdf);
      if (PDF_DIR) {
        fs.mkdirSync(PDF_DIR, { recursive: true });
        fs.writeFileSync(path.join(PDF_DIR, 'cards.pdf'), cards.pdf);
        fs.writeFileSync(path.join(PDF_DIR, 'plain.pdf'), plain.pdf);
      }
    }
  }
  console.log('fonts embedded, cards: ' + fonts.cards);
  console.log('fonts embedded, plain sheets: ' + fonts.plain);
});
