// Saved destinations and notification webhooks in the console: a saved
// PostGIS destination chosen in the Create flow (real server, discovery
// answered in the page), and the notification-webhooks manager against
// routed answers of the webhook endpoints.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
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

// The webhook endpoints as the server answers them, over an in-memory list.
function routeHooks(page, calls) {
  const hooks = [];
  let next = 1;
  const view = (h) => ({ id: h.id, name: h.name, configuration: { url: h.c.url, auth_type: h.c.auth_type, header_names: h.c.header_names || [],
    sign: !!h.c.sign, has_token: !!h.c.token, has_password: !!h.c.password, has_headers: Object.keys(h.c.headers || {}).length > 0 } });
  return page.route(/\/api\/v1\/notification-webhooks(\/|$)/, (r) => {
    const req = r.request();
    const p = new URL(req.url()).pathname.replace('/api/v1/notification-webhooks', '');
    const body = req.postData() ? req.postDataJSON() : null;
    calls.push([req.method(), p, body]);
    if (req.method() === 'GET') return json(r, { notification_webhooks: hooks.map(view) });
    if (req.method() === 'POST' && p === '') {
      const h = { id: 'h' + next++, name: body.name, c: body.configuration };
      hooks.push(h);
      return json(r, { ...view(h), ...(h.c.sign ? { signing_secret: 'whsec-1f2e3d' } : {}) }, 201);
    }
    if (req.method() === 'POST' && p === '/test') {
      return json(r, { error: { code: 'webhook_failed', message: 'The webhook endpoint was not found.', details: { status: 404 } } }, 422);
    }
    if (req.method() === 'POST' && /\/test$/.test(p)) return json(r, { ok: true, message: 'Sent a Quarvel test notification.' });
    const h = hooks.find((x) => '/' + x.id === p);
    if (req.method() === 'PUT') { h.name = body.name; h.c = { ...h.c, ...body.configuration }; return json(r, view(h)); }
    if (req.method() === 'DELETE') { hooks.splice(hooks.indexOf(h), 1); return r.fulfill({ status: 204 }); }
    return r.abort();
  });
}

test('the notification-webhooks manager shows a signing secret once and tests stored or typed settings', async () => {
  const calls = [];
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD, (p) => routeHooks(p, calls));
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
    await ed.getByLabel('Endpoint URL', { exact: true }).fill('https://hooks.example.com/q');
    await ed.getByLabel('Authentication', { exact: true }).selectOption({ label: 'Bearer token' });
    const secret = ed.getByLabel('Bearer token', { exact: true });
    assert.equal(await secret.getAttribute('autocomplete'), 'new-password');
    await secret.fill('tok-1');
    await ed.getByLabel('Sign requests (HMAC-SHA256)', { exact: true }).check();
    await page.fill('#nh-headers .saved-pair-key', 'X-Env');
    await page.fill('#nh-headers .saved-pair-value', 'prod');
    await ed.getByRole('button', { name: 'Save', exact: true }).click();
    await toastText(page, 'Notification webhook saved');
    await page.waitForSelector('#nh-signing-secret:not(.hide)');
    assert.equal(await page.textContent('#nh-signing-secret'), 'Signing secret (copy now): whsec-1f2e3d');
    assert.equal(await page.isVisible('#notify-hook-editor'), true, 'the dialog stays open to copy the secret');
    const created = calls.find((c) => c[0] === 'POST' && c[1] === '')[2];
    assert.deepEqual(created, { name: 'Ops', configuration: { url: 'https://hooks.example.com/q', auth_type: 'bearer',
      header_names: ['X-Env'], headers: { 'X-Env': 'prod' }, sign: true, token: 'tok-1' } });
    await ed.getByRole('button', { name: 'Cancel', exact: true }).click();

    // Reopened: no secret anywhere, the token kept by its label.
    await page.waitForFunction(() => document.querySelector('#notify-hooks-table .saved-name').textContent === 'Ops');
    await page.click('#notify-hooks-table >> text=Edit');
    assert.equal(await page.textContent('#notify-hook-title'), 'Edit notification webhook');
    assert.equal(await page.isVisible('#nh-signing-secret'), false);
    assert.ok(!(await page.textContent('body')).includes('whsec-1f2e3d'));
    const kept = ed.getByLabel('Bearer token (leave blank to keep)', { exact: true });
    assert.equal(await kept.inputValue(), '');
    assert.equal(await page.inputValue('#nh-headers .saved-pair-key'), 'X-Env');
    assert.equal(await page.inputValue('#nh-headers .saved-pair-value'), '');

    calls.length = 0;
    await ed.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('nh-result').textContent !== '');
    assert.deepEqual(calls, [['POST', '/h1/test', {}]]);
    assert.equal(await page.textContent('#nh-result'), 'Sent a Quarvel test notification.');
    assert.match(await page.getAttribute('#nh-result', 'class'), /is-ok/);

    calls.length = 0;
    await page.fill('#nh-headers .saved-pair-value', 'staging');
    await ed.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForFunction(() => /is-error/.test(document.getElementById('nh-result').className));
    assert.equal(calls[0][1], '/test');
    assert.deepEqual(calls[0][2].configuration.headers, { 'X-Env': 'staging' });
    assert.equal(await page.textContent('#nh-result'), 'The webhook endpoint was not found.');
    await ed.getByRole('button', { name: 'Cancel', exact: true }).click();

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
  }
});
