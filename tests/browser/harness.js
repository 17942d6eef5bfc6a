// Shared pieces of the browser tests: a real server on 127.0.0.1 over a
// temporary data directory, headless Chromium through playwright-core, and
// a guard that keeps every request on the server.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.join(__dirname, '..', '..');
const BUILD_DIR = process.env.QUARVEL_BUILD_DIR || path.join(ROOT, 'build');
const QUARVEL_BIN = process.env.QUARVEL_BIN || path.join(BUILD_DIR, 'src', 'cmd', 'mirelo', 'quarvel');
const CONSOLE_SERVER_BIN = process.env.QUARVEL_CONSOLE_SERVER ||
  path.join(BUILD_DIR, 'src', 'webui', 'quarvel_console_server');
const CHROMIUM = process.env.QUARVEL_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(BUILD_DIR, 'browser-artifacts');

const ADMIN = { username: 'admin', password: 'bootstrap-Pass-2026', display: 'Admin' };

// A 1x1 transparent PNG for map tiles of outside hosts.
const BLANK_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts one server program and resolves once it reports its address.
function spawnServer(bin, env, dataDir, timeoutMs, prefix = []) {
  const child = prefix.length ? spawn(prefix[0], prefix.slice(1).concat([bin]), { cwd: dataDir, env, stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(bin, [], { cwd: dataDir, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(bin + ' did not start listening:\n' + log));
    }, timeoutMs);
    const onData = (d) => {
      log += d;
      const m = /listening (\S+)/.exec(log) || /"msg":"mirelo listening","addr":"([^"]+)"/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({ child, addr: m[1] });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(bin + ' exited with ' + code + ':\n' + log));
    });
  });
}

let quarvelFailed = false;

// The server program: the quarvel binary when it serves the API and the
// console, else the console server of the build (QUARVEL_BROWSER_SERVER
// "quarvel" or "console" forces one). options.prefix runs it through a
// launcher (a private network's nsenter).
async function startServer(env = {}, options = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarvel-browser-'));
  const port = await freePort();
  const fullEnv = {
    PATH: process.env.PATH,
    HOME: dataDir,
    MIRELO_DATA_DIR: path.join(dataDir, 'data'),
    MIRELO_LISTEN_ADDR: '127.0.0.1:' + port,
    MIRELO_GDAL_ENGINE: 'sandbox',
    MIRELO_BOOTSTRAP_ADMIN_USERNAME: ADMIN.username,
    MIRELO_BOOTSTRAP_ADMIN_PASSWORD: ADMIN.password,
    MIRELO_BOOTSTRAP_ADMIN_NAME: ADMIN.display,
    MIRELO_SUPERADMIN_USERNAMES: ADMIN.username,
    MIRELO_COOKIE_SECURE: 'false',
    MIRELO_PUBLIC_URL: 'http://127.0.0.1:' + port,
    ...env,
  };
  const choice = process.env.QUARVEL_BROWSER_SERVER || '';
  let started = null;
  if (choice !== 'console' && !quarvelFailed && fs.existsSync(QUARVEL_BIN)) {
    try {
      started = await spawnServer(QUARVEL_BIN, fullEnv, dataDir, 30000, options.prefix);
    } catch (e) {
      if (choice === 'quarvel') throw e;
      quarvelFailed = true;
      process.stderr.write('browser tests: quarvel does not serve here, using the console server\n' +
        String(e.message).split('\n').slice(-3).join('\n') + '\n');
      fs.rmSync(fullEnv.MIRELO_DATA_DIR, { recursive: true, force: true });
    }
  }
  if (!started) started = await spawnServer(CONSOLE_SERVER_BIN, fullEnv, dataDir, 20000, options.prefix);
  const { child, addr } = started;
  return {
    url: 'http://' + addr,
    host: addr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await done;
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

async function launchBrowser(executablePath = CHROMIUM) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// A context whose requests to any host but the server are recorded and
// never sent: image tiles get a blank PNG, everything else is aborted.
async function guardedContext(browser, server, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const outside = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.host === server.host) return route.continue();
    outside.push(route.request().url());
    if (route.request().resourceType() === 'image' || /\.(png|jpe?g|webp)(\?|$)/.test(u.pathname)) {
      return route.fulfill({ status: 200, contentType: 'image/png', body: BLANK_PNG });
    }
    return route.abort();
  });
  return { context, outside };
}

// Collects page errors and console errors; failed loads of API answers that
// the page expects (such as 401 from /api/v1/auth/me before sign-in) are
// listed apart in `responses`.
function watchPage(page) {
  const errors = [];
  const responses = [];
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (/^Failed to load resource: the server responded with a status of/.test(msg.text())) return;
    errors.push('console: ' + msg.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400) responses.push(r.status() + ' ' + new URL(r.url()).pathname);
  });
  return { errors, responses };
}

async function signIn(page, server, username, password) {
  await page.goto(server.url + '/login');
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

// The bootstrap administrator's first sign-in: the password change the
// server asks for, then the tour skipped.
async function firstSignIn(page, server, newPassword) {
  await signIn(page, server, ADMIN.username, ADMIN.password);
  await page.waitForSelector('#password-change-card:not(.hide)');
  await page.fill('#pw-current', ADMIN.password);
  await page.fill('#pw-new', newPassword);
  await page.click('#pw-submit');
  await page.waitForSelector('.qv-tour-dialog');
  await page.click('.qv-tour-skip');
  await page.waitForSelector('.qv-tour-layer', { state: 'detached' });
}

// One server and one browser for a test file, the administrator's first
// sign-in already done with newPassword.
async function startSuite(newPassword, network) {
  const server = await startServer({}, network ? { prefix: network.prefix } : {});
  const browser = await launchBrowser(network ? network.chromium : CHROMIUM);
  const { context } = await guardedContext(browser, server);
  await firstSignIn(await context.newPage(), server, newPassword);
  await context.close();
  return { server, browser };
}

async function stopSuite(server, browser) {
  if (browser) await browser.close();
  if (server) await server.stop();
}

// Signs the administrator in with password and opens the Create page;
// setup(page) runs before the first navigation so that its routes also
// answer the page's boot requests. Confirm dialogs are accepted.
async function openCreatePage(browser, server, password, setup) {
  const { context, outside } = await guardedContext(browser, server);
  const page = await context.newPage();
  const watch = watchPage(page);
  page.on('dialog', (d) => d.accept());
  const seen = setup ? await setup(page) : null;
  await signIn(page, server, ADMIN.username, password);
  await page.waitForURL((u) => u.hash === '#create');
  await page.waitForSelector('#designer-world');
  return { context, page, watch, outside, seen };
}

// Answers a routed request with body as JSON.
function json(route, body, status = 200) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

// Counts the pixels of an element's screenshot whose colour is close to rgb.
async function colourPixels(page, selector, rgb, tolerance = 60) {
  const png = await page.locator(selector).screenshot();
  return page.evaluate(async ({ b64, rgb, tolerance }) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width; c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - rgb[0]) + Math.abs(d[i + 1] - rgb[1]) + Math.abs(d[i + 2] - rgb[2]) < tolerance) n++;
    }
    return n;
  }, { b64: png.toString('base64'), rgb, tolerance });
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// The canvas's source node of that kind, whose properties mount the kind's
// import panel; the panel's locator.
async function sourcePanel(page, kind) {
  await page.evaluate((k) => window.MireloDesigner.addComponent('source', k), kind);
  const p = page.locator('#designer-properties-body #import-' + kind);
  await p.waitFor();
  return p;
}
// Clicks the button of that exact name inside p.
const clickButton = (p, name) => p.getByRole('button', { name, exact: true }).click();
// The text of the kind's panel error once it shows.
const panelError = (page, kind) => page.waitForFunction((k) => {
  const el = document.getElementById('imp-' + k + '-error');
  return el && !el.classList.contains('hide') && el.textContent;
}, kind).then((h) => h.jsonValue());

module.exports = {
  sourcePanel, clickButton, panelError,
  ADMIN, startServer, launchBrowser, guardedContext, watchPage, signIn, firstSignIn, startSuite, stopSuite,
  openCreatePage, json, colourPixels, artifact,
};
