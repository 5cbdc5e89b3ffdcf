// The narrow-screen layout (app.css's media query): the machine list folds away once a session is
// shown, and a button in the header shows it again.

const narrow = window.matchMedia('(max-width: 700px)');

export class Layout {
  constructor({ app, toggle, list }) {
    this.app = app;
    this.toggle = toggle;
    this.list = list;
    toggle.addEventListener('click', () => this.fold(!this.app.classList.contains('list-folded')));
    this.last = null;
    this.fold(false);
  }

  fold(folded) {
    this.app.classList.toggle('list-folded', folded);
    this.toggle.setAttribute('aria-expanded', String(!folded));
    this.toggle.textContent = folded ? 'Show machines' : 'Hide machines';
  }

  // A session is shown (or none): on a narrow screen the terminal gets the room.
  shown(view) {
    if (view === this.last) return;
    this.last = view;
    if (narrow.matches) this.fold(Boolean(view));
  }
}
