// The sign-in page's panes and address handling, and the shell's menu
// script, in headless Chromium against the real server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { ADMIN, startServer, launchBrowser, guardedContext, watchPage, signIn } = require('./harness');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

async function withPage(server, fn, options) {
  const { context, outside } = await guardedContext(browser, server, options);
  const page = await context.newPage();
  const watch = watchPage(page);
  try {
    await fn(page);
    assert.deepEqual(outside, []);
    assert.deepEqual(watch.errors, []);
  } finally {
    await context.close();
  }
}

async function settled(page) {
  // The system report has been read once the username label is final.
  await page.waitForFunction(() => document.getElementById('login-username-label').textContent === 'Username');
}

test('self-hosted sign-in page', async (t) => {
  const server = await startServer({ MIRELO_DEPLOYMENT: 'dedicated' });
  t.after(() => server.stop());

  await t.test('sign-up addresses show sign-in while self sign-up is off', () => withPage(server, async (page) => {
    await page.goto(server.url + '/signup?next=%2F%23jobs');
    await settled(page);
    await page.waitForURL((u) => u.pathname === '/login' && u.search === '?next=%2F%23jobs');
    assert.equal(await page.isVisible('#auth-signin-pane'), true);
    assert.equal(await page.isVisible('#auth-signup-pane'), false);
    assert.equal(await page.isVisible('#auth-goto-signup'), false);
    assert.equal(await page.title(), 'Sign in — Quarvel');
    assert.equal(await page.evaluate(() => document.documentElement.className.includes('auth-dedicated')), true);
    assert.equal(await page.locator('text=Forgot password?').count(), 0);
  }));

  await t.test('notices and the pending pane follow the query', () => withPage(server, async (page) => {
    const cases = [
      ['/login?verified=1', '#auth-verified'],
      ['/login?verify_error=1', '#auth-verify-error'],
    ];
    for (const [path, shown] of cases) {
      await page.goto(server.url + path);
      await settled(page);
      await page.waitForSelector(shown + ':not(.hide)');
      assert.equal(await page.isVisible('#auth-signin-pane'), true, path);
    }
    await page.goto(server.url + '/login?verify_error=1&resend=1&email=ann%40example.com');
    await settled(page);
    await page.waitForSelector('#auth-pending-pane:not(.hide)');
    assert.equal(await page.inputValue('#resend-email'), 'ann@example.com');
    assert.equal(await page.isVisible('#auth-signin-pane'), false);
    assert.equal(await page.title(), 'Verify your email — Quarvel');
    await page.click('#pending-signin');
    await page.waitForSelector('#auth-signin-pane:not(.hide)');
  }));

  await t.test('a signed-in visitor is sent on to the console address in next', () => withPage(server, async (page) => {
    await signIn(page, server, ADMIN.username, ADMIN.password);
    await page.waitForURL((u) => u.pathname === '/' && u.hash === '#create');
    const cases = [
      ['/login?next=%2Faccount%3Ftab%3Dx', (u) => u.pathname === '/account' && u.search === '?tab=x'],
      ['/login?next=%2F%23account%2Ftokens', (u) => u.pathname === '/' && u.hash === '#account/tokens'],
      ['/login?next=https%3A%2F%2Fexample.com%2F', (u) => u.pathname === '/' && u.hash === '#create'],
      ['/login?next=%2F%23field-sync', (u) => u.pathname === '/' && u.hash === '#create'],
      ['/login#sources/abc', (u) => u.pathname === '/' && u.hash === '#sources'],
    ];
    for (const [path, want] of cases) {
      await page.goto(server.url + path);
      await page.waitForURL(want);
    }
  }));

  await t.test('row menus close each other and Escape closes all', () => withPage(server, async (page) => {
    await signIn(page, server, ADMIN.username, ADMIN.password);
    await page.waitForURL((u) => u.pathname === '/');
    await page.waitForSelector('#password-change-card:not(.hide)');
    await page.evaluate(() => {
      const host = document.getElementById('password-change-card');
      host.insertAdjacentHTML('beforeend',
        '<details class="app-row-menu" id="m1"><summary>a</summary></details>' +
        '<details class="app-row-menu" id="m2"><summary>b</summary></details>' +
        '<details class="mirelo-nav-dropdown" id="m3"><summary>c</summary></details>');
    });
    await page.click('#m1 summary');
    await page.click('#m3 summary');
    const open = () => page.evaluate(() => ['m1', 'm2', 'm3'].filter((id) => document.getElementById(id).open));
    assert.deepEqual(await open(), ['m3']);
    await page.click('#m2 summary');
    assert.deepEqual(await open(), ['m2']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await open(), []);
  }));
});

test('shared sign-in page keeps the public chrome and offers sign-up', async (t) => {
  const server = await startServer({ MIRELO_DEPLOYMENT: 'shared' });
  t.after(() => server.stop());
  await withPage(server, async (page) => {
    await page.goto(server.url + '/login?next=%2F%23jobs');
    // Self sign-up is on in this kind: the label asks for an e-mail.
    await page.waitForSelector('.js-self-signup:not(.hide)');
    assert.equal(await page.textContent('#login-username-label'), 'Email');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('auth-dedicated')), false);
    assert.equal(await page.isVisible('.btn-get-started'), true);
    assert.equal(await page.isVisible('text=Forgot password?'), true);
    assert.equal(await page.getAttribute('.site-header .brand-logo-wrap', 'href'), 'https://quarvel.com/');
    assert.equal(await page.getAttribute('.btn-sign-in', 'aria-current'), 'page');

    await page.click('.btn-get-started');
    await page.waitForSelector('#auth-signup-pane:not(.hide)');
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/signup?next=%2F%23jobs');
    assert.equal(await page.title(), 'Create your account — Quarvel');
    assert.equal(await page.getAttribute('.btn-get-started', 'aria-current'), 'page');
    const cases = [
      ['  ', 'secret-1', 'secret-1', 'Enter an email and password.'],
      ['ann@example.com', 'secret-1', 'secret-2', 'Passwords do not match.'],
    ];
    for (const [email, pw, confirm, message] of cases) {
      await page.fill('#signup-email', email);
      await page.fill('#signup-password', pw);
      await page.fill('#signup-password-confirm', confirm);
      await page.click('#signup-submit');
      await page.waitForSelector('#signup-error:not(.hide)');
      assert.equal(await page.textContent('#signup-error'), message);
    }
    await page.click('#auth-goto-signin');
    await page.waitForSelector('#auth-signin-pane:not(.hide)');
    assert.equal(new URL(page.url()).pathname, '/login');

    // The address ?signup asks for the sign-up pane and becomes /signup.
    await page.goto(server.url + '/login?signup=1&next=%2F%23jobs');
    await page.waitForURL((u) => u.pathname === '/signup' && u.search === '?next=%2F%23jobs');
    await page.waitForSelector('#auth-signup-pane:not(.hide)');
  });
});

test('on a narrow window the tour opens the overlay sidebar and closes it at the end', async (t) => {
  const server = await startServer({ MIRELO_DEPLOYMENT: 'onsite' });
  t.after(() => server.stop());
  await withPage(server, async (page) => {
    await signIn(page, server, ADMIN.username, ADMIN.password);
    await page.waitForSelector('#password-change-card:not(.hide)');
    await page.fill('#pw-current', ADMIN.password);
    await page.fill('#pw-new', 'narrow-window-Pass-1');
    await page.click('#pw-submit');
    await page.waitForSelector('.qv-tour-dialog');
    await page.waitForFunction(() => document.body.classList.contains('sidebar-open'));
    assert.equal(await page.isVisible('#app-menu-button'), true);
    await page.click('.qv-tour-skip');
    await page.waitForSelector('.qv-tour-layer', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.body.classList.contains('sidebar-open')), false);
    // Skipping recorded the tour: a new visit does not show it.
    await page.waitForFunction(() => window.MireloApp.currentUser().onboarding_tour_version === 1);
    await page.reload();
    await page.waitForSelector('html:not(.app-booting)', { state: 'attached' });
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible('.qv-tour-layer'), false);
  }, { viewport: { width: 600, height: 800 } });
});
