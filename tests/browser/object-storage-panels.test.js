// The S3 import panel against a real s3rver, reached by the real server
// through its address guard: server, peer and Chromium share a private
// network whose peer address looks public.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startSuite, stopSuite, openCreatePage } = require('./harness');
const { PUBLIC_ADDRESS, enterPrivateNetwork } = require('./private-network');

const S3_HOST = 's3.quarvel.test';
const PEERS = path.join(__dirname, '..', 'peers');
const PASSWORD = 'object-storage-Pass-2026!';

let net;
let server;
let browser;
let s3;
let dir;

test.before(async () => {
  net = enterPrivateNetwork({ [S3_HOST]: PUBLIC_ADDRESS });
  if (net.why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-s3-panel-'));
  fs.chmodSync(dir, 0o755); // the peer runs as nobody
  net.inside(path.join(PEERS, 's3rver.sh'), ['start', path.join(dir, 's3'), PUBLIC_ADDRESS]);
  s3 = {};
  fs.readFileSync(path.join(dir, 's3', 'peer.env'), 'utf8').split('\n').forEach((l) => {
    const m = /^([A-Z_]+)=(.*)$/.exec(l.trim());
    if (m) s3[m[1]] = m[2];
  });
  const geojson = path.join(dir, 'wells.geojson');
  fs.writeFileSync(geojson, JSON.stringify({ type: 'FeatureCollection', features: [0, 1, 2, 3].map((i) => ({
    type: 'Feature', properties: { n: i }, geometry: { type: 'Point', coordinates: [10 + i, 45] } })) }));
  net.inside('curl', ['-sf', '-X', 'PUT', '--data-binary', '@' + geojson, 'http://' + PUBLIC_ADDRESS + ':' + s3.PEER_PORT + '/qb/gis/wells.geojson']);
  ({ server, browser } = await startSuite(PASSWORD, net));
});
test.after(async () => {
  await stopSuite(server, browser);
  if (dir) {
    try { net.inside(path.join(PEERS, 's3rver.sh'), ['stop', path.join(dir, 's3')]); } catch (e) { /* gone */ }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (net && net.close) net.close();
});

test('the S3 panel imports an object with typed credentials, and a saved source needs only the key', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const endpoint = 'http://' + S3_HOST + ':' + s3.PEER_PORT;
    await page.evaluate(() => window.MireloDesigner.addComponent('source', 's3'));
    const panel = page.locator('#designer-properties-body #import-s3');
    for (const [label, v] of [['Bucket', 'qb'], ['Object key', 'gis/wells.geojson'], ['Endpoint', endpoint],
      ['Access key', s3.PEER_ACCESS_KEY], ['Secret key', s3.PEER_SECRET_KEY]]) {
      await panel.getByLabel(label, { exact: true }).fill(v);
    }
    await page.press('#imp-s3-key', 'Enter');
    await page.waitForFunction(() => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
      !document.getElementById('imp-s3-error').classList.contains('hide'); }, null, { timeout: 60000 });
    assert.equal(await page.textContent('#imp-s3-error'), '');
    assert.equal((await page.evaluate(() => window.MireloCreate.getWorkspace().layers[0])).feature_count, 4);

    // A saved source: only {source_id, key} goes out.
    await page.evaluate(([e, k]) => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Bucket', type: 's3', configuration: { endpoint: e, bucket: 'qb', region: 'us-east-1', path_style: true,
        access_key: k.PEER_ACCESS_KEY, secret_key: k.PEER_SECRET_KEY } }) }).then(() => window.MireloApp.loadSources()), [endpoint, s3]);
    await panel.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Bucket' });
    assert.equal(await page.textContent('#imp-s3-summary'), 'qb · ' + endpoint);
    await page.fill('#imp-s3-key', '');
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('imp-s3-error').textContent === 'An object key is required.');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/v1/import/s3'));
    await page.fill('#imp-s3-key', 'gis/wells.geojson');
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    const body = (await sent).postDataJSON();
    assert.deepEqual(Object.keys(body).sort(), ['key', 'source_id']);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
