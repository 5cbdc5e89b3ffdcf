// The list of the user's machines: each with its state, hostname and bridge version, its
// sessions (open one, or close it after a confirmation), and a form for a new session. Updated in
// place from every "machines" message, so an open form keeps what was typed in it.

import { maxCommandBytes, newSessionNameError } from './names.js';

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

let nextForm = 1;

class MachineItem {
  constructor(list, machine) {
    this.list = list;
    this.id = machine.id;
    const n = nextForm++;

    this.name = el('h3');
    this.state = el('span', { class: 'state' });
    this.info = el('p', { class: 'machine-info' });
    this.sessions = el('ul', { class: 'sessions' });
    this.newButton = el('button', { type: 'button', class: 'new-session', 'aria-expanded': 'false', text: 'New session' });
    this.newButton.addEventListener('click', () => this.showForm(this.form.hidden));

    this.nameInput = el('input', { id: `session-name-${n}`, name: 'name', autocomplete: 'off', spellcheck: 'false' });
    this.commandInput = el('input', { id: `session-command-${n}`, name: 'command', autocomplete: 'off', spellcheck: 'false', placeholder: 'optional' });
    this.formError = el('p', { class: 'error', role: 'alert' });
    const cancel = el('button', { type: 'button', text: 'Cancel' });
    cancel.addEventListener('click', () => this.showForm(false));
    this.form = el(
      'form',
      { class: 'new-session-form', novalidate: '' },
      el('label', { for: this.nameInput.id, text: 'Session name' }),
      this.nameInput,
      el('label', { for: this.commandInput.id, text: 'Command' }),
      this.commandInput,
      el('div', { class: 'buttons' }, el('button', { type: 'submit', text: 'Create' }), cancel),
      this.formError,
    );
    this.form.hidden = true;
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.create();
    });
    this.nameInput.addEventListener('input', () => {
      this.formError.textContent = this.nameInput.value ? newSessionNameError(this.nameInput.value) : '';
    });
    this.form.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.showForm(false);
    });

    this.element = el(
      'li',
      { class: 'machine' },
      el('div', { class: 'machine-head' }, this.name, this.state),
      this.info,
      this.sessions,
      this.newButton,
      this.form,
    );
    this.sessionItems = new Map();
  }

  update(machine) {
    this.machine = machine;
    this.name.textContent = machine.name;
    // While the relay cannot be reached, no machine is known to be online.
    const away = this.list.away;
    const online = machine.online && !away;
    this.element.classList.toggle('online', online);
    this.state.textContent = away ? 'unknown' : online ? 'online' : 'offline';
    this.state.title = away ? 'Not connected to the relay' : '';
    const parts = [];
    if (machine.hostname) parts.push(machine.hostname);
    if (machine.version) parts.push(`bridge ${machine.version}`);
    if (!online && machine.last_seen) {
      parts.push(`last seen ${new Date(machine.last_seen * 1000).toLocaleString()}`);
    }
    this.info.textContent = parts.join(' · ');
    this.sessions.setAttribute('aria-label', `Sessions on ${machine.name}`);
    this.newButton.disabled = !online;
    this.form.setAttribute('aria-label', `New session on ${machine.name}`);

    const names = online ? machine.sessions : [];
    for (const [name, item] of this.sessionItems) {
      if (!names.includes(name)) {
        item.remove();
        this.sessionItems.delete(name);
      }
    }
    // In the relay's order, reusing the items that stay so that focus stays where it was.
    let before = this.sessions.firstChild;
    for (const name of names) {
      let item = this.sessionItems.get(name);
      if (!item) item = this.sessionItem(name);
      if (item !== before) this.sessions.insertBefore(item, before);
      else before = before.nextSibling;
    }
    this.markCurrent(this.list.current);
  }

  sessionItem(name) {
    const open = el('button', { type: 'button', class: 'open-session', text: name, title: `Open ${name}` });
    open.addEventListener('click', () => this.list.onOpen(this.machine, name));
    const close = el('button', { type: 'button', class: 'close-session danger', text: 'Close session' });
    close.addEventListener('click', () => {
      const sure = window.confirm(
        `Close session "${name}" on ${this.machine.name}? Every program running in it ends.`,
      );
      if (sure) this.list.onCloseSession(this.machine, name);
    });
    const item = el('li', {}, open, close);
    item.dataset.session = name;
    this.sessionItems.set(name, item);
    return item;
  }

  markCurrent(current) {
    for (const [name, item] of this.sessionItems) {
      const here = current && current.machine === this.id && current.session === name;
      item.firstChild.setAttribute('aria-current', here ? 'true' : 'false');
    }
  }

  showForm(show) {
    this.form.hidden = !show;
    this.newButton.setAttribute('aria-expanded', String(show));
    if (show) {
      this.formError.textContent = '';
      this.nameInput.focus();
    } else {
      this.newButton.focus();
    }
  }

  create() {
    const name = this.nameInput.value;
    const command = this.commandInput.value.trim();
    const problem =
      newSessionNameError(name) ||
      (new TextEncoder().encode(command).length > maxCommandBytes ? 'the command is too long' : '');
    this.formError.textContent = problem;
    if (problem) {
      this.nameInput.focus();
      return;
    }
    this.list.onCreate(this.machine, name, command);
  }

  // The relay made the session: the form is done.
  created() {
    this.nameInput.value = '';
    this.commandInput.value = '';
    this.formError.textContent = '';
    this.form.hidden = true;
    this.newButton.setAttribute('aria-expanded', 'false');
  }
}

export class MachineList {
  // onOpen(machine, session), onCreate(machine, name, command), onCloseSession(machine, name).
  constructor({ list, empty, onOpen, onCreate, onCloseSession }) {
    this.list = list;
    this.empty = empty;
    this.onOpen = onOpen;
    this.onCreate = onCreate;
    this.onCloseSession = onCloseSession;
    this.items = new Map();
    this.current = null;
    this.away = false;
  }

  // The relay's socket is away (true) or back: the machines are shown as not online meanwhile.
  setAway(away, { render = true } = {}) {
    this.away = away;
    if (!render) return;
    for (const item of this.items.values()) item.update(item.machine);
  }

  update(machines) {
    const ids = new Set(machines.map((m) => m.id));
    for (const [id, item] of this.items) {
      if (!ids.has(id)) {
        item.element.remove();
        this.items.delete(id);
      }
    }
    let before = this.list.firstChild;
    for (const m of machines) {
      let item = this.items.get(m.id);
      if (!item) {
        item = new MachineItem(this, m);
        this.items.set(m.id, item);
      }
      item.update(m);
      if (item.element !== before) this.list.insertBefore(item.element, before);
      else before = before.nextSibling;
    }
    this.empty.hidden = machines.length > 0;
  }

  formError(machineId, text) {
    const item = this.items.get(machineId);
    if (!item) return false;
    item.form.hidden = false;
    item.newButton.setAttribute('aria-expanded', 'true');
    item.formError.textContent = text;
    return true;
  }

  created(machineId) {
    this.items.get(machineId)?.created();
  }

  clear() {
    for (const item of this.items.values()) item.element.remove();
    this.items.clear();
  }

  // The session shown in the terminal area, marked in the list.
  setCurrent(current) {
    this.current = current;
    for (const item of this.items.values()) item.markCurrent(current);
  }
}
