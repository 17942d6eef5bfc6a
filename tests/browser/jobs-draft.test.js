// Drafting a Job from a description on the New Job page, against the real
// server and the chat-completions fake (tests/fakes/llm.py). The drafted
// source is a URL on a host that looks public, served inside a private
// network with the server and Chromium, so the server's inspection of it
// passes the real address guard.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ADMIN, startServer, launchBrowser, guardedContext, watchPage, signIn, firstSignIn, stopSuite } = require('./harness');
const { PUBLIC_ADDRESS, enterPrivateNetwork } = require('./private-network');

const DATA_HOST = 'data.quarvel.test';
const DATA_PORT = 8765;
const MODEL_KEY = 'sk-test-jobs-draft';
const PASSWORD = 'jobs-draft-Pass-2026!';
const FAKES = path.join(__dirname, '..', 'fakes');

let net;
let server;
let browser;
let dir;
let modelPort;

const startInside = (args) => net.start(args);

test.before(async () => {
  net = enterPrivateNetwork({ [DATA_HOST]: PUBLIC_ADDRESS });
  if (net.why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-jobs-draft-'));
  fs.writeFileSync(path.join(dir, 'roads.geojson'), JSON.stringify({ type: 'FeatureCollection', features: [1, 2, 3].map((i) => ({
    type: 'Feature', properties: { id: i, name: 'r' + i }, geometry: { type: 'Point', coordinates: [10 + i, 45] } })) }));
  modelPort = Number(await startInside(['python3', path.join(FAKES, 'llm.py'), '127.0.0.1', '0', MODEL_KEY]));
  // http.server prints its banner on stdout once it listens.
  await startInside(['python3', '-u', '-m', 'http.server', '--bind', PUBLIC_ADDRESS, '--directory', dir, String(DATA_PORT)]);
  server = await startServer({
    MIRELO_LLM_ENABLED: 'true', MIRELO_LLM_API_KEY: MODEL_KEY, MIRELO_LLM_MODEL: 'browser-model',
    MIRELO_LLM_BASE_URL: 'http://127.0.0.1:' + modelPort + '/v1/', MIRELO_LLM_TIMEOUT: '20s',
    MIRELO_QFIELD_SYNC_ENABLED: 'false', MIRELO_MERGIN_SYNC_ENABLED: 'false',
  }, { prefix: net.prefix });
  browser = await launchBrowser(net.chromium);
  const { context } = await guardedContext(browser, server);
  await firstSignIn(await context.newPage(), server, PASSWORD);
  await context.close();
});
test.after(async () => {
  await stopSuite(server, browser);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  if (net && net.close) net.close();
});

function modelRules(rules) {
  net.inside('curl', ['-sf', '-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(rules),
    'http://127.0.0.1:' + modelPort + '/_rules']);
}

test('a description gives the review; an open write mode keeps Create Job off until chosen', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context } = await guardedContext(browser, server);
  const page = await context.newPage();
  const watch = watchPage(page);
  try {
    await signIn(page, server, ADMIN.username, PASSWORD);
    await page.waitForURL((u) => u.hash === '#create');
    const dest = await page.evaluate(() => fetch('/api/v1/destinations', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Warehouse', type: 'postgis', configuration: { host: 'db.invalid', database: 'gis', username: 'loader',
        password: 'never-sent-9' } }) }).then((r) => r.json()));
    const url = 'http://' + DATA_HOST + ':' + DATA_PORT + '/roads.geojson';
    modelRules([{ match: 'Every Monday', content: JSON.stringify({
      name: 'Roads weekly', source: { new_url: url }, destination: { id: dest.id, table: 'roads' },
      schedule: { kind: 'weekly', weekday: 'monday', hour: 14, minute: 0 } }) }]);

    await page.click('a.nav-jobs');
    await page.click('#jobs-add');
    await page.waitForSelector('#jobs-new-ai:not([disabled])');
    assert.equal(await page.isVisible('#jobs-new-ai-hint'), false);
    assert.equal(await page.isVisible('#jobs-new-sync'), false);
    assert.equal(await page.textContent('#jobs-new-sync-hint'), 'Sync Jobs are not enabled on this server.');

    await page.click('#jobs-new-ai');
    const generate = page.waitForRequest((r) => r.url().endsWith('/api/v1/pipelines/generate'));
    await page.getByLabel('Describe the pipeline').fill('Every Monday at 2pm copy ' + url + ' into Warehouse as roads');
    await page.click('#jobs-generate');
    const sent = (await generate).postDataJSON();
    assert.deepEqual(Object.keys(sent).sort(), ['prompt', 'timezone']);
    await page.waitForSelector('#jobs-review:not(.hide)', { timeout: 60000 });
    const review = Object.fromEntries(await page.$$eval('#jobs-review-lines dt', (dt) => dt.map((d) => [d.textContent, d.nextElementSibling.textContent])));
    assert.equal(review.Job, 'Roads weekly');
    assert.equal(review.Source, 'Roads');
    assert.match(review.Destination, /^Warehouse/);
    assert.equal(await page.textContent('#jobs-review-proposed-url'), url);
    assert.equal(await page.getByLabel('Source name').inputValue(), 'Roads');
    assert.equal(await page.isVisible('#jobs-review-problems'), false, await page.textContent('#jobs-review-problems'));

    // The write mode is the one question left: a list headed by its label.
    const mode = page.locator('#jobs-review').getByLabel('Write mode', { exact: true });
    assert.deepEqual(await mode.locator('option').allTextContents(), ['Write mode', 'Create', 'Append', 'Replace']);
    assert.equal(await page.isDisabled('#jobs-review-create'), true);
    await mode.selectOption('replace');
    assert.equal(await page.isDisabled('#jobs-review-create'), false);
    await mode.selectOption('');
    assert.equal(await page.isDisabled('#jobs-review-create'), true);
    await mode.selectOption('replace');

    await page.getByLabel('Source name').fill('Roads feed');
    const posted = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/v1/pipelines');
    await page.click('#jobs-review-create');
    const body = (await posted).postDataJSON();
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.toast')).some((el) => el.textContent === 'Job saved'));
    await page.waitForSelector('#jobs-list-view:not(.hide) #jobs-rows tr.jobs-row');

    const sources = await page.evaluate(() => fetch('/api/v1/sources').then((r) => r.json()));
    const made = sources.sources.filter((s) => s.name === 'Roads feed');
    assert.equal(made.length, 1);
    assert.equal(made[0].type, 'url');
    assert.equal(body.source_id, made[0].id);
    assert.equal(body.enabled, true);
    assert.equal(body.transform_mode, 'manual');
    assert.equal(body.destination_target.write_mode, 'replace');
    assert.equal(body.destination_target.table, 'roads');
    assert.equal(JSON.stringify(body).includes('never-sent-9'), false);
    assert.equal(await page.textContent('#jobs-rows .jobs-pipeline'), 'Roads feed → Warehouse');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
