// The page's socket to the relay (/ws/client, docs/page-protocol.md): JSON messages both ways,
// but for terminal output, which it asks to have as binary messages (the terminal's number, then
// the bytes) to spare the base64 both ways, and when it drops, new tries with a growing pause (0.5 s doubling to 15 s, with jitter) until
// it is back or the sign-in has ended (a 401 from /api/me, or the socket closed with 4001). A
// relay that restarts (close 1012) is dialled again at once.

const firstPause = 500;
const longestPause = 15000;
// The close code of a socket whose sign-in the relay ended (docs/page-protocol.md).
const signInEnded = 4001;
// The close code of a relay that restarts: another one (or it, back) is dialled at once.
const serviceRestart = 1012;

export class Connection {
  // onMessage(message) for every JSON message; onOutput(number, bytes) for every binary one: the
  // output of the terminal whose reset named that number; onState("open" | "reconnecting" |
  // "signed-out").
  constructor({ onMessage, onOutput, onState }) {
    this.onMessage = onMessage;
    this.onOutput = onOutput;
    this.onState = onState;
    this.ws = null;
    this.pause = firstPause;
    this.timer = 0;
    this.stopped = true;
  }

  start() {
    this.stopped = false;
    this.pause = firstPause;
    this.#dial();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.close(1000);
      this.ws = null;
    }
  }

  get open() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  // False when there is no open socket to send on: the caller resends what matters after the
  // next "hello".
  send(message) {
    if (!this.open) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  #dial() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ws/client?binary=1`);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.pause = firstPause;
      this.onState('open');
    };
    ws.onmessage = (event) => {
      if (event.data instanceof ArrayBuffer) {
        if (event.data.byteLength < 4) return;
        const number = new DataView(event.data).getUint32(0);
        this.onOutput(number, new Uint8Array(event.data, 4));
        return;
      }
      if (typeof event.data !== 'string') return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message === 'object' && typeof message.type === 'string') {
        this.onMessage(message);
      }
    };
    ws.onclose = (event) => {
      if (this.ws === ws) this.ws = null;
      if (this.stopped) return;
      if (event.code === signInEnded) {
        // The relay ended the sign-in: dialling again would only be refused.
        this.stopped = true;
        this.onState('signed-out');
        return;
      }
      this.#retry(event.code === serviceRestart);
    };
  }

  // Before dialling again, asks whether the sign-in still holds: a socket refused for that
  // reason looks like any other failure from here.
  async #retry(atOnce) {
    this.onState('reconnecting');
    const pause = atOnce ? 0 : this.pause * (0.8 + Math.random() * 0.4);
    if (!atOnce) this.pause = Math.min(this.pause * 2, longestPause);
    await new Promise((done) => {
      this.timer = setTimeout(done, pause);
    });
    if (this.stopped) return;
    try {
      const me = await fetch('/api/me', { cache: 'no-store' });
      if (me.status === 401) {
        this.stopped = true;
        this.onState('signed-out');
        return;
      }
    } catch {
      // The relay is not reachable yet: dial anyway, and fail into the next pause.
    }
    if (!this.stopped) this.#dial();
  }
}

// Terminal bytes travel as standard base64.
export function bytesToBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function base64ToBytes(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
