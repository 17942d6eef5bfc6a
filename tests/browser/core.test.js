// The console core without a browser: escaping, API answers turned into
// bodies or errors, the kinds catalogue and the event hub's delivery.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const script = path.join(__dirname, '..', '..', 'web', 'js', 'core.js');

function load() {
  delete require.cache[require.resolve(script)];
  delete globalThis.MireloCore;
  return require(script);
}

function answer(status, body, statusText = '') {
  return {
    status, ok: status >= 200 && status < 300, statusText,
    json: async () => { if (body === undefined) throw new SyntaxError('no JSON'); return body; },
  };
}

test('escaping for text and attributes', () => {
  const C = load();
  assert.equal(globalThis.MireloCore, C);
  const cases = [
    [`<b class="x">&'</b>`, '&lt;b class=&quot;x&quot;&gt;&amp;\'&lt;/b&gt;', '&lt;b class=&quot;x&quot;&gt;&amp;&#39;&lt;/b&gt;'],
    [null, '', ''],
    [undefined, '', ''],
    [0, '0', '0'],
    ['&amp;', '&amp;amp;', '&amp;amp;'],
  ];
  for (const [input, html, attr] of cases) {
    assert.equal(C.escapeHtml(input), html, String(input));
    assert.equal(C.escapeAttr(input), attr, String(input));
  }
  assert.deepEqual([0, 1023, 1024, 1536 * 1024].map(C.fmtSize), ['0 B', '1023 B', '1.0 KB', '1.5 MB']);
});

test('API answers become bodies or thrown errors', async (t) => {
  const C = load();
  const unknownCrs = { code: 'unknown_crs', message: 'The layer has no CRS.' };
  const cases = [
    { name: 'body of a success', res: answer(200, { id: 'j1' }), body: { id: 'j1' } },
    { name: 'no content', res: answer(204), body: {} },
    { name: 'error object of a failure', res: answer(422, { error: unknownCrs }), error: unknownCrs },
    { name: 'destination error', res: answer(502, { destination_error: { code: 'x', message: 'down' } }),
      error: { code: 'x', message: 'down' } },
    { name: 'failure without JSON', res: answer(500, undefined, 'Internal Server Error'),
      error: { message: 'Internal Server Error', code: 'http_error' } },
    { name: 'a failed job in a success answer', res: answer(200, { status: 'failed', error: unknownCrs }), error: unknownCrs },
    { name: 'a failed status without error stays a body', res: answer(200, { status: 'failed' }), body: { status: 'failed' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const got = C.parseResponse(c.res);
      if (c.error) await assert.rejects(got, (e) => { assert.deepEqual(e, c.error); return true; });
      else assert.deepEqual(await got, c.body);
    });
  }
  await t.test('401 leaves for the sign-in page', async () => {
    globalThis.location = { href: '/#create' };
    try {
      await assert.rejects(C.parseResponse(answer(401, {})), { code: 'unauthorized', message: 'Sign in to continue.' });
      assert.equal(globalThis.location.href, '/login');
    } finally {
      delete globalThis.location;
    }
  });
});

test('API calls send JSON bodies as JSON and forms as they are', async () => {
  const C = load();
  const seen = [];
  globalThis.fetch = async (url, init) => { seen.push([url, init]); return answer(200, { ok: true }); };
  try {
    await C.api('POST', '/api/v1/convert', { job_id: 'j1' });
    await C.api('GET', '/api/v1/jobs/j1/preview');
    const form = new FormData();
    form.append('file', new Blob(['x']), 'a.csv');
    await C.api('POST', '/api/v1/inspect', form);
  } finally {
    delete globalThis.fetch;
  }
  assert.deepEqual(seen[0], ['/api/v1/convert', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: '{"job_id":"j1"}' }]);
  assert.deepEqual(seen[1], ['/api/v1/jobs/j1/preview', { method: 'GET', credentials: 'same-origin', headers: {} }]);
  assert.equal(seen[2][1].body instanceof FormData, true);
  assert.deepEqual(seen[2][1].headers, {}, 'the browser sets the multipart boundary');
});

test('kinds catalogue', () => {
  const C = load();
  const choices = C.kinds.destinationChoices();
  assert.deepEqual(choices.map((c) => c[0]), ['download', 'postgis', 'sqlserver', 'mysql', 'oracle', 'bigquery',
    'snowflake', 'duckdb', 's3', 'azureblob', 'gdrive', 'sftp', 'hub', 'geoserver', 'geonode', 'webhook']);
  assert.equal(new Map(choices).get('azureblob'), 'Azure Blob Storage');
  // Every destination of the canvas is in the form, and the other way round.
  assert.deepEqual(C.kinds.destinations().map((d) => d.subtype).sort(), choices.map((c) => c[0]).sort());
  const dest = C.kinds.destinations();
  assert.equal(dest.find((d) => d.subtype === 'azureblob').label, 'Azure Blob');
  assert.equal(dest.find((d) => d.subtype === 'duckdb').gate, 'duckdb_write');
  assert.deepEqual(C.kinds.processing().map((p) => [p.kind, p.gate || '']),
    [['transform', ''], ['python', ''], ['convert', ''], ['sync', 'never']]);
  assert.deepEqual(C.kinds.sources().filter((s) => s.tooltip).map((s) => s.subtype), ['ogcfeatures', 'stac', 'ckan']);
  // Callers get copies: changing one leaves the catalogue as it was.
  C.kinds.sources()[0].label = 'changed';
  assert.equal(C.kinds.sources()[0].label, 'Upload');
});

test('event hub: order, removal, and a throwing listener does not stop the others', async () => {
  const C = load();
  const got = [];
  const reported = [];
  globalThis.reportError = (e) => reported.push(e.message);
  try {
    C.on('workspace:changed', (d) => got.push('a:' + d));
    const off = C.on('workspace:changed', (d) => got.push('b:' + d));
    C.on('workspace:changed', () => { throw new Error('broken listener'); });
    C.on('workspace:changed', (d) => got.push('c:' + d));
    C.on('workspace:cleared', () => got.push('other'));
    C.emit('workspace:changed', 1);
    off();
    off();
    C.emit('workspace:changed', 2);
    C.emit('nobody:listens', 3);
  } finally {
    delete globalThis.reportError;
  }
  assert.deepEqual(got, ['a:1', 'b:1', 'c:1', 'a:2', 'c:2']);
  assert.deepEqual(reported, ['broken listener', 'broken listener']);
  // A listener that removes itself while the event is delivered still lets
  // the next one run.
  const order = [];
  const offFirst = C.on('workspace:reset', () => { order.push(1); offFirst(); });
  C.on('workspace:reset', () => order.push(2));
  C.emit('workspace:reset');
  C.emit('workspace:reset');
  assert.deepEqual(order, [1, 2, 2]);
});
