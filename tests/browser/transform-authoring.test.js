// The authoring cards of the transformation stage against the real server:
// recipes saved, applied, renamed and deleted through the panel; a plan
// from the language model (its answers routed in the page, the model is
// not part of this suite) replacing the list and the output fields.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startSuite, stopSuite, openCreatePage, json } = require('./harness');

let server;
let browser;
const PASSWORD = 'authoring-Pass-2026!';

test.before(async () => { ({ server, browser } = await startSuite(PASSWORD)); });
test.after(() => stopSuite(server, browser));

const TOWNS = {
  type: 'FeatureCollection',
  features: [['Ash', 20, 'a'], ['Birch', 200, 'b'], ['Cedar', 3000, 'c']].map(([name, pop, code], i) => ({
    type: 'Feature', properties: { name, pop, code }, geometry: { type: 'Point', coordinates: [i, i] },
  })),
};

async function addFromPalette(page, section, kind) {
  const collapsed = await page.evaluate((s) =>
    document.querySelector('.designer-palette-section[data-section="' + s + '"]').classList.contains('is-collapsed'), section);
  if (collapsed) await page.click('.designer-palette-section[data-section="' + section + '"] > h3');
  await page.click('.designer-palette-item[data-kind="' + kind + '"][data-subtype=""]');
}

async function openTransform(page, dir) {
  const file = path.join(dir, 'towns.geojson');
  fs.writeFileSync(file, JSON.stringify(TOWNS));
  await page.click('.designer-empty-source[data-subtype="upload"]');
  await page.setInputFiles('#create-file-input', file);
  await page.waitForFunction(() => !!window.MireloCreate.getWorkspace(), null, { timeout: 60000 });
  await addFromPalette(page, 'processing', 'transform');
  await page.waitForSelector('#transform-panel:not(.hide)');
}

async function addStep(page, label, fields) {
  await page.click('#transform-add');
  const dialog = page.locator('#transform-dialog');
  await dialog.getByLabel('Transformation').selectOption({ label });
  for (const [name, value] of fields) {
    const field = dialog.getByLabel(name, { exact: true });
    if (await field.evaluate((el) => el.tagName === 'SELECT')) await field.selectOption(value);
    else await field.fill(value);
  }
  await dialog.getByRole('button', { name: 'Save' }).click();
}

const summaries = (page) => page.$$eval('#transform-ops .transform-card-summary', (els) => els.map((e) => e.textContent));
const unchecked = (page) => page.$$eval('#transform-fields .transform-field', (els) => els.filter((e) => !e.checked).map((e) => e.value));
const ops = (page) => page.evaluate(() => window.MireloApp.getOperations());

async function withToasts(page) {
  const toasts = [];
  await page.exposeFunction('noteToast', (t) => toasts.push(t));
  await page.evaluate(() => {
    const orig = window.MireloCore.toast;
    window.MireloCore.toast = (t) => { window.noteToast(t); return orig(t); };
  });
  return toasts;
}

test('recipes: save, clear, apply restores steps and output fields, rename, delete', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ta-'));
  const { context, page, watch } = await openCreatePage(browser, server, PASSWORD);
  try {
    const toasts = await withToasts(page);
    const toasted = async (text) => {
      for (let i = 0; i < 100 && !toasts.includes(text); i++) await new Promise((r) => setTimeout(r, 100));
      assert.ok(toasts.includes(text), text + ' not in: ' + toasts.join(' | '));
    };
    await openTransform(page, dir);
    await page.click('label[for="transform-mode-basic"]');
    await page.click('label[for="transform-author-manual"]');
    await page.click('#transform-save-recipe');
    assert.ok(toasts.includes('Add a transformation or change Output Fields before saving a recipe.'));

    await addStep(page, 'Rename column', [['From', 'name'], ['To', 'label']]);
    await page.click('label[for="transform-field-code"]');
    await page.click('#transform-save-recipe');
    await page.waitForSelector('#recipe-dialog:not(.hide)');
    await page.click('#recipe-dialog-save');
    assert.equal(await page.textContent('#recipe-dialog-error'), 'Enter a recipe name.');
    await page.locator('#recipe-dialog').getByLabel('Name', { exact: true }).fill('Tidy towns');
    await page.locator('#recipe-dialog').getByLabel('Description', { exact: true }).fill('Label and no code');
    await page.click('#recipe-dialog-save');
    await page.waitForFunction(() => document.getElementById('recipe-dialog').classList.contains('hide'));
    await toasted('Recipe saved');
    const stored = await page.evaluate(() => fetch('/api/v1/recipes').then((r) => r.json()));
    assert.equal(stored.recipes.length, 1);
    assert.deepEqual(stored.recipes[0].operations.map((o) => o.type), ['rename_column']);
    assert.deepEqual(stored.recipes[0].output_fields, ['label', 'pop']);

    // Cleared, then restored from the recipe.
    await page.evaluate(() => window.MireloApp.clearTransformDraft());
    assert.deepEqual(await ops(page), []);
    await page.evaluate(() => window.MireloApp.setAuthoringMode('recipe', { force: true }));
    await page.waitForSelector('#transform-recipe-card:not(.hide)');
    await page.click('#transform-recipe-apply');
    assert.equal(await page.textContent('#transform-recipe-status'), 'Choose a recipe.');
    await page.locator('#transform-recipe-card').getByLabel('Recipe', { exact: true }).selectOption({ label: 'Tidy towns' });
    await page.click('#transform-recipe-apply');
    await page.waitForFunction(() => window.MireloApp.getOperations().length === 1);
    assert.deepEqual(await summaries(page), ['Rename name → label']);
    assert.deepEqual(await unchecked(page), ['code']);
    assert.deepEqual(await page.evaluate(() => window.MireloApp.selectedKeepColumns()), ['label', 'pop']);
    assert.equal(await page.textContent('#transform-recipe-status'), '');
    await toasted('Recipe applied');

    // Rename through Manage, then delete.
    await page.click('#transform-recipe-manage');
    assert.match(await page.textContent('#transform-recipe-list'), /Tidy towns\s+Label and no code/);
    await page.click('#transform-recipe-list .recipe-rename');
    assert.equal(await page.textContent('#recipe-dialog-title'), 'Edit Recipe');
    await page.locator('#recipe-dialog').getByLabel('Name', { exact: true }).fill('Tidy towns v2');
    await page.click('#recipe-dialog-save');
    await page.waitForFunction(() => /Tidy towns v2/.test(document.getElementById('transform-recipe-list').textContent));
    await toasted('Recipe updated');
    let asked = '';
    page.removeAllListeners('dialog');
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await page.click('#transform-recipe-list .recipe-delete');
    await page.waitForFunction(() => /No recipes saved yet\./.test(document.getElementById('transform-recipe-list').textContent));
    assert.equal(asked, 'Delete recipe "Tidy towns v2"?');
    await toasted('Recipe deleted');
    assert.deepEqual(watch.errors, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('described changes: a drop step no later step reads becomes an unselected field; a question changes nothing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ta-'));
  const parses = [];
  const answers = [
    { operations: [{ type: 'rename_column', from: 'name', to: 'label' }, { type: 'drop_column', column: 'code' },
      { type: 'drop_column', column: 'pop' }, { type: 'filter_rows', column: 'pop', operator: '>', value: '50' }] },
    { needs_clarification: true, question: 'Which column holds the town name?' },
  ];
  const { context, page } = await openCreatePage(browser, server, PASSWORD, async (p) => {
    await p.route('**/api/v1/system', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.llm = Object.assign({}, body.llm, { enabled: true });
      return json(route, body);
    });
    await p.route('**/transform-parse', (route) => {
      parses.push(route.request().postDataJSON());
      return json(route, answers[parses.length - 1]);
    });
  });
  try {
    const toasts = await withToasts(page);
    await openTransform(page, dir);
    await page.click('label[for="transform-mode-basic"]');
    await page.click('label[for="transform-author-ai"]');
    await page.waitForSelector('#transform-ai-card:not(.hide)');
    await page.click('#transform-ai-generate');
    assert.equal(await page.textContent('#transform-ai-status'), 'Describe what you want to change.');
    assert.equal(parses.length, 0);

    await page.getByLabel('Describe the change', { exact: true }).fill('label the towns, keep big ones');
    await page.click('#transform-ai-generate');
    await page.waitForFunction(() => window.MireloApp.getOperations().length === 3);
    assert.deepEqual(parses[0], { prompt: 'label the towns, keep big ones', layers: ['towns'] });
    // "code" is read by no later step: it leaves the list for the output
    // fields; "pop" is read by the filter and stays a step.
    assert.deepEqual((await ops(page)).map((o) => o.type), ['rename_column', 'drop_column', 'filter_rows']);
    assert.deepEqual(await unchecked(page), ['code']);
    assert.ok(toasts.includes('Added 3 transformations'), toasts.join(' | '));
    assert.equal(await page.textContent('.designer-card-transform .designer-card-title'), '3 operations');
    assert.equal(await page.textContent('.designer-card-transform .designer-card-meta'), '1 / 2 fields');

    page.removeAllListeners('dialog');
    page.once('dialog', (d) => d.accept());
    await page.click('#transform-ai-generate');
    await page.waitForFunction(() => document.getElementById('transform-ai-status').textContent === 'Which column holds the town name?');
    assert.equal((await ops(page)).length, 3);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});

test('described changes are off without the language model', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-ta-'));
  const { context, page } = await openCreatePage(browser, server, PASSWORD);
  try {
    await openTransform(page, dir);
    await page.click('label[for="transform-mode-basic"]');
    assert.equal(await page.isDisabled('#transform-author-ai'), true);
    await page.evaluate(() => window.MireloApp.setAuthoringMode('ai', { force: true }));
    assert.equal(await page.isDisabled('#transform-ai-generate'), true);
    assert.equal(await page.textContent('#transform-ai-status'), 'Natural-language transform is not enabled on this server.');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await context.close();
  }
});
