// Card sheets and printing: the print font's coverage, the font gate, the
// cards and their fitted texts, and the two print buttons.
//
// The print view lays the devices of the ledger filter out as A4 sheets of
// device management cards, sized in millimetres and points by styles.css,
// so that preview, paper and PDF agree. A browser may print only after the
// font gate has proved that the page uses exactly the two font files the
// server ships (size and SHA-256 of what was downloaded); inside a desktop
// shell both buttons hand the work to the shell, which does not ask the
// gate.
//
// The coverage (which characters the print font holds, and which font files
// the gate checks) is loaded at sign-in; the ledger's drawer and the
// settings view read it too. The narrowed faces the cards draw with are the
// next part.

// ===========================================================================
// Print-font coverage
// ===========================================================================

// The font files the print gate checks ({url, bytes, sha256} each), from
// the same answer as the ranges; null until loaded.
var printFontList = null;

function loadFontCoverage() {
  return api('GET', '/api/fonts/coverage').then(function (data) {
    state.fontRanges = data && data.available === true && Array.isArray(data.ranges) ? data.ranges : null;
    printFontList = data && Array.isArray(data.fonts) && data.fonts.length > 0 ? data.fonts : null;
  }, function () {
    state.fontRanges = null;
    printFontList = null;
  });
}

// Without coverage data every code point counts as covered (no false
// alarms); otherwise a binary search over the sorted [first, last] pairs.
function isCovered(codePoint) {
  var ranges = state.fontRanges;
  if (!ranges) return true;
  var low = 0;
  var high = ranges.length - 1;
  while (low <= high) {
    var mid = (low + high) >> 1;
    var range = ranges[mid];
    if (codePoint < range[0]) high = mid - 1;
    else if (codePoint > range[1]) low = mid + 1;
    else return true;
  }
  return false;
}

// The characters of the text that the print font lacks, each once, in
// order of first appearance; control characters are not looked at.
function uncoveredChars(text) {
  var found = [];
  var value = asText(text);
  for (var i = 0; i < value.length;) {
    var codePoint = value.codePointAt(i);
    var ch = String.fromCodePoint(codePoint);
    i += ch.length;
    if (codePoint < 0x20) continue;
    if (!isCovered(codePoint) && found.indexOf(ch) < 0) found.push(ch);
  }
  return found;
}

// ===========================================================================
// Card sheets and printing
// ===========================================================================

var DEFAULT_LAYOUT = 12;
// More matching devices than this and the card route cuts the list.
var PRINT_CEILING = 10000;
// The company line's usable width in mm, and the custom property of
// styles.css that holds its horizontal compression.
var COMPANY_BOX_MM = 49.12;
var COMPANY_SCALE_PROPERTY = '--card-company-scale-x';
var CSS_PX_PER_MM = 96 / 25.4;
// A measured company line may pass its box by this much (CSS px) before
// it counts as overflowing.
var COMPANY_OVERFLOW_TOLERANCE_PX = 0.5;
// Width units may sum to the limit within rounding.
var WIDTH_EPSILON = 1e-9;
var ASCII_LIMIT = 0x80;
var SHEET_WIDTH_MM = 210;
// The stage keeps this many px beside a sheet before the preview shrinks.
var STAGE_SLACK_PX = 8;
var MIN_SHEET_SCALE = 0.2;
var SCALE_DECIMALS = 1000;
// Phone grouping: 3 digits, then 4, then the rest; only for a number of
// plain digits; anything else was written by someone and prints as is.
var PHONE_HEAD = 3;
var PHONE_MIDDLE = 4;
var PLAIN_DIGITS = /^[0-9]+$/;

var PRINT_FONT_FAMILY = '"Norvane Sans"';
var PRINT_FONT_SAMPLE = '设备管理卡 0123456789';
var PRINT_FONT_FACES = ['700 11pt ' + PRINT_FONT_FAMILY, '400 11pt ' + PRINT_FONT_FAMILY];
var COMPANY_MEASURE_FONT = '11pt ' + PRINT_FONT_FAMILY + ', sans-serif';

var PDF_FILENAME = '设备管理卡.pdf';
var CARD_TITLE = '设备管理卡';
// The four rows of a card: label as printed (the location label holds two
// ideographic spaces) and the device member it shows.
var CARD_ROWS = [
  { label: '设备名称：', key: 'dev_name' },
  { label: '位　　置：', key: 'location' },
  { label: '控制范围：', key: 'control_range' },
  { label: '维护电话：', key: 'phone' }
];
// Places named by the print-view coverage warning, per device member.
var WARNING_PLACES = [
  { key: 'dev_name', place: '设备名称' },
  { key: 'location', place: '位置' },
  { key: 'control_range', place: '控制范围' }
];
var COMPANY_PLACE = '公司名';

var GATE_NOT_SECURE = '当前页面不是安全上下文（isSecureContext=false），无法校验字体完整性，导出已中止';
var GATE_NO_DIGEST = '当前环境缺少 crypto.subtle.digest，无法校验字体完整性，导出已中止';
var GATE_FAILED = '子集字体未通过校验（/fonts/ 取不到、字节数或 SHA256 与构建期清单不符），导出已中止：' +
  '整份字体缺失时影响不可枚举，无法判断哪些字、哪些行会变，不继续产出 PDF';
var FONTS_NOT_READY_EXPORT = '子集字体未就绪，已中止导出';
var FONTS_NOT_READY_PRINT = '子集字体未就绪，已中止打印';
var SHELL_BRIDGE_MISSING = '壳层桥不可用，导出已中止，请重启程序';
var HINT_SHELL = '导出 PDF 会打开保存对话框；直接打印会打开系统打印面板。两条通道共用同一份版式与数据快照。';
var HINT_BROWSER = '浏览器模式：两个按钮都会打开打印对话框，选「另存为 PDF」即可导出。';
var WARNING_HEAD = '以下字符不在打印字体范围内：';
var WARNING_TAIL = '。其中公司名会按回退后的真实字宽量一次：塞得进公司名框就允许导出，塞不进则导出被阻止；' +
  '设备名称/位置/控制范围按固定列宽排版，不做此判定。要两平台完全一致，请避免这些字或扩展字体子集后重出样张。';

// The result of the last font gate; the buttons read it.
var printFonts = { ready: false, error: '' };

// Diagnostics can provoke the gate's environment failure: with
// selftest_nosubtle=1 in the address the page hides crypto.subtle.
if (new URLSearchParams(window.location.search).get('selftest_nosubtle') === '1' && window.crypto) {
  try {
    Object.defineProperty(window.crypto, 'subtle', { value: undefined, configurable: true });
  } catch (e) {
    // A browser that refuses leaves the gate to find what it finds.
  }
}

// ---- Width of the company name (twin of the server's rule) ----

function codePointWidth(codePoint) {
  return codePoint < ASCII_LIMIT ? 0.5 : 1;
}

function companyNameWidth(text) {
  var width = 0;
  Array.from(asText(text)).forEach(function (ch) {
    width += codePointWidth(ch.codePointAt(0));
  });
  return width;
}

// Code points from the start while the width stays within the limit; the
// first one that would pass it ends the name, even if later ones would fit.
function truncateCompanyName(text) {
  var max = state.companyNameMaxWidth;
  var chars = Array.from(asText(text));
  var width = 0;
  var kept = '';
  for (var i = 0; i < chars.length; i++) {
    var next = width + codePointWidth(chars[i].codePointAt(0));
    if (next > max + WIDTH_EPSILON) break;
    width = next;
    kept += chars[i];
  }
  return kept;
}

// ---- Coverage of the company line and of the cards ----

// A horizontal compression of the card texts, read from the custom property
// of styles.css that holds it (their one place); 1 when it is not set.
function cardScaleX(property) {
  var value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(property));
  return isFinite(value) && value > 0 ? value : 1;
}

var measureContext = null;

function measureCompanyText(text) {
  if (!measureContext) measureContext = document.createElement('canvas').getContext('2d');
  measureContext.font = COMPANY_MEASURE_FONT;
  return measureContext.measureText(text).width;
}

// Characters the print font lacks, and whether the company line, drawn
// with the system font that stands in for them, passes its box.
function companyFontCheck(text) {
  var missing = uncoveredChars(text);
  if (missing.length === 0) return { missing: missing, overflow: false };
  var width = measureCompanyText(asText(text)) * cardScaleX(COMPANY_SCALE_PROPERTY);
  var limit = COMPANY_BOX_MM * CSS_PX_PER_MM;
  return { missing: missing, overflow: width > limit + COMPANY_OVERFLOW_TOLERANCE_PX };
}

function updatePrintFontWarning() {
  var chars = [];
  var places = [];
  function collectFrom(text, place) {
    var missing = uncoveredChars(text);
    if (missing.length === 0) return;
    missing.forEach(function (ch) {
      if (chars.indexOf(ch) < 0) chars.push(ch);
    });
    if (places.indexOf(place) < 0) places.push(place);
  }
  collectFrom(state.companyNamePrint, COMPANY_PLACE);
  state.printItems.forEach(function (device) {
    WARNING_PLACES.forEach(function (entry) { collectFrom(device[entry.key], entry.place); });
  });
  if (chars.length === 0) {
    dom.printFontWarning.textContent = '';
    dom.printFontWarning.hidden = true;
    return;
  }
  dom.printFontWarning.textContent = WARNING_HEAD + chars.join('、') + '（出现于：' + places.join('、') + '）' +
    WARNING_TAIL;
  dom.printFontWarning.hidden = false;
}

// ---- Font gate ----

function gateEnvironmentError() {
  if (window.isSecureContext !== true) return GATE_NOT_SECURE;
  var subtle = window.crypto ? window.crypto.subtle : undefined;
  if (!subtle || typeof subtle.digest !== 'function') return GATE_NO_DIGEST;
  return '';
}

// Both faces of the print family load and serve the sample text. Without
// the font loading interface there is nothing to ask, which counts as
// loaded.
function printFacesLoaded() {
  var fonts = document.fonts;
  if (!fonts || typeof fonts.load !== 'function') return Promise.resolve(true);
  return Promise.all(PRINT_FONT_FACES.map(function (face) {
    return fonts.load(face, PRINT_FONT_SAMPLE);
  })).then(function (loaded) {
    return fonts.ready.then(function () {
      return loaded.every(function (faces, i) {
        return faces.length > 0 &&
          faces.every(function (face) { return face.status === 'loaded'; }) &&
          fonts.check(PRINT_FONT_FACES[i], PRINT_FONT_SAMPLE);
      });
    });
  }).catch(function () {
    return false;
  });
}

function toHex(buffer) {
  var bytes = new Uint8Array(buffer);
  var hex = '';
  for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  return hex;
}

// One listed font file, fetched past every cache: a 2xx answer of exactly
// the listed size whose SHA-256 is the listed digest.
function fontFileMatches(font) {
  return fetch(font.url, { cache: 'no-store', credentials: 'same-origin' }).then(function (response) {
    if (response.status < 200 || response.status > 299) return false;
    return response.arrayBuffer().then(function (buffer) {
      if (buffer.byteLength !== font.bytes) return false;
      return window.crypto.subtle.digest('SHA-256', buffer).then(function (digest) {
        return toHex(digest) === font.sha256;
      });
    });
  });
}

// The file proof: every font of the coverage answer's list, downloaded
// anew, is byte for byte the one the server was built with.
function probePrintFonts() {
  var fontsReady = printFontList ? Promise.resolve() : loadFontCoverage();
  return fontsReady.then(function () {
    var fonts = printFontList;
    if (!fonts || fonts.length === 0) return false;
    return Promise.all(fonts.map(fontFileMatches)).then(function (results) {
      return results.every(function (ok) { return ok === true; });
    });
  }).catch(function () {
    return false;
  });
}

// The font gate: resolves true when the print fonts are proven in use.
// Never rejects; the outcome stays in printFonts for the buttons.
function ensurePrintFonts() {
  var environment = gateEnvironmentError();
  if (environment) {
    printFonts = { ready: false, error: environment };
    return Promise.resolve(false);
  }
  return Promise.all([printFacesLoaded(), probePrintFonts()]).then(function (results) {
    var ready = results[0] === true && results[1] === true;
    printFonts = { ready: ready, error: ready ? '' : GATE_FAILED };
    if (!ready) return false;
    return prepareNarrowFaces().then(function () { return true; });
  });
}

window.__norvaneEnsurePrintFonts = ensurePrintFonts;

window.__norvaneFontGate = function () {
  var subtle = window.crypto ? window.crypto.subtle : undefined;
  return {
    href: window.location.href,
    secure: window.isSecureContext,
    subtle: typeof subtle,
    digest: subtle ? typeof subtle.digest : 'undefined',
    error: gateEnvironmentError()
  };
};

// ---- Loading the cards ----

function printLayout() {
  var value = parseInt(dom.printLayout.value, 10);
  return isFinite(value) && value > 0 ? value : DEFAULT_LAYOUT;
}

function printQuery() {
  var parts = [];
  ['keyword', 'field', 'name', 'location'].forEach(function (key) {
    var value = state.filters[key];
    if (value) parts.push(key + '=' + encodeURIComponent(value));
  });
  return parts.join('&');
}

// Bumped by each opening of the view, so that the answers of an earlier
// opening that arrive late are dropped.
var printLoadSeq = 0;

// The message of a failed card request, empty otherwise: a failed load
// must not read as an empty filter result.
var printLoadError = '';

function loadPrint() {
  var seq = ++printLoadSeq;
  state.printBusy = true;
  printLoadError = '';
  dom.printHint.textContent = '';
  refreshPrintControls();
  updatePreviewScale();
  return api('GET', '/api/print/cards?' + printQuery()).then(function (data) {
    if (seq !== printLoadSeq) return null;
    data = data || {};
    state.printItems = Array.isArray(data.items) ? data.items : [];
    state.printTruncated = data.truncated === true;
    if (data.company_name) state.companyNamePrint = String(data.company_name);
    return ensurePrintFonts().then(function (ready) {
      if (seq !== printLoadSeq) return;
      state.printBusy = false;
      renderPrint();
      if (!ready) {
        toast(printFonts.error, 'error');
        return;
      }
      dom.printHint.textContent = hasNativeBridge() ? HINT_SHELL : HINT_BROWSER;
    });
  }, function (error) {
    if (seq !== printLoadSeq) return;
    state.printBusy = false;
    state.printItems = [];
    state.printTruncated = false;
    printLoadError = messageOf(error);
    renderPrint();
    failWithToast(error);
  });
}

// ---- Sheets ----

function formatPhone(value) {
  var text = asText(value);
  if (!PLAIN_DIGITS.test(text)) return text;
  var chars = Array.from(text);
  var head = chars.slice(0, PHONE_HEAD).join('');
  if (chars.length <= PHONE_HEAD) return chars.join('');
  if (chars.length <= PHONE_HEAD + PHONE_MIDDLE) return head + ' ' + chars.slice(PHONE_HEAD).join('');
  return head + ' ' + chars.slice(PHONE_HEAD, PHONE_HEAD + PHONE_MIDDLE).join('') + ' ' +
    chars.slice(PHONE_HEAD + PHONE_MIDDLE).join('');
}

// One card without its texts; each card is a deep copy. Its text holders
// are found again by class when the copy is filled.
var cardTemplate = null;
// The logo of the cards; the settings view changes it after an upload.
var cardLogoUrl = '/company-logo';

function buildCardTemplate() {
  var card = el('div', 'card');
  var logo = el('img', 'card-logo');
  logo.alt = '';
  logo.src = cardLogoUrl;
  card.appendChild(logo);
  var company = el('div', 'card-company');
  company.appendChild(el('span', 'card-company-text'));
  card.appendChild(company);
  card.appendChild(el('div', 'card-title', CARD_TITLE));
  CARD_ROWS.forEach(function (row, i) {
    var line = el('div', 'card-row card-row-' + (i + 1));
    line.appendChild(el('span', 'card-label', row.label));
    var value = el('span', 'card-value');
    value.appendChild(el('span', 'card-value-text'));
    line.appendChild(value);
    card.appendChild(line);
  });
  CARD_ROWS.forEach(function (row, i) {
    card.appendChild(el('div', 'card-rule card-rule-' + (i + 1)));
  });
  return card;
}

// A text drawn in a narrow face unless it holds a character the print
// fonts lack (see prepareNarrowFaces).
function fillCardText(node, text) {
  node.textContent = text;
  if (narrowFacesReady && uncoveredChars(text).length > 0) node.classList.add('is-uncovered');
}

function makeCard(device) {
  if (!cardTemplate) cardTemplate = buildCardTemplate();
  var card = cardTemplate.cloneNode(true);
  fillCardText(card.querySelector('.card-company-text'), state.companyNamePrint);
  var values = card.querySelectorAll('.card-value-text');
  CARD_ROWS.forEach(function (row, i) {
    var value = device[row.key];
    fillCardText(values[i], row.key === 'phone' ? formatPhone(value) : asText(value));
  });
  return card;
}

// ---- Fitting the card texts ----

// A card prints every value whole: a text too wide for its line gets a
// smaller font of its own, and one still too wide at FIT_FLOOR_PT wraps to
// a second line within its row (styles.css: is-fitted, is-wrapped). The
// widths are measured as rendered, so the fit holds however the lines are
// compressed; only the font size and letter spacing of the one text
// change, nothing of the card's geometry.

// The smallest font a text shrinks to: still legible on paper.
var FIT_FLOOR_PT = 6.5;
var CSS_PX_PER_PT = 96 / 72;
// A text fits when its rendered width is at most this share of its box,
// and a shrunk text aims at FIT_TARGET: paper and PDF may round glyph
// positions a little differently from the screen.
var FIT_ACCEPT = 0.985;
var FIT_TARGET = 0.97;
// Font sizes converge in one or two measured rounds; the rest is a guard.
var FIT_ROUNDS = 5;
// The fitted texts of a card: the company line and the four row values,
// each with the box it must stay inside; a value also ends with the rule
// it is written on. A text that cannot be fitted into its box is cut: a
// value at the end of its box, the company line, which spreads to both
// sides of its box, at the card's border (class is-cut on `cut`).
var FIT_PARTS = [
  { text: '.card-company-text', box: '.card-company', rule: null, cut: '.card' },
  { text: '.card-value-text', box: '.card-value', rule: '.card-rule', cut: '.card-value' }
];

var fitCanvas = null;

// The font and letter spacing a kind of text is drawn with, and the share
// of its box it may fill (up to the end of its rule) in layout px and as a
// share of the box, read from one text of that kind and its card.
function fitMetrics(text, part) {
  var card = text.closest('.card');
  var style = getComputedStyle(text);
  var spacing = parseFloat(style.letterSpacing);
  var box = card.querySelector(part.box);
  var share = 1;
  if (part.rule) {
    var boxRect = box.getBoundingClientRect();
    var ruleRect = card.querySelector(part.rule).getBoundingClientRect();
    share = Math.min(1, (ruleRect.right - boxRect.left) / boxRect.width);
  }
  return {
    font: style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily,
    sizePx: parseFloat(style.fontSize),
    spacingPx: isFinite(spacing) ? spacing : 0,
    share: share,
    boxPx: box.clientWidth * share
  };
}

// True when the text cannot pass its box even uncompressed: its natural
// width, letter spacing included, measured on a canvas in the same font.
// Spares the layout of sheets that hold no long text.
function surelyFits(metrics, text) {
  if (!fitCanvas) fitCanvas = document.createElement('canvas').getContext('2d');
  fitCanvas.font = metrics.font;
  var width = fitCanvas.measureText(text).width + Array.from(text).length * metrics.spacingPx;
  return width <= metrics.boxPx * FIT_TARGET;
}

function setFit(node, item, wrapped) {
  node.classList.add('is-fitted');
  node.style.setProperty('--fit-size', item.sizePx + 'px');
  node.style.setProperty('--fit-spacing', item.spacingPx + 'px');
  if (wrapped) {
    node.classList.add('is-wrapped');
    node.parentNode.classList.add('is-wrapped');
    node.style.setProperty('--fit-width', item.wrapWidthPx + 'px');
  }
}

function fitCardTexts() {
  var cards = dom.printStage.querySelectorAll('.card');
  if (cards.length === 0) return;
  FIT_PARTS.forEach(function (part) {
    // A text in a narrow face and one that keeps the scale (is-uncovered)
    // start from different fonts and letter spacings.
    var metricsByKind = {};
    function metricsOf(node) {
      var kind = node.classList.contains('is-uncovered') ? 'scaled' : 'narrow';
      if (!metricsByKind[kind]) metricsByKind[kind] = fitMetrics(node, part);
      return metricsByKind[kind];
    }
    var metrics = metricsOf(cards[0].querySelector(part.text));
    if (!(metrics.boxPx > 0)) {
      // Nothing could be measured: everything keeps its cut.
      Array.prototype.forEach.call(dom.printStage.querySelectorAll(part.cut), function (node) {
        node.classList.add('is-cut');
      });
      return;
    }
    // One measured text per distinct value; its result goes to all copies.
    var byText = new Map();
    Array.prototype.forEach.call(dom.printStage.querySelectorAll(part.text), function (node) {
      var text = node.textContent;
      var entry = byText.get(text);
      if (!entry) {
        var own = metricsOf(node);
        if (surelyFits(own, text)) {
          byText.set(text, null);
          return;
        }
        entry = { node: node, nodes: [], sizePx: own.sizePx, spacingPx: own.spacingPx, startPx: own.sizePx };
        byText.set(text, entry);
      }
      if (entry) entry.nodes.push(node);
    });
    var open = [];
    byText.forEach(function (entry) { if (entry) open.push(entry); });
    var floorPx = FIT_FLOOR_PT * CSS_PX_PER_PT;
    for (var round = 0; round < FIT_ROUNDS && open.length > 0; round++) {
      // Read every width first, then write every size: one layout a round.
      var ratios = open.map(function (entry) {
        var box = entry.node.parentNode.getBoundingClientRect().width * metrics.share;
        return entry.node.getBoundingClientRect().width / box;
      });
      open = open.filter(function (entry, i) {
        var ratio = ratios[i];
        if (!(ratio > FIT_ACCEPT)) return false;
        if (entry.sizePx <= floorPx) {
          entry.wrap = true;
          return false;
        }
        var scale = Math.max(floorPx / entry.sizePx, FIT_TARGET / ratio);
        entry.sizePx *= scale;
        entry.spacingPx *= scale;
        setFit(entry.node, entry, false);
        return true;
      });
    }
    // Still too wide at the floor (or no round left): two lines, laid out
    // wide enough that the drawn lines fill the box.
    byText.forEach(function (entry) {
      if (!entry) return;
      if (entry.wrap || open.indexOf(entry) >= 0) {
        // How much narrower the line is drawn than laid out, with the
        // preview scale of the sheet taken out.
        var node = entry.node;
        var box = node.parentNode;
        var drawn = (node.getBoundingClientRect().width / box.getBoundingClientRect().width) *
          (box.clientWidth / node.offsetWidth) || 1;
        entry.wrapWidthPx = metrics.boxPx * FIT_TARGET / drawn;
        entry.sizePx = Math.max(entry.sizePx, floorPx);
        entry.nodes.forEach(function (copy) { setFit(copy, entry, true); });
      } else if (entry.sizePx < entry.startPx) {
        entry.nodes.forEach(function (copy) { setFit(copy, entry, false); });
      }
    });
    cutOverflowing(byText, part);
  });
}

// Cuts every measured text whose glyphs still end past its box (the
// glyphs, not the text's own box, which a wrapped text sets); a text the
// canvas found short enough was never measured and fits.
function cutOverflowing(byText, part) {
  var measured = [];
  byText.forEach(function (entry) { if (entry) measured.push(entry); });
  var range = document.createRange();
  measured.filter(function (entry) {
    range.selectNodeContents(entry.node);
    return range.getBoundingClientRect().right > entry.node.parentNode.getBoundingClientRect().right;
  }).forEach(function (entry) {
    entry.nodes.forEach(function (copy) { copy.closest(part.cut).classList.add('is-cut'); });
  });
}

// Cuts the items in order into groups of the chosen layout, one sheet per
// group, and puts all sheets into the stage at once.
function renderPrint() {
  var layout = printLayout();
  var items = state.printItems;
  var fragment = document.createDocumentFragment();
  for (var start = 0; start < items.length; start += layout) {
    var wrap = el('div', 'sheet-wrap');
    var sheet = el('div', 'sheet');
    sheet.setAttribute('data-layout', String(layout));
    var end = Math.min(items.length, start + layout);
    for (var i = start; i < end; i++) sheet.appendChild(makeCard(items[i]));
    wrap.appendChild(sheet);
    fragment.appendChild(wrap);
  }
  clearChildren(dom.printStage);
  dom.printStage.classList.toggle('has-narrow-faces', narrowFacesReady);
  dom.printStage.appendChild(fragment);
  fitCardTexts();
  refreshPrintControls();
  updatePreviewScale();
  updatePrintFontWarning();
}

function refreshPrintControls() {
  var count = state.printItems.length;
  var layout = printLayout();
  var busy = state.printBusy;
  var pages = count === 0 ? 0 : Math.ceil(count / layout);
  dom.printExport.disabled = busy || count === 0;
  dom.printPrint.disabled = busy || count === 0;
  dom.printEmpty.hidden = !(count === 0 && !busy && !printLoadError);
  dom.printError.hidden = !printLoadError;
  dom.printErrorText.textContent = printLoadError ? '卡片数据加载失败：' + printLoadError : '';
  if (printLoadError) {
    dom.printScope.textContent = DASH;
    return;
  }
  dom.printScope.textContent = '当前筛选结果 ' + count + ' 条 · 每页 ' + layout + ' 张 · 共 ' + pages + ' 页' +
    (state.printTruncated ? '（超过 ' + PRINT_CEILING + ' 条，已截断）' : '');
}

// Sheets keep their true size and are scaled from the top left to fit the
// stage; the wrappers take the scaled size (styles.css).
function updatePreviewScale() {
  if (state.view !== 'print' || dom.viewPrint.hidden) return;
  var sheetPx = SHEET_WIDTH_MM * CSS_PX_PER_MM;
  var scale = Math.min(1, (dom.printStage.clientWidth - STAGE_SLACK_PX) / sheetPx);
  scale = Math.max(MIN_SHEET_SCALE, Math.round(scale * SCALE_DECIMALS) / SCALE_DECIMALS);
  dom.printStage.style.setProperty('--sheet-scale', String(scale));
}

// ---- Buttons ----

function hasPrintItems() {
  return state.printItems.length > 0;
}

function exportPdf() {
  if (!hasPrintItems()) return;
  if (sendToShell('exportPdf', { filename: PDF_FILENAME })) return;
  if (window.__norvaneShell === true) {
    toast(SHELL_BRIDGE_MISSING, 'error');
    return;
  }
  if (!printFonts.ready) {
    toast(printFonts.error || FONTS_NOT_READY_EXPORT, 'error');
    return;
  }
  window.print();
}

function printDirect() {
  if (!hasPrintItems()) return;
  if (sendToShell('print')) return;
  if (!printFonts.ready) {
    toast(printFonts.error || FONTS_NOT_READY_PRINT, 'error');
    return;
  }
  window.print();
}

// ---- Capture by a shell of another platform ----

// Puts the sheets at their true size one under the other and reports each
// sheet's rectangle in CSS pixels of page coordinates.
window.__norvaneExportLayout = function () {
  if (!printFonts.ready) return { error: printFonts.error || FONTS_NOT_READY_EXPORT };
  var company = companyFontCheck(state.companyNamePrint);
  if (company.overflow) {
    return { error: '公司名含打印字体不支持的字（' + company.missing.join('、') + '），回退渲染后超出公司名框，已中止导出' };
  }
  document.body.classList.add('is-export');
  window.scrollTo(0, 0);
  var sheets = dom.printStage.querySelectorAll('.sheet');
  if (sheets.length === 0) {
    document.body.classList.remove('is-export');
    return null;
  }
  var rects = Array.prototype.map.call(sheets, function (sheet) {
    var box = sheet.getBoundingClientRect();
    return { x: box.left + window.scrollX, y: box.top + window.scrollY, width: box.width, height: box.height };
  });
  return { pages: sheets.length, rects: rects };
};

window.__norvaneExportDone = function () {
  document.body.classList.remove('is-export');
  updatePreviewScale();
};

views.print.enter = loadPrint;
