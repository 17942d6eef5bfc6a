// The canvas and the Create flow kept in step: the canvas's Sync step
// reaching the flow's PostGIS form, and a reset of the flow emptying the
// canvas, against the real server with the discover route answered here.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, stopSuite, openCreatePage, json } = require('./harness');

let server;
let browser;
const PASSWORD = 'canvas-flow-Pass-2026!';

test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

const LAYOUT_KEY = 'mirelo-pd-canvas-layout-v1';

// A field-sync draft as the canvas stores it: project source, Sync step and
// PostGIS destination.
const SYNC_DRAFT = {
  create: { nodes: [{ kind: 'source', subtype: 'qfieldcloud', x: 48, y: 80 }, { kind: 'sync', subtype: '', x: 288, y: 80 },
    { kind: 'destination', subtype: 'postgis', x: 528, y: 80 }] },
  jobs: {},
};

test('a Sync step on the canvas makes the PostGIS form a schema-only choice, and only while it is there', async () => {
  const seen = [];
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD, (p) =>
    p.route('**/api/v1/destinations/*/discover*', (r) => {
      const schema = new URL(r.request().url()).searchParams.get('schema') || '';
      seen.push(schema || '(schemas)');
      return json(r, { schemas: ['public', 'gis'], schema, tables: schema ? [{ name: 'parcels', has_geometry: true }] : [] });
    }));
  try {
    await page.evaluate(([key, v]) => localStorage.setItem(key, JSON.stringify(v)), [LAYOUT_KEY, SYNC_DRAFT]);
    await page.reload();
    await page.waitForSelector('#designer-world .designer-card-sync');
    assert.deepEqual((await page.evaluate(() => window.MireloDesigner.nodes())).map((n) => n.kind), ['source', 'sync', 'destination']);

    await page.evaluate(() => window.MireloCreate.bindPostGISDiscovery('dest-1'));
    await page.waitForFunction(() => window.MireloPostGISDiscover.state().schemas.length === 2);
    assert.deepEqual(seen, ['(schemas)'], 'a sync workflow lists no tables');
    const form = await page.evaluate(() => window.MireloCreate.createPanel('destination') && {
      hint: (document.getElementById('dest-postgis-sync-hint') || {}).textContent || '',
      tableHidden: document.getElementById('dest-postgis-table').classList.contains('hide'),
    });
    assert.deepEqual(form, { hint: 'Sync writes every source layer to its own table in this schema.', tableHidden: true });

    // Without the Sync step the same destination lists the tables again.
    await page.evaluate(() => window.MireloDesigner.removeCanvasComponent('sync'));
    await page.evaluate(() => window.MireloCreate.bindPostGISDiscovery('dest-1'));
    await page.evaluate(() => window.MireloPostGISDiscover.refresh());
    await page.waitForFunction(() => window.MireloPostGISDiscover.state().tables.length === 1);
    assert.deepEqual(seen, ['(schemas)', '(schemas)', 'public']);
    assert.equal(await page.evaluate(() => document.getElementById('dest-postgis-table').classList.contains('hide')), false);

    // A reset of the flow takes the canvas and its stored draft with it.
    await page.evaluate(() => window.MireloCreate.reset());
    await page.waitForSelector('#designer-empty:not(.hide)');
    assert.deepEqual(await page.evaluate(() => window.MireloDesigner.nodes()), []);
    assert.equal(await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).create, LAYOUT_KEY), null);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
});
