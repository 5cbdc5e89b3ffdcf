// Sign-ins in real Chromium: two tabs of one sign-in and a second browser of the same user.
// Signing out in one tab brings the sign-in form to the other at once (the tabs tell each other,
// and the relay closes the other tab's socket too, with the code that says so); a password change from the page ends the
// other browser's sign-in and keeps this one; "Sign out everywhere" ends them all.
import { World, assert, run, waitFor, waitScreen } from './harness.mjs';

const world = new World('signins');
const password = 'alice-Pw-1c8e never shown';
const newPassword = 'alice-Pw-2d9f also never shown';
// The relay closes the pages of an ended sign-in within a second; the wait leaves room for a
// loaded machine.
const deadline = 5000;
let browser;
let tab1;
let tab2;
let other;

async function signIn(page, pw) {
  await page.getByLabel('User').fill('alice');
  await page.getByLabel('Password', { exact: true }).fill(pw);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out', exact: true }).waitFor();
}

async function signInFormShown(page, text) {
  await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: deadline });
  if (text) await page.getByText(text).waitFor({ timeout: deadline });
  assert(!(await page.getByRole('button', { name: 'Sign out', exact: true }).isVisible()), 'still signed in');
}

async function openAccount(page) {
  await page.bringToFront(); // a background tab draws, and so takes clicks, only once a second
  await page.getByText('Account', { exact: true }).click();
  await page.getByLabel('Current password').waitFor();
}

await run('browser sign-ins', world, [
  ['the relay, a machine with a session, and its bridge', async () => {
    world.addUser('alice', password);
    const token = world.addMachine('box', 'alice');
    await world.startRelay();
    world.tmux('new-session', '-d', '-s', 'tmb-main');
    await world.startBridge(token);
  }],
  ['two tabs of one sign-in, the second with the session open', async () => {
    browser = await world.browser();
    const context = await browser.newContext();
    tab1 = await context.newPage();
    await tab1.goto(world.url);
    await signIn(tab1, password);
    tab2 = await context.newPage();
    await tab2.goto(`${world.url}/?machine=box&session=main`);
    await tab2.getByRole('tab', { name: 'main on box', selected: true }).waitFor();
    await tab2.locator('.panel:not(.inactive) .xterm-screen').click();
    await tab2.keyboard.type('echo one$((0+1))\n');
    await waitScreen(tab2, 'one1');
  }],
  ['"Sign out" in the first tab: the second shows the sign-in form at once', async () => {
    await tab1.bringToFront();
    await tab1.getByRole('button', { name: 'Sign out', exact: true }).click();
    await signInFormShown(tab1);
    // Told by the first tab, or by the relay closing its socket, whichever comes first.
    await signInFormShown(tab2, /You signed out in another tab\.|Your sign-in has ended/);
    assert((await tab2.getByRole('tab').count()) === 0, 'the second tab kept its terminal');
  }],
  ['signing in again in the first tab signs the second in too', async () => {
    await signIn(tab1, password);
    await tab2.getByRole('button', { name: 'Sign out', exact: true }).waitFor({ timeout: deadline });
  }],
  ['a password change in the page ends the other browser\'s sign-in and keeps this one', async () => {
    other = await (await browser.newContext()).newPage();
    await other.goto(world.url);
    await signIn(other, password);
    await openAccount(tab1);
    await tab1.getByLabel('Current password').fill('not it');
    await tab1.getByLabel('New password').fill(newPassword);
    await tab1.getByRole('button', { name: 'Change password' }).click();
    await tab1.getByText('The current password is wrong').waitFor();
    await tab1.getByLabel('Current password').fill(password);
    await tab1.getByRole('button', { name: 'Change password' }).click();
    await tab1.getByText('Password changed. Your other sign-ins have ended.').waitFor();
    await signInFormShown(other, 'Your sign-in has ended: sign in again.');
    // This browser stays signed in, both tabs.
    for (const tab of [tab1, tab2]) {
      assert(await tab.getByRole('button', { name: 'Sign out', exact: true }).isVisible(), 'signed out here');
    }
    const me = await tab2.evaluate(async () => (await fetch('/api/me')).status);
    assert(me === 200, `this sign-in after the change: ${me}`);
    // The old password no longer signs in; the new one does.
    await other.bringToFront();
    await other.getByLabel('User').fill('alice');
    await other.getByLabel('Password', { exact: true }).fill(password);
    await other.getByRole('button', { name: 'Sign in' }).click();
    await other.getByText('Wrong user or password').waitFor();
    await signIn(other, newPassword);
  }],
  ['"Sign out everywhere" ends every sign-in of the user', async () => {
    await tab1.bringToFront();
    await tab1.getByText('Account', { exact: true }).click(); // closes the panel
    await openAccount(tab1);
    await tab1.getByRole('button', { name: 'Sign out everywhere' }).click();
    await signInFormShown(tab1, 'Signed out everywhere.');
    await signInFormShown(tab2);
    await signInFormShown(other, 'Your sign-in has ended: sign in again.');
    const me = await waitFor('the other browser to be signed out', async () => {
      const status = await other.evaluate(async () => (await fetch('/api/me')).status);
      return status === 401 && status;
    });
    assert(me === 401, 'signed in still');
  }],
]);
