// The console shell: boot, sign-in state, hash routes, the password-change
// card, and MireloApp, through which pages reach the shell and its helpers.
(function (root) {
  'use strict';

  var ROUTES = ['create', 'sources', 'destinations', 'jobs', 'field-sync', 'account', 'admin'];
  var NEXT_ROUTES = ['create', 'sources', 'destinations', 'jobs', 'field-sync', 'account'];
  var PAGE_GLOBALS = { jobs: 'MireloJobs', 'field-sync': 'MireloFieldSync', account: 'MireloAccount', admin: 'MireloAdmin' };
  var LEGACY_UI_KEY = 'mirelo-create-ui';
  var FIELD_NOTE = 'Field transformations apply to vector datasets. Continue to convert, or go back to prepare the data with Python.';

  var state = {
    user: null,
    booting: true,
    switches: {},
    smtp: false,
    raster: false,
    route: 'create'
  };

  var core = root.MireloCore;
  var $ = core.$;
  function g(name) { return root[name]; }

  function showError(err) {
    var msg = (err && err.message) || 'The request failed.';
    var line = $('designer-error');
    if (line) { line.textContent = msg; line.classList.remove('hide'); }
    core.toast(msg);
    var d = err && err.details;
    if (state.switches.llm && d && d.ai_import_eligible && d.job_id && typeof MireloApp.offerAIImport === 'function') {
      MireloApp.offerAIImport(d.job_id, msg);
    }
  }

  function hideError() {
    var line = $('designer-error');
    if (line) { line.textContent = ''; line.classList.add('hide'); }
  }

  function cleanStorage() {
    [window.localStorage, window.sessionStorage].forEach(function (store) {
      try { store.removeItem(LEGACY_UI_KEY); } catch (e) { /* ignored */ }
    });
  }

  function cleanLegacyAddress() {
    var url;
    try { url = new URL(window.location.href); } catch (e) { return; }
    var changed = false;
    ['classic', 'ui'].forEach(function (k) {
      if (url.searchParams.has(k)) { url.searchParams.delete(k); changed = true; }
    });
    ['mode', 'editor'].forEach(function (k) {
      var v = url.searchParams.get(k);
      if (v != null && /^(classic|wizard)$/i.test(v)) { url.searchParams.delete(k); changed = true; }
    });
    var h = url.hash.replace(/^#\/?/, '').toLowerCase();
    if (/^(classic|wizard)(\/|$)/.test(h)) { url.hash = '#create'; changed = true; }
    if (changed) {
      try { history.replaceState(history.state, '', url.pathname + url.search + url.hash); } catch (e) { /* ignored */ }
    }
  }

  function hashRoute() {
    return (window.location.hash || '').replace(/^#\/?/, '').toLowerCase();
  }

  function currentPath() {
    return (window.location.pathname || '/').replace(/\/+$/, '') || '/';
  }

  function routeFromAddress() {
    var path = currentPath();
    if (path === '/admin' || path.indexOf('/admin/') === 0) return 'admin';
    if (path === '/account') return 'account';
    var h = hashRoute();
    if (h === '' || h === 'create') return 'create';
    var first = h.split('/')[0];
    if (['sources', 'destinations', 'jobs', 'field-sync', 'account'].indexOf(first) >= 0) return first;
    return 'create';
  }

  function isOverlaySidebar() {
    var btn = $('app-menu-button');
    return !!btn && window.getComputedStyle(btn).display !== 'none';
  }

  function openSidebar() {
    document.body.classList.add('sidebar-open');
    var b = $('app-sidebar-backdrop');
    if (b) b.hidden = !isOverlaySidebar();
    var btn = $('app-menu-button');
    if (btn) btn.setAttribute('aria-expanded', 'true');
  }

  function closeSidebar() {
    document.body.classList.remove('sidebar-open');
    var b = $('app-sidebar-backdrop');
    if (b) b.hidden = true;
    var btn = $('app-menu-button');
    if (btn) btn.setAttribute('aria-expanded', 'false');
  }

  function pointBrand() {
    var brand = $('app-brand');
    if (brand && state.user) brand.setAttribute('href', '/#create');
  }

  function showPage(route) {
    document.querySelectorAll('.app-page').forEach(function (el) {
      el.classList.toggle('hide', el.getAttribute('data-page') !== route);
    });
  }

  function showCreateWorkspace() {
    showPage('create');
    var D = g('MireloDesigner');
    if (D && typeof D.open === 'function') {
      try { D.open('create'); } catch (e) { console.warn(e); }
    }
  }

  function applyRoute() {
    var route = routeFromAddress();
    state.route = route;
    pointBrand();
    var items = document.querySelectorAll('.app-nav-item[data-route]');
    if (!state.user) {
      items.forEach(function (el) { el.removeAttribute('aria-current'); });
      return;
    }
    if (route === 'create') {
      showCreateWorkspace();
    } else {
      showPage(route);
      var obj = g(PAGE_GLOBALS[route]);
      if (route === 'sources' && typeof MireloApp.loadSources === 'function') MireloApp.loadSources();
      if (route === 'destinations' && typeof MireloApp.loadDestinations === 'function') MireloApp.loadDestinations();
      if (obj && typeof obj.show === 'function') {
        var section = '';
        if (route === 'account') {
          var h = hashRoute();
          section = h.indexOf('account/') === 0 ? h.slice('account/'.length) : '';
        }
        try { obj.show(section); } catch (e) { console.warn(e); }
      }
    }
    var root = document.documentElement;
    root.classList.toggle('route-account', route === 'account');
    root.classList.toggle('route-admin', route === 'admin');
    items.forEach(function (el) {
      if (el.getAttribute('data-route') === route) el.setAttribute('aria-current', 'page');
      else el.removeAttribute('aria-current');
    });
    closeSidebar();
  }

  function navigate(route) {
    route = route || 'create';
    closeSidebar();
    var path = currentPath();
    if (route === 'admin') {
      if (path !== '/admin') {
        try { history.pushState(null, '', '/admin'); } catch (e) { window.location.href = '/admin'; return; }
      }
      applyRoute();
      return;
    }
    if (path === '/admin' || path.indexOf('/admin/') === 0 || path === '/account') {
      history.pushState(null, '', route === 'create' ? '/#create' : '/#' + route);
      applyRoute();
      return;
    }
    var h = window.location.hash;
    if (h === '#' + route || (route === 'create' && (h === '' || h === '#'))) {
      applyRoute();
      return;
    }
    window.location.hash = route;
  }

  function leaveForLogin() {
    var boot = $('app-boot');
    if (boot && boot.parentNode) boot.parentNode.removeChild(boot);
    var q = window.location.search || '';
    if (state.booting && /[?&]signup(=|&|$)/.test(q)) { window.location.replace('/signup'); return; }
    if (state.booting && /[?&]signin(=|&|$)/.test(q)) { window.location.replace('/login'); return; }
    var first = hashRoute().split('/')[0];
    if (NEXT_ROUTES.indexOf(first) >= 0) {
      window.location.replace('/login?next=' + encodeURIComponent('/#' + first));
    } else {
      window.location.replace('/login');
    }
  }

  function loadSystem() {
    return fetch('/api/v1/system', { credentials: 'same-origin' })
      .then(function (res) { if (!res.ok) throw new Error('system'); return res.json(); })
      .then(function (sys) {
        var f = (sys && sys.features) || {};
        state.switches = {
          llm: !!(sys && sys.llm && sys.llm.enabled === true),
          qfield: f.qfield_sync === true,
          mergin: f.mergin_sync === true,
          sqlserver: f.sql_server === true,
          mysql: f.mysql === true,
          oracle: f.oracle === true,
          bigquery: f.bigquery !== false,
          snowflake: f.snowflake !== false,
          duckdb: f.duckdb === true,
          duckdb_write: f.duckdb_write === true,
          gdrive: f.google_drive === true,
          self_signup: f.self_signup === true
        };
        state.smtp = f.smtp_configured === true;
        state.raster = f.raster_processing === true;
      })
      .catch(function () {
        state.switches = { bigquery: false, snowflake: false };
        state.smtp = false;
        state.raster = false;
      })
      .then(function () {
        document.querySelectorAll('.js-self-signup').forEach(function (el) {
          el.classList.toggle('hide', !state.switches.self_signup);
        });
      });
  }

  function capabilities() {
    var s = state.switches;
    return {
      authenticated: !!(state.user && state.user.authenticated),
      llm: !!s.llm, qfield: !!s.qfield, mergin: !!s.mergin, sqlserver: !!s.sqlserver,
      mysql: !!s.mysql, oracle: !!s.oracle, bigquery: !!s.bigquery, snowflake: !!s.snowflake,
      duckdb: !!s.duckdb, duckdb_write: !!s.duckdb_write, gdrive: !!s.gdrive
    };
  }

  function applyCapabilities() {
    var signedIn = !!(state.user && state.user.authenticated);
    document.querySelectorAll('.js-signed-in').forEach(function (el) { el.classList.toggle('hide', !signedIn); });
    var note = $('transform-vector-note');
    if (note) note.textContent = FIELD_NOTE;
  }

  function endBoot() {
    state.booting = false;
    document.documentElement.classList.remove('app-booting');
    var boot = $('app-boot');
    if (boot) boot.classList.add('hide');
  }

  // The signed-in user's name in the header, always as text.
  function showUserName() {
    var el = $('app-user-name');
    var u = state.user;
    if (el) el.textContent = u ? (u.display_name || u.username || '') : '';
  }

  function signedIn() {
    var u = state.user;
    showUserName();
    $('app-nav-account').classList.remove('hide');
    var admin = u.is_superadmin === true;
    $('app-nav-admin-item').classList.toggle('hide', !admin);
    document.body.classList.toggle('is-superadmin', admin);
    var card = $('password-change-card');
    if (u.must_change_password === true) {
      document.body.classList.add('auth-pending');
      card.classList.remove('hide');
      endBoot();
      return;
    }
    document.body.classList.remove('auth-pending');
    card.classList.add('hide');
    applyCapabilities();
    ['loadRecipes', 'loadDestinations', 'loadSources'].forEach(function (name) {
      if (typeof MireloApp[name] === 'function') {
        try { MireloApp[name](); } catch (e) { console.warn(e); }
      }
    });
    var J = g('MireloJobs');
    if (J) {
      if (typeof J.onSignedIn === 'function') J.onSignedIn(u);
      if (typeof J.selectHomeTab === 'function') J.selectHomeTab('upload');
    }
    pointBrand();
    if (routeFromAddress() === 'create' && currentPath() === '/' && !window.location.hash) {
      try { history.replaceState(history.state, '', '/#create'); } catch (e) { /* ignored */ }
    }
    applyRoute();
    endBoot();
    var T = g('MireloTour');
    if (T && typeof T.maybeStart === 'function') T.maybeStart();
  }

  function refreshMe() {
    return fetch('/api/v1/auth/me', { credentials: 'same-origin' })
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (me) {
        if (me && me.authenticated === true) {
          state.user = me;
          applyCapabilities();
        }
        return state.user;
      });
  }

  function authenticate() {
    return fetch('/api/v1/auth/me', { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) return null;
        return res.json().catch(function () { return null; });
      })
      .then(function (me) {
        if (me && me.authenticated === true) {
          state.user = me;
          signedIn();
        } else {
          leaveForLogin();
        }
      })
      .catch(leaveForLogin);
  }

  function changePassword() {
    var err = $('pw-error');
    err.classList.add('hide');
    var cur = $('pw-current');
    var next = $('pw-new');
    fetch('/api/v1/auth/change-password', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ current_password: cur.value, password: next.value })
    }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (body) {
        if (!res.ok) throw new Error((body && body.error && body.error.message) || 'The password could not be updated.');
        cur.value = '';
        next.value = '';
        state.user = Object.assign({}, body && body.user ? body.user : body, { authenticated: true });
        signedIn();
      });
    }).catch(function (e) {
      err.textContent = (e && e.message && e.message !== 'Failed to fetch') ? e.message : 'The password could not be updated.';
      err.classList.remove('hide');
    });
  }

  function signOut() {
    fetch('/api/v1/auth/logout', { method: 'POST', credentials: 'same-origin' })
      .catch(function () { /* ignored */ })
      .then(function () {
        state.user = null;
        leaveForLogin();
      });
  }

  function bindShell() {
    $('app-menu-button').addEventListener('click', function () {
      if (document.body.classList.contains('sidebar-open')) closeSidebar(); else openSidebar();
    });
    $('app-sidebar-backdrop').addEventListener('click', closeSidebar);
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && document.body.classList.contains('sidebar-open')) closeSidebar();
    });
    window.addEventListener('hashchange', applyRoute);
    window.addEventListener('popstate', applyRoute);
    document.querySelectorAll('.app-nav-item[data-route]').forEach(function (el) {
      el.addEventListener('click', function (ev) {
        ev.preventDefault();
        navigate(el.getAttribute('data-route'));
      });
    });
    $('app-brand').addEventListener('click', function (ev) {
      ev.preventDefault();
      navigate('create');
    });
    $('app-sign-out').addEventListener('click', signOut);
    $('app-take-tour').addEventListener('click', function () {
      var T = g('MireloTour');
      if (T && typeof T.start === 'function') T.start();
    });
    $('pw-submit').addEventListener('click', changePassword);
  }

  function initWidgets() {
    if (!window.M) return;
    try {
      M.FormSelect.init(document.querySelectorAll('select:not(.browser-default)'));
      M.Modal.init(document.querySelectorAll('.modal'));
      M.Tabs.init(document.querySelectorAll('.tabs'));
    } catch (e) { console.warn(e); }
  }

  function boot() {
    cleanStorage();
    cleanLegacyAddress();
    initWidgets();
    bindShell();
    ['MireloJobs', 'MireloFieldSync', 'MireloAccount'].forEach(function (name) {
      var obj = g(name);
      if (obj && typeof obj.init === 'function') {
        try { obj.init(); } catch (e) { console.warn(e); }
      }
    });
    var P = g('MireloPipeline');
    if (P && typeof P.loadFormatCatalog === 'function') P.loadFormatCatalog();
    loadSystem().then(authenticate);
  }

  window.MireloApp = {
    navigate: navigate,
    openSidebar: openSidebar,
    closeSidebar: closeSidebar,
    isAnonymous: function () { return !(state.user && state.user.authenticated); },
    showCreateWorkspace: showCreateWorkspace,
    currentUser: function () { return state.user; },
    setCurrentUser: function (fields) {
      state.user = Object.assign({}, state.user || {}, fields || {}, { authenticated: true });
      showUserName();
      return state.user;
    },
    refreshMe: refreshMe,
    capabilities: capabilities,
    smtpConfigured: function () { return state.smtp; },
    setSMTPConfigured: function (on) { state.smtp = !!on; },
    rasterProcessingEnabled: function () { return state.raster; },
    currentRoute: function () { return state.route; },
    isSidebarOverlay: isOverlaySidebar,
    parseResponse: core.parseResponse,
    api: core.api,
    showError: showError,
    hideError: hideError,
    // The canvas holds the AI-import offer, on the URL source's panel.
    offerAIImport: function (jobId, message) {
      var D = g('MireloDesigner');
      if (D && typeof D.offerAIImport === 'function') D.offerAIImport(jobId, message);
    },
    toast: core.toast,
    escapeHtml: core.escapeHtml,
    fmtSize: core.fmtSize
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
