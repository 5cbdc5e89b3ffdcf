// The page's terminal as a local one is, in real Chromium against the real relay and bridge (the
// bridge started under TERM=xterm, as over ssh): 24-bit colour drawn exactly, the session's
// history in the page (the wheel scrolls it, never recalling commands; a replay brings all of it,
// up to the 50,000 lines a replay carries; search finds in it), a link that opens in a new tab
// without the opener, a program's title on the tab, the wheel for a program that asks for the
// mouse, OSC 52 to the clipboard, the bell on the tab, full screen by F11, the question before
// leaving, and the font size and theme kept by the browser. Headless Chromium gives the page
// Ctrl+W with or without the keyboard lock, so that difference is not shown here.
import path from 'node:path';
import { World, assert, assertEqual, run, screenText, waitFor, waitScreen } from './harness.mjs';
import { decodePng } from './png.mjs';

const world = new World('terminal');
const password = 'term-Pw-4410 unseen';
const colour = [201, 77, 43]; // neither an xterm palette colour nor one of the 256
let browser;
let context;
let page;
let promptLine; // the shell's empty prompt, as tmux shows it

const shots = path.dirname(process.env.SCREENSHOT ?? path.join(world.dir, 'x.png'));

function panel(p = page) {
  return p.locator('.panel:not(.inactive)');
}

// The prompt tmux shows in the pane: the truth of what the shell has on its command line.
function paneLastLine() {
  const lines = world.tmux('capture-pane', '-p', '-t', '=tmb-hist:').split('\n');
  while (lines.length && lines.at(-1).trim() === '') lines.pop();
  return lines.at(-1) ?? '';
}

async function prompt(after) {
  return waitFor(`a prompt after "${after}"`, async () => new RegExp(`${after}[^\\n]*\\n[$#] `).test(await screenText(page)));
}

// The numbers on the rows shown, top to bottom (rows holding only a number).
async function shownNumbers(p = page) {
  return (await screenText(p)).split('\n').filter((l) => /^\d+\s*$/.test(l)).map(Number);
}

// The top of the history (Shift+Home), until line 1 of `seq` shows: a replay asked for on the
// way may come after a press.
async function historyTop(p = page) {
  return waitFor('line 1 of the history on the screen', async () => {
    await p.keyboard.press('Shift+Home');
    return /seq 1 3000\s*\n1\s*\n2\s*\n3\s*\n/.test(await screenText(p));
  }, { timeout: 20000, every: 200 });
}

async function newSession(name) {
  await page.getByRole('button', { name: 'New session' }).click();
  await page.getByLabel('Session name').fill(name);
  await page.getByLabel('Command').fill('sh');
  await page.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('tab', { name: `${name} on box`, selected: true }).waitFor();
  await waitFor('the shell\'s prompt', async () => /[$#] /.test(await screenText(page)));
}

await run('browser terminal', world, [
  ['the relay, and a bridge started under TERM=xterm', async () => {
    // This test's own tmux server keeps more history than tmux's default 2000 lines.
    world.tmux('set-option', '-g', 'history-limit', '50000');
    world.addUser('tess', password);
    const token = world.addMachine('box', 'tess');
    await world.startRelay();
    world.env.TERM = 'xterm';
    await world.startBridge(token);
  }],
  ['signing in names the page right away, and a session opens', async () => {
    browser = await world.browser();
    context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    page = await context.newPage();
    await page.goto(world.url);
    await page.getByLabel('User').waitFor();
    assertEqual(await page.title(), 'Sign in · vellicor', 'the sign-in form\'s title');
    await page.getByLabel('User').fill('tess');
    await page.getByLabel('Password').fill(password);
    await page.getByLabel('Password').press('Enter');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await waitFor('the title after signing in', async () => (await page.title()) === 'vellicor');
    await newSession('paint');
  }],
  ['a 24-bit colour is drawn exactly', async () => {
    const [r, g, b] = colour;
    await page.keyboard.type(`clear; printf '\\033[48;2;${r};${g};${b}m        \\033[0m\\n'; echo painted\n`);
    await prompt('painted');
    const file = path.join(shots, 'screenshot-truecolor.png');
    await page.keyboard.type("printf '\\033[1;38;2;255;180;80m24-bit colour\\033[0m under TERM=xterm\\n'\n");
    await prompt('under TERM=xterm');
    // A gradient for the screenshot: 64 colours a 256-colour terminal would band.
    await page.keyboard.type("for i in $(seq 0 4 255); do printf '\\033[48;2;%d;%d;%dm ' $i $((255-i)) $((i/2+64)); done; printf '\\033[0m\\n'; echo graded\n");
    await prompt('graded');
    const png = await panel().locator('.xterm-screen').screenshot({ path: file });
    const image = decodePng(png);
    let found = 0;
    for (let y = 0; y < image.height; y++) {
      for (let x = 0; x < image.width; x++) {
        const p = image.pixel(x, y);
        if (p[0] === r && p[1] === g && p[2] === b) found++;
      }
    }
    // Eight cells of it, at any font size more than a few hundred pixels.
    assert(found > 200, `only ${found} pixels of rgb(${colour}) in the screenshot (${file})`);
    console.log(`     screenshot: ${file}`);
  }],
  ['the wheel scrolls the page\'s history, and recalls no command', async () => {
    await newSession('hist');
    await page.keyboard.type('seq 1 3000\n');
    await prompt('3000');
    promptLine = paneLastLine();
    assert(/^[$#]$/.test(promptLine), `the prompt before: ${JSON.stringify(promptLine)}`);
    // Looking back shows earlier lines, one after another (tmux may skip lines it draws live
    // under load; the page then takes a fresh replay of its history as the wheel leaves the live
    // screen).
    const live = await shownNumbers();
    const box = await panel().locator('.xterm-screen').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await waitFor('earlier lines, in order, after the wheel', async () => {
      await page.mouse.wheel(0, -300);
      const shown = await shownNumbers();
      return shown.length > 10 && shown[0] < live[0] && shown.every((n, i) => i === 0 || n === shown[i - 1] + 1);
    });
    await historyTop();
    assertEqual(paneLastLine(), promptLine, 'the prompt after the wheel');
  }],
  ['a replay brings the whole history, and search finds in it', async () => {
    await page.reload();
    await page.getByRole('tab', { name: 'hist on box', selected: true }).waitFor();
    await waitScreen(page, '3000');
    await historyTop();
    const file = path.join(shots, 'screenshot-history.png');
    await page.screenshot({ path: file });
    console.log(`     screenshot: ${file}`);
    assertEqual(paneLastLine(), promptLine, 'the prompt after the replay and the wheel');
    await panel().locator('.xterm-screen').click();
    await page.keyboard.press('Control+Shift+F');
    const search = page.getByRole('searchbox', { name: 'Search the history of hist on box' });
    await search.waitFor();
    await search.fill('2718');
    // Opening search may take a fresh replay of the history first; the search is asked again
    // until the replay is in (2718 is the only match, so Enter stays on it).
    await waitFor('the match on the screen', async () => {
      await search.press('Enter');
      return (await shownNumbers()).includes(2718);
    });
    await search.press('Escape');
    await search.waitFor({ state: 'hidden' });
    // Typing brings the live screen back.
    await page.keyboard.type('echo back\n');
    await prompt('back');
  }],
  ['a replay of 50,000 lines of history can be scrolled back to its first line', async () => {
    await newSession('long');
    world.tmux('send-keys', '-t', '=tmb-long:', 'clear; seq 1 60000', 'Enter');
    // tmux trims a full history by a tenth: between 45,000 and 50,000 lines are kept.
    const first = await waitFor('tmux to hold 45,000 lines of history or more', () => {
      if (!/60000\n/.test(world.tmux('capture-pane', '-p', '-t', '=tmb-long:'))) return false;
      const size = Number(world.tmux('display-message', '-p', '-t', '=tmb-long:', '#{history_size}'));
      if (size < 45000) return false;
      return world.tmux('capture-pane', '-p', '-t', '=tmb-long:', '-S', '-', '-E', '-1').split('\n')[0].trim();
    }, { timeout: 60000, every: 200 });
    await page.reload();
    await page.getByRole('tab', { name: 'long on box', selected: true }).waitFor();
    await waitScreen(page, '60000');
    await waitFor(`line "${first}" at the top of the history`, async () => {
      await page.keyboard.press('Shift+Home');
      return (await shownNumbers())[0] === Number(first);
    }, { timeout: 30000, every: 300 });
    await page.getByRole('tab', { name: 'hist on box' }).click();
  }],
  ['a link opens in a new tab, without the opener', async () => {
    const url = `${world.url}/healthz`;
    await page.keyboard.type(`clear; echo ${url}\n`);
    await prompt(url.replace(/[.]/g, '\\.'));
    const row = panel().locator('.xterm-rows > div', { hasText: /^http:/ });
    const box = await row.boundingBox();
    const at = { x: box.x + 30, y: box.y + box.height / 2 };
    await page.mouse.move(at.x, at.y);
    await page.mouse.move(at.x + 5, at.y);
    const opened = context.waitForEvent('page');
    await waitFor('the link under the pointer', async () => {
      await page.mouse.move(at.x + 10, at.y);
      return page.locator('.xterm-screen.xterm-cursor-pointer, .xterm-cursor-pointer').count();
    }, { timeout: 10000 });
    await page.mouse.click(at.x + 10, at.y);
    const tab = await opened;
    await tab.waitForLoadState();
    assertEqual(tab.url(), url, 'the opened address');
    assertEqual(await tab.evaluate(() => window.opener), null, 'the new tab\'s opener');
    await tab.close();
    await page.bringToFront();
  }],
  ['a program\'s title names its tab', async () => {
    await panel().locator('.xterm-screen').click();
    await page.keyboard.type("printf '\\033]2;building things\\007'; echo titled\n");
    await prompt('titled');
    await page.getByRole('tab', { name: 'hist on box · building things' }).waitFor();
    assertEqual(await page.title(), 'hist on box · vellicor', 'the page\'s title');
  }],
  ['a program that asks for the mouse gets the wheel', async () => {
    await panel().locator('.xterm-screen').click();
    await page.keyboard.type("clear; printf '\\033[?1000h\\033[?1006h'; cat -v\n");
    await waitFor('the pane to ask for the mouse', () =>
      world.tmux('display-message', '-p', '-t', '=tmb-hist:', '#{mouse_standard_flag}#{mouse_sgr_flag}').trim() === '11');
    const box = await panel().locator('.xterm-screen').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // The wheel up as the program asked for it (SGR button 64), through tmux.
    await waitFor('the wheel reaching the program', async () => {
      await page.mouse.wheel(0, -100);
      return (await screenText(page)).includes('^[[<64;');
    });
    await page.keyboard.press('Control+C');
    await page.keyboard.type("printf '\\033[?1000l\\033[?1006l'; echo unmoused\n");
    await prompt('unmoused');
  }],
  ['a program\'s copy reaches the clipboard, and the bell marks the tab', async () => {
    // The copy from the program, as tmux passes it on where set-clipboard is on (this test's own
    // tmux server; tmux's default passes on only its own copy mode's copies).
    world.tmux('set-option', '-g', 'set-clipboard', 'on');
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.url });
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    const text = 'copied from tmux ✓';
    const b64 = Buffer.from(text).toString('base64');
    await panel().locator('.xterm-screen').click();
    await page.keyboard.type(`clear; printf '\\033]52;c;${b64}\\007'; echo osc52\n`);
    await prompt('osc52');
    await waitFor('the copy on the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === text);
    await page.keyboard.type("printf '\\007'; echo rung\n");
    await prompt('rung');
    await waitFor('the bell on the tab', () => page.locator('.tab-item.bell').count());
  }],
  ['full screen by F11, and leaving the page with terminals open asks first', async () => {
    await panel().locator('.xterm-screen').click();
    await page.keyboard.press('F11');
    await waitFor('the workspace in full screen', () => page.evaluate(() => document.fullscreenElement?.id === 'workspace'));
    await page.getByRole('button', { name: 'Leave full screen' }).waitFor();
    await page.keyboard.press('F11');
    await waitFor('full screen left', () => page.evaluate(() => document.fullscreenElement === null));
    const asked = [];
    page.on('dialog', (d) => asked.push(d.type()));
    await page.reload();
    await page.getByRole('tab', { name: 'hist on box', selected: true }).waitFor();
    assert(asked.includes('beforeunload'), `dialogs: ${asked}`);
  }],
  ['the font size and theme are kept by the browser', async () => {
    const cellHeight = async () => (await panel().locator('.xterm-rows > div').first().boundingBox()).height;
    const before = await cellHeight();
    await page.getByText('View', { exact: true }).click();
    await page.getByLabel('Font size').selectOption('20');
    await page.getByLabel('Theme').selectOption('light');
    await waitFor('bigger cells', async () => (await cellHeight()) > before);
    await page.reload();
    await page.getByRole('tab', { name: 'hist on box', selected: true }).waitFor();
    await waitFor('bigger cells after a reload', async () => (await cellHeight()) > before);
    assert(await page.evaluate(() => document.documentElement.classList.contains('theme-light')), 'the light theme');
    await page.getByText('View', { exact: true }).click();
    assertEqual(await page.getByLabel('Font size').inputValue(), '20', 'the font size shown');
  }],
]);
