// The page's own history of a terminal, and search in it.
//
// The bridge's tmux client draws in xterm.js's normal buffer (docs/web.md, "History in the
// page"), so the replay's history and every line tmux scrolls off the top are xterm.js's
// scrollback: the wheel, the scroll bar, a touch swipe and Shift+PageUp/PageDown move through it
// (xterm.js does these itself), and typing brings the live screen back (scrollOnUserInput).
// Programs that ask for the mouse get the wheel as mouse events instead, as xterm.js does.
// Search (Ctrl+Shift+F) is @xterm/addon-search over the same scrollback.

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

// The search bar of one terminal: a text field with previous and next, shown by Ctrl+Shift+F
// and closed by Escape.
export class SearchBar {
  constructor(term, container, label) {
    this.term = term;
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
      this.find(true);
    });
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        this.close();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        this.find(!e.shiftKey);
      }
    });
    this.input.addEventListener('input', () => this.find(false, { incremental: true }));
    container.append(this.bar);
  }

  open() {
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

  // Searching upwards first: what one looks for is usually above the screen.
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
