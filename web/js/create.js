// Create flow: the one conversion job being worked on, from upload and
// inspection through previews and conversion to download or delivery.
//
// The flow owns the workspace (the current job and its output choices). The
// canvas and the preview dialog drive it through MireloCreate and hear of
// its changes on the hub of MireloCore:
//   workspace:busy (text)       a request is running ('' when it ends)
//   workspace:error (text)      the last request failed ('' clears it)
//   workspace:inspected (job)   a new inspection is in the workspace
//   workspace:changed           an output choice or its lists changed
//   workspace:format-chosen     the user picked an output format
//   workspace:cleared           the workspace was emptied
//   workspace:reset             the flow started over; the canvas follows
//   preview:open                the user asked for the preview dialog
(function (root) {
  'use strict';

  var WRITE = ['write_mode', 'Write mode', 'create', ['create', 'replace', 'append']];
  var OVERWRITE = ['write_mode', 'Write mode', 'create', ['create', 'overwrite']];
  // Manual connection settings per kind: [key, label, default, choices or type].
  var MANUAL = {
    postgis: [['host', 'Host', ''], ['port', 'Port', '5432'], ['database', 'Database', ''], ['username', 'Username', ''],
      ['password', 'Password', '', 'password'], ['ssl_mode', 'SSL mode', 'prefer', ['prefer', 'disable', 'allow', 'require', 'verify-ca', 'verify-full']],
      ['schema', 'Schema', 'public'], ['table', 'Table', ''], WRITE],
    sqlserver: [['host', 'Host', ''], ['port', 'Port', '1433'], ['database', 'Database', ''], ['username', 'Username', ''],
      ['password', 'Password', '', 'password'], ['encrypt_mode', 'Encryption', 'required', ['required', 'optional', 'disabled']],
      ['trust_server_certificate', 'Trust server certificate', false, 'checkbox'], ['schema', 'Schema', 'dbo'], ['table', 'Table', ''], WRITE],
    mysql: [['host', 'Host', ''], ['port', 'Port', '3306'], ['database', 'Database', ''], ['username', 'Username', ''],
      ['password', 'Password', '', 'password'], ['table', 'Table', ''], WRITE],
    oracle: [['host', 'Host', ''], ['port', 'Port', '1521'], ['service_name', 'Service name', ''], ['username', 'Username', ''],
      ['password', 'Password', '', 'password'], ['schema', 'Schema', ''], ['table', 'Table', ''], WRITE],
    bigquery: [['project', 'Project', ''], ['dataset', 'Dataset', ''], ['table', 'Table', ''], WRITE],
    snowflake: [['account', 'Account', ''], ['username', 'Username', ''], ['warehouse', 'Warehouse', ''], ['role', 'Role', ''],
      ['auth_method', 'Authentication', 'password', ['password', 'private_key']], ['password', 'Password', '', 'password'],
      ['database', 'Database', ''], ['schema', 'Schema', ''], ['table', 'Table', ''], WRITE,
      ['spatial_type', 'Spatial type', 'auto', ['auto', 'geography', 'geometry']]],
    duckdb: [['table', 'Table', ''], ['write_mode', 'Write mode', 'create', ['create', 'replace']]],
    s3: [['endpoint', 'Endpoint', ''], ['region', 'Region', 'us-east-1'], ['bucket', 'Bucket', ''], ['key', 'Object key', ''],
      ['access_key', 'Access key', ''], ['secret_key', 'Secret key', '', 'password'], ['path_style', 'Path-style addressing', true, 'checkbox'], OVERWRITE],
    azureblob: [['account', 'Account', ''], ['auth_type', 'Authentication', 'sas', ['sas', 'account_key']], ['sas_token', 'SAS token', '', 'password'],
      ['container', 'Container', ''], ['blob', 'Blob path', ''], OVERWRITE],
    sftp: [['host', 'Host', ''], ['port', 'Port', '22'], ['username', 'Username', ''], ['auth_method', 'Authentication', 'password', ['password', 'private_key']],
      ['password', 'Password', '', 'password'], ['remote_path', 'Remote path', ''], OVERWRITE],
    webhook: [['url', 'URL', ''], ['method', 'Method', 'POST', ['POST', 'PUT']], ['auth_type', 'Authentication', 'none', ['none', 'basic', 'bearer']],
      ['format', 'Format', 'multipart', ['multipart', 'raw']], ['field_name', 'Field name', 'file']]
  };
  var SAVED_ONLY = {
    gdrive: 'Connect Google Drive first.', hub: 'Choose a saved Hub destination.',
    geoserver: 'Choose a saved GeoServer destination.', geonode: 'Choose a saved GeoNode destination.'
  };

  var st = {
    job: null, destKind: 'download', lastInspectKind: '', previewLayer: '', pane: '', sampleRows: null, previewSeq: 0,
    syncDestination: false
  };

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;
  var emit = core.emit;
  function app() { return root.MireloApp || {}; }
  function P() { return root.MireloPipeline; }
  function num(n) { return typeof n === 'number' ? n.toLocaleString() : (n == null ? '' : String(n)); }

  var apiCall = core.api;
  var errText = core.errorText;

  function layerHasGeometry(l) {
    if (!l) return false;
    if (l.has_geometry === true) return true;
    if (l.has_geometry === false) return false;
    var t = String(l.geometry_type || '').toLowerCase();
    return t !== '' && t !== 'none' && t !== 'unknown' && t !== 'null';
  }

  function isRaster(job) { return !!job && job.dataset_type === 'raster'; }

  function buildPanels() {
    var page = $('page-create');
    if (!page || $('create-panels')) return;
    var holder = document.createElement('div');
    holder.id = 'create-panels';
    holder.className = 'create-panels hide';
    holder.innerHTML =
      '<input type="file" id="create-file-input" class="hide">' +
      '<div id="inspect-panel" class="create-panel inspect-panel hide">' +
      '<dl id="inspect-facts" class="create-facts"></dl>' +
      '<div id="inspect-layers-wrap" class="hide"><h4>Layers</h4><table id="inspect-layers" class="create-table"><thead><tr><th></th><th>Name</th><th>Features</th><th>Geometry</th><th>CRS</th><th>Extent</th><th>Fields</th></tr></thead><tbody></tbody></table></div>' +
      '<div id="inspect-raster-wrap" class="hide"><dl id="inspect-raster-facts" class="create-facts"></dl><h4>Band details</h4><table id="inspect-bands" class="create-table"><thead><tr><th>Band</th><th>Type</th><th>Color</th><th>NoData</th><th>Overviews</th></tr></thead><tbody></tbody></table></div>' +
      '<div id="inspect-issues-wrap" class="hide"><h4>Issues</h4><ul id="inspect-issues"></ul></div>' +
      '<div class="preview-box"><div class="preview-toolbar">' +
      '<label id="preview-layer-wrap" class="hide">Preview layer <select id="preview-layer" class="browser-default"></select></label>' +
      '<button type="button" id="preview-pane-map" class="btn-flat btn-small">Map</button>' +
      '<button type="button" id="preview-pane-data" class="btn-flat btn-small">Data</button>' +
      '<button type="button" id="inspect-spatial-preview" class="btn-flat btn-small">Preview</button></div>' +
      '<dl id="preview-details" class="create-facts preview-details"></dl>' +
      '<p id="preview-status" class="preview-status"></p>' +
      '<div id="preview-crs-prompt" class="preview-crs-prompt hide"><strong>CRS required for map preview</strong><p id="preview-crs-text"></p>' +
      '<select id="preview-crs-select" class="browser-default"></select><input id="preview-crs-custom" class="browser-default hide" placeholder="EPSG:32618">' +
      '<button type="button" id="preview-crs-apply" class="btn btn-small">Select CRS</button></div>' +
      '<div id="preview-map-pane" class="preview-pane"><div id="preview-map" class="preview-map"></div>' +
      '<div id="preview-popup" class="preview-popup hide"><div id="preview-popup-body"></div></div></div>' +
      '<div id="preview-data-pane" class="preview-pane hide"><div id="data-preview"></div></div></div>' +
      '</div>' +
      transformPanelHTML() +
      '<div id="convert-panel" class="create-panel convert-panel hide">' +
      '<h4>Conversion</h4><p class="create-hint">Same output format and CRS choices as Quarvel convert.</p>' +
      '<label for="output-format">Output format</label><select id="output-format" class="browser-default"></select>' +
      '<div id="output-format-other-wrap" class="hide"><input id="output-format-search" class="browser-default" placeholder="Search formats"><select id="output-format-other" class="browser-default" size="6"></select></div>' +
      '<label for="output-crs">Output CRS</label><select id="output-crs" class="browser-default"></select>' +
      '<input id="output-crs-custom" class="browser-default hide" placeholder="EPSG:32618" aria-label="EPSG code">' +
      '</div>' +
      '<div id="destination-panel" class="create-panel destination-panel hide">' +
      '<label for="destination-kind">Destination kind</label><select id="destination-kind" class="browser-default">' +
      core.kinds.destinationChoices().map(function (k) { return '<option value="' + k[0] + '">' + esc(k[1]) + '</option>'; }).join('') + '</select>' +
      '<div id="destination-download" class="destination-kind-panel"><label for="download-filename">Filename</label><input id="download-filename" class="browser-default"></div>' +
      Object.keys(MANUAL).concat(Object.keys(SAVED_ONLY)).map(function (kind) {
        var fields = MANUAL[kind] || [];
        return '<div id="destination-' + kind + '" class="destination-kind-panel hide" data-kind="' + kind + '">' +
          (SAVED_ONLY[kind] ? '<p class="create-hint">' + esc(SAVED_ONLY[kind]) + '</p>' : '') +
          fields.map(function (f) {
            var id = 'dest-' + kind + '-' + f[0];
            if (Array.isArray(f[3])) {
              return '<label for="' + id + '">' + esc(f[1]) + '</label><select id="' + id + '" data-key="' + f[0] + '" class="browser-default">' +
                f[3].map(function (c) { return '<option' + (c === f[2] ? ' selected' : '') + '>' + esc(c) + '</option>'; }).join('') + '</select>';
            }
            if (f[3] === 'checkbox') {
              return '<label class="dest-check"><input type="checkbox" id="' + id + '" data-key="' + f[0] + '"' + (f[2] ? ' checked' : '') + '><span>' + esc(f[1]) + '</span></label>';
            }
            return '<label for="' + id + '">' + esc(f[1]) + '</label><input id="' + id + '" data-key="' + f[0] + '" class="browser-default" type="' + (f[3] === 'password' ? 'password' : 'text') + '" value="' + esc(f[2]) + '">';
          }).join('') +
          '<button type="button" class="btn-flat btn-small destination-test" data-kind="' + kind + '">Test connection</button>' +
          '<p class="destination-test-result" data-kind="' + kind + '"></p></div>';
      }).join('') +
      '<p id="destination-result" class="destination-result"></p></div>';
    page.appendChild(holder);
    bindPanels();
    bindTransformPanel();
  }

  function bindPanels() {
    $('create-file-input').addEventListener('change', function (ev) {
      var f = ev.target.files && ev.target.files[0];
      ev.target.value = '';
      if (f) upload(f).catch(function () { /* shown */ });
    });
    $('preview-layer').addEventListener('change', function (ev) { st.previewLayer = ev.target.value; loadPreview(); });
    $('preview-pane-map').addEventListener('click', function () { setPane('map'); });
    $('preview-pane-data').addEventListener('click', function () { setPane('data'); });
    $('inspect-spatial-preview').addEventListener('click', function () {
      emit('preview:open');
    });
    $('preview-crs-apply').addEventListener('click', applyPreviewCRS);
    P().bindCRS($('preview-crs-select'), $('preview-crs-custom'));
    P().bindCRS($('output-crs'), $('output-crs-custom'), notifyChanged);
    P().bindFormatSelect($('output-format'), {
      kind: 'vector', otherWrap: $('output-format-other-wrap'), otherSelect: $('output-format-other'),
      otherSearch: $('output-format-search'),
      onChange: function () { refreshFilename(false); emit('workspace:format-chosen'); }
    });
    $('destination-kind').addEventListener('change', function (ev) { setDestinationType(ev.target.value); });
    $('download-filename').addEventListener('input', notifyChanged);
    document.querySelectorAll('#create-panels .destination-test').forEach(function (btn) {
      btn.addEventListener('click', function () { testDestination(btn.getAttribute('data-kind')); });
    });
  }

  function notifyChanged() { emit('workspace:changed'); }

  function upload(file) {
    buildPanels();
    emit('workspace:busy', 'Inspecting dataset…');
    emit('workspace:error', '');
    var form = new FormData();
    form.append('file', file, file.name);
    return apiCall('POST', '/api/v1/inspect', form)
      .then(function (job) {
        if (job && job.error) throw job.error;
        setJob(job, { fresh: true });
        return job;
      })
      .catch(function (e) {
        var msg = errText(e, 'The file could not be inspected.');
        emit('workspace:error', msg);
        core.toast(msg);
        throw e;
      })
      .finally(function () { emit('workspace:busy', ''); });
  }

  function setJob(job, opts) {
    var prevKind = st.job ? st.job.dataset_type : '';
    st.job = job;
    st.previewLayer = ((job.layers || [])[0] || {}).name || '';
    if (!opts || opts.fresh) clearTransformDraft();
    renderInspection();
    initializeTransformFromCurrentDataset();
    if (!opts || opts.fresh || prevKind !== job.dataset_type) fillFormats();
    P().fillCRSSelect($('output-crs'), '', { customInput: $('output-crs-custom'), emptyLabel: 'Source CRS' });
    refreshFilename(true);
    // The canvas mounts the inspection panel first, so the map has a size.
    emit('workspace:inspected', job);
    loadPreview();
  }

  // The job a Python run produced: its inspection replaces the old one but
  // keeps the layer choice and the plan, less the steps that name a column
  // the new data no longer has.
  function applyPythonRun(job) {
    var kept = selectedLayers();
    var prevKind = st.job ? st.job.dataset_type : '';
    st.job = Object.assign({}, job, { preview_crs: st.job && st.job.preview_crs });
    var names = (job.layers || []).map(function (l) { return l.name; });
    if (names.indexOf(st.previewLayer) < 0) st.previewLayer = names[0] || '';
    renderInspection();
    var still = kept.filter(function (n) { return names.indexOf(n) >= 0; });
    if (still.length) {
      document.querySelectorAll('#inspect-layers .inspect-layer-check').forEach(function (b) { b.checked = still.indexOf(b.value) >= 0; });
    }
    if (rasterJob()) {
      tx.ops = T().orderRasterOperations(tx.ops);
    } else {
      var schema = transformSchema();
      var keptOps = [];
      tx.ops.forEach(function (op) {
        var have = T().simulateSchema(schema, keptOps).columns.map(function (c) { return String(c.name).toLowerCase(); });
        var missing = T().operationColumns(op).some(function (c) { return have.indexOf(String(c).toLowerCase()) < 0; });
        if (!missing) keptOps.push(op);
      });
      var removed = tx.ops.length - keptOps.length;
      tx.ops = keptOps;
      if (removed) {
        core.toast('Removed ' + removed + (removed === 1 ? ' transformation' : ' transformations') +
          ' that referred to fields no longer in the dataset.');
      }
    }
    initializeTransformFromCurrentDataset();
    if (prevKind !== job.dataset_type) fillFormats();
    refreshFilename(false);
    changed();
    loadPreview();
  }

  // The download name follows the suggestion until the user types another.
  function refreshFilename(force) {
    var input = $('download-filename');
    if (!input) return;
    var next = suggestedFilename();
    if (force || !input.value || input.value === st.lastSuggestion) input.value = next;
    st.lastSuggestion = next;
  }

  function fillFormats() {
    var kind = isRaster(st.job) ? 'raster' : 'vector';
    var fill = function () {
      P().fillFormatSelect($('output-format'), {
        kind: kind, keepSource: true, otherWrap: $('output-format-other-wrap'),
        otherSelect: $('output-format-other'), otherSearch: $('output-format-search')
      });
      notifyChanged();
    };
    fill();
    if (P().loadFormatCatalog) P().loadFormatCatalog().then(fill);
  }

  function sourceLabel(job) {
    var o = job.origin || {};
    var type = job.dataset_type ? ' · ' + job.dataset_type : '';
    if (o.kind === 'url') return 'URL' + type;
    if (o.kind === 'postgis') return [o.schema && (o.schema + '.' + (o.table || o.layer_name)), 'PostGIS'].filter(Boolean).join(' · ') + type;
    return 'Upload' + type;
  }

  function fact(name, value) { return '<dt>' + esc(name) + '</dt><dd data-fact="' + esc(name) + '">' + esc(value) + '</dd>'; }

  function rasterFormat(job) {
    if (job.cog || job.layout === 'COG') return 'COG';
    if (job.driver === 'GTiff') return 'GeoTIFF';
    return job.format || job.driver || 'GeoTIFF';
  }

  function renderInspection() {
    var job = st.job;
    $('inspect-panel').classList.remove('hide');
    $('inspect-facts').innerHTML = fact('File', job.filename) + fact('Type', job.dataset_type) +
      fact('Format', job.format || job.driver) + fact('Size', core.fmtSize(job.size || 0)) + fact('Source', sourceLabel(job));
    var vector = !isRaster(job);
    $('inspect-layers-wrap').classList.toggle('hide', !vector);
    $('inspect-raster-wrap').classList.toggle('hide', vector);
    if (vector) {
      $('inspect-layers').querySelector('tbody').innerHTML = (job.layers || []).map(function (l) {
        var geom = layerHasGeometry(l) ? (l.geometry_type || 'Geometry') : 'No geometry';
        var ext = Array.isArray(l.extent) && l.extent.length === 4 ? l.extent.map(function (n) { return Number(n).toFixed(4); }).join(', ') : '';
        var fields = (l.fields || []).map(function (f) { return f.name + ' (' + f.type + ')'; }).join(', ');
        return '<tr data-layer="' + esc(l.name) + '"><td><label><input type="checkbox" class="filled-in inspect-layer-check" value="' + esc(l.name) + '" checked><span></span></label></td>' +
          '<td>' + esc(l.name) + '</td><td class="inspect-feature-count">' + esc(num(l.feature_count)) + '</td><td>' + esc(geom) + '</td>' +
          '<td>' + esc(l.crs || l.epsg || '—') + '</td><td>' + esc(ext) + '</td><td>' + esc(fields) + '</td></tr>';
      }).join('');
    } else {
      var bands = job.bands || [];
      var types = bands.map(function (b) { return b.data_type; }).filter(function (t, i, a) { return t && a.indexOf(t) === i; });
      var nodata = bands.map(function (b) { return b.nodata; }).filter(function (v) { return v !== null && v !== undefined && v !== ''; })[0];
      var html = fact('Format', rasterFormat(job)) + fact('Dimensions', num(job.width) + ' × ' + num(job.height)) +
        fact('Bands', job.band_count != null ? job.band_count : bands.length) + fact('Data Type', types.join(', ')) +
        fact('CRS', job.crs || job.epsg || '—') + fact('Resolution', (job.pixel_size || []).join(' × ')) +
        fact('NoData', nodata != null ? nodata : '—');
      if (job.compression) html += fact('Compression', job.compression);
      if (job.tiled != null) html += fact('Tiled', job.tiled ? 'Yes' : 'No');
      if (job.overview_count != null) html += fact('Overviews', job.overview_count);
      if (Array.isArray(job.block_size) && job.block_size.length) html += fact('Block size', job.block_size.join(' × '));
      $('inspect-raster-facts').innerHTML = html;
      $('inspect-bands').querySelector('tbody').innerHTML = bands.map(function (b) {
        return '<tr><td>' + esc(b.index) + '</td><td>' + esc(b.data_type) + '</td><td>' + esc(b.color_interpretation) + '</td><td>' +
          esc(b.nodata == null ? '—' : b.nodata) + '</td><td>' + esc(b.overview_count || 0) + '</td></tr>';
      }).join('');
    }
    var warnings = job.warnings || [];
    $('inspect-issues-wrap').classList.toggle('hide', !warnings.length);
    $('inspect-issues').innerHTML = warnings.map(function (w) { return '<li>' + esc(w.message || w.code || 'Warning') + '</li>'; }).join('');
    var layers = job.layers || [];
    $('preview-layer-wrap').classList.toggle('hide', !(vector && layers.length >= 2));
    $('preview-layer').innerHTML = layers.map(function (l) { return '<option>' + esc(l.name) + '</option>'; }).join('');
  }

  function currentLayer() {
    var layers = (st.job && st.job.layers) || [];
    for (var i = 0; i < layers.length; i++) if (layers[i].name === st.previewLayer) return layers[i];
    return layers[0] || null;
  }

  function renderDetails() {
    var job = st.job, html = fact('File', job.filename) + fact('Format', job.format || job.driver);
    if (isRaster(job)) {
      html += fact('Type', 'Raster') + fact('Dimensions', num(job.width) + ' × ' + num(job.height)) + fact('Bands', job.band_count) + fact('CRS', job.crs || job.epsg || '—');
    } else {
      var l = currentLayer() || {};
      html += fact('Type', 'Vector') + fact('Layers', (job.layers || []).length) + fact('Selected layer', l.name) +
        fact('Geometry', layerHasGeometry(l) ? l.geometry_type : 'No geometry') + fact('CRS', l.crs || l.epsg || job.crs || '—') +
        fact('Features', num(l.feature_count));
    }
    $('preview-details').innerHTML = html;
  }

  function query(params) {
    var q = Object.keys(params).filter(function (k) { return params[k]; })
      .map(function (k) { return encodeURIComponent(k) + '=' + encodeURIComponent(params[k]); }).join('&');
    return q ? '?' + q : '';
  }

  function fetchDatasetPreview(opts) {
    if (!st.job) return Promise.reject(new Error('Inspect the dataset before requesting a preview.'));
    var o = opts || {};
    return apiCall('GET', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/preview' + query({ layer: o.layer, assign_crs: o.assign_crs }));
  }
  function fetchDataPreview(opts) {
    if (!st.job) return Promise.reject(new Error('Inspect the dataset before requesting a preview.'));
    var o = opts || {};
    return apiCall('GET', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/data-preview' + query({ layer: o.layer }));
  }
  function fetchSpatialPreview(body) {
    if (!st.job) return Promise.reject(new Error('Import a spatial source first.'));
    return apiCall('POST', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/spatial-preview', body || {});
  }

  function fetchSQLPreview(body) {
    if (!st.job) return Promise.reject(new Error('Inspect the dataset before previewing SQL.'));
    return apiCall('POST', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/sql-preview', body || {});
  }

  function status(text) { $('preview-status').textContent = text || ''; }

  function loadPreview() {
    if (!st.job) return;
    renderDetails();
    var raster = isRaster(st.job);
    var l = currentLayer();
    var geom = raster || layerHasGeometry(l);
    var mapBtn = $('preview-pane-map'), dataBtn = $('preview-pane-data');
    mapBtn.disabled = !geom;
    mapBtn.title = geom ? '' : 'No geometry';
    dataBtn.classList.toggle('hide', raster);
    dataBtn.disabled = raster;
    dataBtn.title = raster ? 'Data preview is available for vector and tabular datasets.' : '';
    setPane(geom ? 'map' : 'data');
  }

  function setPane(pane) {
    st.pane = pane;
    $('preview-map-pane').classList.toggle('hide', pane !== 'map');
    $('preview-data-pane').classList.toggle('hide', pane !== 'data');
    $('preview-crs-prompt').classList.add('hide');
    if (pane === 'map') loadMap(); else loadData();
  }

  function loadData() {
    var seq = ++st.previewSeq;
    var l = currentLayer();
    status('Loading preview…');
    fetchDataPreview({ layer: l && l.name }).then(function (data) {
      if (seq !== st.previewSeq) return;
      st.sampleRows = data.rows || [];
      if (st.job && !$('transform-manual-card').classList.contains('hide')) renderOperations();
      root.MireloDataPreview.render($('data-preview'), data, {
        onViewMap: layerHasGeometry(l) ? function () { setPane('map'); } : null
      });
      status('');
    }).catch(function (e) {
      if (seq !== st.previewSeq) return;
      $('data-preview').textContent = errText(e, 'Data preview is unavailable.');
      status('');
    });
  }

  function needsCRS(l) {
    return !isRaster(st.job) && layerHasGeometry(l) && !l.crs && !l.epsg && !st.job.crs && !st.job.preview_crs;
  }

  function openCRSPrompt(l) {
    var t = String((l && l.geometry_type) || '').replace(/\s+/g, '').toUpperCase() || 'geometry';
    $('preview-crs-text').textContent = 'Quarvel found ' + t + ' geometry, but its coordinate reference system is unknown.';
    P().fillTargetCRSSelect($('preview-crs-select'), '', { customInput: $('preview-crs-custom') });
    $('preview-crs-prompt').classList.remove('hide');
    status('CRS required for map preview');
    if (root.MireloPreview) root.MireloPreview.showGeoJSON(null);
  }

  function applyPreviewCRS() {
    var crs = P().selectedCRS($('preview-crs-select'), $('preview-crs-custom'));
    if (!crs) { status('Select a CRS for this layer.'); return; }
    st.job.preview_crs = crs;
    $('preview-crs-prompt').classList.add('hide');
    loadMap();
  }

  function loadMap() {
    var l = currentLayer();
    var raster = isRaster(st.job);
    if (needsCRS(l)) { openCRSPrompt(l); return; }
    var seq = ++st.previewSeq;
    status('Loading preview…');
    var assign = !raster && l && !l.crs && !l.epsg && !st.job.crs ? st.job.preview_crs : '';
    var map = root.MireloPreview;
    setTimeout(function () { if (map) map.updateSize(); }, 0);
    fetchDatasetPreview({ layer: raster ? '' : l && l.name, assign_crs: assign }).then(function (ans) {
      if (seq !== st.previewSeq) return;
      if (map) { map.updateSize(); map.showGeoJSON(ans.geojson, raster ? 'raster' : (ans.kind || 'vector')); }
      if (raster) {
        var on = typeof app().rasterProcessingEnabled === 'function' && app().rasterProcessingEnabled();
        status(on ? 'Showing raster extent. Open Map Preview to load imagery.' : (ans.warning || 'Showing raster extent.'));
      } else if (ans.sampled) {
        status('Showing up to ' + (ans.feature_limit || 500) + ' sampled features (' + (ans.feature_count || 0) + ' in preview).');
      } else {
        status(ans.warning || 'Preview ready.');
      }
    }).catch(function (e) {
      if (seq !== st.previewSeq) return;
      if (e && e.code === 'unknown_crs') { openCRSPrompt(l); return; }
      status(errText(e, 'Preview is unavailable.'));
    });
  }

  function selectedLayers() {
    return Array.prototype.slice.call(document.querySelectorAll('#inspect-layers .inspect-layer-check'))
      .filter(function (b) { return b.checked; }).map(function (b) { return b.value; });
  }
  function selectedCRS() { return P().selectedCRS($('output-crs'), $('output-crs-custom')); }
  function outputFormat() { return P().resolvedFormat($('output-format'), $('output-format-other')); }

  function setOutputFormat(id) {
    buildPanels();
    var sel = $('output-format');
    P().fillFormatSelect(sel, {
      kind: isRaster(st.job) ? 'raster' : 'vector', wanted: id, keepSource: true,
      otherWrap: $('output-format-other-wrap'), otherSelect: $('output-format-other'), otherSearch: $('output-format-search')
    });
    return outputFormat();
  }

  // Transformation stage: the plan between inspection and conversion.
  var DEFAULT_SQL = 'SELECT *\nFROM source';
  var VECTOR_ADDABLE = ['rename_column', 'replace_text', 'compute_column', 'trim_whitespace', 'convert_type',
    'filter_rows', 'clip', 'simplify', 'buffer'];
  var RASTER_ADDABLE = ['clip', 'reproject', 'resample'];
  var BLOCKING = { column: true, compute: true, rename: true, filter: true, geometry: true };
  var tx = { ops: [], mode: '', sql: DEFAULT_SQL, unselected: {}, editIndex: -1, previewTimer: null, rasterSeq: 0, sqlSeq: 0,
    serverSeq: 0, rasterSource: null };

  function T() { return root.TransformOps; }

  function transformPanelHTML() {
    return '<div id="transform-panel" class="create-panel transform-panel hide">' +
      '<div id="transform-chooser"><p>How would you like to transform the data?</p>' +
      '<label for="transform-mode-basic"><input type="radio" name="transform-mode" id="transform-mode-basic" value="basic"><span>Basic</span></label> ' +
      '<label for="transform-mode-sql"><input type="radio" name="transform-mode" id="transform-mode-sql" value="sql"><span>SQL</span></label>' +
      '<div id="transform-authoring" class="transform-authoring hide"><p>Authoring</p>' +
      '<label for="transform-author-ai"><input type="radio" name="transform-author" id="transform-author-ai" value="ai"><span>AI</span></label> ' +
      '<label for="transform-author-manual"><input type="radio" name="transform-author" id="transform-author-manual" value="manual"><span>Manual</span></label> ' +
      '<label for="transform-author-recipe"><input type="radio" name="transform-author" id="transform-author-recipe" value="recipe"><span>Recipe</span></label></div></div>' +
      '<div id="transform-ai-card" class="hide"></div><div id="transform-recipe-card" class="hide"></div>' +
      '<p id="transform-note" class="create-hint hide">Field transformations apply to vector datasets. Continue to convert, or go back to prepare the data with Python.</p>' +
      '<div id="transform-sql-card" class="hide"><label for="transform-sql">SQL query</label>' +
      '<textarea id="transform-sql" class="browser-default" rows="4"></textarea>' +
      '<button type="button" id="transform-sql-preview" class="btn-flat btn-small">Preview</button>' +
      '<p id="transform-sql-status" class="transform-status"></p></div>' +
      '<div id="transform-manual-card" class="hide">' +
      '<p id="transform-raster-hint" class="create-hint hide">Clip / Crop, Reproject, and Resample in that order. Applied before Convert. Preview uses the QGIS raster map.</p>' +
      '<div id="transform-ops"></div>' +
      '<button type="button" id="transform-add" class="btn btn-small">Add transformation</button>' +
      '<p id="transform-errors" class="transform-errors red-text"></p>' +
      '<div id="transform-fields-wrap" class="hide"><h4>Output Fields</h4><p id="transform-field-count"></p><div id="transform-fields"></div></div>' +
      '<div id="transform-preview" class="transform-preview hide"><div id="transform-preview-summary"></div>' +
      '<div id="transform-preview-schema"></div><div id="transform-preview-warnings"></div>' +
      '<p id="transform-preview-geometry-note" class="create-hint hide">Clip, Simplify, and Buffer apply when you Run. This preview shows attribute changes only.</p>' +
      '<div id="transform-preview-rows"></div><p id="transform-preview-status"></p></div></div>' +
      '<div id="transform-dialog" class="transform-dialog hide" role="dialog" aria-modal="true"><div class="transform-dialog-box">' +
      '<h4 id="transform-dialog-title">Add transformation</h4><div id="transform-dialog-form"></div>' +
      '<p id="transform-dialog-error" class="red-text"></p>' +
      '<button type="button" id="transform-dialog-save" class="btn btn-small">Save</button> ' +
      '<button type="button" id="transform-dialog-cancel" class="btn-flat btn-small">Cancel</button></div></div>' +
      '</div>';
  }

  function bindTransformPanel() {
    $('transform-mode-basic').addEventListener('change', function () { setAuthoringMode('manual'); });
    $('transform-mode-sql').addEventListener('change', function () { setAuthoringMode('sql'); });
    ['ai', 'manual', 'recipe'].forEach(function (m) {
      $('transform-author-' + m).addEventListener('change', function () { setAuthoringMode(m); });
    });
    $('transform-sql').addEventListener('input', function () { tx.sql = $('transform-sql').value; changed(); });
    $('transform-sql-preview').addEventListener('click', function () {
      fetchSQLPreviewFromStage().catch(function () {});
    });
    $('transform-add').addEventListener('click', function () { openOperationDialog(-1); });
    $('inspect-layers').addEventListener('change', function (ev) {
      if (ev.target && ev.target.classList.contains('inspect-layer-check')) showStage();
    });
    $('transform-dialog-save').addEventListener('click', saveOperationDialog);
    $('transform-dialog-cancel').addEventListener('click', closeOperationDialog);
  }

  function rasterJob() { return isRaster(st.job); }

  function checkedLayers() {
    var names = selectedLayers();
    return ((st.job && st.job.layers) || []).filter(function (l) { return names.indexOf(l.name) >= 0; });
  }

  // The schema the editor checks against: the attributes of the checked
  // layers, their geometry and CRS.
  function transformSchema() {
    var job = st.job || {};
    if (rasterJob()) {
      return { fields: [], is_raster: true, has_geometry: true, crs: job.crs || job.epsg || '', dataset_type: 'raster',
        pixel_size: job.pixel_size, width: job.width, height: job.height };
    }
    var fields = [];
    var seen = {};
    var layers = checkedLayers();
    layers.forEach(function (l) {
      (l.fields || []).forEach(function (f) {
        var k = String(f.name).toLowerCase();
        if (seen[k]) return;
        seen[k] = true;
        fields.push({ name: f.name, type: f.type });
      });
    });
    var first = layers[0] || {};
    return { fields: fields, geometry_type: first.geometry_type || '', has_geometry: layers.some(layerHasGeometry),
      crs: first.crs || first.epsg || job.crs || '', is_raster: false, dataset_type: job.dataset_type || 'vector' };
  }

  function resultingFields() {
    return T().simulateSchema(transformSchema(), tx.ops).columns.map(function (c) { return c.name; });
  }

  function keptFields() {
    if (tx.mode === 'sql' || rasterJob()) return undefined;
    var all = resultingFields();
    var kept = all.filter(function (n) { return !tx.unselected[n.toLowerCase()]; });
    return kept.length === all.length ? undefined : kept;
  }

  function work() {
    return tx.ops.length > 0 || !!keptFields() || (tx.sql.trim() !== '' && tx.sql.trim() !== DEFAULT_SQL.trim());
  }

  function setAuthoringMode(mode, opts) {
    var o = opts || {};
    var old = tx.mode;
    if (mode === old) { showStage(); return true; }
    if (!o.force && old && work()) {
      var text = (mode === 'sql' || old === 'sql')
        ? 'Switch between Basic and SQL? The other mode is not applied at the same time. Unsaved work in the mode you leave will not run.'
        : mode === 'recipe' ? 'Switch to Use Recipe? Applying a Recipe will replace the current transformations and Output Fields.'
          : 'Switch authoring method? Your current transformations stay unless you generate changes or apply a Recipe.';
      if (!root.confirm(text)) { showStage(); return false; }
    }
    tx.mode = mode;
    if (mode === 'sql' && !tx.sql.trim()) tx.sql = DEFAULT_SQL;
    showStage();
    changed();
    return true;
  }

  function showStage() {
    if (!$('transform-panel')) return;
    var job = st.job;
    var raster = rasterJob();
    var noFields = !raster && job && transformSchema().fields.length === 0;
    $('transform-chooser').classList.toggle('hide', !job || raster || noFields);
    $('transform-note').classList.toggle('hide', !noFields);
    $('transform-mode-basic').checked = !!tx.mode && tx.mode !== 'sql';
    $('transform-authoring').classList.toggle('hide', !tx.mode || tx.mode === 'sql');
    ['ai', 'manual', 'recipe'].forEach(function (m) { $('transform-author-' + m).checked = tx.mode === m; });
    $('transform-ai-card').classList.toggle('hide', tx.mode !== 'ai' || !job || raster || noFields);
    $('transform-recipe-card').classList.toggle('hide', tx.mode !== 'recipe' || !job || raster || noFields);
    $('transform-mode-sql').checked = tx.mode === 'sql';
    $('transform-sql-card').classList.toggle('hide', tx.mode !== 'sql' || noFields);
    if (tx.mode === 'sql') $('transform-sql').value = tx.sql;
    var listed = !!job && !noFields && (raster || (tx.mode && tx.mode !== 'sql'));
    $('transform-manual-card').classList.toggle('hide', !listed);
    $('transform-raster-hint').classList.toggle('hide', !raster);
    var canAdd = raster ? RASTER_ADDABLE.some(function (t) { return !tx.ops.some(function (o) { return o.type === t; }); })
      : tx.mode === 'manual';
    $('transform-add').classList.toggle('hide', !canAdd);
    renderOperations();
    var A = root.MireloTransformAuthoring;
    if (A) A.render(stageHandle);
  }

  // What the authoring cards (AI requests and recipes) read and change.
  var stageHandle = {
    job: function () { return st.job; },
    operations: function () { return tx.ops.slice(); },
    mode: function () { return tx.mode; },
    setMode: function (mode, opts) { return setAuthoringMode(mode, opts); },
    hasWork: function () { return work(); },
    layers: function () { return selectedLayers(); },
    resultingFields: function () { return resultingFields(); },
    keptFields: function () { return keptFields(); },
    // The blocking warnings of a plan, as the list shows them.
    blockingWarnings: function (ops) {
      return T().validateOperations(ops, transformSchema(), st.sampleRows || []).filter(function (w) { return BLOCKING[w.type]; });
    },
    // Replaces the steps and the kept output fields (null keeps every one;
    // otherwise fields not named, ignoring case, are unselected).
    replacePlan: function (ops, kept) {
      tx.ops = ops.slice();
      tx.unselected = {};
      if (kept) {
        var named = kept.map(function (n) { return String(n).toLowerCase(); });
        resultingFields().forEach(function (n) { if (named.indexOf(n.toLowerCase()) < 0) tx.unselected[n.toLowerCase()] = true; });
      }
      showStage();
      changed();
    }
  };

  function renderOperations() {
    var schema = transformSchema();
    var warnings = T().validateOperations(tx.ops, schema, st.sampleRows || []);
    T().renderOperationsList($('transform-ops'), tx.ops, {
      fixedOrder: rasterJob(),
      edit: function (i) { openOperationDialog(i); },
      remove: function (i) { tx.ops.splice(i, 1); opsChanged(); },
      move: function (from, to) {
        if (to < 0 || to >= tx.ops.length) return;
        var op = tx.ops.splice(from, 1)[0];
        tx.ops.splice(to, 0, op);
        opsChanged();
      }
    }, warnings);
    $('transform-errors').textContent = warnings.filter(function (w) { return BLOCKING[w.type]; }).map(function (w) {
      return 'Step ' + w.step + ': ' + w.message + (w.suggestion ? ' ' + w.suggestion : '');
    }).join(' ');
    renderOutputFields();
    renderLocalPreview(schema);
  }

  function renderOutputFields() {
    var names = rasterJob() ? [] : resultingFields();
    $('transform-fields-wrap').classList.toggle('hide', !names.length);
    $('transform-fields').innerHTML = names.map(function (n) {
      var id = 'transform-field-' + n.replace(/[^A-Za-z0-9_-]/g, '_');
      return '<label for="' + esc(id) + '"><input type="checkbox" class="transform-field" id="' + esc(id) + '" value="' + esc(n) + '"' +
        (tx.unselected[n.toLowerCase()] ? '' : ' checked') + '><span>' + esc(n) + '</span></label>';
    }).join('');
    Array.prototype.forEach.call($('transform-fields').querySelectorAll('.transform-field'), function (b) {
      b.addEventListener('change', function () {
        if (b.checked) delete tx.unselected[b.value.toLowerCase()]; else tx.unselected[b.value.toLowerCase()] = true;
        renderOperations();
        changed();
      });
    });
    var kept = names.filter(function (n) { return !tx.unselected[n.toLowerCase()]; });
    $('transform-field-count').textContent = kept.length + ' of ' + names.length + ' fields selected';
  }

  function renderLocalPreview(schema) {
    var card = $('transform-preview');
    var keep = keptFields();
    if (rasterJob() || (!tx.ops.length && !keep)) { card.classList.add('hide'); return; }
    card.classList.remove('hide');
    var lines = T().summaryLines(tx.ops);
    var all = resultingFields().length;
    $('transform-preview-summary').innerHTML = (keep ? '<p>Keep ' + keep.length + ' of ' + all + ' output fields</p>' : '') +
      (lines.length ? '<ul>' + lines.map(function (l) { return '<li>✓ ' + esc(l) + '</li>'; }).join('') + '</ul>'
        : '<p>No transformations to summarize.</p>');
    T().renderSchemaDiff($('transform-preview-schema'), T().simulateSchema(schema, tx.ops));
    T().renderWarnings($('transform-preview-warnings'), T().validateOperations(tx.ops, schema, st.sampleRows || []));
    $('transform-preview-geometry-note').classList.toggle('hide', !tx.ops.some(function (o) {
      return ['clip', 'simplify', 'buffer'].indexOf(o.type) >= 0;
    }));
    T().renderRowDiffs($('transform-preview-rows'), T().rowDiffs(T().previewRows(st.sampleRows || [], tx.ops)));
    scheduleServerPreview();
  }

  // The server's preview follows 200 ms after the last change; an answer
  // overtaken by a newer request is dropped.
  function scheduleServerPreview() {
    if (tx.previewTimer) clearTimeout(tx.previewTimer);
    tx.previewTimer = setTimeout(function () {
      tx.previewTimer = null;
      if (!st.job || rasterJob()) return;
      var seq = ++tx.serverSeq;
      var body = { layers: selectedLayers(), operations: tx.ops };
      var keep = keptFields();
      if (keep) body.keep_columns = keep;
      $('transform-preview-status').textContent = '';
      apiCall('POST', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/transform-preview', body).then(function (ans) {
        if (seq !== tx.serverSeq || (st.sampleRows && st.sampleRows.length)) return;
        var byRow = {};
        ((ans && ans.sample_changes) || []).forEach(function (c) { (byRow[c.row] = byRow[c.row] || []).push(c); });
        var diffs = Object.keys(byRow).map(Number).sort(function (a, b) { return a - b; })
          .map(function (r) { return { row: r, changes: byRow[r] }; });
        T().renderRowDiffs($('transform-preview-rows'), diffs);
      }).catch(function (e) {
        if (seq === tx.serverSeq) $('transform-preview-status').textContent = errText(e, 'The transformation could not be previewed.');
      });
    }, 200);
  }

  function runRasterPreview() {
    if (!st.job || !rasterJob()) return;
    var seq = ++tx.rasterSeq;
    apiCall('POST', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/raster-transform-preview',
      { operations: T().orderRasterOperations(tx.ops) }).then(function (ans) {
      if (seq !== tx.rasterSeq || !st.job) return;
      if (!tx.rasterSource) tx.rasterSource = {};
      var keys = ['width', 'height', 'crs', 'epsg', 'extent', 'pixel_size', 'geotransform', 'wgs84_extent', 'band_count', 'bands'];
      keys.forEach(function (k) { if (!(k in tx.rasterSource)) tx.rasterSource[k] = st.job[k]; });
      var facts = ans && !ans.unchanged && ans.inspection ? ans.inspection : tx.rasterSource;
      keys.forEach(function (k) { if (facts[k] !== undefined) st.job[k] = facts[k]; });
      st.job.raster_preview_token = String(Date.now());
      renderInspection();
    }).catch(function (e) {
      if (seq === tx.rasterSeq) $('transform-errors').textContent = errText(e, 'The raster transformation could not be previewed.');
    });
  }

  function opsChanged() {
    if (rasterJob()) { tx.ops = T().orderRasterOperations(tx.ops); runRasterPreview(); }
    showStage();
    changed();
  }

  function changed() {
    var d = root.MireloDesigner;
    if (d && typeof d.onWorkspaceChange === 'function') d.onWorkspaceChange();
    notifyChanged();
  }

  function allowedTypes(editing) {
    if (!rasterJob()) return VECTOR_ADDABLE.slice();
    return RASTER_ADDABLE.filter(function (t) {
      return (editing && editing.type === t) || !tx.ops.some(function (o) { return o.type === t; });
    });
  }

  function openOperationDialog(index) {
    var op = index >= 0 ? Object.assign({}, tx.ops[index]) : {};
    tx.editIndex = index;
    $('transform-dialog-title').textContent = index >= 0 ? 'Edit: ' + T().meta(op.type).label : 'Add transformation';
    $('transform-dialog-form').innerHTML = T().buildEditForm(op, allowedTypes(index >= 0 ? op : null), transformSchema(), 'edit');
    T().bindEditForm($('transform-dialog-form'), transformSchema(), 'edit');
    $('transform-dialog-error').textContent = '';
    $('transform-dialog').classList.remove('hide');
    T().onModalOpened('edit');
  }

  function closeOperationDialog() {
    $('transform-dialog').classList.add('hide');
    T().onModalClosed('edit');
  }

  function finite(v) { return typeof v === 'number' && isFinite(v); }

  // The first problem of one step, or ''. `others` are the plan's other steps.
  function stepError(op, others) {
    var schema = transformSchema();
    var names = schema.fields.map(function (f) { return String(f.name).toLowerCase(); });
    var allowed = rasterJob() ? RASTER_ADDABLE : VECTOR_ADDABLE;
    if (allowed.indexOf(op.type) < 0 && op.type !== 'drop_column') return 'That transformation is not available.';
    var blank = function (v) { return v == null || String(v).trim() === ''; };
    switch (op.type) {
      case 'compute_column': {
        var target = String(op.target_column || op.column || '').trim();
        if (!target) return 'Enter a new field name.';
        if (blank(op.expression)) return 'Enter an expression.';
        var lt = target.toLowerCase();
        if (others.some(function (o) { return o.type === 'compute_column' && String(o.target_column || o.column || '').trim().toLowerCase() === lt; })) {
          return 'Computed field "' + target + '" is already listed.';
        }
        if (names.indexOf(lt) >= 0 || others.some(function (o) { return o.type === 'rename_column' && String(o.to || '').trim().toLowerCase() === lt; })) {
          return 'Field "' + target + '" already exists in the dataset.';
        }
        break;
      }
      case 'rename_column': if (blank(op.from) || blank(op.to)) return 'Enter the current and new column names.'; break;
      case 'replace_text': case 'trim_whitespace': case 'drop_column': if (blank(op.column)) return 'Choose a column.'; break;
      case 'convert_type':
        if (blank(op.column)) return 'Choose a column.';
        if (blank(op.target_type)) return 'Choose a target type.';
        break;
      case 'filter_rows':
        if (op.mode === 'expression') { if (blank(op.expression)) return 'Enter a filter expression.'; break; }
        if (blank(op.column)) return 'Choose a column.';
        if (blank(op.operator)) return 'Choose an operator.';
        break;
      case 'clip':
        if (op.mode === 'geometry') {
          if (rasterJob()) return 'Raster Clip / Crop uses a rectangular extent, not polygon geometry.';
          if (blank(op.geometry)) return 'Enter a clipping geometry.';
          break;
        }
        if (![op.min_x, op.min_y, op.max_x, op.max_y].every(finite)) return 'Enter Min X, Min Y, Max X, and Max Y.';
        if (!(op.min_x < op.max_x && op.min_y < op.max_y)) return 'Min X must be less than Max X, and Min Y must be less than Max Y.';
        break;
      case 'reproject': if (blank(op.target_crs)) return 'Choose a target CRS.'; break;
      case 'resample': {
        var m = String(op.method || 'nearest').toLowerCase();
        if (['nearest', 'bilinear', 'cubic'].indexOf(m) < 0) return 'Resample method must be nearest, bilinear, or cubic.';
        var y = op.resolution_y == null ? op.resolution_x : op.resolution_y;
        if (!finite(op.resolution_x) || op.resolution_x <= 0 || !finite(y) || y <= 0) return 'Pixel size must be a positive finite number.';
        break;
      }
      case 'simplify': if (!finite(op.tolerance) || op.tolerance <= 0) return 'Enter a tolerance greater than 0.'; break;
      case 'buffer': if (!finite(op.distance) || op.distance === 0) return 'Enter a non-zero buffer distance.'; break;
      default: break;
    }
    var w = T().validateOperations([op], schema, st.sampleRows || []).filter(function (x) { return BLOCKING[x.type]; })[0];
    return w ? w.message : '';
  }

  function saveOperationDialog() {
    var editing = tx.editIndex >= 0 ? tx.ops[tx.editIndex] : null;
    var op = T().readEditForm(editing, 'edit');
    if (!op.type) { core.toast('Choose a transformation.'); return; }
    if (allowedTypes(editing).indexOf(op.type) < 0 && !(editing && editing.type === op.type)) {
      core.toast('That transformation is not available yet.');
      return;
    }
    var others = tx.ops.filter(function (o, i) { return i !== tx.editIndex; });
    var problem = stepError(op, others);
    if (problem) { $('transform-dialog-error').textContent = problem; core.toast(problem); return; }
    if (editing) tx.ops[tx.editIndex] = op; else tx.ops.push(op);
    closeOperationDialog();
    opsChanged();
    core.toast(editing ? 'Transformation updated' : 'Transformation added');
  }

  function initializeTransformFromCurrentDataset() {
    buildPanels();
    if (rasterJob()) tx.mode = 'manual';
    else if (!tx.mode && root.MireloDesigner) tx.mode = 'manual';
    showStage();
  }

  function clearTransformDraft() {
    tx.ops = [];
    tx.mode = '';
    tx.sql = DEFAULT_SQL;
    tx.unselected = {};
    tx.rasterSource = null;
    tx.serverSeq++;
    tx.rasterSeq++;
    tx.sqlSeq++;
    if (root.MireloTransformAuthoring) root.MireloTransformAuthoring.clear();
    if ($('transform-panel')) {
      $('transform-errors').textContent = '';
      $('transform-sql-status').textContent = '';
      showStage();
    }
  }

  function fetchSQLPreviewFromStage() {
    var seq = ++tx.sqlSeq;
    $('transform-sql-status').textContent = 'Running preview…';
    var body = { sql: tx.sql, layers: selectedLayers(), limit: 100 };
    if (st.job && st.job.preview_crs) body.assign_crs = st.job.preview_crs;
    return fetchSQLPreview(body).then(function (ans) {
      if (seq !== tx.sqlSeq) return ans;
      $('transform-sql-status').textContent = '';
      var sp = root.MireloSpatialPreview;
      if (sp && typeof sp.open === 'function') sp.open(ans);
      return ans;
    }).catch(function (e) {
      if (seq === tx.sqlSeq) $('transform-sql-status').textContent = errText(e, 'The SQL query could not be previewed.');
      throw e;
    });
  }

  // What convert sends of the plan, or the first problem that stops it.
  function planForConvert(body) {
    if (tx.mode === 'sql') {
      body.sql = tx.sql;
      return '';
    }
    var ops = tx.ops.filter(function (o) { return o.type !== 'keep_columns'; });
    for (var i = 0; i < ops.length; i++) {
      var problem = stepError(ops[i], ops.filter(function (o, j) { return j !== i; }));
      if (problem) return problem;
    }
    if (rasterJob()) {
      var rep = ops.filter(function (o) { return o.type === 'reproject'; })[0];
      if (rep && body.target_crs) {
        var norm = function (v) { return String(v || '').trim().toUpperCase().replace(/\s+/g, ''); };
        if (norm(rep.target_crs) !== norm(body.target_crs)) {
          return 'Reproject is already configured in Transform. Clear the Convert target CRS, or remove the Reproject step.';
        }
        delete body.target_crs;
      }
    } else {
      var keep = keptFields();
      if (keep) body.keep_columns = keep;
    }
    if (ops.length) body.operations = ops;
    return '';
  }

  function convert() {
    if (!st.job) return Promise.reject({ message: 'Inspect the dataset before converting.' });
    if ($('output-format').value === '__other__' && !outputFormat()) return Promise.reject({ message: 'Choose an output format.' });
    var body = { job_id: st.job.id, layers: isRaster(st.job) ? [] : selectedLayers() };
    var fmt = outputFormat();
    if (fmt) body.output_format = fmt;
    var crs = selectedCRS();
    if (crs) body.target_crs = crs;
    var stop = planForConvert(body);
    if (stop) return Promise.reject({ message: stop });
    return apiCall('POST', '/api/v1/convert', body).then(function (job) {
      if (job && job.error) throw job.error;
      st.job = Object.assign({}, job, { preview_crs: st.job.preview_crs });
      return st.job;
    });
  }

  function manualSettings(kind) {
    var out = {};
    document.querySelectorAll('#destination-' + kind + ' [data-key]').forEach(function (el) {
      var k = el.getAttribute('data-key');
      if (el.type === 'checkbox') out[k] = el.checked;
      else if (k === 'port') out[k] = Number(el.value) || 0;
      else if (el.value !== '' || el.tagName === 'SELECT') out[k] = el.value;
    });
    return out;
  }

  // The per-delivery target sent with a saved destination.
  var TARGET_KEYS = {
    postgis: ['schema', 'table', 'write_mode'], sqlserver: ['schema', 'table', 'write_mode'], mysql: ['table', 'write_mode'],
    oracle: ['schema', 'table', 'write_mode'], bigquery: ['dataset', 'table', 'write_mode'],
    snowflake: ['database', 'schema', 'table', 'write_mode', 'spatial_type'], s3: ['key', 'write_mode'],
    azureblob: ['container', 'blob', 'write_mode'], sftp: ['remote_path', 'write_mode']
  };

  function deliveryBody(kind) {
    var saved = typeof app().savedDestinationId === 'function' ? app().savedDestinationId(kind) : '';
    var settings = manualSettings(kind);
    if (!saved || !TARGET_KEYS[kind]) return { type: kind, configuration: settings };
    var target = {};
    TARGET_KEYS[kind].forEach(function (k) { if (settings[k] !== undefined) target[k] = settings[k]; });
    return { type: kind, destination_id: saved, configuration: target };
  }

  function deliver(kind) {
    kind = kind || st.destKind;
    if (kind === 'download') return Promise.resolve(st.job);
    if (!st.job) return Promise.reject({ message: 'Convert the dataset first.' });
    if (SAVED_ONLY[kind]) {
      var msg = SAVED_ONLY[kind];
      $('destination-result').textContent = msg;
      return Promise.reject({ message: msg });
    }
    return apiCall('POST', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/destination', deliveryBody(kind))
      .then(function (job) { st.job = job; $('destination-result').textContent = 'Delivered.'; return job; })
      .catch(function (e) { $('destination-result').textContent = errText(e, 'Delivery failed.'); throw e; });
  }

  function testDestination(kind) {
    var out = document.querySelector('#destination-panel .destination-test-result[data-kind="' + kind + '"]');
    out.textContent = 'Testing…';
    out.classList.remove('is-ok', 'is-error');
    apiCall('POST', '/api/v1/destinations/test', { type: kind, configuration: manualSettings(kind) })
      .then(function (ans) { out.textContent = (ans && ans.message) || 'Connected'; out.classList.add('is-ok'); })
      .catch(function (e) { out.textContent = errText(e, 'The connection test failed.'); out.classList.add('is-error'); });
  }

  function setDestinationType(kind) {
    buildPanels();
    st.destKind = kind || 'download';
    $('destination-kind').value = st.destKind;
    document.querySelectorAll('#destination-panel .destination-kind-panel').forEach(function (el) {
      el.classList.toggle('hide', el.id !== 'destination-' + st.destKind);
    });
    $('destination-result').textContent = '';
    if (st.destKind === 'download' && st.job) refreshFilename(false);
    if (st.destKind === 'postgis') bindPostGISDiscovery();
  }

  // The discovery status line and its "Refresh" button, under the table.
  function postgisDiscoveryControls() {
    var form = $('destination-postgis');
    if (!$('dest-postgis-discover-status')) {
      var anchor = form.querySelector('label[for="dest-postgis-write_mode"]');
      var line = document.createElement('p');
      line.id = 'dest-postgis-discover-status';
      line.className = 'discover-status hide';
      line.setAttribute('aria-live', 'polite');
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.id = 'dest-postgis-discover-refresh';
      btn.className = 'btn-flat btn-small discover-refresh hide';
      btn.textContent = 'Refresh';
      form.insertBefore(line, anchor);
      form.insertBefore(btn, anchor);
    }
    return { status: $('dest-postgis-discover-status'), refresh: $('dest-postgis-discover-refresh') };
  }

  // Binds the schema and table discovery to the PostGIS form for the chosen
  // saved destination (called with its id; without one, rebinds the last).
  function bindPostGISDiscovery(destinationId) {
    if (arguments.length) st.postgisDestinationId = String(destinationId == null ? '' : destinationId).trim();
    var disc = root.MireloPostGISDiscover;
    if (!disc || !$('dest-postgis-schema')) return Promise.resolve(null);
    var id = st.postgisDestinationId || '';
    if (!id && !$('dest-postgis-discover-status')) return Promise.resolve(null);
    var controls = postgisDiscoveryControls();
    var fieldSync = st.syncDestination;
    return disc.bindDestination({
      destinationId: id, schemaInput: $('dest-postgis-schema'), tableInput: $('dest-postgis-table'),
      statusEl: controls.status, refreshButton: controls.refresh, includeTables: !fieldSync,
      writeModeInput: $('dest-postgis-write_mode'), hasSync: fieldSync, jobKind: fieldSync ? 'sync' : 'convert',
      onChange: notifyChanged
    });
  }

  function suggestedFilename() {
    var name = (st.job && st.job.filename) || 'download';
    var stem = name.replace(/\.zip$/i, '').replace(/\.[^./]*$/, '') || 'download';
    var fmt = outputFormat();
    var entry = (P().formatsFor(isRaster(st.job) ? 'raster' : 'vector') || []).filter(function (f) { return f.id === fmt; })[0];
    var ext = entry && entry.extensions && entry.extensions[0];
    return ext ? stem + '.' + String(ext).replace(/^\./, '') : stem;
  }

  function clearDraft() {
    st.job = null;
    st.sampleRows = null;
    st.previewSeq++;
    if (!$('create-panels')) return;
    clearTransformDraft();
    ['inspect-panel'].forEach(function (id) { $(id).classList.add('hide'); });
    $('inspect-facts').innerHTML = '';
    $('inspect-layers').querySelector('tbody').innerHTML = '';
    $('data-preview').innerHTML = '';
    $('output-format').innerHTML = '';
    P().fillCRSSelect($('output-crs'), '', { customInput: $('output-crs-custom'), emptyLabel: 'Source CRS' });
    $('output-crs-custom').value = '';
    document.querySelectorAll('#destination-panel .destination-kind-panel [data-key]').forEach(function (el) {
      if (el.type === 'checkbox') el.checked = el.defaultChecked;
      else if (el.tagName === 'SELECT') el.selectedIndex = Array.prototype.findIndex.call(el.options, function (o) { return o.defaultSelected; });
      else el.value = el.defaultValue;
    });
    $('download-filename').value = '';
    // A saved destination chosen for the old draft is not carried over.
    document.querySelectorAll('#destination-panel select[id^="dest-"][id$="-saved"]').forEach(function (el) { el.value = ''; });
    if (st.postgisDestinationId) bindPostGISDiscovery('');
    if (root.MireloPreview) root.MireloPreview.destroy();
    emit('workspace:cleared');
    setDestinationType('download');
  }

  function reset() {
    clearDraft();
    emit('workspace:reset');
  }

  var api = {
    upload: upload,
    // An import panel hands its answer, the inspected job, to the flow.
    showInspection: function (job) { buildPanels(); setJob(job, { fresh: true }); },
    openFileChooser: function () { buildPanels(); $('create-file-input').click(); },
    fetchDatasetPreview: fetchDatasetPreview,
    fetchDataPreview: fetchDataPreview,
    fetchSpatialPreview: fetchSpatialPreview,
    fetchSQLPreview: fetchSQLPreview,
    convert: convert,
    deliver: deliver,
    reset: reset,
    resetCreateDraft: clearDraft,
    clearWorkspace: clearDraft,
    clearConvertDraft: function () { if ($('output-format')) setOutputFormat(''); },
    clearDestinationDraft: function () { setDestinationType('download'); },
    setOutputFormat: setOutputFormat,
    outputFormat: function () { return $('output-format') ? outputFormat() : ''; },
    initializeConvertFromCurrentDataset: fillFormats,
    setDestinationType: setDestinationType,
    destinationType: function () { return st.destKind; },
    bindPostGISDiscovery: function (id) { buildPanels(); return bindPostGISDiscovery(id); },
    downloadFilename: function () { return $('download-filename') ? $('download-filename').value.trim() : ''; },
    selectedLayers: selectedLayers,
    selectedCRS: function () { return $('output-crs') ? selectedCRS() : ''; },
    getWorkspace: function () { return st.job; },
    sampleRows: function () { return st.sampleRows; },
    createPanel: function (name) { buildPanels(); return $(name + '-panel'); },
    applyPythonRun: applyPythonRun,
    layerHasGeometry: layerHasGeometry,
    // The canvas says whether its workflow has a Sync step: such a workflow
    // writes a whole schema, so PostGIS discovery then lists no tables.
    setSyncDestinationMode: function (on) { st.syncDestination = !!on; },
    destinationKinds: function () { return core.kinds.destinationChoices(); }
  };
  root.MireloCreate = api;

  // The stage is published on MireloApp only: the preview dialog asks the
  // flow first and the app second for the plan.
  var stageApi = {
    getOperations: function () { return tx.ops.slice(); },
    selectedKeepColumns: keptFields,
    getResultingFields: resultingFields,
    initializeTransformFromCurrentDataset: initializeTransformFromCurrentDataset,
    setAuthoringMode: setAuthoringMode,
    getAuthoringMode: function () { return tx.mode; },
    getSQL: function () { return tx.sql; },
    setSQL: function (text) { tx.sql = String(text || '').trim() ? String(text) : DEFAULT_SQL; showStage(); },
    clearTransformDraft: clearTransformDraft,
    clearOperations: clearTransformDraft
  };

  function attach() {
    if (root.MireloApp) {
      Object.keys(api).forEach(function (k) { if (!(k in root.MireloApp)) root.MireloApp[k] = api[k]; });
      Object.keys(stageApi).forEach(function (k) { if (!(k in root.MireloApp)) root.MireloApp[k] = stageApi[k]; });
    }
    buildPanels();
    setDestinationType('download');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})(window);
