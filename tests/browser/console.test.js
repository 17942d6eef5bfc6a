// The sign-in page and the console shell in headless Chromium against the
// real server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { ADMIN, startServer, launchBrowser, guardedContext, watchPage, signIn, artifact } = require('./harness');

const NEW_PASSWORD = 'a-new-Password-2026';
const TOUR_TITLES = ['Welcome to Quarvel', 'Sources', 'Destinations', 'Create', 'Add components',
  'Start with your data', 'Transform and convert', 'Choose where it goes', "You're ready"];

let server;
let browser;

test.before(async () => {
  server = await startServer({ MIRELO_DEPLOYMENT: 'onsite' });
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function get(path, init = {}) {
  return fetch(server.url + path, { redirect: 'manual', ...init });
}

test('pages without a session are sent to sign in', async () => {
  const cases = [
    ['/', 303, '/login'],
    ['/index.html', 303, '/login'],
    ['/account', 303, '/login?next=%2Faccount'],
    ['/account?tab=tokens', 303, '/login?next=%2Faccount%3Ftab%3Dtokens'],
    ['/admin', 303, '/login?next=%2Fadmin'],
    ['/admin/accounts', 303, '/login?next=%2Fadmin%2Faccounts'],
    ['/signin?signup=1&next=%2F%23jobs', 303, '/signup?next=%2F%23jobs'],
    ['/Login', 404, null],
  ];
  for (const [path, status, location] of cases) {
    const res = await get(path);
    assert.equal(res.status, status, path);
    assert.equal(res.headers.get('location'), location, path);
  }
  const login = await get('/login');
  assert.equal(login.status, 200);
  assert.equal(login.headers.get('cache-control'), 'no-cache, must-revalidate');
  const html = await login.text();
  assert.match(html, /<html lang="en" class="auth-dedicated">/);
  assert.doesNotMatch(html, /Forgot password\?|quarvel-marketing/);
  const font = await get('/css/fonts/material-icons.woff2');
  assert.equal(font.status, 200);
  assert.equal(font.headers.get('cache-control'), null);
  assert.equal((await get('/js/vendor/ol.js')).headers.get('content-type'), 'text/javascript; charset=utf-8');
});

test('a wrong password shows the refusal and stays on the sign-in page', async () => {
  const { context, outside } = await guardedContext(browser, server);
  const page = await context.newPage();
  const watch = watchPage(page);
  await signIn(page, server, ADMIN.username, 'not-the-password');
  await page.waitForSelector('#login-error:not(.hide)');
  assert.equal(await page.textContent('#login-error'), 'Invalid username or password.');
  assert.equal(new URL(page.url()).pathname, '/login');
  // Self-hosted chrome: only the wordmark, which leads to the console.
  assert.equal(await page.getAttribute('.brand-logo-wrap', 'href'), '/');
  assert.equal(await page.isVisible('.js-self-signup'), false);
  assert.equal(await page.textContent('#login-username-label'), 'Username');
  assert.deepEqual(outside, []);
  assert.deepEqual(watch.errors, []);
  await context.close();
});

test('sign in, forced password change, tour once, every route, sign out', async () => {
  const { context, outside } = await guardedContext(browser, server);
  const page = await context.newPage();
  const watch = watchPage(page);

  await page.goto(server.url + '/login?next=%2F%23sources');
  await page.fill('#login-username', ADMIN.username);
  await page.fill('#login-password', ADMIN.password);
  await page.click('#login-submit');
  await page.waitForURL((u) => u.pathname === '/' && u.hash === '#sources');

  // The bootstrap administrator must change the password first: only the
  // card is shown and the tour waits.
  await page.waitForSelector('#password-change-card:not(.hide)');
  assert.equal(await page.evaluate(() => document.body.classList.contains('auth-pending')), true);
  assert.equal(await page.textContent('#password-change-card h2'), 'Set a new password');
  assert.equal(await page.isVisible('#page-sources'), false);
  assert.equal(await page.isVisible('.qv-tour-layer'), false);

  await page.fill('#pw-current', 'wrong-current-password');
  await page.fill('#pw-new', NEW_PASSWORD);
  await page.click('#pw-submit');
  await page.waitForSelector('#pw-error:not(.hide)');
  await page.fill('#pw-current', ADMIN.password);
  await page.click('#pw-submit');
  await page.waitForSelector('#password-change-card.hide', { state: 'attached' });
  assert.equal(await page.inputValue('#pw-current'), '');

  // The tour starts for a new user; walk it to the end.
  await page.waitForSelector('.qv-tour-dialog');
  for (let i = 0; i < TOUR_TITLES.length; i++) {
    await page.waitForFunction((want) => {
      const t = document.querySelector('.qv-tour-title');
      return t && t.textContent === want;
    }, TOUR_TITLES[i]);
    assert.equal(await page.textContent('.qv-tour-progress'), (i + 1) + ' of 9');
    assert.equal(await page.isVisible('.qv-tour-back'), i > 0);
    const last = i === TOUR_TITLES.length - 1;
    assert.equal(await page.textContent('.qv-tour-next'), last ? 'Start Creating' : 'Next');
    const recorded = last ? page.waitForResponse((r) => r.url().endsWith('/api/v1/account/preferences')) : null;
    await page.click('.qv-tour-next');
    if (recorded) assert.equal((await recorded).status(), 200);
  }
  await page.waitForSelector('.qv-tour-layer', { state: 'detached' });
  assert.equal(new URL(page.url()).hash, '#create');

  // Every route opens its view and marks its item.
  for (const route of ['sources', 'destinations', 'jobs', 'field-sync', 'account', 'create']) {
    await page.click(`.app-nav-item[data-route="${route}"]`);
    await page.waitForSelector(`#page-${route}:not(.hide)`);
    assert.equal(await page.getAttribute(`.app-nav-item[data-route="${route}"]`, 'aria-current'), 'page', route);
    assert.equal(await page.locator('.app-page:not(.hide)').count(), 1, route);
  }
  for (const [hash, page_] of [['#Jobs/ABC', 'jobs'], ['#wizard', 'create'], ['#/sources/x', 'sources'], ['#nowhere', 'create']]) {
    await page.evaluate((h) => { window.location.hash = h; }, hash);
    await page.waitForSelector(`#page-${page_}:not(.hide)`);
  }
  await page.click('.app-nav-item[data-route="admin"]');
  await page.waitForURL((u) => u.pathname === '/admin');
  await page.waitForSelector('#page-admin:not(.hide)');
  await page.click('.app-nav-item[data-route="create"]');
  await page.waitForURL((u) => u.pathname === '/' && u.hash === '#create');

  await page.screenshot({ path: artifact('console-shell.png'), fullPage: true });

  // Switches: BigQuery and Snowflake are on unless the report turns them off.
  const caps = await page.evaluate(() => window.MireloApp.capabilities());
  assert.equal(caps.authenticated, true);
  assert.equal(caps.bigquery, true);
  assert.equal(caps.snowflake, true);
  assert.equal(caps.duckdb, false);

  // A new visit of the console does not show the tour again; the legacy
  // storage key and legacy address parts are removed on load.
  await page.evaluate(() => {
    localStorage.setItem('mirelo-create-ui', '1');
    sessionStorage.setItem('mirelo-create-ui', '1');
  });
  await page.goto(server.url + '/?ui=x&mode=Wizard&editor=new&keep=1#classic/step');
  await page.waitForURL((u) => u.search === '?editor=new&keep=1' && u.hash === '#create');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('mirelo-create-ui'),
    sessionStorage.getItem('mirelo-create-ui')]), [null, null]);
  let patches = 0;
  page.on('request', (r) => { if (r.method() === 'PATCH') patches++; });
  await page.reload();
  await page.waitForSelector('html:not(.app-booting)', { state: 'attached' });
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('.qv-tour-layer'), false);
  // "Take a Tour" replays it; Escape skips it.
  await page.click('#app-take-tour');
  await page.waitForSelector('.qv-tour-dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.qv-tour-layer', { state: 'detached' });
  // Replayed by a user who already finished it: nothing is recorded.
  await page.waitForTimeout(200);
  assert.equal(patches, 0);

  // The console served for /account keeps its address.
  await page.goto(server.url + '/account');
  await page.waitForSelector('#page-account:not(.hide)');
  assert.equal(new URL(page.url()).pathname, '/account');

  // A session that ends between the page and the console's own check of
  // the signed-in user: the console leaves for sign-in with the route.
  await page.route('**/api/v1/auth/me', (route) => route.fulfill({
    status: 401, contentType: 'application/json',
    body: '{"error":{"code":"unauthorized","message":"Sign in to continue."}}',
  }));
  await page.goto(server.url + '/#Jobs/abc');
  await page.waitForURL((u) => u.pathname === '/login');
  assert.equal(new URL(page.url()).search, '?next=%2F%23jobs');
  await page.unroute('**/api/v1/auth/me');
  await page.goto(server.url + '/#create');
  await page.waitForSelector('html:not(.app-booting)', { state: 'attached' });

  await page.click('#app-sign-out');
  await page.waitForURL((u) => u.pathname === '/login');
  const me = await page.evaluate(() => fetch('/api/v1/auth/me').then((r) => r.status));
  assert.equal(me, 401);
  // Without a session the console's address is answered with the sign-in page.
  await page.goto(server.url + '/#jobs');
  await page.waitForURL((u) => u.pathname === '/login');

  assert.deepEqual(outside, []);
  assert.deepEqual(watch.errors, []);
  // Expected refusals: the signed-out check, the deliberate wrong current
  // password, and routes whose handlers the server does not have yet (501).
  const expected = new Set(['401 /api/v1/auth/me', '401 /api/v1/auth/change-password']);
  const unexpected = watch.responses.filter((r) => !expected.has(r) && !r.startsWith('501 /api/'));
  assert.deepEqual(unexpected, []);
  await context.close();
});
