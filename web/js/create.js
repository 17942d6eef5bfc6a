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
    renderInspection();
    if (!opts || opts.fresh || prevKind !== job.dataset_type) fillFormats();
    P().fillCRSSelect($('output-crs'), '', { customInput: $('output-crs-custom'), emptyLabel: 'Source CRS' });
    refreshFilename(true);
    // The canvas mounts the inspection panel first, so the map has a size.
    emit('workspace:inspected', job);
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
    if (!st.job) return Promise.reject(new Error('Import a spatial source first.'));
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

  function convert() {
    if (!st.job) return Promise.reject({ message: 'Inspect the dataset before converting.' });
    if ($('output-format').value === '__other__' && !outputFormat()) return Promise.reject({ message: 'Choose an output format.' });
    var body = { job_id: st.job.id, layers: isRaster(st.job) ? [] : selectedLayers() };
    var fmt = outputFormat();
    if (fmt) body.output_format = fmt;
    var crs = selectedCRS();
    if (crs) body.target_crs = crs;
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

  function deliver(kind) {
    kind = kind || st.destKind;
    if (kind === 'download') return Promise.resolve(st.job);
    if (!st.job) return Promise.reject({ message: 'Convert the dataset first.' });
    if (SAVED_ONLY[kind]) {
      var msg = SAVED_ONLY[kind];
      $('destination-result').textContent = msg;
      return Promise.reject({ message: msg });
    }
    return apiCall('POST', '/api/v1/jobs/' + encodeURIComponent(st.job.id) + '/destination',
      { type: kind, configuration: manualSettings(kind) })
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
    layerHasGeometry: layerHasGeometry,
    // The canvas says whether its workflow has a Sync step: such a workflow
    // writes a whole schema, so PostGIS discovery then lists no tables.
    setSyncDestinationMode: function (on) { st.syncDestination = !!on; },
    destinationKinds: function () { return core.kinds.destinationChoices(); }
  };
  root.MireloCreate = api;

  function attach() {
    if (root.MireloApp) {
      Object.keys(api).forEach(function (k) { if (!(k in root.MireloApp)) root.MireloApp[k] = api[k]; });
    }
    buildPanels();
    setDestinationType('download');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})(window);
