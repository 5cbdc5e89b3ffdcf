// The page's list of sessions follows tmux on the machine: a session killed there leaves every
// page's list (and its open tab ends with a word why), one made there appears, each within 3 s;
// and a tab on a session that is gone by the time the machine comes back ends with a clear notice,
// with nothing of tmux's text in its terminal. In real Chromium against the real relay and bridge.
import { World, assert, assertEqual, run, waitFor } from './harness.mjs';

const world = new World('sessionlist');
const password = 'bob-Pw-5e1 never shown';
// How soon a change made with tmux must show: the bridge lists tmux's sessions once a second.
const within = 3000;
let token;
let bridge;
let browser;
let pages = [];
const received = []; // the "output" the first page got, decoded

function sessionButtons(page) {
  return page.locator('.machine .open-session').allInnerTexts();
}

async function listed(page, name) {
  return (await sessionButtons(page)).includes(name);
}

async function signIn(page) {
  await page.goto(world.url);
  await page.getByLabel('User').fill('bob');
  await page.getByLabel('Password').fill(password);
  await page.getByLabel('Password').press('Enter');
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
}

await run('browser session list', world, [
  ['the relay, a machine with two sessions and its bridge', async () => {
    world.addUser('bob', password);
    token = world.addMachine('box', 'bob');
    world.tmux('new-session', '-d', '-s', 'tmb-logs');
    world.tmux('new-session', '-d', '-s', 'tmb-keep');
    await world.startRelay();
    bridge = await world.startBridge(token);
  }],
  ['two pages list both sessions; the first opens logs', async () => {
    browser = await world.browser();
    for (let i = 0; i < 2; i++) {
      const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
      const page = await context.newPage();
      pages.push(page);
      await signIn(page);
      await waitFor('both sessions listed', async () => (await sessionButtons(page)).join() === 'keep,logs');
    }
    pages[0].on('websocket', (ws) => ws.on('framereceived', (f) => {
      try {
        const m = JSON.parse(f.payload);
        if (m.type === 'output') received.push(Buffer.from(m.data, 'base64').toString('latin1'));
      } catch {
        // not JSON
      }
    }));
    await pages[0].getByRole('button', { name: 'logs', exact: true }).click();
    await pages[0].getByRole('tab', { name: 'logs on box', selected: true }).waitFor();
  }],
  ['a session killed with tmux leaves both lists within 3 s, and its tab ends saying so', async () => {
    world.tmux('kill-session', '-t', '=tmb-logs');
    for (const page of pages) {
      await waitFor('logs to leave the list', async () => !(await listed(page, 'logs')), { timeout: within });
    }
    await waitFor('the notice', async () => (await pages[0].locator('#notice').innerText()).includes('logs on box ended'));
    assertEqual(await pages[0].getByRole('tab', { name: 'logs on box' }).count(), 0, 'tabs on logs');
    assert(await listed(pages[0], 'keep'), 'keep went too');
  }],
  ['a session made with tmux appears in both lists within 3 s', async () => {
    world.tmux('new-session', '-d', '-s', 'tmb-made');
    for (const page of pages) {
      await waitFor('made to be listed', () => listed(page, 'made'), { timeout: within });
    }
  }],
  ['a tab on a session gone while the machine was away ends with a notice, not tmux\'s text', async () => {
    await bridge.stop();
    const page = pages[0];
    await waitFor('box offline', async () => (await page.locator('.machine .state').innerText()) === 'offline');
    // Opened from the address while the machine is offline: the terminal starts when it is back.
    await page.goto(`${world.url}/?machine=box&session=gone`);
    await page.getByRole('tab', { name: 'gone on box' }).waitFor();
    received.length = 0;
    bridge = await world.startBridge(token);
    await waitFor('the notice', async () => (await page.locator('#notice').innerText()).includes('gone on box ended'));
    const notice = await page.locator('#notice').innerText();
    assert(notice.includes('the session was closed'), `notice: ${notice}`);
    assertEqual(await page.getByRole('tab', { name: 'gone on box' }).count(), 0, 'tabs on gone');
    const all = received.join('');
    assert(!all.includes("can't find session"), `tmux's text reached the page: ${JSON.stringify(all)}`);
  }],
]);
