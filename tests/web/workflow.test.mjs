// A person's way through the web terminal, in real Chromium against the real relay and bridge:
// the page's headers, a wrong password, signing in, a new session with a command, typing and
// pasting (UTF-8 and wide characters too), copying, the window resized, a reload, two pages on
// one session, a screenshot, closing the session, and signing in with a second factor's code.
import { createHmac } from 'node:crypto';
import { copyFileSync } from 'node:fs';
import { World, assert, assertEqual, run, screenText, waitFor, waitScreen, watchSocket } from './harness.mjs';

const world = new World('workflow');
const password = 'alice-Pw-91c2 never shown';
let token;
let browser;
let context;
let page;
let twin;
const sent = []; // the page's messages to the relay, as sent over its socket

function lastResize() {
  return sent.filter((m) => m.type === 'resize' || m.type === 'open').at(-1);
}

// The size the page gave the relay last, and the size of the window tmux shows it in (the bridge's
// sessions have no status line: the same size).
async function sizesAgree(session) {
  const m = lastResize();
  const pane = world.paneSize(session);
  if (!m || pane !== `${m.cols}x${m.rows}`) {
    throw new Error(`the page sent ${m?.cols}x${m?.rows}, tmux shows ${pane}`);
  }
  return `${m.cols}x${m.rows}`;
}

await run('browser workflow', world, [
  ['the relay, a machine and its bridge', async () => {
    world.addUser('alice', password);
    token = world.addMachine('box', 'alice');
    await world.startRelay();
    await world.startBridge(token);
  }],
  ['the page and its files carry a strict policy; unknown paths are 404', async () => {
    const page = await fetch(`${world.url}/`);
    assertEqual(page.status, 200, 'GET /');
    assertEqual(page.headers.get('content-type'), 'text/html; charset=utf-8', 'page type');
    const csp = page.headers.get('content-security-policy');
    for (const part of ["default-src 'none'", "script-src 'self'", "style-src 'self'", "frame-ancestors 'none'"]) {
      assert(csp.includes(part), `CSP lacks ${part}: ${csp}`);
    }
    assert(!csp.includes('unsafe-inline') && !csp.includes('unsafe-eval'), `CSP allows inline code: ${csp}`);
    assertEqual(page.headers.get('x-content-type-options'), 'nosniff', 'nosniff');
    assertEqual(page.headers.get('x-frame-options'), 'DENY', 'frames');
    assertEqual(page.headers.get('referrer-policy'), 'no-referrer', 'referrer');
    assertEqual(page.headers.get('cache-control'), 'no-cache', 'cache');
    const etag = page.headers.get('etag');
    const again = await fetch(`${world.url}/`, { headers: { 'If-None-Match': etag } });
    assertEqual(again.status, 304, 'a current copy');
    const xterm = await fetch(`${world.url}/vendor/xterm.mjs`);
    assertEqual(xterm.headers.get('content-type'), 'text/javascript; charset=utf-8', 'script type');
    assert((await xterm.text()).includes('Terminal'), 'xterm.js is served');
    for (const target of ['/nope', '/index.html', '/vendor/xterm.js.map', '/src/']) {
      assertEqual((await fetch(`${world.url}${target}`)).status, 404, target);
    }
  }],
  ['a wrong password lets nothing through', async () => {
    browser = await world.browser();
    context = await browser.newContext({ viewport: { width: 1200, height: 720 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.url });
    // Anything the policy refuses would show here: the page must need none of it.
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    page = await context.newPage();
    watchSocket(page, sent);
    await page.goto(world.url);
    // By keyboard alone: the form starts in "User", Tab goes on to "Password", Enter signs in.
    await waitFor('"User" to have the focus', () => page.getByLabel('User').evaluate((e) => e === document.activeElement));
    await page.keyboard.type('alice');
    await page.keyboard.press('Tab');
    await page.keyboard.type('not the password');
    await page.keyboard.press('Enter');
    await page.getByText('Wrong user or password').waitFor();
    assert(!(await page.getByRole('button', { name: 'Sign out' }).isVisible()), 'signed in anyway');
    assertEqual((await fetch(`${world.url}/api/me`)).status, 401, 'no sign-in');
  }],
  ['signing in lists the machine online, with its hostname and bridge version', async () => {
    await page.getByLabel('Password').fill(password);
    await page.getByLabel('Password').press('Enter');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    const box = page.locator('.machine', { has: page.getByRole('heading', { name: 'box' }) });
    await waitFor('box online', async () => (await box.locator('.state').innerText()) === 'online');
    const info = await box.locator('.machine-info').innerText();
    assert(info.includes('bridge 0.5.1'), `machine info: ${info}`);
  }],
  ['a new session: a refused name says why, then one with a command opens', async () => {
    await page.getByRole('button', { name: 'New session' }).click();
    await page.getByLabel('Session name').fill('a:b');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByText(`invalid session name "a:b": tmux does not allow ':' or '.'`).waitFor();
    await page.getByLabel('Session name').fill('work');
    await page.getByLabel('Command').fill('sh');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('tab', { name: 'work on box' }).waitFor();
    assert(world.sessions().includes('tmb-work'), `tmux sessions: ${world.sessions()}`);
    await waitFor('the shell\'s prompt', async () => /[$#] /.test(await screenText(page)));
  }],
  ['the form refuses a name with the very reason the relay gives', async () => {
    // Each name goes to the relay from a second socket of the page, as session_create; the
    // form's own check (web/src/names.js) must give the relay's answer word for word.
    // (A name over 256 bytes the relay refuses as a field too long, the form in a person's words.)
    const names = ['', 'a:b', 'a.b', 'x;', 'tab\there', 'a#b', 'a$b', 'a\\b', 'c1\u0085', 'un\u0378',
      'ünï:cödé'];
    const results = await page.evaluate(async (list) => {
      const { newSessionNameError } = await import('/src/names.js');
      const ws = new WebSocket(`ws://${location.host}/ws/client`);
      const messages = [];
      let wake = () => {};
      ws.onmessage = (e) => {
        messages.push(JSON.parse(e.data));
        wake();
      };
      const next = (type) => new Promise((done, fail) => {
        const timer = setTimeout(() => fail(new Error(`no ${type}`)), 10000);
        const look = () => {
          const at = messages.findIndex((m) => m.type === type);
          if (at < 0) return;
          clearTimeout(timer);
          done(messages.splice(at, 1)[0]);
        };
        wake = look;
        look();
      });
      const machines = await next('machines');
      const box = machines.machines.find((m) => m.name === 'box');
      const out = [];
      for (const name of list) {
        ws.send(JSON.stringify({ type: 'session_create', machine: box.id, name }));
        const answer = await next('error');
        out.push({ name, relay: answer.message, form: newSessionNameError(name) });
      }
      ws.close();
      return out;
    }, names);
    for (const r of results) assertEqual(r.form, r.relay, `the form's reason for ${JSON.stringify(r.name)}`);
  }],
  ['typing runs a command; the title and address name the session', async () => {
    await page.keyboard.type('echo vell$((6*7))\n');
    await waitScreen(page, 'vell42');
    assertEqual(await page.title(), 'work on box · vellicor', 'title');
    const url = new URL(page.url());
    assertEqual(url.searchParams.get('machine'), 'box', 'machine in the address');
    assertEqual(url.searchParams.get('session'), 'work', 'session in the address');
  }],
  ['UTF-8, wide characters and a paste', async () => {
    await page.keyboard.type("echo 'grüße 漢字'\n");
    await waitScreen(page, 'grüße 漢字\n');
    await page.locator('.panel:not(.inactive) textarea.xterm-helper-textarea').evaluate((area) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'echo pasted$((40+2))\n');
      area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await waitScreen(page, 'pasted42');
  }],
  ['copy takes the selection', async () => {
    const row = page.locator('.panel:not(.inactive) .xterm-rows > div', { hasText: /^vell42/ });
    const box = await row.boundingBox();
    await page.mouse.dblclick(box.x + 8, box.y + box.height / 2);
    await page.keyboard.press('Control+Shift+C');
    const copied = await waitFor('the clipboard', () => page.evaluate(() => navigator.clipboard.readText()));
    assertEqual(copied, 'vell42', 'copied text');
  }],
  ['the pane follows the window size', async () => {
    const before = await waitFor('tmux to take the first size', () => sizesAgree('work'));
    await page.setViewportSize({ width: 900, height: 520 });
    const smaller = await waitFor('tmux to follow a smaller window', async () => {
      const s = await sizesAgree('work');
      return s && s !== before && s;
    });
    const [c1, r1] = before.split('x').map(Number);
    const [c2, r2] = smaller.split('x').map(Number);
    assert(c2 < c1 && r2 < r1, `${before} then ${smaller}`);
    const domRows = await page.locator('.panel:not(.inactive) .xterm-rows > div').count();
    assertEqual(domRows, r2, 'the terminal shows as many rows as it told the relay');
    await page.setViewportSize({ width: 1200, height: 720 });
    await waitFor('tmux to follow the window back', async () => (await sizesAgree('work')) === before);
  }],
  ['a reload reopens the same session with its screen', async () => {
    await page.reload();
    await page.getByRole('tab', { name: 'work on box', selected: true }).waitFor();
    await waitScreen(page, 'vell42');
    assertEqual(await page.title(), 'work on box · vellicor', 'title after a reload');
    await page.keyboard.type('echo after$((1+1))\n');
    await waitScreen(page, 'after2');
  }],
  ['two pages show the same output', async () => {
    const second = await context.newPage();
    await second.goto(page.url());
    await second.getByRole('tab', { name: 'work on box', selected: true }).waitFor();
    await waitScreen(second, 'after2');
    await second.keyboard.type('echo twin$((2+3))\n');
    await waitScreen(second, 'twin5');
    await waitScreen(page, 'twin5');
    twin = second;
  }],
  ['a second session in a second tab, listed live on the other page too', async () => {
    await page.getByRole('button', { name: 'New session' }).click();
    // A name the form lets through but the relay refuses: its reason is shown.
    await page.getByLabel('Session name').fill('work');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByText('a session "work" already exists').waitFor();
    await page.getByLabel('Session name').fill('logs');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('tab', { name: 'logs on box', selected: true }).waitFor();
    await twin.getByRole('button', { name: 'logs', exact: true }).waitFor();
    await twin.close();
  }],
  ['back to the first tab, and the screenshot', async () => {
    await page.getByRole('tab', { name: 'work on box' }).click();
    // One command at a time: a key typed while a command runs is echoed into its output.
    const prompt = async (after) =>
      waitFor(`a prompt after "${after}"`, async () => new RegExp(`${after}[^\\n]*\\n[$#] `).test(await screenText(page)));
    await page.keyboard.type("clear; printf '\\033[1;32mvellicor\\033[0m is here: ' && uname -s\n");
    await prompt('is here: Linux');
    await page.keyboard.type("for c in 31 33 32 36 34 35; do printf '\\033[%sm## \\033[0m' $c; done; echo\n");
    await prompt('## ##');
    await page.keyboard.type('echo vell$((6*7))\n');
    await prompt('vell42');
    await sleep(300); // the cursor's blink and the last frame
    const out = process.env.SCREENSHOT ?? `${world.dir}/screenshot.png`;
    await page.screenshot({ path: `${world.dir}/shot.png` });
    copyFileSync(`${world.dir}/shot.png`, out);
    console.log(`     screenshot: ${out}`);
    // Every control has a name a screen reader can say.
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('button, input, [role="tab"]')]
        .filter((e) => e.checkVisibility())
        .filter((e) => !(e.getAttribute('aria-label') || e.textContent.trim() || e.labels?.length))
        .map((e) => e.outerHTML));
    assertEqual(unnamed.length, 0, `controls without a name: ${unnamed.join(' ')}`);
    const violations = await page.evaluate(() => window.__violations);
    assertEqual(violations.length, 0, `policy violations: ${violations.join(', ')}`);
  }],
  ['closing the session asks first, then ends it', async () => {
    const item = page.locator('.sessions li', { has: page.getByRole('button', { name: 'work', exact: true }) });
    page.once('dialog', (d) => d.dismiss());
    await item.getByRole('button', { name: 'Close session' }).click();
    await sleep(300);
    assert(world.sessions().includes('tmb-work'), 'closed without confirmation');
    page.once('dialog', (d) => d.accept());
    await item.getByRole('button', { name: 'Close session' }).click();
    await waitFor('the session to end', () => !world.sessions().includes('tmb-work'));
    await page.getByRole('tab', { name: 'work on box' }).waitFor({ state: 'detached' });
    await item.waitFor({ state: 'detached' });
  }],
  ['signing out', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await page.reload();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
  }],
  ['a user with a second factor gives a code after the password, and a wrong one is refused', async () => {
    world.addUser('carol', password);
    const enrolled = world.relayCommand(['user', 'totp', 'carol']);
    const secret = /otpauth:\/\/totp\/vellicor:carol\?secret=([A-Z2-7]+)&/.exec(enrolled)?.[1];
    assert(secret, `no URI in: ${enrolled}`);
    assert(!(await page.getByLabel('Code').isVisible()), 'a code asked for before the password');
    await page.getByLabel('User').fill('carol');
    await page.getByLabel('Password').fill(password);
    await page.getByLabel('Password').press('Enter');
    await page.getByText('Enter the code from your authenticator app').waitFor();
    const step = Math.floor(Date.now() / 1000 / 30);
    await page.getByLabel('Code').fill(totpCode(secret, step + 5));
    await page.getByLabel('Code').press('Enter');
    await page.getByText('Wrong code').waitFor();
    assert(!(await page.getByRole('button', { name: 'Sign out' }).isVisible()), 'signed in with a wrong code');
    // The password stays in the form: the code alone is typed again.
    await page.getByLabel('Code').fill(totpCode(secret, step));
    await page.getByLabel('Code').press('Enter');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await page.getByText('carol').first().waitFor();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    assert(!(await page.getByLabel('Code').isVisible()), 'the code field stays after signing out');
  }],
]);

// The test's own RFC 6238 code (HMAC-SHA-1, 6 digits, 30 s steps) from a base32 secret.
function totpCode(base32, step) {
  let bits = '';
  for (const c of base32) bits += 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[19] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0');
}

function sleep(ms) {
  return new Promise((done) => setTimeout(done, ms));
}
