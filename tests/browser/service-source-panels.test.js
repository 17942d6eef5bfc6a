// The GeoServer, GeoNode, Hub, BigQuery and Snowflake import panels against
// the fakes of tests/fakes, reached by the real server through its address
// guard: server, fakes and Chromium share a private network whose fake
// addresses look public. Google's and Snowflake's hosts are served over TLS
// with a certificate of a test CA that the namespace's system bundle trusts,
// so the server talks to its real endpoints.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const {
  startSuite, stopSuite, openCreatePage, sourcePanel, clickButton,
} = require('./harness');
const { PUBLIC_ADDRESS, enterPrivateNetwork } = require('./private-network');

const FAKES = path.join(__dirname, '..', 'fakes');
// Snowflake and Google both answer on port 443, so Snowflake gets an
// address of its own.
const SNOWFLAKE_ADDRESS = '11.33.0.2';
const SNOWFLAKE_HOST = 'testacct.snowflakecomputing.com';
const GOOGLE_HOSTS = ['oauth2.googleapis.com', 'bigquery.googleapis.com'];
const PASSWORD = 'service-panels-Pass-2026!';
const GS_PASSWORD = 'gs-Panel-4711';
const GN_PASSWORD = 'gn-Panel-0815';
const HUB_TOKEN = 'mhp_panel_0123456789abcdef';
const BQ_PROJECT = 'quarvel-test';
const BQ_EMAIL = 'loader@quarvel-test.iam.gserviceaccount.com';

let net;
let server;
let browser;
let dir;
const fakes = {};

function sh(cmd, args) { return execFileSync(cmd, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] }).toString(); }

// A fake started inside the network; resolves with its port once its
// output matches ready.
function startFake(name, script, args, ready = /PORT (\d+)/) {
  const child = spawn(net.prefix[0], net.prefix.slice(1).concat(['python3', path.join(FAKES, script), ...args]),
    { stdio: ['ignore', 'pipe', 'pipe'] });
  fakes[name] = { child };
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(script + ' did not start:\n' + out)), 20000);
    const onData = (d) => {
      out += d;
      const m = ready.exec(out);
      if (!m) return;
      clearTimeout(timer);
      fakes[name].port = Number(m[1]) || 0;
      resolve(fakes[name].port);
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(script + ' exited with ' + code + ':\n' + out)); });
  });
}

// A test CA, one server certificate for Google's and Snowflake's hosts,
// and the system bundle with the CA added, bound over the namespace's
// bundle.
function trustTestCA() {
  const names = GOOGLE_HOSTS.concat([SNOWFLAKE_HOST]);
  sh('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Quarvel Panel Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  sh('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'srv.key', '-out', 'srv.csr', '-subj', '/CN=' + names[1]]);
  fs.writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=' + names.map((n) => 'DNS:' + n).join(',') + '\n');
  sh('openssl', ['x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'srv.pem',
    '-days', '2', '-extfile', 'san.ext']);
  fs.writeFileSync(path.join(dir, 'bundle.pem'), fs.readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8') +
    fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8'));
  net.inside('mount', ['--bind', path.join(dir, 'bundle.pem'), '/etc/ssl/certs/ca-certificates.crt']);
}

function pointsFile(name, n) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, JSON.stringify({ type: 'FeatureCollection', features: Array.from({ length: n }, (_, i) => ({
    type: 'Feature', properties: { n: i }, geometry: { type: 'Point', coordinates: [4 + i, 52] } })) }));
  return file;
}

test.before(async () => {
  const hosts = { 'geoserver.test': PUBLIC_ADDRESS, 'geonode.test': PUBLIC_ADDRESS, 'hub.test': PUBLIC_ADDRESS,
    [SNOWFLAKE_HOST]: SNOWFLAKE_ADDRESS };
  GOOGLE_HOSTS.forEach((h) => { hosts[h] = PUBLIC_ADDRESS; });
  net = enterPrivateNetwork(hosts);
  if (net.why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-service-panels-'));
  fs.chmodSync(dir, 0o755);
  net.inside('ip', ['addr', 'add', SNOWFLAKE_ADDRESS + '/32', 'dev', 'lo']);
  trustTestCA();

  // One RSA key serves as the BigQuery service account and the Snowflake
  // user's key pair.
  sh('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', 'user.pem']);
  sh('openssl', ['pkey', '-in', 'user.pem', '-pubout', '-out', 'user.pub']);
  const modulus = sh('openssl', ['rsa', '-in', 'user.pem', '-noout', '-modulus']).trim().split('=')[1];
  const pem = fs.readFileSync(path.join(dir, 'user.pem'), 'utf8');
  fs.writeFileSync(path.join(dir, 'service-account.json'), JSON.stringify({ type: 'service_account', project_id: BQ_PROJECT,
    private_key: pem, client_email: BQ_EMAIL, token_uri: 'https://example.com/token' }));
  fs.writeFileSync(path.join(dir, 'snowflake.json'), JSON.stringify({ account: 'TESTACCT', user: 'LOADER',
    public_key: fs.readFileSync(path.join(dir, 'user.pub'), 'utf8'), tokens: [], counted: {} }));

  const started = [
    startFake('geoserver', 'geoserver.py', ['--host', PUBLIC_ADDRESS, '--user', 'admin', '--password', GS_PASSWORD,
      '--layer', 'w:roads', '--layer', 'x:rivers', '--features', '3', '--dir', path.join(dir, 'gs')]),
    startFake('geonode', 'geonode.py', ['--host', PUBLIC_ADDRESS, '--user', 'admin', '--password', GN_PASSWORD,
      '--dataset', '3:roads', '--dataset', '4:relief:raster', '--features', '5', '--dir', path.join(dir, 'gn')]),
    startFake('hub', 'hub.py', ['--host', PUBLIC_ADDRESS, '--token', HUB_TOKEN + '=mapper', '--dir', path.join(dir, 'hub')]),
    startFake('bigquery', 'bigquery.py', ['--host', PUBLIC_ADDRESS, '--port', '443', '--cert', path.join(dir, 'srv.pem'),
      '--key', path.join(dir, 'srv.key'), '--client-email', BQ_EMAIL, '--modulus', modulus]),
    startFake('snowflake', 'snowflake.py', ['--config', path.join(dir, 'snowflake.json'), '--cert', path.join(dir, 'srv.pem'),
      '--key', path.join(dir, 'srv.key'), '--address', SNOWFLAKE_ADDRESS, '--port', '443', '--control-port', '0'], /ready()/),
  ];
  await Promise.all(started);

  // Hub: a folder with a child, a dataset of two versions in it and one
  // at the root.
  const seed = { folders: [{ id: 7, name: 'roads' }, { id: 9, parent_id: 7, name: 'old' }], datasets: [
    { name: 'points', title: 'Survey points', folder_id: 7, versions: [
      { path: pointsFile('v1.geojson', 2), file_name: 'points.geojson' }, { path: pointsFile('v2.geojson', 3), file_name: 'points.geojson' }] },
    { name: 'rootset', versions: [{ path: pointsFile('root.geojson', 1), file_name: 'root.geojson' }] }] };
  net.inside('curl', ['-sf', '-X', 'POST', '--data-binary', JSON.stringify(seed), hubURL('/_seed')]);

  ({ server, browser } = await startSuite(PASSWORD, net));
});

test.after(async () => {
  await stopSuite(server, browser);
  for (const f of Object.values(fakes)) {
    if (f.child.exitCode === null && f.child.signalCode === null) f.child.kill('SIGTERM');
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  if (net && net.close) net.close();
});

function hubURL(p = '') { return 'http://hub.test:' + fakes.hub.port + p; }

const panel = sourcePanel;
const click = clickButton;
const options = (page, id) => page.$$eval('#' + id + ' option', (o) => o.map((x) => x.textContent));
const entries = (page, kind) => page.$$eval('#imp-' + kind + '-list .import-entry', (l) => l.map((e) => ({
  name: e.querySelector('.import-entry-name').textContent,
  detail: (e.querySelector('.import-entry-detail') || {}).textContent || '',
  checked: e.querySelector('input').checked })));
// The entry of the list named exactly name.
const entry = (page, kind, name) => page.locator('#imp-' + kind + '-list .import-entry')
  .filter({ has: page.locator('.import-entry-name', { hasText: new RegExp('^' + name + '$') }) }).locator('input');

// Waits until the list holds entries or the panel shows an error.
async function listed(page, kind) {
  await page.waitForFunction((k) => document.querySelector('#imp-' + k + '-list .import-entry') ||
    document.getElementById('imp-' + k + '-error').textContent, kind, { timeout: 60000 });
  assert.equal(await page.textContent('#imp-' + kind + '-error'), '');
}

// Presses Import and waits for the inspected job; the import's request
// body and the job.
async function runImport(page, p, kind) {
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/import/' + kind);
  await click(p, 'Import');
  const body = (await sent).postDataJSON();
  await page.waitForFunction((k) => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
    document.getElementById('imp-' + k + '-error').textContent; }, kind, { timeout: 120000 });
  assert.equal(await page.textContent('#imp-' + kind + '-error'), '');
  return { body, job: await page.evaluate(() => window.MireloCreate.getWorkspace()) };
}

function saveSource(page, record) {
  return page.evaluate((r) => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(r) }).then((a) => a.json()).then((saved) => window.MireloApp.loadSources().then(() => saved)), record);
}

test('the GeoServer panel browses a saved source by workspace and imports a layer', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const url = 'http://geoserver.test:' + fakes.geoserver.port + '/rest/';
    const saved = await saveSource(page, { name: 'Maps', type: 'geoserver', configuration: { url, username: 'admin', password: GS_PASSWORD } });
    const p = await panel(page, 'geoserver');
    await p.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Maps' });
    assert.equal(await page.textContent('#imp-geoserver-summary'), saved.configuration.url);
    await click(p, 'Connect');
    await listed(page, 'geoserver');
    assert.deepEqual(await options(page, 'imp-geoserver-workspace'), ['All workspaces', 'w', 'x']);
    assert.deepEqual(await entries(page, 'geoserver'), [
      { name: 'Roads', detail: 'w:roads', checked: true }, { name: 'Rivers', detail: 'x:rivers', checked: false }]);

    const again = page.waitForRequest((r) => r.url().endsWith('/api/v1/import/geoserver/discover'));
    await p.getByLabel('Workspace', { exact: true }).selectOption('x');
    assert.deepEqual((await again).postDataJSON(), { source_id: saved.id, workspace: 'x' });
    await page.waitForFunction(() => document.querySelectorAll('#imp-geoserver-list .import-entry').length === 1);
    assert.equal(await page.textContent('#imp-geoserver-list .import-entry-name'), 'Rivers');

    const { body, job } = await runImport(page, p, 'geoserver');
    assert.deepEqual(body, { source_id: saved.id, workspace: 'x', layer: 'rivers' });
    assert.equal(job.layers[0].feature_count, 3);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the GeoNode panel lists the vector resources of typed credentials and imports one', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const p = await panel(page, 'geonode');
    await p.getByLabel('GeoNode URL', { exact: true }).fill('http://geonode.test:' + fakes.geonode.port + '/api/v2/');
    await p.getByLabel('Username', { exact: true }).fill('admin');
    await p.getByLabel('Password', { exact: true }).fill(GN_PASSWORD);
    await click(p, 'Connect');
    await listed(page, 'geonode');
    // The raster resource is not offered.
    assert.deepEqual(await entries(page, 'geonode'), [{ name: 'Roads', detail: 'dataset · geonode:roads', checked: true }]);

    const { body, job } = await runImport(page, p, 'geonode');
    assert.deepEqual([body.resource_id, body.name, body.alternate, body.username], [3, 'roads', 'geonode:roads', 'admin']);
    assert.equal(job.layers[0].feature_count, 5);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the Hub panel walks folders, datasets and versions of a saved source and imports the chosen version', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const saved = await saveSource(page, { name: 'Hub', type: 'hub', configuration: { url: hubURL(), token: HUB_TOKEN } });
    const p = await panel(page, 'hub');
    await click(p, 'Import');
    await page.waitForFunction(() => document.getElementById('imp-hub-error').textContent === 'Choose a saved Hub source.');

    await p.getByLabel('Connection', { exact: true }).selectOption({ label: 'Hub' });
    await page.waitForFunction(() => document.querySelectorAll('#imp-hub-dataset option').length > 1);
    assert.deepEqual(await options(page, 'imp-hub-folder'), ['Root', '/roads', '/roads/old']);
    assert.equal(await page.inputValue('#imp-hub-folder'), '0');
    assert.deepEqual(await options(page, 'imp-hub-dataset'), ['Choose a dataset', 'rootset']);

    await p.getByLabel('Folder', { exact: true }).selectOption({ label: '/roads' });
    await page.waitForFunction(() => document.querySelector('#imp-hub-dataset option[value="points"]'));
    assert.deepEqual(await options(page, 'imp-hub-dataset'), ['Choose a dataset', 'points · Survey points']);
    await p.getByLabel('Dataset', { exact: true }).selectOption('points');
    await page.waitForFunction(() => document.querySelectorAll('#imp-hub-version option').length > 1);
    assert.deepEqual(await options(page, 'imp-hub-version'), ['Latest', 'v2', 'v1']);
    await p.getByLabel('Version', { exact: true }).selectOption({ label: 'v1' });

    const { body, job } = await runImport(page, p, 'hub');
    assert.deepEqual(body, { source_id: saved.id, folder: 7, dataset: 'points', version: '1' });
    assert.equal(job.layers[0].feature_count, 2);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the BigQuery panel reads a key file, lists datasets then tables and imports the chosen table', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const p = await panel(page, 'bigquery');
    await p.getByLabel('Project', { exact: true }).fill(BQ_PROJECT);
    await p.getByLabel('Service-account JSON key', { exact: true }).setInputFiles(path.join(dir, 'service-account.json'));
    await page.waitForFunction(() => window.MireloImportPanels.state().keyText);
    await click(p, 'Connect');
    await page.waitForFunction(() => document.querySelectorAll('#imp-bigquery-level-dataset option').length > 1 ||
      document.getElementById('imp-bigquery-error').textContent);
    assert.equal(await page.textContent('#imp-bigquery-error'), '');
    // Three datasets: none is taken for the user.
    assert.deepEqual(await options(page, 'imp-bigquery-level-dataset'), ['Choose dataset', 'geo', 'out', 'secret']);
    assert.equal(await page.inputValue('#imp-bigquery-level-dataset'), '');

    await p.getByLabel('Dataset', { exact: true }).selectOption('geo');
    await listed(page, 'bigquery');
    const tables = await entries(page, 'bigquery');
    assert.equal(tables[0].checked, true);
    assert.deepEqual(tables.find((e) => e.name === 'places'), { name: 'places', detail: 'TABLE · GEOGRAPHY', checked: false });
    assert.equal(tables.find((e) => e.name === 'plain').detail, 'TABLE · No geometry');
    await entry(page, 'bigquery', 'places').check();

    const { body, job } = await runImport(page, p, 'bigquery');
    assert.deepEqual([body.project, body.dataset, body.table], [BQ_PROJECT, 'geo', 'places']);
    assert.equal(job.layers[0].feature_count, 3);

    // A saved source with the key: its summary, the keep-key hint, and a
    // listing asked by id alone.
    await saveSource(page, { name: 'Warehouse', type: 'bigquery', configuration: { project: BQ_PROJECT,
      password: fs.readFileSync(path.join(dir, 'service-account.json'), 'utf8') } });
    await p.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Warehouse' });
    assert.equal(await page.textContent('#imp-bigquery-summary'), BQ_PROJECT + ' · ' + BQ_EMAIL);
    assert.equal(await page.isVisible('#imp-bigquery-keep-key'), true);
    // The dataset chosen before is still listed, so its tables follow.
    const asked = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/v1/import/bigquery/discover')) asked.push(r.postDataJSON()); });
    const tablesBack = page.waitForResponse((r) => r.url().endsWith('/api/v1/import/bigquery/discover') &&
      r.request().postDataJSON().dataset === 'geo');
    await click(p, 'Connect');
    assert.equal((await tablesBack).status(), 200);
    assert.deepEqual(asked.map((b) => Object.keys(b).sort()), [['source_id'], ['dataset', 'source_id']]);
    await listed(page, 'bigquery');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the Snowflake panel signs in with a pasted key and lists databases, schemas and tables before the import', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const p = await panel(page, 'snowflake');
    await p.getByLabel('Account identifier', { exact: true }).fill('testacct');
    await p.getByLabel('Username', { exact: true }).fill('loader');
    await p.getByLabel('Warehouse', { exact: true }).fill('WH');
    await click(p, 'Connect');
    await page.waitForFunction(() => document.getElementById('imp-snowflake-error').textContent === 'Enter a Snowflake password.');
    await p.getByLabel('Authentication', { exact: true }).selectOption({ label: 'Key pair' });
    await p.getByLabel('Private key', { exact: true }).fill(fs.readFileSync(path.join(dir, 'user.pem'), 'utf8'));

    await click(p, 'Connect');
    await page.waitForFunction(() => document.querySelectorAll('#imp-snowflake-level-database option').length > 1 ||
      document.getElementById('imp-snowflake-error').textContent);
    assert.equal(await page.textContent('#imp-snowflake-error'), '');
    assert.deepEqual(await options(page, 'imp-snowflake-level-database'), ['Choose database', 'GEO', 'ARCHIVE']);
    assert.equal(await page.isVisible('#imp-snowflake-level-schema'), false);

    await p.getByLabel('Database', { exact: true }).selectOption('GEO');
    await page.waitForFunction(() => document.querySelectorAll('#imp-snowflake-level-schema option').length > 1);
    assert.deepEqual(await options(page, 'imp-snowflake-level-schema'), ['Choose schema', 'PUBLIC', 'LOADS']);
    const tablesAsked = page.waitForRequest((r) => r.url().endsWith('/api/v1/import/snowflake/discover'));
    await p.getByLabel('Schema', { exact: true }).selectOption('PUBLIC');
    const asked = (await tablesAsked).postDataJSON();
    assert.deepEqual([asked.database, asked.schema, asked.auth_method], ['GEO', 'PUBLIC', 'private_key']);
    await listed(page, 'snowflake');
    const tables = await entries(page, 'snowflake');
    assert.deepEqual(tables.find((e) => e.name === 'ROADS').detail, 'TABLE · GEOGRAPHY · EPSG:4326');
    assert.deepEqual(tables.find((e) => e.name === 'ROADS_VIEW').detail.split(' · ')[0], 'VIEW');
    await entry(page, 'snowflake', 'ROADS').check();

    const { body, job } = await runImport(page, p, 'snowflake');
    assert.deepEqual([body.database, body.schema, body.table], ['GEO', 'PUBLIC', 'ROADS']);
    assert.equal(job.layers[0].feature_count, 3);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
