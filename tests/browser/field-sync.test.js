// The Field Sync page in headless Chromium against the real server: saved
// sources, destinations and sync Jobs are the server's own; the project
// listing, project inspection, schema discovery, synchronised files and
// run history are answered here in the server's JSON shapes, since the
// field-sync tools do not run in this build.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { ADMIN, startSuite, stopSuite, openCreatePage, json } = require('./harness');

const PASSWORD = 'Field-sync-Pass-2026';
const PROJECT = { id: 'p-1', name: 'Trees <b>1</b>', path: 'team/trees' };
const HINT = 'New schema — will be created on first synchronization';

let server;
let browser;

test.before(async () => {
  ({ server, browser } = await startSuite(PASSWORD));
});

test.after(async () => {
  await stopSuite(server, browser);
});

async function apiCall(page, method, path, body) {
  return page.evaluate(async ({ method, path, body }) => {
    const r = await fetch(path, { method, headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, { method, path, body });
}

// The remote-project routes of every saved source and the discovery of
// every destination, as the server would answer them with the tools.
async function routeRemote(page, { geopackages }) {
  const seen = { inspect: [] };
  await page.route('**/api/v1/sources/*/projects', (route) => json(route, { projects: [PROJECT, { id: 'p-2', name: 'Empty' }] }));
  await page.route('**/api/v1/sources/*/inspect-project', (route) => {
    seen.inspect.push(route.request().postDataJSON());
    return json(route, { project: PROJECT, geopackages });
  });
  await page.route('**/api/v1/destinations/*/discover*', (route) => json(route,
    { host: 'db.example.org', database: 'field', schemas: ['public', 'gis'], tables: [], schema: '' }));
  return seen;
}

async function savePostGISDestination(page, name) {
  const res = await apiCall(page, 'POST', '/api/v1/destinations', { name, type: 'postgis',
    configuration: { host: 'db.example.org', port: 5432, database: 'field', username: 'sync', password: 'db-Secret-1', schema: 'public' } });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

async function next(page, stepTitle) {
  await page.click('#fs-next');
  await page.waitForFunction((t) => document.getElementById('fs-wizard-lede').textContent === t, stepTitle);
}

test('the wizard creates a QFieldCloud sync Job and the detail shows it', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  const seen = await routeRemote(page, { geopackages: [{ name: 'trees.gpkg', path: 'data/trees.gpkg' }] });
  const dest = await savePostGISDestination(page, 'Field warehouse');
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push([new URL(r.url()).pathname, r.postDataJSON()]); });

  await page.click('.nav-field-sync');
  await page.waitForSelector('#fs-list:not(.hide)');
  assert.equal(await page.textContent('#fs-list .fs-lede'), 'QFieldCloud and Mergin Maps Sync Jobs. These are the same Jobs shown under Jobs.');
  assert.equal(await page.textContent('#fs-empty'), 'No Field Sync projects yet. Existing Sync Jobs appear here automatically.');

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
  await editor.getByLabel('Username', { exact: true }).fill('surveyor');
  await editor.getByLabel('Password', { exact: true }).fill('qfc-Secret-1');
  await page.click('#src-ed-save');
  await page.waitForFunction(() => document.getElementById('fs-connection').value !== '');
  const saved = posts.find((p) => p[0] === '/api/v1/sources');
  assert.equal(saved[1].type, 'qfieldcloud', 'the editor is locked to the provider');
  assert.equal(await page.inputValue('#src-ed-f-password'), '');
  const sources = (await apiCall(page, 'GET', '/api/v1/sources')).body.sources;
  assert.deepEqual(sources.map((s) => [s.name, s.type, s.id === undefined]), [['Field team', 'qfieldcloud', false]]);
  assert.equal(await page.inputValue('#fs-connection'), sources[0].id);

  await next(page, 'Project');
  await page.waitForFunction(() => document.getElementById('fs-project-status').textContent === '2 projects');
  assert.deepEqual(await page.$$eval('#fs-project option', (l) => l.map((o) => o.textContent)), ['Choose project', PROJECT.name, 'Empty']);
  await page.selectOption('#fs-project', 'p-1');
  await page.waitForFunction(() => document.getElementById('fs-gpkg-status').textContent === 'GeoPackage selected');
  assert.deepEqual(seen.inspect, [{ project_id: 'p-1', project_name: PROJECT.name, project_path: 'team/trees' }]);
  assert.equal(await page.inputValue('#fs-gpkg'), 'data/trees.gpkg');

  await next(page, 'PostGIS destination');
  await page.selectOption('#fs-destination', dest.id);
  await page.waitForFunction(() => document.getElementById('fs-schema').value === 'public');
  await page.fill('#fs-schema', 'field_data');
  await page.waitForFunction((h) => document.getElementById('fs-schema-status').textContent === h, HINT);
  await page.fill('#fs-schema', 'GIS');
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
  assert.equal(await page.inputValue('#fs-name'), 'QFieldCloud · ' + PROJECT.name);
  assert.equal(await page.isVisible('#fs-next'), false);
  const rows = await page.$$eval('#fs-review dt', (l) => l.map((d) => d.textContent + '=' + d.nextElementSibling.textContent));
  assert.deepEqual(rows, ['Provider=QFieldCloud', 'Connection=Field team', 'Project=' + PROJECT.name, 'GeoPackage=data/trees.gpkg',
    'PostGIS=Field warehouse', 'Schema=field_data', 'Schedule=Every 10 minutes', 'Enabled=Yes']);
  assert.equal(await page.locator('#fs-wizard b').count(), 0, 'project names stay text');

  await page.click('#fs-create');
  await page.waitForSelector('#fs-detail:not(.hide)');
  assert.match(await page.textContent('#toast-container'), /Field Sync created/);
  const body = posts.find((p) => p[0] === '/api/v1/pipelines')[1];
  assert.equal(body.kind, 'sync');
  assert.deepEqual(body.source_resource, { project_id: 'p-1', project_name: PROJECT.name, project_path: 'team/trees',
    gpkg: 'trees.gpkg', gpkg_path: 'data/trees.gpkg', direction: 'pull' });
  assert.deepEqual(body.destination_target, { schema: 'field_data' });
  assert.equal(body.schedule.interval, 10);
  const jobs = (await apiCall(page, 'GET', '/api/v1/pipelines')).body.jobs;
  assert.equal(jobs.length, 1);
  const job = jobs[0];
  assert.equal(job.kind, 'sync');
  assert.equal(new URL(page.url()).hash, '#field-sync/' + job.id);
  assert.equal(await page.textContent('#fs-detail-title'), 'QFieldCloud · ' + PROJECT.name);
  const facts = await page.$$eval('#fs-overview dt', (l) => Object.fromEntries(l.map((d) => [d.textContent, d.nextElementSibling.textContent])));
  assert.equal(facts.Provider, 'QFieldCloud');
  assert.equal(facts.Connection, 'Field team');
  assert.equal(facts['PostGIS Destination'], 'Field warehouse');
  assert.equal(facts.Schema, 'field_data');
  assert.equal(facts['Sync interval'], 'Every 10 minutes');
  assert.equal(facts['Last run'], 'Never');

  // The server answers the file list once the field-sync tools are in;
  // until then it is answered here.
  let syncFiles = [];
  await page.route('**/api/v1/jobs/' + job.id + '/sync/files', (route) => json(route, { files: syncFiles }));
  await page.click('#fs-tabs [data-tab="history"]');
  await page.waitForFunction(() => document.getElementById('fs-history-status').textContent === 'No runs yet.');
  await page.click('#fs-tabs [data-tab="files"]');
  await page.waitForFunction(() => document.getElementById('fs-files-status').textContent.startsWith('No synchronized files yet.'));
  assert.equal(await page.textContent('#fs-files-status'),
    'No synchronized files yet. Files will appear after the first successful synchronization.');
  assert.equal(await page.isVisible('#fs-files'), false);
  assert.equal(new URL(page.url()).hash, '#field-sync/' + job.id + '/files');

  // After a run: its history row and its files, answered for this Job.
  syncFiles = [
    { id: 'current/trees.gpkg', name: '<i>trees</i>.gpkg', category: 'current', size: 10240, modified_at: '2026-12-16T10:00:05Z' },
    { id: 'project/notes.txt', name: 'notes.txt', category: 'project', size: 10239, modified_at: '' },
  ];
  await page.route('**/api/v1/pipelines/' + job.id + '/runs', (route) => json(route, { runs: [
    { id: 'r2', status: 'failed', trigger: 'scheduled', queued_at: '2026-12-16T10:10:00Z', started_at: '2026-12-16T10:10:01Z',
      duration_ms: 800, error: { message: 'QFieldCloud refused the sign-in.' } },
    { id: 'r1', status: 'succeeded', trigger: 'manual', queued_at: '2026-12-16T10:00:00Z', started_at: '2026-12-16T10:00:01Z',
      duration_ms: 2400, result: { outcome: 'initialized', provider: 'qfieldcloud', project: PROJECT.name, gpkg: 'trees.gpkg' } },
  ] }));
  await page.route('**/api/v1/jobs/*/sync/files/*/download', (route) => route.fulfill({ status: 200,
    headers: { 'Content-Type': 'application/geopackage+sqlite3', 'Content-Disposition': 'attachment; filename="trees.gpkg"' }, body: 'GPKG' }));
  await page.click('#fs-tabs [data-tab="history"]');
  await page.waitForSelector('#fs-history:not(.hide)');
  const history = await page.$$eval('#fs-history-rows tr', (l) => l.map((r) => [...r.children].slice(1).map((c) => c.textContent)));
  assert.deepEqual(history, [['Failed', '800 ms', 'Scheduled', 'DetailsRetry'], ['Succeeded — Initialized', '2 s', 'Manual', 'Details']]);
  await page.route('**/api/v1/pipelines/' + job.id + '/runs/r1', (route) => json(route,
    { id: 'r1', status: 'succeeded', trigger: 'manual', started_at: '2026-12-16T10:00:01Z', result: { outcome: 'initialized', provider: 'qfieldcloud', project: PROJECT.name, gpkg: 'trees.gpkg' } }));
  await page.click('[data-run="r1"][data-act="details"]');
  await page.waitForSelector('#fs-run-detail:not(.hide)');
  assert.match(await page.textContent('#fs-run-detail'), /^Run Succeeded — InitializedStatus.*Providerqfieldcloud.*GeoPackagetrees\.gpkg/);

  await page.click('#fs-tabs [data-tab="files"]');
  await page.waitForSelector('#fs-files:not(.hide)');
  const files = await page.$$eval('#fs-file-rows tr', (l) => l.map((r) => [...r.children].slice(0, 3).map((c) => c.textContent)));
  assert.deepEqual(files, [['<i>trees</i>.gpkg', 'Current', '10 KB'], ['notes.txt', 'Project', '10.0 KB']]);
  assert.equal(await page.locator('#fs-files i').count(), 0);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#fs-file-rows [data-file="current/trees.gpkg"]')]);
  assert.equal(new URL(download.url()).pathname, '/api/v1/jobs/' + job.id + '/sync/files/current%2Ftrees.gpkg/download');

  await page.click('#fs-back');
  await page.waitForSelector('#fs-table:not(.hide)');
  const cells = await page.$$eval('#fs-rows tr td', (l) => l.map((c) => c.textContent));
  assert.deepEqual(cells.slice(0, 7), ['QFieldCloud · ' + PROJECT.name, 'QFieldCloud', PROJECT.name, 'data/trees.gpkg',
    'Field warehouse · field_data', 'Enabled', 'Every 10 minutes']);

  // Addresses: an unknown tab opens the overview, an unknown Job the list.
  await page.goto(server.url + '/#field-sync/' + job.id + '/settings');
  await page.waitForSelector('#fs-detail:not(.hide) #fs-overview dt');
  assert.equal(await page.isVisible('#fs-overview'), true);
  await page.goto(server.url + '/#field-sync/not-a-job/files');
  await page.waitForSelector('#fs-list:not(.hide)');
  assert.equal(new URL(page.url()).hash, '#field-sync');

  await page.goto(server.url + '/#field-sync/' + job.id);
  await page.waitForSelector('#fs-detail:not(.hide)');
  await page.click('#fs-open-jobs');
  await page.waitForURL((u) => u.hash === '#jobs');
  assert.deepEqual(watch.errors, []);
  await context.close();
});

test('with only Mergin Maps on, the wizard offers it alone with its direction choice', async () => {
  const { context, page } = await openCreatePage(browser, server, PASSWORD, async (p) => {
    await p.route('**/api/v1/system', async (route) => {
      const res = await route.fetch();
      const sys = await res.json();
      sys.features = { ...sys.features, qfield_sync: false, mergin_sync: true };
      return json(route, sys);
    });
  });
  await routeRemote(page, { geopackages: [{ name: 'a.gpkg', path: 'a.gpkg' }, { name: 'b.gpkg', path: 'b.gpkg' }] });
  const src = await apiCall(page, 'POST', '/api/v1/sources', { name: 'Mergin team', type: 'merginmaps',
    configuration: { url: 'https://mergin.example.org', username: 'm', password: 'mm-Secret-1' } });
  assert.equal(src.status, 201);
  const dest = (await apiCall(page, 'GET', '/api/v1/destinations')).body.destinations[0];

  await page.goto(server.url + '/#field-sync/new');
  await page.waitForSelector('#fs-wizard:not(.hide) [data-provider]');
  assert.deepEqual(await page.$$eval('#fs-providers [data-provider]', (l) => l.map((b) => b.getAttribute('data-provider'))), ['merginmaps']);
  await page.click('[data-provider="merginmaps"]');
  await next(page, 'Connection');
  await page.selectOption('#fs-connection', src.body.id);
  await next(page, 'Project');
  await page.waitForFunction(() => document.getElementById('fs-project-status').textContent === '2 projects');
  await page.selectOption('#fs-project', 'p-1');
  await page.waitForFunction(() => document.getElementById('fs-gpkg-status').textContent === 'Choose a GeoPackage');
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
  assert.match(await page.textContent('#fs-review'), /DirectionMergin Maps ⇄ PostGIS/);
  // Going back through a completed step keeps the choices.
  await page.click('[data-step-index="2"]');
  assert.equal(await page.inputValue('#fs-gpkg'), 'b.gpkg');
  assert.equal(await page.isDisabled('[data-step-index="4"]'), true, 'later steps are locked');
  await page.click('#fs-cancel');
  await page.waitForSelector('#fs-list:not(.hide)');
  await context.close();
});
