// The string tables: one shape for both languages, every key the page and the
// program use, and the texts the program reads exactly as it expects them.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
const dist = path.join(root, 'frontend', 'dist');

function readTable(code) {
  return JSON.parse(fs.readFileSync(path.join(dist, 'i18n', code + '.json'), 'utf8'));
}
const en = readTable('en');
const ro = readTable('ro');

function placeholders(text) {
  return [...new Set(text.match(/\{[A-Za-z_]+\}/g) || [])].sort();
}

function filesUnder(dir, pattern) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(full, pattern));
    else if (pattern.test(entry.name)) out.push(full);
  }
  return out;
}

test('both tables hold the same 886 keys in the same order', () => {
  assert.deepStrictEqual(Object.keys(ro), Object.keys(en));
  assert.strictEqual(Object.keys(en).length, 886);
});

test('no key is written twice in a table, where the later text would hide the earlier', () => {
  for (const code of ['en', 'ro']) {
    const text = fs.readFileSync(path.join(dist, 'i18n', code + '.json'), 'utf8');
    const written = [...text.matchAll(/^\s*"((?:[^"\\]|\\.)*)"\s*:/gm)].map((m) => m[1]);
    const twice = written.filter((key, i) => written.indexOf(key) !== i);
    assert.deepStrictEqual(twice, [], code);
    assert.strictEqual(written.length, Object.keys(en).length, code);
  }
});

test('the tables hold 44 platform variants, each beside its bare key', () => {
  const variants = Object.keys(en).filter((k) => k.includes('@'));
  assert.strictEqual(variants.length, 44);
  for (const key of variants) {
    assert.match(key, /^[^@]+@(windows|linux)$/, key);
  }
});

test('every text is a non-empty string, and placeholders match between languages', () => {
  for (const key of Object.keys(en)) {
    for (const [name, table] of [['en', en], ['ro', ro]]) {
      assert.strictEqual(typeof table[key], 'string', `${name} ${key}`);
      assert.notStrictEqual(table[key].trim(), '', `${name} ${key} is empty`);
    }
    assert.deepStrictEqual(placeholders(ro[key]), placeholders(en[key]), `placeholders of ${key}`);
  }
});

test('the Romanian table is written in Romanian, with its diacritics', () => {
  const translated = Object.keys(en).filter((k) => ro[k] !== en[k]);
  assert.ok(translated.length > 830, `only ${translated.length} keys differ from English`);
  const withDiacritics = Object.values(ro).filter((v) => /[ăâîșț]/i.test(v));
  assert.ok(withDiacritics.length > 400, `only ${withDiacritics.length} texts carry diacritics`);
  // Romanian writes s and t with a comma below, never the cedilla forms.
  for (const [key, text] of Object.entries(ro)) assert.doesNotMatch(text, /[şţŞŢ]/, key);
});

test('the texts the program reads are exactly the ones it expects', () => {
  const fixed = {
    'app.title': 'Nimbrook Rizodiv',
    'connect.server_changed': 'Sign in to the new server before connecting this computer.',
    'login.err_wrong_password': 'Wrong email or password.',
    'login.err_unreachable': "Can't reach the server ({server}): {error}",
    'login.err_server_error': 'Server error ({code}): {detail}',
    'login.err_server_busy': 'The Nimbrook server is busy right now (HTTP {code}). Try again in a minute.',
    'login.err_session_expired': 'Your sign-in has expired. Please sign in again.',
    'login.err_pairing_server': 'Use a secure HTTPS Nimbrook server to redeem this sign-in code.',
    'grantPrompt.external_suffix': ' (external agent)',
    'vault.reason': 'use the {label} key for {agent}',
    'apps.notify.title': 'Nimbrook Rizodiv — app stopped',
    'rizodiv.notify.title': 'Nimbrook Rizodiv — screen control',
    'rizodiv.status_paused': 'Screen control paused — you took the controls back',
    'rizodiv.tray.open': 'Open Nimbrook Rizodiv',
    'rizodiv.tray.quit': 'Quit Nimbrook Rizodiv',
    'rizodiv.hud.countdown': 'Resuming in {n}…',
    'rizodiv.hud.hotkey': '⌃⌥⌘⎋ stops',
    'rizodiv.hud.pause': '⏸ Pause',
    'rizodiv.hud.hotkey@windows': 'Ctrl+Alt+Shift+F12 or Esc ×3 stops',
    'folders.finder@windows': 'Explorer',
    'grantPrompt.kind.etc_system@windows': 'Registry hives / hosts file',
    'security.perm_needs_setup@windows': 'Rizodiv unavailable',
    // The sentences that end a connection for good, shown as the service's close says.
    'tunnel.server_too_old': 'This Nimbrook server is older than the app and cannot connect a whole computer yet. Ask for the server to be updated, then connect again.',
    'tunnel.token_bound_elsewhere': 'This sign-in token is already connected on another computer. Get a new sign-in token for this one, or disconnect the other computer first.',
    'tunnel.token_revoked': 'This sign-in token was revoked. Sign in again to reconnect this computer.',
    'tunnel.token_unknown': 'The server does not recognise this sign-in token. Sign in again to reconnect this computer.',
    'tunnel.token_expired': 'This sign-in token expired. Sign in again to reconnect this computer.',
    'tunnel.use_ws_device': 'This sign-in token speaks for the whole computer, not for one agent. Sign in again to reconnect this computer.',
    'tunnel.fingerprint_required': 'The server could not tell which computer this is. Update the app, then sign in again.',
    'login.err_pairing_expired': 'This sign-in code has expired or was already used. Generate a new code on the Nimbrook website.',
    'login.err_pairing_revoked': 'This sign-in code is no longer authorized. Sign in on the Nimbrook website and generate a new code.',
    'rizodiv.status_active': '{agent} is controlling your screen',
    'rizodiv.notify.started': 'Control started by {name}',
  };
  for (const [key, text] of Object.entries(fixed)) assert.strictEqual(en[key], text, key);
});

test('the desktop actions that publish activity are named alike in the list and the banner, in both languages', () => {
  const names = {
    rizodiv_screenshot: ['Took a screenshot', 'A făcut o captură de ecran'],
    rizodiv_click: ['Clicked', 'A dat clic'],
    rizodiv_mouse_move: ['Moved the mouse', 'A mutat mouse-ul'],
    rizodiv_drag: ['Dragged', 'A tras'],
    rizodiv_scroll: ['Scrolled', 'A derulat'],
    rizodiv_type: ['Typed', 'A tastat'],
    rizodiv_key: ['Pressed keys', 'A apăsat taste'],
    rizodiv_stream_start: ['Started streaming the screen', 'A început transmiterea ecranului'],
    rizodiv_focus: ['Focused a window', 'A adus o fereastră în față'],
    rizodiv_open: ['Opened an app or page', 'A deschis o aplicație sau o pagină'],
  };
  for (const [action, [english, romanian]] of Object.entries(names)) {
    assert.deepStrictEqual([en['activity.action.' + action], ro['activity.action.' + action]], [english, romanian], action);
  }
});

test('every key the page names exists in the tables', () => {
  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
  const keys = new Set();
  for (const m of html.matchAll(/data-i18n="([^"]+)"/g)) keys.add(m[1]);
  for (const m of html.matchAll(/data-i18n-attr="([^"]+)"/g)) {
    for (const pair of m[1].split(',')) keys.add(pair.slice(pair.indexOf(':') + 1).trim());
  }
  for (const file of filesUnder(path.join(root, 'frontend', 'src', 'js'), /\.js$/)) {
    const source = fs.readFileSync(file, 'utf8');
    // A whole key only: t('prefix.' + name) names a family, not a key.
    for (const m of source.matchAll(/\bt\(\s*'([^']+)'\s*[,)]/g)) keys.add(m[1]);
    // Keys named in tables of the script, such as the edition copy and the reasons.
    for (const m of source.matchAll(/'((?:security|cloud|splash|settings)\.[A-Za-z0-9_.]+)'/g)) keys.add(m[1]);
  }
  assert.ok(keys.size > 150, `found only ${keys.size} keys`);
  const missing = [...keys].filter((k) => !(k in en));
  assert.deepStrictEqual(missing, []);
});

test('every key the program reads exists in the tables', () => {
  // The program names its texts as literals in the areas it shows natively.
  const keyLike = /"((?:login|connect|tunnel|grantPrompt|settings|confirm)\.[A-Za-z0-9_.@]+|rizodiv\.(?:hud|tray|notify)\.[A-Za-z0-9_.@]+|rizodiv\.(?:status_paused|status_active|screen_off_log)|apps\.(?:notify\.[a-z_]+|port_reserved|read_only|sandbox_[a-z_]+)|vault\.reason|app\.title)"/g;
  const keys = new Set();
  for (const dir of ['rizodiv', 'internal']) {
    for (const file of filesUnder(path.join(root, dir), /\.(cpp|h)$/)) {
      if (/_test\.cpp$/.test(file)) continue;
      for (const m of fs.readFileSync(file, 'utf8').matchAll(keyLike)) keys.add(m[1]);
    }
  }
  assert.ok(keys.size >= 15, `found only ${keys.size} keys`);
  const missing = [...keys].filter((k) => !(k in en));
  assert.deepStrictEqual(missing, []);
});
