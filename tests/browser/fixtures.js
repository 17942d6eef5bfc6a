// Dataset fixtures shared by the browser tests.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// The rings of a square polygon with its south-west corner at lon, lat.
function square(lon, lat, d) {
  return [[[lon, lat], [lon + d, lat], [lon + d, lat + d], [lon, lat + d], [lon, lat]]];
}

// A GeoPackage of three layers (3 polygons, 2 points, 4 lines) made with the
// host's ogr2ogr in dir.
function threeLayerGeoPackage(dir) {
  const gpkg = path.join(dir, 'three.gpkg');
  const layers = {
    parcels: [0, 1, 2].map((i) => ({ type: 'Polygon', coordinates: square(10 + i * 0.1, 45, 0.08) })),
    wells: [0, 1].map((i) => ({ type: 'Point', coordinates: [10.05 + i * 0.1, 45.03] })),
    roads: [0, 1, 2, 3].map((i) => ({ type: 'LineString', coordinates: [[10, 45.1 + i * 0.02], [10.3, 45.1 + i * 0.02]] })),
  };
  Object.entries(layers).forEach(([name, geoms], n) => {
    const src = path.join(dir, name + '.geojson');
    fs.writeFileSync(src, JSON.stringify({ type: 'FeatureCollection',
      features: geoms.map((g, i) => ({ type: 'Feature', properties: { name: name + i }, geometry: g })) }));
    execFileSync('ogr2ogr', ['-f', 'GPKG'].concat(n ? ['-update'] : [], [gpkg, src, '-nln', name, '-a_srs', 'EPSG:4326']));
  });
  return gpkg;
}

module.exports = { square, threeLayerGeoPackage };
