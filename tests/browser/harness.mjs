// The pages in a real browser: the real program started headless on a temporary state folder
// and workspace, Debian's Chromium driven by playwright-core, and the checks every test shares
// (no Content-Security-Policy violation, nothing stored in the browser, nothing wider than the
// page).
//
// Nothing here reaches beyond this machine: the program listens on loopback and the phone page
// is opened at 127.0.0.1; Chromium starts with a fresh profile and without its background
// services, and resolves no name at all.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'; " +
  "base-uri 'none'; form-action 'self'";

const DESKTOP = process.env.ZELT_DESKTOP;
const DEV_CENTER = process.env.ZELT_DEV_CENTER;
const CHROMIUM = process.env.ZELT_CHROMIUM || '/usr/bin/chromium';
// Local times of the pages and of the program's replies.
export const TIME_ZONE = 'Asia/Shanghai';

// The desktop and phone windows of the screenshots.
export const DESKTOP_VIEWPORT = { width: 1280, height: 800 };
export const PHONE_VIEWPORT = { width: 390, height: 844 };

// ---- Waiting ----

// Polls check (a function that may be async) until it returns a truthy value, which it returns.
// Real time on the test's side: the pages' own clocks are fake and may stand still.
export async function until(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what} (last: ${last})`);
    await sleep(25);
  }
}

// The text of the element, or null when it does not exist.
export async function textOf(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

export async function isShown(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) return false;
    const box = element.getBoundingClientRect();
    return !element.closest('[hidden]') && box.width > 0 && box.height > 0;
  }, selector);
}

export async function waitText(page, selector, expected, what = selector) {
  return until(async () => (await textOf(page, selector)) === expected, `${what} to read ${JSON.stringify(expected)}`);
}

// ---- The program ----

export class Program {
  // files: {name: content (string or Buffer)} written into the workspace first.
  // sameCertificateAs: a running program whose phone certificate this one reuses (copied into
  // the new state folder, which the program takes when it is still valid), so that one browser
  // that trusts it serves both.
  // center: a DevCenter the program signs in to (by default a loopback port where nothing
  // listens).
  // stateFiles: {name: content} written into the state folder before the program starts.
  static async start({ files = {}, args = [], sameCertificateAs = null, center = null, stateFiles = {} } = {}) {
    assert.ok(DESKTOP, 'ZELT_DESKTOP must name the zelt-desktop program');
    const dir = mkdtempSync(path.join(tmpdir(), 'zelt-pages-'));
    const workspace = path.join(dir, 'workspace');
    const stateDir = path.join(dir, 'state');
    mkdirSync(workspace);
    for (const [name, content] of Object.entries(files)) writeFileSync(path.join(workspace, name), content);
    if (sameCertificateAs) {
      mkdirSync(stateDir, { mode: 0o700 });
      for (const name of ['server.crt', 'server.key']) {
        copyFileSync(path.join(sameCertificateAs.stateDir, name), path.join(stateDir, name));
        chmodSync(path.join(stateDir, name), 0o600);
      }
    }
    if (Object.keys(stateFiles).length > 0) {
      mkdirSync(stateDir, { mode: 0o700, recursive: true });
      for (const [name, content] of Object.entries(stateFiles)) {
        writeFileSync(path.join(stateDir, name), content, { mode: 0o600 });
      }
    }
    const env = { ...process.env, TZ: TIME_ZONE, HOME: path.join(dir, 'home') };
    delete env.ZELT_UPDATE_URL;
    delete env.ZELT_CENTER_DIAL_ADDR;
    delete env.ZELT_DEV_CENTER_CA;
    // Without a center of the test's own, the account center is a loopback port where nothing
    // listens: account calls fail at once and nothing (not even a name lookup) leaves this
    // computer.
    if (center) env.ZELT_DEV_CENTER_CA = center.ca;
    const child = spawn(
      DESKTOP,
      ['-headless', '-workspace', workspace, '-state-dir', stateDir, '-local-port', '0', '-phone-port', '0',
        '-center', center ? center.base : 'https://127.0.0.1:1', ...args],
      { env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    const program = new Program(dir, workspace, stateDir, child);
    program.info = await program.#headlessLine();
    return program;
  }

  constructor(dir, workspace, stateDir, child) {
    this.dir = dir;
    this.workspace = workspace;
    this.stateDir = stateDir;
    this.child = child;
    this.stderr = '';
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  async #headlessLine() {
    const lines = readline.createInterface({ input: this.child.stdout });
    const line = await Promise.race([
      new Promise((resolve) => lines.once('line', resolve)),
      this.exited.then(({ code }) => assert.fail(`zelt-desktop ended with ${code} before its line: ${this.stderr}`)),
      sleep(15000).then(() => assert.fail('no headless line within 15 s')),
    ]);
    return JSON.parse(line);
  }

  get consoleURL() {
    return this.info.local_url;
  }
  get consoleOrigin() {
    return new URL(this.info.local_url).origin;
  }
  get phoneOrigin() {
    return `https://127.0.0.1:${this.info.phone_port}`;
  }

  // Ends the program if it still runs and removes its folders.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGINT');
      const ended = await Promise.race([this.exited, sleep(10000).then(() => null)]);
      if (!ended) this.child.kill('SIGKILL');
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The development center (tools/dev-center) on loopback, with a folder of its own: codes it sent,
// its record of every call, and work dropped into its inbox.
export class DevCenter {
  static async start() {
    assert.ok(DEV_CENTER, 'ZELT_DEV_CENTER must name the zelt-dev-center program');
    const dir = mkdtempSync(path.join(tmpdir(), 'zelt-center-'));
    const child = spawn(DEV_CENTER, ['--dir', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const info = path.join(dir, 'center.json');
    await until(() => existsSync(info) || child.exitCode !== null, 'the development center', 15000);
    assert.ok(existsSync(info), `zelt-dev-center ended: ${stderr}`);
    const { base, ca } = JSON.parse(readFileSync(info, 'utf8'));
    return new DevCenter(dir, child, base, ca);
  }

  constructor(dir, child, base, ca) {
    this.dir = dir;
    this.child = child;
    this.base = base;
    this.ca = ca;
    this.dropped = 0;
  }

  // Every event so far (record.jsonl), or those of one kind.
  events(kind = null) {
    const file = path.join(this.dir, 'record.jsonl');
    if (!existsSync(file)) return [];
    const all = readFileSync(file, 'utf8').split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
    return kind === null ? all : all.filter((e) => e.kind === kind);
  }

  // The codes sent to a phone, oldest first.
  codes(phone) {
    return this.events('sms').filter((e) => e.phone === phone).map((e) => e.code);
  }

  // Hands work to the center (an inbox document) and waits until it has taken it.
  async give(document) {
    const name = `${String(++this.dropped).padStart(3, '0')}.json`;
    writeFileSync(path.join(this.dir, 'inbox', name), JSON.stringify(document));
    const taken = await until(() => this.events('inbox').find((e) => e.file === name), `the center taking ${name}`);
    assert.equal(taken.refused, undefined, `the center refused ${name}`);
    return taken.work;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.on('exit', resolve));
      this.child.kill('SIGINT');
      if (!(await Promise.race([ended.then(() => true), sleep(10000).then(() => false)]))) this.child.kill('SIGKILL');
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The certificate the phone server presents, as a phone sees it before it trusts anything: DER
// bytes, their SHA-256 in hex, and PEM.
export async function presentedCertificate(port) {
  const der = await new Promise((resolve, reject) => {
    // Read only: nothing is sent over this connection, and the certificate is trusted below only
    // after its fingerprint was compared with the one the console shows.
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
      const certificate = socket.getPeerCertificate();
      socket.end();
      resolve(certificate.raw);
    });
    socket.on('error', reject);
  });
  const base64 = der.toString('base64').match(/.{1,64}/g).join('\n');
  return {
    der,
    sha256: crypto.createHash('sha256').update(der).digest('hex'),
    pem: `-----BEGIN CERTIFICATE-----\n${base64}\n-----END CERTIFICATE-----\n`,
  };
}

// ---- The browser ----

// Chromium with a fresh profile and a fresh home folder whose certificate store trusts exactly
// the given certificates (PEM) as server certificates of their own, and nothing else.
export async function launchBrowser({ trust = [] } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'zelt-chromium-'));
  const nssdb = path.join(home, '.pki', 'nssdb');
  mkdirSync(nssdb, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${nssdb}`, '--empty-password']);
  trust.forEach((pem, i) => {
    const file = path.join(home, `trusted-${i}.crt`);
    writeFileSync(file, pem);
    // "P": a trusted peer, that is this one server certificate, not an authority.
    execFileSync('certutil', ['-A', '-d', `sql:${nssdb}`, '-n', `zelt-phone-${i}`, '-t', 'P,,', '-i', file]);
  });
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    env: { ...process.env, HOME: home, TZ: TIME_ZONE },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-default-apps',
      '--disable-domain-reliability',
      '--no-pings',
      // Nothing resolves but the loopback address every page here is opened at.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(home, { recursive: true, force: true });
  };
  return browser;
}

// A browser context with the checks every test makes: Content-Security-Policy violations and
// console errors are recorded (by a script the browser itself injects, outside the page's
// policy), the page's clock is Playwright's (paused: timers run only when the test says so),
// and every request is logged.
export async function newContext(browser, { viewport = DESKTOP_VIEWPORT, mobile = false, clock = true } = {}) {
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor: 1,
    isMobile: mobile,
    hasTouch: mobile,
    locale: 'zh-CN',
    timezoneId: TIME_ZONE,
    acceptDownloads: true,
  });
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  const record = { violations: [], errors: [], requests: [] };
  context.on('page', (page) => watchPage(page, record));
  if (clock) {
    // Paused from the start: the pages' timers run only when a test advances the clock.
    const now = Date.now();
    await context.clock.install({ time: now });
    await context.clock.pauseAt(now + 1000);
  }
  return { context, record };
}

function watchPage(page, record) {
  page.on('console', (message) => {
    if (/Content.Security.Policy/i.test(message.text())) record.violations.push(message.text());
  });
  page.on('pageerror', (error) => record.errors.push(String(error)));
  page.on('request', (request) => {
    const url = new URL(request.url());
    record.requests.push({ method: request.method(), path: url.pathname + url.search, body: request.postData() });
  });
}

// Routes the console's state replies of the context through edit: it gets the program's reply
// and returns the state the page sees (it may be async). A poll still under way when the test
// closes its page has nobody left to answer: its reply is disposed of with the context, and the
// route ends quietly instead of with an unhandled rejection.
export async function editState(context, edit) {
  await context.route('**/api/local/state', async (route) => {
    try {
      const response = await route.fetch();
      const state = await edit(await response.json());
      await route.fulfill({ response, body: JSON.stringify(state) });
    } catch (e) {
      if (!/disposed|closed/.test(String(e?.message))) throw e;
    }
  });
}

// Opens a new page of the context; its clock stands still (see newContext), so that the 2 s
// poll and other timers run only through advance().
export async function openPage(context, url) {
  const page = await context.newPage();
  const response = await page.goto(url);
  assert.equal(response.status(), 200, `${url}: ${response.status()}`);
  assert.equal(response.headers()['content-security-policy'], CSP, `${url}: its security policy`);
  return page;
}

// Lets the page's 2 s poll run once (or as many times as ms covers).
export async function advance(page, ms = 2000) {
  await page.clock.runFor(ms);
}

// ---- Shared checks ----

// No Content-Security-Policy violation and no script error on any page of the context so far,
// and nothing stored in the browser.
export async function checkClean(context, record) {
  assert.deepEqual(record.violations, [], 'console reports of the security policy');
  assert.deepEqual(record.errors, [], 'script errors of the pages');
  for (const page of context.pages()) {
    if (page.isClosed()) continue;
    const seen = await page.evaluate(async () => ({
      violations: window.__cspViolations,
      localStorage: localStorage.length,
      sessionStorage: sessionStorage.length,
      // The session lives in HttpOnly cookies, which a script never sees.
      cookie: document.cookie,
      databases: (await indexedDB.databases()).length,
      caches: typeof caches === 'undefined' ? 0 : (await caches.keys()).length,
    }));
    assert.deepEqual(seen, { violations: [], localStorage: 0, sessionStorage: 0, cookie: '', databases: 0, caches: 0 },
      `${page.url()}: violations or storage`);
  }
  const storage = await context.storageState();
  for (const origin of storage.origins) {
    assert.deepEqual(origin.localStorage, [], `${origin.origin}: local storage`);
  }
  for (const cookie of storage.cookies) {
    assert.ok(cookie.httpOnly, `cookie ${cookie.name} is HttpOnly`);
  }
}

// Nothing wider than the window: no horizontal scrolling, and every card inside the page.
export async function checkLayout(page, what) {
  const layout = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const outside = [];
    for (const card of document.querySelectorAll('.card')) {
      if (card.closest('[hidden]')) continue;
      const box = card.getBoundingClientRect();
      if (box.left < 0 || box.right > width + 0.5) {
        outside.push(`${card.id || card.className} ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    return { width, scrollWidth: document.documentElement.scrollWidth, bodyWidth: document.body.scrollWidth, outside };
  });
  assert.ok(layout.scrollWidth <= layout.width, `${what}: page ${layout.scrollWidth} px wide in a ${layout.width} px window`);
  assert.ok(layout.bodyWidth <= layout.width, `${what}: body ${layout.bodyWidth} px wide in a ${layout.width} px window`);
  assert.deepEqual(layout.outside, [], `${what}: cards outside the page`);
}

// ---- The pages ----

// The console: logs in through the console address (the key becomes the owner cookie) and
// lands on "/".
export async function openConsole(browser, program, options = {}) {
  const { context, record } = await newContext(browser, options);
  const page = await openPage(context, program.consoleURL);
  assert.equal(page.url(), program.consoleOrigin + '/', 'the key left the address bar');
  await waitText(page, '#version', 'v' + program.info.version, 'the first state');
  return { context, record, page };
}

export async function openPhone(browser, program, options = {}) {
  const { context, record } = await newContext(browser, { viewport: PHONE_VIEWPORT, mobile: true, ...options });
  const page = await openPage(context, program.phoneOrigin + '/phone');
  return { context, record, page };
}

// "刷新" on the console: the new code, once the page shows it.
export async function refreshCode(page) {
  let made = false;
  const onResponse = (response) => {
    if (response.request().method() === 'POST' && new URL(response.url()).pathname === '/api/local/code') made = true;
  };
  page.on('response', onResponse);
  // The state the page reads after the new code was made.
  const next = page.waitForResponse(
    (response) => made && response.request().method() === 'GET' && new URL(response.url()).pathname === '/api/local/state');
  await page.click('#code-refresh');
  const state = await (await next).json();
  page.off('response', onResponse);
  assert.match(state.code, /^[0-9]{6}$/);
  await waitText(page, '#pair-code', state.code);
  return state.code;
}

// Pairs the phone page through the console: the code from the console, the name on the phone,
// "允许连接" on the console, then the phone's next poll takes its session.
export async function pair(consolePage, phonePage, name = '测试手机') {
  const code = await until(async () => {
    const shown = await textOf(consolePage, '#pair-code');
    return /^[0-9]{6}$/.test(shown) ? shown : null;
  }, 'a pairing code on the console');
  await phonePage.fill('#pair-name', name);
  await phonePage.fill('#pair-code', code);
  await phonePage.click('#pair-submit');
  await waitText(phonePage, '#pair-status', '请在电脑上点击“允许连接”。');
  await advance(consolePage);
  await until(() => isShown(consolePage, '#approve'), 'the pairing request on the console');
  await consolePage.click('#approve');
  await waitText(consolePage, '#pair-badge', '已连接');
  await advance(phonePage);
  await waitText(phonePage, '#badge', '电脑已连接');
}
