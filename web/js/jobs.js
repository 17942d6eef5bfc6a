// The Jobs pages: the list of saved Jobs with its row actions, the edit
// dialog (name and schedule), the New Job page with drafting from a
// description and its review, and one Job's runs with their details, retry
// and the field-sync maintenance actions.
//
// MireloJobs is one object shared with the Job editor's step form, which
// adds its own operations to it; neither script replaces the other's.
// Nothing here polls: every action waits for its answer and reloads.
//
// The helpers at the top work on values alone (the tests load this script
// without a page); the page state and the DOM come after them.
(function (root) {
  'use strict';

  var JW = root.MireloJobWrite ||
    (typeof require === 'function' ? require('./job-write.js') : null);

  var JOBS_PATH = '/api/v1/pipelines';
  var WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
  var SCHEDULE_CHOICES = [['manual', 'Manual / No schedule'], ['hourly', 'Hourly'], ['daily', 'Daily'], ['weekly', 'Weekly'],
    ['interval', 'Every N minutes']];
  var EXAMPLE_SENTENCE = 'Every Monday at 2 PM, get Neighborhoods, remove the shape_area column, rename shape_len to border, ' +
    'and insert it into Production PostGIS as public.neighborhoods, replacing the existing table.';
  var RASTER_CRS_CLASH = 'Reproject is already configured in Transform. Clear the Convert target CRS, or remove the Reproject step.';
  // Drafting questions whose answers belong in the destination target,
  // under the target's own key.
  var TARGET_ANSWERS = { write_mode: 'write_mode', table: 'table', schema: 'schema', key: 'key', remote_path: 'remote_path',
    hub_folder: 'folder', hub_mode: 'mode', hub_dataset: 'dataset', dataset: 'dataset', database: 'database', blob: 'blob',
    workspace: 'workspace', layer: 'layer', store: 'store', title: 'title' };

  function text(v) { return v == null ? '' : String(v); }
  function trim(v) { return text(v).trim(); }
  function lower(v) { return trim(v).toLowerCase(); }
  function capital(v) { v = text(v); return v ? v.charAt(0).toUpperCase() + v.slice(1) : ''; }
  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function parseMaybe(v) { return JW.parseMaybe(v); }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function num(v, fallback) {
    if (v == null || v === '') return fallback;
    var n = Number(v);
    return Number.isFinite(n) ? n : fallback;
  }

  // 12-hour clock: 0 and 12 read as 12, minutes with two digits.
  function formatClock(hour, minute) {
    var h = num(hour, 0);
    var m = num(minute, 0);
    var h12 = h % 12 === 0 ? 12 : h % 12;
    return h12 + ':' + pad2(m) + ' ' + (h < 12 ? 'AM' : 'PM');
  }

  function schedulePreview(schedule) {
    var s = parseMaybe(schedule);
    if (!isObject(s)) return '';
    var kind = lower(s.kind);
    var minute = num(s.minute, 0);
    if (kind === 'interval') {
      var n = num(s.interval, 1) || 1;
      return n === 1 ? 'Every 1 minute' : 'Every ' + n + ' minutes';
    }
    if (kind === 'hourly') {
      var h = num(s.interval, 1) || 1;
      return (h === 1 ? 'Every hour' : 'Every ' + h + ' hours') + ' at :' + pad2(minute);
    }
    if (kind === 'daily') return 'Every day at ' + formatClock(s.hour, minute);
    if (kind === 'weekly') return 'Every ' + capital(lower(s.weekday) || 'monday') + ' at ' + formatClock(s.hour, minute);
    return '';
  }

  function formatDuration(ms) {
    if (ms == null || ms === '') return '—';
    var n = Number(ms);
    if (!Number.isFinite(n) || n < 0) return '—';
    if (n < 1000) return Math.round(n) + 'ms';
    return Math.round(n / 1000) + 's';
  }

  function formatWhen(value) {
    if (!value) return '';
    var d = new Date(value);
    if (isNaN(d.getTime())) return '';
    return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  }

  var OUTCOME_LABELS = { initialized: 'Succeeded — Initialized', synced: 'Succeeded — Synchronized', unchanged: 'Succeeded — No changes' };

  // A run summary (the list's last run) carries "outcome"; a full run
  // record carries it under "result".
  function runStatusLabel(run) {
    run = run || {};
    var status = lower(run.status);
    if (status === 'failed') return 'Failed';
    if (status === 'succeeded') {
      var outcome = lower(run.outcome != null ? run.outcome : (run.result && run.result.outcome));
      return OUTCOME_LABELS[outcome] || 'Succeeded';
    }
    return capital(status);
  }

  function isSyncJob(job) { return lower(job && job.kind) === 'sync'; }

  function syncDirectionLabel(sourceType, direction) {
    var t = lower(sourceType);
    if (t === 'merginmaps') return lower(direction) === 'bidirectional' ? 'Mergin Maps ⇄ PostGIS' : 'Mergin Maps → PostGIS';
    return 'QFieldCloud → PostGIS';
  }

  function pipelineLine(job) {
    job = job || {};
    if (isSyncJob(job)) {
      return 'Sync · ' + syncDirectionLabel(job.source && job.source.type, parseMaybe(job.source_resource).direction);
    }
    return (trim(job.source && job.source.name) || 'Source') + ' → ' + (trim(job.destination && job.destination.name) || 'Destination');
  }

  function editSummary(job) {
    var src = trim(job && job.source && job.source.name);
    var dst = trim(job && job.destination && job.destination.name);
    var parts = [pipelineLine(job)];
    if (src) parts.push(src);
    if (dst && dst !== src) parts.push(dst);
    return parts.join(' · ');
  }

  function scheduleCell(job) {
    job = job || {};
    var review = isObject(job.review) ? job.review : {};
    var wording = trim(review.schedule);
    if (job.enabled === false) return wording ? 'Manual · ' + wording : 'Manual / No schedule';
    var zone = trim(parseMaybe(job.schedule).timezone) || trim(review.timezone);
    return [wording, zone].filter(Boolean).join(' · ');
  }

  function lastRunCell(job) {
    var r = job && job.last_run;
    if (!isObject(r) || !trim(r.status)) return 'Never';
    return [runStatusLabel(r), formatWhen(r.started_at || r.queued_at)].filter(Boolean).join(' · ');
  }

  function hubVersion(v) {
    var s = trim(v);
    if (!s || lower(s) === 'latest') return 'Latest';
    return /^v/i.test(s) ? s : 'v' + s;
  }

  function resourceLine(type, resource) {
    var t = lower(type);
    var r = parseMaybe(resource);
    if (!isObject(r)) r = {};
    if (t === 'qfieldcloud' || t === 'merginmaps') {
      return [trim(r.project_name) || trim(r.project_path) || trim(r.project_id), trim(r.gpkg) || trim(r.gpkg_path)]
        .filter(Boolean).join(' · ');
    }
    if (t === 'stac') return [r.collection, r.item, r.asset].map(trim).filter(Boolean).join(' · ');
    if (t === 'hub') return [trim(r.dataset), hubVersion(r.version)].filter(Boolean).join(' · ');
    if (trim(r.table)) return [trim(r.schema), trim(r.table)].filter(Boolean).join('.');
    if (trim(r.key)) return trim(r.key);
    if (trim(r.blob)) return [trim(r.container), trim(r.blob)].filter(Boolean).join('/');
    if (r.layer_id != null && trim(r.layer_id) !== '') return 'layer ' + trim(r.layer_id);
    return trim(r.collection) || trim(r.layer) || trim(r.package) || trim(r.file_name) || '';
  }

  function targetLine(type, target, delivery, sync) {
    var t = lower(type);
    var g = parseMaybe(target);
    if (!isObject(g)) g = {};
    var d = isObject(delivery) ? delivery : {};
    if (sync) return trim(g.schema);
    if (t === 'hub') return [trim(g.dataset), lower(g.mode) === 'new_version' ? 'New version' : 'Create dataset'].filter(Boolean).join(' · ');
    if (t === 'geoserver') {
      return [trim(g.workspace) || trim(d.workspace), trim(g.layer) || trim(d.layer)].filter(Boolean).join(':');
    }
    if (t === 'geonode') {
      return [trim(g.title) || trim(d.title), lower(g.permission_mode) === 'public' ? 'Public view' : 'Private'].filter(Boolean).join(' · ');
    }
    if (t === 'webhook') return lower(g.format) === 'raw' ? 'Raw body' : 'Multipart file';
    if (trim(g.table)) return (trim(g.schema) || 'public') + '.' + trim(g.table);
    return trim(g.key) || trim(g.remote_path) || trim(g.blob) || trim(d.table) || trim(d.key) || trim(d.path);
  }

  // Only http and https resource URLs become links.
  function safeLink(url) {
    var u;
    try { u = new URL(trim(url)); } catch (e) { return ''; }
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  }

  function joinLines(parts) { return parts.map(trim).filter(Boolean).join(' · '); }

  // [label, value, link?] rows of a run's details.
  function runDetailRows(run) {
    run = run || {};
    var snap = isObject(run.snapshot) ? run.snapshot : {};
    var res = isObject(run.result) ? run.result : {};
    var err = run.error && trim(run.error.message);
    var common = [['Started', formatWhen(run.started_at || run.queued_at)], ['Duration', formatDuration(run.duration_ms)],
      ['Trigger', capital(trim(run.trigger))]];
    if (lower(snap.kind) === 'sync') {
      var r = parseMaybe(snap.source_resource);
      if (!isObject(r)) r = {};
      var provider = trim(res.provider) || trim(snap.source_type);
      var direction = lower(res.direction) === 'bidirectional' ? 'Mergin Maps ⇄ PostGIS'
        : (lower(snap.source_type) === 'merginmaps' ? 'Mergin Maps → PostGIS' : 'QFieldCloud → PostGIS');
      var tgt = parseMaybe(snap.destination_target);
      return [['Status', runStatusLabel(run)], ['Provider', provider],
        ['Project', trim(res.project) || trim(r.project_name) || trim(r.project_path) || trim(r.project_id)],
        ['GeoPackage', trim(res.gpkg) || trim(r.gpkg_path) || trim(r.gpkg)], ['Direction', direction],
        ['Previous change token', trim(res.previous_change_token)], ['Change token', trim(res.change_token)],
        ['Destination', joinLines([snap.destination_name, isObject(tgt) ? tgt.schema : ''])]]
        .concat(common, [['Error', err]]).filter(function (x) { return trim(x[1]) !== ''; });
    }
    var ops = Array.isArray(snap.operations) ? snap.operations : [];
    var T = root.TransformOps;
    var opLines = ops.map(function (op) {
      return T && typeof T.operationSummary === 'function' ? T.operationSummary(op) : capital(text(op && op.type).replace(/_/g, ' '));
    });
    var fields = Array.isArray(snap.output_fields) ? snap.output_fields.join(', ') : 'All fields';
    var delivery = isObject(res.delivery) ? res.delivery : {};
    var rows = [
      ['Source', joinLines([snap.source_name, snap.source_type, resourceLine(snap.source_type, snap.source_resource)])],
      ['Transform', opLines.length ? opLines.join('\n') : 'No transformations'],
      ['Python', trim(snap.python_script) ? 'Custom Python · ' + (trim(snap.python_filename) || 'script.py') : ''],
      ['Output Fields', fields || 'All fields'],
      ['Conversion', (trim(snap.output_format) || 'Keep source format') + ' · ' + (trim(snap.target_crs) || 'Keep source CRS')],
      ['Destination', joinLines([snap.destination_name, snap.destination_type,
        targetLine(snap.destination_type, snap.destination_target, delivery, false)])]
    ];
    var link = safeLink(delivery.resource_url);
    if (link && lower(snap.destination_type) === 'geonode') rows.push(['GeoNode', 'Open in GeoNode', link]);
    rows = rows.concat(common);
    rows.push(['Result', joinLines([res.filename, res.format])]);
    rows.push(['Error', err]);
    var notes = (Array.isArray(run.notifications) ? run.notifications : []).map(function (n) {
      return joinLines([n.channel, n.event, n.status, n.http_status ? 'HTTP ' + n.http_status : '', n.error]);
    }).filter(Boolean);
    rows.push(['Notifications', notes.join('\n')]);
    return rows.filter(function (x) { return trim(x[1]) !== ''; });
  }

  // Drafted Jobs: answers to the questions go into the Job's target (or
  // its source resource for the object key); a question left empty stays.
  function applyDraftAnswers(draft, answers) {
    draft = draft || {};
    answers = answers || {};
    var job = JSON.parse(JSON.stringify(draft.job || {}));
    var target = parseMaybe(job.destination_target);
    if (!isObject(target)) target = {};
    var resource = parseMaybe(job.source_resource);
    if (!isObject(resource)) resource = {};
    var open = [];
    (Array.isArray(draft.unresolved) ? draft.unresolved : []).forEach(function (q) {
      var field = trim(q && q.field);
      var v = trim(answers[field]);
      if (field === 'source' || field === 'destination' || !v) { open.push(q); return; }
      if (field === 'source_key') resource.key = v;
      else if (TARGET_ANSWERS[field]) target[TARGET_ANSWERS[field]] = v;
      else { open.push(q); return; }
    });
    job.destination_target = target;
    job.source_resource = resource;
    return { job: job, unresolved: open };
  }

  function draftCanCreate(draft, applied) {
    var problems = Array.isArray(draft && draft.problems) ? draft.problems : [];
    var job = applied.job || {};
    var proposed = draft && draft.proposed_source;
    return !applied.unresolved.length && !problems.length && !!(trim(job.source_id) || (proposed && trim(proposed.url))) &&
      !!trim(job.destination_id);
  }

  function normCRS(v) { return text(v).replace(/\s+/g, '').toUpperCase(); }

  // A raster Job may not name one CRS on Convert and another on Reproject.
  function rasterCRSProblem(body, datasetType) {
    if (lower(datasetType) !== 'raster' || !trim(body && body.target_crs)) return '';
    var ops = Array.isArray(body.operations) ? body.operations : [];
    var clash = ops.some(function (op) {
      return lower(op && op.type) === 'reproject' && trim(op.target_crs) && normCRS(op.target_crs) !== normCRS(body.target_crs);
    });
    return clash ? RASTER_CRS_CLASH : '';
  }

  // An error of a failed answer: the envelope's message (else its code),
  // a plain-text error, a top-level message, the status text.
  function responseError(status, statusText, body) {
    var env = isObject(body) && isObject(body.error) ? body.error : null;
    var message = (env && (trim(env.message) || trim(env.code))) ||
      (isObject(body) && typeof body.error === 'string' && trim(body.error)) ||
      (isObject(body) && trim(body.message)) || trim(statusText) || 'Request failed';
    var e = new Error(message);
    e.status = status;
    e.code = env ? trim(env.code) : '';
    e.details = env && isObject(env.details) ? env.details : {};
    return e;
  }

  // The message of an error as shown, redacted, with the tool output or
  // detail on a second line.
  function errorText(err, fallback) {
    var msg = trim(JW.redactSecrets(err && (err.message || (typeof err === 'string' ? err : ''))));
    if (!msg) return fallback || '';
    var d = err && isObject(err.details) ? err.details : {};
    var extra = trim(d.detail) || trim(d.stdout);
    if (extra) extra = trim(JW.redactSecrets(extra));
    return extra && extra !== msg ? msg + '\n' + extra : msg;
  }

  var helpers = {
    formatClock: formatClock,
    schedulePreview: schedulePreview,
    formatDuration: formatDuration,
    formatWhen: formatWhen,
    runStatusLabel: runStatusLabel,
    syncDirectionLabel: syncDirectionLabel,
    pipelineLine: pipelineLine,
    editSummary: editSummary,
    scheduleCell: scheduleCell,
    lastRunCell: lastRunCell,
    resourceLine: resourceLine,
    targetLine: targetLine,
    safeLink: safeLink,
    runDetailRows: runDetailRows,
    applyDraftAnswers: applyDraftAnswers,
    draftCanCreate: draftCanCreate,
    rasterCRSProblem: rasterCRSProblem,
    responseError: responseError,
    errorText: errorText,
    redactSecrets: function (v) { return JW.redactSecrets(v); },
    friendlyJobError: function (e) { return JW.friendlyJobError(e); },
    EXAMPLE_SENTENCE: EXAMPLE_SENTENCE
  };

  var J = root.MireloJobs = root.MireloJobs || {};
  Object.keys(helpers).forEach(function (k) { J[k] = helpers[k]; });
  if (typeof module === 'object' && module && module.exports) module.exports = J;
  if (root.document) installPage(root, J);

  function installPage(win, J) {
    var doc = win.document;
    var ps = {
      bound: false, jobs: [], loaded: false, view: 'list', highlight: '', editing: null,
      runsJob: null, system: null, draft: null, answers: {}, sourceName: '', demo: null
    };

    function $(id) { return doc.getElementById(id); }
    function esc(v) { return win.MireloCore ? win.MireloCore.escapeHtml(v) : text(v).replace(/[&<>"]/g, function (c) { return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]; }); }
    function toast(msg) { if (win.MireloCore) win.MireloCore.toast(msg); }
    function line(id, msg) {
      var el = $(id);
      if (!el) return;
      el.textContent = msg || '';
      el.classList.toggle('hide', !msg);
    }

    function request(method, url, body) {
      var init = { method: method, credentials: 'same-origin', headers: {} };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      return win.fetch(url, init).then(function (res) {
        return res.text().then(function (raw) {
          var parsed = {};
          if (raw) {
            try { parsed = JSON.parse(raw); } catch (e) { parsed = res.ok ? {} : { error: raw }; }
          }
          if (res.status === 401) {
            win.location.href = '/login?next=' + encodeURIComponent('/#jobs');
          }
          if (!res.ok) throw responseError(res.status, res.statusText, parsed);
          return parsed || {};
        });
      });
    }

    function jobPath(id, suffix) { return JOBS_PATH + '/' + encodeURIComponent(id) + (suffix || ''); }

    function render() {
      var host = $('page-jobs');
      if (!host || $('jobs-list-view')) return;
      var schedOptions = SCHEDULE_CHOICES.map(function (c) { return '<option value="' + c[0] + '">' + esc(c[1]) + '</option>'; }).join('');
      host.insertAdjacentHTML('beforeend',
        '<div id="jobs-list-view" class="jobs-view">' +
          '<div class="jobs-header"><p class="app-page-lede">Persistent pipelines that import, transform, convert, and deliver data on a schedule.</p>' +
          '<button type="button" id="jobs-add" class="btn">Add Job</button></div>' +
          '<p id="jobs-error" class="app-error hide" role="alert"></p>' +
          '<table id="jobs-table" class="jobs-table"><thead><tr><th>Job</th><th>Schedule</th><th>Last Run</th><th>Actions</th></tr></thead>' +
          '<tbody id="jobs-rows"></tbody></table>' +
        '</div>' +
        '<div id="jobs-new-view" class="jobs-view hide">' +
          '<p class="app-page-lede">Jobs reuse Mirelo’s existing Source, Transform, conversion, and Destination. A Recipe is snapshotted when you save.</p>' +
          '<div id="jobs-new-choice"><h2>How would you like to create this Job?</h2>' +
            '<div class="jobs-choices">' +
              '<div><button type="button" id="jobs-new-ai" class="btn">Describe with AI</button><p id="jobs-new-ai-hint" class="app-hint hide">AI Job authoring is not enabled on this server.</p></div>' +
              '<div><button type="button" id="jobs-new-manual" class="btn">Build Manually</button></div>' +
              '<div><button type="button" id="jobs-new-sync" class="btn hide">Sync Job</button><p id="jobs-new-sync-hint" class="app-hint">Sync Jobs are not enabled on this server.</p></div>' +
            '</div>' +
            '<button type="button" id="jobs-new-cancel" class="btn-flat">Back to Jobs</button>' +
          '</div>' +
          '<div id="jobs-describe" class="hide"><h2>What should this Job do?</h2>' +
            '<p class="app-hint">' + esc(EXAMPLE_SENTENCE) + '</p>' +
            '<label for="jobs-describe-text">Describe the pipeline</label>' +
            '<textarea id="jobs-describe-text" class="materialize-textarea jobs-describe-text" rows="4"></textarea>' +
            '<p id="jobs-describe-status" class="app-status hide" role="status"></p>' +
            '<p id="jobs-describe-error" class="app-error hide" role="alert"></p>' +
            '<button type="button" id="jobs-generate" class="btn">Generate Job</button> ' +
            '<button type="button" id="jobs-describe-back" class="btn-flat">Back</button>' +
          '</div>' +
          '<div id="jobs-review" class="hide"><h2>Review</h2>' +
            '<p class="app-hint">This is the deterministic Job Mirelo will save. Execution will not call the AI again.</p>' +
            '<dl id="jobs-review-lines" class="jobs-facts"></dl>' +
            '<div id="jobs-review-proposed" class="hide"><p><strong>New Source required</strong> <span id="jobs-review-proposed-url"></span></p>' +
              '<label for="jobs-review-source-name">Source name</label><input id="jobs-review-source-name" type="text"></div>' +
            '<div id="jobs-review-unresolved"></div>' +
            '<p id="jobs-review-problems" class="app-error hide"></p>' +
            '<p id="jobs-review-error" class="app-error hide" role="alert"></p>' +
            '<button type="button" id="jobs-review-create" class="btn" disabled>Create Job</button> ' +
            '<button type="button" id="jobs-review-edit" class="btn-flat">Edit</button> ' +
            '<button type="button" id="jobs-review-back" class="btn-flat">Back</button>' +
          '</div>' +
        '</div>' +
        '<div id="jobs-runs-view" class="jobs-view hide">' +
          '<button type="button" id="jobs-runs-back" class="btn-flat">Back to Jobs</button>' +
          '<h2 id="jobs-runs-title">Runs</h2>' +
          '<div id="jobs-sync-actions" class="hide"><p class="app-hint">Reset clears local synchronization state only. Reinitialize replaces data in the named PostGIS schema and requires confirmation.</p>' +
            '<button type="button" id="jobs-sync-reset" class="btn-flat">Reset synchronization state</button> ' +
            '<button type="button" id="jobs-sync-reinit" class="btn-flat">Reinitialize destination schema</button></div>' +
          '<p id="jobs-runs-status" class="app-status hide"></p>' +
          '<table id="jobs-runs-table" class="jobs-table hide"><thead><tr><th>Started</th><th>Status</th><th>Duration</th><th>Trigger</th><th><span class="sr-only">Actions</span></th></tr></thead>' +
          '<tbody id="jobs-runs-rows"></tbody></table>' +
          '<section id="jobs-run-detail" class="jobs-run-detail hide" aria-live="polite"></section>' +
        '</div>' +
        '<div id="job-edit-dialog" class="jobs-dialog hide" role="dialog" aria-modal="true" aria-labelledby="job-edit-title">' +
          '<div class="jobs-dialog-box">' +
            '<h2 id="job-edit-title">Edit Job</h2>' +
            '<p id="job-edit-summary" class="app-hint"></p>' +
            '<label for="job-edit-name">Name</label><input id="job-edit-name" type="text">' +
            '<label for="job-edit-schedule">Schedule</label><select id="job-edit-schedule" class="browser-default">' + schedOptions + '</select>' +
            '<div id="job-edit-interval-row" class="hide"><label for="job-edit-interval">Every N minutes</label>' +
              '<input id="job-edit-interval" type="number" min="1" max="1440" step="1" value="5"></div>' +
            '<p id="job-edit-preview" class="app-hint"></p>' +
            '<p class="app-hint">Enable and Disable stay on the Jobs list. Disabled Jobs keep their definition and can still use Run Now.</p>' +
            '<p id="job-edit-error" class="app-error hide" role="alert"></p>' +
            '<div class="jobs-dialog-actions"><button type="button" id="job-edit-cancel" class="btn-flat">Cancel</button>' +
            '<button type="button" id="job-edit-save" class="btn">Save</button></div>' +
          '</div>' +
        '</div>');
    }

    function bind() {
      if (ps.bound || !$('jobs-list-view')) return;
      ps.bound = true;
      $('jobs-add').addEventListener('click', showNewJob);
      $('jobs-rows').addEventListener('click', onRowClick);
      doc.addEventListener('click', function (ev) {
        if (!ev.target.closest || !ev.target.closest('.jobs-more, .jobs-menu')) closeMenus();
      });
      $('jobs-new-ai').addEventListener('click', function () { showNewStep('describe'); $('jobs-describe-text').focus(); });
      $('jobs-new-manual').addEventListener('click', buildManually);
      $('jobs-new-sync').addEventListener('click', buildSync);
      $('jobs-new-cancel').addEventListener('click', function () { show(); });
      $('jobs-describe-back').addEventListener('click', function () { showNewStep('choice'); });
      $('jobs-generate').addEventListener('click', generate);
      $('jobs-review-back').addEventListener('click', function () { showNewStep('describe'); });
      $('jobs-review-create').addEventListener('click', createDrafted);
      $('jobs-review-edit').addEventListener('click', editDrafted);
      $('jobs-review-source-name').addEventListener('input', function (ev) { ps.sourceName = ev.target.value; });
      $('jobs-review-unresolved').addEventListener('input', onAnswer);
      $('jobs-review-unresolved').addEventListener('change', onAnswer);
      $('jobs-runs-back').addEventListener('click', function () { show(); });
      $('jobs-runs-rows').addEventListener('click', onRunClick);
      $('jobs-run-detail').addEventListener('click', function (ev) { if (ev.target.closest('.jobs-run-detail-close')) $('jobs-run-detail').classList.add('hide'); });
      $('jobs-sync-reset').addEventListener('click', function () { if (ps.runsJob) resetSync(ps.runsJob.id); });
      $('jobs-sync-reinit').addEventListener('click', function () { if (ps.runsJob) reinitializeSync(ps.runsJob.id, ps.runsJob); });
      $('job-edit-cancel').addEventListener('click', closeEditJob);
      $('job-edit-save').addEventListener('click', saveEdit);
      $('job-edit-schedule').addEventListener('change', paintEditSchedule);
      $('job-edit-interval').addEventListener('input', paintEditSchedule);
      $('job-edit-dialog').addEventListener('click', function (ev) { if (ev.target === $('job-edit-dialog')) closeEditJob(); });
      doc.addEventListener('keydown', function (ev) {
        if (ev.key === 'Escape' && !$('job-edit-dialog').classList.contains('hide')) closeEditJob();
      });
    }

    function init() { render(); bind(); }

    // The runs page carries its own heading with the Job's name.
    function setTitle(t) {
      var h = doc.querySelector('#page-jobs > .app-page-title');
      if (!h) return;
      h.textContent = t;
      h.classList.toggle('hide', ps.view === 'runs');
    }

    function showView(view) {
      ps.view = view;
      ['list', 'new', 'runs'].forEach(function (v) { $('jobs-' + v + '-view').classList.toggle('hide', v !== view); });
      setTitle(view === 'new' ? 'New Job' : 'Jobs');
    }

    // The Jobs page replaces the canvas and the other pages.
    function showPageHost() {
      init();
      ['page-create', 'page-field-sync', 'page-admin', 'page-sources', 'page-destinations', 'page-account'].forEach(function (id) {
        var el = $(id);
        if (el) el.classList.add('hide');
      });
      var D = win.MireloDesigner;
      if (D && typeof D.hide === 'function' && D.isActive && D.isActive()) { try { D.hide(); } catch (e) { console.warn(e); } }
      $('page-jobs').classList.remove('hide');
    }

    function show() {
      showPageHost();
      closeEditJob();
      showView('list');
      return reload();
    }

    function hide() {
      closeEditJob();
      var host = $('page-jobs');
      if (host) host.classList.add('hide');
    }

    function getJobs() { return ps.jobs.slice(); }

    function reload() {
      init();
      if (!ps.loaded) $('jobs-rows').innerHTML = '<tr class="jobs-loading"><td colspan="4">Loading…</td></tr>';
      line('jobs-error', '');
      return request('GET', JOBS_PATH).then(function (b) {
        ps.jobs = (b && Array.isArray(b.jobs)) ? b.jobs : [];
        ps.loaded = true;
        paintList();
        return ps.jobs;
      }, function (e) {
        line('jobs-error', errorText(e, 'Jobs could not be loaded.'));
        if (!ps.loaded) $('jobs-rows').innerHTML = '';
        return ps.jobs;
      });
    }

    function cached(id) { return ps.jobs.filter(function (j) { return String(j.id) === String(id); })[0] || null; }

    function paintList() {
      var rows = $('jobs-rows');
      if (!rows) return;
      if (!ps.jobs.length) { rows.innerHTML = '<tr class="jobs-empty"><td colspan="4">No jobs yet.</td></tr>'; return; }
      rows.innerHTML = ps.jobs.map(function (j) {
        var id = esc(j.id);
        var sync = isSyncJob(j);
        var canvas = win.MireloDesigner && typeof win.MireloDesigner.openJob === 'function';
        return '<tr class="jobs-row' + (String(j.id) === ps.highlight ? ' is-highlighted' : '') + '" data-job-id="' + id + '">' +
          '<td class="jobs-cell-job">' + (canvas ? '<button type="button" class="btn-flat jobs-name" data-act="open">' + esc(j.name) + '</button>'
            : '<span class="jobs-name">' + esc(j.name) + '</span>') +
            '<div class="jobs-pipeline">' + esc(pipelineLine(j)) + '</div></td>' +
          '<td class="jobs-cell-schedule">' + esc(scheduleCell(j)) + '</td>' +
          '<td class="jobs-cell-last-run">' + esc(lastRunCell(j)) + '</td>' +
          '<td class="jobs-cell-actions"><button type="button" class="btn jobs-run" data-act="run">Run Now</button>' +
            '<button type="button" class="btn-flat jobs-more" data-act="menu" aria-label="More actions" aria-haspopup="menu" aria-expanded="false">' +
            '<i class="material-icons" aria-hidden="true">more_vert</i></button>' +
            '<ul class="jobs-menu hide" role="menu">' +
              '<li><button type="button" role="menuitem" data-act="edit">Edit</button></li>' +
              '<li><button type="button" role="menuitem" data-act="toggle">' + (j.enabled === false ? 'Enable' : 'Disable') + '</button></li>' +
              '<li><button type="button" role="menuitem" data-act="runs">Runs</button></li>' +
              (sync ? '<li><button type="button" role="menuitem" data-act="reinit">Reinitialize</button></li>' : '') +
              '<li><button type="button" role="menuitem" data-act="delete">Delete</button></li>' +
            '</ul></td></tr>';
      }).join('');
    }

    function closeMenus() {
      doc.querySelectorAll('#jobs-rows .jobs-menu').forEach(function (m) { m.classList.add('hide'); });
      doc.querySelectorAll('#jobs-rows .jobs-more').forEach(function (b) { b.setAttribute('aria-expanded', 'false'); });
    }

    function onRowClick(ev) {
      var b = ev.target.closest('[data-act]');
      var row = ev.target.closest('tr[data-job-id]');
      if (!b || !row) return;
      var id = row.getAttribute('data-job-id');
      var act = b.getAttribute('data-act');
      if (act === 'menu') {
        var menu = row.querySelector('.jobs-menu');
        var open = menu.classList.contains('hide');
        closeMenus();
        menu.classList.toggle('hide', !open);
        b.setAttribute('aria-expanded', open ? 'true' : 'false');
        return;
      }
      closeMenus();
      var done;
      if (act === 'run') done = runNow(id);
      else if (act === 'edit') done = openEditJob(id);
      else if (act === 'toggle') done = toggleEnabled(id);
      else if (act === 'runs') done = showRuns(id);
      else if (act === 'reinit') done = reinitializeSync(id, cached(id));
      else if (act === 'delete') done = deleteJob(id);
      else if (act === 'open') done = openOnCanvas(id);
      // Failures are already shown as toasts.
      if (done && done.catch) done.catch(function () { /* shown */ });
    }

    function getJob(id) { return request('GET', jobPath(id)); }

    function openOnCanvas(id) {
      var D = win.MireloDesigner;
      if (!D || typeof D.openJob !== 'function') return Promise.resolve();
      return getJob(id).then(function (job) {
        hide();
        var A = win.MireloApp;
        if (A && typeof A.navigate === 'function') A.navigate('create');
        D.openJob(job);
      }, function (e) { toast(errorText(e, 'The Job could not be loaded.')); });
    }

    function openManagedJob(id) {
      ps.highlight = text(id);
      var A = win.MireloApp;
      var go = function () {
        return show().then(function () {
          var row = doc.querySelector('#jobs-rows tr[data-job-id="' + (win.CSS && win.CSS.escape ? win.CSS.escape(ps.highlight) : ps.highlight) + '"]');
          if (row && row.scrollIntoView) row.scrollIntoView({ block: 'center' });
        });
      };
      if (A && typeof A.navigate === 'function' && A.currentRoute && A.currentRoute() !== 'jobs') {
        A.navigate('jobs');
      }
      return go();
    }

    function runNow(id) {
      return request('POST', jobPath(id, '/run')).then(function (run) {
        toast('Run ' + (trim(run && run.status) || 'finished'));
        return reload().then(function () { return run; });
      }, function (e) {
        toast(errorText(e, 'Run Now failed.'));
        throw e;
      });
    }

    // Enables a disabled Job and disables an enabled one; a Job not in the
    // list yet is read first so that the flip goes the right way.
    function toggleEnabled(id) {
      var known = cached(id);
      var current = known ? Promise.resolve(known) : getJob(id);
      return current.then(function (job) {
        return request('POST', jobPath(id, job.enabled === false ? '/enable' : '/disable'));
      }).then(function (updated) {
        return reload().then(function () { return updated; });
      }, function (e) {
        toast(errorText(e, 'The Job could not be updated.'));
        throw e;
      });
    }

    function deleteJob(id) {
      var job = cached(id);
      var name = job ? text(job.name) : '';
      if (!win.confirm('Delete job "' + name + '"?')) return Promise.resolve(false);
      return request('DELETE', jobPath(id)).then(function () {
        toast('Job deleted');
        return reload().then(function () { return true; });
      }, function (e) {
        toast(errorText(e, 'The Job could not be deleted.'));
        return false;
      });
    }

    // The edit dialog: name and schedule only.
    function openEditJob(id) {
      init();
      line('job-edit-error', '');
      return getJob(id).then(function (job) {
        ps.editing = job;
        var sync = isSyncJob(job);
        $('job-edit-summary').textContent = editSummary(job);
        $('job-edit-name').value = text(job.name);
        var sel = $('job-edit-schedule');
        Array.prototype.forEach.call(sel.options, function (o) {
          var offered = sync ? (o.value === 'manual' || o.value === 'interval') : o.value !== 'interval';
          o.hidden = !offered;
          o.disabled = !offered;
        });
        sel.value = JW.scheduleKindFromJob(job);
        var stored = parseMaybe(job.schedule);
        $('job-edit-interval').value = String(sync ? (JW.syncIntervalMinutes(stored.interval) || 5) : 5);
        paintEditSchedule();
        $('job-edit-dialog').classList.remove('hide');
        $('job-edit-name').focus();
        return job;
      }, function (e) {
        toast(errorText(e, 'The Job could not be loaded.'));
        throw e;
      });
    }

    function paintEditSchedule() {
      var job = ps.editing;
      if (!job) return;
      var kind = $('job-edit-schedule').value;
      var sync = isSyncJob(job);
      $('job-edit-interval-row').classList.toggle('hide', !sync);
      var preview = '';
      if (kind !== 'manual') {
        var s = sync ? { kind: 'interval', interval: JW.syncIntervalMinutes($('job-edit-interval').value) }
          : JW.buildSchedule(kind, parseMaybe(job.schedule).timezone, parseMaybe(job.schedule));
        preview = schedulePreview(s);
        if (!sync && s.timezone) preview += ' · ' + s.timezone;
      }
      $('job-edit-preview').textContent = preview;
    }

    function closeEditJob() {
      var d = $('job-edit-dialog');
      if (d) d.classList.add('hide');
      ps.editing = null;
    }

    function saveEdit() {
      var job = ps.editing;
      if (!job) return Promise.resolve();
      line('job-edit-error', '');
      var changes = { name: $('job-edit-name').value, scheduleKind: $('job-edit-schedule').value };
      if (isSyncJob(job)) changes.interval = $('job-edit-interval').value;
      var problem = JW.validateJobEdit({ name: changes.name, kind: job.kind, interval: changes.interval });
      if (problem) { line('job-edit-error', problem); return Promise.resolve(); }
      var body;
      try { body = JW.jobWriteInputFromJob(job, changes); } catch (e) { line('job-edit-error', JW.friendlyJobError(e)); return Promise.resolve(); }
      var btn = $('job-edit-save');
      btn.disabled = true;
      return request('PUT', jobPath(job.id), body).then(function (updated) {
        if (!updated || String(updated.id) !== String(job.id)) throw new Error('The Job could not be updated.');
        ps.jobs = ps.jobs.map(function (j) { return String(j.id) === String(updated.id) ? updated : j; });
        paintList();
        var D = win.MireloDesigner;
        if (D && typeof D.refreshJob === 'function' && D.isJobMode && D.isJobMode()) { try { D.refreshJob(updated); } catch (e) { console.warn(e); } }
        closeEditJob();
        toast('Job saved');
        return updated;
      }).catch(function (e) {
        line('job-edit-error', JW.friendlyJobError(e));
      }).then(function (r) { btn.disabled = false; return r; });
    }

    // The runs page of one Job.
    function showRuns(id) {
      showPageHost();
      closeEditJob();
      showView('runs');
      $('jobs-run-detail').classList.add('hide');
      var known = cached(id);
      ps.runsJob = known || { id: id };
      paintRunsHeader();
      var fresh = getJob(id).then(function (job) { ps.runsJob = job; paintRunsHeader(); }, function () { /* the cached copy serves */ });
      return Promise.all([fresh, loadRuns()]).then(function () { return ps.runsJob; });
    }

    function paintRunsHeader() {
      var j = ps.runsJob || {};
      $('jobs-runs-title').textContent = trim(j.name) ? j.name + ' · Runs' : 'Runs';
      $('jobs-sync-actions').classList.toggle('hide', !isSyncJob(j));
    }

    function fetchRuns(id) {
      return request('GET', jobPath(id, '/runs')).then(function (b) { return (b && Array.isArray(b.runs)) ? b.runs : []; });
    }

    function fetchRun(jobId, runId) { return request('GET', jobPath(jobId, '/runs/' + encodeURIComponent(runId))); }

    function loadRuns() {
      var job = ps.runsJob;
      line('jobs-runs-status', 'Loading…');
      return fetchRuns(job.id).then(function (runs) {
        if (ps.runsJob !== job && String(ps.runsJob && ps.runsJob.id) !== String(job.id)) return;
        if (!runs.length) {
          line('jobs-runs-status', 'No runs yet.');
          $('jobs-runs-table').classList.add('hide');
          return;
        }
        line('jobs-runs-status', '');
        $('jobs-runs-rows').innerHTML = runs.map(function (r) {
          var rid = esc(r.id);
          return '<tr data-run-id="' + rid + '"><td>' + esc(formatWhen(r.started_at || r.queued_at)) + '</td><td class="jobs-run-status">' +
            esc(runStatusLabel(r)) + '</td><td>' + esc(formatDuration(r.duration_ms)) + '</td><td>' + esc(capital(trim(r.trigger))) + '</td><td>' +
            '<button type="button" class="btn-flat" data-act="details">Details</button>' +
            (lower(r.status) === 'failed' ? '<button type="button" class="btn-flat" data-act="retry">Retry</button>' : '') + '</td></tr>';
        }).join('');
        $('jobs-runs-table').classList.remove('hide');
      }, function (e) {
        line('jobs-runs-status', errorText(e, 'Runs could not be loaded.'));
        $('jobs-runs-table').classList.add('hide');
      });
    }

    function onRunClick(ev) {
      var b = ev.target.closest('[data-act]');
      var row = ev.target.closest('tr[data-run-id]');
      if (!b || !row || !ps.runsJob) return;
      var runId = row.getAttribute('data-run-id');
      if (b.getAttribute('data-act') === 'retry') retryRun(ps.runsJob.id, runId).catch(function () { /* shown */ });
      else showRunDetail(ps.runsJob.id, runId);
    }

    function retryRun(jobId, runId) {
      return request('POST', jobPath(jobId, '/runs/' + encodeURIComponent(runId) + '/retry')).then(function (run) {
        toast('Retry ' + (trim(run && run.status) || 'finished'));
        if (ps.view === 'runs' && ps.runsJob && String(ps.runsJob.id) === String(jobId)) return loadRuns().then(function () { return run; });
        return run;
      }, function (e) {
        toast(errorText(e, 'Retry failed.'));
        throw e;
      });
    }

    function showRunDetail(jobId, runId) {
      return fetchRun(jobId, runId).then(function (run) {
        var rows = runDetailRows(run);
        var box = $('jobs-run-detail');
        box.innerHTML = '<h3>' + esc('Run ' + runStatusLabel(run)) + '</h3><dl class="jobs-facts">' + rows.map(function (r) {
          var value = r[2] ? '<a href="' + esc(r[2]) + '" target="_blank" rel="noopener noreferrer">' + esc(r[1]) + '</a>' : esc(r[1]);
          return '<dt>' + esc(r[0]) + '</dt><dd>' + value + '</dd>';
        }).join('') + '</dl><button type="button" class="btn-flat jobs-run-detail-close">Close</button>';
        box.classList.remove('hide');
        return run;
      }, function (e) {
        toast(errorText(e, 'Run details could not be loaded.'));
      });
    }

    function resetSync(id) {
      if (!win.confirm('Reset local synchronization state for this Job? The PostGIS destination schema will not be dropped.')) return Promise.resolve(false);
      return request('POST', jobPath(id, '/sync/reset')).then(function () {
        toast('Synchronization state reset');
        return true;
      }, function (e) { toast(errorText(e, 'Reset failed.')); return false; });
    }

    // The schema must be typed exactly, letter case included.
    function reinitializeSync(id, job) {
      var schema = trim(parseMaybe(job && job.destination_target).schema);
      if (!schema) { toast('This Job has no destination schema.'); return Promise.resolve(false); }
      if (!win.confirm('Reinitialize PostGIS schema "' + schema + '"? This replaces destination data in that schema. ' +
        'Local synchronization state will also be cleared.')) return Promise.resolve(false);
      var typed = win.prompt('Type the schema name to confirm:\n' + schema, '');
      if (typed !== schema) { toast('Schema confirmation did not match.'); return Promise.resolve(false); }
      return request('POST', jobPath(id, '/sync/reinitialize'), { confirm_schema: schema }).then(function () {
        toast('Destination schema reinitialized');
        return true;
      }, function (e) { toast(errorText(e, 'Reinitialize failed.')); return false; });
    }

    // New Job: the three ways to start, drafting and its review.
    function loadSystem() {
      return request('GET', '/api/v1/system').then(function (sys) {
        var f = (sys && sys.features) || {};
        return { llm: !!(sys && sys.llm && sys.llm.enabled === true), qfield: f.qfield_sync === true, mergin: f.mergin_sync === true,
          smtp: f.smtp_configured === true };
      }, function () { return { llm: false, qfield: false, mergin: false, smtp: false }; });
    }

    function loadLookups() {
      var A = win.MireloApp || {};
      var calls = ['loadSources', 'loadDestinations', 'loadRecipes'].map(function (name) {
        if (typeof A[name] !== 'function') return Promise.resolve();
        try { return Promise.resolve(A[name]()).catch(function () { /* counts as empty */ }); } catch (e) { return Promise.resolve(); }
      });
      return Promise.all(calls);
    }

    function showNewJob() {
      showPageHost();
      closeEditJob();
      showView('new');
      showNewStep('choice');
      $('jobs-new-ai').disabled = true;
      return loadSystem().then(function (sys) {
        ps.system = sys;
        $('jobs-new-ai').disabled = !sys.llm;
        $('jobs-new-ai-hint').classList.toggle('hide', sys.llm);
        var sync = sys.qfield || sys.mergin;
        $('jobs-new-sync').classList.toggle('hide', !sync);
        $('jobs-new-sync-hint').classList.toggle('hide', sync);
        return loadLookups();
      });
    }

    function showNewStep(step) {
      $('jobs-new-choice').classList.toggle('hide', step !== 'choice');
      $('jobs-describe').classList.toggle('hide', step !== 'describe');
      $('jobs-review').classList.toggle('hide', step !== 'review');
    }

    function toCanvas(after) {
      var D = win.MireloDesigner;
      hide();
      var A = win.MireloApp;
      if (A && typeof A.navigate === 'function') A.navigate('create');
      if (D && typeof after === 'function') after(D);
    }

    function buildManually() {
      var D = win.MireloDesigner;
      if (D && typeof D.resetCreateDraft === 'function') D.resetCreateDraft();
      toCanvas(function (d) { if (typeof d.show === 'function' && d.isActive && !d.isActive()) d.show(); });
    }

    function buildSync() {
      toCanvas(function (d) { if (typeof d.newSyncJob === 'function') d.newSyncJob(); });
    }

    function generate() {
      var prompt = $('jobs-describe-text').value;
      line('jobs-describe-error', '');
      line('jobs-describe-status', 'Generating Job…');
      var btn = $('jobs-generate');
      btn.disabled = true;
      return request('POST', JOBS_PATH + '/generate', { prompt: prompt, timezone: JW.defaultJobTimezone() || 'UTC' }).then(function (d) {
        ps.draft = d || {};
        ps.answers = {};
        ps.sourceName = trim(d && d.proposed_source && d.proposed_source.name);
        paintReview();
        showNewStep('review');
      }, function (e) {
        line('jobs-describe-error', errorText(e, 'The Job could not be generated.'));
      }).then(function () {
        btn.disabled = false;
        line('jobs-describe-status', '');
      });
    }

    function paintReview() {
      var d = ps.draft || {};
      var rv = isObject(d.review) ? d.review : {};
      var job = d.job || {};
      var transform = Array.isArray(rv.transform) ? rv.transform.join('\n') : text(rv.transform);
      var rows = [['Job', job.name], ['Source', rv.source], ['Schedule', rv.schedule], ['Timezone', rv.timezone], ['Transform', transform],
        ['Output Fields', rv.output_fields], ['Conversion', rv.conversion], ['Destination', rv.destination], ['Write mode', rv.write_mode]];
      $('jobs-review-lines').innerHTML = rows.map(function (r) {
        return '<dt>' + esc(r[0]) + '</dt><dd>' + esc(r[1]) + '</dd>';
      }).join('');
      var p = d.proposed_source;
      $('jobs-review-proposed').classList.toggle('hide', !(p && trim(p.url)));
      $('jobs-review-proposed-url').textContent = p ? text(p.url) : '';
      $('jobs-review-source-name').value = ps.sourceName;
      $('jobs-review-unresolved').innerHTML = (Array.isArray(d.unresolved) ? d.unresolved : []).map(function (q, i) {
        var field = trim(q.field);
        var fid = 'jobs-review-q-' + i;
        var head = '<p class="app-hint">' + esc(q.message) + '</p>';
        if (field === 'source' || field === 'destination') {
          return '<div class="jobs-question"><p><strong>' + esc(q.label) + '</strong></p>' + head + '</div>';
        }
        if (Array.isArray(q.options) && q.options.length) {
          return '<div class="jobs-question"><label for="' + fid + '">' + esc(q.label) + '</label>' +
            '<select id="' + fid + '" class="browser-default" data-field="' + esc(field) + '"><option value="">' + esc(trim(q.label) || 'Choose') + '</option>' +
            q.options.map(function (o) { return '<option value="' + esc(o) + '">' + esc(capital(text(o))) + '</option>'; }).join('') +
            '</select>' + head + '</div>';
        }
        return '<div class="jobs-question"><label for="' + fid + '">' + esc(q.label) + '</label>' +
          '<input id="' + fid + '" type="text" data-field="' + esc(field) + '">' + head + '</div>';
      }).join('');
      var problems = Array.isArray(d.problems) ? d.problems : [];
      $('jobs-review-problems').textContent = problems.join(' ');
      $('jobs-review-problems').classList.toggle('hide', !problems.length);
      line('jobs-review-error', '');
      paintCreatable();
    }

    function onAnswer(ev) {
      var field = ev.target.getAttribute && ev.target.getAttribute('data-field');
      if (!field) return;
      ps.answers[field] = ev.target.value;
      paintCreatable();
    }

    function draftState() {
      var applied = applyDraftAnswers(ps.draft, ps.answers);
      return { applied: applied, ok: draftCanCreate(ps.draft, applied) };
    }

    function paintCreatable() { $('jobs-review-create').disabled = !draftState().ok; }

    // A proposed URL source is saved first and its id put into the Job.
    function saveProposedSource(job) {
      var p = ps.draft && ps.draft.proposed_source;
      if (!(p && trim(p.url)) || trim(job.source_id)) return Promise.resolve(job);
      var name = trim(ps.sourceName) || trim(p.name) || 'URL Source';
      return request('POST', '/api/v1/sources', { name: name, type: 'url', configuration: { url: trim(p.url) } }).then(function (src) {
        job.source_id = text(src && src.id);
        ps.draft.job = Object.assign({}, ps.draft.job, { source_id: job.source_id });
        ps.draft.proposed_source = null;
        return loadLookups().then(function () { return job; });
      });
    }

    function createDrafted() {
      var st = draftState();
      if (!st.ok) { line('jobs-review-error', 'Resolve the remaining fields before creating this Job.'); return Promise.resolve(); }
      line('jobs-review-error', '');
      var btn = $('jobs-review-create');
      btn.disabled = true;
      return saveProposedSource(st.applied.job).then(function (job) {
        var body = Object.assign({}, job, { enabled: true, transform_mode: 'manual' });
        body.source_resource = JW.stripSecretFields(parseMaybe(body.source_resource));
        body.destination_target = JW.stripSecretFields(parseMaybe(body.destination_target));
        return request('POST', JOBS_PATH, body);
      }).then(function (created) {
        ps.draft = null;
        toast('Job saved');
        return show().then(function () { return created; });
      }, function (e) {
        line('jobs-review-error', errorText(e, 'The Job could not be saved.'));
        paintCreatable();
      });
    }

    function editDrafted() {
      var st = draftState();
      line('jobs-review-error', '');
      return saveProposedSource(st.applied.job).then(function (job) {
        var D = win.MireloDesigner;
        if (!D || typeof D.openJob !== 'function') throw new Error('');
        var draftJob = Object.assign({}, job);
        delete draftJob.id;
        toCanvas(function (d) { d.openJob(draftJob); });
      }).catch(function (e) {
        line('jobs-review-error', errorText(e, 'The proposed Job could not be opened for editing.'));
      });
    }

    // Saving from the Job editor: the step form collects the body.
    // The Job being edited: the step form's own record when it keeps one,
    // else the last Job saved through here.
    function editingJobId() {
      if (typeof J.editingJobId === 'function') return trim(J.editingJobId());
      return trim(J.editingJob && J.editingJob.id);
    }

    function savePayload(body, create) {
      var editing = editingJobId();
      var p = editing && !create ? request('PUT', jobPath(editing), body) : request('POST', JOBS_PATH, body);
      return p.then(function (job) {
        if (job && job.id) {
          J.editingJob = job;
          var found = false;
          ps.jobs = ps.jobs.map(function (j) { if (String(j.id) === String(job.id)) { found = true; return job; } return j; });
          if (!found) ps.jobs.unshift(job);
        }
        return job;
      });
    }

    function saveJob(keepEditor) {
      var body;
      try {
        if (typeof J.collectBody !== 'function') throw new Error('Jobs are unavailable.');
        body = J.collectBody();
      } catch (e) {
        return Promise.reject(e);
      }
      var inspected = typeof J.getInspected === 'function' ? J.getInspected() : null;
      var problem = rasterCRSProblem(body, inspected && inspected.dataset_type);
      if (problem) {
        var err = new Error(problem);
        if (!keepEditor) toast(problem);
        return Promise.reject(err);
      }
      return savePayload(body, false).then(function (job) {
        paintList();
        toast('Job saved');
        if (!keepEditor) show();
        return job;
      }, function (e) {
        var msg = errorText(e, 'The Job could not be saved.');
        if (!keepEditor) toast(msg);
        var out = new Error(msg);
        out.code = e && e.code;
        out.details = e && e.details;
        throw out;
      });
    }

    // Home page tabs (upload and AI), where the page has them.
    var HOME_TABS = ['upload', 'ai'];
    function setHomeTab(tab) {
      var want = HOME_TABS.indexOf(tab) >= 0 ? tab : 'upload';
      var tabs = doc.querySelectorAll('[data-home-tab]');
      if (!tabs.length) return want;
      tabs.forEach(function (t) {
        var on = t.getAttribute('data-home-tab') === want;
        t.setAttribute('aria-selected', on ? 'true' : 'false');
        t.tabIndex = on ? 0 : -1;
      });
      doc.querySelectorAll('[data-home-panel]').forEach(function (p) { p.classList.toggle('hide', p.getAttribute('data-home-panel') !== want); });
      stopDemo();
      if (want === 'ai') startDemo();
      return want;
    }

    function stopDemo() {
      if (ps.demo) { clearInterval(ps.demo.timer); clearTimeout(ps.demo.reveal); }
      ps.demo = null;
      var out = $('home-ai-demo-text');
      if (out) out.textContent = '';
      var res = $('home-ai-demo-result');
      if (res) res.classList.add('hide');
    }

    function startDemo() {
      var out = $('home-ai-demo-text');
      var res = $('home-ai-demo-result');
      if (!out) return;
      var reduced = win.matchMedia && win.matchMedia('(prefers-reduced-motion: reduce)').matches;
      if (reduced) { out.textContent = EXAMPLE_SENTENCE; if (res) res.classList.remove('hide'); return; }
      var i = 0;
      ps.demo = { timer: setInterval(function () {
        i = Math.min(EXAMPLE_SENTENCE.length, i + 2);
        out.textContent = EXAMPLE_SENTENCE.slice(0, i);
        if (i >= EXAMPLE_SENTENCE.length) {
          clearInterval(ps.demo.timer);
          ps.demo.reveal = setTimeout(function () { if (res) res.classList.remove('hide'); }, 420);
        }
      }, 16) };
    }

    function onHomeKey(ev) {
      var t = ev.target.closest && ev.target.closest('[data-home-tab]');
      if (!t) return;
      var i = HOME_TABS.indexOf(t.getAttribute('data-home-tab'));
      var n = HOME_TABS.length;
      var next = null;
      if (ev.key === 'ArrowRight' || ev.key === 'ArrowDown') next = (i + 1) % n;
      else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp') next = (i - 1 + n) % n;
      else if (ev.key === 'Home') next = 0;
      else if (ev.key === 'End') next = n - 1;
      if (next === null) return;
      ev.preventDefault();
      setHomeTab(HOME_TABS[next]);
      var el = doc.querySelector('[data-home-tab="' + HOME_TABS[next] + '"]');
      if (el) el.focus();
    }
    doc.addEventListener('keydown', onHomeKey);

    function onSignedIn() { return reload(); }

    function onSignedOut() {
      ps.jobs = [];
      ps.loaded = false;
      ps.runsJob = null;
      ps.draft = null;
      J.editingJob = null;
      hide();
      var rows = $('jobs-rows');
      if (rows) rows.innerHTML = '';
    }

    var page = {
      init: init, show: show, hide: hide, onSignedIn: onSignedIn, onSignedOut: onSignedOut, reload: reload,
      getJobs: getJobs, getJob: getJob, openManagedJob: openManagedJob, openEditJob: openEditJob, closeEditJob: closeEditJob,
      runNow: runNow, toggleEnabled: toggleEnabled, deleteJob: deleteJob, showRuns: showRuns, fetchRuns: fetchRuns, fetchRun: fetchRun,
      retryRun: retryRun, resetSync: resetSync, reinitializeSync: reinitializeSync, showNewJob: showNewJob,
      setHomeTab: setHomeTab, selectHomeTab: setHomeTab, saveJob: saveJob, savePayload: savePayload, request: request
    };
    Object.keys(page).forEach(function (k) { J[k] = page[k]; });
    if (!('editingJob' in J)) J.editingJob = null;
  }
})(typeof window !== 'undefined' ? window : globalThis);
