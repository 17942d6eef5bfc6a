// Schema and table discovery of a saved PostGIS destination, with the
// suggestion lists of its schema and table inputs.
//
// One binding at a time: bindDestination attaches suggestion boxes to the
// given schema and table inputs, lists the destination's schemas (and the
// tables of the chosen schema) and keeps the status line under them. Every
// request carries a generation number; an answer of an older generation is
// dropped.
(function (root) {
  'use strict';

  var DEBOUNCE_MS = 350;
  var BLUR_CLOSE_MS = 120;
  var REFUSED = 'Discovery response was not accepted.';
  var UNREACHABLE = 'The PostGIS database could not be listed.';
  var HINT_SYNC = 'New schema — will be created on first synchronization';
  var HINT_EXISTING = 'This schema was not returned by discovery. Replace and Append require an existing schema.';
  var HINT_CREATE = 'New schema — will be created when the destination runs';
  var SYNC_HINT_TEXT = 'Sync writes every source layer to its own table in this schema.';
  var CREATE_FORM_SCHEMA_ID = 'dest-postgis-schema';

  function trim(v) { return String(v == null ? '' : v).trim(); }

  // Destinations may name a schema or table that does not exist yet, so
  // their lists only suggest; sources must pick something that exists.
  function postGISDiscoverMode(target) {
    return target === true || target === 'destination' || target === 'destinations' ? 'suggest' : 'strict';
  }

  function postGISTableValue(table) {
    return trim(table && table.name);
  }

  function postGISTableLabel(table) {
    var name = postGISTableValue(table);
    var type = trim(table && table.geometry_type);
    if (!type) type = table && table.has_geometry ? 'Geometry' : 'No geometry';
    return name + ' · ' + type;
  }

  // Suggestions are {value, label}; a blank text keeps them all.
  function filterDiscoverSuggestions(items, text) {
    var list = Array.isArray(items) ? items : [];
    var q = trim(text).toLowerCase();
    if (!q) return list.slice();
    return list.filter(function (s) {
      return String(s.value == null ? '' : s.value).toLowerCase().indexOf(q) >= 0 ||
        String(s.label == null ? '' : s.label).toLowerCase().indexOf(q) >= 0;
    });
  }

  // PostgreSQL schema names are case-sensitive, so the match is exact.
  function schemaIsDiscovered(schemas, schema) {
    var s = trim(schema);
    return !!s && Array.isArray(schemas) && schemas.indexOf(s) >= 0;
  }

  function shouldDiscoverDestinationTables(opts) {
    var o = opts || {};
    return o.includeTables !== false && !!trim(o.destinationId) && schemaIsDiscovered(o.schemas, o.schema);
  }

  // The hint under a schema that discovery did not return; empty when the
  // discovery failed, found nothing, or the schema is known or blank.
  function destinationUnknownSchemaHint(opts) {
    var o = opts || {};
    var schemas = Array.isArray(o.schemas) ? o.schemas : [];
    var schema = trim(o.schema);
    if (o.failed || !schemas.length || !schema || schemas.indexOf(schema) >= 0) return '';
    if (o.sync) return HINT_SYNC;
    var mode = trim(o.writeMode).toLowerCase() || 'create';
    if (mode === 'replace' || mode === 'append') return HINT_EXISTING;
    return HINT_CREATE;
  }

  // A Sync node on the canvas, a sync Job, or the explicit flag.
  function postGISDestinationSyncMode(opts) {
    var o = opts || {};
    return !!o.sync || !!o.hasSync || trim(o.jobKind).toLowerCase() === 'sync';
  }

  // What the Create flow's PostGIS form shows in each mode: sync takes its
  // tables from the source layers and always keeps them in step.
  function applyDestinationMode(sync) {
    return { showTable: !sync, showWriteMode: !sync, syncHint: sync ? SYNC_HINT_TEXT : '' };
  }

  // The value a field keeps when new suggestions arrive: typed text always
  // stays in suggest mode; in strict mode only a discovered value stays
  // (anything stays while nothing was discovered).
  function preserveTypedDiscoverValue(typed, values, mode) {
    var t = trim(typed);
    if (!t || mode === 'suggest') return t;
    if (!Array.isArray(values) || !values.length) return t;
    return values.indexOf(t) >= 0 ? t : '';
  }

  function discoverURL(id, schema, kind) {
    var base = kind === 'source' || kind === 'sources' ? '/api/v1/sources/' : '/api/v1/destinations/';
    var s = trim(schema);
    return base + encodeURIComponent(trim(id)) + '/discover' + (s ? '?schema=' + encodeURIComponent(s) : '');
  }

  // Only the schema names and tables of an answer are kept.
  function sanitizeDiscoverInfo(info) {
    var o = info && typeof info === 'object' ? info : {};
    var seen = {};
    var schemas = (Array.isArray(o.schemas) ? o.schemas : []).map(trim).filter(function (s) {
      if (!s || seen[s]) return false;
      seen[s] = true;
      return true;
    });
    var tables = (Array.isArray(o.tables) ? o.tables : []).filter(function (t) {
      return t && typeof t === 'object' && trim(t.name);
    }).map(function (t) {
      return { name: trim(t.name), geometry_type: trim(t.geometry_type), has_geometry: t.has_geometry === true };
    });
    return { schema: trim(o.schema), schemas: schemas, tables: tables };
  }

  // An answer that mentions a password anywhere (keys or values) is never
  // taken in, whatever else it holds.
  function discoverHasSecrets(answer) {
    var text;
    if (typeof answer === 'string') text = answer;
    else {
      try { text = JSON.stringify(answer); } catch (e) { return true; }
    }
    return /password/i.test(String(text == null ? '' : text));
  }

  // Wraps an input with a "▾" button and a list; items() gives the current
  // suggestions, take(value) is called with the trimmed value taken.
  function createBox(input, items, take) {
    var wrap = document.createElement('span');
    wrap.className = 'discover-box';
    input.parentNode.insertBefore(wrap, input);
    wrap.appendChild(input);
    var toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'discover-toggle';
    toggle.tabIndex = -1;
    toggle.textContent = '▾';
    toggle.setAttribute('aria-label', 'Show suggestions');
    var list = document.createElement('ul');
    list.className = 'discover-list hide';
    list.setAttribute('role', 'listbox');
    wrap.appendChild(toggle);
    wrap.appendChild(list);
    input.setAttribute('autocomplete', 'off');

    var box = { input: input, wrap: wrap, list: list, shown: [], active: -1, blurTimer: 0 };

    function render() {
      list.innerHTML = '';
      box.shown.forEach(function (s, i) {
        var li = document.createElement('li');
        li.className = 'discover-item' + (i === box.active ? ' is-active' : '');
        li.setAttribute('role', 'option');
        li.setAttribute('data-value', s.value);
        li.textContent = s.label;
        li.addEventListener('mousedown', function (ev) { ev.preventDefault(); choose(i); });
        list.appendChild(li);
      });
      list.classList.toggle('hide', !box.shown.length);
      if (box.active >= 0 && list.children[box.active] && list.children[box.active].scrollIntoView) {
        list.children[box.active].scrollIntoView({ block: 'nearest' });
      }
    }
    function open(all) {
      box.shown = filterDiscoverSuggestions(items(), all ? '' : input.value);
      box.active = -1;
      render();
    }
    function close() {
      box.shown = [];
      box.active = -1;
      render();
    }
    function choose(i) {
      var s = box.shown[i];
      if (!s) return;
      close();
      take(trim(s.value));
    }
    function move(step) {
      if (!box.shown.length) { open(true); if (!box.shown.length) return; }
      var n = box.shown.length;
      box.active = box.active < 0 ? (step > 0 ? 0 : n - 1) : (box.active + step + n) % n;
      render();
    }

    var handlers = {
      input: function () { open(false); },
      focus: function () { clearTimeout(box.blurTimer); open(true); },
      blur: function () { clearTimeout(box.blurTimer); box.blurTimer = setTimeout(close, BLUR_CLOSE_MS); },
      keydown: function (ev) {
        if (ev.key === 'ArrowDown') { ev.preventDefault(); move(1); }
        else if (ev.key === 'ArrowUp') { ev.preventDefault(); move(-1); }
        else if (ev.key === 'Enter') {
          if (box.active >= 0 && box.shown.length) { ev.preventDefault(); choose(box.active); }
        } else if (ev.key === 'Escape') {
          if (box.shown.length) { ev.preventDefault(); ev.stopPropagation(); }
          close();
        }
      }
    };
    Object.keys(handlers).forEach(function (k) { input.addEventListener(k, handlers[k]); });
    var onToggle = function (ev) {
      ev.preventDefault();
      if (box.shown.length) { close(); return; }
      input.focus();
      open(true);
    };
    toggle.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
    toggle.addEventListener('click', onToggle);

    // Called whenever the suggestions change: an open list is filtered
    // again, and the toggle only shows while there is something to show.
    box.refresh = function () {
      wrap.classList.toggle('is-empty', !items().length);
      if (box.shown.length) {
        box.shown = filterDiscoverSuggestions(items(), document.activeElement === input ? input.value : '');
        box.active = -1;
        render();
      }
    };
    box.refresh();
    box.close = close;
    box.destroy = function () {
      clearTimeout(box.blurTimer);
      Object.keys(handlers).forEach(function (k) { input.removeEventListener(k, handlers[k]); });
      if (wrap.parentNode) {
        wrap.parentNode.insertBefore(input, wrap);
        wrap.parentNode.removeChild(wrap);
      }
    };
    return box;
  }

  var st = {
    destinationId: '', schemas: [], tables: [], tablesSchema: '', status: '', error: '',
    loading: false, failed: false, generation: 0
  };
  var b = null; // the current binding's options, boxes and listeners
  var debounceTimer = 0;

  function asList(v) {
    if (!v) return [];
    if (Array.isArray(v)) return v.filter(Boolean);
    if (typeof v.length === 'number' && typeof v !== 'string') return Array.prototype.slice.call(v).filter(Boolean);
    return [v];
  }

  function syncMode() {
    return !!b && postGISDestinationSyncMode({ sync: b.opts.sync, hasSync: b.opts.hasSync, jobKind: b.opts.jobKind });
  }

  function writeMode() {
    var w = b && (b.opts.writeModeInput || b.opts.writeMode);
    var v = '';
    if (typeof w === 'function') { try { v = w(); } catch (e) { v = ''; } }
    else if (w && 'value' in w) v = w.value;
    v = trim(v);
    return v || (syncMode() ? '' : 'create');
  }

  function schemaValue() { return b && b.opts.schemaInput ? trim(b.opts.schemaInput.value) : ''; }
  function tableValue() { return b && b.opts.tableInput ? trim(b.opts.tableInput.value) : ''; }
  function includeTables() { return !!b && b.opts.includeTables !== false && !!b.opts.tableInput; }

  function paintStatus() {
    if (!b) return;
    var el = b.opts.statusEl;
    if (el) {
      var hint = destinationUnknownSchemaHint({
        schema: schemaValue(), schemas: st.schemas, failed: st.failed || !!st.error, sync: syncMode(), writeMode: writeMode()
      });
      var text = st.status || st.error || hint;
      el.textContent = text;
      el.classList.toggle('is-error', !st.status && !!st.error);
      el.classList.toggle('is-hint', !st.status && !st.error && !!hint);
      el.classList.toggle('hide', !text);
    }
    var btn = b.opts.refreshButton;
    if (btn) {
      btn.classList.toggle('hide', !st.destinationId);
      btn.disabled = st.loading;
    }
  }

  function report() {
    if (!b) return;
    var schema = schemaValue(), table = tableValue();
    asList(b.opts.schemaMirrors).forEach(function (m) { if (m !== b.opts.schemaInput) m.value = schema; });
    asList(b.opts.tableMirrors).forEach(function (m) { if (m !== b.opts.tableInput) m.value = table; });
    if (typeof b.opts.onChange === 'function') {
      b.opts.onChange({
        destinationId: st.destinationId, schema: schema, table: table,
        schemas: st.schemas.slice(), failed: st.failed
      });
    }
  }

  function failureText(res, body) {
    var msg = body && body.error && typeof body.error === 'object' ? trim(body.error.message) : '';
    if (msg) return msg;
    return res && res.status ? 'Discover failed (' + res.status + ')' : UNREACHABLE;
  }

  // One request; resolves with the kept info, or null when the answer was
  // dropped (stale) or failed (the failure is already shown).
  function request(schema) {
    var gen = ++st.generation;
    var id = st.destinationId;
    st.loading = true;
    st.status = schema ? 'Listing tables…' : 'Listing schemas…';
    paintStatus();
    var res = null;
    return fetch(discoverURL(id, schema), { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (r) { res = r; return r.text(); })
      .then(function (text) {
        if (gen !== st.generation) return null;
        if (res.status === 401) {
          st.loading = false;
          root.location.href = '/login';
          return null;
        }
        var body = null;
        try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
        if (!res.ok) throw { discover: failureText(res, body) };
        if (discoverHasSecrets(text)) throw { discover: REFUSED };
        if (!body || typeof body !== 'object' || Array.isArray(body)) throw { discover: UNREACHABLE };
        st.loading = false;
        st.status = '';
        st.error = '';
        st.failed = false;
        return sanitizeDiscoverInfo(body);
      })
      .catch(function (e) {
        if (gen !== st.generation) return null;
        st.loading = false;
        st.status = '';
        st.error = (e && typeof e.discover === 'string' && e.discover) || UNREACHABLE;
        st.failed = true;
        paintStatus();
        report();
        return null;
      });
  }

  function listTables(schema) {
    clearTimeout(debounceTimer);
    var s = trim(schema);
    if (!b || !st.destinationId || !includeTables()) return Promise.resolve(null);
    return request(s).then(function (info) {
      if (!info) return null;
      st.tables = info.tables;
      st.tablesSchema = s;
      if (b.tableBox) b.tableBox.refresh();
      paintStatus();
      report();
      return info;
    });
  }

  function listSchemas() {
    clearTimeout(debounceTimer);
    if (!b || !st.destinationId) return Promise.resolve(null);
    return request('').then(function (info) {
      if (!info) return null;
      st.schemas = info.schemas;
      var input = b.opts.schemaInput;
      if (input && !trim(input.value) && st.schemas.indexOf('public') >= 0) input.value = 'public';
      else if (input) input.value = preserveTypedDiscoverValue(input.value, st.schemas, b.mode);
      if (b.schemaBox) b.schemaBox.refresh();
      paintStatus();
      report();
      if (shouldDiscoverDestinationTables({ includeTables: includeTables(), destinationId: st.destinationId, schemas: st.schemas, schema: schemaValue() })) {
        return listTables(schemaValue()).then(function () { return info; });
      }
      clearTables();
      return info;
    });
  }

  function clearTables() {
    st.tables = [];
    st.tablesSchema = '';
    if (b && b.tableBox) b.tableBox.refresh();
  }

  function schemaItems() { return st.schemas.map(function (s) { return { value: s, label: s }; }); }
  function tableItems() {
    return st.tables.map(function (t) { return { value: postGISTableValue(t), label: postGISTableLabel(t) }; });
  }

  function onSchemaTyped(immediate) {
    clearTimeout(debounceTimer);
    paintStatus();
    report();
    var s = schemaValue();
    if (!includeTables()) return;
    if (!schemaIsDiscovered(st.schemas, s)) {
      // A pending table list of another schema no longer applies.
      if (st.loading && st.status === 'Listing tables…') { st.generation++; st.loading = false; st.status = ''; }
      clearTables();
      paintStatus();
      return;
    }
    if (s === st.tablesSchema && st.tables.length) return;
    if (immediate) listTables(s);
    else debounceTimer = setTimeout(function () { listTables(s); }, DEBOUNCE_MS);
  }

  // Shows or hides the Create flow's table and write-mode fields; only the
  // Create flow's own form is touched.
  function applyCreateFormMode() {
    if (!b || !b.opts.schemaInput || b.opts.schemaInput.id !== CREATE_FORM_SCHEMA_ID) return;
    var mode = applyDestinationMode(syncMode());
    var form = b.opts.schemaInput.closest ? b.opts.schemaInput.closest('.destination-kind-panel') : null;
    if (!form) return;
    [['table', mode.showTable], ['write_mode', mode.showWriteMode]].forEach(function (f) {
      var el = document.getElementById('dest-postgis-' + f[0]);
      if (!el) return;
      el.classList.toggle('hide', !f[1]);
      if (el.parentNode && el.parentNode.classList && el.parentNode.classList.contains('discover-box')) {
        el.parentNode.classList.toggle('hide', !f[1]);
      }
      var label = form.querySelector('label[for="dest-postgis-' + f[0] + '"]');
      if (label) label.classList.toggle('hide', !f[1]);
    });
    var hint = document.getElementById('dest-postgis-sync-hint');
    if (!hint && mode.syncHint) {
      hint = document.createElement('p');
      hint.id = 'dest-postgis-sync-hint';
      hint.className = 'create-hint discover-sync-hint';
      var anchor = document.getElementById('dest-postgis-schema');
      anchor = anchor && anchor.parentNode.classList.contains('discover-box') ? anchor.parentNode : anchor;
      anchor.parentNode.insertBefore(hint, anchor.nextSibling);
    }
    if (hint) {
      hint.textContent = mode.syncHint;
      hint.classList.toggle('hide', !mode.syncHint);
    }
  }

  function unbind() {
    if (!b) return;
    clearTimeout(debounceTimer);
    if (b.schemaBox) b.schemaBox.destroy();
    if (b.tableBox) b.tableBox.destroy();
    b.listeners.forEach(function (l) { l[0].removeEventListener(l[1], l[2]); });
    b = null;
  }

  function sameInputs(opts) {
    return !!b && b.opts.schemaInput === opts.schemaInput && b.opts.tableInput === opts.tableInput &&
      b.opts.refreshButton === opts.refreshButton && b.opts.writeModeInput === opts.writeModeInput &&
      (b.opts.includeTables !== false) === (opts.includeTables !== false);
  }

  function listen(el, type, fn) {
    if (!el || typeof el.addEventListener !== 'function') return;
    el.addEventListener(type, fn);
    b.listeners.push([el, type, fn]);
  }

  function resetState(id) {
    st.generation++;
    st.destinationId = id;
    st.schemas = [];
    st.tables = [];
    st.tablesSchema = '';
    st.status = '';
    st.error = '';
    st.loading = false;
    st.failed = false;
  }

  function bindDestination(options) {
    var opts = Object.assign({}, options || {});
    var id = trim(opts.destinationId);
    var fresh = id !== st.destinationId;
    if (!sameInputs(opts)) {
      unbind();
      b = { opts: opts, listeners: [], mode: postGISDiscoverMode('destination') };
      var schemaInput = opts.schemaInput;
      if (schemaInput) {
        b.schemaBox = createBox(schemaInput, schemaItems, function (v) {
          schemaInput.value = v;
          onSchemaTyped(true);
        });
        listen(schemaInput, 'input', function () { onSchemaTyped(false); });
      }
      if (includeTables()) {
        var tableInput = opts.tableInput;
        b.tableBox = createBox(tableInput, tableItems, function (v) { tableInput.value = v; report(); });
        listen(tableInput, 'input', report);
      }
      listen(opts.refreshButton, 'click', function () { refresh(); });
      var wm = opts.writeModeInput;
      if (wm && typeof wm !== 'function') {
        listen(wm, 'change', paintStatus);
        listen(wm, 'input', paintStatus);
      }
    } else {
      b.opts = opts;
    }
    if (fresh) {
      resetState(id);
      if (b.schemaBox) b.schemaBox.refresh();
      if (b.tableBox) b.tableBox.refresh();
    }
    applyCreateFormMode();
    paintStatus();
    if (!id) { clearTimeout(debounceTimer); return Promise.resolve(null); }
    if (fresh) return listSchemas();
    return Promise.resolve(null);
  }

  function refresh() {
    if (!b || !st.destinationId || st.loading) return Promise.resolve(null);
    return listSchemas();
  }

  function state() {
    return {
      destinationId: st.destinationId, schemas: st.schemas.slice(),
      tables: st.tables.map(function (t) { return Object.assign({}, t); }),
      tablesSchema: st.tablesSchema, status: st.status, error: st.error,
      loading: st.loading, failed: st.failed, generation: st.generation
    };
  }

  root.MireloPostGISDiscover = {
    bindDestination: bindDestination,
    refresh: refresh,
    state: state,
    repaint: function () { applyCreateFormMode(); paintStatus(); },
    postGISDiscoverMode: postGISDiscoverMode,
    postGISTableValue: postGISTableValue,
    postGISTableLabel: postGISTableLabel,
    filterDiscoverSuggestions: filterDiscoverSuggestions,
    schemaIsDiscovered: schemaIsDiscovered,
    shouldDiscoverDestinationTables: shouldDiscoverDestinationTables,
    destinationUnknownSchemaHint: destinationUnknownSchemaHint,
    postGISDestinationSyncMode: postGISDestinationSyncMode,
    applyDestinationMode: applyDestinationMode,
    preserveTypedDiscoverValue: preserveTypedDiscoverValue,
    discoverURL: discoverURL,
    sanitizeDiscoverInfo: sanitizeDiscoverInfo,
    discoverHasSecrets: discoverHasSecrets
  };
})(window);
