// The Jobs pages against the real server and a PostGIS peer: the list with
// its row actions and the edit dialog's PUT bodies, a run that succeeds and
// its details, a run that fails on the destination and its retry, and the
// New Job page without a language model. Saved connections and Jobs are
// made through the API; the page is driven from there.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { ADMIN, startSuite, stopSuite, guardedContext, watchPage, signIn } = require('./harness');
const { startPeer, psql } = require('./peers');

let server;
let browser;
let pg;
let ids = {};
const PASSWORD = 'jobs-pages-Pass-2026!';

test.before(async () => {
  pg = startPeer('postgres');
  psql(pg, 'CREATE TABLE roads (id serial PRIMARY KEY, name text, geom geometry(LineString, 4326));' +
    "INSERT INTO roads (name, geom) SELECT 'r' || i, ST_MakeLine(ST_MakePoint(i, 45), ST_MakePoint(i + 0.5, 45.5)) FROM generate_series(1, 3) i;" +
    'CREATE TABLE taken (id int);');
  ({ server, browser } = await startSuite(PASSWORD));
});
test.after(async () => {
  await stopSuite(server, browser);
  if (pg) pg.stop();
});

// Signs in and opens the Jobs page. Dialogs are recorded and accepted;
// prompts take the next of `answers`.
async function openJobs() {
  const { context } = await guardedContext(browser, server);
  const page = await context.newPage();
  const watch = watchPage(page);
  const dialogs = [];
  const answers = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(d.type() === 'prompt' ? answers.shift() : undefined); });
  await signIn(page, server, ADMIN.username, PASSWORD);
  await page.waitForURL((u) => u.hash === '#create');
  await page.waitForFunction(() => !!window.MireloJobs && typeof window.MireloJobs.show === 'function');
  if (!ids.source) ids = await page.evaluate(makeConnections, pg.env);
  return { context, page, watch, dialogs, answers };
}

// In the page: the saved PostGIS source and destination.
async function makeConnections(e) {
  const post = (url, body) => fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
    .then((r) => r.json());
  const cfg = { host: e.PEER_HOST, port: Number(e.PEER_PORT), database: e.PEER_DATABASE, username: e.PEER_USER,
    password: e.PEER_PASSWORD, ssl_mode: 'disable' };
  const source = await post('/api/v1/sources', { name: 'Roads DB', type: 'postgis', configuration: cfg });
  const dest = await post('/api/v1/destinations', { name: 'Warehouse', type: 'postgis', configuration: { ...cfg, schema: 'public' } });
  return { source: source.id, destination: dest.id };
}

async function createJob(page, name, target, over = {}) {
  const body = {
    name, enabled: false, kind: 'convert', source_id: ids.source, source_resource: { schema: 'public', table: 'roads' },
    transform_mode: 'manual', operations: [], output_format: 'GPKG', destination_id: ids.destination, destination_target: target,
    schedule: { kind: 'weekly', timezone: 'Europe/Berlin', hour: 9, minute: 30, weekday: 'friday' }, ...over,
  };
  const job = await page.evaluate((b) => fetch('/api/v1/pipelines', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(b) }).then((r) => r.json()), body);
  assert.ok(job.id, JSON.stringify(job));
  return job;
}

function record(page, re) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (re.test(u.pathname)) seen.push({ method: r.method(), path: u.pathname, body: r.postDataJSON() });
  });
  return seen;
}

async function toastText(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.toast')).some((el) => el.textContent === t), text,
    { timeout: 120000 });
}

function row(page, id) { return page.locator('#jobs-rows tr[data-job-id="' + id + '"]'); }

async function menu(page, id, item) {
  await row(page, id).getByRole('button', { name: 'More actions' }).click();
  await row(page, id).getByRole('menuitem', { name: item, exact: true }).click();
}

async function showList(page) {
  await page.click('a.nav-jobs');
  await page.waitForSelector('#jobs-list-view:not(.hide) #jobs-rows tr.jobs-row');
}

async function editSchedule(page, id, label) {
  const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/pipelines/' + id));
  await menu(page, id, 'Edit');
  const dlg = page.locator('#job-edit-dialog');
  await dlg.waitFor();
  await dlg.getByLabel('Schedule', { exact: true }).selectOption({ label });
  await dlg.getByRole('button', { name: 'Save', exact: true }).click();
  const body = (await put).postDataJSON();
  await toastText(page, 'Job saved');
  await page.waitForSelector('#job-edit-dialog.hide', { state: 'attached' });
  return body;
}

test('the Jobs list: pipeline, schedule and last run; edit, disable and enable, delete', async () => {
  const { context, page, watch, dialogs } = await openJobs();
  try {
    const job = await createJob(page, 'Copy roads', { table: 'roads_copy', write_mode: 'replace' });
    const scratch = await createJob(page, 'Scratch', { table: 'scratch', write_mode: 'replace' });
    const seen = record(page, /^\/api\/v1\/pipelines/);
    await showList(page);
    assert.deepEqual(await page.$$eval('#jobs-table thead th', (th) => th.map((x) => x.textContent)), ['Job', 'Schedule', 'Last Run', 'Actions']);
    const r = row(page, job.id);
    assert.equal(await r.locator('.jobs-pipeline').textContent(), 'Roads DB → Warehouse');
    assert.equal(await r.locator('.jobs-cell-schedule').textContent(), 'Manual · ' + job.review.schedule);
    assert.match(job.review.schedule, /\S/);
    assert.equal(await r.locator('.jobs-cell-last-run').textContent(), 'Never');

    // Edit: the dialog shows the Job's summary and its manual schedule.
    await menu(page, job.id, 'Edit');
    const dlg = page.locator('#job-edit-dialog');
    await dlg.waitFor();
    assert.equal(await page.textContent('#job-edit-summary'), 'Roads DB → Warehouse · Roads DB · Warehouse');
    assert.equal(await dlg.getByLabel('Schedule', { exact: true }).inputValue(), 'manual');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'job-edit-name');
    await dlg.getByRole('button', { name: 'Cancel' }).click();

    // A weekly 09:30 Job made Daily runs at 14:00 and is enabled.
    const daily = await editSchedule(page, job.id, 'Daily');
    assert.equal(daily.enabled, true);
    assert.deepEqual(daily.schedule, { kind: 'daily', timezone: 'Europe/Berlin', minute: 0, hour: 14 });
    assert.deepEqual(daily.source_resource, { schema: 'public', table: 'roads' });
    assert.deepEqual(daily.destination_target, { table: 'roads_copy', write_mode: 'replace' });
    assert.equal(daily.name, 'Copy roads');
    await page.waitForFunction((id) => !document.querySelector('#jobs-rows tr[data-job-id="' + id + '"] .jobs-cell-schedule')
      .textContent.startsWith('Manual'), job.id);
    assert.match(await r.locator('.jobs-cell-schedule').textContent(), / · Europe\/Berlin$/);

    // Back to Manual: disabled, and the stored kind is weekly, Monday 14:00.
    const manual = await editSchedule(page, job.id, 'Manual / No schedule');
    assert.equal(manual.enabled, false);
    assert.deepEqual(manual.schedule, { kind: 'weekly', timezone: 'Europe/Berlin', minute: 0, hour: 14, weekday: 'monday' });

    // A 121-character name is refused in the dialog; nothing is sent.
    const puts = seen.filter((s) => s.method === 'PUT').length;
    await menu(page, job.id, 'Edit');
    await dlg.waitFor();
    await dlg.getByLabel('Name', { exact: true }).fill('n'.repeat(121));
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('#job-edit-error:not(.hide)');
    assert.equal(await page.textContent('#job-edit-error'), 'Job name must be 120 characters or fewer.');
    assert.equal(seen.filter((s) => s.method === 'PUT').length, puts);
    await page.mouse.click(5, 5); // outside the dialog
    await page.waitForSelector('#job-edit-dialog.hide', { state: 'attached' });

    // Enable, then Disable, flip the state through their own calls.
    await menu(page, job.id, 'Enable');
    await page.waitForFunction((id) => document.querySelector('#jobs-rows tr[data-job-id="' + id + '"] [data-act="toggle"]')
      .textContent === 'Disable', job.id);
    await menu(page, job.id, 'Disable');
    await page.waitForFunction((id) => document.querySelector('#jobs-rows tr[data-job-id="' + id + '"] [data-act="toggle"]')
      .textContent === 'Enable', job.id);
    assert.deepEqual(seen.filter((s) => /\/(enable|disable)$/.test(s.path)).map((s) => s.path.split('/').pop()), ['enable', 'disable']);
    const stored = await page.evaluate((id) => fetch('/api/v1/pipelines/' + id).then((x) => x.json()), job.id);
    assert.equal(stored.enabled, false);

    await menu(page, scratch.id, 'Delete');
    await toastText(page, 'Job deleted');
    assert.deepEqual(dialogs, ['Delete job "Scratch"?']);
    await row(page, scratch.id).waitFor({ state: 'detached' });
    assert.equal(await row(page, job.id).count(), 1);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('a run that succeeds shows on the runs page with its details', async () => {
  const { context, page, watch } = await openJobs();
  try {
    const job = await createJob(page, 'Roads nightly', { table: 'roads_nightly', write_mode: 'replace' });
    await showList(page);
    await row(page, job.id).getByRole('button', { name: 'Run Now' }).click();
    await toastText(page, 'Run succeeded');
    await page.waitForFunction((id) => /^Succeeded · \S/.test(document.querySelector('#jobs-rows tr[data-job-id="' + id + '"] .jobs-cell-last-run')
      .textContent), job.id);

    // Nothing polls: the runs page shows the run as it was when opened.
    await menu(page, job.id, 'Runs');
    await page.waitForSelector('#jobs-runs-table:not(.hide)');
    assert.equal(await page.textContent('#jobs-runs-title'), 'Roads nightly · Runs');
    const cells = await page.$$eval('#jobs-runs-rows tr td', (td) => td.map((x) => x.textContent));
    assert.equal(cells[1], 'Succeeded');
    assert.match(cells[2], /^\d+(ms|s)$/);
    assert.equal(cells[3], 'Manual');
    assert.equal(cells[4], 'Details', 'no Retry for a run that succeeded');
    await page.click('#jobs-runs-rows >> text=Details');
    await page.waitForSelector('#jobs-run-detail:not(.hide)');
    assert.equal(await page.textContent('#jobs-run-detail h3'), 'Run Succeeded');
    const facts = Object.fromEntries(await page.$$eval('#jobs-run-detail dt', (dt) => dt.map((d) => [d.textContent, d.nextElementSibling.textContent])));
    assert.equal(facts.Source, 'Roads DB · postgis · public.roads');
    assert.equal(facts.Transform, 'No transformations');
    assert.equal(facts.Conversion, 'GPKG · Keep source CRS');
    assert.equal(facts.Destination, 'Warehouse · postgis · public.roads_nightly');
    assert.match(facts.Result, /\S/);
    assert.equal(facts.Trigger, 'Manual');
    assert.match(psql(pg, 'SELECT count(*) FROM roads_nightly'), /\b3\b/);

    // Back to the list and into the runs again: the page reads afresh.
    await page.click('#jobs-runs-back');
    await page.waitForSelector('#jobs-list-view:not(.hide)');
    await menu(page, job.id, 'Runs');
    await page.waitForFunction(() => document.querySelectorAll('#jobs-runs-rows tr').length === 1 &&
      !document.getElementById('jobs-runs-table').classList.contains('hide'));
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('a run the destination refuses shows Failed with its message, and Retry adds a run', async () => {
  const { context, page, watch } = await openJobs();
  try {
    const job = await createJob(page, 'Into taken', { table: 'taken', write_mode: 'create' });
    await showList(page);
    await row(page, job.id).getByRole('button', { name: 'Run Now' }).click();
    await toastText(page, 'Run failed');
    await menu(page, job.id, 'Runs');
    await page.waitForSelector('#jobs-runs-table:not(.hide)');
    assert.equal(await page.textContent('#jobs-runs-rows .jobs-run-status'), 'Failed');
    await page.click('#jobs-runs-rows >> text=Details');
    await page.waitForSelector('#jobs-run-detail:not(.hide)');
    const facts = Object.fromEntries(await page.$$eval('#jobs-run-detail dt', (dt) => dt.map((d) => [d.textContent, d.nextElementSibling.textContent])));
    assert.equal(facts.Error, 'The table already exists. Use Replace or Append.');
    assert.equal(await page.textContent('#jobs-run-detail h3'), 'Run Failed');

    const retry = page.waitForRequest((r) => r.method() === 'POST' && /\/runs\/[^/]+\/retry$/.test(r.url()));
    await page.click('#jobs-runs-rows >> text=Retry');
    await retry;
    await toastText(page, 'Retry failed');
    await page.waitForFunction(() => document.querySelectorAll('#jobs-runs-rows tr').length === 2);
    assert.deepEqual(await page.$$eval('#jobs-runs-rows tr td:nth-child(4)', (td) => td.map((x) => x.textContent)), ['Retry', 'Manual']);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the New Job page without a language model: Describe with AI is off', async () => {
  const { context, page, watch } = await openJobs();
  try {
    await page.click('a.nav-jobs');
    await page.click('#jobs-add');
    await page.waitForSelector('#jobs-new-view:not(.hide)');
    await page.waitForSelector('#jobs-new-ai-hint:not(.hide)');
    assert.equal(await page.textContent('#page-jobs > .app-page-title'), 'New Job');
    assert.equal(await page.isDisabled('#jobs-new-ai'), true);
    assert.equal(await page.textContent('#jobs-new-ai-hint'), 'AI Job authoring is not enabled on this server.');
    // Field sync is on by default here.
    assert.equal(await page.isVisible('#jobs-new-sync'), true);
    assert.equal(await page.isVisible('#jobs-new-sync-hint'), false);
    await page.click('#jobs-new-manual');
    await page.waitForURL((u) => u.hash === '#create');
    await page.waitForSelector('#page-create:not(.hide)');
    assert.equal(await page.isVisible('#page-jobs'), false);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('a sync Job: its direction, and Reinitialize only with the schema typed exactly', async () => {
  const { context, page, watch, dialogs, answers } = await openJobs();
  try {
    const src = await page.evaluate(() => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Mergin team', type: 'merginmaps', configuration: { url: 'https://mergin.example.org', username: 'm',
        password: 'mm-Secret-1' } }) }).then((r) => r.json()));
    const job = await createJob(page, 'Field survey', { schema: 'field' }, {
      kind: 'sync', enabled: true, source_id: src.id, output_format: '',
      source_resource: { project_id: 'p-1', project_name: 'Survey', project_path: 'team/survey', gpkg: 'survey.gpkg',
        gpkg_path: 'survey.gpkg', direction: 'bidirectional' },
      schedule: { kind: 'interval', interval: 10, timezone: 'UTC', minute: 0 },
    });
    const seen = record(page, /\/sync\//);
    await showList(page);
    assert.equal(await row(page, job.id).locator('.jobs-pipeline').textContent(), 'Sync · Mergin Maps ⇄ PostGIS');

    answers.push('FIELD');
    await menu(page, job.id, 'Reinitialize');
    await toastText(page, 'Schema confirmation did not match.');
    assert.deepEqual(dialogs, ['Reinitialize PostGIS schema "field"? This replaces destination data in that schema. ' +
      'Local synchronization state will also be cleared.', 'Type the schema name to confirm:\nfield']);
    assert.deepEqual(seen, []);

    // The runs page offers the same action and the reset.
    await menu(page, job.id, 'Runs');
    await page.waitForSelector('#jobs-sync-actions:not(.hide)');
    await page.waitForSelector('#jobs-runs-status:not(.hide)');
    assert.equal(await page.textContent('#jobs-runs-status'), 'No runs yet.');
    answers.push('field');
    const reinit = page.waitForRequest((r) => r.url().endsWith('/sync/reinitialize'));
    await page.click('#jobs-sync-reinit');
    assert.deepEqual((await reinit).postDataJSON(), { confirm_schema: 'field' });
    const reset = page.waitForResponse((r) => r.url().endsWith('/sync/reset'));
    await page.click('#jobs-sync-reset');
    const answer = await reset;
    assert.equal(dialogs.at(-1), 'Reset local synchronization state for this Job? The PostGIS destination schema will not be dropped.');
    await toastText(page, answer.ok() ? 'Synchronization state reset' : (await answer.json()).error.message);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
