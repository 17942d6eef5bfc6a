// Canvas designer of the Create page: a row of component cards (source,
// processing steps, destination) on a scrollable, zoomable canvas, with a
// palette, a context menu, a properties panel and stored card positions.
(function (root) {
  'use strict';

  var LAYOUT_KEY = 'mirelo-pd-canvas-layout-v1';
  var PALETTE_KEY = 'mirelo-pd-palette-sections-v2';
  var LEGACY_KEY = 'mirelo-create-ui';
  var CARD_W = 176, CARD_H = 192, GAP = 64, START_X = 48, START_Y = 80, GRID = 20, MIN_POS = 8;
  var ZOOM_MIN = 0.7, ZOOM_MAX = 1.5, ZOOM_STEP = 0.08, MENU_PAD = 8;

  var SOURCES = [
    ['upload', 'Upload', 'cloud_upload'], ['url', 'URL', 'link'], ['http', 'HTTP/API', 'api'], ['s3', 'S3', 'cloud'],
    ['azureblob', 'Azure Blob', 'cloud'], ['gdrive', 'Google Drive', 'add_to_drive'], ['featureserver', 'ArcGIS', 'layers'],
    ['postgis', 'PostGIS', 'storage'], ['sqlserver', 'SQL Server', 'storage', 'sqlserver'], ['mysql', 'MySQL / MariaDB', 'storage', 'mysql'],
    ['oracle', 'Oracle Spatial', 'storage', 'oracle'], ['duckdb', 'DuckDB', 'storage', 'duckdb'], ['bigquery', 'Google BigQuery', 'cloud', 'bigquery'],
    ['snowflake', 'Snowflake', 'ac_unit', 'snowflake'], ['geoserver', 'GeoServer', 'dns'], ['geonode', 'GeoNode', 'public'],
    ['ogcfeatures', 'OGC Features', 'travel_explore', '', 'Connect to OGC API Features and WFS services.'],
    ['stac', 'STAC', 'satellite', '', 'Discover a STAC asset and import it as a Quarvel dataset.'],
    ['ckan', 'CKAN', 'dataset', '', 'Discover a CKAN resource and import it as a Quarvel dataset.'],
    ['qfieldcloud', 'QFieldCloud', 'phone_iphone', 'never'], ['merginmaps', 'Mergin Maps', 'map', 'never'], ['hub', 'Hub', 'device_hub']
  ];
  var PROCESSING = [['transform', 'Transform', 'auto_fix_high'], ['python', 'Python', 'code'], ['convert', 'Convert', 'swap_horiz']];
  var DESTINATIONS = [
    ['download', 'Download', 'file_download', 'nosync'], ['postgis', 'PostGIS', 'storage'],
    ['sqlserver', 'SQL Server', 'storage', 'sqlserver'], ['mysql', 'MySQL / MariaDB', 'storage', 'mysql'],
    ['oracle', 'Oracle Spatial', 'storage', 'oracle'], ['duckdb', 'DuckDB', 'storage', 'duckdb_write'],
    ['bigquery', 'Google BigQuery', 'cloud', 'bigquery'], ['snowflake', 'Snowflake', 'ac_unit', 'snowflake'],
    ['s3', 'S3', 'cloud_upload'], ['azureblob', 'Azure Blob', 'cloud_upload'], ['gdrive', 'Google Drive', 'add_to_drive'],
    ['sftp', 'SFTP', 'folder'], ['hub', 'Hub', 'device_hub'], ['geoserver', 'GeoServer', 'dns'], ['geonode', 'GeoNode', 'public'],
    ['webhook', 'Webhook', 'send']
  ];
  var PROCESSING_LABEL = { transform: 'Transform', python: 'Python', convert: 'Convert', sync: 'Sync' };

  var st = {
    active: false, mode: 'create', kind: 'convert', nodes: [], selected: '', counter: 1, zoom: 1,
    result: null, formatTouched: false, busy: '', error: '', drag: null, pan: null, menu: null, bound: false
  };

  function $(id) { return document.getElementById(id); }
  function flow() { return root.MireloCreate; }
  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function caps() {
    var A = root.MireloApp;
    return (A && typeof A.capabilities === 'function' && A.capabilities()) || {};
  }

  // ---- Catalogue and structure rules ----

  function entry(kind, subtype) {
    var list = kind === 'source' ? SOURCES : kind === 'destination' ? DESTINATIONS : PROCESSING;
    for (var i = 0; i < list.length; i++) {
      if (kind === 'source' || kind === 'destination' ? list[i][0] === subtype : list[i][0] === kind) {
        var e = list[i];
        return { kind: kind, subtype: kind === 'source' || kind === 'destination' ? e[0] : '', label: e[1], icon: e[2], gate: e[3] || '', tooltip: e[4] || '' };
      }
    }
    if (kind === 'sync') return { kind: 'sync', subtype: '', label: 'Sync', icon: 'sync', gate: 'never' };
    return { kind: kind, subtype: subtype || '', label: subtype || kind, icon: 'extension', gate: '' };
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
    return { id: 'pdn' + st.counter, kind: kind, subtype: subtype || '', x: 0, y: 0, placeX: null, placeY: null, status: 'empty', filename: '' };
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
      if (present.subtype === (subtype || '')) { select(present.id); return present; }
      if (kind !== 'source' && kind !== 'destination') { select(present.id); return present; }
      if (!confirmReplace(entry(kind, present.subtype), entry(kind, subtype), kind)) return null;
      present.subtype = subtype;
      present.status = 'empty';
      present.filename = '';
      if (kind === 'source') {
        st.result = null;
        if (flow()) flow().clearWorkspace();
        st.kind = isProjectSource(subtype) ? 'sync' : (find('sync') ? 'sync' : 'convert');
      } else if (flow()) {
        flow().setDestinationType(subtype);
      }
      afterChange();
      select(present.id);
      return present;
    }
    var node = newNode(kind, subtype);
    if (place && typeof place.x === 'number') { node.placeX = clampPos(place.x); node.placeY = clampPos(place.y); }
    st.nodes.splice(insertIndex(kind), 0, node);
    if (kind === 'sync' || (kind === 'source' && isProjectSource(subtype))) st.kind = 'sync';
    if (kind === 'destination' && flow()) flow().setDestinationType(subtype);
    afterChange();
    select(node.id);
    if (kind === 'source' && subtype === 'upload' && flow() && !(place && place.noChooser)) flow().openFileChooser();
    return node;
  }

  function removeNode(idOrKind) {
    var node = byId(idOrKind) || find(idOrKind);
    if (!node) return;
    if (node.kind === 'source') { resetCreateDraft(); return; }
    st.nodes = st.nodes.filter(function (n) { return n !== node; });
    var F = flow();
    if (node.kind === 'convert') { st.formatTouched = false; if (F) F.clearConvertDraft(); }
    if (node.kind === 'destination' && F) F.clearDestinationDraft();
    if (node.kind === 'sync' && !find('sync')) st.kind = 'convert';
    if (st.selected === node.id) closeProperties();
    afterChange();
  }

  // ---- Layout and storage ----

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

  function writeLayout() {
    var v = readLayout();
    v.create = st.nodes.length ? { nodes: st.nodes.map(function (n) { return { kind: n.kind, subtype: n.subtype, x: n.x, y: n.y }; }) } : null;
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
        if (p.kind === 'destination' && flow()) flow().setDestinationType(n.subtype);
      }
    });
    if (!source()) st.nodes = [];
    applyStoredLayout(v.create);
  }

  function afterChange() { layout(); writeLayout(); render(); }

  // ---- Readiness and card texts ----

  function ready(n) {
    var F = flow();
    switch (n.kind) {
      case 'source': return n.status === 'ok';
      case 'transform': return true;
      case 'python': return false;
      case 'convert': return st.formatTouched && !!(F && F.outputFormat() !== undefined);
      case 'destination':
        if (n.subtype === 'download') return !!(F && F.downloadFilename());
        return false;
      default: return false;
    }
  }

  function statusOf(n) {
    if (n.status === 'running') return ['running', '', 'Running'];
    if (n.status === 'error') return ['error', '!', n.kind === 'python' ? 'Needs attention' : 'Error'];
    if (n.status === 'ok' || ready(n)) return ['ok', '✓', 'Configured'];
    return ['empty', '', 'Not configured'];
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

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
      return [e.label, 'Select a Source'];
    }
    if (n.kind === 'convert') {
      var fmt = F ? F.outputFormat() : '';
      var fe = fmt && root.MireloPipeline ? root.MireloPipeline.formatsFor(job && job.dataset_type === 'raster' ? 'raster' : 'vector').filter(function (f) { return f.id === fmt; })[0] : null;
      var name = st.formatTouched ? (fe ? fe.name || fe.id : (fmt || 'Keep source format')) : 'Choose format';
      return [name, (F && F.selectedCRS()) || 'Source CRS'];
    }
    if (n.kind === 'transform') return ['No operations', 'Output Fields'];
    if (n.kind === 'python') return ['Custom Python', 'script.py'];
    if (n.kind === 'destination') {
      if (n.subtype === 'download') {
        var file = F ? F.downloadFilename() : '';
        if (!file) return ['Download', 'Filename'];
        var dot = file.lastIndexOf('.');
        return dot > 0 ? [file.slice(0, dot), file.slice(dot + 1)] : [file, ''];
      }
      return [e.label, 'Select a destination'];
    }
    return [e.label, ''];
  }

  // ---- Rendering ----

  function renderPalette() {
    var host = $('designer-palette');
    if (!host) return;
    var groups = { sources: ['source', SOURCES], processing: ['processing', PROCESSING], destinations: ['destination', DESTINATIONS] };
    Object.keys(groups).forEach(function (key) {
      var sec = host.querySelector('.designer-palette-section[data-section="' + key + '"]');
      if (!sec) return;
      var kind = groups[key][0];
      var items = groups[key][1].map(function (row) {
        var k = kind === 'processing' ? row[0] : kind;
        var sub = kind === 'processing' ? '' : row[0];
        var e = entry(k, sub);
        if (e.gate === 'never' || (e.gate && e.gate !== 'nosync' && !gateOpen(e))) return '';
        if (e.gate === 'nosync' && !gateOpen(e)) return '';
        if (k === 'destination' && syncMode() && sub !== 'postgis') return '';
        var offer = st.nodes.length ? canOffer(k, sub) : k === 'source' && canOffer(k, sub);
        var present = k === 'source' ? (source() && source().subtype === sub) : k === 'destination' ? (find('destination') && find('destination').subtype === sub) : !!find(k);
        return '<button type="button" class="designer-palette-item' + (present ? ' is-present' : '') + '" draggable="' + (offer ? 'true' : 'false') + '"' +
          ' data-kind="' + k + '" data-subtype="' + sub + '"' + (offer ? '' : ' disabled') + (e.tooltip ? ' title="' + esc(e.tooltip) + '"' : '') + '>' +
          '<i class="material-icons" aria-hidden="true">' + esc(e.icon) + '</i><span>' + esc(e.label) + '</span></button>';
      }).join('');
      var list = sec.querySelector('.designer-palette-items');
      if (!list) {
        list = document.createElement('div');
        list.className = 'designer-palette-items';
        sec.appendChild(list);
      }
      list.innerHTML = items;
    });
    var hint = host.querySelector('.designer-palette-hint');
    if (!hint) {
      hint = document.createElement('p');
      hint.className = 'designer-palette-hint';
      hint.textContent = 'Drag a component onto the canvas.';
      host.querySelector('.designer-palette-body').insertBefore(hint, host.querySelector('.designer-palette-body').firstChild);
    }
  }

  function ensureCanvas() {
    var c = $('designer-canvas');
    if (!c || c.querySelector('.designer-world')) return c;
    c.innerHTML = '<div class="designer-toolbar"><div><h2 id="designer-title">Create</h2><p id="designer-subtitle"></p></div>' +
      '<div class="designer-actions"><button type="button" id="designer-clear" class="btn-flat">Clear canvas</button>' +
      '<button type="button" id="designer-preview" class="btn-flat">Preview</button>' +
      '<button type="button" id="designer-run" class="btn">Run</button></div></div>' +
      '<p id="designer-progress" class="designer-progress hide"></p>' +
      '<a id="designer-download" class="designer-download hide" href="#" download>Download</a>' +
      '<div id="designer-viewport" class="designer-viewport"><div id="designer-sizer" class="designer-sizer"><div id="designer-world" class="designer-world">' +
      '<svg id="designer-arrows" class="designer-arrows"></svg><div id="designer-cards"></div>' +
      '<div id="designer-empty" class="designer-empty"></div></div></div></div>' +
      '<aside id="designer-properties" class="designer-properties hide" aria-label="Properties"><header><h3 id="designer-properties-title"></h3>' +
      '<button type="button" id="designer-properties-close" class="btn-flat" aria-label="Close">×</button></header><div id="designer-properties-body"></div></aside>' +
      '<div id="designer-backdrop" class="designer-backdrop hide"></div>';
    return c;
  }

  function renderToolbar() {
    var sub = !st.nodes.length ? 'Start with a source from Components.' : (st.kind === 'sync' ? 'Sync requires saving as a Job.' : 'Run this conversion without saving. Save as Job is optional.');
    $('designer-subtitle').textContent = sub;
    $('designer-clear').classList.toggle('hide', !st.nodes.length);
    $('designer-run').classList.toggle('hide', st.kind === 'sync');
    var s = source();
    $('designer-run').disabled = !(s && ready(s)) || !!st.busy;
    var prog = $('designer-progress');
    prog.textContent = st.busy;
    prog.classList.toggle('hide', !st.busy);
    // The properties panel opens below the toolbar, which stays usable.
    $('designer-properties').style.top = $('designer-properties').parentNode.querySelector('.designer-toolbar').offsetHeight + 'px';
    var err = $('designer-error');
    if (err) { err.textContent = st.error; err.classList.toggle('hide', !st.error); }
    if (root.MireloSpatialPreview) root.MireloSpatialPreview.syncButtons();
  }

  function render() {
    if (!ensureCanvas()) return;
    layout();
    renderPalette();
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
      return '<div class="designer-card designer-card-' + n.kind + (st.selected === n.id ? ' is-selected' : '') + ' status-' + s[0] + '"' +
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
        return canOffer('source', r[0]);
      }).map(function (r) {
        return '<button type="button" class="btn-flat designer-empty-source" data-subtype="' + r[0] + '"><i class="material-icons" aria-hidden="true">' + r[2] + '</i>' + esc(r[1]) + '</button>';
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

  // ---- Properties ----

  function propertiesBody(n) {
    var body = $('designer-properties-body');
    var holder = $('create-panels');
    // Give back the flow's panels before mounting the next one.
    if (holder) Array.prototype.slice.call(body.querySelectorAll('.create-panel')).forEach(function (p) { holder.appendChild(p); p.classList.add('hide'); });
    body.innerHTML = '';
    var F = flow();
    if (!F) { body.textContent = 'Import is unavailable.'; return; }
    if (n.kind === 'source' && n.subtype === 'upload') {
      var job = F.getWorkspace();
      var intro = document.createElement('div');
      intro.className = 'designer-upload-intro';
      intro.innerHTML = job ? '<button type="button" class="btn-flat designer-choose-file">Replace file</button> <button type="button" class="btn-flat designer-remove-file">Remove file</button>'
        : '<p>Drop a file on the canvas or choose a file. Mirelo inspects it with the existing upload API.</p><button type="button" class="btn designer-choose-file">Choose file</button>';
      body.appendChild(intro);
      if (job) { var p = F.createPanel('inspect'); p.classList.remove('hide'); body.appendChild(p); if (root.MireloPreview) setTimeout(root.MireloPreview.updateSize, 0); }
      return;
    }
    if (n.kind === 'source') { body.innerHTML = '<p>Select saved source</p><p class="create-hint">This source kind is not available yet.</p>'; return; }
    if (n.kind === 'convert') { var c = F.createPanel('convert'); c.classList.remove('hide'); body.appendChild(c); return; }
    if (n.kind === 'destination') {
      F.setDestinationType(n.subtype);
      var d = F.createPanel('destination'); d.classList.remove('hide'); body.appendChild(d);
      return;
    }
    if (n.kind === 'python') { body.textContent = 'Python is unavailable.'; return; }
    if (n.kind === 'transform') { body.textContent = 'No transformations'; return; }
  }

  function select(id) {
    var n = byId(id);
    if (!n) return;
    st.selected = id;
    $('designer-properties-title').textContent = n.kind === 'source' || n.kind === 'destination' ? entry(n.kind, n.subtype).label : PROCESSING_LABEL[n.kind];
    $('designer-properties').classList.remove('hide');
    $('designer-backdrop').classList.toggle('hide', root.innerWidth > 1100);
    propertiesBody(n);
    render();
  }

  function closeProperties() {
    st.selected = '';
    var body = $('designer-properties-body');
    var holder = $('create-panels');
    if (body && holder) Array.prototype.slice.call(body.querySelectorAll('.create-panel')).forEach(function (p) { holder.appendChild(p); p.classList.add('hide'); });
    if ($('designer-properties')) $('designer-properties').classList.add('hide');
    if ($('designer-backdrop')) $('designer-backdrop').classList.add('hide');
    render();
  }

  // ---- Pointer, wheel, drop and context menu ----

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
    var groups = [['Sources', 'source', SOURCES], ['Transform', 'processing', PROCESSING], ['Destinations', 'destination', DESTINATIONS]];
    menu.innerHTML = groups.map(function (g) {
      var items = g[2].map(function (row) {
        var k = g[1] === 'processing' ? row[0] : g[1];
        var sub = g[1] === 'processing' ? '' : row[0];
        var e = entry(k, sub);
        if (e.gate === 'never' || !gateOpen(e)) return '';
        if (k === 'destination' && syncMode() && sub !== 'postgis') return '';
        var ok = canOffer(k, sub);
        return '<button type="button" role="menuitem" class="designer-menu-item" data-kind="' + k + '" data-subtype="' + sub + '"' + (ok ? '' : ' disabled') + '>' + esc(e.label) + '</button>';
      }).join('');
      return '<div class="designer-menu-group"><button type="button" class="designer-menu-group-label" role="menuitem">' + g[0] + '</button><div class="designer-menu-sub hide">' + items + '</div></div>';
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
        select(d.node.id);
      }
      return;
    }
    if (st.pan) {
      var p = st.pan;
      st.pan = null;
      if (!p.moved && !ev.target.closest('.designer-empty') && st.selected) closeProperties();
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
    $('designer-properties-close').addEventListener('click', closeProperties);
    $('designer-backdrop').addEventListener('click', closeProperties);
    $('designer-clear').addEventListener('click', function () {
      if (root.confirm('Clear canvas?\n\nThis will remove the current source, processing steps, destination, and unsaved settings.')) resetCreateDraft();
    });
    $('designer-preview').addEventListener('click', function () { if (root.MireloSpatialPreview) root.MireloSpatialPreview.open(); });
    $('designer-run').addEventListener('click', run);
    var palette = $('designer-palette');
    palette.addEventListener('click', function (ev) {
      var h = ev.target.closest('.designer-palette-section > h3');
      if (h) {
        var sec = h.parentNode;
        var m = readSections();
        m[sec.getAttribute('data-section')] = sec.classList.contains('is-collapsed');
        setPaletteSections(m);
        return;
      }
      var item = ev.target.closest('.designer-palette-item');
      if (item && !item.disabled) addComponent(item.getAttribute('data-kind'), item.getAttribute('data-subtype'));
    });
    palette.addEventListener('dragstart', function (ev) {
      var item = ev.target.closest('.designer-palette-item');
      if (!item || item.disabled) return;
      ev.dataTransfer.setData('text/mirelo-node', JSON.stringify({ kind: item.getAttribute('data-kind'), subtype: item.getAttribute('data-subtype') }));
    });
    document.addEventListener('keydown', function (ev) {
      if (!st.active) return;
      if (ev.key === 'Escape') {
        if (st.menu) { closeMenu(); return; }
        if (st.selected) closeProperties();
        return;
      }
      if ((ev.key === 'Delete' || ev.key === 'Backspace') && st.selected) {
        var t = ev.target;
        if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
        removeNode(st.selected);
      }
    });
    document.addEventListener('change', function (ev) {
      if (!st.active || !ev.target.closest('#create-panels, #designer-properties')) return;
      render();
    });
    restorePaletteSections();
  }

  // ---- Palette sections ----

  function readSections() {
    var v = null;
    try { v = JSON.parse(root.sessionStorage.getItem(PALETTE_KEY)); } catch (e) { v = null; }
    var d = { sources: true, processing: false, destinations: false };
    if (v && typeof v === 'object') Object.keys(d).forEach(function (k) { if (typeof v[k] === 'boolean') d[k] = v[k]; });
    return d;
  }

  function setPaletteSections(m, opts) {
    document.querySelectorAll('.designer-palette-section[data-section]').forEach(function (el) {
      var k = el.getAttribute('data-section');
      if (k in m) el.classList.toggle('is-collapsed', !m[k]);
    });
    if (!opts || opts.persist !== false) {
      var cur = readSections();
      Object.keys(m).forEach(function (k) { cur[k] = !!m[k]; });
      try { root.sessionStorage.setItem(PALETTE_KEY, JSON.stringify(cur)); } catch (e) { /* ignored */ }
    }
  }

  function restorePaletteSections() { setPaletteSections(readSections(), { persist: false }); }

  function setPaletteCollapsed(flag) {
    var p = $('designer-palette');
    if (p) p.classList.toggle('is-collapsed', !!flag);
  }

  // ---- Runs ----

  function setBusy(text) { st.busy = text || ''; if ($('designer-progress')) renderToolbar(); }
  function showError(text) { st.error = (text && text.message) || text || ''; if ($('designer-progress')) renderToolbar(); }

  function run() {
    var F = flow();
    if (!F) { showError('Convert is unavailable.'); return Promise.resolve(); }
    var conv = find('convert'), dest = find('destination');
    showError('');
    setBusy('Converting…');
    $('designer-download').classList.add('hide');
    if (conv) conv.status = 'running';
    render();
    return F.convert({ fromDesigner: true }).then(function (job) {
      if (dest && dest.subtype !== 'download') {
        setBusy('Delivering…');
        dest.status = 'running';
        return F.deliver(dest.subtype).then(function () { dest.status = 'ok'; return job; });
      }
      return job;
    }).then(function (job) {
      onConvertComplete(job);
    }).catch(function (e) {
      if (conv && conv.status === 'running') conv.status = 'error';
      if (dest && dest.status === 'running') dest.status = 'error';
      showError((e && e.message) || 'The conversion failed.');
    }).then(function () { setBusy(''); render(); });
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
    if (!st.active || !job) return;
    var s = source();
    if (!s) s = addComponent('source', 'upload', { noChooser: true });
    s.status = 'ok';
    if (st.selected === s.id) propertiesBody(s); else select(s.id);
    render();
  }

  // ---- Page life ----

  function resetState() {
    st.mode = 'create'; st.kind = 'convert'; st.nodes = []; st.counter = 1; st.selected = ''; st.zoom = 1;
    st.result = null; st.formatTouched = false; st.busy = ''; st.error = '';
  }

  function resetCreateDraft(opts) {
    resetState();
    closeMenu();
    if (!(opts && opts.fromFlow) && flow()) flow().resetCreateDraft();
    var v = readLayout();
    v.create = null;
    try { root.localStorage.setItem(LAYOUT_KEY, JSON.stringify(v)); } catch (e) { /* ignored */ }
    if ($('designer-download')) $('designer-download').classList.add('hide');
    closeProperties();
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

  function hide() { st.active = false; closeMenu(); st.drag = null; st.pan = null; }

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
    openCreate: show,
    onInspect: onInspect,
    onWorkspaceChange: function () { render(); },
    onConvertComplete: onConvertComplete,
    onFormatChosen: function () { st.formatTouched = true; render(); },
    refresh: function () { if (st.active) render(); },
    setBusy: setBusy,
    showError: showError,
    canAdd: canAdd,
    hasKind: function (k) { return !!find(k); },
    pipelineStages: function () { return { transform: !!find('transform'), convert: !!find('convert'), python: !!find('python') }; },
    isSyncDestinationMode: function () { return !!find('sync'); },
    addComponent: addComponent,
    removeCanvasComponent: removeNode,
    nodes: function () { return st.nodes.map(function (n) { return { id: n.id, kind: n.kind, subtype: n.subtype, x: n.x, y: n.y, status: n.status }; }); },
    zoom: function () { return st.zoom; },
    setZoom: setZoom,
    worldSize: worldSize,
    setPaletteSection: function (id, on) { var m = {}; m[id] = !!on; setPaletteSections(m); },
    setPaletteSections: setPaletteSections,
    restorePaletteSections: restorePaletteSections,
    ensurePaletteOpen: function () { setPaletteCollapsed(false); },
    setPaletteCollapsed: setPaletteCollapsed,
    isPaletteCollapsed: function () { var p = $('designer-palette'); return !!(p && p.classList.contains('is-collapsed')); }
  };
})(window);
