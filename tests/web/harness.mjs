// What the browser tests stand on: the real vellicor-relay and the real bridge on 127.0.0.1 with
// a private tmux server (TMUX_TMPDIR in a temporary folder), Debian's Chromium driven by
// playwright-core, and clean-up of exactly the processes started here, by pid.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

// playwright-core comes from web/node_modules, installed by `npm ci` with the page's packages.
const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const relayBinary = process.env.RELAY_BINARY;
export const bridgeBinary = process.env.BRIDGE_BINARY;
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

export function sleep(ms) {
  return new Promise((done) => setTimeout(done, ms));
}

// Polls until check() gives something truthy, at most `timeout` ms; fails saying what it waited
// for and what it saw last.
export async function waitFor(what, check, { timeout = 15000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}; last: ${String(last)}`);
    }
    await sleep(every);
  }
}

// A child process whose output is kept; ended by pid only.
class Child {
  constructor(file, args, env) {
    this.out = '';
    this.err = '';
    this.proc = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.out += d));
    this.proc.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((done) => this.proc.on('exit', (code, signal) => done({ code, signal })));
    this.running = true;
    this.exited.then(() => (this.running = false));
  }

  async stop(signal = 'SIGTERM', timeout = 15000) {
    if (!this.running) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.running && this.proc.kill('SIGKILL'), timeout);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

// Everything a test starts, torn down in reverse order by close().
export class World {
  constructor(name) {
    if (!relayBinary || !bridgeBinary) throw new Error('RELAY_BINARY and BRIDGE_BINARY must be set');
    this.dir = mkdtempSync(path.join(tmpdir(), `vellicor-web-${name}-`));
    this.data = path.join(this.dir, 'data');
    this.tmuxDir = path.join(this.dir, 'tmux');
    mkdirSync(this.tmuxDir);
    this.env = { ...process.env, TMUX_TMPDIR: this.tmuxDir, SHELL: '/bin/sh', TERM: 'xterm-256color' };
    for (const v of ['TMUX', 'http_proxy', 'https_proxy', 'all_proxy', 'no_proxy', 'HTTP_PROXY',
      'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY']) {
      delete this.env[v];
    }
    this.children = [];
    this.browsers = [];
    this.proxies = [];
    this.tmux('start-server', ';', 'set-option', '-g', 'exit-empty', 'off');
  }

  tmux(...args) {
    return execFileSync('tmux', ['-f', '/dev/null', ...args], { env: this.env, encoding: 'utf8', timeout: 10000 });
  }

  paneSize(session) {
    return this.tmux('display', '-p', '-t', `=tmb-${session}:`, '#{window_width}x#{window_height}').trim();
  }

  sessions() {
    try {
      return this.tmux('list-sessions', '-F', '#{session_name}').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  relayCommand(args, input = '') {
    return execFileSync(relayBinary, ['-data', this.data, ...args], {
      env: this.env, input, encoding: 'utf8', timeout: 60000,
    });
  }

  addUser(name, password) {
    this.relayCommand(['user', 'add', name], `${password}\n`);
  }

  addMachine(name, owner) {
    return this.relayCommand(['machine', 'add', name, '-owner', owner]).slice(0, 43);
  }

  // Serve options (such as -public-url) are kept for the relay's restarts.
  async startRelay(options = this.relayOptions ?? []) {
    this.relayOptions = options;
    const args = ['-data', this.data, '-listen', `127.0.0.1:${this.port ?? 0}`, ...options, 'serve'];
    const relay = new Child(relayBinary, args, this.env);
    this.children.push(relay);
    const line = await waitFor('the relay to listen', () => /Listening on \S+:(\d+)/.exec(relay.err) ?? (!relay.running && 'exited'), { timeout: 20000 });
    if (line === 'exited') throw new Error(`the relay did not start: ${relay.err}`);
    this.port = Number(line[1]);
    this.relay = relay;
    return relay;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async startBridge(token) {
    const bridge = new Child(bridgeBinary, ['-server', `ws://127.0.0.1:${this.port}`, 'connect', token], this.env);
    this.children.push(bridge);
    await waitFor('the bridge to register', () => bridge.out.includes('Registered as:') || (!bridge.running && 'exited'), { timeout: 20000 });
    if (!bridge.running) throw new Error(`the bridge stopped: ${bridge.err}`);
    return bridge;
  }

  // A TCP relay of the relay's port, whose connections the test can cut: a network that drops.
  // It may be made before the relay starts (the relay's -public-url is then its address).
  async proxy() {
    const p = new DroppingProxy(() => this.port);
    await p.listen();
    this.proxies.push(p);
    return p;
  }

  // Chromium, whose pages' errors and console lines are kept to be shown if a step fails.
  async browser() {
    const b = await chromium.launch({
      executablePath: chromiumPath,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    this.browsers.push(b);
    const newContext = b.newContext.bind(b);
    b.newContext = async (...args) => {
      const context = await newContext(...args);
      context.on('page', (page) => this.watch(page));
      return context;
    };
    return b;
  }

  watch(page) {
    this.pages = this.pages ?? [];
    this.pages.push(page);
    page.on('console', (m) => (this.console = `${this.console ?? ''}console ${m.type()}: ${m.text()}\n`));
    page.on('pageerror', (e) => (this.console = `${this.console ?? ''}page error: ${e.stack ?? e}\n`));
    // The page asks before it is left with terminals open; a test's reload means it. Other
    // dialogs are the steps' own to answer.
    page.on('dialog', (d) => d.type() === 'beforeunload' && d.accept().catch(() => {}));
  }

  // On a failure: what the pages said, and what they showed (next to the screenshot, if any).
  async report() {
    if (this.console) console.error(`--- the pages' console:\n${this.console.slice(-4000)}`);
    const dir = path.dirname(process.env.SCREENSHOT ?? path.join(tmpdir(), 'x'));
    let n = 0;
    for (const p of this.pages ?? []) {
      if (p.isClosed()) continue;
      const file = path.join(dir, `failure-${++n}.png`);
      await p.screenshot({ path: file }).then(() => console.error(`--- page ${n}: ${file}`), () => {});
    }
  }

  async close() {
    for (const b of this.browsers.reverse()) await b.close().catch(() => {});
    for (const p of this.proxies) p.close();
    for (const c of this.children.reverse()) await c.stop();
    try {
      this.tmux('kill-server');
    } catch {
      // Already gone.
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

class DroppingProxy {
  constructor(target) {
    this.target = target;
    this.sockets = new Set();
    this.refusing = false;
    this.server = net.createServer((client) => {
      if (this.refusing) return client.destroy();
      const upstream = net.connect(this.target(), '127.0.0.1');
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
        s.on('error', () => {});
      }
      client.pipe(upstream);
      upstream.pipe(client);
      client.on('close', () => upstream.destroy());
      upstream.on('close', () => client.destroy());
    });
  }

  listen() {
    return new Promise((done) => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      done();
    }));
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Cuts every connection and refuses new ones until resume().
  drop() {
    this.refusing = true;
    for (const s of this.sockets) s.destroy();
  }

  resume() {
    this.refusing = false;
  }

  close() {
    this.drop();
    this.server.close();
  }
}

// The visible text of the terminal shown on a page, from xterm.js's DOM rows.
export async function screenText(page) {
  const rows = page.locator('.panel:not(.inactive) .xterm-rows');
  return (await rows.innerText()).replace(/\u00a0/g, ' ');
}

export async function waitScreen(page, text, timeout = 15000) {
  return waitFor(`"${text}" on the terminal`, async () => (await screenText(page)).includes(text), { timeout });
}

// Collects into `into` every message the page sends over its WebSockets, parsed.
export function watchSocket(p, into) {
  p.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        into.push(JSON.parse(f.payload));
      } catch {
        // not JSON: nothing the page sends
      }
    });
  });
}

// Runs the steps in order, each reported by name; tears everything down whatever happens, and
// sets the exit status.
export async function run(name, world, steps) {
  const started = Date.now();
  let failed = false;
  const stopOnSignal = async () => {
    await world.close();
    process.exit(1);
  };
  process.once('SIGTERM', stopOnSignal);
  process.once('SIGINT', stopOnSignal);
  try {
    for (const [title, step] of steps) {
      const t = Date.now();
      try {
        await step();
      } catch (e) {
        console.error(`FAIL ${name}: ${title}\n  ${e.stack ?? e}`);
        failed = true;
        break;
      }
      console.log(`ok   ${title} (${Date.now() - t} ms)`);
    }
  } finally {
    if (failed) {
      await world.report().catch(() => {});
      for (const c of world.children) {
        console.error(`--- ${c.proc.spawnfile} stderr (last 3000 chars):\n${c.err.slice(-3000)}`);
      }
    }
    await world.close();
  }
  console.log(`${failed ? 'FAILED' : 'PASSED'} ${name} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exitCode = failed ? 1 : 0;
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, message) {
  if (actual !== expected) {
    throw new Error(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
