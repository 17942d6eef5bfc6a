// Sample table of the console: filter, column chooser, sorting and a
// compact display of geometry cells.
(function (root) {
  'use strict';

  var GEOM_TYPES = ['POINT', 'MULTIPOINT', 'LINESTRING', 'MULTILINESTRING', 'POLYGON', 'MULTIPOLYGON',
    'GEOMETRYCOLLECTION', 'GEOMETRY'];

  var escapeHtml = root.MireloCore.escapeHtml;

  function compactGeom(type) {
    var t = String(type == null ? '' : type).replace(/\s+/g, '').toUpperCase();
    if (!t) return 'GEOMETRY';
    for (var i = 0; i < GEOM_TYPES.length; i++) {
      if (t === GEOM_TYPES[i] || t.indexOf(GEOM_TYPES[i]) === 0 && /^(Z|M|ZM|25D)$/.test(t.slice(GEOM_TYPES[i].length))) return GEOM_TYPES[i];
    }
    return t;
  }

  function isEmpty(v) { return v === null || v === undefined || v === ''; }

  function geometryTypeOf(value, field) {
    if (value && typeof value === 'object' && value.type) return value.type;
    if (typeof value === 'string') {
      var m = /^\s*([A-Za-z]+)/.exec(value);
      if (m && /^(multi)?(point|linestring|polygon)|geometrycollection/i.test(m[1])) return m[1];
    }
    return field.type;
  }

  function cellText(value, field) {
    if (isEmpty(value)) return 'NULL';
    if (field.geometry) return compactGeom(geometryTypeOf(value, field));
    if (typeof value === 'boolean') return value ? 'true' : 'false';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  var collator = typeof Intl !== 'undefined' ? new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }) : null;

  function compareValues(a, b) {
    var ea = isEmpty(a), eb = isEmpty(b);
    if (ea || eb) return ea === eb ? 0 : (ea ? 1 : -1);
    var na = typeof a === 'number' ? a : (typeof a === 'string' && a.trim() !== '' && isFinite(Number(a)) ? Number(a) : NaN);
    var nb = typeof b === 'number' ? b : (typeof b === 'string' && b.trim() !== '' && isFinite(Number(b)) ? Number(b) : NaN);
    if (!isNaN(na) && !isNaN(nb)) return na - nb;
    var sa = typeof a === 'object' ? JSON.stringify(a) : String(a);
    var sb = typeof b === 'object' ? JSON.stringify(b) : String(b);
    return collator ? collator.compare(sa, sb) : (sa < sb ? -1 : sa > sb ? 1 : 0);
  }

  // Sorts rows by one field; empty values always go last, whatever the direction.
  function sortRows(rows, name, dir) {
    var list = rows.map(function (r, i) { return { r: r, i: i }; });
    list.sort(function (x, y) {
      var a = x.r[name], b = y.r[name];
      var ea = isEmpty(a), eb = isEmpty(b);
      if (ea || eb) return ea === eb ? x.i - y.i : (ea ? 1 : -1);
      var c = compareValues(a, b);
      return (dir === 'desc' ? -c : c) || x.i - y.i;
    });
    return list.map(function (e) { return e.r; });
  }

  var PAGE_ROWS = 200;

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  function render(el, data, options) {
    if (!el) return;
    var o = options || {};
    if (!data || !Array.isArray(data.fields) || !Array.isArray(data.rows)) {
      el.innerHTML = '<p class="data-preview-empty">' + escapeHtml(o.emptyText || 'No data to display.') + '</p>';
      return;
    }
    var fields = data.fields.map(function (f) {
      return { name: f.name, type: f.type || '', geometry: !!f.geometry };
    });
    var st = { filter: '', hidden: {}, sort: null, dir: 'asc' };

    el.innerHTML =
      '<div class="data-preview">' +
      '<div class="data-preview-toolbar">' +
      '<input type="search" class="browser-default data-preview-filter" placeholder="Filter this sample" aria-label="Filter this sample">' +
      '<details class="data-preview-columns-menu"><summary>Columns</summary><div class="data-preview-column-toggles">' +
      fields.map(function (f, i) {
        return '<label><input type="checkbox" class="filled-in" data-col="' + i + '" checked><span>' + escapeHtml(f.name) + '</span></label>';
      }).join('') + '</div></details></div>' +
      '<div class="data-preview-body"><div class="data-preview-table-wrap"><table class="data-preview-table striped"></table></div>' +
      '<aside class="data-preview-side"><h4>Columns (' + fields.length + ')</h4><ul>' +
      fields.map(function (f) {
        var t = f.geometry ? (f.type || 'GEOMETRY') : f.type;
        return '<li><span class="data-preview-col-name">' + escapeHtml(f.name) + '</span> <span class="data-preview-col-type">' + escapeHtml(t) + '</span></li>';
      }).join('') + '</ul>' +
      (data.fields_truncated ? '<p class="data-preview-note">Showing the first ' + fields.length + ' columns.</p>' : '') +
      '</aside></div><p class="data-preview-meta"></p></div>';

    var table = el.querySelector('.data-preview-table');
    var meta = el.querySelector('.data-preview-meta');

    function visibleFields() { return fields.filter(function (f, i) { return !st.hidden[i]; }); }

    function matches(row, vis, text) {
      if (!text) return true;
      return vis.some(function (f) {
        var v = row[f.name];
        if (isEmpty(v)) return 'null'.indexOf(text) >= 0 || text === 'null';
        return cellText(v, f).toLowerCase().indexOf(text) >= 0;
      });
    }

    // Rows are drawn a page at a time; scrolling near the end of the table
    // draws the next page, so long samples show at once.
    function rowHtml(r, i) {
      var vis = st.vis;
      return '<tr><td class="data-preview-index">' + (i + 1) + '</td>' + vis.map(function (f) {
        var v = r[f.name];
        var txt = cellText(v, f);
        if (isEmpty(v)) return '<td class="data-preview-null">NULL</td>';
        if (f.geometry) {
          var btn = typeof o.onViewMap === 'function' ? ' <button type="button" class="btn-flat btn-small data-preview-view-map">View on Map</button>' : '';
          return '<td class="data-preview-geom">' + escapeHtml(txt) + btn + '</td>';
        }
        if (typeof v === 'string' && v.indexOf('Binary (') === 0) return '<td class="data-preview-binary">' + escapeHtml(v) + '</td>';
        return '<td>' + escapeHtml(txt) + '</td>';
      }).join('') + '</tr>';
    }

    function more() {
      var end = Math.min(st.view.length, st.drawn + PAGE_ROWS);
      if (end <= st.drawn) return;
      var html = '';
      for (var i = st.drawn; i < end; i++) html += rowHtml(st.view[i] || {}, i);
      table.tBodies[0].insertAdjacentHTML('beforeend', html);
      st.drawn = end;
    }

    function draw() {
      var vis = visibleFields();
      var text = st.filter.trim().toLowerCase();
      var rows = data.rows.filter(function (r) { return matches(r || {}, vis, text); });
      if (st.sort) rows = sortRows(rows, st.sort, st.dir);
      var head = '<thead><tr><th class="data-preview-index">#</th>' + vis.map(function (f) {
        var arrow = st.sort === f.name ? (st.dir === 'asc' ? ' ↑' : ' ↓') : '';
        return '<th class="data-preview-sort" data-name="' + escapeHtml(f.name) + '">' + escapeHtml(f.name) + arrow + '</th>';
      }).join('') + '</tr></thead>';
      st.view = rows;
      st.vis = vis;
      st.drawn = 0;
      table.innerHTML = head + '<tbody></tbody>';
      more();
      var sample = data.rows.length;
      var total = data.row_count != null ? data.row_count : sample;
      var parts = [plural(rows.length, 'row', 'rows') + ' in view', plural(vis.length, 'column', 'columns')];
      parts.push(data.truncated ? 'showing ' + sample + ' of ' + total : total + ' total');
      var line = parts.join(' · ');
      if (data.truncated) line += ' Preview is limited to the first ' + (data.limit != null ? data.limit : sample) + ' rows.';
      meta.textContent = line;
    }

    el.querySelector('.data-preview-filter').addEventListener('input', function (ev) {
      st.filter = ev.target.value;
      draw();
    });
    el.querySelectorAll('.data-preview-column-toggles input').forEach(function (box) {
      box.addEventListener('change', function () {
        st.hidden[Number(box.getAttribute('data-col'))] = !box.checked;
        draw();
      });
    });
    var wrap = el.querySelector('.data-preview-table-wrap');
    wrap.addEventListener('scroll', function () {
      if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 400) more();
    });
    table.addEventListener('click', function (ev) {
      var th = ev.target.closest('.data-preview-sort');
      if (th) {
        var name = th.getAttribute('data-name');
        if (st.sort === name) st.dir = st.dir === 'asc' ? 'desc' : 'asc';
        else { st.sort = name; st.dir = 'asc'; }
        draw();
        return;
      }
      if (ev.target.closest('.data-preview-view-map') && typeof o.onViewMap === 'function') o.onViewMap();
    });
    draw();
  }

  root.MireloDataPreview = { render: render, compactGeom: compactGeom, sortRows: sortRows, compareValues: compareValues };
})(window);
