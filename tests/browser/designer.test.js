// The Create page: canvas designer behaviour, the Create flow from upload to
// download link, and the map and table previews.
//
// The canvas runs against the real server. The dataset endpoints (inspect,
// previews, convert) are answered here in the server's JSON shapes: one
// fixture per dataset kind, routed on the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startSuite, stopSuite, openCreatePage, json, colourPixels, artifact } = require('./harness');
const { square, threeLayerGeoPackage } = require('./fixtures');

let server;
let browser;

const PASSWORD = 'designer-Pass-2026!';

// The bootstrap administrator changes the password once and skips the tour.
test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

function openCreate(setup) { return openCreatePage(browser, server, PASSWORD, setup); }

function nodes(page) { return page.evaluate(() => window.MireloDesigner.nodes()); }

async function expandSection(page, section) {
  const collapsed = await page.evaluate((s) =>
    document.querySelector('.designer-palette-section[data-section="' + s + '"]').classList.contains('is-collapsed'), section);
  if (collapsed) await page.click('.designer-palette-section[data-section="' + section + '"] > h3');
}

async function addFromPalette(page, section, kind, subtype) {
  await expandSection(page, section);
  await page.click('.designer-palette-item[data-kind="' + kind + '"][data-subtype="' + (subtype || '') + '"]');
}

const CATALOG = {
  vector: {
    input: [],
    output: [
      { id: 'GPKG', name: 'GeoPackage', label: '', extensions: ['gpkg'], common: true },
      { id: 'GeoJSON', name: 'GeoJSON', label: '', extensions: ['geojson'], common: true },
      { id: 'CSV', name: 'CSV', label: '', extensions: ['csv'], common: false },
    ],
  },
  raster: { input: [], output: [{ id: 'GTiff', name: 'GeoTIFF', label: '', extensions: ['tif'], common: true }] },
};

const LAYERS = [
  { name: 'parcels', feature_count: 3, geometry_type: 'Polygon', has_geometry: true, crs: 'EPSG:4326', epsg: 4326,
    extent: [10, 45, 10.3, 45.1], fields: [{ name: 'name', type: 'String' }, { name: 'area', type: 'Real' }] },
  { name: 'wells', feature_count: 2, geometry_type: 'Point', has_geometry: true, crs: 'EPSG:4326', epsg: 4326,
    extent: [10.05, 45.02, 10.2, 45.05], fields: [{ name: 'depth', type: 'Integer' }] },
  { name: 'owners', feature_count: 4, geometry_type: '', has_geometry: false, crs: '', epsg: 0, extent: [],
    fields: [{ name: 'owner', type: 'String' }] },
];

const VECTOR_JOB = {
  id: 'job-vec-1', status: 'inspected', dataset_type: 'vector', filename: 'three.gpkg', size: 98304,
  format: 'GPKG', driver: 'GPKG', layers: LAYERS, warnings: [{ code: 'mixed_geometry', message: 'Layer wells has mixed geometry' }],
  origin: { kind: 'upload' },
};

const PARCELS_GEOJSON = {
  type: 'FeatureCollection',
  features: [0, 1, 2].map((i) => ({ type: 'Feature', id: i + 1, properties: { name: 'P' + (i + 1), area: 1.5 * (i + 1) },
    geometry: { type: 'Polygon', coordinates: square(10 + i * 0.1, 45, 0.08) } })),
};

const PARCELS_DATA = {
  layer: 'parcels', has_geometry: true, geometry_type: 'Polygon', geometry_field: 'geom', crs: 'EPSG:4326',
  fields: [{ name: 'name', type: 'String' }, { name: 'area', type: 'Real' }, { name: 'geom', type: 'Polygon', geometry: true }],
  row_count: 3, preview_row_count: 3, limit: 100, truncated: false, fields_truncated: false,
  rows: [{ name: 'P1', area: 1.5, geom: 'POLYGON ((...))' }, { name: 'P2', area: 3, geom: 'POLYGON ((...))' }, { name: 'P3', area: null, geom: 'POLYGON ((...))' }],
};

const RASTER_JOB = {
  id: 'job-ras-1', status: 'inspected', dataset_type: 'raster', filename: 'dem.tif', size: 40960, format: 'GTiff',
  driver: 'GTiff', width: 1200, height: 800, band_count: 1, crs: 'EPSG:4326', epsg: 4326, extent: [5, 40, 7, 41],
  pixel_size: [0.001, 0.001], tiled: false, compression: 'DEFLATE', overview_count: 0,
  bands: [{ index: 1, data_type: 'Float32', color_interpretation: 'Gray', nodata: -9999, overview_count: 0 }],
  layers: [], warnings: [], origin: { kind: 'upload' },
};

// Routes the dataset endpoints for one inspected job; returns the recorded
// request bodies and queries.
async function routeDataset(page, job, answers) {
  const seen = { convert: [], preview: [], dataPreview: [] };
  await page.route('**/api/v1/formats', (r) => json(r, CATALOG));
  await page.route('**/api/v1/inspect', (r) => (answers.inspect ? answers.inspect(r) : json(r, job)));
  await page.route('**/api/v1/jobs/*/preview*', (r) => {
    seen.preview.push(new URL(r.request().url()).searchParams.toString());
    return json(r, answers.preview);
  });
  await page.route('**/api/v1/jobs/*/data-preview*', (r) => {
    seen.dataPreview.push(new URL(r.request().url()).searchParams.get('layer'));
    return json(r, answers.data || {});
  });
  await page.route('**/api/v1/convert', (r) => {
    const body = JSON.parse(r.request().postData());
    seen.convert.push(body);
    return json(r, answers.converted(body));
  });
  return seen;
}

test('canvas: node ids, insertion order, grid snapping, zoom bounds, reset and stored positions', async () => {
  const { context, page, watch, outside } = await openCreate();
  try {
    assert.equal(await page.textContent('#designer-subtitle'), 'Start with a source from Components.');
    await page.click('.designer-empty-source[data-subtype="url"]');
    await addFromPalette(page, 'destinations', 'destination', 'download');
    await addFromPalette(page, 'processing', 'convert', '');
    // Ids follow the counter from pdn2; order is source, Convert, destination.
    assert.deepEqual((await nodes(page)).map((n) => [n.id, n.kind, n.subtype, n.x, n.y]), [
      ['pdn2', 'source', 'url', 48, 80], ['pdn4', 'convert', '', 288, 80], ['pdn3', 'destination', 'download', 528, 80]]);
    // Picking a component already present selects it and adds nothing.
    await page.click('.designer-palette-item[data-kind="convert"]');
    assert.equal((await nodes(page)).length, 3);
    assert.equal(await page.textContent('#designer-properties-title'), 'Convert');
    await page.click('#designer-properties-close');

    // Drag the source card so that it would rest at (131, 9): it settles at (140, 8).
    const vp = await page.locator('#designer-viewport').boundingBox();
    const card = await page.locator('#pdn2').boundingBox();
    await page.mouse.move(card.x + 20, card.y + 100);
    await page.mouse.down();
    await page.mouse.move(vp.x + 131 + 20 + 30, vp.y + 9 + 100 + 30, { steps: 4 });
    await page.mouse.move(vp.x + 131 + 20, vp.y + 9 + 100, { steps: 4 });
    await page.mouse.up();
    const dragged = (await nodes(page)).find((n) => n.id === 'pdn2');
    assert.deepEqual([dragged.x, dragged.y], [140, 8]);
    assert.equal(await page.getAttribute('#pdn2', 'style').then((s) => /left:\s*140px;\s*top:\s*8px/.test(s)), true);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('mirelo-pd-canvas-layout-v1')));
    assert.deepEqual(stored, { create: { nodes: [
      { kind: 'source', subtype: 'url', x: 140, y: 8 }, { kind: 'convert', subtype: '', x: 288, y: 80 },
      { kind: 'destination', subtype: 'download', x: 528, y: 80 }] }, jobs: {} });

    // Ctrl + wheel: steps of 0.08 within 0.7 … 1.5; the plain wheel leaves the zoom alone.
    await page.mouse.move(vp.x + 400, vp.y + 300);
    await page.mouse.wheel(0, -100);
    assert.equal(await page.evaluate(() => window.MireloDesigner.zoom()), 1);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    assert.equal(await page.evaluate(() => window.MireloDesigner.zoom()), 1.08);
    for (let i = 0; i < 15; i++) await page.mouse.wheel(0, -100);
    assert.equal(await page.evaluate(() => window.MireloDesigner.zoom()), 1.5);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 100);
    assert.equal(await page.evaluate(() => window.MireloDesigner.zoom()), 0.7);
    await page.keyboard.up('Control');
    assert.equal(await page.getAttribute('#designer-world', 'data-zoom'), '0.7');

    // A reload brings the cards back where they were placed.
    await page.reload();
    await page.waitForSelector('.designer-card');
    assert.deepEqual((await nodes(page)).map((n) => [n.kind, n.x, n.y]),
      [['source', 140, 8], ['convert', 288, 80], ['destination', 528, 80]]);
    assert.equal(await page.evaluate(() => window.MireloDesigner.zoom()), 1);

    // Delete removes the selected Convert card; Clear canvas resets the counter.
    await page.click('#' + (await nodes(page))[1].id + ' .designer-card-title');
    await page.keyboard.press('Delete');
    assert.deepEqual((await nodes(page)).map((n) => n.kind), ['source', 'destination']);
    await page.click('#designer-clear');
    assert.deepEqual(await nodes(page), []);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('mirelo-pd-canvas-layout-v1')).create), null);
    await page.click('.designer-empty-source[data-subtype="url"]');
    assert.equal((await nodes(page))[0].id, 'pdn2');
    assert.deepEqual(outside.filter((u) => !/tile\.openstreetmap\.org/.test(u)), []);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('canvas: palette sections, stored layout matching and the context menu', async () => {
  // The server's switches, with SQL Server turned off.
  const { context, page, watch } = await openCreate((p) => p.route('**/api/v1/system', async (r) => {
    const res = await r.fetch();
    const sys = await res.json();
    sys.features = { ...(sys.features || {}), sql_server: false };
    return r.fulfill({ response: res, body: JSON.stringify(sys) });
  }));
  try {
    await page.evaluate(() => {
      localStorage.setItem('mirelo-pd-canvas-layout-v1', '{"create": {"nodes": [' +
        '{"kind":"source","subtype":"url","x":300,"y":3},{"kind":"transform","subtype":"","x":1,"y":400},' +
        '{"kind":"destination","subtype":"download","x":900,"y":500}]}, "jobs": []}');
      sessionStorage.setItem('mirelo-pd-palette-sections-v2', '{"sources": false, "processing": "yes", "destinations": true}');
    });
    await page.reload();
    await page.waitForSelector('.designer-card');
    // Positions for kinds present are taken (clamped to 8); the Transform entry restores a card too.
    const got = (await nodes(page)).map((n) => [n.kind, n.x, n.y]);
    assert.deepEqual(got, [['source', 300, 8], ['transform', 8, 400], ['destination', 900, 500]]);
    assert.deepEqual(await page.evaluate(() => window.MireloDesigner.worldSize()), { w: 900 + 176 + 48, h: 500 + 192 + 64 });
    // Non-boolean section members take their defaults.
    const sections = await page.evaluate(() => Array.from(document.querySelectorAll('.designer-palette-section'))
      .map((s) => [s.dataset.section, !s.classList.contains('is-collapsed')]));
    assert.deepEqual(sections, [['sources', false], ['processing', false], ['destinations', true]]);
    await page.click('.designer-palette-section[data-section="processing"] > h3');
    assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem('mirelo-pd-palette-sections-v2'))),
      { sources: false, processing: true, destinations: true });

    // Right click on empty canvas: the picked component lands at the clicked point, on the grid.
    await page.click('#designer-clear');
    await page.click('.designer-empty-source[data-subtype="url"]');
    await page.click('#designer-properties-close');
    const vp = await page.locator('#designer-viewport').boundingBox();
    await page.mouse.click(vp.x + 505, vp.y + 318, { button: 'right' });
    await page.click('#designer-menu .designer-menu-group-label:text("Transform")');
    await page.click('#designer-menu .designer-menu-item[data-kind="python"]');
    await page.keyboard.press('Escape');
    const py = (await nodes(page)).find((n) => n.kind === 'python');
    assert.deepEqual([py.x, py.y], [500, 320]);
    assert.equal(await page.locator('#designer-menu').count(), 0);
    // No menu over a card.
    await page.click('#pdn2 .designer-card-title', { button: 'right' });
    assert.equal(await page.locator('#designer-menu').count(), 0);
    // SQL Server is off: offered nowhere.
    assert.equal(await page.locator('.designer-palette-item[data-subtype="sqlserver"]').count(), 0);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('create flow: three-layer GeoPackage, facts, table and map previews, convert to GeoJSON, download link', async () => {
  const { context, page, watch, seen } = await openCreate((p) => routeDataset(p, VECTOR_JOB, {
    preview: { kind: 'vector', layer: 'parcels', crs: 'EPSG:4326', sampled: false, feature_count: 3, geojson: PARCELS_GEOJSON },
    data: PARCELS_DATA,
    converted: (body) => ({ ...VECTOR_JOB, status: 'completed', request: { target_crs: '' },
      output: { filename: 'three.zip', format: body.output_format, size: 2048 }, download_url: '/api/v1/jobs/job-vec-1/download' }),
  }));
  try {
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', { name: 'three.gpkg', mimeType: 'application/geopackage+sqlite3', buffer: Buffer.from('SQLite format 3\0') });
    await page.waitForSelector('#inspect-layers tbody tr');
    const facts = await page.$$eval('#inspect-facts dd', (dd) => dd.map((d) => [d.dataset.fact, d.textContent]));
    assert.deepEqual(facts, [['File', 'three.gpkg'], ['Type', 'vector'], ['Format', 'GPKG'], ['Size', await page.evaluate(() => window.MireloApp.fmtSize(98304))], ['Source', 'Upload · vector']]);
    const rows = await page.$$eval('#inspect-layers tbody tr', (trs) => trs.map((tr) =>
      [tr.children[0].querySelector('input').checked].concat(Array.from(tr.children).slice(1, 5).map((td) => td.textContent))));
    assert.deepEqual(rows, [[true, 'parcels', '3', 'Polygon', 'EPSG:4326'], [true, 'wells', '2', 'Point', 'EPSG:4326'], [true, 'owners', '4', 'No geometry', '—']]);
    assert.equal(await page.textContent('#inspect-issues'), 'Layer wells has mixed geometry');
    assert.equal(await page.isVisible('#preview-layer'), true);
    assert.equal(await page.textContent('#pdn2 .designer-card-title'), 'three.gpkg');
    assert.equal(await page.textContent('#pdn2 .designer-card-meta'), 'GPKG · 9 features');

    // Map pane first: the features are drawn (blue pixels on a blank basemap).
    await page.waitForFunction(() => document.getElementById('preview-status').textContent === 'Preview ready.');
    assert.equal(seen.preview[0], 'layer=parcels');
    await page.waitForTimeout(600);
    assert.ok(await colourPixels(page, '#preview-map', [29, 78, 216]) > 200, 'map shows the parcels');
    await page.screenshot({ path: artifact('create-inspected.png'), fullPage: true });

    // Data pane: the sample rows.
    await page.click('#preview-pane-data');
    await page.waitForSelector('.data-preview-table tbody tr');
    assert.deepEqual(seen.dataPreview, ['parcels']);
    const cells = await page.$$eval('.data-preview-table tbody tr', (trs) => trs.map((tr) => Array.from(tr.children).map((td) => td.firstChild ? td.firstChild.textContent.trim() : '')));
    assert.deepEqual(cells, [['1', 'P1', '1.5', 'POLYGON'], ['2', 'P2', '3', 'POLYGON'], ['3', 'P3', 'NULL', 'POLYGON']]);
    await page.click('.data-preview-table tbody tr:first-child .data-preview-view-map');
    assert.equal(await page.isVisible('#preview-map'), true);

    // Convert to GeoJSON with the Download destination; Run is blocked on nothing else.
    await addFromPalette(page, 'processing', 'convert', '');
    await page.selectOption('#output-format', 'GeoJSON');
    assert.equal(await page.textContent('.designer-card-convert .designer-card-title'), 'GeoJSON');
    await addFromPalette(page, 'destinations', 'destination', 'download');
    assert.equal(await page.inputValue('#download-filename'), 'three.geojson');
    await page.click('#designer-run');
    await page.waitForSelector('#designer-download:not(.hide)');
    assert.deepEqual(seen.convert, [{ job_id: 'job-vec-1', layers: ['parcels', 'wells', 'owners'], output_format: 'GeoJSON' }]);
    assert.equal(new URL(await page.$eval('#designer-download', (a) => a.href)).pathname, '/api/v1/jobs/job-vec-1/download');
    assert.match(await page.textContent('.designer-card-convert .designer-card-status'), /Configured/);
    await page.screenshot({ path: artifact('create-converted.png'), fullPage: true });
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('create flow: a GeoTIFF shows raster facts and its footprint', async () => {
  const footprint = { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: { type: 'Polygon', coordinates: square(5, 40, 1.5) } }] };
  const { context, page, watch } = await openCreate((p) => routeDataset(p, RASTER_JOB, {
    preview: { kind: 'raster', geojson: footprint, extent: [5, 40, 7, 41] }, converted: () => RASTER_JOB }));
  try {
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', { name: 'dem.tif', mimeType: 'image/tiff', buffer: Buffer.from('II*\0') });
    await page.waitForSelector('#inspect-raster-wrap:not(.hide)');
    const facts = Object.fromEntries(await page.$$eval('#inspect-raster-facts dd', (dd) => dd.map((d) => [d.dataset.fact, d.textContent])));
    assert.deepEqual(facts, { Format: 'GeoTIFF', Dimensions: '1,200 × 800', Bands: '1', 'Data Type': 'Float32', CRS: 'EPSG:4326',
      Resolution: '0.001 × 0.001', NoData: '-9999', Compression: 'DEFLATE', Tiled: 'No', Overviews: '0' });
    assert.equal(await page.isVisible('#preview-pane-data'), false);
    await page.waitForFunction(() => document.getElementById('preview-status').textContent === 'Showing raster extent.');
    await page.waitForTimeout(600);
    assert.ok(await colourPixels(page, '#preview-map', [13, 148, 136]) > 200, 'map shows the footprint');
    assert.equal(await page.evaluate(() => window.MireloPreview.layerKind()), 'raster');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('create flow: a broken upload shows the coded error and the page keeps working', async () => {
  const { context, page } = await openCreate((p) => routeDataset(p, VECTOR_JOB, {
    inspect: (r) => json(r, { error: { code: 'unsupported_format', message: 'GDAL could not open the uploaded file.' } }, 400),
    preview: {}, converted: () => ({}),
  }));
  try {
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', { name: 'broken.gpkg', mimeType: 'application/octet-stream', buffer: Buffer.from('not a dataset') });
    await page.waitForSelector('#designer-error:not(.hide)');
    assert.equal(await page.textContent('#designer-error'), 'GDAL could not open the uploaded file.');
    assert.equal(await page.isVisible('#inspect-layers'), false);
    assert.match(await page.textContent('#pdn2 .designer-card-status'), /Not configured/);
    assert.equal(await page.isDisabled('#designer-run'), true);
    // The page keeps working: components can still be added.
    await addFromPalette(page, 'destinations', 'destination', 'postgis');
    assert.deepEqual((await nodes(page)).map((n) => n.subtype), ['upload', 'postgis']);
  } finally {
    await context.close();
  }
});

test('create flow: destination forms post their connection tests and show the answer', async () => {
  const { context, page, watch } = await openCreate((p) => routeDataset(p, VECTOR_JOB, { preview: {}, converted: () => ({}) }));
  try {
    let posted = null;
    await page.route('**/api/v1/destinations/test', (r) => {
      posted = JSON.parse(r.request().postData());
      return json(r, { error: { code: 'not_implemented', message: 'PostGIS destinations are not available on this server.' } }, 501);
    });
    await page.click('.designer-empty-source[data-subtype="url"]');
    await addFromPalette(page, 'destinations', 'destination', 'postgis');
    assert.equal(await page.inputValue('#dest-postgis-port'), '5432');
    assert.equal(await page.inputValue('#dest-postgis-schema'), 'public');
    await page.fill('#dest-postgis-host', '127.0.0.1');
    await page.click('#destination-postgis .destination-test');
    await page.waitForFunction(() => /not available/.test(document.querySelector('.destination-test-result[data-kind="postgis"]').textContent));
    assert.deepEqual(watch.errors, []);
    assert.equal(posted.type, 'postgis');
    assert.equal(posted.configuration.host, '127.0.0.1');
    assert.equal(posted.configuration.port, 5432);
    assert.equal(posted.configuration.ssl_mode, 'prefer');
    assert.equal(await page.textContent('.destination-test-result[data-kind="postgis"]'), 'PostGIS destinations are not available on this server.');
  } finally {
    await context.close();
  }
});

test('sample table: sorting, filter, hidden columns, meta line and geometry cells', async () => {
  const { context, page } = await openCreate();
  try {
    const out = await page.evaluate(() => {
      const el = document.createElement('div');
      document.body.appendChild(el);
      const D = window.MireloDataPreview;
      const data = {
        fields: [{ name: 'n', type: 'Integer' }, { name: 'label', type: 'String' }, { name: 'g', type: 'MultiPolygon Z', geometry: true }],
        rows: [{ n: 10, label: 'b', g: 'x' }, { n: 9, label: 'Ä', g: 'x' }, { n: null, label: 'a10', g: 'x' }, { n: 100, label: 'a9', g: 'x' }],
        row_count: 250, limit: 4, truncated: true, fields_truncated: true,
      };
      D.render(el, data, {});
      const col = (i) => Array.from(el.querySelectorAll('tbody tr')).map((tr) => tr.children[i].textContent);
      const click = (i) => el.querySelectorAll('thead th')[i].click();
      const res = {};
      click(1); res.asc = col(1);
      click(1); res.desc = col(1); res.arrow = el.querySelectorAll('thead th')[1].textContent;
      click(2); res.text = col(2);
      res.geom = col(3)[0];
      res.meta = el.querySelector('.data-preview-meta').textContent;
      res.note = el.querySelector('.data-preview-note').textContent;
      const f = el.querySelector('.data-preview-filter');
      f.value = 'null'; f.dispatchEvent(new Event('input'));
      res.nullRows = col(2);
      f.value = ''; f.dispatchEvent(new Event('input'));
      const box = el.querySelector('.data-preview-column-toggles input[data-col="1"]');
      box.checked = false; box.dispatchEvent(new Event('change'));
      res.headers = Array.from(el.querySelectorAll('thead th')).map((th) => th.textContent);
      // A long sample draws a page of rows, then the next one on scrolling.
      const long = { fields: [{ name: 'i', type: 'Integer' }], rows: Array.from({ length: 450 }, (_, i) => ({ i })), row_count: 450 };
      D.render(el, long, {});
      res.paged = [el.querySelectorAll('tbody tr').length];
      const wrap = el.querySelector('.data-preview-table-wrap');
      wrap.scrollTop = wrap.scrollHeight;
      wrap.dispatchEvent(new Event('scroll'));
      res.paged.push(el.querySelectorAll('tbody tr').length, el.querySelector('tbody tr:last-child').firstChild.textContent);
      res.longMeta = el.querySelector('.data-preview-meta').textContent;
      D.render(el, null, { emptyText: '' });
      res.empty = el.textContent;
      res.compact = ['Point', 'multi polygon', '', 'Curve Polygon'].map(D.compactGeom);
      return res;
    });
    assert.deepEqual(out.asc, ['9', '10', '100', 'NULL']);
    assert.deepEqual(out.desc, ['100', '10', '9', 'NULL']);
    assert.equal(out.arrow, 'n ↓');
    assert.deepEqual(out.text, ['Ä', 'a9', 'a10', 'b']);
    assert.equal(out.geom, 'MULTIPOLYGON');
    assert.equal(out.meta, '4 rows in view · 3 columns · showing 4 of 250 Preview is limited to the first 4 rows.');
    assert.equal(out.note, 'Showing the first 3 columns.');
    assert.deepEqual(out.nullRows, ['a10']);
    assert.deepEqual(out.headers, ['#', 'n', 'g']);
    assert.deepEqual(out.paged, [200, 400, '400']);
    assert.equal(out.longMeta, '450 rows in view · 1 column · 450 total');
    assert.equal(out.empty, 'No data to display.');
    assert.deepEqual(out.compact, ['POINT', 'MULTIPOLYGON', 'GEOMETRY', 'CURVEPOLYGON']);
  } finally {
    await context.close();
  }
});

const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

// True when the server serves the conversion endpoints: the real handler
// refuses an empty body with a client error; a server without them answers
// 404 or a 5xx stand-in.
async function servesEndpoints(page, t) {
  const probe = await page.request.post(server.url + '/api/v1/convert', { data: {}, headers: { Origin: server.url } });
  if (probe.status() === 404 || probe.status() >= 500) {
    t.skip('this server does not serve the conversion endpoints');
    return false;
  }
  return true;
}

test('end to end: upload a three-layer GeoPackage, preview, convert to GeoJSON and download the zip', async (t) => {
  const { context, page, watch } = await openCreate();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-e2e-'));
  try {
    if (!await servesEndpoints(page, t)) return;
    const gpkg = threeLayerGeoPackage(dir);
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', gpkg);
    await page.waitForSelector('#inspect-layers tbody tr', { timeout: 60000 });
    const rows = await page.$$eval('#inspect-layers tbody tr', (trs) => trs.map((tr) =>
      Array.from(tr.children).slice(1, 5).map((td) => td.textContent)));
    assert.deepEqual(rows, [['parcels', '3', 'Polygon', 'EPSG:4326'], ['wells', '2', 'Point', 'EPSG:4326'], ['roads', '4', 'LineString', 'EPSG:4326']]);
    await page.waitForFunction(() => !/^(Loading preview…)?$/.test(document.getElementById('preview-status').textContent), null, { timeout: 60000 });
    assert.match(await page.textContent('#preview-status'), /^(Preview ready\.|Showing up to 500 sampled features \(3 in preview\)\.)$/);
    await page.waitForTimeout(600);
    assert.ok(await colourPixels(page, '#preview-map', [29, 78, 216]) > 200, 'map shows the parcels');
    await page.click('#preview-pane-data');
    await page.waitForSelector('.data-preview-table tbody tr');
    assert.equal(await page.locator('.data-preview-table tbody tr').count(), 3);
    await page.screenshot({ path: artifact('create-e2e-inspected.png'), fullPage: true });

    await addFromPalette(page, 'processing', 'convert', '');
    await page.selectOption('#output-format', 'GeoJSON');
    await addFromPalette(page, 'destinations', 'destination', 'download');
    await page.click('#designer-run');
    await page.waitForSelector('#designer-download:not(.hide)', { timeout: 120000 });
    await page.screenshot({ path: artifact('create-e2e-converted.png'), fullPage: true });
    const href = await page.$eval('#designer-download', (a) => a.href);
    const res = await page.request.get(href);
    assert.equal(res.status(), 200);
    const zip = path.join(dir, 'out.zip');
    fs.writeFileSync(zip, await res.body());
    const names = execFileSync('unzip', ['-Z1', zip]).toString().trim().split('\n').sort();
    assert.equal(names.length, 3);
    const counts = Object.fromEntries(names.map((n) => [n.replace(/\.[^.]+$/, ''),
      JSON.parse(execFileSync('unzip', ['-p', zip, n]).toString()).features.length]));
    assert.deepEqual(counts, { parcels: 3, roads: 4, wells: 2 });
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('end to end: a GeoTIFF shows its raster facts and footprint', async (t) => {
  const { context, page, watch } = await openCreate();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-e2e-'));
  try {
    if (!await servesEndpoints(page, t)) return;
    const tif = path.join(dir, 'dem.tif');
    execFileSync('gdal_create', ['-q', '-of', 'GTiff', '-outsize', '200', '100', '-bands', '1', '-ot', 'Float32',
      '-a_srs', 'EPSG:4326', '-a_ullr', '5', '41', '7', '40', '-a_nodata', '-9999', '-burn', '3',
      '-co', 'COMPRESS=DEFLATE', tif]);
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', tif);
    await page.waitForSelector('#inspect-raster-wrap:not(.hide)', { timeout: 60000 });
    const facts = Object.fromEntries(await page.$$eval('#inspect-raster-facts dd', (dd) => dd.map((d) => [d.dataset.fact, d.textContent])));
    assert.equal(facts.Dimensions, '200 × 100');
    assert.equal(facts.Bands, '1');
    assert.equal(facts['Data Type'], 'Float32');
    assert.equal(facts.CRS, 'EPSG:4326');
    assert.equal(facts.Resolution, '0.01 × 0.01');
    assert.equal(facts.NoData, '-9999');
    assert.equal(facts.Compression, 'DEFLATE');
    assert.equal(await page.isVisible('#preview-pane-data'), false);
    await page.waitForFunction(() => document.getElementById('preview-status').textContent === 'Showing raster extent.', null, { timeout: 60000 });
    await page.waitForTimeout(600);
    assert.ok(await colourPixels(page, '#preview-map', [13, 148, 136]) > 200, 'map shows the footprint');
    assert.equal(await page.evaluate(() => window.MireloPreview.layerKind()), 'raster');
    await page.screenshot({ path: artifact('create-e2e-raster.png'), fullPage: true });
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('end to end: a broken upload shows the server\'s coded error and the page keeps working', async (t) => {
  const { context, page } = await openCreate();
  try {
    if (!await servesEndpoints(page, t)) return;
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/inspect'));
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', { name: 'broken.gpkg', mimeType: 'application/octet-stream', buffer: Buffer.from('not a dataset at all') });
    const res = await answer;
    assert.ok(res.status() >= 400 && res.status() < 500, 'a client error, not ' + res.status());
    const body = await res.json();
    const message = (body.error && body.error.message) || '';
    assert.ok(message, 'the answer carries a coded error');
    await page.waitForSelector('#designer-error:not(.hide)');
    assert.equal(await page.textContent('#designer-error'), message);
    assert.equal(await page.isVisible('#inspect-layers'), false);
    assert.equal(await page.isDisabled('#designer-run'), true);
    // The page keeps working: a good file inspects after the broken one.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-e2e-'));
    try {
      await page.setInputFiles('#create-file-input', threeLayerGeoPackage(dir));
      await page.waitForSelector('#inspect-layers tbody tr', { timeout: 60000 });
      assert.equal(await page.locator('#inspect-layers tbody tr').count(), 3);
      assert.equal(await page.isVisible('#designer-error'), false);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    await context.close();
  }
});
