// The transformation stage against the real server and the sandbox engine:
// steps added through the dialog, their cards, the preview dialog's counts,
// the converted file, the raster step order and the stage's refusals.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startSuite, stopSuite, openCreatePage } = require('./harness');

let server;
let browser;
const PASSWORD = 'transform-stage-Pass-2026!';

test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

const TOWNS = {
  type: 'FeatureCollection',
  features: [['Ash', 20, 1], ['Birch', 200, 2], ['Cedar', 3000, 3]].map(([name, pop, x]) => ({
    type: 'Feature', properties: { name, pop }, geometry: { type: 'Point', coordinates: [x, x] },
  })),
};

async function expandSection(page, section) {
  const collapsed = await page.evaluate((s) =>
    document.querySelector('.designer-palette-section[data-section="' + s + '"]').classList.contains('is-collapsed'), section);
  if (collapsed) await page.click('.designer-palette-section[data-section="' + section + '"] > h3');
}

async function addFromPalette(page, section, kind, subtype) {
  await expandSection(page, section);
  await page.click('.designer-palette-item[data-kind="' + kind + '"][data-subtype="' + (subtype || '') + '"]');
}

async function uploadFile(page, file) {
  await page.click('.designer-empty-source[data-subtype="upload"]');
  await page.setInputFiles('#create-file-input', file);
  await page.waitForFunction(() => !!window.MireloCreate.getWorkspace(), null, { timeout: 60000 });
}

// Opens the dialog, picks the type and fills the labelled fields.
async function addStep(page, label, fields) {
  await page.click('#transform-add');
  await page.waitForSelector('#transform-dialog:not(.hide)');
  const dialog = page.locator('#transform-dialog');
  await dialog.getByLabel('Transformation').selectOption({ label });
  // A clip is drawn on a map unless its coordinates are typed.
  if (label === 'Clip / Crop' && fields.length) await page.click('label[for="edit-op-clip_choice-coordinates"]');
  for (const [name, value] of fields) {
    const field = dialog.getByLabel(name, { exact: true });
    if (await field.evaluate((el) => el.tagName === 'SELECT')) await field.selectOption(value);
    else await field.fill(value);
  }
  await dialog.getByRole('button', { name: 'Save' }).click();
}

const dialogError = (page) => page.textContent('#transform-dialog-error');

test('vector plan: rename, filter and compute through the dialog, previewed and converted to EPSG:3857', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ts-'));
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const file = path.join(dir, 'towns.geojson');
    fs.writeFileSync(file, JSON.stringify(TOWNS));
    await uploadFile(page, file);
    await addFromPalette(page, 'processing', 'transform', '');
    await page.waitForSelector('#transform-panel:not(.hide)');
    await page.click('label[for="transform-mode-basic"]');
    await addStep(page, 'Rename column', [['From', 'name'], ['To', 'label']]);
    await addStep(page, 'Filter rows', [['Column', 'pop'], ['Operator', '>'], ['Value', '50']]);
    await addStep(page, 'Compute column', [['Output column', 'pop_k'], ['Expression', 'pop / 1000']]);
    assert.deepEqual(await page.$$eval('#transform-ops .transform-card-summary', (els) => els.map((e) => e.textContent)),
      ['Rename name → label', 'Filter rows: pop > 50', 'Compute pop_k = pop / 1000']);
    assert.equal(await page.textContent('#transform-errors'), '');

    await page.waitForSelector('#designer-preview:not([disabled])');
    await page.click('#designer-preview');
    await page.waitForSelector('#spatial-preview:not(.hide)');
    await page.waitForFunction(() => document.getElementById('spatial-preview-count').textContent === '2 features', null, { timeout: 60000 });
    await page.click('#spatial-preview-view-original');
    await page.waitForFunction(() => document.getElementById('spatial-preview-count').textContent === '3 features', null, { timeout: 60000 });
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.MireloSpatialPreview && window.MireloSpatialPreview.close && window.MireloSpatialPreview.close());

    await addFromPalette(page, 'processing', 'convert', '');
    await page.selectOption('#output-format', 'GeoJSON');
    await page.selectOption('#output-crs', 'EPSG:3857');
    await addFromPalette(page, 'destinations', 'destination', 'download');
    await page.click('#designer-run');
    await page.waitForSelector('#designer-download:not(.hide)', { timeout: 120000 });
    const res = await page.request.get(await page.$eval('#designer-download', (a) => a.href));
    assert.equal(res.status(), 200);
    const out = JSON.parse((await res.body()).toString());
    assert.equal(out.features.length, 2);
    assert.deepEqual(out.features.map((f) => [Object.keys(f.properties).sort(), f.properties.pop_k]),
      [[['label', 'pop', 'pop_k'], 0.2], [['label', 'pop', 'pop_k'], 3]]);
    assert.ok(Math.abs(out.features[0].geometry.coordinates[0]) > 1000, 'coordinates in metres');
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('vector refusals: a computed field named like a column, a degenerate clip, and declining the SQL switch', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ts-'));
  const { context, page } = await openCreatePage(browser, server, PASSWORD);
  try {
    const file = path.join(dir, 'towns.geojson');
    fs.writeFileSync(file, JSON.stringify(TOWNS));
    await uploadFile(page, file);
    await addFromPalette(page, 'processing', 'transform', '');
    await page.click('label[for="transform-mode-basic"]');
    await addStep(page, 'Compute column', [['Output column', 'POP'], ['Expression', 'pop * 2']]);
    assert.equal(await dialogError(page), 'Field "POP" already exists in the dataset.');
    await page.click('#transform-dialog-cancel');
    await addStep(page, 'Clip / Crop', [['Min X', '1'], ['Min Y', '0'], ['Max X', '1'], ['Max Y', '5']]);
    assert.equal(await dialogError(page), 'Min X must be less than Max X, and Min Y must be less than Max Y.');
    await page.click('#transform-dialog-cancel');

    // SQL kept when the switch back to Basic is declined.
    await page.click('label[for="transform-mode-sql"]');
    await page.fill('#transform-sql', 'SELECT name FROM source');
    page.removeAllListeners('dialog');
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await page.click('label[for="transform-mode-basic"]');
    assert.equal(asked, 'Switch between Basic and SQL? The other mode is not applied at the same time. Unsaved work in the mode you leave will not run.');
    assert.equal(await page.evaluate(() => window.MireloApp.getAuthoringMode()), 'sql');
    assert.equal(await page.inputValue('#transform-sql'), 'SELECT name FROM source');

    // The server's answer to a SQL preview is shown as it comes.
    await page.click('#transform-sql-preview');
    await page.waitForFunction(() => !/^(Running preview…)?$/.test(document.getElementById('transform-sql-status').textContent),
      null, { timeout: 60000 });
    const shown = await page.textContent('#transform-sql-status');
    const direct = await page.evaluate(() => window.MireloApp.fetchSQLPreview({ sql: 'SELECT name FROM source' })
      .then(() => '', (e) => window.MireloCore.errorText(e, '')));
    assert.ok(shown !== '' && shown === direct, shown + ' / ' + direct);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('raster plan: Resample, Reproject, Clip listed as Clip, Reproject, Resample and converted to the target CRS', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ts-'));
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const tif = path.join(dir, 'dem.tif');
    execFileSync('gdal_create', ['-q', '-of', 'GTiff', '-outsize', '100', '100', '-bands', '1', '-ot', 'Byte',
      '-a_srs', 'EPSG:4326', '-a_ullr', '10', '50', '11', '49', '-burn', '7', tif]);
    await uploadFile(page, tif);
    await addFromPalette(page, 'processing', 'transform', '');
    await page.waitForSelector('#transform-add:not(.hide)');
    await addStep(page, 'Resample', [['Pixel size X', '0']]);
    assert.equal(await dialogError(page), 'Pixel size must be a positive finite number.');
    await page.locator('#transform-dialog').getByLabel('Pixel size X', { exact: true }).fill('2000');
    await page.click('#transform-dialog-save');
    await addStep(page, 'Reproject', [['Target CRS', 'EPSG:3857']]);
    await addStep(page, 'Clip / Crop', [['Min X', '10.2'], ['Min Y', '49.2'], ['Max X', '10.8'], ['Max Y', '49.8']]);
    assert.deepEqual(await page.$$eval('#transform-ops .transform-card-label', (els) => els.map((e) => e.textContent)),
      ['Clip / Crop', 'Reproject', 'Resample']);
    assert.equal(await page.isVisible('#transform-add'), false);

    await addFromPalette(page, 'processing', 'convert', '');
    await page.selectOption('#output-format', 'GTiff');
    await addFromPalette(page, 'destinations', 'destination', 'download');
    await page.click('#designer-run');
    await page.waitForSelector('#designer-download:not(.hide)', { timeout: 120000 }).catch(async (e) => {
      throw new Error((await page.textContent('#designer-error').catch(() => '')) || e.message);
    });
    const res = await page.request.get(await page.$eval('#designer-download', (a) => a.href));
    assert.equal(res.status(), 200);
    const out = path.join(dir, 'out.tif');
    fs.writeFileSync(out, await res.body());
    const info = JSON.parse(execFileSync('gdalinfo', ['-json', out]).toString());
    assert.match(JSON.stringify(info.coordinateSystem || {}), /3857|Pseudo-Mercator/);
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

// A script that drops the "name" attribute and reports it.
const DROP_NAME = [
  'import json, sys',
  'fc = json.load(open(sys.argv[1]))',
  'for f in fc["features"]:',
  '    f["properties"].pop("name", None)',
  'json.dump(fc, open(sys.argv[2], "w"))',
  'print("dropped name")',
].join('\n');

test('python step: the canvas runs the script once, the plan loses the step on a removed field', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ts-'));
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  const toasts = [];
  await page.exposeFunction('noteToast', (t) => toasts.push(t));
  await page.evaluate(() => {
    const orig = window.MireloCore.toast;
    window.MireloCore.toast = (t) => { window.noteToast(t); return orig(t); };
  });
  try {
    const file = path.join(dir, 'towns.geojson');
    fs.writeFileSync(file, JSON.stringify(TOWNS));
    await uploadFile(page, file);
    await addFromPalette(page, 'processing', 'transform', '');
    await page.click('label[for="transform-mode-basic"]');
    await addStep(page, 'Rename column', [['From', 'name'], ['To', 'label']]);
    await addStep(page, 'Filter rows', [['Column', 'pop'], ['Operator', '>'], ['Value', '50']]);

    await addFromPalette(page, 'processing', 'python', '');
    await page.waitForSelector('#python-panel:not(.hide)');
    assert.match(await page.textContent('#python-panel'), /The script is invoked as python3 script\.py <input> <output>/);
    assert.equal(await page.inputValue('#python-script'), '', 'the template shows as empty');
    // The template alone is not a ready script: the canvas may not run.
    await page.click('#python-test');
    assert.equal(await page.textContent('#python-status'), 'Add a Python script.');
    assert.equal(await page.isDisabled('#designer-run'), true);

    await page.getByLabel('Python script', { exact: true }).fill(DROP_NAME);
    await page.click('#python-test');
    await page.waitForFunction(() => /stdout:\ndropped name/.test(document.getElementById('python-log').textContent),
      null, { timeout: 60000 });
    assert.match(await page.textContent('#python-log'), /^duration: \d+ms/);
    assert.ok(toasts.includes('Python pre-processing complete'), toasts.join(' | '));
    assert.ok(toasts.includes('Removed 1 transformation that referred to fields no longer in the dataset.'), toasts.join(' | '));
    assert.deepEqual(await page.evaluate(() => window.MireloApp.getOperations().map((o) => o.type)), ['filter_rows']);
    const applied = await page.evaluate(() => window.MireloApp.pythonAppliedKey());
    assert.equal(applied, await page.evaluate(() => window.MireloApp.pythonApplyKey()));

    // "Run" does not run the applied script again; the result has no name.
    let preprocessCalls = 0;
    page.on('request', (r) => { if (r.url().endsWith('/preprocess')) preprocessCalls += 1; });
    await addFromPalette(page, 'processing', 'convert', '');
    await page.selectOption('#output-format', 'GeoJSON');
    await addFromPalette(page, 'destinations', 'destination', 'download');
    await page.click('#designer-run');
    await page.waitForSelector('#designer-download:not(.hide)', { timeout: 120000 });
    assert.equal(preprocessCalls, 0);
    const res = await page.request.get(await page.$eval('#designer-download', (a) => a.href));
    const out = JSON.parse((await res.body()).toString());
    assert.deepEqual(out.features.map((f) => Object.keys(f.properties)), [['pop'], ['pop']]);

    // A failing script marks the node and shows the script's output.
    const pyId = await page.evaluate(() => window.MireloDesigner.nodes().find((n) => n.kind === 'python').id);
    await page.click('#designer-properties-close');
    await page.click('#' + pyId + ' .designer-card-title');
    await page.getByLabel('Python script', { exact: true }).fill('print("about to fail")\nraise SystemExit(3)\n');
    await page.click('#python-test');
    await page.waitForFunction(() => /about to fail/.test(document.getElementById('python-log').textContent), null, { timeout: 60000 });
    assert.notEqual(await page.textContent('#python-status'), '');
    assert.equal(await page.evaluate(() => window.MireloDesigner.nodes().find((n) => n.kind === 'python').status), 'error');
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('clip map: the current extent becomes the bounds in the source CRS, the stored clip is drawn again, Clear empties it', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ts-'));
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const file = path.join(dir, 'towns.geojson');
    fs.writeFileSync(file, JSON.stringify(TOWNS));
    await uploadFile(page, file);
    await addFromPalette(page, 'processing', 'transform', '');
    await page.click('label[for="transform-mode-basic"]');
    await addStep(page, 'Clip / Crop', []);
    await page.waitForSelector('#edit-op-clip-map canvas', { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('edit-op-clip-status').textContent === '', null, { timeout: 60000 });
    assert.equal(await page.isVisible('[data-clip-tool="polygon"]'), true);
    await page.click('[data-clip-tool="extent"]');
    await page.waitForFunction(() => /^Extent \(EPSG:4326\): /.test(document.getElementById('edit-op-clip-extent').textContent),
      null, { timeout: 60000 });
    const bounds = await page.$$eval(['min_x', 'min_y', 'max_x', 'max_y'].map((k) => '#edit-op-' + k).join(','),
      (els) => els.map((e) => Number(e.value)));
    assert.ok(bounds[0] < bounds[2] && bounds[1] < bounds[3], JSON.stringify(bounds));
    await page.click('#transform-dialog-save');
    const [clip] = await page.evaluate(() => window.MireloApp.getOperations());
    assert.equal(clip.mode, 'bbox');
    assert.deepEqual([clip.min_x, clip.min_y, clip.max_x, clip.max_y], bounds);

    // Editing draws the stored clip and its extent line again.
    await page.click('#transform-ops .op-edit');
    await page.waitForFunction(() => /^Extent \(EPSG:4326\): /.test(document.getElementById('edit-op-clip-extent').textContent),
      null, { timeout: 60000 });
    await page.click('[data-clip-tool="clear"]');
    assert.equal(await page.textContent('#edit-op-clip-extent'), '');
    assert.equal(await page.inputValue('#edit-op-min_x'), '');
    await page.click('#transform-dialog-save');
    assert.equal(await page.textContent('#transform-dialog-error'), 'Enter Min X, Min Y, Max X, and Max Y.');
    // Coordinates replace the map with typed bounds.
    await page.click('label[for="edit-op-clip_choice-coordinates"]');
    assert.equal(await page.isVisible('#edit-op-clip-map'), false);
    await page.locator('#transform-dialog').getByLabel('Min X', { exact: true }).fill('0');
    await page.click('#transform-dialog-cancel');
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});
