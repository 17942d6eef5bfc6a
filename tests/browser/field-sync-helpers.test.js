// The Field Sync page's helpers without a browser: providers and steps,
// wizard state changes, step checks, names, the Job body, addresses, sizes
// and the error wording.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const script = path.join(__dirname, '..', '..', 'web', 'js', 'field-sync.js');

function load() {
  delete require.cache[require.resolve(script)];
  delete globalThis.MireloFieldSync;
  return require(script);
}

const F = load();

// A wizard state that passes every step: Mergin Maps, one project, one
// GeoPackage, a destination and a schema.
function readyState(over = {}) {
  return Object.assign(F.emptyWizardState({ timezone: 'Europe/Paris' }), {
    provider: 'merginmaps', connection: 's1',
    project: { id: 'p-1', name: 'Survey', path: 'team/survey', namespace: 'team' },
    resource: { name: 'survey.gpkg', path: 'data/survey.gpkg' },
    destination: 'd1', schema: ' field ', interval: 15, name: ' Mergin Maps · Survey ',
  }, over);
}

test('providers: lookup and availability from switches or capabilities', () => {
  assert.deepEqual(F.STEPS.map((s) => s.id), ['provider', 'connection', 'project', 'destination', 'sync', 'review']);
  assert.equal(F.providerBySourceType(' MerginMaps ').label, 'Mergin Maps');
  assert.equal(F.providerById('postgis'), null);
  const cases = [
    [{ qfield_sync: true, mergin_sync: true }, ['qfieldcloud', 'merginmaps']],
    [{ mergin: true }, ['merginmaps']],
    [{ qfield: true, mergin_sync: false }, ['qfieldcloud']],
    [{ qfield: 'yes' }, []],
    [{}, []],
  ];
  for (const [caps, want] of cases) {
    assert.deepEqual(F.availableProviders(caps).map((p) => p.id), want, JSON.stringify(caps));
  }
  assert.equal(F.providerEnabled('qfieldcloud', null), false);
});

test('wizard state changes carry over only the schedule, zone and name', () => {
  const s = Object.assign(readyState({ direction: 'bidirectional', step: 3, enabled: false }));
  const p = F.applyProviderChange(s, 'qfieldcloud');
  assert.deepEqual(p, Object.assign(F.emptyWizardState({ timezone: 'Europe/Paris' }), {
    step: 3, interval: 15, enabled: false, name: s.name, provider: 'qfieldcloud', direction: 'pull',
  }));
  const c = F.applyConnectionChange(s, 's2');
  assert.equal(c.connection, 's2');
  assert.equal(c.project, null);
  assert.equal(c.resource, null);
  assert.equal(s.connection, 's1', 'the old state is not changed');

  // "Gis" matches the discovered "gis": known, so another destination clears it.
  const known = F.applySchemaInput(readyState(), { schema: 'Gis', schemas: ['public', 'gis'] });
  assert.equal(known.schemaTyped, false);
  assert.equal(F.unknownSchemaHint({ schema: 'Gis', schemas: ['public', 'gis'] }), '');
  assert.equal(F.applyDestinationChange(known, 'd2').schema, '');
  const typed = F.applySchemaInput(readyState(), { schema: 'staging', schemas: ['public'] });
  assert.equal(typed.schemaTyped, true);
  assert.equal(F.applyDestinationChange(typed, 'd2').schema, 'staging');
  assert.equal(F.applySchemaInput(readyState(), { schema: '  ', schemas: ['public'] }).schemaTyped, false);
});

test('new-schema hint only after a discovery that found schemas', () => {
  const HINT = 'New schema — will be created on first synchronization';
  const cases = [
    [{ schema: 'staging', schemas: ['public'] }, HINT],
    [{ schema: 'staging', schemas: ['public'], failed: true }, ''],
    [{ schema: 'staging', schemas: [] }, ''],
    [{ schema: ' ', schemas: ['public'] }, ''],
    [{ schema: 'PUBLIC', schemas: ['public'] }, ''],
  ];
  for (const [o, want] of cases) assert.equal(F.unknownSchemaHint(o), want, JSON.stringify(o));
});

test('step checks give the first problem', () => {
  const ctx = { caps: { mergin_sync: true }, connections: [{ id: 's1' }], destinations: [{ id: 'd1' }] };
  const cases = [
    ['provider', { provider: '' }, ctx, 'Choose a provider.'],
    ['provider', { provider: 'qfieldcloud' }, ctx, 'QFieldCloud is not available for this account.'],
    ['provider', {}, ctx, ''],
    ['connection', { connection: '' }, ctx, 'Choose a saved Mergin Maps connection.'],
    ['connection', { connection: 'gone' }, ctx, 'Choose a saved Mergin Maps connection.'],
    ['connection', { connection: '' }, { ...ctx, connections: [] }, 'Add a connection before continuing.'],
    ['project', { project: null }, ctx, 'Choose a project.'],
    ['project', { project: { id: '', name: '', path: ' ' } }, ctx, 'Choose a project.'],
    ['project', { project: { path: 'team/survey' }, resource: null }, ctx, 'Choose a GeoPackage.'],
    ['project', {}, ctx, ''],
    ['destination', { destination: '' }, ctx, 'Choose a saved PostGIS Destination.'],
    ['destination', { destination: '' }, { ...ctx, destinations: [] }, 'Add a PostGIS Destination before continuing.'],
    ['destination', { schema: '  ' }, ctx, 'Enter a schema.'],
    ['sync', { interval: 0 }, ctx, 'Set a Sync interval of at least 1 minute.'],
    ['sync', { interval: 1441 }, ctx, 'Set a Sync interval of at least 1 minute.'],
    ['sync', { interval: 2.5 }, ctx, 'Set a Sync interval of at least 1 minute.'],
    ['sync', { interval: 1440 }, ctx, ''],
    ['sync', { interval: 1 }, ctx, ''],
    ['review', { name: '   ' }, ctx, 'Enter a Job name.'],
    ['review', { name: 'x'.repeat(121) }, ctx, 'Job name must be 120 characters or fewer.'],
    ['review', { name: 'x'.repeat(120) }, ctx, ''],
  ];
  for (const [step, over, c, want] of cases) {
    assert.equal(F.stepProblem(step, readyState(over), c), want, step + ' ' + JSON.stringify(over));
  }
});

test('proposed Job names', () => {
  const cases = [
    [{ provider: 'qfieldcloud', project: { id: '7', name: 'Trees', path: 'a/trees' } }, {}, 'QFieldCloud · Trees'],
    [{ provider: 'qfieldcloud', project: { id: '7', name: '', path: 'a/trees' } }, {}, 'QFieldCloud · a/trees'],
    [{ provider: 'qfieldcloud', project: { id: '7' } }, {}, 'QFieldCloud · 7'],
    [{ provider: '', project: { name: 'Trees' } }, {}, 'Trees'],
    [{ provider: 'merginmaps', project: null }, { connectionName: 'Field team' }, 'Mergin Maps · Field team'],
    [{ provider: 'merginmaps', project: null }, {}, 'Mergin Maps Field Sync'],
    [{ provider: '', project: null }, {}, 'Field Sync'],
  ];
  for (const [over, ctx, want] of cases) assert.equal(F.suggestedJobName(readyState(over), ctx), want);
});

test('the sync Job body', () => {
  const built = F.buildSyncJobBody(readyState({ direction: 'bidirectional' }));
  assert.equal(built.error, undefined);
  assert.deepEqual(built.body, {
    name: 'Mergin Maps · Survey', description: '', enabled: true, kind: 'sync', source_id: 's1',
    source_resource: { project_id: 'p-1', project_name: 'Survey', project_path: 'team/survey', gpkg: 'survey.gpkg',
      gpkg_path: 'data/survey.gpkg', direction: 'bidirectional' },
    transform_mode: 'manual', recipe_id: '', operations: [], output_fields: null, sql: '', python_script: '',
    python_filename: '', output_format: '', target_crs: '', pipeline: { transform: false, convert: false, python: false },
    destination_id: 'd1', destination_target: { schema: 'field' },
    schedule: { kind: 'interval', timezone: 'Europe/Paris', interval: 15, minute: 0 },
    notifications: { email: { enabled: false, on_failure: false, on_success: false, address: '' },
      webhook: { enabled: false, on_failure: false, on_success: false, webhook_id: '' } },
  });
  // QFieldCloud never syncs both ways; paths fall back to names.
  const q = F.buildSyncJobBody(readyState({ provider: 'qfieldcloud', direction: 'bidirectional', timezone: '',
    project: { id: 'p', name: 'Trees', path: '' }, resource: { name: 'trees.gpkg', path: '' } })).body;
  assert.deepEqual(q.source_resource, { project_id: 'p', project_name: 'Trees', project_path: 'Trees', gpkg: 'trees.gpkg',
    gpkg_path: 'trees.gpkg', direction: 'pull' });
  assert.ok(q.schedule.timezone, 'the browser zone or UTC stands in');
  const refused = [
    [{ name: '' }, 'Enter a Job name.'],
    [{ interval: 0 }, 'Set a Sync interval of at least 1 minute.'],
    [{ connection: '' }, 'Choose a saved Mergin Maps connection.'],
    [{ destination: '' }, 'Choose a saved PostGIS Destination.'],
    [{ schema: ' ' }, 'Enter a schema.'],
  ];
  for (const [over, want] of refused) {
    const r = F.buildSyncJobBody(readyState(over));
    assert.equal(r.error, want);
    assert.equal(r.body, undefined);
  }
  assert.equal(F.jobsCreatePath(), '/api/v1/pipelines');
});

test('review rows leave out empty values and show direction only for Mergin Maps', () => {
  const rows = F.reviewRows(readyState({ direction: 'bidirectional', enabled: false }), { connectionName: 'Team', destinationName: 'Warehouse' });
  assert.deepEqual(rows, [['Provider', 'Mergin Maps'], ['Connection', 'Team'], ['Project', 'Survey'],
    ['GeoPackage', 'data/survey.gpkg'], ['PostGIS', 'Warehouse'], ['Schema', 'field'], ['Direction', 'Mergin Maps ⇄ PostGIS'],
    ['Schedule', 'Every 15 minutes'], ['Enabled', 'No']]);
  const q = F.reviewRows(readyState({ provider: 'qfieldcloud', interval: 1 }), {});
  assert.deepEqual(q.map((r) => r[0]), ['Provider', 'Project', 'GeoPackage', 'Schema', 'Schedule', 'Enabled']);
  assert.equal(q[4][1], 'Every 1 minute');
});

test('list rows of sync Jobs', () => {
  const job = {
    id: 'j1', name: 'Trees', enabled: true, source: { type: 'qfieldcloud', name: 'QFC' },
    source_resource: JSON.stringify({ project_id: 'p', project_name: '', project_path: 'a/trees', gpkg: 't.gpkg', gpkg_path: '' }),
    destination_id: 'd1', destination_target: { schema: 'field' }, schedule: { kind: 'interval', interval: 1 },
    last_run: null, next_run_at: '',
  };
  const s = F.syncJobSummary(job, { destinations: [{ id: 'd1', name: 'Warehouse' }] });
  assert.deepEqual(s, { provider: 'QFieldCloud', project: 'a/trees', resource: 't.gpkg', target: 'Warehouse · field',
    status: 'Enabled', interval: 'Every 1 minute', lastRun: 'Never', nextRun: '—' });
  const cases = [
    [{ enabled: false, review: { schedule: 'Every 5 minutes' } }, 'interval', 'Manual · Every 5 minutes'],
    [{ enabled: false }, 'interval', 'Manual / No schedule'],
    [{ schedule: { interval: 0 }, review: { schedule: 'Hourly' } }, 'interval', 'Hourly'],
    [{ source: { type: 'ckan' } }, 'provider', 'ckan'],
    [{ source: null }, 'provider', 'Unknown'],
    [{ source_resource: '{not json', }, 'project', ''],
    [{ source_resource: { resource_name: 'layer.gpkg' } }, 'resource', 'layer.gpkg'],
    [{ last_run: { status: 'succeeded', outcome: 'unchanged' } }, 'lastRun', 'Succeeded — No changes'],
  ];
  for (const [over, key, want] of cases) {
    assert.equal(F.syncJobSummary(Object.assign({}, job, over), {})[key], want, JSON.stringify(over));
  }
});

test('addresses: built and read back', () => {
  const built = [
    [['list'], '#field-sync'],
    [['wizard'], '#field-sync/new'],
    [['detail', 'a/b c'], '#field-sync/a%2Fb%20c'],
    [['detail', 'j1', 'files'], '#field-sync/j1/files'],
    [['detail', 'j1', 'history'], '#field-sync/j1/history'],
    [['detail', 'j1', 'overview'], '#field-sync/j1'],
    [['detail', ''], '#field-sync'],
  ];
  for (const [args, want] of built) assert.equal(F.fieldSyncHash(...args), want, args.join());
  const parsed = [
    ['#field-sync', { view: 'list', id: '', tab: 'overview' }],
    ['#field-sync/new', { view: 'wizard', id: '', tab: 'overview' }],
    ['#field-sync/a%2Fb%20c/files', { view: 'detail', id: 'a/b c', tab: 'files' }],
    ['#field-sync/j1/HISTORY', { view: 'detail', id: 'j1', tab: 'history' }],
    ['#field-sync/j1/settings', { view: 'detail', id: 'j1', tab: 'overview' }],
    ['#field-sync/%E0%A4%A', { view: 'list', id: '', tab: 'overview' }],
    ['#jobs/j1', { view: 'list', id: '', tab: 'overview' }],
    ['', { view: 'list', id: '', tab: 'overview' }],
  ];
  for (const [hash, want] of parsed) assert.deepEqual(F.parseFieldSyncHash(hash), want, hash);
});

test('file sizes, categories and download paths', () => {
  const sizes = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [10239, '10.0 KB'], [10240, '10 KB'], [1048575, '1024 KB'],
    [1048576, '1.0 MB'], [10 * 1048576 - 1, '10.0 MB'], [10 * 1048576, '10 MB'], [1073741824, '1.0 GB'],
    [-1, '—'], [null, '—'], [undefined, '—'], ['abc', '—'],
  ];
  for (const [n, want] of sizes) assert.equal(F.formatFileSize(n), want, String(n));
  assert.deepEqual(['current', 'previous', 'project', 'log'].map(F.fileCategoryLabel), ['Current', 'Previous', 'Project', 'log']);
  assert.equal(F.syncFileDownloadPath('j/1', '../x y'), '/api/v1/jobs/j%2F1/sync/files/..%2Fx%20y/download');
});

test('run status labels', () => {
  const cases = [
    [{ status: 'failed', result: { outcome: 'synced' } }, 'Failed'],
    [{ status: 'succeeded', result: { outcome: 'initialized' } }, 'Succeeded — Initialized'],
    [{ status: 'succeeded', outcome: 'synced' }, 'Succeeded — Synchronized'],
    [{ status: 'succeeded' }, 'Succeeded'],
    [{ status: 'running' }, 'Running'],
  ];
  for (const [run, want] of cases) assert.equal(F.historyStatusLabel(run), want);
});

test('error wording: the first matching rule wins', () => {
  const cases = [
    [{ message: 'Token lacks scope JOBS:RUN' }, 'x', 'Your token does not have permission to run Jobs. Add the jobs:run scope.'],
    [{ message: 'needs jobs:read; feature_disabled' }, 'x', 'Your token does not have permission to list Jobs. Add the jobs:read scope.'],
    [{ message: 'needs sources:write' }, 'x', 'Your token does not have permission to save Sources. Add the sources:write scope.'],
    [{ message: 'destinations:read missing' }, 'x', 'Your token does not have permission to list Destinations. Add the destinations:read scope.'],
    [{ code: 'feature_disabled' }, 'x', 'This Field Sync provider is not available for this account.'],
    [{ message: 'mergin_sync is off' }, 'x', 'This Field Sync provider is not available for this account.'],
    [{ message: 'Projects could not be reached.' }, 'x', 'Projects could not be reached.'],
    [{}, 'Files could not be loaded.', 'Files could not be loaded.'],
    [null, '', 'Something went wrong.'],
  ];
  for (const [err, fallback, want] of cases) assert.equal(F.friendlyFieldSyncError(err, fallback), want, JSON.stringify(err));
});
