// The Field Sync page: saved Jobs of kind "sync" that keep a PostGIS schema
// in step with one GeoPackage of a QFieldCloud or Mergin Maps project. A
// list of those Jobs, a six-step wizard that creates one, and a Job's
// overview, synchronised files and run history.
//
// The helpers at the top work on values alone (the tests load this script
// without a page); the page state and the DOM come after them.
(function (root) {
  'use strict';

  var FIELD_SYNC_PROVIDERS = [
    {
      id: 'qfieldcloud', label: 'QFieldCloud', feature: 'qfield_sync', capability: 'qfield', icon: 'phone_iphone',
      resourceLabel: 'GeoPackage', defaultDirection: 'pull',
      directions: [{ id: 'pull', label: 'QFieldCloud → PostGIS' }]
    },
    {
      id: 'merginmaps', label: 'Mergin Maps', feature: 'mergin_sync', capability: 'mergin', icon: 'map',
      resourceLabel: 'GeoPackage', defaultDirection: 'pull',
      directions: [{ id: 'pull', label: 'Mergin Maps → PostGIS' }, { id: 'bidirectional', label: 'Mergin Maps ⇄ PostGIS' }]
    }
  ];
  var STEPS = [
    { id: 'provider', title: 'Choose provider' },
    { id: 'connection', title: 'Connection' },
    { id: 'project', title: 'Project' },
    { id: 'destination', title: 'PostGIS destination' },
    { id: 'sync', title: 'Synchronization' },
    { id: 'review', title: 'Review' }
  ];
  var JOBS_PATH = '/api/v1/pipelines';
  var NAME_MAX = 120;
  var NEW_SCHEMA_HINT = 'New schema — will be created on first synchronization';
  var TABS = ['overview', 'files', 'history'];
  var CATEGORY_LABELS = { current: 'Current', previous: 'Previous', project: 'Project' };
  // Tested in this order, case-insensitively; the first match wins.
  var ERROR_WORDING = [
    [['jobs:read'], 'Your token does not have permission to list Jobs. Add the jobs:read scope.'],
    [['jobs:write'], 'Your token does not have permission to create or change Jobs. Add the jobs:write scope.'],
    [['jobs:run'], 'Your token does not have permission to run Jobs. Add the jobs:run scope.'],
    [['sources:read'], 'Your token does not have permission to list Sources. Add the sources:read scope.'],
    [['sources:write'], 'Your token does not have permission to save Sources. Add the sources:write scope.'],
    [['destinations:read'], 'Your token does not have permission to list Destinations. Add the destinations:read scope.'],
    [['destinations:write'], 'Your token does not have permission to save Destinations. Add the destinations:write scope.'],
    [['feature_disabled', 'qfield_sync', 'mergin_sync'], 'This Field Sync provider is not available for this account.']
  ];

  function text(v) { return v == null ? '' : String(v); }
  function trim(v) { return text(v).trim(); }

  function providerById(id) {
    var key = trim(id).toLowerCase();
    return FIELD_SYNC_PROVIDERS.filter(function (p) { return p.id === key; })[0] || null;
  }

  function providerBySourceType(type) { return providerById(type); }

  // On when either the system feature switch or the console capability is.
  function providerEnabled(provider, caps) {
    var p = typeof provider === 'string' ? providerById(provider) : provider;
    if (!p || !caps) return false;
    return caps[p.feature] === true || caps[p.capability] === true;
  }

  function availableProviders(caps) {
    return FIELD_SYNC_PROVIDERS.filter(function (p) { return providerEnabled(p, caps); });
  }

  function emptyWizardState(opts) {
    opts = opts || {};
    return {
      step: 0, provider: '', connection: '', project: null, resource: null, direction: 'pull',
      destination: '', schema: '', schemaTyped: false, interval: 5, enabled: true,
      timezone: trim(opts.timezone), name: ''
    };
  }

  // A fresh state for another provider; only the step, schedule, zone and
  // name carry over.
  function applyProviderChange(state, providerId) {
    var s = state || emptyWizardState();
    var next = emptyWizardState({ timezone: s.timezone });
    next.step = s.step;
    next.interval = s.interval;
    next.enabled = s.enabled;
    next.name = s.name;
    var p = providerById(providerId);
    next.provider = p ? p.id : '';
    next.direction = p ? p.defaultDirection : 'pull';
    return next;
  }

  function applyConnectionChange(state, connectionId) {
    return Object.assign({}, state, { connection: trim(connectionId), project: null, resource: null });
  }

  // Another destination clears the schema unless it was typed by hand.
  function applyDestinationChange(state, destinationId) {
    var next = Object.assign({}, state, { destination: trim(destinationId) });
    if (trim(destinationId) !== trim(state.destination) && !state.schemaTyped) next.schema = '';
    return next;
  }

  function schemaKnown(schema, schemas) {
    var s = trim(schema).toLowerCase();
    return (schemas || []).some(function (n) { return trim(n).toLowerCase() === s; });
  }

  // A schema counts as typed by hand when it names none of the discovered
  // schemas (letter case aside).
  function applySchemaInput(state, input) {
    input = input || {};
    var schema = text(input.schema);
    return Object.assign({}, state, {
      schema: schema,
      schemaTyped: trim(schema) !== '' && !schemaKnown(schema, input.schemas)
    });
  }

  function unknownSchemaHint(o) {
    o = o || {};
    if (o.failed || !trim(o.schema) || !(o.schemas || []).length) return '';
    return schemaKnown(o.schema, o.schemas) ? '' : NEW_SCHEMA_HINT;
  }

  function validInterval(v) {
    var n = Number(v);
    return Number.isInteger(n) && n >= 1 && n <= 1440;
  }

  function validateJobName(name) {
    var n = trim(name);
    if (!n) return 'Enter a Job name.';
    if (n.length > NAME_MAX) return 'Job name must be ' + NAME_MAX + ' characters or fewer.';
    return '';
  }

  function projectLabel(p) {
    if (!p) return '';
    return trim(p.name) || trim(p.path) || trim(p.id);
  }

  function projectChosen(p) { return !!p && !!(trim(p.id) || trim(p.path) || trim(p.name)); }

  // The first problem of a step, or ''. ctx: {caps, connections (saved
  // sources of the provider's kind), destinations (saved PostGIS ones)}.
  function stepProblem(stepId, state, ctx) {
    ctx = ctx || {};
    var s = state || emptyWizardState();
    var p = providerById(s.provider);
    switch (stepId) {
      case 'provider':
        if (!p) return 'Choose a provider.';
        if (ctx.caps && !providerEnabled(p, ctx.caps)) return p.label + ' is not available for this account.';
        return '';
      case 'connection':
        if (ctx.connections && !ctx.connections.length) return 'Add a connection before continuing.';
        if (!trim(s.connection) || (ctx.connections && !ctx.connections.some(function (c) { return String(c.id) === trim(s.connection); }))) {
          return 'Choose a saved ' + (p ? p.label : '') + ' connection.';
        }
        return '';
      case 'project':
        if (!projectChosen(s.project)) return 'Choose a project.';
        if (!s.resource || !(trim(s.resource.name) || trim(s.resource.path))) return 'Choose a ' + (p ? p.resourceLabel : 'GeoPackage') + '.';
        return '';
      case 'destination':
        if (ctx.destinations && !ctx.destinations.length) return 'Add a PostGIS Destination before continuing.';
        if (!trim(s.destination) || (ctx.destinations && !ctx.destinations.some(function (d) { return String(d.id) === trim(s.destination); }))) {
          return 'Choose a saved PostGIS Destination.';
        }
        if (!trim(s.schema)) return 'Enter a schema.';
        return '';
      case 'sync':
        return validInterval(s.interval) ? '' : 'Set a Sync interval of at least 1 minute.';
      case 'review':
        return validateJobName(s.name);
    }
    return '';
  }

  function suggestedJobName(state, ctx) {
    ctx = ctx || {};
    var p = providerById(state && state.provider);
    var project = projectLabel(state && state.project);
    var conn = trim(ctx.connectionName);
    if (p && project) return p.label + ' · ' + project;
    if (project) return project;
    if (p && conn) return p.label + ' · ' + conn;
    if (p) return p.label + ' Field Sync';
    return 'Field Sync';
  }

  function directionFor(state) {
    var p = providerById(state.provider);
    return p && p.id === 'merginmaps' && state.direction === 'bidirectional' ? 'bidirectional' : 'pull';
  }

  function buildSourceResource(state) {
    var pr = state.project || {};
    var r = state.resource || {};
    return {
      project_id: trim(pr.id),
      project_name: trim(pr.name),
      project_path: trim(pr.path) || trim(pr.name),
      gpkg: trim(r.name),
      gpkg_path: trim(r.path) || trim(r.name),
      direction: directionFor(state)
    };
  }

  function browserZone() {
    try { return Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) { return ''; }
  }

  // {body} ready to post, or {error} with the first step problem.
  function buildSyncJobBody(state) {
    var s = state || emptyWizardState();
    var checks = [
      validateJobName(s.name),
      stepProblem('sync', s),
      trim(s.connection) ? '' : stepProblem('connection', s),
      trim(s.destination) ? '' : 'Choose a saved PostGIS Destination.',
      trim(s.schema) ? '' : 'Enter a schema.'
    ];
    var problem = checks.filter(Boolean)[0];
    if (problem) return { error: problem };
    return {
      body: {
        name: trim(s.name),
        description: '',
        enabled: s.enabled !== false,
        kind: 'sync',
        source_id: trim(s.connection),
        source_resource: buildSourceResource(s),
        transform_mode: 'manual',
        recipe_id: '',
        operations: [],
        output_fields: null,
        sql: '',
        python_script: '',
        python_filename: '',
        output_format: '',
        target_crs: '',
        pipeline: { transform: false, convert: false, python: false },
        destination_id: trim(s.destination),
        destination_target: { schema: trim(s.schema) },
        schedule: { kind: 'interval', timezone: trim(s.timezone) || browserZone() || 'UTC', interval: Number(s.interval), minute: 0 },
        notifications: {
          email: { enabled: false, on_failure: false, on_success: false, address: '' },
          webhook: { enabled: false, on_failure: false, on_success: false, webhook_id: '' }
        }
      }
    };
  }

  function everyLabel(n) { return Number(n) === 1 ? 'Every 1 minute' : 'Every ' + n + ' minutes'; }

  // [label, value] rows of the review step; rows without a value are left out.
  function reviewRows(state, ctx) {
    ctx = ctx || {};
    var p = providerById(state.provider);
    var dir = p ? p.directions.filter(function (d) { return d.id === directionFor(state); })[0] : null;
    var rows = [
      ['Provider', p ? p.label : ''],
      ['Connection', trim(ctx.connectionName)],
      ['Project', projectLabel(state.project)],
      ['GeoPackage', state.resource ? (trim(state.resource.path) || trim(state.resource.name)) : ''],
      ['PostGIS', trim(ctx.destinationName)],
      ['Schema', trim(state.schema)],
      ['Direction', p && p.id === 'merginmaps' && dir ? dir.label : ''],
      ['Schedule', validInterval(state.interval) ? everyLabel(state.interval) : ''],
      ['Enabled', state.enabled === false ? 'No' : 'Yes']
    ];
    return rows.filter(function (r) { return r[1] !== ''; });
  }

  function parseMaybe(v) {
    if (v && typeof v === 'object') return v;
    if (typeof v === 'string' && v.trim()) { try { var o = JSON.parse(v); return o && typeof o === 'object' ? o : {}; } catch (e) { return {}; } }
    return {};
  }

  function formatWhen(v) {
    if (!v) return '';
    var d = new Date(v);
    if (isNaN(d.getTime())) return text(v);
    return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  }

  function historyStatusLabel(run) {
    if (!run) return '';
    var status = trim(run.status).toLowerCase();
    var outcome = trim(run.outcome || (run.result && run.result.outcome)).toLowerCase();
    if (status === 'failed') return 'Failed';
    if (status === 'succeeded') {
      return { initialized: 'Succeeded — Initialized', synced: 'Succeeded — Synchronized', unchanged: 'Succeeded — No changes' }[outcome] || 'Succeeded';
    }
    return status ? status.charAt(0).toUpperCase() + status.slice(1) : '';
  }

  // The list row of a sync Job. ctx.destinations: saved destinations, for
  // the target's name when the Job carries none.
  function syncJobSummary(job, ctx) {
    ctx = ctx || {};
    var j = job || {};
    var res = parseMaybe(j.source_resource);
    var target = parseMaybe(j.destination_target);
    var type = trim((j.source && j.source.type) || j.source_type).toLowerCase();
    var p = providerBySourceType(type);
    var dest = j.destination && j.destination.name ? j.destination.name : '';
    if (!dest && ctx.destinations) {
      var d = ctx.destinations.filter(function (x) { return String(x.id) === String(j.destination_id); })[0];
      dest = d ? d.name : '';
    }
    var schedule = j.schedule || {};
    var wording = trim(j.review && j.review.schedule);
    var interval;
    if (j.enabled === false) interval = wording ? 'Manual · ' + wording : 'Manual / No schedule';
    else if (Number(schedule.interval) > 0) interval = everyLabel(Number(schedule.interval));
    else interval = wording;
    var last = j.last_run;
    return {
      provider: p ? p.label : (type || 'Unknown'),
      project: trim(res.project_name) || trim(res.project_path) || trim(res.project_id),
      resource: trim(res.gpkg_path) || trim(res.gpkg) || trim(res.resource_name) || trim(res.name),
      target: [dest, trim(target.schema)].filter(Boolean).join(' · '),
      status: j.enabled === false ? 'Disabled' : 'Enabled',
      interval: interval,
      lastRun: last ? [historyStatusLabel(last), formatWhen(last.started_at || last.queued_at)].filter(Boolean).join(' · ') : 'Never',
      nextRun: j.next_run_at ? formatWhen(j.next_run_at) : '—'
    };
  }

  function fieldSyncHash(view, id, tab) {
    if (view === 'wizard') return '#field-sync/new';
    if (view === 'detail' && trim(id)) {
      var t = TABS.indexOf(tab) > 0 ? '/' + tab : '';
      return '#field-sync/' + encodeURIComponent(trim(id)) + t;
    }
    return '#field-sync';
  }

  // {view, id, tab}; anything the page cannot read is the list.
  function parseFieldSyncHash(hash) {
    var h = text(hash).replace(/^#\/?/, '');
    var parts = h.split('/');
    if (parts[0].toLowerCase() !== 'field-sync') return { view: 'list', id: '', tab: 'overview' };
    var seg = parts[1] || '';
    if (!seg) return { view: 'list', id: '', tab: 'overview' };
    if (seg.toLowerCase() === 'new' && parts.length === 2) return { view: 'wizard', id: '', tab: 'overview' };
    var id;
    try { id = decodeURIComponent(seg); } catch (e) { return { view: 'list', id: '', tab: 'overview' }; }
    if (!trim(id)) return { view: 'list', id: '', tab: 'overview' };
    var tab = (parts[2] || '').toLowerCase();
    return { view: 'detail', id: id, tab: TABS.indexOf(tab) >= 0 ? tab : 'overview' };
  }

  function oneDecimalBelowTen(v, unit) {
    return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ' + unit;
  }

  function formatFileSize(size) {
    if (size == null || size === '' || isNaN(Number(size)) || Number(size) < 0) return '—';
    var n = Number(size);
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return oneDecimalBelowTen(n / 1024, 'KB');
    if (n < 1024 * 1024 * 1024) return oneDecimalBelowTen(n / (1024 * 1024), 'MB');
    return (n / (1024 * 1024 * 1024)).toFixed(1) + ' GB';
  }

  function fileCategoryLabel(c) { return CATEGORY_LABELS[trim(c).toLowerCase()] || text(c); }

  function syncFileDownloadPath(jobId, fileId) {
    return '/api/v1/jobs/' + encodeURIComponent(trim(jobId)) + '/sync/files/' + encodeURIComponent(text(fileId)) + '/download';
  }

  // The error of a call as the page shows it.
  function friendlyFieldSyncError(err, fallback) {
    var m = '';
    if (typeof err === 'string') m = err;
    else if (err) m = trim(err.message) || trim(err.code);
    var lower = m.toLowerCase();
    for (var i = 0; i < ERROR_WORDING.length; i++) {
      var keys = ERROR_WORDING[i][0];
      for (var k = 0; k < keys.length; k++) {
        if (lower.indexOf(keys[k]) >= 0) return ERROR_WORDING[i][1];
      }
    }
    return m || fallback || 'Something went wrong.';
  }

  function jobsCreatePath() { return JOBS_PATH; }

  var helpers = {
    FIELD_SYNC_PROVIDERS: FIELD_SYNC_PROVIDERS,
    STEPS: STEPS,
    providerById: providerById,
    providerBySourceType: providerBySourceType,
    availableProviders: availableProviders,
    providerEnabled: providerEnabled,
    emptyWizardState: emptyWizardState,
    applyProviderChange: applyProviderChange,
    applyConnectionChange: applyConnectionChange,
    applyDestinationChange: applyDestinationChange,
    applySchemaInput: applySchemaInput,
    stepProblem: stepProblem,
    suggestedJobName: suggestedJobName,
    validateJobName: validateJobName,
    buildSourceResource: buildSourceResource,
    buildSyncJobBody: buildSyncJobBody,
    reviewRows: reviewRows,
    unknownSchemaHint: unknownSchemaHint,
    syncJobSummary: syncJobSummary,
    fieldSyncHash: fieldSyncHash,
    parseFieldSyncHash: parseFieldSyncHash,
    formatFileSize: formatFileSize,
    fileCategoryLabel: fileCategoryLabel,
    syncFileDownloadPath: syncFileDownloadPath,
    historyStatusLabel: historyStatusLabel,
    friendlyFieldSyncError: friendlyFieldSyncError,
    jobsCreatePath: jobsCreatePath
  };

  var page = root.document ? createPage(root, helpers) : {};
  root.MireloFieldSync = Object.assign({}, helpers, page);
  if (typeof module === 'object' && module && module.exports) module.exports = root.MireloFieldSync;

  // The page itself: state, rendering and calls.
  function createPage(win, H) {
    var doc = win.document;
    var ps = {
      view: 'list', tab: 'overview', wizard: emptyWizardState(), jobs: [], sources: [], destinations: [],
      projects: [], geopackages: [], schemas: [], discoveryFailed: false, job: null, busy: false, bound: false
    };

    function $(id) { return doc.getElementById(id); }
    function core() { return win.MireloCore; }
    function esc(v) { return core().escapeHtml(v); }
    function api(method, url, body) { return core().api(method, url, body); }
    // A run that failed is answered as a record with status "failed" and
    // its error: that is still the answer, not a failure of the call, so
    // only the error paths go through the shared reading.
    function runCall(method, url) {
      var init = { method: method, credentials: 'same-origin', headers: {} };
      if (method !== 'GET') { init.headers['Content-Type'] = 'application/json'; init.body = '{}'; }
      return win.fetch(url, init).then(function (res) {
        if (!res.ok || res.status === 204) return core().parseResponse(res);
        return res.json().catch(function () { return {}; });
      });
    }
    function caps() {
      var A = win.MireloApp;
      return A && typeof A.capabilities === 'function' ? A.capabilities() : {};
    }
    function line(id, msg, isError) {
      var el = $(id);
      if (!el) return;
      el.textContent = msg || '';
      el.classList.toggle('hide', !msg);
      el.classList.toggle('is-error', !!isError);
    }
    function setHash(h) {
      if (win.location.hash === h) return;
      try { win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search + h); } catch (e) { /* ignored */ }
    }
    function kindSources() {
      var p = providerById(ps.wizard.provider);
      return ps.sources.filter(function (s) { return p && trim(s.type).toLowerCase() === p.id; });
    }
    function postgisDestinations() {
      return ps.destinations.filter(function (d) { return trim(d.type).toLowerCase() === 'postgis'; });
    }
    function sourceName(id) {
      var s = ps.sources.filter(function (x) { return String(x.id) === String(id); })[0];
      return s ? s.name : '';
    }
    function destinationName(id) {
      var d = ps.destinations.filter(function (x) { return String(x.id) === String(id); })[0];
      return d ? d.name : '';
    }
    function options(list, placeholder, chosen) {
      return '<option value="">' + esc(placeholder) + '</option>' + list.map(function (o) {
        return '<option value="' + esc(o[0]) + '"' + (String(o[0]) === String(chosen) ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
      }).join('');
    }

    function render() {
      var host = $('page-field-sync');
      if (!host || $('fs-list')) return;
      host.innerHTML =
        '<p id="fs-error" class="app-error hide" role="alert"></p>' +
        '<div id="fs-list" class="fs-view">' +
          '<h1 class="app-page-title">Field Sync</h1>' +
          '<p class="fs-lede">QFieldCloud and Mergin Maps Sync Jobs. These are the same Jobs shown under Jobs.</p>' +
          '<button id="fs-new" type="button" class="btn">New Field Sync</button>' +
          '<p id="fs-empty" class="fs-empty hide">No Field Sync projects yet. Existing Sync Jobs appear here automatically.</p>' +
          '<table id="fs-table" class="striped fs-table hide"><thead><tr><th>Name</th><th>Provider</th><th>Project</th>' +
            '<th>Resource</th><th>PostGIS target</th><th>Status</th><th>Interval</th><th>Last run</th><th>Next run</th><th></th></tr></thead>' +
            '<tbody id="fs-rows"></tbody></table>' +
        '</div>' +
        '<div id="fs-wizard" class="fs-view hide">' +
          '<h1 class="app-page-title">New Field Sync</h1>' +
          '<p id="fs-wizard-lede" class="fs-lede"></p>' +
          '<ol id="fs-steps" class="fs-steps"></ol>' +
          '<section class="fs-step" data-step="provider"><div id="fs-providers" class="fs-providers"></div></section>' +
          '<section class="fs-step" data-step="connection">' +
            '<label for="fs-connection">Connection</label><select id="fs-connection" class="browser-default"></select>' +
            '<button id="fs-add-connection" type="button" class="btn-flat">Add Connection</button>' +
            '<button id="fs-test-connection" type="button" class="btn-flat">Test</button>' +
            '<p id="fs-connection-status" class="fs-status hide" role="status"></p>' +
            '<div id="fs-conn-editor" class="app-card fs-editor hide">' +
              '<h3 id="fs-conn-editor-title"></h3>' +
              '<label for="fs-conn-name">Name</label><input id="fs-conn-name" type="text" maxlength="120">' +
              '<label for="fs-conn-url">Server URL</label><input id="fs-conn-url" type="url">' +
              '<label for="fs-conn-username">Username</label><input id="fs-conn-username" type="text" autocomplete="off">' +
              '<label for="fs-conn-password">Password</label><input id="fs-conn-password" type="password" autocomplete="new-password">' +
              '<p id="fs-conn-editor-error" class="app-error hide" role="alert"></p>' +
              '<button id="fs-conn-save" type="button" class="btn">Save</button> <button id="fs-conn-cancel" type="button" class="btn-flat">Cancel</button>' +
            '</div>' +
          '</section>' +
          '<section class="fs-step" data-step="project">' +
            '<p id="fs-project-status" class="fs-status hide" role="status"></p>' +
            '<label for="fs-project">Project</label><select id="fs-project" class="browser-default"></select>' +
            '<p id="fs-gpkg-status" class="fs-status hide" role="status"></p>' +
            '<label for="fs-gpkg" id="fs-gpkg-label">GeoPackage</label><select id="fs-gpkg" class="browser-default"></select>' +
          '</section>' +
          '<section class="fs-step" data-step="destination">' +
            '<label for="fs-destination">PostGIS Destination</label><select id="fs-destination" class="browser-default"></select>' +
            '<button id="fs-add-destination" type="button" class="btn-flat">Add Destination</button>' +
            '<button id="fs-test-destination" type="button" class="btn-flat">Test</button>' +
            '<p id="fs-destination-status" class="fs-status hide" role="status"></p>' +
            '<div id="fs-dest-editor" class="app-card fs-editor hide">' +
              '<h3>PostGIS Destination</h3>' +
              '<label for="fs-dest-name">Name</label><input id="fs-dest-name" type="text" maxlength="120">' +
              '<label for="fs-dest-host">Host</label><input id="fs-dest-host" type="text">' +
              '<label for="fs-dest-port">Port</label><input id="fs-dest-port" type="number" value="5432">' +
              '<label for="fs-dest-database">Database</label><input id="fs-dest-database" type="text">' +
              '<label for="fs-dest-username">Username</label><input id="fs-dest-username" type="text" autocomplete="off">' +
              '<label for="fs-dest-password">Password</label><input id="fs-dest-password" type="password" autocomplete="new-password">' +
              '<p id="fs-dest-editor-error" class="app-error hide" role="alert"></p>' +
              '<button id="fs-dest-save" type="button" class="btn">Save</button> <button id="fs-dest-cancel" type="button" class="btn-flat">Cancel</button>' +
            '</div>' +
            '<label for="fs-schema">Schema</label><input id="fs-schema" type="text" placeholder="public" autocomplete="off">' +
            '<button id="fs-schema-refresh" type="button" class="btn-flat">Refresh</button>' +
            '<p id="fs-schema-status" class="fs-status hide" role="status"></p>' +
          '</section>' +
          '<section class="fs-step" data-step="sync">' +
            '<label for="fs-interval">Every</label> <input id="fs-interval" type="number" min="1" max="1440" step="1" value="5"> <span>minutes</span>' +
            '<p><label for="fs-enabled"><input id="fs-enabled" type="checkbox" class="filled-in" checked><span>Enable schedule</span></label></p>' +
            '<div id="fs-direction-box" class="hide"><label for="fs-direction">Direction</label><select id="fs-direction" class="browser-default"></select></div>' +
          '</section>' +
          '<section class="fs-step" data-step="review">' +
            '<label for="fs-name">Name</label><input id="fs-name" type="text" maxlength="' + NAME_MAX + '">' +
            '<dl id="fs-review" class="fs-facts"></dl>' +
          '</section>' +
          '<p id="fs-wizard-error" class="app-error hide" role="alert"></p>' +
          '<div class="fs-wizard-actions">' +
            '<button id="fs-back-step" type="button" class="btn-flat">Back</button>' +
            '<button id="fs-next" type="button" class="btn">Next</button>' +
            '<button id="fs-create" type="button" class="btn">Create</button>' +
            '<button id="fs-cancel" type="button" class="btn-flat">Cancel</button>' +
          '</div>' +
        '</div>' +
        '<div id="fs-detail" class="fs-view hide">' +
          '<a id="fs-back" href="#field-sync" class="fs-back">Back to Field Sync</a>' +
          '<h1 id="fs-detail-title" class="app-page-title">Field Sync</h1>' +
          '<p class="fs-lede">This is a canonical Sync Job. It also appears under Jobs.</p>' +
          '<div id="fs-tabs" class="fs-tabs" role="tablist">' +
            '<button type="button" class="btn-flat" role="tab" data-tab="overview">Overview</button>' +
            '<button type="button" class="btn-flat" role="tab" data-tab="files">Files</button>' +
            '<button type="button" class="btn-flat" role="tab" data-tab="history">History</button>' +
          '</div>' +
          '<section class="fs-tab" data-tab="overview"><dl id="fs-overview" class="fs-facts"></dl>' +
            '<button id="fs-open-jobs" type="button" class="btn-flat">Open in Jobs</button></section>' +
          '<section class="fs-tab" data-tab="files"><p id="fs-files-status" class="fs-status hide" role="status"></p>' +
            '<table id="fs-files" class="striped hide"><thead><tr><th>Name</th><th>Category</th><th>Size</th><th>Modified</th><th></th></tr></thead>' +
            '<tbody id="fs-file-rows"></tbody></table></section>' +
          '<section class="fs-tab" data-tab="history"><p id="fs-history-status" class="fs-status hide" role="status"></p>' +
            '<table id="fs-history" class="striped hide"><thead><tr><th>Started</th><th>Status</th><th>Duration</th><th>Trigger</th><th></th></tr></thead>' +
            '<tbody id="fs-history-rows"></tbody></table><div id="fs-run-detail" class="app-card hide"></div></section>' +
        '</div>';
    }

    function bind() {
      if (ps.bound || !$('fs-list')) return;
      ps.bound = true;
      $('fs-new').addEventListener('click', startWizard);
      $('fs-rows').addEventListener('click', function (ev) {
        var row = ev.target.closest('[data-job]');
        if (row) { ev.preventDefault(); openDetail(row.getAttribute('data-job'), 'overview'); }
      });
      $('fs-steps').addEventListener('click', function (ev) {
        var b = ev.target.closest('[data-step-index]');
        if (!b || b.disabled) return;
        var i = Number(b.getAttribute('data-step-index'));
        if (i < ps.wizard.step) goToStep(i);
      });
      $('fs-providers').addEventListener('click', function (ev) {
        var b = ev.target.closest('[data-provider]');
        if (!b) return;
        ps.wizard = applyProviderChange(ps.wizard, b.getAttribute('data-provider'));
        ps.projects = [];
        ps.geopackages = [];
        paintWizard();
      });
      $('fs-connection').addEventListener('change', function (ev) {
        ps.wizard = applyConnectionChange(ps.wizard, ev.target.value);
        ps.projects = [];
        ps.geopackages = [];
        line('fs-connection-status', '');
      });
      $('fs-test-connection').addEventListener('click', testConnection);
      $('fs-add-connection').addEventListener('click', addConnection);
      $('fs-conn-save').addEventListener('click', saveInlineConnection);
      $('fs-conn-cancel').addEventListener('click', function () { $('fs-conn-editor').classList.add('hide'); clearEditor('fs-conn'); });
      $('fs-project').addEventListener('change', function (ev) { chooseProject(ev.target.value); });
      $('fs-gpkg').addEventListener('change', function (ev) {
        var g = ps.geopackages.filter(function (x) { return (trim(x.path) || trim(x.name)) === ev.target.value; })[0];
        ps.wizard = Object.assign({}, ps.wizard, { resource: g ? { name: trim(g.name), path: trim(g.path) } : null });
      });
      $('fs-destination').addEventListener('change', function (ev) { chooseDestination(ev.target.value); });
      $('fs-test-destination').addEventListener('click', testDestination);
      $('fs-add-destination').addEventListener('click', addDestination);
      $('fs-dest-save').addEventListener('click', saveInlineDestination);
      $('fs-dest-cancel').addEventListener('click', function () { $('fs-dest-editor').classList.add('hide'); clearEditor('fs-dest'); });
      $('fs-schema').addEventListener('input', schemaChanged);
      $('fs-interval').addEventListener('change', function (ev) {
        if (validInterval(ev.target.value)) ps.wizard = Object.assign({}, ps.wizard, { interval: Number(ev.target.value) });
        else ev.target.value = String(ps.wizard.interval);
      });
      $('fs-enabled').addEventListener('change', function (ev) { ps.wizard = Object.assign({}, ps.wizard, { enabled: ev.target.checked }); });
      $('fs-direction').addEventListener('change', function (ev) { ps.wizard = Object.assign({}, ps.wizard, { direction: ev.target.value }); });
      $('fs-name').addEventListener('input', function (ev) { ps.wizard = Object.assign({}, ps.wizard, { name: ev.target.value }); });
      $('fs-back-step').addEventListener('click', function () { if (ps.wizard.step > 0) goToStep(ps.wizard.step - 1); });
      $('fs-next').addEventListener('click', next);
      $('fs-create').addEventListener('click', create);
      $('fs-cancel').addEventListener('click', function () { ps.wizard = emptyWizardState(); showList(); });
      $('fs-back').addEventListener('click', function (ev) { ev.preventDefault(); showList(); });
      $('fs-tabs').addEventListener('click', function (ev) {
        var b = ev.target.closest('[data-tab]');
        if (b) selectTab(b.getAttribute('data-tab'));
      });
      $('fs-open-jobs').addEventListener('click', openInJobs);
      $('fs-files').addEventListener('click', function (ev) {
        var b = ev.target.closest('[data-file]');
        if (b) download(b.getAttribute('data-file'), b.getAttribute('data-name'));
      });
      $('fs-history').addEventListener('click', function (ev) {
        var b = ev.target.closest('[data-run]');
        if (!b) return;
        if (b.getAttribute('data-act') === 'retry') retryRun(b.getAttribute('data-run'));
        else runDetails(b.getAttribute('data-run'));
      });
    }

    function init() { render(); bind(); }

    function showView(view) {
      ps.view = view;
      ['list', 'wizard', 'detail'].forEach(function (v) { $('fs-' + v).classList.toggle('hide', v !== view); });
    }

    function loadAll() {
      line('fs-error', '');
      var fail = function (fallback) {
        return function (e) { line('fs-error', friendlyFieldSyncError(e, fallback || 'Field Sync could not be loaded.'), true); };
      };
      return Promise.all([
        api('GET', '/api/v1/sources').then(function (b) { ps.sources = (b && b.sources) || []; }, fail('Sources could not be loaded.')),
        api('GET', '/api/v1/destinations').then(function (b) { ps.destinations = (b && b.destinations) || []; }, fail('Destinations could not be loaded.')),
        api('GET', JOBS_PATH).then(function (b) {
          ps.jobs = ((b && b.jobs) || []).filter(function (j) { return trim(j.kind).toLowerCase() === 'sync'; });
          if (ps.job) ps.job = ps.jobs.filter(function (j) { return String(j.id) === String(ps.job.id); })[0] || ps.job;
        }, fail('Field Sync projects could not be loaded.'))
      ]);
    }

    function show() {
      init();
      ['page-jobs', 'page-create', 'page-account', 'page-admin', 'page-sources', 'page-destinations'].forEach(function (id) {
        var el = $(id);
        if (el) el.classList.add('hide');
      });
      $('page-field-sync').classList.remove('hide');
      return loadAll().then(function () {
        var r = parseFieldSyncHash(win.location.hash);
        if (r.view === 'wizard') return startWizard();
        if (r.view === 'detail' && ps.jobs.some(function (j) { return String(j.id) === r.id; })) return openDetail(r.id, r.tab);
        return showList(true);
      });
    }

    function hide() {
      var host = $('page-field-sync');
      if (host) host.classList.add('hide');
    }

    function showList(loaded) {
      showView('list');
      setHash(fieldSyncHash('list'));
      if (loaded === true) { paintList(); return Promise.resolve(); }
      return loadAll().then(paintList);
    }

    function paintList() {
      var rows = $('fs-rows');
      $('fs-empty').classList.toggle('hide', ps.jobs.length > 0);
      $('fs-table').classList.toggle('hide', !ps.jobs.length);
      rows.innerHTML = ps.jobs.map(function (j) {
        var s = syncJobSummary(j, { destinations: ps.destinations });
        var id = esc(j.id);
        return '<tr data-job="' + id + '" class="fs-row"><td><a href="' + esc(fieldSyncHash('detail', j.id)) + '" data-job="' + id + '">' +
          esc(j.name) + '</a></td><td>' + esc(s.provider) + '</td><td>' + esc(s.project) + '</td><td>' + esc(s.resource) +
          '</td><td>' + esc(s.target) + '</td><td>' + esc(s.status) + '</td><td>' + esc(s.interval) + '</td><td>' + esc(s.lastRun) +
          '</td><td>' + esc(s.nextRun) + '</td><td><button type="button" class="btn-flat" data-job="' + id + '">View</button></td></tr>';
      }).join('');
    }

    function startWizard() {
      ps.wizard = emptyWizardState({ timezone: browserZone() });
      ps.projects = [];
      ps.geopackages = [];
      ps.schemas = [];
      ps.discoveryFailed = false;
      ps.busy = false;
      showView('wizard');
      setHash(fieldSyncHash('wizard'));
      line('fs-wizard-error', '');
      ['fs-connection-status', 'fs-project-status', 'fs-gpkg-status', 'fs-destination-status', 'fs-schema-status'].forEach(function (id) { line(id, ''); });
      $('fs-name').value = '';
      $('fs-schema').value = '';
      paintWizard();
      return Promise.all([
        api('GET', '/api/v1/sources').then(function (b) { ps.sources = (b && b.sources) || []; }),
        api('GET', '/api/v1/destinations').then(function (b) { ps.destinations = (b && b.destinations) || []; })
      ]).then(paintWizard, function (e) {
        line('fs-wizard-error', friendlyFieldSyncError(e, 'Saved connections could not be loaded.'), true);
      });
    }

    function stepId() { return STEPS[ps.wizard.step].id; }

    function paintWizard() {
      var w = ps.wizard;
      var p = providerById(w.provider);
      $('fs-wizard-lede').textContent = STEPS[w.step].title;
      $('fs-steps').innerHTML = STEPS.map(function (s, i) {
        var cls = i < w.step ? 'is-complete' : (i === w.step ? 'is-current' : 'is-locked');
        return '<li><button type="button" class="btn-flat fs-step-button ' + cls + '" data-step-index="' + i + '"' +
          (i > w.step ? ' disabled' : '') + (i === w.step ? ' aria-current="step"' : '') + '>' + esc(s.title) + '</button></li>';
      }).join('');
      doc.querySelectorAll('#fs-wizard .fs-step').forEach(function (el) {
        el.classList.toggle('hide', el.getAttribute('data-step') !== stepId());
      });
      var avail = availableProviders(caps());
      $('fs-providers').innerHTML = avail.length ? avail.map(function (x) {
        return '<button type="button" class="app-card fs-provider' + (x.id === w.provider ? ' is-selected' : '') + '" data-provider="' + x.id +
          '" aria-pressed="' + (x.id === w.provider) + '"><i class="material-icons" aria-hidden="true">' + x.icon + '</i><span>' + esc(x.label) + '</span></button>';
      }).join('') : '<p class="fs-empty">Field Sync providers are not available for this account.</p>';
      $('fs-connection').innerHTML = options(kindSources().map(function (s) { return [s.id, s.name]; }), 'Choose connection', w.connection);
      $('fs-project').innerHTML = options(ps.projects.map(function (pr) {
        return [trim(pr.id) || trim(pr.path) || trim(pr.name), projectLabel(pr)];
      }), 'Choose project', w.project ? (trim(w.project.id) || trim(w.project.path) || trim(w.project.name)) : '');
      var rl = p ? p.resourceLabel : 'GeoPackage';
      $('fs-gpkg-label').textContent = rl;
      $('fs-gpkg').innerHTML = options(ps.geopackages.map(function (g) { return [trim(g.path) || trim(g.name), g.name]; }),
        'Choose ' + rl, w.resource ? (trim(w.resource.path) || trim(w.resource.name)) : '');
      $('fs-destination').innerHTML = options(postgisDestinations().map(function (d) { return [d.id, d.name]; }), 'Choose PostGIS Destination', w.destination);
      $('fs-interval').value = String(w.interval);
      $('fs-enabled').checked = w.enabled !== false;
      var merg = !!p && p.id === 'merginmaps';
      $('fs-direction-box').classList.toggle('hide', !merg);
      $('fs-direction').innerHTML = p ? p.directions.map(function (d) {
        return '<option value="' + d.id + '"' + (d.id === w.direction ? ' selected' : '') + '>' + esc(d.label) + '</option>';
      }).join('') : '';
      if (stepId() === 'review') {
        $('fs-name').value = w.name;
        var rows = reviewRows(w, { connectionName: sourceName(w.connection), destinationName: destinationName(w.destination) });
        $('fs-review').innerHTML = rows.map(function (r) { return '<dt>' + esc(r[0]) + '</dt><dd>' + esc(r[1]) + '</dd>'; }).join('');
      }
      $('fs-back-step').disabled = w.step === 0;
      $('fs-next').classList.toggle('hide', w.step === STEPS.length - 1);
      $('fs-create').classList.toggle('hide', w.step !== STEPS.length - 1);
    }

    function ctx() {
      return { caps: caps(), connections: kindSources(), destinations: postgisDestinations() };
    }

    function goToStep(i) {
      ps.wizard = Object.assign({}, ps.wizard, { step: i });
      line('fs-wizard-error', '');
      var id = STEPS[i].id;
      if (id === 'review' && !trim(ps.wizard.name)) {
        ps.wizard.name = suggestedJobName(ps.wizard, { connectionName: sourceName(ps.wizard.connection) });
      }
      paintWizard();
      if (id === 'project') listProjects();
      if (id === 'destination') bindDiscovery();
    }

    function next() {
      if (stepId() === 'review') return;
      var problem = stepProblem(stepId(), ps.wizard, ctx());
      if (problem) { line('fs-wizard-error', problem, true); return; }
      goToStep(ps.wizard.step + 1);
    }

    function testConnection() {
      var id = ps.wizard.connection;
      if (!id) { line('fs-connection-status', 'Choose a connection.', true); return Promise.resolve(); }
      line('fs-connection-status', 'Testing…');
      return api('POST', '/api/v1/sources/' + encodeURIComponent(id) + '/test', {}).then(function (r) {
        line('fs-connection-status', (r && r.message) || 'Reached the source.');
      }, function (e) {
        line('fs-connection-status', friendlyFieldSyncError(e, 'The connection could not be tested.'), true);
      });
    }

    function clearEditor(prefix) {
      doc.querySelectorAll('[id^="' + prefix + '-"]').forEach(function (el) {
        if (el.tagName === 'INPUT' && el.type === 'password') el.value = '';
      });
    }

    // The source editor of the Sources page when the console has one,
    // else the small editor of this step; either is locked to the
    // provider's kind.
    function addConnection() {
      var p = providerById(ps.wizard.provider);
      if (!p) return;
      var A = win.MireloApp;
      if (A && typeof A.openSourceEditor === 'function') {
        A.openSourceEditor(null, { type: p.id, lockType: true, onSaved: connectionSaved });
        return;
      }
      $('fs-conn-editor-title').textContent = p.label + ' connection';
      $('fs-conn-name').value = '';
      $('fs-conn-url').value = p.id === 'qfieldcloud' ? 'https://app.qfield.cloud/api/v1/' : 'https://app.merginmaps.com';
      $('fs-conn-username').value = '';
      $('fs-conn-password').value = '';
      line('fs-conn-editor-error', '');
      $('fs-conn-editor').classList.remove('hide');
    }

    function saveInlineConnection() {
      var p = providerById(ps.wizard.provider);
      var body = {
        name: trim($('fs-conn-name').value), type: p.id,
        configuration: { url: trim($('fs-conn-url').value), username: trim($('fs-conn-username').value), password: $('fs-conn-password').value }
      };
      return api('POST', '/api/v1/sources', body).then(function (saved) {
        body.configuration.password = '';
        clearEditor('fs-conn');
        $('fs-conn-editor').classList.add('hide');
        return connectionSaved(saved);
      }, function (e) {
        body.configuration.password = '';
        line('fs-conn-editor-error', friendlyFieldSyncError(e, 'The connection could not be saved.'), true);
      });
    }

    function connectionSaved(saved) {
      return api('GET', '/api/v1/sources').then(function (b) {
        ps.sources = (b && b.sources) || [];
        if (saved && saved.id) {
          ps.wizard = applyConnectionChange(ps.wizard, saved.id);
          ps.projects = [];
          ps.geopackages = [];
        }
        paintWizard();
      }, function (e) { line('fs-wizard-error', friendlyFieldSyncError(e, 'Sources could not be loaded.'), true); });
    }

    function listProjects() {
      var id = ps.wizard.connection;
      if (!id) return Promise.resolve();
      if (ps.projects.length) return Promise.resolve();
      line('fs-project-status', 'Listing projects…');
      line('fs-gpkg-status', '');
      return api('POST', '/api/v1/sources/' + encodeURIComponent(id) + '/projects', {}).then(function (b) {
        if (ps.wizard.connection !== id) return;
        ps.projects = (b && b.projects) || [];
        line('fs-project-status', ps.projects.length ? ps.projects.length + ' projects' : 'No projects were found for this connection.');
        paintWizard();
      }, function (e) {
        line('fs-project-status', friendlyFieldSyncError(e, 'Projects could not be listed.'), true);
      });
    }

    function chooseProject(value) {
      var pr = ps.projects.filter(function (x) { return (trim(x.id) || trim(x.path) || trim(x.name)) === value; })[0];
      ps.geopackages = [];
      ps.wizard = Object.assign({}, ps.wizard, {
        project: pr ? { id: trim(pr.id), name: trim(pr.name), path: trim(pr.path), namespace: trim(pr.namespace) } : null,
        resource: null
      });
      paintWizard();
      if (!pr) { line('fs-gpkg-status', ''); return Promise.resolve(); }
      line('fs-gpkg-status', 'Inspecting project…');
      var sel = ps.wizard.project;
      var body = { project_id: sel.id, project_name: sel.name, project_path: sel.path || sel.name };
      var conn = ps.wizard.connection;
      return api('POST', '/api/v1/sources/' + encodeURIComponent(conn) + '/inspect-project', body).then(function (info) {
        if (ps.wizard.project !== sel) return;
        ps.geopackages = (info && info.geopackages) || [];
        if (!ps.geopackages.length) {
          line('fs-gpkg-status', 'This project has no GeoPackage.', true);
        } else if (ps.geopackages.length === 1) {
          var g = ps.geopackages[0];
          ps.wizard = Object.assign({}, ps.wizard, { resource: { name: trim(g.name), path: trim(g.path) } });
          line('fs-gpkg-status', 'GeoPackage selected');
        } else {
          line('fs-gpkg-status', 'Choose a GeoPackage');
        }
        paintWizard();
      }, function (e) {
        if (ps.wizard.project !== sel) return;
        ps.geopackages = [];
        ps.wizard = Object.assign({}, ps.wizard, { resource: null });
        line('fs-gpkg-status', friendlyFieldSyncError(e, 'The project could not be inspected.'), true);
        paintWizard();
      });
    }

    function chooseDestination(id) {
      ps.wizard = applyDestinationChange(ps.wizard, id);
      $('fs-schema').value = ps.wizard.schema;
      line('fs-destination-status', '');
      bindDiscovery();
    }

    function paintSchemaStatus() {
      var D = win.MireloPostGISDiscover;
      var ds = D && typeof D.state === 'function' ? D.state() : {};
      var hint = unknownSchemaHint({ schema: ps.wizard.schema, schemas: ps.schemas, failed: ps.discoveryFailed });
      var el = $('fs-schema-status');
      line('fs-schema-status', ds.status || ds.error || hint, !ds.status && !!ds.error);
      el.classList.toggle('is-hint', !ds.status && !ds.error && !!hint);
    }

    function schemaChanged() {
      ps.wizard = applySchemaInput(ps.wizard, { schema: $('fs-schema').value, schemas: ps.schemas });
      paintSchemaStatus();
    }

    function bindDiscovery() {
      var D = win.MireloPostGISDiscover;
      var id = ps.wizard.destination;
      if (!id) { ps.schemas = []; ps.discoveryFailed = false; paintSchemaStatus(); }
      if (!D || typeof D.bindDestination !== 'function') return Promise.resolve();
      var p = D.bindDestination({
        destinationId: id, schemaInput: $('fs-schema'), refreshButton: $('fs-schema-refresh'), sync: true, includeTables: false,
        onChange: function (c) {
          ps.schemas = (c && c.schemas) || [];
          ps.discoveryFailed = !!(c && c.failed);
          ps.wizard = applySchemaInput(ps.wizard, { schema: $('fs-schema').value, schemas: ps.schemas });
          paintSchemaStatus();
        }
      });
      paintSchemaStatus();
      return Promise.resolve(p).then(paintSchemaStatus);
    }

    function testDestination() {
      var id = ps.wizard.destination;
      if (!id) { line('fs-destination-status', 'Choose a PostGIS Destination.', true); return Promise.resolve(); }
      line('fs-destination-status', 'Testing…');
      return api('POST', '/api/v1/destinations/' + encodeURIComponent(id) + '/test', {}).then(function (r) {
        line('fs-destination-status', (r && r.message) || 'Connected.');
      }, function (e) {
        line('fs-destination-status', friendlyFieldSyncError(e, 'The Destination could not be tested.'), true);
      });
    }

    function addDestination() {
      var A = win.MireloApp;
      if (A && typeof A.openDestinationEditor === 'function') {
        A.openDestinationEditor(null, { type: 'postgis', lockType: true, onSaved: destinationSaved });
        return;
      }
      ['name', 'host', 'database', 'username', 'password'].forEach(function (f) { $('fs-dest-' + f).value = ''; });
      $('fs-dest-port').value = '5432';
      line('fs-dest-editor-error', '');
      $('fs-dest-editor').classList.remove('hide');
    }

    function saveInlineDestination() {
      var body = {
        name: trim($('fs-dest-name').value), type: 'postgis',
        configuration: {
          host: trim($('fs-dest-host').value), port: Number($('fs-dest-port').value) || 5432, database: trim($('fs-dest-database').value),
          username: trim($('fs-dest-username').value), password: $('fs-dest-password').value
        }
      };
      return api('POST', '/api/v1/destinations', body).then(function (saved) {
        body.configuration.password = '';
        clearEditor('fs-dest');
        $('fs-dest-editor').classList.add('hide');
        return destinationSaved(saved);
      }, function (e) {
        body.configuration.password = '';
        line('fs-dest-editor-error', friendlyFieldSyncError(e, 'The Destination could not be saved.'), true);
      });
    }

    function destinationSaved(saved) {
      return api('GET', '/api/v1/destinations').then(function (b) {
        ps.destinations = (b && b.destinations) || [];
        // Chosen before painting, so that the list shows the new one.
        if (saved && saved.id) chooseDestination(saved.id);
        paintWizard();
      }, function (e) { line('fs-wizard-error', friendlyFieldSyncError(e, 'Destinations could not be loaded.'), true); });
    }

    function create() {
      if (ps.busy) return Promise.resolve();
      ps.wizard = Object.assign({}, ps.wizard, { name: $('fs-name').value });
      var problem = stepProblem('review', ps.wizard, ctx());
      var built = problem ? { error: problem } : buildSyncJobBody(ps.wizard);
      if (built.error) { line('fs-wizard-error', built.error, true); return Promise.resolve(); }
      ps.busy = true;
      $('fs-create').disabled = true;
      line('fs-wizard-error', '');
      return api('POST', jobsCreatePath(), built.body).then(function (job) {
        core().toast('Field Sync created');
        ps.jobs = [job].concat(ps.jobs.filter(function (j) { return String(j.id) !== String(job.id); }));
        ps.wizard = emptyWizardState();
        return openDetail(job.id, 'overview');
      }, function (e) {
        line('fs-wizard-error', friendlyFieldSyncError(e, 'The Field Sync Job could not be created.'), true);
      }).then(function () {
        ps.busy = false;
        $('fs-create').disabled = false;
      });
    }

    function openDetail(id, tab) {
      var job = ps.jobs.filter(function (j) { return String(j.id) === String(id); })[0];
      if (!job) return showList();
      ps.job = job;
      showView('detail');
      $('fs-detail-title').textContent = job.name || 'Field Sync';
      return selectTab(TABS.indexOf(tab) >= 0 ? tab : 'overview');
    }

    function selectTab(tab) {
      ps.tab = tab;
      setHash(fieldSyncHash('detail', ps.job.id, tab));
      doc.querySelectorAll('#fs-tabs [data-tab]').forEach(function (b) {
        var on = b.getAttribute('data-tab') === tab;
        b.classList.toggle('active', on);
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      });
      doc.querySelectorAll('#fs-detail .fs-tab').forEach(function (el) { el.classList.toggle('hide', el.getAttribute('data-tab') !== tab); });
      if (tab === 'files') return loadFiles();
      if (tab === 'history') return loadHistory();
      paintOverview();
      return Promise.resolve();
    }

    function paintOverview() {
      var j = ps.job;
      var s = syncJobSummary(j, { destinations: ps.destinations });
      var target = parseMaybe(j.destination_target);
      var rows = [
        ['Name', j.name], ['Status', s.status], ['Provider', s.provider],
        ['Connection', (j.source && j.source.name) || sourceName(j.source_id)], ['Project', s.project], ['Resource', s.resource],
        ['PostGIS Destination', (j.destination && j.destination.name) || destinationName(j.destination_id)], ['Schema', trim(target.schema)],
        ['Sync interval', s.interval], ['Enabled', j.enabled === false ? 'No' : 'Yes'], ['Last run', s.lastRun],
        ['Next run', j.next_run_at ? s.nextRun : '']
      ].filter(function (r) { return trim(r[1]) !== ''; });
      $('fs-overview').innerHTML = rows.map(function (r) { return '<dt>' + esc(r[0]) + '</dt><dd>' + esc(r[1]) + '</dd>'; }).join('');
    }

    function openInJobs() {
      var J = win.MireloJobs;
      var id = ps.job && ps.job.id;
      if (J && typeof J.openManagedJob === 'function') { J.openManagedJob(id); return; }
      var A = win.MireloApp;
      if (A && typeof A.navigate === 'function') A.navigate('jobs');
    }

    function jobPath(suffix) { return '/api/v1/jobs/' + encodeURIComponent(ps.job.id) + suffix; }

    function loadFiles() {
      var job = ps.job;
      line('fs-files-status', 'Loading…');
      $('fs-files').classList.add('hide');
      return api('GET', jobPath('/sync/files')).then(function (b) {
        if (ps.job !== job || ps.tab !== 'files') return;
        var files = (b && b.files) || [];
        if (!files.length) {
          line('fs-files-status', 'No synchronized files yet. Files will appear after the first successful synchronization.');
          return;
        }
        line('fs-files-status', '');
        $('fs-file-rows').innerHTML = files.map(function (f) {
          return '<tr><td>' + esc(f.name) + '</td><td>' + esc(fileCategoryLabel(f.category)) + '</td><td>' + esc(formatFileSize(f.size)) +
            '</td><td>' + esc(formatWhen(f.modified_at) || '—') + '</td><td><button type="button" class="btn-flat" data-file="' + esc(f.id) +
            '" data-name="' + esc(f.name) + '">Download</button></td></tr>';
        }).join('');
        $('fs-files').classList.remove('hide');
      }, function (e) {
        if (ps.job === job) line('fs-files-status', friendlyFieldSyncError(e, 'Files could not be loaded.'), true);
      });
    }

    function download(fileId, name) {
      var a = doc.createElement('a');
      a.href = syncFileDownloadPath(ps.job.id, fileId);
      a.download = name || 'download';
      doc.body.appendChild(a);
      a.click();
      a.remove();
    }

    function duration(ms) {
      var n = Number(ms);
      if (!(n >= 0)) return '—';
      if (n < 1000) return n + ' ms';
      var s = Math.round(n / 1000);
      return s < 60 ? s + ' s' : Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    }

    function capital(v) { v = text(v); return v ? v.charAt(0).toUpperCase() + v.slice(1) : ''; }

    function loadHistory() {
      var job = ps.job;
      line('fs-history-status', 'Loading…');
      $('fs-history').classList.add('hide');
      $('fs-run-detail').classList.add('hide');
      return api('GET', '/api/v1/pipelines/' + encodeURIComponent(job.id) + '/runs').then(function (b) {
        if (ps.job !== job || ps.tab !== 'history') return;
        var runs = (b && b.runs) || [];
        if (!runs.length) { line('fs-history-status', 'No runs yet.'); return; }
        line('fs-history-status', '');
        $('fs-history-rows').innerHTML = runs.map(function (r) {
          var id = esc(r.id);
          return '<tr><td>' + esc(formatWhen(r.started_at || r.queued_at) || '—') + '</td><td>' + esc(historyStatusLabel(r)) + '</td><td>' +
            esc(duration(r.duration_ms)) + '</td><td>' + esc(capital(r.trigger)) + '</td><td>' +
            '<button type="button" class="btn-flat" data-run="' + id + '" data-act="details">Details</button>' +
            (trim(r.status) === 'failed' ? '<button type="button" class="btn-flat" data-run="' + id + '" data-act="retry">Retry</button>' : '') +
            '</td></tr>';
        }).join('');
        $('fs-history').classList.remove('hide');
      }, function (e) {
        if (ps.job === job) line('fs-history-status', friendlyFieldSyncError(e, 'Runs could not be loaded.'), true);
      });
    }

    function retryRun(runId) {
      var job = ps.job;
      return runCall('POST', '/api/v1/pipelines/' + encodeURIComponent(job.id) + '/runs/' + encodeURIComponent(runId) + '/retry').then(function (r) {
        core().toast('Retry ' + ((r && r.status) || 'finished'));
        return loadAll().then(loadHistory);
      }, function (e) {
        core().toast(friendlyFieldSyncError(e, 'Retry failed.'));
      });
    }

    function runDetails(runId) {
      var job = ps.job;
      return runCall('GET', '/api/v1/pipelines/' + encodeURIComponent(job.id) + '/runs/' + encodeURIComponent(runId)).then(function (r) {
        var res = (r && r.result) || {};
        var rows = [['Status', historyStatusLabel(r)], ['Provider', res.provider], ['Project', res.project], ['GeoPackage', res.gpkg],
          ['Started', formatWhen(r.started_at)], ['Trigger', capital(r.trigger)], ['Error', r.error && r.error.message]]
          .filter(function (x) { return trim(x[1]) !== ''; });
        var box = $('fs-run-detail');
        box.innerHTML = '<h3>' + esc('Run ' + historyStatusLabel(r)) + '</h3><dl class="fs-facts">' +
          rows.map(function (x) { return '<dt>' + esc(x[0]) + '</dt><dd>' + esc(x[1]) + '</dd>'; }).join('') + '</dl>';
        box.classList.remove('hide');
      }, function (e) {
        core().toast(friendlyFieldSyncError(e, 'Run details could not be loaded.'));
      });
    }

    return { init: init, show: show, hide: hide };
  }
})(typeof window !== 'undefined' ? window : globalThis);
