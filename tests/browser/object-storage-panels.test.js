// The S3 and Azure Blob import panels against a real s3rver and azurite,
// reached by the real server through its address guard: server, peer and Chromium share a private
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
// Azurite reads the account from the first label of a production-style
// host name.
const AZ_HOST = 'devstoreaccount1.blob.quarvel.test';
const PEERS = path.join(__dirname, '..', 'peers');
const PASSWORD = 'object-storage-Pass-2026!';

let net;
let server;
let browser;
let s3;
let az;
let dir;

test.before(async () => {
  net = enterPrivateNetwork({ [S3_HOST]: PUBLIC_ADDRESS, [AZ_HOST]: PUBLIC_ADDRESS });
  if (net.why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-s3-panel-'));
  fs.chmodSync(dir, 0o755); // the peer runs as nobody
  net.inside(path.join(PEERS, 's3rver.sh'), ['start', path.join(dir, 's3'), PUBLIC_ADDRESS]);
  s3 = readEnv(path.join(dir, 's3'));
  net.inside(path.join(PEERS, 'azurite.sh'), ['start', path.join(dir, 'az'), PUBLIC_ADDRESS]);
  az = readEnv(path.join(dir, 'az'));
  const geojson = path.join(dir, 'wells.geojson');
  fs.writeFileSync(geojson, JSON.stringify({ type: 'FeatureCollection', features: [0, 1, 2, 3].map((i) => ({
    type: 'Feature', properties: { n: i }, geometry: { type: 'Point', coordinates: [10 + i, 45] } })) }));
  net.inside('curl', ['-sf', '-X', 'PUT', '--data-binary', '@' + geojson, 'http://' + PUBLIC_ADDRESS + ':' + s3.PEER_PORT + '/qb/gis/wells.geojson']);
  const blobs = 'http://' + PUBLIC_ADDRESS + ':' + az.PEER_PORT + '/' + az.PEER_ACCOUNT;
  net.inside('curl', ['-sf', '-X', 'PUT', '-H', 'Content-Length: 0', blobs + '/second?restype=container&' + az.PEER_ACCOUNT_SAS]);
  for (const blob of ['folder/sub/wells.geojson', 'top.geojson']) {
    net.inside('curl', ['-sf', '-X', 'PUT', '-H', 'x-ms-blob-type: BlockBlob', '--data-binary', '@' + geojson,
      blobs + '/' + az.PEER_CONTAINER + '/' + blob + '?' + az.PEER_ACCOUNT_SAS]);
  }
  // One page more than the server lists at once, and a prefix that sorts
  // after every blob of the first page.
  net.inside('sh', ['-c', 'for i in $(seq -w 0 100) zz/inner; do curl -sf -X PUT -H "x-ms-blob-type: BlockBlob" ' +
    '--data-binary @"$1" "$2/second/page-$i.geojson?$3" || exit 1; done', 'put', geojson, blobs, az.PEER_ACCOUNT_SAS]);
  ({ server, browser } = await startSuite(PASSWORD, net));
});

function readEnv(peerDir) {
  const env = {};
  fs.readFileSync(path.join(peerDir, 'peer.env'), 'utf8').split('\n').forEach((l) => {
    const m = /^([A-Z_]+)=(.*)$/.exec(l.trim());
    if (m) env[m[1]] = m[2];
  });
  return env;
}
test.after(async () => {
  await stopSuite(server, browser);
  if (dir) {
    for (const [script, sub] of [['s3rver.sh', 's3'], ['azurite.sh', 'az']]) {
      try { net.inside(path.join(PEERS, script), ['stop', path.join(dir, sub)]); } catch (e) { /* gone */ }
    }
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

test('the Azure panel browses a saved account: containers, prefix breadcrumb, then the blob', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const endpoint = 'http://' + AZ_HOST + ':' + az.PEER_PORT;
    await page.evaluate(([e, a]) => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Blobs', type: 'azureblob', configuration: { account: a.PEER_ACCOUNT, endpoint: e, auth_type: 'account_key',
        account_key: a.PEER_KEY } }) }).then(() => window.MireloApp.loadSources()), [endpoint, az]);
    await page.evaluate(() => window.MireloDesigner.addComponent('source', 'azureblob'));
    const panel = page.locator('#designer-properties-body #import-azureblob');
    await panel.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Blobs' });
    assert.equal(await page.textContent('#imp-azureblob-summary'), az.PEER_ACCOUNT + ' · Account key');
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('#imp-azureblob-container-select option').length > 1 ||
      document.getElementById('imp-azureblob-error').textContent);
    assert.equal(await page.textContent('#imp-azureblob-error'), '');
    assert.deepEqual(await page.$$eval('#imp-azureblob-container-select option', (o) => o.map((x) => x.textContent)),
      ['Choose container', az.PEER_CONTAINER, 'second']);
    await page.selectOption('#imp-azureblob-container-select', az.PEER_CONTAINER);
    await page.waitForSelector('#imp-azureblob-list .import-prefix');
    assert.equal(await page.textContent('#imp-azureblob-list .import-entry-name'), 'top.geojson');
    await page.click('#imp-azureblob-list .import-prefix');
    await page.waitForFunction(() => document.querySelector('#imp-azureblob-list .import-prefix') &&
      document.querySelector('#imp-azureblob-list .import-prefix').textContent === 'sub/');
    await page.click('#imp-azureblob-list .import-prefix');
    await page.waitForSelector('#imp-azureblob-list .import-entry');
    assert.equal(await page.textContent('#imp-azureblob-crumbs'), az.PEER_CONTAINER + ' / folder / sub');
    assert.equal(await page.textContent('#imp-azureblob-list .import-entry-name'), 'wells.geojson');
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('imp-azureblob-error').textContent === 'Select a blob.');
    await page.check('#imp-azureblob-list input[type=radio]');
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
      !/^(|Select a blob\.)$/.test(document.getElementById('imp-azureblob-error').textContent); }, null, { timeout: 60000 });
    assert.equal((await page.evaluate(() => window.MireloCreate.getWorkspace().layers[0])).feature_count, 4);
    // The breadcrumb's first part lists the container's top again.
    await page.click('#imp-azureblob-crumbs button >> nth=0');
    await page.waitForFunction(() => document.getElementById('imp-azureblob-crumbs').textContent.indexOf('/') < 0);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the Azure panel pages through a long listing with Load more', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    await page.evaluate(([e, a]) => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Paged blobs', type: 'azureblob', configuration: { account: a.PEER_ACCOUNT, endpoint: e,
        auth_type: 'account_key', account_key: a.PEER_KEY, container: 'second' } }) }).then(() => window.MireloApp.loadSources()),
    ['http://' + AZ_HOST + ':' + az.PEER_PORT, az]);
    await page.evaluate(() => window.MireloDesigner.addComponent('source', 'azureblob'));
    const panel = page.locator('#designer-properties-body #import-azureblob');
    await panel.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Paged blobs' });
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('#imp-azureblob-container-select option').length > 1 ||
      document.getElementById('imp-azureblob-error').textContent);
    assert.equal(await page.inputValue('#imp-azureblob-container-select'), 'second');
    await page.selectOption('#imp-azureblob-container-select', 'second');
    await page.waitForSelector('#imp-azureblob-list .import-entry');
    const more = panel.getByRole('button', { name: 'Load more', exact: true });
    await more.waitFor();
    const names = () => page.$$eval('#imp-azureblob-list .import-entry-name, #imp-azureblob-list .import-prefix', (l) => l.map((e) => e.textContent));
    const first = await names();
    assert.equal(first.length, 100);
    assert.deepEqual([first[0], first[99]], ['page-000.geojson', 'page-099.geojson']);

    const asked = page.waitForRequest((r) => r.url().endsWith('/api/v1/import/azureblob/blobs'));
    await more.click();
    const body = (await asked).postDataJSON();
    assert.notEqual(body.marker, '');
    assert.equal(body.container, 'second');
    await page.waitForFunction(() => document.querySelectorAll('#imp-azureblob-list .import-entry').length > 100);
    // The second page is appended, its prefix with it, and nothing is left.
    const all = await names();
    assert.deepEqual(all.slice(0, 100), first);
    assert.deepEqual(all.slice(100).sort(), ['page-100.geojson', 'page-zz/']);
    await more.waitFor({ state: 'hidden' });

    await page.locator('#imp-azureblob-list .import-entry').filter({ hasText: 'page-100.geojson' }).locator('input').check();
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
      document.getElementById('imp-azureblob-error').textContent; }, null, { timeout: 60000 });
    assert.equal(await page.textContent('#imp-azureblob-error'), '');
    const job = await page.evaluate(() => window.MireloCreate.getWorkspace());
    assert.deepEqual([job.origin.key, job.layers[0].feature_count], ['page-100.geojson', 4]);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
