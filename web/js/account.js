// The Account page: the signed-in user's profile, personal access tokens
// (the plain token is shown once and kept nowhere else) and, for account
// administrators, the users of their own account.
(function (root) {
  'use strict';

  var SECTIONS = ['profile', 'tokens', 'users'];
  var DEFAULT_SCOPES = ['account:read', 'sources:read', 'destinations:read', 'jobs:read'];
  var BUILTIN_SCOPES = [
    ['account:read', 'Account', 'Read'], ['sources:read', 'Sources', 'Read'], ['sources:write', 'Sources', 'Write'],
    ['destinations:read', 'Destinations', 'Read'], ['destinations:write', 'Destinations', 'Write'],
    ['jobs:read', 'Jobs', 'Read'], ['jobs:write', 'Jobs', 'Write'], ['jobs:run', 'Jobs', 'Run'],
    ['workspaces:read', 'Workspaces', 'Read'], ['workspaces:write', 'Workspaces', 'Write'],
    ['workspaces:run', 'Workspaces', 'Run'], ['recipes:read', 'Recipes', 'Read'], ['recipes:write', 'Recipes', 'Write']
  ].map(function (s) {
    return { id: s[0], group: s[1], action: s[2], label: s[1] + ': ' + s[2], default: DEFAULT_SCOPES.indexOf(s[0]) >= 0 };
  });
  var EXPIRATIONS = [['30d', '30 days'], ['90d', '90 days'], ['1y', '1 year'], ['never', 'No expiration']];
  var TOKEN_NOTE = 'This token will only be shown once. Copy it now. You will not be able to retrieve it later.';

  var st = {
    section: 'profile',
    profile: null,
    scopes: BUILTIN_SCOPES.slice(),
    tokens: [],
    users: [],
    userForm: { mode: '', target: null },
    bound: false
  };
  // The plain text of a token just created; "Done" or a new form forgets it.
  var shownToken = '';

  function core() { return root.MireloCore; }
  function $(id) { return root.document.getElementById(id); }
  function esc(v) { return core().escapeHtml(v); }
  function api(method, url, body) { return core().api(method, url, body); }
  function app() { return root.MireloApp; }
  function message(e, fallback) { return (e && e.message) || fallback; }
  function capital(s) { s = String(s || ''); return s ? s.charAt(0).toUpperCase() + s.slice(1) : s; }

  function sectionFromHash(hash) {
    var h = String(hash || '').replace(/^#\/?/, '').toLowerCase();
    if (h.indexOf('account/tokens') === 0 || h === 'tokens') return 'tokens';
    if (h.indexOf('account/users') === 0 || h === 'users') return 'users';
    return 'profile';
  }

  // Whether a catalogue entry starts ticked: its boolean "default", else
  // membership of the four read scopes.
  function scopeTicked(entry) {
    if (typeof entry.default === 'boolean') return entry.default;
    return DEFAULT_SCOPES.indexOf(entry.id) >= 0;
  }

  function scopeAction(entry) {
    if (entry.action) return String(entry.action);
    var label = String(entry.label || '');
    var i = label.indexOf(': ');
    if (i >= 0) return label.slice(i + 2);
    var id = String(entry.id || '');
    return capital(id.slice(id.indexOf(':') + 1));
  }

  function scopeGroup(entry) {
    if (entry.group) return String(entry.group);
    var id = String(entry.id || '');
    return capital(id.split(':')[0]);
  }

  function catalogueEntry(id) {
    return st.scopes.filter(function (s) { return s.id === id; })[0] || null;
  }

  // "<Group>: <action>, <action>" lines of a token's scopes, groups in the
  // order they first appear.
  function scopeLines(ids) {
    var groups = [];
    var byGroup = {};
    (ids || []).forEach(function (id) {
      var e = catalogueEntry(id);
      var group = e ? scopeGroup(e) : capital(String(id).split(':')[0]);
      var action = e ? scopeAction(e) : capital(String(id).slice(String(id).indexOf(':') + 1));
      if (!byGroup[group]) { byGroup[group] = []; groups.push(group); }
      byGroup[group].push(action);
    });
    return groups.map(function (g) { return g + ': ' + byGroup[g].join(', '); });
  }

  function when(v) {
    if (!v) return '';
    var d = new Date(v);
    if (isNaN(d.getTime())) return String(v);
    return d.toLocaleString(undefined, { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' });
  }

  function day(v) {
    if (!v) return '—';
    var d = new Date(v);
    if (isNaN(d.getTime())) return String(v);
    return d.toLocaleDateString(undefined, { month: 'long', day: 'numeric', year: 'numeric' });
  }

  function isAdmin(u) { return !!u && (u.role === 'admin' || u.is_superadmin === true); }

  function currentUser() {
    var A = app();
    return A && typeof A.currentUser === 'function' ? A.currentUser() : null;
  }

  function showLine(id, text) {
    var el = $(id);
    if (!el) return;
    el.textContent = text || '';
    el.classList.toggle('hide', !text);
  }

  function render() {
    var page = $('page-account');
    if (!page || $('account-tabs')) return;
    var expiry = EXPIRATIONS.map(function (e) {
      return '<option value="' + e[0] + '"' + (e[0] === '90d' ? ' selected' : '') + '>' + e[1] + '</option>';
    }).join('');
    page.innerHTML =
      '<h1 class="app-page-title">Account</h1>' +
      '<div id="account-tabs" class="account-tabs" role="tablist">' +
        '<button type="button" class="btn-flat account-tab" role="tab" data-section="profile">Profile</button>' +
        '<button type="button" class="btn-flat account-tab" role="tab" data-section="tokens">API Tokens</button>' +
        '<button type="button" class="btn-flat account-tab hide" role="tab" data-section="users">Users</button>' +
      '</div>' +
      '<section id="account-profile" class="app-card account-section" data-section="profile">' +
        '<p id="account-profile-error" class="app-error hide" role="alert"></p>' +
        '<div class="input-field"><input id="account-username" type="text" readonly><label for="account-username" class="active">Username</label></div>' +
        '<div class="input-field"><input id="account-email" type="text" readonly><label for="account-email" class="active">Email</label></div>' +
        '<div class="input-field"><input id="account-role" type="text" readonly><label for="account-role" class="active">Role</label></div>' +
        '<div class="input-field"><input id="account-display-name" type="text" maxlength="120" autocomplete="name"><label for="account-display-name" class="active">Display name</label></div>' +
        '<button id="account-profile-save" type="button" class="btn">Save</button>' +
      '</section>' +
      '<section id="account-tokens" class="app-card account-section hide" data-section="tokens">' +
        '<p>Use personal access tokens to access Quarvel from the CLI, SDK, or API.</p>' +
        '<p id="account-tokens-error" class="app-error hide" role="alert"></p>' +
        '<button id="account-token-new" type="button" class="btn">Create token</button>' +
        '<div id="account-token-form" class="account-token-form hide">' +
          '<h3>Create token</h3>' +
          '<div class="input-field"><input id="account-token-name" type="text" maxlength="80" placeholder="Quarvel CLI"><label for="account-token-name" class="active">Token name</label></div>' +
          '<label for="account-token-expiration">Expiration</label>' +
          '<select id="account-token-expiration" class="browser-default">' + expiry + '</select>' +
          '<fieldset id="account-token-scopes" class="account-token-scopes"><legend>Scopes</legend></fieldset>' +
          '<p id="account-token-form-error" class="app-error hide" role="alert"></p>' +
          '<button id="account-token-create" type="button" class="btn">Create token</button> ' +
          '<button id="account-token-cancel" type="button" class="btn-flat">Cancel</button>' +
        '</div>' +
        '<div id="account-token-box" class="account-token-box hide" role="status">' +
          '<h3>Your new API token</h3>' +
          '<code id="account-token-value"></code>' +
          '<button id="account-token-copy" type="button" class="btn-flat">Copy</button>' +
          '<p>' + TOKEN_NOTE + '</p>' +
          '<button id="account-token-done" type="button" class="btn">Done</button>' +
        '</div>' +
        '<div id="account-token-list" class="account-token-list"></div>' +
      '</section>' +
      '<section id="account-users" class="app-card account-section hide" data-section="users">' +
        '<p>Create and manage users on this Quarvel installation.</p>' +
        '<p id="account-users-error" class="app-error hide" role="alert"></p>' +
        '<button id="account-user-new" type="button" class="btn">Create User</button>' +
        '<div id="account-user-form" class="account-user-form hide">' +
          '<h3 id="account-user-form-title"></h3>' +
          '<div class="input-field" data-field="username"><input id="account-user-username" type="text" maxlength="64" autocomplete="off"><label for="account-user-username" class="active">Username</label></div>' +
          '<div class="input-field" data-field="email"><input id="account-user-email" type="email" maxlength="254" autocomplete="off"><label for="account-user-email" class="active">Email</label></div>' +
          '<div class="input-field" data-field="password"><input id="account-user-password" type="password" autocomplete="new-password"><label for="account-user-password" class="active">Password</label></div>' +
          '<div class="input-field" data-field="confirm"><input id="account-user-confirm" type="password" autocomplete="new-password"><label for="account-user-confirm" class="active">Confirm password</label></div>' +
          '<div data-field="role"><label for="account-user-role">Role</label>' +
            '<select id="account-user-role" class="browser-default"><option value="member">Member</option><option value="admin">Admin</option></select></div>' +
          '<p id="account-user-form-error" class="app-error hide" role="alert"></p>' +
          '<button id="account-user-save" type="button" class="btn">Save</button> ' +
          '<button id="account-user-cancel" type="button" class="btn-flat">Cancel</button>' +
        '</div>' +
        '<div id="account-user-list"></div>' +
      '</section>';
  }

  function bind() {
    if (st.bound || !$('account-tabs')) return;
    st.bound = true;
    root.document.querySelectorAll('#account-tabs .account-tab').forEach(function (b) {
      b.addEventListener('click', function () { chooseSection(b.getAttribute('data-section')); });
    });
    $('account-profile-save').addEventListener('click', saveProfile);
    $('account-token-new').addEventListener('click', openTokenForm);
    $('account-token-cancel').addEventListener('click', closeTokenForm);
    $('account-token-create').addEventListener('click', createToken);
    $('account-token-copy').addEventListener('click', copyToken);
    $('account-token-done').addEventListener('click', forgetToken);
    $('account-token-list').addEventListener('click', function (ev) {
      var b = ev.target.closest('[data-revoke]');
      if (b) revokeToken(b.getAttribute('data-revoke'));
    });
    $('account-user-new').addEventListener('click', function () { openUserForm('create', null); });
    $('account-user-cancel').addEventListener('click', closeUserForm);
    $('account-user-save').addEventListener('click', saveUser);
    $('account-user-list').addEventListener('click', function (ev) {
      var b = ev.target.closest('[data-user-action]');
      if (!b) return;
      var id = b.getAttribute('data-id');
      var user = st.users.filter(function (u) { return String(u.id) === id; })[0] || { id: id };
      var action = b.getAttribute('data-user-action');
      if (action === 'edit') openUserForm('edit', user);
      else if (action === 'reset') openUserForm('reset', user);
      else setUserEnabled(user, action === 'enable');
    });
  }

  function init() {
    render();
    bind();
  }

  function allowedSection(section) {
    if (section === 'users' && !isAdmin(currentUser()) && !isAdmin(st.profile)) return 'profile';
    return SECTIONS.indexOf(section) >= 0 ? section : 'profile';
  }

  function paintSection() {
    var admin = isAdmin(currentUser()) || isAdmin(st.profile);
    root.document.querySelectorAll('#account-tabs .account-tab').forEach(function (b) {
      var s = b.getAttribute('data-section');
      if (s === 'users') b.classList.toggle('hide', !admin);
      b.classList.toggle('active', s === st.section);
      b.setAttribute('aria-selected', s === st.section ? 'true' : 'false');
    });
    root.document.querySelectorAll('#page-account .account-section').forEach(function (el) {
      el.classList.toggle('hide', el.getAttribute('data-section') !== st.section);
    });
  }

  function chooseSection(section) {
    st.section = allowedSection(section);
    var path = (root.location.pathname || '/').replace(/\/+$/, '') === '/account' ? '/account' : '/';
    var hash = st.section === 'profile' ? '#account' : '#account/' + st.section;
    try { root.history.replaceState(root.history.state, '', path + root.location.search + hash); } catch (e) { /* ignored */ }
    paintSection();
  }

  function show(section) {
    var user = currentUser();
    if (!user || user.authenticated !== true) { root.location.href = '/login'; return; }
    init();
    ['page-jobs', 'page-field-sync', 'page-create', 'page-admin', 'page-sources', 'page-destinations'].forEach(function (id) {
      var el = $(id);
      if (el) el.classList.add('hide');
    });
    var page = $('page-account');
    if (page) page.classList.remove('hide');
    var wanted = section ? sectionFromHash('account/' + section) : sectionFromHash(root.location.hash);
    st.section = allowedSection(wanted);
    paintSection();
    loadProfile();
    loadScopes().then(loadTokens);
    if (isAdmin(user)) loadUsers();
  }

  function hide() {
    var page = $('page-account');
    if (page) page.classList.add('hide');
  }

  function loadProfile() {
    showLine('account-profile-error', '');
    return api('GET', '/api/v1/account/profile').then(function (p) {
      st.profile = p || {};
      $('account-username').value = st.profile.username || '';
      $('account-email').value = st.profile.email || '—';
      $('account-role').value = st.profile.role_label || capital(st.profile.role || '');
      $('account-display-name').value = st.profile.display_name || '';
      if (isAdmin(st.profile) && !isAdmin(currentUser())) { paintSection(); loadUsers(); }
    }).catch(function (e) {
      showLine('account-profile-error', message(e, 'Profile could not be loaded.'));
    });
  }

  function saveProfile() {
    showLine('account-profile-error', '');
    var name = $('account-display-name').value.trim();
    return api('PATCH', '/api/v1/account/profile', { display_name: name }).then(function (p) {
      var shown = (p && p.display_name != null) ? p.display_name : name;
      $('account-display-name').value = shown;
      if (st.profile) st.profile.display_name = shown;
      var A = app();
      if (A && typeof A.setCurrentUser === 'function') A.setCurrentUser({ display_name: shown });
      core().toast('Profile saved');
    }).catch(function (e) {
      showLine('account-profile-error', message(e, 'Profile could not be saved.'));
    });
  }

  function loadScopes() {
    return api('GET', '/api/v1/account/scopes').then(function (body) {
      var list = (body && Array.isArray(body.scopes)) ? body.scopes.filter(function (s) { return s && s.id; }) : [];
      st.scopes = list.length ? list : BUILTIN_SCOPES.slice();
    }).catch(function () { st.scopes = BUILTIN_SCOPES.slice(); });
  }

  function paintScopes() {
    var box = $('account-token-scopes');
    var groups = [];
    var byGroup = {};
    st.scopes.forEach(function (s) {
      var g = scopeGroup(s);
      if (!byGroup[g]) { byGroup[g] = []; groups.push(g); }
      byGroup[g].push(s);
    });
    box.innerHTML = '<legend>Scopes</legend>' + groups.map(function (g) {
      return '<div class="account-scope-group"><h4>' + esc(g) + '</h4>' + byGroup[g].map(function (s) {
        var id = 'account-scope-' + String(s.id).replace(/[^a-z0-9]+/gi, '-');
        return '<label for="' + esc(id) + '" class="account-scope"><input type="checkbox" class="filled-in" id="' + esc(id) +
          '" value="' + esc(s.id) + '"' + (scopeTicked(s) ? ' checked' : '') + '><span>' + esc(scopeAction(s)) + '</span></label>';
      }).join('') + '</div>';
    }).join('');
  }

  function openTokenForm() {
    forgetToken();
    showLine('account-token-form-error', '');
    $('account-token-name').value = '';
    $('account-token-expiration').value = '90d';
    paintScopes();
    $('account-token-form').classList.remove('hide');
  }

  function closeTokenForm() { $('account-token-form').classList.add('hide'); }

  function forgetToken() {
    shownToken = '';
    var v = $('account-token-value');
    if (v) v.textContent = '';
    var box = $('account-token-box');
    if (box) box.classList.add('hide');
  }

  function createToken() {
    showLine('account-token-form-error', '');
    var scopes = Array.prototype.map.call(
      root.document.querySelectorAll('#account-token-scopes input[type=checkbox]:checked'), function (c) { return c.value; });
    if (!scopes.length) { showLine('account-token-form-error', 'Select at least one scope.'); return Promise.resolve(); }
    var body = { name: $('account-token-name').value.trim(), expires_in: $('account-token-expiration').value, scopes: scopes };
    return api('POST', '/api/v1/account/tokens', body).then(function (res) {
      $('account-token-name').value = '';
      closeTokenForm();
      shownToken = (res && res.token) || '';
      $('account-token-value').textContent = shownToken;
      $('account-token-box').classList.remove('hide');
      return loadTokens();
    }).catch(function (e) {
      showLine('account-token-form-error', message(e, 'The token could not be created.'));
    });
  }

  function copyToken() {
    var text = shownToken;
    var select = function () {
      var el = $('account-token-value');
      var range = root.document.createRange();
      range.selectNodeContents(el);
      var sel = root.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    };
    var clip = root.navigator && root.navigator.clipboard;
    if (!clip || typeof clip.writeText !== 'function') { select(); return; }
    clip.writeText(text).then(function () { core().toast('Copied'); }, select);
  }

  function loadTokens() {
    showLine('account-tokens-error', '');
    return api('GET', '/api/v1/account/tokens').then(function (body) {
      st.tokens = (body && body.tokens) || [];
      paintTokens();
    }).catch(function (e) {
      showLine('account-tokens-error', message(e, 'API tokens could not be loaded.'));
    });
  }

  function paintTokens() {
    var list = $('account-token-list');
    if (!st.tokens.length) { list.innerHTML = '<p class="account-empty">No API tokens yet.</p>'; return; }
    list.innerHTML = st.tokens.map(function (t) {
      var expires = t.revoked_at ? 'Revoked' : (t.expires_at ? when(t.expires_at) : 'No expiration');
      return '<div class="app-card account-token-card" data-token="' + esc(t.id) + '">' +
        '<h4>' + esc(t.name) + '</h4>' +
        '<p class="account-token-display"><code>' + esc(t.display || '') + '</code></p>' +
        '<div class="account-token-scope-lines"><strong>Scopes</strong>' +
          scopeLines(t.scopes).map(function (l) { return '<div>' + esc(l) + '</div>'; }).join('') + '</div>' +
        '<p>Created: ' + esc(when(t.created_at)) + '</p>' +
        '<p>Expires: ' + esc(expires) + '</p>' +
        '<p>Last used: ' + esc(t.last_used_at ? when(t.last_used_at) : 'Never') + '</p>' +
        (t.revoked_at ? '' : '<button type="button" class="btn-flat" data-revoke="' + esc(t.id) + '">Revoke</button>') +
        '</div>';
    }).join('');
  }

  function revokeToken(id) {
    var t = st.tokens.filter(function (x) { return String(x.id) === String(id); })[0] || {};
    if (!root.confirm('Revoke API token "' + (t.name || '') + '"? Requests using this token will fail immediately.')) return Promise.resolve();
    showLine('account-tokens-error', '');
    return api('DELETE', '/api/v1/account/tokens/' + encodeURIComponent(id)).then(loadTokens).catch(function (e) {
      showLine('account-tokens-error', message(e, 'The token could not be revoked.'));
    });
  }

  function loadUsers() {
    showLine('account-users-error', '');
    return api('GET', '/api/v1/account/users').then(function (body) {
      st.users = (body && body.users) || [];
      paintUsers();
    }).catch(function (e) {
      showLine('account-users-error', message(e, 'Unable to load users.'));
    });
  }

  function paintUsers() {
    var list = $('account-user-list');
    if (!st.users.length) { list.innerHTML = '<p class="account-empty">No users yet.</p>'; return; }
    list.innerHTML = '<table class="striped account-user-table"><thead><tr><th>Username</th><th>Email</th><th>Role</th>' +
      '<th>Status</th><th>Created</th><th>Last login</th><th></th></tr></thead><tbody>' +
      st.users.map(function (u) {
        var role = (u.role_label || capital(u.role || '')) + (u.is_superadmin ? ' · SuperAdmin' : '');
        var id = esc(u.id);
        return '<tr data-user="' + id + '"><td>' + esc(u.username) + '</td><td>' + esc(u.email || '—') + '</td><td>' + esc(role) +
          '</td><td>' + (u.disabled ? 'Disabled' : 'Enabled') + '</td><td>' + esc(day(u.created_at)) + '</td><td>' +
          esc(day(u.last_seen_at)) + '</td><td class="account-user-actions">' +
          '<button type="button" class="btn-flat" data-user-action="edit" data-id="' + id + '">Edit</button>' +
          '<button type="button" class="btn-flat" data-user-action="reset" data-id="' + id + '">Reset password</button>' +
          '<button type="button" class="btn-flat" data-user-action="' + (u.disabled ? 'enable' : 'disable') + '" data-id="' + id + '">' +
          (u.disabled ? 'Enable' : 'Disable') + '</button></td></tr>';
      }).join('') + '</tbody></table>';
  }

  function openUserForm(mode, user) {
    st.userForm = { mode: mode, target: user };
    var titles = { create: 'Create User', edit: 'Edit User', reset: 'Reset Password' };
    $('account-user-form-title').textContent = titles[mode];
    $('account-user-save').textContent = mode === 'reset' ? 'Reset Password' : 'Save';
    var fields = {
      create: ['username', 'email', 'password', 'confirm', 'role'],
      edit: ['username', 'email', 'role'],
      reset: ['password', 'confirm']
    }[mode];
    root.document.querySelectorAll('#account-user-form [data-field]').forEach(function (el) {
      el.classList.toggle('hide', fields.indexOf(el.getAttribute('data-field')) < 0);
    });
    $('account-user-username').value = user ? (user.username || '') : '';
    $('account-user-email').value = user ? (user.email || '') : '';
    $('account-user-role').value = user && user.role === 'admin' ? 'admin' : 'member';
    $('account-user-password').value = '';
    $('account-user-confirm').value = '';
    showLine('account-user-form-error', '');
    $('account-user-form').classList.remove('hide');
  }

  function closeUserForm() {
    $('account-user-form').classList.add('hide');
    $('account-user-password').value = '';
    $('account-user-confirm').value = '';
    st.userForm = { mode: '', target: null };
  }

  function saveUser() {
    var mode = st.userForm.mode;
    var target = st.userForm.target;
    var username = $('account-user-username').value.trim();
    var email = $('account-user-email').value.trim();
    var role = $('account-user-role').value;
    var password = $('account-user-password').value;
    var confirm = $('account-user-confirm').value;
    showLine('account-user-form-error', '');
    if (mode === 'create' || mode === 'reset') {
      if (!password) { showLine('account-user-form-error', mode === 'create' ? 'Enter a password.' : 'Enter a new password.'); return Promise.resolve(); }
      if (password !== confirm) { showLine('account-user-form-error', 'Passwords do not match.'); return Promise.resolve(); }
    }
    var call;
    if (mode === 'create') {
      call = api('POST', '/api/v1/account/users',
        { username: username, email: email, password: password, confirm_password: confirm, role: role });
    } else if (mode === 'edit') {
      call = api('PATCH', '/api/v1/account/users/' + encodeURIComponent(target.id),
        { username: username, email: email, display_name: username, role: role });
    } else if (mode === 'reset') {
      call = api('POST', '/api/v1/account/users/' + encodeURIComponent(target.id) + '/reset-password',
        { password: password, confirm_password: confirm });
    } else {
      return Promise.resolve();
    }
    return call.then(function () {
      closeUserForm();
      return loadUsers();
    }).catch(function (e) {
      showLine('account-user-form-error', message(e, 'The user could not be saved.'));
    });
  }

  function setUserEnabled(user, enable) {
    var name = user.username || 'this user';
    var question = enable ? 'Enable "' + name + '"? They will be able to sign in again.'
      : 'Disable "' + name + '"? They will not be able to sign in.';
    if (!root.confirm(question)) return Promise.resolve();
    showLine('account-users-error', '');
    return api('POST', '/api/v1/account/users/' + encodeURIComponent(user.id) + (enable ? '/enable' : '/disable'))
      .then(loadUsers).catch(function (e) {
        showLine('account-users-error', message(e, 'The user could not be updated.'));
      });
  }

  root.MireloAccount = {
    init: init,
    show: show,
    hide: hide,
    sectionFromHash: sectionFromHash
  };
})(window);
