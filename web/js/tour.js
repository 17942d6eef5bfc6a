// The guided tour of the console: nine steps over the sidebar, the
// component palette and the canvas.
(function (root) {
  'use strict';

  var VERSION = 1;
  var QUICK_START_URL = 'https://quarvel.com/docs/quick-start/';
  var PALETTE_KEY = 'mirelo-pd-palette-sections-v2';
  var GAP = 12;
  var MARGIN = 8;
  var SPOT_PAD = 6;

  var STEPS = [
    { title: 'Welcome to Quarvel', text: 'Bring in geospatial data, transform or convert it, and deliver it where you need it.', target: '.app-nav-item[data-route="create"]', side: 'right', sidebar: true },
    { title: 'Sources', text: 'Save connections to databases, cloud services, APIs, and other data sources so you can reuse them in your workflows.', target: '.app-nav-item[data-route="sources"]', side: 'right', sidebar: true },
    { title: 'Destinations', text: 'Save destinations such as databases, cloud storage, GeoServer, and other services for reuse across jobs.', target: '.app-nav-item[data-route="destinations"]', side: 'right', sidebar: true },
    { title: 'Create', text: 'Build a conversion or transformation by connecting Sources, processing steps, and Destinations on the canvas.', target: '.app-nav-item[data-route="create"]', side: 'right', sidebar: true },
    { title: 'Add components', text: 'Choose a Source, Transform, Convert, or Destination and drag it onto the canvas.', target: '#designer-palette', side: 'right', sections: ['sources'] },
    { title: 'Start with your data', text: 'Upload a file or connect to a source such as a URL, S3, PostGIS, BigQuery, Snowflake, GeoServer, and more.', target: '.designer-palette-section[data-section="sources"]', side: 'right', sections: ['sources'], scroll: true },
    { title: 'Transform and convert', text: 'Add transformations, change fields or geometry, run SQL, or convert your data to the format and coordinate system you need.', target: '.designer-palette-section[data-section="processing"]', side: 'right', sections: ['sources', 'processing'], scroll: true },
    { title: 'Choose where it goes', text: 'Download the result or send it directly to one of your configured destinations.', target: '.designer-palette-section[data-section="destinations"]', side: 'right', sections: ['sources', 'destinations'], scroll: true },
    { title: "You're ready", text: 'Connect your components, configure each step, and run your workflow.', target: '#designer-canvas', side: 'bottom', sections: ['sources'] }
  ];

  var t = null;  // the running tour

  function app() { return root.MireloApp; }

  function reducedMotion() {
    return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function frame() {
    return new Promise(function (resolve) { root.requestAnimationFrame(function () { resolve(); }); });
  }

  function frames(n) {
    var p = Promise.resolve();
    for (var i = 0; i < n; i++) p = p.then(frame);
    return p;
  }

  function wait(ms) {
    if (reducedMotion()) return Promise.resolve();
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function userVersion(user) {
    if (!user || !user.authenticated) return -1;
    var v = user.onboarding_tour_version;
    if (v === undefined || v === null || v === '') return 0;
    var n = Number(v);
    return isNaN(n) ? 0 : n;
  }

  function clampPopover(left, top, width, height, vw, vh) {
    var maxL = Math.max(MARGIN, vw - MARGIN - width);
    var maxT = Math.max(MARGIN, vh - MARGIN - height);
    return { left: Math.min(Math.max(left, MARGIN), maxL), top: Math.min(Math.max(top, MARGIN), maxT) };
  }

  function candidate(side, rect, width, height) {
    switch (side) {
      case 'left': return { left: rect.left - GAP - width, top: rect.top };
      case 'bottom': return { left: rect.left, top: rect.bottom + GAP };
      case 'top': return { left: rect.left, top: rect.top - GAP - height };
      default: return { left: rect.right + GAP, top: rect.top };
    }
  }

  function fits(p, width, height, vw, vh) {
    return p.left >= MARGIN && p.top >= MARGIN && p.left + width <= vw - MARGIN && p.top + height <= vh - MARGIN;
  }

  // Picks the first side that fits wholly in the viewport (the step's side,
  // then right, left, bottom, top) and clamps the result.
  function pickPlacement(rect, side, width, height, vw, vh) {
    var order = [side, 'right', 'left', 'bottom', 'top'].filter(function (s, i, a) { return a.indexOf(s) === i; });
    var chosen = side;
    for (var i = 0; i < order.length; i++) {
      if (fits(candidate(order[i], rect, width, height), width, height, vw, vh)) { chosen = order[i]; break; }
    }
    var p = candidate(chosen, rect, width, height);
    var c = clampPopover(p.left, p.top, width, height, vw, vh);
    return { side: chosen, left: c.left, top: c.top };
  }

  function buildLayer() {
    var layer = document.createElement('div');
    layer.className = 'qv-tour-layer';
    layer.innerHTML =
      '<div class="qv-tour-spotlight" aria-hidden="true"></div>' +
      '<div class="qv-tour-dialog" role="dialog" aria-modal="false" aria-labelledby="qv-tour-title" aria-describedby="qv-tour-text">' +
      '<p class="qv-tour-progress"></p>' +
      '<h2 class="qv-tour-title" id="qv-tour-title"></h2>' +
      '<p class="qv-tour-text" id="qv-tour-text"></p>' +
      '<div class="qv-tour-actions">' +
      '<button type="button" class="btn-flat qv-tour-skip">Skip tour</button>' +
      '<button type="button" class="btn-flat qv-tour-quick">View Quick Start</button>' +
      '<span class="qv-tour-spacer"></span>' +
      '<button type="button" class="btn-flat qv-tour-back">Back</button>' +
      '<button type="button" class="btn qv-tour-next">Next</button>' +
      '</div></div>';
    document.body.appendChild(layer);
    layer.querySelector('.qv-tour-skip').addEventListener('click', function () { close('skip'); });
    layer.querySelector('.qv-tour-quick').addEventListener('click', function () {
      close('complete');
      root.open(QUICK_START_URL, '_blank', 'noopener,noreferrer');
    });
    layer.querySelector('.qv-tour-back').addEventListener('click', function () { go(t.index - 1); });
    layer.querySelector('.qv-tour-next').addEventListener('click', function () {
      if (t.index >= STEPS.length - 1) close('complete'); else go(t.index + 1);
    });
    return layer;
  }

  function place() {
    if (!t) return;
    var step = STEPS[t.index];
    var dialog = t.layer.querySelector('.qv-tour-dialog');
    var spot = t.layer.querySelector('.qv-tour-spotlight');
    var vw = root.innerWidth;
    var vh = root.innerHeight;
    var width = Math.min(320, vw - 16);
    dialog.style.width = width + 'px';
    var target = document.querySelector(step.target);
    var rect = target ? target.getBoundingClientRect() : null;
    if (rect && rect.width === 0 && rect.height === 0) rect = null;
    if (!rect) {
      spot.style.display = 'none';
      var w = Math.min(320, vw - 16);
      dialog.style.width = w + 'px';
      var hh = dialog.offsetHeight || 200;
      var c = clampPopover((vw - w) / 2, Math.max(24, vh * 0.2), w, hh, vw, vh);
      dialog.style.left = c.left + 'px';
      dialog.style.top = c.top + 'px';
      return;
    }
    spot.style.display = '';
    var sl = Math.max(0, rect.left - SPOT_PAD);
    var st = Math.max(0, rect.top - SPOT_PAD);
    spot.style.left = sl + 'px';
    spot.style.top = st + 'px';
    spot.style.width = (rect.right + SPOT_PAD - sl) + 'px';
    spot.style.height = (rect.bottom + SPOT_PAD - st) + 'px';
    var height = dialog.offsetHeight || 180;
    var p = pickPlacement(rect, step.side, width, height, vw, vh);
    dialog.style.left = p.left + 'px';
    dialog.style.top = p.top + 'px';
    dialog.setAttribute('data-side', p.side);
  }

  function schedulePlace() {
    if (!t || t.frameRequested) return;
    t.frameRequested = true;
    root.requestAnimationFrame(function () {
      if (!t) return;
      t.frameRequested = false;
      place();
    });
  }

  function paletteSections() {
    return Array.prototype.slice.call(document.querySelectorAll('.designer-palette-section[data-section]'));
  }

  function setSections(expanded) {
    var D = root.MireloDesigner;
    if (D && typeof D.setPaletteSections === 'function') {
      var m = {};
      ['sources', 'processing', 'destinations'].forEach(function (k) { m[k] = expanded.indexOf(k) >= 0; });
      D.setPaletteSections(m, { persist: false });
      return;
    }
    paletteSections().forEach(function (el) {
      el.classList.toggle('is-collapsed', expanded.indexOf(el.getAttribute('data-section')) < 0);
    });
  }

  function rememberPalette() {
    if (t.palette) return;
    var D = root.MireloDesigner;
    var sections = {};
    paletteSections().forEach(function (el) {
      sections[el.getAttribute('data-section')] = !el.classList.contains('is-collapsed');
    });
    t.palette = {
      collapsed: !!(D && typeof D.isPaletteCollapsed === 'function' && D.isPaletteCollapsed()),
      sections: sections
    };
    if (D && typeof D.setPaletteCollapsed === 'function') D.setPaletteCollapsed(false);
  }

  function restorePalette() {
    if (!t.palette) return;
    var D = root.MireloDesigner;
    var s = t.palette.sections;
    if (D && typeof D.setPaletteSections === 'function') D.setPaletteSections(s, { persist: false });
    else {
      paletteSections().forEach(function (el) {
        var k = el.getAttribute('data-section');
        if (k in s) el.classList.toggle('is-collapsed', !s[k]);
      });
    }
    if (D && typeof D.setPaletteCollapsed === 'function') D.setPaletteCollapsed(t.palette.collapsed);
  }

  function scrollIntoPalette(target) {
    var body = document.querySelector('.designer-palette-body');
    if (!body || !target) return Promise.resolve();
    var b = body.getBoundingClientRect();
    var r = target.getBoundingClientRect();
    if (r.top >= b.top && r.bottom <= b.bottom) return Promise.resolve();
    var by = (r.top - b.top) - Math.max(12, (b.height - r.height) / 2);
    var smooth = !reducedMotion();
    body.scrollBy({ top: by, behavior: smooth ? 'smooth' : 'auto' });
    return wait(220);
  }

  function go(index) {
    if (!t || index < 0 || index >= STEPS.length) return Promise.resolve();
    t.index = index;
    var run = ++t.run;
    var step = STEPS[index];
    var A = app();
    if (A && typeof A.navigate === 'function') A.navigate('create');
    return wait(40).then(function () { return frames(2); }).then(function () {
      if (!t || run !== t.run) return null;
      if (A) {
        var overlay = typeof A.isSidebarOverlay === 'function' && A.isSidebarOverlay();
        if (step.sidebar && overlay) A.openSidebar(); else A.closeSidebar();
      }
      if (!step.sections) return null;
      rememberPalette();
      setSections(step.sections);
      return wait(200).then(function () {
        if (step.scroll) return scrollIntoPalette(document.querySelector(step.target));
        return null;
      });
    }).then(function () { return frames(2); }).then(function () {
      if (!t || run !== t.run) return;
      render();
      place();
      var next = t.layer.querySelector('.qv-tour-next');
      if (next) next.focus();
    });
  }

  function render() {
    var step = STEPS[t.index];
    var L = t.layer;
    L.querySelector('.qv-tour-progress').textContent = (t.index + 1) + ' of ' + STEPS.length;
    L.querySelector('.qv-tour-title').textContent = step.title;
    L.querySelector('.qv-tour-text').textContent = step.text;
    var last = t.index === STEPS.length - 1;
    L.querySelector('.qv-tour-next').textContent = last ? 'Start Creating' : 'Next';
    L.querySelector('.qv-tour-quick').classList.toggle('hide', !last);
    L.querySelector('.qv-tour-back').classList.toggle('hide', t.index === 0);
  }

  function visibleButtons() {
    return Array.prototype.slice.call(t.layer.querySelectorAll('.qv-tour-dialog button')).filter(function (b) {
      return !b.disabled && !b.classList.contains('hide') && b.offsetParent !== null;
    });
  }

  function onKey(ev) {
    if (!t) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      close('skip');
      return;
    }
    if (ev.key === 'Tab') {
      var buttons = visibleButtons();
      if (!buttons.length) return;
      ev.preventDefault();
      var i = buttons.indexOf(document.activeElement);
      var n = ev.shiftKey ? (i <= 0 ? buttons.length - 1 : i - 1) : (i + 1) % buttons.length;
      buttons[n].focus();
    }
  }

  var recorded = false;

  function record() {
    var A = app();
    fetch('/api/v1/account/preferences', {
      method: 'PATCH',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ onboarding_tour_version: VERSION })
    }).then(function (res) {
      if (!res.ok) throw new Error('preferences ' + res.status);
      if (A && typeof A.setCurrentUser === 'function') A.setCurrentUser({ onboarding_tour_version: VERSION });
    }).catch(function () { recorded = false; });
  }

  function close(reason) {
    if (!t) return;
    var cur = t;
    root.removeEventListener('resize', schedulePlace);
    root.removeEventListener('scroll', schedulePlace, true);
    document.removeEventListener('keydown', onKey, true);
    restorePalette();
    var A = app();
    if (A && typeof A.closeSidebar === 'function') A.closeSidebar();
    if (cur.layer && cur.layer.parentNode) cur.layer.parentNode.removeChild(cur.layer);
    document.body.classList.remove('qv-tour-active');
    t = null;
    if (cur.focus && typeof cur.focus.focus === 'function') {
      try { cur.focus.focus(); } catch (e) { /* ignored */ }
    }
    if (reason === 'complete' && A && typeof A.navigate === 'function') A.navigate('create');
    if ((reason === 'skip' || reason === 'complete') && cur.shouldRecord && !recorded) {
      recorded = true;
      record();
    }
  }

  function start() {
    if (t) close('restart');
    var A = app();
    var user = A && typeof A.currentUser === 'function' ? A.currentUser() : null;
    t = {
      index: 0,
      run: 0,
      shouldRecord: userVersion(user) === 0,
      focus: document.activeElement,
      palette: null,
      frameRequested: false
    };
    if (t.shouldRecord) recorded = false;
    document.body.classList.add('qv-tour-active');
    t.layer = buildLayer();
    root.addEventListener('resize', schedulePlace);
    root.addEventListener('scroll', schedulePlace, true);
    document.addEventListener('keydown', onKey, true);
    return go(0);
  }

  function eligible() {
    var A = app();
    var user = A && typeof A.currentUser === 'function' ? A.currentUser() : null;
    return !t && !!user && user.authenticated === true && user.must_change_password !== true &&
      !document.body.classList.contains('auth-pending') && userVersion(user) === 0;
  }

  function maybeStart() {
    if (!eligible()) return;
    frames(2).then(function () { if (eligible()) start(); });
  }

  root.MireloTour = {
    VERSION: VERSION,
    QUICK_START_URL: QUICK_START_URL,
    STEPS: STEPS,
    PALETTE_KEY: PALETTE_KEY,
    maybeStart: maybeStart,
    start: start,
    isActive: function () { return !!t; },
    userVersion: userVersion,
    clampPopover: clampPopover,
    pickPlacement: pickPlacement
  };
})(typeof window !== 'undefined' ? window : globalThis);
