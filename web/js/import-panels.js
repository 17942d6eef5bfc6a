// Import panels: one per remote source kind. A panel takes a saved source
// or typed connection settings, lets the server discover what is there,
// lets the user pick one entry and asks the server to import it; the
// answer is the inspected job, which the Create flow renders.
//
// The canvas mounts the panel of its selected source node through
// MireloApp.showSourcePanel(key), which returns the panel element.
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;
  var emit = core.emit;
  function app() { return root.MireloApp || {}; }
  function caps() { return typeof app().capabilities === 'function' ? app().capabilities() : {}; }

  var ALIASES = { fs: 'featureserver', pg: 'postgis', mssql: 'sqlserver', gs: 'geoserver', gn: 'geonode', ogc: 'ogcfeatures' };
  var TITLES = {
    url: 'URL', http: 'HTTP/API', featureserver: 'ArcGIS FeatureServer', s3: 'S3', azureblob: 'Azure Blob Storage',
    gdrive: 'Google Drive', hub: 'Hub', postgis: 'PostGIS', sqlserver: 'SQL Server', mysql: 'MySQL / MariaDB',
    oracle: 'Oracle Spatial', bigquery: 'Google BigQuery', snowflake: 'Snowflake', duckdb: 'DuckDB', geoserver: 'GeoServer',
    geonode: 'GeoNode', ogcfeatures: 'OGC Features', stac: 'STAC', ckan: 'CKAN'
  };
  // Keys whose typed values are blanked in the console's copy of a request
  // body once it is answered.
  var SECRET_KEYS = ['password', 'token', 'api_key', 'secret_key', 'access_key', 'sas_token', 'account_key', 'private_key', 'passphrase'];

  var AUTH_REST = [['none', 'None'], ['basic', 'Basic authentication'], ['bearer', 'Bearer token'], ['api_key', 'API key']];
  function restAuthFields() {
    return [['auth_type', 'Authentication', 'none', AUTH_REST], ['username', 'Username', '', null, { auth: 'basic' }],
      ['password', 'Password', '', 'secret', { auth: 'basic' }], ['token', 'Bearer token', '', 'secret', { auth: 'bearer' }],
      ['api_key_name', 'API key name', 'X-API-Key', null, { auth: 'api_key' }],
      ['api_key_in', 'Send API key in', 'header', [['header', 'Header'], ['query', 'Query parameter']], { auth: 'api_key' }],
      ['api_key', 'API key', '', 'secret', { auth: 'api_key' }]];
  }
  function dbFields(port, extra) {
    return [['host', 'Host', ''], ['port', 'Port', String(port)]].concat(extra || [['database', 'Database', '']])
      .concat([['username', 'Username', ''], ['password', 'Password', '', 'secret']]);
  }

  // Manual connection fields: [key, label, default, type or choices, options].
  // A type of 'secret' is a password input; 'checkbox' a switch; 'number' is
  // sent as a number.
  var FIELDS = {
    url: [['url', 'Dataset URL', '', null, { placeholder: 'https://example.com/data/parcels.geojson' }]],
    http: [['method', 'Method', 'GET', [['GET', 'GET'], ['POST', 'POST']]], ['url', 'URL', '', null, { placeholder: 'https://api.example.com/features' }],
      ['auth_type', 'Authentication', 'none', [['none', 'None'], ['bearer', 'Bearer Token'], ['api_key', 'API Key'], ['basic', 'Basic Authentication']]],
      ['token', 'Token', '', 'secret', { auth: 'bearer' }], ['api_key_name', 'API key name', 'X-API-Key', null, { auth: 'api_key' }],
      ['api_key', 'API key value', '', 'secret', { auth: 'api_key' }],
      ['api_key_in', 'Send in', 'header', [['header', 'Header'], ['query', 'Query parameter']], { auth: 'api_key' }],
      ['username', 'Username', '', null, { auth: 'basic' }], ['password', 'Password', '', 'secret', { auth: 'basic' }],
      ['body_type', 'Body type', 'json', [['json', 'JSON'], ['form', 'Form']], { post: true }],
      ['json_body', 'Request body', '', 'textarea', { post: true, body: 'json' }]],
    featureserver: [['url', 'FeatureServer URL', '', null, { placeholder: 'https://services.arcgis.com/…/FeatureServer' }]],
    s3: [['bucket', 'Bucket', ''], ['endpoint', 'Endpoint', ''], ['region', 'Region', 'us-east-1'], ['access_key', 'Access key', '', 'secret'],
      ['secret_key', 'Secret key', '', 'secret'], ['path_style', 'Path-style addressing', true, 'checkbox']],
    azureblob: [['account', 'Storage account', ''], ['auth_type', 'Authentication', 'sas', [['sas', 'SAS token'], ['account_key', 'Account key']]],
      ['sas_token', 'SAS token', '', 'secret', { azure: 'sas' }], ['account_key', 'Account key', '', 'secret', { azure: 'account_key' }]],
    gdrive: [],
    hub: [],
    postgis: dbFields(5432).concat([['ssl_mode', 'SSL mode', 'prefer', ['prefer', 'disable', 'allow', 'require', 'verify-ca', 'verify-full']]]),
    sqlserver: dbFields(1433).concat([['encrypt_mode', 'Encryption', 'required', ['required', 'optional', 'disabled']],
      ['trust_server_certificate', 'Trust server certificate', false, 'checkbox']]),
    mysql: dbFields(3306),
    oracle: dbFields(1521, [['service_name', 'Service name', '']]),
    bigquery: [['project', 'Project', ''], ['key_file', 'Service-account JSON key', '', 'file']],
    snowflake: [['account', 'Account identifier', ''], ['username', 'Username', ''], ['warehouse', 'Warehouse', ''], ['role', 'Role', ''],
      ['auth_method', 'Authentication', 'password', [['password', 'Password'], ['private_key', 'Key pair']]],
      ['password', 'Password', '', 'secret', { sf: 'password' }], ['private_key', 'Private key', '', 'textarea-secret', { sf: 'private_key' }],
      ['private_key_file', 'Private-key file', '', 'file', { sf: 'private_key' }],
      ['passphrase', 'Private-key passphrase', '', 'secret', { sf: 'private_key' }]],
    duckdb: [['file', 'DuckDB database file', '', 'file']],
    geoserver: [['url', 'GeoServer URL', '', null, { placeholder: 'https://maps.example.com/geoserver' }], ['username', 'Username', ''],
      ['password', 'Password', '', 'secret']],
    geonode: [['url', 'GeoNode URL', '', null, { placeholder: 'https://geonode.example.com' }],
      ['auth_type', 'Authentication', 'password', [['password', 'Username and password'], ['token', 'API token']]],
      ['username', 'Username', '', null, { gn: 'password' }], ['password', 'Password', '', 'secret', { gn: 'password' }],
      ['token', 'API token', '', 'secret', { gn: 'token' }]],
    ogcfeatures: [['url', 'Service URL', '', null, { placeholder: 'https://demo.example.com/ogcapi' }],
      ['protocol', 'Protocol', 'auto', [['auto', 'Detect automatically'], ['oapif', 'OGC API Features'], ['wfs', 'WFS']]]].concat(restAuthFields()),
    stac: [['url', 'STAC API URL', '', null, { placeholder: 'https://stac.example.com' }]].concat(restAuthFields()),
    ckan: [['url', 'CKAN portal URL', '', null, { placeholder: 'https://data.example.org' }],
      ['auth_type', 'Authentication', 'none', [['none', 'None'], ['api_token', 'API token']]], ['token', 'API token', '', 'secret', { ckan: 'api_token' }]]
  };

  // Discover and import calls, the required manual field and its message,
  // and the busy texts.
  var SPEC = {
    url: { importPath: '/api/v1/import/url', required: 'url', missing: 'Enter a dataset URL.', busy: 'Downloading and inspecting dataset…' },
    http: { importPath: '/api/v1/import/http', required: 'url', missing: 'Enter a URL.', busy: 'Downloading and inspecting dataset…' },
    featureserver: { discover: '/api/v1/import/featureserver/discover', importPath: '/api/v1/import/featureserver', required: 'url',
      missing: 'Enter a FeatureServer URL.', select: 'Select a layer to import.', connecting: 'Connecting to FeatureServer…', busy: 'Importing FeatureServer layer…' },
    s3: { importPath: '/api/v1/import/s3', busy: 'Downloading from S3 and inspecting dataset…' },
    azureblob: { importPath: '/api/v1/import/azureblob', connect: true, required: 'account', missing: 'A storage account name is required.', select: 'Select a blob.',
      connecting: 'Connecting to Azure Blob Storage…', busy: 'Downloading from Azure Blob Storage and inspecting dataset…' },
    gdrive: { importPath: '/api/v1/import/gdrive', savedOnly: 'Connect Google Drive first.', select: 'Choose a Google Drive file.', busy: 'Downloading from Google Drive and inspecting dataset…' },
    hub: { importPath: '/api/v1/import/hub', savedOnly: 'Choose a saved Hub source.', select: 'Choose a Hub dataset.', busy: 'Downloading from Hub and inspecting dataset…' },
    postgis: { db: true, levels: ['schema'], prefer: 'public', required: 'host', missing: 'Enter a PostGIS host.', select: 'Select a PostGIS table to import.',
      connecting: 'Connecting to PostGIS…', listing: 'Listing PostGIS tables…', busy: 'Importing PostGIS table…' },
    sqlserver: { db: true, levels: ['schema'], prefer: 'dbo', required: 'host', missing: 'Enter a SQL Server host.', select: 'Select a SQL Server table to import.',
      connecting: 'Connecting to SQL Server…', listing: 'Listing SQL Server tables…', busy: 'Importing SQL Server table…' },
    mysql: { db: true, levels: [], required: 'host', missing: 'Enter a MySQL host.', select: 'Select a MySQL table to import.',
      connecting: 'Connecting to MySQL…', busy: 'Importing MySQL table…' },
    oracle: { db: true, levels: ['schema'], required: 'host', missing: 'Enter an Oracle host.', select: 'Select an Oracle table to import.',
      connecting: 'Connecting to Oracle Spatial…', listing: 'Listing Oracle tables…', busy: 'Importing Oracle table…' },
    bigquery: { db: true, levels: ['dataset'], select: 'Select a BigQuery table to import.',
      connecting: 'Connecting to Google BigQuery…', listing: 'Listing BigQuery tables…', busy: 'Importing BigQuery table…' },
    snowflake: { db: true, levels: ['database', 'schema'], required: 'account', missing: 'Enter a Snowflake account identifier.', select: 'Select a Snowflake table to import.',
      connecting: 'Connecting to Snowflake…', listing: 'Listing Snowflake tables…', busy: 'Importing Snowflake table…' },
    duckdb: { db: true, levels: [], select: 'Select a DuckDB table to import.', connecting: 'Reading DuckDB tables…', busy: 'Importing DuckDB table…' },
    geoserver: { discover: '/api/v1/import/geoserver/discover', importPath: '/api/v1/import/geoserver', required: 'url', missing: 'Enter a GeoServer URL.',
      select: 'Select a GeoServer layer to import.', connecting: 'Connecting to GeoServer…', busy: 'Importing GeoServer layer…' },
    geonode: { discover: '/api/v1/import/geonode/discover', importPath: '/api/v1/import/geonode', required: 'url', missing: 'Enter a GeoNode URL.',
      select: 'Select a GeoNode resource to import.', connecting: 'Connecting to GeoNode…', busy: 'Importing GeoNode dataset…' },
    ogcfeatures: { discover: '/api/v1/import/ogcfeatures/discover', importPath: '/api/v1/import/ogcfeatures', required: 'url',
      missing: 'Enter an OGC Features service URL.', select: 'Select a collection to import.', connecting: 'Connecting to the OGC service…', busy: 'Importing OGC collection…' },
    stac: { discover: '/api/v1/import/stac/discover', importPath: '/api/v1/import/stac', required: 'url', missing: 'Enter a STAC API URL.',
      select: 'Select an asset to import.', connecting: 'Connecting to the STAC API…', busy: 'Importing STAC asset…' },
    ckan: { discover: '/api/v1/import/ckan/discover', importPath: '/api/v1/import/ckan', required: 'url', missing: 'Enter a CKAN portal URL.',
      select: 'Select a resource to import.', connecting: 'Connecting to the CKAN portal…', busy: 'Importing CKAN resource…' }
  };
  var LEVEL_LABELS = { schema: ['Schema', 'Choose schema', 'schemas'], dataset: ['Dataset', 'Choose dataset', 'datasets'], database: ['Database', 'Choose database', 'databases'] };
  var ORACLE_HINT = 'Connect to Oracle Spatial, then choose a schema and table.';
  var ORACLE_EMPTY = 'No accessible tables were found for this Oracle account.';

  var st = {};
  function resetState() {
    st = {
      kind: '', keyText: '', privateKeyText: '', duckFile: null,
      tables: [], table: null, levelLists: {},
      fsLayers: [], fsLayer: null, fsSavedLayer: null,
      gsLayers: [], gsLayer: null, gnResources: [], gnResource: null,
      ogcCollections: [], ogcSelected: '',
      stacCollections: [], stacNext: '', stacCollection: '', stacItems: [], stacItemsNext: '', stacItem: null, stacAsset: null,
      ckanResults: [], ckanCount: 0, ckanStart: 0, ckanQuery: '', ckanPackage: '', ckanResources: [], ckanResource: null,
      azContainers: [], azForbidden: false, azPrefix: '', azNext: '', azBlobs: [], azBlob: null,
      drivePath: [{ id: 'root', name: 'My Drive' }], driveItems: [], driveNext: '', driveFile: null,
      hubDataset: ''
    };
  }
  resetState();

  function kindOf(key) { key = String(key || '').toLowerCase(); return ALIASES[key] || key; }
  function fid(kind, key) { return 'imp-' + kind + '-' + key; }
  function field(kind, key) { return $(fid(kind, key)); }
  function val(kind, key) { var el = field(kind, key); return el ? String(el.value || '').trim() : ''; }
  function savedId(kind) { var el = field(kind, 'saved'); return el ? String(el.value || '') : ''; }
  function savedRecord(kind) {
    var id = savedId(kind);
    return id ? sourcesOf(kind).filter(function (s) { return String(s.id) === id; })[0] || null : null;
  }
  function sourcesOf(kind) {
    var all = typeof app().getSources === 'function' ? app().getSources() : [];
    return (all || []).filter(function (s) { return s.type === kind; });
  }

  function fieldHTML(kind, f) {
    var id = fid(kind, f[0]);
    var opts = f[4] || {};
    var dep = Object.keys(opts).filter(function (k) { return k !== 'placeholder'; }).map(function (k) {
      return ' data-dep-' + k + '="' + esc(opts[k]) + '"';
    }).join('');
    var wrap = function (inner) { return '<div class="import-field"' + dep + '>' + inner + '</div>'; };
    var label = '<label for="' + id + '">' + esc(f[1]) + '</label>';
    if (Array.isArray(f[3])) {
      return wrap(label + '<select id="' + id + '" class="browser-default" data-key="' + f[0] + '">' + f[3].map(function (c) {
        var v = Array.isArray(c) ? c[0] : c;
        var t = Array.isArray(c) ? c[1] : c;
        return '<option value="' + esc(v) + '"' + (v === f[2] ? ' selected' : '') + '>' + esc(t) + '</option>';
      }).join('') + '</select>');
    }
    if (f[3] === 'checkbox') {
      return wrap('<label class="import-check"><input type="checkbox" id="' + id + '" data-key="' + f[0] + '"' + (f[2] ? ' checked' : '') + '><span>' + esc(f[1]) + '</span></label>');
    }
    if (f[3] === 'file') return wrap(label + '<input type="file" id="' + id + '" class="browser-default">');
    if (f[3] === 'textarea' || f[3] === 'textarea-secret') {
      return wrap(label + '<textarea id="' + id + '" class="browser-default" data-key="' + f[0] + '"' + (f[3] === 'textarea-secret' ? ' autocomplete="off" spellcheck="false"' : '') + '></textarea>');
    }
    var secret = f[3] === 'secret';
    return wrap(label + '<input id="' + id + '" class="browser-default" data-key="' + f[0] + '" type="' + (secret ? 'password' : 'text') + '"' +
      (secret ? ' autocomplete="new-password"' : '') + ' value="' + esc(f[2]) + '"' +
      (opts.placeholder ? ' placeholder="' + esc(opts.placeholder) + '"' : '') + '>');
  }

  function extrasHTML(kind) {
    var sp = SPEC[kind];
    var h = '';
    if (sp.db) {
      sp.levels.forEach(function (lv) {
        var L = LEVEL_LABELS[lv];
        h += '<div class="import-field hide" id="' + fid(kind, 'level-' + lv + '-wrap') + '"><label for="' + fid(kind, 'level-' + lv) + '">' + L[0] +
          '</label><select id="' + fid(kind, 'level-' + lv) + '" class="browser-default"></select></div>';
      });
    }
    if (kind === 's3') h += '<div class="import-field"><label for="' + fid(kind, 'key') + '">Object key</label><input id="' + fid(kind, 'key') + '" class="browser-default" placeholder="data/parcels.geojson"></div>';
    if (kind === 'http') h += '<div class="import-field" data-dep-post="true" data-dep-body="form" id="' + fid(kind, 'form-wrap') + '"><span class="import-sub">Form fields</span><div id="' + fid(kind, 'form') + '"></div><button type="button" class="btn-flat btn-small" id="' + fid(kind, 'form-add') + '">Add field</button></div>';
    if (kind === 'azureblob') {
      h += '<div class="import-field hide" id="' + fid(kind, 'container-select-wrap') + '"><label for="' + fid(kind, 'container-select') + '">Container</label><select id="' + fid(kind, 'container-select') + '" class="browser-default"></select></div>' +
        '<div class="import-field" id="' + fid(kind, 'container-wrap') + '"><label for="' + fid(kind, 'container') + '">Container</label><input id="' + fid(kind, 'container') + '" class="browser-default"></div>' +
        '<div class="import-field"><label for="' + fid(kind, 'prefix') + '">Prefix filter</label><input id="' + fid(kind, 'prefix') + '" class="browser-default" placeholder="gis/"></div>' +
        '<nav class="import-breadcrumb" id="' + fid(kind, 'crumbs') + '"></nav>';
    }
    if (kind === 'gdrive') {
      h += '<button type="button" class="btn-flat" id="' + fid(kind, 'connect-drive') + '">Connect Google Drive</button>' +
        '<p class="create-hint hide" id="' + fid(kind, 'drive-off') + '">Google Drive is not configured on this installation.</p>' +
        '<nav class="import-breadcrumb" id="' + fid(kind, 'crumbs') + '"></nav><p class="create-hint" id="' + fid(kind, 'selected') + '">No file selected</p>';
    }
    if (kind === 'hub') {
      h += ['folder', 'dataset', 'version'].map(function (k) {
        return '<div class="import-field"><label for="' + fid(kind, k) + '">' + k.charAt(0).toUpperCase() + k.slice(1) + '</label><select id="' + fid(kind, k) + '" class="browser-default"></select></div>';
      }).join('');
    }
    if (kind === 'geoserver') h += '<div class="import-field hide" id="' + fid(kind, 'workspace-wrap') + '"><label for="' + fid(kind, 'workspace') + '">Workspace</label><select id="' + fid(kind, 'workspace') + '" class="browser-default"></select></div>';
    if (kind === 'ogcfeatures') {
      h += '<div class="import-field"><label for="' + fid(kind, 'feature_limit') + '">Feature limit (optional)</label><input id="' + fid(kind, 'feature_limit') + '" class="browser-default" type="number" min="1"></div>' +
        '<div class="import-field"><label for="' + fid(kind, 'bbox') + '">Bounding box (optional)</label><input id="' + fid(kind, 'bbox') + '" class="browser-default" placeholder="minx, miny, maxx, maxy"></div>' +
        '<p class="create-hint" id="' + fid(kind, 'detected') + '"></p>' +
        '<div class="import-field"><label for="' + fid(kind, 'filter') + '">Filter collections</label><input id="' + fid(kind, 'filter') + '" class="browser-default"></div>';
    }
    if (kind === 'stac') {
      h += '<p class="create-hint" id="' + fid(kind, 'about') + '"></p>' +
        '<div class="import-field"><label for="' + fid(kind, 'filter') + '">Filter collections</label><input id="' + fid(kind, 'filter') + '" class="browser-default"></div>';
    }
    if (kind === 'ckan') {
      h += '<p class="create-hint" id="' + fid(kind, 'about') + '"></p>' +
        '<div class="import-search hide" id="' + fid(kind, 'search-row') + '"><label for="' + fid(kind, 'q') + '">Search datasets</label><input id="' + fid(kind, 'q') + '" class="browser-default">' +
        '<button type="button" class="btn-flat btn-small" id="' + fid(kind, 'search') + '">Search</button>' +
        '<button type="button" class="btn-flat btn-small hide" id="' + fid(kind, 'clear') + '">Clear search</button></div>' +
        '<h5 class="import-heading" id="' + fid(kind, 'heading') + '"></h5>';
    }
    return h;
  }

  function listsHTML(kind) {
    var h = '<p class="create-hint import-hint" id="' + fid(kind, 'hint') + '">' + (kind === 'oracle' ? esc(ORACLE_HINT) : '') + '</p>' +
      '<div class="import-list" id="' + fid(kind, 'list') + '" role="radiogroup"></div>';
    if (kind === 'azureblob' || kind === 'gdrive') h += '<button type="button" class="btn-flat btn-small hide" id="' + fid(kind, 'more') + '">Load more</button>';
    if (kind === 'stac') {
      h += '<button type="button" class="btn-flat btn-small hide" id="' + fid(kind, 'more') + '">More collections</button>' +
        '<div class="import-items hide" id="' + fid(kind, 'items-form') + '">' +
        [['item', 'Item ID'], ['start', 'Start date', 'date'], ['end', 'End date', 'date'], ['item-bbox', 'Bounding box (optional)']].map(function (f) {
          return '<div class="import-field"><label for="' + fid(kind, f[0]) + '">' + f[1] + '</label><input id="' + fid(kind, f[0]) + '" class="browser-default" type="' + (f[2] || 'text') + '"' +
            (f[0] === 'item' ? ' placeholder="optional"' : '') + '></div>';
        }).join('') +
        '<button type="button" class="btn-flat btn-small" id="' + fid(kind, 'find') + '">Find items</button>' +
        '<p class="create-hint" id="' + fid(kind, 'items-hint') + '"></p><div class="import-list" id="' + fid(kind, 'items') + '"></div>' +
        '<button type="button" class="btn-flat btn-small hide" id="' + fid(kind, 'items-more') + '">More items</button>' +
        '<p class="create-hint" id="' + fid(kind, 'assets-hint') + '"></p><div class="import-list" id="' + fid(kind, 'assets') + '"></div></div>';
    }
    if (kind === 'ckan') {
      h += '<div class="import-pager hide" id="' + fid(kind, 'pager') + '"><button type="button" class="btn-flat btn-small" id="' + fid(kind, 'prev') + '">Previous</button>' +
        '<button type="button" class="btn-flat btn-small" id="' + fid(kind, 'next') + '">Next</button></div>' +
        '<p class="create-hint" id="' + fid(kind, 'package-summary') + '"></p><p class="create-hint" id="' + fid(kind, 'resources-hint') + '"></p>' +
        '<div class="import-list" id="' + fid(kind, 'resources') + '"></div>';
    }
    return h;
  }

  function panelHTML(kind) {
    var sp = SPEC[kind];
    var savedLabel = (kind === 'hub' || kind === 'gdrive') ? 'Connection' : 'Saved Source';
    var hasDiscover = !!(sp.discover || sp.db || sp.connect);
    return '<h4 class="import-title">Import from ' + esc(TITLES[kind]) + '</h4>' +
      '<div class="import-field"><label for="' + fid(kind, 'saved') + '">' + savedLabel + '</label><select id="' + fid(kind, 'saved') + '" class="browser-default"></select>' +
      '<button type="button" class="btn-flat btn-small import-manage" id="' + fid(kind, 'manage') + '">Manage Sources</button></div>' +
      '<p class="create-hint hide" id="' + fid(kind, 'summary') + '"></p>' +
      '<div class="import-manual" id="' + fid(kind, 'manual') + '">' + FIELDS[kind].map(function (f) { return fieldHTML(kind, f); }).join('') + '</div>' +
      (kind === 'bigquery' ? '<p class="create-hint hide" id="' + fid(kind, 'keep-key') + '">Leave the key file empty to keep the stored service account.</p>' : '') +
      extrasHTML(kind) +
      '<p class="app-error import-error hide" id="' + fid(kind, 'error') + '" role="alert"></p>' +
      '<div class="import-actions">' +
      (hasDiscover ? '<button type="button" class="btn import-connect" id="' + fid(kind, 'connect') + '">Connect</button>' : '') +
      (kind === 'http' ? '<button type="button" class="btn-flat import-test" id="' + fid(kind, 'test') + '">Test</button>' : '') +
      '</div>' + listsHTML(kind) +
      '<div class="import-actions">' +
      '<button type="button" class="btn import-run" id="' + fid(kind, 'import') + '">Import</button>' +
      (kind === 'url' ? '<button type="button" class="btn-flat hide" id="' + fid(kind, 'ai') + '">Import with AI</button>' : '') +
      '<button type="button" class="btn-flat import-cancel" id="' + fid(kind, 'cancel') + '">Cancel</button></div>';
  }

  var panels = {};
  function holder() {
    var h = $('import-panels');
    if (!h) {
      h = document.createElement('div');
      h.id = 'import-panels';
      h.className = 'hide';
      ($('page-create') || document.body).appendChild(h);
    }
    return h;
  }

  function build(kind) {
    if (panels[kind]) return panels[kind];
    var el = document.createElement('div');
    el.id = 'import-' + kind;
    el.className = 'import-panel hide';
    el.setAttribute('data-kind', kind);
    el.innerHTML = panelHTML(kind);
    holder().appendChild(el);
    panels[kind] = el;
    bindPanel(kind, el);
    return el;
  }

  // Refusals and failures are shown where they happen; a handler's promise
  // needs no one to wait for it.
  function quiet(v) { if (v && typeof v.catch === 'function') v.catch(function () { /* shown */ }); }
  function on(kind, key, ev, fn) { var el = field(kind, key); if (el) el.addEventListener(ev, function (e) { quiet(fn(e)); }); }
  function onEnter(el, fn) { if (el) el.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); quiet(fn()); } }); }

  function bindPanel(kind, el) {
    on(kind, 'saved', 'change', function () { savedChanged(kind); });
    on(kind, 'manage', 'click', function () { if (typeof app().navigate === 'function') app().navigate('sources'); });
    on(kind, 'cancel', 'click', hideAll);
    on(kind, 'connect', 'click', function () { return connect(kind); });
    on(kind, 'import', 'click', function () { return runImport(kind); });
    el.querySelectorAll('select[data-key]').forEach(function (s) { s.addEventListener('change', function () { syncFields(kind); }); });
    (SPEC[kind].levels || []).forEach(function (lv, i) {
      on(kind, 'level-' + lv, 'change', function () { chooseLevel(kind, i); });
    });
    if (kind === 'url') { onEnter(field(kind, 'url'), function () { return runImport(kind); }); on(kind, 'ai', 'click', aiImport); }
    if (kind === 'featureserver') onEnter(field(kind, 'url'), function () { return connect(kind); });
    if (kind === 's3') el.querySelectorAll('input').forEach(function (i) { onEnter(i, function () { return runImport(kind); }); });
    if (kind === 'http') {
      on(kind, 'form-add', 'click', function () { addFormRow(); });
      on(kind, 'test', 'click', testHTTP);
    }
    if (kind === 'bigquery') on(kind, 'key_file', 'change', function (e) { readFile(e.target, 'keyText', 'The service-account JSON key could not be read.'); });
    if (kind === 'snowflake') on(kind, 'private_key_file', 'change', function (e) { readFile(e.target, 'privateKeyText', 'The private-key file could not be read.'); });
    if (kind === 'duckdb') on(kind, 'file', 'change', function (e) { st.duckFile = (e.target.files || [])[0] || null; });
    if (kind === 'azureblob') {
      on(kind, 'container-select', 'change', function () { st.azPrefix = ''; return listBlobs(false); });
      onEnter(field(kind, 'container'), function () { st.azPrefix = ''; return listBlobs(false); });
      onEnter(field(kind, 'prefix'), function () { st.azPrefix = val(kind, 'prefix'); return listBlobs(false); });
      on(kind, 'more', 'click', function () { return listBlobs(true); });
    }
    if (kind === 'gdrive') {
      on(kind, 'connect-drive', 'click', connectDrive);
      on(kind, 'more', 'click', function () { listDrive(true); });
    }
    if (kind === 'hub') {
      on(kind, 'folder', 'change', function () { loadHubDatasets(); });
      on(kind, 'dataset', 'change', function () { loadHubVersions(); });
    }
    if (kind === 'geoserver') on(kind, 'workspace', 'change', function () { return discoverGeoServer(val(kind, 'workspace')); });
    if (kind === 'ogcfeatures') on(kind, 'filter', 'input', renderOGC);
    if (kind === 'stac') {
      on(kind, 'filter', 'input', renderStacCollections);
      on(kind, 'more', 'click', function () { return discoverStac(true); });
      on(kind, 'find', 'click', function () { return findItems(false); });
      on(kind, 'items-more', 'click', function () { return findItems(true); });
    }
    if (kind === 'ckan') {
      on(kind, 'url', 'input', function () { clearBelow('ckan'); });
      on(kind, 'search', 'click', function () { return searchCkan(val('ckan', 'q'), 0); });
      onEnter(field(kind, 'q'), function () { return searchCkan(val('ckan', 'q'), 0); });
      on(kind, 'clear', 'click', function () { field('ckan', 'q').value = ''; return searchCkan('', 0); });
      on(kind, 'prev', 'click', function () { return searchCkan(st.ckanQuery, Math.max(0, st.ckanStart - 20)); });
      on(kind, 'next', 'click', function () { return searchCkan(st.ckanQuery, st.ckanStart + 20); });
    }
  }

  // Fields that depend on a chooser (authentication kinds, method, body
  // type) follow it.
  function syncFields(kind) {
    var el = panels[kind];
    if (!el) return;
    var auth = val(kind, 'auth_type');
    var method = val(kind, 'method');
    var body = val(kind, 'body_type');
    el.querySelectorAll('.import-field').forEach(function (f) {
      var show = true;
      var d = f.dataset;
      if (d.depAuth && d.depAuth !== auth) show = false;
      if (d.depAzure && d.depAzure !== auth) show = false;
      if (d.depGn && d.depGn !== auth) show = false;
      if (d.depCkan && d.depCkan !== auth) show = false;
      if (d.depSf && d.depSf !== val(kind, 'auth_method')) show = false;
      if (d.depPost && method !== 'POST') show = false;
      if (d.depBody && d.depBody !== body) show = false;
      if (!f.id || f.id.indexOf('-level-') < 0) {
        if (f.id !== fid(kind, 'container-select-wrap') && f.id !== fid(kind, 'workspace-wrap')) f.classList.toggle('hide', !show);
      }
    });
  }

  function showPanelError(kind, e) {
    var line = field(kind, 'error');
    var msg = (e && e.message) || String(e || '');
    if (line) { line.textContent = msg; line.classList.toggle('hide', !msg); }
  }

  function fail(kind, e) {
    showPanelError(kind, e);
    if (typeof app().showError === 'function') app().showError(e);
    else core.toast((e && e.message) || 'The request failed.');
  }

  function refuse(kind, msg) {
    var e = { message: msg };
    fail(kind, e);
    return Promise.reject(e);
  }

  function clearError(kind) {
    showPanelError(kind, '');
    if (typeof app().hideError === 'function') app().hideError();
    emit('workspace:error', '');
  }

  // One call; typed secrets in the body are blanked once it is answered.
  function call(method, path, body, busy) {
    if (busy) emit('workspace:busy', busy);
    var blank = function () {
      if (body && typeof body === 'object' && !(root.FormData && body instanceof root.FormData)) {
        var wipe = function (o) {
          SECRET_KEYS.forEach(function (k) { if (typeof o[k] === 'string') o[k] = ''; });
          if (o.configuration && typeof o.configuration === 'object') wipe(o.configuration);
        };
        wipe(body);
      }
    };
    return core.api(method, path, body).then(function (ans) {
      blank();
      if (busy) emit('workspace:busy', '');
      return ans;
    }, function (e) {
      blank();
      if (busy) emit('workspace:busy', '');
      throw e;
    });
  }

  // The typed connection settings of a kind.
  function manualConfig(kind) {
    var out = {};
    FIELDS[kind].forEach(function (f) {
      var el = field(kind, f[0]);
      if (!el || f[3] === 'file') return;
      if (el.closest('.import-field.hide')) return;
      if (f[3] === 'checkbox') { out[f[0]] = el.checked; return; }
      var v = f[3] === 'secret' || f[3] === 'textarea-secret' || f[0] === 'json_body' ? el.value : el.value.trim();
      if (f[0] === 'port') { out.port = Number(v) || 0; return; }
      if ((f[3] === 'secret' || f[3] === 'textarea-secret') && v === '') return;
      out[f[0]] = v;
    });
    if (kind === 'http') {
      if (out.method === 'POST' && out.body_type === 'form') out.form = formRows();
    }
    if (kind === 'bigquery' && st.keyText) out.password = st.keyText;
    if (kind === 'snowflake' && out.auth_method === 'private_key' && !out.private_key && st.privateKeyText) out.private_key = st.privateKeyText;
    return out;
  }

  // The connection part of a request body: the saved source or the typed
  // settings.
  function connection(kind) {
    var id = savedId(kind);
    if (id) return { source_id: id };
    return manualConfig(kind);
  }

  function checkConnection(kind) {
    var sp = SPEC[kind];
    if (savedId(kind)) return '';
    if (sp.savedOnly) return sp.savedOnly;
    if (kind === 'bigquery') return (!val(kind, 'project') && !st.keyText) ? 'Enter a Google Cloud project and service-account JSON key.' : '';
    if (kind === 'duckdb') return st.duckFile ? '' : 'Choose a DuckDB database file.';
    if (sp.required && !val(kind, sp.required)) return sp.missing;
    if (kind === 'snowflake') {
      if (val(kind, 'auth_method') === 'private_key') { if (!field(kind, 'private_key').value.trim() && !st.privateKeyText) return 'Paste or upload a Snowflake private key.'; }
      else if (!field(kind, 'password').value) return 'Enter a Snowflake password.';
    }
    if (kind === 'azureblob') {
      var t = val(kind, 'auth_type');
      if (t === 'account_key' && !field(kind, 'account_key').value) return 'An account key is required.';
      if (t !== 'account_key' && !field(kind, 'sas_token').value) return 'A SAS token is required.';
    }
    return '';
  }

  function readFile(input, slot, message) {
    var f = (input.files || [])[0];
    st[slot] = '';
    if (!f) return;
    f.text().then(function (text) { st[slot] = text; }, function () {
      st[slot] = '';
      fail(st.kind, { message: message });
    });
  }

  // Saved-source choosers.
  function fillSaved(kind) {
    var sel = field(kind, 'saved');
    if (!sel) return;
    var keep = sel.value;
    var first = kind === 'hub' ? 'Choose Hub Source' : kind === 'gdrive' ? 'Choose Google Drive' : 'Enter manually';
    var list = sourcesOf(kind);
    sel.innerHTML = '<option value="">' + esc(first) + '</option>' + list.map(function (s) {
      return '<option value="' + esc(s.id) + '">' + esc(s.name) + '</option>';
    }).join('');
    sel.value = list.some(function (s) { return String(s.id) === keep; }) ? keep : '';
    applySaved(kind);
  }

  function fillAllSaved() { Object.keys(panels).forEach(fillSaved); }

  function hostOf(u) { try { return new URL(u).host; } catch (e) { return u; } }
  function joinDot(parts) { return parts.filter(function (p) { return p !== undefined && p !== null && String(p) !== ''; }).join(' · '); }

  function summary(rec) {
    var c = rec.configuration || {};
    var s;
    switch (rec.type) {
      case 'url': case 'hub': case 'geoserver': case 'geonode': s = c.url; break;
      case 'http': s = joinDot([String(c.method || 'GET').toUpperCase(), c.url ? hostOf(c.url) : '']); break;
      case 'featureserver': s = (c.url || '') + (c.layer_id !== undefined && c.layer_id !== null && c.layer_id !== '' ? ' · layer ' + c.layer_id : ''); break;
      case 's3': s = joinDot([c.bucket, c.endpoint]); break;
      case 'azureblob': s = joinDot([c.account, c.container, c.auth_type === 'account_key' ? 'Account key' : 'SAS']); break;
      case 'postgis': case 'sqlserver': case 'mysql': s = joinDot([c.database, c.host]); break;
      case 'oracle': s = joinDot([c.service_name, c.host]); break;
      case 'bigquery': s = joinDot([c.project, c.client_email]); break;
      case 'snowflake': s = joinDot([c.account, c.username, c.warehouse]); break;
      case 'ogcfeatures': s = joinDot([c.url, c.detected_protocol || c.collection]); break;
      case 'stac': s = joinDot([c.url, c.collection]); break;
      case 'ckan': s = joinDot([c.url, c.package]); break;
      default: s = '';
    }
    return s || rec.name;
  }

  function applySaved(kind) {
    var rec = savedRecord(kind);
    var manual = field(kind, 'manual');
    if (manual) manual.classList.toggle('hide', !!rec);
    var line = field(kind, 'summary');
    if (line) { line.textContent = rec ? summary(rec) : ''; line.classList.toggle('hide', !rec); }
    var c = (rec && rec.configuration) || {};
    if (kind === 'bigquery') field(kind, 'keep-key').classList.toggle('hide', !(rec && c.has_credentials));
    if (kind === 'azureblob' && rec && c.container && !val(kind, 'container')) field(kind, 'container').value = c.container;
    if (kind === 'featureserver') st.fsSavedLayer = rec && c.layer_id !== undefined && c.layer_id !== null && c.layer_id !== '' ? c.layer_id : null;
    if (kind === 'featureserver') {
      var direct = st.fsSavedLayer !== null;
      field(kind, 'connect').classList.toggle('hide', direct);
      field(kind, 'list').classList.toggle('hide', direct);
    }
    if (rec && kind === 'ogcfeatures' && c.collection && !st.ogcSelected) {
      st.ogcSelected = c.collection;
      st.ogcCollections = [{ id: c.collection, title: c.collection_title || c.collection }];
      renderOGC();
    }
    if (rec && kind === 'stac' && c.collection && !st.stacCollection) {
      st.stacCollections = [{ id: c.collection, title: c.collection_title || c.collection }];
      renderStacCollections();
      pickStacCollection(c.collection);
    }
    if (rec && kind === 'ckan' && c.package && !st.ckanPackage) {
      st.ckanResults = [{ id: c.package, title: c.package_title || c.package }];
      renderCkanResults();
      pickCkanPackage(c.package);
    }
  }

  function savedChanged(kind) {
    clearListing(kind);
    applySaved(kind);
    if (kind === 'gdrive') listDrive(false);
    if (kind === 'hub') loadHubFolders();
  }

  // Radio entries: items with name and detail; disabled ones cannot be
  // chosen. Returns nothing; onPick(index) runs on a choice.
  function renderEntries(listEl, group, items, pre, onPick) {
    listEl.innerHTML = items.map(function (it, i) {
      return '<label class="import-entry' + (it.disabled ? ' is-disabled' : '') + '"><input type="radio" name="' + group + '" value="' + i + '"' +
        (it.disabled ? ' disabled' : '') + (i === pre ? ' checked' : '') + '><span class="import-entry-name">' + esc(it.name) + '</span>' +
        (it.detail ? '<span class="import-entry-detail">' + esc(it.detail) + '</span>' : '') + '</label>';
    }).join('');
    listEl.querySelectorAll('input[type=radio]').forEach(function (r) {
      r.addEventListener('change', function () { if (r.checked) onPick(Number(r.value)); });
    });
  }

  function hint(kind, key, text) { var el = field(kind, key); if (el) el.textContent = text || ''; }

  function clearListing(kind) {
    var list = field(kind, 'list');
    if (list) list.innerHTML = '';
    hint(kind, 'hint', kind === 'oracle' ? ORACLE_HINT : '');
    st.tables = []; st.table = null;
    if (kind === 'featureserver') { st.fsLayers = []; st.fsLayer = null; }
    if (kind === 'geoserver') { st.gsLayers = []; st.gsLayer = null; }
    if (kind === 'geonode') { st.gnResources = []; st.gnResource = null; }
    if (kind === 'ogcfeatures') { st.ogcCollections = []; st.ogcSelected = ''; }
    if (kind === 'stac') clearStac(true);
    if (kind === 'ckan') clearBelow('ckan');
    if (kind === 'azureblob') { st.azBlob = null; st.azBlobs = []; st.azNext = ''; st.azPrefix = ''; }
    if (kind === 'gdrive') { st.drivePath = [{ id: 'root', name: 'My Drive' }]; st.driveItems = []; st.driveFile = null; st.driveNext = ''; }
  }

  // Connect: the kind's discover call.
  function connect(kind) {
    var stop = checkConnection(kind);
    if (stop) return refuse(kind, stop);
    clearError(kind);
    var p;
    if (SPEC[kind].db) p = discoverDB(kind, 0);
    else if (kind === 'featureserver') p = discoverFS();
    else if (kind === 'geoserver') p = discoverGeoServer('');
    else if (kind === 'geonode') p = discoverGeoNode();
    else if (kind === 'ogcfeatures') p = discoverOGC();
    else if (kind === 'stac') p = discoverStac(false);
    else if (kind === 'ckan') p = connectCkan();
    else if (kind === 'azureblob') p = listContainers();
    else p = Promise.resolve();
    return p.catch(function (e) { fail(kind, e); throw e; });
  }

  // Databases and warehouses.
  function dbBody(kind, upto) {
    var body = connection(kind);
    SPEC[kind].levels.slice(0, upto).forEach(function (lv) { body[lv] = val(kind, 'level-' + lv); });
    return body;
  }

  function dbCall(kind, path, body, busy) {
    if (kind !== 'duckdb') return call('POST', path, body, busy);
    var form = new FormData();
    form.append('file', st.duckFile, st.duckFile.name);
    if (body.table) form.append('table', body.table);
    return call('POST', path, form, busy);
  }

  function discoverDB(kind, depth) {
    var sp = SPEC[kind];
    var body = dbBody(kind, depth);
    var busy = depth === 0 ? sp.connecting : (depth === sp.levels.length ? sp.listing : 'Listing Snowflake schemas…');
    return dbCall(kind, '/api/v1/import/' + kind + '/discover', body, busy).then(function (ans) {
      ans = ans || {};
      if (depth < sp.levels.length) {
        var lv = sp.levels[depth];
        var L = LEVEL_LABELS[lv];
        var items = (ans[L[2]] || []).map(function (x) { return typeof x === 'string' ? x : (x.name || x.id || ''); });
        var sel = field(kind, 'level-' + lv);
        var prev = sel.value;
        sel.innerHTML = '<option value="">' + L[1] + '</option>' + items.map(function (n) { return '<option value="' + esc(n) + '">' + esc(n) + '</option>'; }).join('');
        field(kind, 'level-' + lv + '-wrap').classList.toggle('hide', items.length === 0);
        var pick = items.indexOf(prev) >= 0 ? prev : (sp.prefer && depth === 0 && items.indexOf(sp.prefer) >= 0 ? sp.prefer : (items.length === 1 ? items[0] : ''));
        sel.value = pick;
        if (kind === 'oracle') hint(kind, 'hint', items.length ? 'Choose a schema and table.' : ORACLE_EMPTY);
        if (pick) return discoverDB(kind, depth + 1);
        if (!items.length && Array.isArray(ans.tables)) renderTables(kind, ans.tables);
        return ans;
      }
      renderTables(kind, ans.tables || []);
      return ans;
    });
  }

  function chooseLevel(kind, index) {
    var sp = SPEC[kind];
    sp.levels.slice(index + 1).forEach(function (lv) {
      field(kind, 'level-' + lv).innerHTML = '';
      field(kind, 'level-' + lv + '-wrap').classList.add('hide');
    });
    field(kind, 'list').innerHTML = '';
    st.tables = []; st.table = null;
    if (!val(kind, 'level-' + sp.levels[index])) return Promise.resolve();
    return discoverDB(kind, index + 1).catch(function (e) { fail(kind, e); });
  }

  function geometryLabel(t) {
    if (t.geometry_type) return t.geometry_type;
    if (t.geography) return 'GEOGRAPHY';
    if (t.has_geometry) return 'Geometry';
    return 'No geometry';
  }

  function tableDetail(kind, t) {
    var qn = (t.schema ? t.schema + '.' : '') + t.name;
    switch (kind) {
      case 'postgis': case 'sqlserver': return joinDot([qn, geometryLabel(t)]);
      case 'oracle': return joinDot([String(t.kind || '').toUpperCase() === 'VIEW' ? 'View' : 'Table', qn, geometryLabel(t), t.crs ? 'SRID ' + t.crs : '']);
      case 'bigquery': return joinDot([t.type, t.geometry_type || t.geography || t.has_geometry ? 'GEOGRAPHY' : 'No geometry']);
      case 'snowflake': return joinDot([t.type, geometryLabel(t), t.crs]);
      default: return geometryLabel(t);
    }
  }

  function renderTables(kind, tables) {
    st.tables = tables;
    st.table = tables[0] || null;
    var list = field(kind, 'list');
    if (kind === 'duckdb' && !tables.length) { list.innerHTML = ''; hint(kind, 'hint', 'No tables were found in this DuckDB database.'); return; }
    if (kind === 'oracle') {
      var empty = !tables.length;
      hint(kind, 'hint', empty ? ORACLE_EMPTY : 'Choose a table or view');
      field(kind, 'import').classList.toggle('hide', empty);
      if (empty) { list.innerHTML = ''; return; }
    }
    renderEntries(list, fid(kind, 'table'), tables.map(function (t) { return { name: t.name, detail: tableDetail(kind, t) }; }), 0,
      function (i) { st.table = st.tables[i]; });
  }

  // FeatureServer.
  function discoverFS() {
    var sp = SPEC.featureserver;
    return call('POST', sp.discover, connection('featureserver'), sp.connecting).then(function (ans) {
      var layers = (ans && ans.layers) || [];
      st.fsLayers = layers;
      var items = layers.map(function (l) {
        var cnt = typeof l.feature_count === 'number' ? l.feature_count.toLocaleString() + ' features' : '';
        return { name: l.name || 'Layer ' + l.id, disabled: l.query_enabled === false,
          detail: joinDot([l.geometry_type, cnt, l.crs, l.query_enabled === false ? 'query not available' : '']) };
      });
      var pre = -1;
      var sel = ans && ans.selected_layer_id;
      if (sel !== undefined && sel !== null) pre = layers.findIndex(function (l) { return String(l.id) === String(sel); });
      if (pre < 0) pre = 0;
      if (!layers[pre] || layers[pre].query_enabled === false) pre = -1;
      st.fsLayer = pre >= 0 ? layers[pre] : null;
      renderEntries(field('featureserver', 'list'), 'imp-fs-layer', items, pre, function (i) { st.fsLayer = st.fsLayers[i]; });
      return ans;
    });
  }

  // GeoServer.
  function discoverGeoServer(workspace) {
    var sp = SPEC.geoserver;
    var body = connection('geoserver');
    if (workspace) body.workspace = workspace;
    return call('POST', sp.discover, body, workspace ? 'Listing GeoServer layers…' : sp.connecting).then(function (ans) {
      ans = ans || {};
      if (!workspace) {
        var ws = (ans.workspaces || []).map(function (w) { return typeof w === 'string' ? w : w.name; });
        field('geoserver', 'workspace').innerHTML = '<option value="">All workspaces</option>' + ws.map(function (w) { return '<option value="' + esc(w) + '">' + esc(w) + '</option>'; }).join('');
        field('geoserver', 'workspace-wrap').classList.remove('hide');
      }
      st.gsLayers = ans.layers || [];
      st.gsLayer = st.gsLayers[0] || null;
      renderEntries(field('geoserver', 'list'), 'imp-gs-layer', st.gsLayers.map(function (l) {
        return { name: l.title || l.name || l.qualified, detail: l.qualified || joinDot([]) || ((l.workspace || '') + ':' + (l.name || '')) };
      }), 0, function (i) { st.gsLayer = st.gsLayers[i]; });
      return ans;
    }).catch(function (e) { fail('geoserver', e); throw e; });
  }

  // GeoNode.
  function discoverGeoNode() {
    var sp = SPEC.geonode;
    return call('POST', sp.discover, connection('geonode'), sp.connecting).then(function (ans) {
      st.gnResources = (ans && ans.resources) || [];
      st.gnResource = st.gnResources[0] || null;
      renderEntries(field('geonode', 'list'), 'imp-gn-res', st.gnResources.map(function (r) {
        var t = r.resource_type || r.subtype;
        var a = r.alternate || r.name;
        return { name: r.title || r.name || 'Resource ' + r.id, detail: (t || a) ? joinDot([t, a]) : 'Vector layer' };
      }), 0, function (i) { st.gnResource = st.gnResources[i]; });
      return ans;
    });
  }

  // "minx, miny, maxx, maxy" as four finite numbers, else nothing.
  function parseBBox(text) {
    var parts = String(text || '').split(/[\s,]+/).filter(function (p) { return p !== ''; });
    if (parts.length !== 4) return null;
    var nums = parts.map(Number);
    return nums.every(function (n) { return isFinite(n); }) ? nums : null;
  }

  function ogcExtras(body) {
    var lim = val('ogcfeatures', 'feature_limit');
    if (lim && isFinite(Number(lim))) body.feature_limit = Number(lim);
    var bb = parseBBox(val('ogcfeatures', 'bbox'));
    if (bb) body.bbox = bb;
    return body;
  }

  // OGC API Features and WFS.
  function discoverOGC() {
    var sp = SPEC.ogcfeatures;
    return call('POST', sp.discover, ogcExtras(connection('ogcfeatures')), sp.connecting).then(function (ans) {
      ans = ans || {};
      var proto = ans.display_protocol || ans.protocol;
      hint('ogcfeatures', 'detected', proto ? 'Detected: ' + proto : '');
      st.ogcCollections = ans.collections || [];
      if (ans.selected_id) st.ogcSelected = ans.selected_id;
      renderOGC();
      return ans;
    });
  }

  function matches(c, q) {
    if (!q) return true;
    q = q.toLowerCase();
    return [c.title, c.id, c.description].some(function (v) { return String(v || '').toLowerCase().indexOf(q) >= 0; });
  }

  function renderOGC() {
    var q = val('ogcfeatures', 'filter');
    var shown = st.ogcCollections.filter(function (c) { return matches(c, q); });
    var pre = shown.findIndex(function (c) { return c.id === st.ogcSelected; });
    if (pre < 0 && shown.length) pre = 0;
    if (pre >= 0) st.ogcSelected = shown[pre].id;
    hint('ogcfeatures', 'hint', !st.ogcCollections.length ? 'No feature collections were found.' : (!shown.length ? 'No collections match the filter.' : 'Choose a collection'));
    renderEntries(field('ogcfeatures', 'list'), 'imp-ogc-col', shown.map(function (c) {
      return { name: c.title || c.id, detail: joinDot([c.id, c.geometry_type, c.crs, c.description]) };
    }), pre, function (i) { st.ogcSelected = shown[i].id; });
  }

  // STAC.
  function clearStac(all) {
    if (all) { st.stacCollections = []; st.stacNext = ''; st.stacCollection = ''; }
    st.stacItems = []; st.stacItemsNext = ''; st.stacItem = null; st.stacAsset = null;
    ['items', 'assets'].forEach(function (k) { var el = field('stac', k); if (el) el.innerHTML = ''; });
    ['items-hint', 'assets-hint'].forEach(function (k) { hint('stac', k, ''); });
    var more = field('stac', 'items-more');
    if (more) more.classList.add('hide');
  }

  function discoverStac(more) {
    var sp = SPEC.stac;
    var body = connection('stac');
    if (more) body.next = st.stacNext;
    return call('POST', sp.discover, body, more ? 'Loading collections…' : sp.connecting).then(function (ans) {
      ans = ans || {};
      hint('stac', 'about', joinDot([ans.title, ans.stac_version ? 'STAC ' + ans.stac_version : '', ans.supports_search ? 'Search' : '']));
      st.stacCollections = more ? st.stacCollections.concat(ans.collections || []) : (ans.collections || []);
      st.stacNext = ans.next || '';
      field('stac', 'more').classList.toggle('hide', !st.stacNext);
      var had = st.stacCollection;
      if (ans.selected_id) st.stacCollection = ans.selected_id;
      if (!st.stacCollection && st.stacCollections.length) st.stacCollection = st.stacCollections[0].id;
      renderStacCollections();
      if (st.stacCollection && st.stacCollection !== had) pickStacCollection(st.stacCollection);
      return ans;
    }).catch(function (e) { if (more) fail('stac', e); throw e; });
  }

  function renderStacCollections() {
    var q = val('stac', 'filter');
    var shown = st.stacCollections.filter(function (c) { return matches(c, q); });
    var pre = shown.findIndex(function (c) { return c.id === st.stacCollection; });
    hint('stac', 'hint', !st.stacCollections.length ? 'No collections were found.' : (!shown.length ? 'No collections match the filter.' : 'Choose a collection'));
    renderEntries(field('stac', 'list'), 'imp-stac-col', shown.map(function (c) {
      var times = [c.start_time, c.end_time].filter(Boolean).join(' – ');
      return { name: c.title || c.id, detail: joinDot([c.id, times, c.bbox ? 'bbox' : '']) };
    }), pre, function (i) { pickStacCollection(shown[i].id); });
  }

  function pickStacCollection(id) {
    st.stacCollection = id;
    clearStac(false);
    field('stac', 'items-form').classList.remove('hide');
  }

  // The item search's time range from the two date fields.
  function stacDatetime(start, end) {
    if (start && end) return start + 'T00:00:00Z/' + end + 'T23:59:59Z';
    if (start) return start + 'T00:00:00Z/' + start + 'T23:59:59Z';
    if (end) return '../' + end + 'T23:59:59Z';
    return '';
  }

  function findItems(more) {
    if (!st.stacCollection) return refuse('stac', 'Select a collection.');
    var body = connection('stac');
    body.collection = st.stacCollection;
    var item = val('stac', 'item');
    if (item) body.item = item;
    var dt = stacDatetime(val('stac', 'start'), val('stac', 'end'));
    if (dt) body.datetime = dt;
    var bb = parseBBox(val('stac', 'item-bbox'));
    if (bb) body.bbox = bb;
    body.limit = 20;
    if (more) body.next = st.stacItemsNext;
    return call('POST', '/api/v1/import/stac/items', body, 'Finding STAC items…').then(function (ans) {
      ans = ans || {};
      st.stacItems = more ? st.stacItems.concat(ans.items || []) : (ans.items || []);
      st.stacItemsNext = ans.next || '';
      field('stac', 'items-more').classList.toggle('hide', !st.stacItemsNext);
      var prevId = st.stacItem && st.stacItem.id;
      var pre = st.stacItems.findIndex(function (it) { return it.id === prevId; });
      if (pre < 0 && st.stacItems.length) pre = 0;
      hint('stac', 'items-hint', st.stacItems.length ? 'Choose an item' : 'No items were found.');
      renderEntries(field('stac', 'items'), 'imp-stac-item', st.stacItems.map(function (it) {
        return { name: it.title || it.id, detail: joinDot([it.id, it.datetime, it.collection, it.has_geometry || it.bbox ? 'spatial' : '']) };
      }), pre, function (i) { pickItem(st.stacItems[i]); });
      if (pre >= 0) pickItem(st.stacItems[pre]);
      else { field('stac', 'assets').innerHTML = ''; hint('stac', 'assets-hint', ''); }
      return ans;
    }).catch(function (e) { fail('stac', e); throw e; });
  }

  function pickItem(item) {
    st.stacItem = item;
    var assets = item.assets || [];
    var likely = assets.filter(function (a) { return a.likely_data; });
    var shown = likely.length ? likely : assets;
    var pre = likely.length === 1 ? 0 : (likely.length === 0 && assets.length ? 0 : -1);
    st.stacAsset = pre >= 0 ? shown[pre] : null;
    hint('stac', 'assets-hint', !assets.length ? 'This item has no downloadable assets.' : (likely.length ? 'Choose an asset to import' : 'No obvious data assets. Choose one to import.'));
    renderEntries(field('stac', 'assets'), 'imp-stac-asset', shown.map(function (a) {
      return { name: a.title || a.key, detail: joinDot([a.key, a.media_type, (a.roles || []).join(', '), a.filename]) };
    }), pre, function (i) { st.stacAsset = shown[i]; });
  }

  // CKAN.
  function clearBelow() {
    st.ckanResults = []; st.ckanCount = 0; st.ckanStart = 0; st.ckanQuery = ''; st.ckanPackage = ''; st.ckanResources = []; st.ckanResource = null;
    ['list', 'resources'].forEach(function (k) { var el = field('ckan', k); if (el) el.innerHTML = ''; });
    ['hint', 'about', 'heading', 'package-summary', 'resources-hint'].forEach(function (k) { hint('ckan', k, ''); });
    ['search-row', 'pager', 'clear'].forEach(function (k) { var el = field('ckan', k); if (el) el.classList.add('hide'); });
  }

  function connectCkan() {
    clearBelow();
    var sp = SPEC.ckan;
    return call('POST', sp.discover, connection('ckan'), sp.connecting).then(function (ans) {
      ans = ans || {};
      hint('ckan', 'about', 'Connected · ' + joinDot([ans.title, ans.ckan_version ? 'CKAN ' + ans.ckan_version : '']));
      field('ckan', 'search-row').classList.remove('hide');
      return searchCkan('', 0);
    });
  }

  function searchCkan(q, start) {
    var body = connection('ckan');
    body.q = q; body.start = start; body.limit = 20;
    return call('POST', '/api/v1/import/ckan/search', body, q ? 'Searching datasets…' : 'Loading datasets…').then(function (ans) {
      ans = ans || {};
      st.ckanQuery = q;
      st.ckanStart = typeof ans.start === 'number' ? ans.start : start;
      st.ckanResults = ans.results || [];
      st.ckanCount = Number(ans.count) || 0;
      hint('ckan', 'heading', st.ckanCount ? 'Datasets — ' + st.ckanCount.toLocaleString('en-US') : 'Datasets');
      hint('ckan', 'hint', st.ckanResults.length ? 'Choose a dataset' : (q ? 'No datasets matched “' + q + '”.' : 'No datasets found in this CKAN catalog.'));
      field('ckan', 'clear').classList.toggle('hide', !q);
      field('ckan', 'pager').classList.toggle('hide', st.ckanCount <= 20 && st.ckanStart === 0);
      field('ckan', 'prev').disabled = st.ckanStart <= 0;
      field('ckan', 'next').disabled = !(st.ckanStart + st.ckanResults.length < st.ckanCount);
      renderCkanResults();
      return ans;
    }).catch(function (e) { fail('ckan', e); throw e; });
  }

  function renderCkanResults() {
    renderEntries(field('ckan', 'list'), 'imp-ckan-pkg', st.ckanResults.map(function (r) {
      var title = r.title || r.name || r.id;
      var n = Number(r.resource_count);
      return { name: title, detail: joinDot([r.organization, r.name && r.name !== title ? r.name : '',
        isFinite(n) && r.resource_count !== undefined ? n + (n === 1 ? ' resource' : ' resources') : '',
        String(r.metadata_modified || '').slice(0, 10), r.notes]) };
    }), st.ckanResults.findIndex(function (r) { return r.id === st.ckanPackage || r.name === st.ckanPackage; }), function (i) {
      var r = st.ckanResults[i];
      pickCkanPackage(r.id || r.name).catch(function () {});
    });
  }

  function ckanSize(n) {
    n = Number(n) || 0;
    if (n <= 0) return '';
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function pickCkanPackage(id) {
    st.ckanPackage = id;
    st.ckanResource = null;
    var body = connection('ckan');
    body.package = id;
    return call('POST', '/api/v1/import/ckan/package', body, 'Loading resources…').then(function (ans) {
      ans = ans || {};
      var pkg = ans.package || ans;
      hint('ckan', 'package-summary', joinDot([pkg.title, pkg.organization, pkg.license || pkg.license_title, String(pkg.metadata_modified || '').slice(0, 10), pkg.notes]));
      var res = ans.resources || pkg.resources || [];
      var likely = res.filter(function (r) { return r.likely_data; });
      var other = res.filter(function (r) { return !r.likely_data; });
      st.ckanResources = likely.concat(other);
      var pre = st.ckanResources.length ? 0 : -1;
      st.ckanResource = pre >= 0 ? st.ckanResources[0] : null;
      hint('ckan', 'resources-hint', res.length ? 'Choose a resource to import' : 'This dataset has no resources.');
      renderEntries(field('ckan', 'resources'), 'imp-ckan-res', st.ckanResources.map(function (r) {
        return { name: (r.name || r.filename || r.id) + ' [' + (r.format || r.media_type || 'Unknown') + ']' + (r.likely_data ? '' : ' · Other resource'),
          detail: joinDot([String(r.last_modified || '').slice(0, 10), ckanSize(r.size), r.resource_type, r.description]) };
      }), pre, function (i) { st.ckanResource = st.ckanResources[i]; });
      return ans;
    }).catch(function (e) { fail('ckan', e); throw e; });
  }

  // Azure Blob Storage.
  function azContainer() {
    if (st.azForbidden) return val('azureblob', 'container');
    return val('azureblob', 'container-select') || val('azureblob', 'container');
  }

  function listContainers() {
    var body = connection('azureblob');
    if (savedId('azureblob') && val('azureblob', 'container')) body.container = val('azureblob', 'container');
    return call('POST', '/api/v1/import/azureblob/containers', body, SPEC.azureblob.connecting).then(function (ans) {
      ans = ans || {};
      st.azForbidden = !!ans.container_list_forbidden;
      var names = (ans.containers || []).map(function (c) { return c.name; });
      field('azureblob', 'container-select-wrap').classList.toggle('hide', st.azForbidden);
      field('azureblob', 'container-wrap').classList.toggle('hide', !st.azForbidden);
      if (st.azForbidden) {
        hint('azureblob', 'hint', 'This credential cannot list containers. Enter the container name, then browse blobs.');
        return ans;
      }
      var sel = field('azureblob', 'container-select');
      var prev = sel.value || val('azureblob', 'container');
      sel.innerHTML = '<option value="">Choose container</option>' + names.map(function (n) { return '<option value="' + esc(n) + '">' + esc(n) + '</option>'; }).join('');
      sel.value = names.indexOf(prev) >= 0 ? prev : (names.length === 1 ? names[0] : '');
      hint('azureblob', 'hint', '');
      if (names.length === 1) return listBlobs(false);
      return ans;
    });
  }

  function listBlobs(more) {
    var container = azContainer();
    if (!container) return refuse('azureblob', 'A container name is required.');
    var body = connection('azureblob');
    body.container = container;
    body.prefix = st.azPrefix;
    body.marker = more ? st.azNext : '';
    if (!more) { st.azBlobs = []; st.azBlob = null; }
    return call('POST', '/api/v1/import/azureblob/blobs', body, 'Listing blobs…').then(function (ans) {
      ans = ans || {};
      // A page holds the prefixes that fall within its range of names, so
      // later pages may bring prefixes of their own.
      var prefixes = (ans.prefixes || []).map(function (p) { return { prefix: p }; });
      st.azBlobs = st.azBlobs.concat(prefixes).concat((ans.blobs || []).filter(function (b) { return !b.prefix; }));
      st.azNext = ans.next || '';
      field('azureblob', 'more').classList.toggle('hide', !st.azNext);
      renderBlobs(container);
      return ans;
    }).catch(function (e) { fail('azureblob', e); throw e; });
  }

  function blobSize(n) {
    n = Number(n) || 0;
    var units = ['B', 'KB', 'MB', 'GB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return i === 0 ? n + ' B' : n.toFixed(1) + ' ' + units[i];
  }
  function shortTime(t) { return String(t || '').replace('T', ' ').replace(/Z$/, ''); }

  function renderBlobs(container) {
    var crumbs = field('azureblob', 'crumbs');
    var parts = st.azPrefix.split('/').filter(Boolean);
    var html = '<button type="button" class="btn-flat btn-small" data-prefix="">' + esc(container || 'container') + '</button>';
    parts.forEach(function (p, i) {
      html += ' / <button type="button" class="btn-flat btn-small" data-prefix="' + esc(parts.slice(0, i + 1).join('/') + '/') + '">' + esc(p) + '</button>';
    });
    crumbs.innerHTML = html;
    crumbs.querySelectorAll('button').forEach(function (b) {
      b.addEventListener('click', function () { st.azPrefix = b.getAttribute('data-prefix'); quiet(listBlobs(false)); });
    });
    var list = field('azureblob', 'list');
    list.innerHTML = st.azBlobs.map(function (b, i) {
      var rel = (b.prefix || b.name).slice(st.azPrefix.length);
      if (b.prefix) return '<button type="button" class="btn-flat btn-small import-prefix" data-i="' + i + '">' + esc(rel) + '</button>';
      return '<label class="import-entry"><input type="radio" name="imp-az-blob" value="' + i + '"' + (st.azBlob === b ? ' checked' : '') + '><span class="import-entry-name">' +
        esc(rel) + '</span><span class="import-entry-detail">' + esc(joinDot([blobSize(b.size), shortTime(b.last_modified)])) + '</span></label>';
    }).join('');
    list.querySelectorAll('.import-prefix').forEach(function (b) {
      b.addEventListener('click', function () { st.azPrefix = st.azBlobs[Number(b.getAttribute('data-i'))].prefix; quiet(listBlobs(false)); });
    });
    list.querySelectorAll('input[type=radio]').forEach(function (r) {
      r.addEventListener('change', function () { st.azBlob = st.azBlobs[Number(r.value)]; });
    });
  }

  // Google Drive.
  function connectDrive() {
    var ret = root.location.pathname + root.location.hash;
    return core.api('GET', '/api/v1/gdrive/oauth/start?return_to=' + encodeURIComponent(ret)).then(function (ans) {
      if (ans && ans.url) root.location.assign(ans.url);
    }).catch(function (e) { fail('gdrive', e); });
  }

  function listDrive(more) {
    var id = savedId('gdrive');
    var list = field('gdrive', 'list');
    if (!id) { list.innerHTML = ''; return Promise.resolve(); }
    var here = st.drivePath[st.drivePath.length - 1];
    var body = { source_id: id, parent_id: here.id, page_token: more ? st.driveNext : '' };
    return call('POST', '/api/v1/import/gdrive/list', body, more ? '' : 'Browsing Google Drive…').then(function (ans) {
      ans = ans || {};
      st.driveItems = (more ? st.driveItems : []).concat(ans.items || []);
      st.driveNext = ans.next_page_token || '';
      field('gdrive', 'more').classList.toggle('hide', !st.driveNext);
      renderDrive();
    }).catch(function (e) { fail('gdrive', e); });
  }

  function renderDrive() {
    var crumbs = field('gdrive', 'crumbs');
    crumbs.innerHTML = st.drivePath.map(function (p, i) {
      return '<button type="button" class="btn-flat btn-small" data-i="' + i + '">' + esc(p.name) + '</button>';
    }).join(' / ');
    crumbs.querySelectorAll('button').forEach(function (b) {
      b.addEventListener('click', function () { st.drivePath = st.drivePath.slice(0, Number(b.getAttribute('data-i')) + 1); listDrive(false); });
    });
    var list = field('gdrive', 'list');
    list.innerHTML = st.driveItems.map(function (it, i) {
      var what = it.folder ? 'Folder' : (it.unsupported ? 'Unsupported' : 'File');
      var off = !it.folder && it.unsupported;
      return '<button type="button" class="btn-flat import-drive-item" data-i="' + i + '"' + (off ? ' disabled title="' +
        esc(it.reason || 'Google Docs, Sheets, and Slides cannot be imported.') + '"' : '') + '>' +
        esc(joinDot([it.name || 'Untitled', what, it.folder ? '' : blobSize(it.size), shortTime(it.modified)])) + '</button>';
    }).join('');
    list.querySelectorAll('button').forEach(function (b) {
      b.addEventListener('click', function () {
        var it = st.driveItems[Number(b.getAttribute('data-i'))];
        if (it.folder) { st.drivePath.push({ id: it.id, name: it.name }); listDrive(false); return; }
        st.driveFile = { id: it.id, name: it.name, path: st.drivePath.slice(1).map(function (p) { return p.name; }).concat([it.name]).join('/') };
        hint('gdrive', 'selected', 'Selected: ' + st.driveFile.path);
      });
    });
    if (!st.driveFile) hint('gdrive', 'selected', 'No file selected');
  }

  // Hub.
  function hubPath(what) { return '/api/v1/sources/' + encodeURIComponent(savedId('hub')) + '/hub/' + what; }
  function hubFill(key, items, first) {
    var sel = field('hub', key);
    sel.innerHTML = (first ? '<option value="">' + esc(first) + '</option>' : '') + items.map(function (it) {
      return '<option value="' + esc(it[0]) + '">' + esc(it[1]) + '</option>';
    }).join('');
  }
  function hubError(key, e) { field('hub', key).innerHTML = '<option value="">' + esc((e && e.message) || 'Could not load.') + '</option>'; }

  // The folder tree flattened depth first, each folder labelled by its
  // path; a child without one reads its parent's label and its name.
  function hubFolderEntries(folders) {
    var out = [['0', 'Root']];
    (function walk(list, parent) {
      (list || []).forEach(function (f) {
        var label = f.path || (parent && f.name ? parent + ' / ' + f.name : '') || f.name || 'Folder ' + f.id;
        out.push([String(f.id), label]);
        walk(f.children, label);
      });
    })(folders, '');
    return out;
  }

  function loadHubFolders() {
    ['folder', 'dataset'].forEach(function (k) { field('hub', k).innerHTML = ''; });
    hubFill('version', [['latest', 'Latest']]);
    if (!savedId('hub')) return Promise.resolve();
    return core.api('GET', hubPath('folders') + '?tree=true').then(function (ans) {
      hubFill('folder', hubFolderEntries(ans && ans.folders));
      field('hub', 'folder').value = '0';
      return loadHubDatasets();
    }).catch(function (e) { hubError('folder', e); });
  }

  function loadHubDatasets() {
    hubFill('version', [['latest', 'Latest']]);
    var folder = val('hub', 'folder') || '0';
    return core.api('GET', hubPath('datasets') + '?folder=' + encodeURIComponent(folder)).then(function (ans) {
      hubFill('dataset', ((ans && ans.datasets) || []).map(function (d) {
        return [d.name, d.title && d.title !== d.name ? d.name + ' · ' + d.title : d.name];
      }), 'Choose a dataset');
    }).catch(function (e) { hubError('dataset', e); });
  }

  function loadHubVersions() {
    var ds = val('hub', 'dataset');
    hubFill('version', [['latest', 'Latest']]);
    if (!ds) return Promise.resolve();
    var q = '?dataset=' + encodeURIComponent(ds) + '&folder=' + encodeURIComponent(val('hub', 'folder') || '0');
    return core.api('GET', hubPath('versions') + q).then(function (ans) {
      var numbers = ((ans && ans.versions) || []).map(function (v) { return Number(v.version); })
        .filter(function (n) { return isFinite(n); }).sort(function (a, b) { return b - a; });
      hubFill('version', [['latest', 'Latest']].concat(numbers.map(function (n) { return [String(n), 'v' + n]; })));
    }).catch(function (e) { hubError('version', e); });
  }

  // HTTP API form rows.
  function addFormRow(key, value) {
    var box = field('http', 'form');
    var n = box.children.length;
    var row = document.createElement('div');
    row.className = 'import-form-row';
    row.innerHTML = '<label for="imp-http-form-key-' + n + '">Key</label><input id="imp-http-form-key-' + n + '" class="browser-default import-form-key">' +
      '<label for="imp-http-form-value-' + n + '">Value</label><input id="imp-http-form-value-' + n + '" class="browser-default import-form-value">' +
      '<button type="button" class="btn-flat btn-small" aria-label="Remove field">×</button>';
    row.querySelector('.import-form-key').value = key || '';
    row.querySelector('.import-form-value').value = value || '';
    row.querySelector('button').addEventListener('click', function () {
      if (box.children.length > 1) box.removeChild(row);
      else { row.querySelector('.import-form-key').value = ''; row.querySelector('.import-form-value').value = ''; }
    });
    box.appendChild(row);
  }

  function formRows() {
    return Array.prototype.map.call(field('http', 'form').querySelectorAll('.import-form-row'), function (r) {
      return { key: r.querySelector('.import-form-key').value.trim(), value: r.querySelector('.import-form-value').value };
    }).filter(function (r) { return r.key !== ''; });
  }

  function testHTTP() {
    var id = savedId('http');
    var p = id ? call('POST', '/api/v1/sources/' + encodeURIComponent(id) + '/test', {})
      : call('POST', '/api/v1/sources/test', { type: 'http', configuration: manualConfig('http') });
    return p.then(function (ans) { core.toast((ans && ans.message) || 'Connected'); }, function (e) { fail('http', e); });
  }

  // Import.
  function importBody(kind) {
    var body = connection(kind);
    var saved = !!savedId(kind);
    switch (kind) {
      case 'url':
        return body;
      case 'http':
        return saved ? body : { type: 'http', configuration: body };
      case 'featureserver':
        if (!st.fsLayer && st.fsSavedLayer === null) return SPEC.featureserver.select;
        body.layer_id = st.fsLayer ? st.fsLayer.id : st.fsSavedLayer;
        return body;
      case 's3':
        if (saved) {
          if (!val('s3', 'key')) return 'An object key is required.';
          return { source_id: body.source_id, key: val('s3', 'key') };
        }
        if (!body.bucket || !val('s3', 'key')) return 'Bucket and key are required.';
        if (!body.access_key || !body.secret_key) return 'Access key and secret key are required.';
        body.key = val('s3', 'key');
        return body;
      case 'azureblob':
        if (!azContainer()) return 'A container name is required.';
        if (!st.azBlob) return SPEC.azureblob.select;
        body.container = azContainer();
        body.blob = st.azBlob.name;
        return body;
      case 'gdrive':
        if (!st.driveFile) return SPEC.gdrive.select;
        return { source_id: body.source_id, file_id: st.driveFile.id, file_name: st.driveFile.name, file_path: st.driveFile.path };
      case 'hub':
        if (!val('hub', 'dataset')) return SPEC.hub.select;
        return { source_id: body.source_id, folder: Number(val('hub', 'folder')) || 0, dataset: val('hub', 'dataset'), version: val('hub', 'version') || 'latest' };
      case 'geoserver':
        if (!st.gsLayer) return SPEC.geoserver.select;
        body.workspace = st.gsLayer.workspace || val('geoserver', 'workspace');
        body.layer = st.gsLayer.name || st.gsLayer.qualified;
        return body;
      case 'geonode':
        if (!st.gnResource) return SPEC.geonode.select;
        ['id', 'name', 'alternate'].forEach(function (k) {
          var v = st.gnResource[k];
          if (v !== undefined && v !== null && v !== '') body[k === 'id' ? 'resource_id' : k] = v;
        });
        return body;
      case 'ogcfeatures':
        if (!st.ogcSelected) return SPEC.ogcfeatures.select;
        body.collection = st.ogcSelected;
        return ogcExtras(body);
      case 'stac':
        if (!st.stacCollection) return 'Select a collection.';
        if (!st.stacItem) return 'Select an item.';
        if (!st.stacAsset) return SPEC.stac.select;
        body.collection = st.stacCollection;
        body.item = st.stacItem.id;
        body.asset = st.stacAsset.key;
        return body;
      case 'ckan':
        if (!st.ckanPackage) return 'Select a dataset.';
        if (!st.ckanResource) return SPEC.ckan.select;
        body.package = st.ckanPackage;
        body.resource = st.ckanResource.id;
        return body;
      default:
        if (!SPEC[kind].db) return body;
        if (!st.table) return SPEC[kind].select;
        var full = dbBody(kind, SPEC[kind].levels.length);
        SPEC[kind].levels.forEach(function (lv) { if (!full[lv]) full[lv] = st.table[lv] || ''; });
        full.table = st.table.name;
        return full;
    }
  }

  function runImport(kind) {
    var stop = checkConnection(kind);
    if (stop) return refuse(kind, stop);
    var body = importBody(kind);
    if (typeof body === 'string') return refuse(kind, body);
    clearError(kind);
    var path = SPEC[kind].importPath || '/api/v1/import/' + kind;
    var send = SPEC[kind].db ? dbCall(kind, path, body, SPEC[kind].busy) : call('POST', path, body, SPEC[kind].busy);
    return send.then(function (job) {
      if (job && job.error) throw job.error;
      showJob(job);
      return job;
    }).catch(function (e) { fail(kind, e); throw e; });
  }

  function showJob(job) {
    var F = root.MireloCreate;
    if (F && typeof F.showInspection === 'function') F.showInspection(job);
  }

  // URL with AI import.
  function aiImport() {
    var body = connection('url');
    if (!body.source_id && !body.url) return refuse('url', 'Enter a dataset URL.');
    return analyse(body);
  }

  // The error of the import being rescued goes once the analysis starts.
  function analyse(body) {
    clearError('url');
    emit('workspace:busy', 'Analyzing source with AI…');
    return core.api('POST', '/api/v1/import/url/ai', body).then(function (job) {
      emit('workspace:busy', '');
      st.aiJob = job;
      var D = root.MireloDesigner;
      if (D && typeof D.showAIImportPlan === 'function') D.showAIImportPlan(job);
      return job;
    }, function (e) { emit('workspace:busy', ''); fail('url', e); throw e; });
  }

  // Applies the plan of the analysed job (the given one, else the panel's
  // last analysis).
  function runAIImport(job) {
    var analysed = job && job.id ? job : st.aiJob;
    if (!analysed || !analysed.id) return refuse('url', 'Analyze this source with AI Import before importing.');
    clearError('url');
    return call('POST', '/api/v1/jobs/' + encodeURIComponent(analysed.id) + '/ai-import', undefined, 'Normalizing and inspecting dataset…').then(function (job) {
      if (job && job.error) throw job.error;
      showJob(job);
      return job;
    }).catch(function (e) { fail('url', e); throw e; });
  }

  // Panels.
  function hideAll() {
    Object.keys(panels).forEach(function (k) { panels[k].classList.add('hide'); clearListing(k); });
    resetState();
  }

  function showSourcePanel(key) {
    var kind = kindOf(key);
    if (!SPEC[kind]) return null;
    Object.keys(panels).forEach(function (k) { if (k !== kind) panels[k].classList.add('hide'); });
    var el = build(kind);
    st.kind = kind;
    el.classList.remove('hide');
    fillAllSaved();
    syncFields(kind);
    if (kind === 'http' && !field('http', 'form').children.length) addFormRow();
    if (kind === 'url') field('url', 'ai').classList.toggle('hide', !caps().llm);
    if (kind === 'gdrive') {
      var on = !!caps().gdrive;
      field('gdrive', 'connect-drive').disabled = !on;
      field('gdrive', 'drive-off').classList.toggle('hide', on);
      listDrive(false);
    }
    if (kind === 'hub') loadHubFolders();
    var first = el.querySelector('.import-manual input:not([type=checkbox]):not([type=file])');
    if (first && (kind === 'url' || kind === 'featureserver' || kind === 's3')) setTimeout(function () { try { first.focus(); } catch (e) { /* ignored */ } }, 0);
    return el;
  }

  function attach() {
    var A = root.MireloApp;
    if (!A) return;
    A.showSourcePanel = showSourcePanel;
    A.hideSourcePanels = hideAll;
    A.fillSavedSourceSelects = fillAllSaved;
    A.runAIImport = runAIImport;
    A.analyseForAIImport = function (jobId) { return analyse({ job_id: jobId }); };
    core.on('workspace:reset', hideAll);
  }

  root.MireloImportPanels = {
    show: showSourcePanel,
    hide: hideAll,
    parseBBox: parseBBox,
    stacDatetime: stacDatetime,
    state: function () { return st; },
    connect: function (key) { return connect(kindOf(key)); },
    import: function (key) { return runImport(kindOf(key)); }
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})(window);
