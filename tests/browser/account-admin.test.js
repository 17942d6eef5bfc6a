// The Account and Admin pages in headless Chromium against the real server:
// tokens shown once and usable as Bearer tokens, the profile, account
// users, the operator console with its confirmed actions and audit log,
// escaping of user-supplied names, and the pager and search queries with
// routed account lists.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { ADMIN, startSuite, stopSuite, guardedContext, watchPage, signIn, json } = require('./harness');

const PASSWORD = 'Account-admin-Pass-2026';
const MEMBER = { username: 'mia', email: 'mia@example.com', password: 'Mia-first-Pass-2026', next: 'Mia-second-Pass-2026' };
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

let server;
let browser;

test.before(async () => {
  ({ server, browser } = await startSuite(PASSWORD));
});

test.after(async () => {
  await stopSuite(server, browser);
});

// Signs a user in and settles the first-sign-in steps: a password change
// when the server asks for one, and the tour.
async function openAs(username, password, address = '/#account') {
  const { context } = await guardedContext(browser, server);
  const page = await context.newPage();
  const watch = watchPage(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await signIn(page, server, username, password);
  await page.waitForURL((u) => u.pathname === '/' && u.hash === '#create');
  await page.waitForFunction(() => !document.documentElement.classList.contains('app-booting'));
  if (await page.locator('#password-change-card:not(.hide)').count()) throw new Error(username + ' must change the password');
  if (await page.locator('.qv-tour-dialog').count()) {
    await page.click('.qv-tour-skip');
    await page.waitForSelector('.qv-tour-layer', { state: 'detached' });
  }
  await page.goto(server.url + address);
  await page.waitForFunction(() => !document.documentElement.classList.contains('app-booting'));
  return { context, page, watch, dialogs };
}

// API calls made by the page, as "METHOD path?query".
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) calls.push(r.method() + ' ' + u.pathname + u.search);
  });
  return calls;
}

async function bearer(token) {
  const res = await fetch(server.url + '/api/v1/auth/me', { headers: { Authorization: 'Bearer ' + token } });
  return res.status;
}

test('a token is shown once, authenticates, and stops working once revoked', async () => {
  const { context, page, watch, dialogs } = await openAs(ADMIN.username, PASSWORD, '/#account/tokens');
  const calls = recordCalls(page);
  await page.waitForSelector('#account-tokens:not(.hide)');
  await page.click('#account-token-new');
  const ticked = await page.$$eval('#account-token-scopes input:checked', (l) => l.map((c) => c.value));
  assert.deepEqual(ticked.sort(), ['account:read', 'destinations:read', 'jobs:read', 'sources:read']);
  assert.equal(await page.getAttribute('#account-token-name', 'placeholder'), 'Quarvel CLI');
  assert.equal(await page.inputValue('#account-token-expiration'), '90d');

  for (const id of ticked) await page.click('label[for="account-scope-' + id.replace(':', '-') + '"]');
  assert.equal((await page.$$('#account-token-scopes input:checked')).length, 0);
  await page.click('#account-token-create');
  assert.equal(await page.textContent('#account-token-form-error'), 'Select at least one scope.');
  assert.ok(!calls.some((c) => c.startsWith('POST /api/v1/account/tokens')), 'nothing was sent');

  await page.click('#account-token-new');
  assert.equal((await page.$$('#account-token-scopes input:checked')).length, 4, 'a new form ticks the defaults again');
  await page.fill('#account-token-name', 'Nightly export');
  await page.click('label[for="account-scope-jobs-run"]');
  await page.click('#account-token-create');
  await page.waitForSelector('#account-token-box:not(.hide)');
  const token = (await page.textContent('#account-token-value')).trim();
  assert.match(token, /^qvp_[0-9a-f]{20,}$/);
  assert.equal(await page.inputValue('#account-token-name'), '');
  assert.match(await page.textContent('#account-token-box'), /This token will only be shown once\. Copy it now\./);
  assert.equal(await bearer(token), 200);

  const card = page.locator('.account-token-card', { hasText: 'Nightly export' });
  await card.waitFor();
  const cardText = await card.textContent();
  assert.match(cardText, /Jobs: Read, Run/);
  assert.match(cardText, /Last used: Never|Last used: \w/);
  assert.ok(!cardText.includes(token), 'the card shows the masked form only');
  const stored = await page.evaluate(() => JSON.stringify([location.href, { ...localStorage }, { ...sessionStorage }]));
  assert.ok(!stored.includes(token), 'the token never reaches storage or the address');

  await page.click('#account-token-done');
  assert.ok(!(await page.content()).includes(token), 'Done removes the token from the page');
  assert.equal(await page.isVisible('#account-token-box'), false);

  await card.locator('[data-revoke]').click();
  await page.waitForFunction(() => [...document.querySelectorAll('.account-token-card')]
    .some((c) => c.textContent.includes('Nightly export') && c.textContent.includes('Expires: Revoked')));
  assert.deepEqual(dialogs, ['Revoke API token "Nightly export"? Requests using this token will fail immediately.']);
  assert.equal(await bearer(token), 401);
  assert.equal(await card.locator('[data-revoke]').count(), 0);
  assert.deepEqual(watch.errors, []);
  await context.close();
});

test('a catalogue default of false stays unticked, even for account:read', async () => {
  const { context, page } = await openAs(ADMIN.username, PASSWORD, '/#account');
  await page.route('**/api/v1/account/scopes', (route) => json(route, { scopes: [
    { id: 'account:read', label: 'Account: Read', group: 'Account', default: false },
    { id: 'jobs:read', group: 'Jobs' },
    { id: 'jobs:run', label: 'Jobs: Start', group: 'Jobs', default: true },
  ] }));
  await page.goto(server.url + '/#account/tokens');
  await page.waitForSelector('#account-tokens:not(.hide)');
  await page.click('#account-token-new');
  const boxes = await page.$$eval('#account-token-scopes input', (l) => l.map((c) => [c.value, c.checked, c.nextElementSibling.textContent]));
  assert.deepEqual(boxes, [['account:read', false, 'Read'], ['jobs:read', true, 'Read'], ['jobs:run', true, 'Start']]);
  assert.deepEqual(await page.$$eval('#account-token-scopes h4', (l) => l.map((h) => h.textContent)), ['Account', 'Jobs']);
  await context.close();
});

test('account users: create, edit, reset, disable and enable; members get the profile only', async () => {
  const { context, page, dialogs } = await openAs(ADMIN.username, PASSWORD, '/#account/users');
  const calls = recordCalls(page);
  await page.waitForSelector('#account-users:not(.hide)');
  await page.waitForSelector('.account-user-table');
  for (const id of ['account-user-password', 'account-user-confirm']) {
    assert.equal(await page.getAttribute('#' + id, 'autocomplete'), 'new-password');
  }
  await page.click('#account-user-new');
  await page.fill('#account-user-username', MEMBER.username);
  await page.fill('#account-user-email', MEMBER.email);
  await page.click('#account-user-save');
  assert.equal(await page.textContent('#account-user-form-error'), 'Enter a password.');
  await page.fill('#account-user-password', MEMBER.password);
  await page.fill('#account-user-confirm', MEMBER.password);
  await page.selectOption('#account-user-role', 'member');
  await page.click('#account-user-save');
  const row = page.locator('.account-user-table tr', { hasText: MEMBER.username });
  await row.waitFor();
  assert.match(await row.textContent(), /mia@example\.com.*Member.*Enabled/);

  await row.locator('[data-user-action="edit"]').click();
  assert.equal(await page.textContent('#account-user-form-title'), 'Edit User');
  assert.equal(await page.isVisible('#account-user-password'), false);
  await page.selectOption('#account-user-role', 'admin');
  await page.click('#account-user-save');
  await page.waitForFunction((n) => [...document.querySelectorAll('.account-user-table tr')]
    .some((r) => r.textContent.includes(n) && r.children[2].textContent === 'Admin'), MEMBER.username);
  await row.locator('[data-user-action="edit"]').click();
  await page.selectOption('#account-user-role', 'member');
  await page.click('#account-user-save');
  await page.waitForFunction((n) => [...document.querySelectorAll('.account-user-table tr')]
    .some((r) => r.textContent.includes(n) && r.children[2].textContent === 'Member'), MEMBER.username);

  await row.locator('[data-user-action="reset"]').click();
  assert.equal(await page.textContent('#account-user-save'), 'Reset Password');
  await page.fill('#account-user-password', MEMBER.next);
  await page.fill('#account-user-confirm', MEMBER.next + 'x');
  const before = calls.length;
  await page.click('#account-user-save');
  assert.equal(await page.textContent('#account-user-form-error'), 'Passwords do not match.');
  assert.ok(!calls.slice(before).some((c) => c.includes('reset-password')), 'a mismatch sends nothing');
  await page.fill('#account-user-confirm', MEMBER.next);
  await page.click('#account-user-save');
  await page.waitForSelector('#account-user-form.hide', { state: 'attached' });
  assert.ok(calls.some((c) => /^POST \/api\/v1\/account\/users\/[^/]+\/reset-password$/.test(c)));

  await row.locator('[data-user-action="disable"]').click();
  await row.locator('td', { hasText: 'Disabled' }).waitFor();
  assert.equal(dialogs.at(-1), 'Disable "mia"? They will not be able to sign in.');

  const other = await guardedContext(browser, server);
  const login = await other.context.newPage();
  await signIn(login, server, MEMBER.username, MEMBER.next);
  await login.waitForSelector('#login-error:not(.hide)');
  assert.equal(await login.textContent('#login-error'), 'This account is disabled.');
  await other.context.close();

  await row.locator('[data-user-action="enable"]').click();
  await row.locator('td', { hasText: 'Enabled' }).waitFor();
  assert.equal(dialogs.at(-1), 'Enable "mia"? They will be able to sign in again.');
  await context.close();

  const member = await openAs(MEMBER.username, MEMBER.next, '/#account/users');
  await member.page.waitForSelector('#account-profile:not(.hide)');
  assert.equal(await member.page.isVisible('#account-users'), false);
  assert.equal(await member.page.locator('#account-tabs [data-section="users"]').isVisible(), false);
  // The profile section shows at once; its values follow from the server.
  await member.page.waitForFunction((u) => document.getElementById('account-username').value === u, MEMBER.username);
  const adminPage = await member.page.goto(server.url + '/admin');
  assert.equal(adminPage.status(), 403, 'the page routing refuses /admin to a member');
  await member.context.close();
});

test('a display name with markup stays text in the shell and the Admin page', async () => {
  const { context, page } = await openAs(ADMIN.username, PASSWORD, '/#account');
  await page.waitForFunction(() => document.getElementById('account-username').value === 'admin');
  await page.fill('#account-display-name', HOSTILE);
  await page.click('#account-profile-save');
  await page.waitForFunction((n) => document.getElementById('app-user-name').textContent === n, HOSTILE);

  await page.goto(server.url + '/#account/users');
  await page.waitForSelector('.account-user-table');
  const heads = await page.$$eval('.account-user-table th', (l) => l.map((h) => h.textContent).filter(Boolean));
  assert.deepEqual(heads, ['Username', 'Email', 'Role', 'Status', 'Created', 'Last login']);
  assert.ok(!(await page.textContent('.account-user-table')).includes(HOSTILE));

  await page.goto(server.url + '/admin/accounts/installation');
  await page.click('#admin-tabs [data-value="users"]');
  await page.waitForSelector('#admin-tab-panel table');
  const names = await page.$$eval('#admin-tab-panel tbody tr', (l) => l.map((r) => r.children[0].textContent));
  assert.ok(names.includes(HOSTILE), names.join());
  await page.click('#admin-nav a[href="/admin/accounts"]');
  await page.waitForSelector('#admin-accounts table');
  assert.equal(await page.locator('#app-user-name').textContent(), HOSTILE);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.goto(server.url + '/#account');
  await page.waitForFunction(() => document.getElementById('account-display-name').value !== '');
  await page.fill('#account-display-name', 'Admin');
  await page.click('#account-profile-save');
  await page.waitForFunction(() => document.getElementById('app-user-name').textContent === 'Admin');
  await context.close();
});

test('admin: overview, account detail tabs, confirmed actions and the audit log', async () => {
  const { context, page, watch } = await openAs(ADMIN.username, PASSWORD, '/admin');
  const calls = recordCalls(page);
  await page.waitForSelector('.admin-card');
  const api = await page.evaluate(() => fetch('/api/v1/admin/overview').then((r) => r.json()));
  const cards = await page.$$eval('.admin-card', (l) => l.map((c) => [c.children[0].textContent, c.children[1].textContent]));
  assert.deepEqual(cards, [['Accounts', String(api.accounts)], ['Users', String(api.users)], ['Enabled Jobs', String(api.enabled_jobs)]]);
  assert.equal(await page.textContent('#admin-lede'), 'Operational snapshot of this Quarvel installation.');

  await page.click('#admin-nav a[href="/admin/accounts"]');
  await page.waitForSelector('#admin-accounts table');
  assert.equal(new URL(page.url()).pathname, '/admin/accounts');
  assert.equal(await page.isVisible('#admin-filters'), false, 'no filters outside a shared deployment');
  await page.click('#admin-accounts a');
  await page.waitForFunction(() => document.getElementById('admin-title').textContent === 'Installation');
  assert.equal(await page.textContent('#admin-lede'), 'Installation account');
  assert.equal(await page.textContent('#admin-account-actions'), 'Disable account');
  const overview = await page.textContent('#admin-tab-panel');
  assert.match(overview, /Account.*installation.*Kind.*Installation.*Status.*Active/);
  const empties = [['jobs', ['No saved Jobs.']], ['connections', ['No saved Sources.', 'No saved Destinations.']], ['activity', []]];
  for (const [tab, texts] of empties) {
    await page.click('#admin-tabs [data-value="' + tab + '"]');
    await page.waitForFunction(() => !document.querySelector('#admin-tab-panel .admin-loading'));
    assert.deepEqual(await page.$$eval('#admin-tab-panel .admin-empty', (l) => l.map((e) => e.textContent)), texts, tab);
  }
  assert.match(await page.textContent('#admin-tab-panel'), /When.*Event/);

  await page.click('#admin-tabs [data-value="users"]');
  const mia = page.locator('#admin-tab-panel tr', { hasText: MEMBER.email });
  await mia.waitFor();
  // Cancel sends nothing.
  await mia.locator('[data-admin="disableUser"]').click();
  assert.equal(await page.textContent('#admin-confirm-title'), 'Disable user');
  assert.equal(await page.textContent('#admin-confirm-text'), 'This user will not be able to sign in.');
  await page.click('#admin-confirm-cancel');
  assert.ok(!calls.some((c) => c.startsWith('POST ')));
  await mia.locator('[data-admin="disableUser"]').click();
  await page.click('#admin-confirm-ok');
  await mia.locator('[data-admin="enableUser"]').waitFor();
  await mia.locator('[data-admin="grantSuper"]').click();
  assert.equal(await page.textContent('#admin-confirm-text'), 'This user will have installation-wide SuperAdmin access.');
  await page.click('#admin-confirm-ok');
  await mia.locator('[data-admin="revokeSuper"]').waitFor();
  assert.match(await mia.textContent(), /Member · SuperAdmin/);
  assert.equal(await page.getAttribute('#admin-tabs [data-value="users"]', 'aria-selected'), 'true', 'the tab stays chosen');

  await page.click('#admin-nav a[href="/admin/audit"]');
  await page.waitForSelector('#admin-audit table');
  const actions = await page.$$eval('#admin-audit tbody tr', (l) => l.map((r) => r.children[2].textContent));
  assert.ok(actions.some((a) => /user_disabled|User disabled/.test(a)), actions.join());
  assert.ok(actions.includes('SuperAdmin granted'), actions.join());
  assert.ok(await page.$$eval('#admin-audit tbody tr', (l) => l.every((r) => r.children[1].textContent === 'admin')));
  await page.selectOption('#admin-audit-action', 'superadmin_granted');
  await page.waitForFunction(() => [...document.querySelectorAll('#admin-audit tbody tr')]
    .every((r) => r.children[2].textContent === 'SuperAdmin granted'));
  assert.ok(calls.some((c) => c === 'GET /api/v1/admin/audit?page=1&per_page=25&action=superadmin_granted'), calls.join('\n'));
  assert.deepEqual(watch.errors, []);
  await context.close();
});

test('admin lists: pager from 26 results, none at 25, and one debounced search value', async () => {
  const { context, page } = await openAs(ADMIN.username, PASSWORD, '/#create');
  let total = 26;
  const seen = [];
  await page.route('**/api/v1/admin/accounts?*', (route) => {
    const u = new URL(route.request().url());
    seen.push(u.searchParams);
    const p = Number(u.searchParams.get('page'));
    const count = Math.min(25, total - (p - 1) * 25);
    const accounts = Array.from({ length: count }, (_, i) => ({ id: 'acc-' + p + '-' + i, name: 'Account ' + i, kind: 'customer',
      kind_label: 'Customer', status: 'active', status_label: 'Active', user_count: 1, job_count: 0, created_at: '2026-01-02T03:04:05Z' }));
    return json(route, { accounts, page: p, per_page: 25, total, shared: true });
  });
  await page.goto(server.url + '/admin/accounts');
  await page.waitForSelector('.admin-pager');
  assert.equal(await page.textContent('.admin-pager-label'), 'Page 1 of 2');
  assert.equal(await page.isDisabled('[data-admin="page-prev-accounts"]'), true);
  await page.click('[data-admin="page-next-accounts"]');
  await page.waitForFunction(() => document.querySelector('.admin-pager-label').textContent === 'Page 2 of 2');
  assert.equal(await page.isDisabled('[data-admin="page-next-accounts"]'), true);
  assert.equal(seen.at(-1).get('page'), '2');
  assert.deepEqual(await page.$$eval('#admin-filters button', (l) => l.map((b) => b.textContent)),
    ['All', 'Disabled', 'Pending Verification']);

  total = 25;
  await page.click('#admin-filters [data-value="disabled"]');
  await page.waitForFunction(() => !document.querySelector('.admin-pager'));
  assert.equal(seen.at(-1).get('state'), 'disabled');
  assert.equal(seen.at(-1).get('page'), '1');

  const before = seen.length;
  await page.type('#admin-search', 'a&b#c', { delay: 30 });
  await page.waitForTimeout(600);
  const searches = seen.slice(before);
  assert.equal(searches.length, 1, 'one request after typing stops');
  assert.deepEqual(searches[0].getAll('q'), ['a&b#c']);
  assert.equal(searches[0].get('page'), '1');

  total = 0;
  await page.click('#admin-filters [data-value=""]');
  await page.waitForSelector('.admin-empty');
  assert.equal(await page.textContent('.admin-empty'), 'No accounts match this search.');
  await context.close();
});
