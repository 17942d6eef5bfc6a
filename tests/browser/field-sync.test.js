// The Field Sync page in headless Chromium against the real server: the
// QFieldCloud and Mergin Maps tools are the stand-ins of tests/fakes/field_sync,
// set through the server's tool settings, and the PostGIS destination is the
// peer of tests/peers. Projects, inspection, schema discovery, runs, history
// and files are all the server's own answers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startServer, launchBrowser, guardedContext, firstSignIn, stopSuite, openCreatePage } = require('./harness');
const { startPeer, psql } = require('./peers');

const PASSWORD = 'Field-sync-Pass-2026';
const QFIELD_PASSWORD = 'qfc-Secret-1';
const MERGIN_PASSWORD = 'mm-Secret-1';
const TOOLS = path.join(__dirname, '..', 'fakes', 'field_sync');
const PROJECT = 'Trees <b>1</b>';
const HINT = 'New schema — will be created on first synchronization';

let pg;
let fake;
let browser;
let server;      // both providers on
let merginOnly;  // QFieldCloud sync switched off

// The remote projects the stand-ins serve: a QFieldCloud project holding one
// GeoPackage of three points, a QGIS project of 10240 bytes and a photo of
// 10239 bytes, another without any GeoPackage, and a Mergin Maps project
// with two GeoPackages.
function writeRemote(dir) {
  const write = (rel, body) => {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), body);
  };
  write('qfieldcloud.json', JSON.stringify({ password: QFIELD_PASSWORD, projects: [
    { id: 'p-1', name: PROJECT, owner: 'surveyor', description: '' },
    { id: 'p-2', name: 'Empty', owner: 'surveyor', description: '' },
  ] }));
  write('points.geojson', JSON.stringify({ type: 'FeatureCollection', features: [0, 1, 2].map((i) => ({
    type: 'Feature', properties: { name: 'tree ' + i }, geometry: { type: 'Point', coordinates: [10 + i, 50] } })) }));
  fs.mkdirSync(path.join(dir, 'qfieldcloud', 'p-1', 'data'), { recursive: true });
  execFileSync('ogr2ogr', ['-f', 'GPKG', path.join(dir, 'qfieldcloud', 'p-1', 'data', 'trees.gpkg'),
    path.join(dir, 'points.geojson'), '-nln', 'trees']);
  write('qfieldcloud/p-1/trees.qgs', '<qgis/>'.padEnd(10240, ' '));
  write('qfieldcloud/p-1/DCIM/tree.jpg', Buffer.alloc(10239, 1));
  write('qfieldcloud/p-2/empty.qgs', '<qgis/>');
  write('mergin.json', JSON.stringify({ password: MERGIN_PASSWORD, projects: [{ name: 'field', namespace: 'ana', version: 'v3' }] }));
  for (const name of ['a.gpkg', 'b.gpkg']) {
    fs.mkdirSync(path.join(dir, 'mergin', 'ana', 'field'), { recursive: true });
    fs.copyFileSync(path.join(dir, 'qfieldcloud', 'p-1', 'data', 'trees.gpkg'), path.join(dir, 'mergin', 'ana', 'field', name));
  }
}

async function startFieldSyncServer(env) {
  const s = await startServer({
    MIRELO_QFIELDCLOUD_CLI: path.join(TOOLS, 'qfieldcloud-cli'),
    MIRELO_GEODIFF_BIN: path.join(TOOLS, 'geodiff'),
    MIRELO_MERGIN_PYTHON: path.join(TOOLS, 'python3-mergin'),
    FIELD_SYNC_FAKE_DIR: fake,
    ...env,
  });
  const { context } = await guardedContext(browser, s);
  await firstSignIn(await context.newPage(), s, PASSWORD);
  await context.close();
  return s;
}

test.before(async () => {
  pg = startPeer('postgres');
  // Discovery names the schemas that hold tables.
  psql(pg, 'CREATE TABLE public.wells (id serial PRIMARY KEY, geom geometry(Point, 4326));' +
    'CREATE SCHEMA survey; CREATE TABLE survey.plots (id serial PRIMARY KEY, geom geometry(Polygon, 4326));');
  fake = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-field-sync-'));
  writeRemote(fake);
  browser = await launchBrowser();
  [server, merginOnly] = await Promise.all([startFieldSyncServer({}),
    startFieldSyncServer({ MIRELO_QFIELD_SYNC_ENABLED: 'false' })]);
});

test.after(async () => {
  await stopSuite(server, browser);
  if (merginOnly) await merginOnly.stop();
  if (pg) pg.stop();
  if (fake) fs.rmSync(fake, { recursive: true, force: true });
});

async function apiCall(page, method, path, body) {
  return page.evaluate(async ({ method, path, body }) => {
    const r = await fetch(path, { method, headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, { method, path, body });
}

async function savePostGISDestination(page, name) {
  const res = await apiCall(page, 'POST', '/api/v1/destinations', { name, type: 'postgis',
    configuration: { host: pg.env.PEER_HOST, port: Number(pg.env.PEER_PORT), database: pg.env.PEER_DATABASE,
      username: pg.env.PEER_USER, password: pg.env.PEER_PASSWORD, schema: 'public', ssl_mode: 'disable' } });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

async function next(page, stepTitle) {
  await page.click('#fs-next');
  await page.waitForFunction((t) => document.getElementById('fs-wizard-lede').textContent === t, stepTitle);
}

async function statusIs(page, id, want) {
  await page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want]);
}

const historyRows = (page) => page.$$eval('#fs-history-rows tr', (l) => l.map((r) => [...r.children].slice(1).map((c) => c.textContent)));

test('the wizard creates a QFieldCloud sync Job; its runs and files show in the detail', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push([new URL(r.url()).pathname, r.postDataJSON()]); });

  await page.click('.nav-field-sync');
  await page.waitForSelector('#fs-list:not(.hide)');
  assert.equal(await page.textContent('#fs-list .fs-lede'), 'QFieldCloud and Mergin Maps Sync Jobs. These are the same Jobs shown under Jobs.');
  await statusIs(page, 'fs-empty', 'No Field Sync projects yet. Existing Sync Jobs appear here automatically.');

  await page.click('#fs-new');
  await page.waitForURL((u) => u.hash === '#field-sync/new');
  assert.equal(await page.textContent('#fs-wizard-lede'), 'Choose provider');
  assert.equal(await page.isDisabled('#fs-back-step'), true);
  assert.equal(await page.isVisible('#fs-create'), false);
  assert.deepEqual(await page.$$eval('#fs-providers [data-provider]', (l) => l.map((b) => b.textContent)), ['phone_iphoneQFieldCloud', 'mapMergin Maps']);
  await page.click('#fs-next');
  assert.equal(await page.textContent('#fs-wizard-error'), 'Choose a provider.');
  await page.click('[data-provider="qfieldcloud"]');
  await next(page, 'Connection');

  await page.click('#fs-next');
  assert.equal(await page.textContent('#fs-wizard-error'), 'Add a connection before continuing.');
  await page.click('#fs-add-connection');
  // The Sources page's editor, locked to the provider's kind.
  const editor = page.locator('#src-ed-dialog');
  await page.waitForSelector('#src-ed-dialog:not(.hide)');
  assert.equal(await page.textContent('#src-ed-title'), 'Add Source');
  assert.equal(await page.inputValue('#src-ed-type'), 'qfieldcloud');
  assert.equal(await page.isDisabled('#src-ed-type'), true);
  await editor.getByLabel('Name', { exact: true }).fill('Field team');
  await editor.getByLabel('Server URL', { exact: true }).fill('http://127.0.0.1:9/api/v1');
  await editor.getByLabel('Username', { exact: true }).fill('surveyor');
  await editor.getByLabel('Password', { exact: true }).fill(QFIELD_PASSWORD);
  await page.click('#src-ed-save');
  await page.waitForFunction(() => document.getElementById('fs-connection').value !== '');
  assert.equal(posts.find((p) => p[0] === '/api/v1/sources')[1].type, 'qfieldcloud', 'the editor is locked to the provider');
  assert.equal(await page.inputValue('#src-ed-f-password'), '');
  const sources = (await apiCall(page, 'GET', '/api/v1/sources')).body.sources;
  assert.deepEqual(sources.map((s) => [s.name, s.type]), [['Field team', 'qfieldcloud']]);
  assert.equal(await page.inputValue('#fs-connection'), sources[0].id);
  await page.click('#fs-test-connection');
  await page.waitForFunction(() => !/^(|Testing…)$/.test(document.getElementById('fs-connection-status').textContent));
  assert.equal(await page.textContent('#fs-connection-status'), 'Ready to connect to QFieldCloud at http://127.0.0.1:9/api/v1/.');

  // Projects and their GeoPackages come from the stand-in client.
  await next(page, 'Project');
  await statusIs(page, 'fs-project-status', '2 projects');
  assert.deepEqual(await page.$$eval('#fs-project option', (l) => l.map((o) => o.textContent)), ['Choose project', PROJECT, 'Empty']);
  await page.selectOption('#fs-project', 'p-2');
  await statusIs(page, 'fs-gpkg-status', 'This project has no GeoPackage. A Sync Job requires one GeoPackage.');
  await page.click('#fs-next');
  assert.equal(await page.textContent('#fs-wizard-error'), 'Choose a GeoPackage.');
  await page.selectOption('#fs-project', 'p-1');
  await statusIs(page, 'fs-gpkg-status', 'GeoPackage selected');
  assert.deepEqual(posts.filter((p) => p[0].endsWith('/inspect-project')).map((p) => p[1].project_id), ['p-2', 'p-1']);
  assert.equal(await page.inputValue('#fs-gpkg'), 'data/trees.gpkg');

  // A destination saved from the step, tested and discovered in the
  // PostGIS peer.
  await next(page, 'PostGIS destination');
  await page.click('#fs-next');
  assert.equal(await page.textContent('#fs-wizard-error'), 'Add a PostGIS Destination before continuing.');
  await page.click('#fs-add-destination');
  const destEditor = page.locator('#dst-ed-dialog');
  await page.waitForSelector('#dst-ed-dialog:not(.hide)');
  assert.equal(await page.inputValue('#dst-ed-type'), 'postgis');
  assert.equal(await page.isDisabled('#dst-ed-type'), true);
  for (const [label, value] of [['Name', 'Field warehouse'], ['Host', pg.env.PEER_HOST], ['Port', pg.env.PEER_PORT],
    ['Database', pg.env.PEER_DATABASE], ['Username', pg.env.PEER_USER], ['Password', pg.env.PEER_PASSWORD],
    ['Default schema (optional)', 'public']]) {
    await destEditor.getByLabel(label, { exact: true }).fill(value);
  }
  await destEditor.getByLabel('SSL mode', { exact: true }).selectOption('disable');
  await page.click('#dst-ed-save');
  await page.waitForFunction(() => document.getElementById('fs-schema').value === 'public');
  const dest = (await apiCall(page, 'GET', '/api/v1/destinations')).body.destinations[0];
  assert.equal(await page.inputValue('#fs-destination'), dest.id);
  await page.click('#fs-test-destination');
  await page.waitForFunction(() => !/^(|Testing…)$/.test(document.getElementById('fs-destination-status').textContent));
  assert.equal(await page.textContent('#fs-destination-status'),
    'Connected to ' + pg.env.PEER_DATABASE + ' on ' + pg.env.PEER_HOST + ' port ' + pg.env.PEER_PORT + '.');
  await page.fill('#fs-schema', 'field_data');
  await statusIs(page, 'fs-schema-status', HINT);
  await page.fill('#fs-schema', 'Survey');
  await page.waitForFunction(() => document.getElementById('fs-schema-status').classList.contains('hide'));
  await page.fill('#fs-schema', 'field_data');

  await next(page, 'Synchronization');
  assert.equal(await page.isVisible('#fs-direction-box'), false, 'QFieldCloud has no direction choice');
  for (const typed of ['0', '1441']) {
    await page.fill('#fs-interval', typed);
    await page.dispatchEvent('#fs-interval', 'change');
    assert.equal(await page.inputValue('#fs-interval'), '5', typed + ' keeps the previous value');
  }
  await page.fill('#fs-interval', '10');
  await page.dispatchEvent('#fs-interval', 'change');

  await next(page, 'Review');
  assert.equal(await page.inputValue('#fs-name'), 'QFieldCloud · ' + PROJECT);
  assert.equal(await page.isVisible('#fs-next'), false);
  const rows = await page.$$eval('#fs-review dt', (l) => l.map((d) => d.textContent + '=' + d.nextElementSibling.textContent));
  assert.deepEqual(rows, ['Provider=QFieldCloud', 'Connection=Field team', 'Project=' + PROJECT, 'GeoPackage=data/trees.gpkg',
    'PostGIS=Field warehouse', 'Schema=field_data', 'Schedule=Every 10 minutes', 'Enabled=Yes']);
  assert.equal(await page.locator('#fs-wizard b').count(), 0, 'project names stay text');

  await page.click('#fs-create');
  await page.waitForSelector('#fs-detail:not(.hide)');
  assert.match(await page.textContent('#toast-container'), /Field Sync created/);
  const body = posts.find((p) => p[0] === '/api/v1/pipelines')[1];
  assert.deepEqual(body.source_resource, { project_id: 'p-1', project_name: PROJECT, project_path: 'surveyor/' + PROJECT,
    gpkg: 'trees.gpkg', gpkg_path: 'data/trees.gpkg', direction: 'pull' });
  assert.deepEqual(body.destination_target, { schema: 'field_data' });
  const jobs = (await apiCall(page, 'GET', '/api/v1/pipelines')).body.jobs;
  assert.deepEqual(jobs.map((j) => [j.kind, j.name, j.schedule.interval]), [['sync', 'QFieldCloud · ' + PROJECT, 10]]);
  const job = jobs[0];
  assert.equal(new URL(page.url()).hash, '#field-sync/' + job.id);
  assert.equal(await page.textContent('#fs-detail-title'), 'QFieldCloud · ' + PROJECT);
  const facts = await page.$$eval('#fs-overview dt', (l) => Object.fromEntries(l.map((d) => [d.textContent, d.nextElementSibling.textContent])));
  assert.equal(facts.Provider, 'QFieldCloud');
  assert.equal(facts.Connection, 'Field team');
  assert.equal(facts['PostGIS Destination'], 'Field warehouse');
  assert.equal(facts.Schema, 'field_data');
  assert.equal(facts['Sync interval'], 'Every 10 minutes');
  assert.equal(facts['Last run'], 'Never');

  await page.click('#fs-tabs [data-tab="history"]');
  await statusIs(page, 'fs-history-status', 'No runs yet.');
  await page.click('#fs-tabs [data-tab="files"]');
  await statusIs(page, 'fs-files-status', 'No synchronized files yet. Files will appear after the first successful synchronization.');
  assert.equal(await page.isVisible('#fs-files'), false);
  assert.equal(new URL(page.url()).hash, '#field-sync/' + job.id + '/files');

  // A run whose download fails, a retry that fails again, then one that
  // succeeds, each from the History tab.
  const toast = (t) => page.waitForFunction((w) => [...document.querySelectorAll('.toast')].some((el) => el.textContent === w), t);
  fs.writeFileSync(path.join(fake, 'fail-download'), '');
  const failed = await apiCall(page, 'POST', '/api/v1/pipelines/' + job.id + '/run');
  assert.equal(failed.body.status, 'failed', JSON.stringify(failed.body));
  await page.click('#fs-tabs [data-tab="history"]');
  await page.waitForSelector('#fs-history:not(.hide)');
  let history = await historyRows(page);
  assert.equal(history.length, 1);
  assert.deepEqual([history[0][0], history[0][2], history[0][3]], ['Failed', 'Manual', 'DetailsRetry']);
  await page.click('[data-act="retry"]');
  await toast('Retry failed');
  await page.waitForFunction(() => document.querySelectorAll('#fs-history-rows tr').length === 2);
  fs.rmSync(path.join(fake, 'fail-download'));
  await page.click('[data-act="retry"]');
  await toast('Retry succeeded');
  await page.waitForFunction(() => document.querySelectorAll('#fs-history-rows tr').length === 3);
  history = await historyRows(page);
  assert.deepEqual(history.map((r) => r[0] + ' / ' + r[2]), ['Succeeded — Initialized / Retry', 'Failed / Retry', 'Failed / Manual']);
  assert.match(history[0][1], /^\d+ (ms|s)$/);
  assert.equal(psql(pg, 'SELECT count(*) FROM field_data.trees').match(/^\s*(\d+)\s*$/m)[1], '3');

  const runs = (await apiCall(page, 'GET', '/api/v1/pipelines/' + job.id + '/runs')).body.runs;
  await page.click('[data-run="' + runs[0].id + '"][data-act="details"]');
  await page.waitForSelector('#fs-run-detail:not(.hide)');
  assert.equal(await page.textContent('#fs-run-detail h3'), 'Run Succeeded — Initialized');
  const detail = await page.$$eval('#fs-run-detail dt', (l) => Object.fromEntries(l.map((d) => [d.textContent, d.nextElementSibling.textContent])));
  assert.deepEqual([detail.Provider, detail.Project, detail.GeoPackage, detail.Trigger], ['qfieldcloud', PROJECT, 'data/trees.gpkg', 'Retry']);
  await page.click('[data-run="' + runs[2].id + '"][data-act="details"]');
  await page.waitForFunction(() => document.querySelector('#fs-run-detail h3').textContent === 'Run Failed');
  assert.match(await page.textContent('#fs-run-detail'), /ErrorThe QFieldCloud project could not be downloaded\.$/);

  // The files of the Job's state directory, with the server's sizes.
  await page.click('#fs-tabs [data-tab="files"]');
  await page.waitForSelector('#fs-files:not(.hide)');
  const files = await page.$$eval('#fs-file-rows tr', (l) => l.map((r) => [...r.children].slice(0, 3).map((c) => c.textContent)));
  const byName = Object.fromEntries(files.map((f) => [f[0], f.slice(1)]));
  assert.deepEqual(Object.keys(byName).sort(), ['tree.jpg', 'trees.gpkg', 'trees.previous.gpkg', 'trees.qgs']);
  assert.deepEqual([byName['trees.gpkg'][0], byName['trees.previous.gpkg'][0]], ['Current', 'Previous']);
  assert.deepEqual(byName['trees.qgs'], ['Project', '10 KB']);
  assert.deepEqual(byName['tree.jpg'], ['Project', '10.0 KB']);
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.click('#fs-file-rows button[data-name="trees.gpkg"]')]);
  assert.equal(download.suggestedFilename(), 'trees.gpkg');
  assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(path.join(fake, 'qfieldcloud', 'p-1', 'data', 'trees.gpkg'))));

  await page.click('#fs-back');
  await page.waitForSelector('#fs-table:not(.hide)');
  const cells = await page.$$eval('#fs-rows tr td', (l) => l.map((c) => c.textContent));
  assert.deepEqual(cells.slice(0, 7), ['QFieldCloud · ' + PROJECT, 'QFieldCloud', PROJECT, 'data/trees.gpkg',
    'Field warehouse · field_data', 'Enabled', 'Every 10 minutes']);
  assert.match(cells[7], /^Succeeded — Initialized · /);

  // Addresses: an unknown tab opens the overview, an unknown Job the list.
  await page.goto(server.url + '/#field-sync/' + job.id + '/settings');
  await page.waitForSelector('#fs-detail:not(.hide) #fs-overview dt');
  assert.equal(await page.isVisible('#fs-overview'), true);
  await page.goto(server.url + '/#field-sync/not-a-job/files');
  await page.waitForSelector('#fs-list:not(.hide)');
  assert.equal(new URL(page.url()).hash, '#field-sync');

  // "Open in Jobs" hands the Job to the Jobs page when it offers that.
  await page.goto(server.url + '/#field-sync/' + job.id);
  await page.waitForSelector('#fs-detail:not(.hide)');
  await page.evaluate(() => {
    window.MireloJobs = window.MireloJobs || {};
    window.MireloJobs.openManagedJob = (id) => { window.openedJob = id; };
  });
  await page.click('#fs-open-jobs');
  assert.equal(await page.evaluate(() => window.openedJob), job.id);
  assert.deepEqual(watch.errors, []);
  await context.close();
});

test('with QFieldCloud sync off, the wizard offers Mergin Maps alone with its direction choice', async () => {
  const { context, page, watch } = await openCreatePage(browser, merginOnly, PASSWORD);
  const src = await apiCall(page, 'POST', '/api/v1/sources', { name: 'Mergin team', type: 'merginmaps',
    configuration: { url: 'http://127.0.0.1:9', username: 'ana', password: MERGIN_PASSWORD } });
  assert.equal(src.status, 201, JSON.stringify(src.body));
  const dest = await savePostGISDestination(page, 'Mergin warehouse');

  await page.goto(merginOnly.url + '/#field-sync/new');
  await page.waitForSelector('#fs-wizard:not(.hide) [data-provider]');
  assert.deepEqual(await page.$$eval('#fs-providers [data-provider]', (l) => l.map((b) => b.getAttribute('data-provider'))), ['merginmaps']);
  await page.click('[data-provider="merginmaps"]');
  await next(page, 'Connection');
  await page.selectOption('#fs-connection', src.body.id);
  await next(page, 'Project');
  await statusIs(page, 'fs-project-status', '1 projects');
  await page.selectOption('#fs-project', 'ana/field');
  await statusIs(page, 'fs-gpkg-status', 'Choose a GeoPackage');
  assert.deepEqual(await page.$$eval('#fs-gpkg option', (l) => l.map((o) => o.value)), ['', 'a.gpkg', 'b.gpkg']);
  await page.click('#fs-next');
  assert.equal(await page.textContent('#fs-wizard-error'), 'Choose a GeoPackage.');
  await page.selectOption('#fs-gpkg', 'b.gpkg');
  await next(page, 'PostGIS destination');
  await page.selectOption('#fs-destination', dest.id);
  await page.waitForFunction(() => document.getElementById('fs-schema').value === 'public');
  await next(page, 'Synchronization');
  assert.equal(await page.isVisible('#fs-direction-box'), true);
  assert.deepEqual(await page.$$eval('#fs-direction option', (l) => l.map((o) => o.textContent)),
    ['Mergin Maps → PostGIS', 'Mergin Maps ⇄ PostGIS']);
  await page.selectOption('#fs-direction', 'bidirectional');
  await next(page, 'Review');
  assert.equal(await page.inputValue('#fs-name'), 'Mergin Maps · field');
  assert.match(await page.textContent('#fs-review'), /DirectionMergin Maps ⇄ PostGIS/);
  // Going back through a completed step keeps the choices.
  await page.click('[data-step-index="2"]');
  assert.equal(await page.inputValue('#fs-gpkg'), 'b.gpkg');
  assert.equal(await page.isDisabled('[data-step-index="4"]'), true, 'later steps are locked');
  await page.click('#fs-cancel');
  await page.waitForSelector('#fs-list:not(.hide)');
  assert.deepEqual(watch.errors, []);
  await context.close();
});
