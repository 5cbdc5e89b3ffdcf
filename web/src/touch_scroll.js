// Swipes on a terminal scroll it: each vertical move becomes the wheel event xterm.js already
// handles (its own scrollback, or the wheel sent on to a program that asked for the mouse).
// Hand-written since xterm.js reads no touch moves of its own.

export function touchScroll(element) {
  let lastY = null;
  element.addEventListener('touchstart', (e) => {
    lastY = e.touches.length === 1 ? e.touches[0].clientY : null;
  }, { passive: true });
  element.addEventListener('touchmove', (e) => {
    if (lastY === null || e.touches.length !== 1) return;
    const t = e.touches[0];
    const dy = lastY - t.clientY;
    if (Math.abs(dy) < 4) return;
    lastY = t.clientY;
    const target = element.querySelector('.xterm-screen') ?? element;
    target.dispatchEvent(new WheelEvent('wheel', {
      deltaY: dy, deltaMode: WheelEvent.DOM_DELTA_PIXEL, clientX: t.clientX, clientY: t.clientY,
      bubbles: true, cancelable: true,
    }));
    e.preventDefault();
  }, { passive: false });
  element.addEventListener('touchend', () => (lastY = null), { passive: true });
}
