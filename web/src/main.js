// The web terminal: sign-in, the machine list, tabs of terminals, and the relay connection that
// feeds them (docs/web.md). The open session is named in the address and the title, so that a
// reload or a bookmark opens it again.

import { installConstructedStyles } from './styles.js';
import { Connection } from './connection.js';
import { MachineList } from './machines.js';
import { Terminals } from './terminals.js';
import { ExtraKeys } from './extra_keys.js';
import { Layout } from './layout.js';
import { setupFullScreen } from './fullscreen.js';
import { settingsPanel } from './settings.js';

installConstructedStyles();

const $ = (id) => document.getElementById(id);
const ui = {
  signIn: $('sign-in'),
  signInForm: $('sign-in-form'),
  user: $('user'),
  password: $('password'),
  codeField: $('code-field'),
  code: $('code'),
  signInError: $('sign-in-error'),
  app: $('app'),
  who: $('who'),
  signOut: $('sign-out'),
  account: $('account'),
  accountPanel: $('account-panel'),
  accountTemplate: $('account-template'),
  connection: $('connection'),
  notice: $('notice'),
};
let noticeKey = ''; // the state the notice shown describes, if any, to clear it when that ends

// Sessions to open once the machine list names their machines: from the address at load, and
// the other tabs this browser tab had open before a reload.
const tabsKey = 'vellicor.tabs';
let wanted = [];
let machinesById = new Map();
let pendingCreate = null; // { machine, name } until the session shows up in the list

// The other tabs of this browser: each tells the rest when it signs out or in, so that they
// follow at once instead of at their next request.
const tabsChannel = 'BroadcastChannel' in window ? new BroadcastChannel('vellicor-sign-in') : null;

function tellOtherTabs(type) {
  tabsChannel?.postMessage({ type });
}

const connection = new Connection({
  onMessage,
  onOutput: (number, bytes) => terminals.writeNumbered(number, bytes),
  onState,
});
const settings = settingsPanel($('view-panel'), (chosen) => terminals.applySettings(chosen));
const terminals = new Terminals({
  tabs: $('tabs'),
  panels: $('panels'),
  empty: $('empty'),
  connection,
  onActive: showActive,
  onNotice: notice,
  settings,
});
setupFullScreen({
  button: $('full-screen'),
  target: $('workspace'),
  hasTerminals: () => terminals.views.length > 0,
  onChange: () => terminals.scheduleFit(),
});
const layout = new Layout({ app: ui.app, toggle: $('machines-toggle'), list: $('machines') });
const extraKeys = new ExtraKeys($('extra-keys'), {
  send: (text) => terminals.active?.input(new TextEncoder().encode(text)),
  applicationCursor: () => Boolean(terminals.active?.term.modes.applicationCursorKeysMode),
  focus: () => terminals.active?.term.focus(),
});
terminals.filter = (text) => extraKeys.modify(text);
const machineList = new MachineList({
  list: $('machine-list'),
  empty: $('no-machines'),
  onOpen: (m, session) => terminals.open(m.id, m.name, session),
  onCreate: (m, name, command) => {
    pendingCreate = { machine: m.id, name };
    const request = { type: 'session_create', machine: m.id, name };
    if (command) request.command = command;
    if (!connection.send(request)) machineList.formError(m.id, 'Not connected to the relay: try again in a moment');
  },
  onCloseSession: (m, name) => {
    if (!connection.send({ type: 'session_close', machine: m.id, name })) {
      notice('Not connected to the relay: try again in a moment');
    }
  },
});

function notice(text, key = '') {
  ui.notice.textContent = text;
  noticeKey = key;
}

// The notice goes when the state it describes has ended.
function clearNotice(ended) {
  if (noticeKey !== '' && ended(noticeKey)) notice('');
}

function showActive(view) {
  const params = new URLSearchParams();
  if (view) {
    params.set('machine', view.machineName);
    params.set('session', view.session);
    document.title = `${view.session} on ${view.machineName} · vellicor`;
  } else {
    document.title = 'vellicor';
  }
  const query = params.toString();
  history.replaceState(null, '', query ? `/?${query}` : '/');
  machineList.setCurrent(view ? { machine: view.machine, session: view.session } : null);
  $('extra-keys').hidden = !view;
  layout.shown(view);
  rememberTabs();
}

function rememberTabs() {
  const tabs = terminals.views.map((v) => ({ machine: v.machineName, session: v.session }));
  sessionStorage.setItem(tabsKey, JSON.stringify(tabs));
}

function restoreWanted() {
  const params = new URLSearchParams(location.search);
  const list = [];
  try {
    const saved = JSON.parse(sessionStorage.getItem(tabsKey) ?? '[]');
    if (Array.isArray(saved)) {
      for (const t of saved) {
        if (typeof t?.machine === 'string' && typeof t?.session === 'string') list.push(t);
      }
    }
  } catch {
    // A damaged entry: start with no tabs.
  }
  const machine = params.get('machine');
  const session = params.get('session');
  if (machine && session) {
    const at = list.findIndex((t) => t.machine === machine && t.session === session);
    if (at >= 0) list.splice(at, 1);
    list.push({ machine, session, active: true });
  }
  return list;
}

// Opens what the address or the previous tabs asked for, once their machines are known. A
// session that is gone is left out, with a word why.
function openWanted() {
  if (wanted.length === 0) return;
  const byName = new Map([...machinesById.values()].map((m) => [m.name, m]));
  for (const t of wanted) {
    const m = byName.get(t.machine);
    if (!m) {
      notice(`No machine called ${t.machine}`);
      continue;
    }
    if (m.online && !m.sessions.includes(t.session)) {
      notice(`No session ${t.session} on ${t.machine}`);
      continue;
    }
    terminals.open(m.id, m.name, t.session, { activate: Boolean(t.active) });
  }
  wanted = [];
  rememberTabs();
}

function onMessage(m) {
  switch (m.type) {
    case 'hello':
      terminals.forgetNumbers();
      terminals.reopenAll();
      break;
    case 'machines': {
      const list = Array.isArray(m.machines) ? m.machines.filter(validMachine) : [];
      machinesById = new Map(list.map((x) => [x.id, x]));
      machineList.setAway(false, { render: false });
      machineList.update(list);
      terminals.machines(machinesById);
      clearNotice((key) => key === 'relay' ||
        (key.startsWith('offline:') && machinesById.get(key.slice(8))?.online === true));
      if (pendingCreate) {
        const made = machinesById.get(pendingCreate.machine);
        if (made?.sessions.includes(pendingCreate.name)) {
          machineList.created(made.id);
          terminals.open(made.id, made.name, pendingCreate.name);
          pendingCreate = null;
        }
      }
      openWanted();
      break;
    }
    case 'reset':
      terminals.reset(m.machine, m.session, m.terminal);
      break;
    case 'size':
      if (Number.isInteger(m.cols) && Number.isInteger(m.rows) && typeof m.yours === 'boolean') {
        terminals.size(m.machine, m.session, m.cols, m.rows, m.yours);
      }
      break;
    case 'output':
      if (typeof m.data === 'string') terminals.write(m.machine, m.session, m.data);
      break;
    case 'ended': {
      const view = terminals.find(m.machine, m.session);
      if (view) {
        notice(`${view.session} on ${view.machineName} ended${m.reason ? `: ${m.reason}` : ''}`);
        terminals.close(view, { tell: false });
      }
      break;
    }
    case 'error':
      onError(m);
      break;
    default:
      break;
  }
}

function onError(m) {
  const text = typeof m.message === 'string' ? m.message : 'refused';
  if (m.request === 'session_create' && machineList.formError(m.machine, text)) {
    pendingCreate = null;
    return;
  }
  if (m.request === 'open') {
    const view = terminals.find(m.machine, m.session);
    if (view) {
      notice(`${view.session} on ${view.machineName}: ${text}`);
      terminals.close(view, { tell: false });
      return;
    }
  }
  if (m.request === 'input') {
    const view = terminals.find(m.machine, m.session);
    if (view) {
      notice(`${view.session} on ${view.machineName}: ${text}: what you typed was not sent`,
        text.includes('offline') ? `offline:${view.machine}` : '');
      return;
    }
  }
  notice(text);
}

function validMachine(x) {
  return (
    x && typeof x.id === 'string' && typeof x.name === 'string' && typeof x.online === 'boolean' &&
    Array.isArray(x.sessions) && x.sessions.every((s) => typeof s === 'string')
  );
}

function onState(state) {
  if (state === 'open') {
    ui.connection.hidden = true;
  } else if (state === 'reconnecting') {
    terminals.disconnected();
    machineList.setAway(true);
    ui.connection.textContent = 'Reconnecting…';
    ui.connection.hidden = false;
  } else if (state === 'signed-out') {
    signedOut('Your sign-in has ended: sign in again.', { keepTabs: true });
  }
}

function showApp(name) {
  ui.who.textContent = name;
  if (!terminals.active) document.title = 'vellicor';
  ui.signIn.hidden = true;
  ui.app.hidden = false;
  wanted = restoreWanted();
  connection.start();
}

// Back to the sign-in form. When the sign-in ended by itself (it expired, or the relay
// restarted), the open tabs are kept in the address and sessionStorage, to come back after the
// next sign-in.
function signedOut(message = '', { keepTabs = false } = {}) {
  const tabs = terminals.views.map((v) => ({ machine: v.machineName, session: v.session }));
  const active = terminals.active;
  connection.stop();
  terminals.closeAll();
  if (keepTabs && active) {
    sessionStorage.setItem(tabsKey, JSON.stringify(tabs));
    const params = new URLSearchParams({ machine: active.machineName, session: active.session });
    history.replaceState(null, '', `/?${params}`);
  }
  machineList.clear();
  machinesById = new Map();
  ui.connection.hidden = true;
  ui.app.hidden = true;
  ui.signIn.hidden = false;
  ui.signInError.textContent = message;
  ui.password.value = '';
  ui.code.value = '';
  ui.codeField.hidden = true;
  ui.account.open = false;
  ui.accountPanel.replaceChildren();
  document.title = 'Sign in · vellicor';
  ui.user.focus();
}

ui.signInForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  ui.signInError.textContent = '';
  // A user with a second factor sends the code with the password, once the relay asked for it.
  const request = { user: ui.user.value, password: ui.password.value };
  if (!ui.codeField.hidden) request.code = ui.code.value;
  const body = JSON.stringify(request);
  let reply;
  try {
    reply = await fetch('/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      cache: 'no-store',
    });
  } catch {
    ui.signInError.textContent = 'The relay cannot be reached';
    return;
  }
  const answer = await reply.json().catch(() => ({}));
  ui.code.value = '';
  const needsCode = reply.status === 401 && answer.totp === true;
  if (needsCode || (reply.status === 400 && !ui.codeField.hidden)) {
    // The password was right: it stays in the form for the try with the code.
    ui.codeField.hidden = false;
    ui.signInError.textContent = answer.error ?? 'Enter the code';
    ui.code.focus();
    return;
  }
  ui.password.value = '';
  ui.codeField.hidden = true;
  if (reply.ok && typeof answer.user === 'string') {
    showApp(answer.user);
    tellOtherTabs('signed-in');
    return;
  }
  ui.signInError.textContent =
    reply.status === 401 ? 'Wrong user or password' : answer.error ?? `Sign-in failed (${reply.status})`;
  ui.password.focus();
});

ui.signOut.addEventListener('click', async () => {
  sessionStorage.removeItem(tabsKey);
  tellOtherTabs('signed-out');
  try {
    await fetch('/logout', { method: 'POST', cache: 'no-store' });
  } catch {
    // Signed out here either way; the relay ends the sign-in after a day without use.
  }
  history.replaceState(null, '', '/');
  signedOut();
});

// The account panel: a password change and signing out everywhere. Its controls are made when
// it opens and dropped when it closes, so that no password field lingers in the page.
ui.account.addEventListener('toggle', () => {
  if (!ui.account.open) {
    ui.accountPanel.replaceChildren();
    return;
  }
  ui.accountPanel.replaceChildren(ui.accountTemplate.content.cloneNode(true));
  const form = ui.accountPanel.querySelector('form');
  const status = form.querySelector('.status');
  const current = form.querySelector('#current-password');
  const fresh = form.querySelector('#new-password');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    changePassword(form, current, fresh, status);
  });
  ui.accountPanel.querySelector('.sign-out-everywhere').addEventListener('click', () => signOutEverywhere(status));
  current.focus();
});

async function changePassword(form, current, fresh, status) {
  if (fresh.value === '') {
    status.textContent = 'The new password cannot be empty';
    fresh.focus();
    return;
  }
  status.textContent = '';
  const body = JSON.stringify({ current: current.value, new: fresh.value });
  let reply;
  try {
    reply = await fetch('/password', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      cache: 'no-store',
    });
  } catch {
    status.textContent = 'The relay cannot be reached';
    return;
  }
  if (reply.status === 204) {
    form.reset();
    status.textContent = 'Password changed. Your other sign-ins have ended.';
    return;
  }
  if (reply.status === 401) {
    signedOut('Your sign-in has ended: sign in again.', { keepTabs: true });
    return;
  }
  const answer = await reply.json().catch(() => ({}));
  status.textContent = answer.error ?? `The password was not changed (${reply.status})`;
  current.select();
}

async function signOutEverywhere(status) {
  let reply;
  try {
    reply = await fetch('/logout-everywhere', { method: 'POST', cache: 'no-store' });
  } catch {
    status.textContent = 'The relay cannot be reached';
    return;
  }
  if (!reply.ok && reply.status !== 401) {
    const answer = await reply.json().catch(() => ({}));
    status.textContent = answer.error ?? `Signing out failed (${reply.status})`;
    return;
  }
  sessionStorage.removeItem(tabsKey);
  history.replaceState(null, '', '/');
  tellOtherTabs('signed-out');
  signedOut('Signed out everywhere.');
}

tabsChannel?.addEventListener('message', (event) => {
  const type = event.data?.type;
  if (type === 'signed-out' && !ui.app.hidden) {
    signedOut('You signed out in another tab.');
  } else if (type === 'signed-in' && !ui.signIn.hidden) {
    start();
  }
});

async function start() {
  try {
    const me = await fetch('/api/me', { cache: 'no-store' });
    if (me.ok) {
      const answer = await me.json();
      if (typeof answer.user === 'string') return showApp(answer.user);
    }
  } catch {
    // Not reachable: the sign-in form says so when it is used.
  }
  signedOut();
}

start();
