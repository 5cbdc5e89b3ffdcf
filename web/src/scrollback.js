// The page's own history of a terminal, and search in it.
//
// The bridge's tmux client draws in xterm.js's normal buffer (docs/web.md, "History in the
// page"), so the replay's history and every line tmux scrolls off the top are xterm.js's
// scrollback: the wheel, the scroll bar, a touch swipe and Shift+PageUp/PageDown move through it
// (xterm.js does these itself), and typing brings the live screen back (scrollOnUserInput).
// Programs that ask for the mouse get the wheel as mouse events instead, as xterm.js does.
// Search (Ctrl+Shift+F) is @xterm/addon-search over the same scrollback.
//
// What tmux draws live may skip lines: it drops output to a client that falls behind and redraws
// its screen instead, so lines scrolled off meanwhile never reach the page. The screen stays
// right, the history may not, so the page takes a fresh replay (the session opened again: tmux's
// own history, exactly) when the person leaves the live screen to look back, or opens search,
// after output has arrived since the last replay; the view then goes back to where they were.

import { SearchAddon } from '/vendor/addon-search.mjs';

export const scrollbackLines = 50000;

// Wheel events that xterm.js would turn into arrow keys (an alternate screen without mouse
// reporting: a tmux client without the bridge's terminal description) are dropped, so that the
// wheel never recalls commands at a prompt.
export function guardWheel(term) {
  term.attachCustomWheelEventHandler(
    () => !(term.buffer.active.type === 'alternate' && term.modes.mouseTrackingMode === 'none'),
  );
}

// Quiet after a reset: the replay is over. A look back meanwhile waits for it (see refresh), so
// that a new replay never starts while the last one is still arriving.
const settleMs = 300;
const minGapMs = 3000; // at most one replay asked for in this time

export class HistorySync {
  // requestReplay(): asks the relay for the session again, which resets every page showing it.
  constructor(term, requestReplay) {
    this.term = term;
    this.requestReplay = requestReplay;
    this.settled = false;
    this.wanted = false;
    this.base = 0; // the history's length when the replay was over
    this.full = false; // output came while the history was full (its length then stays)
    this.back = null; // lines above the live screen to go back to after the replay
    this.lastRequest = -Infinity;
    this.timer = 0;
    this.atBottom = true;
    term.onScroll(() => this.scrolled());
  }

  // The relay's reset: a replay follows.
  reset() {
    this.settled = false;
    this.wait();
  }

  output() {
    if (this.settled) {
      this.full = this.full || this.term.buffer.active.baseY >= scrollbackLines;
    } else {
      this.wait();
    }
  }

  wait() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.settle(), settleMs);
  }

  settle() {
    clearTimeout(this.timer);
    if (this.settled) return;
    this.settled = true;
    // The history's length first: going back below must not count as lines gone into it.
    this.base = this.term.buffer.active.baseY;
    this.full = false;
    const asked = this.back !== null;
    if (asked) {
      const back = this.back;
      this.back = null;
      this.term.scrollToLine(Math.max(0, this.base - back));
    } else if (this.wanted && this.linesBack() > 0) {
      // Looked back while another replay was under way: what came live meanwhile may have
      // skipped lines too.
      this.base = -1;
      this.refresh();
    }
    this.wanted = false;
  }

  // The person typed: the live screen is where they are now, whatever a replay under way brings.
  typed() {
    this.back = null;
  }

  linesBack() {
    const buffer = this.term.buffer.active;
    return buffer.baseY - buffer.viewportY;
  }

  scrolled() {
    const back = this.linesBack();
    const left = this.atBottom && back > 0;
    this.atBottom = back <= 0;
    if (left) this.refresh();
  }

  // A fresh replay if lines went into the history since the last one (and none was asked for
  // just now).
  refresh() {
    if (!this.settled) {
      this.wanted = true; // once the replay under way is over
      return;
    }
    const grown = this.term.buffer.active.baseY !== this.base || this.full;
    if (!grown || performance.now() - this.lastRequest < minGapMs) return;
    this.lastRequest = performance.now();
    this.back = this.linesBack();
    this.requestReplay();
  }

  dispose() {
    clearTimeout(this.timer);
  }
}

// The search bar of one terminal: a text field with previous and next, shown by Ctrl+Shift+F
// and closed by Escape.
export class SearchBar {
  constructor(term, container, label, onOpen) {
    this.term = term;
    this.onOpen = onOpen;
    this.addon = new SearchAddon();
    term.loadAddon(this.addon);

    this.bar = document.createElement('form');
    this.bar.className = 'search-bar';
    this.bar.setAttribute('role', 'search');
    this.bar.hidden = true;
    this.input = document.createElement('input');
    this.input.type = 'search';
    this.input.setAttribute('aria-label', `Search the history of ${label}`);
    this.input.placeholder = 'Search the history';
    this.input.spellcheck = false;
    this.status = document.createElement('span');
    this.status.className = 'search-status';
    this.status.setAttribute('role', 'status');
    const button = (text, name, fn) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.setAttribute('aria-label', name);
      b.addEventListener('click', fn);
      return b;
    };
    this.bar.append(
      this.input,
      this.status,
      button('↑', 'Previous match', () => this.find(false)),
      button('↓', 'Next match', () => this.find(true)),
      button('×', 'Close search', () => this.close()),
    );
    this.bar.addEventListener('submit', (e) => {
      e.preventDefault();
      this.find(false);
    });
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        this.close();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        this.find(e.shiftKey);
      }
    });
    this.input.addEventListener('input', () => this.find(false, { incremental: true }));
    container.append(this.bar);
  }

  open() {
    this.onOpen?.();
    this.bar.hidden = false;
    const selection = this.term.getSelection();
    if (selection && !selection.includes('\n')) this.input.value = selection;
    this.input.focus();
    this.input.select();
  }

  close() {
    this.bar.hidden = true;
    this.addon.clearDecorations();
    this.term.clearSelection();
    this.status.textContent = '';
    this.term.focus();
  }

  // Enter searches upwards (what one looks for is usually above the screen), Shift+Enter down.
  find(next, { incremental = false } = {}) {
    const text = this.input.value;
    if (!text) {
      this.status.textContent = '';
      this.term.clearSelection();
      return false;
    }
    const found = next
      ? this.addon.findNext(text, { incremental })
      : this.addon.findPrevious(text, { incremental });
    this.status.textContent = found ? '' : 'Not found';
    return found;
  }
}
