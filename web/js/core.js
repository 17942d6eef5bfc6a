// Pieces every console script shares: element lookup, HTML escaping, the
// API call and its error parsing, sizes and toasts, the catalogue of
// source, processing and destination kinds, and the event hub through which
// the Create flow tells the canvas and the preview dialog what changed.
//
// The page loads this script before every other console script. Scripts
// that also run under Node (their tests load them without a page) take it
// with require() when it is not on the page.
(function (root) {
  'use strict';

  function $(id) { return root.document.getElementById(id); }

  // For text and for attribute values in double quotes.
  function escapeHtml(v) {
    return String(v == null ? '' : v)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  // Also safe in single-quoted attribute values.
  function escapeAttr(v) { return escapeHtml(v).replace(/'/g, '&#39;'); }

  function fmtSize(n) {
    var b = Number(n) || 0;
    if (b < 1024) return b + ' B';
    if (b < 1024 * 1024) return (b / 1024).toFixed(1) + ' KB';
    return (b / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function toast(text) {
    var M = root.M;
    if (M && typeof M.toast === 'function') M.toast({ html: escapeHtml(text) });
  }

  function errorText(e, fallback) { return (e && e.message) || fallback; }

  // The body of an API answer, or a thrown error object ({code, message,
  // details}) for a failed one; 401 leaves for the sign-in page.
  function parseResponse(res) {
    if (res.status === 204) return Promise.resolve({});
    return res.json().catch(function () { return {}; }).then(function (body) {
      body = body || {};
      if (res.status === 401) {
        root.location.href = '/login';
        throw { code: 'unauthorized', message: (body.error && body.error.message) || 'Sign in to continue.' };
      }
      if (!res.ok) {
        throw body.error || body.destination_error || { message: res.statusText, code: 'http_error' };
      }
      if (body.status === 'failed' && body.error) throw body.error;
      return body;
    });
  }

  // One API call with the session cookie; a FormData body goes as it is,
  // any other body as JSON.
  function api(method, url, body) {
    var init = { method: method, credentials: 'same-origin', headers: {} };
    if (typeof root.FormData === 'function' && body instanceof root.FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return root.fetch(url, init).then(parseResponse);
  }

  // Kinds of canvas components. `gate` names the capability that must be on
  // ("never": kept only so that stored workflows render; "nosync": not in a
  // field-sync workflow); `name` is the full name where the destination
  // form spells it out.
  var SOURCES = [
    { subtype: 'upload', label: 'Upload', icon: 'cloud_upload' },
    { subtype: 'url', label: 'URL', icon: 'link' },
    { subtype: 'http', label: 'HTTP/API', icon: 'api' },
    { subtype: 's3', label: 'S3', icon: 'cloud' },
    { subtype: 'azureblob', label: 'Azure Blob', icon: 'cloud' },
    { subtype: 'gdrive', label: 'Google Drive', icon: 'add_to_drive' },
    { subtype: 'featureserver', label: 'ArcGIS', icon: 'layers' },
    { subtype: 'postgis', label: 'PostGIS', icon: 'storage' },
    { subtype: 'sqlserver', label: 'SQL Server', icon: 'storage', gate: 'sqlserver' },
    { subtype: 'mysql', label: 'MySQL / MariaDB', icon: 'storage', gate: 'mysql' },
    { subtype: 'oracle', label: 'Oracle Spatial', icon: 'storage', gate: 'oracle' },
    { subtype: 'duckdb', label: 'DuckDB', icon: 'storage', gate: 'duckdb' },
    { subtype: 'bigquery', label: 'Google BigQuery', icon: 'cloud', gate: 'bigquery' },
    { subtype: 'snowflake', label: 'Snowflake', icon: 'ac_unit', gate: 'snowflake' },
    { subtype: 'geoserver', label: 'GeoServer', icon: 'dns' },
    { subtype: 'geonode', label: 'GeoNode', icon: 'public' },
    { subtype: 'ogcfeatures', label: 'OGC Features', icon: 'travel_explore', tooltip: 'Connect to OGC API Features and WFS services.' },
    { subtype: 'stac', label: 'STAC', icon: 'satellite', tooltip: 'Discover a STAC asset and import it as a Quarvel dataset.' },
    { subtype: 'ckan', label: 'CKAN', icon: 'dataset', tooltip: 'Discover a CKAN resource and import it as a Quarvel dataset.' },
    { subtype: 'qfieldcloud', label: 'QFieldCloud', icon: 'phone_iphone', gate: 'never' },
    { subtype: 'merginmaps', label: 'Mergin Maps', icon: 'map', gate: 'never' },
    { subtype: 'hub', label: 'Hub', icon: 'device_hub' }
  ];
  var PROCESSING = [
    { kind: 'transform', label: 'Transform', icon: 'auto_fix_high' },
    { kind: 'python', label: 'Python', icon: 'code' },
    { kind: 'convert', label: 'Convert', icon: 'swap_horiz' },
    { kind: 'sync', label: 'Sync', icon: 'sync', gate: 'never' }
  ];
  var DESTINATIONS = [
    { subtype: 'download', label: 'Download', icon: 'file_download', gate: 'nosync' },
    { subtype: 'postgis', label: 'PostGIS', icon: 'storage' },
    { subtype: 'sqlserver', label: 'SQL Server', icon: 'storage', gate: 'sqlserver' },
    { subtype: 'mysql', label: 'MySQL / MariaDB', icon: 'storage', gate: 'mysql' },
    { subtype: 'oracle', label: 'Oracle Spatial', icon: 'storage', gate: 'oracle' },
    { subtype: 'duckdb', label: 'DuckDB', icon: 'storage', gate: 'duckdb_write' },
    { subtype: 'bigquery', label: 'Google BigQuery', icon: 'cloud', gate: 'bigquery' },
    { subtype: 'snowflake', label: 'Snowflake', icon: 'ac_unit', gate: 'snowflake' },
    { subtype: 's3', label: 'S3', icon: 'cloud_upload' },
    { subtype: 'azureblob', label: 'Azure Blob', name: 'Azure Blob Storage', icon: 'cloud_upload' },
    { subtype: 'gdrive', label: 'Google Drive', icon: 'add_to_drive' },
    { subtype: 'sftp', label: 'SFTP', icon: 'folder' },
    { subtype: 'hub', label: 'Hub', icon: 'device_hub' },
    { subtype: 'geoserver', label: 'GeoServer', icon: 'dns' },
    { subtype: 'geonode', label: 'GeoNode', icon: 'public' },
    { subtype: 'webhook', label: 'Webhook', icon: 'send' }
  ];
  // The destination form lists DuckDB after the warehouses.
  var DESTINATION_FORM_ORDER = ['download', 'postgis', 'sqlserver', 'mysql', 'oracle', 'bigquery', 'snowflake', 'duckdb',
    's3', 'azureblob', 'gdrive', 'sftp', 'hub', 'geoserver', 'geonode', 'webhook'];

  function copyEntries(list) { return list.map(function (e) { return Object.assign({}, e); }); }

  var kinds = {
    sources: function () { return copyEntries(SOURCES); },
    processing: function () { return copyEntries(PROCESSING); },
    destinations: function () { return copyEntries(DESTINATIONS); },
    // [key, full name] pairs of the destination form's kind select.
    destinationChoices: function () {
      return DESTINATION_FORM_ORDER.map(function (key) {
        var e = DESTINATIONS.filter(function (d) { return d.subtype === key; })[0];
        return [key, e.name || e.label];
      });
    }
  };

  // The event hub. Listeners run in the order they were added; one that
  // throws is reported and the others still run.
  var listeners = {};

  function on(name, fn) {
    (listeners[name] = listeners[name] || []).push(fn);
    return function off() {
      var list = listeners[name] || [];
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function emit(name, detail) {
    (listeners[name] || []).slice().forEach(function (fn) {
      try {
        fn(detail);
      } catch (e) {
        if (typeof root.reportError === 'function') root.reportError(e);
        else setTimeout(function () { throw e; }, 0);
      }
    });
  }

  var core = {
    $: $,
    escapeHtml: escapeHtml,
    escapeAttr: escapeAttr,
    fmtSize: fmtSize,
    toast: toast,
    errorText: errorText,
    parseResponse: parseResponse,
    api: api,
    kinds: kinds,
    on: on,
    emit: emit
  };
  root.MireloCore = core;
  if (typeof module === 'object' && module && module.exports) module.exports = core;
})(typeof window !== 'undefined' ? window : globalThis);
