// A relay that restarts in real Chromium: SIGTERM closes the page's socket with 1012, and the page
// dials again at once instead of after its usual pause; a socket that merely drops still waits.
// The connection's own pauses are told apart from the page's other timers by where they are set.
import { World, assert, assertEqual, run, waitFor } from './harness.mjs';

const world = new World('restart');
const password = 'alice-Pw-3f1a never shown';
let browser;
let page;

// Records every socket close and every pause the page's connection (src/connection.js) asks
// for, in order.
function watchConnection() {
  window.connectionLog = [];
  const setTimeoutOf = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    if ((new Error().stack ?? '').includes('/src/connection.js')) {
      window.connectionLog.push({ pause: ms ?? 0 });
    }
    return setTimeoutOf(fn, ms, ...rest);
  };
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(...args) {
      super(...args);
      window.connectionLog.push({ dial: true });
      this.addEventListener('close', (e) => window.connectionLog.push({ close: e.code, reason: e.reason }));
    }
  };
}

// The first pause the connection asked for after the last close with this code.
async function pauseAfter(code) {
  return waitFor(`a pause after close ${code}`, () => page.evaluate((c) => {
    const log = window.connectionLog;
    let at = -1;
    for (let i = 0; i < log.length; i++) if (log[i].close === c) at = i;
    if (at < 0) return undefined;
    const next = log.slice(at + 1).find((e) => 'pause' in e);
    return next ? { ...log[at], pause: next.pause } : undefined;
  }, code), { timeout: 20000 });
}

await run('browser restart', world, [
  ['the relay and alice signed in, her page watched', async () => {
    world.addUser('alice', password);
    await world.startRelay();
    browser = await world.browser();
    const context = await browser.newContext();
    await context.addInitScript(watchConnection);
    page = await context.newPage();
    await page.goto(world.url);
    await page.getByLabel('User').fill('alice');
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('button', { name: 'Sign out', exact: true }).waitFor();
    await waitFor('the socket open', () => page.evaluate(() => window.connectionLog.some((e) => e.dial)));
  }],
  ['SIGTERM: the page hears "service restart" (1012) and dials again without a pause', async () => {
    await world.relay.stop('SIGTERM');
    const after = await pauseAfter(1012);
    assertEqual(after.reason, 'service restart', 'the close reason');
    assertEqual(after.pause, 0, 'the pause after 1012');
  }],
  ['while the relay is away the usual pauses come back, and it is back by itself', async () => {
    // The dial at once failed (1006): the next pause is the usual one.
    const failed = await pauseAfter(1006);
    assert(failed.pause >= 400, `the pause after a failed dial: ${failed.pause} ms`);
    await world.startRelay();
    await page.getByText('Reconnecting…').waitFor({ state: 'hidden', timeout: 30000 });
    await page.getByRole('button', { name: 'Sign out', exact: true }).waitFor();
  }],
]);
