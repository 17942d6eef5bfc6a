// Writing a saved Job back without touching what the user did not change:
// the complete write body of an existing Job with a few changes applied,
// schedules built from a kind, the edit checks, the time-zone list, and the
// wording of errors shown to the user (tokens and secrets hidden).
//
// Everything here works on values alone; the Jobs page, the Job editor and
// the canvas share it, and the tests load it without a page.
(function (root) {
  'use strict';

  var DEFAULT_HOUR = 14;
  var DEFAULT_MINUTE = 0;
  var DEFAULT_WEEKDAY = 'monday';
  var DEFAULT_SYNC_INTERVAL = 5;
  var SYNC_INTERVAL_MIN = 1;
  var SYNC_INTERVAL_MAX = 1440;
  var NAME_MAX = 120;
  var SCOPE_SENTENCE = 'Your token does not have permission to change Jobs. Add the jobs:write scope.';

  var TIMEZONES = ['UTC', 'America/New_York', 'America/Chicago', 'America/Denver', 'America/Los_Angeles',
    'America/Toronto', 'America/Sao_Paulo', 'Europe/London', 'Europe/Paris', 'Europe/Berlin', 'Europe/Madrid',
    'Asia/Jerusalem', 'Asia/Dubai', 'Asia/Kolkata', 'Asia/Singapore', 'Asia/Tokyo', 'Australia/Sydney',
    'Pacific/Auckland'];

  // Whole key names, compared in lower case: "pat" is a secret, "path" and
  // "gpkg_path" are not.
  var SECRET_KEYS = {};
  ['password', 'secret', 'token', 'api_key', 'api-key', 'apikey', 'access_key', 'access-key', 'accesskey',
    'private_key', 'private-key', 'privatekey', 'access_token', 'refresh_token', 'secret_key', 'pat',
    'authorization', 'connection_string'].forEach(function (k) { SECRET_KEYS[k] = true; });

  function text(v) { return v == null ? '' : String(v); }
  function trim(v) { return text(v).trim(); }
  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

  function defaultJobTimezone() {
    try {
      var z = Intl.DateTimeFormat().resolvedOptions().timeZone;
      if (trim(z)) return trim(z);
    } catch (e) { /* no Intl zone support */ }
    return 'UTC';
  }

  // Minutes between sync runs: empty means the default, anything outside
  // the bounds (or not a whole number) is 0.
  function syncIntervalMinutes(value) {
    if (value == null || trim(value) === '') return DEFAULT_SYNC_INTERVAL;
    var n = Number(value);
    if (!Number.isInteger(n) || n < SYNC_INTERVAL_MIN || n > SYNC_INTERVAL_MAX) return 0;
    return n;
  }

  function isSecretKey(key) { return SECRET_KEYS[String(key).toLowerCase()] === true; }

  function stripSecretFields(value) {
    if (Array.isArray(value)) return value.map(stripSecretFields);
    if (!isObject(value)) return value;
    var out = {};
    Object.keys(value).forEach(function (k) {
      if (!isSecretKey(k)) out[k] = stripSecretFields(value[k]);
    });
    return out;
  }

  // A stored resource or target arrives as an object or as JSON text.
  function parseMaybe(v) {
    if (typeof v === 'string') {
      if (!trim(v)) return {};
      try { return JSON.parse(v); } catch (e) { return {}; }
    }
    return v == null ? {} : v;
  }

  function numberOr(v, fallback) {
    if (v == null || v === '') return fallback;
    var n = Number(v);
    return Number.isFinite(n) ? n : fallback;
  }

  // A schedule of the requested kind. "manual" is not a kind: it is stored
  // as a weekly schedule on a disabled Job. A stored schedule lends its
  // values only when it is of the same kind, so a weekly 09:30 Job made
  // daily runs at the daily default hour.
  function buildSchedule(kind, timezone, existing) {
    var requested = trim(kind).toLowerCase() || 'manual';
    var stored = requested === 'manual' ? 'weekly' : requested;
    var prev = isObject(existing) ? existing : parseMaybe(existing);
    var reuse = isObject(prev) && trim(prev.kind).toLowerCase() === stored ? prev : null;
    var s = {
      kind: stored,
      timezone: (reuse && trim(reuse.timezone)) || trim(timezone) || defaultJobTimezone() || 'UTC',
      minute: reuse ? numberOr(reuse.minute, DEFAULT_MINUTE) : DEFAULT_MINUTE
    };
    var interval = reuse ? numberOr(reuse.interval, 0) : 0;
    if (stored === 'hourly') {
      s.interval = interval > 0 ? interval : 1;
    } else if (stored === 'daily') {
      s.hour = reuse ? numberOr(reuse.hour, DEFAULT_HOUR) : DEFAULT_HOUR;
    } else if (stored === 'weekly') {
      s.hour = reuse ? numberOr(reuse.hour, DEFAULT_HOUR) : DEFAULT_HOUR;
      s.weekday = (reuse && trim(reuse.weekday).toLowerCase()) || DEFAULT_WEEKDAY;
    } else if (stored === 'interval') {
      s.interval = interval > 0 ? interval : DEFAULT_SYNC_INTERVAL;
    }
    return s;
  }

  function scheduleEnabled(kind) { return (trim(kind).toLowerCase() || 'manual') !== 'manual'; }

  function isSync(job) { return trim(job && job.kind).toLowerCase() === 'sync'; }

  function scheduleKindFromJob(job) {
    job = job || {};
    if (isSync(job)) return job.enabled === false ? 'manual' : 'interval';
    if (job.enabled === false) return 'manual';
    var k = trim(parseMaybe(job.schedule).kind).toLowerCase();
    return k === 'hourly' || k === 'daily' || k === 'weekly' ? k : 'weekly';
  }

  function nameLength(name) { return Array.from(name).length; }

  function validateJobEdit(input) {
    input = input || {};
    var name = trim(input.name);
    if (!name) return 'Enter a Job name.';
    if (nameLength(name) > NAME_MAX) return 'Job name must be ' + NAME_MAX + ' characters or fewer.';
    if (trim(input.kind).toLowerCase() === 'sync' && syncIntervalMinutes(input.interval) === 0) {
      return 'Set a Sync interval of at least 1 minute.';
    }
    return '';
  }

  function copyList(list) {
    return Array.isArray(list) ? list.map(function (op) { return isObject(op) ? JSON.parse(JSON.stringify(op)) : op; }) : [];
  }

  function defaultNotifications() {
    return {
      email: { enabled: false, on_failure: false, on_success: false, address: '' },
      webhook: { enabled: false, on_failure: false, on_success: false, webhook_id: '' }
    };
  }

  // The complete write body of an existing Job with changes applied.
  // changes: {name, scheduleKind, interval, timezone, enabled, schedule},
  // each optional.
  function jobWriteInputFromJob(job, changes) {
    if (!job || !trim(job.id)) throw new Error('A Job is required.');
    changes = changes || {};
    var sync = isSync(job);
    var stored = parseMaybe(job.schedule);
    if (!isObject(stored)) stored = {};
    var name = changes.name != null ? trim(changes.name) : text(job.name);
    var interval = changes.interval != null ? changes.interval : stored.interval;
    var problem = validateJobEdit({ name: name, kind: job.kind, interval: interval });
    if (problem) throw new Error(problem);

    var givenEnabled = typeof changes.enabled === 'boolean';
    var enabled = givenEnabled ? changes.enabled : job.enabled !== false;
    var kind = trim(changes.scheduleKind).toLowerCase();
    var schedule;
    if (sync) {
      schedule = {
        kind: 'interval',
        timezone: trim(stored.timezone) || trim(changes.timezone) || defaultJobTimezone(),
        interval: syncIntervalMinutes(interval) || DEFAULT_SYNC_INTERVAL,
        minute: 0
      };
      if (kind === 'manual') enabled = false;
    } else if (kind) {
      schedule = buildSchedule(kind, trim(changes.timezone) || trim(stored.timezone), stored);
      if (!givenEnabled) enabled = scheduleEnabled(kind);
    } else if (isObject(changes.schedule)) {
      schedule = changes.schedule;
    } else {
      schedule = job.schedule;
    }

    var notifications = parseMaybe(job.notifications);
    return {
      name: name,
      description: text(job.description),
      enabled: enabled,
      kind: trim(job.kind) || 'convert',
      source_id: text(job.source_id),
      source_resource: stripSecretFields(parseMaybe(job.source_resource)),
      transform_mode: trim(job.transform_mode) || 'manual',
      recipe_id: text(job.recipe_id),
      operations: copyList(job.operations),
      output_fields: Array.isArray(job.output_fields) ? job.output_fields.slice() : null,
      sql: text(job.sql),
      python_script: text(job.python_script),
      python_filename: text(job.python_filename),
      output_format: text(job.output_format),
      target_crs: text(job.target_crs),
      pipeline: isObject(job.pipeline) ? Object.assign({}, job.pipeline) : {},
      destination_id: text(job.destination_id),
      destination_target: stripSecretFields(parseMaybe(job.destination_target)),
      schedule: schedule,
      notifications: isObject(notifications) && Object.keys(notifications).length ? notifications : defaultNotifications()
    };
  }

  // No word boundary in front: client_secret=… is hidden as well.
  var SECRET_WORD = '(?:password|secret[_-]?key|secret|token|api[_-]?key|access[_-]?key|private[_-]?key)';
  var SECRET_PAIR = new RegExp('(' + SECRET_WORD + ')\\s*[:=]\\s*[^\\s,;&]+', 'gi');

  function redactSecrets(value) {
    return text(value)
      .replace(/qvp_[0-9a-f]+/gi, 'qvp_••••')
      .replace(/\b(bearer)\s+\S+/gi, '$1 ***')
      .replace(SECRET_PAIR, function (m, word) { return word + '=••••'; });
  }

  function errorMessage(err) {
    if (err == null) return '';
    if (typeof err === 'string') return err;
    return text(err.message);
  }

  function friendlyJobError(err) {
    var msg = trim(redactSecrets(errorMessage(err)));
    if (!msg) return 'The Job could not be updated.';
    var lower = msg.toLowerCase();
    if (lower.indexOf('jobs:write') >= 0 && (lower.indexOf('scope') >= 0 || lower.indexOf('permission') >= 0)) {
      return SCOPE_SENTENCE;
    }
    return msg;
  }

  // The zones offered for a Job: the browser's zone first when the list
  // lacks it, a stored zone appended when it is in neither.
  function timezoneChoices(storedZone, browserZone) {
    var list = TIMEZONES.slice();
    var browser = trim(browserZone === undefined ? defaultJobTimezone() : browserZone);
    if (browser && list.indexOf(browser) < 0) list.unshift(browser);
    var stored = trim(storedZone);
    if (stored && list.indexOf(stored) < 0) list.push(stored);
    return list;
  }

  function selectedTimezone(storedZone, browserZone) {
    return trim(storedZone) || trim(browserZone === undefined ? defaultJobTimezone() : browserZone) || 'UTC';
  }

  var api = {
    DEFAULT_HOUR: DEFAULT_HOUR,
    DEFAULT_MINUTE: DEFAULT_MINUTE,
    DEFAULT_WEEKDAY: DEFAULT_WEEKDAY,
    DEFAULT_SYNC_INTERVAL: DEFAULT_SYNC_INTERVAL,
    SYNC_INTERVAL_MIN: SYNC_INTERVAL_MIN,
    SYNC_INTERVAL_MAX: SYNC_INTERVAL_MAX,
    NAME_MAX: NAME_MAX,
    TIMEZONES: TIMEZONES.slice(),
    defaultJobTimezone: defaultJobTimezone,
    syncIntervalMinutes: syncIntervalMinutes,
    isSecretKey: isSecretKey,
    stripSecretFields: stripSecretFields,
    parseMaybe: parseMaybe,
    buildSchedule: buildSchedule,
    scheduleEnabled: scheduleEnabled,
    scheduleKindFromJob: scheduleKindFromJob,
    validateJobEdit: validateJobEdit,
    jobWriteInputFromJob: jobWriteInputFromJob,
    redactSecrets: redactSecrets,
    friendlyJobError: friendlyJobError,
    timezoneChoices: timezoneChoices,
    selectedTimezone: selectedTimezone
  };
  root.MireloJobWrite = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
