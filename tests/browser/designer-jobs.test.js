// The canvas's saved-Job rules without a browser: the write body built from
// the nodes, the checks before saving, and the nodes rebuilt from a Job.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const R = require(path.join(__dirname, '..', '..', 'web', 'js', 'designer-jobs.js'));

// A convert workflow: saved PostGIS source and destination, every stage on.
function workflow(over = {}) {
  return {
    name: 'Roads copy', scheduleKind: 'manual', timezone: 'Europe/Paris', sync: false,
    source: { subtype: 'postgis', sourceId: 's1', fields: { schema: 'public', table: 'roads' } },
    destination: { subtype: 'postgis', destinationId: 'd1', fields: { table: 'roads_copy', write_mode: 'replace' } },
    stages: { transform: true, convert: true, python: false },
    transform: { sqlMode: false, sql: '', operations: [{ type: 'rename_column', from: 'name', to: 'label' }], keptFields: null },
    convert: { format: 'GPKG', crs: '' },
    ...over,
  };
}

test('the body a saved workflow posts', () => {
  const b = R.buildJobBody(workflow());
  assert.deepEqual(b, {
    name: 'Roads copy', description: '', enabled: false, kind: 'convert', source_id: 's1',
    source_resource: { schema: 'public', table: 'roads' }, transform_mode: 'manual', recipe_id: '',
    operations: [{ type: 'rename_column', from: 'name', to: 'label' }], sql: '', python_script: '', python_filename: '',
    output_fields: null, output_format: 'GPKG', target_crs: '', pipeline: { transform: true, convert: true, python: false },
    destination_id: 'd1', destination_target: { schema: 'public', table: 'roads_copy', write_mode: 'replace' },
    schedule: { kind: 'weekly', timezone: 'Europe/Paris', minute: 0, hour: 14, weekday: 'monday', interval: 0 },
    notifications: { email: { enabled: false, on_failure: true, on_success: false, address: '' },
      webhook: { enabled: false, on_failure: true, on_success: false, webhook_id: '' } },
  });
  const hourly = R.buildJobBody(workflow({ scheduleKind: 'hourly', timezone: '' }));
  assert.equal(hourly.enabled, true);
  assert.deepEqual(hourly.schedule, { kind: 'hourly', timezone: 'UTC', minute: 0, hour: 14, weekday: 'monday', interval: 1 });
});

test('stages that are absent or switched send nothing of theirs', () => {
  const ops = [{ type: 'rename_column', from: 'name', to: 'label' }];
  const cases = [
    { name: 'removed Transform node', over: { stages: { transform: false, convert: true, python: false },
      transform: { sqlMode: true, sql: 'SELECT 1', operations: ops, keptFields: ['label'] } },
      want: { transform_mode: 'manual', operations: [], sql: '', output_fields: null } },
    { name: 'SQL mode keeps only the query', over: { transform: { sqlMode: true, sql: 'SELECT name FROM source', operations: ops, keptFields: ['label'] } },
      want: { transform_mode: 'sql', operations: [], sql: 'SELECT name FROM source', output_fields: null } },
    { name: 'an empty query is the default one', over: { transform: { sqlMode: true, sql: '  ', operations: [] } },
      want: { transform_mode: 'sql', sql: 'SELECT *\nFROM source' } },
    { name: 'some fields kept', over: { transform: { operations: [], keptFields: ['label'], allFields: ['label', 'id'] } },
      want: { output_fields: ['label'] } },
    { name: 'every field kept is all fields', over: { transform: { operations: [], keptFields: ['label', 'id'], allFields: ['label', 'id'] } },
      want: { output_fields: null } },
    { name: 'no Convert node', over: { stages: { transform: true, convert: false, python: false }, convert: { format: 'GPKG', crs: 'EPSG:3857' } },
      want: { output_format: '', target_crs: '', pipeline: { transform: true, convert: false, python: false } } },
    { name: 'Python node with its default file name', over: { stages: { transform: false, convert: true, python: true },
      python: { script: 'print(1)', filename: ' ' } }, want: { python_script: 'print(1)', python_filename: 'script.py' } },
    { name: 'Python script without a Python node', over: { python: { script: 'print(1)', filename: 'a.py' } },
      want: { python_script: '', python_filename: '' } },
  ];
  for (const c of cases) {
    const b = R.buildJobBody(workflow(c.over));
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(b[k], v, c.name + ': ' + k);
  }
});

test('a raster target CRS equal to the Reproject step is sent empty', () => {
  const reproject = { type: 'reproject', target_crs: 'epsg:3857' };
  const cases = [
    ['same code, other case and a space', true, 'EPSG: 3857', ''],
    ['another code', true, 'EPSG:4326', 'EPSG:4326'],
    ['a vector dataset keeps it', false, 'EPSG:3857', 'EPSG:3857'],
  ];
  for (const [name, raster, crs, want] of cases) {
    const b = R.buildJobBody(workflow({ raster, convert: { format: 'GTiff', crs }, transform: { operations: [reproject] } }));
    assert.equal(b.target_crs, want, name);
  }
});

test('resource and target members by kind, with their defaults', () => {
  const resources = [
    ['featureserver', { layer_id: '3' }, { layer_id: 3 }],
    ['featureserver', {}, {}],
    ['hub', { dataset: 'roads' }, { folder: 0, dataset: 'roads', version: 'latest' }],
    ['geonode', { name: 'roads' }, { resource_id: 0, name: 'roads', alternate: '' }],
    ['snowflake', { database: 'DB', schema: 'S', table: 'T', password: 'x' }, { database: 'DB', schema: 'S', table: 'T' }],
    ['url', { url: 'https://example.com/a.geojson' }, {}],
  ];
  for (const [kind, fields, want] of resources) assert.deepEqual(R.sourceResource(kind, fields), want, 'source ' + kind);
  const targets = [
    ['postgis', { table: 't', password: 'secret' }, { schema: 'public', table: 't', write_mode: 'replace' }],
    ['sqlserver', { table: 't' }, { schema: 'dbo', table: 't', write_mode: 'replace' }],
    ['duckdb', { table: 't' }, { table: 't', write_mode: 'create' }],
    ['s3', { key: 'out/a.gpkg', secret_key: 'k' }, { key: 'out/a.gpkg', write_mode: 'overwrite' }],
    ['snowflake', { table: 't' }, { database: '', schema: '', table: 't', write_mode: 'replace', spatial_type: 'auto' }],
    ['gdrive', { filename: 'a.gpkg' }, { folder_id: 'root', folder_name: 'My Drive', folder_path: 'My Drive', filename: 'a.gpkg' }],
    ['hub', { folder: '4', dataset: 'd' }, { folder: 4, mode: 'create', dataset: 'd' }],
    ['geoserver', { workspace: 'w', store: 's', layer: 'l' },
      { workspace: 'w', store: 's', layer: 'l', collision_mode: 'fail', source_layer: '', publish_as: 'vector', store_mode: 'new' }],
    ['geonode', { title: 'T', keywords: ' roads, ,city ' },
      { title: 'T', resource_name: '', category_id: '', keywords: ['roads', 'city'], permission_mode: 'private', source_layer: '', abstract: '' }],
    ['webhook', { timeout_seconds: '', success_codes: '200, 204,x' },
      { format: 'multipart', field_name: 'file', timeout_seconds: 0, success_codes: [200, 204] }],
  ];
  for (const [kind, fields, want] of targets) assert.deepEqual(R.destinationTarget(kind, fields), want, 'target ' + kind);
});

test('a sync workflow overrides the convert members', () => {
  const b = R.buildJobBody(workflow({
    sync: true, scheduleKind: 'daily', stages: { transform: true, convert: true, python: true },
    source: { subtype: 'merginmaps', sourceId: 's9', fields: {} },
    destination: { subtype: 'postgis', destinationId: 'd1', fields: { schema: 'field', table: 'x' } },
    syncSettings: { project_id: 'p1', project_name: 'Survey', gpkg: 'survey.gpkg', direction: 'bidirectional', interval: '', enabled: false },
  }));
  assert.equal(b.kind, 'sync');
  assert.equal(b.enabled, false);
  assert.deepEqual(b.source_resource, { project_id: 'p1', project_name: 'Survey', project_path: '', gpkg: 'survey.gpkg', gpkg_path: '', direction: 'bidirectional' });
  assert.deepEqual([b.operations, b.output_fields, b.output_format, b.python_script], [[], null, '', '']);
  assert.deepEqual(b.pipeline, { transform: false, convert: false, python: false });
  assert.deepEqual(b.destination_target, { schema: 'field' });
  assert.deepEqual(b.schedule, { kind: 'interval', timezone: 'Europe/Paris', interval: 5, minute: 0 });
  const qfield = R.buildJobBody(workflow({ sync: true, source: { subtype: 'qfieldcloud', sourceId: 's9' },
    syncSettings: { direction: 'bidirectional', interval: '30' } }));
  assert.equal(qfield.source_resource.direction, 'pull');
  assert.equal(qfield.schedule.interval, 30);
  assert.equal(qfield.enabled, true);
});

test('checks before saving, in order', () => {
  const saved = { subtype: 'postgis', label: 'PostGIS', sourceId: 's1', fields: {} };
  const dest = { subtype: 'postgis', label: 'PostGIS', destinationId: 'd1', fields: {} };
  const base = { source: saved, destination: dest, has: { convert: true } };
  const cases = [
    ['no source', { source: null }, 'Add a Source first.', ''],
    ['upload', { source: { ...saved, subtype: 'upload', label: 'Upload' } },
      'Upload cannot be saved as a Job Source. Use a Saved URL, S3, FeatureServer, or Hub Source.', ''],
    ['no destination', { destination: null }, 'Add a Destination from Components.', ''],
    ['download', { destination: { ...dest, subtype: 'download', label: 'Download' } },
      'Download-only runs do not need a Job. Run this conversion instead.', ''],
    ['manual source', { source: { ...saved, sourceId: '' } },
      'This workflow uses a temporary PostGIS source. Save the source before creating a Job.', 'source'],
    ['hub source without a dataset', { source: { subtype: 'hub', label: 'Hub', sourceId: 'h', fields: { version: 'latest' } } },
      'Choose a Hub folder, dataset, and version.', ''],
    ['manual destination', { destination: { ...dest, subtype: 's3', label: 'S3', destinationId: '' } },
      'This workflow uses a temporary S3 destination. Save the destination before creating a Job.', 'destination'],
    ['GeoServer without a store', { destination: { subtype: 'geoserver', label: 'GeoServer', destinationId: 'g', fields: { workspace: 'w', layer: 'l' } } },
      'Choose a GeoServer workspace, store name, and layer name.', ''],
    ['Python without a script', { has: { python: true }, pythonReady: false }, 'Add a Python script.', ''],
    ['ready', {}, null, ''],
    ['sync from a PostGIS source', { sync: true }, 'Sync requires a QFieldCloud or Mergin Maps Source.', ''],
    ['project source with Convert', { source: { subtype: 'qfieldcloud', label: 'QFieldCloud', sourceId: 'q', project: 'p', gpkg: 'g' },
      has: { convert: true, sync: true } }, 'QFieldCloud and Mergin Maps cannot be used with Convert.', ''],
    ['project source without GeoPackage', { source: { subtype: 'merginmaps', label: 'Mergin Maps', sourceId: 'm', project: 'p' },
      has: { sync: true } }, 'Select a project and GeoPackage on the Mergin Maps Source.', ''],
    ['sync to S3', { source: { subtype: 'merginmaps', label: 'Mergin Maps', sourceId: 'm', project: 'p', gpkg: 'g' }, has: { sync: true },
      destination: { ...dest, subtype: 's3' } }, 'Sync Jobs can only deliver to PostGIS.', ''],
    ['sync every 1441 minutes', { source: { subtype: 'merginmaps', label: 'Mergin Maps', sourceId: 'm', project: 'p', gpkg: 'g' },
      has: { sync: true }, syncInterval: '1441' }, 'Set a Sync interval of at least 1 minute.', ''],
  ];
  for (const [name, over, message, fix] of cases) {
    const p = R.saveProblem({ ...base, ...over });
    assert.deepEqual(p && [p.message, p.fix], message === null ? null : [message, fix], name);
  }
});

test('the nodes of a saved Job', () => {
  const kinds = (job) => R.nodesFromJob(job).map((n) => n.kind + (n.subtype ? ':' + n.subtype : ''));
  const cases = [
    ['stages from pipeline', { source: { type: 's3' }, destination: { type: 'sftp' }, pipeline: { transform: true, convert: false, python: false },
      python_script: 'print(1)' }, ['source:s3', 'transform', 'destination:sftp']],
    ['stages guessed without pipeline', { python_script: 'x', output_fields: ['a'] }, ['source:url', 'python', 'transform', 'convert', 'destination:postgis']],
    ['a SQL Job has a Transform', { transform_mode: 'sql', pipeline: { convert: null } }, ['source:url', 'transform', 'convert', 'destination:postgis']],
    ['sync Job', { kind: 'sync', source: { type: 'qfieldcloud' }, destination: { type: 'postgis' } }, ['source:qfieldcloud', 'sync', 'destination:postgis']],
  ];
  for (const [name, job, want] of cases) assert.deepEqual(kinds(job), want, name);
  const [src, , dst] = R.nodesFromJob({ source_id: 's1', source_resource: '{"schema":"public","table":"roads"}', destination_id: 'd1',
    destination_target: { table: 'roads_copy' }, pipeline: { convert: true } });
  assert.deepEqual([src.sourceId, src.fields, dst.destinationId, dst.fields], ['s1', { schema: 'public', table: 'roads' }, 'd1', { table: 'roads_copy' }]);
});
