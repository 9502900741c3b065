// What the browser tests stand on: a real service on a program folder made by QuorvaneSetup (the
// demo books, the client's files from the checkout's web/), the XML API spoken from Node to
// check the service's state, and Debian's chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, cpSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import https from 'node:https';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, '..', '..');
export const buildDir = resolve(process.env.QV_BUILD_DIR ?? join(sourceDir, 'build'));
export const ADMIN = { user: 'admin', password: 'web-Passw0rd' };

function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// One request to the service: { status, headers, body }.
export function request(port, path, { method = 'POST', body = '', headers = {} } = {}) {
  return new Promise((ok, fail) => {
    const req = https.request({ host: '127.0.0.1', port, path, method, rejectUnauthorized: false,
                                headers: { ...(method === 'POST' ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {}),
                                           'Content-Length': Buffer.byteLength(body), ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => ok({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      });
    req.on('error', fail);
    req.setTimeout(30000, () => req.destroy(new Error(`no answer to ${path}`)));
    req.end(body);
  });
}

const valueOf = (xml, name) => new RegExp(`<${name}>([^<]*)</${name}>`).exec(xml)?.[1] ?? '';
const unescape = (t) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// The XML API from Node, with a session of its own.
export class Api {
  constructor(port) {
    this.port = port;
  }
  async login(user = ADMIN.user, password = ADMIN.password) {
    const r = await request(this.port, '/Login', { body: `<r><user>${user}</user><password>${password}</password></r>` });
    this.session = valueOf(r.body, 'sessionid');
    if (!this.session) throw new Error(`login failed: ${r.body}`);
    return this;
  }
  async post(path, inner = '', session = this.session) {
    const r = await request(this.port, path, { body: `<r><sessionid>${session}</sessionid>${inner}</r>` });
    if (r.status !== 200) throw new Error(`${path}: ${r.status} ${r.body}`);
    return r.body;
  }
  // Elements named item inside the reply, each as an object of its children's texts.
  static items(xml, item) {
    return [...xml.matchAll(new RegExp(`<${item}>(.*?)</${item}>`, 'gs'))].map(([, inner]) =>
      Object.fromEntries([...inner.matchAll(/<([A-Za-z_]+)>([^<]*)<\/\1>/g)].map(([, k, v]) => [k, unescape(v)])));
  }
  // A report packet: { fields, rows } with the packet's own texts.
  static packet(xml) {
    const fields = [...xml.matchAll(/<FIELD attrname="([^"]+)"/g)].map((m) => m[1]);
    const rows = [...xml.matchAll(/<ROW ([^>]*)\/>/g)].map(([, attrs]) =>
      Object.fromEntries([...attrs.matchAll(/([A-Za-z_0-9]+)="([^"]*)"/g)].map(([, k, v]) => [k, unescape(v)])));
    return { fields, rows };
  }
  async searchVouchers(vtype, extra = '') {
    return Api.items(await this.post('/SearchVouchers', `<vtype>${vtype}</vtype><datefrom>2000-01-01</datefrom><dateto>2099-12-31</dateto>${extra}`), 'Voucher');
  }
  async fetchVoucher(vtype, no) {
    return Api.items(await this.post('/FetchVoucher', `<vtype>${vtype}</vtype><voucherno>${no}</voucherno>`), 'Voucher');
  }
  async report(path, inner) {
    return Api.packet(await this.post(path, inner));
  }
}

// A program folder made by QuorvaneSetup with the demo books, the client's files beside it, and
// the service running on it.
export class Service {
  async start({ webClient = true } = {}) {
    this.folder = mkdtempSync(join(tmpdir(), 'qvweb-'));
    execFileSync(join(buildDir, 'service', 'QuorvaneSetup'),
                 ['--home', this.folder, '--demo', '--admin-user', ADMIN.user, '--admin-password', ADMIN.password], { stdio: 'pipe' });
    cpSync(join(sourceDir, 'web'), join(this.folder, 'web'), { recursive: true });
    if (!webClient) {
      const conf = join(this.folder, 'quorvane.conf');
      writeFileSync(conf, readFileSync(conf, 'utf8').replace(/^web_client=.*$/m, ''), { mode: 0o600 });
    }
    this.port = await freePort();
    const management = await freePort();
    writeFileSync(join(this.folder, 'gc.xml'),
      `<global><ACC><port>${this.port}</port><logdir>${join(this.folder, 'logs')}</logdir><IP>127.0.0.1</IP></ACC>` +
      `<Management><port>${management}</port><password>web-tests</password><IP>127.0.0.1</IP></Management></global>`);
    this.child = spawn(join(buildDir, 'service', 'QuorvaneService'), ['RUN'], {
      env: { ...process.env, QUORVANE_HOME: this.folder, QUORVANE_SCM_DIR: join(this.folder, 'scm'),
             QUORVANE_EVENTLOG: join(this.folder, 'events.log') },
      stdio: 'ignore',
    });
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      try {
        const r = await request(this.port, '/', { body: '<r/>' });
        if (r.status === 200 && r.body.includes('Not Authorized')) return this;
      } catch {
        // not listening yet
      }
      if (this.child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`the service did not come up:\n${this.log()}`);
  }
  log() {
    try {
      return readFileSync(join(this.folder, 'logs', 'main.log'), 'utf8');
    } catch {
      return '';
    }
  }
  get url() {
    return `https://127.0.0.1:${this.port}/app/`;
  }
  async stop() {
    if (this.child && this.child.exitCode === null) {
      const ended = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      await Promise.race([ended, new Promise((r) => setTimeout(r, 20000))]);
      if (this.child.exitCode === null) this.child.kill('SIGKILL');
    }
    if (this.folder && !process.env.QV_KEEP) rmSync(this.folder, { recursive: true, force: true });
  }
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                              '--disable-component-update', '--disable-sync'];

export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// A page in a fresh context that records every console error, page error and failed request.
export async function openPage(browser, { colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US', colorScheme, acceptDownloads: true,
                                             viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  return { context, page, problems };
}

export async function logIn(page, url, { user = ADMIN.user, password = ADMIN.password } = {}) {
  await page.goto(url);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('button', { name: 'Log out' }).waitFor();
}

// Parses CSV as written by the client (quotes doubled inside quoted values).
export function parseCsv(text) {
  const rows = [];
  let row = [], value = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { value += '"'; i++; }
      else if (c === '"') quoted = false;
      else value += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(value); value = ''; }
    else if (c === '\n') { row.push(value.replace(/\r$/, '')); rows.push(row); row = []; value = ''; }
    else value += c;
  }
  if (value || row.length) { row.push(value); rows.push(row); }
  return rows;
}
