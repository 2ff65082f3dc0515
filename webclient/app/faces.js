// The narrowed print faces.
//
// The compressed texts of a card (the company line, title, labels and
// values) could be drawn with a horizontal scale each, but Chromium prints
// every scaled text as a layer of its own, and every printed page walks
// the layers of all the others: printing grew with sheets times cards.
// The server ships one face per compression, made by scripts/make_fonts
// from the two print fonts with the compressions of styles.css: its
// outlines and advances are already that much narrower (or wider).
// styles.css declares the faces; once the gate has proven the print fonts,
// the page loads them and checks that they draw narrowed, and the cards
// then draw with those and no scale, the same glyphs at the same places. A
// text with a character the fonts lack keeps the scale, since its fallback
// font would not be narrowed.

// Each face with the custom property of styles.css that holds its
// compression.
var NARROW_FACES = [
  { family: 'Norvane Sans Company', weight: '400', scale: COMPANY_SCALE_PROPERTY },
  { family: 'Norvane Sans Label', weight: '400', scale: '--card-label-scale-x' },
  { family: 'Norvane Sans Title', weight: '700', scale: '--card-title-scale-x' },
  { family: 'Norvane Sans Value', weight: '700', scale: '--card-value-scale-x' }
];

// True once every narrow face is loaded and draws narrowed; the cards use
// them from then on.
var narrowFacesReady = false;

// A wide glyph of the print fonts, and how far the width of its ink in a
// narrow face may stray from the face's compression.
var NARROW_PROBE_TEXT = '国';
var NARROW_PROBE_PX = 100;
var NARROW_PROBE_TOLERANCE = 0.02;

function narrowFaceFont(narrow) {
  return narrow.weight + ' ' + NARROW_PROBE_PX + 'px "' + narrow.family + '"';
}

// True when every narrow face draws its outlines narrowed. Some engines
// (WebKitGTK's among them) take the narrowed advances but draw the glyphs
// at full width, which would print them over each other; the ink measured
// on a canvas tells.
function narrowFacesDrawNarrowed() {
  var context = document.createElement('canvas').getContext('2d');
  if (!context) return false;
  function inkWidth(font) {
    context.font = font;
    var metrics = context.measureText(NARROW_PROBE_TEXT);
    return metrics.actualBoundingBoxLeft + metrics.actualBoundingBoxRight;
  }
  return NARROW_FACES.every(function (narrow) {
    var printFont = narrow.weight + ' ' + NARROW_PROBE_PX + 'px ' + PRINT_FONT_FAMILY;
    var ratio = inkWidth(narrowFaceFont(narrow)) / inkWidth(printFont);
    return Math.abs(ratio - cardScaleX(narrow.scale)) < NARROW_PROBE_TOLERANCE;
  });
}

// Loads the narrow faces that styles.css declares and checks them. Never
// rejects: without them (or where they do not draw narrowed) the cards
// keep their scaled texts.
function prepareNarrowFaces() {
  var fonts = document.fonts;
  if (!state.fontRanges || !fonts || typeof fonts.load !== 'function') {
    return Promise.resolve(narrowFacesReady);
  }
  return Promise.all(NARROW_FACES.map(function (narrow) {
    return fonts.load(narrowFaceFont(narrow), NARROW_PROBE_TEXT);
  })).then(function (loaded) {
    narrowFacesReady = loaded.every(function (faces) {
      return faces.length > 0 && faces.every(function (face) { return face.status === 'loaded'; });
    }) && narrowFacesDrawNarrowed();
    return narrowFacesReady;
  }).catch(function () {
    narrowFacesReady = false;
    return false;
  });
}
