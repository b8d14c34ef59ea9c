// ===== Frame: page-wide state and small helpers =====
// The page's one classic script is joined from the files under frontend/src/js in
// the order frontend/page_js.cmake lists; top-level names are shared across them.
'use strict';

const AVAILABLE_LANGS = ['en', 'ro'];
let STRINGS = {};
let CURRENT_LANG = 'en';
let languageRequestVersion = 0;
let languageChangeQueue = Promise.resolve();
let PLATFORM = 'darwin';
let rizodivSupported = true;
// Why desktop control is unavailable, as the program reports it ("wayland", ...).
let rizodivReason = '';
let CAPS = { launchAtLogin: true, notifications: true, revealFolder: true, hideWindow: true };
let EDITION = 'full';
let config = {};
let currentView = 'home';
let unreadActivity = 0;
let sidebarPinned = readSidebarPinned();
const modalReturnFocus = {};

// The portal target as last reported; {serverHost} in texts follows it.
let portalTarget = null;
// Moves whenever the signed-in account may have changed; start-up work begun
// under an older value stops.
let accountGeneration = 0;

const VIEWS = ['nimbrook', 'home', 'keys', 'apps', 'settings'];
// Former views that are now parts of the tunnel screen.
const TUNNEL_PARTS = { activity: 'tunnel-col-activity', security: 'rizodiv-permissions-card' };
// Topmost first.
const MODAL_OVERLAYS = [
  'vault-pin-overlay',
  'vault-dialog-overlay',
  'grant-prompt-overlay',
  'pairing-overlay',
  'apps-logs-modal',
  'terminal-picker-overlay',
];
// Security questions: no close button, and Escape never answers them.
const SECURITY_MODALS = ['grant-prompt-overlay', 'pairing-overlay'];
const CLOUD_EDITION_COPY = {
  'splash.does': 'cloud.splash.does',
  'splash.cloud': 'cloud.splash.cloud',
  'settings.page_sub': 'cloud.settings.page_sub',
};

function readSidebarPinned() {
  try {
    return window.localStorage.getItem('sidebar.pinned') === '1';
  } catch (e) {
    return false;
  }
}

function $(id) {
  return document.getElementById(id);
}

// An element with an optional class and text.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Writes that leave the node as it is: a poll that finds nothing new must not
// replace a text node or touch an attribute, each of which costs the window a
// fresh style pass or layout.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

// The markup of a sprite icon; `name` is always a literal from the sprite.
function icon(name) {
  return '<svg class="icon" aria-hidden="true"><use href="#i-' + name + '"/></svg>';
}

// The same icon as nodes: parsed once per name, then copied, so a row drawn per
// event does not run the markup parser.
const iconTemplates = new Map();
function iconNode(name) {
  let template = iconTemplates.get(name);
  if (!template) {
    template = document.createElement('template');
    template.innerHTML = icon(name);
    iconTemplates.set(name, template);
  }
  return template.content.firstChild.cloneNode(true);
}

function hasLocal() {
  return EDITION === 'full';
}

// The text of a rejected call: the bridge rejects with the program's sentence.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Names of page functions called through `callPart` that the page lacks; the page
// tests fail on any.
const missingPageFunctions = [];
window.__missingPageFunctions = missingPageFunctions;

// Calls a page function that another part of the page defines, so that one part's
// fault never stops the others. A missing name is a fault of the page: it is logged
// and kept for the tests, never passed over in silence.
function callPart(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') {
    if (!missingPageFunctions.includes(name)) missingPageFunctions.push(name);
    console.error('callPart: the page has no function ' + name);
    return undefined;
  }
  try {
    return fn(...args);
  } catch (e) {
    console.error(name, e);
    return undefined;
  }
}

// Awaits an optional program call; a failure (or a method this program does not
// offer) answers `fallback` without a message.
// The configuration, read for the account the page shows: null when a sign-in, a
// sign-out or a newer read made the answer stale while it was under way. A failed
// call answers `fallback`, or throws when there is none.
async function readAccountConfig(fallback) {
  const generation = accountGeneration;
  const read = beginAppsIdentityRead();
  let fresh;
  let failure = null;
  try {
    fresh = await window.go.main.App.GetConfig();
  } catch (e) {
    if (fallback === undefined) throw e;
    failure = e;
  }
  if (generation !== accountGeneration || !appsIdentityReadIsCurrent(read)) return null;
  if (failure) return fallback;
  return fresh && typeof fresh === 'object' ? fresh : {};
}

async function optional(call, fallback) {
  try {
    return await call();
  } catch (e) {
    return fallback;
  }
}

// The program's yes/no question before something destructive: true only for a yes.
// A question the program could not ask answers with its reason, which the person
// sees, since otherwise their click would seem to do nothing.
async function confirmed(ask) {
  try {
    return (await ask()) === true;
  } catch (e) {
    toast(errorText(e), 'error');
    return false;
  }
}
