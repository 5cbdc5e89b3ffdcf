// Keystroke latency of the web terminal, measured in the browser: real Chromium, the real relay
// and bridge on loopback, a tmux session running `cat` (its terminal echoes each key). For each
// key the page's own clock is read when the key goes down, when the page sends it on its socket,
// when the relay's output carrying its echo arrives there, and when xterm.js has drawn it (a
// mutation observer on its rows: no polling that would keep the page busy). For comparison, the
// page's round trip to the relay alone: a message the relay refuses at once. Keys go one at a time, each
// after the previous one is on the screen.
//   node bench/web/latency.mjs [--keys=100]
// with RELAY_BINARY and BRIDGE_BINARY naming the programs (scripts/bench-web.sh sets them).
import { World } from '../../tests/web/harness.mjs';

const keys = Number(process.argv.find((a) => a.startsWith('--keys='))?.slice(7) ?? 100);
const perLine = 20;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(name, samples) {
  const s = [...samples].sort((a, b) => a - b);
  const f = (x) => `${x.toFixed(2)} ms`;
  return `${name.padEnd(28)} p50 ${f(percentile(s, 50))}   p99 ${f(percentile(s, 99))}   max ${f(s.at(-1))}`;
}

const world = new World('latency');
try {
  world.addUser('bench', 'bench-Pw-never-shown');
  const token = world.addMachine('box', 'bench');
  await world.startRelay();
  world.tmux('new-session', '-d', '-s', 'tmb-echo', 'cat');
  await world.startBridge(token);
  const browser = await world.browser();
  const context = await browser.newContext({ viewport: { width: 1200, height: 720 } });
  // Measurement only: timestamps from the page's clock, kept on window for this script.
  await context.addInitScript(() => {
    const lat = { pending: null, expect: '' };
    window.__lat = lat;
    document.addEventListener('keydown', (e) => {
      if (e.key.length !== 1) return;
      const p = { key: e.key, line: lat.expect, t0: performance.now() };
      p.drawn = new Promise((done) => (p.done = done));
      lat.pending = p;
    }, true);
    const Socket = window.WebSocket;
    window.WebSocket = class extends Socket {
      send(data) {
        const p = lat.pending;
        if (p && !p.ts && typeof data === 'string' && data.includes('"input"')) p.ts = performance.now();
        super.send(data);
      }

      constructor(...args) {
        super(...args);
        this.addEventListener('message', (ev) => {
          const p = lat.pending;
          if (!p || p.t1) return;
          // Output comes in binary messages (the terminal's number, then the bytes) to the page,
          // which asks for them; in JSON to one that does not.
          if (ev.data instanceof ArrayBuffer) {
            const text = new TextDecoder().decode(new Uint8Array(ev.data, 4));
            if (text.includes(p.key)) p.t1 = performance.now();
            return;
          }
          const m = JSON.parse(ev.data);
          if (m.type === 'output' && atob(m.data).includes(p.key)) p.t1 = performance.now();
        });
      }
    };
    const watch = () => {
      const rows = document.querySelector('.panel:not(.inactive) .xterm-rows');
      if (!rows) return setTimeout(watch, 50);
      new MutationObserver(() => {
        const p = lat.pending;
        if (p && p.t1 && !p.t2 && rows.textContent.replace(/\u00a0/g, ' ').includes(p.line)) {
          p.t2 = performance.now();
          p.done();
        }
      }).observe(rows, { subtree: true, childList: true, characterData: true });
    };
    document.addEventListener('DOMContentLoaded', watch);
  });
  const page = await context.newPage();
  await page.goto(`${world.url}/?machine=box&session=echo`);
  await page.getByLabel('User').fill('bench');
  await page.getByLabel('Password').fill('bench-Pw-never-shown');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('tab', { name: 'echo on box', selected: true }).waitFor();
  await page.evaluate(() => new Promise((done) => setTimeout(done, 500)));

  const sent = [];
  const roundTrip = [];
  const received = [];
  const drawn = [];
  let line = '';
  for (let i = 0; i < keys; i++) {
    const k = i % perLine;
    if (k === 0 && i > 0) {
      await page.keyboard.press('Enter');
      line = '';
      await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    }
    // Each line's letters differ from every other line's, so a line drawn earlier never matches.
    const key = String.fromCharCode(97 + ((Math.floor(i / perLine) * 7 + k) % 26));
    line += key;
    await page.evaluate((l) => {
      window.__lat.expect = l;
    }, line);
    await page.keyboard.press(key);
    // Waited for in the page, without polling: nothing else makes the page work meanwhile.
    const t = await page.evaluate(async () => {
      const p = window.__lat.pending;
      const late = new Promise((_, fail) => setTimeout(() => fail(new Error('no echo in 10 s')), 10000));
      await Promise.race([p.drawn, late]);
      return { t0: p.t0, ts: p.ts, t1: p.t1, t2: p.t2 };
    });
    sent.push(t.ts - t.t0);
    roundTrip.push(t.t1 - t.ts);
    received.push(t.t1 - t.t0);
    drawn.push(t.t2 - t.t0);
  }
  // The page's own path to the relay and back, for comparison: a message the relay refuses at
  // once (input for a terminal not open), on a second socket of the page.
  const refused = await page.evaluate(async (n) => {
    const ws = new WebSocket(`ws://${location.host}/ws/client`);
    const machine = await new Promise((done) => {
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.type === 'machines') done(m.machines[0].id);
      };
    });
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await new Promise((done) => {
        ws.onmessage = (e) => JSON.parse(e.data).type === 'error' && done();
        ws.send(JSON.stringify({ type: 'input', machine, session: 'not-open', data: 'YQ==' }));
      });
      out.push(performance.now() - t0);
      await new Promise((done) => setTimeout(done, 5));
    }
    ws.close();
    return out;
  }, keys);
  console.log(`web terminal keystroke latency, ${keys} keys, Chromium ${browser.version()}, loopback`);
  console.log(summary('key down -> input sent', sent));
  console.log(summary('input sent -> echo received', roundTrip));
  console.log(summary('key down -> echo received', received));
  console.log(summary('key down -> echo drawn', drawn));
  console.log(summary('page -> relay -> page', refused));
} finally {
  await world.close();
}
