// Saved Jobs from the canvas: the checks a workflow must pass before it can
// be saved, the Job write body built from its nodes, the nodes rebuilt from
// a saved Job, and the "Save as Job" dialog. The rules are plain functions
// over plain records, so Node loads this file for its tests; the dialog is
// made by the canvas (designer-canvas.js) through create().
(function (root) {
  'use strict';

  var DEFAULT_SQL = 'SELECT *\nFROM source';
  var PROJECT_KINDS = { qfieldcloud: true, merginmaps: true };

  // Selection keys of a saved Job's source resource, by source kind.
  var SOURCE_KEYS = {
    s3: ['key'], azureblob: ['container', 'blob'], gdrive: ['file_id', 'file_name', 'file_path'],
    featureserver: ['layer_id'], hub: ['folder', 'dataset', 'version'],
    postgis: ['schema', 'table'], sqlserver: ['schema', 'table'], oracle: ['schema', 'table'], mysql: ['table'],
    bigquery: ['dataset', 'table'], snowflake: ['database', 'schema', 'table'], geoserver: ['workspace', 'layer'],
    geonode: ['resource_id', 'name', 'alternate'], ogcfeatures: ['collection'], stac: ['collection', 'item', 'asset'],
    ckan: ['package', 'resource'], url: [], http: []
  };

  // Destination target members with their defaults, by destination kind.
  var TARGET_KEYS = {
    postgis: [['schema', 'public'], ['table', ''], ['write_mode', 'replace']],
    sqlserver: [['schema', 'dbo'], ['table', ''], ['write_mode', 'replace']],
    mysql: [['table', ''], ['write_mode', 'replace']],
    duckdb: [['table', ''], ['write_mode', 'create']],
    oracle: [['schema', ''], ['table', ''], ['write_mode', 'replace']],
    bigquery: [['dataset', ''], ['table', ''], ['write_mode', 'replace']],
    snowflake: [['database', ''], ['schema', ''], ['table', ''], ['write_mode', 'replace'], ['spatial_type', 'auto']],
    s3: [['key', ''], ['write_mode', 'overwrite']],
    azureblob: [['container', ''], ['blob', ''], ['write_mode', 'overwrite']],
    gdrive: [['folder_id', 'root'], ['folder_name', 'My Drive'], ['folder_path', 'My Drive'], ['filename', '']],
    sftp: [['remote_path', ''], ['write_mode', 'overwrite']],
    hub: [['folder', 0], ['mode', 'create'], ['dataset', '']],
    geoserver: [['workspace', ''], ['store', ''], ['layer', ''], ['collision_mode', 'fail'], ['source_layer', '']],
    geonode: [['title', ''], ['resource_name', ''], ['category_id', ''], ['keywords', ''], ['permission_mode', 'private'],
      ['source_layer', ''], ['abstract', '']],
    webhook: [['format', 'multipart'], ['field_name', 'file'], ['timeout_seconds', ''], ['success_codes', '']]
  };

  function text(v) { return v == null ? '' : String(v).trim(); }
  function isProjectSource(subtype) { return !!PROJECT_KINDS[subtype]; }
  function clone(v) { return v == null ? v : JSON.parse(JSON.stringify(v)); }

  // A stored resource or target arrives as an object or as JSON text.
  function parseObject(v) {
    if (typeof v === 'string') {
      try { v = JSON.parse(v); } catch (e) { return {}; }
    }
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }

  function sourceResource(subtype, fields) {
    var f = fields || {};
    var out = {};
    if (subtype === 'featureserver') {
      if (text(f.layer_id) !== '' && isFinite(Number(f.layer_id))) out.layer_id = Number(f.layer_id);
      return out;
    }
    if (subtype === 'hub') return { folder: Number(f.folder) || 0, dataset: text(f.dataset), version: text(f.version) || 'latest' };
    if (subtype === 'geonode') return { resource_id: Number(f.resource_id) || 0, name: text(f.name), alternate: text(f.alternate) };
    (SOURCE_KEYS[subtype] || []).forEach(function (k) { out[k] = text(f[k]); });
    return out;
  }

  function numberList(v) {
    var parts = Array.isArray(v) ? v : String(v == null ? '' : v).split(',');
    return parts.map(function (p) { return String(p).trim(); }).filter(function (p) { return p !== '' && isFinite(Number(p)); }).map(Number);
  }

  function destinationTarget(subtype, fields) {
    var f = fields || {};
    var out = {};
    (TARGET_KEYS[subtype] || []).forEach(function (pair) {
      var k = pair[0], dflt = pair[1];
      var v = f[k];
      if (k === 'folder') { out[k] = Number(v) || 0; return; }
      if (k === 'keywords') {
        out[k] = (Array.isArray(v) ? v : String(v == null ? '' : v).split(',')).map(function (s) { return String(s).trim(); }).filter(Boolean);
        return;
      }
      if (k === 'timeout_seconds') { out[k] = Number(text(v)) || 0; return; }
      if (k === 'success_codes') { out[k] = numberList(v); return; }
      out[k] = text(v) || dflt;
    });
    if (subtype === 'geoserver') { out.publish_as = 'vector'; out.store_mode = 'new'; }
    return out;
  }

  function normCRS(v) { return text(v).toUpperCase().replace(/\s+/g, ''); }

  // The schedule of a new Job: a manual Job is a disabled weekly one.
  function dialogSchedule(kind, timezone) {
    var k = !kind || kind === 'manual' ? 'weekly' : kind;
    return { kind: k, timezone: timezone || 'UTC', minute: 0, hour: 14, weekday: 'monday', interval: k === 'hourly' ? 1 : 0 };
  }

  function defaultNotifications() {
    return {
      email: { enabled: false, on_failure: true, on_success: false, address: '' },
      webhook: { enabled: false, on_failure: true, on_success: false, webhook_id: '' }
    };
  }

  // The interval of a Sync step in minutes (empty means 5), or 0 when it
  // lies outside 1 to 1440.
  function syncMinutes(v) {
    var s = text(v);
    var n = s === '' ? 5 : Number(s);
    return Math.floor(n) === n && n >= 1 && n <= 1440 ? n : 0;
  }

  // The body "Save as Job" posts. input: name, scheduleKind, timezone,
  // notifications, sync, source {subtype, sourceId, fields}, destination
  // {subtype, destinationId, fields}, stages {transform, convert, python},
  // transform {sqlMode, sql, operations, keptFields, allFields}, python
  // {script, filename}, convert {format, crs}, raster, and for a sync
  // workflow syncSettings {project_id, project_name, project_path, gpkg,
  // gpkg_path, direction, interval, enabled}.
  function buildJobBody(input) {
    var src = input.source || {};
    var dst = input.destination || {};
    var stages = input.stages || {};
    var tr = input.transform || {};
    var py = input.python || {};
    var conv = input.convert || {};
    var sqlMode = !!stages.transform && !!tr.sqlMode;
    var basic = !!stages.transform && !tr.sqlMode;
    var kept = basic && Array.isArray(tr.keptFields) ? tr.keptFields : null;
    if (kept && Array.isArray(tr.allFields) && kept.length === tr.allFields.length) kept = null;
    var operations = basic ? clone(tr.operations || []) : [];
    var crs = stages.convert ? text(conv.crs) : '';
    if (input.raster && crs) {
      var rep = operations.filter(function (o) { return o && o.type === 'reproject'; })[0];
      if (rep && normCRS(rep.target_crs) === normCRS(crs)) crs = '';
    }
    var scheduleKind = text(input.scheduleKind) || 'manual';
    var body = {
      name: text(input.name),
      description: '',
      enabled: scheduleKind !== 'manual',
      kind: input.sync ? 'sync' : 'convert',
      source_id: text(src.sourceId),
      source_resource: sourceResource(src.subtype, src.fields),
      transform_mode: sqlMode ? 'sql' : 'manual',
      recipe_id: '',
      operations: operations,
      sql: sqlMode ? (text(tr.sql) ? String(tr.sql) : DEFAULT_SQL) : '',
      python_script: stages.python ? String(py.script || '') : '',
      python_filename: stages.python ? (text(py.filename) || 'script.py') : '',
      output_fields: kept ? kept.slice() : null,
      output_format: stages.convert ? text(conv.format) : '',
      target_crs: crs,
      pipeline: { transform: !!stages.transform, convert: !!stages.convert, python: !!stages.python },
      destination_id: text(dst.destinationId),
      destination_target: destinationTarget(dst.subtype, dst.fields),
      schedule: dialogSchedule(scheduleKind, input.timezone),
      notifications: input.notifications || defaultNotifications()
    };
    if (input.sync) {
      var s = input.syncSettings || {};
      body.kind = 'sync';
      body.source_resource = {
        project_id: text(s.project_id), project_name: text(s.project_name), project_path: text(s.project_path),
        gpkg: text(s.gpkg), gpkg_path: text(s.gpkg_path),
        direction: src.subtype === 'merginmaps' && s.direction === 'bidirectional' ? 'bidirectional' : 'pull'
      };
      body.transform_mode = 'manual';
      body.operations = [];
      body.sql = '';
      body.python_script = '';
      body.python_filename = '';
      body.output_fields = null;
      body.output_format = '';
      body.target_crs = '';
      body.pipeline = { transform: false, convert: false, python: false };
      body.destination_target = { schema: text((dst.fields || {}).schema) || 'public' };
      body.schedule = { kind: 'interval', timezone: input.timezone || 'UTC', interval: syncMinutes(s.interval) || 5, minute: 0 };
      body.enabled = s.enabled !== false;
    }
    return body;
  }

  function temporarySource(label) {
    return 'This workflow uses a temporary ' + label + ' source. Save the source before creating a Job.';
  }

  // The first reason the workflow cannot be saved as a Job, as {message,
  // fix} (fix "source" or "destination" names the editor that mends it),
  // or null. w: sync, source {subtype, label, sourceId, fields, project,
  // gpkg}, destination {subtype, label, destinationId, fields}, has
  // {transform, convert, python, sync}, pythonReady, syncInterval.
  function saveProblem(w) {
    var src = w.source, dst = w.destination, has = w.has || {};
    var no = function (message, fix) { return { message: message, fix: fix || '' }; };
    if (!src) return no('Add a Source first.');
    if (src.subtype === 'upload') return no('Upload cannot be saved as a Job Source. Use a Saved URL, S3, FeatureServer, or Hub Source.');
    var project = isProjectSource(src.subtype);
    if (w.sync || has.sync || project) {
      if (!project) return no('Sync requires a QFieldCloud or Mergin Maps Source.');
      if (has.convert || has.transform || has.python) return no('QFieldCloud and Mergin Maps cannot be used with Convert.');
      if (!text(src.sourceId)) return no(temporarySource(src.label), 'source');
      if (!text(src.project) || !text(src.gpkg)) return no('Select a project and GeoPackage on the ' + src.label + ' Source.');
      if (!has.sync || !dst) return no('A Sync Job needs a Source, Sync, and PostGIS Destination.');
      if (dst.subtype !== 'postgis') return no('Sync Jobs can only deliver to PostGIS.');
      if (!text(dst.destinationId)) {
        return no('This workflow uses a temporary PostGIS destination. Save the destination before creating a Job.', 'destination');
      }
      if (!syncMinutes(w.syncInterval)) return no('Set a Sync interval of at least 1 minute.');
      return null;
    }
    if (!dst) return no('Add a Destination from Components.');
    if (dst.subtype === 'download' || dst.subtype === 'duckdb') return no('Download-only runs do not need a Job. Run this conversion instead.');
    if (!text(src.sourceId)) return no(temporarySource(src.label), 'source');
    var sf = src.fields || {};
    if (src.subtype === 'hub' && !(text(sf.dataset) && text(sf.version))) return no('Choose a Hub folder, dataset, and version.');
    if (!text(dst.destinationId)) {
      return no('This workflow uses a temporary ' + dst.label + ' destination. Save the destination before creating a Job.', 'destination');
    }
    var df = dst.fields || {};
    if (dst.subtype === 'hub' && !text(df.dataset)) return no('Choose a Hub folder, mode, and dataset.');
    if (dst.subtype === 'geoserver' && !(text(df.workspace) && text(df.store) && text(df.layer))) {
      return no('Choose a GeoServer workspace, store name, and layer name.');
    }
    // The permission mode always has its "private" default.
    if (dst.subtype === 'geonode' && !text(df.title)) {
      return no('Choose a GeoNode connection, title, and permissions.');
    }
    if (has.python && !w.pythonReady) return no('Add a Python script.');
    return null;
  }

  // Which processing stages a saved Job has: its "pipeline" decides where
  // it names a stage, else what the Job holds.
  function jobStages(job) {
    var p = job.pipeline && typeof job.pipeline === 'object' ? job.pipeline : {};
    var pick = function (k, guess) { return p[k] !== null && p[k] !== undefined ? !!p[k] : guess; };
    var mode = text(job.transform_mode);
    return {
      python: pick('python', text(job.python_script) !== ''),
      transform: pick('transform', (Array.isArray(job.operations) && job.operations.length > 0) || mode === 'recipe' ||
        mode === 'sql' || text(job.sql) !== '' || (job.output_fields !== null && job.output_fields !== undefined)),
      convert: pick('convert', job.kind !== 'sync')
    };
  }

  // The nodes of a saved Job in workflow order: [{kind, subtype, sourceId,
  // destinationId, fields}].
  function nodesFromJob(job) {
    var type = function (ref, dflt) { return (ref && text(ref.type)) || dflt; };
    var nodes = [{
      kind: 'source', subtype: type(job.source, 'url'), sourceId: text(job.source_id),
      fields: parseObject(job.source_resource)
    }];
    if (job.kind === 'sync') {
      nodes.push({ kind: 'sync', subtype: '' });
    } else {
      var s = jobStages(job);
      ['python', 'transform', 'convert'].forEach(function (k) { if (s[k]) nodes.push({ kind: k, subtype: '' }); });
    }
    nodes.push({
      kind: 'destination', subtype: type(job.destination, 'postgis'), destinationId: text(job.destination_id),
      fields: parseObject(job.destination_target)
    });
    return nodes;
  }

  var rules = {
    DEFAULT_SQL: DEFAULT_SQL,
    SOURCE_KEYS: SOURCE_KEYS,
    TARGET_KEYS: TARGET_KEYS,
    parseObject: parseObject,
    sourceResource: sourceResource,
    destinationTarget: destinationTarget,
    dialogSchedule: dialogSchedule,
    syncMinutes: syncMinutes,
    buildJobBody: buildJobBody,
    saveProblem: saveProblem,
    jobStages: jobStages,
    nodesFromJob: nodesFromJob
  };

  // The "Save as Job" dialog. canvas: problem() (the current save problem
  // or null), defaultName(), save(values) (a promise) and showError(text).
  function createDialog(canvas) {
    var core = root.MireloCore;
    var $ = core.$;
    var esc = core.escapeHtml;

    function channel(which, label) {
      var p = 'designer-notify-' + which;
      return '<fieldset class="designer-save-channel"><legend>' + label + '</legend>' +
        '<label for="' + p + '-enabled"><input type="checkbox" id="' + p + '-enabled"><span>' + label + '</span></label> ' +
        '<label for="' + p + '-failure"><input type="checkbox" id="' + p + '-failure" checked><span>Failure</span></label> ' +
        '<label for="' + p + '-success"><input type="checkbox" id="' + p + '-success"><span>Success</span></label>' +
        (which === 'email'
          ? '<label for="' + p + '-address">Email address</label><input id="' + p + '-address" type="email" class="browser-default">'
          : '<label for="designer-notify-webhook-id">Notification webhook</label><select id="designer-notify-webhook-id" class="browser-default notify-hook-select"><option value="">Select saved notification webhook</option></select>') +
        '</fieldset>';
    }

    function markup() {
      return '<div id="designer-save-dialog" class="designer-save-dialog hide" role="dialog" aria-modal="true" aria-labelledby="designer-save-title">' +
        '<div class="designer-save-box"><h3 id="designer-save-title">Save as Job</h3>' +
        '<label for="designer-save-name">Name</label><input id="designer-save-name" class="browser-default" maxlength="120">' +
        '<label for="designer-save-schedule">Schedule</label><select id="designer-save-schedule" class="browser-default">' +
        [['manual', 'Manual / No schedule'], ['hourly', 'Hourly'], ['daily', 'Daily'], ['weekly', 'Weekly']].map(function (o) {
          return '<option value="' + o[0] + '">' + esc(o[1]) + '</option>';
        }).join('') + '</select>' +
        '<h4>Notifications</h4>' + channel('email', 'Email') + channel('webhook', 'Webhook') +
        '<p id="designer-save-error" class="app-error hide" role="alert"></p>' +
        '<div class="designer-save-actions"><button type="button" id="designer-save-cancel" class="btn-flat">Cancel</button>' +
        '<button type="button" id="designer-save-confirm" class="btn">Save Job</button></div></div></div>';
    }

    function showDialogError(message) {
      var el = $('designer-save-error');
      el.textContent = message || '';
      el.classList.toggle('hide', !message);
    }

    function isOpen() { return !!$('designer-save-dialog') && !$('designer-save-dialog').classList.contains('hide'); }

    function close() { if ($('designer-save-dialog')) $('designer-save-dialog').classList.add('hide'); }

    function open() {
      var problem = canvas.problem();
      if (problem) { canvas.showError(problem.message, problem.fix); return false; }
      canvas.showError('');
      $('designer-save-name').value = canvas.defaultName() || '';
      $('designer-save-schedule').value = 'manual';
      ['email', 'webhook'].forEach(function (w) {
        $('designer-notify-' + w + '-enabled').checked = false;
        $('designer-notify-' + w + '-failure').checked = true;
        $('designer-notify-' + w + '-success').checked = false;
      });
      $('designer-notify-email-address').value = '';
      showDialogError('');
      var A = root.MireloApp || {};
      if (typeof A.loadNotifyHooks === 'function') A.loadNotifyHooks();
      $('designer-save-dialog').classList.remove('hide');
      setTimeout(function () { try { $('designer-save-name').focus(); } catch (e) { /* ignored */ } }, 0);
      return true;
    }

    function notifications() {
      var A = root.MireloApp || {};
      if (typeof A.collectDesignerNotifications === 'function') return A.collectDesignerNotifications('designer-notify');
      var part = function (w) {
        var out = { enabled: $('designer-notify-' + w + '-enabled').checked, on_failure: $('designer-notify-' + w + '-failure').checked,
          on_success: $('designer-notify-' + w + '-success').checked };
        if (w === 'email') out.address = $('designer-notify-email-address').value.trim(); else out.webhook_id = $('designer-notify-webhook-id').value;
        return out;
      };
      return { email: part('email'), webhook: part('webhook') };
    }

    function confirm() {
      var problem = canvas.problem();
      if (problem) { showDialogError(problem.message); canvas.showError(problem.message, problem.fix); return Promise.resolve(); }
      var name = $('designer-save-name').value.trim();
      if (!name) { showDialogError('Enter a Job name.'); return Promise.resolve(); }
      showDialogError('');
      $('designer-save-confirm').disabled = true;
      return canvas.save({ name: name, scheduleKind: $('designer-save-schedule').value, notifications: notifications() }).then(function () {
        close();
      }, function (e) {
        showDialogError((e && e.message) || 'The Job could not be saved.');
      }).then(function () { $('designer-save-confirm').disabled = false; });
    }

    function bind() {
      var dlg = $('designer-save-dialog');
      $('designer-save-cancel').addEventListener('click', close);
      $('designer-save-confirm').addEventListener('click', function () { confirm(); });
      dlg.addEventListener('click', function (ev) { if (ev.target === dlg) close(); });
      dlg.addEventListener('change', function (ev) {
        if (!/^designer-notify-/.test(ev.target.id || '')) return;
        var A = root.MireloApp || {};
        if (typeof A.syncDesignerNotifyFields === 'function') { A.syncDesignerNotifyFields('designer-notify'); return; }
        ['email', 'webhook'].forEach(function (w) {
          var on = $('designer-notify-' + w + '-enabled'), f = $('designer-notify-' + w + '-failure'), s = $('designer-notify-' + w + '-success');
          if (on.checked && !f.checked && !s.checked) f.checked = true;
        });
      });
    }

    return { markup: markup, bind: bind, open: open, close: close, isOpen: isOpen, confirm: confirm };
  }

  var api = Object.assign({ createDialog: createDialog }, rules);
  root.MireloDesignerJobs = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
