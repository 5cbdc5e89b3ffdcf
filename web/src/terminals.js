// The open terminals, one tab each: an xterm.js terminal per session, sized to the space it has
// (the fit addon, on every change of the window or the layout), its keystrokes, pastes and
// sizes sent to the relay, and the relay's output written to it. While another viewer's size
// counts (the relay's "size" message), the terminal takes the session's size instead, so that
// what tmux draws fits it, and says so (size_note.js).

import { Terminal } from '/vendor/xterm.mjs';
import { FitAddon } from '/vendor/addon-fit.mjs';
import { Unicode11Addon } from '/vendor/addon-unicode11.mjs';
import { WebLinksAddon } from '/vendor/addon-web-links.mjs';
import { ClipboardBridge } from './clipboard.js';
import { base64ToBytes, bytesToBase64 } from './connection.js';
import { SizeNote } from './size_note.js';
import { touchScroll } from './touch_scroll.js';
import { HistorySync, SearchBar, guardWheel, scrollbackLines } from './scrollback.js';
import { loadSettings, themes } from './settings.js';

// Input is sent in pieces that keep each message well under the relay's 64 KiB.
const inputPiece = 32 * 1024;
const encoder = new TextEncoder();

const bellMark = 1500; // ms the tab is marked after a bell

// A link opens in a new tab that knows nothing of this page (no opener, no referrer).
function openLink(event, uri) {
  event.preventDefault?.();
  window.open(uri, '_blank', 'noopener,noreferrer');
}

let nextId = 1;

class View {
  constructor(owner, machine, machineName, session) {
    this.owner = owner;
    this.machine = machine;
    this.machineName = machineName;
    this.session = session;
    this.id = nextId++;

    this.tabItem = document.createElement('div');
    this.tabItem.className = 'tab-item';
    this.tab = document.createElement('button');
    this.tab.type = 'button';
    this.tab.setAttribute('role', 'tab');
    this.tab.id = `tab-${this.id}`;
    this.tab.setAttribute('aria-controls', `panel-${this.id}`);
    this.tab.addEventListener('click', () => owner.activate(this));
    this.closer = document.createElement('button');
    this.closer.type = 'button';
    this.closer.className = 'tab-close';
    this.closer.textContent = '×';
    this.closer.addEventListener('click', () => owner.close(this));
    this.tabItem.append(this.tab, this.closer);

    this.panel = document.createElement('div');
    this.panel.className = 'panel inactive';
    this.panel.id = `panel-${this.id}`;
    this.panel.setAttribute('role', 'tabpanel');
    this.panel.setAttribute('aria-labelledby', this.tab.id);
    this.panel.dataset.machine = machineName;
    this.panel.dataset.session = session;
    this.screen = document.createElement('div');
    this.screen.className = 'screen';
    this.overlay = document.createElement('div');
    this.overlay.className = 'overlay';
    this.overlay.setAttribute('role', 'status');
    this.overlay.hidden = true;
    this.panel.append(this.screen, this.overlay);
    this.note = new SizeNote(this.panel, () => owner.takeSize(this));
    this.follow = true; // this page's size counts: the terminal fits its space
    this.offline = false;
    this.label();

    const settings = owner.settings ?? loadSettings();
    this.term = new Terminal({
      cursorBlink: true,
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
      fontSize: settings.fontSize,
      scrollback: scrollbackLines,
      theme: themes[settings.theme],
      allowProposedApi: true, // the Unicode 11 widths
    });
    this.fitter = new FitAddon();
    this.term.loadAddon(this.fitter);
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    this.term.loadAddon(new WebLinksAddon(openLink));
    guardWheel(this.term);
    this.history = new HistorySync(this.term, () => this.opened && this.sendOpen());
    this.search = new SearchBar(this.term, this.panel, `${session} on ${machineName}`, () =>
      this.history.refresh(),
    );
    this.clipboard = new ClipboardBridge(this.term, this.panel, `${session} on ${machineName}`);
    this.programTitle = '';
    this.term.onTitleChange((title) => this.setTitle(title));
    this.term.onBell(() => this.bell());
    this.term.attachCustomKeyEventHandler((e) => this.key(e));
    this.term.onData((text) => this.input(encoder.encode(owner.filter(text))));
    this.term.onBinary((text) => {
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
      this.input(bytes);
    });
    // Sizes go to the relay once it has the terminal open; the open itself carries the first.
    this.opened = false;
    this.term.onResize(({ cols, rows }) => {
      if (this.follow) this.sendSize(cols, rows);
    });
  }

  // This page's own size goes to the relay whenever it changes, whether it counts or not.
  sendSize(cols, rows) {
    if (!this.opened || (cols === this.sentCols && rows === this.sentRows)) return;
    this.sentCols = cols;
    this.sentRows = rows;
    this.owner.connection.send({ type: 'resize', machine: this.machine, session: this.session, cols, rows });
  }

  // The size this page's space has room for.
  ownSize() {
    if (this.follow) return { cols: this.term.cols, rows: this.term.rows };
    const own = this.fitter.proposeDimensions();
    return own && own.cols > 0 && own.rows > 0 ? own : { cols: this.term.cols, rows: this.term.rows };
  }

  // The relay's word on the session's size, and whether it is this page's.
  size(cols, rows, yours) {
    this.follow = yours;
    this.panel.classList.toggle('sized-elsewhere', !yours);
    if (yours) {
      this.note.hide();
    } else {
      this.note.show(cols, rows);
      if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows);
    }
    this.fit();
  }

  label() {
    const name = `${this.session} on ${this.machineName}`;
    this.tab.textContent = name;
    if (this.programTitle) {
      const title = document.createElement('span');
      title.className = 'tab-title';
      title.textContent = ` · ${this.programTitle}`;
      this.tab.append(title);
    }
    this.tab.title = this.programTitle ? `${name}: ${this.programTitle}` : name;
    this.closer.setAttribute('aria-label', `Close tab ${name}`);
    this.closer.title = `Close this tab (the session goes on)`;
    this.panel.dataset.machine = this.machineName;
  }

  // A program's title (OSC 0 or 2, passed on by tmux) names the tab beside the session; an empty
  // one takes it away. Control characters go, and a long title is cut.
  setTitle(title) {
    // eslint-disable-next-line no-control-regex
    const clean = String(title).replace(/[\u0000-\u001f\u007f-\u009f]/g, '').slice(0, 80);
    if (clean === this.programTitle) return;
    this.programTitle = clean;
    this.label();
  }

  bell() {
    this.tabItem.classList.add('bell');
    clearTimeout(this.bellTimer);
    this.bellTimer = setTimeout(() => this.tabItem.classList.remove('bell'), bellMark);
  }

  applySettings(settings) {
    this.term.options.fontSize = settings.fontSize;
    this.term.options.theme = themes[settings.theme];
    this.fit();
  }

  // Shows the terminal in its panel, once the panel is in the page.
  attach() {
    this.term.open(this.screen);
    touchScroll(this.screen, this.term);
    this.fit();
  }

  fit() {
    if (this.screen.clientWidth <= 0 || this.screen.clientHeight <= 0) return;
    if (this.follow) {
      this.fitter.fit();
    } else {
      const own = this.ownSize();
      this.sendSize(own.cols, own.rows);
    }
  }

  // Asks the relay for the session: it answers with a reset, the screen, then live output.
  sendOpen() {
    const { cols, rows } = this.ownSize();
    this.opened = this.owner.connection.send({ type: 'open', machine: this.machine, session: this.session, cols, rows });
    this.sentCols = cols;
    this.sentRows = rows;
  }

  // Keystrokes that cannot reach the machine are not dropped in silence.
  input(bytes) {
    if (!this.owner.connection.open) {
      this.owner.onNotice('Not connected to the relay: what you typed was not sent', 'relay');
      return;
    }
    if (this.offline) {
      this.owner.onNotice(`${this.machineName} is offline: what you typed was not sent`, `offline:${this.machine}`);
      return;
    }
    this.history.typed();
    for (let at = 0; at < bytes.length; at += inputPiece) {
      const data = bytesToBase64(bytes.subarray(at, at + inputPiece));
      this.owner.connection.send({ type: 'input', machine: this.machine, session: this.session, data });
    }
  }

  // Copy with the selection: Ctrl+Shift+C, or Ctrl+C while there is one (without a selection,
  // Ctrl+C goes to the program as usual). Ctrl+Shift+V is left to the browser, which pastes.
  key(e) {
    // Shift+Home and Shift+End: the top and the end of the history (Shift+PageUp and PageDown
    // move by a screen, in xterm.js itself).
    if (e.type === 'keydown' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
      if (e.key === 'Home' || e.key === 'End') {
        if (e.key === 'Home') this.term.scrollToTop();
        else this.term.scrollToBottom();
        e.preventDefault();
        return false;
      }
    }
    if (e.type !== 'keydown' || !e.ctrlKey || e.altKey || e.metaKey) return true;
    const key = e.key.toLowerCase();
    if (key === 'f' && e.shiftKey) {
      e.preventDefault();
      this.search.open();
      return false;
    }
    if (key === 'c' && (e.shiftKey || this.term.hasSelection())) {
      if (this.term.hasSelection()) {
        const text = this.term.getSelection();
        if (navigator.clipboard && window.isSecureContext) {
          navigator.clipboard.writeText(text).catch(() => document.execCommand('copy'));
        } else {
          document.execCommand('copy');
        }
        if (!e.shiftKey) this.term.clearSelection();
      }
      e.preventDefault();
      return false;
    }
    if (key === 'v' && e.shiftKey) return false;
    return true;
  }

  setOffline(offline) {
    this.offline = offline;
    this.overlay.textContent = 'Machine offline';
    this.overlay.hidden = !offline;
  }

  // While the relay cannot be reached nothing is known of the machine.
  setAway() {
    this.overlay.textContent = 'Not connected to the relay';
    this.overlay.hidden = false;
  }

  dispose() {
    clearTimeout(this.bellTimer);
    this.history.dispose();
    this.term.dispose();
    this.tabItem.remove();
    this.panel.remove();
  }
}

export class Terminals {
  // onActive(view or null) whenever the tab shown changes; onNotice(text, key) for what the
  // person should know (key names the state it describes, to clear it when that ends).
  constructor({ tabs, panels, empty, connection, onActive, onNotice, settings }) {
    this.settings = settings;
    this.tabs = tabs;
    this.panels = panels;
    this.empty = empty;
    this.connection = connection;
    this.onActive = onActive;
    this.onNotice = onNotice;
    // What becomes of typed text before it is sent (the extra keys' sticky modifiers).
    this.filter = (text) => text;
    this.views = [];
    // The sessions by the numbers the relay gave them on this socket, for binary output.
    this.numbered = new Map();
    this.active = null;
    this.fitting = 0;
    new ResizeObserver(() => this.scheduleFit()).observe(panels);
    tabs.addEventListener('keydown', (e) => this.tabKey(e));
  }

  find(machine, session) {
    return this.views.find((v) => v.machine === machine && v.session === session) ?? null;
  }

  // Shows the session, opening a terminal on it unless one is open already.
  open(machine, machineName, session, { activate = true } = {}) {
    let view = this.find(machine, session);
    if (!view) {
      view = new View(this, machine, machineName, session);
      this.views.push(view);
      this.tabs.append(view.tabItem);
      this.panels.append(view.panel);
      view.attach();
      view.sendOpen();
    }
    if (activate || !this.active) {
      this.activate(view);
    } else {
      this.refreshTabs();
      this.onActive(this.active);
    }
    return view;
  }

  activate(view) {
    this.active = view;
    for (const v of this.views) v.panel.classList.toggle('inactive', v !== view);
    this.refreshTabs();
    if (view) {
      view.fit();
      view.term.focus();
    }
    this.onActive(view);
  }

  refreshTabs() {
    this.empty.hidden = this.views.length > 0;
    for (const v of this.views) {
      const selected = v === this.active;
      v.tab.setAttribute('aria-selected', String(selected));
      v.tab.tabIndex = selected ? 0 : -1;
    }
  }

  // Closes this page's terminal on the session; the session itself goes on.
  close(view, { tell = true } = {}) {
    const at = this.views.indexOf(view);
    if (at < 0) return;
    if (tell) this.connection.send({ type: 'close', machine: view.machine, session: view.session });
    this.views.splice(at, 1);
    view.dispose();
    if (this.active === view) {
      this.activate(this.views[Math.min(at, this.views.length - 1)] ?? null);
    } else {
      this.refreshTabs();
      this.onActive(this.active);
    }
  }

  applySettings(settings) {
    this.settings = settings;
    for (const v of this.views) v.applySettings(settings);
  }

  closeAll() {
    for (const v of [...this.views]) this.close(v, { tell: false });
  }

  // The connection dropped: the relay has forgotten this page's terminals.
  disconnected() {
    for (const v of this.views) {
      v.opened = false;
      v.setAway();
    }
  }

  size(machine, session, cols, rows, yours) {
    this.find(machine, session)?.size(cols, rows, yours);
  }

  // The button on a terminal sized by another viewer: this page's size counts from now on.
  takeSize(view) {
    const { cols, rows } = view.ownSize();
    if (!this.connection.send({ type: 'take_size', machine: view.machine, session: view.session, cols, rows })) {
      this.onNotice('Not connected to the relay: try again in a moment', 'relay');
    }
  }

  // After every (re)connection: the relay knows nothing of this page's terminals yet.
  reopenAll() {
    for (const v of this.views) {
      v.fit();
      v.sendOpen();
    }
  }

  // terminal: the number the relay's binary output for the session carries from now on.
  reset(machine, session, terminal) {
    if (Number.isInteger(terminal)) this.numbered.set(terminal, { machine, session });
    const view = this.find(machine, session);
    if (!view) return;
    view.term.reset();
    view.history.reset();
  }

  // A new socket numbers its terminals afresh.
  forgetNumbers() {
    this.numbered.clear();
  }

  write(machine, session, base64) {
    let bytes;
    try {
      bytes = base64ToBytes(base64);
    } catch {
      return; // Not base64: nothing the relay sends, and nothing to show.
    }
    this.#show(this.find(machine, session), bytes);
  }

  writeNumbered(number, bytes) {
    const key = this.numbered.get(number);
    if (key) this.#show(this.find(key.machine, key.session), bytes);
  }

  #show(view, bytes) {
    if (!view) return;
    view.term.write(bytes);
    view.history.output();
  }

  // The machine list changed: names, and whether each terminal's machine is online.
  machines(byId) {
    for (const v of this.views) {
      const m = byId.get(v.machine);
      if (!m) continue;
      if (m.name !== v.machineName) {
        v.machineName = m.name;
        v.label();
        if (v === this.active) this.onActive(v);
      }
      v.setOffline(!m.online);
    }
  }

  scheduleFit() {
    if (this.fitting) return;
    this.fitting = requestAnimationFrame(() => {
      this.fitting = 0;
      for (const v of this.views) v.fit();
    });
  }

  // Arrow keys, Home and End move between tabs, as in any tab list.
  tabKey(e) {
    const at = this.views.indexOf(this.active);
    if (at < 0) return;
    let to = -1;
    if (e.key === 'ArrowRight') to = (at + 1) % this.views.length;
    else if (e.key === 'ArrowLeft') to = (at - 1 + this.views.length) % this.views.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = this.views.length - 1;
    if (to < 0 || !e.target.matches('[role="tab"]')) return;
    e.preventDefault();
    this.activate(this.views[to]);
    this.views[to].tab.focus();
  }
}
