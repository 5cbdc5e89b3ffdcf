// Swipes on a terminal scroll it: through the page's history, or, where a program asked for the
// mouse, as the wheel events xterm.js sends on to it. Hand-written since xterm.js reads no touch
// moves of its own.

export function touchScroll(element, term) {
  let lastY = null;
  let rest = 0; // pixels moved that make less than a line yet
  element.addEventListener('touchstart', (e) => {
    lastY = e.touches.length === 1 ? e.touches[0].clientY : null;
  }, { passive: true });
  element.addEventListener('touchmove', (e) => {
    if (lastY === null || e.touches.length !== 1) return;
    const t = e.touches[0];
    const dy = lastY - t.clientY;
    if (Math.abs(dy) < 4) return;
    lastY = t.clientY;
    e.preventDefault();
    if (term.modes.mouseTrackingMode === 'none') {
      const cell = element.querySelector('.xterm-rows')?.firstElementChild?.getBoundingClientRect().height || 16;
      rest += dy;
      const lines = Math.trunc(rest / cell);
      rest -= lines * cell;
      if (lines !== 0) term.scrollLines(lines);
      return;
    }
    const target = element.querySelector('.xterm-screen') ?? element;
    target.dispatchEvent(new WheelEvent('wheel', {
      deltaY: dy, deltaMode: WheelEvent.DOM_DELTA_PIXEL, clientX: t.clientX, clientY: t.clientY,
      bubbles: true, cancelable: true,
    }));
  }, { passive: false });
  element.addEventListener('touchend', () => { lastY = null; rest = 0; }, { passive: true });
}
