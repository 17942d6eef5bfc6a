// The import panels of the canvas against the real server: checks that stop
// a discover or import before anything is sent, remote text kept out of the
// markup, the kinds this host cannot serve, and the return from Google
// Drive consent. The catalogue kinds' listings run against their fakes in
// web-source-panels.test.js.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startSuite, stopSuite, openCreatePage, json, sourcePanel, clickButton, panelError,
} = require('./harness');

let server;
let browser;
const PASSWORD = 'import-panels-Pass-2026!';

test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

function record(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/v1/import/')) seen.push({ path: u.pathname, body: r.postDataJSON ? safeJSON(r) : null });
  });
  return seen;
}
function safeJSON(r) { try { return r.postDataJSON(); } catch (e) { return null; } }

const panel = sourcePanel;
const button = clickButton;
const errorOf = panelError;

test('panel checks refuse before anything is sent', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const seen = record(page);
    const cases = [
      { name: 'PostGIS without a host', kind: 'postgis', act: (p) => button(p, 'Connect'),
        message: 'Enter a PostGIS host.', refused: '/api/v1/import/postgis/discover' },
      { name: 'S3 without a key', kind: 's3',
        act: async (p) => { await p.getByLabel('Bucket', { exact: true }).fill('data'); await button(p, 'Import'); },
        message: 'Bucket and key are required.', refused: '/api/v1/import/s3' },
    ];
    for (const c of cases) {
      seen.length = 0;
      const p = await panel(page, c.kind);
      await c.act(p);
      assert.equal(await errorOf(page, c.kind), c.message, c.name);
      assert.equal(seen.filter((s) => s.path === c.refused).length, 0, c.name + ': nothing sent to ' + c.refused);
      await button(p, 'Cancel');
    }
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('remote titles and error messages stay text', async () => {
  const EVIL = '<img src=x onerror="window.__ran=1">';
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD, async (p) => {
    await p.route('**/api/v1/import/ogcfeatures/discover', (r) => json(r, { protocol: 'oapif',
      collections: [{ id: 'c1', title: EVIL, description: EVIL }] }));
    await p.route('**/api/v1/import/ckan/discover', (r) => json(r,
      { error: { code: 'ckan_failed', message: 'Portal said ' + EVIL } }, 502));
  });
  try {
    const ogc = await panel(page, 'ogcfeatures');
    await ogc.getByLabel('Service URL', { exact: true }).fill('https://ogc.example.com');
    await button(ogc, 'Connect');
    await page.waitForSelector('#imp-ogcfeatures-list .import-entry');
    assert.equal(await page.textContent('#imp-ogcfeatures-list .import-entry-name'), EVIL);
    const ckan = await panel(page, 'ckan');
    await ckan.getByLabel('CKAN portal URL', { exact: true }).fill('https://ckan.example.org');
    await button(ckan, 'Connect');
    assert.equal(await errorOf(page, 'ckan'), 'Portal said ' + EVIL);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(await page.$$eval('#import-panels img, #designer-properties img, .toast img', (e) => e.length), 0);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('an Azure credential that may not list containers gets a typed container and still lists blobs', async () => {
  const bodies = [];
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD, async (p) => {
    await p.route('**/api/v1/import/azureblob/containers', (r) => json(r, { containers: [], container_list_forbidden: true }));
    await p.route('**/api/v1/import/azureblob/blobs', (r) => {
      const b = r.request().postDataJSON();
      bodies.push(b);
      if (b.marker) return json(r, { blobs: [{ name: 'gis/b.geojson', size: 2048, last_modified: '2024-01-02T03:04:05Z' }] });
      if (b.prefix === 'gis/') return json(r, { blobs: [{ name: 'gis/a.geojson', size: 10, last_modified: '2024-01-02T03:04:05Z' }], next: 'm2' });
      return json(r, { prefixes: ['gis/'], blobs: [] });
    });
  });
  try {
    const az = await panel(page, 'azureblob');
    await az.getByLabel('Storage account', { exact: true }).fill('acct');
    await az.getByLabel('SAS token', { exact: true }).fill('sv=2024&sig=abc');
    await button(az, 'Connect');
    await page.waitForFunction(() => /cannot list containers/.test(document.getElementById('imp-azureblob-hint').textContent));
    assert.equal(await page.isVisible('#imp-azureblob-container-select'), false);
    await page.fill('#imp-azureblob-container', 'shared');
    await page.press('#imp-azureblob-container', 'Enter');
    await page.click('#imp-azureblob-list .import-prefix');
    await page.waitForSelector('#imp-azureblob-list .import-entry');
    assert.equal(await page.textContent('#imp-azureblob-crumbs'), 'shared / gis');
    assert.equal(await page.textContent('#imp-azureblob-list .import-entry-detail'), '10 B · 2024-01-02 03:04:05');
    await button(az, 'Load more');
    await page.waitForFunction(() => document.querySelectorAll('#imp-azureblob-list .import-entry').length === 2);
    assert.equal(await page.isVisible('#imp-azureblob-more'), false);
    assert.deepEqual(bodies.map((b) => [b.container, b.prefix, b.marker]), [['shared', '', ''], ['shared', 'gis/', ''], ['shared', 'gis/', 'm2']]);
    assert.equal(bodies[0].sas_token, 'sv=2024&sig=abc');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('kinds this host cannot serve show the server\'s coded answer in their panels', async () => {
  const { context, page } = await openCreatePage(browser, server, PASSWORD, async (p) => {
    await p.route('**/api/v1/system', async (r) => {
      const res = await r.fetch();
      const sys = await res.json();
      sys.features = { ...(sys.features || {}), sql_server: true, oracle: true, duckdb: true };
      return json(r, sys);
    });
  });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-duck-'));
  try {
    const database = async (p) => {
      for (const [label, v] of [['Host', 'db.example.com'], ['Username', 'reader'], ['Password', 'secret-1']]) {
        await p.getByLabel(label, { exact: true }).fill(v);
      }
    };
    const duckFile = path.join(dir, 'tiny.duckdb');
    fs.writeFileSync(duckFile, 'not much of a database');
    for (const [kind, code, fill] of [
      ['sqlserver', 'sqlserver_unavailable', async (p) => { await database(p); await p.getByLabel('Database', { exact: true }).fill('gis'); }],
      ['oracle', 'oracle_unavailable', async (p) => { await database(p); await p.getByLabel('Service name', { exact: true }).fill('XEPDB1'); }],
      ['duckdb', 'duckdb_unavailable', (p) => p.getByLabel('DuckDB database file', { exact: true }).setInputFiles(duckFile)],
    ]) {
      const p = await panel(page, kind);
      if (kind === 'oracle') assert.equal(await page.textContent('#imp-oracle-hint'), 'Connect to Oracle Spatial, then choose a schema and table.');
      await fill(p);
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/import/' + kind + '/discover');
      await button(p, 'Connect');
      const ans = await (await answered).json();
      const shown = await errorOf(page, kind);
      assert.equal(ans && ans.error && ans.error.code, code, kind + ': ' + JSON.stringify(ans));
      assert.equal(shown, ans.error.message, kind);
      await button(p, 'Cancel');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('the return from Google Drive consent toasts once and leaves a clean address', async () => {
  const { context, page } = await openCreatePage(browser, server, PASSWORD);
  try {
    for (const [query, text] of [['gdrive=connected', 'Google Drive connected'], ['gdrive_error=bogus', 'Google Drive authorization failed.'],
      ['gdrive_error=denied', 'Google Drive authorization was denied.']]) {
      await page.goto(server.url + '/?' + query + '#create');
      await page.waitForFunction((t) => Array.from(document.querySelectorAll('.toast')).some((el) => el.textContent === t), text);
      const addr = await page.evaluate(() => ({ search: location.search, hash: location.hash }));
      assert.equal(addr.search, '', query);
      assert.equal(addr.hash, '#create');
      assert.ok(!(await page.textContent('body')).includes('bogus'), 'the value is never echoed');
    }
  } finally {
    await context.close();
  }
});
