// The page's skeleton as served: the identifiers the script and the program address,
// the icon sprite, and nothing that would be fetched from the network.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const dist = path.resolve(__dirname, '../dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const css = fs.readFileSync(path.join(dist, 'css', 'app.css'), 'utf8');
const ids = new Set([...html.matchAll(/\bid="([^"]+)"/g)].map((m) => m[1]));

const kIcons = [
  'home', 'activity', 'shield', 'settings', 'folder', 'folder-plus', 'plus', 'x', 'check', 'eye',
  'pencil', 'terminal', 'pointer', 'keyboard', 'camera', 'globe', 'monitor', 'phone', 'lock', 'bell',
  'image', 'refresh', 'external', 'alert', 'info', 'logout', 'power', 'chevron', 'spinner', 'user',
  'link', 'handshake', 'clock', 'search', 'play', 'pause', 'stop', 'apps',
];

test('the sprite holds exactly the 38 icons, and every icon used is in it', () => {
  const symbols = [...html.matchAll(/<symbol id="i-([^"]+)"/g)].map((m) => m[1]);
  assert.deepStrictEqual(symbols, kIcons);
  const used = new Set([...html.matchAll(/<use href="#i-([^"]+)"/g)].map((m) => m[1]));
  for (const name of used) assert.ok(kIcons.includes(name), name);
});

test('the views, cards, modals and rows that other parts address exist, each once', () => {
  const required = [
    'view-signin', 'app-shell', 'view-nimbrook', 'view-home', 'view-keys', 'view-apps', 'view-settings',
    'cloud-portal-frame', 'local-portal-frame', 'tunnel-col-status', 'tunnel-col-access', 'tunnel-col-activity',
    'conn-card', 'setup-card', 'live-card', 'attention-card', 'folders-card', 'rizodiv-permissions-card',
    'grants-card', 'settings-col-general', 'settings-col-local', 'settings-col-agents',
    'apps-logs-modal', 'apps-logs-pre', 'pairing-overlay', 'grant-prompt-overlay', 'vault-dialog-overlay', 'vault-dialog-panel',
    'vault-pin-overlay',
    'website-request-dialog', 'terminal-picker-overlay', 'toasts', 'hide-btn', 'launch-row', 'notify-row',
    'rizodiv-thumbs-row', 'rizodiv-unavailable', 'rizodiv-windows-help', 'rizodiv-linux-help', 'lang-select',
  ];
  for (const id of required) assert.ok(ids.has(id), `#${id} is missing`);
  const all = [...html.matchAll(/\bid="([^"]+)"/g)].map((m) => m[1]);
  assert.deepStrictEqual(all.filter((id, i) => all.indexOf(id) !== i), [], 'duplicate identifiers');
  for (const filter of ['all', 'files', 'commands', 'screen', 'browser', 'blocked']) {
    assert.match(html, new RegExp(`data-filter="${filter}"`));
  }
  assert.match(html, /<dialog id="website-request-dialog"/);
  assert.match(html, /id="toasts"[^>]*aria-live="polite"/);
  for (const frame of ['cloud-portal-frame', 'local-portal-frame']) {
    assert.match(html, new RegExp(`id="${frame}"[^>]*allow="microphone; autoplay"`));
  }
});

test('the later modal in the document paints over the earlier; the terminal picker lies lower', () => {
  const order = ['apps-logs-modal', 'pairing-overlay', 'grant-prompt-overlay', 'vault-dialog-overlay', 'vault-pin-overlay'];
  const at = order.map((id) => html.indexOf(`id="${id}"`));
  assert.deepStrictEqual([...at].sort((a, b) => a - b), at);
  assert.match(html, /id="terminal-picker-overlay" class="modal modal-low"/);
  const z = (selector) => Number(css.match(new RegExp(`\\${selector} \\{[^}]*z-index: (\\d+)`))[1]);
  assert.ok(z('.modal-low') < z('.modal'));
  assert.ok(z('.toasts') > z('.modal'));
});

test('nothing is loaded from the network', () => {
  for (const [name, text] of [['index.html', html], ['app.css', css]]) {
    assert.doesNotMatch(text, /(src|href)="(https?:)?\/\//, name);
    assert.doesNotMatch(text, /url\(\s*['"]?(https?:)?\/\//, name);
    assert.doesNotMatch(text, /@import/, name);
  }
  for (const m of html.matchAll(/(?:src|href)="([^"#][^"]*)"/g)) {
    assert.ok(fs.existsSync(path.join(dist, m[1])), `${m[1]} is not in the page's files`);
  }
});

test('with reduced motion every animation and transition is cut to 1 ms and one repetition', () => {
  const block = css.slice(css.indexOf('@media (prefers-reduced-motion: reduce)'));
  assert.match(block, /animation-duration: 1ms !important/);
  assert.match(block, /animation-iteration-count: 1 !important/);
  assert.match(block, /transition-duration: 1ms !important/);
});

test('every secret field asks browsers not to keep or fill it', () => {
  const secrets = [...html.matchAll(/<input\b[^>]*type="password"[^>]*>/g)].map((m) => m[0]);
  assert.ok(secrets.length >= 5);
  for (const input of secrets) assert.match(input, /autocomplete="off"/, input);
});
