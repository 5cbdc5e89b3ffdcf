// The page on a phone-sized screen (390x844, touch), in real Chromium against the real relay and
// bridge: the machine list folds away once a session is shown and comes back with its button,
// the terminal fills what remains, the row of extra keys sends what a terminal would (Esc, Tab,
// arrows, Ctrl and Alt as sticky modifiers), and a swipe scrolls the history. Saves the layout's screenshot.
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { World, assert, run, screenText, waitFor, waitScreen } from './harness.mjs';

const world = new World('phone');
const password = 'alice-Pw-7a40 never shown';
const viewport = { width: 390, height: 844 };
let page;
let cdp;

const key = (name) => page.getByRole('toolbar', { name: 'Extra keys' }).getByRole('button', { name, exact: true });

// A swipe on the terminal, as a finger does it, from one height to another.
async function swipe(fromY, toY) {
  const box = await page.locator('.panel:not(.inactive) .screen').boundingBox();
  const x = box.x + box.width / 2;
  const at = (y) => [{ x, y: box.y + y }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(fromY) });
  for (let i = 1; i <= 8; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(fromY + ((toY - fromY) * i) / 8) });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

await run('browser phone', world, [
  ['the relay, a machine with a session, and its bridge', async () => {
    world.addUser('alice', password);
    const token = world.addMachine('box', 'alice');
    await world.startRelay();
    world.tmux('new-session', '-d', '-s', 'tmb-main', ';', 'set-option', '-t', 'tmb-main', 'status', 'off');
    await world.startBridge(token);
  }],
  ['alice signs in on a phone: the machine list is shown, no extra keys yet', async () => {
    const browser = await world.browser();
    const context = await browser.newContext({ viewport, isMobile: true, hasTouch: true });
    page = await context.newPage();
    cdp = await context.newCDPSession(page);
    await page.goto(world.url);
    await page.getByLabel('User').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('button', { name: 'main', exact: true }).waitFor();
    assert(!(await page.getByRole('toolbar', { name: 'Extra keys' }).isVisible()), 'extra keys before a terminal');
  }],
  ['opening a session folds the list away; the terminal fills the rest; the list comes back', async () => {
    await page.getByRole('button', { name: 'main', exact: true }).click();
    await page.getByRole('tab', { name: 'main on box', selected: true }).waitFor();
    await page.locator('#machines').waitFor({ state: 'hidden' });
    await page.getByRole('toolbar', { name: 'Extra keys' }).waitFor();
    const screen = await page.locator('.panel:not(.inactive) .screen').boundingBox();
    assert(screen.height > viewport.height * 0.7, `the terminal is only ${screen.height} px high`);
    assert(screen.width > viewport.width * 0.95, `the terminal is only ${screen.width} px wide`);
    await page.getByRole('button', { name: 'Show machines' }).click();
    await page.locator('#machines').waitFor();
    await page.getByRole('button', { name: 'Hide machines' }).click();
    await page.locator('#machines').waitFor({ state: 'hidden' });
  }],
  ['Esc, Alt, Tab and an arrow reach the program as a terminal sends them', async () => {
    await page.locator('.panel:not(.inactive) .xterm-screen').click();
    await page.keyboard.type('cat -v\n');
    await key('Escape').click();
    await page.keyboard.type('e');
    await key('Alt').click();
    await page.keyboard.type('x');
    await key('Tab').click();
    await key('Up').click();
    await key('Bar').click();
    await key('Tilde').click();
    await key('Slash').click();
    await page.keyboard.type('.\n');
    await waitScreen(page, '^[e^[x\t^[[A|~/.'.replace('\t', ' '.repeat(8 - ('^[e^[x'.length % 8))));
    assert((await key('Alt').getAttribute('aria-pressed')) === 'false', 'Alt stays pressed after its key');
  }],
  ['Ctrl then c ends cat; Ctrl then c interrupts sleep', async () => {
    await key('Control').click();
    assert((await key('Control').getAttribute('aria-pressed')) === 'true', 'Ctrl shows as pressed');
    await page.keyboard.type('c');
    await page.keyboard.type('echo back$((1+1))\n');
    await waitScreen(page, 'back2');
    await page.keyboard.type('sleep 100; echo sle$((0))pt\n');
    await waitFor('sleep running', () => world.tmux('display', '-p', '-t', '=tmb-main:', '#{pane_current_command}').trim() === 'sleep');
    await key('Control').click();
    await page.keyboard.type('c');
    await page.keyboard.type('echo woke$((2+1))\n');
    await waitScreen(page, 'woke3');
    assert(!(await screenText(page)).includes('sle0pt'), 'sleep was not interrupted');
  }],
  ['a swipe down goes back through the history, and recalls no command', async () => {
    await page.keyboard.type('clear; seq 1 300\n');
    await waitScreen(page, '300');
    // The numbers on the screen, top to bottom.
    const shownNumbers = async () =>
      (await screenText(page)).split('\n').map((l) => l.trim()).filter((l) => /^\d+$/.test(l)).map(Number);
    await waitFor('the end of seq on the screen', async () => (await shownNumbers()).includes(300));
    const live = await shownNumbers();
    await waitFor('earlier lines after a swipe', async () => {
      await swipe(100, 400);
      const shown = await shownNumbers();
      return shown.length > 5 && shown[0] < live[0] && !shown.includes(300);
    });
    // Typing goes back to the live screen; the shell's line is untouched by the swipe.
    await page.keyboard.type('echo swiped\n');
    await waitScreen(page, 'swiped');
  }],
  ['the phone layout\'s screenshot', async () => {
    await page.keyboard.type('clear; echo "vellicor on a phone"; printf "%s\\n" one two three | cat -n\n');
    await waitScreen(page, 'vellicor on a phone');
    const file = path.join(path.dirname(process.env.SCREENSHOT ?? `${world.dir}/x.png`), 'phone-screenshot.png');
    await page.screenshot({ path: file });
    console.log(`  screenshot: ${file}`);
    if (process.env.PHONE_SCREENSHOT_COPY) copyFileSync(file, process.env.PHONE_SCREENSHOT_COPY);
  }],
]);
