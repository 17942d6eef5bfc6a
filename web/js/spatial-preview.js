// Preview dialog: the current dataset, the result of the planned
// transformations, or a SQL preview, on a map or as a sample table.
//
// It opens when the canvas or the inspection panel asks on the hub of
// MireloCore ("preview:open") and closes when the Create flow empties its
// workspace. Only the answer to the latest request is used (a request
// counter); closing the dialog drops pending answers, the SQL preview and
// the map. A CRS the
// user assigns to a layer without one is kept on the workspace object of the
// Create flow as its `preview_crs`, which the flow carries across conversions.
(function (root) {
  'use strict';

  var RASTER_DATA_TEXT = 'Data preview is available for vector and tabular datasets.';
  var MAP_FAILED = 'The map preview could not be generated.';

  var st = {
    open: false, seq: 0, map: null, answer: null, view: 'result', pane: 'map', layer: '',
    assignedCRS: '', kind: 'dataset', sql: null, shownView: '', bound: false
  };

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;
  function flow() { return root.MireloCreate || null; }
  function job() { var f = flow(); return f && typeof f.getWorkspace === 'function' ? f.getWorkspace() : null; }
  function P() { return root.MireloPipeline; }
  function isRaster(j) { return !!j && j.dataset_type === 'raster'; }
  function num(n) { return Number(n || 0).toLocaleString(); }

  // A collaborator operation of the Create flow, wherever it is published.
  function flowFn(name) {
    var f = flow();
    if (f && typeof f[name] === 'function') return f[name];
    var a = root.MireloApp;
    if (a && typeof a[name] === 'function') return a[name];
    return null;
  }

  // A layer (or a SQL answer) has geometry by the Create flow's one rule.
  function hasGeometry(l) { return !!flow() && flow().layerHasGeometry(l); }

  function layers() { var j = job(); return (j && Array.isArray(j.layers)) ? j.layers : []; }
  function currentLayer() {
    var ls = layers();
    for (var i = 0; i < ls.length; i++) if (ls[i].name === st.layer) return ls[i];
    return ls[0] || null;
  }
  function firstGeometryLayer() { return layers().filter(hasGeometry)[0] || null; }
  function sqlMode() { return st.open && st.kind === 'sql' && !!st.sql; }

  function previewProblem() {
    var j = job();
    if (!j) return 'Import a dataset first.';
    if (!isRaster(j) && !layers().length) return 'Inspect the dataset before requesting a preview.';
    return '';
  }

  function mapUnavailable() {
    if (sqlMode()) return hasGeometry(st.sql) ? '' : 'No geometry';
    var p = previewProblem();
    if (p) return p;
    if (!isRaster(job()) && !firstGeometryLayer()) return 'No geometry';
    return '';
  }

  function sqlHasMapGeoJSON(ans) {
    var sp = ans && ans.spatial;
    return !!(sp && ((sp.result && sp.result.geojson) || (sp.original && sp.original.geojson)));
  }

  function crsRequired() {
    if (sqlMode()) return !st.sql.crs && !st.assignedCRS && !sqlHasMapGeoJSON(st.sql);
    var j = job();
    if (!j || isRaster(j)) return false;
    var l = firstGeometryLayer();
    if (!l) return false;
    return !l.crs && !l.epsg && !j.crs && !j.epsg && !st.assignedCRS;
  }

  function canPreview() { return !previewProblem(); }

  function syncButtons() {
    var p = previewProblem();
    ['designer-preview', 'inspect-spatial-preview'].forEach(function (id) {
      var b = $(id);
      if (!b) return;
      b.disabled = !!p;
      b.title = p;
    });
  }

  function ensureDialog() {
    if ($('spatial-preview')) return;
    var el = document.createElement('div');
    el.id = 'spatial-preview';
    el.className = 'spatial-preview hide';
    el.innerHTML =
      '<div class="spatial-preview-card" role="dialog" aria-modal="true" aria-label="Preview">' +
      '<header class="spatial-preview-head"><h3>Preview</h3>' +
      '<div class="spatial-preview-switch" role="group" aria-label="Pane">' +
      '<button type="button" id="spatial-preview-pane-data" class="btn-flat btn-small">Data</button>' +
      '<button type="button" id="spatial-preview-pane-map" class="btn-flat btn-small">Map</button></div>' +
      '<div id="spatial-preview-views" class="spatial-preview-switch hide" role="group" aria-label="View">' +
      '<button type="button" id="spatial-preview-view-original" class="btn-flat btn-small">Original</button>' +
      '<button type="button" id="spatial-preview-view-result" class="btn-flat btn-small">Result</button></div>' +
      '<label id="spatial-preview-layer-wrap" class="spatial-preview-layer hide">Layer ' +
      '<select id="spatial-preview-layer" class="browser-default" aria-label="Layer"></select></label>' +
      '<button type="button" id="spatial-preview-fit" class="btn-flat btn-small">Fit to data</button>' +
      '<button type="button" id="spatial-preview-close" class="btn-flat btn-small" aria-label="Close">×</button></header>' +
      '<p id="spatial-preview-count" class="spatial-preview-count"></p>' +
      '<p id="spatial-preview-status" class="spatial-preview-status" role="status"></p>' +
      '<div id="spatial-preview-map-pane" class="spatial-preview-pane">' +
      '<div id="spatial-preview-crs" class="spatial-preview-crs hide"><strong>CRS required for map preview</strong>' +
      '<p id="spatial-preview-crs-text"></p>' +
      '<select id="spatial-preview-crs-select" class="browser-default" aria-label="Select CRS"></select>' +
      '<input id="spatial-preview-crs-custom" class="browser-default hide" placeholder="EPSG:32618" aria-label="EPSG code">' +
      '<button type="button" id="spatial-preview-crs-apply" class="btn btn-small">Select CRS</button>' +
      '<p id="spatial-preview-crs-error" class="spatial-preview-crs-error"></p></div>' +
      '<p id="spatial-preview-message" class="spatial-preview-message hide"></p>' +
      '<div id="spatial-preview-map" class="spatial-preview-map"></div>' +
      '<aside id="spatial-preview-feature" class="spatial-preview-feature hide" aria-label="Feature">' +
      '<header><span id="spatial-preview-feature-view" class="spatial-preview-feature-view"></span>' +
      '<strong id="spatial-preview-feature-title"></strong>' +
      '<button type="button" id="spatial-preview-feature-close" class="btn-flat btn-small">Close</button></header>' +
      '<dl id="spatial-preview-feature-attrs"></dl></aside></div>' +
      '<div id="spatial-preview-data-pane" class="spatial-preview-pane hide"><div id="spatial-preview-data"></div></div>' +
      '</div>';
    document.body.appendChild(el);
    el.addEventListener('click', function (ev) { if (ev.target === el) close(); });
    $('spatial-preview-close').addEventListener('click', close);
    $('spatial-preview-fit').addEventListener('click', function () { if (st.map) st.map.fit({ duration: 250 }); });
    $('spatial-preview-layer').addEventListener('change', function (ev) {
      st.layer = ev.target.value;
      st.answer = null;
      loadPane();
    });
    $('spatial-preview-pane-map').addEventListener('click', function () { choosePane('map'); });
    $('spatial-preview-pane-data').addEventListener('click', function () { choosePane('data'); });
    $('spatial-preview-view-original').addEventListener('click', function () { chooseView('original'); });
    $('spatial-preview-view-result').addEventListener('click', function () { chooseView('result'); });
    $('spatial-preview-feature-close').addEventListener('click', closeFeature);
    $('spatial-preview-crs-apply').addEventListener('click', applyCRS);
    if (P() && P().bindCRS) P().bindCRS($('spatial-preview-crs-select'), $('spatial-preview-crs-custom'));
    // Keys pressed while the dialog is open are the dialog's: caught before
    // the canvas's own shortcuts (Escape, Delete) can act behind the card.
    document.addEventListener('keydown', function (ev) {
      if (!st.open) return;
      if (ev.key === 'Delete' || ev.key === 'Backspace') { ev.stopPropagation(); return; }
      if (ev.key !== 'Escape') return;
      ev.preventDefault();
      ev.stopPropagation();
      if (!$('spatial-preview-feature').classList.contains('hide')) closeFeature();
      else close();
    }, true);
  }

  function status(text) { $('spatial-preview-status').textContent = text || ''; }
  function countLine(text) { $('spatial-preview-count').textContent = text || ''; }

  // A message in the map area (failures and unavailable maps); empty hides it.
  function mapMessage(text) {
    var m = $('spatial-preview-message');
    m.textContent = text || '';
    m.classList.toggle('hide', !text);
  }

  function open(options) {
    var o = options || {};
    var sql = o.sqlPreview || null;
    if (!sql) {
      var p = previewProblem();
      if (p) { core.toast(p); return; }
    }
    ensureDialog();
    if (st.open) closeMap();
    st.seq++;
    st.kind = sql ? 'sql' : 'dataset';
    st.sql = sql;
    st.answer = null;
    st.view = 'result';
    var j = job();
    st.assignedCRS = (j && j.preview_crs) || '';
    var ls = layers();
    st.layer = ls.length ? ls[0].name : '';
    var sel = $('spatial-preview-layer');
    sel.innerHTML = ls.map(function (l) { return '<option>' + esc(l.name) + '</option>'; }).join('');
    sel.value = st.layer;
    $('spatial-preview-layer-wrap').classList.toggle('hide', !!sql || ls.length < 2);
    $('spatial-preview-views').classList.add('hide');
    countLine('');
    status('');
    mapMessage('');
    $('spatial-preview-crs').classList.add('hide');
    $('spatial-preview-data').innerHTML = '';
    hideFeature();
    var geom = sql ? hasGeometry(sql) : (isRaster(j) || !!firstGeometryLayer());
    st.open = true;
    st.pane = geom && !mapUnavailable() ? 'map' : 'data';
    if (isRaster(j) && !sql) st.pane = 'map';
    $('spatial-preview').classList.remove('hide');
    st.map = root.MireloPreviewMap.create({ mapId: 'spatial-preview-map', selectable: true, onSelect: onSelect });
    renderPaneButtons();
    var seq = st.seq;
    setTimeout(function () {
      if (!st.open || seq !== st.seq) return;
      if (st.map) st.map.updateSize();
      loadPane();
    }, 40);
  }

  function closeMap() {
    if (st.map) st.map.destroy();
    st.map = null;
  }

  function close() {
    st.seq++;
    st.open = false;
    st.sql = null;
    st.answer = null;
    st.kind = 'dataset';
    closeMap();
    if ($('spatial-preview')) {
      hideFeature();
      $('spatial-preview').classList.add('hide');
    }
  }

  function reload() { if (st.open) loadPane(); }

  function renderPaneButtons() {
    var raster = !sqlMode() && isRaster(job());
    if (raster) st.pane = 'map';
    var mapBtn = $('spatial-preview-pane-map'), dataBtn = $('spatial-preview-pane-data');
    var why = mapUnavailable();
    mapBtn.disabled = !!why;
    mapBtn.title = why;
    dataBtn.classList.toggle('hide', raster);
    dataBtn.disabled = raster;
    dataBtn.title = raster ? RASTER_DATA_TEXT : '';
    mapBtn.classList.toggle('is-active', st.pane === 'map');
    dataBtn.classList.toggle('is-active', st.pane === 'data');
    mapBtn.setAttribute('aria-pressed', st.pane === 'map' ? 'true' : 'false');
    dataBtn.setAttribute('aria-pressed', st.pane === 'data' ? 'true' : 'false');
    $('spatial-preview-map-pane').classList.toggle('hide', st.pane !== 'map');
    $('spatial-preview-data-pane').classList.toggle('hide', st.pane !== 'data');
    $('spatial-preview-fit').classList.toggle('hide', st.pane !== 'map');
  }

  function choosePane(pane) {
    if (!st.open) return;
    if (pane === 'map' && mapUnavailable()) return;
    if (pane === 'data' && !sqlMode() && isRaster(job())) return;
    st.pane = pane;
    renderPaneButtons();
    if (pane === 'map') {
      var seq = st.seq;
      setTimeout(function () {
        if (!st.open || seq !== st.seq || st.pane !== 'map') return;
        if (st.map) st.map.updateSize();
        loadPane();
      }, 20);
    } else {
      loadPane();
    }
  }

  function chooseView(view) {
    st.view = view === 'original' ? 'original' : 'result';
    if (st.answer) showVectorAnswer(st.answer);
  }

  function loadPane() {
    if (!st.open) return;
    renderPaneButtons();
    hideFeature();
    if (st.pane === 'data') loadData(); else loadMap();
  }

  function loadMap() {
    $('spatial-preview-crs').classList.add('hide');
    mapMessage('');
    countLine('');
    var why = mapUnavailable();
    if (why) { st.seq++; status(why); mapMessage(why); return; }
    if (crsRequired()) { showCRSForm(sqlMode() ? st.sql.geometry_type : (firstGeometryLayer() || {}).geometry_type); return; }
    if (sqlMode()) { showSQLMap(); return; }
    if (isRaster(job())) loadRaster(); else loadVector();
  }

  function plannedBody() {
    var sqlAuthoring = (flowFn('getAuthoringMode') || function () { return ''; })() === 'sql';
    var body = { operations: [] };
    if (!sqlAuthoring) {
      var getOps = flowFn('getOperations');
      var ops = getOps ? getOps() : [];
      body.operations = (Array.isArray(ops) ? ops : []).filter(function (op) { return op && op.type !== 'keep_columns'; });
    }
    var selected = flowFn('selectedLayers');
    body.layers = st.layer ? [st.layer] : (selected ? selected() : []);
    if (!sqlAuthoring) {
      var keepFn = flowFn('selectedKeepColumns');
      var keep = keepFn ? keepFn() : null;
      if (Array.isArray(keep) && keep.length) body.keep_columns = keep;
    }
    if (st.assignedCRS) body.assign_crs = st.assignedCRS;
    return body;
  }

  function loadVector() {
    var f = flow();
    if (!f || typeof f.fetchSpatialPreview !== 'function') { st.seq++; status('Preview is unavailable.'); return; }
    var seq = ++st.seq;
    status('Loading preview…');
    f.fetchSpatialPreview(plannedBody()).then(function (ans) {
      if (!st.open || seq !== st.seq) return;
      st.answer = ans || {};
      showVectorAnswer(st.answer);
    }).catch(function (e) {
      if (!st.open || seq !== st.seq) return;
      if (e && e.code === 'unknown_crs') { showCRSForm((currentLayer() || {}).geometry_type); return; }
      mapFailed((e && e.message) || MAP_FAILED);
    });
  }

  function mapFailed(text) {
    if (st.map) st.map.showGeoJSON(null, 'vector');
    countLine('');
    status(text);
    mapMessage(text);
  }

  function featureTotal(geojson) {
    if (!geojson) return 0;
    var g = geojson;
    if (typeof g === 'string') { try { g = JSON.parse(g); } catch (e) { return 0; } }
    if (g && Array.isArray(g.features)) return g.features.length;
    return g && g.type ? 1 : 0;
  }

  function featureCountText(view) {
    var shown = view.preview_feature_count != null ? view.preview_feature_count : featureTotal(view.geojson);
    var total = view.feature_count != null ? view.feature_count : shown;
    if (view.truncated) return 'Showing ' + num(shown) + ' of ' + num(total) + ' features';
    return num(shown) + (shown === 1 ? ' feature' : ' features');
  }

  // Draws one view of a spatial preview answer: the result unless the user
  // chose the original (or there is no result).
  function showVectorAnswer(ans) {
    var sql = sqlMode();
    var hasResult = !!ans.result;
    $('spatial-preview-views').classList.toggle('hide', sql || !hasResult);
    var useResult = hasResult && (sql || st.view !== 'original');
    var view = (useResult ? ans.result : ans.original) || {};
    st.shownView = useResult ? 'result' : 'original';
    ['original', 'result'].forEach(function (v) {
      var b = $('spatial-preview-view-' + v);
      b.classList.toggle('is-active', st.shownView === v);
      b.setAttribute('aria-pressed', st.shownView === v ? 'true' : 'false');
    });
    hideFeature();
    mapMessage('');
    if (st.map) { st.map.updateSize(); st.map.showGeoJSON(view.geojson || null, 'vector'); }
    var text = featureCountText(view);
    countLine(text);
    var shown = view.preview_feature_count != null ? view.preview_feature_count : featureTotal(view.geojson);
    if (!shown) {
      status(sql ? 'No features in this SQL preview.' :
        (st.shownView === 'result' ? 'No features remain after the current transformations.' : 'No features to display.'));
    } else {
      status(view.truncated ? text : '');
    }
  }

  function showSQLMap() {
    st.seq++;
    $('spatial-preview-views').classList.add('hide');
    var sp = st.sql.spatial;
    if (!sp) { mapFailed('Map preview is unavailable for this result.'); return; }
    st.answer = sp;
    showVectorAnswer(sp);
  }

  function rasterCountLine(j, ans) {
    var parts = [];
    if (j.width != null && j.height != null) parts.push(num(j.width) + ' × ' + num(j.height));
    var n = j.band_count != null ? j.band_count : (Array.isArray(j.bands) ? j.bands.length : null);
    if (n != null) parts.push(num(n) + (n === 1 ? ' band' : ' bands'));
    var crs = j.crs || (ans && ans.crs) || (j.epsg ? 'EPSG:' + j.epsg : '');
    if (crs) parts.push(crs);
    return parts.join(' · ');
  }

  function rasterProcessingOn() {
    var a = root.MireloApp;
    return !!(a && typeof a.rasterProcessingEnabled === 'function' && a.rasterProcessingEnabled());
  }

  function loadRaster() {
    var f = flow();
    if (!f || typeof f.fetchDatasetPreview !== 'function') { st.seq++; status('Preview is unavailable.'); return; }
    var seq = ++st.seq;
    var j = job();
    $('spatial-preview-views').classList.add('hide');
    status('Loading preview…');
    f.fetchDatasetPreview({}).then(function (ans) {
      if (!st.open || seq !== st.seq) return;
      ans = ans || {};
      st.answer = null;
      if (st.map) { st.map.updateSize(); st.map.showGeoJSON(ans.geojson || null, ans.kind || 'raster'); }
      countLine(rasterCountLine(j, ans));
      if (!rasterProcessingOn()) { status(ans.warning || 'Showing raster extent.'); return; }
      status('Loading raster imagery…');
      var token = j.raster_preview_token;
      var url = '/api/v1/jobs/' + encodeURIComponent(j.id) + '/raster-preview' + (token ? '?v=' + encodeURIComponent(token) : '');
      if (!st.map) return;
      st.map.setRasterWMS({
        url: url,
        onLoad: function () {
          if (!st.open || seq !== st.seq) return;
          st.map.setRasterExtentMode('outline');
          status('Showing raster imagery.');
        },
        onError: function () {
          if (!st.open || seq !== st.seq) return;
          st.map.setRasterExtentMode('fill');
          status('Raster visual preview is currently unavailable.');
        }
      });
    }).catch(function (e) {
      if (!st.open || seq !== st.seq) return;
      mapFailed((e && e.message) || MAP_FAILED);
    });
  }

  function showCRSForm(geometryType) {
    st.seq++;
    if (st.map) st.map.showGeoJSON(null, 'vector');
    $('spatial-preview-views').classList.add('hide');
    countLine('');
    mapMessage('');
    var t = String(geometryType || '').replace(/\s+/g, '').toUpperCase() || 'geometry';
    $('spatial-preview-crs-text').textContent = 'Quarvel found ' + t + ' geometry, but its coordinate reference system is unknown.';
    if (P() && P().fillTargetCRSSelect) {
      P().bindCRS($('spatial-preview-crs-select'), $('spatial-preview-crs-custom'));
      P().fillTargetCRSSelect($('spatial-preview-crs-select'), '', { customInput: $('spatial-preview-crs-custom') });
      $('spatial-preview-crs-custom').value = '';
    }
    $('spatial-preview-crs-error').textContent = '';
    $('spatial-preview-crs').classList.remove('hide');
    status('CRS required for map preview');
  }

  function applyCRS() {
    var crs = P() ? P().selectedCRS($('spatial-preview-crs-select'), $('spatial-preview-crs-custom')) : '';
    crs = String(crs || '').trim();
    if (!crs) {
      $('spatial-preview-crs-error').textContent = 'Select a CRS for this layer.';
      status('Select a CRS for this layer.');
      return;
    }
    st.assignedCRS = crs;
    var j = job();
    if (j) j.preview_crs = crs;
    $('spatial-preview-crs').classList.add('hide');
    if (sqlMode()) { askSQLAgain(); return; }
    loadPane();
  }

  function askSQLAgain() {
    var f = flow();
    if (!f || typeof f.fetchSQLPreview !== 'function') { st.seq++; status('Preview is unavailable.'); return; }
    var seq = ++st.seq;
    status('Loading preview…');
    f.fetchSQLPreview({ sql: st.sql.sql, assign_crs: st.assignedCRS }).then(function (ans) {
      if (!st.open || seq !== st.seq) return;
      st.sql = ans || {};
      loadPane();
    }).catch(function (e) {
      if (!st.open || seq !== st.seq) return;
      mapFailed((e && e.message) || 'The SQL query could not be previewed.');
    });
  }

  function rowCountText(data) {
    var rows = Array.isArray(data.rows) ? data.rows.length : 0;
    var shown = data.preview_row_count != null ? data.preview_row_count : rows;
    var total = data.row_count != null ? data.row_count : shown;
    if (data.truncated) return 'Showing ' + num(shown) + ' of ' + num(total) + ' rows';
    return num(shown) + (shown === 1 ? ' row' : ' rows');
  }

  function renderData(data, emptyText, withMap) {
    root.MireloDataPreview.render($('spatial-preview-data'), data, {
      emptyText: emptyText,
      onViewMap: withMap ? function () { choosePane('map'); } : null
    });
    countLine(data && Array.isArray(data.rows) ? rowCountText(data) : '');
  }

  function loadData() {
    countLine('');
    $('spatial-preview-views').classList.add('hide');
    if (sqlMode()) {
      st.seq++;
      status('');
      renderData(st.sql.data || null, 'No rows in this SQL preview.', hasGeometry(st.sql));
      return;
    }
    var out = $('spatial-preview-data');
    if (isRaster(job())) { st.seq++; out.textContent = RASTER_DATA_TEXT; status(RASTER_DATA_TEXT); return; }
    var f = flow();
    if (!f || typeof f.fetchDataPreview !== 'function') {
      st.seq++;
      out.textContent = 'Data preview is unavailable.';
      status('Data preview is unavailable.');
      return;
    }
    var seq = ++st.seq;
    var l = currentLayer();
    status('Loading preview…');
    f.fetchDataPreview({ layer: st.layer }).then(function (data) {
      if (!st.open || seq !== st.seq) return;
      status('');
      renderData(data, '', !mapUnavailable() && (hasGeometry(data) || hasGeometry(l)));
    }).catch(function (e) {
      if (!st.open || seq !== st.seq) return;
      var text = (e && e.message) || 'The data preview could not be generated.';
      out.textContent = text;
      status(text);
    });
  }

  var ISO_DATE_TIME = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(:\d{2})?/;

  function formatValue(v) {
    if (v === null || v === undefined || v === '') return '—';
    if (typeof v === 'boolean') return v ? 'true' : 'false';
    if (typeof v === 'number') {
      if (!isFinite(v)) return String(v);
      return Number.isInteger(v) ? v.toLocaleString() : v.toLocaleString(undefined, { maximumFractionDigits: 8 });
    }
    if (v instanceof Date) {
      return isNaN(v.getTime()) ? String(v) : v.toISOString().slice(0, 19).replace('T', ' ');
    }
    var s = String(v);
    if (/^\d{4}-\d{2}-\d{2}$/.test(s)) return s;
    var m = ISO_DATE_TIME.exec(s);
    if (m) return m[1] + ' ' + m[2] + (m[3] || ':00');
    return s;
  }

  function onSelect(sel) {
    if (!st.open) return;
    if (!sel || st.pane !== 'map' || (!sqlMode() && isRaster(job()))) { hideFeature(); return; }
    var props = sel.properties || {};
    var keys = Object.keys(props).filter(function (k) {
      var v = props[k];
      return !(v !== null && typeof v === 'object' && !(v instanceof Date));
    });
    $('spatial-preview-feature-view').textContent = st.shownView === 'original' ? 'Original' : 'Result';
    $('spatial-preview-feature-title').textContent = sel.id != null && sel.id !== '' ? 'Feature ' + sel.id : 'Feature';
    $('spatial-preview-feature-attrs').innerHTML = keys.length ? keys.map(function (k) {
      return '<div class="spatial-preview-attr"><dt>' + esc(k) + '</dt><dd>' + esc(formatValue(props[k])) + '</dd></div>';
    }).join('') : '<p class="spatial-preview-empty">No attributes on this feature.</p>';
    $('spatial-preview-feature').classList.remove('hide');
  }

  function hideFeature() {
    var el = $('spatial-preview-feature');
    if (el) el.classList.add('hide');
  }

  function closeFeature() {
    hideFeature();
    if (st.map) st.map.clearSelection();
  }

  core.on('preview:open', function () { open(); });
  core.on('workspace:cleared', close);
  core.on('workspace:inspected', syncButtons);
  core.on('canvas:rendered', syncButtons);

  root.MireloSpatialPreview = {
    open: open,
    close: close,
    reload: reload,
    canPreview: canPreview,
    previewProblem: previewProblem,
    mapUnavailable: mapUnavailable,
    crsRequired: crsRequired,
    syncButtons: syncButtons,
    formatValue: formatValue,
    isOpen: function () { return st.open; }
  };
})(window);
