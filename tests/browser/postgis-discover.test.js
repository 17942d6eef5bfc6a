// Schema and table discovery of a saved PostGIS destination: the pure
// helpers (loaded without a browser), and the suggestion boxes, status line
// and request handling in the page against the real server, with the
// discover route answered here in the server's JSON shapes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startSuite, stopSuite, openCreatePage } = require('./harness');

const script = path.join(__dirname, '..', '..', 'web', 'js', 'postgis-discover.js');

function loadHelpers() {
  globalThis.window = globalThis;
  delete require.cache[require.resolve(script)];
  delete globalThis.MireloPostGISDiscover;
  require(script);
  return globalThis.MireloPostGISDiscover;
}

const REPLACE_APPEND_HINT = 'This schema was not returned by discovery. Replace and Append require an existing schema.';
const CREATE_HINT = 'New schema — will be created when the destination runs';
const SYNC_HINT = 'New schema — will be created on first synchronization';

test('pure helpers', async (t) => {
  const D = loadHelpers();
  const items = [{ value: 'parcels', label: 'parcels · MultiPolygon' }, { value: 'Roads', label: 'Roads · LineString' },
    { value: 'lookup', label: 'lookup · No geometry' }];
  const cases = [
    ['mode: destinations suggest', () => D.postGISDiscoverMode('destination'), 'suggest'],
    ['mode: sources are strict', () => D.postGISDiscoverMode('source'), 'strict'],
    ['table value is the trimmed name', () => D.postGISTableValue({ name: ' parcels ' }), 'parcels'],
    ['label with geometry type', () => D.postGISTableLabel({ name: 'parcels', geometry_type: 'MultiPolygon', has_geometry: true }), 'parcels · MultiPolygon'],
    ['label with geometry, no type', () => D.postGISTableLabel({ name: 'sites', has_geometry: true }), 'sites · Geometry'],
    ['label without geometry', () => D.postGISTableLabel({ name: 'lookup', has_geometry: false }), 'lookup · No geometry'],
    ['filter by label, ignoring case', () => D.filterDiscoverSuggestions(items, 'LINE').map((s) => s.value), ['Roads']],
    ['filter by value, ignoring case', () => D.filterDiscoverSuggestions(items, ' roa').map((s) => s.value), ['Roads']],
    ['blank filter keeps all', () => D.filterDiscoverSuggestions(items, '  ').length, 3],
    ['filter without items', () => D.filterDiscoverSuggestions(null, 'x'), []],
    ['schema discovered (trimmed)', () => D.schemaIsDiscovered(['public', 'gis'], ' gis '), true],
    ['schema names are case-sensitive', () => D.schemaIsDiscovered(['public'], 'Public'), false],
    ['blank schema is never discovered', () => D.schemaIsDiscovered([''], ''), false],
    ['tables of a discovered schema', () => D.shouldDiscoverDestinationTables({ destinationId: 'd1', schemas: ['gis'], schema: 'gis' }), true],
    ['no tables when excluded', () => D.shouldDiscoverDestinationTables({ destinationId: 'd1', schemas: ['gis'], schema: 'gis', includeTables: false }), false],
    ['no tables without destination', () => D.shouldDiscoverDestinationTables({ destinationId: ' ', schemas: ['gis'], schema: 'gis' }), false],
    ['no tables for an unknown schema', () => D.shouldDiscoverDestinationTables({ destinationId: 'd1', schemas: ['gis'], schema: 'staging' }), false],
    ['hint: append needs an existing schema', () => D.destinationUnknownSchemaHint({ schema: 'staging', schemas: ['public'], writeMode: 'append' }), REPLACE_APPEND_HINT],
    ['hint: replace needs an existing schema', () => D.destinationUnknownSchemaHint({ schema: 'staging', schemas: ['public'], writeMode: 'Replace' }), REPLACE_APPEND_HINT],
    ['hint: create makes the schema', () => D.destinationUnknownSchemaHint({ schema: 'staging', schemas: ['public'], writeMode: 'create' }), CREATE_HINT],
    ['hint: no write mode means create', () => D.destinationUnknownSchemaHint({ schema: 'staging', schemas: ['public'] }), CREATE_HINT],
    ['hint: sync wins over the write mode', () => D.destinationUnknownSchemaHint({ schema: 'staging', schemas: ['public'], sync: true, writeMode: 'append' }), SYNC_HINT],
    ['hint: none for a known schema', () => D.destinationUnknownSchemaHint({ schema: 'public', schemas: ['public'], writeMode: 'append' }), ''],
    ['hint: none after a failure', () => D.destinationUnknownSchemaHint({ schema: 'x', schemas: ['public'], failed: true }), ''],
    ['hint: none when nothing was found', () => D.destinationUnknownSchemaHint({ schema: 'x', schemas: [] }), ''],
    ['sync by flag', () => D.postGISDestinationSyncMode({ sync: true }), true],
    ['sync by a Sync node', () => D.postGISDestinationSyncMode({ hasSync: true }), true],
    ['sync by Job kind', () => D.postGISDestinationSyncMode({ jobKind: 'sync' }), true],
    ['convert Job is not sync', () => D.postGISDestinationSyncMode({ jobKind: 'convert' }), false],
    ['sync mode hides table and write mode', () => { const m = D.applyDestinationMode(true); return [m.showTable, m.showWriteMode, !!m.syncHint]; }, [false, false, true]],
    ['convert mode shows them', () => D.applyDestinationMode(false), { showTable: true, showWriteMode: true, syncHint: '' }],
    ['suggest keeps a typed value', () => D.preserveTypedDiscoverValue(' staging ', ['public'], 'suggest'), 'staging'],
    ['strict drops an unknown value', () => D.preserveTypedDiscoverValue('staging', ['public'], 'strict'), ''],
    ['strict keeps a discovered value', () => D.preserveTypedDiscoverValue('public', ['public'], 'strict'), 'public'],
    ['strict keeps anything before discovery', () => D.preserveTypedDiscoverValue('staging', [], 'strict'), 'staging'],
    ['URL without schema', () => D.discoverURL(' d/1 ', '  '), '/api/v1/destinations/d%2F1/discover'],
    ['URL with schema', () => D.discoverURL('d1', ' my schema&x '), '/api/v1/destinations/d1/discover?schema=my%20schema%26x'],
    ['URL of a source', () => D.discoverURL('s1', 'gis', 'source'), '/api/v1/sources/s1/discover?schema=gis'],
    ['sanitize keeps only schemas and tables', () => D.sanitizeDiscoverInfo({
      host: 'db.internal', database: 'gis', schema: 'public', schemas: ['public', ' gis ', 'public', '', 7],
      tables: [{ schema: 'public', name: 'parcels', geometry_type: 'MultiPolygon', geometry_column: 'geom', has_geometry: true },
        { name: '' }, null, { name: 'lookup', has_geometry: 'yes' }],
    }), { schema: 'public', schemas: ['public', 'gis', '7'],
      tables: [{ name: 'parcels', geometry_type: 'MultiPolygon', has_geometry: true }, { name: 'lookup', geometry_type: '', has_geometry: false }] }],
    ['sanitize of nothing', () => D.sanitizeDiscoverInfo(null), { schema: '', schemas: [], tables: [] }],
    ['secrets: a key named Password', () => D.discoverHasSecrets({ tables: [{ name: 't', geometry_column: 'x', Password: 1 }] }), true],
    ['secrets: a value naming a password column', () => D.discoverHasSecrets('{"tables":[{"name":"user_PASSWORDS"}]}'), true],
    ['secrets: a clean answer', () => D.discoverHasSecrets({ schemas: ['public'], tables: [{ name: 'pass_word' }] }), false],
  ];
  for (const [name, run, want] of cases) {
    await t.test(name, () => assert.deepEqual(run(), want));
  }
});

let server;
let browser;
const PASSWORD = 'discover-Pass-2026!';

// The bootstrap administrator changes the password once and skips the tour.
test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

const TABLES = {
  public: [
    { schema: 'public', name: 'parcels', has_geometry: true, geometry_type: 'MultiPolygon', geometry_column: 'geom' },
    { schema: 'public', name: 'sites', has_geometry: true },
    { schema: 'public', name: 'lookup', has_geometry: false },
  ],
  gis: [{ schema: 'gis', name: 'roads', has_geometry: true, geometry_type: 'LineString', geometry_column: 'geom' }],
};

// The server's answer for one destination: its schemas, and the tables of
// the asked schema.
function info(schema) {
  const out = { host: 'db.example', database: 'gis', schemas: ['public', 'gis'] };
  if (schema) { out.schema = schema; if (TABLES[schema]) out.tables = TABLES[schema]; }
  return out;
}

// Routes the destination discover route. answer(id, schema) gives
// {status, body} (a JSON value or raw text), 'abort', or a promise of one.
async function routeDiscover(page, answer) {
  const seen = [];
  await page.route('**/api/v1/destinations/*/discover*', async (route) => {
    const u = new URL(route.request().url());
    const id = decodeURIComponent(u.pathname.split('/')[4]);
    const schema = u.searchParams.get('schema') || '';
    seen.push(id + (schema ? '?' + schema : ''));
    const a = await (answer ? answer(id, schema) : { status: 200, body: info(schema) });
    if (a === 'abort') return route.abort();
    const body = typeof a.body === 'string' ? a.body : JSON.stringify(a.body) + '\n';
    return route.fulfill({ status: a.status || 200, contentType: 'application/json', body });
  });
  return seen;
}

function openCreate(setup) { return openCreatePage(browser, server, PASSWORD, setup); }

// A bare form on the page, bound directly: schema and table inputs with
// their mirrors, a write-mode select, a status line and a refresh button.
async function bindFixture(page, opts = {}) {
  await page.evaluate((o) => {
    let fx = document.getElementById('fx');
    if (!fx) {
      fx = document.createElement('div');
      fx.id = 'fx';
      fx.style.cssText = 'position:fixed;top:0;left:0;z-index:10000;background:#fff;width:320px';
      fx.innerHTML = '<input id="fx-schema"><input id="fx-table"><input id="fx-schema-m"><input id="fx-table-m">' +
        '<select id="fx-mode" class="browser-default"><option>create</option><option>replace</option><option>append</option></select>' +
        '<p id="fx-status"></p><button id="fx-refresh" type="button">Refresh</button>';
      document.body.prepend(fx);
      window.fxChanges = [];
    }
    const $ = (id) => document.getElementById(id);
    window.fxBound = window.MireloPostGISDiscover.bindDestination({
      destinationId: o.id, schemaInput: $('fx-schema'), tableInput: $('fx-table'),
      schemaMirrors: [$('fx-schema-m')], tableMirrors: [$('fx-table-m')], statusEl: $('fx-status'),
      refreshButton: $('fx-refresh'), writeModeInput: $('fx-mode'), sync: !!o.sync,
      onChange: (c) => window.fxChanges.push(c),
    });
  }, opts);
}

const listTexts = (page, input) => page.$$eval(input + ' ~ .discover-list:not(.hide) .discover-item', (els) => els.map((e) => e.textContent));
const statusText = (page, sel) => page.textContent(sel);
const discoverState = (page) => page.evaluate(() => window.MireloPostGISDiscover.state());

test('create form: a saved destination fills "public", lists its tables, and the boxes take keyboard choices', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let holdNext = false;
  const { context, page, watch, seen } = await openCreate((p) => routeDiscover(p, async (id, schema) => {
    if (holdNext && !schema) { holdNext = false; await held; }
    return { status: 200, body: info(schema) };
  }));
  try {
    await page.click('.designer-empty-source[data-subtype="url"]');
    const palette = '.designer-palette-section[data-section="destinations"]';
    if (await page.evaluate((s) => document.querySelector(s).classList.contains('is-collapsed'), palette)) await page.click(palette + ' > h3');
    await page.click('.designer-palette-item[data-kind="destination"][data-subtype="postgis"]');
    await page.fill('#dest-postgis-schema', '');
    await page.evaluate(() => window.MireloCreate.bindPostGISDiscovery('dest-1'));
    await page.waitForFunction(() => window.MireloPostGISDiscover.state().tables.length === 3);
    assert.deepEqual(seen, ['dest-1', 'dest-1?public']);
    assert.equal(await page.inputValue('#dest-postgis-schema'), 'public');
    assert.equal(await page.isVisible('#dest-postgis-discover-refresh'), true);
    assert.equal(await statusText(page, '#dest-postgis-discover-status'), '');

    // Focus shows every table; Up wraps to the last, Down wraps to the first.
    await page.focus('#dest-postgis-table');
    assert.deepEqual(await listTexts(page, '#dest-postgis-table'), ['parcels · MultiPolygon', 'sites · Geometry', 'lookup · No geometry']);
    const active = () => page.textContent('#destination-postgis .discover-item.is-active');
    await page.keyboard.press('ArrowUp');
    assert.equal(await active(), 'lookup · No geometry');
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), 'parcels · MultiPolygon');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#dest-postgis-table'), 'sites');
    assert.deepEqual(await listTexts(page, '#dest-postgis-table'), []);

    // Typing filters; Escape closes; leaving the field closes after a moment.
    await page.fill('#dest-postgis-table', 'LOOK');
    assert.deepEqual(await listTexts(page, '#dest-postgis-table'), ['lookup · No geometry']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await listTexts(page, '#dest-postgis-table'), []);
    await page.click('#destination-postgis .discover-box:has(#dest-postgis-table) .discover-toggle');
    assert.equal((await listTexts(page, '#dest-postgis-table')).length, 3);
    const openRightAfterBlur = await page.evaluate(() => {
      document.getElementById('dest-postgis-host').focus();
      return document.querySelectorAll('#destination-postgis .discover-list:not(.hide) .discover-item').length;
    });
    assert.equal(openRightAfterBlur, 3);
    await page.waitForFunction(() => !document.querySelector('#destination-postgis .discover-list:not(.hide)'));

    // Taking a schema suggestion lists its tables at once, trimmed value.
    await page.fill('#dest-postgis-schema', 'g');
    assert.deepEqual(await listTexts(page, '#dest-postgis-schema'), ['gis']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#dest-postgis-schema'), 'gis');
    await page.waitForFunction(() => window.MireloPostGISDiscover.state().tablesSchema === 'gis');
    assert.deepEqual(seen.slice(2), ['dest-1?gis']);

    // Refresh lists again and is disabled while its answer is pending.
    holdNext = true;
    await page.click('#dest-postgis-discover-refresh');
    await page.waitForFunction(() => document.querySelector('#dest-postgis-discover-status').textContent === 'Listing schemas…');
    assert.equal(await page.isDisabled('#dest-postgis-discover-refresh'), true);
    release();
    await page.waitForFunction(() => !window.MireloPostGISDiscover.state().loading && window.MireloPostGISDiscover.state().tablesSchema === 'gis');
    assert.equal(await page.isDisabled('#dest-postgis-discover-refresh'), false);
    assert.deepEqual(seen.slice(3), ['dest-1', 'dest-1?gis']);

    // Without a destination the lists go and Refresh hides.
    await page.evaluate(() => window.MireloCreate.bindPostGISDiscovery(''));
    assert.deepEqual((await discoverState(page)).schemas, []);
    assert.equal(await page.isVisible('#dest-postgis-discover-refresh'), false);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('schema typing: debounced table lists, mirrors, on-change, hints by write mode and sync mode', async () => {
  const { context, page, watch, seen } = await openCreate((p) => routeDiscover(p));
  try {
    await bindFixture(page, { id: 'dest-2' });
    await page.evaluate(() => window.fxBound);
    assert.deepEqual(seen, ['dest-2', 'dest-2?public']);
    assert.equal(await page.inputValue('#fx-schema-m'), 'public');

    // A discovered schema is listed 350 ms after the last keystroke.
    await page.fill('#fx-schema', 'gi');
    await page.fill('#fx-schema', 'gis');
    assert.equal((await discoverState(page)).loading, false, 'no request before the pause');
    assert.deepEqual(seen.slice(2), []);
    await page.waitForFunction(() => window.MireloPostGISDiscover.state().tablesSchema === 'gis');
    assert.deepEqual(seen.slice(2), ['dest-2?gis']);

    // An unknown schema clears the tables and shows the hint of the mode.
    await page.selectOption('#fx-mode', 'append');
    await page.fill('#fx-schema', 'staging');
    assert.deepEqual((await discoverState(page)).tables, []);
    assert.equal(await statusText(page, '#fx-status'), REPLACE_APPEND_HINT);
    await page.selectOption('#fx-mode', 'create');
    assert.equal(await statusText(page, '#fx-status'), CREATE_HINT);
    await page.waitForTimeout(400);
    assert.deepEqual(seen.slice(3), [], 'an unknown schema is never listed');

    await page.fill('#fx-table', 'new_table');
    assert.equal(await page.inputValue('#fx-schema-m'), 'staging');
    assert.equal(await page.inputValue('#fx-table-m'), 'new_table');
    const last = await page.evaluate(() => window.fxChanges[window.fxChanges.length - 1]);
    assert.deepEqual(last, { destinationId: 'dest-2', schema: 'staging', table: 'new_table', schemas: ['public', 'gis'], failed: false });

    // Binding again with the same destination keeps the lists; sync mode
    // switches the hint.
    await bindFixture(page, { id: 'dest-2', sync: true });
    assert.equal(seen.length, 3);
    assert.equal(await statusText(page, '#fx-status'), SYNC_HINT);

    // The Create flow's form hides its table and write mode in sync mode.
    await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return window.MireloPostGISDiscover.bindDestination({
        destinationId: 'dest-2', schemaInput: $('dest-postgis-schema'), tableInput: $('dest-postgis-table'),
        writeModeInput: $('dest-postgis-write_mode'), sync: true,
      });
    });
    const hidden = () => page.evaluate(() => ['#dest-postgis-table', 'label[for="dest-postgis-table"]', '#dest-postgis-write_mode',
      'label[for="dest-postgis-write_mode"]', '#dest-postgis-sync-hint'].map((s) => document.querySelector(s).classList.contains('hide')));
    assert.deepEqual(await hidden(), [true, true, true, true, false]);
    assert.match(await page.textContent('#dest-postgis-sync-hint'), /\S/);
    await page.evaluate(() => window.MireloPostGISDiscover.bindDestination({
      destinationId: 'dest-2', schemaInput: document.getElementById('dest-postgis-schema'),
      tableInput: document.getElementById('dest-postgis-table'), writeModeInput: document.getElementById('dest-postgis-write_mode'),
    }));
    assert.deepEqual(await hidden(), [false, false, false, false, true]);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});

test('refused and failed answers show their texts and keep nothing', async (t) => {
  const ANSWERS = {
    'refused-schemas': { status: 200, body: { host: 'h', database: 'd', schemas: ['public', 'password_vault'] } },
    'refused-column': { status: 200, body: { host: 'h', database: 'd', schemas: ['Public'], tables: [{ name: 'accounts', has_geometry: false, geometry_column: 'Password' }] } },
    'envelope': { status: 502, body: { error: { code: 'postgis_unreachable', message: 'The PostGIS server did not answer.' } } },
    'bare-status': { status: 500, body: 'upstream failure' },
    'network': 'abort',
  };
  const { context, page, watch } = await openCreate((p) => routeDiscover(p, (id) => ANSWERS[id]));
  try {
    const cases = [
      ['"password" in a schema name', 'refused-schemas', 'Discovery response was not accepted.'],
      ['a column named "Password"', 'refused-column', 'Discovery response was not accepted.'],
      ['the envelope message', 'envelope', 'The PostGIS server did not answer.'],
      ['the status without an envelope', 'bare-status', 'Discover failed (500)'],
      ['no answer at all', 'network', 'The PostGIS database could not be listed.'],
    ];
    for (const [name, id, want] of cases) {
      await t.test(name, async () => {
        await bindFixture(page, { id });
        await page.evaluate(() => window.fxBound);
        assert.equal(await statusText(page, '#fx-status'), want);
        assert.equal(await page.evaluate(() => document.getElementById('fx-status').classList.contains('is-error')), true);
        const s = await discoverState(page);
        assert.deepEqual([s.schemas, s.tables, s.failed, s.loading], [[], [], true, false]);
        const last = await page.evaluate(() => window.fxChanges[window.fxChanges.length - 1]);
        assert.equal(last.failed, true);
      });
    }
    // The aborted request is reported by the browser itself.
    assert.deepEqual(watch.errors.filter((e) => !/Failed to load resource/.test(e)), []);
  } finally {
    await context.close();
  }
});

test('an answer overtaken by a newer binding is dropped', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { context, page, watch } = await openCreate((p) => routeDiscover(p, async (id, schema) => {
    if (id === 'slow') {
      await held;
      return { status: 200, body: { host: 'h', database: 'd', schemas: ['old_schema'] } };
    }
    return { status: 200, body: info(schema) };
  }));
  try {
    await bindFixture(page, { id: 'slow' });
    await page.waitForFunction(() => window.MireloPostGISDiscover.state().loading);
    await bindFixture(page, { id: 'fast' });
    await page.evaluate(() => window.fxBound);
    release();
    await page.waitForTimeout(200);
    const s = await discoverState(page);
    assert.equal(s.destinationId, 'fast');
    assert.deepEqual(s.schemas, ['public', 'gis']);
    assert.equal(s.tablesSchema, 'public');
    assert.equal(await statusText(page, '#fx-status'), '');
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
