// The map of a drawn clip: the dataset drawn under the clip area, the
// drawing tools, and the round trips that move the area between the map's
// WGS 84 and the dataset's own CRS. The clip form (TransformOps) starts one
// per open dialog and destroys it when the dialog closes; answers meant for
// a map that is gone are dropped.
//
// A form names the job it clips through a context; the Create flow's own
// dialog ("edit") uses the current workspace.
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var counter = 0;
  var contexts = {};

  function createFlowContext() {
    var F = function () { return root.MireloCreate; };
    return {
      job: function () { return F() && F().getWorkspace(); },
      layers: function () { return F() && F().selectedLayers ? F().selectedLayers() : []; },
      assignCRS: function () { var j = F() && F().getWorkspace(); return (j && j.preview_crs) || ''; },
      setAssignCRS: function (crs) { var j = F() && F().getWorkspace(); if (j) j.preview_crs = crs; }
    };
  }

  function finite(v) { return v !== '' && v != null && isFinite(Number(v)); }

  // o: {prefix, fid(key) → element id, schema}.
  function start(o) {
    var id = ++counter;
    var alive = true;
    var ctx = contexts[o.prefix] || createFlowContext();
    var raster = !!(o.schema && o.schema.is_raster);
    var el = function (key) { return root.document.getElementById(o.fid(key)); };
    var current = function () { return alive && id === counter; };

    function status(text, error) {
      var s = el('clip-status');
      if (!s) return;
      s.textContent = text || '';
      s.classList.toggle('red-text', !!error);
    }
    function setValue(key, value) { var f = el(key); if (f) f.value = value == null ? '' : String(value); }
    function value(key) { var f = el(key); return f ? f.value : ''; }
    function extentLine(crs, b) {
      var line = el('clip-extent');
      if (!line) return;
      line.textContent = b ? 'Extent' + (crs ? ' (' + crs + ')' : '') + ': ' + b[0] + ', ' + b[1] + ' → ' + b[2] + ', ' + b[3] : '';
    }
    function withCRS(body) {
      var crs = ctx.assignCRS();
      if (crs) body.assign_crs = crs;
      var layers = ctx.layers();
      if (layers && layers.length) body.layers = layers;
      return body;
    }
    function geometryCall(job, body) {
      return core.api('POST', '/api/v1/jobs/' + encodeURIComponent(job.id) + '/transform-geometry', withCRS(body));
    }

    function showCRSChoice(message) {
      var box = el('clip-crs');
      if (!box) return;
      box.classList.remove('hide');
      var P = root.MireloPipeline;
      if (P && !el('clip-crs-select').options.length) {
        P.fillTargetCRSSelect(el('clip-crs-select'), '', { customInput: el('clip-crs-custom') });
        P.bindCRS(el('clip-crs-select'), el('clip-crs-custom'));
      }
      if (message) status(message, true);
    }

    function applyCRS() {
      var P = root.MireloPipeline;
      var crs = P ? P.selectedCRS(el('clip-crs-select'), el('clip-crs-custom')) : '';
      if (!crs) { status('Select a CRS for this layer.', true); return; }
      ctx.setAssignCRS(crs);
      el('clip-crs').classList.add('hide');
      load();
    }

    function failed(e, fallback) {
      if (!current()) return;
      if (e && e.code === 'unknown_crs') { showCRSChoice(core.errorText(e, 'Select CRS before drawing.')); return; }
      status(fallback, true);
    }

    var map = root.MireloTransformMap.create({
      mapId: o.fid('clip-map'),
      onDrawn: function (kind, geometry) { drawn(kind, geometry); },
      onCleared: function () {
        ['geometry', 'min_x', 'min_y', 'max_x', 'max_y'].forEach(function (k) { setValue(k, ''); });
        setValue('mode', 'bbox');
        extentLine('', null);
      }
    });

    // The area as drawn goes to the dataset's CRS; the form keeps what
    // comes back.
    function drawn(kind, geometry) {
      var job = ctx.job();
      if (!job) return;
      var polygon = kind === 'polygon';
      geometryCall(job, { geometry: geometry, kind: polygon ? 'polygon' : 'bbox', direction: 'to_source', from_crs: 'EPSG:4326' })
        .then(function (ans) {
          if (!current()) return;
          status('');
          if (polygon) {
            setValue('mode', 'geometry');
            setValue('geometry', ans.wkt || '');
            ['min_x', 'min_y', 'max_x', 'max_y'].forEach(function (k) { setValue(k, ''); });
            extentLine('', null);
          } else {
            setValue('mode', 'bbox');
            setValue('geometry', '');
            var b = [ans.min_x, ans.min_y, ans.max_x, ans.max_y];
            b.forEach(function (v, i) { setValue(['min_x', 'min_y', 'max_x', 'max_y'][i], v); });
            extentLine(ans.source_crs, b);
          }
        }, function (e) {
          if (!current()) return;
          if (e && e.code === 'unknown_crs') { failed(e); return; }
          status(core.errorText(e, 'The clipping geometry could not be converted.'), true);
        });
    }

    // A stored clip is drawn over the source.
    function drawStored(job) {
      var body = null;
      var bounds = ['min_x', 'min_y', 'max_x', 'max_y'].map(value);
      if (value('mode') === 'geometry' && value('geometry').trim()) {
        body = { wkt: value('geometry').trim(), kind: 'polygon', direction: 'to_display' };
      } else if (bounds.every(finite)) {
        body = { bbox: bounds.map(Number), kind: 'bbox', direction: 'to_display' };
      }
      if (!body) return;
      geometryCall(job, body).then(function (ans) {
        if (!current()) return;
        if (ans && ans.display_geojson) map.setClip(ans.display_geojson);
        if (body.bbox) extentLine(ans && ans.source_crs, body.bbox);
      }, function (e) { failed(e, 'The clipping geometry could not be converted.'); });
    }

    function load() {
      var job = ctx.job();
      if (!job) { status('Import a spatial source first.', true); return; }
      status('Loading source…');
      var req;
      if (raster) {
        var crs = ctx.assignCRS();
        req = core.api('GET', '/api/v1/jobs/' + encodeURIComponent(job.id) + '/preview' +
          (crs ? '?assign_crs=' + encodeURIComponent(crs) : ''));
      } else {
        req = core.api('POST', '/api/v1/jobs/' + encodeURIComponent(job.id) + '/spatial-preview', withCRS({ operations: [] }));
      }
      req.then(function (ans) {
        if (!current()) return;
        var geojson = raster ? ans && ans.geojson : ans && ans.original && ans.original.geojson;
        if (!geojson) { status('Source could not be loaded.', true); return; }
        map.loadSource(geojson);
        var A = root.MireloApp;
        if (raster && A && typeof A.rasterProcessingEnabled === 'function' && A.rasterProcessingEnabled()) {
          map.setRasterWMS({ url: '/api/v1/jobs/' + encodeURIComponent(job.id) + '/raster-preview' +
            (job.raster_preview_token ? '?v=' + encodeURIComponent(job.raster_preview_token) : '') });
        }
        status('');
        drawStored(job);
        map.startDraw('rectangle');
      }, function (e) { failed(e, 'The source map could not be loaded.'); });
    }

    var tools = root.document.getElementById(o.fid('clip-map'));
    var toolbar = tools && tools.parentNode ? tools.parentNode.querySelector('.op-clip-tools') : null;
    if (toolbar) {
      toolbar.addEventListener('click', function (ev) {
        var tool = ev.target && ev.target.getAttribute('data-clip-tool');
        if (tool === 'rectangle' || tool === 'redraw') map.startDraw('rectangle');
        else if (tool === 'polygon' && !raster) map.startDraw('polygon');
        else if (tool === 'extent') map.useExtent();
        else if (tool === 'clear') map.clear();
      });
    }
    if (el('clip-crs-apply')) el('clip-crs-apply').addEventListener('click', applyCRS);
    if (!(o.schema && o.schema.crs) && !ctx.assignCRS()) showCRSChoice('');
    setTimeout(function () { if (alive) map.resize(); }, 0);
    load();

    return {
      destroy: function () { alive = false; map.destroy(); },
      reload: load
    };
  }

  root.MireloClipMap = {
    start: start,
    // ctx: {job(), layers(), assignCRS(), setAssignCRS(crs)} for a form prefix.
    setContext: function (prefix, ctx) { contexts[prefix] = ctx; }
  };
})(window);
