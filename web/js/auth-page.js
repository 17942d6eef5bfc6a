// Sign-in, sign-up and e-mail verification panes of login.html.
(function () {
  'use strict';

  var selfSignup = false;
  var TITLE_SIGNIN = 'Sign in — Quarvel';
  var TITLE_SIGNUP = 'Create your account — Quarvel';
  var TITLE_PENDING = 'Verify your email — Quarvel';
  var THANKS = 'Thanks for signing up for Quarvel. Check your inbox and click the verification link to activate your account.';
  var NOT_SENT = 'Your account was created, but the verification email could not be sent. Use Resend verification email to try again.';
  var CONSOLE_ROUTES = ['create', 'sources', 'destinations', 'jobs', 'account'];

  function qs(id) { return document.getElementById(id); }

  function params() {
    try { return new URLSearchParams(window.location.search); } catch (e) { return new URLSearchParams(''); }
  }

  function show(el, on) {
    if (!el) return;
    el.classList.toggle('hide', !on);
    if (on) el.removeAttribute('hidden'); else el.setAttribute('hidden', '');
  }

  function pathIsSignup() {
    var p = (window.location.pathname || '').replace(/\/+$/, '');
    return p === '/signup' || p === '/signup.html';
  }

  function isSignupQuery() { return pathIsSignup() || params().has('signup'); }

  function refreshLabels() {
    if (window.M && typeof M.updateTextFields === 'function') M.updateTextFields();
  }

  function showSignupControls() {
    document.querySelectorAll('.js-self-signup').forEach(function (el) { show(el, selfSignup); });
    var label = qs('login-username-label');
    if (label) label.textContent = selfSignup ? 'Email' : 'Username';
  }

  function isSelfHostedDeployment(d) { return d === 'dedicated' || d === 'onsite'; }

  function applyDedicatedChrome(on) {
    document.documentElement.classList.toggle('auth-dedicated', !!on);
    if (on) {
      document.querySelectorAll('.brand-logo-wrap').forEach(function (a) { a.setAttribute('href', '/'); });
    }
  }

  function loadCapabilities() {
    return fetch('/api/v1/system', { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) throw new Error('system ' + res.status);
        return res.json();
      })
      .then(function (sys) {
        var features = (sys && sys.features) || {};
        selfSignup = features.self_signup === true;
        applyDedicatedChrome(isSelfHostedDeployment(sys && sys.deployment));
      })
      .catch(function () { selfSignup = false; })
      .then(showSignupControls);
  }

  function syncAuthHeader(signup) {
    document.documentElement.classList.toggle('auth-is-signup', !!signup);
    document.querySelectorAll('[data-auth-action]').forEach(function (el) {
      var isSignup = el.getAttribute('data-auth-action') === 'signup';
      if (isSignup === !!signup) el.setAttribute('aria-current', 'page');
      else el.removeAttribute('aria-current');
    });
  }

  function targetQuery(search) {
    var q = (search || '').replace(/^\?/, '');
    if (q.indexOf('signup') === -1) return q;
    try {
      var p = new URLSearchParams(q);
      p.delete('signup');
      return p.toString();
    } catch (e) {
      return '';
    }
  }

  function setMode(signup) {
    if (signup && !selfSignup) signup = false;
    show(qs('auth-pending-pane'), false);
    show(qs('auth-signin-pane'), !signup);
    show(qs('auth-signup-pane'), !!signup);
    document.documentElement.classList.remove('auth-is-pending');
    document.title = signup ? TITLE_SIGNUP : TITLE_SIGNIN;
    syncAuthHeader(signup);
    var path = signup ? '/signup' : '/login';
    var q = targetQuery(window.location.search);
    var target = path + (q ? '?' + q : '');
    var current = window.location.pathname + window.location.search;
    if (current !== target) {
      try { history.replaceState(history.state, '', target + window.location.hash); } catch (e) { /* ignored */ }
    }
    refreshLabels();
  }

  function showPending(email, result) {
    show(qs('auth-signin-pane'), false);
    show(qs('auth-signup-pane'), false);
    show(qs('auth-pending-pane'), true);
    document.documentElement.classList.add('auth-is-pending');
    if (email) qs('resend-email').value = email;
    var hint = THANKS;
    if (result && result.email_sent === false) hint = result.message || NOT_SENT;
    qs('pending-hint').textContent = hint;
    document.title = TITLE_PENDING;
    refreshLabels();
  }

  function applyQueryMode() {
    var p = params();
    if (p.has('pending') || (p.has('verify_error') && p.has('resend'))) {
      showPending(p.get('email') || '');
      return;
    }
    if (p.get('verified') === '1') show(qs('auth-verified'), true);
    if (p.get('verify_error') === '1') show(qs('auth-verify-error'), true);
    setMode(selfSignup && isSignupQuery());
  }

  var sidenav = null;
  function initHeader() {
    var el = qs('mobile-sidenav');
    if (el && window.M && M.Sidenav) sidenav = M.Sidenav.init(el, { edge: 'left', draggable: true });
    syncAuthHeader(isSignupQuery());
  }

  function closeSidenav() {
    if (sidenav && typeof sidenav.close === 'function') sidenav.close();
  }

  function bindNav() {
    var els = Array.prototype.slice.call(document.querySelectorAll('[data-auth-action]'));
    ['auth-goto-signup', 'auth-goto-signin'].forEach(function (id) { if (qs(id)) els.push(qs(id)); });
    els.forEach(function (el) {
      if (el.dataset.authBound) return;
      el.dataset.authBound = '1';
      el.addEventListener('click', function (ev) {
        ev.preventDefault();
        var wantSignup = el.getAttribute('data-auth-action') === 'signup' || el.id === 'auth-goto-signup';
        setMode(wantSignup && selfSignup);
        closeSidenav();
      });
    });
  }

  function onEnter(id, fn) {
    var el = qs(id);
    if (!el) return;
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') { ev.preventDefault(); fn(); }
    });
  }

  function bindForms() {
    qs('login-submit').addEventListener('click', submitLogin);
    qs('signup-submit').addEventListener('click', submitSignup);
    qs('resend-submit').addEventListener('click', submitResend);
    qs('pending-signin').addEventListener('click', function () { setMode(false); });
    onEnter('login-username', submitLogin);
    onEnter('login-password', submitLogin);
    ['signup-email', 'signup-password', 'signup-password-confirm'].forEach(function (id) { onEnter(id, submitSignup); });
  }

  function routeWord(text) {
    var m = new RegExp('^(' + CONSOLE_ROUTES.join('|') + ')\\b').exec(text);
    return m ? m[1] : '';
  }

  function postLoginPath() {
    try {
      var next = params().get('next') || '';
      if (next.indexOf('/#') === 0 && routeWord(next.slice(2))) return next;
      if (/^\/account(\?|$)/.test(next)) return next;
      var hash = (window.location.hash || '').replace(/^#/, '');
      if (routeWord(hash)) return '/#' + hash.split('/')[0];
    } catch (e) { /* fall through */ }
    return '/#create';
  }

  function readJSON(res) {
    return res.json().catch(function () { return {}; });
  }

  function postJSON(url, body) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    }).then(function (res) {
      return readJSON(res).then(function (data) { return { ok: res.ok, data: data || {} }; });
    });
  }

  function errorText(data, fallback) {
    return (data && data.error && data.error.message) || fallback;
  }

  function setLine(id, text) {
    var el = qs(id);
    el.textContent = text || '';
    show(el, !!text);
  }

  function redirectIfSignedIn() {
    return fetch('/api/v1/auth/me', { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) return null;
        return res.json();
      })
      .then(function (me) {
        if (me && me.authenticated === true) window.location.replace(postLoginPath());
      })
      .catch(function () { /* not signed in */ });
  }

  function submitLogin() {
    setLine('login-error', '');
    var username = qs('login-username').value;
    var password = qs('login-password').value;
    postJSON('/api/v1/auth/login', { username: username, password: password })
      .then(function (r) {
        if (!r.ok) {
          if (r.data.error && r.data.error.code === 'account_pending') {
            showPending(username);
            return;
          }
          setLine('login-error', errorText(r.data, 'Sign in failed.'));
          return;
        }
        window.location.replace(postLoginPath());
      })
      .catch(function () { setLine('login-error', 'Sign in failed.'); });
  }

  function submitSignup() {
    setLine('signup-error', '');
    var email = qs('signup-email').value.trim();
    var password = qs('signup-password').value;
    var confirm = qs('signup-password-confirm').value;
    if (!email || !password) { setLine('signup-error', 'Enter an email and password.'); return; }
    if (password !== confirm) { setLine('signup-error', 'Passwords do not match.'); return; }
    postJSON('/api/v1/auth/signup', { email: email, password: password, confirm_password: confirm })
      .then(function (r) {
        if (!r.ok) { setLine('signup-error', errorText(r.data, 'The account could not be created.')); return; }
        showPending(email, r.data);
      })
      .catch(function () { setLine('signup-error', 'The account could not be created.'); });
  }

  function submitResend() {
    setLine('resend-status', '');
    setLine('resend-error', '');
    var email = qs('resend-email').value.trim();
    postJSON('/api/v1/auth/resend-verification', { email: email })
      .then(function (r) {
        if (!r.ok) { setLine('resend-error', errorText(r.data, 'The email could not be sent.')); return; }
        setLine('resend-status', r.data.message || 'If this email needs verification, we sent a new message.');
      })
      .catch(function () { setLine('resend-error', 'The email could not be sent.'); });
  }

  function start() {
    initHeader();
    bindNav();
    bindForms();
    loadCapabilities().then(function () {
      applyQueryMode();
      refreshLabels();
    });
    redirectIfSignedIn();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
