// Shared pieces of the browser benchmarks (bench_*.js): one run against a
// network-mode server of its own, devices seeded through the API, and the
// printed figures.
//
// A benchmark is skipped (exit code 0) when playwright-core is not installed
// or the server is not built, the same conditions as the browser tests.
'use strict';

const zlib = require('node:zlib');

const ADMIN = 'root';
const ADMIN_PASSWORD = 'Bench-pass-2024';
const SEED_CONCURRENCY = 8;
const DEFLATE = 8;  // ZIP compression method
const IMPORT_CHUNK = 25000;

// Creates `count` devices, device(i) for i from 0, with SEED_CONCURRENCY
// requests in flight.
// The hint of the print view once the print fonts have passed their gate in
// a browser: the sign that the cards are ready to print.
const PRINT_READY_HINT = '浏览器模式：两个按钮都会打开打印对话框，选「另存为 PDF」即可导出。';

// Device number i of a benchmark ledger, its name numbered to `digits`
// places.
function benchDevice(i, digits) {
  return {
    dev_name: '设备' + String(i).padStart(digits, '0'),
    location: (i % 30 + 1) + '号楼',
    control_range: (i % 18 + 1) + 'F',
    phone: '138' + String(10000000 + i)
  };
}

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

// CRC-32 (the ZIP polynomial) of a Buffer.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xFFFFFFFF;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}

// A ZIP archive of one deflated entry (the upload limit is far below the
// size of a large sheet's text).
function deflatedZip(name, text) {
  const nameBytes = Buffer.from(name, 'utf8');
  const plain = Buffer.from(text, 'utf8');
  const crc = crc32(plain);
  const data = zlib.deflateRawSync(plain);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034B50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(DEFLATE, 8);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18);
  local.writeUInt32LE(plain.length, 22);
  local.writeUInt16LE(nameBytes.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014B50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt16LE(DEFLATE, 10);
  central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(plain.length, 24);
  central.writeUInt16LE(nameBytes.length, 28);
  const centralOffset = local.length + nameBytes.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054B50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + nameBytes.length, 12);
  end.writeUInt32LE(centralOffset, 16);
  return Buffer.concat([local, nameBytes, data, central, nameBytes, end]);
}

function xmlText(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Imports `count` devices, device(i) for i from 0, as workbooks of
// IMPORT_CHUNK rows through the import route: far faster than one request a
// device at office scale, and each request stays well within the server's
// time for one request.
async function importDevices(session, count, device) {
  const columns = ['A', 'B', 'C', 'D'];
  const cells = (r, values) => '<row r="' + r + '">' + values.map((v, c) =>
    '<c r="' + columns[c] + r + '" t="inlineStr"><is><t>' + xmlText(v) + '</t></is></c>').join('') + '</row>';
  for (let first = 0; first < count; first += IMPORT_CHUNK) {
    const last = Math.min(count, first + IMPORT_CHUNK);
    const rows = [cells(1, ['设备名称', '位置', '控制范围', '维护电话'])];
    for (let i = first; i < last; i++) {
      const d = device(i);
      rows.push(cells(i - first + 2, [d.dev_name, d.location, d.control_range, d.phone]));
    }
    const sheet = '<?xml version="1.0" encoding="UTF-8"?><worksheet ' +
      'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + rows.join('') +
      '</sheetData></worksheet>';
    const report = await session.call('POST', '/api/devices/import', deflatedZip('xl/worksheets/sheet1.xml', sheet));
    if (!report || report.imported !== last - first) throw new Error('import stored ' + JSON.stringify(report));
  }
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

module.exports = { runBench, seedDevices, importDevices, summary, benchDevice, PRINT_READY_HINT };
