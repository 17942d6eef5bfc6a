// The map of the clip form: the source drawn under a rectangle or polygon
// that the user draws, read back in EPSG:4326. Built on the preview map.
(function (root) {
  'use strict';

  function create(options) {
    var o = options || {};
    var ol = root.ol;
    var base = root.MireloPreviewMap.create({ mapId: o.mapId });
    var draw = null;

    function stopDraw() {
      if (draw) base.getMap().removeInteraction(draw);
      draw = null;
    }

    function startDraw(kind) {
      var map = base.getMap();
      if (!map || !ol) return;
      stopDraw();
      var source = new ol.source.Vector();
      draw = kind === 'polygon'
        ? new ol.interaction.Draw({ source: source, type: 'Polygon' })
        : new ol.interaction.Draw({ source: source, type: 'Circle', geometryFunction: ol.interaction.Draw.createBox() });
      draw.on('drawend', function (ev) {
        var geom = ev.feature.getGeometry().clone().transform(map.getView().getProjection(), 'EPSG:4326');
        stopDraw();
        var gj = new ol.format.GeoJSON().writeGeometryObject(geom);
        if (kind !== 'polygon') {
          var e = geom.getExtent();
          if (!(e[0] < e[2] && e[1] < e[3])) return;
          gj = { type: 'Polygon', coordinates: [[[e[0], e[1]], [e[2], e[1]], [e[2], e[3]], [e[0], e[3]], [e[0], e[1]]]] };
        }
        base.setOverlayGeoJSON({ type: 'Feature', geometry: gj, properties: {} });
        if (o.onDrawn) o.onDrawn(kind === 'polygon' ? 'polygon' : 'bbox', gj);
      });
      map.addInteraction(draw);
    }

    return {
      loadSource: function (geojson) { base.showGeoJSON(geojson, 'vector'); },
      setClip: function (geojson) { base.setOverlayGeoJSON(geojson || null); },
      startDraw: startDraw,
      clear: function () { stopDraw(); base.clearOverlay(); if (o.onCleared) o.onCleared(); },
      useExtent: function () {
        var e = base.getViewExtent4326 && base.getViewExtent4326();
        if (!e || !(e[0] < e[2] && e[1] < e[3])) return;
        var gj = { type: 'Polygon', coordinates: [[[e[0], e[1]], [e[2], e[1]], [e[2], e[3]], [e[0], e[3]], [e[0], e[1]]]] };
        base.setOverlayGeoJSON({ type: 'Feature', geometry: gj, properties: {} });
        if (o.onDrawn) o.onDrawn('bbox', gj);
      },
      resize: function () { base.updateSize(); },
      destroy: function () { stopDraw(); base.destroy(); },
      setRasterWMS: function (opts) { base.setRasterWMS(opts); },
      clearRasterWMS: function () { base.clearRasterWMS(); }
    };
  }

  root.MireloTransformMap = { create: create };
})(window);
