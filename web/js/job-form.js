// Job editor form: every setting of one saved Job, filled from the Job
// (hydrate) and collected back into its write body (collectBody). When a
// saved Job is open on the canvas, the canvas mounts the form's Source,
// Python, Transform, Output and Destination steps in its properties panel
// (stepPanel) and hands them back when another node is selected
// (releaseSteps). The form's operations join the Jobs pages' on
// MireloJobs; the rules shared with the canvas come from
// MireloDesignerJobs, which loads later and is only used at call time.
(function (root) {
  'use strict';

  var J = root.MireloJobs = root.MireloJobs || {};
  var DEFAULT_SQL = 'SELECT *\nFROM source';
  var PROJECT_KINDS = { qfieldcloud: true, merginmaps: true };
  var SOURCE_LABELS = {
    url: 'URL', http: 'HTTP/API', featureserver: 'FeatureServer', s3: 'S3', azureblob: 'Azure Blob Storage', gdrive: 'Google Drive',
    qfieldcloud: 'QFieldCloud', merginmaps: 'Mergin Maps', hub: 'Hub', postgis: 'PostGIS', sqlserver: 'SQL Server',
    mysql: 'MySQL / MariaDB', oracle: 'Oracle Spatial', bigquery: 'Google BigQuery', snowflake: 'Snowflake', geoserver: 'GeoServer',
    geonode: 'GeoNode', ogcfeatures: 'OGC Features', stac: 'STAC', ckan: 'CKAN'
  };
  var DEST_LABELS = {
    postgis: 'PostGIS', sqlserver: 'SQL Server', mysql: 'MySQL / MariaDB', oracle: 'Oracle Spatial', bigquery: 'Google BigQuery',
    snowflake: 'Snowflake', duckdb: 'DuckDB', s3: 'S3', azureblob: 'Azure Blob Storage', gdrive: 'Google Drive', sftp: 'SFTP', hub: 'Hub',
    geoserver: 'GeoServer', geonode: 'GeoNode', webhook: 'Webhook'
  };
  // Source step fields: [resource key, label].
  var SOURCE_FIELDS = {
    s3: [['key', 'Object key']], azureblob: [['container', 'Container'], ['blob', 'Blob path']],
    gdrive: [['file_id', 'File id'], ['file_name', 'File name'], ['file_path', 'File path']],
    featureserver: [['layer_id', 'Layer']], hub: [['folder', 'Folder'], ['dataset', 'Dataset'], ['version', 'Version']],
    postgis: [['schema', 'Schema'], ['table', 'Table']], sqlserver: [['schema', 'Schema'], ['table', 'Table']],
    oracle: [['schema', 'Schema'], ['table', 'Table']], mysql: [['table', 'Table']],
    bigquery: [['dataset', 'Dataset'], ['table', 'Table']], snowflake: [['database', 'Database'], ['schema', 'Schema'], ['table', 'Table']],
    geoserver: [['workspace', 'Workspace'], ['layer', 'Layer']], geonode: [['resource', 'Resource']],
    ogcfeatures: [['collection', 'Collection']], stac: [['collection', 'Collection'], ['item', 'Item'], ['asset', 'Asset']],
    ckan: [['package', 'Dataset'], ['resource', 'Resource']]
  };
  // Inspection keys and the refusal when one is missing.
  var INSPECT = {
    url: [[], ''], http: [[], ''], s3: [['key'], 'Enter an object key.'], azureblob: [['container', 'blob'], 'Enter a blob path.'],
    gdrive: [['file_id'], 'Choose a Google Drive file.'], featureserver: [['layer_id'], 'Select a layer to import.'],
    hub: [['dataset'], 'Choose a Hub dataset.'], postgis: [['schema', 'table'], 'Select a PostGIS table to import.'],
    sqlserver: [['schema', 'table'], 'Select a SQL Server table to import.'],
    oracle: [['schema', 'table'], 'Select an Oracle Spatial table to import.'], mysql: [['table'], 'Select a MySQL / MariaDB table to import.'],
    bigquery: [['dataset', 'table'], 'Select a BigQuery dataset and table to import.'],
    snowflake: [['database', 'schema', 'table'], 'Select a Snowflake database, schema, and table to import.'],
    geoserver: [['layer'], 'Select a GeoServer layer to import.'], geonode: [['resource'], 'Select a GeoNode resource to import.'],
    ogcfeatures: [['collection'], 'Select a collection to import.'], stac: [['collection', 'item', 'asset'], ''],
    ckan: [['package', 'resource'], '']
  };
  // What a saved source lists before a dataset is chosen: the levels
  // narrowing the discover call ([resource key, answer key, first entry,
  // preferred value, failure]), then the final list ([key, first entry,
  // failure]), the progress text and how an answer entry is shown.
  function geom(t) { return t.geometry_type || (t.has_geometry ? 'Geometry' : 'No geometry'); }
  function titled(c) { var id = String(c.id == null ? '' : c.id); return c.title && c.title !== id ? c.title + ' · ' + id : id; }
  function dbLevels(label, schemaDefault) {
    return { levels: [['schema', 'schemas', 'Choose schema', schemaDefault, 'The ' + label + ' database could not be listed.']],
      list: ['table', 'Choose table', 'The ' + label + ' tables could not be listed.'], busy: 'Connecting to ' + label + '…',
      entry: function (t) { return [t.name, t.name + ' · ' + geom(t)]; } };
  }
  var DISCOVER = {
    postgis: dbLevels('PostGIS', 'public'),
    sqlserver: dbLevels('SQL Server', 'dbo'),
    mysql: { levels: [], list: ['table', 'Choose table', 'The MySQL / MariaDB database could not be listed.'], busy: 'Connecting to MySQL / MariaDB…',
      entry: function (t) { return [t.name, t.name]; } },
    oracle: { levels: [['schema', 'schemas', 'Choose schema', '', 'The Oracle Spatial database could not be listed.']],
      list: ['table', 'Choose table', 'The Oracle Spatial tables could not be listed.'], busy: 'Connecting to Oracle Spatial…', empty: 'No accessible tables were found for this Oracle account.',
      entry: function (t) { return [t.name, [t.name, String(t.kind || '').toUpperCase() === 'VIEW' ? 'View' : 'Table', geom(t)].join(' · ')]; } },
    bigquery: { levels: [['dataset', 'datasets', 'Choose dataset', '', 'The BigQuery project could not be listed.']],
      list: ['table', 'Choose table', 'The BigQuery tables could not be listed.'], busy: 'Connecting to Google BigQuery…',
      entry: function (t) { return [t.name, t.name + ' · ' + (t.geometry_type || t.geography || t.has_geometry ? 'GEOGRAPHY' : 'No geometry')]; } },
    snowflake: { levels: [['database', 'databases', 'Choose database', '', 'The Snowflake account could not be listed.'],
      ['schema', 'schemas', 'Choose schema', '', 'The Snowflake schemas could not be listed.']],
      list: ['table', 'Choose table', 'The Snowflake tables could not be listed.'], busy: 'Connecting to Snowflake…', entry: function (t) { return [t.name, t.name]; } },
    featureserver: { levels: [], list: ['layer_id', 'Choose layer', 'The FeatureServer could not be listed.'], answer: 'layers', busy: 'Connecting to FeatureServer…',
      entry: function (l) {
        var off = l.query_enabled === false;
        return [String(l.id), [l.name || 'Layer ' + l.id, l.geometry_type, typeof l.feature_count === 'number' ? l.feature_count + ' features' : '', l.crs,
          off ? 'query not available' : ''].filter(Boolean).join(' · '), off];
      } },
    geoserver: { levels: [['workspace', 'workspaces', 'All workspaces', '', 'The GeoServer layers could not be listed.']], always: true,
      list: ['layer', 'Choose layer', 'The GeoServer layers could not be listed.'], answer: 'layers', busy: 'Connecting to GeoServer…',
      entry: function (l) { var q = l.qualified || (l.workspace ? l.workspace + ':' + l.name : l.name); return [q, (l.title ? l.title + ' · ' : '') + q]; } },
    geonode: { levels: [], list: ['resource', 'Choose resource', 'The GeoNode catalog could not be listed.'], answer: 'resources', busy: 'Connecting to GeoNode…',
      entry: function (r) {
        var v = r.id != null && r.id !== '' ? String(r.id) : r.name;
        return [v, [r.title || r.name || 'Resource ' + r.id, r.alternate].filter(Boolean).join(' · ')];
      } },
    ogcfeatures: { levels: [], list: ['collection', 'Choose collection', 'The OGC collections could not be listed.'], answer: 'collections', busy: 'Connecting to the OGC service…',
      entry: function (c) { return [String(c.id), titled(c)]; } },
    stac: { levels: [], list: ['collection', 'Choose collection', 'The STAC collections could not be listed.'], answer: 'collections', busy: 'Connecting to the STAC API…',
      entry: function (c) { return [String(c.id), titled(c)]; } }
  };
  // Lists of a kind: resource key -> first entry.
  function listKeys(kind) {
    var out = {};
    var d = DISCOVER[kind];
    if (d) { d.levels.forEach(function (l) { out[l[0]] = l[2]; }); out[d.list[0]] = d.list[1]; }
    if (kind === 'ckan') { out.package = 'Choose dataset'; out.resource = 'Choose resource'; }
    return out;
  }

  var WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
  var REPEAT = [['hourly', 'Hourly'], ['daily', 'Daily'], ['weekly', 'Weekly']];
  var WRITE = [['', 'Choose'], ['replace', 'Replace'], ['create', 'Create'], ['append', 'Append']];
  var EXISTING = [['', 'Choose'], ['overwrite', 'Overwrite'], ['create', 'Fail if exists']];
  // Destination step fields: [target key, label, choices or placeholder].
  var DEST_FIELDS = {
    postgis: [['schema', 'Schema', 'public'], ['table', 'Table'], ['write_mode', 'Write mode', WRITE]],
    sqlserver: [['schema', 'Schema', 'dbo'], ['table', 'Table'], ['write_mode', 'Write mode', WRITE]],
    mysql: [['table', 'Table'], ['write_mode', 'Write mode', WRITE]],
    oracle: [['schema', 'Schema'], ['table', 'Table'], ['write_mode', 'Write mode', WRITE]],
    bigquery: [['dataset', 'Dataset'], ['table', 'Table'], ['write_mode', 'Write mode', WRITE]],
    snowflake: [['database', 'Database'], ['schema', 'Schema'], ['table', 'Table'], ['write_mode', 'Write mode', WRITE],
      ['spatial_type', 'Spatial type', [['auto', 'Auto'], ['geography', 'GEOGRAPHY'], ['geometry', 'GEOMETRY']]]],
    duckdb: [['table', 'Table'], ['write_mode', 'Write mode', [['', 'Choose'], ['create', 'Create'], ['replace', 'Replace']]]],
    s3: [['key', 'Object key'], ['write_mode', 'Existing object', EXISTING]],
    azureblob: [['container', 'Container'], ['blob', 'Blob path'], ['write_mode', 'Existing blob', EXISTING]],
    gdrive: [['filename', 'Filename']],
    sftp: [['remote_path', 'Remote path'], ['write_mode', 'Existing file', EXISTING]],
    hub: [['folder', 'Folder'], ['mode', 'Mode', [['create', 'Create dataset'], ['new_version', 'New version']]], ['dataset', 'Dataset name']],
    geoserver: [['workspace', 'Workspace'], ['store', 'Store'], ['layer', 'Layer name'], ['source_layer', 'Layer to publish'],
      ['collision_mode', 'If layer exists', [['fail', 'Fail']]]],
    geonode: [['title', 'Title'], ['resource_name', 'Resource name'], ['category_id', 'Category'], ['keywords', 'Keywords'],
      ['permission_mode', 'Permissions', [['private', 'Private'], ['public_view', 'Public view']]], ['abstract', 'Abstract (optional)'],
      ['source_layer', 'Layer to publish']],
    webhook: [['format', 'Request format', [['multipart', 'Multipart file'], ['raw', 'Raw body']]], ['field_name', 'Multipart field name'],
      ['timeout_seconds', 'Timeout', '120'], ['success_codes', 'Expected success codes', 'Leave empty for any 2xx']]
  };

  var st = {
    id: '', stored: {}, kind: 'convert', sourceKind: '', destKind: '', ops: [], inspected: null, sources: [], destinations: [],
    recipes: [], hooks: [], projects: [], gpkgs: [], projectSeq: 0, pendingFields: null, inspectSeq: 0, sqlSeq: 0, built: false, loading: null
  };

  function core() { return root.MireloCore; }
  function $(id) { return root.document.getElementById(id); }
  function esc(v) { return core().escapeHtml(v); }
  function rules() { return root.MireloDesignerJobs; }
  function P() { return root.MireloPipeline; }
  function T() { return root.TransformOps; }
  function text(v) { return v == null ? '' : String(v).trim(); }
  function val(id) { var el = $(id); return el ? text(el.value) : ''; }
  function errText(e, fallback) {
    var msg = (e && e.message) || fallback;
    var d = e && e.details;
    var extra = d && (d.detail || d.stdout);
    return extra && extra !== msg ? msg + '\n' + extra : msg;
  }
  function parseObject(v) { return rules() ? rules().parseObject(v) : (v && typeof v === 'object' ? v : {}); }

  function options(list, selected) {
    return list.map(function (o) {
      return '<option value="' + esc(o[0]) + '"' + (String(o[0]) === String(selected) ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
    }).join('');
  }

  function input(id, label, value, placeholder) {
    return '<label for="' + id + '">' + esc(label) + '</label><input id="' + id + '" class="browser-default" value="' + esc(value == null ? '' : value) + '"' +
      (placeholder ? ' placeholder="' + esc(placeholder) + '"' : '') + '>';
  }

  function build() {
    if (st.built) return;
    st.built = true;
    var holder = root.document.createElement('div');
    holder.id = 'job-form';
    holder.className = 'job-form hide';
    holder.innerHTML =
      '<div class="job-form-step" data-step="source">' +
      '<label for="jf-source">Saved Source</label><select id="jf-source" class="browser-default"></select>' +
      '<p id="jf-source-summary" class="create-hint"></p><div id="jf-source-fields"></div>' +
      '<div id="jf-project-wrap" class="hide"><button type="button" id="jf-projects-list" class="btn-flat btn-small">List projects</button>' +
      '<label for="jf-project">Project</label><select id="jf-project" class="browser-default"></select>' +
      '<label for="jf-gpkg">GeoPackage</label><select id="jf-gpkg" class="browser-default"></select>' +
      '<div id="jf-direction-wrap" class="hide"><label for="jf-direction">Direction</label><select id="jf-direction" class="browser-default">' +
      '<option value="pull">Mergin Maps → PostGIS</option><option value="bidirectional">Mergin Maps ⇄ PostGIS</option></select>' +
      '<p class="create-hint">Two-way is an advanced option. QFieldCloud is always one-way into PostGIS.</p></div>' +
      '<p id="jf-project-status" class="create-hint"></p></div>' +
      '<button type="button" id="jf-inspect" class="btn btn-small">Inspect / Load Source</button>' +
      '<p id="jf-source-status" class="create-hint"></p><dl id="jf-source-facts" class="create-facts"></dl>' +
      '<p id="jf-source-error" class="app-error hide" role="alert"></p></div>' +
      '<div class="job-form-step" data-step="python"><h4>Python — Optional</h4>' +
      '<p class="create-hint">Runs in Mirelo’s existing Custom Python runtime before transform and convert.</p>' +
      '<label for="jf-python">Python script (sys.argv[1] = input path, sys.argv[2] = output path)</label>' +
      '<textarea id="jf-python" class="browser-default" rows="8"></textarea>' +
      '<button type="button" id="jf-python-run" class="btn-flat btn-small">Test / Preview</button>' +
      '<p id="jf-python-error" class="app-error hide" role="alert"></p></div>' +
      '<div class="job-form-step" data-step="transform"><h4>Transform</h4>' +
      [['recipe', 'Recipe'], ['manual', 'Basic'], ['sql', 'SQL']].map(function (m) {
        return '<label for="jf-mode-' + m[0] + '"><input type="radio" name="jf-mode" id="jf-mode-' + m[0] + '" value="' + m[0] + '"><span>' + m[1] + '</span></label> ';
      }).join('') +
      '<p id="jf-transform-hint" class="create-hint"></p>' +
      '<div id="jf-basic"><div id="jf-ops" class="job-form-ops"></div>' +
      '<button type="button" id="jf-op-add" class="btn-flat btn-small hide">Add transformation</button></div>' +
      '<div id="jf-op-dialog" class="transform-dialog hide" role="dialog" aria-modal="true" aria-labelledby="jf-op-title"><div class="transform-dialog-box">' +
      '<h4 id="jf-op-title">Add transformation</h4><div id="jf-op-form"></div><p id="jf-op-error" class="app-error hide" role="alert"></p>' +
      '<button type="button" id="jf-op-save" class="btn btn-small">Save</button> ' +
      '<button type="button" id="jf-op-cancel" class="btn-flat btn-small">Cancel</button></div></div>' +
      '<div id="jf-recipe-wrap"><label for="jf-recipe">Recipe</label><select id="jf-recipe" class="browser-default"></select><p id="jf-recipe-summary" class="create-hint"></p></div>' +
      '<div id="jf-sql-wrap"><p class="create-hint">DuckDB SQL against the inspected Source as source. The SELECT is the projection — Output Fields are not used.</p>' +
      '<label for="jf-sql">SQL query</label><textarea id="jf-sql" class="browser-default" rows="4"></textarea>' +
      '<button type="button" id="jf-sql-preview" class="btn-flat btn-small">Preview</button><p id="jf-sql-status" class="create-hint"></p></div>' +
      '<div id="jf-fields-wrap"><h4>Output Fields</h4><p class="create-hint">Attributes after transformations. Geometry is always kept. Unchecked fields are omitted from the final output.</p>' +
      '<p id="jf-fields-note" class="create-hint"></p><div id="jf-fields"></div></div></div>' +
      '<div class="job-form-step" data-step="output"><h4>Conversion</h4>' +
      '<p class="create-hint">Same output format and CRS choices as Mirelo convert. Keep source format uses the inspected dataset format. Keep source CRS skips reprojection.</p>' +
      '<label for="jf-format">Output format</label><select id="jf-format" class="browser-default"></select>' +
      '<div id="jf-format-other-wrap" class="hide"><label for="jf-format-search">Other formats</label><input id="jf-format-search" class="browser-default">' +
      '<select id="jf-format-other" class="browser-default" size="6"></select></div>' +
      '<label for="jf-crs">Output CRS</label><select id="jf-crs" class="browser-default"></select>' +
      '<input id="jf-crs-custom" class="browser-default hide" placeholder="EPSG:32618" aria-label="EPSG code"></div>' +
      '<div class="job-form-step" data-step="destination">' +
      '<label for="jf-destination">Saved Destination</label><select id="jf-destination" class="browser-default"></select>' +
      '<p id="jf-destination-summary" class="create-hint"></p><div id="jf-destination-fields"></div></div>' +
      '<div class="job-form-step" data-step="schedule"><h4>Schedule</h4>' +
      '<label for="jf-repeat">Repeat</label><select id="jf-repeat" class="browser-default"></select>' +
      '<div id="jf-weekday-wrap"><label for="jf-weekday">Weekday</label><select id="jf-weekday" class="browser-default">' +
      options(WEEKDAYS.map(function (d) { return [d.toLowerCase(), d]; }), 'monday') + '</select></div>' +
      '<div id="jf-hour-wrap"><label for="jf-hour">Hour (0–23)</label><input id="jf-hour" class="browser-default" type="number" min="0" max="23"></div>' +
      '<div id="jf-every-hours-wrap"><label for="jf-every-hours">Every N hours</label><input id="jf-every-hours" class="browser-default" type="number" min="1" max="24"></div>' +
      '<div id="jf-minute-wrap"><label for="jf-minute">Minute</label><input id="jf-minute" class="browser-default" type="number" min="0" max="59"></div>' +
      '<div id="jf-every-minutes-wrap"><label for="jf-every-minutes">Every N minutes</label><input id="jf-every-minutes" class="browser-default" type="number" min="1" max="1440">' +
      '<p class="create-hint">Each scheduled run performs one synchronization cycle and exits.</p></div>' +
      '<label for="jf-timezone">Timezone</label><select id="jf-timezone" class="browser-default"></select>' +
      '<p id="jf-schedule-preview" class="create-hint"></p>' +
      '<label for="jf-enabled"><input type="checkbox" id="jf-enabled"><span>Enable schedule</span></label>' +
      '<p class="create-hint">Disabled Jobs keep their definition and can still use Run Now. Scheduling is off until enabled.</p>' +
      '<h4>Notifications</h4><p class="create-hint">Tell someone when a Job run finishes. Notifications do not send the dataset.</p>' +
      ['email', 'webhook'].map(function (c) {
        return '<label for="jf-' + c + '-on"><input type="checkbox" id="jf-' + c + '-on"><span>' + (c === 'email' ? 'Email' : 'Webhook') + '</span></label>' +
          '<div id="jf-' + c + '-wrap"><label for="jf-' + c + '-failure"><input type="checkbox" id="jf-' + c + '-failure"><span>Notify on Failure</span></label> ' +
          '<label for="jf-' + c + '-success"><input type="checkbox" id="jf-' + c + '-success"><span>Success</span></label>' +
          (c === 'email' ? '<label for="jf-email-address">Email address</label><input id="jf-email-address" class="browser-default" type="email">' +
            '<p id="jf-smtp-hint" class="create-hint hide">This server has no SMTP configuration. Ask an administrator to set MIRELO_SMTP_HOST and MIRELO_SMTP_FROM.</p>'
            : '<label for="jf-webhook-id">Saved notification webhook</label><select id="jf-webhook-id" class="browser-default"></select>' +
              '<button type="button" id="jf-webhook-manage" class="btn-flat btn-small">Manage notification webhooks</button>') + '</div>';
      }).join('') + '</div>' +
      '<div class="job-form-step" data-step="review"><h4>Review</h4><dl id="jf-review" class="create-facts"></dl></div>';
    (root.document.getElementById('page-create') || root.document.body).appendChild(holder);
    bind();
  }

  function bind() {
    $('jf-source').addEventListener('change', function () { sourceChanged(); });
    $('jf-inspect').addEventListener('click', function () { inspect().catch(function () { /* shown */ }); });
    $('jf-python-run').addEventListener('click', function () { runPython().catch(function () { /* shown */ }); });
    ['recipe', 'manual', 'sql'].forEach(function (m) {
      $('jf-mode-' + m).addEventListener('change', function () { st.mode = m; renderTransform(); changed(); });
    });
    $('jf-recipe').addEventListener('change', function () { renderTransform(); changed(); });
    ['jf-repeat', 'jf-weekday', 'jf-hour', 'jf-every-hours', 'jf-minute', 'jf-every-minutes', 'jf-timezone', 'jf-enabled', 'jf-email-failure',
      'jf-email-success', 'jf-email-address', 'jf-webhook-failure', 'jf-webhook-success', 'jf-webhook-id'].forEach(function (id) {
      $(id).addEventListener('change', function () { renderSchedule(); changed(); });
    });
    ['email', 'webhook'].forEach(function (c) {
      $('jf-' + c + '-on').addEventListener('change', function () {
        if ($('jf-' + c + '-on').checked && !$('jf-' + c + '-failure').checked && !$('jf-' + c + '-success').checked) $('jf-' + c + '-failure').checked = true;
        renderSchedule();
        changed();
      });
    });
    $('jf-webhook-manage').addEventListener('click', function () {
      var A = root.MireloApp;
      if (A && typeof A.navigate === 'function') A.navigate('destinations');
    });
    $('jf-projects-list').addEventListener('click', function () { quiet(loadSyncProjects(val('jf-source'))); });
    $('jf-project').addEventListener('change', function () { quiet(inspectSyncProject(val('jf-source'))); syncChanged(); });
    $('jf-gpkg').addEventListener('change', function () { $('jf-project-status').textContent = ''; syncChanged(); });
    $('jf-direction').addEventListener('change', syncChanged);
    $('jf-op-add').addEventListener('click', function () { openOperation(-1); });
    $('jf-op-save').addEventListener('click', saveOperation);
    $('jf-op-cancel').addEventListener('click', closeOperation);
    $('jf-sql').addEventListener('input', changed);
    $('jf-sql-preview').addEventListener('click', function () { previewSQL().catch(function () { /* shown */ }); });
    $('jf-destination').addEventListener('change', function () { renderDestinationSummary(); changed(); });
    if (P()) P().bindCRS($('jf-crs'), $('jf-crs-custom'), changed);
    if (P()) {
      P().bindFormatSelect($('jf-format'), { kind: 'vector', otherWrap: $('jf-format-other-wrap'), otherSelect: $('jf-format-other'),
        otherSearch: $('jf-format-search'), onChange: changed });
    }
  }

  function changed() {
    var D = root.MireloDesigner;
    if (D && typeof D.refresh === 'function') D.refresh();
  }

  function showStepError(id, message) {
    var el = $(id);
    if (!el) return;
    el.textContent = message || '';
    el.classList.toggle('hide', !message);
  }

  function list(path, key) {
    return core().api('GET', path).then(function (ans) { return (ans && Array.isArray(ans[key])) ? ans[key] : []; }, function () { return []; });
  }

  function sourceRecord(id) { return st.sources.filter(function (s) { return String(s.id) === String(id); })[0] || null; }
  function destinationRecord(id) { return st.destinations.filter(function (d) { return String(d.id) === String(id); })[0] || null; }
  function chosenSourceKind() { var r = sourceRecord(val('jf-source')); return r ? r.type : st.sourceKind; }
  function chosenDestKind() { var r = destinationRecord(val('jf-destination')); return r ? r.type : st.destKind; }

  function fillSourceSelect() {
    var sync = st.kind === 'sync';
    var offered = st.sources.filter(function (s) { return sync ? !!PROJECT_KINDS[s.type] : !PROJECT_KINDS[s.type]; });
    var id = text(st.stored.source_id);
    if (id && !offered.some(function (s) { return String(s.id) === id; })) offered = [{ id: id, name: (st.job.source && st.job.source.name) || id }].concat(offered);
    $('jf-source').innerHTML = '<option value="">Choose Source</option>' + offered.map(function (s) {
      return '<option value="' + esc(s.id) + '">' + esc(s.name) + '</option>';
    }).join('');
    $('jf-source').value = id;
  }

  function fillDestinationSelect() {
    var kind = st.destKind;
    var offered = st.destinations.filter(function (d) { return st.kind === 'sync' ? d.type === 'postgis' : !kind || d.type === kind; });
    var id = text(st.stored.destination_id);
    if (id && !offered.some(function (d) { return String(d.id) === id; })) offered = [{ id: id, name: (st.job.destination && st.job.destination.name) || id }].concat(offered);
    $('jf-destination').innerHTML = '<option value="">Choose Destination</option>' + offered.map(function (d) {
      return '<option value="' + esc(d.id) + '">' + esc(d.name) + '</option>';
    }).join('');
    $('jf-destination').value = id;
  }

  function renderSourceFields() {
    var kind = chosenSourceKind();
    var res = parseObject(st.stored.source_resource);
    var same = val('jf-source') === text(st.stored.source_id);
    var rec = sourceRecord(val('jf-source'));
    var lists = listKeys(kind);
    $('jf-source-summary').textContent = rec ? [SOURCE_LABELS[rec.type] || rec.type, rec.configuration && rec.configuration.url].filter(Boolean).join(' · ') : '';
    $('jf-source-fields').innerHTML = (SOURCE_FIELDS[kind] || []).map(function (f) {
      var stored = f[0] === 'resource' && kind === 'geonode' ? (res.resource_id || res.name || res.alternate) : res[f[0]];
      if (kind === 'hub' && f[0] === 'version' && !stored) stored = 'latest';
      var v = same && stored != null ? String(stored) : '';
      var id = 'jf-res-' + f[0];
      if (!lists[f[0]]) return input(id, f[1], v);
      return '<label for="' + id + '">' + esc(f[1]) + '</label><select id="' + id + '" class="browser-default" data-key="' + f[0] + '">' +
        options([['', lists[f[0]]]].concat(v ? [[v, v]] : []), v) + '</select>';
    }).join('');
    renderProjectBlock();
    $('jf-source-fields').querySelectorAll('select[data-key]').forEach(function (sel) {
      sel.addEventListener('change', function () { listChanged(kind, sel.getAttribute('data-key')); });
    });
  }

  function clearInspection() {
    st.inspected = null;
    st.inspectSeq++;
    $('jf-source-facts').innerHTML = '';
    $('jf-source-status').textContent = '';
    showStepError('jf-source-error', '');
  }

  function sourceChanged() {
    clearInspection();
    renderSourceFields();
    renderTransform();
    changed();
    if (PROJECT_KINDS[chosenSourceKind()]) {
      clearSyncResource();
      if (val('jf-source')) quiet(loadSyncProjects(val('jf-source')));
      syncChanged();
      return;
    }
    loadSource();
  }

  // Fills one list with [value, label, disabled] entries after its empty
  // first entry. A chosen value the answer lacks stays as an extra option;
  // with nothing chosen the preferred value, else a lone entry, is taken.
  function fillList(key, items, prefer) {
    var sel = $('jf-res-' + key);
    if (!sel) return '';
    var keep = sel.value;
    var first = sel.options.length ? sel.options[0].textContent : '';
    var known = items.some(function (it) { return it[0] === keep; });
    var all = (keep && !known ? [[keep, keep]] : []).concat(items);
    sel.innerHTML = '<option value="">' + esc(first) + '</option>' + all.map(function (it) {
      return '<option value="' + esc(it[0]) + '"' + (it[2] ? ' disabled' : '') + '>' + esc(it[1]) + '</option>';
    }).join('');
    var usable = items.filter(function (it) { return !it[2]; });
    var pick = keep || (prefer && usable.some(function (it) { return it[0] === String(prefer); }) ? String(prefer) : (usable.length === 1 ? usable[0][0] : ''));
    sel.value = pick;
    return pick;
  }

  function emptyList(key) {
    var sel = $('jf-res-' + key);
    if (sel) { sel.innerHTML = sel.options.length ? '<option value="">' + esc(sel.options[0].textContent) + '</option>' : ''; sel.value = ''; }
  }

  // A choice in a list: a narrowing level lists the next one afresh; any
  // change drops the inspected dataset of the old choice.
  function listChanged(kind, key) {
    clearInspection();
    renderTransform();
    changed();
    var d = DISCOVER[kind];
    var seq = st.inspectSeq;
    if (kind === 'ckan' && key === 'package') { emptyList('resource'); quiet(discoverCKAN(seq)); return; }
    if (!d) return;
    var at = d.levels.map(function (l) { return l[0]; }).indexOf(key);
    if (at < 0) return;
    d.levels.slice(at + 1).forEach(function (l) { emptyList(l[0]); });
    emptyList(d.list[0]);
    quiet(discover(kind, at + 1, seq, false));
  }

  function quiet(p) { if (p && typeof p.catch === 'function') p.catch(function () { /* shown */ }); }

  function entries(list, fn) {
    return (Array.isArray(list) ? list : []).map(function (x) {
      return typeof x === 'string' ? [x, x] : fn(x);
    }).filter(function (it) { return it[0] !== '' && it[0] != null; });
  }

  function discoverCall(kind, body, busy, failure, seq) {
    $('jf-source-status').textContent = busy;
    showStepError('jf-source-error', '');
    return core().api('POST', '/api/v1/import/' + kind + '/discover', body).then(function (ans) {
      if (seq !== st.inspectSeq) throw { stale: true };
      $('jf-source-status').textContent = '';
      return ans || {};
    }, function (e) {
      if (seq === st.inspectSeq) {
        $('jf-source-status').textContent = '';
        showStepError('jf-source-error', errText(e, failure));
      }
      throw e;
    });
  }

  // Lists what the saved source holds from the given level down; once the
  // whole selection is known the dataset is inspected (auto).
  function discover(kind, depth, seq, auto) {
    var d = DISCOVER[kind];
    var id = val('jf-source');
    var body = { source_id: id };
    d.levels.slice(0, depth).forEach(function (l) { if (val('jf-res-' + l[0])) body[l[0]] = val('jf-res-' + l[0]); });
    var level = d.levels[depth];
    var lastLevel = level && !d.always;
    var failure = lastLevel ? level[4] : (depth === 0 ? (level ? level[4] : d.list[2]) : d.list[2]);
    return discoverCall(kind, body, d.busy, failure, seq).then(function (ans) {
      if (lastLevel) {
        var pick = fillList(level[0], entries(ans[level[1]], function (x) { return [x.name || x.id || '', x.name || x.id || '']; }), level[3]);
        if (kind === 'oracle' && !(ans[level[1]] || []).length) showStepError('jf-source-error', d.empty);
        return pick ? discover(kind, depth + 1, seq, auto) : null;
      }
      if (level) fillList(level[0], entries(ans[level[1]], function (x) { return [x.name || '', x.name || '']; }), '');
      var items = ans[d.answer || 'tables'] || [];
      var conf = (sourceRecord(id) || {}).configuration || {};
      var prefer = kind === 'featureserver' ? ans.selected_layer_id : (kind === 'ogcfeatures' || kind === 'stac' ? (conf.collection || ans.selected_id) : '');
      fillList(d.list[0], entries(items, d.entry), prefer == null ? '' : prefer);
      if (kind === 'oracle' && !items.length) showStepError('jf-source-error', d.empty);
      if (auto && !inspectBody(kind).error) return inspect();
      return null;
    });
  }

  function discoverCKAN(seq, auto) {
    var id = val('jf-source');
    var conf = (sourceRecord(id) || {}).configuration || {};
    var pkg = val('jf-res-package') || text(conf.package);
    var failed = function (e, m) {
      if (seq === st.inspectSeq) { $('jf-source-status').textContent = ''; showStepError('jf-source-error', errText(e, m)); }
      throw e;
    };
    var fresh = function (ans) { if (seq !== st.inspectSeq) throw { stale: true }; $('jf-source-status').textContent = ''; return ans || {}; };
    showStepError('jf-source-error', '');
    if (!pkg) {
      $('jf-source-status').textContent = 'Loading datasets…';
      return core().api('POST', '/api/v1/import/ckan/search', { source_id: id, q: '', limit: 20, start: 0 }).then(fresh, function (e) {
        return failed(e, 'CKAN datasets could not be listed.');
      }).then(function (ans) {
        if (!(ans.results || []).length) $('jf-source-status').textContent = 'No datasets found in this CKAN catalog.';
        var pick = fillList('package', entries(ans.results, function (r) { var v = r.name || r.id || ''; return [v, titled({ id: v, title: r.title })]; }), '');
        return pick ? discoverCKAN(seq, auto) : null;
      });
    }
    $('jf-source-status').textContent = 'Loading CKAN resources…';
    return core().api('POST', '/api/v1/import/ckan/package', { source_id: id, package: pkg }).then(fresh, function (e) {
      return failed(e, 'The CKAN dataset could not be loaded.');
    }).then(function (ans) {
      var p = ans.package || ans;
      fillList('package', [[pkg, titled({ id: pkg, title: p.title })]], pkg);
      fillList('resource', entries(ans.resources || p.resources, function (r) {
        return [String(r.id || ''), [r.name || r.id, r.format].filter(Boolean).join(' · ')];
      }), text(conf.resource));
      if (auto && !inspectBody('ckan').error) return inspect();
      return null;
    });
  }

  // A newly chosen saved source: list what it holds, or inspect it at once
  // when its kind needs no list and the selection is known.
  function loadSource() {
    if (st.kind === 'sync') return null;
    var kind = chosenSourceKind();
    var rec = sourceRecord(val('jf-source'));
    if (!rec) return null;
    var conf = rec.configuration || {};
    var seq = st.inspectSeq;
    var direct = kind === 'featureserver' && conf.layer_id != null && conf.layer_id !== '';
    var p = null;
    if (DISCOVER[kind] && !direct) p = discover(kind, 0, seq, true);
    else if (kind === 'ckan') p = discoverCKAN(seq, true);
    else if (INSPECT[kind] && !inspectBody(kind).error) p = inspect();
    quiet(p);
    return p;
  }

  // Project sources: the projects of a QFieldCloud or Mergin Maps source
  // and the GeoPackages of the chosen one.
  function syncChanged() {
    var D = root.MireloDesigner;
    if (D && typeof D.onSyncResourceChange === 'function') D.onSyncResourceChange();
    changed();
  }

  function projectValue(p) { return text(p.id) || text(p.path) || text(p.name); }

  function renderProjectBlock() {
    var kind = chosenSourceKind();
    $('jf-project-wrap').classList.toggle('hide', !PROJECT_KINDS[kind]);
    $('jf-direction-wrap').classList.toggle('hide', kind !== 'merginmaps');
  }

  function fillProjects(list, keep) {
    st.projects = list;
    $('jf-project').innerHTML = '<option value="">Choose project</option>' + list.map(function (p) {
      var label = p.namespace ? p.namespace + ' / ' + p.name : (p.name || p.path || p.id);
      return '<option value="' + esc(projectValue(p)) + '">' + esc(label) + '</option>';
    }).join('');
    $('jf-project').value = keep && list.some(function (p) { return projectValue(p) === keep; }) ? keep : '';
  }

  function fillGeoPackages(list, keep) {
    st.gpkgs = list;
    $('jf-gpkg').innerHTML = '<option value="">Choose a GeoPackage</option>' + list.map(function (g) {
      var v = text(g.path) || text(g.name);
      return '<option value="' + esc(v) + '">' + esc(g.name || g.path) + '</option>';
    }).join('');
    $('jf-gpkg').value = keep || '';
  }

  function projectSourceCheck(id) {
    var rec = sourceRecord(id);
    if (!id || (rec && !PROJECT_KINDS[rec.type]) || (!rec && !PROJECT_KINDS[st.sourceKind])) return 'Choose a QFieldCloud or Mergin Maps Source.';
    return '';
  }

  function loadSyncProjects(id) {
    build();
    var stop = projectSourceCheck(id);
    showStepError('jf-source-error', stop);
    if (stop) return Promise.reject({ message: stop });
    var seq = ++st.projectSeq;
    $('jf-project-status').textContent = 'Listing projects…';
    return core().api('POST', '/api/v1/sources/' + encodeURIComponent(id) + '/projects').then(function (ans) {
      if (seq !== st.projectSeq) return null;
      var list = (ans && Array.isArray(ans.projects)) ? ans.projects : [];
      fillProjects(list, val('jf-project'));
      $('jf-project-status').textContent = list.length ? list.length + (list.length === 1 ? ' project' : ' projects') : 'No projects';
      return list;
    }, function (e) {
      if (seq === st.projectSeq) { $('jf-project-status').textContent = ''; showStepError('jf-source-error', errText(e, 'Projects could not be listed.')); }
      throw e;
    });
  }

  function selectedProject() {
    var v = val('jf-project');
    return (st.projects || []).filter(function (p) { return projectValue(p) === v; })[0] || null;
  }

  function selectedGpkg() {
    var v = val('jf-gpkg');
    return (st.gpkgs || []).filter(function (g) { return (text(g.path) || text(g.name)) === v; })[0] || null;
  }

  function inspectSyncProject(id) {
    var p = selectedProject();
    fillGeoPackages([], '');
    showStepError('jf-source-error', '');
    if (!p) return Promise.resolve(null);
    var seq = ++st.projectSeq;
    $('jf-project-status').textContent = 'Inspecting project…';
    return core().api('POST', '/api/v1/sources/' + encodeURIComponent(id) + '/inspect-project',
      { project_id: text(p.id), project_name: text(p.name), project_path: text(p.path) }).then(function (ans) {
      if (seq !== st.projectSeq) return null;
      var list = (ans && Array.isArray(ans.geopackages)) ? ans.geopackages : [];
      $('jf-project-status').textContent = '';
      if (!list.length) { showStepError('jf-source-error', 'This project has no GeoPackage. A Sync Job requires one GeoPackage.'); return list; }
      fillGeoPackages(list, list.length === 1 ? (text(list[0].path) || text(list[0].name)) : '');
      $('jf-project-status').textContent = list.length === 1 ? 'GeoPackage selected' : 'Choose a GeoPackage';
      syncChanged();
      return list;
    }, function (e) {
      if (seq === st.projectSeq) { $('jf-project-status').textContent = ''; showStepError('jf-source-error', errText(e, 'The project could not be inspected.')); }
      throw e;
    });
  }

  // A stored project shown as it was saved, without asking the server.
  function restoreSyncResource(res) {
    build();
    res = parseObject(res);
    var value = text(res.project_id) || text(res.project_path) || text(res.project_name);
    fillProjects(value ? [{ id: text(res.project_id), name: text(res.project_name) || text(res.project_path) || text(res.project_id) || 'Selected project',
      path: text(res.project_path) }] : [], value);
    var g = text(res.gpkg_path) || text(res.gpkg);
    fillGeoPackages(g ? [{ name: text(res.gpkg) || g, path: text(res.gpkg_path) }] : [], g);
    $('jf-direction').value = res.direction === 'bidirectional' ? 'bidirectional' : 'pull';
    $('jf-project-status').textContent = '';
  }

  function clearSyncResource() {
    build();
    fillProjects([], '');
    fillGeoPackages([], '');
    $('jf-direction').value = 'pull';
    $('jf-project-status').textContent = '';
  }

  // The sync resource as the form holds it, over the stored one.
  function syncResource() {
    var res = parseObject(st.stored.source_resource);
    var same = val('jf-source') === text(st.stored.source_id);
    var p = selectedProject();
    var g = selectedGpkg();
    var listed = val('jf-project');
    var pick = function (a, b) { return a !== '' ? a : (same ? text(b) : ''); };
    var out = {
      project_id: p ? pick(text(p.id), res.project_id) : pick(listed, res.project_id),
      project_name: p ? pick(text(p.name), res.project_name) : (same ? text(res.project_name) : ''),
      project_path: p ? (text(p.path) || text(p.name)) : (same ? text(res.project_path || res.project_name) : ''),
      gpkg: g ? text(g.name) : (same ? text(res.gpkg) : ''),
      gpkg_path: g ? (text(g.path) || text(g.name)) : (val('jf-gpkg') || (same ? text(res.gpkg_path || res.gpkg) : ''))
    };
    out.direction = chosenSourceKind() === 'merginmaps' && val('jf-direction') === 'bidirectional' ? 'bidirectional' : 'pull';
    return out;
  }

  // The resource of the chosen source as the form holds it: the form's
  // value, else the stored one while the source is the Job's own.
  function formResource(kind) {
    var res = parseObject(st.stored.source_resource);
    var same = val('jf-source') === text(st.stored.source_id);
    var get = function (k) { var v = val('jf-res-' + k); return v !== '' ? v : (same && res[k] != null ? String(res[k]) : ''); };
    var rec = sourceRecord(val('jf-source'));
    var conf = (rec && rec.configuration) || {};
    var out = {};
    switch (kind) {
      case 'url': case 'http': return out;
      case 'featureserver': { var l = get('layer_id'); if (l !== '' && isFinite(Number(l))) out.layer_id = Number(l); return out; }
      case 'hub': return { folder: Number(get('folder')) || 0, dataset: get('dataset'), version: get('version') || 'latest' };
      case 'postgis': return { schema: get('schema') || 'public', table: get('table') };
      case 'sqlserver': return { schema: get('schema') || 'dbo', table: get('table') };
      case 'azureblob': return { container: get('container') || text(conf.container), blob: get('blob') || (same ? text(res.key) : '') };
      case 'ogcfeatures': return { collection: get('collection') || text(conf.collection) };
      case 'stac': return { collection: get('collection') || text(conf.collection), item: get('item'), asset: get('asset') };
      case 'ckan': return { package: get('package') || text(conf.package), resource: get('resource') || text(conf.resource) };
      case 'geonode': {
        var choice = val('jf-res-resource') || (same ? text(res.resource_id || res.name) : '');
        if (/^\d+$/.test(choice)) out.resource_id = Number(choice); else if (choice) out.name = choice;
        return out;
      }
      default:
        ((rules() && rules().SOURCE_KEYS[kind]) || []).forEach(function (k) { out[k] = get(k); });
        return out;
    }
  }

  // The inspect call's body for the form's selection, or the refusal.
  function inspectBody(kind) {
    var rule = INSPECT[kind];
    if (!rule) return { error: 'This source type cannot be inspected.' };
    var body = Object.assign({ source_id: val('jf-source') }, formResource(kind));
    if (kind === 'featureserver' && body.layer_id == null) {
      var conf = (sourceRecord(body.source_id) || {}).configuration || {};
      if (conf.layer_id != null && conf.layer_id !== '' && isFinite(Number(conf.layer_id))) body.layer_id = Number(conf.layer_id);
    }
    if (kind === 'geoserver' && !body.workspace && String(body.layer).indexOf(':') > 0) {
      var at = body.layer.indexOf(':');
      body.workspace = body.layer.slice(0, at);
      body.layer = body.layer.slice(at + 1);
    }
    var missing = rule[0].filter(function (k) { return kind === 'geonode' ? !(body.resource_id || body.name) : text(body[k]) === '' && body[k] !== 0; })[0];
    if (missing) {
      return { error: rule[1] || { collection: 'Select a collection.', item: 'Enter an item ID.', asset: 'Enter an asset key.', package: 'Select a dataset.',
        resource: 'Select a resource.' }[missing] };
    }
    return { body: body };
  }

  function inspect() {
    var id = val('jf-source');
    showStepError('jf-source-error', '');
    if (!id) { showStepError('jf-source-error', 'Choose a Saved Source.'); return Promise.reject({ message: 'Choose a Saved Source.' }); }
    var kind = chosenSourceKind();
    if (PROJECT_KINDS[kind] || st.kind === 'sync') return Promise.resolve(null);
    var built = inspectBody(kind);
    if (built.error) { showStepError('jf-source-error', built.error); return Promise.reject({ message: built.error }); }
    var body = built.body;
    var seq = ++st.inspectSeq;
    $('jf-source-status').textContent = 'Inspecting dataset…';
    $('jf-inspect').disabled = true;
    return core().api('POST', '/api/v1/import/' + kind, body).then(function (job) {
      if (seq !== st.inspectSeq) return null;
      if (job && job.error) throw job.error;
      st.inspected = job;
      $('jf-source-status').textContent = 'Source loaded';
      var fields = P() ? P().attributeFields(job).map(function (f) { return f.name; }) : [];
      var l0 = (job.layers || [])[0] || {};
      $('jf-source-facts').innerHTML = [['File', job.filename], ['Format', job.format || job.driver], ['Type', job.dataset_type],
        ['CRS', job.crs || l0.crs || l0.epsg], ['Fields', fields.join(', ')]].map(function (r) {
        return '<dt>' + esc(r[0]) + '</dt><dd>' + esc(r[1] == null ? '' : r[1]) + '</dd>';
      }).join('');
      fillFormats(currentFormat());
      renderTransform();
      return job;
    }).catch(function (e) {
      if (seq !== st.inspectSeq) return null;
      st.inspected = null;
      $('jf-source-status').textContent = '';
      showStepError('jf-source-error', errText(e, 'The source could not be inspected.'));
      throw e;
    }).then(function (v) { if (seq === st.inspectSeq) $('jf-inspect').disabled = false; return v; });
  }

  function isRaster() { return !!(st.inspected && st.inspected.dataset_type === 'raster'); }

  // The inspected dataset as the transformation editor reads it.
  function schema() {
    if (!st.inspected || !P()) return null;
    var job = st.inspected;
    if (isRaster()) {
      return { fields: [], is_raster: true, has_geometry: true, crs: job.crs || job.epsg || '', dataset_type: 'raster',
        pixel_size: job.pixel_size, width: job.width, height: job.height };
    }
    var geo = P().geometryFromJob(job);
    return { fields: P().attributeFields(job), geometry_type: geo.geometryType, has_geometry: geo.hasGeometry, crs: geo.crs,
      is_raster: false, dataset_type: job.dataset_type || 'vector' };
  }

  // The types the dialog offers: a raster plan holds each step once.
  function addableTypes(editing) {
    if (!T()) return [];
    if (!isRaster()) return T().VECTOR_TYPES.slice();
    return T().RASTER_TYPES.filter(function (t) {
      return (editing && editing.type === t) || !st.ops.some(function (o) { return o.type === t; });
    });
  }

  function openOperation(index) {
    var sc = schema();
    if (!sc || !T()) return;
    var op = index >= 0 ? Object.assign({}, st.ops[index]) : {};
    st.editIndex = index;
    $('jf-op-title').textContent = index >= 0 ? 'Edit transformation' : 'Add transformation';
    $('jf-op-form').innerHTML = T().buildEditForm(op, addableTypes(index >= 0 ? op : null), sc, 'jf-op');
    T().bindEditForm($('jf-op-form'), sc, 'jf-op');
    showStepError('jf-op-error', '');
    $('jf-op-dialog').classList.remove('hide');
    T().onModalOpened('jf-op');
  }

  function closeOperation() {
    $('jf-op-dialog').classList.add('hide');
    if (T()) T().onModalClosed('jf-op');
  }

  function saveOperation() {
    var editing = st.editIndex >= 0 ? st.ops[st.editIndex] : null;
    var op = T().readEditForm(editing, 'jf-op');
    if (!op.type) { showStepError('jf-op-error', 'Choose a transformation.'); return; }
    if (addableTypes(editing).indexOf(op.type) < 0) { showStepError('jf-op-error', 'That transformation is not available.'); return; }
    if (editing) st.ops[st.editIndex] = op; else st.ops.push(op);
    if (isRaster()) st.ops = T().orderRasterOperations(st.ops);
    closeOperation();
    renderTransform();
    changed();
  }

  function resultingFields() {
    var sc = schema();
    if (!sc || sc.is_raster) return [];
    var ops = st.mode === 'recipe' ? recipeOps() : st.ops;
    if (T() && typeof T().simulateSchema === 'function') return T().simulateSchema(sc, ops).columns.map(function (c) { return c.name; });
    return sc.fields.map(function (f) { return f.name; });
  }

  function recipeOps() {
    var r = st.recipes.filter(function (x) { return String(x.id) === val('jf-recipe'); })[0];
    return (r && Array.isArray(r.operations)) ? r.operations : [];
  }

  function renderTransform() {
    if (!st.built) return;
    var raster = isRaster();
    if (raster && st.mode !== 'manual') st.mode = 'manual';
    ['recipe', 'manual', 'sql'].forEach(function (m) {
      $('jf-mode-' + m).checked = st.mode === m;
      $('jf-mode-' + m).disabled = raster && m !== 'manual';
    });
    $('jf-transform-hint').textContent = raster ? 'Clip / Crop, Reproject, and Resample in that order. Applied before Convert.'
      : (!st.inspected ? 'Inspect the Saved Source first so TransformOps can use the dataset schema.' : '');
    $('jf-basic').classList.toggle('hide', st.mode !== 'manual');
    $('jf-recipe-wrap').classList.toggle('hide', st.mode !== 'recipe');
    $('jf-sql-wrap').classList.toggle('hide', st.mode !== 'sql');
    if (T()) {
      T().renderOperationsList($('jf-ops'), st.ops, {
        fixedOrder: raster,
        edit: function (i) { openOperation(i); },
        remove: function (i) { st.ops.splice(i, 1); renderTransform(); changed(); },
        move: function (from, to) {
          if (to < 0 || to >= st.ops.length) return;
          var moved = st.ops.splice(from, 1)[0];
          st.ops.splice(to, 0, moved);
          renderTransform();
          changed();
        }
      });
    }
    $('jf-op-add').classList.toggle('hide', !(st.mode === 'manual' && schema() && addableTypes(null).length));
    var r = st.recipes.filter(function (x) { return String(x.id) === val('jf-recipe'); })[0];
    $('jf-recipe-summary').textContent = r ? ((T() ? T().summaryLines(r.operations || []) : []).join(' · ') || r.name) : '';
    renderFields();
  }

  function renderFields() {
    var wrap = $('jf-fields-wrap');
    wrap.classList.toggle('hide', st.mode === 'sql');
    var names = resultingFields();
    var note = isRaster() ? 'Output Fields apply to vector datasets.'
      : !st.inspected ? 'Inspect the Saved Source first so Output Fields can use the resulting schema.' : '';
    $('jf-fields-note').textContent = note;
    var keep = st.pendingFields ? st.pendingFields.map(function (n) { return String(n).toLowerCase(); }) : null;
    $('jf-fields').innerHTML = names.map(function (n, i) {
      var on = !keep || keep.indexOf(n.toLowerCase()) >= 0;
      return '<label for="jf-field-' + i + '"><input type="checkbox" class="jf-field" id="jf-field-' + i + '" value="' + esc(n) + '"' + (on ? ' checked' : '') +
        (st.mode === 'recipe' ? ' disabled' : '') + '><span>' + esc(n) + '</span></label>';
    }).join('');
    if (names.length) st.pendingFields = null;
  }

  // The kept output field names: null when every field is kept.
  function keptFields() {
    var boxes = Array.prototype.slice.call(root.document.querySelectorAll('#jf-fields .jf-field'));
    if (!boxes.length) return undefined;
    var on = boxes.filter(function (b) { return b.checked; }).map(function (b) { return b.value; });
    return on.length === boxes.length ? null : on;
  }

  function currentFormat() { return P() && $('jf-format') ? P().resolvedFormat($('jf-format'), $('jf-format-other')) : ''; }

  function fillFormats(wanted) {
    if (!P()) return;
    var fill = function () {
      P().fillFormatSelect($('jf-format'), { kind: isRaster() ? 'raster' : 'vector', wanted: wanted, keepSource: true,
        otherWrap: $('jf-format-other-wrap'), otherSelect: $('jf-format-other'), otherSearch: $('jf-format-search') });
    };
    fill();
    if (P().loadFormatCatalog) P().loadFormatCatalog().then(fill);
  }

  function renderDestinationSummary() {
    var kind = chosenDestKind();
    $('jf-destination-summary').textContent = DEST_LABELS[kind] || '';
  }

  function renderDestinationFields() {
    var kind = st.destKind;
    var tgt = parseObject(st.stored.destination_target);
    var sync = st.kind === 'sync';
    var fields = DEST_FIELDS[kind] || [];
    if (sync) fields = fields.filter(function (f) { return f[0] === 'schema'; });
    var defaults = { write_mode: { postgis: 'replace', sqlserver: 'replace', mysql: 'replace', oracle: 'replace', bigquery: 'replace', snowflake: 'replace',
      duckdb: 'create', s3: 'overwrite', azureblob: 'overwrite', sftp: 'overwrite' }[kind], spatial_type: 'auto', mode: 'create', collision_mode: 'fail',
      permission_mode: 'private', format: 'multipart', field_name: 'file' };
    $('jf-destination-fields').innerHTML = (sync ? '<p class="create-hint">Sync Jobs write a GeoPackage dataset into this schema. A table name and write mode are not used.</p>' : '') +
      fields.map(function (f) {
        var id = 'jf-dst-' + f[0];
        var v = tgt[f[0]];
        if (Array.isArray(v)) v = v.join(', ');
        if (v == null || v === '') v = defaults[f[0]] || '';
        if (Array.isArray(f[2])) {
          return '<label for="' + id + '">' + esc(f[1]) + '</label><select id="' + id + '" class="browser-default">' + options(f[2], v) + '</select>';
        }
        return input(id, f[1], v, f[2]);
      }).join('');
    renderDestinationSummary();
  }

  function hydrate(job) {
    build();
    job = job || {};
    st.job = job;
    st.id = text(job.id);
    st.stored = JSON.parse(JSON.stringify(job));
    st.kind = job.kind === 'sync' ? 'sync' : 'convert';
    st.sourceKind = (job.source && job.source.type) || '';
    st.destKind = (job.destination && job.destination.type) || '';
    st.ops = Array.isArray(job.operations) ? JSON.parse(JSON.stringify(job.operations)) : [];
    // A raster plan (only clip, reproject and resample) keeps its fixed order.
    var rasterPlan = st.ops.length && st.ops.every(function (o) { return ['clip', 'reproject', 'resample'].indexOf(o && o.type) >= 0; });
    if (rasterPlan && T() && T().orderRasterOperations) st.ops = T().orderRasterOperations(st.ops);
    st.inspected = null;
    st.inspectSeq++;
    st.mode = job.transform_mode === 'sql' || job.transform_mode === 'recipe' ? job.transform_mode : 'manual';
    st.pendingFields = Array.isArray(job.output_fields) ? job.output_fields.slice() : null;
    $('jf-sql').value = text(job.sql) ? String(job.sql) : DEFAULT_SQL;
    $('jf-python').value = String(job.python_script || '');
    st.pythonFilename = text(job.python_filename) || 'script.py';
    $('jf-source-facts').innerHTML = '';
    $('jf-source-status').textContent = '';
    showStepError('jf-source-error', '');
    fillFormats(text(job.output_format));
    if (P()) P().fillCRSSelect($('jf-crs'), text(job.target_crs), { customInput: $('jf-crs-custom') });
    var A = root.MireloApp || {};
    if (job.transform_mode === 'sql' && typeof A.setSQL === 'function') {
      A.setSQL(job.sql);
      if (typeof A.setAuthoringMode === 'function') A.setAuthoringMode('sql', { force: true });
    }
    fillSourceSelect();
    fillDestinationSelect();
    renderSourceFields();
    renderDestinationFields();
    renderTransform();
    fillSchedule(job);
    var storedProject = parseObject(job.source_resource);
    if (st.kind === 'sync' && (storedProject.project_id || storedProject.project_path || storedProject.project_name)) restoreSyncResource(storedProject);
    else clearSyncResource();
    var seq = st.inspectSeq;
    st.loading = Promise.all([list('/api/v1/sources', 'sources'), list('/api/v1/destinations', 'destinations'), list('/api/v1/recipes', 'recipes'),
      list('/api/v1/notification-webhooks', 'notification_webhooks')])
      .then(function (r) {
        if (seq !== st.inspectSeq) return;
        st.sources = r[0]; st.destinations = r[1]; st.recipes = r[2]; st.hooks = r[3];
        fillHooks();
        var before = val('jf-source');
        fillSourceSelect();
        fillDestinationSelect();
        $('jf-recipe').innerHTML = '<option value="">Choose Recipe</option>' + st.recipes.map(function (x) {
          return '<option value="' + esc(x.id) + '">' + esc(x.name) + '</option>';
        }).join('');
        $('jf-recipe').value = text(job.recipe_id);
        if (before !== val('jf-source') || !before) renderSourceFields();
        renderDestinationSummary();
        renderTransform();
        renderReview();
        loadSource();
      });
    return st.loading;
  }

  function stagesPresent() {
    var D = root.MireloDesigner;
    if (D && typeof D.isJobMode === 'function' && D.isJobMode() && D.editingJob && D.editingJob() && String(D.editingJob().id || '') === st.id) {
      return D.pipelineStages();
    }
    return null;
  }

  function W() { return root.MireloJobWrite; }
  function storedSchedule() { var s = W() ? W().parseMaybe(st.stored.schedule) : st.stored.schedule; return s && typeof s === 'object' ? s : {}; }

  // A whole number typed in a field: empty counts as 0, anything else that
  // is not a number gives the fallback.
  function numberField(id, fallback) {
    var v = val(id);
    if (v === '') return 0;
    var n = Number(v);
    return isFinite(n) && Math.floor(n) === n ? n : fallback;
  }

  // Schedule step from the Job: sync Jobs repeat every N minutes, others
  // keep their kind (an interval falls back to weekly).
  function fillSchedule(job) {
    var s = storedSchedule();
    var sync = st.kind === 'sync';
    var kind = sync ? 'interval' : (s.kind && s.kind !== 'interval' ? s.kind : 'weekly');
    $('jf-repeat').innerHTML = options(sync ? [['interval', 'Every N minutes']] : REPEAT, kind);
    $('jf-repeat').value = kind;
    $('jf-weekday').value = String(s.weekday || 'monday').toLowerCase();
    $('jf-hour').value = s.hour == null ? 14 : s.hour;
    $('jf-minute').value = s.minute == null ? 0 : s.minute;
    $('jf-every-hours').value = s.kind === 'hourly' && Number(s.interval) > 0 ? s.interval : 1;
    $('jf-every-minutes').value = sync && Number(s.interval) > 0 ? s.interval : 5;
    var zones = W() ? W().timezoneChoices(s.timezone) : ['UTC'];
    $('jf-timezone').innerHTML = options(zones.map(function (z) { return [z, z]; }), '');
    $('jf-timezone').value = W() ? W().selectedTimezone(s.timezone) : (s.timezone || 'UTC');
    $('jf-enabled').checked = st.id ? !!job.enabled : true;
    var n = job.notifications && typeof job.notifications === 'object' ? job.notifications : {};
    ['email', 'webhook'].forEach(function (c) {
      var ch = n[c] || {};
      $('jf-' + c + '-on').checked = !!ch.enabled;
      $('jf-' + c + '-failure').checked = !ch.enabled || ch.on_failure === true;
      $('jf-' + c + '-success').checked = ch.on_success === true;
    });
    $('jf-email-address').value = (n.email && n.email.address) || '';
    fillHooks(text(n.webhook && n.webhook.webhook_id));
    renderSchedule();
  }

  function fillHooks(keep) {
    var id = keep != null ? keep : val('jf-webhook-id');
    var hooks = st.hooks.slice();
    if (id && !hooks.some(function (h) { return String(h.id) === id; })) hooks.unshift({ id: id, name: id });
    $('jf-webhook-id').innerHTML = '<option value="">Select saved notification webhook</option>' + hooks.map(function (h) {
      return '<option value="' + esc(h.id) + '">' + esc(h.name || h.url || h.id) + '</option>';
    }).join('');
    $('jf-webhook-id').value = id;
  }

  function renderSchedule() {
    if (!st.built) return;
    var kind = val('jf-repeat');
    var show = function (id, on) { $(id).classList.toggle('hide', !on); };
    show('jf-weekday-wrap', kind === 'weekly');
    show('jf-hour-wrap', kind === 'daily' || kind === 'weekly');
    show('jf-every-hours-wrap', kind === 'hourly');
    show('jf-minute-wrap', kind === 'hourly' || kind === 'daily' || kind === 'weekly');
    show('jf-every-minutes-wrap', kind === 'interval');
    ['email', 'webhook'].forEach(function (c) { show('jf-' + c + '-wrap', $('jf-' + c + '-on').checked); });
    var A = root.MireloApp;
    var smtp = A && typeof A.smtpConfigured === 'function' ? A.smtpConfigured() : true;
    show('jf-smtp-hint', $('jf-email-on').checked && !smtp);
    var J2 = root.MireloJobs;
    $('jf-schedule-preview').textContent = J2 && typeof J2.schedulePreview === 'function' ? J2.schedulePreview(schedule()) : '';
    renderReview();
  }

  // The schedule as the form holds it, over the stored one.
  function schedule() {
    var s = storedSchedule();
    var kind = val('jf-repeat') || s.kind || 'weekly';
    var zone = val('jf-timezone') || s.timezone || 'UTC';
    var out = W() ? W().buildSchedule(kind, zone, s) : { kind: kind, timezone: zone };
    out.timezone = zone;
    out.minute = numberField('jf-minute', Number(s.minute) || 0);
    if (kind === 'hourly') out.interval = Number(val('jf-every-hours')) || 1;
    else if (kind === 'interval') out.interval = Number(val('jf-every-minutes')) || Number(s.interval) || 5;
    else out.hour = numberField('jf-hour', s.hour == null ? 14 : Number(s.hour) || 0);
    if (kind === 'weekly') out.weekday = val('jf-weekday') || s.weekday || 'monday';
    return out;
  }

  function notifications() {
    var out = {};
    ['email', 'webhook'].forEach(function (c) {
      out[c] = { enabled: $('jf-' + c + '-on').checked, on_failure: $('jf-' + c + '-failure').checked, on_success: $('jf-' + c + '-success').checked };
    });
    out.email.address = val('jf-email-address');
    out.webhook.webhook_id = val('jf-webhook-id');
    return out;
  }

  function destinationTargetFromForm(kind) {
    var same = val('jf-destination') === text(st.stored.destination_id);
    var tgt = same ? parseObject(st.stored.destination_target) : {};
    var f = {};
    (DEST_FIELDS[kind] || []).forEach(function (d) {
      var v = val('jf-dst-' + d[0]);
      f[d[0]] = v !== '' ? v : (tgt[d[0]] != null ? tgt[d[0]] : '');
    });
    var out = rules() ? rules().destinationTarget(kind, f) : f;
    ['schema', 'dataset', 'database'].forEach(function (k) { if (k in out && out[k] === '') delete out[k]; });
    return out;
  }

  function collectBody() {
    build();
    var stored = st.stored;
    var name = text(stored.name);
    var sourceId = val('jf-source') || text(stored.source_id);
    var destId = val('jf-destination') || text(stored.destination_id);
    if (st.kind === 'sync') {
      var res = parseObject(stored.source_resource);
      var s = storedSchedule();
      return {
        name: name, description: stored.description || '', enabled: $('jf-enabled').checked, kind: 'sync', source_id: sourceId,
        source_resource: syncResource(),
        transform_mode: 'manual', operations: [], output_fields: null, recipe_id: '', python_script: '', python_filename: '', output_format: '',
        target_crs: '', pipeline: { transform: false, convert: false, python: false }, destination_id: destId,
        destination_target: { schema: val('jf-dst-schema') || text(parseObject(stored.destination_target).schema) },
        schedule: { kind: 'interval', timezone: val('jf-timezone') || s.timezone || 'UTC', interval: Number(val('jf-every-minutes')) || Number(s.interval) || 5, minute: 0 },
        notifications: notifications()
      };
    }
    var stages = stagesPresent();
    var has = stages || { transform: true, convert: true, python: true };
    var mode = has.transform ? st.mode : 'manual';
    var ops = has.transform && mode === 'manual' ? JSON.parse(JSON.stringify(st.ops)) : [];
    var fields = null;
    if (has.transform && mode !== 'sql') {
      var kept = keptFields();
      if (kept !== undefined) fields = kept;
      else if (st.pendingFields) fields = st.pendingFields.slice();
      else if (sourceId === text(stored.source_id) && Array.isArray(stored.output_fields)) fields = stored.output_fields.slice();
    }
    var format = has.convert ? currentFormat() : '';
    if (has.convert && $('jf-format').value === '__other__' && !format) format = text(stored.output_format);
    var crs = '';
    if (has.convert && P()) {
      crs = P().selectedCRS($('jf-crs'), $('jf-crs-custom'));
      if ($('jf-crs').value === 'custom' && !crs) crs = text(stored.target_crs);
    }
    if (isRaster()) {
      if (T() && T().orderRasterOperations) ops = T().orderRasterOperations(ops);
      var rep = ops.filter(function (o) { return o.type === 'reproject'; })[0];
      var norm = function (v) { return text(v).toUpperCase().replace(/\s+/g, ''); };
      if (rep && crs && norm(rep.target_crs) === norm(crs)) crs = '';
    }
    var body = {
      name: name, description: stored.description || '', enabled: $('jf-enabled').checked, kind: 'convert', source_id: sourceId,
      source_resource: formResource(chosenSourceKind()), transform_mode: mode, recipe_id: mode === 'recipe' ? val('jf-recipe') : '',
      operations: ops, sql: mode === 'sql' ? (text($('jf-sql').value) ? $('jf-sql').value : DEFAULT_SQL) : '',
      python_script: has.python ? String($('jf-python').value || '') : '', python_filename: has.python ? st.pythonFilename || 'script.py' : '',
      output_fields: fields, output_format: format, target_crs: crs, destination_id: destId,
      destination_target: destinationTargetFromForm(chosenDestKind()), schedule: schedule(), notifications: notifications()
    };
    if (stages) body.pipeline = { transform: !!stages.transform, convert: !!stages.convert, python: !!stages.python };
    return body;
  }

  function reviewTransform(b) {
    if (b.transform_mode === 'recipe') {
      var r = st.recipes.filter(function (x) { return String(x.id) === b.recipe_id; })[0];
      return r ? r.name : 'Choose a Recipe';
    }
    if (b.transform_mode === 'sql') {
      var lines = String(b.sql || '').split('\n');
      var first = lines[0];
      if (first.length > 80) first = first.slice(0, 77) + '…';
      else if (lines.length > 1) first += ' …';
      return 'SQL Transform: ' + first;
    }
    var ls = T() ? T().summaryLines(b.operations) : b.operations.map(function (o) { return o.type; });
    return ls.length ? ls.join('\n') : 'No transformations';
  }

  // The destination's target in one line, by kind.
  function reviewTarget(kind, t) {
    t = t || {};
    var db = function (def) { return (t.schema || def) + '.' + (t.table || '') + (t.write_mode ? ' · ' + t.write_mode : ''); };
    switch (kind) {
      case 'postgis': case 'oracle': return db('public');
      case 'sqlserver': return db('dbo');
      case 'mysql': case 'duckdb': return (t.table || '') + (t.write_mode ? ' · ' + t.write_mode : '');
      case 'bigquery': return (t.dataset || '') + '.' + (t.table || '');
      case 'snowflake': return [t.database, t.schema, t.table].join('.');
      case 's3': return t.key || '';
      case 'azureblob': return [t.container, t.blob].filter(Boolean).join('/');
      case 'sftp': return t.remote_path || '';
      case 'gdrive': return [t.folder_path, t.filename].filter(Boolean).join('/');
      case 'hub': return (t.dataset || '') + ' · ' + (t.mode === 'new_version' ? 'New version' : 'Create dataset');
      case 'geoserver': return (t.workspace || '') + ' · ' + (t.layer || '');
      case 'geonode': return (t.title || '') + ' · ' + (t.permission_mode === 'public_view' ? 'Public view' : 'Private');
      case 'webhook': return t.format === 'raw' ? 'Raw body' : 'Multipart file';
      default: return '';
    }
  }

  function reviewNotifications(n) {
    var events = function (c) { return [c.on_failure ? 'failure' : '', c.on_success ? 'success' : ''].filter(Boolean).join(', '); };
    var out = [];
    if (n.email.enabled) out.push('Email (' + events(n.email) + ')' + (n.email.address ? ' → ' + n.email.address : ''));
    if (n.webhook.enabled) out.push('Webhook (' + events(n.webhook) + ')');
    return out.length ? out.join('\n') : 'None';
  }

  function renderReview() {
    var el = $('jf-review');
    // Only while shown: collecting reads every step.
    if (!el || !el.closest('#designer-properties-body')) return;
    var b = collectBody();
    var src = sourceRecord(b.source_id);
    var dst = destinationRecord(b.destination_id);
    var dstName = (dst && dst.name) || (st.job && st.job.destination && st.job.destination.name) || b.destination_id;
    var rows;
    var zone = b.schedule.timezone;
    var when = root.MireloJobs && typeof root.MireloJobs.schedulePreview === 'function' ? root.MireloJobs.schedulePreview(b.schedule) : b.schedule.kind;
    var srcName = (src && src.name) || (st.job && st.job.source && st.job.source.name) || b.source_id;
    if (b.kind === 'sync') {
      var r = b.source_resource;
      rows = [['Source', srcName], ['Project', r.project_name || r.project_path || r.project_id], ['GeoPackage', r.gpkg || r.gpkg_path],
        ['Direction', r.direction === 'bidirectional' ? 'Mergin Maps ⇄ PostGIS' : (chosenSourceKind() === 'merginmaps' ? 'Mergin Maps → PostGIS' : 'QFieldCloud → PostGIS')],
        ['Schedule', when], ['Timezone', zone], ['Destination', dstName + '\n' + (b.destination_target.schema || 'public')]];
    } else {
      var kind = chosenDestKind();
      rows = [['Source', srcName], ['Schedule', when], ['Timezone', zone], ['Transform', reviewTransform(b)],
        ['Python', b.python_script.trim() ? 'Custom Python · ' + (b.python_filename || 'script.py') : 'None'],
        ['Output Fields', Array.isArray(b.output_fields) ? b.output_fields.join(', ') : 'All fields'],
        ['Conversion', (b.output_format || 'Keep source format') + (b.target_crs ? ' · ' + b.target_crs : ' · Keep source CRS')],
        ['Destination', dstName + '\n' + reviewTarget(kind, b.destination_target)], ['Notifications', reviewNotifications(b.notifications)]];
    }
    el.innerHTML = rows.map(function (x) { return '<dt>' + esc(x[0]) + '</dt><dd>' + esc(x[1] == null ? '' : x[1]) + '</dd>'; }).join('');
  }

  function previewSQL() {
    if (!st.inspected) { $('jf-sql-status').textContent = 'Inspect the Source first.'; return Promise.reject({ message: 'Inspect the Source first.' }); }
    var seq = ++st.sqlSeq;
    $('jf-sql-status').textContent = 'Running preview…';
    return core().api('POST', '/api/v1/jobs/' + encodeURIComponent(st.inspected.id) + '/sql-preview', { sql: $('jf-sql').value, limit: 100 }).then(function (ans) {
      if (seq !== st.sqlSeq) return ans;
      $('jf-sql-status').textContent = '';
      var sp = root.MireloSpatialPreview;
      if (sp && typeof sp.open === 'function') sp.open(ans);
      return ans;
    }, function (e) {
      if (seq === st.sqlSeq) $('jf-sql-status').textContent = errText(e, 'The SQL query could not be previewed.');
      throw e;
    });
  }

  function runPython() {
    showStepError('jf-python-error', '');
    var fail = function (m) { showStepError('jf-python-error', m); return Promise.reject({ message: m }); };
    if (!st.inspected) return fail('Inspect the Source first.');
    var script = String($('jf-python').value || '');
    if (!script.trim()) return fail('Upload or paste a Python script.');
    return core().api('POST', '/api/v1/jobs/' + encodeURIComponent(st.inspected.id) + '/preprocess', { script: script, filename: st.pythonFilename || 'script.py' })
      .then(function (job) {
        if (job && job.error) throw job.error;
        st.inspected = job;
        renderTransform();
        core().toast('Python pre-processing complete');
        return job;
      }, function (e) { showStepError('jf-python-error', errText(e, 'Python failed.')); throw e; });
  }

  // One step's element for the canvas's properties panel.
  function stepPanel(step, opts) {
    build();
    var el = root.document.querySelector('#job-form .job-form-step[data-step="' + step + '"]') ||
      root.document.querySelector('.job-form-step[data-step="' + step + '"]');
    if (!el) return null;
    // Filled once the panel holds it.
    if (step === 'review') setTimeout(renderReview, 0);
    if (step === 'destination' && opts && opts.kind && opts.kind !== st.destKind) {
      st.destKind = opts.kind;
      fillDestinationSelect();
      renderDestinationFields();
    }
    return el;
  }

  function releaseSteps(body) {
    var holder = $('job-form');
    if (!holder || !body) return;
    Array.prototype.slice.call(body.querySelectorAll('.job-form-step')).forEach(function (el) { holder.appendChild(el); });
  }

  var ops = {
    hydrate: hydrate,
    collectBody: collectBody,
    // The Job the form holds: the one "Save changes" writes back.
    editingJobId: function () { return st.id; },
    stepPanel: stepPanel,
    releaseSteps: releaseSteps,
    // A change made outside the form (Enable/Disable, the edit dialog):
    // the form takes the stored name, state and schedule.
    refreshStored: function (job) {
      if (!job || !st.built || String(job.id || '') !== st.id) return;
      // Only what changed there: a reload after Run Now keeps unsaved edits.
      if ('name' in job) st.stored.name = job.name;
      if ('enabled' in job && !!job.enabled !== !!st.stored.enabled) { st.stored.enabled = job.enabled; $('jf-enabled').checked = !!job.enabled; }
      if ('schedule' in job && JSON.stringify(job.schedule) !== JSON.stringify(st.stored.schedule)) {
        st.stored.schedule = job.schedule;
        var on = $('jf-enabled').checked;
        fillSchedule(Object.assign({}, st.stored, { notifications: notifications() }));
        $('jf-enabled').checked = on;
      }
    },
    getOperations: function () { return st.ops.slice(); },
    clearTransform: function () {
      st.ops = [];
      st.pendingFields = null;
      st.mode = 'manual';
      if ($('jf-sql')) $('jf-sql').value = DEFAULT_SQL;
      if ($('jf-recipe')) $('jf-recipe').value = '';
      ['operations', 'output_fields', 'sql', 'recipe_id'].forEach(function (k) { delete st.stored[k]; });
      if (st.built) { $('jf-fields').innerHTML = ''; renderTransform(); }
    },
    clearConvert: function () {
      fillFormats('');
      if (P() && $('jf-crs')) P().fillCRSSelect($('jf-crs'), '', { customInput: $('jf-crs-custom') });
      delete st.stored.output_format;
      delete st.stored.target_crs;
    },
    syncTransform: function () { renderTransform(); },
    getSQL: function () { return $('jf-sql') ? $('jf-sql').value : DEFAULT_SQL; },
    setSQL: function (sql) { build(); $('jf-sql').value = text(sql) ? String(sql) : DEFAULT_SQL; },
    getPython: function () { return { script: $('jf-python') ? $('jf-python').value : '', filename: st.pythonFilename || 'script.py' }; },
    setPython: function (script, filename) { build(); $('jf-python').value = String(script || ''); st.pythonFilename = text(filename) || 'script.py'; },
    getInspected: function () { return st.inspected; },
    runPython: runPython,
    inspect: inspect,
    selectedDest: function () { return destinationRecord(val('jf-destination')); },
    getSources: function () { return st.sources.slice(); },
    getDestinations: function () { return st.destinations.slice(); },
    getRecipes: function () { return st.recipes.slice(); },
    sourceRecord: sourceRecord,
    loadSyncProjects: loadSyncProjects,
    inspectSyncProject: inspectSyncProject,
    restoreSyncResource: restoreSyncResource,
    clearSyncResource: clearSyncResource,
    selectedProject: selectedProject,
    selectedGpkg: selectedGpkg,
    syncScheduleFields: function () {
      build();
      return { interval: Number(val('jf-every-minutes')) || 5, enabled: $('jf-enabled').checked, timezone: val('jf-timezone') || 'UTC' };
    }
  };
  Object.keys(ops).forEach(function (k) { J[k] = ops[k]; });
})(window);
