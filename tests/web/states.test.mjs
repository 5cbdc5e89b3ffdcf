// What the page shows is true, in real Chromium against the real relay and bridge: while the
// relay's socket is away the machines are not shown online, typing that cannot reach a machine
// says so, and each such notice goes once the state it describes has ended.
import { World, assert, run, waitFor, waitScreen } from './harness.mjs';

const world = new World('states');
const password = 'alice-Pw-c5b2 never shown';
let token;
let bridge;
let proxy;
let page;

const box = () => page.locator('.machine', { has: page.getByRole('heading', { name: 'box' }) });
const state = async () => box().locator('.state').innerText();
const notice = async () => page.locator('#notice').innerText();

await run('browser states', world, [
  ['the relay behind a network that can drop, a machine with a session, and its bridge', async () => {
    world.addUser('alice', password);
    token = world.addMachine('box', 'alice');
    proxy = await world.proxy();
    await world.startRelay(['-public-url', proxy.url]);
    world.tmux('new-session', '-d', '-s', 'tmb-main');
    bridge = await world.startBridge(token);
    const browser = await world.browser();
    page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
    await page.goto(`${proxy.url}/?machine=box&session=main`);
    await page.getByLabel('User').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('tab', { name: 'main on box', selected: true }).waitFor();
    await page.locator('.panel:not(.inactive) .xterm-screen').click();
    await page.keyboard.type('echo one$((0+1))\n');
    await waitScreen(page, 'one1');
    assert((await state()) === 'online', 'box online at first');
  }],
  ['the relay is away: box is not shown online, and typing says it was not sent', async () => {
    proxy.drop();
    await page.getByText('Reconnecting…').waitFor();
    await waitFor('box not shown online', async () => (await state()) !== 'online' &&
      !(await box().getAttribute('class')).includes('online'));
    await page.getByText('Not connected to the relay', { exact: true }).waitFor();
    await page.keyboard.type('x');
    await waitFor('the notice', async () => (await notice()).includes('Not connected to the relay: what you typed was not sent'));
  }],
  ['the relay is back: box online, the notice gone', async () => {
    proxy.resume();
    await page.getByText('Reconnecting…').waitFor({ state: 'hidden', timeout: 30000 });
    await waitFor('box online again', async () => (await state()) === 'online');
    await waitFor('the notice gone', async () => (await notice()) === '');
    await waitScreen(page, 'one1');
  }],
  ['the machine goes offline: typing says so; it is back: the notice goes, typing works', async () => {
    await bridge.stop();
    await page.getByText('Machine offline').waitFor();
    await page.keyboard.type('x');
    await waitFor('the notice', async () => (await notice()).includes('box is offline: what you typed was not sent'));
    bridge = await world.startBridge(token);
    await page.getByText('Machine offline').waitFor({ state: 'hidden' });
    await waitFor('the notice gone', async () => (await notice()) === '');
    await page.keyboard.type('echo two$((1+1))\n');
    await waitScreen(page, 'two2');
  }],
]);
