// Map component of the console: an OpenLayers map with the dataset layer,
// an overlay for clip areas, an optional rendered raster and a popup.
(function (root) {
  'use strict';

  var BLUE = '#1d4ed8';
  var TEAL = '#0d9488';

  function rgba(hex, a) {
    var n = parseInt(hex.slice(1), 16);
    return 'rgba(' + ((n >> 16) & 255) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
  }

  var escapeHtml = root.MireloCore.escapeHtml;

  function styleFor(ol, color, fillAlpha, width, radius) {
    var fill = new ol.style.Fill({ color: rgba(color, fillAlpha) });
    var stroke = new ol.style.Stroke({ color: color, width: width });
    return new ol.style.Style({
      fill: fill,
      stroke: stroke,
      image: new ol.style.Circle({ radius: radius, fill: new ol.style.Fill({ color: color }), stroke: new ol.style.Stroke({ color: '#fff', width: 1 }) })
    });
  }

  // Plain attributes of a feature: everything but the geometry and object values.
  function plainProperties(feature) {
    var out = {};
    var props = feature.getProperties();
    var geomName = feature.getGeometryName();
    Object.keys(props).forEach(function (k) {
      if (k === geomName) return;
      var v = props[k];
      if (v !== null && typeof v === 'object') return;
      out[k] = v;
    });
    return out;
  }

  function create(options) {
    var o = options || {};
    var ol = root.ol;
    var st = {
      map: null, dataLayer: null, overlayLayer: null, imageLayer: null, popup: null,
      selected: null, kind: 'vector', footprint: 'fill', selectLayer: null
    };

    function styles() {
      return {
        vector: styleFor(ol, BLUE, 0.18, 2, 5),
        rasterFill: styleFor(ol, TEAL, 0.15, 2, 5),
        rasterOutline: new ol.style.Style({ fill: new ol.style.Fill({ color: 'rgba(0,0,0,0)' }), stroke: new ol.style.Stroke({ color: TEAL, width: 2 }) }),
        selected: styleFor(ol, TEAL, 0.32, 3, 8),
        overlay: new ol.style.Style({
          fill: new ol.style.Fill({ color: 'rgba(249,115,22,0.08)' }),
          stroke: new ol.style.Stroke({ color: '#f97316', width: 2, lineDash: [6, 4] })
        })
      };
    }

    function ensure() {
      if (st.map) return st.map;
      if (!ol) return null;
      var el = document.getElementById(o.mapId);
      if (!el) return null;
      var s = styles();
      st.styles = s;
      st.dataLayer = new ol.layer.Vector({
        source: new ol.source.Vector(),
        zIndex: 10,
        style: function () {
          if (st.kind === 'raster') return st.footprint === 'outline' ? s.rasterOutline : s.rasterFill;
          return s.vector;
        }
      });
      st.selectLayer = new ol.layer.Vector({ source: new ol.source.Vector(), zIndex: 20, style: s.selected });
      st.overlayLayer = new ol.layer.Vector({ source: new ol.source.Vector(), zIndex: 30, style: s.overlay });
      var controls = ol.control.defaults.defaults({ rotate: false });
      st.map = new ol.Map({
        target: el,
        controls: controls,
        layers: [new ol.layer.Tile({ source: new ol.source.OSM() }), st.dataLayer, st.selectLayer, st.overlayLayer],
        view: new ol.View({ center: ol.proj.fromLonLat([0, 20]), zoom: 2 })
      });
      var popupEl = o.popupId && document.getElementById(o.popupId);
      if (popupEl) {
        st.popup = new ol.Overlay({ element: popupEl, autoPan: false, positioning: 'bottom-center', offset: [0, -10] });
        st.map.addOverlay(st.popup);
        popupEl.classList.add('hide');
      }
      if (o.selectable || st.popup) {
        st.map.on('singleclick', function (ev) { onClick(ev); });
        st.map.on('pointermove', function (ev) {
          if (ev.dragging) return;
          var hit = st.map.hasFeatureAtPixel(ev.pixel, { hitTolerance: 8, layerFilter: function (l) { return l === st.dataLayer; } });
          st.map.getTargetElement().style.cursor = hit ? 'pointer' : '';
        });
      }
      return st.map;
    }

    function onClick(ev) {
      var feature = null;
      st.map.forEachFeatureAtPixel(ev.pixel, function (f) { feature = f; return true; },
        { hitTolerance: 8, layerFilter: function (l) { return l === st.dataLayer; } });
      if (!feature || st.kind === 'raster') {
        clearSelection();
        hidePopup();
        if (o.selectable && typeof o.onSelect === 'function') o.onSelect(null);
        return;
      }
      st.selected = feature;
      st.selectLayer.getSource().clear();
      st.selectLayer.getSource().addFeature(feature.clone());
      var props = plainProperties(feature);
      if (o.selectable && typeof o.onSelect === 'function') {
        var id = feature.getId();
        o.onSelect({ id: id === undefined || id === '' ? null : id, properties: props });
      }
      if (st.popup) {
        var body = o.popupBodyId ? document.getElementById(o.popupBodyId) : st.popup.getElement();
        var keys = Object.keys(props);
        body.innerHTML = keys.length ? keys.map(function (k) {
          return '<div class="preview-popup-line"><strong>' + escapeHtml(k) + '</strong> ' + escapeHtml(props[k]) + '</div>';
        }).join('') : '<div class="preview-popup-line">No attributes in this sample.</div>';
        st.popup.getElement().classList.remove('hide');
        st.popup.setPosition(ev.coordinate);
      }
    }

    function hidePopup() {
      if (!st.popup) return;
      st.popup.setPosition(undefined);
      st.popup.getElement().classList.add('hide');
    }

    function clearSelection() {
      st.selected = null;
      if (st.selectLayer) st.selectLayer.getSource().clear();
    }

    function readFeatures(geojson) {
      var fmt = new ol.format.GeoJSON();
      var data = typeof geojson === 'string' ? JSON.parse(geojson) : geojson;
      return fmt.readFeatures(data, { dataProjection: 'EPSG:4326', featureProjection: st.map.getView().getProjection() });
    }

    function fit(opts) {
      if (!st.map || !st.dataLayer) return;
      var ext = st.dataLayer.getSource().getExtent();
      if (!ext || !ext.every(isFinite)) return;
      if (ext[0] === ext[2] && ext[1] === ext[3]) {
        st.map.getView().setCenter([ext[0], ext[1]]);
        return;
      }
      var dur = opts && opts.duration != null ? opts.duration : 0;
      st.map.getView().fit(ext, { padding: [28, 28, 28, 28], maxZoom: 16, duration: dur });
    }

    function showGeoJSON(geojson, kind) {
      if (!ensure()) return;
      hidePopup();
      clearSelection();
      clearRasterWMS();
      st.kind = kind === 'raster' ? 'raster' : 'vector';
      st.footprint = 'fill';
      var src = st.dataLayer.getSource();
      src.clear();
      if (!geojson) return;
      try {
        src.addFeatures(readFeatures(geojson));
      } catch (e) {
        src.clear();
        return;
      }
      st.map.updateSize();
      fit({ duration: 250 });
    }

    function setOverlayGeoJSON(geojson) {
      if (!ensure()) return;
      var src = st.overlayLayer.getSource();
      src.clear();
      if (!geojson) return;
      try { src.addFeatures(readFeatures(geojson)); } catch (e) { src.clear(); }
    }

    function setRasterWMS(opts) {
      if (!ensure() || !opts || !opts.url) return;
      clearRasterWMS();
      var source = new ol.source.ImageWMS({
        url: opts.url,
        params: { LAYERS: 'preview', FORMAT: 'image/png', TRANSPARENT: true, VERSION: '1.3.0' },
        projection: 'EPSG:3857',
        ratio: 1
      });
      source.on('imageloaderror', function () { if (typeof opts.onError === 'function') opts.onError(); });
      source.on('imageloadend', function () {
        if (st.footprint === 'outline') st.dataLayer.changed();
        if (typeof opts.onLoad === 'function') opts.onLoad();
      });
      st.imageLayer = new ol.layer.Image({ source: source, zIndex: 5 });
      st.map.addLayer(st.imageLayer);
      st.dataLayer.setZIndex(10);
    }

    function clearRasterWMS() {
      if (st.map && st.imageLayer) st.map.removeLayer(st.imageLayer);
      st.imageLayer = null;
    }

    function setRasterExtentMode(mode) {
      st.footprint = mode === 'outline' ? 'outline' : 'fill';
      if (st.dataLayer) st.dataLayer.changed();
    }

    function getViewExtent4326() {
      if (!st.map) return null;
      var size = st.map.getSize();
      if (!size || !size[0] || !size[1]) return null;
      var ext = st.map.getView().calculateExtent(size);
      var out = ol.proj.transformExtent(ext, st.map.getView().getProjection(), 'EPSG:4326');
      return out.every(isFinite) ? out : null;
    }

    function updateSize() { if (st.map) st.map.updateSize(); }

    function destroy() {
      if (st.map) {
        hidePopup();
        st.map.setTarget(null);
      }
      st.map = st.dataLayer = st.overlayLayer = st.imageLayer = st.popup = st.selected = st.selectLayer = null;
      st.kind = 'vector';
      st.footprint = 'fill';
    }

    return {
      showGeoJSON: showGeoJSON,
      setOverlayGeoJSON: setOverlayGeoJSON,
      clearOverlay: function () { setOverlayGeoJSON(null); },
      setRasterWMS: setRasterWMS,
      clearRasterWMS: clearRasterWMS,
      setRasterExtentMode: setRasterExtentMode,
      getViewExtent4326: getViewExtent4326,
      fit: fit,
      updateSize: updateSize,
      resize: updateSize,
      clearSelection: clearSelection,
      getMap: function () { return ensure(); },
      featureCount: function () { return st.dataLayer ? st.dataLayer.getSource().getFeatures().length : 0; },
      layerKind: function () { return st.kind; },
      footprintMode: function () { return st.footprint; },
      destroy: destroy
    };
  }

  root.MireloPreviewMap = { create: create };
  root.MireloPreview = create({ mapId: 'preview-map', popupId: 'preview-popup', popupBodyId: 'preview-popup-body' });
})(window);
