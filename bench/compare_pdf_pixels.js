#!/usr/bin/env node
// Compares two PDFs pixel by pixel as poppler rasterises them: every page
// of both at the given resolution (default 300 dpi) with pdftoppm, then the
// count of pixels whose colour differs, in total and on how many pages, and
// the largest difference of one colour channel. Two PDFs of the same sheets
// printed two ways are the same on paper when the count is 0.
//
// Usage: node bench/compare_pdf_pixels.js A.pdf B.pdf [dpi]
// Exit status: 0 when every page is identical, 1 when some pixel differs or
// the page counts or sizes differ, 2 on a usage or tool error.
'use strict';

const { execFile, execFileSync } = require('node:child_process');

const PDFTOPPM = '/usr/bin/pdftoppm';
const PDFINFO = '/usr/bin/pdfinfo';
const DEFAULT_DPI = 300;
// Pages rasterised at once (each page of A4 at 300 dpi is about 26 MB a PDF).
const PARALLEL_PAGES = 4;
const RASTER_BUFFER_BYTES = 256 * 1024 * 1024;

function pageCount(pdf) {
  const info = execFileSync(PDFINFO, [pdf], { encoding: 'utf8' });
  const match = /^Pages:\s+(\d+)$/m.exec(info);
  if (!match) throw new Error('pdfinfo gives no page count for ' + pdf);
  return Number(match[1]);
}

// One page as a binary PPM: { width, height, pixels } with 3 bytes a pixel.
function rasterise(pdf, page, dpi) {
  return new Promise((resolve, reject) => {
    execFile(PDFTOPPM, ['-f', String(page), '-l', String(page), '-r', String(dpi), pdf],
      { encoding: 'buffer', maxBuffer: RASTER_BUFFER_BYTES }, (error, stdout) => {
        if (error) return reject(error);
        // Header: "P6", width, height, maximum value, each followed by one
        // blank; the pixels follow the last.
        let at = 0;
        const fields = [];
        while (fields.length < 4) {
          while (/\s/.test(String.fromCharCode(stdout[at]))) at++;
          const start = at;
          while (!/\s/.test(String.fromCharCode(stdout[at]))) at++;
          fields.push(stdout.toString('latin1', start, at));
        }
        if (fields[0] !== 'P6') return reject(new Error('pdftoppm gave no P6 image for ' + pdf));
        resolve({ width: Number(fields[1]), height: Number(fields[2]), pixels: stdout.subarray(at + 1) });
      });
  });
}

async function comparePage(a, b, page, dpi) {
  const [left, right] = await Promise.all([rasterise(a, page, dpi), rasterise(b, page, dpi)]);
  if (left.width !== right.width || left.height !== right.height) {
    return { sizeDiffers: true, pixels: left.width * left.height, maxChannel: 255 };
  }
  let pixels = 0;
  let maxChannel = 0;
  for (let i = 0; i < left.pixels.length; i += 3) {
    let differs = false;
    for (let c = 0; c < 3; c++) {
      const d = Math.abs(left.pixels[i + c] - right.pixels[i + c]);
      if (d > 0) {
        differs = true;
        if (d > maxChannel) maxChannel = d;
      }
    }
    if (differs) pixels++;
  }
  return { sizeDiffers: false, pixels, maxChannel, total: left.width * left.height };
}

async function main() {
  const [a, b, dpiArg] = process.argv.slice(2);
  if (!a || !b) {
    console.error('usage: node bench/compare_pdf_pixels.js A.pdf B.pdf [dpi]');
    process.exit(2);
  }
  const dpi = Number(dpiArg || DEFAULT_DPI);
  const pages = pageCount(a);
  const otherPages = pageCount(b);
  if (pages !== otherPages) {
    console.log('page counts differ: ' + pages + ' against ' + otherPages);
    process.exit(1);
  }
  let differing = 0;
  let pagesDiffering = 0;
  let maxChannel = 0;
  let total = 0;
  for (let first = 1; first <= pages; first += PARALLEL_PAGES) {
    const batch = [];
    for (let page = first; page < first + PARALLEL_PAGES && page <= pages; page++) batch.push(comparePage(a, b, page, dpi));
    for (const result of await Promise.all(batch)) {
      if (result.sizeDiffers) {
        console.log('page sizes differ');
        process.exit(1);
      }
      total += result.total;
      differing += result.pixels;
      if (result.pixels > 0) pagesDiffering++;
      maxChannel = Math.max(maxChannel, result.maxChannel);
    }
  }
  console.log(pages + ' pages at ' + dpi + ' dpi, ' + total + ' pixels: ' + differing + ' differ (on ' +
    pagesDiffering + ' pages), largest channel difference ' + maxChannel);
  process.exit(differing === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error('compare_pdf_pixels: ' + (error && error.message ? error.message : error));
  process.exit(2);
});
