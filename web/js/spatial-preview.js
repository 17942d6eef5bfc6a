// Preview dialog of the current dataset: map of the dataset's features in a
// modal card, with a layer chooser and a count line.
(function (root) {
  'use strict';

  var st = { open: false, seq: 0, map: null, layer: '' };

  function flow() { return root.MireloCreate; }
  function job() { return flow() && flow().getWorkspace(); }
  function $(id) { return document.getElementById(id); }

  function previewProblem() {
    var j = job();
    if (!j) return 'Import a dataset first.';
    if (j.dataset_type !== 'raster' && !(j.layers || []).length) return 'Inspect the dataset before requesting a preview.';
    return '';
  }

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
    el.innerHTML = '<div class="spatial-preview-card" role="dialog" aria-label="Preview"><header><h3>Preview</h3>' +
      '<select id="spatial-preview-layer" class="browser-default hide" aria-label="Layer"></select>' +
      '<button type="button" id="spatial-preview-fit" class="btn-flat btn-small">Fit to data</button>' +
      '<button type="button" id="spatial-preview-close" class="btn-flat btn-small" aria-label="Close">×</button></header>' +
      '<p id="spatial-preview-count"></p><p id="spatial-preview-status"></p><div id="spatial-preview-map" class="spatial-preview-map"></div></div>';
    document.body.appendChild(el);
    el.addEventListener('click', function (ev) { if (ev.target === el) close(); });
    $('spatial-preview-close').addEventListener('click', close);
    $('spatial-preview-fit').addEventListener('click', function () { if (st.map) st.map.fit({ duration: 250 }); });
    $('spatial-preview-layer').addEventListener('change', function (ev) { st.layer = ev.target.value; load(); });
    document.addEventListener('keydown', function (ev) { if (ev.key === 'Escape' && st.open) close(); });
  }

  function count(n) { return Number(n || 0).toLocaleString() + (n === 1 ? ' feature' : ' features'); }

  function load() {
    var seq = ++st.seq;
    var j = job();
    $('spatial-preview-status').textContent = 'Loading preview…';
    var body = { layers: st.layer ? [st.layer] : flow().selectedLayers() };
    if (j.preview_crs) body.assign_crs = j.preview_crs;
    flow().fetchSpatialPreview(body).then(function (ans) {
      if (seq !== st.seq) return;
      var view = ans.result || ans.original || {};
      st.map.updateSize();
      st.map.showGeoJSON(view.geojson, 'vector');
      var shown = view.preview_feature_count != null ? view.preview_feature_count : view.feature_count;
      var text = view.truncated ? 'Showing ' + Number(shown).toLocaleString() + ' of ' + Number(view.feature_count).toLocaleString() + ' features' : count(shown);
      $('spatial-preview-count').textContent = text;
      $('spatial-preview-status').textContent = !shown ? (ans.result ? 'No features remain after the current transformations.' : 'No features to display.') : (view.truncated ? text : '');
    }).catch(function (e) {
      if (seq !== st.seq) return;
      $('spatial-preview-status').textContent = (e && e.message) || 'The map preview could not be generated.';
    });
  }

  function open() {
    var p = previewProblem();
    if (p) { if (root.MireloApp && root.MireloApp.toast) root.MireloApp.toast(p); return; }
    ensureDialog();
    var j = job();
    var layers = j.layers || [];
    st.layer = layers.length ? layers[0].name : '';
    var sel = $('spatial-preview-layer');
    sel.classList.toggle('hide', layers.length < 2);
    sel.innerHTML = layers.map(function (l) { var o = document.createElement('option'); o.textContent = l.name; return o.outerHTML; }).join('');
    $('spatial-preview').classList.remove('hide');
    st.open = true;
    st.map = root.MireloPreviewMap.create({ mapId: 'spatial-preview-map', selectable: true });
    setTimeout(function () { if (st.open) { st.map.updateSize(); load(); } }, 40);
  }

  function close() {
    st.seq++;
    st.open = false;
    if (st.map) st.map.destroy();
    st.map = null;
    if ($('spatial-preview')) $('spatial-preview').classList.add('hide');
  }

  root.MireloSpatialPreview = {
    open: open, close: close, reload: function () { if (st.open) load(); },
    canPreview: function () { return !previewProblem(); }, previewProblem: previewProblem,
    mapUnavailable: previewProblem, crsRequired: function () { return false; }, syncButtons: syncButtons
  };
})(window);
