// Properties panel of the canvas designer: the selected node's settings.
// The Create flow's own panels (inspection, conversion, destination) are
// mounted here while their node is selected and given back to the flow
// when it is not. The canvas creates one panel (designer-canvas.js).
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var $ = core.$;
  // The Job editor's step shown for each node of a saved Job.
  var JOB_STEPS = { source: 'source', python: 'python', transform: 'transform', convert: 'output', destination: 'destination' };

  // canvas: node(id), title(node), flow(), render(), jobMode() and
  // sourcePanelShown(node, panel), told once a source's import panel is in.
  function create(canvas) {
    var selected = '';

    function markup() {
      return '<aside id="designer-properties" class="designer-properties hide" aria-label="Properties"><header><h3 id="designer-properties-title"></h3>' +
        '<button type="button" id="designer-properties-close" class="btn-flat" aria-label="Close">×</button></header><div id="designer-properties-body"></div></aside>' +
        '<div id="designer-backdrop" class="designer-backdrop hide"></div>';
    }

    // Gives back the flow's panels before the body shows something else.
    function returnPanels(body) {
      var J = root.MireloJobs;
      if (body && J && typeof J.releaseSteps === 'function') J.releaseSteps(body);
      var holder = $('create-panels');
      if (body && holder) {
        Array.prototype.slice.call(body.querySelectorAll('.create-panel')).forEach(function (p) { holder.appendChild(p); p.classList.add('hide'); });
      }
      var imports = $('import-panels');
      if (body && imports) {
        Array.prototype.slice.call(body.querySelectorAll('.import-panel')).forEach(function (p) { imports.appendChild(p); });
      }
    }

    function fill(n) {
      var body = $('designer-properties-body');
      returnPanels(body);
      body.innerHTML = '';
      // A saved Job's nodes show the Job editor's steps instead.
      var J = root.MireloJobs;
      var step = JOB_STEPS[n.kind];
      if (canvas.jobMode && canvas.jobMode() && step) {
        var el = J && typeof J.stepPanel === 'function' ? J.stepPanel(step, { kind: n.subtype }) : null;
        if (el) body.appendChild(el); else body.textContent = 'Jobs are unavailable.';
        return;
      }
      var F = canvas.flow();
      if (!F) { body.textContent = 'Import is unavailable.'; return; }
      if (n.kind === 'source' && n.subtype === 'upload') {
        var job = F.getWorkspace();
        var intro = document.createElement('div');
        intro.className = 'designer-upload-intro';
        intro.innerHTML = job ? '<button type="button" class="btn-flat designer-choose-file">Replace file</button> <button type="button" class="btn-flat designer-remove-file">Remove file</button>'
          : '<p>Drop a file on the canvas or choose a file. Mirelo inspects it with the existing upload API.</p><button type="button" class="btn designer-choose-file">Choose file</button>';
        body.appendChild(intro);
        if (job) { var p = F.createPanel('inspect'); p.classList.remove('hide'); body.appendChild(p); if (root.MireloPreview) setTimeout(root.MireloPreview.updateSize, 0); }
        return;
      }
      if (n.kind === 'source') {
        var A = root.MireloApp;
        var panel = A && typeof A.showSourcePanel === 'function' ? A.showSourcePanel(n.subtype) : null;
        if (!panel) { body.innerHTML = '<p>Select saved source</p><p class="create-hint">This source kind is not available yet.</p>'; return; }
        body.appendChild(panel);
        if (typeof canvas.sourcePanelShown === 'function') canvas.sourcePanelShown(n, panel);
        if (F.getWorkspace()) { var ip = F.createPanel('inspect'); ip.classList.remove('hide'); body.appendChild(ip); if (root.MireloPreview) setTimeout(root.MireloPreview.updateSize, 0); }
        return;
      }
      if (n.kind === 'convert') { var c = F.createPanel('convert'); c.classList.remove('hide'); body.appendChild(c); return; }
      if (n.kind === 'destination') {
        F.setDestinationType(n.subtype);
        var d = F.createPanel('destination'); d.classList.remove('hide'); body.appendChild(d);
        return;
      }
      if (n.kind === 'python') {
        if (!root.MireloPythonStep) { body.textContent = 'Python is unavailable.'; return; }
        var py = root.MireloPythonStep.panel(); py.classList.remove('hide'); body.appendChild(py); root.MireloPythonStep.render();
        return;
      }
      if (n.kind === 'transform') { var t = F.createPanel('transform'); t.classList.remove('hide'); body.appendChild(t); return; }
    }

    function select(id) {
      var n = canvas.node(id);
      if (!n) return;
      selected = id;
      $('designer-properties-title').textContent = canvas.title(n);
      $('designer-properties').classList.remove('hide');
      $('designer-backdrop').classList.toggle('hide', root.innerWidth > 1100);
      fill(n);
      canvas.render();
    }

    // Shows the node's settings again: filled anew when it is the selected
    // node, else selected.
    function show(id) {
      var n = canvas.node(id);
      if (n && selected === id) fill(n); else select(id);
    }

    // A saved Job's settings that no node holds (schedule, notifications,
    // review), shown in the panel without a selected node.
    function showSteps(title, steps) {
      var J = root.MireloJobs;
      var body = $('designer-properties-body');
      selected = '';
      returnPanels(body);
      body.innerHTML = '';
      $('designer-properties-title').textContent = title;
      $('designer-properties').classList.remove('hide');
      $('designer-backdrop').classList.toggle('hide', root.innerWidth > 1100);
      steps.forEach(function (step) {
        var el = J && typeof J.stepPanel === 'function' ? J.stepPanel(step) : null;
        if (el) body.appendChild(el);
      });
      if (!body.children.length) body.textContent = 'Jobs are unavailable.';
      canvas.render();
    }

    function close() {
      selected = '';
      returnPanels($('designer-properties-body'));
      if ($('designer-properties')) $('designer-properties').classList.add('hide');
      if ($('designer-backdrop')) $('designer-backdrop').classList.add('hide');
      canvas.render();
    }

    // The panel opens below the toolbar, which stays usable.
    function placeBelow(toolbar) {
      $('designer-properties').style.top = toolbar.offsetHeight + 'px';
    }

    function bind() {
      $('designer-properties-close').addEventListener('click', close);
      $('designer-backdrop').addEventListener('click', close);
    }

    return {
      markup: markup,
      bind: bind,
      select: select,
      show: show,
      showSteps: showSteps,
      close: close,
      placeBelow: placeBelow,
      selected: function () { return selected; }
    };
  }

  root.MireloDesignerProperties = { create: create };
})(window);
