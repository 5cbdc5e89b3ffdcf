// Sizes that follow the viewers, in real Chromium against the real relay and bridge: a desktop
// page and a phone-sized page on one session. While the phone's size counts the desktop draws
// the session's area only, says so and can take the size back; when the phone closes, the
// desktop's size takes over at once and no stale row is left on it.
import { World, assert, assertEqual, run, waitFor, waitScreen, watchSocket } from './harness.mjs';

const world = new World('sizes');
const password = 'alice-Pw-3d1e never shown';
const desktopViewport = { width: 1200, height: 720 };
const phoneViewport = { width: 390, height: 844 };
let browser;
let desk;
let phone;
const deskSent = [];
const phoneSent = [];

// The size the page last gave as its own.
function ownSize(sent) {
  const m = sent.filter((x) => ['open', 'resize', 'take_size'].includes(x.type)).at(-1);
  return m ? `${m.cols}x${m.rows}` : '';
}

async function signedInPage(viewport, sent) {
  const p = await (await browser.newContext({ viewport })).newPage();
  watchSocket(p, sent);
  await p.goto(`${world.url}/?machine=box&session=share`);
  await p.getByLabel('User').fill('alice');
  await p.getByLabel('Password').fill(password);
  await p.getByRole('button', { name: 'Sign in' }).click();
  await p.getByRole('tab', { name: 'share on box', selected: true }).waitFor();
  return p;
}

// The terminal's rows as drawn, each without trailing blanks.
async function drawnRows(p) {
  const rows = await p.locator('.panel:not(.inactive) .xterm-rows > div').allInnerTexts();
  return rows.map((r) => r.replace(/\u00a0/g, ' ').trimEnd());
}

function tmuxRows() {
  return world.tmux('capture-pane', '-p', '-t', '=tmb-share:').split('\n').slice(0, -1).map((r) => r.trimEnd());
}

async function typeInto(p, text) {
  await p.locator('.panel:not(.inactive) .xterm-screen').click();
  await p.keyboard.type(text);
}

await run('browser sizes', world, [
  ['the relay, a machine with a session, and its bridge', async () => {
    world.addUser('alice', password);
    const token = world.addMachine('box', 'alice');
    await world.startRelay();
    world.tmux('new-session', '-d', '-s', 'tmb-share', '-x', '80', '-y', '24', ';',
      'set-option', '-t', 'tmb-share', 'status', 'off');
    await world.startBridge(token);
    browser = await world.browser();
  }],
  ['the desktop page opens the session and fills its screen', async () => {
    desk = await signedInPage(desktopViewport, deskSent);
    await typeInto(desk, 'seq 1 300\n');
    await waitScreen(desk, '300');
    await waitFor('tmux at the desktop page\'s size', () => world.paneSize('share') === ownSize(deskSent));
  }],
  ['a phone-sized page types: its size counts, and the desktop shows only the session\'s area', async () => {
    phone = await signedInPage(phoneViewport, phoneSent);
    await typeInto(phone, 'clear; echo phone$((1+1))\n');
    await waitScreen(phone, 'phone2');
    const phoneSize = ownSize(phoneSent);
    await waitFor(`tmux at the phone's size ${phoneSize}`, () => world.paneSize('share') === phoneSize);
    await desk.getByText(`Another viewer sets the size (${phoneSize.replace('x', '×')})`).waitFor();
    const [cols, rows] = phoneSize.split('x').map(Number);
    // The desktop's terminal takes the session's size: nothing is drawn outside it.
    await waitFor('the desktop at the session\'s rows', async () => (await drawnRows(desk)).length === rows);
    const drawn = await drawnRows(desk);
    assert(drawn.every((r) => r.length <= cols), `a row wider than ${cols}: ${JSON.stringify(drawn)}`);
    assert(!drawn.some((r) => /^(29\d|300)$/.test(r)), `stale rows on the desktop: ${JSON.stringify(drawn)}`);
    await phone.getByText('Another viewer sets the size').waitFor({ state: 'hidden' });
  }],
  ['the phone closes: within a second the desktop\'s size counts, and no stale row is drawn', async () => {
    const deskSize = ownSize(deskSent);
    const closed = Date.now();
    await phone.context().close();
    await waitFor(`tmux back at the desktop's size ${deskSize}`, () => world.paneSize('share') === deskSize,
      { timeout: 2000, every: 20 });
    console.log(`  tmux took the desktop's size ${Date.now() - closed} ms after the phone closed`);
    await desk.getByText('Another viewer sets the size').waitFor({ state: 'hidden' });
    const rows = Number(deskSize.split('x')[1]);
    // Every row the desktop draws is tmux's own: the same as tmux's screen, blank where it is.
    await waitFor('the desktop\'s rows to be tmux\'s', async () => {
      const drawn = await drawnRows(desk);
      const shown = tmuxRows();
      if (drawn.length !== rows || JSON.stringify(drawn) !== JSON.stringify(shown)) {
        throw new Error(`${JSON.stringify(drawn)} against ${JSON.stringify(shown)}`);
      }
      return true;
    });
    await typeInto(desk, 'echo desk$((2+2))\n');
    await waitScreen(desk, 'desk4');
  }],
  ['a phone opens it again at the desktop\'s size, types, and the desktop takes the size back', async () => {
    phoneSent.length = 0;
    phone = await signedInPage(phoneViewport, phoneSent);
    // Before it types, the phone draws the replay at the session's size, not wrapped at its own.
    const [deskCols, deskRows] = ownSize(deskSent).split('x').map(Number);
    await phone.getByText(`Another viewer sets the size (${deskCols}×${deskRows})`).waitFor();
    await waitFor('the phone at the session\'s rows', async () => (await drawnRows(phone)).length === deskRows);
    await waitFor('the phone\'s rows to be tmux\'s', async () => {
      const drawn = await drawnRows(phone);
      if (JSON.stringify(drawn) !== JSON.stringify(tmuxRows())) throw new Error(JSON.stringify(drawn));
      return true;
    });
    await typeInto(phone, 'echo again$((3+3))\n');
    await waitScreen(phone, 'again6');
    await waitFor('tmux at the phone\'s size', () => world.paneSize('share') === ownSize(phoneSent));
    await desk.getByRole('button', { name: 'Use this window’s size' }).click();
    await waitFor('tmux at the desktop\'s size', () => world.paneSize('share') === ownSize(deskSent));
    await phone.getByText('Another viewer sets the size').waitFor();
    assertEqual(deskSent.filter((m) => m.type === 'take_size').length, 1, 'take_size messages');
    await desk.getByText('Another viewer sets the size').waitFor({ state: 'hidden' });
  }],
]);
