// Full screen for the terminals: the button and F11 put the workspace (tabs and terminals) in
// element full screen and take the keyboard there (navigator.keyboard.lock, where the browser
// has it), so that keys the browser keeps for itself (Ctrl+W, Ctrl+T, Ctrl+N, Ctrl+Tab) reach
// the terminal. Keyboard Lock works only in element full screen; outside it, closing or leaving
// the page while terminals are open asks first.

export function setupFullScreen({ button, target, hasTerminals, onChange }) {
  const active = () => document.fullscreenElement === target;

  async function enter() {
    if (!target.requestFullscreen) return;
    try {
      await target.requestFullscreen({ navigationUI: 'hide' });
    } catch {
      return; // refused (no user gesture, or not allowed here)
    }
    try {
      await navigator.keyboard?.lock?.();
    } catch {
      // No lock: full screen all the same, with the browser's own keys.
    }
  }

  async function leave() {
    navigator.keyboard?.unlock?.();
    if (document.fullscreenElement) await document.exitFullscreen().catch(() => {});
  }

  const toggle = () => (active() ? leave() : enter());

  button.addEventListener('click', toggle);
  document.addEventListener('fullscreenchange', () => {
    if (!active()) navigator.keyboard?.unlock?.();
    button.setAttribute('aria-pressed', String(active()));
    button.textContent = active() ? 'Leave full screen' : 'Full screen';
    onChange?.(active());
  });
  // F11 anywhere in the page, the terminal included (capture: before xterm.js sees it).
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key !== 'F11' || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
      e.preventDefault();
      e.stopPropagation();
      toggle();
    },
    true,
  );
  window.addEventListener('beforeunload', (e) => {
    if (!hasTerminals() || active()) return;
    e.preventDefault();
    e.returnValue = '';
  });
  return { active, toggle };
}
