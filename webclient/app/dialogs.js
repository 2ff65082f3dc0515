// The drawer and the dialogs as layers.
//
// The drawer and every dialog behave alike while open: the rest of the
// page is inert (out of reach of the keyboard, the pointer and assistive
// technology), Tab and Shift+Tab cycle through the layer's own controls,
// Escape asks the layer to close as its cancel button does (a forced
// dialog ignores it), and closing gives focus back to the control that
// opened it. Layers stack: one opened over another holds the page until
// it closes. The toast stays live above them all.

var layers = [];

// node: the layer's element; dismiss: what Escape does (its cancel
// button's action); parts: further top-level elements that stay live with
// it, such as the drawer's scrim.
function makeLayer(node, dismiss, parts) {
  return { node: node, dismiss: dismiss, parts: [node].concat(parts || []), opener: null };
}

function topLayer() {
  return layers.length > 0 ? layers[layers.length - 1] : null;
}

function isShown(node) {
  return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
}

function focusableIn(node) {
  var candidates = node.querySelectorAll('button, input, select, textarea, a[href], [tabindex]');
  return Array.prototype.filter.call(candidates, function (item) {
    return !item.disabled && item.tabIndex >= 0 && isShown(item);
  });
}

function applyInert() {
  var top = topLayer();
  Array.prototype.forEach.call(document.body.children, function (part) {
    if (part === dom.toast || part.tagName === 'SCRIPT') return;
    part.toggleAttribute('inert', !!top && top.parts.indexOf(part) < 0);
  });
}

// Shows nothing itself: the caller has made the layer visible and names
// the control to focus first. Opening a layer that is already open keeps
// its opener and brings it to the top.
function openLayer(layer, first) {
  var at = layers.indexOf(layer);
  if (at >= 0) {
    layers.splice(at, 1);
  } else {
    var active = document.activeElement;
    layer.opener = active && active !== document.body && !layer.node.contains(active) ? active : null;
  }
  layers.push(layer);
  applyInert();
  if (first) first.focus();
}

// Called by the layer's own close function after hiding it; a layer that
// is not open is left alone, so close functions may run at any time.
function closeLayer(layer) {
  var at = layers.indexOf(layer);
  if (at < 0) return;
  var wasTop = at === layers.length - 1;
  layers.splice(at, 1);
  applyInert();
  var opener = layer.opener;
  layer.opener = null;
  if (!wasTop) return;
  if (opener && opener.isConnected && !opener.disabled && isShown(opener)) {
    opener.focus();
    return;
  }
  var below = topLayer();
  var controls = below ? focusableIn(below.node) : [];
  if (controls.length > 0) controls[0].focus();
}

// Tab and Shift+Tab move through the top layer's controls in page order
// and wrap at either end; focus found outside the layer is brought in.
function cycleFocus(layer, event) {
  var controls = focusableIn(layer.node);
  event.preventDefault();
  if (controls.length === 0) return;
  var at = controls.indexOf(document.activeElement);
  var step = event.shiftKey ? -1 : 1;
  var next = at < 0 ? (event.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
  controls[next].focus();
}

function onLayerKey(event) {
  var top = topLayer();
  // A key that an input method is composing with belongs to it.
  if (!top || event.isComposing) return;
  if (event.key === 'Tab') {
    cycleFocus(top, event);
  } else if (event.key === 'Escape') {
    event.preventDefault();
    top.dismiss();
  }
}
