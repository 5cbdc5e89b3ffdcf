// The quiet note on a terminal whose size another viewer sets: the session's size, and a button
// that makes this page's size count instead (a take_size, docs/page-protocol.md).

export class SizeNote {
  // onTake() when the button is used.
  constructor(panel, onTake) {
    this.element = document.createElement('div');
    this.element.className = 'size-note';
    this.element.setAttribute('role', 'status');
    this.text = document.createElement('span');
    this.button = document.createElement('button');
    this.button.type = 'button';
    this.button.textContent = 'Use this window’s size';
    this.button.title = 'Make the session take the size of this window';
    this.button.addEventListener('click', () => onTake());
    this.element.append(this.text, this.button);
    this.element.hidden = true;
    panel.append(this.element);
  }

  show(cols, rows) {
    this.text.textContent = `Another viewer sets the size (${cols}×${rows})`;
    this.element.hidden = false;
  }

  hide() {
    this.element.hidden = true;
  }
}
