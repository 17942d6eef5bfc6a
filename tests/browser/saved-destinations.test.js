// Saved destinations and notification webhooks in the console: a saved
// PostGIS destination chosen in the Create flow (real server, discovery
// answered in the page), and the notification-webhooks manager against the
// server's webhook endpoints and a recording receiver.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startSuite, stopSuite, openCreatePage, json } = require('./harness');

let server;
let browser;
const PASSWORD = 'saved-dest-Pass-2026!';

test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

async function toastText(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.toast')).some((el) => el.textContent === t), text);
}

test('a saved PostGIS destination chosen in the Create flow fills its schema', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD, (p) =>
    p.route('**/api/v1/destinations/*/discover*', (r) => json(r, { schemas: ['public', 'gis_out'], schema: 'gis_out', tables: [] })));
  try {
    await page.click('a.nav-destinations');
    await page.waitForSelector('#destinations-table .saved-empty');
    await page.click('text=Add Destination');
    const dlg = page.locator('#dst-ed-dialog');
    assert.equal(await dlg.getByLabel('Type', { exact: true }).inputValue(), 'postgis');
    await dlg.getByLabel('Name', { exact: true }).fill('Warehouse');
    for (const [label, v] of [['Host', 'pg.example.com'], ['Database', 'gis'], ['Username', 'loader'], ['Password', 'pw-1'],
      ['Default schema (optional)', 'gis_out']]) {
      await dlg.getByLabel(label, { exact: true }).fill(v);
    }
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    await toastText(page, 'Destination saved');
    assert.equal(await page.textContent('#destinations-table .saved-type'), 'PostGIS');

    await page.click('a.nav-create');
    await page.evaluate(() => { window.MireloDesigner.addComponent('source', 'url'); window.MireloDesigner.addComponent('destination', 'postgis'); });
    const form = page.locator('#designer-properties-body #destination-postgis');
    await form.getByLabel('Saved Destination', { exact: true }).selectOption({ label: 'Warehouse' });
    assert.equal(await page.inputValue('#dest-postgis-schema'), 'gis_out');
    assert.equal(await page.inputValue('#dest-postgis-host'), 'pg.example.com');
    assert.equal(await page.inputValue('#dest-postgis-password'), '', 'secrets never fill');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

// The recording receiver of tests/peers on loopback, which a self-hosted
// server may notify.
function startReceiver() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-hook-receiver-'));
  const child = spawn('python3', [path.join(__dirname, '..', 'peers', 'webhook_receiver.py'), dir, '127.0.0.1'], { stdio: 'ignore' });
  const portFile = path.join(dir, 'port');
  const deadline = Date.now() + 10000;
  while (!fs.existsSync(portFile)) {
    if (Date.now() > deadline) throw new Error('the webhook receiver did not start');
    execFileSync('sleep', ['0.05']);
  }
  return {
    url: 'http://127.0.0.1:' + fs.readFileSync(portFile, 'utf8').trim(),
    requests() {
      return fs.readFileSync(path.join(dir, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => {
        const r = JSON.parse(l);
        const headers = {};
        r.headers.forEach(([k, v]) => { headers[k.toLowerCase()] = v; });
        return { path: r.path, headers, body: Buffer.from(r.body, 'base64') };
      });
    },
    stop() { child.kill(); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

test('the notification-webhooks manager shows a signing secret once and tests stored or typed settings', async () => {
  const receiver = startReceiver();
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  const sent = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/v1/notification-webhooks') && r.method() !== 'GET') {
      sent.push([r.method(), u.pathname.replace('/api/v1/notification-webhooks', ''), r.postData() ? r.postDataJSON() : null]);
    }
  });
  try {
    await page.click('a.nav-destinations');
    await page.click('text=Manage notification webhooks');
    await page.waitForFunction(() => document.querySelector('#notify-hooks-table').textContent === 'No notification webhooks yet.');
    await page.click('#notify-hooks-add');
    const ed = page.locator('#notify-hook-editor');
    assert.equal(await page.textContent('#notify-hook-title'), 'Add notification webhook');
    await ed.getByRole('button', { name: 'Save', exact: true }).click();
    assert.equal(await page.textContent('#nh-error'), 'Enter a name.');

    await ed.getByLabel('Name', { exact: true }).fill('Ops');
    await ed.getByLabel('Endpoint URL', { exact: true }).fill(receiver.url + '/ops');
    await ed.getByLabel('Authentication', { exact: true }).selectOption({ label: 'Bearer token' });
    const secret = ed.getByLabel('Bearer token', { exact: true });
    assert.equal(await secret.getAttribute('autocomplete'), 'new-password');
    await secret.fill('tok-12345');
    await ed.getByLabel('Sign requests (HMAC-SHA256)', { exact: true }).check();
    await page.fill('#nh-headers .saved-pair-key', 'X-Env');
    await page.fill('#nh-headers .saved-pair-value', 'prod');
    await ed.getByRole('button', { name: 'Save', exact: true }).click();
    await toastText(page, 'Notification webhook saved');
    await page.waitForSelector('#nh-signing-secret:not(.hide)');
    const shown = await page.textContent('#nh-signing-secret');
    assert.match(shown, /^Signing secret \(copy now\): [0-9a-f]{64}$/);
    const signingSecret = shown.split(': ')[1];
    assert.equal(await page.isVisible('#notify-hook-editor'), true, 'the dialog stays open to copy the secret');
    assert.deepEqual(sent, [['POST', '', { name: 'Ops', configuration: { url: receiver.url + '/ops', auth_type: 'bearer',
      header_names: ['X-Env'], headers: { 'X-Env': 'prod' }, sign: true, token: 'tok-12345' } }]]);
    const stored = await page.evaluate(() => fetch('/api/v1/notification-webhooks').then((r) => r.json()));
    assert.equal(stored.notification_webhooks[0].configuration.has_token, true);
    assert.ok(!JSON.stringify(stored).includes('tok-12345') && !JSON.stringify(stored).includes(signingSecret));
    await ed.getByRole('button', { name: 'Cancel', exact: true }).click();

    // Reopened: no secret anywhere, the token kept by its label.
    await page.waitForFunction(() => document.querySelector('#notify-hooks-table .saved-name').textContent === 'Ops');
    await page.click('#notify-hooks-table >> text=Edit');
    assert.equal(await page.textContent('#notify-hook-title'), 'Edit notification webhook');
    assert.equal(await page.isVisible('#nh-signing-secret'), false);
    assert.ok(!(await page.textContent('body')).includes(signingSecret));
    const kept = ed.getByLabel('Bearer token (leave blank to keep)', { exact: true });
    assert.equal(await kept.inputValue(), '');
    assert.equal(await page.inputValue('#nh-headers .saved-pair-key'), 'X-Env');
    assert.equal(await page.inputValue('#nh-headers .saved-pair-value'), '');

    // Nothing new typed: the stored webhook is tested by its id, and the
    // receiver sees the stored token, header and a signature it can check.
    sent.length = 0;
    await ed.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('nh-result').textContent !== '');
    assert.equal(await page.textContent('#nh-result'), 'Sent a Quarvel test notification.');
    assert.match(await page.getAttribute('#nh-result', 'class'), /is-ok/);
    assert.equal(sent.length, 1);
    assert.match(sent[0][1], /^\/[0-9a-f]{32}\/test$/);
    assert.deepEqual(sent[0][2], {});
    const [probe] = receiver.requests();
    assert.equal(probe.path, '/ops');
    assert.equal(probe.body.toString(), '{"source":"quarvel","message":"Quarvel notification webhook test"}');
    assert.equal(probe.headers.authorization, 'Bearer tok-12345');
    assert.equal(probe.headers['x-env'], 'prod');
    assert.equal(probe.headers['x-quarvel-signature'],
      'sha256=' + crypto.createHmac('sha256', signingSecret).update(probe.body).digest('hex'));

    // A typed header value sends the typed settings to the draft test, which
    // holds no stored secret: the server wants the token typed again.
    sent.length = 0;
    await page.fill('#nh-url', receiver.url + '/status/404');
    await page.fill('#nh-headers .saved-pair-value', 'staging');
    await ed.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForFunction(() => /is-error/.test(document.getElementById('nh-result').className));
    assert.equal(await page.textContent('#nh-result'), 'A bearer token is required.');
    assert.equal(sent[0][1], '/test');
    assert.deepEqual(sent[0][2].configuration.headers, { 'X-Env': 'staging' });
    assert.equal(receiver.requests().length, 1, 'a refused draft sends nothing');
    // With the token, the receiver's 404 comes back as the server's message.
    await kept.fill('tok-12345');
    await page.evaluate(() => { document.getElementById('nh-result').textContent = ''; });
    await ed.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('nh-result').textContent !== '');
    assert.equal(await page.textContent('#nh-result'), 'The webhook endpoint was not found.');
    const draft = receiver.requests()[1];
    assert.equal(draft.path, '/status/404');
    assert.equal(draft.headers['x-env'], 'staging');
    await ed.getByRole('button', { name: 'Cancel', exact: true }).click();

    // From the table: the stored settings again, then delete.
    await page.click('#notify-hooks-table >> text=Test');
    await toastText(page, 'Sent a Quarvel test notification.');
    assert.equal(receiver.requests()[2].path, '/ops');
    const asked = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
    await page.click('#notify-hooks-table >> text=Delete');
    await toastText(page, 'Notification webhook deleted');
    assert.deepEqual(asked, ['Delete notification webhook "Ops"?']);
    await page.waitForFunction(() => document.querySelector('#notify-hooks-table').textContent === 'No notification webhooks yet.');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
    receiver.stop();
  }
});
