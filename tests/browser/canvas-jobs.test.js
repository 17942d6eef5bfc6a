// Saved Jobs from the canvas against the real server and a PostGIS peer: a
// workflow read from a saved source, renamed, converted and written to a
// saved destination is saved as a Job, opened in job mode and run; and the
// workflows that cannot be saved are refused with their reasons.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, stopSuite, openCreatePage } = require('./harness');
const { startPeer, psql } = require('./peers');

let server;
let browser;
let pg;
const PASSWORD = 'canvas-jobs-Pass-2026!';

test.before(async () => {
  pg = startPeer('postgres');
  psql(pg, 'CREATE TABLE roads (id serial PRIMARY KEY, name text, geom geometry(LineString, 4326));' +
    "INSERT INTO roads (name, geom) SELECT 'road ' || i, ST_MakeLine(ST_MakePoint(i, 45), ST_MakePoint(i + 0.5, 45.5)) FROM generate_series(1, 3) i;");
  ({ server, browser } = await startSuite(PASSWORD));
});
test.after(async () => {
  await stopSuite(server, browser);
  if (pg) pg.stop();
});

function post(page, path, body) {
  return page.evaluate(([p, b]) => fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) })
    .then((r) => r.json()), [path, body]);
}
const getJSON = (page, path) => page.evaluate((p) => fetch(p).then((r) => r.json()), path);

async function toastText(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.toast')).some((el) => el.textContent === t), text);
}

async function addFromPalette(page, section, kind, subtype) {
  const collapsed = await page.$eval('.designer-palette-section[data-section="' + section + '"]', (el) => el.classList.contains('is-collapsed'));
  if (collapsed) await page.click('.designer-palette-section[data-section="' + section + '"] > h3');
  await page.click('.designer-palette-item[data-kind="' + kind + '"][data-subtype="' + (subtype || '') + '"]');
}

function connection() {
  return { host: pg.env.PEER_HOST, port: Number(pg.env.PEER_PORT), database: pg.env.PEER_DATABASE, username: pg.env.PEER_USER,
    password: pg.env.PEER_PASSWORD, ssl_mode: 'disable' };
}

test('a canvas workflow saved as a Job opens in job mode and its run copies the renamed table', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const src = await post(page, '/api/v1/sources', { name: 'Roads DB', type: 'postgis', configuration: connection() });
    const dst = await post(page, '/api/v1/destinations', { name: 'Warehouse', type: 'postgis', configuration: connection() });
    assert.ok(src.id && dst.id, JSON.stringify([src, dst]));
    await page.evaluate(() => Promise.all([window.MireloApp.loadSources(), window.MireloApp.loadDestinations()]));
    const written = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/v1/pipelines') && r.method() === 'POST') written.push(r.postData()); });

    // Source: the saved PostGIS source's only table, imported through its panel.
    await page.click('.designer-empty-source[data-subtype="postgis"]');
    await page.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Roads DB' });
    await page.locator('#import-postgis').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForSelector('#imp-postgis-list .import-entry');
    await page.locator('#import-postgis').getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
      !document.getElementById('imp-postgis-error').classList.contains('hide'); }, null, { timeout: 60000 });
    assert.equal(await page.textContent('#imp-postgis-error'), '');

    // Transform renaming name, Convert, and the saved destination's table.
    await addFromPalette(page, 'processing', 'transform', '');
    await page.waitForSelector('#transform-panel:not(.hide)');
    await page.click('label[for="transform-mode-basic"]');
    await page.click('#transform-add');
    const dialog = page.locator('#transform-dialog');
    await dialog.getByLabel('Transformation').selectOption({ label: 'Rename column' });
    await dialog.getByLabel('From', { exact: true }).selectOption('name');
    await dialog.getByLabel('To', { exact: true }).fill('road_name');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await addFromPalette(page, 'processing', 'convert', '');
    await page.selectOption('#output-format', 'GPKG');
    await addFromPalette(page, 'destinations', 'destination', 'postgis');
    const form = page.locator('#designer-properties-body #destination-postgis');
    await form.getByLabel('Saved Destination', { exact: true }).selectOption({ label: 'Warehouse' });
    await form.getByLabel('Table', { exact: true }).fill('roads_copy');
    await form.getByLabel('Write mode', { exact: true }).selectOption('replace');

    // The dialog: the source's name is the first guess; a name is required.
    await page.click('#designer-save-job');
    const save = page.locator('#designer-save-dialog');
    await save.waitFor();
    assert.equal(await save.getByLabel('Name', { exact: true }).inputValue(), 'Roads DB');
    assert.equal(await save.getByLabel('Schedule', { exact: true }).inputValue(), 'manual');
    await save.getByLabel('Name', { exact: true }).fill('  ');
    await save.getByRole('button', { name: 'Save Job', exact: true }).click();
    assert.equal(await page.textContent('#designer-save-error'), 'Enter a Job name.');
    await save.getByLabel('Name', { exact: true }).fill('Roads copy');
    await save.getByRole('button', { name: 'Save Job', exact: true }).click();
    await toastText(page, 'Job saved');
    await page.waitForFunction(() => window.MireloDesigner.isJobMode());
    assert.equal(await page.textContent('#designer-title'), 'Roads copy');
    assert.equal(await page.isVisible('#designer-save-dialog'), false);
    for (const [id, shown] of [['designer-save-changes', true], ['designer-run-now', true], ['designer-runs', true],
      ['designer-run', false], ['designer-save-job', false], ['designer-preview', false]]) {
      assert.equal(await page.isVisible('#' + id), shown, id);
    }
    assert.equal(await page.textContent('#designer-toggle'), 'Enable', 'a manual Job is disabled');
    assert.deepEqual(await page.evaluate(() => window.MireloDesigner.nodes().map((n) => [n.kind, n.subtype, n.status])),
      [['source', 'postgis', 'ready'], ['transform', '', 'ready'], ['convert', '', 'ready'], ['destination', 'postgis', 'ready']]);

    // The stored Job holds the selection and the target, and no secret.
    const jobId = await page.evaluate(() => window.MireloDesigner.editingJob().id);
    const stored = await getJSON(page, '/api/v1/pipelines/' + jobId);
    assert.equal(written.length, 1);
    const sent = JSON.parse(written[0]);
    assert.deepEqual([sent.source_id, sent.destination_id, sent.enabled, sent.schedule.kind], [src.id, dst.id, false, 'weekly']);
    assert.deepEqual(sent.operations, [{ type: 'rename_column', from: 'name', to: 'road_name' }]);
    assert.deepEqual(parse(stored.source_resource), { schema: 'public', table: 'roads' });
    assert.deepEqual(parse(stored.destination_target), { schema: 'public', table: 'roads_copy', write_mode: 'replace' });
    assert.equal(stored.output_format, 'GPKG');
    for (const text of [written[0], JSON.stringify(stored)]) assert.ok(!text.includes(pg.env.PEER_PASSWORD), 'no secret is written or stored');
    const layout = await page.evaluate(() => JSON.parse(localStorage.getItem('mirelo-pd-canvas-layout-v1')));
    assert.deepEqual(layout.jobs[jobId].nodes.map((n) => n.kind), ['source', 'transform', 'convert', 'destination']);

    // Run Now, then the run's outcome and the copied rows.
    await page.click('#designer-run-now');
    const run = await finishedRun(page, jobId);
    assert.equal(run.status, 'succeeded', JSON.stringify(run.error || run));
    assert.equal(psql(pg, 'SELECT count(*), count(road_name) FROM roads_copy;').replace(/\s+/g, ' ').includes('3 | 3'), true);
    await page.waitForFunction(() => /Last run|Persistent Job/.test(document.getElementById('designer-subtitle').textContent));

    // Enable flips the stored state and the button.
    await page.click('#designer-toggle');
    await page.waitForFunction(() => document.getElementById('designer-toggle').textContent === 'Disable');
    assert.equal((await getJSON(page, '/api/v1/pipelines/' + jobId)).enabled, true);

    // "Runs" leaves the canvas for the Job's runs page, which lists the run
    // as it finished, and its details name every stage of the workflow.
    await page.click('#designer-runs');
    await page.waitForSelector('#jobs-runs-table:not(.hide)');
    assert.equal(await page.textContent('#jobs-runs-title'), 'Roads copy · Runs');
    const cells = await page.$$eval('#jobs-runs-rows tr td', (td) => td.map((x) => x.textContent));
    assert.equal(cells[1], 'Succeeded');
    assert.match(cells[2], /^\d+(ms|s)$/, 'Duration');
    assert.equal(cells[3], 'Manual', 'Trigger');
    await page.click('#jobs-runs-rows >> text=Details');
    await page.waitForSelector('#jobs-run-detail:not(.hide)');
    const facts = Object.fromEntries(await page.$$eval('#jobs-run-detail dt', (dt) => dt.map((d) => [d.textContent, d.nextElementSibling.textContent])));
    assert.equal(facts.Source, 'Roads DB · postgis · public.roads');
    assert.match(facts.Transform, /^Rename /);
    assert.equal(facts.Conversion, 'GPKG · Keep source CRS');
    assert.equal(facts.Destination, 'Warehouse · postgis · public.roads_copy');
    assert.match(facts.Result, /\S/);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

function parse(v) { return typeof v === 'string' ? JSON.parse(v) : v; }

// The Job's newest run once it has finished (the console itself never polls).
async function finishedRun(page, jobId) {
  for (let i = 0; i < 240; i++) {
    const runs = (await getJSON(page, '/api/v1/pipelines/' + jobId + '/runs')).runs || [];
    const last = runs[0];
    if (last && (last.status === 'succeeded' || last.status === 'failed')) {
      return getJSON(page, '/api/v1/pipelines/' + jobId + '/runs/' + last.id);
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error('the run did not finish');
}

test('workflows that cannot be saved are refused on the canvas with their reasons', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    await post(page, '/api/v1/sources', { name: 'Roads URL', type: 'url', configuration: { url: 'https://example.com/roads.geojson' } });
    await post(page, '/api/v1/destinations', { name: 'Remote PG', type: 'postgis', configuration: { ...connection(), host: 'pg.example.com' } });
    await page.evaluate(() => Promise.all([window.MireloApp.loadSources(), window.MireloApp.loadDestinations()]));
    const D = (fn, ...args) => page.evaluate(([f, a]) => window.MireloDesigner[f](...a), [fn, args]);
    const chooseSavedURL = () => page.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Roads URL' });
    const chooseSavedPG = () => page.locator('#designer-properties-body #destination-postgis')
      .getByLabel('Saved Destination', { exact: true }).selectOption({ label: 'Remote PG' });
    const cases = [
      { name: 'an Upload source', build: () => D('addComponent', 'source', 'upload', { noChooser: true }),
        message: 'Upload cannot be saved as a Job Source. Use a Saved URL, S3, FeatureServer, or Hub Source.', fix: null },
      { name: 'a Download destination', build: async () => { await D('addComponent', 'source', 'url'); await D('addComponent', 'destination', 'download'); },
        message: 'Download-only runs do not need a Job. Run this conversion instead.', fix: null },
      { name: 'a manual source', build: async () => { await D('addComponent', 'source', 'url'); await D('addComponent', 'destination', 'postgis'); await chooseSavedPG(); },
        message: 'This workflow uses a temporary URL source. Save the source before creating a Job.', fix: 'Save Source' },
      { name: 'a Python step without a script', build: async () => {
        await D('addComponent', 'source', 'url'); await chooseSavedURL(); await D('addComponent', 'python');
        await D('addComponent', 'destination', 'postgis'); await chooseSavedPG();
      }, message: 'Add a Python script.', fix: null },
      { name: 'a manual destination', build: async () => {
        await D('addComponent', 'source', 'url'); await chooseSavedURL(); await D('addComponent', 'destination', 'postgis');
      }, message: 'This workflow uses a temporary PostGIS destination. Save the destination before creating a Job.', fix: 'Save Destination' },
    ];
    for (const c of cases) {
      await D('reset');
      await c.build();
      await page.click('#designer-save-job');
      await page.waitForSelector('#designer-error:not(.hide)', { timeout: 5000 }).catch(() => { throw new Error(c.name + ': no error shown'); });
      assert.equal(await page.textContent('#designer-error'), c.message, c.name);
      assert.equal(await page.isVisible('#designer-save-dialog'), false, c.name + ': no dialog');
      assert.equal(await page.isVisible('#designer-error-fix'), !!c.fix, c.name + ': fix button');
      if (c.fix) assert.equal(await page.textContent('#designer-error-fix'), c.fix, c.name);
    }
    // "Save Destination" opens the destinations editor for that kind.
    await page.click('#designer-error-fix');
    await page.waitForSelector('#dst-ed-dialog:not(.hide)');
    assert.equal(await page.inputValue('#dst-ed-type'), 'postgis');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('job mode edits the stored Job through the editor steps mounted on its nodes', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const far = { ...connection(), host: 'pg.example.com' };
    const src = await post(page, '/api/v1/sources', { name: 'Far roads', type: 'postgis', configuration: far });
    const dst = await post(page, '/api/v1/destinations', { name: 'Far copy', type: 'postgis', configuration: far });
    const job = await post(page, '/api/v1/pipelines', {
      name: 'Edit me', description: '', enabled: false, kind: 'convert', source_id: src.id, source_resource: { schema: 'public', table: 'roads' },
      transform_mode: 'manual', recipe_id: '', operations: [{ type: 'rename_column', from: 'name', to: 'road_name' }], output_fields: ['road_name'],
      sql: '', python_script: '', python_filename: '', output_format: 'GPKG', target_crs: '', pipeline: { transform: true, convert: true, python: false },
      destination_id: dst.id, destination_target: { schema: 'public', table: 'roads_copy', write_mode: 'append' },
      schedule: { kind: 'weekly', timezone: 'UTC', hour: 9, minute: 30, weekday: 'friday' },
      notifications: { email: { enabled: false, on_failure: true, on_success: false, address: '' },
        webhook: { enabled: false, on_failure: true, on_success: false, webhook_id: '' } },
    });
    assert.ok(job.id, JSON.stringify(job));
    await page.evaluate((j) => window.MireloDesigner.openJob(j), job);
    assert.equal(await page.textContent('#designer-title'), 'Edit me');

    await page.click('.designer-card[data-kind="source"] .designer-card-title');
    const body = page.locator('#designer-properties-body');
    await body.getByLabel('Saved Source', { exact: true }).waitFor();
    await page.waitForFunction((id) => document.getElementById('jf-source').value === id, src.id);
    assert.deepEqual([await body.getByLabel('Schema', { exact: true }).inputValue(), await body.getByLabel('Table', { exact: true }).inputValue()],
      ['public', 'roads']);

    // The panel covers the cards on its side: close it before picking one.
    await page.click('#designer-properties-close');
    await page.click('.designer-card[data-kind="destination"] .designer-card-title');
    await page.waitForFunction((id) => document.getElementById('jf-destination').value === id, dst.id);
    assert.equal(await body.getByLabel('Write mode', { exact: true }).inputValue(), 'append');
    await body.getByLabel('Table', { exact: true }).fill('roads_v2');

    // The removed Transform node takes its steps and field list with it.
    await page.click('#designer-properties-close');
    await page.click('.designer-card[data-kind="transform"] .designer-card-remove');
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/pipelines/' + job.id));
    await page.click('#designer-save-changes');
    const sent = (await put).postDataJSON();
    await toastText(page, 'Job saved');
    assert.deepEqual(sent.source_resource, { schema: 'public', table: 'roads' });
    assert.deepEqual(sent.destination_target, { schema: 'public', table: 'roads_v2', write_mode: 'append' });
    assert.deepEqual([sent.transform_mode, sent.operations, sent.output_fields, sent.sql], ['manual', [], null, '']);
    assert.deepEqual(sent.pipeline, { transform: false, convert: true, python: false });
    assert.equal(sent.output_format, 'GPKG');
    assert.deepEqual(sent.schedule, { kind: 'weekly', timezone: 'UTC', minute: 30, hour: 9, weekday: 'friday' });
    const stored = await getJSON(page, '/api/v1/pipelines/' + job.id);
    assert.deepEqual(stored.operations || [], []);
    assert.equal(parse(stored.destination_target).table, 'roads_v2');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

// A stored Job body for the API, with the given members over the defaults.
function jobBody(over) {
  return {
    name: 'Job', description: '', enabled: false, kind: 'convert', source_id: '', source_resource: {}, transform_mode: 'manual', recipe_id: '',
    operations: [], output_fields: null, sql: '', python_script: '', python_filename: '', output_format: 'GPKG', target_crs: '',
    pipeline: { transform: true, convert: true, python: false }, destination_id: '', destination_target: { schema: 'public', table: 'copy', write_mode: 'replace' },
    schedule: { kind: 'weekly', timezone: 'UTC', hour: 14, minute: 0, weekday: 'monday' },
    notifications: { email: { enabled: false, on_failure: true, on_success: false, address: '' },
      webhook: { enabled: false, on_failure: true, on_success: false, webhook_id: '' } },
    ...over,
  };
}

const optionTexts = (page, sel) => page.$$eval(sel + ' option', (o) => o.map((x) => x.textContent));

test('the Source step lists the saved database, inspects the stored table and ignores answers overtaken by a newer choice', async () => {
  psql(pg, 'CREATE SCHEMA IF NOT EXISTS extra; CREATE TABLE IF NOT EXISTS extra.lakes (id int, label text, geom geometry(Polygon, 4326));');
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const src = await post(page, '/api/v1/sources', { name: 'Lists DB', type: 'postgis', configuration: connection() });
    const far = await post(page, '/api/v1/sources', { name: 'Unreachable DB', type: 'postgis', configuration: { ...connection(), host: 'pg.invalid' } });
    const dst = await post(page, '/api/v1/destinations', { name: 'Lists copy', type: 'postgis', configuration: connection() });
    const job = await post(page, '/api/v1/pipelines', jobBody({ name: 'Listed', source_id: src.id, source_resource: { schema: 'public', table: 'roads' },
      destination_id: dst.id }));
    assert.ok(job.id, JSON.stringify(job));
    await page.evaluate((j) => window.MireloDesigner.openJob(j), job);
    await page.click('.designer-card[data-kind="source"] .designer-card-title');

    // Opening the Job lists schemas and tables and inspects the stored table.
    await page.waitForFunction(() => document.getElementById('jf-source-status').textContent === 'Source loaded' ||
      !document.getElementById('jf-source-error').classList.contains('hide'), null, { timeout: 60000 });
    assert.equal(await page.textContent('#jf-source-error'), '');
    const schemas = await optionTexts(page, '#jf-res-schema');
    assert.equal(schemas[0], 'Choose schema');
    assert.ok(schemas.includes('public') && schemas.includes('extra'), schemas.join());
    const tables = await optionTexts(page, '#jf-res-table');
    assert.equal(tables[0], 'Choose table');
    assert.ok(tables.some((t) => /^roads · \S/.test(t) && t !== 'roads · No geometry'), tables.join());
    assert.equal(await page.inputValue('#jf-res-table'), 'roads');
    assert.match(await page.textContent('#jf-source-facts'), /name/);

    // Another schema lists its tables afresh; its one table is chosen.
    await page.selectOption('#jf-res-schema', 'extra');
    await page.waitForFunction(() => document.getElementById('jf-res-table').value === 'lakes');
    const lakes = await optionTexts(page, '#jf-res-table');
    assert.equal(lakes.length, 2, lakes.join());
    assert.match(lakes[1], /^lakes · \S/);
    assert.equal(await page.evaluate(() => window.MireloJobs.getInspected()), null, 'the old inspection is dropped');
    assert.deepEqual(await page.evaluate(() => window.MireloJobs.collectBody().source_resource), { schema: 'extra', table: 'lakes' });

    // A listing held back until another source was chosen does not apply.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/v1/import/postgis/discover', async (route) => {
      if (JSON.parse(route.request().postData()).source_id === src.id) await held;
      await route.continue();
    });
    await page.selectOption('#jf-res-schema', 'public');
    await page.locator('#designer-properties-body').getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Unreachable DB' });
    await page.waitForSelector('#jf-source-error:not(.hide)', { timeout: 30000 });
    const farError = await page.textContent('#jf-source-error');
    release();
    await page.waitForResponse((r) => r.url().endsWith('/import/postgis/discover') && JSON.parse(r.request().postData()).source_id === src.id);
    await page.waitForTimeout(300);
    assert.deepEqual(await optionTexts(page, '#jf-res-table'), ['Choose table']);
    assert.equal(await page.textContent('#jf-source-error'), farError);
    assert.notEqual(far.id, undefined);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the Transform step adds, edits and removes operations on the inspected schema', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const src = await post(page, '/api/v1/sources', { name: 'Ops DB', type: 'postgis', configuration: connection() });
    const dst = await post(page, '/api/v1/destinations', { name: 'Ops copy', type: 'postgis', configuration: connection() });
    const job = await post(page, '/api/v1/pipelines', jobBody({ name: 'Ops', source_id: src.id, source_resource: { schema: 'public', table: 'roads' },
      destination_id: dst.id }));
    await page.evaluate((j) => window.MireloDesigner.openJob(j), job);
    await page.click('.designer-card[data-kind="transform"] .designer-card-title');
    const add = page.locator('#designer-properties-body').getByRole('button', { name: 'Add transformation', exact: true });
    // The button waits for the schema of the inspected table.
    await page.waitForFunction(() => !!window.MireloJobs.getInspected(), null, { timeout: 60000 });
    await add.click();
    const dialog = page.locator('#jf-op-dialog');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    assert.equal(await page.textContent('#jf-op-error'), 'Choose a transformation.');
    await dialog.getByLabel('Transformation').selectOption({ label: 'Rename column' });
    await dialog.getByLabel('From', { exact: true }).selectOption('name');
    await dialog.getByLabel('To', { exact: true }).fill('label');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    assert.equal(await dialog.isVisible(), false);
    const ops = () => page.evaluate(() => window.MireloJobs.collectBody().operations);
    assert.deepEqual(await ops(), [{ type: 'rename_column', from: 'name', to: 'label' }]);
    // The renamed field is what the Output Fields chooser offers.
    assert.ok((await page.$$eval('#jf-fields .jf-field', (b) => b.map((x) => x.value))).includes('label'));

    // Edit keeps the place in the list; a second step goes after it.
    await page.click('#jf-ops .op-edit');
    assert.equal(await page.textContent('#jf-op-title'), 'Edit transformation');
    await dialog.getByLabel('To', { exact: true }).fill('title');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await add.click();
    await dialog.getByLabel('Transformation').selectOption({ label: 'Simplify' });
    await dialog.getByLabel('Tolerance', { exact: true }).fill('0.01');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    assert.deepEqual((await ops()).map((o) => [o.type, o.to || o.tolerance]), [['rename_column', 'title'], ['simplify', 0.01]]);
    await page.click('#jf-ops .op-up[data-index="1"]');
    assert.deepEqual((await ops()).map((o) => o.type), ['simplify', 'rename_column']);
    await page.click('#jf-ops .op-delete[data-index="0"]');
    assert.deepEqual(await ops(), [{ type: 'rename_column', from: 'name', to: 'title' }]);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the Schedule step edits the schedule and notifications that Save changes writes, and Review reads the whole Job', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const far = { ...connection(), host: 'pg.invalid' };
    const src = await post(page, '/api/v1/sources', { name: 'Sched roads', type: 'postgis', configuration: far });
    const dst = await post(page, '/api/v1/destinations', { name: 'Sched copy', type: 'postgis', configuration: far });
    const hook = await post(page, '/api/v1/notification-webhooks', { name: 'Ops hook',
      configuration: { url: 'https://hooks.example.com/runs', auth_type: 'none', header_names: [], headers: {}, sign: false } });
    assert.ok(hook.id, JSON.stringify(hook));
    const job = await post(page, '/api/v1/pipelines', jobBody({
      name: 'Weekly roads', source_id: src.id, source_resource: { schema: 'public', table: 'roads' },
      operations: [{ type: 'rename_column', from: 'name', to: 'road_name' }], destination_id: dst.id,
      destination_target: { schema: 'public', table: 'roads_copy', write_mode: 'append' },
      schedule: { kind: 'weekly', timezone: 'UTC', hour: 9, minute: 30, weekday: 'friday' },
      notifications: { email: { enabled: true, on_failure: true, on_success: false, address: 'ops@example.com' },
        webhook: { enabled: false, on_failure: false, on_success: false, webhook_id: '' } },
    }));
    assert.ok(job.id, JSON.stringify(job));
    await page.evaluate((j) => window.MireloDesigner.openJob(j), job);
    await page.click('#designer-schedule');
    const body = page.locator('#designer-properties-body');
    const field = (label) => body.getByLabel(label, { exact: true });
    await field('Repeat').waitFor();
    assert.deepEqual(await Promise.all(['Repeat', 'Weekday', 'Hour (0–23)', 'Minute', 'Timezone'].map((l) => field(l).inputValue())),
      ['weekly', 'friday', '9', '30', 'UTC']);
    assert.deepEqual(await page.$$eval('#jf-repeat option', (o) => o.map((x) => x.value)), ['hourly', 'daily', 'weekly']);
    assert.equal(await field('Enable schedule').isChecked(), false);
    assert.equal(await page.textContent('#jf-schedule-preview'), 'Every Friday at 9:30 AM');
    const review = async () => Object.fromEntries(await page.$$eval('#jf-review dt', (dt) => dt.map((d) => [d.textContent, d.nextElementSibling.textContent])));
    await page.waitForFunction(() => /Sched roads/.test(document.getElementById('jf-review').textContent));
    const rename = await page.evaluate(() => window.TransformOps.operationSummary({ type: 'rename_column', from: 'name', to: 'road_name' }));
    assert.deepEqual(await review(), {
      Source: 'Sched roads', Schedule: 'Every Friday at 9:30 AM', Timezone: 'UTC', Transform: rename,
      Python: 'None', 'Output Fields': 'All fields', Conversion: 'GPKG · Keep source CRS', Destination: 'Sched copy\npublic.roads_copy · append',
      Notifications: 'Email (failure) → ops@example.com',
    });

    // Hourly asks for the hours and the minute only; an empty minute is 0.
    await field('Repeat').selectOption('hourly');
    assert.equal(await field('Weekday').isVisible(), false);
    assert.equal(await field('Hour (0–23)').isVisible(), false);
    await field('Every N hours').fill('3');
    await field('Minute').fill('');
    await field('Minute').dispatchEvent('change');
    assert.equal(await page.textContent('#jf-schedule-preview'), 'Every 3 hours at :00');
    // A channel switched on with no event ticked notifies on failure.
    await page.click('label[for="jf-webhook-on"]');
    assert.equal(await page.isChecked('#jf-webhook-failure'), true);
    await field('Saved notification webhook').selectOption({ label: 'Ops hook' });
    await page.click('label[for="jf-enabled"]');
    assert.equal((await review()).Notifications, 'Email (failure) → ops@example.com\nWebhook (failure)');

    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/pipelines/' + job.id));
    await page.click('#designer-save-changes');
    const sent = (await put).postDataJSON();
    await toastText(page, 'Job saved');
    assert.deepEqual(sent.schedule, { kind: 'hourly', timezone: 'UTC', minute: 0, interval: 3 });
    assert.equal(sent.enabled, true);
    assert.deepEqual(sent.notifications, { email: { enabled: true, on_failure: true, on_success: false, address: 'ops@example.com' },
      webhook: { enabled: true, on_failure: true, on_success: false, webhook_id: hook.id } });

    // Disable on the toolbar reaches the form, so the next save keeps it.
    await page.waitForFunction(() => document.getElementById('designer-toggle').textContent === 'Disable');
    await page.click('#designer-toggle');
    await page.waitForFunction(() => document.getElementById('designer-toggle').textContent === 'Enable');
    assert.equal(await page.evaluate(() => window.MireloJobs.collectBody().enabled), false);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

// The project routes answer as the server does with the field-data tools,
// which cannot run here.
test('a sync Job\'s Source step restores its project, lists projects and GeoPackages, and writes the choice', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const calls = [];
    const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    await page.route('**/api/v1/sources/*/projects', (route) => { calls.push(['projects']); return json(route,
      { projects: [{ id: 'p-1', name: 'Trees', path: 'team/trees', namespace: 'team' }, { id: 'p-2', name: 'Empty', path: 'team/empty', namespace: 'team' }] }); });
    await page.route('**/api/v1/sources/*/inspect-project', (route) => {
      const b = route.request().postDataJSON();
      calls.push(['inspect', b]);
      return json(route, { geopackages: b.project_id === 'p-1' ? [{ name: 'a.gpkg', path: 'data/a.gpkg' }, { name: 'b.gpkg', path: 'data/b.gpkg' }] : [] });
    });
    const src = await post(page, '/api/v1/sources', { name: 'Mergin team', type: 'merginmaps',
      configuration: { url: 'https://mergin.example.org', username: 'm', password: 'mm-Secret-1' } });
    const dst = await post(page, '/api/v1/destinations', { name: 'Field PG', type: 'postgis', configuration: { ...connection(), host: 'pg.invalid' } });
    const job = await post(page, '/api/v1/pipelines', jobBody({ name: 'Survey sync', kind: 'sync', enabled: true, source_id: src.id, output_format: '',
      source_resource: { project_id: 'p-9', project_name: 'Survey', project_path: 'team/survey', gpkg: 'survey.gpkg', gpkg_path: 'survey.gpkg',
        direction: 'bidirectional' },
      pipeline: { transform: false, convert: false, python: false }, destination_id: dst.id, destination_target: { schema: 'field' },
      schedule: { kind: 'interval', interval: 10, timezone: 'UTC', minute: 0 } }));
    assert.ok(job.id, JSON.stringify(job));
    await page.evaluate((j) => window.MireloDesigner.openJob(j), job);
    await page.click('.designer-card[data-kind="source"] .designer-card-title');
    const body = page.locator('#designer-properties-body');
    const field = (label) => body.getByLabel(label, { exact: true });
    await field('Project').waitFor();

    // The stored choice shows under its names, and the server is not asked.
    assert.equal(await page.$eval('#jf-project', (s) => s.selectedOptions[0].textContent), 'Survey');
    assert.equal(await field('GeoPackage').inputValue(), 'survey.gpkg');
    assert.equal(await field('Direction').inputValue(), 'bidirectional');
    assert.deepEqual(calls, []);
    const resource = () => page.evaluate(() => window.MireloJobs.collectBody().source_resource);
    assert.deepEqual(await resource(), { project_id: 'p-9', project_name: 'Survey', project_path: 'team/survey', gpkg: 'survey.gpkg',
      gpkg_path: 'survey.gpkg', direction: 'bidirectional' });

    await body.getByRole('button', { name: 'List projects' }).click();
    await page.waitForFunction(() => document.getElementById('jf-project-status').textContent === '2 projects');
    assert.deepEqual(await page.$$eval('#jf-project option', (o) => o.map((x) => x.textContent)), ['Choose project', 'team / Trees', 'team / Empty']);

    // A project without a GeoPackage cannot be synchronised.
    await field('Project').selectOption('p-2');
    await page.waitForSelector('#jf-source-error:not(.hide)');
    assert.equal(await page.textContent('#jf-source-error'), 'This project has no GeoPackage. A Sync Job requires one GeoPackage.');

    await field('Project').selectOption('p-1');
    await page.waitForFunction(() => document.getElementById('jf-project-status').textContent === 'Choose a GeoPackage');
    assert.deepEqual(calls.at(-1), ['inspect', { project_id: 'p-1', project_name: 'Trees', project_path: 'team/trees' }]);
    assert.equal(await page.isVisible('#jf-source-error'), false);
    await field('GeoPackage').selectOption('data/b.gpkg');
    await field('Direction').selectOption('pull');
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/pipelines/' + job.id));
    await page.click('#designer-save-changes');
    const sent = (await put).postDataJSON();
    await toastText(page, 'Job saved');
    assert.deepEqual(sent.source_resource, { project_id: 'p-1', project_name: 'Trees', project_path: 'team/trees', gpkg: 'b.gpkg',
      gpkg_path: 'data/b.gpkg', direction: 'pull' });
    assert.deepEqual([sent.kind, sent.destination_target, sent.schedule.interval], ['sync', { schema: 'field' }, 10]);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
