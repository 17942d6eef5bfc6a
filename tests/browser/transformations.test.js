// The transformation toolkit's pure parts without a browser: summaries,
// references, arithmetic, checks against a schema, form read-back, the local
// preview and the raster step order.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const T = require(path.join(__dirname, '..', '..', 'web', 'js', 'transformations.js'));

const schema = {
  fields: [{ name: 'name', type: 'String' }, { name: 'pop', type: 'Integer' }, { name: 'population', type: 'Integer' },
    { name: 'city_name', type: 'String' }, { name: 'city_code', type: 'String' }],
  geometry_type: 'Point', crs: 'EPSG:4326',
};
const rows = [{ name: 'A', pop: 10, population: 10, city_name: 'x', city_code: 'c' }];

function messages(ops, s = schema, r = rows) {
  return T.validateOperations(ops, s, r).map((w) => [w.step, w.message, w.suggestion || '']);
}

test('summaries', () => {
  const cases = [
    [{ type: 'rename_column', from: 'name', to: 'label' }, 'Rename name → label'],
    [{ type: 'filter_rows', column: 'pop', operator: '>', value: '50', expression: 'pop > 50' }, 'Filter rows: pop > 50'],
    [{ type: 'filter_rows', column: 'k', operator: 'in', values: ['a', 'b'], value: 'a' }, 'Filter rows: k in [a, b]'],
    [{ type: 'filter_rows', mode: 'expression', expression: 'a > 1 AND b = 2' }, 'Filter rows: a > 1 AND b = 2'],
    [{ type: 'compute_column', target_column: 'pop_k', expression: 'pop / 1000' }, 'Compute pop_k = pop / 1000'],
    [{ type: 'replace_text', column: 'c', find: 'x', replace: '' }, "Remove 'x' from c"],
    [{ type: 'replace_text', column: 'c', find: 'x', replace: 'y' }, "Replace 'x' with 'y' in c"],
    [{ type: 'clip', min_x: 0, min_y: 1, max_x: 2, max_y: 3 }, 'Clip / Crop: 0, 1 → 2, 3'],
    [{ type: 'clip', min_x: 0 }, 'Clip / Crop'],
    [{ type: 'clip', mode: 'geometry', geometry: 'POLYGON(...)' }, 'Clip geometry'],
    [{ type: 'simplify', tolerance: 2 }, 'Simplify 2 · preserve topology'],
    [{ type: 'simplify', tolerance: 2, preserve_topology: false }, 'Simplify 2'],
    [{ type: 'resample', resolution_x: 10 }, 'Resample nearest @ 10 × 10'],
    [{ type: 'reproject' }, 'Reproject to ?'],
    [{ type: 'multiply_column', column: 'a', factor: 3 }, 'Multiply a by 3'],
    [{ type: 'keep_columns', columns: ['a', 'b'] }, 'Keep columns: a, b'],
    [{ type: 'mystery_step' }, 'mystery_step'],
    [{}, 'Unknown operation'],
  ];
  for (const [op, want] of cases) assert.equal(T.operationSummary(op), want, JSON.stringify(op));
  assert.deepEqual(T.meta('mystery_step'), { label: 'mystery step', icon: 'transform', color: '#eeeeee' });
});

test('expression references and the SQL-statement check match whole words outside quoted text', () => {
  assert.deepEqual(T.expressionReferences(`from_date > 3 AND "Pop Total" = 'select name' or POP = pop`),
    ['from_date', 'Pop Total', 'POP']);
  assert.deepEqual(T.expressionReferences('round(abs(x)) IS NOT NULL'), ['x']);
  const sql = [
    ['pop > 1; drop table x', true],
    ['pop -- comment', true],
    ['x = 1 or Delete', true],
    ['SELECT pop', true],
    ['from_date > 3', false],
    ["name = 'select from'", false],
    ['"from" = 1', false],
  ];
  for (const [expr, want] of sql) assert.equal(T.looksLikeSql(expr), want, expr);
});

test('arithmetic gives a value or nothing, never Infinity', () => {
  const row = { A: 6, b: '3', s: 'text' };
  const cases = [
    ['a + b * 2', 12],
    ['(a + b) * 2', 18],
    ['a - b - 1', 2],
    ['-a + 10', 4],
    ['8 / 4 / 2', 1],
    ['a + b / 0', null],
    ['(a + b', null],
    ['a b', null],
    ['a + s', null],
    ['a % 2', null],
    ['', null],
  ];
  for (const [expr, want] of cases) assert.equal(T.evaluateArithmetic(expr, row), want, expr);
});

test('column suggestions: case, single containment, edit distance', () => {
  const names = ['name', 'pop', 'population', 'city_name', 'city_code'];
  const cases = [
    ['NAME', 'name'],
    ['opul', 'population'],
    ['popu', 'pop'],
    ['city', null],
    ['naem', 'name'],
    ['zzzzzzzz', null],
  ];
  for (const [want, got] of cases) assert.equal(T.suggestColumn(want, names), got, want);
});

test('plan checks against the schema and the first sample row', () => {
  assert.deepEqual(messages([
    { type: 'rename_column', from: 'naem', to: 'label' },
    { type: 'rename_column', from: 'name', to: 'POP' },
    { type: 'compute_column', target_column: 'Pop', expression: 'pop * 2' },
    { type: 'compute_column', target_column: 'q', expression: 'pop + pop / 0' },
    { type: 'compute_column', target_column: 'q', expression: 'pop % 2' },
    { type: 'compute_column', target_column: 'q', mode: 'expression', expression: 'pop > 1 or Delete' },
    { type: 'filter_rows', mode: 'expression', expression: 'from_date > 1' },
    { type: 'filter_rows' },
    { type: 'clip', min_x: 1, min_y: 0, max_x: 1, max_y: 5 },
    { type: 'convert_type', column: 'name', target_type: 'integer' },
  ]), [
    [1, 'Column "naem" not found', 'Did you mean: name?'],
    [2, 'Rename target "POP" already exists in the dataset', 'Choose a different target name or drop the existing column first.'],
    [3, 'Target column "Pop" already exists', 'compute_column creates a new column — choose a different name'],
    [4, 'Could not compute: pop + pop / 0', 'Check column names and ensure operands are numeric'],
    [5, 'Invalid expression: pop % 2', 'Use + - * / with column names and numbers'],
    [6, 'Expression cannot be a SQL statement', ''],
    [7, 'Expression references unknown column "from_date"', ''],
    [8, 'Filter rows requires a column and operator', 'Choose a column, comparison, and value — raw SQL is not accepted'],
    [9, 'Clip bounding box is invalid', 'Min X must be less than Max X, and Min Y must be less than Max Y'],
    [10, 'Converting "name" to integer may fail for non-numeric values', 'Clean or replace non-numeric values first'],
  ]);
  assert.deepEqual(messages([{ type: 'buffer', distance: 1 }], { fields: [{ name: 'a' }], geometry_type: 'None' }, []),
    [[1, 'Buffer requires a geometry layer', '']]);
  const raster = { is_raster: true, fields: [] };
  assert.deepEqual(messages([
    { type: 'resample', method: 'Nearest Neighbor', resolution_x: 0 },
    { type: 'resample', method: 'lanczos', resolution_x: 5, resolution_y: -1 },
    { type: 'reproject', target_crs: '' },
    { type: 'clip', min_x: 0, min_y: 0, max_x: 10, max_y: 10 },
  ], raster, []), [
    [1, 'Pixel size must be a positive number', ''],
    [2, 'Resample method must be nearest, bilinear, or cubic', ''],
    [2, 'Pixel size must be a positive number', ''],
    [3, 'Reproject requires a target CRS', 'Choose an EPSG code such as EPSG:3857'],
  ]);
});

test('form read-back', () => {
  const cases = [
    ['filter_rows', { column: 'owner', operator: '=', value: "O'Brien" },
      { type: 'filter_rows', column: 'owner', operator: '=', value: "O'Brien", expression: "owner = 'O''Brien'" }],
    ['filter_rows', { column: 'pop', operator: '>', value: '50' },
      { type: 'filter_rows', column: 'pop', operator: '>', value: '50', expression: 'pop > 50' }],
    ['filter_rows', { column: 'k', operator: 'in', value: 'a, b, , c' },
      { type: 'filter_rows', column: 'k', operator: 'in', values: ['a', 'b', 'c'], value: 'a' }],
    ['filter_rows', { mode: 'expression', expression: ' a > 1 ', column: 'x' },
      { type: 'filter_rows', mode: 'expression', expression: 'a > 1' }],
    ['resample', { method: 'bilinear', resolution_x: '10', resolution_y: '99', keep_square: true },
      { type: 'resample', method: 'bilinear', resolution_x: 10, keep_square: true, resolution_y: 10 }],
    ['resample', { resolution_x: '10', resolution_y: '', keep_square: false },
      { type: 'resample', method: 'nearest', resolution_x: 10, keep_square: false, resolution_y: 10 }],
    ['clip', { min_x: '1', min_y: 'x', max_x: '3', max_y: '4' },
      { type: 'clip', mode: 'bbox', min_x: 1, min_y: null, max_x: 3, max_y: 4 }],
    ['compute_column', { target_column: ' pop_k ', expression: 'pop / 1000 ' },
      { type: 'compute_column', target_column: 'pop_k', expression: 'pop / 1000' }],
    ['keep_columns', { columns: 'a, ,b' }, { type: 'keep_columns', columns: ['a', 'b'] }],
  ];
  for (const [type, values, want] of cases) assert.deepEqual(T.operationFromValues(type, values), want, type);
});

test('local preview: rows, filters and the changed cells', () => {
  const sample = [
    { name: 'a', pop: 20, tag: ' t ' },
    { name: 'b', pop: 200, tag: 'u' },
    { name: 'c', pop: 3000, tag: 'v' },
  ];
  const ops = [
    { type: 'rename_column', from: 'NAME', to: 'label' },
    { type: 'filter_rows', column: 'pop', operator: '>', value: '50' },
    { type: 'compute_column', target_column: 'pop_k', expression: 'pop / 1000' },
    { type: 'trim_whitespace', column: 'tag' },
  ];
  const preview = T.previewRows(sample, ops);
  assert.deepEqual(preview.map((p) => p.after), [
    null,
    { pop: 200, tag: 'u', label: 'b', pop_k: 0.2 },
    { pop: 3000, tag: 'v', label: 'c', pop_k: 3 },
  ]);
  assert.deepEqual(sample[0], { name: 'a', pop: 20, tag: ' t ' }, 'the sample rows stay untouched');
  const diffs = T.rowDiffs(preview);
  assert.deepEqual(diffs.map((d) => [d.row, d.changes.length]), [[1, 3], [2, 3], [3, 3]]);

  const filters = [
    [{ column: 'pop', operator: '>', value: 'abc' }, 3],
    [{ column: 'missing', operator: '=', value: 'x' }, 3],
    [{ column: 'name', operator: 'not_in', value: 'a, b' }, 1],
    [{ column: 'name', operator: '!=', value: ' a ' }, 2],
    [{ expression: "name = 'b'" }, 1],
    [{ expression: 'pop>=200' }, 2],
    [{ mode: 'expression', expression: 'pop > 1e9' }, 3],
  ];
  for (const [f, kept] of filters) {
    const got = T.previewRows(sample, [{ type: 'filter_rows', ...f }]).filter((p) => p.after).length;
    assert.equal(got, kept, JSON.stringify(f));
  }
});

test('simulated schema', () => {
  const diff = T.simulateSchema({ fields: [{ name: 'name', type: 'String' }, { name: 'pop', type: 'Integer' }, { name: 'x' }],
    geometry_type: 'Point' }, [
    { type: 'rename_column', from: 'name', to: 'label' },
    { type: 'convert_type', column: 'pop', target_type: 'int' },
    { type: 'convert_type', column: 'x', target_type: 'float' },
    { type: 'compute_column', target_column: 'pop_k', expression: 'pop / 1000' },
    { type: 'drop_column', column: 'X' },
    { type: 'drop_column', column: 'x' },
    { type: 'buffer', distance: 1 },
    { type: 'simplify', tolerance: 1 },
  ]);
  assert.deepEqual(diff.columns.map((c) => c.name), ['label', 'pop', 'pop_k']);
  assert.deepEqual(diff.renamed, [{ from: 'name', to: 'label' }]);
  assert.deepEqual(diff.type_changes, [{ column: 'x', from: 'string', to: 'Real' }]);
  assert.deepEqual([diff.added, diff.removed, diff.geometry], [['pop_k'], ['x'], 'Point → Polygon']);
});

test('raster steps: one each, in clip, reproject, resample order', () => {
  let ops = [];
  for (const op of [{ type: 'resample', resolution_x: 2 }, { type: 'reproject', target_crs: 'EPSG:3857' },
    { type: 'clip', min_x: 0 }, { type: 'resample', resolution_x: 5 }]) ops = T.addRasterOperation(ops, op);
  assert.deepEqual(ops.map((o) => o.type), ['clip', 'reproject', 'resample']);
  assert.equal(ops[2].resolution_x, 5);
});

test('units hints name degrees, metres or plain source units', () => {
  const cases = [
    ['EPSG:4100', 'Units: source CRS units (degrees for EPSG:4100). This is not metres.'],
    ['wgs84', 'Units: source CRS units (degrees for wgs84). This is not metres.'],
    ['EPSG:32632', 'Units: source CRS units (metres for EPSG:32632).'],
    ['EPSG:2056', 'Units: source CRS units (EPSG:2056).'],
    ['', 'Units: source CRS units. Source CRS is unknown.'],
  ];
  for (const [crs, want] of cases) assert.equal(T.unitsHint(crs), want, crs);
});

test('picker: raster-only callers see only the Raster group', () => {
  assert.deepEqual(T.pickerGroups(T.RASTER_TYPES).map((g) => g.name), ['Raster']);
  assert.deepEqual(T.pickerGroups(T.VECTOR_TYPES).map((g) => g.name), ['Fields', 'Rows', 'Geometry']);
  assert.deepEqual(T.pickerGroups(['clip'], 'rename_column').map((g) => g.name), ['Fields', 'Geometry']);
});
