// Time from the preview answers to the drawn map and sample table for a
// 50,000-feature layer in headless Chromium, beside the time of the answers.
//
//   QUARVEL_BUILD_DIR=build node bench/preview_draw_bench.js
//
// Run on purpose only. The console server of the build serves the page; the
// dataset answers are generated here in the server's JSON shapes
// (BENCH_FEATURES features, BENCH_ROWS sample rows).
'use strict';
const { startServer, launchBrowser, guardedContext, firstSignIn } = require('../tests/browser/harness');

const N = Number(process.env.BENCH_FEATURES || 50000);
const ROWS = Number(process.env.BENCH_ROWS || N);
const PASSWORD = 'bench-Pass-2026!';

function answers() {
  const features = [];
  for (let i = 0; i < N; i++) {
    const x = -170 + (i % 500) * 0.68, y = -80 + Math.floor(i / 500) * 1.6;
    features.push({ type: 'Feature', id: i + 1, properties: { id: i + 1, name: 'f' + i },
      geometry: { type: 'Polygon', coordinates: [[[x, y], [x + 0.5, y], [x + 0.5, y + 1.2], [x, y + 1.2], [x, y]]] } });
  }
  const layer = { name: 'big', feature_count: N, geometry_type: 'Polygon', has_geometry: true, crs: 'EPSG:4326', epsg: 4326,
    extent: [-170, -80, 170, 80], fields: [{ name: 'id', type: 'Integer' }, { name: 'name', type: 'String' }] };
  const rows = features.slice(0, ROWS).map((f) => ({ id: f.properties.id, name: f.properties.name, geom: 'POLYGON' }));
  return {
    job: { id: 'bench-1', status: 'inspected', dataset_type: 'vector', filename: 'big.gpkg', size: 1, format: 'GPKG', layers: [layer], warnings: [] },
    preview: JSON.stringify({ kind: 'vector', layer: 'big', crs: 'EPSG:4326', sampled: false, feature_count: N, geojson: { type: 'FeatureCollection', features } }),
    data: JSON.stringify({ layer: 'big', has_geometry: true, fields: [{ name: 'id', type: 'Integer' }, { name: 'name', type: 'String' }, { name: 'geom', type: 'Polygon', geometry: true }],
      row_count: N, preview_row_count: ROWS, limit: ROWS, truncated: ROWS < N, rows }),
  };
}

(async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const a = answers();
    const { context } = await guardedContext(browser, server);
    const page = await context.newPage();
    page.on('dialog', (d) => d.accept());
    await firstSignIn(page, server, PASSWORD);
    const served = {};
    const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body });
    await page.route('**/api/v1/inspect', (r) => json(r, JSON.stringify(a.job)));
    await page.route('**/api/v1/jobs/*/preview*', (r) => { served.preview = Date.now(); return json(r, a.preview); });
    await page.route('**/api/v1/jobs/*/data-preview*', (r) => { served.data = Date.now(); return json(r, a.data); });
    // Answer arrival (body read and parsed) as the page sees it.
    await page.evaluate(() => {
      window.__bench = {};
      const orig = window.fetch;
      window.fetch = function (url, init) {
        const key = /\/data-preview/.test(url) ? 'data' : /\/preview/.test(url) ? 'preview' : '';
        const start = performance.now();
        return orig.call(this, url, init).then((res) => {
          if (!key) return res;
          const json = res.json.bind(res);
          res.json = () => json().then((b) => { window.__bench[key] = { start, answered: performance.now() }; return b; });
          return res;
        });
      };
    });
    await page.click('.designer-empty-source[data-subtype="upload"]');
    await page.setInputFiles('#create-file-input', { name: 'big.gpkg', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
    await page.waitForFunction(() => window.__bench.preview && window.MireloPreview.featureCount() > 0, null, { timeout: 120000 });
    const mapDrawn = await page.evaluate(() => new Promise((resolve) => {
      const map = window.MireloPreview.getMap();
      map.once('rendercomplete', () => resolve(performance.now()));
      map.render();
    }));
    const pm = await page.evaluate(() => window.__bench.preview);
    await page.click('#preview-pane-data');
    await page.waitForFunction((rows) => window.__bench.data && document.querySelectorAll('.data-preview-table tbody tr').length === Math.min(rows, 200), ROWS, { timeout: 120000 });
    const tableDrawn = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
    const pd = await page.evaluate(() => window.__bench.data);
    const ms = (v) => v.toFixed(0) + ' ms';
    console.log('features ' + N + ', sample rows ' + ROWS);
    console.log('map:   answer ' + ms(pm.answered - pm.start) + ', drawn ' + ms(mapDrawn - pm.answered) + ' after the answer');
    console.log('table: answer ' + ms(pd.answered - pd.start) + ', drawn ' + ms(tableDrawn - pd.answered) + ' after the answer');
    const ok = mapDrawn - pm.answered <= 2000 && tableDrawn - pd.answered <= 2000;
    console.log(ok ? 'within 2 s of each answer' : 'SLOWER than 2 s after an answer');
    await context.close();
  } finally {
    await browser.close();
    await server.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
