// Saved sources against the real server and a PostGIS peer: the Sources page
// with its editor, row actions and caches, and the canvas's PostGIS import
// panel reading a table of the peer through a saved source.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, stopSuite, openCreatePage } = require('./harness');
const { startPeer, psql } = require('./peers');

let server;
let browser;
let pg;
let maria;
const PASSWORD = 'saved-sources-Pass-2026!';

test.before(async () => {
  pg = startPeer('postgres');
  psql(pg, 'CREATE TABLE parcels (id serial PRIMARY KEY, name text, geom geometry(Polygon, 4326));' +
    "INSERT INTO parcels (name, geom) SELECT 'p' || i, ST_MakeEnvelope(i, 45, i + 0.5, 45.5, 4326) FROM generate_series(1, 7) i;" +
    'CREATE TABLE zz_points (id serial PRIMARY KEY, geom geometry(Point, 4326));');
  maria = startPeer('mariadb');
  ({ server, browser } = await startSuite(PASSWORD));
});
test.after(async () => {
  await stopSuite(server, browser);
  if (pg) pg.stop();
  if (maria) maria.stop();
});

// Requests of the page whose path matches re, as "METHOD path body".
function record(page, re) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (re.test(u.pathname)) seen.push({ method: r.method(), path: u.pathname, body: r.postData() || '' });
  });
  return seen;
}

async function toastText(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.toast')).some((el) => el.textContent === t), text);
}

test('the Sources page saves, tests, edits and deletes a PostGIS source without showing its password', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const seen = record(page, /^\/api\/v1\/sources/);
    await page.click('a.nav-sources');
    await page.waitForSelector('#sources-table .saved-empty');
    assert.equal(await page.textContent('#sources-table tbody'), 'No sources saved yet.');

    await page.click('text=Add Source');
    const dlg = page.locator('#src-ed-dialog');
    assert.equal(await page.textContent('#src-ed-title'), 'Add Source');
    await dlg.getByLabel('Name', { exact: true }).fill('Parcels DB');
    await dlg.getByLabel('Type', { exact: true }).selectOption({ label: 'PostGIS' });
    await dlg.getByLabel('Host', { exact: true }).fill(pg.env.PEER_HOST);
    await dlg.getByLabel('Port', { exact: true }).fill(pg.env.PEER_PORT);
    await dlg.getByLabel('Database', { exact: true }).fill(pg.env.PEER_DATABASE);
    await dlg.getByLabel('Username', { exact: true }).fill(pg.env.PEER_USER);
    const pw = dlg.getByLabel('Password', { exact: true });
    assert.equal(await pw.getAttribute('autocomplete'), 'new-password');
    await pw.fill(pg.env.PEER_PASSWORD);
    await page.click('#src-ed-dialog >> text=Save');
    await toastText(page, 'Source saved');
    await page.waitForSelector('#src-ed-dialog.hide', { state: 'attached' });
    assert.deepEqual(await page.$$eval('#sources-table tbody tr', (rows) => rows.map((r) =>
      [r.querySelector('.saved-name').textContent, r.querySelector('.saved-type').textContent])), [['Parcels DB', 'PostGIS']]);

    const list = await page.evaluate(() => fetch('/api/v1/sources').then((r) => r.text()));
    assert.ok(!list.includes(pg.env.PEER_PASSWORD), 'the password never comes back');
    const rec = JSON.parse(list).sources[0];
    assert.equal(rec.configuration.has_password, true);

    // Row menu: Test posts to the record's own test call.
    await page.click('#sources-table [aria-label="More actions"]');
    await page.click('#sources-table .saved-menu >> text=Test');
    await toastText(page, await page.evaluate((id) => fetch('/api/v1/sources/' + id + '/test', { method: 'POST' })
      .then((r) => r.json()).then((b) => b.message || 'Reached the source.'), rec.id));
    assert.ok(seen.some((s) => s.method === 'POST' && s.path === '/api/v1/sources/' + rec.id + '/test'));
    assert.equal(await page.isVisible('#sources-table .saved-menu'), false, 'the menu closes');

    // Edit: kind locked, password empty under its "keep" label; Test without
    // a new secret tests the stored record, with one the typed settings.
    await page.click('#sources-table [aria-label="More actions"]');
    await page.click('#sources-table .saved-menu >> text=Edit');
    assert.equal(await page.textContent('#src-ed-title'), 'Edit Source');
    assert.equal(await page.isDisabled('#src-ed-type'), true);
    const keep = dlg.getByLabel('Password (leave blank to keep)', { exact: true });
    assert.equal(await keep.inputValue(), '');
    seen.length = 0;
    await page.click('#src-ed-dialog >> text=Test');
    await page.waitForFunction(() => document.getElementById('src-ed-result').textContent !== '');
    assert.deepEqual(seen.map((s) => [s.path, s.body]), [['/api/v1/sources/' + rec.id + '/test', '{}']]);
    assert.match(await page.getAttribute('#src-ed-result', 'class'), /is-ok/);
    seen.length = 0;
    await keep.fill('wrong-password');
    await page.click('#src-ed-dialog >> text=Test');
    await page.waitForFunction(() => /is-error/.test(document.getElementById('src-ed-result').className));
    assert.equal(seen.length, 1);
    assert.equal(seen[0].path, '/api/v1/sources/test');
    assert.equal(JSON.parse(seen[0].body).configuration.password, 'wrong-password');
    // Saving the edit with the field emptied keeps the stored password.
    await keep.fill('');
    seen.length = 0;
    await page.click('#src-ed-dialog >> text=Save');
    // The creation's toast may still show: wait for the edit itself.
    for (let i = 0; i < 100 && !seen.some((s) => s.method === 'PUT'); i++) await new Promise((r) => setTimeout(r, 100));
    await toastText(page, 'Source saved');
    const put = seen.filter((s) => s.method === 'PUT')[0];
    assert.equal('password' in JSON.parse(put.body).configuration, false);

    // Delete asks with the record's name, then the list is empty again.
    const asked = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
    await page.click('#sources-table [aria-label="More actions"]');
    await page.click('#sources-table .saved-menu >> text=Delete');
    await toastText(page, 'Source deleted');
    assert.deepEqual(asked, ['Delete source "Parcels DB"?']);
    await page.waitForSelector('#sources-table .saved-empty');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the canvas imports a PostGIS table through a saved source: "public" chosen, first table preselected', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    await page.evaluate((e) => fetch('/api/v1/sources', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Peer', type: 'postgis', configuration: { host: e.PEER_HOST, port: Number(e.PEER_PORT),
        database: e.PEER_DATABASE, username: e.PEER_USER, password: e.PEER_PASSWORD, ssl_mode: 'disable' } }) }), pg.env);
    await page.evaluate(() => window.MireloApp.loadSources());
    await page.evaluate(() => window.MireloDesigner.addComponent('source', 'postgis'));
    await page.waitForSelector('#designer-properties-body #import-postgis');
    assert.equal(await page.textContent('#import-postgis .import-title'), 'Import from PostGIS');
    await page.getByLabel('Saved Source', { exact: true }).selectOption({ label: 'Peer' });
    assert.equal(await page.isVisible('#imp-postgis-manual'), false, 'the manual fields hide');
    assert.equal(await page.textContent('#imp-postgis-summary'), pg.env.PEER_DATABASE + ' · ' + pg.env.PEER_HOST);
    await page.locator('#import-postgis').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForSelector('#imp-postgis-list .import-entry');
    assert.equal(await page.inputValue('#imp-postgis-level-schema'), 'public');
    const entries = await page.$$eval('#imp-postgis-list .import-entry', (els) => els.map((e) => [
      e.querySelector('.import-entry-name').textContent, e.querySelector('input').checked]));
    assert.deepEqual(entries.map((e) => e[0]).sort(), ['parcels', 'zz_points']);
    assert.equal(entries[0][1], true, 'the first table is preselected');
    assert.equal(entries.filter((e) => e[1]).length, 1);
    const first = entries[0][0];
    if (first !== 'parcels') await page.check('#imp-postgis-list input[value="1"]');
    await page.locator('#import-postgis').getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
      !document.getElementById('imp-postgis-error').classList.contains('hide'); }, null, { timeout: 60000 });
    assert.equal(await page.textContent('#imp-postgis-error'), '');
    const layer = await page.evaluate(() => window.MireloCreate.getWorkspace().layers[0]);
    assert.equal(layer.feature_count, 7);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('the canvas imports a MariaDB table through typed connection settings', async () => {
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/v1/import/mysql')) sent.push(r.postDataJSON()); });
    await page.evaluate(() => window.MireloDesigner.addComponent('source', 'mysql'));
    const panel = page.locator('#designer-properties-body #import-mysql');
    assert.equal(await panel.locator('.import-title').textContent(), 'Import from MySQL / MariaDB');
    for (const [label, v] of [['Host', maria.env.PEER_HOST], ['Port', maria.env.PEER_PORT], ['Database', maria.env.PEER_DATABASE],
      ['Username', maria.env.PEER_USER], ['Password', maria.env.PEER_PASSWORD]]) {
      await panel.getByLabel(label, { exact: true }).fill(v);
    }
    assert.equal(await panel.getByLabel('Password', { exact: true }).getAttribute('autocomplete'), 'new-password');
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForSelector('#imp-mysql-list .import-entry');
    assert.deepEqual(await page.$$eval('#imp-mysql-list .import-entry', (els) => els.map((e) =>
      [e.querySelector('.import-entry-name').textContent, e.querySelector('input').checked])), [['roads', true]]);
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForFunction(() => { const j = window.MireloCreate.getWorkspace(); return (j && j.layers && j.layers.length) ||
      !document.getElementById('imp-mysql-error').classList.contains('hide'); }, null, { timeout: 60000 });
    assert.equal(await page.textContent('#imp-mysql-error'), '');
    assert.equal((await page.evaluate(() => window.MireloCreate.getWorkspace().layers[0])).feature_count, 1);
    assert.deepEqual(sent.map((b) => [b.table, b.port, b.host]), [[undefined, Number(maria.env.PEER_PORT), maria.env.PEER_HOST],
      ['roads', Number(maria.env.PEER_PORT), maria.env.PEER_HOST]]);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
