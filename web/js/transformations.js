// The console's toolkit for transformation plans: the catalogue of operation
// kinds, one-line summaries, the checks of a plan against a dataset's schema
// and a sample row, the local preview over a few sample rows, the cards of a
// plan and the add/edit form of one operation.
//
// The pure parts run under Node as well (their tests load this file with
// require()); the rendering parts need a page.
(function (root) {
  'use strict';

  var PREVIEW_ROW_LIMIT = 5;
  var ROW_COLLAPSE_OVER = 6;
  var ROW_COLLAPSED_SHOWN = 4;
  var MAX_SUGGESTION_DISTANCE = 3;

  var META = {
    drop_column: { label: 'Remove column', icon: 'delete', color: '#fdecea' },
    keep_columns: { label: 'Keep columns', icon: 'filter_list', color: '#e8f0fe' },
    rename_column: { label: 'Rename column', icon: 'edit', color: '#fff3e0' },
    replace_text: { label: 'Replace text', icon: 'find_replace', color: '#f3e5f5' },
    multiply_column: { label: 'Multiply column', icon: 'functions', color: '#e0f2f1' },
    divide_column: { label: 'Divide column', icon: 'functions', color: '#e0f2f1' },
    compute_column: { label: 'Compute column', icon: 'functions', color: '#e0f2f1' },
    trim_whitespace: { label: 'Trim whitespace', icon: 'text_fields', color: '#e0f7fa' },
    convert_type: { label: 'Convert type', icon: 'swap_horiz', color: '#e8eaf6' },
    filter_rows: { label: 'Filter rows', icon: 'filter_alt', color: '#efebe9' },
    clip: { label: 'Clip / Crop', icon: 'crop', color: '#e8f5e9' },
    simplify: { label: 'Simplify', icon: 'timeline', color: '#e8f5e9' },
    buffer: { label: 'Buffer', icon: 'adjust', color: '#e8f5e9' },
    reproject: { label: 'Reproject', icon: 'public', color: '#e8f5e9' },
    resample: { label: 'Resample', icon: 'grid_on', color: '#e8f5e9' },
    convert_raster: { label: 'Convert raster', icon: 'image', color: '#e8f5e9' },
    clip_raster: { label: 'Clip raster', icon: 'crop', color: '#e8f5e9' },
    repair_geometry: { label: 'Repair geometry', icon: 'build', color: '#e8f5e9' },
    normalize_schema: { label: 'Normalize schema', icon: 'table_chart', color: '#e8f5e9' }
  };

  var OP_GROUPS = [
    { name: 'Fields', types: ['rename_column', 'replace_text', 'compute_column', 'trim_whitespace', 'convert_type'] },
    { name: 'Rows', types: ['filter_rows'] },
    { name: 'Geometry', types: ['clip', 'simplify', 'buffer'] },
    { name: 'Raster', types: ['clip', 'reproject', 'resample'] }
  ];

  var VECTOR_TYPES = ['rename_column', 'replace_text', 'compute_column', 'trim_whitespace',
    'convert_type', 'filter_rows', 'clip', 'simplify', 'buffer'];
  var RASTER_TYPES = ['clip', 'reproject', 'resample'];
  // Raster steps run in this order whatever order they were added in.
  var RASTER_ORDER = ['clip', 'reproject', 'resample'];

  function meta(type) {
    if (META[type]) return META[type];
    var t = String(type || '');
    return { label: t ? t.replace(/_/g, ' ') : 'Unknown operation', icon: 'transform', color: '#eeeeee' };
  }

  function str(v) { return v == null ? '' : String(v); }
  function q(v) { return v == null || v === '' ? '?' : String(v); }
  function lower(v) { return str(v).toLowerCase(); }
  function isBlank(v) { return v == null || String(v).trim() === ''; }

  function toNumber(v) {
    if (typeof v === 'number') return isFinite(v) ? v : null;
    if (typeof v !== 'string' || v.trim() === '') return null;
    var n = Number(v.trim());
    return isFinite(n) ? n : null;
  }

  function filterText(op) {
    if (op.mode === 'expression') return str(op.expression);
    if (!isBlank(op.column) && !isBlank(op.operator)) {
      var vals = Array.isArray(op.values) ? op.values : null;
      if (vals && vals.length > 1) return (op.column + ' ' + op.operator + ' [' + vals.join(', ') + ']').trim();
      return (str(op.column) + ' ' + str(op.operator) + ' ' + str(op.value)).trim();
    }
    return str(op.expression);
  }

  function operationSummary(op) {
    op = op || {};
    switch (op.type) {
      case 'drop_column': return 'Remove column ' + q(op.column);
      case 'keep_columns': return 'Keep columns: ' + (op.columns || []).join(', ');
      case 'rename_column': return 'Rename ' + q(op.from) + ' → ' + q(op.to);
      case 'replace_text':
        if (str(op.replace) === '' && str(op.find) !== '') return "Remove '" + op.find + "' from " + q(op.column);
        return "Replace '" + str(op.find) + "' with '" + str(op.replace) + "' in " + q(op.column);
      case 'multiply_column': return 'Multiply ' + q(op.column) + ' by ' + q(op.factor);
      case 'divide_column': return 'Divide ' + q(op.column) + ' by ' + q(op.factor);
      case 'compute_column': return 'Compute ' + q(op.target_column || op.column) + ' = ' + q(op.expression);
      case 'trim_whitespace': return 'Trim whitespace in ' + q(op.column);
      case 'convert_type': return 'Convert ' + q(op.column) + ' to ' + q(op.target_type);
      case 'filter_rows': return 'Filter rows: ' + filterText(op);
      case 'clip':
        if (op.mode === 'geometry') return 'Clip geometry';
        if ([op.min_x, op.min_y, op.max_x, op.max_y].every(function (v) { return v != null && v !== ''; })) {
          return 'Clip / Crop: ' + op.min_x + ', ' + op.min_y + ' → ' + op.max_x + ', ' + op.max_y;
        }
        return 'Clip / Crop';
      case 'simplify': return 'Simplify ' + q(op.tolerance) + (op.preserve_topology === false ? '' : ' · preserve topology');
      case 'buffer': return 'Buffer ' + q(op.distance);
      case 'reproject': return 'Reproject to ' + q(op.target_crs);
      case 'resample': {
        var x = op.resolution_x;
        var y = op.resolution_y == null || op.resolution_y === '' ? x : op.resolution_y;
        return 'Resample ' + (op.method || 'nearest') + ' @ ' + q(x) + ' × ' + q(y);
      }
      case 'repair_geometry': return 'Repair geometry';
      case 'normalize_schema': return 'Normalize schema';
      default: return op.type ? String(op.type) : 'Unknown operation';
    }
  }

  function summaryLines(ops) { return (ops || []).map(operationSummary); }

  var EXPR_KEYWORDS = {};
  ['and', 'or', 'not', 'in', 'is', 'null', 'as', 'cast', 'abs', 'round', 'length', 'lower', 'upper',
    'trim', 'coalesce', 'substr', 'nullif', 'integer', 'real', 'text', 'float', 'string']
    .forEach(function (w) { EXPR_KEYWORDS[w] = true; });

  // Words of a constrained expression outside single-quoted text; double-quoted
  // names come back with quoted: true.
  function expressionWords(expr) {
    var s = str(expr);
    var out = [];
    var i = 0;
    while (i < s.length) {
      var c = s[i];
      if (c === "'") {
        i++;
        while (i < s.length) {
          if (s[i] === "'" && s[i + 1] === "'") { i += 2; continue; }
          if (s[i] === "'") break;
          i++;
        }
        i++;
      } else if (c === '"') {
        var end = s.indexOf('"', i + 1);
        if (end < 0) end = s.length;
        out.push({ word: s.slice(i + 1, end), quoted: true });
        i = end + 1;
      } else if (/[A-Za-z_]/.test(c)) {
        var j = i + 1;
        while (j < s.length && /[A-Za-z0-9_]/.test(s[j])) j++;
        out.push({ word: s.slice(i, j), quoted: false });
        i = j;
      } else if (/[0-9]/.test(c)) {
        // A number may carry letters (1e5); they are not names.
        var k = i + 1;
        while (k < s.length && /[A-Za-z0-9_.]/.test(s[k])) k++;
        i = k;
      } else {
        i++;
      }
    }
    return out;
  }

  function uniqueIgnoringCase(names) {
    var seen = {};
    var out = [];
    names.forEach(function (n) {
      var k = n.toLowerCase();
      if (n === '' || seen[k]) return;
      seen[k] = true;
      out.push(n);
    });
    return out;
  }

  function expressionReferences(expr) {
    return uniqueIgnoringCase(expressionWords(expr)
      .filter(function (w) { return w.quoted || !EXPR_KEYWORDS[w.word.toLowerCase()]; })
      .map(function (w) { return w.word; }));
  }

  var SQL_WORDS = { select: true, from: true, union: true, drop: true, insert: true, update: true, 'delete': true };

  function looksLikeSql(expr) {
    var s = str(expr);
    if (s.indexOf(';') >= 0 || s.indexOf('--') >= 0) return true;
    return expressionWords(s).some(function (w) { return !w.quoted && SQL_WORDS[w.word.toLowerCase()]; });
  }

  // Arithmetic expressions of the simple compute mode.
  function tokenize(expr) {
    var s = str(expr);
    var tokens = [];
    var i = 0;
    while (i < s.length) {
      var c = s[i];
      if (/\s/.test(c)) { i++; continue; }
      if ('+-*/()'.indexOf(c) >= 0) { tokens.push({ kind: 'op', text: c }); i++; continue; }
      if (/[0-9.]/.test(c)) {
        var j = i;
        while (j < s.length && /[0-9.]/.test(s[j])) j++;
        tokens.push({ kind: 'num', text: s.slice(i, j) });
        i = j;
        continue;
      }
      if (/[A-Za-z_]/.test(c)) {
        var k = i;
        while (k < s.length && /[A-Za-z0-9_]/.test(s[k])) k++;
        tokens.push({ kind: 'name', text: s.slice(i, k) });
        i = k;
        continue;
      }
      return null;
    }
    return tokens;
  }

  function arithmeticNames(expr) {
    var t = tokenize(expr);
    if (!t) return [];
    return uniqueIgnoringCase(t.filter(function (x) { return x.kind === 'name'; }).map(function (x) { return x.text; }));
  }

  function rowValue(row, name) {
    if (!row) return undefined;
    var key = findKey(row, name);
    return key == null ? undefined : row[key];
  }

  function findKey(row, name) {
    if (Object.prototype.hasOwnProperty.call(row, name)) return name;
    var l = lower(name);
    var keys = Object.keys(row);
    for (var i = 0; i < keys.length; i++) if (keys[i].toLowerCase() === l) return keys[i];
    return null;
  }

  // The value of an arithmetic expression over a row, or null when there is
  // none (bad tokens, a non-numeric operand, division by zero, unbalanced
  // parentheses or leftovers).
  function evaluateArithmetic(expr, row) {
    var tokens = tokenize(expr);
    if (!tokens || tokens.length === 0) return null;
    var pos = 0;
    var failed = false;
    function operand(tok) {
      if (tok.kind === 'num') return toNumber(tok.text);
      var key = row ? findKey(row, tok.text) : null;
      var v = key == null ? tok.text : row[key];
      return toNumber(typeof v === 'number' ? v : str(v));
    }
    function primary() {
      var tok = tokens[pos];
      if (!tok) { failed = true; return null; }
      if (tok.kind === 'op' && tok.text === '(') {
        pos++;
        var v = sum();
        if (!tokens[pos] || tokens[pos].text !== ')') { failed = true; return null; }
        pos++;
        return v;
      }
      if (tok.kind === 'op' && (tok.text === '-' || tok.text === '+')) {
        pos++;
        var u = primary();
        return u == null ? null : (tok.text === '-' ? -u : u);
      }
      if (tok.kind === 'op') { failed = true; return null; }
      pos++;
      var n = operand(tok);
      if (n == null) failed = true;
      return n;
    }
    function product() {
      var v = primary();
      while (!failed && tokens[pos] && (tokens[pos].text === '*' || tokens[pos].text === '/')) {
        var op = tokens[pos++].text;
        var r = primary();
        if (failed) return null;
        if (op === '/') {
          if (r === 0) { failed = true; return null; }
          v = v / r;
        } else {
          v = v * r;
        }
      }
      return v;
    }
    function sum() {
      var v = product();
      while (!failed && tokens[pos] && (tokens[pos].text === '+' || tokens[pos].text === '-')) {
        var op = tokens[pos++].text;
        var r = product();
        if (failed) return null;
        v = op === '+' ? v + r : v - r;
      }
      return v;
    }
    var result = sum();
    if (failed || pos !== tokens.length || result == null || !isFinite(result)) return null;
    return result;
  }

  function operationColumns(op) {
    op = op || {};
    if (op.type === 'compute_column') {
      return op.mode === 'expression' ? expressionReferences(op.expression) : arithmeticNames(op.expression);
    }
    if (op.type === 'filter_rows' && op.mode === 'expression') return expressionReferences(op.expression);
    var out = [];
    if (!isBlank(op.column)) out.push(String(op.column).trim());
    if (!isBlank(op.from)) out.push(String(op.from).trim());
    (Array.isArray(op.columns) ? op.columns : []).forEach(function (c) { if (!isBlank(c)) out.push(String(c).trim()); });
    return uniqueIgnoringCase(out);
  }

  function levenshtein(a, b) {
    var prev = [];
    for (var j = 0; j <= b.length; j++) prev.push(j);
    for (var i = 1; i <= a.length; i++) {
      var cur = [i];
      for (var k = 1; k <= b.length; k++) {
        cur.push(Math.min(prev[k] + 1, cur[k - 1] + 1, prev[k - 1] + (a[i - 1] === b[k - 1] ? 0 : 1)));
      }
      prev = cur;
    }
    return prev[b.length];
  }

  function suggestColumn(name, names) {
    var want = lower(name);
    var exact = names.filter(function (n) { return n.toLowerCase() === want; });
    if (exact.length) return exact[0];
    var containing = names.filter(function (n) {
      var l = n.toLowerCase();
      return want !== '' && (l.indexOf(want) >= 0 || want.indexOf(l) >= 0);
    });
    if (containing.length === 1) return containing[0];
    var best = null;
    var bestDistance = MAX_SUGGESTION_DISTANCE + 1;
    names.forEach(function (n) {
      var d = levenshtein(want, n.toLowerCase());
      if (d < bestDistance) { best = n; bestDistance = d; }
    });
    return best;
  }

  function schemaNames(schema) {
    return ((schema && schema.fields) || []).map(function (f) { return str(f && f.name); }).filter(Boolean);
  }

  function isGeometryName(name) { return /^(geometry|geom|wkb_geometry|shape)$/i.test(str(name)); }

  function hasGeometry(schema) {
    if (!schema) return false;
    if (schema.is_raster || schema.has_geometry) return true;
    var g = lower(schema.geometry_type).trim();
    return g !== '' && g !== 'none' && g !== 'null';
  }

  function inSchema(name, names) {
    var l = lower(name);
    return names.some(function (n) { return n.toLowerCase() === l; }) || isGeometryName(name);
  }

  var RESAMPLE_METHODS = { nearest: true, near: true, bilinear: true, cubic: true, 'nearest neighbor': true, nearest_neighbor: true };

  function validateOperations(ops, schema, sampleRows) {
    var warnings = [];
    var names = schemaNames(schema);
    var first = (sampleRows && sampleRows[0]) || null;
    var checkColumns = names.length > 0;
    (ops || []).forEach(function (op, index) {
      op = op || {};
      var step = index + 1;
      function warn(type, message, suggestion) {
        var w = { step: step, type: type, message: message };
        if (suggestion) w.suggestion = suggestion;
        warnings.push(w);
      }
      function missing(name, prefix) {
        var s = suggestColumn(name, names);
        warn('column', prefix + '"' + name + '"' + (prefix === 'Column ' ? ' not found' : ''),
          s ? 'Did you mean: ' + s + '?' : undefined);
      }
      var t = op.type;
      var exprMode = op.mode === 'expression';
      if (t !== 'compute_column' && !(t === 'filter_rows' && exprMode) && checkColumns) {
        operationColumns(op).forEach(function (c) { if (!inSchema(c, names)) missing(c, 'Column '); });
      }
      if (t === 'rename_column' && !isBlank(op.to) && lower(op.to).trim() !== lower(op.from).trim() &&
          names.some(function (n) { return n.toLowerCase() === lower(op.to).trim(); })) {
        warn('rename', 'Rename target "' + String(op.to).trim() + '" already exists in the dataset',
          'Choose a different target name or drop the existing column first.');
      }
      if ((t === 'multiply_column' || t === 'divide_column') && first && !isBlank(op.column)) {
        var mv = rowValue(first, op.column);
        if (mv != null && mv !== '' && toNumber(typeof mv === 'number' ? mv : str(mv)) == null) {
          warn('type', 'Could not ' + (t === 'multiply_column' ? 'multiply' : 'divide') + ' "' + op.column +
            '" — value is not numeric', 'Suggested fix: Convert ' + op.column + ' to numeric first');
        }
      }
      if (t === 'compute_column') {
        var target = str(op.target_column || op.column).trim();
        if (!target) warn('compute', 'Target column is required');
        else if (names.some(function (n) { return n.toLowerCase() === target.toLowerCase(); })) {
          warn('compute', 'Target column "' + target + '" already exists',
            'compute_column creates a new column — choose a different name');
        }
        if (isBlank(op.expression)) {
          warn('compute', 'Expression is required');
        } else if (exprMode) {
          if (looksLikeSql(op.expression)) warn('compute', 'Expression cannot be a SQL statement');
          else referencesMissing(expressionReferences(op.expression));
        } else if (!tokenize(op.expression)) {
          warn('compute', 'Invalid expression: ' + op.expression, 'Use + - * / with column names and numbers');
        } else {
          referencesMissing(arithmeticNames(op.expression));
          if (first && target && evaluateArithmetic(op.expression, first) == null) {
            warn('compute', 'Could not compute: ' + op.expression, 'Check column names and ensure operands are numeric');
          }
        }
      }
      if (t === 'convert_type' && first && /^(integer|int|float|number)$/i.test(str(op.target_type))) {
        var cv = rowValue(first, op.column);
        if (cv != null && cv !== '' && toNumber(typeof cv === 'number' ? cv : str(cv)) == null) {
          warn('convert', 'Converting "' + op.column + '" to ' + op.target_type + ' may fail for non-numeric values',
            'Clean or replace non-numeric values first');
        }
      }
      if (t === 'filter_rows') {
        if (exprMode) {
          if (isBlank(op.expression)) warn('filter', 'Filter expression is required');
          else if (looksLikeSql(op.expression)) warn('filter', 'Expression cannot be a SQL statement');
          else referencesMissing(expressionReferences(op.expression));
        } else if (isBlank(op.column) || isBlank(op.operator)) {
          warn('filter', 'Filter rows requires a column and operator',
            'Choose a column, comparison, and value — raw SQL is not accepted');
        }
      }
      if ((t === 'clip' || t === 'simplify' || t === 'buffer') && schema && !schema.is_raster && !hasGeometry(schema)) {
        warn('geometry', meta(t).label + ' requires a geometry layer');
      }
      if (t === 'clip' && op.mode !== 'geometry') {
        var b = [op.min_x, op.min_y, op.max_x, op.max_y].map(function (v) { return toNumber(v); });
        if (b.some(function (v) { return v == null; }) || b[0] >= b[2] || b[1] >= b[3]) {
          warn('geometry', 'Clip bounding box is invalid', 'Min X must be less than Max X, and Min Y must be less than Max Y');
        }
      }
      if (t === 'simplify') {
        var tol = toNumber(op.tolerance);
        if (tol == null || tol <= 0) warn('geometry', 'Simplify tolerance must be greater than 0');
      }
      if (t === 'buffer') {
        var d = toNumber(op.distance);
        if (d == null || d === 0) warn('geometry', 'Buffer distance must be a non-zero number');
      }
      if (t === 'reproject' && isBlank(op.target_crs)) {
        warn('raster', 'Reproject requires a target CRS', 'Choose an EPSG code such as EPSG:3857');
      }
      if (t === 'resample') {
        var m = isBlank(op.method) ? 'nearest' : lower(op.method).trim();
        if (!RESAMPLE_METHODS[m]) warn('raster', 'Resample method must be nearest, bilinear, or cubic');
        var rx = toNumber(op.resolution_x);
        var ry = op.resolution_y == null || op.resolution_y === '' ? rx : toNumber(op.resolution_y);
        if (rx == null || rx <= 0 || ry == null || ry <= 0) warn('raster', 'Pixel size must be a positive number');
      }

      function referencesMissing(refs) {
        if (!checkColumns) return;
        refs.forEach(function (r) {
          if (inSchema(r, names)) return;
          var s = suggestColumn(r, names);
          warn('column', 'Expression references unknown column "' + r + '"', s ? 'Did you mean: ' + s + '?' : undefined);
        });
      }
    });
    return warnings;
  }

  // Row semantics of the local preview.
  function unquote(v) {
    var s = str(v).trim();
    if (s.length >= 2 && ((s[0] === "'" && s[s.length - 1] === "'") || (s[0] === '"' && s[s.length - 1] === '"'))) {
      return s.slice(1, -1);
    }
    return s;
  }

  function compare(left, operator, right) {
    var l = str(left).trim();
    var r = str(right).trim();
    switch (operator) {
      case '=': case '==': return l === r;
      case '!=': case '<>': return l !== r;
      case '>': case '<': case '>=': case '<=': {
        var a = toNumber(l);
        var b = toNumber(r);
        if (a == null || b == null) return true;
        if (operator === '>') return a > b;
        if (operator === '<') return a < b;
        if (operator === '>=') return a >= b;
        return a <= b;
      }
      default: return true;
    }
  }

  function filterKeeps(row, op) {
    if (op.mode === 'expression') return true;
    if (!isBlank(op.column) && !isBlank(op.operator)) {
      var key = findKey(row, String(op.column).trim());
      if (key == null) return true;
      var v = row[key];
      if (op.operator === 'in' || op.operator === 'not_in') {
        var list = Array.isArray(op.values) ? op.values.map(function (x) { return str(x).trim(); })
          : str(op.value).split(',').map(function (x) { return x.trim(); });
        var found = list.indexOf(str(v).trim()) >= 0;
        return op.operator === 'in' ? found : !found;
      }
      return compare(v, op.operator, op.value);
    }
    var expr = str(op.expression).trim();
    if (!expr) return true;
    var ops = ['!=', '==', '>=', '<=', '>', '<', '='];
    for (var i = 0; i < ops.length; i++) {
      var at = expr.indexOf(ops[i], 1);
      if (at > 0) {
        var k = findKey(row, expr.slice(0, at).trim());
        if (k == null) return true;
        return compare(row[k], ops[i], unquote(expr.slice(at + ops[i].length)));
      }
    }
    return true;
  }

  function isNumeric(v) { return typeof v === 'number' || (typeof v === 'string' && toNumber(v) != null); }

  function applyToRow(row, op) {
    if (!row) return null;
    var key;
    switch (op.type) {
      case 'drop_column':
        key = findKey(row, str(op.column).trim());
        if (key != null) delete row[key];
        return row;
      case 'keep_columns': {
        var keep = (op.columns || []).map(function (c) { return lower(c).trim(); });
        Object.keys(row).forEach(function (k) {
          if (keep.indexOf(k.toLowerCase()) < 0 && !isGeometryName(k)) delete row[k];
        });
        return row;
      }
      case 'rename_column':
        key = findKey(row, str(op.from).trim());
        if (key != null && !isBlank(op.to)) {
          var v = row[key];
          delete row[key];
          row[String(op.to).trim()] = v;
        }
        return row;
      case 'replace_text':
        key = findKey(row, str(op.column).trim());
        if (key != null && row[key] != null && str(op.find) !== '') {
          row[key] = str(row[key]).split(op.find).join(str(op.replace));
        }
        return row;
      case 'multiply_column':
        key = findKey(row, str(op.column).trim());
        if (key != null && isNumeric(row[key])) row[key] = toNumber(row[key]) * (toNumber(op.factor) || 0);
        return row;
      case 'divide_column': {
        key = findKey(row, str(op.column).trim());
        var f = toNumber(op.factor);
        if (key != null && isNumeric(row[key]) && f) row[key] = toNumber(row[key]) / f;
        return row;
      }
      case 'compute_column': {
        if (op.mode === 'expression') return row;
        var target = str(op.target_column || op.column).trim();
        var result = evaluateArithmetic(op.expression, row);
        if (target && result != null) {
          var tk = findKey(row, target);
          row[tk == null ? target : tk] = result;
        }
        return row;
      }
      case 'trim_whitespace':
        key = findKey(row, str(op.column).trim());
        if (key != null && typeof row[key] === 'string') row[key] = row[key].trim();
        return row;
      case 'convert_type': {
        key = findKey(row, str(op.column).trim());
        if (key == null) return row;
        var tt = lower(op.target_type);
        var cur = row[key];
        if ((tt === 'integer' || tt === 'int') && isNumeric(cur)) row[key] = Math.round(toNumber(cur));
        else if ((tt === 'float' || tt === 'number' || tt === 'double') && isNumeric(cur)) row[key] = toNumber(cur);
        else if ((tt === 'string' || tt === 'text') && cur != null) {
          row[key] = typeof cur === 'object' ? JSON.stringify(cur) : String(cur);
        }
        return row;
      }
      case 'filter_rows':
        return filterKeeps(row, op) ? row : null;
      default:
        return row;
    }
  }

  function previewRows(sampleRows, ops, limit) {
    var n = limit == null ? PREVIEW_ROW_LIMIT : limit;
    return (sampleRows || []).slice(0, n).map(function (row) {
      var after = JSON.parse(JSON.stringify(row || {}));
      (ops || []).forEach(function (op) { if (after) after = applyToRow(after, op || {}); });
      return { before: row || {}, after: after };
    });
  }

  function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

  // The changed cells of each previewed row, rows without changes left out.
  function rowDiffs(preview) {
    var out = [];
    (preview || []).forEach(function (pair, index) {
      var before = pair.before || {};
      var after = pair.after || {};
      var changes = [];
      var columns = uniqueIgnoringCase(Object.keys(before).concat(Object.keys(after)));
      columns.forEach(function (c) {
        var b = before[c];
        var a = pair.after ? after[c] : undefined;
        if (!same(b, a)) changes.push({ column: c, before: b, after: a });
      });
      if (changes.length) out.push({ row: index + 1, changes: changes, removed: !pair.after });
    });
    return out;
  }

  function typeLabel(t) {
    var l = lower(t);
    if (l === 'integer' || l === 'int') return 'Integer';
    if (l === 'float' || l === 'number' || l === 'double' || l === 'real') return 'Real';
    if (l === 'string' || l === 'text') return 'String';
    return t ? String(t) : '';
  }

  function simulateSchema(schema, ops) {
    var columns = ((schema && schema.fields) || []).map(function (f) {
      return { name: str(f.name), type: f.type || 'string' };
    });
    var removed = [];
    var added = [];
    var renamed = [];
    var typeChanges = [];
    var geometryNote = '';
    function idx(name) {
      var l = lower(name).trim();
      for (var i = 0; i < columns.length; i++) if (columns[i].name.toLowerCase() === l) return i;
      return -1;
    }
    function push(list, v) { if (list.indexOf(v) < 0) list.push(v); }
    (ops || []).forEach(function (op) {
      op = op || {};
      var i;
      switch (op.type) {
        case 'drop_column':
          i = idx(op.column);
          if (i >= 0) { push(removed, columns[i].name); columns.splice(i, 1); }
          break;
        case 'keep_columns': {
          var keep = (op.columns || []).map(function (c) { return lower(c).trim(); });
          columns = columns.filter(function (c) {
            if (keep.indexOf(c.name.toLowerCase()) >= 0 || isGeometryName(c.name)) return true;
            push(removed, c.name);
            return false;
          });
          break;
        }
        case 'rename_column':
          i = idx(op.from);
          if (i >= 0 && !isBlank(op.to)) {
            renamed.push({ from: columns[i].name, to: String(op.to).trim() });
            columns[i].name = String(op.to).trim();
          }
          break;
        case 'convert_type':
          i = idx(op.column);
          if (i >= 0) {
            var nt = typeLabel(op.target_type);
            if (nt && nt !== typeLabel(columns[i].type)) {
              typeChanges.push({ column: columns[i].name, from: columns[i].type, to: nt });
              columns[i].type = nt;
            }
          }
          break;
        case 'compute_column': {
          var target = str(op.target_column || op.column).trim();
          if (target && idx(target) < 0) { columns.push({ name: target, type: 'Real' }); push(added, target); }
          break;
        }
        case 'buffer':
          geometryNote = ((schema && schema.geometry_type) || 'geometry') + ' → Polygon';
          break;
        case 'clip':
          if (!geometryNote) geometryNote = 'Clip keeps the part of each feature inside the area.';
          break;
        case 'simplify':
          if (!geometryNote) geometryNote = 'Simplify reduces geometry detail.';
          break;
        case 'reproject':
          geometryNote = 'EPSG → ' + q(op.target_crs);
          break;
        default:
          break;
      }
    });
    return { columns: columns, removed: removed, added: added, renamed: renamed,
      type_changes: typeChanges, geometry: geometryNote };
  }

  // Raster plans hold at most one clip, reproject and resample each, kept in
  // the order the engine runs them.
  function orderRasterOperations(ops) {
    var byType = {};
    (ops || []).forEach(function (op) { if (op && RASTER_ORDER.indexOf(op.type) >= 0) byType[op.type] = op; });
    return RASTER_ORDER.filter(function (t) { return byType[t]; }).map(function (t) { return byType[t]; });
  }

  function addRasterOperation(ops, op) {
    return orderRasterOperations((ops || []).filter(function (o) { return o.type !== op.type; }).concat([op]));
  }

  function quoteFilterValue(v) {
    var s = str(v);
    if (toNumber(s) != null) return s.trim();
    return "'" + s.replace(/'/g, "''") + "'";
  }

  function splitList(text) {
    return str(text).split(',').map(function (x) { return x.trim(); }).filter(function (x) { return x !== ''; });
  }

  function numOrNull(v) { return toNumber(v); }

  // Builds an operation from the typed values of the add/edit form (field
  // name to text, checkboxes as booleans); only the keys of the type are set.
  function operationFromValues(type, v) {
    v = v || {};
    var op = { type: type };
    var t = function (k) { return str(v[k]).trim(); };
    switch (type) {
      case 'drop_column': case 'trim_whitespace': op.column = t('column'); break;
      case 'rename_column': op.from = t('from'); op.to = t('to'); break;
      case 'replace_text': op.column = t('column'); op.find = str(v.find); op.replace = str(v.replace); break;
      case 'multiply_column': case 'divide_column': op.column = t('column'); op.factor = toNumber(v.factor) || 0; break;
      case 'compute_column':
        if (v.mode === 'expression') op.mode = 'expression';
        op.target_column = t('target_column');
        op.expression = t('expression');
        break;
      case 'convert_type': op.column = t('column'); op.target_type = t('target_type') || 'integer'; break;
      case 'filter_rows':
        if (v.mode === 'expression') {
          op.mode = 'expression';
          op.expression = t('expression');
        } else {
          op.column = t('column');
          op.operator = t('operator') || '=';
          if (op.operator === 'in' || op.operator === 'not_in') {
            op.values = splitList(v.value);
            op.value = op.values.length ? op.values[0] : '';
          } else {
            op.value = str(v.value);
            op.expression = op.column + ' ' + op.operator + ' ' + quoteFilterValue(v.value);
          }
        }
        break;
      case 'clip':
        if (v.mode === 'geometry') {
          op.mode = 'geometry';
          op.geometry = t('geometry');
        } else {
          op.mode = 'bbox';
          op.min_x = numOrNull(v.min_x);
          op.min_y = numOrNull(v.min_y);
          op.max_x = numOrNull(v.max_x);
          op.max_y = numOrNull(v.max_y);
        }
        break;
      case 'simplify':
        if (toNumber(v.tolerance) != null) op.tolerance = toNumber(v.tolerance);
        op.preserve_topology = v.preserve_topology !== false;
        op.units = 'source';
        break;
      case 'buffer':
        if (toNumber(v.distance) != null) op.distance = toNumber(v.distance);
        op.units = 'source';
        if (toNumber(v.quadrant_segments) != null) op.quadrant_segments = Math.round(toNumber(v.quadrant_segments));
        break;
      case 'reproject': op.target_crs = t('target_crs'); break;
      case 'resample': {
        op.method = t('method') || 'nearest';
        var x = toNumber(v.resolution_x);
        if (x != null) op.resolution_x = x;
        op.keep_square = v.keep_square !== false;
        var y = toNumber(v.resolution_y);
        op.resolution_y = op.keep_square ? x : (y != null ? y : x);
        break;
      }
      case 'keep_columns': op.columns = splitList(v.columns); break;
      default: break;
    }
    return op;
  }

  function blankOperation(type) {
    switch (type) {
      case 'convert_type': return { type: type, target_type: 'integer' };
      case 'filter_rows': return { type: type, operator: '=' };
      case 'clip': return { type: type, mode: 'bbox' };
      case 'simplify': return { type: type, preserve_topology: true, units: 'source' };
      case 'buffer': return { type: type, units: 'source' };
      case 'resample': return { type: type, method: 'nearest', keep_square: true };
      default: return { type: type };
    }
  }

  function epsgNumber(crs) {
    var m = /EPSG[:\s]*(\d+)/i.exec(str(crs));
    return m ? Number(m[1]) : null;
  }

  function isGeographicCrs(crs) {
    var s = str(crs);
    if (/CRS84/i.test(s) || /^\s*WGS\s*84\s*$/i.test(s)) return true;
    var n = epsgNumber(s);
    return n != null && ([4326, 4269, 4258, 4267, 4283, 4979].indexOf(n) >= 0 || (n >= 4000 && n <= 4199));
  }

  function isMetricCrs(crs) {
    if (isGeographicCrs(crs)) return false;
    var n = epsgNumber(crs);
    return n != null && ([3857, 27700, 2154, 25832, 3035].indexOf(n) >= 0 ||
      (n >= 32601 && n <= 32660) || (n >= 32701 && n <= 32760));
  }

  function unitsHint(crs) {
    if (isBlank(crs)) return 'Units: source CRS units. Source CRS is unknown.';
    if (isGeographicCrs(crs)) return 'Units: source CRS units (degrees for ' + crs + '). This is not metres.';
    if (isMetricCrs(crs)) return 'Units: source CRS units (metres for ' + crs + ').';
    return 'Units: source CRS units (' + crs + ').';
  }

  // Types offered to the picker, as the caller allows them; the edited
  // operation's own type is always offered.
  function pickerGroups(allowed, ownType) {
    var allow = (allowed || VECTOR_TYPES.concat(RASTER_TYPES)).slice();
    if (ownType && allow.indexOf(ownType) < 0) allow.push(ownType);
    var vectorOnly = VECTOR_TYPES.filter(function (x) { return RASTER_TYPES.indexOf(x) < 0; });
    var rasterOnly = !allow.some(function (x) { return vectorOnly.indexOf(x) >= 0; }) &&
      allow.some(function (x) { return RASTER_TYPES.indexOf(x) >= 0; });
    return OP_GROUPS.filter(function (g) { return rasterOnly ? g.name === 'Raster' : g.name !== 'Raster'; })
      .map(function (g) { return { name: g.name, types: g.types.filter(function (x) { return allow.indexOf(x) >= 0; }) }; })
      .filter(function (g) { return g.types.length > 0; });
  }

  // Page parts.
  function esc(v) {
    return str(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function cardDetail(op) {
    switch (op.type) {
      case 'drop_column': return esc(op.column);
      case 'rename_column': return esc(op.from) + ' → ' + esc(op.to);
      case 'replace_text': return esc(op.column) + ": '" + esc(op.find) + "' → '" + esc(op.replace) + "'";
      case 'multiply_column': return esc(op.column) + ' × ' + esc(op.factor);
      case 'divide_column': return esc(op.column) + ' ÷ ' + esc(op.factor);
      case 'compute_column': return esc(op.expression) + ' → ' + esc(op.target_column || op.column);
      case 'convert_type': return esc(op.column) + ' → ' + esc(op.target_type);
      case 'filter_rows': return esc(filterText(op));
      case 'keep_columns': return esc((op.columns || []).join(', '));
      default:
        if (META[op.type]) return esc(operationSummary(op));
        return '<span class="grey-text">' + esc(operationSummary(op)) + '</span>';
    }
  }

  function renderOperationsList(container, ops, handlers, warnings) {
    if (!container) return;
    handlers = handlers || {};
    ops = ops || [];
    if (!ops.length) {
      container.innerHTML = '<p class="transform-empty grey-text">No transformations planned yet.</p>';
      return;
    }
    var html = ops.map(function (op, i) {
      var m = meta(op.type);
      var w = (warnings || []).filter(function (x) { return x.step === i + 1; })[0];
      var moves = handlers.fixedOrder ? '' :
        '<button type="button" class="btn-flat op-up" data-index="' + i + '" title="Move up"' + (i === 0 ? ' disabled' : '') +
        '><i class="material-icons">arrow_upward</i></button>' +
        '<button type="button" class="btn-flat op-down" data-index="' + i + '" title="Move down"' +
        (i === ops.length - 1 ? ' disabled' : '') + '><i class="material-icons">arrow_downward</i></button>';
      return '<div class="transform-card' + (w ? ' incompatible' : '') + '" data-index="' + i + '" style="background:' + m.color + '">' +
        '<i class="material-icons">' + m.icon + '</i>' +
        '<div class="transform-card-body"><div class="transform-card-label">' + esc(m.label) + '</div>' +
        '<div class="transform-card-detail">' + cardDetail(op) + '</div>' +
        '<div class="transform-card-summary">' + esc(operationSummary(op)) + '</div>' +
        (w ? '<div class="transform-card-warning red-text">' + esc(w.message) + (w.suggestion ? ' ' + esc(w.suggestion) : '') + '</div>' : '') +
        '</div><div class="transform-card-actions">' + moves +
        '<button type="button" class="btn-flat op-edit" data-index="' + i + '" title="Edit"><i class="material-icons">edit</i></button>' +
        '<button type="button" class="btn-flat op-delete" data-index="' + i + '" title="Delete"><i class="material-icons">delete</i></button>' +
        '</div></div>';
    }).join('');
    container.innerHTML = html;
    function bind(cls, fn) {
      Array.prototype.forEach.call(container.querySelectorAll('.' + cls), function (b) {
        b.addEventListener('click', function () { if (fn) fn(Number(b.getAttribute('data-index'))); });
      });
    }
    bind('op-edit', handlers.edit);
    bind('op-delete', handlers.remove || handlers['delete']);
    bind('op-up', function (i) { if (handlers.move) handlers.move(i, i - 1); });
    bind('op-down', function (i) { if (handlers.move) handlers.move(i, i + 1); });
  }

  function renderSummary(container, ops) {
    if (!container) return;
    var lines = summaryLines(ops);
    container.innerHTML = lines.length ?
      '<ul>' + lines.map(function (l) { return '<li>✓ ' + esc(l) + '</li>'; }).join('') + '</ul>' :
      '<p>No transformations to summarize.</p>';
  }

  function renderSchemaDiff(container, diff) {
    if (!container) return;
    var parts = [];
    if (diff.removed.length) parts.push('<h6>Columns Removed</h6>' + diff.removed.map(function (c) { return '<div>− ' + esc(c) + '</div>'; }).join(''));
    if (diff.added.length) parts.push('<h6>Columns Added</h6>' + diff.added.map(function (c) { return '<div>+ ' + esc(c) + '</div>'; }).join(''));
    if (diff.renamed.length) parts.push('<h6>Columns Renamed</h6>' + diff.renamed.map(function (r) { return '<div>' + esc(r.from) + ' → ' + esc(r.to) + '</div>'; }).join(''));
    if (diff.type_changes.length) {
      parts.push('<h6>Column Type Changes</h6>' + diff.type_changes.map(function (c) {
        return '<div>' + esc(c.column) + ': ' + esc(c.from || '—') + ' → ' + esc(c.to) + '</div>';
      }).join(''));
    }
    if (diff.geometry) parts.push('<h6>Geometry</h6><div>' + esc(diff.geometry) + '</div>');
    container.innerHTML = parts.length ? parts.join('') : '<p>No schema changes detected for these operations.</p>';
  }

  function renderWarnings(container, warnings) {
    if (!container) return;
    if (!warnings || !warnings.length) { container.innerHTML = ''; container.style.display = 'none'; return; }
    container.style.display = '';
    container.innerHTML = warnings.map(function (w) {
      return '<div class="transform-warning"><b>Step ' + w.step + ':</b> ' + esc(w.message) +
        (w.suggestion ? ' <span class="grey-text">' + esc(w.suggestion) + '</span>' : '') + '</div>';
    }).join('');
  }

  function shown(v) { return v == null || v === '' ? '—' : (typeof v === 'object' ? JSON.stringify(v) : String(v)); }

  function renderRowDiffs(container, diffs) {
    if (!container) return;
    if (!diffs || !diffs.length) {
      container.innerHTML = '<p>No value changes detected in sample rows (file-level operations may apply at execution).</p>';
      return;
    }
    container.innerHTML = diffs.map(function (d, n) {
      var k = d.changes.length;
      var collapsed = k > ROW_COLLAPSE_OVER;
      var rows = d.changes.map(function (c, i) {
        return '<tr' + (collapsed && i >= ROW_COLLAPSED_SHOWN ? ' class="extra-change" style="display:none"' : '') + '><td>' +
          esc(c.column) + '</td><td>' + esc(shown(c.before)) + '</td><td>' + esc(shown(c.after)) + '</td></tr>';
      }).join('');
      return '<div class="row-diff" data-n="' + n + '"><b>Row ' + d.row + '</b> (' + k + (k === 1 ? ' change' : ' changes') + ')' +
        '<table><thead><tr><th>Column</th><th>Before</th><th>After</th></tr></thead><tbody>' + rows + '</tbody></table>' +
        (collapsed ? '<button type="button" class="btn-flat row-diff-toggle" data-k="' + k + '">Show all ' + k + ' changes</button>' : '') +
        '</div>';
    }).join('');
    Array.prototype.forEach.call(container.querySelectorAll('.row-diff-toggle'), function (b) {
      b.addEventListener('click', function () {
        var box = b.parentNode;
        var open = b.textContent === 'Show fewer';
        Array.prototype.forEach.call(box.querySelectorAll('.extra-change'), function (tr) { tr.style.display = open ? 'none' : ''; });
        b.textContent = open ? 'Show all ' + b.getAttribute('data-k') + ' changes' : 'Show fewer';
      });
    });
  }


  // The add/edit form. Every field is a labelled control whose id is
  // prefix + "-op-" + key, so two forms on one page stay apart.
  var FIELD_TYPES = ['Integer', 'Integer64', 'Real', 'String'];

  function fid(prefix, key) { return prefix + '-op-' + key; }

  function columnField(prefix, key, label, value, schema) {
    var names = schemaNames(schema);
    var id = fid(prefix, key);
    if (!names.length) return textField(prefix, key, label, value);
    return '<label for="' + id + '">' + esc(label) + '</label><select id="' + id + '" class="browser-default" data-key="' + key + '">' +
      '<option value=""></option>' + names.map(function (n) {
        return '<option value="' + esc(n) + '"' + (n === value ? ' selected' : '') + '>' + esc(n) + '</option>';
      }).join('') + '</select>';
  }

  function textField(prefix, key, label, value, placeholder) {
    var id = fid(prefix, key);
    return '<label for="' + id + '">' + esc(label) + '</label><input id="' + id + '" class="browser-default" data-key="' + key +
      '" value="' + esc(value == null ? '' : value) + '"' + (placeholder ? ' placeholder="' + esc(placeholder) + '"' : '') + '>';
  }

  function selectField(prefix, key, label, value, choices) {
    var id = fid(prefix, key);
    return '<label for="' + id + '">' + esc(label) + '</label><select id="' + id + '" class="browser-default" data-key="' + key + '">' +
      choices.map(function (c) {
        return '<option value="' + esc(c[0]) + '"' + (String(c[0]) === String(value) ? ' selected' : '') + '>' + esc(c[1]) + '</option>';
      }).join('') + '</select>';
  }

  function checkField(prefix, key, label, on) {
    var id = fid(prefix, key);
    return '<label for="' + id + '" class="op-check"><input type="checkbox" id="' + id + '" data-key="' + key + '"' +
      (on ? ' checked' : '') + '><span>' + esc(label) + '</span></label>';
  }

  var FILTER_OPERATORS = [['=', '='], ['!=', '!='], ['>', '>'], ['<', '<'], ['>=', '>='], ['<=', '<='],
    ['in', 'is one of'], ['not_in', 'is not one of']];
  var MODES = [['simple', 'Simple'], ['expression', 'Expression']];

  // The clip form is drawn on a map by default; "Coordinates" types the
  // bounds or a geometry. The choice and the map live per form prefix until
  // the dialog closes.
  var clipForms = {};
  function clipChoice(prefix) { return (clipForms[prefix] && clipForms[prefix].choice) || 'draw'; }
  function setClipChoice(prefix, choice) {
    clipForms[prefix] = clipForms[prefix] || {};
    clipForms[prefix].choice = choice;
  }

  function clipChoiceField(prefix) {
    var name = fid(prefix, 'clip_choice');
    var radio = function (value, label) {
      var id = name + '-' + value;
      return '<label for="' + id + '" class="op-radio"><input type="radio" name="' + name + '" id="' + id + '" value="' + value + '"' +
        (clipChoice(prefix) === value ? ' checked' : '') + ' data-clip-choice="' + value + '"><span>' + label + '</span></label>';
    };
    return '<fieldset class="op-clip-choice"><legend>Clip using</legend>' + radio('draw', 'Draw') + ' ' + radio('coordinates', 'Coordinates') + '</fieldset>';
  }

  // Drawing keeps the stored values in hidden fields; the map fills them.
  function clipDrawFields(op, schema, prefix) {
    var crs = schema && schema.crs;
    var hidden = function (key, value) {
      return '<input type="hidden" id="' + fid(prefix, key) + '" data-key="' + key + '" value="' + esc(value == null ? '' : value) + '">';
    };
    var raster = !!(schema && schema.is_raster);
    return '<p class="create-hint">' + esc(crs ? 'Coordinates use source CRS: ' + crs :
      'Source CRS is unknown. Values are in the dataset’s coordinate units.') + '</p>' +
      hidden('mode', op.mode === 'geometry' && !raster ? 'geometry' : 'bbox') + hidden('geometry', op.geometry) +
      hidden('min_x', op.min_x) + hidden('min_y', op.min_y) + hidden('max_x', op.max_x) + hidden('max_y', op.max_y) +
      '<div id="' + fid(prefix, 'clip-crs') + '" class="op-clip-crs hide"><p>This layer has geometry but no identifiable CRS. Select CRS before drawing.</p>' +
      '<label for="' + fid(prefix, 'clip-crs-select') + '">Select CRS</label><select id="' + fid(prefix, 'clip-crs-select') + '" class="browser-default"></select>' +
      '<input id="' + fid(prefix, 'clip-crs-custom') + '" class="browser-default hide" placeholder="EPSG:32633" aria-label="Custom CRS">' +
      '<button type="button" class="btn-flat btn-small" id="' + fid(prefix, 'clip-crs-apply') + '">Apply</button></div>' +
      '<div class="op-clip-tools" role="group" aria-label="Draw">' +
      '<button type="button" class="btn-flat btn-small" data-clip-tool="rectangle">Rectangle</button>' +
      (raster ? '' : '<button type="button" class="btn-flat btn-small" data-clip-tool="polygon">Polygon</button>') +
      '<button type="button" class="btn-flat btn-small" data-clip-tool="redraw">Redraw</button>' +
      '<button type="button" class="btn-flat btn-small" data-clip-tool="extent">Use current extent</button>' +
      '<button type="button" class="btn-flat btn-small" data-clip-tool="clear">Clear</button></div>' +
      '<div id="' + fid(prefix, 'clip-map') + '" class="op-clip-map"></div>' +
      '<p id="' + fid(prefix, 'clip-status') + '" class="op-clip-status"></p>' +
      '<p id="' + fid(prefix, 'clip-extent') + '" class="op-clip-extent"></p>';
  }

  // Starts the map of a drawn clip form (the page's MireloClipMap), or
  // stops it when the form shows something else.
  function syncClipMap(prefix, schema) {
    var form = clipForms[prefix] = clipForms[prefix] || {};
    var doc = root.document;
    var mapEl = doc && doc.getElementById(fid(prefix, 'clip-map'));
    if (form.map && (!mapEl || form.mapEl !== mapEl)) { form.map.destroy(); form.map = null; form.mapEl = null; }
    var box = mapEl && mapEl.closest ? mapEl.closest('.transform-dialog-box') : null;
    var wide = doc && doc.getElementById(fid(prefix, 'fields'));
    if (wide && wide.closest && wide.closest('.transform-dialog-box')) wide.closest('.transform-dialog-box').classList.toggle('is-wide', !!mapEl);
    if (!mapEl || form.map || !root.MireloClipMap) return;
    form.mapEl = mapEl;
    form.map = root.MireloClipMap.start({ prefix: prefix, fid: function (key) { return fid(prefix, key); }, schema: schema, box: box });
  }

  function buildEditFieldsForType(op, schema, prefix) {
    op = op || {};
    var t = op.type;
    var crs = schema && schema.crs;
    switch (t) {
      case 'drop_column': case 'trim_whitespace': return columnField(prefix, 'column', 'Column', op.column, schema);
      case 'rename_column':
        return columnField(prefix, 'from', 'From', op.from, schema) + textField(prefix, 'to', 'To', op.to);
      case 'replace_text':
        return columnField(prefix, 'column', 'Column', op.column, schema) + textField(prefix, 'find', 'Find', op.find) +
          textField(prefix, 'replace', 'Replace', op.replace);
      case 'multiply_column': case 'divide_column':
        return columnField(prefix, 'column', 'Column', op.column, schema) + textField(prefix, 'factor', 'Factor', op.factor);
      case 'compute_column': {
        var expr = op.mode === 'expression';
        return selectField(prefix, 'mode', 'Mode', expr ? 'expression' : 'simple', MODES) +
          textField(prefix, 'target_column', 'Output column', op.target_column || op.column) +
          (expr ? '<label for="' + fid(prefix, 'expression') + '">Expression</label><textarea id="' + fid(prefix, 'expression') +
            '" data-key="expression" class="browser-default">' + esc(op.expression) + '</textarea>' +
            '<p class="create-hint">Expression syntax: Field names, numbers, quoted text, + − × ÷, comparisons, AND / OR, parentheses, IN, and functions abs, round, length, lower, upper, trim, coalesce, substr, nullif, and CAST. This is not a SQL query.</p>'
            : textField(prefix, 'expression', 'Expression', op.expression) +
            '<p class="create-hint">Use + − × ÷ with field names and numbers.</p>');
      }
      case 'convert_type':
        return columnField(prefix, 'column', 'Column', op.column, schema) +
          selectField(prefix, 'target_type', 'Target type', op.target_type || 'integer',
            [['integer', 'integer'], ['float', 'float'], ['string', 'string']]);
      case 'filter_rows': {
        if (op.mode === 'expression') {
          return selectField(prefix, 'mode', 'Mode', 'expression', MODES) +
            '<label for="' + fid(prefix, 'expression') + '">Expression</label><textarea id="' + fid(prefix, 'expression') +
            '" data-key="expression" class="browser-default">' + esc(op.expression) + '</textarea>' +
            '<p class="create-hint">Keep rows matching a condition such as population > 10000 AND status = \'active\'. This is not a SQL query.</p>';
        }
        var list = op.operator === 'in' || op.operator === 'not_in';
        return selectField(prefix, 'mode', 'Mode', 'simple', MODES) + columnField(prefix, 'column', 'Column', op.column, schema) +
          selectField(prefix, 'operator', 'Operator', op.operator || '=', FILTER_OPERATORS) +
          textField(prefix, 'value', list ? 'Values (comma-separated)' : 'Value',
            list && Array.isArray(op.values) ? op.values.join(', ') : op.value);
      }
      case 'clip':
        if (clipChoice(prefix) === 'draw') return clipChoiceField(prefix) + clipDrawFields(op, schema, prefix);
        return clipChoiceField(prefix) + '<p class="create-hint">' + esc(crs ? 'Coordinates use source CRS: ' + crs :
          'Source CRS is unknown. Values are in the dataset’s coordinate units.') + '</p>' +
          (schema && schema.is_raster ? '' : selectField(prefix, 'mode', 'Clip using', op.mode === 'geometry' ? 'geometry' : 'bbox',
            [['bbox', 'Bounding box'], ['geometry', 'Geometry']])) +
          (op.mode === 'geometry' ? '<label for="' + fid(prefix, 'geometry') + '">Geometry</label><textarea id="' + fid(prefix, 'geometry') +
            '" data-key="geometry" class="browser-default" placeholder="Paste WKT or GeoJSON Polygon / MultiPolygon.">' + esc(op.geometry) + '</textarea>'
            : textField(prefix, 'min_x', 'Min X', op.min_x) + textField(prefix, 'min_y', 'Min Y', op.min_y) +
            textField(prefix, 'max_x', 'Max X', op.max_x) + textField(prefix, 'max_y', 'Max Y', op.max_y));
      case 'simplify':
        return textField(prefix, 'tolerance', 'Tolerance', op.tolerance) + '<p class="create-hint">' + esc(unitsHint(crs)) + '</p>' +
          checkField(prefix, 'preserve_topology', 'Preserve topology', op.preserve_topology !== false);
      case 'buffer':
        return textField(prefix, 'distance', 'Distance', op.distance) + '<p class="create-hint">' + esc(unitsHint(crs)) + '</p>' +
          textField(prefix, 'quadrant_segments', 'Quadrant segments', op.quadrant_segments);
      case 'reproject':
        return textField(prefix, 'target_crs', 'Target CRS', op.target_crs, 'EPSG:32617');
      case 'resample':
        return selectField(prefix, 'method', 'Resampling method', op.method || 'nearest',
          [['nearest', 'Nearest Neighbor'], ['bilinear', 'Bilinear'], ['cubic', 'Cubic']]) +
          '<p class="create-hint">Nearest Neighbor is best for categorical/classified rasters. Bilinear is a good general-purpose option for continuous imagery. Cubic is smoother interpolation for continuous imagery.</p>' +
          textField(prefix, 'resolution_x', 'Pixel size X', op.resolution_x) +
          textField(prefix, 'resolution_y', 'Pixel size Y', op.resolution_y == null ? op.resolution_x : op.resolution_y) +
          checkField(prefix, 'keep_square', 'Keep pixels square', op.keep_square !== false);
      case 'keep_columns':
        return textField(prefix, 'columns', 'Columns (comma-separated)', (op.columns || []).join(', '));
      case undefined: case null: case '': return '<p>Choose a transformation.</p>';
      default: return '<p>This operation has no editable fields.</p>';
    }
  }

  function buildEditForm(op, allowed, schema, prefix) {
    op = op || {};
    var groups = pickerGroups(allowed, op.type);
    var picker = '<label for="' + fid(prefix, 'type') + '">Transformation</label><select id="' + fid(prefix, 'type') +
      '" class="browser-default"><option value=""></option>' + groups.map(function (g) {
        return '<optgroup label="' + esc(g.name) + '">' + g.types.map(function (t) {
          return '<option value="' + t + '"' + (t === op.type ? ' selected' : '') + '>' + esc(meta(t).label) + '</option>';
        }).join('') + '</optgroup>';
      }).join('') + '</select>';
    return picker + '<div id="' + fid(prefix, 'fields') + '" class="op-fields">' + buildEditFieldsForType(op, schema, prefix) + '</div>';
  }

  function formValues(rootEl) {
    var v = {};
    Array.prototype.forEach.call(rootEl.querySelectorAll('[data-key]'), function (el) {
      v[el.getAttribute('data-key')] = el.type === 'checkbox' ? el.checked : el.value;
    });
    return v;
  }

  function readEditForm(op, prefix) {
    var doc = root.document;
    var typeEl = doc.getElementById(fid(prefix, 'type'));
    var type = (typeEl && typeEl.value) || (op && op.type) || '';
    var fields = doc.getElementById(fid(prefix, 'fields'));
    if (!type) return { type: '' };
    var out = operationFromValues(type, fields ? formValues(fields) : {});
    if (op && (type === 'multiply_column' || type === 'divide_column') && out.factor == null) out.factor = op.factor;
    return out;
  }

  // Rebuilds the fields when the type, a mode or the clip choice changes,
  // keeping what was typed so far; Y follows X while pixels stay square.
  function bindEditForm(rootEl, schema, prefix) {
    var doc = root.document;
    clipForms[prefix] = clipForms[prefix] || {};
    clipForms[prefix].schema = schema;
    function rebuild(type) {
      var fields = doc.getElementById(fid(prefix, 'fields'));
      var op = type ? blankOperation(type) : {};
      if (type && fields.getAttribute('data-type') === type) op = Object.assign(op, formValues(fields));
      fields.innerHTML = buildEditFieldsForType(op, schema, prefix);
      fields.setAttribute('data-type', type || '');
      syncClipMap(prefix, schema);
    }
    var typeEl = doc.getElementById(fid(prefix, 'type'));
    var fieldsEl = doc.getElementById(fid(prefix, 'fields'));
    fieldsEl.setAttribute('data-type', typeEl.value || '');
    typeEl.addEventListener('change', function () { rebuild(typeEl.value); });
    fieldsEl.addEventListener('change', function (ev) {
      var choice = ev.target && ev.target.getAttribute('data-clip-choice');
      if (choice) { setClipChoice(prefix, choice); rebuild(typeEl.value); return; }
      if (ev.target && ev.target.getAttribute('data-key') === 'mode' && typeEl.value === 'clip') setClipChoice(prefix, 'coordinates');
      var key = ev.target && ev.target.getAttribute('data-key');
      if (key === 'mode' || key === 'operator') rebuild(typeEl.value);
    });
    fieldsEl.addEventListener('input', function (ev) {
      if (!ev.target || ev.target.getAttribute('data-key') !== 'resolution_x') return;
      var sq = doc.getElementById(fid(prefix, 'keep_square'));
      var y = doc.getElementById(fid(prefix, 'resolution_y'));
      if (sq && sq.checked && y) y.value = ev.target.value;
    });
  }

  var api = {
    META: META,
    OP_GROUPS: OP_GROUPS,
    PREVIEW_ROW_LIMIT: PREVIEW_ROW_LIMIT,
    VECTOR_TYPES: VECTOR_TYPES,
    RASTER_TYPES: RASTER_TYPES,
    meta: meta,
    operationSummary: operationSummary,
    summaryLines: summaryLines,
    operationColumns: operationColumns,
    expressionReferences: expressionReferences,
    looksLikeSql: looksLikeSql,
    evaluateArithmetic: evaluateArithmetic,
    suggestColumn: suggestColumn,
    validateOperations: validateOperations,
    previewRows: previewRows,
    rowDiffs: rowDiffs,
    simulateSchema: simulateSchema,
    orderRasterOperations: orderRasterOperations,
    addRasterOperation: addRasterOperation,
    operationFromValues: operationFromValues,
    blankOperation: blankOperation,
    isGeographicCrs: isGeographicCrs,
    isMetricCrs: isMetricCrs,
    unitsHint: unitsHint,
    pickerGroups: pickerGroups,
    buildEditForm: buildEditForm,
    buildEditFieldsForType: buildEditFieldsForType,
    readEditForm: readEditForm,
    bindEditForm: bindEditForm,
    onModalOpened: function (prefix) { syncClipMap(prefix || 'edit', clipForms[prefix || 'edit'] && clipForms[prefix || 'edit'].schema); },
    onModalClosed: function (prefix) {
      var form = clipForms[prefix || 'edit'];
      if (form && form.map) form.map.destroy();
      delete clipForms[prefix || 'edit'];
    },
    renderOperationsList: renderOperationsList,
    renderSummary: renderSummary,
    renderSchemaDiff: renderSchemaDiff,
    renderWarnings: renderWarnings,
    renderRowDiffs: renderRowDiffs
  };
  root.TransformOps = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
