// Shared pipeline helpers: dataset schema, the Output Fields chooser, the
// output-format catalogue and its lists, and the CRS lists.
(function (root) {
  'use strict';

  var ADDABLE_OP_TYPES = ['rename_column', 'replace_text', 'compute_column', 'trim_whitespace',
    'convert_type', 'filter_rows', 'clip', 'simplify', 'buffer'];
  var RASTER_OP_TYPES = ['clip', 'reproject', 'resample'];
  var CRS_CHOICES = [
    { value: '', label: 'Keep source CRS' },
    { value: 'EPSG:4326', label: 'EPSG:4326 — WGS 84' },
    { value: 'EPSG:3857', label: 'EPSG:3857 — Web Mercator' },
    { value: 'EPSG:4269', label: 'EPSG:4269 — NAD83' },
    { value: 'EPSG:27700', label: 'EPSG:27700 — British National Grid' },
    { value: 'custom', label: 'Custom EPSG…' }
  ];
  var KEEP_SOURCE_FORMAT = '';
  var OTHER_FORMAT = '__other__';
  var COMMON_LIMIT = 8;

  function emptyCatalog() {
    return { vector: { input: [], output: [] }, raster: { input: [], output: [] } };
  }

  var catalog = null;
  var catalogPromise = null;

  // Loaded on its own (under Node, by its tests) it takes core.js beside it.
  var core = root.MireloCore || (typeof require === 'function' ? require('./core.js') : null);
  var escapeHtml = core.escapeHtml;
  var escapeAttr = core.escapeAttr;

  function displayFieldType(t) {
    var s = t == null ? '' : String(t);
    switch (s.toLowerCase()) {
      case 'integer': case 'int': return 'Integer';
      case 'float': case 'number': case 'double': case 'real': return 'Real';
      case 'string': case 'text': return 'String';
      default: return s;
    }
  }

  function layersOf(job, names) {
    var layers = (job && Array.isArray(job.layers)) ? job.layers : [];
    if (!names || !names.length) return layers;
    var wanted = {};
    names.forEach(function (n) { wanted[n] = true; });
    return layers.filter(function (l) { return l && wanted[l.name]; });
  }

  function attributeFields(job, names) {
    var seen = {};
    var out = [];
    layersOf(job, names).forEach(function (layer) {
      ((layer && layer.fields) || []).forEach(function (f) {
        if (!f || f.name == null) return;
        var key = String(f.name).toLowerCase();
        if (seen[key]) return;
        seen[key] = true;
        out.push({ name: String(f.name), type: f.type || '' });
      });
    });
    return out;
  }

  function geometryFromJob(job, names) {
    var picked = layersOf(job, names);
    var layer = picked[0] || ((job && job.layers) || [])[0] || null;
    var geometryType = (layer && layer.geometry_type) || '';
    var crs = (layer && (layer.crs || layer.epsg)) || (job && (job.crs || job.epsg)) || '';
    var g = String(geometryType).toLowerCase();
    return { geometryType: geometryType, crs: crs, hasGeometry: g !== '' && g !== 'none' && g !== 'null' };
  }

  function schemaFromJob(job, names) {
    var geo = geometryFromJob(job, names);
    var raster = !!job && job.dataset_type === 'raster';
    return {
      fields: attributeFields(job, names),
      geometryType: geo.geometryType,
      crs: geo.crs,
      hasGeometry: geo.hasGeometry,
      isRaster: raster,
      datasetType: raster ? 'raster' : '',
      pixelSize: (job && job.pixel_size) || null,
      width: (job && job.width) || 0,
      height: (job && job.height) || 0
    };
  }

  function visibleOps(ops) {
    return (ops || []).filter(function (op) { return op && op.type !== 'keep_columns'; });
  }

  function simulatedColumns(result) {
    if (!result) return null;
    var list = Array.isArray(result) ? result
      : Array.isArray(result.columns) ? result.columns
      : Array.isArray(result.fields) ? result.fields
      : Array.isArray(result.finalColumns) ? result.finalColumns : null;
    if (!list) return null;
    return list.map(function (c) {
      return typeof c === 'string' ? { name: c, type: 'String' } : { name: c.name, type: c.type };
    });
  }

  function resultingAttributeFields(schema, ops) {
    var fields = (schema && schema.fields) || [];
    var T = root.TransformOps;
    if (T && typeof T.simulateSchema === 'function') {
      try {
        var cols = simulatedColumns(T.simulateSchema(schema, visibleOps(ops)));
        if (cols) return cols.map(function (c) { return { name: c.name, type: displayFieldType(c.type) }; });
      } catch (e) { /* the schema as it is */ }
    }
    return fields.map(function (f) { return { name: f.name, type: displayFieldType(f.type) }; });
  }

  // The starting state of each toggle: on, unless a previous selection
  // (lower-cased name -> on/off) says otherwise; names it does not hold are
  // off when it came from an explicit keep list.
  function fieldItems(fields, previous, explicit) {
    return (fields || []).map(function (f) {
      var on = true;
      if (previous) {
        var key = String(f.name).toLowerCase();
        if (Object.prototype.hasOwnProperty.call(previous, key)) on = !!previous[key];
        else on = !explicit;
      }
      return { name: f.name, type: displayFieldType(f.type), selected: on };
    });
  }

  function keepColumnsOf(items) {
    if (!items || !items.length) return [];
    var on = items.filter(function (i) { return i.selected; });
    if (on.length === items.length) return [];
    return on.map(function (i) { return i.name; });
  }

  function keepNamesToSelection(names) {
    if (!names || !names.length) return null;
    var sel = {};
    names.forEach(function (n) { sel[String(n).toLowerCase()] = true; });
    return sel;
  }

  function fieldsCountText(items) {
    if (!items || !items.length) return '';
    var k = items.filter(function (i) { return i.selected; }).length;
    return k + ' of ' + items.length + ' fields selected';
  }

  function toggles(host) {
    return host ? Array.prototype.slice.call(host.querySelectorAll('.pipeline-field-toggle')) : [];
  }

  function itemsFromHost(host) {
    return toggles(host).map(function (el) {
      return { name: el.getAttribute('data-field'), selected: el.getAttribute('aria-pressed') === 'true' };
    });
  }

  function selectedFieldNames(host) {
    return itemsFromHost(host).filter(function (i) { return i.selected; }).map(function (i) { return i.name; });
  }

  function selectedKeepColumns(host) { return keepColumnsOf(itemsFromHost(host)); }

  function captureFieldSelection(host) {
    var items = itemsFromHost(host);
    if (!items.length) return null;
    var sel = {};
    items.forEach(function (i) { sel[String(i.name).toLowerCase()] = i.selected; });
    return sel;
  }

  function setToggle(el, on) {
    el.setAttribute('aria-pressed', on ? 'true' : 'false');
    el.classList.toggle('is-selected', !!on);
  }

  function setFieldSelected(host, name, on) {
    toggles(host).forEach(function (el) {
      if (el.getAttribute('data-field') === name) setToggle(el, on);
    });
    updateFieldsCount(host);
  }

  function part(host, cls, tag) {
    var el = host.querySelector('.' + cls);
    if (!el) {
      el = document.createElement(tag || 'div');
      el.className = cls;
      host.appendChild(el);
    }
    return el;
  }

  function updateFieldsCount(host) {
    if (!host) return;
    var count = host.querySelector('.pipeline-fields-count');
    if (count) count.textContent = fieldsCountText(itemsFromHost(host));
  }

  function applyFilter(host) {
    var box = host.querySelector('.pipeline-fields-filter');
    var text = box ? box.value.trim().toLowerCase() : '';
    toggles(host).forEach(function (el) {
      var match = !text || el.getAttribute('data-field').toLowerCase().indexOf(text) >= 0;
      el.classList.toggle('hide', !match);
    });
  }

  // options: {host, fields, previous, explicit, keepFilter, onChange}
  function renderOutputFields(options) {
    var o = options || {};
    var host = o.host;
    if (!host) return [];
    var items = fieldItems(o.fields, o.previous, o.explicit);
    var changed = function () {
      updateFieldsCount(host);
      if (typeof o.onChange === 'function') o.onChange(selectedKeepColumns(host));
    };
    var empty = part(host, 'pipeline-fields-empty', 'p');
    if (!empty.textContent) empty.textContent = 'No fields to choose from.';
    var box = part(host, 'pipeline-fields-filter', 'input');
    box.type = 'search';
    box.placeholder = 'Filter fields';
    var tools = part(host, 'pipeline-fields-tools');
    var list = part(host, 'pipeline-fields-list');
    part(host, 'pipeline-fields-count', 'p');
    if (!tools.childNodes.length) {
      tools.innerHTML = '<button type="button" class="btn-flat pipeline-fields-all">Select all</button>' +
        '<button type="button" class="btn-flat pipeline-fields-none">Clear all</button>';
    }
    if (!o.keepFilter) box.value = '';
    list.innerHTML = items.map(function (i) {
      return '<button type="button" class="pipeline-field-toggle' + (i.selected ? ' is-selected' : '') +
        '" data-field="' + escapeAttr(i.name) + '" aria-pressed="' + (i.selected ? 'true' : 'false') + '">' +
        '<span class="pipeline-field-name">' + escapeHtml(i.name) + '</span> ' +
        '<span class="pipeline-field-type grey-text">(' + escapeHtml(i.type) + ')</span></button>';
    }).join('');
    var none = items.length === 0;
    list.classList.toggle('hide', none);
    box.classList.toggle('hide', none);
    tools.classList.toggle('hide', none);
    empty.classList.toggle('hide', !none);
    if (!host.dataset.pipelineBound) {
      host.dataset.pipelineBound = '1';
      host.addEventListener('click', function (ev) {
        var t = ev.target.closest ? ev.target.closest('button') : null;
        if (!t || !host.contains(t)) return;
        if (t.classList.contains('pipeline-field-toggle')) {
          setToggle(t, t.getAttribute('aria-pressed') !== 'true');
        } else if (t.classList.contains('pipeline-fields-all') || t.classList.contains('pipeline-fields-none')) {
          var on = t.classList.contains('pipeline-fields-all');
          toggles(host).forEach(function (el) { setToggle(el, on); });
        } else {
          return;
        }
        if (host._pipelineChanged) host._pipelineChanged();
      });
      box.addEventListener('input', function () { applyFilter(host); });
    }
    host._pipelineChanged = changed;
    applyFilter(host);
    updateFieldsCount(host);
    return items;
  }

  function normaliseCatalog(c) {
    var out = emptyCatalog();
    ['vector', 'raster'].forEach(function (kind) {
      ['input', 'output'].forEach(function (dir) {
        var list = c && c[kind] && c[kind][dir];
        out[kind][dir] = Array.isArray(list) ? list : [];
      });
    });
    return out;
  }

  function loadFormatCatalog() {
    if (catalog) return Promise.resolve(catalog);
    if (catalogPromise) return catalogPromise;
    catalogPromise = fetch('/api/v1/formats', { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) throw new Error('formats ' + res.status);
        return res.json();
      })
      .then(function (c) { catalog = normaliseCatalog(c); return catalog; })
      .catch(function () { catalog = emptyCatalog(); return catalog; })
      .then(function (c) { catalogPromise = null; return c; });
    return catalogPromise;
  }

  function setFormatCatalog(c) { catalog = normaliseCatalog(c); }

  function formatsFor(kind) {
    var c = catalog || emptyCatalog();
    return (kind === 'raster' ? c.raster.output : c.vector.output) || [];
  }

  function formatLabel(f) {
    if (!f) return '';
    if (f.label) return f.label;
    var base = f.name || f.id || '';
    var ext = Array.isArray(f.extensions) && f.extensions.length ? f.extensions[0] : '';
    return ext ? base + ' (.' + String(ext).replace(/^\./, '') + ')' : base;
  }

  function splitFormats(entries) {
    var flagged = entries.filter(function (f) { return f && f.common; });
    var common = flagged.length ? flagged : entries.slice(0, COMMON_LIMIT);
    var isCommon = function (f) { return common.indexOf(f) >= 0; };
    return { common: common, others: entries.filter(function (f) { return !f.common && !isCommon(f); }) };
  }

  // The choices of a format list: {keepSource, common, hasOther, others,
  // selected, otherSelected}; selected is a value of the list.
  function formatChoices(kind, wanted, keepSource) {
    var entries = formatsFor(kind);
    var split = splitFormats(entries);
    var others = entries.filter(function (f) { return !f.common; });
    var ids = function (list) { return list.map(function (f) { return f.id; }); };
    var res = {
      keepSource: !!keepSource,
      common: split.common,
      hasOther: others.length > 0,
      others: others,
      selected: '',
      otherSelected: ''
    };
    var w = wanted == null ? '' : String(wanted);
    if (w && ids(split.common).indexOf(w) >= 0) {
      res.selected = w;
    } else if (w && ids(others).indexOf(w) >= 0) {
      res.selected = OTHER_FORMAT;
      res.otherSelected = w;
    } else {
      res.selected = split.common.length ? split.common[0].id : KEEP_SOURCE_FORMAT;
    }
    return res;
  }

  function otherFormatsMatching(kind, search) {
    var text = String(search || '').trim().toLowerCase();
    return formatsFor(kind).filter(function (f) {
      if (f.common) return false;
      var hay = [f.id, f.name, f.label].join(' ').toLowerCase();
      return !text || hay.indexOf(text) >= 0;
    });
  }

  function optionHtml(value, label, selected) {
    return '<option value="' + escapeAttr(value) + '"' + (selected ? ' selected' : '') + '>' + escapeHtml(label) + '</option>';
  }

  function refreshSelect(select) {
    if (root.M && root.M.FormSelect && select && !select.classList.contains('browser-default')) {
      try { root.M.FormSelect.init(select); } catch (e) { /* drawn as it is */ }
    }
  }

  // options: {kind, wanted, keepSource, otherSelect, otherWrap, otherSearch}
  function fillFormatSelect(select, options) {
    var o = options || {};
    if (!select) return null;
    var ch = formatChoices(o.kind, o.wanted, o.keepSource);
    var html = '';
    if (ch.keepSource) html += optionHtml(KEEP_SOURCE_FORMAT, 'Keep source format', ch.selected === KEEP_SOURCE_FORMAT);
    if (ch.common.length) {
      html += '<optgroup label="Common formats">' + ch.common.map(function (f) {
        return optionHtml(f.id, formatLabel(f), ch.selected === f.id);
      }).join('') + '</optgroup>';
    }
    if (ch.hasOther) html += optionHtml(OTHER_FORMAT, 'All formats…', ch.selected === OTHER_FORMAT);
    select.innerHTML = html;
    select.value = ch.selected;
    if (o.otherSelect) fillOtherFormats(o.otherSelect, o.kind, o.otherSearch ? o.otherSearch.value : '', ch.otherSelected);
    if (o.otherWrap) o.otherWrap.classList.toggle('hide', ch.selected !== OTHER_FORMAT);
    refreshSelect(select);
    return ch;
  }

  function fillOtherFormats(select, kind, search, wanted) {
    if (!select) return;
    var list = otherFormatsMatching(kind, search);
    var keep = wanted != null ? wanted : select.value;
    select.innerHTML = list.map(function (f) { return optionHtml(f.id, formatLabel(f), f.id === keep); }).join('');
    if (keep && list.some(function (f) { return f.id === keep; })) select.value = keep;
    refreshSelect(select);
  }

  function resolvedFormat(select, otherSelect) {
    if (!select) return KEEP_SOURCE_FORMAT;
    if (select.value === OTHER_FORMAT) return (otherSelect && otherSelect.value) || KEEP_SOURCE_FORMAT;
    return select.value;
  }

  function bindFormatSelect(select, options) {
    var o = options || {};
    if (!select || select.dataset.pipelineFormatBound) return;
    select.dataset.pipelineFormatBound = '1';
    select.addEventListener('change', function () {
      if (o.otherWrap) o.otherWrap.classList.toggle('hide', select.value !== OTHER_FORMAT);
      if (typeof o.onChange === 'function') o.onChange(resolvedFormat(select, o.otherSelect));
    });
    if (o.otherSearch && o.otherSelect) {
      o.otherSearch.addEventListener('input', function () {
        fillOtherFormats(o.otherSelect, o.kind, o.otherSearch.value);
      });
    }
    if (o.otherSelect) {
      o.otherSelect.addEventListener('change', function () {
        if (typeof o.onChange === 'function') o.onChange(resolvedFormat(select, o.otherSelect));
      });
    }
  }

  function crsChoices(targetOnly, emptyLabel) {
    if (targetOnly) {
      return [{ value: '', label: 'Select CRS' }].concat(CRS_CHOICES.slice(1));
    }
    return CRS_CHOICES.map(function (c) {
      return c.value === '' && emptyLabel ? { value: '', label: emptyLabel } : { value: c.value, label: c.label };
    });
  }

  function crsSelection(current) {
    var v = current == null ? '' : String(current).trim();
    var listed = CRS_CHOICES.some(function (c) { return c.value === v && c.value !== 'custom'; });
    return listed ? { value: v, custom: '' } : { value: 'custom', custom: v };
  }

  function fillCRSList(select, choices, current, customInput) {
    if (!select) return;
    var sel = crsSelection(current);
    select.innerHTML = choices.map(function (c) { return optionHtml(c.value, c.label, c.value === sel.value); }).join('');
    select.value = sel.value;
    if (customInput) {
      if (sel.value === 'custom') customInput.value = sel.custom;
      customInput.classList.toggle('hide', sel.value !== 'custom');
    }
    refreshSelect(select);
  }

  function fillCRSSelect(select, current, options) {
    var o = options || {};
    fillCRSList(select, crsChoices(false, o.emptyLabel), current, o.customInput);
  }

  function fillTargetCRSSelect(select, current, options) {
    var o = options || {};
    fillCRSList(select, crsChoices(true), current, o.customInput);
  }

  function selectedCRS(select, customInput) {
    if (!select) return '';
    if (select.value === 'custom') return customInput ? customInput.value.trim() : '';
    return select.value;
  }

  function setCRS(select, value, options) {
    var o = options || {};
    if (o.targetOnly) fillTargetCRSSelect(select, value, o);
    else fillCRSSelect(select, value, o);
  }

  function bindCRS(select, customInput, onChange) {
    if (!select || select.dataset.pipelineCrsBound) return;
    select.dataset.pipelineCrsBound = '1';
    select.addEventListener('change', function () {
      if (customInput) customInput.classList.toggle('hide', select.value !== 'custom');
      if (typeof onChange === 'function') onChange(selectedCRS(select, customInput));
    });
    if (customInput) {
      customInput.addEventListener('input', function () {
        if (typeof onChange === 'function') onChange(selectedCRS(select, customInput));
      });
    }
  }

  function inspectSummary(job) {
    if (!job) return '';
    var first = (job.layers || [])[0] || {};
    var names = attributeFields(job).map(function (f) { return f.name; }).join(', ');
    var crs = job.crs || job.epsg || first.crs || first.epsg || '';
    return [job.filename, job.format || job.driver, job.dataset_type, names, crs]
      .filter(function (p) { return p != null && p !== ''; }).join(' · ');
  }

  root.MireloPipeline = {
    ADDABLE_OP_TYPES: ADDABLE_OP_TYPES,
    RASTER_OP_TYPES: RASTER_OP_TYPES,
    CRS_CHOICES: CRS_CHOICES,
    KEEP_SOURCE_FORMAT: KEEP_SOURCE_FORMAT,
    OTHER_FORMAT: OTHER_FORMAT,
    attributeFields: attributeFields,
    schemaFromJob: schemaFromJob,
    geometryFromJob: geometryFromJob,
    visibleOps: visibleOps,
    resultingAttributeFields: resultingAttributeFields,
    fieldItems: fieldItems,
    keepColumnsOf: keepColumnsOf,
    fieldsCountText: fieldsCountText,
    selectedFieldNames: selectedFieldNames,
    setFieldSelected: setFieldSelected,
    selectedKeepColumns: selectedKeepColumns,
    captureFieldSelection: captureFieldSelection,
    renderOutputFields: renderOutputFields,
    updateFieldsCount: updateFieldsCount,
    keepNamesToSelection: keepNamesToSelection,
    loadFormatCatalog: loadFormatCatalog,
    setFormatCatalog: setFormatCatalog,
    formatsFor: formatsFor,
    formatLabel: formatLabel,
    formatChoices: formatChoices,
    otherFormatsMatching: otherFormatsMatching,
    fillFormatSelect: fillFormatSelect,
    fillOtherFormats: fillOtherFormats,
    resolvedFormat: resolvedFormat,
    bindFormatSelect: bindFormatSelect,
    crsChoices: crsChoices,
    crsSelection: crsSelection,
    fillCRSSelect: fillCRSSelect,
    fillTargetCRSSelect: fillTargetCRSSelect,
    bindCRS: bindCRS,
    selectedCRS: selectedCRS,
    setCRS: setCRS,
    inspectSummary: inspectSummary,
    displayFieldType: displayFieldType,
    escapeHtml: escapeHtml,
    escapeAttr: escapeAttr
  };
})(typeof window !== 'undefined' ? window : globalThis);
