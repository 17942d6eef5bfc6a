// The Admin page, the operator console of superadministrators: the
// installation overview, every account with its users, Jobs, connections,
// tokens and activity, the confirmed operator actions, and the audit log.
// Views follow the address path under /admin.
(function (root) {
  'use strict';

  var PER_PAGE = 25;
  var SEARCH_WAIT_MS = 250;
  var FALLBACK = 'Unable to load this page.';
  var ACTION_FAILED = 'Unable to update this account.';
  var TABS = [['overview', 'Overview'], ['users', 'Users'], ['jobs', 'Jobs'], ['connections', 'Data Connections'],
    ['tokens', 'API Tokens'], ['activity', 'Activity']];
  var FILTERS = [['', 'All'], ['disabled', 'Disabled'], ['pending_verification', 'Pending Verification']];
  var AUDIT_ACTIONS = [['', 'All actions'], ['account_disabled', 'Account disabled'], ['account_enabled', 'Account enabled'],
    ['token_revoked', 'Token revoked'], ['verification_resent', 'Verification resent'],
    ['superadmin_granted', 'SuperAdmin granted'], ['superadmin_revoked', 'SuperAdmin revoked']];
  var TYPE_LABELS = {
    gdrive: 'Google Drive', azureblob: 'Azure Blob Storage', s3: 'S3', sftp: 'SFTP', postgis: 'PostGIS',
    sqlserver: 'SQL Server', mysql: 'MySQL / MariaDB', oracle: 'Oracle Spatial', bigquery: 'Google BigQuery',
    snowflake: 'Snowflake', duckdb: 'DuckDB', geoserver: 'GeoServer', geonode: 'GeoNode',
    featureserver: 'FeatureServer', webhook: 'Webhook', hub: 'Hub'
  };
  var CONFIRMS = {
    disableAccount: ['Disable account', 'This account will lose access to the service. Its users and Jobs remain.'],
    enableAccount: ['Re-enable account', 'This account will be restored.'],
    resend: ['Resend verification email', 'Send a new verification message to this pending account.'],
    revokeToken: ['Revoke API token', 'This token will stop working immediately. It cannot be shown again.'],
    grantSuper: ['Grant SuperAdmin', 'This user will have installation-wide SuperAdmin access.'],
    revokeSuper: ['Revoke SuperAdmin', 'This user will no longer have SuperAdmin access.'],
    disableUser: ['Disable user', 'This user will not be able to sign in.'],
    enableUser: ['Enable user', 'This user will be able to sign in again.']
  };

  var st = {
    accountsPage: 1, filter: '', search: '', auditPage: 1, auditAction: '',
    account: null, accountId: '', tab: 'overview', pending: null, shared: false, bound: false
  };
  var searchTimer = 0;
  // Each render bumps this; answers of an older render are dropped.
  var generation = 0;

  function core() { return root.MireloCore; }
  function $(id) { return root.document.getElementById(id); }
  function esc(v) { return core().escapeHtml(v); }
  function api(method, url, body) { return core().api(method, url, body); }
  function msg(e, fallback) { return (e && e.message) || fallback; }

  // The view named by an address path.
  function parse(path) {
    var p = String(path || '').replace(/[?#].*$/, '').replace(/\/+$/, '');
    if (p === '/admin/accounts') return { view: 'accounts' };
    if (p === '/admin/audit') return { view: 'audit' };
    var m = /^\/admin\/accounts\/([^/]+)$/.exec(p);
    if (m) {
      var id;
      try { id = decodeURIComponent(m[1]); } catch (e) { id = m[1]; }
      return { view: 'account', id: id };
    }
    return { view: 'overview' };
  }

  function when(v) {
    if (!v) return '—';
    var d = new Date(v);
    if (isNaN(d.getTime())) return String(v);
    return d.toLocaleString(undefined, { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' });
  }

  function pages(total) { return Math.max(1, Math.ceil((Number(total) || 0) / PER_PAGE)); }

  function render() {
    var page = $('page-admin');
    if (!page || $('admin-nav')) return;
    page.innerHTML =
      '<nav id="admin-nav" class="admin-nav" aria-label="Admin">' +
        '<a href="/admin" data-admin-link>Overview</a><a href="/admin/accounts" data-admin-link>Accounts</a>' +
        '<a href="/admin/audit" data-admin-link>Audit Log</a></nav>' +
      '<a id="admin-back" class="admin-back hide" href="/admin/accounts" data-admin-link>Accounts</a>' +
      '<h1 id="admin-title" class="app-page-title">Admin</h1>' +
      '<p id="admin-lede" class="admin-lede"></p>' +
      '<p id="admin-error" class="app-error hide" role="alert"></p>' +
      '<div id="admin-body"></div>' +
      '<div id="admin-confirm" class="admin-confirm hide" role="dialog" aria-modal="true" aria-labelledby="admin-confirm-title">' +
        '<div class="app-card admin-confirm-card"><h3 id="admin-confirm-title"></h3><p id="admin-confirm-text"></p>' +
        '<button id="admin-confirm-cancel" type="button" class="btn-flat">Cancel</button> ' +
        '<button id="admin-confirm-ok" type="button" class="btn">Confirm</button></div></div>';
  }

  function bind() {
    if (st.bound || !$('admin-nav')) return;
    st.bound = true;
    var page = $('page-admin');
    page.addEventListener('click', function (ev) {
      var link = ev.target.closest('a[data-admin-link]');
      if (link) {
        ev.preventDefault();
        go(link.getAttribute('href'));
        return;
      }
      var b = ev.target.closest('[data-admin]');
      if (b && !b.disabled) act(b.getAttribute('data-admin'), b);
    });
    page.addEventListener('input', function (ev) {
      if (ev.target.id !== 'admin-search') return;
      clearTimeout(searchTimer);
      var value = ev.target.value;
      searchTimer = setTimeout(function () {
        st.search = value.trim();
        st.accountsPage = 1;
        loadAccounts();
      }, SEARCH_WAIT_MS);
    });
    page.addEventListener('change', function (ev) {
      if (ev.target.id !== 'admin-audit-action') return;
      st.auditAction = ev.target.value;
      st.auditPage = 1;
      loadAudit();
    });
    $('admin-confirm-cancel').addEventListener('click', function () { closeConfirm(); });
    $('admin-confirm-ok').addEventListener('click', confirmPending);
  }

  function go(href) {
    try { root.history.pushState(null, '', href); } catch (e) { root.location.href = href; return; }
    show();
  }

  function showError(text) {
    var el = $('admin-error');
    el.textContent = text || '';
    el.classList.toggle('hide', !text);
  }

  function header(title, lede, back) {
    $('admin-title').textContent = title;
    $('admin-lede').textContent = lede;
    $('admin-back').classList.toggle('hide', !back);
  }

  function show() {
    var user = root.MireloApp && typeof root.MireloApp.currentUser === 'function' ? root.MireloApp.currentUser() : null;
    if (!user || user.authenticated !== true) {
      root.location.href = '/login?next=' + encodeURIComponent(root.location.pathname);
      return;
    }
    render();
    bind();
    ['page-jobs', 'page-field-sync', 'page-create', 'page-account', 'page-sources', 'page-destinations'].forEach(function (id) {
      var el = $(id);
      if (el) el.classList.add('hide');
    });
    $('page-admin').classList.remove('hide');
    closeConfirm();
    showError('');
    generation++;
    var r = parse(root.location.pathname);
    root.document.querySelectorAll('#admin-nav a').forEach(function (a) {
      var target = parse(a.getAttribute('href')).view;
      var on = target === r.view || (target === 'accounts' && r.view === 'account');
      if (on) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    });
    if (r.view === 'accounts') return showAccounts();
    if (r.view === 'audit') return showAudit();
    if (r.view === 'account') return showAccount(r.id);
    return showOverview();
  }

  function hide() {
    var page = $('page-admin');
    if (page) page.classList.add('hide');
    closeConfirm();
  }

  function fresh(gen) { return gen === generation; }

  function showOverview() {
    header('Admin', 'Operational snapshot of this Quarvel installation.', false);
    var body = $('admin-body');
    body.innerHTML = '<div class="admin-cards" id="admin-cards"></div>';
    var gen = generation;
    return api('GET', '/api/v1/admin/overview').then(function (o) {
      if (!fresh(gen)) return;
      st.shared = !!(o && o.shared);
      $('admin-cards').innerHTML = [['Accounts', o.accounts], ['Users', o.users], ['Enabled Jobs', o.enabled_jobs]].map(function (c) {
        return '<div class="app-card admin-card"><div class="admin-card-label">' + c[0] + '</div><div class="admin-card-value">' +
          esc(c[1] == null ? 0 : c[1]) + '</div></div>';
      }).join('');
    }).catch(function (e) {
      if (fresh(gen)) showError(msg(e, 'Unable to load overview.'));
    });
  }

  function pager(kind, page, total) {
    var n = pages(total);
    if (n <= 1) return '';
    return '<div class="admin-pager" data-pager="' + kind + '">' +
      '<button type="button" class="btn-flat" data-admin="page-prev-' + kind + '"' + (page <= 1 ? ' disabled' : '') + '>Previous</button>' +
      '<span class="admin-pager-label">Page ' + page + ' of ' + n + '</span>' +
      '<button type="button" class="btn-flat" data-admin="page-next-' + kind + '"' + (page >= n ? ' disabled' : '') + '>Next</button></div>';
  }

  function showAccounts() {
    header('Accounts', 'Search and filter customer and installation accounts.', false);
    $('admin-body').innerHTML =
      '<div class="input-field admin-search"><input id="admin-search" type="search" autocomplete="off">' +
        '<label for="admin-search" class="active">Search email, username, or name</label></div>' +
      '<div id="admin-filters" class="admin-filters hide"></div>' +
      '<div id="admin-accounts"></div>';
    $('admin-search').value = st.search;
    return loadAccounts();
  }

  function paintFilters() {
    var box = $('admin-filters');
    if (!box) return;
    box.classList.toggle('hide', !st.shared);
    box.innerHTML = FILTERS.map(function (f) {
      return '<button type="button" class="btn-flat' + (st.filter === f[0] ? ' active' : '') + '" data-admin="filter" data-value="' +
        f[0] + '" aria-pressed="' + (st.filter === f[0]) + '">' + f[1] + '</button>';
    }).join('');
  }

  function loadAccounts() {
    var box = $('admin-accounts');
    if (!box) return Promise.resolve();
    var q = new URLSearchParams();
    q.set('page', String(st.accountsPage));
    q.set('per_page', String(PER_PAGE));
    if (st.search) q.set('q', st.search);
    if (st.filter) q.set('state', st.filter);
    var gen = generation;
    showError('');
    return api('GET', '/api/v1/admin/accounts?' + q.toString()).then(function (res) {
      if (!fresh(gen)) return;
      st.shared = !!res.shared;
      paintFilters();
      var items = res.accounts || [];
      if (!items.length) {
        var empty = st.filter === 'disabled' ? 'No disabled accounts.'
          : st.filter === 'pending_verification' ? 'No pending verification accounts.'
            : st.search ? 'No accounts match this search.' : 'No accounts.';
        box.innerHTML = '<p class="admin-empty">' + empty + '</p>';
        return;
      }
      box.innerHTML = '<table class="striped admin-table"><thead><tr><th>Account</th><th>Primary user</th><th>Users</th><th>Jobs</th>' +
        '<th>Created</th><th>Status</th></tr></thead><tbody>' + items.map(function (a) {
          return '<tr><td><a href="/admin/accounts/' + esc(encodeURIComponent(a.id)) + '" data-admin-link>' + esc(a.name || a.id) +
            '</a></td><td>' + esc(a.primary_email || a.primary_username || '—') + '</td><td>' + esc(a.user_count) + '</td><td>' +
            esc(a.job_count) + '</td><td>' + esc(when(a.created_at)) + '</td><td>' + esc(a.status_label || a.status || '') + '</td></tr>';
        }).join('') + '</tbody></table>' + pager('accounts', Number(res.page) || st.accountsPage, res.total);
    }).catch(function (e) {
      if (!fresh(gen)) return;
      box.innerHTML = '';
      showError(msg(e, 'Unable to load accounts.'));
    });
  }

  function accountTitle(a) { return a.kind_label === 'Installation' ? 'Installation' : String(a.id); }

  function showAccount(id) {
    st.accountId = id;
    header('Account', '', true);
    $('admin-body').innerHTML = '<div id="admin-account-actions" class="admin-actions"></div>' +
      '<div id="admin-tabs" class="admin-tabs" role="tablist">' + TABS.map(function (t) {
        return '<button type="button" class="btn-flat" role="tab" data-admin="tab" data-value="' + t[0] + '">' + t[1] + '</button>';
      }).join('') + '</div><div id="admin-tab-panel" class="admin-tab-panel"></div>';
    var gen = generation;
    return api('GET', '/api/v1/admin/accounts/' + encodeURIComponent(id)).then(function (a) {
      if (!fresh(gen)) return;
      st.account = a;
      st.shared = !!a.shared;
      header(accountTitle(a), (a.kind_label || a.kind || '') + ' account', true);
      var disabled = a.status === 'disabled';
      var actions = '<button type="button" class="btn" data-admin="' + (disabled ? 'enableAccount' : 'disableAccount') + '">' +
        (disabled ? 'Re-enable account' : 'Disable account') + '</button>';
      if (st.shared && a.status === 'pending_verification') {
        actions += ' <button type="button" class="btn-flat" data-admin="resend">Resend verification email</button>';
      }
      $('admin-account-actions').innerHTML = actions;
      return showTab(st.tab);
    }).catch(function (e) {
      if (!fresh(gen)) return;
      showError(msg(e, 'Unable to load this account.'));
      $('admin-tab-panel').textContent = msg(e, 'Unable to load this account.');
    });
  }

  function table(heads, rows) {
    return '<table class="striped admin-table"><thead><tr>' + heads.map(function (h) { return '<th>' + h + '</th>'; }).join('') +
      '</tr></thead><tbody>' + rows.map(function (r) { return '<tr>' + r.map(function (c) { return '<td>' + c + '</td>'; }).join('') + '</tr>'; }).join('') +
      '</tbody></table>';
  }

  function facts(list) {
    return '<dl class="admin-facts">' + list.filter(function (f) { return f[1] !== '' && f[1] != null; }).map(function (f) {
      return '<dt>' + f[0] + '</dt><dd>' + esc(f[1]) + '</dd>';
    }).join('') + '</dl>';
  }

  function typeLabel(t) { return TYPE_LABELS[String(t || '').toLowerCase()] || t || '—'; }

  var TAB_LOADS = {
    overview: function (a) {
      return Promise.resolve(facts([['Account', a.id], ['Kind', a.kind_label || a.kind], ['Status', a.status_label || a.status],
        ['Created', a.created_at ? when(a.created_at) : ''], ['Users', a.user_count], ['Saved Jobs', a.job_count]]));
    },
    users: function (a, base) {
      return api('GET', base + '/users').then(function (res) {
        var list = res.users || [];
        if (!list.length) return '<p class="admin-empty">No users on this account.</p>';
        var pending = a.status === 'pending_verification';
        return table(['Display name', 'Email', 'Role', 'Verification', 'Created', 'Last seen', ''], list.map(function (u) {
          var id = esc(u.id);
          var acts = (pending ? '<button type="button" class="btn-flat" data-admin="resend">Resend verification</button>' : '') +
            '<button type="button" class="btn-flat" data-admin="' + (u.is_superadmin ? 'revokeSuper' : 'grantSuper') + '" data-id="' + id + '">' +
            (u.is_superadmin ? 'Revoke SuperAdmin' : 'Grant SuperAdmin') + '</button>' +
            '<button type="button" class="btn-flat" data-admin="' + (u.disabled ? 'enableUser' : 'disableUser') + '" data-id="' + id + '">' +
            (u.disabled ? 'Enable user' : 'Disable user') + '</button>';
          return [esc(u.display_name || ''), esc(u.email || u.username || '—'),
            esc((u.role_label || u.role || '') + (u.is_superadmin ? ' · SuperAdmin' : '')), esc(u.verification_status || ''),
            esc(when(u.created_at)), esc(when(u.last_seen_at)), acts];
        }));
      }, function (e) { throw { message: msg(e, 'Unable to load users.') }; });
    },
    jobs: function (a, base) {
      return api('GET', base + '/jobs').then(function (res) {
        var list = res.jobs || [];
        if (!list.length) return '<p class="admin-empty">No saved Jobs.</p>';
        return table(['Name', 'Enabled', 'Schedule', 'Last run', 'Last result', 'Next run', 'Created'], list.map(function (j) {
          var sched = j.schedule && typeof j.schedule === 'object' ? (j.schedule.kind || '') : (j.schedule || '');
          return [esc(j.name), j.enabled ? 'Yes' : 'No', esc(sched || '—'), esc(when(j.last_run_at)), esc(j.last_status || '—'),
            esc(when(j.next_run_at)), esc(when(j.created_at))];
        }));
      }, function (e) { throw { message: msg(e, 'Unable to load jobs.') }; });
    },
    connections: function (a, base) {
      return api('GET', base + '/connections').then(function (res) {
        var part = function (title, list, empty) {
          list = list || [];
          return '<h3>' + title + '</h3>' + (list.length ? table(['Name', 'Type', 'Created'], list.map(function (c) {
            return [esc(c.name), esc(typeLabel(c.type)), esc(when(c.created_at))];
          })) : '<p class="admin-empty">' + empty + '</p>');
        };
        return part('Sources', res.sources, 'No saved Sources.') + part('Destinations', res.destinations, 'No saved Destinations.');
      }, function (e) { throw { message: msg(e, 'Unable to load data connections.') }; });
    },
    tokens: function (a, base) {
      return api('GET', base + '/tokens').then(function (res) {
        var list = res.tokens || [];
        if (!list.length) return '<p class="admin-empty">No API tokens.</p>';
        return table(['Name', 'Scopes', 'Created', 'Last used', 'Status', ''], list.map(function (t) {
          var active = t.active !== false && !t.revoked;
          return [esc(t.name), esc((t.scopes || []).length ? t.scopes.join(', ') : '—'), esc(when(t.created_at)),
            esc(when(t.last_used_at)), active ? 'Active' : 'Revoked',
            active ? '<button type="button" class="btn-flat" data-admin="revokeToken" data-id="' + esc(t.id) + '">Revoke</button>' : ''];
        }));
      }, function (e) { throw { message: msg(e, 'Unable to load API tokens.') }; });
    },
    activity: function (a, base) {
      return api('GET', base + '/activity').then(function (res) {
        var list = res.activity || [];
        if (!list.length) return '<p class="admin-empty">No activity recorded yet.</p>';
        return table(['When', 'Event'], list.map(function (x) { return [esc(when(x.at)), esc(x.label || x.kind || '')]; }));
      }, function (e) { throw { message: msg(e, 'Unable to load activity.') }; });
    }
  };

  function showTab(tab) {
    if (!TAB_LOADS[tab]) tab = 'overview';
    st.tab = tab;
    root.document.querySelectorAll('#admin-tabs [data-admin="tab"]').forEach(function (b) {
      var on = b.getAttribute('data-value') === tab;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    var panel = $('admin-tab-panel');
    var a = st.account;
    if (!panel || !a) return Promise.resolve();
    panel.innerHTML = '<p class="admin-loading">Loading…</p>';
    var gen = generation;
    var base = '/api/v1/admin/accounts/' + encodeURIComponent(a.id);
    return TAB_LOADS[tab](a, base).then(function (html) {
      if (fresh(gen) && st.tab === tab) panel.innerHTML = html;
    }).catch(function (e) {
      if (!fresh(gen) || st.tab !== tab) return;
      panel.innerHTML = '<p class="app-error">' + esc(msg(e, FALLBACK)) + '</p>';
      showError(msg(e, FALLBACK));
    });
  }

  function showAudit() {
    header('Audit Log', 'SuperAdmin actions recorded on this installation.', false);
    $('admin-body').innerHTML = '<label for="admin-audit-action">Action</label>' +
      '<select id="admin-audit-action" class="browser-default">' + AUDIT_ACTIONS.map(function (o) {
        return '<option value="' + o[0] + '"' + (st.auditAction === o[0] ? ' selected' : '') + '>' + o[1] + '</option>';
      }).join('') + '</select><div id="admin-audit"></div>';
    return loadAudit();
  }

  function loadAudit() {
    var box = $('admin-audit');
    if (!box) return Promise.resolve();
    var q = new URLSearchParams();
    q.set('page', String(st.auditPage));
    q.set('per_page', String(PER_PAGE));
    if (st.auditAction) q.set('action', st.auditAction);
    var gen = generation;
    showError('');
    return api('GET', '/api/v1/admin/audit?' + q.toString()).then(function (res) {
      if (!fresh(gen)) return;
      var list = res.entries || [];
      if (!list.length) { box.innerHTML = '<p class="admin-empty">No administrative actions recorded yet.</p>'; return; }
      box.innerHTML = table(['When', 'Actor', 'Action', 'Account'], list.map(function (x) {
        return [esc(when(x.created_at)), esc(x.actor_username || x.actor_user_id || ''), esc(x.action_label || x.action || ''),
          esc(x.target_account_id || '—')];
      })) + pager('audit', Number(res.page) || st.auditPage, res.total);
    }).catch(function (e) {
      if (!fresh(gen)) return;
      box.innerHTML = '';
      showError(msg(e, 'Unable to load the audit log.'));
    });
  }

  // The call an operator action makes, built when it is confirmed.
  function actionCall(kind, id) {
    var acc = '/api/v1/admin/accounts/' + encodeURIComponent(st.accountId);
    var user = '/api/v1/admin/users/' + encodeURIComponent(id || '');
    switch (kind) {
      case 'disableAccount': return [acc + '/disable', {}];
      case 'enableAccount': return [acc + '/enable', {}];
      case 'resend': return [acc + '/resend-verification', {}];
      case 'revokeToken': return [acc + '/tokens/' + encodeURIComponent(id || '') + '/revoke', {}];
      case 'grantSuper': return [user + '/superadmin', { enabled: true }];
      case 'revokeSuper': return [user + '/superadmin', { enabled: false }];
      case 'disableUser': return [user + '/disable', {}];
      case 'enableUser': return [user + '/enable', {}];
    }
    return null;
  }

  function act(kind, el) {
    var value = el.getAttribute('data-value');
    if (kind === 'tab') { showTab(value); return; }
    if (kind === 'filter') { st.filter = value || ''; st.accountsPage = 1; loadAccounts(); return; }
    var turn = /^page-(prev|next)-(accounts|audit)$/.exec(kind);
    if (turn) {
      var step = turn[1] === 'next' ? 1 : -1;
      if (turn[2] === 'accounts') { st.accountsPage = Math.max(1, st.accountsPage + step); loadAccounts(); } else { st.auditPage = Math.max(1, st.auditPage + step); loadAudit(); }
      return;
    }
    if (CONFIRMS[kind]) openConfirm(kind, el.getAttribute('data-id'));
  }

  function openConfirm(kind, id) {
    st.pending = { kind: kind, id: id };
    $('admin-confirm-title').textContent = CONFIRMS[kind][0];
    $('admin-confirm-text').textContent = CONFIRMS[kind][1];
    $('admin-confirm').classList.remove('hide');
    $('admin-confirm-ok').focus();
  }

  function closeConfirm() {
    st.pending = null;
    var box = $('admin-confirm');
    if (box) box.classList.add('hide');
  }

  function confirmPending() {
    var p = st.pending;
    closeConfirm();
    if (!p) return Promise.resolve();
    var call = actionCall(p.kind, p.id);
    if (!call) return Promise.resolve();
    return api('POST', call[0], call[1]).then(function () {
      if (parse(root.location.pathname).view === 'account') return showAccount(st.accountId);
      return show();
    }).catch(function (e) {
      showError(msg(e, ACTION_FAILED));
    });
  }

  root.MireloAdmin = { show: show, hide: hide, parse: parse };
})(window);
