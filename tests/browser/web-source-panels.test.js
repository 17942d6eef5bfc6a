// The catalogue panels of the canvas (FeatureServer, STAC, OGC API Features
// and WFS, CKAN) against the fakes of tests/fakes and the MapServer peer,
// reached by the real server through its address guard: server, fakes,
// peer and Chromium share a private network whose address looks public.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  startSuite, stopSuite, openCreatePage, sourcePanel, clickButton, panelError,
} = require('./harness');
const { PUBLIC_ADDRESS, enterPrivateNetwork } = require('./private-network');

const FAKES = path.join(__dirname, '..', 'fakes');
const PEERS = path.join(__dirname, '..', 'peers');
const PASSWORD = 'web-source-panels-Pass-2026!';
const HOSTS = { fs: 'fs.quarvel.test', stac: 'stac.quarvel.test', ckan: 'ckan.quarvel.test' };

let net;
let server;
let browser;
let dir;
let mapserver;
const fakes = {};

// Starts a fake inside the network; resolves with the ports it prints.
function startFake(script, args) {
  const child = spawn(net.prefix[0], net.prefix.slice(1).concat(['python3', path.join(FAKES, script), PUBLIC_ADDRESS, ...args]),
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ child, ports: out.trim().split(/\s+/).map(Number) });
    });
    child.once('exit', (code) => reject(new Error(script + ' exited with ' + code)));
  });
}

// The requests a fake recorded, read from inside the network.
function fakeLog(name) {
  return JSON.parse(net.inside('curl', ['-sf', 'http://' + PUBLIC_ADDRESS + ':' + fakes[name].ports[0] + '/_log']).toString());
}

test.before(async () => {
  net = enterPrivateNetwork(Object.fromEntries(Object.values(HOSTS).map((h) => [h, PUBLIC_ADDRESS])));
  if (net.why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-web-panels-'));
  fs.chmodSync(dir, 0o755); // MapServer runs as nobody
  fakes.fs = await startFake('featureserver.py', ['0']);
  fakes.stac = await startFake('stac.py', ['0']);
  fakes.ckan = await startFake('ckan.py', ['0', '0']);
  net.inside(path.join(PEERS, 'mapserver.sh'), ['start', path.join(dir, 'mapserver'), PUBLIC_ADDRESS]);
  mapserver = {};
  fs.readFileSync(path.join(dir, 'mapserver', 'peer.env'), 'utf8').split('\n').forEach((l) => {
    const m = /^([A-Z_]+)=(.*)$/.exec(l.trim());
    if (m) mapserver[m[1]] = m[2];
  });
  ({ server, browser } = await startSuite(PASSWORD, net));
});

test.after(async () => {
  await stopSuite(server, browser);
  Object.values(fakes).forEach((f) => f.child.kill());
  if (mapserver) {
    try { net.inside(path.join(PEERS, 'mapserver.sh'), ['stop', path.join(dir, 'mapserver')]); } catch (e) { /* gone */ }
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  if (net && net.close) net.close();
});

// The import calls of the page, with their bodies.
function record(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/api/v1/import/')) return;
    let body = null;
    try { body = r.postDataJSON(); } catch (e) { /* not JSON */ }
    seen.push({ path: u.pathname, body });
  });
  return seen;
}

const panel = sourcePanel;
const button = clickButton;
const errorOf = panelError;

// Presses "Import" and waits for the inspected job, or fails with the
// panel's error.
async function importedLayer(page, p, kind) {
  await page.evaluate(() => { window.__before = window.MireloCreate.getWorkspace(); });
  await button(p, 'Import');
  await page.waitForFunction((k) => {
    const j = window.MireloCreate.getWorkspace();
    const err = document.getElementById('imp-' + k + '-error');
    return (j && j !== window.__before && j.layers && j.layers.length) || (err && !err.classList.contains('hide') && err.textContent);
  }, kind, { timeout: 90000 });
  assert.equal(await page.textContent('#imp-' + kind + '-error'), '', kind + ' import');
  return page.evaluate(() => window.MireloCreate.getWorkspace().layers[0]);
}

// Presses "Connect" and waits for the listing, or fails with the panel's
// error.
async function connected(page, p, kind) {
  await page.evaluate((k) => { document.getElementById('imp-' + k + '-list').innerHTML = ''; }, kind);
  await button(p, 'Connect');
  await page.waitForFunction((k) => {
    const err = document.getElementById('imp-' + k + '-error');
    return document.querySelector('#imp-' + k + '-list .import-entry') || (err && !err.classList.contains('hide') && err.textContent);
  }, kind, { timeout: 60000 });
  assert.equal(await page.textContent('#imp-' + kind + '-error'), '', kind + ' discover');
}

const checks = (page, list) => page.$$eval(list + ' input[type=radio]', (els) => els.map((e) => [e.disabled, e.checked]));

test('FeatureServer: a layer that cannot be queried is not choosable, and a queryable one imports', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const seen = record(page);
    const p = await panel(page, 'featureserver');
    await p.getByLabel('FeatureServer URL', { exact: true })
      .fill('http://' + HOSTS.fs + ':' + fakes.fs.ports[0] + '/arcgis/rest/services/Mixed/FeatureServer');
    await page.press('#imp-featureserver-url', 'Enter');
    await page.waitForSelector('#imp-featureserver-list .import-entry');
    assert.deepEqual(await checks(page, '#imp-featureserver-list'), [[true, false], [false, false]]);
    assert.deepEqual(await page.$$eval('#imp-featureserver-list .import-entry-name', (e) => e.map((x) => x.textContent)), ['Imagery', 'Roads']);
    assert.match(await page.textContent('#imp-featureserver-list'), /query not available/);
    await button(p, 'Import');
    assert.equal(await errorOf(page, 'featureserver'), 'Select a layer to import.');
    assert.equal(seen.filter((s) => s.path === '/api/v1/import/featureserver').length, 0);

    await page.check('#imp-featureserver-list input[type=radio] >> nth=1');
    const layer = await importedLayer(page, p, 'featureserver');
    assert.equal(layer.feature_count, 5);
    assert.equal(seen.filter((s) => s.path === '/api/v1/import/featureserver').pop().body.layer_id, 1);

    // A saved source with a stored layer skips the listing and imports that
    // layer by the source's id.
    const url = 'http://' + HOSTS.fs + ':' + fakes.fs.ports[0] + '/arcgis/rest/services/Roads/FeatureServer';
    await page.evaluate((u) => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Roads layer', type: 'featureserver', configuration: { url: u, layer_id: 0 } }) })
      .then(() => window.MireloApp.loadSources()), url);
    await p.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Roads layer' });
    const stored = await page.evaluate(() => window.MireloApp.getSources().find((r) => r.name === 'Roads layer').configuration);
    assert.equal(await page.textContent('#imp-featureserver-summary'), stored.url + ' · layer 0');
    assert.equal(await page.isVisible('#imp-featureserver-connect'), false);
    assert.equal(await page.isVisible('#imp-featureserver-list'), false);
    seen.length = 0;
    assert.equal((await importedLayer(page, p, 'featureserver')).feature_count, 5);
    assert.deepEqual(seen.map((s) => s.path), ['/api/v1/import/featureserver']);
    assert.deepEqual(Object.keys(seen[0].body).sort(), ['layer_id', 'source_id']);
    assert.equal(seen[0].body.layer_id, 0);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('STAC: an end date alone is an open range, two data assets choose none, a single one is preselected and imports', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const seen = record(page);
    const p = await panel(page, 'stac');
    await p.getByLabel('STAC API URL', { exact: true }).fill('http://' + HOSTS.stac + ':' + fakes.stac.ports[0]);
    await button(p, 'Connect');
    await page.waitForSelector('#imp-stac-list .import-entry');
    assert.equal(await page.textContent('#imp-stac-about'), 'Quarvel Test STAC · STAC 1.0.0 · Search');
    assert.deepEqual(await checks(page, '#imp-stac-list'), [[false, true]], 'the first collection taken');

    await p.getByLabel('End date', { exact: true }).fill('2024-05-31');
    await button(p, 'Find items');
    await page.waitForSelector('#imp-stac-assets .import-entry');
    const items = seen.filter((s) => s.path === '/api/v1/import/stac/items').pop().body;
    assert.equal(items.datetime, '../2024-05-31T23:59:59Z');
    assert.equal(items.collection, 'roads');
    assert.equal(items.limit, 20);
    const searched = fakeLog('stac').filter((r) => r.path.startsWith('/search') || r.path.startsWith('/collections/roads/items'));
    assert.ok(searched.some((r) => (r.path + r.body).includes('2024-05-31T23:59:59Z')), 'the range reaches the catalogue: ' + JSON.stringify(searched));
    assert.deepEqual(await page.$$eval('#imp-stac-assets .import-entry-name', (e) => e.map((x) => x.textContent).sort()), ['Roads', 'scene.tif'],
      'only the likely-data assets');
    assert.deepEqual(await checks(page, '#imp-stac-assets'), [[false, false], [false, false]]);
    await button(p, 'Import');
    assert.equal(await errorOf(page, 'stac'), 'Select an asset to import.');
    assert.equal(seen.filter((s) => s.path === '/api/v1/import/stac').length, 0);

    // The second page of collections holds "scenes", whose items carry one
    // data asset beside a thumbnail.
    await button(p, 'More collections');
    await page.waitForFunction(() => document.querySelectorAll('#imp-stac-list .import-entry').length === 2);
    assert.equal(await page.isVisible('#imp-stac-more'), false);
    await page.check('#imp-stac-list input[type=radio] >> nth=1');
    await p.getByLabel('End date', { exact: true }).fill('');
    await button(p, 'Find items');
    await page.waitForSelector('#imp-stac-assets .import-entry');
    assert.equal(seen.filter((s) => s.path === '/api/v1/import/stac/items').pop().body.datetime, undefined);
    assert.deepEqual(await checks(page, '#imp-stac-assets'), [[false, true]]);
    const layer = await importedLayer(page, p, 'stac');
    assert.equal(layer.feature_count, 3);
    const sent = seen.filter((s) => s.path === '/api/v1/import/stac').pop().body;
    assert.deepEqual([sent.collection, sent.item, sent.asset], ['scenes', 'scenes-1', 'data']);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('OGC API Features and WFS on MapServer: a box goes out only as four finite numbers and narrows the import', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const seen = record(page);
    // The box goes out in the axis order typed: longitude first for OGC API
    // Features, latitude first for WFS 2.0 in EPSG:4326.
    for (const [name, url, protocol, detected, boxText, box, collection] of [
      ['OGC API', mapserver.PEER_OGCAPI_URL, 'oapif', 'OGC API - Features', '5, 45, 5.095, 45.095', [5, 45, 5.095, 45.095], 'roads'],
      ['WFS', mapserver.PEER_WFS_URL, 'wfs', 'WFS 2.0', '45 5, 45.095 ,5.095', [45, 5, 45.095, 5.095], 'ms:roads']]) {
      const p = await panel(page, 'ogcfeatures');
      await p.getByLabel('Service URL', { exact: true }).fill(url);
      await p.getByLabel('Protocol', { exact: true }).selectOption(protocol);
      for (const text of ['5, 45, 5.095', '5 45 5.095 x', '5, 45, 5.095, Infinity']) {
        seen.length = 0;
        await p.getByLabel('Bounding box (optional)', { exact: true }).fill(text);
        await connected(page, p, 'ogcfeatures');
        const discover = seen.find((s) => s.path === '/api/v1/import/ogcfeatures/discover');
        assert.ok(discover, name + ' ' + text);
        assert.equal('bbox' in discover.body, false, name + ': ' + text);
      }
      await connected(page, p, 'ogcfeatures');
      assert.deepEqual(await checks(page, '#imp-ogcfeatures-list'), [[false, true]], name);
      assert.equal(await page.textContent('#imp-ogcfeatures-list .import-entry-name'), 'Roads', name);
      assert.equal(await page.textContent('#imp-ogcfeatures-detected'), 'Detected: ' + detected, name);
      await p.getByLabel('Bounding box (optional)', { exact: true }).fill(boxText);
      seen.length = 0;
      const layer = await importedLayer(page, p, 'ogcfeatures');
      const sent = seen.find((s) => s.path === '/api/v1/import/ogcfeatures').body;
      assert.deepEqual(sent.bbox, box, name);
      assert.equal(sent.collection, collection, name);
      // Ten columns by ten rows of the 50 by 50 grid of roads.
      assert.equal(layer.feature_count, 100, name);
      await button(p, 'Cancel');
    }
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('CKAN: a catalogue of 45 datasets in pages of 20, then a resource of a dataset imports', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const seen = record(page);
    const base = 'http://' + HOSTS.ckan + ':' + fakes.ckan.ports[0];
    const p = await panel(page, 'ckan');
    await p.getByLabel('CKAN portal URL', { exact: true }).fill(base + '/many');
    await button(p, 'Connect');
    await page.waitForFunction(() => document.querySelectorAll('#imp-ckan-list .import-entry').length === 20);
    assert.equal(await page.textContent('#imp-ckan-about'), 'Connected · Quarvel Test Portal · CKAN 2.10.4');
    assert.equal(await page.textContent('#imp-ckan-heading'), 'Datasets — 45');
    assert.equal(await page.$$eval('#imp-ckan-list input:checked', (e) => e.length), 0, 'no dataset preselected');
    assert.equal(await page.isDisabled('#imp-ckan-prev'), true);
    await button(p, 'Import');
    assert.equal(await errorOf(page, 'ckan'), 'Select a dataset.');
    await button(p, 'Next');
    await page.waitForFunction(() => document.querySelector('#imp-ckan-list .import-entry-name').textContent === 'Dataset 21');
    assert.equal(await page.isDisabled('#imp-ckan-next'), false);
    await button(p, 'Next');
    await page.waitForFunction(() => document.querySelectorAll('#imp-ckan-list .import-entry').length === 5);
    assert.equal(await page.textContent('#imp-ckan-list .import-entry-name'), 'Dataset 41');
    assert.equal(await page.isDisabled('#imp-ckan-next'), true);
    await button(p, 'Previous');
    await page.waitForFunction(() => document.querySelector('#imp-ckan-list .import-entry-name').textContent === 'Dataset 21');
    // A search goes to the portal as typed and pages from the top.
    await p.getByLabel('Search datasets', { exact: true }).fill('Dataset 4');
    await page.press('#imp-ckan-q', 'Enter');
    await page.waitForFunction(() => document.getElementById('imp-ckan-heading').textContent === 'Datasets — 7');
    assert.equal(await page.isVisible('#imp-ckan-clear'), true);
    assert.equal(await page.isDisabled('#imp-ckan-next'), true);
    await button(p, 'Clear search');
    await page.waitForFunction(() => document.getElementById('imp-ckan-heading').textContent === 'Datasets — 45');
    assert.equal(await page.isVisible('#imp-ckan-clear'), false);
    await button(p, 'Next');
    await page.waitForFunction(() => document.querySelector('#imp-ckan-list .import-entry-name').textContent === 'Dataset 21');
    const searches = fakeLog('ckan').filter((r) => r.method === 'POST' && r.path.startsWith('/many/api/3/action/package_search')).map((r) => JSON.parse(r.body));
    assert.deepEqual(searches.slice(-7).map((b) => [b.q, b.start, b.rows]), [[undefined, 0, 20], [undefined, 20, 20], [undefined, 40, 20],
      [undefined, 20, 20], ['Dataset 4', 0, 20], [undefined, 0, 20], [undefined, 20, 20]]);

    // Another portal: the listing below the address is cleared as it is typed.
    await p.getByLabel('CKAN portal URL', { exact: true }).fill(base);
    assert.equal(await page.$$eval('#imp-ckan-list .import-entry', (e) => e.length), 0);
    await button(p, 'Connect');
    await page.waitForSelector('#imp-ckan-list .import-entry');
    assert.equal(await page.textContent('#imp-ckan-heading'), 'Datasets — 1');
    await page.check('#imp-ckan-list input[type=radio]');
    await page.waitForSelector('#imp-ckan-resources .import-entry');
    const resources = await page.$$eval('#imp-ckan-resources .import-entry', (els) => els.map((e) => [
      e.querySelector('.import-entry-name').textContent, e.querySelector('input').checked]));
    assert.deepEqual(resources[0], ['roads.csv [CSV]', true], 'several likely-data resources: the first listed is taken');
    assert.equal(resources.filter((r) => r[1]).length, 1);
    assert.match(resources[resources.length - 1][0], /^About/, 'other resources come last');
    const layer = await importedLayer(page, p, 'ckan');
    assert.equal(layer.feature_count, 3);
    const sent = seen.filter((s) => s.path === '/api/v1/import/ckan').pop().body;
    assert.deepEqual([sent.package, sent.resource], ['roads-id', 'csv-res']);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
