// The print view in a real browser against a network-mode server: sheets of
// layouts 12, 6 and 1, the card geometry measured in the laid-out page,
// page.pdf() with print media (A4 pages, one per sheet, our subset font
// embedded), the longest values printed whole, a text still too long cut
// where the card geometry says, the compressed texts drawn in narrowed faces
// where scaling drew them, phone grouping, the font gate
// with its failures, the buttons in a browser and in a desktop shell, a
// failed card request, and the coverage warning.
//
// The first pages of the layout-12 and layout-1 PDFs, and of the sheets of
// the longest values, are rendered to PNG (pdftoppm) into the test's folder,
// or NORVANE_SCREENSHOT_DIR when set, for a person to look at.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const h = require('./lib/harness');

const skip = h.skipWithoutServer();
const ADMIN = 'root';
const ADMIN_PASSWORD = 'Root-pass-2024';

const A4_WIDTH_PT = 595.28;
const A4_HEIGHT_PT = 841.89;
// Chromium writes A4 as 594.96 x 841.92 pt.
const PAGE_SIZE_TOLERANCE_PT = 1;
const MM_TOLERANCE = 0.05;
const PX_PER_MM = 96 / 25.4;
const PT_TO_MM = 25.4 / 72;
const PT_PER_PX = 72 / 96;
const RENDER_DPI = 150;
// The tallest printed sheet allowed: under the page's 297 mm.
const MAX_PRINT_SHEET_MM = 296.9;
const FONT_DIR = path.resolve(__dirname, '..', '..', 'fonts');

const HINT_BROWSER = '浏览器模式：两个按钮都会打开打印对话框，选「另存为 PDF」即可导出。';
const GATE_NOT_SECURE = '当前页面不是安全上下文（isSecureContext=false），无法校验字体完整性，导出已中止';
const GATE_NO_DIGEST = '当前环境缺少 crypto.subtle.digest，无法校验字体完整性，导出已中止';
const GATE_FAILED = '子集字体未通过校验（/fonts/ 取不到、字节数或 SHA256 与构建期清单不符），导出已中止：' +
  '整份字体缺失时影响不可枚举，无法判断哪些字、哪些行会变，不继续产出 PDF';
const DEFAULT_COMPANY = '深圳市青岚物业管理有限公司';

// Thirteen devices: phones of 11, 5, 3 and 12 characters, and a name of 17
// characters that the card prints smaller to fit its row.
const DEVICES = [
  { dev_name: '生活水泵', location: 'B1泵房', control_range: '1-18F', phone: '13800001234' },
  { dev_name: '消防水泵', location: 'B2泵房', control_range: '全楼', phone: '12345' },
  { dev_name: '排污泵', location: '地下车库', control_range: 'B1-B2', phone: '119' },
  { dev_name: '送风机', location: '屋面机房', control_range: '1-10F', phone: '138000012345' },
  { dev_name: '一号楼中央空调冷却塔循环水泵控制柜', location: '一号楼屋面设备平台', control_range: '一号楼全部楼层', phone: '075588886666' },
  { dev_name: '配电柜', location: '一层配电室', control_range: '公共照明', phone: '13900002222' },
  { dev_name: '电梯', location: '一号梯', control_range: '1-30F', phone: '4008001234' },
  { dev_name: '电梯', location: '二号梯', control_range: '1-30F', phone: '4008001234' },
  { dev_name: '发电机', location: '发电机房', control_range: '应急照明', phone: '13700003333' },
  { dev_name: '监控主机', location: '消防控制室', control_range: '全小区', phone: '13600004444' },
  { dev_name: '门禁控制器', location: '东门岗亭', control_range: '东门', phone: '13500005555' },
  { dev_name: '排烟风机', location: '屋面', control_range: '地下室', phone: '13400006666' },
  { dev_name: '热水器', location: '会所', control_range: '淋浴间', phone: '13300007777' }
];

// Where each card part sits, in mm from the inner edge of the
// card's border (the logo's top is 14.5 mm less 25 pt).
const CARD_GEOMETRY = {
  logo: { left: 3.5, top: 14.5 - 25 * PT_TO_MM, width: 25 * PT_TO_MM, height: 25 * PT_TO_MM },
  company: { left: 12.32, top: 7.9, width: 49.12 },
  title: { left: 16.5, top: 16.8 },
  rows: [31.4, 38.9, 46.4, 53.9],
  rowLeft: 3.5,
  labelWidth: 18.5,
  rules: [35.5, 43, 50.5, 58],
  ruleLeft: 21.5,
  ruleWidth: 35.5
};

// The longest values a field can hold (20 code points) in Chinese, wide and
// narrow Latin letters, digits and mixtures, beside a short device, under a
// Latin company name as wide as the width rule lets through (26 letters of
// half a unit each).
const LONGEST = [
  { dev_name: '一号楼中央空调冷却塔循环水泵控制柜主机组', location: '青岚花园东区一号楼地下二层设备区泵房内侧', control_range: '一号楼全部楼层及地下车库公共照明回路一二', phone: '12345678901234567890' },
  { dev_name: 'WWWWWWWWWWWWWWWWWWWW', location: 'MMMMMMMMMMMMMMMMMMMM', control_range: 'mmmmmmmmmmmmmmmmmmmm', phone: '0532-8888 6666 ext12' },
  { dev_name: 'Chiller-02 冷却塔B区1号泵组', location: 'B2F-Pump Room 泵房0427', control_range: '1-30F 公共照明 Zone-A123', phone: '400 800 1234 5678 90' },
  { dev_name: '12345678901234567890', location: 'Building 7 Floor B2X', control_range: '东区1-30F全部公共区域照明回路一二三', phone: '+86 532 8888 6666 12' },
  { dev_name: '生活水泵', location: 'B1泵房', control_range: '1-18F', phone: '13800001234' }
].map((device, i) => Object.assign({ id: 100 + i, version: 1 }, device));
const LONG_COMPANY = 'W'.repeat(26);
// The smallest font a card may use, and the 11 pt of every line that fits.
const MIN_FONT_PX = 6 / PT_PER_PX;
const ROW_FONT_PX = 11 / PT_PER_PX;

// Runs a poppler tool; its warnings about Chromium's Type 3 glyph boxes
// stay out of the test output.
function poppler(tool, args) {
  return execFileSync(tool, args, { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
}

function pdfPages(file) {
  const info = poppler('pdfinfo', [file]);
  const size = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(info);
  return { pages: Number(/Pages:\s+(\d+)/.exec(info)[1]), width: Number(size[1]), height: Number(size[2]) };
}

// Glyph id by code point, from the (3, 1) format-4 cmap of a font file.
function fontGlyphIds(file) {
  const b = fs.readFileSync(file);
  let cmap = -1;
  for (let i = 0; i < b.readUInt16BE(4); i++) {
    const record = 12 + 16 * i;
    if (b.toString('latin1', record, record + 4) === 'cmap') cmap = b.readUInt32BE(record + 8);
  }
  let table = -1;
  for (let i = 0; i < b.readUInt16BE(cmap + 2); i++) {
    const record = cmap + 4 + 8 * i;
    if (b.readUInt16BE(record) === 3 && b.readUInt16BE(record + 2) === 1) table = cmap + b.readUInt32BE(record + 4);
  }
  assert.ok(table >= 0 && b.readUInt16BE(table) === 4, file + ' has no (3, 1) format-4 cmap');
  const segX2 = b.readUInt16BE(table + 6);
  const ends = table + 14;
  const starts = ends + segX2 + 2;
  const deltas = starts + segX2;
  const rangeOffsets = deltas + segX2;
  return (codePoint) => {
    for (let i = 0; i < segX2 / 2; i++) {
      if (codePoint > b.readUInt16BE(ends + 2 * i)) continue;
      const start = b.readUInt16BE(starts + 2 * i);
      if (codePoint < start) return 0;
      const delta = b.readUInt16BE(deltas + 2 * i);
      const rangeOffset = b.readUInt16BE(rangeOffsets + 2 * i);
      if (rangeOffset === 0) return (codePoint + delta) & 0xFFFF;
      const glyph = b.readUInt16BE(rangeOffsets + 2 * i + rangeOffset + 2 * (codePoint - start));
      return glyph === 0 ? 0 : (glyph + delta) & 0xFFFF;
    }
    return 0;
  };
}

// The fonts of a PDF written by Chromium. Chromium embeds CFF-flavoured
// OpenType fonts, such as the print subsets, as Type 3 fonts: pdffonts
// shows them without a name, which sits in their font descriptor, and each
// glyph procedure is named /g + the glyph id in the source font. Returns one
// entry per font: {name, glyphs: [[code point, glyph id], ...]}.
function pdfType3Fonts(file) {
  const pdf = fs.readFileSync(file);
  const text = pdf.toString('latin1');
  const object = (id) => {
    const at = text.indexOf('\n' + id + ' 0 obj\n');
    assert.ok(at >= 0, 'object ' + id + ' not found');
    return at + 1;
  };
  const stream = (id) => {
    const at = object(id);
    const head = text.slice(at, text.indexOf('stream\n', at));
    const start = at + head.length + 'stream\n'.length;
    const length = Number(/\/Length (\d+)/.exec(head)[1]);
    const data = pdf.subarray(start, start + length);
    return (/\/FlateDecode/.test(head) ? zlib.inflateSync(data) : data).toString('latin1');
  };
  const fonts = [];
  const fontPattern = /<<\/Type \/Font\s*\/Subtype \/Type3([\s\S]*?)endobj/g;
  for (let match; (match = fontPattern.exec(text));) {
    const body = match[1];
    const descriptor = text.slice(object(/\/FontDescriptor (\d+) 0 R/.exec(body)[1]));
    const name = /\/FontName \/(\S+)/.exec(descriptor.slice(0, descriptor.indexOf('endobj')))[1];
    const glyphByCode = [];
    let code = 0;
    for (const token of /\/Differences \[([^\]]*)\]/.exec(body)[1].trim().split(/\s+/)) {
      if (/^\d+$/.test(token)) code = Number(token);
      else glyphByCode[code++] = parseInt(token.replace(/^\/g/, ''), 16);
    }
    const glyphs = [];
    const cmap = stream(/\/ToUnicode (\d+) 0 R/.exec(body)[1]);
    for (const block of cmap.match(/beginbfchar[\s\S]*?endbfchar/g) || []) {
      for (const pair of block.matchAll(/<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>/g)) {
        glyphs.push([String.fromCharCode(parseInt(pair[2], 16)).codePointAt(0), glyphByCode[parseInt(pair[1], 16)]]);
      }
    }
    for (const block of cmap.match(/beginbfrange[\s\S]*?endbfrange/g) || []) {
      for (const range of block.matchAll(/<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>/g)) {
        const first = parseInt(range[1], 16);
        for (let c = first; c <= parseInt(range[2], 16); c++) {
          glyphs.push([parseInt(range[3], 16) + c - first, glyphByCode[c]]);
        }
      }
    }
    fonts.push({ name, glyphs });
  }
  return fonts;
}

// Every font of the PDF is embedded, and every glyph comes from one of the
// two print subsets: its face name, and for each character the glyph id
// that the subset itself maps it to (a system copy of Noto Sans CJK has
// other glyph ids). Returns the characters checked per face.
function assertSubsetFonts(file) {
  const rows = poppler('pdffonts', [file]).split('\n').slice(2).filter(Boolean);
  assert.ok(rows.length > 0, 'no fonts in ' + file);
  for (const row of rows) assert.match(row, /^\[none\]\s+Type 3\s+Custom\s+yes\s/, 'not an embedded print subset: ' + row);
  const subsets = {
    Regular: fontGlyphIds(path.join(FONT_DIR, 'NotoSansSC-Regular.subset.ttf')),
    Bold: fontGlyphIds(path.join(FONT_DIR, 'NotoSansSC-Bold.subset.ttf'))
  };
  const seen = { Regular: '', Bold: '' };
  for (const font of pdfType3Fonts(file)) {
    const face = /^[A-Z]{6}\+NotoSansCJKsc-(Regular|Bold)$/.exec(font.name);
    assert.ok(face, 'a font that is not a print subset: ' + font.name);
    for (const [codePoint, glyph] of font.glyphs) {
      const ch = String.fromCodePoint(codePoint);
      assert.equal(glyph, subsets[face[1]](codePoint), ch + ' in ' + font.name + ' is not the subset\'s glyph');
      seen[face[1]] += ch;
    }
  }
  return seen;
}

function assertNear(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= MM_TOLERANCE,
    what + ': ' + actual.toFixed(3) + ' mm, expected ' + expected.toFixed(3) + ' mm');
}

describe('card printing', { skip }, () => {
  let dir;
  let browser;
  let server;
  let admin;

  before(async () => {
    dir = h.makeTempDir();
    ({ server, session: admin } = await h.startNetworkServer(dir, { [ADMIN]: ADMIN_PASSWORD }, ADMIN));
    for (const device of DEVICES) await admin.call('POST', '/api/devices', device);
    browser = await h.launchBrowser();
  });

  after(() => h.shutDown(browser, server, dir));

  // A signed-in page of its own profile; `init` runs in the page before its
  // script (a fake desktop bridge, a stub of window.print).
  function signedInPage(pathname, init) {
    return h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD, { pathname, init });
  }

  async function openPrintView(page) {
    await page.click('#nav [data-view=print]');
    await page.locator('#view-print').waitFor();
  }

  async function chooseLayout(page, layout, expectedScope) {
    await page.selectOption('#print-layout', String(layout));
    await h.waitForText(page, '#print-scope', expectedScope);
  }

  async function writePdf(page, name) {
    await page.emulateMedia({ media: 'print' });
    const file = path.join(dir, name + '.pdf');
    fs.writeFileSync(file, await page.pdf({ preferCSSPageSize: true, printBackground: true }));
    await page.emulateMedia({ media: 'screen' });
    return file;
  }

  // Positions of the parts of card `index`, in mm from the inner edge of
  // its border, measured with print media (true size, no preview scale).
  function measureCard(page, index) {
    return page.evaluate(([i, pxPerMm]) => {
      const card = document.querySelectorAll('#print-stage .card')[i];
      const sheet = card.closest('.sheet').getBoundingClientRect();
      const outer = card.getBoundingClientRect();
      const style = getComputedStyle(card);
      const inner = {
        left: outer.left + parseFloat(style.borderLeftWidth),
        top: outer.top + parseFloat(style.borderTopWidth)
      };
      const mm = (v) => v / pxPerMm;
      const box = (node) => {
        const r = node.getBoundingClientRect();
        return { left: mm(r.left - inner.left), top: mm(r.top - inner.top), width: mm(r.width), height: mm(r.height) };
      };
      const rows = Array.from(card.querySelectorAll('.card-row'));
      return {
        sheet: { width: mm(sheet.width), height: mm(sheet.height) },
        card: { left: mm(outer.left - sheet.left), top: mm(outer.top - sheet.top), width: mm(outer.width), height: mm(outer.height) },
        logo: box(card.querySelector('.card-logo')),
        company: box(card.querySelector('.card-company')),
        companyText: card.querySelector('.card-company').textContent,
        title: box(card.querySelector('.card-title')),
        titleText: card.querySelector('.card-title').textContent,
        rows: rows.map((row) => ({
          box: box(row),
          value: box(row.querySelector('.card-value')),
          label: row.querySelector('.card-label').textContent,
          text: row.querySelector('.card-value').textContent
        })),
        rules: Array.from(card.querySelectorAll('.card-rule')).map(box),
        innerRight: mm(outer.right - parseFloat(style.borderRightWidth) - inner.left)
      };
    }, [index, PX_PER_MM]);
  }

  test('13 devices: two sheets in layout 12, three in 6, thirteen in 1, one A4 page each', async () => {
    const page = await signedInPage('/');
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    await h.waitForText(page, '#print-scope', '当前筛选结果 13 条 · 每页 12 张 · 共 2 页');
    assert.equal(await page.locator('#print-stage .sheet').count(), 2);
    assert.deepEqual(await page.$$eval('#print-stage .sheet', (sheets) => sheets.map((s) => s.children.length)), [12, 1]);
    assert.equal(await page.getAttribute('#print-stage .sheet', 'data-layout'), '12');
    await h.eventually(async () => {
      assert.equal(await page.isEnabled('#print-export'), true);
      assert.equal(await page.isEnabled('#print-print'), true);
    });
    assert.equal(await page.isVisible('#print-font-warning'), false);
    assert.equal(await page.isVisible('#print-empty'), false);
    assert.equal(await page.textContent('#page-title'), '卡片打印');
    assert.equal(await page.isVisible('.sidebar'), false, 'the print view hides the sidebar');
    await h.screenshot(page, dir, 'print-1280');

    const pdf12 = await writePdf(page, 'layout-12');
    const info = pdfPages(pdf12);
    assert.equal(info.pages, 2, 'layout 12 gives one A4 page per sheet');
    assert.ok(Math.abs(info.width - A4_WIDTH_PT) < PAGE_SIZE_TOLERANCE_PT, 'page width ' + info.width);
    assert.ok(Math.abs(info.height - A4_HEIGHT_PT) < PAGE_SIZE_TOLERANCE_PT, 'page height ' + info.height);
    // Every compressed text drawn in a transparency group of its own made
    // the document fifteen times larger and slow to write.
    const groups = fs.readFileSync(pdf12, 'latin1').match(/\/Subtype \/Form/g) || [];
    assert.equal(groups.length, 0, 'form objects in the PDF');
    const faces = assertSubsetFonts(pdf12);
    for (const ch of '设备管理卡') assert.ok(faces.Bold.includes(ch), ch + ' of the title not checked in the bold face');
    for (const ch of '设备名称控制范围深圳市') assert.ok(faces.Regular.includes(ch), ch + ' not checked in the regular face');
    const shots = process.env.NORVANE_SCREENSHOT_DIR || dir;
    fs.mkdirSync(shots, { recursive: true });
    poppler('pdftoppm', ['-r', String(RENDER_DPI), '-f', '1', '-l', '1', '-png', '-singlefile', pdf12,
      path.join(shots, 'print-layout-12-page-1')]);

    await chooseLayout(page, 6, '当前筛选结果 13 条 · 每页 6 张 · 共 3 页');
    assert.deepEqual(await page.$$eval('#print-stage .sheet', (sheets) => sheets.map((s) => s.children.length)), [6, 6, 1]);
    assert.equal(pdfPages(await writePdf(page, 'layout-6')).pages, 3);

    await chooseLayout(page, 1, '当前筛选结果 13 条 · 每页 1 张 · 共 13 页');
    assert.equal(await page.locator('#print-stage .sheet').count(), 13);
    const pdf1 = await writePdf(page, 'layout-1');
    assert.equal(pdfPages(pdf1).pages, 13, 'layout 1 gives thirteen A4 pages');
    poppler('pdftoppm', ['-r', String(RENDER_DPI), '-f', '1', '-l', '1', '-png', '-singlefile', pdf1,
      path.join(shots, 'print-layout-1-page-1')]);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('cards carry their texts where the card geometry puts them', async () => {
    const page = await signedInPage('/');
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    await page.emulateMedia({ media: 'print' });

    // Layout 12: the grid of 3 x 62 mm columns and 65 mm rows.
    for (const [index, column, row] of [[0, 0, 0], [4, 1, 1], [11, 2, 3]]) {
      const m = await measureCard(page, index);
      assertNear(m.card.left, 6.5 + column * (62 + 5.5), 'card ' + index + ' left');
      assertNear(m.card.top, 9.5 + row * (65 + 6.5), 'card ' + index + ' top');
      assertNear(m.card.width, 62, 'card width');
      assertNear(m.card.height, 65, 'card height');
    }

    const first = await measureCard(page, 0);
    assertNear(first.sheet.width, 210, 'sheet width');
    const g = CARD_GEOMETRY;
    assertNear(first.logo.left, g.logo.left, 'logo left');
    assertNear(first.logo.top, g.logo.top, 'logo top');
    assertNear(first.logo.width, g.logo.width, 'logo width');
    assertNear(first.logo.height, g.logo.height, 'logo height');
    assertNear(first.company.left, g.company.left, 'company left');
    assertNear(first.company.top, g.company.top, 'company top');
    // The box runs to the right inner edge; 49.12 mm with the border as
    // Chromium snaps it to whole pixels.
    assertNear(first.company.left + first.company.width, first.innerRight, 'company right');
    assert.ok(Math.abs(first.company.width - g.company.width) < 0.1, 'company width ' + first.company.width);
    assert.equal(first.companyText, DEFAULT_COMPANY);
    assertNear(first.title.left, g.title.left, 'title left');
    assertNear(first.title.top, g.title.top, 'title top');
    assert.equal(first.titleText, '设备管理卡');
    assert.deepEqual(first.rows.map((r) => r.label), ['设备名称：', '位　　置：', '控制范围：', '维护电话：']);
    assert.deepEqual(first.rows.map((r) => r.text), ['生活水泵', 'B1泵房', '1-18F', '138 0000 1234']);
    first.rows.forEach((r, i) => {
      assertNear(r.box.top, g.rows[i], 'row ' + (i + 1) + ' top');
      assertNear(r.box.left, g.rowLeft, 'row ' + (i + 1) + ' left');
      assertNear(r.box.left + r.box.width, first.innerRight - 2, 'row ' + (i + 1) + ' right');
      assertNear(r.value.left, g.rowLeft + g.labelWidth, 'row ' + (i + 1) + ' value left');
    });
    first.rules.forEach((r, i) => {
      assertNear(r.top, g.rules[i], 'rule ' + (i + 1) + ' top');
      assertNear(r.left, g.ruleLeft, 'rule ' + (i + 1) + ' left');
      assertNear(r.width, g.ruleWidth, 'rule ' + (i + 1) + ' width');
    });

    // Phone grouping: 5 -> 3 + 2, 3 unchanged, 12 -> 3 + 4 + 5.
    const phones = await page.$$eval('#print-stage .card-row-4 .card-value', (values) => values.map((v) => v.textContent));
    assert.deepEqual(phones.slice(0, 5), ['138 0000 1234', '123 45', '119', '138 0000 12345', '075 5888 86666']);

    // The long name is drawn smaller and ends inside its row; the short
    // names beside it keep the row's 11 pt.
    const sizes = await page.$$eval('#print-stage .sheet:first-child .card-row-1 .card-value', (values) => values.map((value) => {
      const text = value.firstChild.getBoundingClientRect();
      const box = value.getBoundingClientRect();
      return { inside: text.right <= box.right, size: parseFloat(getComputedStyle(value.firstChild).fontSize) };
    }));
    assert.ok(sizes[4].inside, 'the long name should end inside its row');
    assert.ok(sizes[4].size < 11 / PT_PER_PX, 'the long name should be drawn smaller: ' + sizes[4].size);
    for (const i of [0, 1, 2, 3, 5]) {
      assert.ok(Math.abs(sizes[i].size - 11 / PT_PER_PX) < 0.01, 'card ' + i + ' keeps its 11 pt: ' + sizes[i].size);
    }

    // Each printed sheet stays under the page's 297 mm, so that no paper
    // height rounded below it gets a blank page after every sheet.
    const printedHeights = await page.$$eval('#print-stage .sheet-wrap',
      (wraps, pxPerMm) => wraps.map((w) => w.getBoundingClientRect().height / pxPerMm), PX_PER_MM);
    for (const height of printedHeights) assert.ok(height <= MAX_PRINT_SHEET_MM && height > 296, 'sheet height ' + height);

    // Layout 1: one column of 62 mm, centred, at the top.
    await page.emulateMedia({ media: 'screen' });
    await chooseLayout(page, 1, '当前筛选结果 13 条 · 每页 1 张 · 共 13 页');
    await page.emulateMedia({ media: 'print' });
    const single = await measureCard(page, 0);
    assertNear(single.card.left, (210 - 62) / 2, 'layout 1 card left');
    assertNear(single.card.top, 9.5, 'layout 1 card top');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('the preview scales the sheets to a narrow stage', async () => {
    const page = await h.signedInPage(browser, server.baseUrl, ADMIN, ADMIN_PASSWORD, { viewport: h.NARROW_VIEWPORT });
    // No sidebar at this width: the ledger's own button leads there.
    await page.click('#goto-print');
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    const preview = await page.evaluate((pxPerMm) => {
      const stage = document.getElementById('print-stage');
      const wraps = document.querySelectorAll('#print-stage .sheet-wrap');
      const a = wraps[0].getBoundingClientRect();
      const b = wraps[1].getBoundingClientRect();
      return {
        scale: Number(stage.style.getPropertyValue('--sheet-scale')),
        expected: Math.round(Math.min(1, (stage.clientWidth - 8) / (210 * pxPerMm)) * 1000) / 1000,
        wrapWidth: a.width,
        sheetWidth: document.querySelector('#print-stage .sheet').getBoundingClientRect().width,
        gap: b.top - a.bottom
      };
    }, PX_PER_MM);
    assert.ok(preview.scale < 1, 'scale ' + preview.scale);
    assert.equal(preview.scale, preview.expected);
    assert.ok(Math.abs(preview.wrapWidth - 210 * PX_PER_MM * preview.scale) < 1);
    assert.ok(Math.abs(preview.sheetWidth - preview.wrapWidth) < 1, 'the sheet fills its scaled wrapper');
    assert.ok(Math.abs(preview.gap - 16) < 1, 'gap ' + preview.gap);
    await h.screenshot(page, dir, 'print-narrow');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('in a browser the buttons open the print dialog only after the gate passed', async () => {
    const stubPrint = () => {
      window.__printCalls = 0;
      window.print = () => { window.__printCalls += 1; };
    };
    const page = await signedInPage('/', stubPrint);
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    assert.deepEqual(await page.evaluate(() => window.__norvaneFontGate()), {
      href: server.baseUrl + '/', secure: true, subtle: 'object', digest: 'function', error: ''
    });
    await page.click('#print-export');
    await page.click('#print-print');
    assert.equal(await page.evaluate(() => window.__printCalls), 2);
    await page.context().close();

    // Without crypto.subtle the view opens, says why, and nothing prints.
    const bare = await signedInPage('/?selftest_nosubtle=1', stubPrint);
    await openPrintView(bare);
    await h.waitForText(bare, '#toast', GATE_NO_DIGEST);
    await h.waitForText(bare, '#print-scope', '当前筛选结果 13 条 · 每页 12 张 · 共 2 页');
    assert.equal((await bare.evaluate(() => window.__norvaneFontGate())).subtle, 'undefined');
    assert.equal(await bare.textContent('#print-hint'), '');
    await bare.evaluate(() => { document.getElementById('toast').hidden = true; });
    await bare.click('#print-print');
    await h.waitForText(bare, '#toast', GATE_NO_DIGEST);
    await bare.click('#print-export');
    assert.equal(await bare.evaluate(() => window.__printCalls), 0);
    assert.equal(await bare.evaluate(() => window.__norvaneEnsurePrintFonts()), false);
    await bare.context().close();

    // A page that is not a secure context (plain HTTP to an office-network
    // address) is refused before anything else is looked at.
    const insecure = await signedInPage('/', () => {
      Object.defineProperty(window, 'isSecureContext', { value: false });
      window.print = () => { throw new Error('printed without a gate'); };
    });
    await openPrintView(insecure);
    await h.waitForText(insecure, '#toast', GATE_NOT_SECURE);
    const gate = await insecure.evaluate(() => window.__norvaneFontGate());
    assert.equal(gate.secure, false);
    assert.equal(gate.error, GATE_NOT_SECURE);
    await insecure.click('#print-print');
    await insecure.click('#print-export');
    assert.deepEqual(insecure.errors.map(String), []);
    await insecure.context().close();
  });

  test('a font file of the right size but other content fails the gate', async () => {
    const page = await signedInPage();
    // Only from now on: the page has its fonts, the gate downloads again.
    await page.route('**/fonts/NotoSansSC-Bold.subset.ttf', async (route) => {
      const response = await route.fetch();
      const body = Buffer.from(await response.body());
      body[body.length - 1] ^= 0xFF;
      await route.fulfill({ response, body });
    });
    await openPrintView(page);
    await h.waitForText(page, '#toast', GATE_FAILED);
    assert.equal(await page.evaluate(() => window.__norvaneExportLayout().error), GATE_FAILED);
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    await page.click('#print-export');
    await h.waitForText(page, '#toast', GATE_FAILED);
    await page.context().close();
  });

  test('inside a desktop shell the buttons go to the shell, even after a failed gate', async () => {
    const page = await signedInPage('/?selftest_nosubtle=1', () => {
      window.__shellMessages = [];
      window.chrome = window.chrome || {};
      window.chrome.webview = { postMessage: (message) => window.__shellMessages.push(message) };
    });
    await openPrintView(page);
    await h.waitForText(page, '#toast', GATE_NO_DIGEST);
    await page.locator('#print-print:not([disabled])').waitFor();
    await page.click('#print-export');
    await page.click('#print-print');
    assert.deepEqual(await page.evaluate(() => window.__shellMessages),
      [{ filename: '设备管理卡.pdf', action: 'exportPdf' }, { action: 'print' }]);
    await page.context().close();
  });

  test('a capturing shell gets one rectangle per sheet at true size', async () => {
    const page = await signedInPage('/');
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    const layout = await page.evaluate(() => window.__norvaneExportLayout());
    assert.equal(layout.pages, 2);
    assert.equal(layout.rects.length, 2);
    for (const rect of layout.rects) {
      assert.ok(Math.abs(rect.width - 210 * PX_PER_MM) < 1, 'width ' + rect.width);
      assert.ok(Math.abs(rect.height - 297 * PX_PER_MM) < 1, 'height ' + rect.height);
    }
    assert.ok(Math.abs(layout.rects[1].y - layout.rects[0].y - 297 * PX_PER_MM) < 1, 'one under the other');
    assert.equal(await page.isVisible('.print-toolbar'), false);
    assert.equal(await page.isVisible('#statusbar'), false);
    await page.evaluate(() => window.__norvaneExportDone());
    assert.equal(await page.evaluate(() => document.body.classList.contains('is-export')), false);
    assert.equal(await page.isVisible('.print-toolbar'), true);
    await page.context().close();
  });

  // Serves `items` and `company` as the card answer of this page.
  // Answers the card request with `items`; after `held` settles, when given.
  function serveCards(page, items, company, held) {
    return page.route((url) => url.pathname === '/api/print/cards', async (route) => {
      await held;
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ items, total: items.length, truncated: false, company_name: company })
      });
    });
  }

  // Per card of the print layout: its sheet, and in CSS px from the sheet's
  // top left the areas where the company line and each row value may be
  // drawn: a value between the rule above it (or the title) and its own
  // rule, from its box's left to the end of its rule; the company line in
  // its box, above the title. With the texts as drawn and their font sizes.
  function printedAreas(page) {
    return page.evaluate(() => Array.from(document.querySelectorAll('#print-stage .card')).map((card) => {
      const sheetNode = card.closest('.sheet');
      const sheet = sheetNode.getBoundingClientRect();
      const rect = (node) => {
        const r = node.getBoundingClientRect();
        return { left: r.left - sheet.left, right: r.right - sheet.left, top: r.top - sheet.top, bottom: r.bottom - sheet.top };
      };
      const drawn = (node) => Object.assign(rect(node), { size: parseFloat(getComputedStyle(node).fontSize) });
      const rules = Array.from(card.querySelectorAll('.card-rule')).map(rect);
      const title = rect(card.querySelector('.card-title'));
      const outer = rect(card);
      const company = rect(card.querySelector('.card-company'));
      return {
        sheet: Array.prototype.indexOf.call(document.querySelectorAll('#print-stage .sheet'), sheetNode),
        company: {
          area: { left: company.left, right: company.right, top: outer.top, bottom: title.top },
          text: drawn(card.querySelector('.card-company-text'))
        },
        rows: Array.from(card.querySelectorAll('.card-value')).map((value, i) => {
          const box = rect(value);
          return {
            area: { left: box.left, right: Math.min(box.right, rules[i].right), top: i === 0 ? title.bottom : rules[i - 1].bottom, bottom: rules[i].top },
            text: drawn(value.querySelector('.card-value-text')),
            value: value.textContent
          };
        })
      };
    }));
  }

  function assertInside(inner, outer, what) {
    const slack = 0.5;
    assert.ok(inner.left >= outer.left - slack && inner.right <= outer.right + slack &&
      inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack,
    what + ' is drawn at ' + JSON.stringify(inner) + ', outside ' + JSON.stringify(outer));
  }

  // The text pdftotext finds in an area (CSS px) of a page, without blanks.
  function pdfTextIn(file, pageNumber, area) {
    const dpi = 288;
    const px = (v) => Math.round(v * dpi / 96);
    return poppler('pdftotext', ['-r', String(dpi), '-f', String(pageNumber), '-l', String(pageNumber),
      '-x', String(px(area.left)), '-y', String(px(area.top)),
      '-W', String(px(area.right - area.left)), '-H', String(px(area.bottom - area.top)), file, '-']).replace(/\s+/g, '');
  }

  test('the longest values print whole inside their lines in layouts 12, 6 and 1', async () => {
    for (const device of LONGEST.slice(0, 4)) {
      for (const key of ['dev_name', 'location', 'control_range', 'phone']) {
        assert.equal(Array.from(device[key]).length, 20, key + ' ' + device[key]);
      }
    }
    const page = await signedInPage('/');
    await serveCards(page, LONGEST, LONG_COMPANY);
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    const shots = process.env.NORVANE_SCREENSHOT_DIR || dir;
    fs.mkdirSync(shots, { recursive: true });
    for (const layout of [12, 6, 1]) {
      await chooseLayout(page, layout, '当前筛选结果 5 条 · 每页 ' + layout + ' 张 · 共 ' + Math.ceil(5 / layout) + ' 页');
      const file = await writePdf(page, 'longest-' + layout);
      poppler('pdftoppm', ['-r', String(RENDER_DPI), '-f', '1', '-l', '1', '-png', '-singlefile', file,
        path.join(shots, 'print-longest-' + layout + '-page-1')]);
      await page.emulateMedia({ media: 'print' });
      const cards = await printedAreas(page);
      await page.emulateMedia({ media: 'screen' });
      assert.equal(cards.length, LONGEST.length);
      cards.forEach((card, i) => {
        const where = 'layout ' + layout + ', card ' + (i + 1);
        assertInside(card.company.text, card.company.area, where + ': the company line');
        assert.ok(card.company.text.size >= MIN_FONT_PX, where + ': company font ' + card.company.text.size);
        assert.equal(pdfTextIn(file, card.sheet + 1, card.company.area), LONG_COMPANY, where + ': the company line');
        card.rows.forEach((row, r) => {
          const what = where + ', row ' + (r + 1) + ' "' + row.value + '"';
          assertInside(row.text, row.area, what);
          assert.ok(row.text.size >= MIN_FONT_PX, what + ': font ' + row.text.size);
          assert.equal(pdfTextIn(file, card.sheet + 1, row.area), row.value.replace(/\s+/g, ''), what);
        });
      });
      // The short device keeps every line at 11 pt.
      for (const row of cards[4].rows) assert.ok(Math.abs(row.text.size - ROW_FONT_PX) < 0.01, 'short value ' + row.value);
    }
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  // Keeps the fitting's texts on one line (two lines are its last resort),
  // so that a long enough text stays too wide at the smallest font.
  async function forbidWrapping(page) {
    await page.evaluate(() => {
      const sheet = Array.from(document.styleSheets).find((s) => s.href && s.href.includes('styles.css'));
      sheet.insertRule('.is-wrapped { white-space: nowrap !important; }', sheet.cssRules.length);
    });
  }

  // Per value box and per card, with print media: whether it clips, and in
  // CSS px from the sheet's top left the band of its text and its right
  // ends (a value's box and its card's inner edge; a card's outer edge).
  function clipsAndBands(page) {
    return page.evaluate(() => {
      const sheet = document.querySelector('#print-stage .sheet').getBoundingClientRect();
      const band = (r) => ({ top: r.top - sheet.top, bottom: r.bottom - sheet.top });
      const innerRight = (card) => card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).borderRightWidth) - sheet.left;
      return {
        values: Array.from(document.querySelectorAll('#print-stage .card-value')).map((box) => Object.assign(band(box.getBoundingClientRect()), {
          clip: getComputedStyle(box).overflowX,
          right: box.getBoundingClientRect().right - sheet.left,
          innerRight: innerRight(box.closest('.card'))
        })),
        cards: Array.from(document.querySelectorAll('#print-stage .card')).map((card) => Object.assign(
          band(card.querySelector('.card-company-text').getBoundingClientRect()), {
            clip: getComputedStyle(card).overflowX,
            right: card.getBoundingClientRect().right - sheet.left
          }))
      };
    });
  }

  test('a text still too long after fitting is cut, a value at its row end, the company line at the card border; nothing else is clipped', async () => {
    const items = [LONGEST[4], Object.assign({}, LONGEST[4], { id: 110, dev_name: LONGEST[0].dev_name })];
    const page = await signedInPage('/');
    await serveCards(page, items, DEFAULT_COMPANY);
    await forbidWrapping(page);
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    await page.emulateMedia({ media: 'print' });
    const { values, cards: plainCards } = await clipsAndBands(page);
    assert.deepEqual(values.map((value) => value.clip), ['visible', 'visible', 'visible', 'visible', 'clip', 'visible', 'visible', 'visible']);
    assert.deepEqual(plainCards.map((card) => card.clip), ['visible', 'visible']);
    const file = await writePdf(page, 'cut-value');
    // Between the row end and the card's border (2 mm), the cut name left
    // no ink; held to one line it would run on to the border.
    const gapPx = 2;
    const gaps = values.map((value) => ({ left: value.right + gapPx, right: value.innerRight - gapPx, top: value.top, bottom: value.bottom }));
    const ink = inkExtents(file, 300, gaps);
    assert.equal(ink[4].left, Infinity, 'ink past the end of the row ' + JSON.stringify(ink[4]));
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();

    // A company line too wide for its box spreads to both sides; its cards
    // are cut at the border, and the 5.5 mm between two cards stays blank.
    const wide = await signedInPage('/');
    await serveCards(wide, items, 'W'.repeat(60));
    await forbidWrapping(wide);
    await openPrintView(wide);
    await h.waitForText(wide, '#print-hint', HINT_BROWSER);
    await wide.emulateMedia({ media: 'print' });
    const { cards } = await clipsAndBands(wide);
    assert.deepEqual(cards.map((card) => card.clip), ['hidden', 'hidden']);
    const between = { left: cards[0].right + gapPx, right: cards[0].right + 5.5 * PX_PER_MM - gapPx, top: cards[0].top, bottom: cards[0].bottom };
    const spread = inkExtents(await writePdf(wide, 'cut-company'), 300, [between]);
    assert.equal(spread[0].left, Infinity, 'ink between the cards ' + JSON.stringify(spread[0]));
    assert.deepEqual(wide.errors.map(String), []);
    await wide.context().close();
  });

  test('cards laid out while the view is hidden, where nothing can be measured, keep every cut until the view shows them', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const page = await signedInPage('/');
    await serveCards(page, [LONGEST[4]], DEFAULT_COMPANY, held);
    await openPrintView(page);
    await page.click('#print-back');
    await page.locator('#view-devices').waitFor();
    release();
    await page.waitForFunction(() => document.querySelectorAll('#print-stage .card').length === 1);
    const cuts = () => page.$$eval('#print-stage :is(.card, .card-value)', (nodes) => nodes.map((node) => node.classList.contains('is-cut')));
    assert.deepEqual(await cuts(), [true, true, true, true, true]);

    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    assert.deepEqual(await cuts(), [false, false, false, false, false]);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  // Every compressed text of the first sheet's cards, as drawn: its rect in
  // CSS px from the sheet's top left, its transform and its first font.
  function drawnTexts(page) {
    return page.evaluate(() => {
      const sheet = document.querySelector('#print-stage .sheet').getBoundingClientRect();
      const texts = document.querySelectorAll('#print-stage .sheet:first-child :is(.card-company-text, .card-title, .card-label, .card-value-text)');
      return Array.from(texts).map((node) => {
        const r = node.getBoundingClientRect();
        const style = getComputedStyle(node);
        return {
          what: node.className + ' "' + node.textContent + '"',
          left: r.left - sheet.left,
          right: r.right - sheet.left,
          top: r.top - sheet.top,
          bottom: r.bottom - sheet.top,
          transform: style.transform,
          font: style.fontFamily.split(',')[0].replace(/"/g, '')
        };
      });
    });
  }

  // The left and right ends of the ink (device px) inside a rect given in
  // CSS px, on the first page of a PDF rendered in grey at `dpi`.
  function inkExtents(file, dpi, rects) {
    const out = path.join(dir, path.basename(file, '.pdf') + '-gray');
    poppler('pdftoppm', ['-r', String(dpi), '-f', '1', '-l', '1', '-gray', '-singlefile', file, out]);
    const image = fs.readFileSync(out + '.pgm');
    const header = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(image.toString('latin1', 0, 32));
    const width = Number(header[1]);
    const pixels = image.subarray(header[0].length);
    const px = (v) => Math.round(v * dpi / 96);
    const margin = 4;
    return rects.map((r) => {
      let left = Infinity;
      let right = -Infinity;
      for (let y = px(r.top); y < px(r.bottom); y++) {
        for (let x = px(r.left) - margin; x < px(r.right) + margin; x++) {
          if (pixels[y * width + x] < 128) {
            left = Math.min(left, x);
            right = Math.max(right, x);
          }
        }
      }
      return { left, right };
    });
  }

  test('narrowed faces draw the compressed texts where scaling drew them', async () => {
    // Kerned Latin pairs, digits, Chinese, and one value with a character
    // the print fonts lack, which keeps its scale.
    const items = [
      { dev_name: 'AVAWAY To 7', location: 'B1泵房 WAVE', control_range: '1-18F', phone: '13800001234' },
      { dev_name: '生活水泵𠀀', location: 'Yard LTA', control_range: '全楼', phone: '0532-8888' }
    ].map((device, i) => Object.assign({ id: 200 + i, version: 1 }, device));
    const page = await signedInPage('/');
    await serveCards(page, items, 'AVAWAY 物业管理有限公司');
    await openPrintView(page);
    await h.waitForText(page, '#print-hint', HINT_BROWSER);
    assert.equal(await page.getAttribute('#print-stage', 'class'), 'print-stage has-narrow-faces');

    await page.emulateMedia({ media: 'print' });
    const narrow = await drawnTexts(page);
    const families = {
      'card-company-text': 'Norvane Sans Company',
      'card-title': 'Norvane Sans Title',
      'card-label': 'Norvane Sans Label',
      'card-value-text': 'Norvane Sans Value'
    };
    for (const text of narrow) {
      if (text.what.includes('𠀀')) {
        assert.equal(text.transform, 'matrix(0.9, 0, 0, 1, 0, 0)', text.what);
        assert.equal(text.font, 'Norvane Sans', text.what);
      } else {
        assert.equal(text.transform, 'none', text.what);
        assert.equal(text.font, families[text.what.split(' ')[0]], text.what);
      }
    }
    const narrowPdf = await writePdf(page, 'narrow-faces');

    // The same sheet drawn with the scales: every text spans the same
    // width, in the layout (but a label, whose box has a fixed width) and
    // on the printed page.
    await page.$eval('#print-stage', (stage) => stage.classList.remove('has-narrow-faces'));
    await page.emulateMedia({ media: 'print' });
    const scaled = await drawnTexts(page);
    const scaledPdf = await writePdf(page, 'scaled-texts');
    assert.equal(scaled.length, narrow.length);
    const tolerancePx = 0.1 * PX_PER_MM;
    scaled.forEach((text, i) => {
      assert.ok(text.transform !== 'none', text.what + ' should be scaled');
      if (text.what.startsWith('card-label')) return;
      assert.ok(Math.abs(text.left - narrow[i].left) < tolerancePx && Math.abs(text.right - narrow[i].right) < tolerancePx,
        text.what + ': drawn from ' + narrow[i].left + ' to ' + narrow[i].right + ', scaled from ' + text.left + ' to ' + text.right);
    });
    const inkDpi = 300;
    const inkTolerance = 0.1 * inkDpi / 25.4;
    const narrowInk = inkExtents(narrowPdf, inkDpi, scaled);
    const scaledInk = inkExtents(scaledPdf, inkDpi, scaled);
    scaledInk.forEach((ink, i) => {
      assert.ok(Number.isFinite(ink.left), scaled[i].what + ' should leave ink');
      assert.ok(Math.abs(ink.left - narrowInk[i].left) <= inkTolerance && Math.abs(ink.right - narrowInk[i].right) <= inkTolerance,
        scaled[i].what + ': ink ' + JSON.stringify(narrowInk[i]) + ' narrowed, ' + JSON.stringify(ink) + ' scaled');
    });
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();

    // An engine that draws the narrowed faces' glyphs at full width (the
    // ink on a canvas says so) keeps the scales.
    const fullWidth = await signedInPage('/', () => {
      const measure = CanvasRenderingContext2D.prototype.measureText;
      CanvasRenderingContext2D.prototype.measureText = function (text) {
        const font = this.font;
        this.font = font.replace(/"Norvane Sans [A-Za-z]+"/, '"Norvane Sans"');
        const metrics = measure.call(this, text);
        this.font = font;
        return metrics;
      };
    });
    await serveCards(fullWidth, items, 'AVAWAY 物业管理有限公司');
    await openPrintView(fullWidth);
    await h.waitForText(fullWidth, '#print-hint', HINT_BROWSER);
    assert.equal(await fullWidth.getAttribute('#print-stage', 'class'), 'print-stage');
    const kept = await drawnTexts(fullWidth);
    for (const text of kept) assert.ok(text.transform !== 'none' && text.font === 'Norvane Sans', text.what);
    assert.deepEqual(fullWidth.errors.map(String), []);
    await fullWidth.context().close();
  });

  test('phones are grouped only when they are plain digits', async () => {
    const phones = [
      ['13800001234', '138 0000 1234'],
      ['12345', '123 45'],
      ['119', '119'],
      ['138000012345', '138 0000 12345'],
      ['0532-88886666', '0532-88886666'],
      ['400 800 1234', '400 800 1234'],
      ['+8613800001234', '+8613800001234'],
      ['１３８００００１２３４', '１３８００００１２３４'],
      ['010-8888', '010-8888']
    ];
    const page = await signedInPage('/');
    await serveCards(page, phones.map(([phone], i) => ({
      id: i + 1, dev_name: '水泵', location: 'B1', control_range: '全楼', phone, version: 1
    })), DEFAULT_COMPANY);
    await openPrintView(page);
    await h.waitForText(page, '#print-scope', '当前筛选结果 ' + phones.length + ' 条 · 每页 12 张 · 共 1 页');
    const printed = await page.$$eval('#print-stage .card-row-4 .card-value', (values) => values.map((v) => v.textContent));
    assert.deepEqual(printed, phones.map(([, expected]) => expected));
    await page.context().close();
  });

  test('a failed card request shows the error with 重试, never an empty result', async () => {
    const page = await signedInPage('/');
    const cards = (url) => url.pathname === '/api/print/cards';
    await page.route(cards, (route) => route.abort('connectionrefused'));
    await openPrintView(page);
    await h.waitForText(page, '#print-error-text', '卡片数据加载失败：无法连接本地服务');
    await h.waitForText(page, '#toast', '无法连接本地服务');
    assert.equal(await page.textContent('#print-scope'), '—');
    assert.equal(await page.isVisible('#print-empty'), false);
    await h.eventually(async () => {
      assert.equal(await page.isDisabled('#print-export'), true);
      assert.equal(await page.isDisabled('#print-print'), true);
    });
    await h.screenshot(page, dir, 'print-failed');

    await page.unroute(cards);
    await page.click('#print-retry');
    await h.waitForText(page, '#print-scope', '当前筛选结果 13 条 · 每页 12 张 · 共 2 页');
    await page.locator('#print-error').waitFor({ state: 'hidden' });
    assert.equal(await page.isVisible('#status-error'), false);
    assert.equal(await page.locator('#print-stage .sheet').count(), 2);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('the view follows the ledger filter and lists characters outside the print font', async () => {
    await admin.call('POST', '/api/devices', { dev_name: '㐀号水箱', location: '顶层', control_range: '全楼', phone: '13800009999' });
    const page = await signedInPage('/');
    await h.waitForList(page);
    await page.fill('#keyword', '水箱');
    await page.click('#filters [type=submit]');
    await h.waitForText(page, '#status-count', '筛选后 1 条 / 共 14 条');
    await page.click('#goto-print');
    await h.waitForText(page, '#print-scope', '当前筛选结果 1 条 · 每页 12 张 · 共 1 页');
    await h.waitForText(page, '#print-font-warning',
      '以下字符不在打印字体范围内：㐀（出现于：设备名称）。其中公司名会按回退后的真实字宽量一次：' +
      '塞得进公司名框就允许导出，塞不进则导出被阻止；设备名称/位置/控制范围按固定列宽排版，不做此判定。' +
      '要两平台完全一致，请避免这些字或扩展字体子集后重出样张。');

    await page.click('#print-back');
    await page.fill('#keyword', '没有这种设备');
    await page.click('#filters [type=submit]');
    await h.waitForText(page, '#status-count', '筛选后 0 条 / 共 14 条');
    await page.click('#goto-print');
    await h.waitForText(page, '#print-scope', '当前筛选结果 0 条 · 每页 12 张 · 共 0 页');
    await page.locator('#print-empty').waitFor();
    assert.equal(await page.locator('#print-stage .sheet').count(), 0);
    await h.eventually(async () => {
      assert.equal(await page.isDisabled('#print-export'), true);
      assert.equal(await page.isDisabled('#print-print'), true);
    });
    await page.locator('#print-font-warning').waitFor({ state: 'hidden' });
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  });

  test('a cut list of 10,000 cards says so in the scope line', async () => {
    const page = await signedInPage('/');
    const items = Array.from({ length: 10000 }, (_, i) => ({
      id: i + 1, dev_name: '设备' + i, location: '位置', control_range: '全楼', phone: '13800000000', version: 1
    }));
    await page.route((url) => url.pathname === '/api/print/cards', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ items, total: 10500, truncated: true, company_name: DEFAULT_COMPANY })
    }));
    await openPrintView(page);
    await h.waitForText(page, '#print-scope', '当前筛选结果 10000 条 · 每页 12 张 · 共 834 页（超过 10000 条，已截断）');
    assert.equal(await page.locator('#print-stage .sheet').count(), 834);
    await page.context().close();
  });
});
