// The authoring cards of the transformation stage: a plan generated from a
// plain-language request, and saved recipes (apply, save, rename, delete).
// The stage itself (create.js) hands over a handle to read and replace its
// plan; both roads end in applyPlan, so a generated plan and a recipe reach
// the list and the output fields the same way.
(function (root) {
  'use strict';

  var core = root.MireloCore;
  var $ = core.$;
  var esc = core.escapeHtml;

  var AI_OFF = 'Natural-language transform is not enabled on this server.';
  var au = { handle: null, recipes: [], chosen: '', editing: null, status: '', warnings: '', seq: 0 };

  function T() { return root.TransformOps; }
  function aiEnabled() {
    var A = root.MireloApp;
    var caps = A && typeof A.capabilities === 'function' ? A.capabilities() : {};
    return !!caps.llm;
  }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  function lower(s) { return String(s == null ? '' : s).toLowerCase(); }

  function aiCardHTML() {
    return '<label for="transform-ai-prompt">Describe the change</label>' +
      '<textarea id="transform-ai-prompt" class="browser-default" rows="3" placeholder="Rename name to label and keep rows with pop over 50"></textarea>' +
      '<button type="button" id="transform-ai-generate" class="btn btn-small">Generate changes</button>' +
      '<p id="transform-ai-status" class="transform-status" aria-live="polite"></p>';
  }

  function recipeCardHTML() {
    return '<label for="transform-recipe-select">Recipe</label>' +
      '<select id="transform-recipe-select" class="browser-default"></select>' +
      '<button type="button" id="transform-recipe-apply" class="btn btn-small">Apply</button> ' +
      '<button type="button" id="transform-recipe-manage" class="btn-flat btn-small">Manage</button>' +
      '<p id="transform-recipe-status" class="transform-errors red-text"></p>' +
      '<div id="transform-recipe-list" class="transform-recipe-list hide"></div>';
  }

  function dialogHTML() {
    return '<div class="transform-dialog-box"><h4 id="recipe-dialog-title">Save as Recipe</h4>' +
      '<label for="recipe-dialog-name">Name</label><input type="text" id="recipe-dialog-name" class="browser-default" maxlength="120">' +
      '<label for="recipe-dialog-description">Description</label>' +
      '<textarea id="recipe-dialog-description" class="browser-default" rows="3" maxlength="2000"></textarea>' +
      '<p id="recipe-dialog-error" class="red-text"></p>' +
      '<button type="button" id="recipe-dialog-save" class="btn btn-small">Save</button> ' +
      '<button type="button" id="recipe-dialog-cancel" class="btn-flat btn-small">Cancel</button></div>';
  }

  // Fills the cards once; later calls only refresh what they show.
  function mount() {
    var ai = $('transform-ai-card');
    if (ai && !$('transform-ai-prompt')) {
      ai.innerHTML = aiCardHTML();
      $('transform-ai-generate').addEventListener('click', function () { generate().catch(function () {}); });
    }
    var rc = $('transform-recipe-card');
    if (rc && !$('transform-recipe-select')) {
      rc.innerHTML = recipeCardHTML();
      $('transform-recipe-select').addEventListener('change', function (ev) { au.chosen = ev.target.value; });
      $('transform-recipe-apply').addEventListener('click', function () { applyRecipe(au.chosen).catch(function () {}); });
      $('transform-recipe-manage').addEventListener('click', function () {
        $('transform-recipe-list').classList.toggle('hide');
        renderManage();
      });
    }
    var add = $('transform-add');
    if (add && !$('transform-save-recipe')) {
      var save = document.createElement('button');
      save.type = 'button';
      save.id = 'transform-save-recipe';
      save.className = 'btn-flat btn-small';
      save.textContent = 'Save as Recipe';
      add.parentNode.insertBefore(save, add.nextSibling);
      save.addEventListener('click', openSaveDialog);
    }
    if (!$('recipe-dialog') && $('transform-panel')) {
      var d = document.createElement('div');
      d.id = 'recipe-dialog';
      d.className = 'transform-dialog hide';
      d.setAttribute('role', 'dialog');
      d.setAttribute('aria-modal', 'true');
      d.innerHTML = dialogHTML();
      $('transform-panel').appendChild(d);
      $('recipe-dialog-save').addEventListener('click', function () { saveDialog().catch(function () {}); });
      $('recipe-dialog-cancel').addEventListener('click', closeDialog);
    }
  }

  function render(handle) {
    if (handle) au.handle = handle;
    mount();
    if (!$('transform-ai-prompt')) return;
    var on = aiEnabled();
    $('transform-ai-generate').disabled = !on;
    $('transform-ai-status').textContent = on ? au.status : AI_OFF;
    var aiRadio = $('transform-author-ai');
    if (aiRadio) aiRadio.disabled = !on;
    renderRecipeSelect();
    $('transform-recipe-status').textContent = au.warnings;
    var h = au.handle;
    var mode = h ? h.mode() : '';
    if ($('transform-save-recipe')) $('transform-save-recipe').classList.toggle('hide', !mode || mode === 'sql');
  }

  function renderRecipeSelect() {
    var sel = $('transform-recipe-select');
    if (!sel) return;
    sel.innerHTML = '<option value="">Choose Recipe</option>' + au.recipes.map(function (r) {
      return '<option value="' + esc(r.id) + '"' + (r.id === au.chosen ? ' selected' : '') + '>' + esc(r.name) + '</option>';
    }).join('');
  }

  function renderManage() {
    var list = $('transform-recipe-list');
    if (!list || list.classList.contains('hide')) return;
    if (!au.recipes.length) { list.innerHTML = '<p>No recipes saved yet.</p>'; return; }
    list.innerHTML = '<ul>' + au.recipes.map(function (r) {
      return '<li data-recipe="' + esc(r.id) + '"><strong class="recipe-name">' + esc(r.name) + '</strong> ' +
        '<span class="recipe-description">' + esc(r.description || '—') + '</span> ' +
        '<button type="button" class="btn-flat btn-small recipe-apply">Apply</button>' +
        '<button type="button" class="btn-flat btn-small recipe-rename">Rename</button>' +
        '<button type="button" class="btn-flat btn-small recipe-delete">Delete</button></li>';
    }).join('') + '</ul>';
    Array.prototype.forEach.call(list.querySelectorAll('li[data-recipe]'), function (li) {
      var id = li.getAttribute('data-recipe');
      var r = au.recipes.filter(function (x) { return x.id === id; })[0];
      li.querySelector('.recipe-apply').addEventListener('click', function () { applyRecipe(id).catch(function () {}); });
      li.querySelector('.recipe-rename').addEventListener('click', function () { openEditDialog(r); });
      li.querySelector('.recipe-delete').addEventListener('click', function () { deleteRecipe(r).catch(function () {}); });
    });
  }

  function loadRecipes() {
    return core.api('GET', '/api/v1/recipes').then(function (ans) {
      au.recipes = (ans && Array.isArray(ans.recipes)) ? ans.recipes : [];
    }, function () { au.recipes = []; }).then(function () {
      if (!au.recipes.some(function (r) { return r.id === au.chosen; })) au.chosen = '';
      renderRecipeSelect();
      renderManage();
      return au.recipes;
    });
  }

  // A plan from the model or a recipe replaces the list: keep_columns steps
  // go; a drop_column step whose column no later step reads becomes an
  // unselected output field instead.
  function applyPlan(operations, keepColumns) {
    var h = au.handle;
    var ops = (Array.isArray(operations) ? operations : []).filter(function (o) { return o && o.type !== 'keep_columns'; });
    var dropped = [];
    var steps = ops.filter(function (op, i) {
      if (op.type !== 'drop_column') return true;
      var col = lower(op.column).trim();
      var usedLater = ops.slice(i + 1).some(function (o) {
        return T().operationColumns(o).some(function (c) { return lower(c) === col; });
      });
      if (usedLater) return true;
      dropped.push(col);
      return false;
    });
    var kept = Array.isArray(keepColumns) ? keepColumns.slice() : null;
    h.replacePlan(steps, null);
    if (dropped.length && !kept) kept = h.resultingFields();
    if (kept) {
      kept = kept.filter(function (n) { return dropped.indexOf(lower(n)) < 0; });
      h.replacePlan(steps, kept);
    }
    return steps;
  }

  function generate() {
    var h = au.handle;
    var fail = function (text) { au.status = text; render(); return Promise.reject({ message: text }); };
    if (!h || !h.job()) return fail('Upload a dataset first.');
    var prompt = $('transform-ai-prompt').value.trim();
    if (!prompt) return fail('Describe what you want to change.');
    if (!aiEnabled()) return fail(AI_OFF);
    if (h.hasWork() && !root.confirm('Generate changes will replace the current transformations.')) return Promise.resolve();
    var seq = ++au.seq;
    au.status = 'Generating…';
    render();
    return core.api('POST', '/api/v1/jobs/' + encodeURIComponent(h.job().id) + '/transform-parse',
      { prompt: prompt, layers: h.layers() }).then(function (ans) {
      if (seq !== au.seq) return;
      if (ans && ans.needs_clarification) {
        au.status = ans.question || 'Please clarify the transformation request.';
        render();
        return;
      }
      var steps = applyPlan(ans && ans.operations, ans && ans.keep_columns);
      au.status = '';
      render();
      core.toast(steps.length ? 'Added ' + plural(steps.length, 'transformation', 'transformations') : 'Output Fields updated');
    }, function (e) {
      if (seq === au.seq) { au.status = core.errorText(e, 'The transformation request could not be parsed.'); render(); }
      throw e;
    });
  }

  function applyRecipe(id) {
    var h = au.handle;
    if (!id) { au.warnings = 'Choose a recipe.'; render(); return Promise.resolve(); }
    if (h.hasWork() && !root.confirm('Applying this Recipe will replace the current transformations and Output Fields.')) {
      return Promise.resolve();
    }
    return core.api('GET', '/api/v1/recipes/' + encodeURIComponent(id)).then(function (recipe) {
      au.chosen = id;
      if (h.mode() !== 'recipe') h.setMode('recipe', { force: true });
      var fields = Array.isArray(recipe.output_fields) ? recipe.output_fields : null;
      var steps = applyPlan(recipe.operations, fields);
      var lines = h.blockingWarnings(steps).map(function (w) { return 'Step ' + w.step + ': ' + w.message; });
      if (fields) {
        var have = h.resultingFields().map(lower);
        var missing = fields.filter(function (f) { return have.indexOf(lower(f)) < 0; });
        if (missing.length) {
          lines.push('Output field' + (missing.length > 1 ? 's' : '') + ' not in the transformed schema: ' + missing.join(', '));
        }
      }
      au.warnings = lines.join(' ');
      render();
      core.toast('Recipe applied');
    }, function (e) {
      au.warnings = core.errorText(e, 'The recipe could not be applied.');
      render();
      throw e;
    });
  }

  function openDialog(title, name, description) {
    $('recipe-dialog-title').textContent = title;
    $('recipe-dialog-name').value = name || '';
    $('recipe-dialog-description').value = description || '';
    $('recipe-dialog-error').textContent = '';
    $('recipe-dialog').classList.remove('hide');
    $('recipe-dialog-name').focus();
  }

  function closeDialog() {
    au.editing = null;
    if ($('recipe-dialog')) $('recipe-dialog').classList.add('hide');
  }

  function openSaveDialog() {
    var h = au.handle;
    var ops = h.operations().filter(function (o) { return o.type !== 'keep_columns'; });
    if (!ops.length && !h.keptFields()) {
      core.toast('Add a transformation or change Output Fields before saving a recipe.');
      return;
    }
    au.editing = null;
    openDialog('Save as Recipe', '', '');
  }

  function openEditDialog(recipe) {
    au.editing = recipe;
    openDialog('Edit Recipe', recipe.name, recipe.description);
  }

  function saveDialog() {
    var name = $('recipe-dialog-name').value.trim();
    var description = $('recipe-dialog-description').value.trim();
    if (!name) { $('recipe-dialog-error').textContent = 'Enter a recipe name.'; return Promise.resolve(); }
    var editing = au.editing;
    var req;
    if (editing) {
      req = core.api('PUT', '/api/v1/recipes/' + encodeURIComponent(editing.id), { name: name, description: description });
    } else {
      var h = au.handle;
      var body = { name: name, description: description,
        operations: h.operations().filter(function (o) { return o.type !== 'keep_columns'; }) };
      var kept = h.keptFields();
      if (kept) body.output_fields = kept;
      req = core.api('POST', '/api/v1/recipes', body);
    }
    return req.then(function (saved) {
      closeDialog();
      if (saved && saved.id) au.chosen = saved.id;
      return loadRecipes().then(function () {
        render();
        core.toast(editing ? 'Recipe updated' : 'Recipe saved');
      });
    }, function (e) {
      $('recipe-dialog-error').textContent = core.errorText(e, 'The recipe could not be saved.');
      throw e;
    });
  }

  function deleteRecipe(recipe) {
    if (!recipe || !root.confirm('Delete recipe "' + recipe.name + '"?')) return Promise.resolve();
    return core.api('DELETE', '/api/v1/recipes/' + encodeURIComponent(recipe.id)).then(function () {
      return loadRecipes().then(function () { render(); core.toast('Recipe deleted'); });
    }, function (e) {
      core.toast(core.errorText(e, 'The recipe could not be deleted.'));
      throw e;
    });
  }

  function clear() {
    au.status = '';
    au.warnings = '';
    au.chosen = '';
    au.seq++;
    if ($('transform-ai-prompt')) $('transform-ai-prompt').value = '';
    if ($('transform-recipe-list')) $('transform-recipe-list').classList.add('hide');
    closeDialog();
    if ($('transform-ai-prompt')) render();
  }

  var api = {
    render: render,
    clear: clear,
    loadRecipes: loadRecipes,
    recipes: function () { return au.recipes.slice(); },
    applyPlan: function (ops, keep) { return au.handle ? applyPlan(ops, keep) : []; },
    generate: generate,
    applyRecipe: applyRecipe
  };
  root.MireloTransformAuthoring = api;

  function attach() {
    if (root.MireloApp && !('loadRecipes' in root.MireloApp)) root.MireloApp.loadRecipes = loadRecipes;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})(window);
