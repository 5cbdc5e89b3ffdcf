// The connection's states in real Chromium: the machine's bridge stopped and started again, the
// network between page and relay dropped and back, the relay restarted (its sign-ins outlast it),
// and a second user who sees nothing of the first one's.
import { World, assert, run, waitFor, waitScreen } from './harness.mjs';

const world = new World('connection');
const alicePassword = 'alice-Pw-5e0a never shown';
const bobPassword = 'bob-Pw-0b7d never shown';
let token;
let bridge;
let proxy;
let browser;
let page;

await run('browser connection', world, [
  ['the relay, a machine with a session, and its bridge', async () => {
    world.addUser('alice', alicePassword);
    world.addUser('bob', bobPassword);
    token = world.addMachine('box', 'alice');
    await world.startRelay();
    world.tmux('new-session', '-d', '-s', 'tmb-main');
    bridge = await world.startBridge(token);
    proxy = await world.proxy();
  }],
  ['alice opens the session by its address, through a network that can drop', async () => {
    browser = await world.browser();
    page = await (await browser.newContext()).newPage();
    await page.goto(`${proxy.url}/?machine=box&session=main`);
    await page.getByLabel('User').fill('alice');
    await page.getByLabel('Password').fill(alicePassword);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('tab', { name: 'main on box', selected: true }).waitFor();
    await page.locator('.panel:not(.inactive) .xterm-screen').click();
    await page.keyboard.type('echo one$((0+1))\n');
    await waitScreen(page, 'one1');
  }],
  ['the bridge stops: "Machine offline"; it starts again: the terminal resumes', async () => {
    await bridge.stop();
    await page.getByText('Machine offline').waitFor();
    const box = page.locator('.machine', { has: page.getByRole('heading', { name: 'box' }) });
    await waitFor('box offline in the list', async () => (await box.locator('.state').innerText()) === 'offline');
    bridge = await world.startBridge(token);
    await page.getByText('Machine offline').waitFor({ state: 'hidden' });
    await waitScreen(page, 'one1'); // replayed
    await page.keyboard.type('echo two$((1+1))\n');
    await waitScreen(page, 'two2');
  }],
  ['the network drops: "Reconnecting…"; it is back: the terminal is replayed and works', async () => {
    proxy.drop();
    await page.getByText('Reconnecting…').waitFor();
    await new Promise((done) => setTimeout(done, 1500));
    // Meanwhile the session goes on.
    world.tmux('send-keys', '-t', '=tmb-main:', 'echo while$((2*2))', 'Enter');
    proxy.resume();
    await page.getByText('Reconnecting…').waitFor({ state: 'hidden', timeout: 30000 });
    await waitScreen(page, 'while4');
    await page.keyboard.type('echo three$((1+2))\n');
    await waitScreen(page, 'three3');
  }],
  ['the relay restarts: the sign-in holds, and the tab comes back by itself', async () => {
    await world.relay.stop();
    await world.startRelay();
    await page.getByText('Reconnecting…').waitFor({ state: 'hidden', timeout: 30000 });
    await page.getByRole('tab', { name: 'main on box', selected: true }).waitFor();
    assert(!(await page.getByLabel('User').isVisible()), 'the sign-in form is shown');
    // The bridge dials again by itself within seconds; the terminal comes back with it.
    await waitScreen(page, 'three3', 30000);
    await page.getByText('Machine offline').waitFor({ state: 'hidden' });
    await page.keyboard.type('echo four$((2+2))\n');
    await waitScreen(page, 'four4');
  }],
  ['bob sees nothing of alice\'s, not even by her address', async () => {
    const bobPage = await (await browser.newContext()).newPage();
    await bobPage.goto(`${world.url}/?machine=box&session=main`);
    await bobPage.getByLabel('User').fill('bob');
    await bobPage.getByLabel('Password').fill(bobPassword);
    await bobPage.getByRole('button', { name: 'Sign in' }).click();
    await bobPage.getByText('No machines yet').waitFor();
    await bobPage.getByText('No machine called box').waitFor();
    assert((await bobPage.getByRole('tab').count()) === 0, 'bob has a tab');
    const text = await bobPage.locator('body').innerText();
    assert(!text.includes('main') && !/\bbox\b.*online/.test(text), `bob's page: ${text}`);
  }],
]);
