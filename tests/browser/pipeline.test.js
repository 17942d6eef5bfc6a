// The console's pipeline helpers, loaded the way the page loads them (one
// script publishing MireloPipeline) and driven without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const script = path.join(__dirname, '..', '..', 'web', 'js', 'pipeline-ui.js');

function load() {
  delete require.cache[require.resolve(script)];
  delete globalThis.MireloPipeline;
  delete globalThis.TransformOps;
  require(script);
  return globalThis.MireloPipeline;
}

function fmt(id, common, extra = {}) {
  return { id, name: id.toUpperCase(), label: '', extensions: [id.toLowerCase()], common, ...extra };
}

test('format lists: common group, first eight, other formats', async (t) => {
  const P = load();
  const hundred = Array.from({ length: 100 }, (_, i) => fmt('f' + i, false));
  const mixed = [fmt('GPKG', true), fmt('GeoJSON', true), fmt('CSV', false), fmt('KML', false)];
  const cases = [
    { name: 'none flagged: first 8 are common, all listed as others', list: hundred, keep: false, wanted: '',
      common: hundred.slice(0, 8).map((f) => f.id), hasOther: true, selected: 'f0', other: '' },
    { name: 'wanted non-common entry opens the other list', list: mixed, keep: true, wanted: 'KML',
      common: ['GPKG', 'GeoJSON'], hasOther: true, selected: P.OTHER_FORMAT, other: 'KML' },
    { name: 'wanted common entry is selected', list: mixed, keep: true, wanted: 'GeoJSON',
      common: ['GPKG', 'GeoJSON'], hasOther: true, selected: 'GeoJSON', other: '' },
    { name: 'unknown wanted entry falls back to the first common', list: mixed, keep: true, wanted: 'XYZ',
      common: ['GPKG', 'GeoJSON'], hasOther: true, selected: 'GPKG', other: '' },
    { name: 'all flagged: no other entry', list: [fmt('GPKG', true)], keep: false, wanted: '',
      common: ['GPKG'], hasOther: false, selected: 'GPKG', other: '' },
    { name: 'empty catalogue selects keep-source', list: [], keep: true, wanted: 'GPKG',
      common: [], hasOther: false, selected: P.KEEP_SOURCE_FORMAT, other: '' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      P.setFormatCatalog({ vector: { input: [], output: c.list }, raster: { input: [], output: [fmt('GTiff', true)] } });
      const ch = P.formatChoices('vector', c.wanted, c.keep);
      assert.deepEqual(ch.common.map((f) => f.id), c.common);
      assert.equal(ch.hasOther, c.hasOther);
      assert.equal(ch.selected, c.selected);
      assert.equal(ch.otherSelected, c.other);
      assert.equal(ch.keepSource, c.keep);
    });
  }
  P.setFormatCatalog({ vector: { output: mixed }, raster: { output: [fmt('GTiff', true)] } });
  assert.deepEqual(P.formatsFor('raster').map((f) => f.id), ['GTiff']);
  assert.deepEqual(P.formatsFor('vector').map((f) => f.id), mixed.map((f) => f.id));
  assert.deepEqual(P.otherFormatsMatching('vector', ' km ').map((f) => f.id), ['KML']);
  assert.deepEqual(P.otherFormatsMatching('vector', '').map((f) => f.id), ['CSV', 'KML']);
});

test('format labels', () => {
  const P = load();
  const cases = [
    [{ id: 'GPKG', name: 'GeoPackage', label: 'GeoPackage (GPKG)', extensions: ['gpkg'] }, 'GeoPackage (GPKG)'],
    [{ id: 'GPKG', name: 'GeoPackage', extensions: ['gpkg', 'gpkx'] }, 'GeoPackage (.gpkg)'],
    [{ id: 'PG', name: '', extensions: [] }, 'PG'],
    [{ id: 'CSV', name: 'Comma', extensions: ['.csv'] }, 'Comma (.csv)'],
  ];
  for (const [entry, want] of cases) assert.equal(P.formatLabel(entry), want);
});

test('format catalogue is fetched once and a failure caches empty lists', async () => {
  const P = load();
  let calls = 0;
  globalThis.fetch = async (url) => {
    calls++;
    assert.equal(url, '/api/v1/formats');
    return { ok: false, status: 500, json: async () => ({}) };
  };
  try {
    const c = await P.loadFormatCatalog();
    assert.deepEqual(c, { vector: { input: [], output: [] }, raster: { input: [], output: [] } });
    await P.loadFormatCatalog();
    assert.equal(calls, 1);
    assert.deepEqual(P.formatsFor('vector'), []);
  } finally {
    delete globalThis.fetch;
  }
});

test('CRS lists', () => {
  const P = load();
  assert.deepEqual(P.crsChoices(false).map((c) => c.value), ['', 'EPSG:4326', 'EPSG:3857', 'EPSG:4269', 'EPSG:27700', 'custom']);
  assert.equal(P.crsChoices(false, 'Same as source')[0].label, 'Same as source');
  assert.deepEqual(P.crsChoices(true).map((c) => c.label), ['Select CRS', 'EPSG:4326 — WGS 84',
    'EPSG:3857 — Web Mercator', 'EPSG:4269 — NAD83', 'EPSG:27700 — British National Grid', 'Custom EPSG…']);
  const cases = [
    ['EPSG:3857', { value: 'EPSG:3857', custom: '' }],
    ['', { value: '', custom: '' }],
    [' EPSG:2154 ', { value: 'custom', custom: 'EPSG:2154' }],
    ['custom', { value: 'custom', custom: 'custom' }],
  ];
  for (const [current, want] of cases) assert.deepEqual(P.crsSelection(current), want, current);
});

const twoLayers = {
  dataset_type: 'vector', filename: 'parcels.gpkg', format: 'GPKG', driver: 'GPKG', crs: '',
  layers: [
    { name: 'a', geometry_type: 'MultiPolygon', crs: '', epsg: 'EPSG:2154', fields: [{ name: 'Name', type: 'String' }, { name: 'area', type: 'Real' }] },
    { name: 'b', geometry_type: 'None', crs: 'EPSG:4326', fields: [{ name: 'name', type: 'Integer' }, { name: 'code', type: 'Integer64' }] },
  ],
};

test('schema of an inspected dataset', () => {
  const P = load();
  assert.deepEqual(P.attributeFields(twoLayers), [
    { name: 'Name', type: 'String' }, { name: 'area', type: 'Real' }, { name: 'code', type: 'Integer64' }]);
  assert.deepEqual(P.attributeFields(twoLayers, ['b']), [
    { name: 'name', type: 'Integer' }, { name: 'code', type: 'Integer64' }]);
  const cases = [
    { names: undefined, want: { geometryType: 'MultiPolygon', crs: 'EPSG:2154', hasGeometry: true } },
    { names: ['b'], want: { geometryType: 'None', crs: 'EPSG:4326', hasGeometry: false } },
    { names: ['missing'], want: { geometryType: 'MultiPolygon', crs: 'EPSG:2154', hasGeometry: true } },
  ];
  for (const c of cases) assert.deepEqual(P.geometryFromJob(twoLayers, c.names), c.want);
  const raster = P.schemaFromJob({ dataset_type: 'raster', crs: 'EPSG:32631', width: 10, height: 20, pixel_size: [30, 30] });
  assert.equal(raster.isRaster, true);
  assert.equal(raster.datasetType, 'raster');
  assert.equal(raster.crs, 'EPSG:32631');
  assert.equal(raster.hasGeometry, false);
  assert.deepEqual([raster.width, raster.height, raster.pixelSize], [10, 20, [30, 30]]);
  assert.equal(P.inspectSummary(twoLayers), 'parcels.gpkg · GPKG · vector · Name, area, code · EPSG:2154');
  assert.equal(P.inspectSummary({ filename: 'x.tif', driver: 'GTiff', dataset_type: 'raster', epsg: 'EPSG:3857' }),
    'x.tif · GTiff · raster · EPSG:3857');
});

test('displayed field types and escaping', () => {
  const P = load();
  const types = { integer: 'Integer', INT: 'Integer', float: 'Real', Number: 'Real', double: 'Real', real: 'Real',
    string: 'String', TEXT: 'String', Date: 'Date', Integer64: 'Integer64' };
  for (const [t, want] of Object.entries(types)) assert.equal(P.displayFieldType(t), want, t);
  assert.equal(P.escapeHtml(`<a href="x">&'</a>`), '&lt;a href=&quot;x&quot;&gt;&amp;\'&lt;/a&gt;');
  assert.equal(P.escapeAttr(`it's "q"`), 'it&#39;s &quot;q&quot;');
  assert.equal(P.escapeHtml(null), '');
});

test('Output Fields: starting toggles, kept columns and counts', () => {
  const P = load();
  const fields = [{ name: 'id', type: 'int' }, { name: 'Name', type: 'text' }, { name: 'geom_area', type: 'float' }];
  const cases = [
    { name: 'no previous selection: all on, kept is all', previous: null, explicit: false, on: [true, true, true], keep: [] },
    { name: 'previous from a keep list: unknown names off', previous: P.keepNamesToSelection(['ID', 'name']), explicit: true,
      on: [true, true, false], keep: ['id', 'Name'] },
    { name: 'previous capture: unknown names stay on', previous: { id: false }, explicit: false, on: [false, true, true],
      keep: ['Name', 'geom_area'] },
    { name: 'keep list naming every field means all', previous: P.keepNamesToSelection(['id', 'name', 'GEOM_AREA']), explicit: true,
      on: [true, true, true], keep: [] },
  ];
  for (const c of cases) {
    const items = P.fieldItems(fields, c.previous, c.explicit);
    assert.deepEqual(items.map((i) => i.selected), c.on, c.name);
    assert.deepEqual(P.keepColumnsOf(items), c.keep, c.name);
  }
  assert.deepEqual(P.fieldItems(fields).map((i) => i.type), ['Integer', 'String', 'Real']);
  assert.equal(P.fieldsCountText(P.fieldItems(fields, { id: false }, false)), '2 of 3 fields selected');
  assert.equal(P.fieldsCountText([]), '');
  assert.equal(P.keepNamesToSelection([]), null);
});

test('resulting fields follow the transformation editor when it is loaded', () => {
  const P = load();
  const schema = P.schemaFromJob(twoLayers, ['a']);
  const ops = [{ type: 'keep_columns', columns: ['Name'] }, { type: 'rename_column', from: 'area', to: 'surface' }];
  assert.deepEqual(P.visibleOps(ops).map((o) => o.type), ['rename_column']);
  assert.deepEqual(P.resultingAttributeFields(schema, ops), [{ name: 'Name', type: 'String' }, { name: 'area', type: 'Real' }]);
  let seen = null;
  globalThis.TransformOps = {
    simulateSchema(s, o) {
      seen = o;
      return { columns: [{ name: 'Name', type: 'string' }, { name: 'surface', type: 'double' }] };
    },
  };
  try {
    assert.deepEqual(P.resultingAttributeFields(schema, ops), [{ name: 'Name', type: 'String' }, { name: 'surface', type: 'Real' }]);
    assert.deepEqual(seen.map((o) => o.type), ['rename_column']);
  } finally {
    delete globalThis.TransformOps;
  }
});

test('constants', () => {
  const P = load();
  assert.deepEqual(P.ADDABLE_OP_TYPES, ['rename_column', 'replace_text', 'compute_column', 'trim_whitespace',
    'convert_type', 'filter_rows', 'clip', 'simplify', 'buffer']);
  assert.deepEqual(P.RASTER_OP_TYPES, ['clip', 'reproject', 'resample']);
  assert.equal(P.KEEP_SOURCE_FORMAT, '');
  assert.equal(P.OTHER_FORMAT, '__other__');
});
