// The session names tmux keeps exactly as given: the same rules, and the same reasons, as the
// relay and the bridge apply (shared/sessions), so the form can refuse a name before sending it.
// The relay checks again and its answer is shown as it is.

const maxNameBytes = 256;
const endsCommand = "tmux ends a command at an argument ending in ';'";

// Characters the C library gives no width, which tmux would escape: C0 and C1 controls,
// unassigned code points and noncharacters, and lone surrogates (not UTF-8 at all).
function printable(cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  return !/\p{Cn}/u.test(String.fromCodePoint(cp));
}

function hex(n, width) {
  return n.toString(16).padStart(width, '0');
}

// The name in double quotes with '"', '\' and anything unprintable escaped, as the relay writes it.
export function quoteName(name) {
  let out = '"';
  for (const ch of name) {
    const cp = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (cp < 0x20 || cp === 0x7f) out += '\\x' + hex(cp, 2);
    else if (cp >= 0xd800 && cp <= 0xdfff) out += '\\u' + hex(cp, 4);
    else if (cp >= 0x80 && !printable(cp)) {
      out += cp > 0xffff ? '\\U' + hex(cp, 8) : '\\u' + hex(cp, 4);
    } else out += ch;
  }
  return out + '"';
}

// Empty when the relay would accept the name for a new session; otherwise why not.
export function newSessionNameError(name) {
  if (name === '') return 'no session name';
  if (new TextEncoder().encode(name).length > maxNameBytes) {
    return `the session name is too long (at most ${maxNameBytes} bytes)`;
  }
  const invalid = (why) => `invalid session name ${quoteName(name)}: ${why}`;
  if (name.endsWith(';')) return invalid(endsCommand);
  for (const ch of name) {
    const cp = ch.codePointAt(0);
    if (cp < 0x20 || cp === 0x7f) return invalid('control characters are not allowed');
    if (ch === ':' || ch === '.') return invalid("tmux does not allow ':' or '.'");
    if (ch === '#' || ch === '$' || ch === '\\') return invalid("tmux rewrites '#', '$' and '\\'");
    if (cp >= 0x80 && !printable(cp)) {
      return invalid('tmux rewrites invalid UTF-8 and non-printable characters');
    }
  }
  return '';
}

export const maxCommandBytes = 4096;
