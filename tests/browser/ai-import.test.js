// AI import on the canvas's URL source, against the real server and the
// chat-completions fake (tests/fakes/llm.py). The page to rescue, HTML
// embedding a FeatureCollection, is served inside a private network on an
// address that looks public, so the server's download passes the real
// address guard; the model is on the network's loopback, which the
// operator names.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startServer, launchBrowser, guardedContext, firstSignIn, stopSuite, openCreatePage, sourcePanel, clickButton, panelError,
} = require('./harness');
const { PUBLIC_ADDRESS, enterPrivateNetwork } = require('./private-network');

const FILES_HOST = 'files.quarvel.test';
const FILES_PORT = 8766;
const MODEL_KEY = 'sk-test-ai-import';
const PASSWORD = 'ai-import-Pass-2026!';
const FAKES = path.join(__dirname, '..', 'fakes');
const PAGE_URL = 'http://' + FILES_HOST + ':' + FILES_PORT + '/wells.html';
const NOTE = 'AI Import sends a sample of this source for analysis. The full dataset is processed locally by Quarvel.';
// The model's description carries markup, which must stay text.
const DESCRIPTION = 'Wells <img src=x onerror="window.__aiPwned=1"> in an <b>HTML</b> page';

const WELLS = '<!doctype html>\n<html><head><title>Wells of the valley</title></head><body>\n' +
  '<script type="application/json" id="wells">\n' + JSON.stringify({ type: 'FeatureCollection', features: [
    { type: 'Feature', properties: { well: 'W-1' }, geometry: { type: 'Point', coordinates: [7.25, 46.5] } },
    { type: 'Feature', properties: { well: 'W-2' }, geometry: { type: 'Point', coordinates: [7.5, 46.75] } }] }) +
  '\n</script>\n<p>Updated weekly.</p></body></html>\n';

let net;
let dir;
let modelPort;
let browser;
const servers = {};

const startInside = (args) => net.start(args);

async function startQuarvel(modelOn) {
  const server = await startServer({
    MIRELO_LLM_ENABLED: modelOn ? 'true' : 'false', MIRELO_LLM_API_KEY: MODEL_KEY, MIRELO_LLM_MODEL: 'browser-model',
    MIRELO_LLM_BASE_URL: 'http://127.0.0.1:' + modelPort + '/v1/', MIRELO_LLM_TIMEOUT: '20s',
  }, { prefix: net.prefix });
  const { context } = await guardedContext(browser, server);
  await firstSignIn(await context.newPage(), server, PASSWORD);
  await context.close();
  return server;
}

test.before(async () => {
  net = enterPrivateNetwork({ [FILES_HOST]: PUBLIC_ADDRESS });
  if (net.why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ai-import-'));
  fs.writeFileSync(path.join(dir, 'wells.html'), WELLS);
  modelPort = Number(await startInside(['python3', path.join(FAKES, 'llm.py'), '127.0.0.1', '0', MODEL_KEY]));
  await startInside(['python3', '-u', '-m', 'http.server', '--bind', PUBLIC_ADDRESS, '--directory', dir, String(FILES_PORT)]);
  net.inside('curl', ['-sf', '-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify([
    { match: 'Wells of the valley', content: JSON.stringify({ version: 1, description: DESCRIPTION, input_kind: 'text', output_kind: 'geojson',
      operations: [{ op: 'extract_json' }, { op: 'as_feature_collection' }] }) }]), 'http://127.0.0.1:' + modelPort + '/_rules']);
  browser = await launchBrowser(net.chromium);
  servers.on = await startQuarvel(true);
  servers.off = await startQuarvel(false);
});

test.after(async () => {
  if (servers.off) await servers.off.stop();
  await stopSuite(servers.on, browser);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  if (net && net.close) net.close();
});

// The page's AI-import calls with their bodies, and every busy text.
async function record(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/v1/import/url/ai' || /^\/api\/v1\/jobs\/[^/]+\/ai-import$/.test(u.pathname)) {
      seen.push({ path: u.pathname, body: r.postData() ? r.postDataJSON() : null });
    }
  });
  await page.evaluate(() => {
    window.__busy = [];
    window.MireloCore.on('workspace:busy', (t) => { if (t) window.__busy.push(t); });
  });
  return seen;
}

// Waits for the plan, checks that its model texts show as text, confirms
// it and answers the inspected job.
async function confirmPlan(page, p) {
  const plan = p.locator('#designer-ai-plan');
  await plan.waitFor({ timeout: 60000 });
  assert.equal(await plan.locator('h5').textContent(), 'AI Import Plan');
  assert.equal(await page.textContent('#designer-ai-description'), DESCRIPTION);
  assert.equal(await page.$$eval('#designer-ai-import img, #designer-ai-import b', (e) => e.length), 0);
  const summary = await page.$$eval('#designer-ai-summary li', (e) => e.map((x) => x.textContent));
  assert.ok(summary.length > 1, JSON.stringify(summary));
  assert.equal(summary[summary.length - 1], 'Produce standard GeoJSON');
  assert.equal(await p.locator('#designer-ai-import .create-hint').textContent(), NOTE);
  await plan.getByRole('button', { name: 'Import', exact: true }).click();
  await page.waitForFunction(() => {
    const j = window.MireloCreate.getWorkspace();
    const err = document.getElementById('imp-url-error');
    return (j && j.layers && j.layers.length) || (err && !err.classList.contains('hide') && err.textContent);
  }, null, { timeout: 90000 });
  assert.equal(await page.textContent('#imp-url-error'), '');
  assert.equal(await page.evaluate(() => window.__aiPwned), undefined);
  return page.evaluate(() => window.MireloCreate.getWorkspace());
}

test('a URL import no reader opens offers AI import; accepting analyses that job and its plan imports the features', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, servers.on, PASSWORD);
  try {
    const seen = await record(page);
    const p = await sourcePanel(page, 'url');
    assert.equal(await p.locator('#designer-ai-import .create-hint').textContent(), NOTE);
    assert.equal(await p.locator('#designer-ai-offer').count(), 0);
    await p.getByLabel('Dataset URL', { exact: true }).fill(PAGE_URL);
    const failed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/import/url');
    await clickButton(p, 'Import');
    const answer = await (await failed).json();
    assert.equal(answer.error.details.ai_import_eligible, true, JSON.stringify(answer));
    assert.equal(await panelError(page, 'url'), answer.error.message);
    const offer = p.getByRole('button', { name: 'Try Import with AI', exact: true });
    await offer.waitFor();
    assert.equal(await page.textContent('.designer-ai-offer-text'), answer.error.message);

    await offer.click();
    const job = await confirmPlan(page, p);
    assert.deepEqual(seen.map((s) => s.path), ['/api/v1/import/url/ai', '/api/v1/jobs/' + answer.id + '/ai-import']);
    assert.deepEqual(seen[0].body, { job_id: answer.id });
    assert.equal(job.id, answer.id);
    assert.equal(job.status, 'completed');
    assert.equal(job.layers[0].feature_count, 2);
    assert.deepEqual(await page.evaluate(() => window.__busy.filter((b) => /AI|Normalizing/.test(b))),
      ['Analyzing source with AI…', 'Normalizing and inspecting dataset…']);
    // The inspection ends the rescue: neither offer nor plan stays.
    assert.equal(await p.locator('#designer-ai-offer, #designer-ai-plan').count(), 0);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('Import with AI analyses the typed URL and its plan imports the features', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, servers.on, PASSWORD);
  try {
    const seen = await record(page);
    const p = await sourcePanel(page, 'url');
    await p.getByLabel('Dataset URL', { exact: true }).fill(PAGE_URL);
    await clickButton(p, 'Import with AI');
    const job = await confirmPlan(page, p);
    assert.equal(seen.length, 2, JSON.stringify(seen));
    assert.deepEqual(seen[0].body, { url: PAGE_URL });
    assert.equal(seen[1].path, '/api/v1/jobs/' + job.id + '/ai-import');
    assert.equal(job.layers[0].feature_count, 2);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('with the model off the URL panel has no AI import and a failed import offers none', async (t) => {
  if (net.why) { t.skip(net.why); return; }
  const { context, page, watch } = await openCreatePage(browser, servers.off, PASSWORD);
  try {
    const p = await sourcePanel(page, 'url');
    assert.equal(await p.getByRole('button', { name: 'Import with AI', exact: true }).isVisible(), false);
    assert.equal(await page.locator('#designer-ai-import').count(), 0);
    await p.getByLabel('Dataset URL', { exact: true }).fill(PAGE_URL);
    await clickButton(p, 'Import');
    assert.ok(await panelError(page, 'url'));
    assert.equal(await page.locator('#designer-ai-import').count(), 0);
    assert.equal(await page.getByText('Try Import with AI').count(), 0);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
