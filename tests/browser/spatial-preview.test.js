// The preview dialog of the Create page: panes, views, layer list, count
// and status lines, the CRS form, raster imagery, SQL previews, the feature
// panel and dropped answers.
//
// The page runs against the real server; the dataset endpoints are answered
// here in the server's JSON shapes, except for one end-to-end case that
// previews a GeoPackage made with the host's ogr2ogr through the real
// /spatial-preview.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { ADMIN, startSuite, stopSuite, guardedContext, watchPage, signIn, openCreatePage, json, colourPixels, artifact } = require('./harness');
const { square, threeLayerGeoPackage } = require('./fixtures');

let server;
let browser;

const PASSWORD = 'spatial-Pass-2026!';

// The bootstrap administrator changes the password once and skips the tour.
test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

function polygons(n, props) {
  return {
    type: 'FeatureCollection',
    features: Array.from({ length: n }, (_, i) => ({ type: 'Feature', id: i + 1, properties: props ? props(i) : { name: 'P' + (i + 1) },
      geometry: { type: 'Polygon', coordinates: square(10 + i * 0.1, 45, 0.08) } })),
  };
}

function points(n) {
  return {
    type: 'FeatureCollection',
    features: Array.from({ length: n }, (_, i) => ({ type: 'Feature', properties: { depth: i },
      geometry: { type: 'Point', coordinates: [10 + i * 0.1, 45] } })),
  };
}

const layer = (name, geometryType, crs, extra) => ({
  name, feature_count: 5, geometry_type: geometryType, has_geometry: !!geometryType, crs, epsg: crs ? Number(crs.split(':')[1]) : 0,
  extent: [10, 45, 10.5, 45.1], fields: [{ name: 'name', type: 'String' }], ...extra,
});

const vectorJob = (layers) => ({
  id: 'job-sp-1', status: 'inspected', dataset_type: 'vector', filename: 'data.gpkg', size: 4096, format: 'GPKG', driver: 'GPKG',
  layers, warnings: [], origin: { kind: 'upload' },
});

const THREE_LAYERS = [layer('parcels', 'Polygon', 'EPSG:4326'), layer('wells', 'Point', 'EPSG:4326'), layer('owners', '', '')];

const RASTER_JOB = {
  id: 'job-sp-ras', status: 'inspected', dataset_type: 'raster', filename: 'dem.tif', size: 40960, format: 'GTiff', driver: 'GTiff',
  width: 1200, height: 800, band_count: 1, crs: 'EPSG:4326', epsg: 4326, extent: [5, 40, 7, 41], pixel_size: [0.001, 0.001],
  bands: [{ index: 1, data_type: 'Float32', color_interpretation: 'Gray', nodata: -9999, overview_count: 0 }],
  layers: [], warnings: [], origin: { kind: 'upload' }, raster_preview_token: 'tok-7',
};

const view = (geojson, total, truncated) => ({
  geojson, feature_count: total, preview_feature_count: geojson.features.length, truncated: !!truncated,
});

function endsWith(suffix) { return (u) => u.pathname.endsWith(suffix); }

// A solid PNG of one colour (for the rendered raster).
function solidPng(w, h, rgb) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.concat(Array.from({ length: w }, () => Buffer.from(rgb)))]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Routes the dataset endpoints of one inspected job. answers.spatial(body)
// answers the spatial preview (a promise may hold it back); every request
// is recorded in `seen`.
async function routeDataset(page, job, answers) {
  const seen = { spatial: [], preview: [], data: [], sql: [], raster: [] };
  await page.route('**/api/v1/inspect', (r) => json(r, job));
  await page.route(endsWith('/preview'), (r) => {
    seen.preview.push(new URL(r.request().url()).searchParams.toString());
    return json(r, answers.preview || { kind: 'vector', crs: 'EPSG:4326', sampled: false, feature_count: 0, geojson: polygons(0) });
  });
  await page.route(endsWith('/data-preview'), (r) => {
    seen.data.push(new URL(r.request().url()).searchParams.get('layer'));
    return json(r, answers.data || {});
  });
  await page.route(endsWith('/spatial-preview'), async (r) => {
    const body = JSON.parse(r.request().postData());
    seen.spatial.push(body);
    const ans = await (answers.spatial ? answers.spatial(body) : {});
    return ans.error ? json(r, { error: ans.error }, ans.status || 422) : json(r, ans);
  });
  await page.route(endsWith('/sql-preview'), (r) => {
    const body = JSON.parse(r.request().postData());
    seen.sql.push(body);
    const ans = answers.sql(body);
    return ans.error ? json(r, { error: ans.error }, 400) : json(r, ans);
  });
  await page.route(endsWith('/raster-preview'), (r) => {
    seen.raster.push(new URL(r.request().url()).searchParams.get('v'));
    return answers.raster(r);
  });
  if (answers.rasterProcessing) {
    await page.route(endsWith('/api/v1/system'), async (r) => {
      const res = await r.fetch();
      const body = await res.json();
      body.features = { ...(body.features || {}), raster_processing: true };
      return r.fulfill({ response: res, json: body });
    });
  }
  return seen;
}

// Signs in, uploads through the Create page (answered by setup's routes)
// and returns once the flow holds the workspace.
async function openCreate(setup, file) {
  const { context, page, watch, seen } = await openCreatePage(browser, server, PASSWORD, setup);
  await page.click('.designer-empty-source[data-subtype="upload"]');
  await page.setInputFiles('#create-file-input', file ||
    { name: 'data.gpkg', mimeType: 'application/geopackage+sqlite3', buffer: Buffer.from('SQLite format 3\0') });
  await page.waitForFunction(() => !!window.MireloCreate.getWorkspace(), null, { timeout: 60000 });
  return { context, page, watch, seen };
}

async function openDialog(page) {
  await page.waitForSelector('#designer-preview:not([disabled])');
  await page.click('#designer-preview');
  await page.waitForSelector('#spatial-preview:not(.hide)');
}

const text = (page, id) => page.textContent('#' + id);
const visible = (page, id) => page.isVisible('#' + id);

async function waitText(page, id, want) {
  await page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want], { timeout: 20000 })
    .catch(async () => assert.equal(await text(page, id), want, id));
}

const BLUE = [29, 78, 216];

test('vector map: three layers, planned operations, Original/Result counts and the layer list', async () => {
  const answer = { layer: 'parcels', source_crs: 'EPSG:4326', display_crs: 'EPSG:4326', compare: true,
    original: view(polygons(2), 5, true), result: view(polygons(1), 1) };
  const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, vectorJob(THREE_LAYERS), { spatial: () => answer }));
  try {
    // The transformation stage's plan, as the flow publishes it.
    await page.evaluate(() => {
      const ops = () => [{ type: 'filter_rows', column: 'name', operator: 'equals', value: 'P1' }, { type: 'keep_columns', columns: ['name'] }];
      window.MireloApp.getOperations = ops;
      window.MireloApp.selectedKeepColumns = () => ['name'];
    });
    await openDialog(page);
    await waitText(page, 'spatial-preview-count', '1 feature');
    assert.equal(await visible(page, 'spatial-preview-layer'), true);
    assert.deepEqual(await page.$$eval('#spatial-preview-layer option', (o) => o.map((x) => x.textContent)), ['parcels', 'wells', 'owners']);
    assert.equal(await page.inputValue('#spatial-preview-layer'), 'parcels');
    assert.deepEqual(seen.spatial, [{ operations: [{ type: 'filter_rows', column: 'name', operator: 'equals', value: 'P1' }],
      layers: ['parcels'], keep_columns: ['name'] }]);
    assert.equal(await text(page, 'spatial-preview-status'), '');
    assert.equal(await visible(page, 'spatial-preview-views'), true);
    assert.equal(await page.getAttribute('#spatial-preview-view-result', 'aria-pressed'), 'true');

    // Original: the truncated view, its count also in the status line.
    await page.click('#spatial-preview-view-original');
    assert.equal(await text(page, 'spatial-preview-count'), 'Showing 2 of 5 features');
    assert.equal(await text(page, 'spatial-preview-status'), 'Showing 2 of 5 features');
    assert.equal(seen.spatial.length, 1, 'switching views asks nothing');

    // Another layer is asked for by name.
    await page.selectOption('#spatial-preview-layer', 'wells');
    await page.waitForFunction(() => document.getElementById('spatial-preview-count').textContent === 'Showing 2 of 5 features');
    assert.deepEqual(seen.spatial[1].layers, ['wells']);
    await page.screenshot({ path: artifact('spatial-preview-vector.png') });
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('vector map: single layer, answers without a result and with an empty result', async () => {
  const cases = [
    { name: 'no result', answer: { original: view(polygons(3), 3) },
      count: '3 features', status: '', views: false },
    { name: 'every feature removed', answer: { original: view(polygons(3), 3), result: view(polygons(0), 0) },
      count: '0 features', status: 'No features remain after the current transformations.', views: true,
      original: { count: '3 features', status: '' } },
    { name: 'empty original', answer: { original: view(polygons(0), 0) },
      count: '0 features', status: 'No features to display.', views: false },
    { name: 'server failure', answer: { error: { code: 'gdal_failed', message: 'The map preview is too large to display.' } },
      count: '', status: 'The map preview is too large to display.', views: false, message: true },
  ];
  for (const c of cases) {
    const { context, page, watch } = await openCreate((p) => routeDataset(p, vectorJob([layer('parcels', 'Polygon', 'EPSG:4326')]),
      { spatial: () => c.answer }));
    try {
      await openDialog(page);
      await page.waitForFunction(() => !/^(Loading preview…)?$/.test(document.getElementById('spatial-preview-status').textContent) ||
        document.getElementById('spatial-preview-count').textContent !== '');
      assert.equal(await text(page, 'spatial-preview-count'), c.count, c.name);
      assert.equal(await text(page, 'spatial-preview-status'), c.status, c.name);
      assert.equal(await visible(page, 'spatial-preview-layer'), false, c.name);
      assert.equal(await visible(page, 'spatial-preview-views'), c.views, c.name);
      assert.equal(await visible(page, 'spatial-preview-message'), !!c.message, c.name);
      if (c.original) {
        await page.waitForTimeout(400);
        assert.ok(await colourPixels(page, '#spatial-preview-map', BLUE) < 50, c.name + ': the result map is empty');
        await page.click('#spatial-preview-view-original');
        assert.equal(await text(page, 'spatial-preview-count'), c.original.count, c.name);
        assert.equal(await text(page, 'spatial-preview-status'), c.original.status, c.name);
        await page.waitForTimeout(600);
        assert.ok(await colourPixels(page, '#spatial-preview-map', BLUE) > 200, c.name + ': the original shows its features');
      }
      assert.deepEqual(watch.errors, [], c.name);
    } finally {
      await context.close();
    }
  }
});

test('CRS required: the form, its messages, assign_crs on the request and the recorded preview CRS', async () => {
  const job = vectorJob([layer('sites', 'Multi Point', '')]);
  const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, job, {
    spatial: (body) => (body.assign_crs ? { original: view(points(2), 2) } : { error: { code: 'unknown_crs', message: 'This layer has no identifiable CRS, so it cannot be shown on the map.' } }),
  }));
  try {
    await openDialog(page);
    await page.waitForSelector('#spatial-preview-crs:not(.hide)');
    assert.equal(await text(page, 'spatial-preview-crs-text'), 'Quarvel found MULTIPOINT geometry, but its coordinate reference system is unknown.');
    assert.equal(await page.textContent('#spatial-preview-crs strong'), 'CRS required for map preview');
    const options = await page.$$eval('#spatial-preview-crs-select option', (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options.map((o) => o[0]), ['', 'EPSG:4326', 'EPSG:3857', 'EPSG:4269', 'EPSG:27700', 'custom']);
    assert.equal(options[0][1], 'Select CRS');
    assert.equal(await page.textContent('#spatial-preview-crs-apply'), 'Select CRS');
    assert.deepEqual(seen.spatial, [], 'nothing is asked before a CRS is chosen');

    await page.click('#spatial-preview-crs-apply');
    assert.equal(await text(page, 'spatial-preview-crs-error'), 'Select a CRS for this layer.');
    assert.deepEqual(seen.spatial, []);

    await page.selectOption('#spatial-preview-crs-select', 'custom');
    assert.equal(await page.getAttribute('#spatial-preview-crs-custom', 'placeholder'), 'EPSG:32618');
    await page.fill('#spatial-preview-crs-custom', ' EPSG:32633 ');
    await page.click('#spatial-preview-crs-apply');
    await waitText(page, 'spatial-preview-count', '2 features');
    assert.equal(await visible(page, 'spatial-preview-crs'), false);
    assert.equal(seen.spatial.length, 1);
    assert.equal(seen.spatial[0].assign_crs, 'EPSG:32633');
    assert.equal(await page.evaluate(() => window.MireloCreate.getWorkspace().preview_crs), 'EPSG:32633');

    // Reopening starts from the recorded CRS: no form, the CRS is sent.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#spatial-preview.hide', { state: 'attached' });
    await openDialog(page);
    await waitText(page, 'spatial-preview-count', '2 features');
    assert.equal(await visible(page, 'spatial-preview-crs'), false);
    assert.equal(seen.spatial[1].assign_crs, 'EPSG:32633');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('CRS required: an unknown_crs answer for a layer that claims a CRS opens the form', async () => {
  const { context, page, seen } = await openCreate((p) => routeDataset(p, vectorJob([layer('sites', 'Point', 'EPSG:4326')]), {
    spatial: (body) => (body.assign_crs ? { original: view(points(1), 1) } : { error: { code: 'unknown_crs', message: 'This layer has no identifiable CRS, so it cannot be shown on the map.' } }),
  }));
  try {
    await openDialog(page);
    await page.waitForSelector('#spatial-preview-crs:not(.hide)');
    assert.equal(await text(page, 'spatial-preview-crs-text'), 'Quarvel found POINT geometry, but its coordinate reference system is unknown.');
    await page.selectOption('#spatial-preview-crs-select', 'EPSG:3857');
    await page.click('#spatial-preview-crs-apply');
    await waitText(page, 'spatial-preview-count', '1 feature');
    assert.deepEqual(seen.spatial.map((b) => b.assign_crs), [undefined, 'EPSG:3857']);
  } finally {
    await context.close();
  }
});

test('SQL preview: CRS form, the query asked again with assign_crs, its map and its table', async () => {
  const data = {
    layer: 'sql', has_geometry: true, geometry_type: 'Point', geometry_field: 'geom', crs: '',
    fields: [{ name: 'depth', type: 'Integer' }, { name: 'geom', type: 'Point', geometry: true }],
    row_count: 40, preview_row_count: 2, limit: 2, truncated: true, fields_truncated: false,
    rows: [{ depth: 0, geom: 'POINT (10 45)' }, { depth: 1, geom: 'POINT (10.1 45)' }],
  };
  const first = { sql: 'SELECT * FROM source', has_geometry: true, geometry_field: 'geom', geometry_type: 'Point', crs: '',
    crs_mode: 'unknown', truncated: false, data };
  let failWith = null;
  const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, vectorJob(THREE_LAYERS), {
    sql: (body) => (body.sql === 'SELECT bad' ? { error: failWith } : { ...first, crs: body.assign_crs, data: { ...data, crs: body.assign_crs },
      spatial: { layer: 'sql', source_crs: body.assign_crs, display_crs: 'EPSG:4326', compare: false, result: view(points(2), 2) } }),
  }));
  try {
    await page.evaluate((ans) => window.MireloSpatialPreview.open({ sqlPreview: ans }), first);
    await page.waitForSelector('#spatial-preview-crs:not(.hide)');
    assert.equal(await visible(page, 'spatial-preview-layer'), false, 'no layer list for SQL previews');
    assert.equal(await text(page, 'spatial-preview-crs-text'), 'Quarvel found POINT geometry, but its coordinate reference system is unknown.');
    await page.selectOption('#spatial-preview-crs-select', 'EPSG:4326');
    await page.click('#spatial-preview-crs-apply');
    await waitText(page, 'spatial-preview-count', '2 features');
    assert.deepEqual(seen.sql, [{ sql: 'SELECT * FROM source', assign_crs: 'EPSG:4326' }]);
    assert.deepEqual(seen.spatial, [], 'the SQL answer carries its own map');
    assert.equal(await visible(page, 'spatial-preview-views'), false);
    assert.equal(await visible(page, 'spatial-preview-layer'), false);

    await page.click('#spatial-preview-pane-data');
    await page.waitForSelector('#spatial-preview-data .data-preview-table tbody tr');
    assert.equal(await text(page, 'spatial-preview-count'), 'Showing 2 of 40 rows');
    assert.equal(await page.locator('#spatial-preview-data tbody tr').count(), 2);
    assert.deepEqual(seen.data, [], 'the SQL answer carries its own rows');
    await page.click('#spatial-preview-data tbody tr:first-child .data-preview-view-map');
    await waitText(page, 'spatial-preview-count', '2 features');
    assert.equal(await visible(page, 'spatial-preview-map'), true);

    // Asking again fails: the server's message, else the default text.
    for (const [error, want] of [[{ code: 'invalid_parameter', message: 'Only SELECT queries are allowed.' }, 'Only SELECT queries are allowed.'],
      [{ code: 'internal_error' }, 'The SQL query could not be previewed.']]) {
      // Forget the recorded preview CRS so that the form asks again.
      await page.evaluate(() => { window.MireloSpatialPreview.close(); delete window.MireloCreate.getWorkspace().preview_crs; });
      await page.evaluate((ans) => window.MireloSpatialPreview.open({ sqlPreview: ans }), { ...first, sql: 'SELECT bad' });
      await page.waitForSelector('#spatial-preview-crs:not(.hide)');
      failWith = error;
      await page.selectOption('#spatial-preview-crs-select', 'EPSG:4326');
      await page.click('#spatial-preview-crs-apply');
      await waitText(page, 'spatial-preview-status', want);
      assert.equal(await text(page, 'spatial-preview-message'), want);
    }

    // A SQL result without geometry and without rows.
    await page.evaluate(() => window.MireloSpatialPreview.close());
    await page.evaluate(() => window.MireloSpatialPreview.open({ sqlPreview: { sql: 'SELECT 1', has_geometry: false, geometry_type: '', crs: '',
      data: { fields: [{ name: 'n', type: 'Integer' }], rows: [], row_count: 0, truncated: false } } }));
    await page.waitForSelector('#spatial-preview-data .data-preview-table');
    assert.equal(await page.isDisabled('#spatial-preview-pane-map'), true);
    assert.equal(await page.getAttribute('#spatial-preview-pane-map', 'title'), 'No geometry');
    assert.equal(await text(page, 'spatial-preview-count'), '0 rows');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('data pane: sample table and its count, View on Map, and a dataset without geometry', async () => {
  const data = {
    layer: 'parcels', has_geometry: true, geometry_type: 'Polygon', geometry_field: 'geom', crs: 'EPSG:4326',
    fields: [{ name: 'name', type: 'String' }, { name: 'geom', type: 'Polygon', geometry: true }],
    row_count: 1, preview_row_count: 1, limit: 100, truncated: false, fields_truncated: false,
    rows: [{ name: 'P1', geom: 'POLYGON ((...))' }],
  };
  const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, vectorJob(THREE_LAYERS), {
    data, spatial: () => ({ original: view(polygons(1), 1) }),
  }));
  try {
    await openDialog(page);
    await waitText(page, 'spatial-preview-count', '1 feature');
    const before = seen.data.length;
    await page.click('#spatial-preview-pane-data');
    await page.waitForSelector('#spatial-preview-data .data-preview-table tbody tr');
    assert.deepEqual(seen.data.slice(before), ['parcels']);
    assert.equal(await text(page, 'spatial-preview-count'), '1 row');
    assert.equal(await visible(page, 'spatial-preview-map'), false);
    const cells = await page.$$eval('#spatial-preview-data tbody tr', (trs) => trs.map((tr) =>
      Array.from(tr.children).map((td) => td.firstChild ? td.firstChild.textContent.trim() : '')));
    assert.deepEqual(cells, [['1', 'P1', 'POLYGON']]);
    await page.click('#spatial-preview-data .data-preview-view-map');
    await waitText(page, 'spatial-preview-count', '1 feature');
    assert.equal(await visible(page, 'spatial-preview-map'), true);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }

  // Only a table: the data pane opens and the map is unavailable.
  const table = { ...data, layer: 'owners', has_geometry: false, geometry_type: '', geometry_field: '', fields: [{ name: 'name', type: 'String' }],
    row_count: 40, preview_row_count: 2, limit: 2, truncated: true, rows: [{ name: 'A' }, { name: 'B' }] };
  const t = await openCreate((p) => routeDataset(p, vectorJob([layer('owners', '', '')]), { data: table }));
  try {
    await openDialog(t.page);
    await t.page.waitForSelector('#spatial-preview-data .data-preview-table tbody tr');
    assert.equal(await text(t.page, 'spatial-preview-count'), 'Showing 2 of 40 rows');
    assert.equal(await t.page.isDisabled('#spatial-preview-pane-map'), true);
    assert.equal(await t.page.getAttribute('#spatial-preview-pane-map', 'title'), 'No geometry');
    assert.equal(await t.page.locator('#spatial-preview-data .data-preview-view-map').count(), 0);
    assert.deepEqual(t.seen.spatial, []);
    assert.deepEqual(t.watch.errors, []);
  } finally {
    await t.context.close();
  }
});

test('raster map: footprint and count line, rendered imagery or its failure', async () => {
  const footprint = { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: { type: 'Polygon', coordinates: square(5, 40, 2) } }] };
  // The image is drawn at the size the map asks for.
  const red = (r) => {
    const q = new URL(r.request().url()).searchParams;
    return solidPng(Number(q.get('WIDTH')), Number(q.get('HEIGHT')), [220, 20, 20]);
  };
  const cases = [
    { name: 'imagery loads', raster: (r) => r.fulfill({ status: 200, contentType: 'image/png', body: red(r) }),
      status: 'Showing raster imagery.', red: true, on: true },
    { name: 'imagery fails', raster: (r) => json(r, { error: { code: 'raster_preview_unavailable', message: 'Raster visual preview is currently unavailable.' } }, 503),
      status: 'Raster visual preview is currently unavailable.', red: false, on: true },
    { name: 'raster processing off', raster: (r) => r.fulfill({ status: 200, contentType: 'image/png', body: red(r) }),
      warning: 'Raster extent may not be in WGS 84, so the map overlay can look misplaced.',
      status: 'Raster extent may not be in WGS 84, so the map overlay can look misplaced.', red: false, on: false },
  ];
  for (const c of cases) {
    const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, RASTER_JOB, {
      preview: { kind: 'raster', geojson: footprint, extent: [5, 40, 7, 42], warning: c.warning }, raster: c.raster, rasterProcessing: c.on,
    }), { name: 'dem.tif', mimeType: 'image/tiff', buffer: Buffer.from('II*\0') });
    try {
      await openDialog(page);
      await waitText(page, 'spatial-preview-status', c.status);
      assert.equal(await text(page, 'spatial-preview-count'), '1,200 × 800 · 1 band · EPSG:4326', c.name);
      assert.equal(await visible(page, 'spatial-preview-pane-data'), false, c.name);
      assert.equal(await visible(page, 'spatial-preview-views'), false, c.name);
      if (c.on) assert.ok(seen.raster.length > 0 && seen.raster.every((v) => v === 'tok-7'), c.name + ': the token rides along');
      else assert.deepEqual(seen.raster, [], c.name + ': no imagery is asked for');
      assert.ok(seen.preview.every((q) => q === ''), c.name + ': no layer for a raster');
      await page.waitForTimeout(600);
      await page.screenshot({ path: artifact('spatial-preview-raster-' + (c.red ? 'ok' : 'failed') + '.png') });
      const red = await colourPixels(page, '#spatial-preview-map', [220, 20, 20], 40);
      // The filled footprint: teal at 15 % over the map background.
      const filled = await colourPixels(page, '#spatial-preview-map', [204, 228, 230], 16);
      if (c.red) {
        assert.ok(red > 5000, c.name + ': the image is drawn (' + red + ')');
      } else {
        assert.ok(red < 50, c.name);
        assert.ok(filled > 5000, c.name + ': the footprint stays filled (' + filled + ')');
      }
      // OpenLayers logs the image it could not decode; nothing else may fail.
      const errors = c.red ? watch.errors : watch.errors.filter((e) => !/EncodingError: The source image cannot be decoded/.test(e));
      assert.deepEqual(errors, [], c.name);
    } finally {
      await context.close();
    }
  }
});

test('feature panel: value formatting, Close, and Escape closing the panel then the dialog', async () => {
  const props = { pi: 3.141592653589793, big: 1234567, stamp: '2026-03-04T05:06:07.123Z', day: '2026-03-04', ok: true, no: false,
    missing: null, blank: '', name: 'Field 1', nested: { a: 1 } };
  const one = { type: 'FeatureCollection', features: [{ type: 'Feature', id: 7, properties: props,
    geometry: { type: 'Polygon', coordinates: square(10, 45, 1) } }] };
  const bare = { type: 'FeatureCollection', features: [{ type: 'Feature', properties: { nested: { a: 1 } },
    geometry: { type: 'Polygon', coordinates: square(10, 45, 1) } }] };
  const { context, page, watch } = await openCreate((p) => routeDataset(p, vectorJob([layer('parcels', 'Polygon', 'EPSG:4326')]), {
    spatial: () => ({ original: view(one, 1), result: view(bare, 1) }),
  }));
  try {
    await openDialog(page);
    await waitText(page, 'spatial-preview-count', '1 feature');
    await page.waitForTimeout(600);
    const box = await page.locator('#spatial-preview-map').boundingBox();
    const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };

    // Result: a feature without id and without plain attributes; Close hides it.
    await page.mouse.click(centre.x, centre.y);
    await page.waitForSelector('#spatial-preview-feature:not(.hide)');
    assert.equal(await text(page, 'spatial-preview-feature-view'), 'Result');
    assert.equal(await text(page, 'spatial-preview-feature-title'), 'Feature');
    assert.equal(await text(page, 'spatial-preview-feature-attrs'), 'No attributes on this feature.');
    await page.click('#spatial-preview-feature-close');
    assert.equal(await visible(page, 'spatial-preview-feature'), false);

    // Keys pressed in the dialog leave the canvas behind it alone.
    const canvas = () => page.evaluate(() => [window.MireloDesigner.nodes().length,
      !document.getElementById('designer-properties').classList.contains('hide')]);
    const canvasBefore = await canvas();
    await page.click('#spatial-preview-view-original');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Delete');
    await page.waitForTimeout(600);

    // Original: every value by its rule; object values are left out.
    await page.mouse.click(centre.x, centre.y);
    await page.waitForSelector('#spatial-preview-feature:not(.hide)');
    assert.equal(await text(page, 'spatial-preview-feature-view'), 'Original');
    assert.equal(await text(page, 'spatial-preview-feature-title'), 'Feature 7');
    const attrs = await page.$$eval('#spatial-preview-feature-attrs .spatial-preview-attr', (els) =>
      els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
    const grouped = await page.evaluate(() => (1234567).toLocaleString());
    assert.deepEqual(Object.fromEntries(attrs), {
      pi: '3.14159265', big: grouped, stamp: '2026-03-04 05:06:07', day: '2026-03-04', ok: 'true', no: 'false',
      missing: '—', blank: '—', name: 'Field 1',
    });

    // Escape closes the panel, then the dialog.
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'spatial-preview-feature'), false);
    assert.equal(await visible(page, 'spatial-preview'), true);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'spatial-preview'), false);
    assert.equal(await page.evaluate(() => window.MireloSpatialPreview.isOpen()), false);
    assert.deepEqual(await canvas(), canvasBefore);

    // More values through the same rules.
    assert.deepEqual(await page.evaluate(() => [true, 0.5, -1234.5, '2026-03-04 05:06', 'text', new Date(Date.UTC(2026, 0, 2, 3, 4, 5))]
      .map(window.MireloSpatialPreview.formatValue)), ['true', (0.5).toLocaleString(), (-1234.5).toLocaleString(), '2026-03-04 05:06:00', 'text', '2026-01-02 03:04:05']);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('closing drops a pending answer: a late answer after close and reopen is ignored', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let calls = 0;
  const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, vectorJob([layer('parcels', 'Polygon', 'EPSG:4326')]), {
    spatial: () => (++calls === 1 ? held.then(() => ({ original: view(polygons(3), 3) })) : { original: view(polygons(1), 1) }),
  }));
  try {
    await openDialog(page);
    await page.waitForFunction(() => document.getElementById('spatial-preview-status').textContent === 'Loading preview…');
    await page.click('#spatial-preview-close');
    assert.equal(await visible(page, 'spatial-preview'), false);
    await openDialog(page);
    await waitText(page, 'spatial-preview-count', '1 feature');
    release();
    await page.waitForTimeout(500);
    assert.equal(seen.spatial.length, 2);
    assert.equal(await text(page, 'spatial-preview-count'), '1 feature');

    // A click beside the card closes the dialog as well.
    await page.mouse.click(5, 5);
    assert.equal(await visible(page, 'spatial-preview'), false);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('preview problem: without a workspace the buttons are disabled and opening only toasts', async () => {
  const { context } = await guardedContext(browser, server);
  const page = await context.newPage();
  try {
    await signIn(page, server, ADMIN.username, PASSWORD);
    await page.waitForSelector('#designer-world');
    assert.equal(await page.evaluate(() => window.MireloSpatialPreview.previewProblem()), 'Import a dataset first.');
    assert.equal(await page.evaluate(() => window.MireloSpatialPreview.canPreview()), false);
    await page.evaluate(() => window.MireloSpatialPreview.syncButtons());
    assert.equal(await page.isDisabled('#designer-preview'), true);
    assert.equal(await page.getAttribute('#designer-preview', 'title'), 'Import a dataset first.');
    await page.evaluate(() => window.MireloSpatialPreview.open());
    assert.equal(await page.evaluate(() => window.MireloSpatialPreview.isOpen()), false);
  } finally {
    await context.close();
  }
});

test('end to end: the real spatial preview of a three-layer GeoPackage', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-sp-'));
  const gpkg = threeLayerGeoPackage(dir);
  const { context, page, watch } = await openCreate(null, gpkg);
  try {
    const probe = await page.request.post(server.url + '/api/v1/jobs/none/spatial-preview', { data: {}, headers: { Origin: server.url } });
    if (probe.status() === 404 && !/job_not_found/.test(await probe.text())) {
      t.skip('this server does not serve the spatial preview');
      return;
    }
    await openDialog(page);
    assert.deepEqual(await page.$$eval('#spatial-preview-layer option', (o) => o.map((x) => x.textContent)), ['parcels', 'wells', 'roads']);
    await page.waitForFunction(() => document.getElementById('spatial-preview-count').textContent !== '', null, { timeout: 60000 });
    assert.equal(await text(page, 'spatial-preview-count'), '3 features');
    await page.waitForTimeout(600);
    assert.ok(await colourPixels(page, '#spatial-preview-map', BLUE) > 200, 'the parcels are drawn');
    await page.selectOption('#spatial-preview-layer', 'roads');
    await page.waitForFunction(() => document.getElementById('spatial-preview-count').textContent === '4 features', null, { timeout: 60000 });
    await page.screenshot({ path: artifact('spatial-preview-e2e.png') });
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});
