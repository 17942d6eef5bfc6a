// Canvas designer of the Create page: a row of component cards (source,
// processing steps, destination) on a scrollable, zoomable canvas, with a
// context menu, stored card positions and the one-off run. The palette
// (designer-palette.js) and the properties panel (designer-properties.js)
// load before this script; it creates one of each and publishes
// MireloDesigner. It drives the Create flow through MireloCreate and hears
// of the flow's changes on the hub of MireloCore.
(function (root) {
  'use strict';

  var LAYOUT_KEY = 'mirelo-pd-canvas-layout-v1';
  var LEGACY_KEY = 'mirelo-create-ui';
  var CARD_W = 176, CARD_H = 192, GAP = 64, START_X = 48, START_Y = 80, GRID = 20, MIN_POS = 8;
  var ZOOM_MIN = 0.7, ZOOM_MAX = 1.5, ZOOM_STEP = 0.08, MENU_PAD = 8;

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;
  var SOURCES = core.kinds.sources();
  var PROCESSING = core.kinds.processing();
  var DESTINATIONS = core.kinds.destinations();

  var st = {
    active: false, mode: 'create', kind: 'convert', nodes: [], counter: 1, zoom: 1,
    result: null, formatTouched: false, busy: '', error: '', errorFix: '', drag: null, pan: null, menu: null, bound: false,
    job: null,
    // Pending AI import of the URL source: {offer: job id, message} after a
    // failed import that may be rescued, or {job} once a plan awaits
    // confirmation.
    ai: null
  };
  var JOBS = root.MireloDesignerJobs;

  function flow() { return root.MireloCreate; }
  function caps() {
    var A = root.MireloApp;
    return (A && typeof A.capabilities === 'function' && A.capabilities()) || {};
  }

  var palette = root.MireloDesignerPalette.create({
    items: items, isListed: isListed, canOffer: canOffer, isPresent: isPresent,
    isEmpty: function () { return !st.nodes.length; },
    add: function (kind, subtype) { return addComponent(kind, subtype); }
  });
  var properties = root.MireloDesignerProperties.create({
    node: byId, flow: flow, render: function () { render(); },
    title: function (n) { return entry(n.kind, n.subtype).label; },
    jobMode: function () { return st.mode === 'job'; },
    sourcePanelShown: function (n) { if (n.subtype === 'url') renderAIImport(); }
  });
  var saveDialog = JOBS.createDialog({
    problem: saveProblem,
    defaultName: function () { var s = sourceInfo(); return s ? s.savedName : ''; },
    save: saveAsJob,
    showError: showError
  });

  function entry(kind, subtype) {
    var keyed = kind === 'source' || kind === 'destination';
    var list = kind === 'source' ? SOURCES : kind === 'destination' ? DESTINATIONS : PROCESSING;
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      if (keyed ? e.subtype === subtype : e.kind === kind) {
        return { kind: kind, subtype: keyed ? e.subtype : '', label: e.label, icon: e.icon, gate: e.gate || '', tooltip: e.tooltip || '' };
      }
    }
    return { kind: kind, subtype: subtype || '', label: subtype || kind, icon: 'extension', gate: '' };
  }

  // The components of a palette group ("source", "processing",
  // "destination") with their catalogue entries, in catalogue order.
  function items(group) {
    var list = group === 'source' ? SOURCES : group === 'destination' ? DESTINATIONS : PROCESSING;
    return list.map(function (row) {
      var k = group === 'processing' ? row.kind : group;
      var sub = group === 'processing' ? '' : row.subtype;
      return { kind: k, subtype: sub, entry: entry(k, sub) };
    });
  }

  function isProjectSource(subtype) { return subtype === 'qfieldcloud' || subtype === 'merginmaps'; }
  function find(kind) { for (var i = 0; i < st.nodes.length; i++) if (st.nodes[i].kind === kind) return st.nodes[i]; return null; }
  function byId(id) { for (var i = 0; i < st.nodes.length; i++) if (st.nodes[i].id === id) return st.nodes[i]; return null; }
  function source() { return st.nodes[0] && st.nodes[0].kind === 'source' ? st.nodes[0] : null; }

  function gateOpen(e) {
    var c = caps();
    if (!e.gate) return true;
    if (e.gate === 'never') return false;
    if (e.gate === 'nosync') return st.kind !== 'sync';
    return !!c[e.gate];
  }

  function syncMode() {
    var s = source();
    return st.kind === 'sync' || !!find('sync') || !!(s && isProjectSource(s.subtype));
  }

  // Whether a component may be offered (palette, menu): the add rules
  // without the "already present" test.
  function canOffer(kind, subtype) {
    var e = entry(kind, subtype);
    var s = source();
    if (kind === 'source') return !isProjectSource(subtype) && gateOpen(e);
    if (kind === 'python' || kind === 'transform' || kind === 'convert') {
      return !!s && !isProjectSource(s.subtype) && !find('sync') && st.kind === 'convert';
    }
    if (kind === 'sync') return !!s && isProjectSource(s.subtype) && !find('transform') && !find('python') && !find('convert');
    if (kind === 'destination') {
      if (!s) return false;
      if (syncMode()) return subtype === 'postgis';
      if (e.gate && e.gate !== 'nosync') return gateOpen(e);
      return true;
    }
    return false;
  }

  // Whether palette and menu show a component at all (enabled or not).
  function isListed(kind, subtype) {
    if (!gateOpen(entry(kind, subtype))) return false;
    return !(kind === 'destination' && syncMode() && subtype !== 'postgis');
  }

  function isPresent(kind, subtype) {
    if (kind === 'source') return !!(source() && source().subtype === subtype);
    if (kind === 'destination') return !!(find('destination') && find('destination').subtype === subtype);
    return !!find(kind);
  }

  function canAdd(kind, subtype) {
    if (!canOffer(kind, subtype)) return false;
    if (kind === 'source') return !source();
    if (kind === 'destination') return true;
    return !find(kind);
  }

  function insertIndex(kind) {
    var idx = function (k) { for (var i = 0; i < st.nodes.length; i++) if (st.nodes[i].kind === k) return i; return -1; };
    var after = function (kinds) {
      for (var i = 0; i < kinds.length; i++) { var j = idx(kinds[i]); if (j >= 0) return j + 1; }
      return source() ? 1 : 0;
    };
    if (kind === 'source') return 0;
    if (kind === 'python' || kind === 'sync') return after([]);
    if (kind === 'transform') return after(['python']);
    if (kind === 'convert') return after(['transform', 'python']);
    var d = idx('destination');
    return d >= 0 ? d : st.nodes.length;
  }

  function newNode(kind, subtype) {
    st.counter += 1;
    return { id: 'pdn' + st.counter, kind: kind, subtype: subtype || '', x: 0, y: 0, placeX: null, placeY: null, status: 'empty', filename: '',
      sourceId: '', destinationId: '', fields: {} };
  }

  function confirmReplace(current, next, noun) {
    var text = 'Replace existing ' + noun + '?\n\nThis workflow already contains a ' + current.label + ' ' + noun + '.\nAdding ' + next.label + ' will replace it.';
    return root.confirm(text);
  }

  // Adds (or selects, or replaces) a component; place is an optional world point.
  function addComponent(kind, subtype, place) {
    if (kind === 'destination' && !subtype) subtype = canOffer('destination', 'download') ? 'download' : 'postgis';
    if (!canOffer(kind, subtype)) return null;
    var present = kind === 'source' ? source() : find(kind);
    if (present) {
      if (present.subtype === (subtype || '')) { properties.select(present.id); return present; }
      if (kind !== 'source' && kind !== 'destination') { properties.select(present.id); return present; }
      if (!confirmReplace(entry(kind, present.subtype), entry(kind, subtype), kind)) return null;
      present.subtype = subtype;
      present.status = 'empty';
      present.filename = '';
      present.sourceId = '';
      present.destinationId = '';
      present.fields = {};
      if (kind === 'source') {
        st.result = null;
        if (flow()) flow().clearWorkspace();
        st.kind = isProjectSource(subtype) ? 'sync' : (find('sync') ? 'sync' : 'convert');
      } else if (flow()) {
        flow().setDestinationType(subtype);
      }
      afterChange();
      properties.select(present.id);
      return present;
    }
    var node = newNode(kind, subtype);
    if (place && typeof place.x === 'number') { node.placeX = clampPos(place.x); node.placeY = clampPos(place.y); }
    st.nodes.splice(insertIndex(kind), 0, node);
    if (kind === 'sync' || (kind === 'source' && isProjectSource(subtype))) st.kind = 'sync';
    tellSyncMode();
    if (kind === 'destination' && flow()) flow().setDestinationType(subtype);
    afterChange();
    properties.select(node.id);
    if (kind === 'source' && subtype === 'upload' && flow() && !(place && place.noChooser)) flow().openFileChooser();
    return node;
  }

  // The flow's PostGIS destination form follows whether a Sync step is on
  // the canvas.
  function tellSyncMode() {
    var F = flow();
    if (F && typeof F.setSyncDestinationMode === 'function') F.setSyncDestinationMode(!!find('sync'));
  }

  function removeNode(idOrKind) {
    var node = byId(idOrKind) || find(idOrKind);
    if (!node) return;
    if (node.kind === 'source') { resetCreateDraft(); return; }
    st.nodes = st.nodes.filter(function (n) { return n !== node; });
    var F = flow();
    if (node.kind === 'convert') { st.formatTouched = false; if (F) F.clearConvertDraft(); }
    if (node.kind === 'destination' && F) F.clearDestinationDraft();
    if (node.kind === 'python' && PY()) PY().clearPythonDraft();
    var A = root.MireloApp || {};
    if (node.kind === 'transform' && typeof A.clearTransformDraft === 'function') A.clearTransformDraft();
    var J = root.MireloJobs || {};
    if (st.mode === 'job') {
      if (node.kind === 'transform' && typeof J.clearTransform === 'function') J.clearTransform();
      if (node.kind === 'convert' && typeof J.clearConvert === 'function') J.clearConvert();
      if (node.kind === 'python' && typeof J.setPython === 'function') J.setPython('', 'script.py');
    }
    if (node.kind === 'sync' && !find('sync')) st.kind = 'convert';
    tellSyncMode();
    if (properties.selected() === node.id) properties.close();
    afterChange();
  }

  function clampPos(v) { return Math.max(MIN_POS, v); }
  function snap(v) { return clampPos(Math.round(v / GRID) * GRID); }

  function layout() {
    st.nodes.forEach(function (n, i) {
      if (n.placeX != null) { n.x = n.placeX; n.y = n.placeY; } else { n.x = START_X + i * (CARD_W + GAP); n.y = START_Y; }
    });
  }

  function worldSize() {
    var n = Math.max(1, st.nodes.length);
    var w = Math.max(720, START_X + n * CARD_W + (n - 1) * GAP + 48);
    var h = 360;
    st.nodes.forEach(function (node) {
      w = Math.max(w, node.x + CARD_W + 48);
      h = Math.max(h, node.y + CARD_H + 64);
    });
    return { w: w, h: h };
  }

  function readLayout() {
    var v = null;
    try { v = JSON.parse(root.localStorage.getItem(LAYOUT_KEY)); } catch (e) { v = null; }
    if (!v || typeof v !== 'object' || Array.isArray(v)) v = { create: null, jobs: {} };
    if (!v.jobs || typeof v.jobs !== 'object' || Array.isArray(v.jobs)) v.jobs = {};
    if (!('create' in v)) v.create = null;
    return v;
  }

  // Positions go under the Job's id in job mode (or under jobId when a
  // save has just made one), else under the create draft.
  function writeLayout(jobId) {
    var v = readLayout();
    var entryValue = st.nodes.length ? { nodes: st.nodes.map(function (n) { return { kind: n.kind, subtype: n.subtype, x: n.x, y: n.y }; }) } : null;
    var id = jobId || (st.mode === 'job' && st.job && st.job.id);
    if (id) { if (entryValue) v.jobs[id] = entryValue; } else v.create = entryValue;
    try { root.localStorage.setItem(LAYOUT_KEY, JSON.stringify(v)); } catch (e) { /* storage full or blocked */ }
  }

  // Each stored position goes, in order, to the first unmatched node of the
  // same kind and subtype; positions without such a node are ignored.
  function applyStoredLayout(entryValue) {
    var list = entryValue && Array.isArray(entryValue.nodes) ? entryValue.nodes : [];
    var used = {};
    list.forEach(function (p) {
      if (!p || typeof p.x !== 'number' || typeof p.y !== 'number') return;
      for (var i = 0; i < st.nodes.length; i++) {
        var n = st.nodes[i];
        if (!used[n.id] && n.kind === p.kind && n.subtype === (p.subtype || '')) {
          used[n.id] = true;
          n.placeX = clampPos(p.x);
          n.placeY = clampPos(p.y);
          return;
        }
      }
    });
  }

  // A create draft that was left on the canvas comes back with its cards.
  function restoreCreateDraft() {
    var v = readLayout();
    if (!v.create || !Array.isArray(v.create.nodes) || st.nodes.length) return;
    v.create.nodes.forEach(function (p) {
      if (!p || typeof p.kind !== 'string') return;
      if (p.kind === 'source' && !source()) st.nodes.unshift(newNode('source', p.subtype || 'upload'));
      else if (['python', 'transform', 'convert', 'destination', 'sync'].indexOf(p.kind) >= 0 && !find(p.kind)) {
        var n = newNode(p.kind, p.subtype || '');
        st.nodes.splice(insertIndex(p.kind), 0, n);
        tellSyncMode();
        if (p.kind === 'destination' && flow()) flow().setDestinationType(n.subtype);
      }
    });
    if (!source()) { st.nodes = []; tellSyncMode(); }
    applyStoredLayout(v.create);
  }

  function afterChange() { layout(); writeLayout(); render(); }

  function PY() { return root.MireloPythonStep; }
  // A loaded file, or a script that is more than the flow's template.
  function pythonReady() {
    var p = PY().getPython();
    return !!p.file || (String(p.script || '').trim() !== '' && (st.mode === 'job' || !PY().pythonIsTemplate()));
  }

  function ready(n) {
    var F = flow();
    switch (n.kind) {
      case 'source': return n.status === 'ok';
      case 'transform': return true;
      case 'python': return !!PY() && pythonReady();
      case 'convert': return st.formatTouched && !!(F && F.outputFormat() !== undefined);
      case 'destination':
        if (n.subtype === 'download') return !!(F && F.downloadFilename());
        return !!destinationInfo().destinationId;
      default: return false;
    }
  }

  function statusOf(n) {
    if (n.status === 'running') return ['running', '', 'Running'];
    if (n.status === 'error') return ['error', '!', n.kind === 'python' ? 'Needs attention' : 'Error'];
    if (n.status === 'ok' || n.status === 'ready' || ready(n)) return ['ok', '✓', 'Configured'];
    return ['empty', '', 'Not configured'];
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // The stage's plan in two lines: SQL's first line, else the step count
  // and the kept output fields.
  function transformCardText() {
    var A = root.MireloApp || {};
    if (typeof A.getOperations !== 'function') return ['No operations', 'Output Fields'];
    if (A.getAuthoringMode() === 'sql') {
      var line = String(A.getSQL() || '').split('\n')[0].trim();
      if (!String(A.getSQL() || '').trim()) line = 'SELECT * FROM source';
      return ['SQL Transform', line.length > 42 ? line.slice(0, 39) + '…' : line];
    }
    var count = A.getOperations().length;
    var fields = A.getWorkspace && A.getWorkspace() ? A.getResultingFields() : [];
    var kept = A.selectedKeepColumns();
    var meta = !fields.length ? 'Output Fields'
      : kept ? kept.length + ' / ' + fields.length + ' fields' : plural(fields.length, 'output field', 'output fields');
    return [count ? plural(count, 'operation', 'operations') : 'No operations', meta];
  }

  function cardText(n) {
    var F = flow();
    var job = F && F.getWorkspace();
    var e = entry(n.kind, n.subtype);
    if (n.kind === 'source') {
      if (n.subtype === 'upload') {
        if (n.status === 'ok' && job) {
          var count = (job.layers || []).reduce(function (a, l) { return a + (Number(l.feature_count) || 0); }, 0);
          var meta = [job.format || job.driver, job.dataset_type === 'raster' ? '' : plural(count, 'feature', 'features')].filter(Boolean).join(' · ');
          return [job.filename || 'Uploaded file', meta || 'Detected'];
        }
        return ['Choose a file', 'Drop or browse'];
      }
      var info = sourceInfo();
      var f = info.fields;
      if (f.table) return [f.table, (f.schema ? f.schema + '.' : '') + f.table];
      if (info.savedName) return [info.savedName, e.label];
      if (st.mode === 'job' && st.job && st.job.source && st.job.source.name) return [st.job.source.name, e.label];
      return [e.label, 'Select a Source'];
    }
    if (n.kind === 'convert') {
      var fmt = F ? F.outputFormat() : '';
      var fe = fmt && root.MireloPipeline ? root.MireloPipeline.formatsFor(job && job.dataset_type === 'raster' ? 'raster' : 'vector').filter(function (f) { return f.id === fmt; })[0] : null;
      var name = st.formatTouched ? (fe ? fe.name || fe.id : (fmt || 'Keep source format')) : 'Choose format';
      return [name, (F && F.selectedCRS()) || 'Source CRS'];
    }
    if (n.kind === 'transform') return transformCardText();
    if (n.kind === 'python') return ['Custom Python', PY() && pythonReady() ? PY().getPython().filename : 'script.py'];
    if (n.kind === 'destination') {
      if (n.subtype === 'download') {
        var file = F ? F.downloadFilename() : '';
        if (!file) return ['Download', 'Filename'];
        var dot = file.lastIndexOf('.');
        return dot > 0 ? [file.slice(0, dot), file.slice(dot + 1)] : [file, ''];
      }
      var d = destinationInfo();
      var A = root.MireloApp || {};
      var rec = d.destinationId && typeof A.getDestinations === 'function'
        ? A.getDestinations().filter(function (r) { return String(r.id) === String(d.destinationId); })[0] : null;
      var name = (rec && rec.name) || (st.mode === 'job' && st.job && st.job.destination && st.job.destination.name) || '';
      if (!name) return [e.label, 'Select a destination'];
      var df = d.fields;
      var schema = df.schema || (n.subtype === 'postgis' ? 'public' : n.subtype === 'sqlserver' ? 'dbo' : '');
      var target = df.table ? (schema ? schema + '.' : '') + df.table : (df.key || df.blob || df.remote_path || '');
      return [name, target || e.label];
    }
    return [e.label, ''];
  }

  function ensureCanvas() {
    var c = $('designer-canvas');
    if (!c || c.querySelector('.designer-world')) return c;
    c.innerHTML = '<div class="designer-toolbar"><div><h2 id="designer-title">Create</h2><p id="designer-subtitle"></p></div>' +
      '<div class="designer-actions"><button type="button" id="designer-clear" class="btn-flat">Clear canvas</button>' +
      '<button type="button" id="designer-save-job" class="btn-flat">Save as Job</button>' +
      '<button type="button" id="designer-preview" class="btn-flat">Preview</button>' +
      '<button type="button" id="designer-run" class="btn">Run</button>' +
      '<button type="button" id="designer-save-changes" class="btn hide">Save changes</button>' +
      '<button type="button" id="designer-run-now" class="btn-flat hide">Run Now</button>' +
      '<button type="button" id="designer-toggle" class="btn-flat hide">Disable</button>' +
      '<button type="button" id="designer-schedule" class="btn-flat hide">Schedule</button>' +
      '<button type="button" id="designer-runs" class="btn-flat hide">Runs</button></div></div>' +
      '<p id="designer-progress" class="designer-progress hide"></p>' +
      '<a id="designer-download" class="designer-download hide" href="#" download>Download</a>' +
      '<div id="designer-viewport" class="designer-viewport"><div id="designer-sizer" class="designer-sizer"><div id="designer-world" class="designer-world">' +
      '<svg id="designer-arrows" class="designer-arrows"></svg><div id="designer-cards"></div>' +
      '<div id="designer-empty" class="designer-empty"></div></div></div></div>' +
      properties.markup() + saveDialog.markup();
    var err = $('designer-error');
    if (err && !$('designer-error-fix')) {
      var fix = document.createElement('button');
      fix.type = 'button';
      fix.id = 'designer-error-fix';
      fix.className = 'btn-flat btn-small hide';
      err.parentNode.insertBefore(fix, err.nextSibling);
    }
    return c;
  }

  // The toolbar's subtitle of a saved Job: its schedule and last run.
  function jobSubtitle(job) {
    var J = root.MireloJobs || {};
    var parts = [];
    if (typeof J.schedulePreview === 'function' && job.schedule) parts.push(J.schedulePreview(job.schedule));
    if (job.last_run && typeof J.runStatusLabel === 'function') parts.push('Last run: ' + J.runStatusLabel(job.last_run));
    return parts.filter(Boolean).join(' · ') || 'Persistent Job';
  }

  function renderToolbar() {
    var jobMode = st.mode === 'job';
    var sub = jobMode ? jobSubtitle(st.job || {}) : !st.nodes.length ? 'Start with a source from Components.'
      : (st.kind === 'sync' ? 'Sync requires saving as a Job.' : 'Run this conversion without saving. Save as Job is optional.');
    $('designer-title').textContent = jobMode ? ((st.job && st.job.name) || 'Job') : 'Create';
    $('designer-subtitle').textContent = sub;
    $('designer-clear').classList.toggle('hide', jobMode || !st.nodes.length);
    $('designer-save-job').classList.toggle('hide', jobMode);
    $('designer-preview').classList.toggle('hide', jobMode);
    $('designer-preview').disabled = jobMode;
    ['designer-save-changes', 'designer-run-now', 'designer-toggle', 'designer-schedule', 'designer-runs'].forEach(function (id) {
      $(id).classList.toggle('hide', !jobMode);
      $(id).disabled = !!st.busy;
    });
    $('designer-toggle').textContent = st.job && st.job.enabled ? 'Disable' : 'Enable';
    $('designer-run').classList.toggle('hide', jobMode || st.kind === 'sync');
    var s = source();
    var pyNode = find('python');
    $('designer-run').disabled = !(s && ready(s)) || (!!pyNode && !ready(pyNode)) || !!st.busy;
    var prog = $('designer-progress');
    prog.textContent = st.busy;
    prog.classList.toggle('hide', !st.busy);
    properties.placeBelow($('designer-canvas').querySelector('.designer-toolbar'));
    var err = $('designer-error');
    if (err) { err.textContent = st.error; err.classList.toggle('hide', !st.error); }
    var fix = $('designer-error-fix');
    if (fix) {
      fix.textContent = st.errorFix === 'destination' ? 'Save Destination' : 'Save Source';
      fix.classList.toggle('hide', !st.error || !st.errorFix);
    }
    core.emit('canvas:rendered');
  }

  function render() {
    if (!ensureCanvas()) return;
    layout();
    palette.render();
    var size = worldSize();
    var world = $('designer-world');
    world.style.width = size.w + 'px';
    world.style.height = size.h + 'px';
    world.style.transform = 'scale(' + st.zoom + ')';
    world.style.transformOrigin = '0 0';
    world.dataset.zoom = String(st.zoom);
    var sizer = $('designer-sizer');
    sizer.style.width = size.w * st.zoom + 'px';
    sizer.style.height = size.h * st.zoom + 'px';
    $('designer-cards').innerHTML = st.nodes.map(function (n) {
      var e = entry(n.kind, n.subtype);
      var t = cardText(n);
      var s = statusOf(n);
      var removable = n.kind === 'transform' || n.kind === 'python' || n.kind === 'convert';
      return '<div class="designer-card designer-card-' + n.kind + (properties.selected() === n.id ? ' is-selected' : '') + ' status-' + s[0] + '"' +
        ' id="' + n.id + '" data-node-id="' + n.id + '" data-kind="' + n.kind + '" data-subtype="' + esc(n.subtype) + '"' +
        ' style="left:' + n.x + 'px;top:' + n.y + 'px;width:' + CARD_W + 'px;height:' + CARD_H + 'px" tabindex="0">' +
        (n.kind !== 'source' ? '<span class="designer-socket designer-socket-in"></span>' : '') +
        (n.kind !== 'destination' ? '<span class="designer-socket designer-socket-out"></span>' : '') +
        (removable ? '<button type="button" class="designer-card-remove" aria-label="Remove">×</button>' : '') +
        '<div class="designer-card-head"><i class="material-icons" aria-hidden="true">' + esc(e.icon) + '</i><span class="designer-card-label">' + esc(e.label) + '</span></div>' +
        '<div class="designer-card-title">' + esc(t[0]) + '</div><div class="designer-card-meta">' + esc(t[1]) + '</div>' +
        '<div class="designer-card-status"><span class="designer-card-mark">' + esc(s[1]) + '</span> ' + esc(s[2]) + '</div></div>';
    }).join('');
    drawArrows(size);
    var empty = $('designer-empty');
    empty.classList.toggle('hide', st.nodes.length > 0);
    if (!st.nodes.length) {
      empty.innerHTML = '<h3>Start with a source</h3><div class="designer-empty-buttons">' + SOURCES.filter(function (r) {
        return canOffer('source', r.subtype);
      }).map(function (r) {
        return '<button type="button" class="btn-flat designer-empty-source" data-subtype="' + r.subtype + '"><i class="material-icons" aria-hidden="true">' + r.icon + '</i>' + esc(r.label) + '</button>';
      }).join('') + '</div><p>or drag a source from Components</p>';
    }
    renderToolbar();
  }

  function drawArrows(size) {
    var svg = $('designer-arrows');
    svg.setAttribute('width', size.w);
    svg.setAttribute('height', size.h);
    var lines = '';
    for (var i = 0; i + 1 < st.nodes.length; i++) {
      var a = st.nodes[i], b = st.nodes[i + 1];
      var cls = a.kind === 'source' ? 'designer-arrow-source' : 'designer-arrow-processing';
      lines += '<line class="' + cls + '" x1="' + (a.x + CARD_W) + '" y1="' + (a.y + CARD_H / 2) + '" x2="' + b.x + '" y2="' + (b.y + CARD_H / 2) + '"></line>';
    }
    svg.innerHTML = lines;
  }

  function worldPoint(ev) {
    var vp = $('designer-viewport');
    var r = vp.getBoundingClientRect();
    return { x: (ev.clientX - r.left + vp.scrollLeft) / st.zoom, y: (ev.clientY - r.top + vp.scrollTop) / st.zoom };
  }

  function setZoom(z) {
    st.zoom = Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)) * 100) / 100;
    render();
  }

  function closeMenu() {
    var m = $('designer-menu');
    if (m) m.remove();
    st.menu = null;
  }

  function openMenu(ev) {
    closeMenu();
    var pt = worldPoint(ev);
    var menu = document.createElement('div');
    menu.id = 'designer-menu';
    menu.className = 'designer-menu';
    menu.setAttribute('role', 'menu');
    var groups = [['Sources', 'source'], ['Transform', 'processing'], ['Destinations', 'destination']];
    menu.innerHTML = groups.map(function (g) {
      var buttons = items(g[1]).map(function (it) {
        var k = it.kind, sub = it.subtype;
        if (!isListed(k, sub)) return '';
        var ok = canOffer(k, sub);
        return '<button type="button" role="menuitem" class="designer-menu-item" data-kind="' + k + '" data-subtype="' + sub + '"' + (ok ? '' : ' disabled') + '>' + esc(it.entry.label) + '</button>';
      }).join('');
      return '<div class="designer-menu-group"><button type="button" class="designer-menu-group-label" role="menuitem">' + g[0] + '</button><div class="designer-menu-sub hide">' + buttons + '</div></div>';
    }).join('');
    document.body.appendChild(menu);
    var w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(MENU_PAD, Math.min(ev.clientX, root.innerWidth - w - MENU_PAD)) + 'px';
    menu.style.top = Math.max(MENU_PAD, Math.min(ev.clientY, root.innerHeight - h - MENU_PAD)) + 'px';
    st.menu = { point: pt };
    menu.addEventListener('mouseover', function (e2) {
      var g = e2.target.closest('.designer-menu-group');
      if (!g) return;
      menu.querySelectorAll('.designer-menu-sub').forEach(function (s) { s.classList.toggle('hide', !g.contains(s)); });
    });
    menu.addEventListener('click', function (e2) {
      var label = e2.target.closest('.designer-menu-group-label');
      if (label) {
        menu.querySelectorAll('.designer-menu-sub').forEach(function (s) { s.classList.toggle('hide', s.parentNode !== label.parentNode); });
        return;
      }
      var item = e2.target.closest('.designer-menu-item');
      if (!item || item.disabled) return;
      var p = { x: snap(st.menu.point.x), y: snap(st.menu.point.y) };
      closeMenu();
      addComponent(item.getAttribute('data-kind'), item.getAttribute('data-subtype'), p);
    });
  }

  function onPointerDown(ev) {
    if (ev.button !== 0) return;
    if (st.menu && !ev.target.closest('#designer-menu')) closeMenu();
    var card = ev.target.closest('.designer-card');
    if (card) {
      if (ev.target.closest('button, input, select, textarea, .designer-socket')) return;
      var n = byId(card.getAttribute('data-node-id'));
      var pt = worldPoint(ev);
      st.drag = { node: n, dx: pt.x - n.x, dy: pt.y - n.y, moved: false, el: card };
      ev.preventDefault();
      return;
    }
    if (ev.target.closest('#designer-world') && !ev.target.closest('button')) {
      var vp = $('designer-viewport');
      st.pan = { x: ev.clientX, y: ev.clientY, sl: vp.scrollLeft, st: vp.scrollTop, moved: false };
    }
  }

  function onPointerMove(ev) {
    if (st.drag) {
      var pt = worldPoint(ev);
      var n = st.drag.node;
      var nx = clampPos(pt.x - st.drag.dx), ny = clampPos(pt.y - st.drag.dy);
      if (nx !== n.x || ny !== n.y) st.drag.moved = true;
      n.x = n.placeX = nx;
      n.y = n.placeY = ny;
      st.drag.el.style.left = nx + 'px';
      st.drag.el.style.top = ny + 'px';
      drawArrows(worldSize());
      return;
    }
    if (st.pan) {
      var vp = $('designer-viewport');
      var dx = ev.clientX - st.pan.x, dy = ev.clientY - st.pan.y;
      if (dx || dy) { st.pan.moved = true; closeMenu(); }
      vp.scrollLeft = st.pan.sl - dx;
      vp.scrollTop = st.pan.st - dy;
    }
  }

  function onPointerUp(ev) {
    if (st.drag) {
      var d = st.drag;
      st.drag = null;
      if (d.moved) {
        d.node.placeX = snap(d.node.x);
        d.node.placeY = snap(d.node.y);
        afterChange();
      } else {
        properties.select(d.node.id);
      }
      return;
    }
    if (st.pan) {
      var p = st.pan;
      st.pan = null;
      if (!p.moved && !ev.target.closest('.designer-empty') && properties.selected()) properties.close();
    }
  }

  function onWheel(ev) {
    if (!(ev.ctrlKey || ev.metaKey)) return;
    ev.preventDefault();
    setZoom(st.zoom + (ev.deltaY > 0 ? -ZOOM_STEP : ZOOM_STEP));
  }

  function onDrop(ev) {
    ev.preventDefault();
    var dt = ev.dataTransfer;
    if (dt && dt.files && dt.files.length) {
      var s = source();
      var node = s && s.subtype === 'upload' ? s : addComponent('source', 'upload', { noChooser: true });
      if (node && source() && source().subtype === 'upload' && flow()) {
        flow().upload(dt.files[0]).catch(function () { /* shown */ });
      }
      return;
    }
    var raw = dt && dt.getData('text/mirelo-node');
    if (!raw) return;
    var item;
    try { item = JSON.parse(raw); } catch (e) { return; }
    if (item && item.kind) addComponent(item.kind, item.subtype || '', item.subtype === 'upload' ? null : undefined);
  }

  function bind() {
    if (st.bound) return;
    st.bound = true;
    var c = ensureCanvas();
    if (!c) return;
    c.addEventListener('pointerdown', onPointerDown);
    document.addEventListener('pointermove', onPointerMove);
    document.addEventListener('pointerup', onPointerUp);
    $('designer-viewport').addEventListener('wheel', onWheel, { passive: false });
    $('designer-viewport').addEventListener('scroll', closeMenu);
    root.addEventListener('resize', closeMenu);
    c.addEventListener('contextmenu', function (ev) {
      if (!ev.target.closest('#designer-world')) return;
      ev.preventDefault();
      if (ev.target.closest('.designer-card, button, input, select')) { closeMenu(); return; }
      openMenu(ev);
    });
    c.addEventListener('dragover', function (ev) { ev.preventDefault(); });
    c.addEventListener('drop', onDrop);
    c.addEventListener('click', function (ev) {
      var rm = ev.target.closest('.designer-card-remove');
      if (rm) { removeNode(rm.closest('.designer-card').getAttribute('data-node-id')); return; }
      var es = ev.target.closest('.designer-empty-source');
      if (es) { addComponent('source', es.getAttribute('data-subtype')); return; }
      var choose = ev.target.closest('.designer-choose-file');
      if (choose && flow()) { flow().openFileChooser(); return; }
      if (ev.target.closest('.designer-remove-file')) { resetCreateDraft(); return; }
    });
    properties.bind();
    $('designer-clear').addEventListener('click', function () {
      if (root.confirm('Clear canvas?\n\nThis will remove the current source, processing steps, destination, and unsaved settings.')) resetCreateDraft();
    });
    $('designer-preview').addEventListener('click', function () { core.emit('preview:open'); });
    $('designer-run').addEventListener('click', run);
    $('designer-save-job').addEventListener('click', function () { saveDialog.open(); });
    $('designer-save-changes').addEventListener('click', function () { saveChanges(); });
    $('designer-run-now').addEventListener('click', function () { runNow(); });
    $('designer-toggle').addEventListener('click', function () { toggleEnabled(); });
    $('designer-runs').addEventListener('click', openRuns);
    $('designer-schedule').addEventListener('click', function () { properties.showSteps('Schedule', ['schedule', 'review']); });
    if ($('designer-error-fix')) $('designer-error-fix').addEventListener('click', openFixEditor);
    saveDialog.bind();
    palette.bind();
    document.addEventListener('keydown', function (ev) {
      if (!st.active) return;
      if (ev.key === 'Escape') {
        if (st.menu) { closeMenu(); return; }
        if (saveDialog.isOpen()) { saveDialog.close(); return; }
        if (properties.selected()) properties.close();
        return;
      }
      if ((ev.key === 'Delete' || ev.key === 'Backspace') && properties.selected()) {
        var t = ev.target;
        if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
        removeNode(properties.selected());
      }
    });
    document.addEventListener('change', function (ev) {
      if (!st.active || !ev.target.closest('#create-panels, #designer-properties')) return;
      render();
    });
  }

  function setBusy(text) { st.busy = text || ''; if ($('designer-progress')) renderToolbar(); }
  // fix: "source" or "destination" adds the button that opens that editor.
  function showError(text, fix) {
    st.error = (text && text.message) || text || '';
    st.errorFix = st.error && (fix === 'source' || fix === 'destination') ? fix : '';
    if ($('designer-progress')) renderToolbar();
  }

  function openFixEditor() {
    var A = root.MireloApp || {};
    var node = st.errorFix === 'destination' ? find('destination') : source();
    if (!node) return;
    if (st.errorFix === 'destination' && typeof A.openDestinationEditor === 'function') {
      A.openDestinationEditor(null, { type: node.subtype, lockType: true });
    } else if (st.errorFix === 'source' && typeof A.openSourceEditor === 'function') {
      A.openSourceEditor(null, { type: node.subtype, lockType: true });
    }
  }

  function stop(message) { showError(message); return Promise.resolve(); }

  // One conversion of the workflow through the Create flow, nothing saved.
  function run() {
    var F = flow();
    if (!F) return stop('Convert is unavailable.');
    showError('');
    var s = source(), conv = find('convert'), dest = find('destination'), tr = find('transform'), pyNode = find('python');
    if (!s) return stop('Add a Source first.');
    if (s.subtype === 'upload' && !F.getWorkspace()) return stop('Upload a file first.');
    if (!dest) return stop('Add a Destination from Components.');
    if (F.destinationType() !== dest.subtype) F.setDestinationType(dest.subtype);
    s.status = 'ok';
    if (pyNode && !ready(pyNode)) { render(); return stop('Add a Python script.'); }
    $('designer-download').classList.add('hide');
    var before = Promise.resolve();
    if (pyNode && PY() && PY().pythonAppliedKey() !== PY().pythonApplyKey()) {
      setBusy('Running Python…');
      pyNode.status = 'running';
      render();
      before = PY().runPython().then(function () { pyNode.status = 'ok'; }, function (e) {
        pyNode.status = 'error';
        if (conv) conv.status = 'error';
        throw { python: true, message: (e && e.message) || 'Python failed.' };
      });
    }
    return before.then(function () {
      if (tr) tr.status = 'running';
      if (conv) conv.status = 'running';
      setBusy('Converting…');
      render();
      return F.convert({ fromDesigner: true });
    }).then(function (job) {
      if (!job || !job.id) throw { message: 'Conversion did not complete.' };
      if (tr) tr.status = 'ok';
      if (dest.subtype === 'download') {
        onConvertComplete(job);
        core.toast('Conversion complete');
        return;
      }
      if (conv) conv.status = 'ok';
      setBusy('Delivering…');
      dest.status = 'running';
      render();
      return F.deliver(dest.subtype).then(function () {
        dest.status = 'ok';
        onConvertComplete(job);
        core.toast('Delivery complete');
      });
    }).catch(function (e) {
      if (!(e && e.python)) {
        if (tr && tr.status === 'running') tr.status = 'error';
        if (conv) conv.status = 'error';
        dest.status = 'error';
      }
      showError((e && e.message) || 'Run failed.');
    }).then(function () { setBusy(''); render(); });
  }

  // What the source node names: its saved source and selection (the
  // node's own values first, then the import panel's).
  var PANEL_LEVELS = { postgis: ['schema'], sqlserver: ['schema'], oracle: ['schema'], mysql: [], bigquery: ['dataset'],
    snowflake: ['database', 'schema'] };
  function panelSelection(kind) {
    var P = root.MireloImportPanels;
    var ps = P && typeof P.state === 'function' ? P.state() : {};
    var out = {};
    if (PANEL_LEVELS[kind] && ps.kind === kind && ps.table) {
      PANEL_LEVELS[kind].forEach(function (lv) { if (ps.table[lv]) out[lv] = ps.table[lv]; });
      out.table = ps.table.name;
    }
    var key = $('imp-' + kind + '-key');
    if (key && key.value.trim()) out.key = key.value.trim();
    return out;
  }

  function sourceInfo() {
    var s = source();
    if (!s) return null;
    var A = root.MireloApp || {};
    var saved = $('imp-' + s.subtype + '-saved');
    var id = s.sourceId || (saved ? saved.value : '') || '';
    var fields = Object.assign({}, panelSelection(s.subtype), s.fields || {});
    var rec = id && typeof A.getSources === 'function' ? A.getSources().filter(function (r) { return String(r.id) === String(id); })[0] : null;
    return { subtype: s.subtype, label: entry('source', s.subtype).label, sourceId: id, fields: fields, savedName: rec ? rec.name || '' : '',
      project: fields.project_id || fields.project_name || '', gpkg: fields.gpkg || fields.gpkg_path || '' };
  }

  function destinationInfo() {
    var d = find('destination');
    if (!d) return null;
    var A = root.MireloApp || {};
    var id = (typeof A.savedDestinationId === 'function' ? A.savedDestinationId(d.subtype) : '') || d.destinationId || '';
    var fields = Object.assign({}, d.fields || {});
    document.querySelectorAll('#destination-' + d.subtype + ' [data-key]').forEach(function (el) {
      var v = el.type === 'checkbox' ? el.checked : String(el.value || '').trim();
      if (v !== '') fields[el.getAttribute('data-key')] = v;
    });
    if (d.subtype === 'download' && flow()) fields.filename = flow().downloadFilename();
    return { subtype: d.subtype, label: entry('destination', d.subtype).label, destinationId: id, fields: fields };
  }

  function syncInterval() { var el = $('designer-sync-interval'); return el ? el.value : ''; }

  function saveProblem() {
    var py = find('python');
    return JOBS.saveProblem({
      sync: syncMode(), source: sourceInfo(), destination: destinationInfo(),
      has: { transform: !!find('transform'), convert: !!find('convert'), python: !!py, sync: !!find('sync') },
      pythonReady: !py || ready(py), syncInterval: syncInterval()
    });
  }

  function jobTimezone() {
    var W = root.MireloJobWrite;
    if (W && typeof W.defaultJobTimezone === 'function') return W.defaultJobTimezone();
    try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch (e) { return 'UTC'; }
  }

  // The script of the Python node: a loaded file is read as text.
  function pythonInput() {
    if (!find('python') || !PY()) return Promise.resolve({ script: '', filename: '' });
    var p = PY().getPython();
    if (p.file && typeof p.file.text === 'function') return p.file.text().then(function (t) { return { script: t, filename: p.filename }; });
    return Promise.resolve({ script: p.script, filename: p.filename });
  }

  function saveAsJob(values) {
    var problem = saveProblem();
    if (problem) { showError(problem.message, problem.fix); return Promise.reject({ message: problem.message }); }
    var A = root.MireloApp || {};
    var F = flow();
    var ws = F && F.getWorkspace();
    var stageOf = function (name, dflt) { return typeof A[name] === 'function' ? A[name]() : dflt; };
    return pythonInput().then(function (py) {
      var s = sourceInfo();
      var body = JOBS.buildJobBody({
        name: values.name, scheduleKind: values.scheduleKind, timezone: jobTimezone(), notifications: values.notifications,
        sync: syncMode(), source: s, destination: destinationInfo(),
        stages: { transform: !!find('transform'), convert: !!find('convert'), python: !!find('python') },
        transform: { sqlMode: stageOf('getAuthoringMode', '') === 'sql', sql: stageOf('getSQL', ''), operations: stageOf('getOperations', []),
          keptFields: stageOf('selectedKeepColumns', null) || null, allFields: ws ? stageOf('getResultingFields', null) : null },
        python: py,
        convert: { format: F ? F.outputFormat() : '', crs: F ? F.selectedCRS() : '' },
        raster: !!(ws && ws.dataset_type === 'raster'),
        syncSettings: Object.assign({}, s.fields, { interval: syncInterval(), enabled: $('designer-sync-enabled') ? $('designer-sync-enabled').checked : true })
      });
      var J = root.MireloJobs || {};
      var send = typeof J.savePayload === 'function' ? Promise.resolve(J.savePayload(body, true)) : core.api('POST', '/api/v1/pipelines', body);
      return send.then(function (saved) {
        core.toast('Job saved');
        if (saved && saved.id) {
          writeLayout(saved.id);
          openJob(saved);
        } else if (typeof J.show === 'function') {
          hide();
          J.show();
        }
      });
    });
  }

  function jobsApi() { return root.MireloJobs || {}; }

  // Reads the edited Job again (its enabled state and last run).
  function reloadJob() {
    if (!st.job || !st.job.id) return Promise.resolve();
    var id = st.job.id;
    var J = jobsApi();
    var get = typeof J.getJob === 'function' ? Promise.resolve(J.getJob(id)) : core.api('GET', '/api/v1/pipelines/' + encodeURIComponent(id));
    return get.then(function (job) {
      if (job && job.id === id && st.mode === 'job' && st.job && st.job.id === id) refreshJob(job);
    }, function () { /* the toolbar keeps what it showed */ });
  }

  // A saved Job's body as the Job editor collects it; without the editor,
  // the stored definition with the canvas's stages.
  function jobBody() {
    var J = jobsApi();
    if (typeof J.collectBody === 'function') return J.collectBody();
    var W = root.MireloJobWrite;
    var body = W && typeof W.jobWriteInputFromJob === 'function' ? W.jobWriteInputFromJob(st.job, {}) : JSON.parse(JSON.stringify(st.job));
    body.pipeline = { transform: !!find('transform'), convert: !!find('convert'), python: !!find('python') };
    return body;
  }

  function saveChanges() {
    if (!st.job) return Promise.resolve();
    showError('');
    var body;
    try { body = jobBody(); } catch (e) { showError((e && e.message) || 'The Job could not be saved.'); return Promise.resolve(); }
    // The Jobs pages save the editor's body and say "Job saved" themselves.
    var J = jobsApi();
    var viaJobs = typeof J.saveJob === 'function' && typeof J.collectBody === 'function';
    var send = viaJobs ? Promise.resolve(J.saveJob(true))
      : st.job.id ? core.api('PUT', '/api/v1/pipelines/' + encodeURIComponent(st.job.id), body) : core.api('POST', '/api/v1/pipelines', body);
    setBusy('Saving…');
    return send.then(function (saved) {
      st.job = Object.assign({}, st.job, saved || {});
      if (saved && typeof J.refreshStored === 'function') J.refreshStored(saved);
      writeLayout(st.job.id);
      if (!viaJobs) core.toast('Job saved');
    }, function (e) {
      showError((e && e.message) || 'The Job could not be saved.');
    }).then(function () { setBusy(''); render(); });
  }

  function runNow() {
    if (!st.job || !st.job.id) return Promise.resolve();
    var J = jobsApi();
    var id = st.job.id;
    var call = typeof J.runNow === 'function' ? Promise.resolve(J.runNow(id))
      : core.api('POST', '/api/v1/pipelines/' + encodeURIComponent(id) + '/run').then(function (r) {
        core.toast('Run ' + ((r && r.status) || 'finished'));
        return r;
      });
    return call.then(reloadJob, function (e) { showError((e && e.message) || 'Run Now failed.'); });
  }

  function toggleEnabled() {
    if (!st.job || !st.job.id) return Promise.resolve();
    var J = jobsApi();
    var id = st.job.id;
    var call = typeof J.toggleEnabled === 'function' ? Promise.resolve(J.toggleEnabled(id))
      : core.api('POST', '/api/v1/pipelines/' + encodeURIComponent(id) + (st.job.enabled ? '/disable' : '/enable'));
    return call.then(function (ans) {
      if (ans && ans.id === id) refreshJob(ans);
      return reloadJob();
    }, function (e) { showError((e && e.message) || 'The Job could not be updated.'); });
  }

  function openRuns() {
    var J = jobsApi();
    if (!st.job || !st.job.id) return;
    if (typeof J.showRuns !== 'function') { showError('Jobs are unavailable.'); return; }
    hide();
    J.showRuns(st.job.id);
  }

  // Job mode: the canvas shows a saved Job, its nodes rebuilt from it.
  function openJob(job) {
    if (!job) return;
    bind();
    closeMenu();
    properties.close();
    saveDialog.close();
    resetState();
    st.mode = 'job';
    st.job = job;
    st.kind = job.kind === 'sync' ? 'sync' : 'convert';
    st.formatTouched = true;
    var J = jobsApi();
    if (typeof J.hydrate === 'function') {
      try { J.hydrate(job); } catch (e) { if (typeof root.reportError === 'function') root.reportError(e); }
    }
    JOBS.nodesFromJob(job).forEach(function (spec) {
      var n = newNode(spec.kind, spec.subtype);
      n.sourceId = spec.sourceId || '';
      n.destinationId = spec.destinationId || '';
      n.fields = spec.fields || {};
      n.status = 'ready';
      st.nodes.push(n);
    });
    tellSyncMode();
    var dest = find('destination');
    if (dest && flow()) flow().setDestinationType(dest.subtype);
    layout();
    if (job.id) applyStoredLayout(readLayout().jobs[job.id]);
    st.active = true;
    var A = root.MireloApp || {};
    if (typeof A.currentRoute === 'function' && A.currentRoute() !== 'create' && root.location.hash !== '#create') root.location.hash = 'create';
    render();
  }

  function refreshJob(job) {
    if (!job || st.mode !== 'job' || !st.job || (st.job.id && job.id !== st.job.id)) return;
    st.job = Object.assign({}, st.job, job);
    var J = jobsApi();
    if (typeof J.refreshStored === 'function') J.refreshStored(job);
    if ($('designer-progress')) renderToolbar();
  }

  function onConvertComplete(job) {
    st.result = job ? { id: job.id, filename: job.output && job.output.filename, download_url: job.download_url } : null;
    var conv = find('convert'), dest = find('destination');
    if (conv) conv.status = 'ok';
    if (dest && dest.subtype === 'download') dest.status = 'ok';
    var a = $('designer-download');
    if (a && st.result && st.result.download_url) {
      a.href = st.result.download_url;
      a.textContent = 'Download ' + (st.result.filename || '');
      a.classList.remove('hide');
    }
    render();
  }

  function onInspect(job) {
    if (!st.active || !job || st.mode === 'job') return;
    var s = source();
    if (!s) s = addComponent('source', 'upload', { noChooser: true });
    s.status = 'ok';
    st.ai = null;
    takeOrigin(s, job.origin || {});
    properties.show(s.id);
    render();
  }

  // The saved source and selection an inspection came from.
  function takeOrigin(s, o) {
    var kind = o.kind || '';
    if (s.subtype === 'upload' && kind && kind !== 'upload' && SOURCES.some(function (r) { return r.subtype === kind; })) s.subtype = kind;
    s.sourceId = o.source_id || '';
    var f = {};
    var table = o.table || o.layer_name || '';
    switch (s.subtype) {
      case 'url': f.url = o.url || ''; break;
      case 'http': f.url = o.url || ''; f.method = 'GET'; break;
      case 'hub': f.dataset = o.dataset || ''; f.version = o.version || 'latest'; f.folder = o.folder || 0; break;
      case 'postgis': case 'sqlserver': case 'oracle': f.schema = o.schema || ''; f.table = table; break;
      case 'mysql': f.table = table; break;
      case 'bigquery': f.dataset = o.dataset || ''; f.table = table; break;
      case 'snowflake': f.database = o.dataset || ''; f.schema = o.schema || ''; f.table = table; break;
      case 's3': f.key = o.key || ''; break;
      case 'featureserver': if (o.layer_id != null) f.layer_id = o.layer_id; break;
      case 'geoserver': {
        var name = o.layer_name || '';
        var at = name.indexOf(':');
        f.workspace = o.workspace || (at > 0 ? name.slice(0, at) : '');
        f.layer = at > 0 ? name.slice(at + 1) : name;
        break;
      }
      case 'geonode': f.name = o.dataset || ''; f.alternate = o.layer_name || ''; break;
      case 'ogcfeatures': f.collection = o.layer_name || ''; break;
      case 'stac': f.collection = o.dataset || ''; f.item = o.version || ''; f.asset = o.layer_name || ''; break;
      case 'ckan': f.package = o.dataset || ''; f.resource = o.layer_name || ''; break;
      default: break;
    }
    Object.keys(f).forEach(function (k) { if (f[k] === '' || f[k] == null) delete f[k]; });
    s.fields = f;
  }

  function resetState() {
    st.mode = 'create'; st.kind = 'convert'; st.nodes = []; st.counter = 1; st.zoom = 1; st.job = null; st.errorFix = '';
    st.result = null; st.formatTouched = false; st.busy = ''; st.error = ''; st.ai = null;
    tellSyncMode();
    renderAIImport();
  }

  function resetCreateDraft(opts) {
    resetState();
    closeMenu();
    if (!(opts && opts.fromFlow) && flow()) flow().resetCreateDraft();
    var v = readLayout();
    v.create = null;
    try { root.localStorage.setItem(LAYOUT_KEY, JSON.stringify(v)); } catch (e) { /* ignored */ }
    if ($('designer-download')) $('designer-download').classList.add('hide');
    properties.close();
  }

  var AI_NOTE = 'AI Import sends a sample of this source for analysis. The full dataset is processed locally by Quarvel.';

  // The AI-import block at the foot of the URL panel: the note, the offer to
  // rescue a failed import, or the plan to confirm. Plan texts come from
  // the model and are escaped like any other remote text.
  function renderAIImport() {
    var panel = $('import-url');
    var block = $('designer-ai-import');
    if (!caps().llm || !panel) { if (block) block.remove(); return; }
    if (!block) {
      block = document.createElement('section');
      block.id = 'designer-ai-import';
      block.className = 'designer-ai-import';
      block.addEventListener('click', onAIImportClick);
    }
    if (block.parentNode !== panel) panel.appendChild(block);
    var ai = st.ai || {};
    var h = '<p class="create-hint">' + esc(AI_NOTE) + '</p>';
    if (ai.offer) {
      h += (ai.message ? '<p class="designer-ai-offer-text">' + esc(ai.message) + '</p>' : '') +
        '<button type="button" class="btn-flat" id="designer-ai-offer">Try Import with AI</button>';
    }
    if (ai.job) {
      var plan = ai.job.ai_import || {};
      var lines = Array.isArray(plan.summary) ? plan.summary : plan.summary ? [plan.summary] : [];
      h += '<div class="designer-ai-plan" id="designer-ai-plan"><h5>AI Import Plan</h5>' +
        (plan.description ? '<p id="designer-ai-description">' + esc(plan.description) + '</p>' : '') +
        '<ul id="designer-ai-summary">' + lines.map(function (l) { return '<li>' + esc(l) + '</li>'; }).join('') + '</ul>' +
        '<button type="button" class="btn" id="designer-ai-apply">Import</button></div>';
    }
    block.innerHTML = h;
  }

  function onAIImportClick(ev) {
    var A = root.MireloApp || {};
    var ai = st.ai || {};
    var run = null;
    if (ev.target.closest('#designer-ai-offer') && ai.offer) {
      if (typeof A.analyseForAIImport !== 'function') { showError('Import is unavailable.'); return; }
      run = A.analyseForAIImport(ai.offer);
    } else if (ev.target.closest('#designer-ai-apply')) {
      if (typeof A.runAIImport !== 'function') { showError('Import is unavailable.'); return; }
      run = A.runAIImport(ai.job);
    }
    // Failures are shown by the import panel.
    if (run && typeof run.catch === 'function') run.catch(function () { /* shown */ });
  }

  function showAIImportPlan(job) {
    st.ai = job && job.id ? { job: job } : null;
    renderAIImport();
  }

  function offerAIImport(jobId, message) {
    if (!jobId) return;
    st.ai = { offer: String(jobId), message: message || '' };
    renderAIImport();
  }

  function dropLegacy() {
    [root.localStorage, root.sessionStorage].forEach(function (s) { try { s.removeItem(LEGACY_KEY); } catch (e) { /* ignored */ } });
  }

  function show() {
    dropLegacy();
    bind();
    st.active = true;
    if (!st.nodes.length) restoreCreateDraft();
    render();
  }

  function hide() { st.active = false; closeMenu(); saveDialog.close(); properties.close(); st.drag = null; st.pan = null; }

  core.on('workspace:busy', setBusy);
  core.on('workspace:error', showError);
  core.on('workspace:inspected', onInspect);
  core.on('workspace:changed', function () { if (st.active) render(); });
  core.on('workspace:format-chosen', function () { st.formatTouched = true; render(); });
  core.on('workspace:reset', function () { resetCreateDraft({ fromFlow: true }); });

  root.MireloDesigner = {
    shouldUse: function () { dropLegacy(); return !(root.MireloApp && root.MireloApp.isAnonymous && root.MireloApp.isAnonymous()); },
    preferDesigner: dropLegacy,
    isActive: function () { return st.active; },
    isJobMode: function () { return st.mode === 'job'; },
    open: function () { show(); },
    show: show,
    hide: hide,
    reset: resetCreateDraft,
    resetCreateDraft: resetCreateDraft,
    newCreate: resetCreateDraft,
    openCreate: function () { if (st.mode === 'job') resetCreateDraft(); show(); },
    openJob: openJob,
    refreshJob: refreshJob,
    editingJob: function () { return st.job ? Object.assign({}, st.job) : null; },
    saveAsJob: function () { return saveDialog.open(); },
    onInspect: onInspect,
    onWorkspaceChange: function () { render(); },
    onConvertComplete: onConvertComplete,
    onFormatChosen: function () { st.formatTouched = true; render(); },
    refresh: function () { if (st.active) render(); },
    setBusy: setBusy,
    showError: showError,
    showAIImportPlan: showAIImportPlan,
    offerAIImport: offerAIImport,
    // Marks the first node of a kind (the properties panels report runs).
    setNodeStatus: function (kind, status) { var n = find(kind); if (n) { n.status = status; render(); } },
    canAdd: canAdd,
    hasKind: function (k) { return !!find(k); },
    pipelineStages: function () { return { transform: !!find('transform'), convert: !!find('convert'), python: !!find('python') }; },
    isSyncDestinationMode: function () { return !!find('sync') || (st.mode === 'job' && st.kind === 'sync'); },
    addComponent: addComponent,
    removeCanvasComponent: removeNode,
    nodes: function () {
      return st.nodes.map(function (n) {
        return { id: n.id, kind: n.kind, subtype: n.subtype, x: n.x, y: n.y, status: n.status, sourceId: n.sourceId, destinationId: n.destinationId,
          fields: Object.assign({}, n.fields) };
      });
    },
    zoom: function () { return st.zoom; },
    setZoom: setZoom,
    worldSize: worldSize,
    setPaletteSection: function (id, on) { var m = {}; m[id] = !!on; palette.setSections(m); },
    setPaletteSections: palette.setSections,
    restorePaletteSections: palette.restoreSections,
    ensurePaletteOpen: function () { palette.setCollapsed(false); },
    setPaletteCollapsed: palette.setCollapsed,
    isPaletteCollapsed: palette.isCollapsed
  };
})(window);
