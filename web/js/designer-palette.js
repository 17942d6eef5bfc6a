// Component palette of the canvas designer: the Sources, Transform and
// Destinations sections with their items, the drag data of an item, and the
// expanded sections kept in session storage. The canvas creates one palette
// and hands it the rules of its workflow (designer-canvas.js).
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;
  var SECTIONS_KEY = 'mirelo-pd-palette-sections-v2';
  var GROUPS = [['sources', 'source'], ['processing', 'processing'], ['destinations', 'destination']];

  // canvas: items(group), isListed(kind, subtype), canOffer(kind, subtype),
  // isPresent(kind, subtype), isEmpty() and add(kind, subtype).
  function create(canvas) {
    function render() {
      var host = $('designer-palette');
      if (!host) return;
      GROUPS.forEach(function (g) {
        var sec = host.querySelector('.designer-palette-section[data-section="' + g[0] + '"]');
        if (!sec) return;
        var items = canvas.items(g[1]).map(function (it) {
          var k = it.kind, sub = it.subtype, e = it.entry;
          if (!canvas.isListed(k, sub)) return '';
          var offer = !canvas.isEmpty() ? canvas.canOffer(k, sub) : k === 'source' && canvas.canOffer(k, sub);
          return '<button type="button" class="designer-palette-item' + (canvas.isPresent(k, sub) ? ' is-present' : '') + '" draggable="' + (offer ? 'true' : 'false') + '"' +
            ' data-kind="' + k + '" data-subtype="' + sub + '"' + (offer ? '' : ' disabled') + (e.tooltip ? ' title="' + esc(e.tooltip) + '"' : '') + '>' +
            '<i class="material-icons" aria-hidden="true">' + esc(e.icon) + '</i><span>' + esc(e.label) + '</span></button>';
        }).join('');
        var list = sec.querySelector('.designer-palette-items');
        if (!list) {
          list = document.createElement('div');
          list.className = 'designer-palette-items';
          sec.appendChild(list);
        }
        list.innerHTML = items;
      });
      var hint = host.querySelector('.designer-palette-hint');
      if (!hint) {
        hint = document.createElement('p');
        hint.className = 'designer-palette-hint';
        hint.textContent = 'Drag a component onto the canvas.';
        host.querySelector('.designer-palette-body').insertBefore(hint, host.querySelector('.designer-palette-body').firstChild);
      }
    }

    function readSections() {
      var v = null;
      try { v = JSON.parse(root.sessionStorage.getItem(SECTIONS_KEY)); } catch (e) { v = null; }
      var d = { sources: true, processing: false, destinations: false };
      if (v && typeof v === 'object') Object.keys(d).forEach(function (k) { if (typeof v[k] === 'boolean') d[k] = v[k]; });
      return d;
    }

    // m maps section ids to expanded; stored unless opts.persist is false.
    function setSections(m, opts) {
      document.querySelectorAll('.designer-palette-section[data-section]').forEach(function (el) {
        var k = el.getAttribute('data-section');
        if (k in m) el.classList.toggle('is-collapsed', !m[k]);
      });
      if (!opts || opts.persist !== false) {
        var cur = readSections();
        Object.keys(m).forEach(function (k) { cur[k] = !!m[k]; });
        try { root.sessionStorage.setItem(SECTIONS_KEY, JSON.stringify(cur)); } catch (e) { /* ignored */ }
      }
    }

    function restoreSections() { setSections(readSections(), { persist: false }); }

    function setCollapsed(flag) {
      var p = $('designer-palette');
      if (p) p.classList.toggle('is-collapsed', !!flag);
    }

    function isCollapsed() {
      var p = $('designer-palette');
      return !!(p && p.classList.contains('is-collapsed'));
    }

    function bind() {
      var palette = $('designer-palette');
      palette.addEventListener('click', function (ev) {
        var h = ev.target.closest('.designer-palette-section > h3');
        if (h) {
          var sec = h.parentNode;
          var m = readSections();
          m[sec.getAttribute('data-section')] = sec.classList.contains('is-collapsed');
          setSections(m);
          return;
        }
        var item = ev.target.closest('.designer-palette-item');
        if (item && !item.disabled) canvas.add(item.getAttribute('data-kind'), item.getAttribute('data-subtype'));
      });
      palette.addEventListener('dragstart', function (ev) {
        var item = ev.target.closest('.designer-palette-item');
        if (!item || item.disabled) return;
        ev.dataTransfer.setData('text/mirelo-node', JSON.stringify({ kind: item.getAttribute('data-kind'), subtype: item.getAttribute('data-subtype') }));
      });
      restoreSections();
    }

    return {
      render: render,
      bind: bind,
      setSections: setSections,
      restoreSections: restoreSections,
      setCollapsed: setCollapsed,
      isCollapsed: isCollapsed
    };
  }

  root.MireloDesignerPalette = { create: create };
})(window);
