// The Job write helper and the Jobs pages' wording without a browser:
// secret keys, schedules, the write body of an existing Job, redaction,
// clocks, durations, run labels, time zones and drafted-Job answers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const JW = require(path.join(__dirname, '..', '..', 'web', 'js', 'job-write.js'));
const J = require(path.join(__dirname, '..', '..', 'web', 'js', 'jobs.js'));

test('secret keys go by whole name, any case, at every depth and inside lists', () => {
  const cases = [
    ['pat', true], ['PAT', true], ['Password', true], ['api-key', true], ['ApiKey', true], ['access_token', true],
    ['Authorization', true], ['connection_string', true], ['private-key', true],
    ['path', false], ['gpkg_path', false], ['project_path', false], ['patch', false], ['tokens', false], ['key', false],
  ];
  for (const [key, secret] of cases) assert.equal(JW.isSecretKey(key), secret, key);

  const stored = {
    schema: 'public', gpkg_path: 'data/survey.gpkg', 'api-key': 'k1',
    auth: { Password: 'p1', user: 'u', nested: [{ token: 't', path: 'a/b' }, 'plain'] },
  };
  assert.deepEqual(JW.stripSecretFields(stored), {
    schema: 'public', gpkg_path: 'data/survey.gpkg', auth: { user: 'u', nested: [{ path: 'a/b' }, 'plain'] },
  });
  assert.equal(stored.auth.Password, 'p1', 'the original is not changed');
});

test('buildSchedule reuses a stored schedule only of the same kind', () => {
  const weekly = { kind: 'weekly', timezone: 'Europe/Berlin', hour: 9, minute: 30, weekday: 'friday' };
  const daily = { kind: 'daily', timezone: 'Asia/Tokyo', hour: 6, minute: 45 };
  const cases = [
    ['daily', 'UTC', weekly, { kind: 'daily', timezone: 'UTC', minute: 0, hour: 14 }],
    ['weekly', 'UTC', weekly, weeklyAs(weekly)],
    ['manual', 'UTC', weekly, weeklyAs(weekly)],
    ['', 'UTC', daily, { kind: 'weekly', timezone: 'UTC', minute: 0, hour: 14, weekday: 'monday' }],
    ['Daily', 'UTC', daily, { kind: 'daily', timezone: 'Asia/Tokyo', minute: 45, hour: 6 }],
    ['hourly', 'UTC', { kind: 'hourly', interval: 0 }, { kind: 'hourly', timezone: 'UTC', minute: 0, interval: 1 }],
    ['hourly', 'UTC', { kind: 'hourly', interval: 3, minute: 5 }, { kind: 'hourly', timezone: 'UTC', minute: 5, interval: 3 }],
    ['interval', 'UTC', null, { kind: 'interval', timezone: 'UTC', minute: 0, interval: 5 }],
  ];
  for (const [kind, zone, existing, want] of cases) {
    assert.deepEqual(JW.buildSchedule(kind, zone, existing), want, kind + ' from ' + JSON.stringify(existing));
  }
  function weeklyAs(s) { return { kind: 'weekly', timezone: s.timezone, minute: s.minute, hour: s.hour, weekday: s.weekday }; }
});

test('edit checks and the schedule kind shown for a Job', () => {
  const cases = [
    [{ name: '  ' }, 'Enter a Job name.'],
    [{ name: 'x'.repeat(120) }, ''],
    [{ name: 'x'.repeat(121) }, 'Job name must be 120 characters or fewer.'],
    [{ name: 's', kind: 'sync', interval: 0 }, 'Set a Sync interval of at least 1 minute.'],
    [{ name: 's', kind: 'sync', interval: 1441 }, 'Set a Sync interval of at least 1 minute.'],
    [{ name: 's', kind: 'sync', interval: '' }, ''],
    [{ name: 's', kind: 'convert', interval: 0 }, ''],
  ];
  for (const [input, want] of cases) assert.equal(JW.validateJobEdit(input), want, JSON.stringify(input).slice(0, 60));

  const kinds = [
    [{ kind: 'sync', enabled: true }, 'interval'], [{ kind: 'sync', enabled: false }, 'manual'],
    [{ enabled: false, schedule: { kind: 'daily' } }, 'manual'], [{ enabled: true, schedule: { kind: 'hourly' } }, 'hourly'],
    [{ enabled: true, schedule: { kind: 'interval' } }, 'weekly'], [{ enabled: true, schedule: '{"kind":"daily"}' }, 'daily'],
  ];
  for (const [job, want] of kinds) assert.equal(JW.scheduleKindFromJob(job), want, JSON.stringify(job));
});

test('the write body of an existing Job keeps what was not changed and never carries secrets', () => {
  const job = {
    id: 'j1', name: 'Roads', enabled: true, kind: 'convert', source_id: 's1',
    source_resource: JSON.stringify({ schema: 'public', table: 'roads', auth: { Password: 'x' }, 'api-key': 'k' }),
    operations: [{ type: 'rename_column', column: 'name', new_name: 'label' }],
    output_format: 'GPKG', destination_id: 'd1',
    destination_target: { table: 'roads_copy', write_mode: 'replace', token: 't' },
    schedule: { kind: 'weekly', timezone: 'Europe/Berlin', hour: 9, minute: 30, weekday: 'friday' },
    source: { name: 'Roads DB' }, last_run: { status: 'failed' },
  };
  const daily = JW.jobWriteInputFromJob(job, { name: '  Roads nightly ', scheduleKind: 'daily' });
  assert.deepEqual(daily, {
    name: 'Roads nightly', description: '', enabled: true, kind: 'convert', source_id: 's1',
    source_resource: { schema: 'public', table: 'roads', auth: {} }, transform_mode: 'manual', recipe_id: '',
    operations: [{ type: 'rename_column', column: 'name', new_name: 'label' }], output_fields: null, sql: '',
    python_script: '', python_filename: '', output_format: 'GPKG', target_crs: '', pipeline: {}, destination_id: 'd1',
    destination_target: { table: 'roads_copy', write_mode: 'replace' },
    schedule: { kind: 'daily', timezone: 'Europe/Berlin', minute: 0, hour: 14 },
    notifications: {
      email: { enabled: false, on_failure: false, on_success: false, address: '' },
      webhook: { enabled: false, on_failure: false, on_success: false, webhook_id: '' },
    },
  });
  daily.operations[0].column = 'changed';
  assert.equal(job.operations[0].column, 'name', 'operations are copies');

  // Daily → Manual stores a weekly schedule on a disabled Job; Weekly
  // again enables it with the stored hour, minute and weekday.
  const manual = JW.jobWriteInputFromJob({ ...job, schedule: daily.schedule }, { scheduleKind: 'manual' });
  assert.equal(manual.enabled, false);
  assert.deepEqual(manual.schedule, { kind: 'weekly', timezone: 'Europe/Berlin', minute: 0, hour: 14, weekday: 'monday' });
  const back = JW.jobWriteInputFromJob({ ...job, enabled: false }, { scheduleKind: 'weekly' });
  assert.equal(back.enabled, true);
  assert.deepEqual(back.schedule, job.schedule);
  assert.equal(JW.jobWriteInputFromJob(job, { scheduleKind: 'daily', enabled: false }).enabled, false);
  assert.deepEqual(JW.jobWriteInputFromJob(job, {}).schedule, job.schedule);

  const sync = { id: 'j2', name: 'Field', kind: 'sync', enabled: true, schedule: { kind: 'interval', interval: 15, timezone: 'UTC' } };
  assert.deepEqual(JW.jobWriteInputFromJob(sync, { scheduleKind: 'interval', interval: '30' }).schedule,
    { kind: 'interval', timezone: 'UTC', interval: 30, minute: 0 });
  assert.equal(JW.jobWriteInputFromJob(sync, { scheduleKind: 'manual' }).enabled, false);
  assert.equal(JW.jobWriteInputFromJob({ ...sync, enabled: false }, { scheduleKind: 'interval' }).enabled, false);

  assert.throws(() => JW.jobWriteInputFromJob({ name: 'x' }), /^Error: A Job is required\.$/);
  assert.throws(() => JW.jobWriteInputFromJob(job, { name: 'n'.repeat(121) }), /120 characters or fewer/);
  assert.throws(() => JW.jobWriteInputFromJob(sync, { interval: 0 }), /at least 1 minute/);
});

test('shown errors hide tokens and secrets; scope errors name jobs:write', () => {
  const token = 'qvp_' + 'ab12'.repeat(16);
  const cases = [
    ['bad token ' + token + ' given', 'bad token qvp_•••• given'],
    ['Authorization: Bearer x', 'Authorization: Bearer ***'],
    ['header bearer\tabc.def rejected', 'header bearer *** rejected'],
    ['password=hunter2 and api-key: k9, secret_key = s3', 'password=•••• and api-key=••••, secret_key=••••'],
    ['dsn host=db client_secret=abc', 'dsn host=db client_secret=••••'],
    ['Token:abc', 'Token=••••'],
    ['The password is wrong.', 'The password is wrong.'],
  ];
  for (const [raw, want] of cases) assert.equal(JW.redactSecrets(raw), want, raw);

  const friendly = [
    [{ message: 'Token lacks scope jobs:write' }, 'Your token does not have permission to change Jobs. Add the jobs:write scope.'],
    [{ message: 'jobs:write permission required' }, 'Your token does not have permission to change Jobs. Add the jobs:write scope.'],
    [{ message: 'jobs:write was mentioned' }, 'jobs:write was mentioned'],
    [{ message: '' }, 'The Job could not be updated.'],
    [null, 'The Job could not be updated.'],
    [new Error('token=abc failed'), 'token=•••• failed'],
  ];
  for (const [err, want] of friendly) assert.equal(JW.friendlyJobError(err), want, JSON.stringify(err));
});

test('schedule previews, the 12-hour clock and durations', () => {
  const clocks = [[0, 0, '12:00 AM'], [12, 0, '12:00 PM'], [14, 5, '2:05 PM'], [9, 30, '9:30 AM'], [23, 59, '11:59 PM']];
  for (const [h, m, want] of clocks) assert.equal(J.formatClock(h, m), want, h + ':' + m);
  const previews = [
    [{ kind: 'interval', interval: 1 }, 'Every 1 minute'], [{ kind: 'interval', interval: 15 }, 'Every 15 minutes'],
    [{ kind: 'interval' }, 'Every 1 minute'], [{ kind: 'hourly', interval: 1, minute: 5 }, 'Every hour at :05'],
    [{ kind: 'hourly', interval: 6, minute: 30 }, 'Every 6 hours at :30'], [{ kind: 'daily', hour: 14, minute: 0 }, 'Every day at 2:00 PM'],
    [{ kind: 'weekly', hour: 0, minute: 15 }, 'Every Monday at 12:15 AM'],
    [{ kind: 'weekly', weekday: 'friday', hour: 9, minute: 30 }, 'Every Friday at 9:30 AM'], [null, ''],
  ];
  for (const [s, want] of previews) assert.equal(J.schedulePreview(s), want, JSON.stringify(s));
  const durations = [[null, '—'], [undefined, '—'], ['', '—'], [0, '0ms'], [950, '950ms'], [1500, '2s'], [2000, '2s'], [61400, '61s']];
  for (const [ms, want] of durations) assert.equal(J.formatDuration(ms), want, String(ms));
});

test('run labels, list cells and detail lines', () => {
  const labels = [
    [{ status: 'failed', result: { outcome: 'synced' } }, 'Failed'], [{ status: 'succeeded' }, 'Succeeded'],
    [{ status: 'succeeded', outcome: 'initialized' }, 'Succeeded — Initialized'],
    [{ status: 'succeeded', result: { outcome: 'synced' } }, 'Succeeded — Synchronized'],
    [{ status: 'succeeded', result: { outcome: 'unchanged' } }, 'Succeeded — No changes'],
    [{ status: 'queued' }, 'Queued'], [{ status: 'running' }, 'Running'],
  ];
  for (const [run, want] of labels) assert.equal(J.runStatusLabel(run), want, JSON.stringify(run));

  assert.equal(J.pipelineLine({ source: { name: 'Roads DB' } }), 'Roads DB → Destination');
  assert.equal(J.pipelineLine({ kind: 'sync', source: { type: 'merginmaps' }, source_resource: '{"direction":"bidirectional"}' }),
    'Sync · Mergin Maps ⇄ PostGIS');
  assert.equal(J.pipelineLine({ kind: 'sync', source: { type: 'qfieldcloud' } }), 'Sync · QFieldCloud → PostGIS');
  const cells = [
    [{ enabled: false, review: { schedule: 'Every day at 2:00 PM' } }, 'Manual · Every day at 2:00 PM'],
    [{ enabled: false }, 'Manual / No schedule'],
    [{ enabled: true, schedule: { timezone: 'Europe/Berlin' }, review: { schedule: 'Hourly', timezone: 'UTC' } }, 'Hourly · Europe/Berlin'],
    [{ enabled: true, review: { timezone: 'UTC' } }, 'UTC'],
  ];
  for (const [job, want] of cells) assert.equal(J.scheduleCell(job), want, JSON.stringify(job));
  assert.equal(J.lastRunCell({}), 'Never');
  assert.equal(J.editSummary({ source: { name: 'A' }, destination: { name: 'A' } }), 'A → A · A');

  const rows = Object.fromEntries(J.runDetailRows({
    status: 'succeeded', trigger: 'retry', duration_ms: 950,
    snapshot: { source_name: 'Roads DB', source_type: 'postgis', source_resource: '{"schema":"public","table":"roads"}',
      operations: [], output_format: 'GPKG', destination_name: 'Warehouse', destination_type: 'postgis',
      destination_target: { table: 'roads_copy' } },
    result: { filename: 'roads.gpkg', format: 'GPKG', delivery: { resource_url: 'javascript:alert(1)' } },
  }).map((r) => [r[0], r[1]]));
  assert.deepEqual(rows, {
    Source: 'Roads DB · postgis · public.roads', Transform: 'No transformations', 'Output Fields': 'All fields',
    Conversion: 'GPKG · Keep source CRS', Destination: 'Warehouse · postgis · public.roads_copy',
    Duration: '950ms', Trigger: 'Retry', Result: 'roads.gpkg · GPKG',
  });
  const geonode = J.runDetailRows({ snapshot: { destination_type: 'geonode' }, result: { delivery: { resource_url: 'https://gn.example/d/1' } } });
  assert.deepEqual(geonode.filter((r) => r[0] === 'GeoNode'), [['GeoNode', 'Open in GeoNode', 'https://gn.example/d/1']]);
  const evil = J.runDetailRows({ snapshot: { destination_type: 'geonode' }, result: { delivery: { resource_url: 'javascript:alert(1)' } } });
  assert.deepEqual(evil.filter((r) => r[0] === 'GeoNode'), []);
  const hub = [['hub', { dataset: 'roads', version: '3' }, 'roads · v3'], ['hub', { dataset: 'roads', version: 'latest' }, 'roads · Latest'],
    ['stac', { collection: 'c', item: 'i', asset: 'a' }, 'c · i · a'], ['featureserver', { layer_id: 0 }, 'layer 0']];
  for (const [type, r, want] of hub) assert.equal(J.resourceLine(type, r), want, type);
});

test('time zones: the browser zone first when missing, a stored zone appended', () => {
  const base = JW.TIMEZONES;
  assert.deepEqual(JW.timezoneChoices('', 'Europe/Paris'), base);
  assert.deepEqual(JW.timezoneChoices('', 'Africa/Nairobi'), ['Africa/Nairobi', ...base]);
  assert.deepEqual(JW.timezoneChoices('America/Lima', 'Africa/Nairobi'), ['Africa/Nairobi', ...base, 'America/Lima']);
  assert.deepEqual(JW.timezoneChoices('Africa/Nairobi', 'Africa/Nairobi'), ['Africa/Nairobi', ...base]);
  assert.equal(JW.selectedTimezone('Asia/Tokyo', 'Europe/Paris'), 'Asia/Tokyo');
  assert.equal(JW.selectedTimezone('', 'Europe/Paris'), 'Europe/Paris');
  assert.equal(JW.selectedTimezone('', ''), 'UTC');
  assert.deepEqual([JW.syncIntervalMinutes(''), JW.syncIntervalMinutes('7'), JW.syncIntervalMinutes(0), JW.syncIntervalMinutes(2.5)], [5, 7, 0, 0]);
});

test('drafted Jobs: answers fill the target, and only a complete draft can be created', () => {
  const draft = {
    job: { name: 'Roads', source_id: '', destination_id: 'd1', destination_target: { table: 'roads' }, source_resource: {} },
    proposed_source: { type: 'url', name: 'Roads', url: 'http://data.test/roads.geojson' },
    unresolved: [{ field: 'write_mode', label: 'Write mode', options: ['create', 'append', 'replace'] }, { field: 'source_key', label: 'Object key' }],
  };
  let a = J.applyDraftAnswers(draft, { write_mode: 'replace' });
  assert.deepEqual(a.unresolved.map((q) => q.field), ['source_key']);
  assert.equal(J.draftCanCreate(draft, a), false);
  a = J.applyDraftAnswers(draft, { write_mode: 'replace', source_key: ' gis/roads.geojson ' });
  assert.deepEqual(a.job.destination_target, { table: 'roads', write_mode: 'replace' });
  assert.deepEqual(a.job.source_resource, { key: 'gis/roads.geojson' });
  assert.equal(J.draftCanCreate(draft, a), true);
  assert.deepEqual(draft.job.destination_target, { table: 'roads' }, 'the draft itself is kept');

  const blocked = [
    { ...draft, problems: ['The CRS must be an EPSG code such as EPSG:4326.'] },
    { ...draft, proposed_source: null },
    { ...draft, job: { ...draft.job, destination_id: '' } },
    { ...draft, unresolved: [{ field: 'destination', label: 'Saved Destination' }] },
  ];
  for (const d of blocked) {
    assert.equal(J.draftCanCreate(d, J.applyDraftAnswers(d, { write_mode: 'replace', source_key: 'k', destination: 'd1' })), false);
  }
});

test('raster Jobs may not name two CRSs; error texts add tool output', () => {
  const ops = [{ type: 'reproject', target_crs: 'epsg:3857' }];
  assert.equal(J.rasterCRSProblem({ operations: ops, target_crs: 'EPSG: 3857' }, 'raster'), '');
  assert.match(J.rasterCRSProblem({ operations: ops, target_crs: 'EPSG:4326' }, 'raster'), /^Reproject is already configured/);
  assert.equal(J.rasterCRSProblem({ operations: ops, target_crs: 'EPSG:4326' }, 'vector'), '');

  const e = J.responseError(400, 'Bad Request', { error: { code: 'invalid_destination', message: 'Table exists.', details: { stdout: 'ERROR 1' } } });
  assert.deepEqual([e.message, e.code, e.status], ['Table exists.', 'invalid_destination', 400]);
  assert.equal(J.errorText(e), 'Table exists.\nERROR 1');
  assert.equal(J.responseError(502, 'Bad Gateway', { error: 'upstream down' }).message, 'upstream down');
  assert.equal(J.responseError(500, '', {}).message, 'Request failed');
  assert.equal(J.errorText({ message: 'x', details: { detail: 'x' } }), 'x');
  assert.equal(J.errorText({}, 'Runs could not be loaded.'), 'Runs could not be loaded.');
});
