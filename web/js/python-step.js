// Python pre-processing of the Create flow: a user's script rewrites the
// current job's dataset on the server before the transformation plan and
// the conversion. The script is pasted into the editor or chosen as a .py
// file; the applied key (job id and script text) tells whether this script
// has already run on this job, so "Run" on the canvas runs it only once.
//
// The panel is one of the flow's movable panels (class create-panel): the
// canvas mounts it in the Python node's properties.
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var $ = core.$;

  var TEMPLATE = [
    '# Mirelo runs this script as: python3 script.py <input> <output>',
    '# The GDAL Python bindings (osgeo.gdal, osgeo.ogr) are available; pip install is not.',
    'import shutil',
    'import sys',
    '',
    'source, target = sys.argv[1], sys.argv[2]',
    '',
    '# Read the input, change what you need, and write the result to target.',
    'shutil.copyfile(source, target)',
    ''
  ].join('\n');

  var py = { script: TEMPLATE, filename: 'script.py', file: null, fileText: '', appliedKey: '', log: '', status: '' };

  function flow() { return root.MireloCreate; }
  function job() { var F = flow(); return F && F.getWorkspace ? F.getWorkspace() : null; }

  function isTemplate(text) { return String(text == null ? '' : text).trim() === TEMPLATE.trim(); }
  function configured() { return !!py.file || String(py.script || '').trim() !== ''; }
  function scriptText() { return py.file ? py.fileText : py.script; }
  function keyFor(j) { return j ? j.id + '\n' + scriptText() : ''; }

  function panel() {
    var el = $('python-panel');
    if (el) return el;
    el = document.createElement('div');
    el.id = 'python-panel';
    el.className = 'create-panel python-panel hide';
    el.innerHTML = '<p class="create-hint">Custom Python runs on the previous step output using Mirelo’s existing preprocess API. ' +
      'The script is invoked as python3 script.py &lt;input&gt; &lt;output&gt;. osgeo.gdal / osgeo.ogr are available; pip install is not.</p>' +
      '<label for="python-script">Python script</label>' +
      '<textarea id="python-script" class="browser-default python-script" rows="12" spellcheck="false"></textarea>' +
      '<label for="python-file" class="btn-flat btn-small">Load .py file</label>' +
      '<input type="file" id="python-file" class="hide" accept=".py,text/x-python,text/plain">' +
      '<dl class="python-summary"><dt>Input</dt><dd>Previous step output</dd><dt>Output</dt><dd>Dataset</dd></dl>' +
      '<button type="button" id="python-test" class="btn btn-small">Test / Preview</button>' +
      '<p id="python-status" class="transform-status" aria-live="polite"></p>' +
      '<pre id="python-log" class="python-log hide"></pre>';
    var holder = $('create-panels') || document.body;
    holder.appendChild(el);
    $('python-script').addEventListener('input', function () {
      setPython($('python-script').value, py.filename);
      changed();
    });
    $('python-file').addEventListener('change', function (ev) {
      var f = ev.target.files && ev.target.files[0];
      ev.target.value = '';
      if (!f) return;
      f.text().then(function (text) {
        setPython(text, f.name);
        render();
        changed();
      });
    });
    $('python-test').addEventListener('click', testPreview);
    render();
    return el;
  }

  // The editor shows the template as empty: the template only copies.
  function render() {
    if (!$('python-panel')) return;
    var area = $('python-script');
    var shown = py.file ? py.fileText : (isTemplate(py.script) ? '' : py.script);
    if (area.value !== shown && document.activeElement !== area) area.value = shown;
    $('python-status').textContent = py.status;
    var log = py.log || lastRunLog();
    $('python-log').textContent = log;
    $('python-log').classList.toggle('hide', !log);
  }

  // The workspace's own record of its last run, when this page did not run it.
  function lastRunLog() {
    var j = job();
    var p = j && j.preprocess;
    if (!p) return '';
    return runLog(p.duration_ms, '', p.stdout, p.stderr);
  }

  function runLog(ms, message, stdout, stderr) {
    var lines = [];
    if (ms != null) lines.push('duration: ' + ms + 'ms');
    if (message) lines.push(message);
    lines.push('stdout:', String(stdout || ''), 'stderr:', String(stderr || ''));
    return lines.join('\n');
  }

  function changed() {
    var d = root.MireloDesigner;
    if (d && typeof d.onWorkspaceChange === 'function') d.onWorkspaceChange();
    core.emit('workspace:changed');
  }

  // Replaces the script (an empty text keeps the editor on the template);
  // a chosen file is dropped and the applied key forgotten once it no
  // longer matches.
  function setPython(script, filename) {
    var text = String(script == null ? '' : script);
    py.script = text.trim() === '' ? TEMPLATE : text;
    py.filename = String(filename || '').trim() || 'script.py';
    py.file = null;
    py.fileText = '';
    if (py.appliedKey && py.appliedKey !== keyFor(job())) py.appliedKey = '';
  }

  // A chosen file is sent as it is (multipart) rather than as editor text.
  function setPythonFile(file) {
    if (!file) return Promise.resolve();
    return file.text().then(function (text) {
      py.file = file;
      py.fileText = text;
      py.script = '';
      py.filename = file.name || 'script.py';
      if (py.appliedKey && py.appliedKey !== keyFor(job())) py.appliedKey = '';
      render();
    });
  }

  function clearPythonDraft() {
    py.script = TEMPLATE;
    py.filename = 'script.py';
    py.file = null;
    py.fileText = '';
    py.appliedKey = '';
    py.log = '';
    py.status = '';
    render();
  }

  function runPython() {
    var j = job();
    if (!j) return Promise.reject({ message: 'Upload a dataset first.' });
    if (!configured()) return Promise.reject({ message: 'Upload or paste a Python script.' });
    var body;
    if (py.file) {
      body = new FormData();
      body.append('script', py.file, py.filename);
      body.append('filename', py.filename);
    } else {
      body = { script: py.script, filename: py.filename };
    }
    var key = keyFor(j);
    py.status = 'Running…';
    py.log = '';
    render();
    return core.api('POST', '/api/v1/jobs/' + encodeURIComponent(j.id) + '/preprocess', body).then(function (next) {
      if (next && next.error) throw next.error;
      py.appliedKey = key;
      py.status = '';
      var p = (next && next.preprocess) || {};
      py.log = runLog(p.duration_ms, next && next.message, p.stdout, p.stderr);
      var F = flow();
      if (F && F.applyPythonRun) F.applyPythonRun(next);
      render();
      core.toast('Python pre-processing complete');
      return next;
    }).catch(function (e) {
      var d = (e && e.details) || {};
      var message = core.errorText(e, 'Python failed.');
      py.status = message;
      py.log = runLog(d.duration_ms, message, d.stdout, d.stderr);
      render();
      throw e;
    });
  }

  // The canvas's "Test / Preview": the node shows the run's state.
  function testPreview() {
    var d = root.MireloDesigner;
    var setStatus = function (s) { if (d && typeof d.setNodeStatus === 'function') d.setNodeStatus('python', s); };
    if (!configured() || isTemplate(scriptText())) { py.status = 'Add a Python script.'; render(); return Promise.resolve(); }
    if (!job()) { py.status = 'Configure a Source first.'; render(); return Promise.resolve(); }
    setStatus('running');
    return runPython().then(function () { setStatus('ok'); }, function (e) {
      py.status = core.errorText(e, 'Python failed.');
      render();
      setStatus('error');
    });
  }

  function intended() {
    var j = job();
    return !!(j && j.preprocess) || !!py.file || !isTemplate(py.script);
  }

  // A fresh inspection starts the editor over on the template.
  core.on('workspace:inspected', clearPythonDraft);

  var api = {
    panel: panel,
    render: render,
    getPython: function () { return { script: py.file ? '' : py.script, filename: py.filename, file: py.file }; },
    setPython: function (script, filename) { setPython(script, filename); render(); },
    setPythonFile: setPythonFile,
    pythonIsConfigured: configured,
    pythonIsTemplate: function () { return !py.file && isTemplate(py.script); },
    pythonIntended: intended,
    pythonTemplate: function () { return TEMPLATE; },
    pythonAppliedKey: function () { return py.appliedKey; },
    pythonApplyKey: function () { return keyFor(job()); },
    runPython: runPython,
    clearPythonDraft: clearPythonDraft
  };
  root.MireloPythonStep = api;

  function attach() {
    if (!root.MireloApp) return;
    ['getPython', 'setPython', 'pythonIsConfigured', 'pythonIsTemplate', 'pythonIntended', 'pythonTemplate',
      'pythonAppliedKey', 'pythonApplyKey', 'runPython', 'clearPythonDraft'].forEach(function (k) {
      if (!(k in root.MireloApp)) root.MireloApp[k] = api[k];
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})(window);
