// The row of keys a phone's keyboard lacks: Esc, Tab, Ctrl, Alt, the arrows, and | ~ /. Ctrl and
// Alt are sticky: they change the next key, from this row or the keyboard, as a terminal sends it
// (Ctrl+C is 0x03, Alt+x is ESC x).

const keys = [
  { label: 'Esc', name: 'Escape', send: '\x1b' },
  { label: 'Tab', name: 'Tab', send: '\t' },
  { label: 'Ctrl', name: 'Control', modifier: 'ctrl' },
  { label: 'Alt', name: 'Alt', modifier: 'alt' },
  { label: '←', name: 'Left', arrow: 'D' },
  { label: '↑', name: 'Up', arrow: 'A' },
  { label: '↓', name: 'Down', arrow: 'B' },
  { label: '→', name: 'Right', arrow: 'C' },
  { label: '|', name: 'Bar', send: '|' },
  { label: '~', name: 'Tilde', send: '~' },
  { label: '/', name: 'Slash', send: '/' },
];

// What Ctrl makes of one character, as a terminal sends it; null when it changes nothing.
export function withCtrl(ch) {
  if (ch.length !== 1) return null;
  const c = ch.toLowerCase().charCodeAt(0);
  if (c >= 0x61 && c <= 0x7a) return String.fromCharCode(c - 0x60);
  const table = { '@': 0, ' ': 0, '2': 0, '[': 0x1b, '3': 0x1b, '\\': 0x1c, '4': 0x1c, ']': 0x1d,
    '5': 0x1d, '^': 0x1e, '6': 0x1e, '_': 0x1f, '7': 0x1f, '/': 0x1f, '?': 0x7f, '8': 0x7f };
  return ch in table ? String.fromCharCode(table[ch]) : null;
}

export class ExtraKeys {
  // send(text) types into the terminal shown; applicationCursor() says whether its program asked
  // for the arrows' application form (ESC O A); focus() gives the terminal the keyboard again.
  constructor(element, { send, applicationCursor, focus }) {
    this.element = element;
    this.send = send;
    this.applicationCursor = applicationCursor;
    this.focus = focus;
    this.ctrl = false;
    this.alt = false;
    this.buttons = {};
    element.setAttribute('role', 'toolbar');
    element.setAttribute('aria-label', 'Extra keys');
    for (const k of keys) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = k.label;
      b.setAttribute('aria-label', k.name);
      b.dataset.key = k.name;
      if (k.modifier) b.setAttribute('aria-pressed', 'false');
      // The terminal keeps the focus (and a phone its keyboard) while a key here is pressed.
      b.addEventListener('pointerdown', (e) => e.preventDefault());
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', () => this.press(k));
      this.buttons[k.modifier ?? k.name] = b;
      element.append(b);
    }
  }

  press(k) {
    if (k.modifier) {
      this[k.modifier] = !this[k.modifier];
      this.buttons[k.modifier].setAttribute('aria-pressed', String(this[k.modifier]));
    } else if (k.arrow) {
      // With a modifier the arrows take xterm's form ESC [ 1 ; m X (3 for Alt, 5 for Ctrl).
      const m = (this.alt ? 2 : 0) + (this.ctrl ? 4 : 0);
      this.release();
      if (m) this.send(`\x1b[1;${m + 1}${k.arrow}`);
      else this.send(this.applicationCursor() ? `\x1bO${k.arrow}` : `\x1b[${k.arrow}`);
    } else {
      this.send(this.modify(k.send));
    }
    this.focus();
  }

  // What the pending modifiers make of typed text; they apply to its first character only.
  modify(text) {
    if (!this.ctrl && !this.alt) return text;
    let out = text;
    if (this.ctrl && text.length > 0) {
      const c = withCtrl(text[0]);
      if (c !== null) out = c + text.slice(1);
    }
    if (this.alt) out = `\x1b${out}`;
    this.release();
    return out;
  }

  release() {
    this.ctrl = this.alt = false;
    this.buttons.ctrl.setAttribute('aria-pressed', 'false');
    this.buttons.alt.setAttribute('aria-pressed', 'false');
  }
}
