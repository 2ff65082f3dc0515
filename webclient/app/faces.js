// The narrowed print faces.
//
// The compressed texts of a card (the company line, title, labels and
// values) could be drawn with a horizontal scale each, but Chromium prints
// every scaled text as a layer of its own, and every printed page walks
// the layers of all the others: printing grew with sheets times cards.
// Once the gate has proven the print fonts, the page derives from their
// bytes one face per compression whose outlines and advances are already
// that much narrower (or wider); the cards draw with those and no scale,
// the same glyphs at the same places. A text with a character the fonts
// lack keeps the scale, since its fallback font would not be narrowed.

// The factors are the compressions of styles.css.
var NARROW_FACES = [
  { family: 'Norvane Sans Company', file: 'NotoSansSC-Regular.subset.ttf', weight: '400', factor: COMPANY_SCALE_X },
  { family: 'Norvane Sans Label', file: 'NotoSansSC-Regular.subset.ttf', weight: '400', factor: 0.75 },
  { family: 'Norvane Sans Title', file: 'NotoSansSC-Bold.subset.ttf', weight: '700', factor: 1.05 },
  { family: 'Norvane Sans Value', file: 'NotoSansSC-Bold.subset.ttf', weight: '700', factor: 0.9 }
];

// True once every narrow face is loaded; the cards use them from then on.
var narrowFacesReady = false;
// The FontFace added per family, with the digest and factor it was made
// from, so that a later gate over the same files adds nothing.
var narrowFaceByFamily = {};

// Font file layout (OpenType): a table directory of 16-byte records.
var SFNT_TABLE_COUNT = 4;
var SFNT_RECORDS = 12;
var SFNT_RECORD_BYTES = 16;
var HHEA_ADVANCE_MAX = 10;
var HHEA_MIN_LEFT_BEARING = 12;
var HHEA_MIN_RIGHT_BEARING = 14;
var HHEA_MAX_EXTENT = 16;
var HHEA_METRIC_COUNT = 34;
var MAXP_GLYPH_COUNT = 4;
var HEAD_X_MIN = 36;
var HEAD_X_MAX = 40;
// CFF: the header's size byte, the INDEX layout and the DICT encoding.
var CFF_HEADER_SIZE = 2;
var DICT_ESCAPE = 12;
var DICT_LAST_OPERATOR = 21;
var DICT_INT16 = 28;
var DICT_INT32 = 29;
var DICT_REAL = 30;
var DICT_REAL_END = 0x0F;
var OP_FONT_BBOX = '5';
var OP_FONT_MATRIX = '12,7';
var OP_ROS = '12,30';
// The matrix of a face in units of 1/1000 em, the CFF default.
var CFF_UNIT = 0.001;
var MATRIX_DIGITS = 8;
// Top DICT entries that an OpenType renderer takes from other tables
// (names, version): given up, in this order, to make room for the matrix.
var DICT_SPARE = ['12,0', '1', '2', '3', '4', '0', '12,31'];

function readCffIndex(bytes, at) {
  var count = (bytes[at] << 8) | bytes[at + 1];
  if (count === 0) return { dataStart: at + 2, offsets: [], end: at + 2 };
  var size = bytes[at + 2];
  var offsets = [];
  for (var i = 0; i <= count; i++) {
    var value = 0;
    for (var k = 0; k < size; k++) value = value * 256 + bytes[at + 3 + i * size + k];
    offsets.push(value);
  }
  var dataStart = at + 3 + (count + 1) * size - 1;
  return { dataStart: dataStart, offsets: offsets, end: dataStart + offsets[count] };
}

// The entries of a DICT, each its operator and its bytes (operands and
// operator as stored), or null when the bytes are not a DICT.
function readDict(bytes, start, end) {
  var entries = [];
  var operands = [];
  var from = start;
  var i = start;
  while (i < end) {
    var b = bytes[i];
    if (b <= DICT_LAST_OPERATOR) {
      var op = String(b);
      i++;
      if (b === DICT_ESCAPE) {
        if (i >= end) return null;
        op = '12,' + bytes[i];
        i++;
      }
      entries.push({ op: op, operands: operands, bytes: bytes.slice(from, i) });
      operands = [];
      from = i;
    } else if (b === DICT_INT16) {
      operands.push(((bytes[i + 1] << 24) | (bytes[i + 2] << 16)) >> 16);
      i += 3;
    } else if (b === DICT_INT32) {
      operands.push((bytes[i + 1] << 24) | (bytes[i + 2] << 16) | (bytes[i + 3] << 8) | bytes[i + 4]);
      i += 5;
    } else if (b === DICT_REAL) {
      i++;
      while (i < end && (bytes[i] >> 4) !== DICT_REAL_END && (bytes[i] & DICT_REAL_END) !== DICT_REAL_END) i++;
      i++;
      operands.push(null);
    } else if (b >= 32 && b <= 246) {
      operands.push(b - 139);
      i++;
    } else if (b >= 247 && b <= 250) {
      operands.push((b - 247) * 256 + bytes[i + 1] + 108);
      i += 2;
    } else if (b >= 251 && b <= 254) {
      operands.push(-(b - 251) * 256 - bytes[i + 1] - 108);
      i += 2;
    } else {
      return null;
    }
  }
  return i === end && from === end ? entries : null;
}

function intOperand(value) {
  if (value >= -107 && value <= 107) return [value + 139];
  if (value >= 108 && value <= 1131) return [((value - 108) >> 8) + 247, (value - 108) & 0xFF];
  if (value >= -1131 && value <= -108) return [((-value - 108) >> 8) + 251, (-value - 108) & 0xFF];
  return [DICT_INT16, (value >> 8) & 0xFF, value & 0xFF];
}

// A real operand from its decimal text; each pair of leading zeros the
// text is given makes it one byte longer with the same value.
function realOperand(text) {
  var nibbles = [];
  for (var i = 0; i < text.length; i++) nibbles.push(text[i] === '.' ? 0x0A : Number(text[i]));
  nibbles.push(DICT_REAL_END);
  if (nibbles.length % 2) nibbles.push(DICT_REAL_END);
  var out = [DICT_REAL];
  for (var k = 0; k < nibbles.length; k += 2) out.push((nibbles[k] << 4) | nibbles[k + 1]);
  return out;
}

function decimalText(value) {
  return value.toFixed(MATRIX_DIGITS).replace(/0+$/, '');
}

function matrixEntry(factor, padBytes) {
  var first = new Array(padBytes * 2 + 1).join('0') + decimalText(CFF_UNIT * factor);
  var unit = decimalText(CFF_UNIT);
  return [].concat(realOperand(first), intOperand(0), intOperand(0), realOperand(unit),
    intOperand(0), intOperand(0), [DICT_ESCAPE, 7]);
}

// The Top DICT of the CFF table rewritten in place with a font matrix that
// scales x by the factor, at exactly its old length, so that no offset in
// the table moves. False when it cannot be done.
function narrowCffMatrix(bytes, cff, factor) {
  var names = readCffIndex(bytes, cff + bytes[cff + CFF_HEADER_SIZE]);
  var top = readCffIndex(bytes, names.end);
  if (top.offsets.length !== 2) return false;
  var start = top.dataStart + top.offsets[0];
  var end = top.dataStart + top.offsets[1];
  var entries = readDict(bytes, start, end);
  // A face with a matrix of its own is not in the units assumed here.
  if (!entries || entries.some(function (entry) { return entry.op === OP_FONT_MATRIX; })) return false;
  var kept = entries.map(function (entry) {
    if (entry.op !== OP_FONT_BBOX || entry.operands.length !== 4 || entry.operands.indexOf(null) >= 0) return entry;
    var box = entry.operands;
    var scaled = [Math.floor(box[0] * factor), box[1], Math.ceil(box[2] * factor), box[3]];
    var out = [];
    scaled.forEach(function (value) { out = out.concat(intOperand(value)); });
    return { op: entry.op, bytes: out.concat([Number(OP_FONT_BBOX)]) };
  });
  function size(list) {
    return list.reduce(function (sum, entry) { return sum + entry.bytes.length; }, 0);
  }
  var room = (end - start) - size(kept) - matrixEntry(factor, 0).length;
  for (var s = 0; s < DICT_SPARE.length && room < 0; s++) {
    kept = kept.filter(function (entry) {
      if (entry.op !== DICT_SPARE[s]) return true;
      room += entry.bytes.length;
      return false;
    });
  }
  if (room < 0) return false;
  // The registry entry of a CID font must stay first.
  var at = kept.length > 0 && kept[0].op === OP_ROS ? 1 : 0;
  kept.splice(at, 0, { op: OP_FONT_MATRIX, bytes: matrixEntry(factor, room) });
  var pos = start;
  kept.forEach(function (entry) {
    for (var i = 0; i < entry.bytes.length; i++) bytes[pos++] = entry.bytes[i];
  });
  return pos === end;
}

// GPOS: pair adjustments (kerning), possibly behind extension subtables.
var GPOS_LOOKUP_LIST = 8;
var LOOKUP_PAIR = 2;
var LOOKUP_EXTENSION = 9;
var VALUE_X_PLACEMENT = 0x0001;
var VALUE_X_ADVANCE = 0x0004;
var VALUE_FIELDS = 8;

// Scales the horizontal parts of every pair adjustment, as the scale
// scaled the kerning of a text. Each table is visited once, however many
// lookups share it.
function narrowPairAdjustments(view, gpos, factor) {
  var seen = new Set();
  function once(at) {
    if (seen.has(at)) return false;
    seen.add(at);
    return true;
  }
  function valueSize(format) {
    var size = 0;
    for (var bit = 0; bit < VALUE_FIELDS; bit++) if (format & (1 << bit)) size += 2;
    return size;
  }
  // A value record at `at`: its x placement and x advance, when present.
  function scaleValue(at, format) {
    var field = at;
    for (var bit = 0; bit < VALUE_FIELDS; bit++) {
      var flag = 1 << bit;
      if (!(format & flag)) continue;
      if (flag === VALUE_X_PLACEMENT || flag === VALUE_X_ADVANCE) {
        view.setInt16(field, Math.round(view.getInt16(field) * factor));
      }
      field += 2;
    }
  }
  function scalePairTable(at) {
    if (!once(at)) return;
    var format = view.getUint16(at);
    var format1 = view.getUint16(at + 4);
    var format2 = view.getUint16(at + 6);
    var size1 = valueSize(format1);
    var record = size1 + valueSize(format2);
    if (format === 1) {
      var sets = view.getUint16(at + 8);
      for (var i = 0; i < sets; i++) {
        var set = at + view.getUint16(at + 10 + i * 2);
        if (!once(set)) continue;
        var pairs = view.getUint16(set);
        for (var k = 0; k < pairs; k++) {
          var pair = set + 2 + k * (2 + record);
          scaleValue(pair + 2, format1);
          scaleValue(pair + 2 + size1, format2);
        }
      }
    } else if (format === 2) {
      var cells = view.getUint16(at + 12) * view.getUint16(at + 14);
      for (var c = 0; c < cells; c++) {
        scaleValue(at + 16 + c * record, format1);
        scaleValue(at + 16 + c * record + size1, format2);
      }
    }
  }
  var list = gpos + view.getUint16(gpos + GPOS_LOOKUP_LIST);
  var lookups = view.getUint16(list);
  for (var l = 0; l < lookups; l++) {
    var lookup = list + view.getUint16(list + 2 + l * 2);
    var type = view.getUint16(lookup);
    var subtables = view.getUint16(lookup + 4);
    for (var t = 0; t < subtables; t++) {
      var sub = lookup + view.getUint16(lookup + 6 + t * 2);
      if (type === LOOKUP_PAIR) {
        scalePairTable(sub);
      } else if (type === LOOKUP_EXTENSION && view.getUint16(sub + 2) === LOOKUP_PAIR) {
        scalePairTable(sub + view.getUint32(sub + 4));
      }
    }
  }
}

// A copy of an OpenType font with a CFF outline table whose glyphs,
// horizontal metrics and kerning are scaled along x by the factor; null
// when the font does not have the tables this needs.
function narrowFontBytes(buffer, factor) {
  var copy = buffer.slice(0);
  var view = new DataView(copy);
  var bytes = new Uint8Array(copy);
  var tables = {};
  var count = view.getUint16(SFNT_TABLE_COUNT);
  for (var i = 0; i < count; i++) {
    var record = SFNT_RECORDS + i * SFNT_RECORD_BYTES;
    var tag = String.fromCharCode(bytes[record], bytes[record + 1], bytes[record + 2], bytes[record + 3]);
    tables[tag] = view.getUint32(record + 8);
  }
  var hhea = tables.hhea;
  var hmtx = tables.hmtx;
  var head = tables.head;
  if (hhea === undefined || hmtx === undefined || head === undefined ||
      tables.maxp === undefined || tables['CFF '] === undefined) return null;
  function scaleInt16(at) { view.setInt16(at, Math.round(view.getInt16(at) * factor)); }
  function scaleUint16(at) { view.setUint16(at, Math.round(view.getUint16(at) * factor)); }
  var metrics = view.getUint16(hhea + HHEA_METRIC_COUNT);
  var glyphs = view.getUint16(tables.maxp + MAXP_GLYPH_COUNT);
  for (var g = 0; g < glyphs; g++) {
    if (g < metrics) {
      scaleUint16(hmtx + g * 4);
      scaleInt16(hmtx + g * 4 + 2);
    } else {
      scaleInt16(hmtx + metrics * 4 + (g - metrics) * 2);
    }
  }
  scaleUint16(hhea + HHEA_ADVANCE_MAX);
  [HHEA_MIN_LEFT_BEARING, HHEA_MIN_RIGHT_BEARING, HHEA_MAX_EXTENT].forEach(function (at) { scaleInt16(hhea + at); });
  [HEAD_X_MIN, HEAD_X_MAX].forEach(function (at) { scaleInt16(head + at); });
  if (tables.GPOS !== undefined) narrowPairAdjustments(view, tables.GPOS, factor);
  return narrowCffMatrix(bytes, tables['CFF '], factor) ? copy : null;
}

// A wide glyph of the print fonts, and how far the width of its ink in a
// narrow face may stray from the face's factor.
var NARROW_PROBE_TEXT = '国';
var NARROW_PROBE_PX = 100;
var NARROW_PROBE_TOLERANCE = 0.02;

// True when every narrow face draws its outlines narrowed. Some engines
// (WebKitGTK's among them) take the narrowed advances but draw the glyphs
// at full width, which would print them over each other; the ink measured
// on a canvas tells.
function narrowFacesDrawNarrowed() {
  var context = document.createElement('canvas').getContext('2d');
  if (!context) return false;
  function inkWidth(weight, family) {
    context.font = weight + ' ' + NARROW_PROBE_PX + 'px ' + family;
    var metrics = context.measureText(NARROW_PROBE_TEXT);
    return metrics.actualBoundingBoxLeft + metrics.actualBoundingBoxRight;
  }
  return NARROW_FACES.every(function (narrow) {
    var ratio = inkWidth(narrow.weight, '"' + narrow.family + '"') / inkWidth(narrow.weight, PRINT_FONT_FAMILY);
    return Math.abs(ratio - narrow.factor) < NARROW_PROBE_TOLERANCE;
  });
}

// Adds the narrow faces made from the proven font files (once per file
// digest) and waits until they are loaded. Never rejects: without them
// (or where they do not draw narrowed) the cards keep their scaled texts.
function prepareNarrowFaces() {
  var fonts = document.fonts;
  if (!state.fontRanges || !fonts || typeof fonts.add !== 'function' || typeof FontFace !== 'function') {
    return Promise.resolve(narrowFacesReady);
  }
  var loads;
  try {
    loads = NARROW_FACES.map(addNarrowFace);
  } catch (error) {
    narrowFacesReady = false;
    return Promise.resolve(false);
  }
  return Promise.all(loads).then(function (loaded) {
    narrowFacesReady = loaded.every(function (ok) { return ok === true; }) && narrowFacesDrawNarrowed();
    return narrowFacesReady;
  }).catch(function () {
    narrowFacesReady = false;
    return false;
  });
}

// One narrow face made and added, unless the same one is there already:
// false, or a promise of its loading.
function addNarrowFace(narrow) {
  var fonts = document.fonts;
  var file = provenFontFiles[narrow.file];
  if (!file) return false;
  var key = file.sha256 + '/' + narrow.factor;
  var known = narrowFaceByFamily[narrow.family];
  if (known && known.key === key) return known.face.loaded.then(function () { return true; });
  if (known) fonts.delete(known.face);
  var bytes = narrowFontBytes(file.bytes, narrow.factor);
  if (!bytes) return false;
  var face = new FontFace(narrow.family, bytes, { weight: narrow.weight, display: 'block' });
  fonts.add(face);
  narrowFaceByFamily[narrow.family] = { key: key, face: face };
  return face.load().then(function () { return true; });
}
