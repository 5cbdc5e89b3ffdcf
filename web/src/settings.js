// The terminal's look, chosen by the person and remembered by this browser (localStorage): a font
// size and a dark or light theme. The page follows the theme too (a class on <html>).

const key = 'vellicor-settings';
export const fontSizes = [10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24];
const defaults = { fontSize: 14, theme: 'dark' };

export const themes = {
  dark: {
    background: '#000000',
    foreground: '#d8dee9',
    cursor: '#7fd1a8',
    selectionBackground: '#3b4a66',
  },
  light: {
    background: '#fbfbf8',
    foreground: '#1e2430',
    cursor: '#2f6f52',
    cursorAccent: '#fbfbf8',
    selectionBackground: '#b9cdf0',
    black: '#1e2430',
    red: '#b3261e',
    green: '#2e7d32',
    yellow: '#8a6d00',
    blue: '#1f5fbf',
    magenta: '#8e3aa8',
    cyan: '#0b7285',
    white: '#9aa0aa',
    brightBlack: '#5c6370',
    brightRed: '#d0342c',
    brightGreen: '#3a9a3e',
    brightYellow: '#a88600',
    brightBlue: '#2f74d8',
    brightMagenta: '#a64dc2',
    brightCyan: '#138a9e',
    brightWhite: '#c8ccd2',
  },
};

// What was stored, each value checked: anything else is the default.
export function loadSettings() {
  let stored = {};
  try {
    stored = JSON.parse(localStorage.getItem(key) ?? '{}') ?? {};
  } catch {
    stored = {};
  }
  return {
    fontSize: fontSizes.includes(stored.fontSize) ? stored.fontSize : defaults.fontSize,
    theme: Object.hasOwn(themes, stored.theme) ? stored.theme : defaults.theme,
  };
}

function saveSettings(settings) {
  try {
    localStorage.setItem(key, JSON.stringify(settings));
  } catch {
    // Storage refused (private mode, full): the choice holds for this page only.
  }
}

export function applyPageTheme(theme) {
  document.documentElement.classList.toggle('theme-light', theme === 'light');
}

// The "View" menu's controls, made in panel; onChange(settings) after every change.
export function settingsPanel(panel, onChange) {
  const settings = loadSettings();
  applyPageTheme(settings.theme);

  const sizeLabel = document.createElement('label');
  sizeLabel.htmlFor = 'font-size';
  sizeLabel.textContent = 'Font size';
  const size = document.createElement('select');
  size.id = 'font-size';
  for (const n of fontSizes) size.add(new Option(`${n} px`, String(n), false, n === settings.fontSize));

  const themeLabel = document.createElement('label');
  themeLabel.htmlFor = 'theme';
  themeLabel.textContent = 'Theme';
  const theme = document.createElement('select');
  theme.id = 'theme';
  theme.add(new Option('Dark', 'dark', false, settings.theme === 'dark'));
  theme.add(new Option('Light', 'light', false, settings.theme === 'light'));

  const changed = () => {
    settings.fontSize = Number(size.value);
    settings.theme = theme.value;
    saveSettings(settings);
    applyPageTheme(settings.theme);
    onChange({ ...settings });
  };
  size.addEventListener('change', changed);
  theme.addEventListener('change', changed);
  panel.append(sizeLabel, size, themeLabel, theme);
  return { ...settings };
}
