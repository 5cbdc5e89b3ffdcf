// OSC 52 from a program (tmux passes on its own copies, and a program's where the user's tmux
// allows it): the text reaches the browser's clipboard. Write only: a request to read the
// clipboard is never answered. The browser lets a page write only while the person is using
// it, so a copy that comes while they are not (or the first one, when writing is refused) is
// offered in a bar: "Allow" copies it and lets later copies through without asking again.
// Written by hand: @xterm/addon-clipboard answers read requests, which this page never does.

const maxBytes = 1 << 20; // more than this is no copy a person meant to make
const decoder = new TextDecoder();

// The text of an OSC 52 payload ("Pc;Pd", Pd base64), or null for a read request, a bad
// payload or one too large.
export function osc52Text(data) {
  const semi = data.indexOf(';');
  if (semi < 0) return null;
  const payload = data.slice(semi + 1);
  if (payload === '?' || payload.length > Math.ceil(maxBytes / 3) * 4) return null;
  let binary;
  try {
    binary = atob(payload);
  } catch {
    return null;
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return decoder.decode(bytes);
}

export class ClipboardBridge {
  // container: where the bar goes; label: the terminal's name, for the bar's text.
  constructor(term, container, label) {
    this.allowed = false;
    this.pending = null;
    this.bar = document.createElement('div');
    this.bar.className = 'clipboard-bar';
    this.bar.setAttribute('role', 'alert');
    this.bar.hidden = true;
    this.text = document.createElement('span');
    const allow = document.createElement('button');
    allow.type = 'button';
    allow.textContent = 'Allow';
    allow.setAttribute('aria-label', `Allow ${label} to copy to the clipboard`);
    allow.addEventListener('click', () => {
      this.allowed = true;
      this.write(this.pending);
      this.hide(term);
    });
    const deny = document.createElement('button');
    deny.type = 'button';
    deny.textContent = 'Not now';
    deny.setAttribute('aria-label', 'Do not copy');
    deny.addEventListener('click', () => this.hide(term));
    this.bar.append(this.text, allow, deny);
    container.append(this.bar);
    this.label = label;
    term.parser.registerOscHandler(52, (data) => {
      const text = osc52Text(data);
      if (text !== null) this.copy(text);
      return true;
    });
  }

  hide(term) {
    this.pending = null;
    this.bar.hidden = true;
    term.focus();
  }

  write(text) {
    if (text === null || !navigator.clipboard?.writeText) return Promise.reject(new Error('no clipboard'));
    return navigator.clipboard.writeText(text);
  }

  copy(text) {
    const gesture = navigator.userActivation?.isActive ?? false;
    if (this.allowed || gesture) {
      this.write(text).catch(() => this.ask(text));
    } else {
      this.ask(text);
    }
  }

  ask(text) {
    this.pending = text;
    this.text.textContent = `${this.label} wants to copy ${text.length} characters to the clipboard.`;
    this.bar.hidden = false;
  }
}
