// Saved sources and destinations: the caches the rest of the console reads,
// the Sources and Destinations pages, their editors, the Google Drive
// disconnect and the return from Drive consent, and the manager of the
// notification webhooks that Jobs use for run notices.
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;
  function app() { return root.MireloApp || {}; }
  function caps() { return typeof app().capabilities === 'function' ? app().capabilities() : {}; }

  var SOURCE_LABELS = [['url', 'URL'], ['http', 'HTTP/API'], ['featureserver', 'FeatureServer'], ['s3', 'S3'], ['azureblob', 'Azure Blob Storage'],
    ['gdrive', 'Google Drive'], ['postgis', 'PostGIS'], ['sqlserver', 'SQL Server'], ['mysql', 'MySQL / MariaDB'], ['oracle', 'Oracle Spatial'],
    ['bigquery', 'Google BigQuery'], ['snowflake', 'Snowflake'], ['geoserver', 'GeoServer'], ['geonode', 'GeoNode'], ['ogcfeatures', 'OGC Features'],
    ['stac', 'STAC'], ['ckan', 'CKAN'], ['hub', 'Hub'], ['qfieldcloud', 'QFieldCloud'], ['merginmaps', 'Mergin Maps']];
  var DEST_LABELS = [['postgis', 'PostGIS'], ['sqlserver', 'SQL Server'], ['mysql', 'MySQL / MariaDB'], ['oracle', 'Oracle Spatial'],
    ['bigquery', 'Google BigQuery'], ['snowflake', 'Snowflake'], ['s3', 'S3'], ['azureblob', 'Azure Blob Storage'], ['gdrive', 'Google Drive'],
    ['sftp', 'SFTP'], ['hub', 'Hub'], ['geoserver', 'GeoServer'], ['geonode', 'GeoNode'], ['webhook', 'Webhook']];
  // The switch that hides a kind in the editors.
  var GATES = { sqlserver: 'sqlserver', mysql: 'mysql', oracle: 'oracle', bigquery: 'bigquery', snowflake: 'snowflake', qfieldcloud: 'qfield', merginmaps: 'mergin' };
  var PROJECT_URLS = { qfieldcloud: 'https://app.qfield.cloud/api/v1/', merginmaps: 'https://app.merginmaps.com/' };

  // [key, label, default, type or choices, options]; a type of 'secret' is
  // sent only when typed and labelled by its stored flag.
  function F(key, label, def, type, opts) { return [key, label, def === undefined ? '' : def, type || null, opts || {}]; }
  var SSL = ['prefer', 'disable', 'allow', 'require', 'verify-ca', 'verify-full'];
  var ENC = ['required', 'optional', 'disabled'];
  var PW = F('password', 'Password', '', 'secret');
  var AUTH4 = [['none', 'None'], ['basic', 'Basic authentication'], ['bearer', 'Bearer token'], ['api_key', 'API key']];
  function restAuth() {
    return [F('auth_type', 'Authentication', 'none', AUTH4), F('username', 'Username', '', null, { auth: 'basic' }),
      F('password', 'Password', '', 'secret', { auth: 'basic' }), F('token', 'Bearer token', '', 'secret', { auth: 'bearer' }),
      F('api_key_name', 'API key name', 'X-API-Key', null, { auth: 'api_key' }),
      F('api_key_in', 'Send API key in', 'header', [['header', 'Header'], ['query', 'Query parameter']], { auth: 'api_key' }),
      F('api_key', 'API key', '', 'secret', { auth: 'api_key' })];
  }
  var SF = [F('account', 'Account identifier'), F('username', 'Username'), F('warehouse', 'Warehouse'), F('role', 'Role'),
    F('auth_method', 'Authentication', 'password', [['password', 'Password'], ['private_key', 'Key pair']]),
    F('password', 'Password', '', 'secret', { sf: 'password' }), F('private_key', 'Private key', '', 'secret-text', { sf: 'private_key' }),
    F('passphrase', 'Private-key passphrase', '', 'secret', { sf: 'private_key' })];
  var AZ = [F('account', 'Storage account'), F('auth_type', 'Authentication', 'sas', [['sas', 'SAS token'], ['account_key', 'Account key']]),
    F('sas_token', 'SAS token', '', 'secret', { auth: 'sas', flag: 'azure' }), F('account_key', 'Account key', '', 'secret', { auth: 'account_key', flag: 'azure' }),
    F('container', 'Container')];
  var S3 = [F('endpoint', 'Endpoint'), F('region', 'Region', 'us-east-1'), F('bucket', 'Bucket'), F('access_key', 'Access key', '', 'secret'),
    F('secret_key', 'Secret key', '', 'secret'), F('path_style', 'Path-style addressing', true, 'checkbox')];

  var SOURCE_FIELDS = {
    url: [F('url', 'URL')],
    http: [F('method', 'Method', 'GET', [['GET', 'GET'], ['POST', 'POST']]), F('url', 'URL'),
      F('auth_type', 'Authentication', 'none', [['none', 'None'], ['bearer', 'Bearer Token'], ['api_key', 'API Key'], ['basic', 'Basic Authentication']]),
      F('token', 'Token', '', 'secret', { auth: 'bearer' }), F('api_key_name', 'API key name', 'X-API-Key', null, { auth: 'api_key' }),
      F('api_key', 'API key value', '', 'secret', { auth: 'api_key' }),
      F('api_key_in', 'Send in', 'header', [['header', 'Header'], ['query', 'Query parameter']], { auth: 'api_key' }),
      F('username', 'Username', '', null, { auth: 'basic' }), F('password', 'Password', '', 'secret', { auth: 'basic' }),
      F('query', 'Query parameters', '', 'pairs'), F('headers', 'Headers', '', 'pairs'),
      F('body_type', 'Body type', 'json', [['json', 'JSON'], ['form', 'Form']], { post: true }),
      F('json_body', 'Request body', '', 'textarea', { post: true, body: 'json' }), F('form', 'Form fields', '', 'pairs', { post: true, body: 'form' })],
    featureserver: [F('url', 'FeatureServer URL'), F('layer_id', 'Layer ID (optional)', '', 'number')],
    qfieldcloud: [F('url', 'Server URL'), F('username', 'Username'), PW],
    merginmaps: [F('url', 'Server URL'), F('username', 'Username'), PW],
    hub: [F('url', 'Hub URL'), F('token', 'Personal Access Token', '', 'secret')],
    postgis: [F('host', 'Host'), F('port', 'Port', '5432', 'number'), F('database', 'Database'), F('username', 'Username'), PW, F('ssl_mode', 'SSL mode', 'prefer', SSL)],
    sqlserver: [F('host', 'Host'), F('port', 'Port', '1433', 'number'), F('database', 'Database'), F('username', 'Username'), PW,
      F('encrypt_mode', 'Encryption', 'required', ENC), F('trust_server_certificate', 'Trust server certificate', false, 'checkbox')],
    mysql: [F('host', 'Host'), F('port', 'Port', '3306', 'number'), F('database', 'Database'), F('username', 'Username'), PW],
    oracle: [F('host', 'Host'), F('port', 'Port', '1521', 'number'), F('service_name', 'Service name'), F('username', 'Username'), PW],
    bigquery: [F('project', 'Project'), F('password', 'Service-account JSON key file', '', 'keyfile')],
    snowflake: SF,
    geoserver: [F('url', 'GeoServer URL'), F('username', 'Username'), PW],
    geonode: [F('url', 'GeoNode URL'), F('auth_type', 'Authentication', 'password', [['password', 'Username and password'], ['token', 'API token']]),
      F('username', 'Username', '', null, { auth: 'password' }), F('password', 'Password', '', 'secret', { auth: 'password' }),
      F('token', 'API token', '', 'secret', { auth: 'token' })],
    ogcfeatures: [F('url', 'Service URL'), F('protocol', 'Protocol', 'auto', [['auto', 'Detect automatically'], ['oapif', 'OGC API Features'], ['wfs', 'WFS']]),
      F('collection', 'Collection (optional)')].concat(restAuth()),
    stac: [F('url', 'STAC API URL'), F('collection', 'Collection (optional)')].concat(restAuth()),
    ckan: [F('url', 'CKAN portal URL'), F('auth_type', 'Authentication', 'none', [['none', 'None'], ['api_token', 'API token']]),
      F('token', 'API token', '', 'secret', { auth: 'api_token', flag: 'ckan' }), F('package', 'Dataset ID (optional)')],
    azureblob: AZ,
    gdrive: [],
    s3: S3
  };
  var WEBHOOK_AUTH = [['none', 'None'], ['basic', 'Basic authentication'], ['bearer', 'Bearer token']];
  var DEST_FIELDS = {
    postgis: SOURCE_FIELDS.postgis.concat([F('schema', 'Default schema (optional)')]),
    sqlserver: SOURCE_FIELDS.sqlserver.concat([F('schema', 'Schema')]),
    mysql: SOURCE_FIELDS.mysql,
    oracle: SOURCE_FIELDS.oracle.concat([F('schema', 'Schema')]),
    bigquery: SOURCE_FIELDS.bigquery,
    snowflake: SF,
    s3: S3.slice(0, 3).concat([F('prefix', 'Base prefix (optional)')]).concat(S3.slice(3)),
    azureblob: AZ.concat([F('prefix', 'Prefix')]),
    gdrive: [],
    sftp: [F('host', 'Host'), F('port', 'Port', '22', 'number'), F('username', 'Username'),
      F('auth_method', 'Authentication', 'password', [['password', 'Password'], ['private_key', 'Private key']]),
      F('password', 'Password', '', 'secret', { sf: 'password' }), F('private_key', 'Private key', '', 'secret-text', { sf: 'private_key' }),
      F('passphrase', 'Private-key passphrase', '', 'secret', { sf: 'private_key' }), F('base_directory', 'Base directory')],
    hub: SOURCE_FIELDS.hub,
    geoserver: SOURCE_FIELDS.geoserver,
    geonode: [F('url', 'GeoNode URL'), F('auth_type', 'Authentication', 'token', [['token', 'API token'], ['password', 'Username and password']]),
      F('username', 'Username', '', null, { auth: 'password' }), F('password', 'Password', '', 'secret', { auth: 'password' }),
      F('token', 'API token', '', 'secret', { auth: 'token' })],
    webhook: [F('url', 'Endpoint URL'), F('method', 'Method', 'POST', [['POST', 'POST'], ['PUT', 'PUT']]),
      F('auth_type', 'Authentication', 'none', WEBHOOK_AUTH), F('username', 'Username', '', null, { auth: 'basic' }),
      F('password', 'Password', '', 'secret', { auth: 'basic' }), F('token', 'Bearer token', '', 'secret', { auth: 'bearer' }),
      F('headers', 'Headers', '', 'secret-pairs')]
  };

  var SECRET_TYPES = { secret: 1, 'secret-text': 1, keyfile: 1 };

  var cache = { sources: [], destinations: [], hooks: [], sourcesLoaded: false, destinationsLoaded: false };

  function labelOf(list, kind) {
    var e = list.filter(function (p) { return p[0] === kind; })[0];
    if (e) return e[1];
    if (kind === 'duckdb') return 'DuckDB';
    return kind;
  }

  // Caches.
  function load(which) {
    return core.api('GET', '/api/v1/' + which).then(function (ans) {
      cache[which] = (ans && Array.isArray(ans[which])) ? ans[which] : [];
    }, function () { cache[which] = []; }).then(function () {
      cache[which + 'Loaded'] = true;
      if (which === 'sources') {
        if (typeof app().fillSavedSourceSelects === 'function') app().fillSavedSourceSelects();
      } else {
        fillAllDestinationSelects();
      }
      renderPage(which);
      return cache[which];
    });
  }
  function loadSources() { return load('sources'); }
  function loadDestinations() { return load('destinations'); }

  // List pages.
  var PAGE = {
    sources: { one: 'source', One: 'Source', empty: 'No sources saved yet.', labels: SOURCE_LABELS, ok: 'Reached the source.' },
    destinations: { one: 'destination', One: 'Destination', empty: 'No destinations saved yet.', labels: DEST_LABELS, ok: 'Connected.' }
  };

  function buildPage(which) {
    var page = $('page-' + which);
    if (!page || $(which + '-table')) return;
    var p = PAGE[which];
    var box = document.createElement('div');
    box.className = 'saved-page';
    box.innerHTML = '<button type="button" class="btn saved-add" id="' + which + '-add">Add ' + p.One + '</button>' +
      (which === 'destinations' ? ' <button type="button" class="btn-flat" id="notify-hooks-open">Manage notification webhooks</button>' : '') +
      '<table class="create-table saved-table" id="' + which + '-table"><thead><tr><th>Name</th><th>Type</th><th></th></tr></thead>' +
      '<tbody><tr><td colspan="3">Loading…</td></tr></tbody></table>';
    page.appendChild(box);
    $(which + '-add').addEventListener('click', function () { openEditor(which, null, {}); });
    if (which === 'destinations') $('notify-hooks-open').addEventListener('click', openNotifyHookManager);
    document.addEventListener('click', function (ev) {
      if (!ev.target.closest || !ev.target.closest('#' + which + '-table .saved-row-menu')) closeMenus(which);
    });
  }

  function closeMenus(which) {
    document.querySelectorAll('#' + which + '-table .saved-menu').forEach(function (m) { m.classList.add('hide'); });
  }

  function renderPage(which) {
    buildPage(which);
    var table = $(which + '-table');
    if (!table) return;
    var p = PAGE[which];
    var body = table.querySelector('tbody');
    var list = cache[which];
    if (!cache[which + 'Loaded']) { body.innerHTML = '<tr><td colspan="3">Loading…</td></tr>'; return; }
    if (!list.length) { body.innerHTML = '<tr class="saved-empty"><td colspan="3">' + esc(p.empty) + '</td></tr>'; return; }
    body.innerHTML = list.map(function (r, i) {
      return '<tr data-i="' + i + '"><td class="saved-name">' + esc(r.name) + '</td><td class="saved-type">' + esc(labelOf(p.labels, r.type)) + '</td>' +
        '<td class="saved-row-menu"><button type="button" class="btn-flat btn-small saved-more" aria-label="More actions">⋮</button>' +
        '<div class="saved-menu hide" role="menu"><button type="button" role="menuitem" data-act="test">Test</button>' +
        '<button type="button" role="menuitem" data-act="edit">Edit</button>' +
        '<button type="button" role="menuitem" data-act="delete" class="is-danger">Delete</button></div></td></tr>';
    }).join('');
    body.querySelectorAll('tr[data-i]').forEach(function (tr) {
      var rec = list[Number(tr.getAttribute('data-i'))];
      var menu = tr.querySelector('.saved-menu');
      tr.querySelector('.saved-more').addEventListener('click', function () {
        var open = menu.classList.contains('hide');
        closeMenus(which);
        menu.classList.toggle('hide', !open);
      });
      menu.querySelectorAll('button').forEach(function (b) {
        b.addEventListener('click', function () {
          menu.classList.add('hide');
          var act = b.getAttribute('data-act');
          if (act === 'test') testRow(which, rec);
          else if (act === 'edit') openEditor(which, rec, {});
          else deleteRow(which, rec);
        });
      });
    });
  }

  function testRow(which, rec) {
    var p = PAGE[which];
    return core.api('POST', '/api/v1/' + which + '/' + encodeURIComponent(rec.id) + '/test').then(function (ans) {
      core.toast((ans && ans.message) || p.ok);
    }, function (e) { core.toast((e && e.message) || 'The ' + p.one + ' could not be tested.'); });
  }

  function deleteRow(which, rec) {
    var p = PAGE[which];
    if (!root.confirm('Delete ' + p.one + ' "' + rec.name + '"?')) return Promise.resolve();
    return core.api('DELETE', '/api/v1/' + which + '/' + encodeURIComponent(rec.id)).then(function () {
      return load(which).then(function () { core.toast(p.One + ' deleted'); });
    }, function (e) { core.toast((e && e.message) || 'The ' + p.one + ' could not be deleted.'); });
  }

  // Editors: one dialog for each of the two record families.
  var ed = { sources: {}, destinations: {} };

  function fieldsOf(which, kind) {
    var table = which === 'sources' ? SOURCE_FIELDS : DEST_FIELDS;
    return table[kind] || (which === 'sources' ? SOURCE_FIELDS.s3 : []);
  }

  function eid(which, key) { return (which === 'sources' ? 'src' : 'dst') + '-ed-' + key; }

  function buildEditor(which) {
    if ($(eid(which, 'dialog'))) return;
    var p = PAGE[which];
    var d = document.createElement('div');
    d.id = eid(which, 'dialog');
    d.className = 'saved-dialog hide';
    d.setAttribute('role', 'dialog');
    d.setAttribute('aria-modal', 'true');
    d.setAttribute('aria-labelledby', eid(which, 'title'));
    d.innerHTML = '<div class="saved-dialog-box"><h3 id="' + eid(which, 'title') + '"></h3>' +
      '<div class="import-field"><label for="' + eid(which, 'name') + '">Name</label><input id="' + eid(which, 'name') + '" class="browser-default" maxlength="120"></div>' +
      '<div class="import-field"><label for="' + eid(which, 'type') + '">Type</label><select id="' + eid(which, 'type') + '" class="browser-default"></select></div>' +
      '<div id="' + eid(which, 'fields') + '"></div>' +
      '<p class="saved-result" id="' + eid(which, 'result') + '" role="status"></p>' +
      '<p class="app-error hide" id="' + eid(which, 'error') + '" role="alert"></p>' +
      '<div class="saved-dialog-actions"><button type="button" class="btn" id="' + eid(which, 'save') + '">Save</button>' +
      '<button type="button" class="btn-flat" id="' + eid(which, 'test') + '">Test</button>' +
      '<button type="button" class="btn-flat" id="' + eid(which, 'cancel') + '">Cancel</button></div></div>';
    document.body.appendChild(d);
    $(eid(which, 'type')).addEventListener('change', function () { renderFields(which, $(eid(which, 'type')).value); });
    $(eid(which, 'save')).addEventListener('click', function () { save(which); });
    $(eid(which, 'test')).addEventListener('click', function () { testEditor(which); });
    $(eid(which, 'cancel')).addEventListener('click', function () { d.classList.add('hide'); });
    void p;
  }

  function kindChoices(which) {
    var c = caps();
    return PAGE[which].labels.filter(function (k) { var gate = GATES[k[0]]; return !gate || c[gate]; });
  }

  function secretLabel(which, f, conf, kind) {
    var stored = !!conf['has_' + f[0]];
    if (f[4].flag === 'azure') stored = (conf['has_' + f[0]] || conf.has_secret_key || conf.has_password) && (conf.auth_type || 'sas') === f[4].auth;
    if (f[4].flag === 'ckan') stored = !!(conf.has_token || conf.has_password);
    if (f[3] === 'keyfile') return f[1];
    var name = f[1];
    if (kind === 'webhook' && f[0] === 'password') name = 'Password';
    return stored ? name + ' (leave blank to keep)' : name;
  }

  function fieldMarkup(which, kind, f, conf) {
    var id = eid(which, 'f-' + f[0]);
    var o = f[4];
    var dep = (o.auth ? ' data-dep-auth="' + esc(o.auth) + '"' : '') + (o.sf ? ' data-dep-sf="' + esc(o.sf) + '"' : '') +
      (o.post ? ' data-dep-post="true"' : '') + (o.body ? ' data-dep-body="' + esc(o.body) + '"' : '');
    var label = SECRET_TYPES[f[3]] ? secretLabel(which, f, conf, kind) : f[1];
    var inner;
    var v = conf[f[0]];
    if (Array.isArray(f[3])) {
      var cur = v !== undefined && v !== null && v !== '' ? String(v) : f[2];
      inner = '<label for="' + id + '">' + esc(label) + '</label><select id="' + id + '" class="browser-default" data-key="' + f[0] + '">' +
        f[3].map(function (c) { var cv = Array.isArray(c) ? c[0] : c; return '<option value="' + esc(cv) + '"' + (cv === cur ? ' selected' : '') + '>' + esc(Array.isArray(c) ? c[1] : c) + '</option>'; }).join('') + '</select>';
    } else if (f[3] === 'checkbox') {
      var on = v === undefined || v === null ? !!f[2] : v !== false;
      inner = '<label class="import-check"><input type="checkbox" id="' + id + '" data-key="' + f[0] + '"' + (on ? ' checked' : '') + '><span>' + esc(label) + '</span></label>';
    } else if (f[3] === 'keyfile') {
      inner = '<label for="' + id + '">' + esc(label) + '</label><input type="file" id="' + id + '" class="browser-default" accept=".json,application/json">' +
        (conf.has_password || conf.has_credentials ? '<p class="create-hint">' + (conf.client_email ? 'Service account: ' + esc(conf.client_email) + '. ' : '') +
          'Leave the key file empty to keep the stored service account.</p>' : '');
    } else if (f[3] === 'secret-text') {
      inner = '<label for="' + id + '">' + esc(label) + '</label><textarea id="' + id + '" class="browser-default" data-key="' + f[0] + '" autocomplete="new-password" spellcheck="false"></textarea>' +
        (f[0] === 'private_key' && conf.has_private_key ? '<p class="create-hint">Private key: Configured. Leave empty to keep the stored key.</p>' : '');
    } else if (f[3] === 'textarea') {
      inner = '<label for="' + id + '">' + esc(label) + '</label><textarea id="' + id + '" class="browser-default" data-key="' + f[0] + '">' + esc(v || '') + '</textarea>';
    } else if (f[3] === 'pairs' || f[3] === 'secret-pairs') {
      inner = '<span class="import-sub">' + esc(label) + '</span><div class="saved-pairs" id="' + id + '" data-key="' + f[0] + '" data-secret="' + (f[3] === 'secret-pairs') + '"></div>' +
        '<button type="button" class="btn-flat btn-small saved-pair-add" data-for="' + id + '">Add</button>';
    } else {
      var secret = f[3] === 'secret';
      var shown = secret ? '' : (v !== undefined && v !== null ? String(v) : (which && f[2]));
      inner = '<label for="' + id + '">' + esc(label) + '</label><input id="' + id + '" class="browser-default" data-key="' + f[0] + '" type="' + (secret ? 'password' : (f[3] === 'number' ? 'number' : 'text')) + '"' +
        (secret ? ' autocomplete="new-password"' : '') + ' value="' + esc(shown) + '">';
    }
    return '<div class="import-field"' + dep + '>' + inner + '</div>';
  }

  function addPair(box, key, value) {
    var secret = box.getAttribute('data-secret') === 'true';
    var n = box.children.length;
    var row = document.createElement('div');
    row.className = 'saved-pair';
    var base = box.id + '-' + n;
    row.innerHTML = '<label for="' + base + '-k">' + (secret ? 'Header name' : 'Key') + '</label><input id="' + base + '-k" class="browser-default saved-pair-key">' +
      '<label for="' + base + '-v">' + (secret ? 'Header value' : 'Value') + '</label><input id="' + base + '-v" class="browser-default saved-pair-value" type="' + (secret ? 'password' : 'text') + '"' +
      (secret ? ' autocomplete="new-password"' : '') + '><button type="button" class="btn-flat btn-small" aria-label="Remove">×</button>';
    row.querySelector('.saved-pair-key').value = key || '';
    row.querySelector('.saved-pair-value').value = value || '';
    row.querySelector('button').addEventListener('click', function () {
      if (box.children.length > 1) box.removeChild(row);
      else row.querySelectorAll('input').forEach(function (i) { i.value = ''; });
    });
    box.appendChild(row);
  }

  function pairsOf(box) {
    return Array.prototype.map.call(box.querySelectorAll('.saved-pair'), function (r) {
      return { key: r.querySelector('.saved-pair-key').value.trim(), value: r.querySelector('.saved-pair-value').value };
    }).filter(function (p) { return p.key !== ''; });
  }

  function bindPairs(container, conf) {
    container.querySelectorAll('.saved-pairs').forEach(function (box) {
      var key = box.getAttribute('data-key');
      if (key === 'headers' && box.getAttribute('data-secret') === 'true') {
        (conf.header_names || []).forEach(function (n) { addPair(box, n, ''); });
      } else {
        (Array.isArray(conf[key]) ? conf[key] : []).forEach(function (p) { addPair(box, p.key, p.value); });
      }
      if (!box.children.length) addPair(box);
    });
    container.querySelectorAll('.saved-pair-add').forEach(function (b) {
      b.addEventListener('click', function () { addPair($(b.getAttribute('data-for'))); });
    });
  }

  function syncDeps(container) {
    var get = function (k) { var el = container.querySelector('[data-key="' + k + '"]'); return el ? el.value : ''; };
    container.querySelectorAll('.import-field').forEach(function (f) {
      var d = f.dataset;
      var show = true;
      if (d.depAuth && d.depAuth !== get('auth_type')) show = false;
      if (d.depSf && d.depSf !== get('auth_method')) show = false;
      if (d.depPost && get('method') !== 'POST') show = false;
      if (d.depBody && d.depBody !== get('body_type')) show = false;
      f.classList.toggle('hide', !show);
    });
  }

  function renderFields(which, kind) {
    var s = ed[which];
    var editingSame = s.record && s.record.type === kind;
    var conf = editingSame ? (s.record.configuration || {}) : {};
    var box = $(eid(which, 'fields'));
    s.keyText = '';
    if (kind === 'gdrive') {
      box.innerHTML = '<p class="create-hint" id="' + eid(which, 'gdrive-status') + '">' +
        esc(conf.email ? 'Connected as ' + conf.email : 'Connect Google Drive to save this ' + PAGE[which].One + '.') + '</p>' +
        '<button type="button" class="btn-flat" id="' + eid(which, 'gdrive-connect') + '"' + (caps().gdrive ? '' : ' disabled') + '>Connect Google Drive</button>' +
        (conf.connection_id ? '<button type="button" class="btn-flat" id="' + eid(which, 'gdrive-disconnect') + '">Disconnect</button>' : '');
      $(eid(which, 'gdrive-connect')).addEventListener('click', startDriveConsent);
      if ($(eid(which, 'gdrive-disconnect'))) $(eid(which, 'gdrive-disconnect')).addEventListener('click', function () { disconnectDrive(which, conf.connection_id); });
      return;
    }
    if (!editingSame) {
      conf = {};
      if (kind === 'geonode' && which === 'sources') conf.auth_type = 'password';
    } else if (kind === 'geonode' && !conf.auth_type) {
      conf = Object.assign({}, conf, { auth_type: conf.username ? 'password' : 'token' });
    }
    if (PROJECT_URLS[kind] && !conf.url) conf = Object.assign({}, conf, { url: PROJECT_URLS[kind] });
    box.innerHTML = fieldsOf(which, kind).map(function (f) { return fieldMarkup(which, kind, f, conf); }).join('');
    bindPairs(box, conf);
    box.querySelectorAll('select[data-key]').forEach(function (el) { el.addEventListener('change', function () { syncDeps(box); }); });
    var kf = $(eid(which, 'f-password'));
    if (kf && kf.type === 'file') {
      kf.addEventListener('change', function () {
        var file = (kf.files || [])[0];
        s.keyText = '';
        if (file) file.text().then(function (t) { s.keyText = t; }, function () { showDialogError(which, { message: 'The service-account JSON key could not be read.' }); });
      });
    }
    syncDeps(box);
  }

  function showDialogError(which, e) {
    var line = $(eid(which, 'error'));
    var msg = e ? ((e && e.message) || String(e)) : '';
    line.textContent = msg;
    line.classList.toggle('hide', !msg);
  }

  function showResult(which, ok, text) {
    var r = $(eid(which, 'result'));
    r.textContent = text || '';
    r.classList.toggle('is-ok', !!ok && !!text);
    r.classList.toggle('is-error', !ok && !!text);
    r.style.color = text ? (ok ? '#2e7d32' : '#c62828') : '';
  }

  // options: type (a new record's kind), lockType, onSaved(record).
  function openEditor(which, record, options) {
    options = options || {};
    buildEditor(which);
    var s = ed[which];
    s.record = record || null;
    s.id = record ? record.id : '';
    s.locked = !!record || !!options.lockType;
    s.onSaved = typeof options.onSaved === 'function' ? options.onSaved : null;
    s.keyText = '';
    var p = PAGE[which];
    $(eid(which, 'title')).textContent = (record ? 'Edit ' : 'Add ') + p.One;
    $(eid(which, 'name')).value = record ? record.name || '' : '';
    var kind = record ? record.type : (options.type || (which === 'sources' ? 'url' : 'postgis'));
    var sel = $(eid(which, 'type'));
    var choices = kindChoices(which);
    if (!choices.some(function (c) { return c[0] === kind; })) choices = choices.concat([[kind, labelOf(p.labels, kind)]]);
    sel.innerHTML = choices.map(function (c) { return '<option value="' + esc(c[0]) + '">' + esc(c[1]) + '</option>'; }).join('');
    sel.value = kind;
    sel.disabled = s.locked;
    showDialogError(which, null);
    showResult(which, true, '');
    renderFields(which, kind);
    $(eid(which, 'dialog')).classList.remove('hide');
    setTimeout(function () { try { $(eid(which, 'name')).focus(); } catch (e) { /* ignored */ } }, 0);
  }

  // The configuration the editor sends, and whether a secret was typed.
  function collect(which) {
    var s = ed[which];
    var kind = $(eid(which, 'type')).value;
    var box = $(eid(which, 'fields'));
    var conf = {};
    var typed = false;
    var stored = (s.record && s.record.type === kind && s.record.configuration) || {};
    fieldsOf(which, kind).forEach(function (f) {
      var el = $(eid(which, 'f-' + f[0]));
      if (!el) return;
      var hidden = !!el.closest('.import-field.hide');
      if (f[3] === 'keyfile') { if (s.keyText) { conf.password = s.keyText; typed = true; } return; }
      if (f[3] === 'pairs' || f[3] === 'secret-pairs') {
        if (hidden) return;
        var rows = pairsOf(el);
        if (f[3] === 'secret-pairs') {
          conf.header_names = rows.map(function (r) { return r.key; });
          var vals = {};
          rows.forEach(function (r) { if (r.value !== '') { vals[r.key] = r.value; typed = true; } });
          conf.headers = vals;
        } else {
          conf[f[0]] = rows;
        }
        return;
      }
      if (hidden) return;
      if (f[3] === 'checkbox') { conf[f[0]] = el.checked; return; }
      if (SECRET_TYPES[f[3]]) {
        if (el.value !== '') { conf[f[0]] = el.value; typed = true; }
        return;
      }
      var v = el.value.trim();
      if (f[3] === 'number') {
        if (f[0] === 'layer_id') { if (v !== '') conf.layer_id = Number(v); return; }
        conf[f[0]] = Number(v) || Number(f[2]) || 0;
        return;
      }
      conf[f[0]] = v;
    });
    if (kind === 'http' && conf.method !== 'POST') { delete conf.body_type; delete conf.json_body; delete conf.form; }
    if (kind === 'geonode' && which === 'destinations' && conf.auth_type !== 'password') delete conf.username;
    if (PROJECT_URLS[kind] && !conf.url) conf.url = PROJECT_URLS[kind];
    if (kind === 'gdrive') {
      ['connection_id', 'email', 'google_account_id'].forEach(function (k) { conf[k] = stored[k] || ''; });
    }
    if ((kind === 'ogcfeatures' || kind === 'stac') && s.record && s.record.type === kind) {
      if (kind === 'ogcfeatures') ['detected_protocol', 'detected_version'].forEach(function (k) { if (stored[k]) conf[k] = stored[k]; });
      if ((stored.collection || '') === (conf.collection || '') && stored.collection_title) conf.collection_title = stored.collection_title;
    }
    return { type: kind, configuration: conf, typed: typed };
  }

  function blankSecrets(conf) {
    ['password', 'token', 'api_key', 'access_key', 'secret_key', 'sas_token', 'account_key', 'private_key', 'passphrase'].forEach(function (k) {
      if (typeof conf[k] === 'string') conf[k] = '';
    });
    if (conf.headers && typeof conf.headers === 'object' && !Array.isArray(conf.headers)) {
      Object.keys(conf.headers).forEach(function (k) { conf.headers[k] = ''; });
    }
  }

  function save(which) {
    var s = ed[which];
    var p = PAGE[which];
    var name = $(eid(which, 'name')).value.trim();
    if (!name) { showDialogError(which, { message: 'Enter a ' + p.one + ' name.' }); return Promise.resolve(); }
    var c = collect(which);
    var body = { name: name, type: c.type, configuration: c.configuration };
    var btn = $(eid(which, 'save'));
    btn.disabled = true;
    showDialogError(which, null);
    var req = s.id ? core.api('PUT', '/api/v1/' + which + '/' + encodeURIComponent(s.id), body) : core.api('POST', '/api/v1/' + which, body);
    return req.then(function (ans) {
      blankSecrets(body.configuration);
      // The page keeps no typed secret once the server holds it.
      fieldsOf(which, c.type).forEach(function (f) {
        var el = f[3] === 'secret' ? $(eid(which, 'f-' + f[0])) : null;
        if (el) el.value = '';
      });
      return load(which).then(function () {
        $(eid(which, 'dialog')).classList.add('hide');
        core.toast(p.One + ' saved');
        var cb = s.onSaved;
        s.onSaved = null;
        if (cb) {
          var rec = ans && ans.id ? ans : cache[which].filter(function (r) { return r.name === name && r.type === c.type; })[0];
          cb(rec || null);
        }
      });
    }, function (e) {
      blankSecrets(body.configuration);
      showDialogError(which, { message: (e && e.message) || 'The ' + p.one + ' could not be saved.' });
    }).then(function () { btn.disabled = false; });
  }

  function testEditor(which) {
    var s = ed[which];
    var p = PAGE[which];
    var c = collect(which);
    var req = (s.id && !c.typed)
      ? core.api('POST', '/api/v1/' + which + '/' + encodeURIComponent(s.id) + '/test', {})
      : core.api('POST', '/api/v1/' + which + '/test', { type: c.type, configuration: c.configuration });
    showResult(which, true, '');
    return req.then(function (ans) {
      blankSecrets(c.configuration);
      showResult(which, true, (ans && ans.message) || p.ok);
    }, function (e) {
      blankSecrets(c.configuration);
      showResult(which, false, (e && e.message) || 'The ' + p.one + ' could not be tested.');
    });
  }

  // Google Drive.
  function startDriveConsent() {
    var ret = root.location.pathname + root.location.hash;
    return core.api('GET', '/api/v1/gdrive/oauth/start?return_to=' + encodeURIComponent(ret)).then(function (ans) {
      if (ans && ans.url) root.location.assign(ans.url);
    }).catch(function (e) { core.toast((e && e.message) || 'Google Drive authorization failed.'); });
  }

  function disconnectDrive(which, connectionId) {
    if (!root.confirm('Disconnect Google Drive? Saved Jobs that use this connection will fail until you reconnect.')) return Promise.resolve();
    return core.api('DELETE', '/api/v1/gdrive/connections/' + encodeURIComponent(connectionId)).then(function () {
      return Promise.all([loadSources(), loadDestinations()]).then(function () {
        $(eid(which, 'dialog')).classList.add('hide');
        core.toast('Google Drive disconnected');
      });
    }, function (e) { showDialogError(which, { message: (e && e.message) || 'Could not disconnect Google Drive.' }); });
  }

  var DRIVE_ERRORS = {
    denied: 'Google Drive authorization was denied.',
    invalid_state: 'Google Drive authorization expired. Try Connect Google Drive again.',
    missing_config: 'Google Drive is not configured on this installation.',
    not_signed_in: 'Sign in to connect Google Drive.'
  };

  // The return from Drive consent: its parameters leave the address
  // without a history entry and become a notice.
  function handleDriveReturn() {
    var url;
    try { url = new URL(root.location.href); } catch (e) { return; }
    var ok = url.searchParams.get('gdrive');
    var err = url.searchParams.get('gdrive_error');
    if (ok === null && err === null) return;
    url.searchParams.delete('gdrive');
    url.searchParams.delete('gdrive_error');
    try { root.history.replaceState(root.history.state, '', url.pathname + url.search + url.hash); } catch (e) { /* ignored */ }
    if (err !== null) {
      core.toast(Object.prototype.hasOwnProperty.call(DRIVE_ERRORS, err) ? DRIVE_ERRORS[err] : 'Google Drive authorization failed.');
      return;
    }
    if (ok === 'connected') {
      core.toast('Google Drive connected');
      // The sign-in loads both caches and refills the choosers; a Drive panel
      // already open lists its connection again.
      if (app().currentUser && app().currentUser()) {
        Promise.all([loadSources(), loadDestinations()]).then(function () {
          var panel = $('import-gdrive');
          if (panel && !panel.classList.contains('hide') && typeof app().showSourcePanel === 'function') app().showSourcePanel('gdrive');
        });
      }
    }
  }

  // The Create flow's saved-destination chooser of one kind; a chosen
  // record fills the form's non-secret fields.
  function fillSavedDestinationSelect(kind) {
    var form = $('destination-' + kind);
    if (!form) return;
    var sel = $('dest-' + kind + '-saved');
    if (!sel) {
      var wrap = document.createElement('div');
      wrap.className = 'import-field';
      wrap.innerHTML = '<label for="dest-' + kind + '-saved">Saved Destination</label><select id="dest-' + kind + '-saved" class="browser-default"></select>';
      form.insertBefore(wrap, form.firstChild);
      sel = $('dest-' + kind + '-saved');
      sel.addEventListener('change', function () { useSavedDestination(kind); });
    }
    var keep = sel.value;
    var list = cache.destinations.filter(function (d) { return d.type === kind; });
    sel.innerHTML = '<option value="">Enter manually</option>' + list.map(function (d) { return '<option value="' + esc(d.id) + '">' + esc(d.name) + '</option>'; }).join('');
    sel.value = list.some(function (d) { return String(d.id) === keep; }) ? keep : '';
  }

  function fillAllDestinationSelects() {
    document.querySelectorAll('#destination-panel .destination-kind-panel[data-kind]').forEach(function (el) {
      fillSavedDestinationSelect(el.getAttribute('data-kind'));
    });
  }

  function useSavedDestination(kind) {
    var id = $('dest-' + kind + '-saved').value;
    var rec = cache.destinations.filter(function (d) { return String(d.id) === id; })[0];
    var conf = (rec && rec.configuration) || {};
    document.querySelectorAll('#destination-' + kind + ' [data-key]').forEach(function (el) {
      var k = el.getAttribute('data-key');
      if (el.type === 'password') { el.value = ''; return; }
      if (rec && conf[k] !== undefined && conf[k] !== null && typeof conf[k] !== 'object') {
        if (el.type === 'checkbox') el.checked = conf[k] !== false;
        else el.value = String(conf[k]);
      }
    });
    var F = root.MireloCreate;
    if (kind === 'postgis' && F && typeof F.bindPostGISDiscovery === 'function') F.bindPostGISDiscovery(id);
  }

  function savedDestinationId(kind) {
    var sel = $('dest-' + kind + '-saved');
    return sel ? sel.value : '';
  }

  // Notification webhooks.
  function loadNotifyHooks() {
    return core.api('GET', '/api/v1/notification-webhooks').then(function (ans) {
      cache.hooks = (ans && Array.isArray(ans.notification_webhooks)) ? ans.notification_webhooks : [];
    }, function () { cache.hooks = []; }).then(function () {
      renderHooks();
      document.querySelectorAll('select.notify-hook-select').forEach(function (s) { fillNotifyHookSelect(s); });
      return cache.hooks;
    });
  }

  function fillNotifyHookSelect(sel) {
    if (!sel) return;
    var keep = sel.value;
    sel.innerHTML = '<option value="">Select saved notification webhook</option>' + cache.hooks.map(function (h) {
      return '<option value="' + esc(h.id) + '">' + esc(h.name) + '</option>';
    }).join('');
    sel.value = cache.hooks.some(function (h) { return String(h.id) === keep; }) ? keep : '';
  }

  function buildHookManager() {
    if ($('notify-hooks-dialog')) return;
    var d = document.createElement('div');
    d.id = 'notify-hooks-dialog';
    d.className = 'saved-dialog hide';
    d.setAttribute('role', 'dialog');
    d.setAttribute('aria-labelledby', 'notify-hooks-title');
    d.innerHTML = '<div class="saved-dialog-box"><h3 id="notify-hooks-title">Notification webhooks</h3>' +
      '<p class="create-hint">These endpoints receive JSON about a Job run when it ends. They are not webhook destinations.</p>' +
      '<table class="create-table" id="notify-hooks-table"><tbody></tbody></table>' +
      '<div class="saved-dialog-actions"><button type="button" class="btn" id="notify-hooks-add">Add notification webhook</button>' +
      '<button type="button" class="btn-flat" id="notify-hooks-close">Close</button></div></div>';
    document.body.appendChild(d);
    var e = document.createElement('div');
    e.id = 'notify-hook-editor';
    e.className = 'saved-dialog hide';
    e.setAttribute('role', 'dialog');
    e.setAttribute('aria-labelledby', 'notify-hook-title');
    e.innerHTML = '<div class="saved-dialog-box"><h3 id="notify-hook-title"></h3>' +
      '<div class="import-field"><label for="nh-name">Name</label><input id="nh-name" class="browser-default" maxlength="120"></div>' +
      '<div class="import-field"><label for="nh-url">Endpoint URL</label><input id="nh-url" class="browser-default" placeholder="https://hooks.example.com/quarvel"></div>' +
      '<div class="import-field"><label for="nh-auth">Authentication</label><select id="nh-auth" class="browser-default">' +
      WEBHOOK_AUTH.map(function (a) { return '<option value="' + a[0] + '">' + esc(a[1]) + '</option>'; }).join('') + '</select></div>' +
      '<div class="import-field" id="nh-username-wrap"><label for="nh-username">Username</label><input id="nh-username" class="browser-default"></div>' +
      '<div class="import-field" id="nh-secret-wrap"><label for="nh-secret" id="nh-secret-label">Password</label><input id="nh-secret" class="browser-default" type="password" autocomplete="new-password"></div>' +
      '<label class="import-check"><input type="checkbox" id="nh-sign"><span>Sign requests (HMAC-SHA256)</span></label>' +
      '<p class="create-hint">With signing on, every request carries the header X-Quarvel-Signature holding "sha256=" and the hexadecimal HMAC of the exact JSON body. The signing secret is shown once, when it is made.</p>' +
      '<span class="import-sub">Headers</span><div class="saved-pairs" id="nh-headers" data-secret="true"></div>' +
      '<button type="button" class="btn-flat btn-small" id="nh-header-add">Add header</button>' +
      '<p class="saved-secret hide" id="nh-signing-secret"></p>' +
      '<p class="saved-result" id="nh-result" role="status"></p><p class="app-error hide" id="nh-error" role="alert"></p>' +
      '<div class="saved-dialog-actions"><button type="button" class="btn" id="nh-save">Save</button>' +
      '<button type="button" class="btn-flat" id="nh-test">Test</button><button type="button" class="btn-flat" id="nh-cancel">Cancel</button></div></div>';
    document.body.appendChild(e);
    $('notify-hooks-add').addEventListener('click', function () { openHookEditor(null); });
    $('notify-hooks-close').addEventListener('click', function () { d.classList.add('hide'); });
    $('nh-auth').addEventListener('change', syncHookAuth);
    $('nh-header-add').addEventListener('click', function () { addPair($('nh-headers')); });
    $('nh-save').addEventListener('click', saveHook);
    $('nh-test').addEventListener('click', testHookEditor);
    $('nh-cancel').addEventListener('click', function () { e.classList.add('hide'); hideSigningSecret(); });
  }

  function hideSigningSecret() {
    var el = $('nh-signing-secret');
    if (el) { el.textContent = ''; el.classList.add('hide'); }
  }

  function openNotifyHookManager() {
    buildHookManager();
    $('notify-hooks-dialog').classList.remove('hide');
    return loadNotifyHooks();
  }

  function renderHooks() {
    var t = $('notify-hooks-table');
    if (!t) return;
    var body = t.querySelector('tbody');
    if (!cache.hooks.length) { body.innerHTML = '<tr class="saved-empty"><td>No notification webhooks yet.</td></tr>'; return; }
    body.innerHTML = cache.hooks.map(function (h, i) {
      return '<tr data-i="' + i + '"><td class="saved-name">' + esc(h.name) + '</td><td>' +
        '<button type="button" class="btn-flat btn-small" data-act="edit">Edit</button>' +
        '<button type="button" class="btn-flat btn-small" data-act="test">Test</button>' +
        '<button type="button" class="btn-flat btn-small is-danger" data-act="delete">Delete</button></td></tr>';
    }).join('');
    body.querySelectorAll('tr[data-i]').forEach(function (tr) {
      var h = cache.hooks[Number(tr.getAttribute('data-i'))];
      tr.querySelectorAll('button').forEach(function (b) {
        b.addEventListener('click', function () {
          var act = b.getAttribute('data-act');
          if (act === 'edit') openHookEditor(h);
          else if (act === 'test') testHookRow(h);
          else deleteHook(h);
        });
      });
    });
  }

  var hk = { record: null };

  function syncHookAuth() {
    var auth = $('nh-auth').value;
    var conf = (hk.record && hk.record.configuration) || {};
    $('nh-username-wrap').classList.toggle('hide', auth !== 'basic');
    $('nh-secret-wrap').classList.toggle('hide', auth === 'none');
    var name = auth === 'bearer' ? 'Bearer token' : 'Password';
    var stored = auth === 'bearer' ? conf.has_token : conf.has_password;
    $('nh-secret-label').textContent = stored && (conf.auth_type === auth) ? name + ' (leave blank to keep)' : name;
  }

  function openHookEditor(rec) {
    buildHookManager();
    hk.record = rec || null;
    var conf = (rec && rec.configuration) || {};
    $('notify-hook-title').textContent = rec ? 'Edit notification webhook' : 'Add notification webhook';
    $('nh-name').value = rec ? rec.name || '' : '';
    $('nh-url').value = conf.url || '';
    $('nh-auth').value = conf.auth_type || 'none';
    $('nh-username').value = conf.username || '';
    $('nh-secret').value = '';
    $('nh-sign').checked = conf.sign === true;
    var box = $('nh-headers');
    box.innerHTML = '';
    (conf.header_names || []).forEach(function (n) { addPair(box, n, ''); });
    if (!box.children.length) addPair(box);
    hideSigningSecret();
    $('nh-error').classList.add('hide');
    $('nh-result').textContent = '';
    syncHookAuth();
    $('notify-hook-editor').classList.remove('hide');
  }

  function hookBody() {
    var auth = $('nh-auth').value;
    var rows = pairsOf($('nh-headers'));
    var headers = {};
    var typed = false;
    rows.forEach(function (r) { if (r.value !== '') { headers[r.key] = r.value; typed = true; } });
    var conf = { url: $('nh-url').value.trim(), auth_type: auth, header_names: rows.map(function (r) { return r.key; }), headers: headers, sign: $('nh-sign').checked };
    var secret = $('nh-secret').value;
    if (auth === 'basic') { conf.username = $('nh-username').value.trim(); if (secret) { conf.password = secret; typed = true; } }
    if (auth === 'bearer' && secret) { conf.token = secret; typed = true; }
    return { body: { name: $('nh-name').value.trim(), configuration: conf }, typed: typed };
  }

  function hookError(msg) {
    var el = $('nh-error');
    el.textContent = msg || '';
    el.classList.toggle('hide', !msg);
  }

  function saveHook() {
    var b = hookBody();
    if (!b.body.name) { hookError('Enter a name.'); return Promise.resolve(); }
    hookError('');
    var id = hk.record && hk.record.id;
    var req = id ? core.api('PUT', '/api/v1/notification-webhooks/' + encodeURIComponent(id), b.body) : core.api('POST', '/api/v1/notification-webhooks', b.body);
    return req.then(function (ans) {
      blankSecrets(b.body.configuration);
      core.toast('Notification webhook saved');
      var secret = ans && ans.signing_secret;
      if (ans && ans.id) hk.record = Object.assign({}, ans, { signing_secret: undefined });
      return loadNotifyHooks().then(function () {
        if (secret) {
          var el = $('nh-signing-secret');
          el.textContent = 'Signing secret (copy now): ' + secret;
          el.classList.remove('hide');
        } else {
          $('notify-hook-editor').classList.add('hide');
        }
      });
    }, function (e) {
      blankSecrets(b.body.configuration);
      hookError((e && e.message) || 'Could not save.');
    });
  }

  function hookResult(ok, text) {
    var r = $('nh-result');
    r.textContent = text;
    r.classList.toggle('is-ok', ok);
    r.classList.toggle('is-error', !ok);
    r.style.color = ok ? '#2e7d32' : '#c62828';
  }

  function testHookEditor() {
    var b = hookBody();
    var id = hk.record && hk.record.id;
    var req = id && !b.typed ? core.api('POST', '/api/v1/notification-webhooks/' + encodeURIComponent(id) + '/test', {})
      : core.api('POST', '/api/v1/notification-webhooks/test', b.body);
    return req.then(function (ans) {
      blankSecrets(b.body.configuration);
      hookResult(true, (ans && ans.message) || 'Sent a Quarvel test notification.');
    }, function (e) {
      blankSecrets(b.body.configuration);
      hookResult(false, (e && e.message) || 'The test request failed.');
    });
  }

  function testHookRow(h) {
    return core.api('POST', '/api/v1/notification-webhooks/' + encodeURIComponent(h.id) + '/test', {}).then(function (ans) {
      core.toast((ans && ans.message) || 'Sent a Quarvel test notification.');
    }, function (e) { core.toast((e && e.message) || 'The test request failed.'); });
  }

  function deleteHook(h) {
    if (!root.confirm('Delete notification webhook "' + h.name + '"?')) return Promise.resolve();
    return core.api('DELETE', '/api/v1/notification-webhooks/' + encodeURIComponent(h.id)).then(function () {
      return loadNotifyHooks().then(function () { core.toast('Notification webhook deleted'); });
    }, function (e) { core.toast((e && e.message) || 'Could not delete.'); });
  }

  // The notification settings of the designer's "Save as Job" dialog:
  // elements with ids <prefix>-email-*, <prefix>-webhook-*.
  function collectDesignerNotifications(prefix) {
    prefix = prefix || 'designer-notify';
    var get = function (k) { return $(prefix + '-' + k); };
    var part = function (which) {
      var on = !!(get(which + '-enabled') && get(which + '-enabled').checked);
      var out = { enabled: on, on_failure: !!(get(which + '-failure') && get(which + '-failure').checked), on_success: !!(get(which + '-success') && get(which + '-success').checked) };
      if (which === 'email') out.address = get('email-address') ? get('email-address').value.trim() : '';
      else out.webhook_id = get('webhook-id') ? get('webhook-id').value : '';
      return out;
    };
    return { email: part('email'), webhook: part('webhook') };
  }

  // Turning a notice on with neither outcome ticked ticks "Failure".
  function syncDesignerNotifyFields(prefix) {
    prefix = prefix || 'designer-notify';
    ['email', 'webhook'].forEach(function (w) {
      var on = $(prefix + '-' + w + '-enabled');
      var fail = $(prefix + '-' + w + '-failure');
      var ok = $(prefix + '-' + w + '-success');
      if (on && on.checked && fail && ok && !fail.checked && !ok.checked) fail.checked = true;
    });
  }

  function attach() {
    var A = root.MireloApp;
    if (!A) return;
    var api = {
      loadSources: loadSources,
      loadDestinations: loadDestinations,
      getSources: function () { return cache.sources.slice(); },
      getDestinations: function () { return cache.destinations.slice(); },
      fillSavedDestinationSelect: fillSavedDestinationSelect,
      savedDestinationId: savedDestinationId,
      openSourceEditor: function (rec, opts) { openEditor('sources', rec || null, opts); },
      openDestinationEditor: function (rec, opts) { openEditor('destinations', rec || null, opts); },
      loadNotifyHooks: loadNotifyHooks,
      fillNotifyHookSelect: fillNotifyHookSelect,
      openNotifyHookManager: openNotifyHookManager,
      collectDesignerNotifications: collectDesignerNotifications,
      syncDesignerNotifyFields: syncDesignerNotifyFields,
      sourceKindLabel: function (k) { return labelOf(SOURCE_LABELS, k); },
      destinationKindLabel: function (k) { return labelOf(DEST_LABELS, k); }
    };
    Object.keys(api).forEach(function (k) { A[k] = api[k]; });
    buildPage('sources');
    buildPage('destinations');
    handleDriveReturn();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})(window);
