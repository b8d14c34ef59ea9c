// ===== Apps: the local apps of the signed-in account =====
// One row per app with its state, notices and actions, a logs dialog, and the
// reminder when an install waits for the person; and, in Settings, the local
// services agents may reach. Answers and events are used only while the account
// they belong to is still the page's account.

// Each state's label key and pill class.
const APP_STATES = {
  consent_pending: ['apps.state.consent_pending', 'is-pending'],
  installed: ['apps.state.installed', 'is-stopped'],
  starting: ['apps.state.starting', 'is-starting'],
  running: ['apps.state.running', 'is-running'],
  stopped: ['apps.state.stopped', 'is-stopped'],
  crashed: ['apps.state.crashed', 'is-crashed'],
  waiting_cloud: ['apps.state.waiting_cloud', 'is-waiting'],
  port_in_use: ['apps.state.port_in_use', 'is-crashed'],
  health_timeout: ['apps.state.health_timeout', 'is-crashed'],
  failed: ['apps.state.failed', 'is-crashed'],
  uninstalling: ['apps.state.uninstalling', 'is-waiting'],
};
const APP_LOG_LINES = 500;
const TERMINAL_COLOURS = /\u001b\[[0-9;]*m/g;

let appsView = null;
let appsAccountGeneration = 0;
let appsEventsGeneration = -1;
let appsReadStamp = 0;
let appsAppliedStamp = 0;
let appsAccountIdentity = null;
let appsIdentitySequence = 0;
let appsConfigSequence = 0;
const appEnablePending = new Set();
const appAllowPending = new Set();
const appRowError = new Map();
let appsLogsId = '';
let localServicesView = null;
let localEventsGeneration = -1;
let localReadStamp = 0;
let localAppliedStamp = 0;
const localHTTPPortPending = new Set();
const localHTTPPortError = new Map();

// {server, accountId, companyId}, or null for a block naming nobody.
function appsAccountBlock(account) {
  if (!account || typeof account !== 'object') return null;
  const text = (v) => (typeof v === 'string' ? v : '');
  const block = { server: text(account.server), accountId: text(account.accountId), companyId: text(account.companyId) };
  return block.server || block.accountId || block.companyId ? block : null;
}

function noteAppsAccount(payload) {
  const before = appsAccountIdentity;
  appsAccountIdentity = payload ? appsAccountBlock(payload) : null;
  appsIdentitySequence++;
  const same = (a, b) => (!a && !b) ||
    (!!a && !!b && a.server === b.server && a.accountId === b.accountId && a.companyId === b.companyId);
  if (!same(before, appsAccountIdentity) || appsEventsGeneration < 0) reloadLocalApps();
}

function beginAppsIdentityRead() {
  appsConfigSequence++;
  return { identity: appsIdentitySequence, config: appsConfigSequence };
}

function appsIdentityReadIsCurrent(read) {
  return !!read && read.identity === appsIdentitySequence && read.config === appsConfigSequence;
}

// Whether a view of `account` may be drawn for the page's account now.
function appsAccountAccepts(account) {
  const block = appsAccountBlock(account);
  if (appsAccountIdentity) {
    return !!block && block.server === appsAccountIdentity.server &&
      block.accountId === appsAccountIdentity.accountId && block.companyId === appsAccountIdentity.companyId;
  }
  return !block && !(config && config.hasToken);
}

async function loadApps() {
  const generation = appsAccountGeneration;
  const stamp = ++appsReadStamp;
  let view;
  try {
    view = await window.go.main.App.ListApps();
  } catch (e) {
    return;
  }
  if (generation !== appsAccountGeneration || stamp < appsAppliedStamp) return;
  if (!view) view = { apps: [], sandboxAvailable: false };
  if (!appsAccountAccepts(view.account)) return;
  appsAppliedStamp = stamp;
  appsEventsGeneration = generation;
  renderApps(view);
}

function onAppsChanged(payload) {
  if (!payload || appsEventsGeneration !== appsAccountGeneration) return;
  if (!appsAccountAccepts(payload.account)) return;
  appsAppliedStamp = ++appsReadStamp;
  renderApps(payload);
}

function onAppsConsentNeeded(payload) {
  if (appsEventsGeneration !== appsAccountGeneration) return;
  const name = payload && typeof payload.name === 'string' ? payload.name : '';
  toast(t('apps.consent_toast', { name }), 'info');
  if (currentView !== 'apps') setNavBadge('apps', '!');
}

function onShowApps() {
  setNavBadge('apps', '');
  loadApps();
}

// An account change: nothing of the former account is drawn or used again.
function reloadLocalApps() {
  appsAccountGeneration++;
  appsEventsGeneration = -1;
  if (modalVisible('apps-logs-modal')) closeAppLogs();
  else appsLogsId = '';
  appEnablePending.clear();
  appAllowPending.clear();
  appRowError.clear();
  localEventsGeneration = -1;
  localHTTPPortPending.clear();
  localHTTPPortError.clear();
  renderApps(null);
  renderLocalServices(null);
  // Signed out too: the program's lists of nobody are what the page then shows.
  loadApps();
  loadLocalServices();
}

// Both lists again in the current language.
function renderAppsViews() {
  if (appsView) renderApps(appsView);
  if (localServicesView) renderLocalServices(localServicesView);
}

function findApp(id) {
  if (!appsView || !Array.isArray(appsView.apps)) return null;
  return appsView.apps.find((a) => a && a.id === id) || null;
}

function renderApps(view) {
  const list = $('apps-list');
  const empty = $('apps-empty');
  if (!view) {
    appsView = null;
    if (list) list.textContent = '';
    if (empty) empty.hidden = true;
    return;
  }
  appsView = view;
  const apps = Array.isArray(view.apps) ? view.apps : [];
  if (empty) empty.hidden = apps.length > 0;
  if (!list) return;
  list.textContent = '';
  for (const app of apps) list.appendChild(appRowNode(app));
}

function appButton(label, className, onClick) {
  const b = el('button', 'btn btn-sm ' + className, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function appRowNode(app) {
  const generation = appsAccountGeneration;
  const guard = (fn) => () => { if (generation === appsAccountGeneration) fn(); };
  const row = el('li', 'app-row');
  row.dataset.app = app.id;
  const head = el('div', 'app-head');
  head.appendChild(el('strong', 'app-name', app.name));
  if (app.version) {
    const v = el('span', 'app-version', app.version);
    v.setAttribute('aria-label', t('apps.version', { version: app.version }));
    head.appendChild(v);
  }
  const known = Object.prototype.hasOwnProperty.call(APP_STATES, app.state);
  head.appendChild(el('span', 'pill ' + (known ? APP_STATES[app.state][1] : 'is-stopped'),
    known ? t(APP_STATES[app.state][0]) : app.state));
  if (app.port > 0) {
    const chip = el('span', 'chip', ':' + app.port);
    chip.setAttribute('aria-label', t('apps.port', { port: app.port }));
    head.appendChild(chip);
  }
  row.appendChild(head);
  if (app.sandboxed === false && PLATFORM !== 'darwin') {
    const note = el('small', 'app-note', t('apps.sandbox_off') + ' — ' + t('apps.sandbox_off_desc'));
    note.title = t('apps.sandbox_off_desc');
    row.appendChild(note);
  }
  if (app.phoneApprovalUnavailable) row.appendChild(el('small', 'app-note', t('apps.phone_approval_unavailable')));
  if (app.rolledBackTo) {
    row.appendChild(el('small', 'app-note', t('apps.rollback_notice', { version: String(app.rolledBackTo).replace(/^v/, '') })));
  }
  if (app.lastError) row.appendChild(el('small', 'app-error', app.lastError));
  if (appRowError.has(app.id)) {
    row.appendChild(el('small', 'app-error', t('apps.error_prefix', { error: appRowError.get(app.id) })));
  }
  const actions = el('div', 'app-actions');
  if (app.consentNeeded) {
    const allow = appButton(t('apps.allow'), 'btn-primary', guard(() => allowApp(app.id)));
    allow.disabled = !!app.installing || appAllowPending.has(app.id);
    actions.appendChild(allow);
  }
  actions.appendChild(appButton(t('apps.logs'), 'btn-secondary', guard(() => openAppLogs(app.id))));
  actions.appendChild(appButton(t('apps.open_folder'), 'btn-secondary', guard(() => openAppFolder(app.id))));
  actions.appendChild(appButton(t('apps.uninstall'), 'btn-danger-outline', guard(() => uninstallApp(app.id))));
  const sw = el('label', 'switch');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = !!app.enabled;
  box.disabled = appEnablePending.has(app.id);
  box.setAttribute('aria-label', t('apps.enable'));
  box.addEventListener('change', guard(() => toggleApp(app.id)));
  sw.appendChild(box);
  sw.appendChild(el('span', 'track'));
  actions.appendChild(sw);
  row.appendChild(actions);
  return row;
}

// Runs one program call of a row; "" or the sentence of what went wrong.
async function appCall(call) {
  try {
    const answer = await call();
    return typeof answer === 'string' ? answer : '';
  } catch (e) {
    return errorText(e) || 'failed';
  }
}

async function toggleApp(id) {
  const app = findApp(id);
  if (!app || appEnablePending.has(id)) return;
  const generation = appsAccountGeneration;
  const wanted = !app.enabled;
  app.enabled = wanted;
  appEnablePending.add(id);
  appRowError.delete(id);
  renderApps(appsView);
  const err = await appCall(() => window.go.main.App.SetAppEnabled(id, wanted));
  if (generation !== appsAccountGeneration) return;
  appEnablePending.delete(id);
  // The row as it is now: an event may have drawn a new one meanwhile.
  const now = findApp(id);
  if (now) now.enabled = err ? !wanted : wanted;
  if (err) appRowError.set(id, err);
  renderApps(appsView);
}

async function uninstallApp(id) {
  const app = findApp(id);
  const generation = appsAccountGeneration;
  const yes = await confirmed(() => window.go.main.App.Confirm(t('apps.uninstall_confirm', { name: app ? app.name : id })));
  if (!yes || generation !== appsAccountGeneration) return;
  const err = await appCall(() => window.go.main.App.UninstallApp(id));
  if (generation !== appsAccountGeneration || !err) return;
  appRowError.set(id, err);
  renderApps(appsView);
}

async function allowApp(id) {
  if (appAllowPending.has(id)) return;
  const generation = appsAccountGeneration;
  appAllowPending.add(id);
  appRowError.delete(id);
  renderApps(appsView);
  const err = await appCall(() => window.go.main.App.OfferAppConsent(id));
  if (generation !== appsAccountGeneration) return;
  appAllowPending.delete(id);
  if (err) appRowError.set(id, err);
  renderApps(appsView);
}

async function openAppFolder(id) {
  const generation = appsAccountGeneration;
  const err = await appCall(() => window.go.main.App.OpenAppFolder(id));
  if (generation !== appsAccountGeneration) return;
  if (err) {
    appRowError.set(id, err);
    renderApps(appsView);
  } else {
    appRowError.delete(id);
  }
}

function paintAppLogs(lines) {
  const body = $('apps-logs-pre');
  if (!body) return;
  const text = (Array.isArray(lines) ? lines : []).map((l) => String(l).replace(TERMINAL_COLOURS, '')).join('\n');
  body.textContent = text || t('apps.logs_empty');
}

let appsLogsWired = false;

async function openAppLogs(id) {
  if (!appsLogsWired) {
    appsLogsWired = true;
    const refresh = $('apps-logs-refresh');
    if (refresh) refresh.addEventListener('click', () => refreshAppLogs());
  }
  const generation = appsAccountGeneration;
  appsLogsId = id;
  const app = findApp(id);
  const title = $('apps-logs-title');
  if (title && app && app.name) title.textContent = app.name;
  let lines = [];
  try {
    lines = await window.go.main.App.AppLogs(id, APP_LOG_LINES);
  } catch (e) {
    if (generation === appsAccountGeneration) {
      appRowError.set(id, errorText(e));
      renderApps(appsView);
    }
    lines = [];
  }
  if (generation !== appsAccountGeneration || appsLogsId !== id) return;
  paintAppLogs(lines);
  openModal('apps-logs-modal', $('apps-logs-close'));
}

async function refreshAppLogs() {
  const id = appsLogsId;
  if (!id) return;
  const generation = appsAccountGeneration;
  let lines;
  try {
    lines = await window.go.main.App.AppLogs(id, APP_LOG_LINES);
  } catch (e) {
    return;
  }
  if (generation === appsAccountGeneration && appsLogsId === id) paintAppLogs(lines);
}

function closeAppLogs() {
  appsLogsId = '';
  closeModal('apps-logs-modal');
}


function appPermText(value) {
  return typeof value === 'string' ? value : '';
}

// One line of an app's permission list, as the install question shows it, or ''
// for a row this page does not know.
function appPermLine(row) {
  if (!row || typeof row !== 'object') return '';
  const vars = row.vars && typeof row.vars === 'object' ? row.vars : {};
  switch (row.key) {
    case 'folder_read':
      return t('grantPrompt.perm.folder_read', { path: appPermText(vars.path) });
    case 'folder_write':
      return t('grantPrompt.perm.folder_write', { path: appPermText(vars.path) });
    case 'network':
      return t('grantPrompt.perm.network');
    case 'llm':
      return t('grantPrompt.perm.llm');
    case 'agents': {
      const names = appPermText(vars.names);
      if (names === '*' || names === 'all') return t('grantPrompt.perm.agents_all');
      return t('grantPrompt.perm.agents', { names });
    }
    case 'data':
      return t('grantPrompt.perm.data');
    case 'events':
      return t('grantPrompt.perm.events');
    case 'tools':
      return t('grantPrompt.perm.tools', { names: appPermText(vars.names) });
    default:
      return '';
  }
}


// ===== Local services: which local ports agents may reach (Settings) =====

async function loadLocalServices() {
  const generation = appsAccountGeneration;
  const stamp = ++localReadStamp;
  let view;
  try {
    view = await window.go.main.App.LocalServices();
  } catch (e) {
    return;
  }
  if (generation !== appsAccountGeneration || stamp < localAppliedStamp) return;
  if (!view) view = { enabled: true, rows: [] };
  if (!appsAccountAccepts(view.account)) return;
  localAppliedStamp = stamp;
  localEventsGeneration = generation;
  renderLocalServices(view);
}

function onLocalHTTPChanged(payload) {
  if (!payload || localEventsGeneration !== appsAccountGeneration) return;
  if (!appsAccountAccepts(payload.account)) return;
  localAppliedStamp = ++localReadStamp;
  renderLocalServices(payload);
}

function onLocalHTTPRefused(payload) {
  if (appsEventsGeneration !== appsAccountGeneration) return;
  const p = payload && typeof payload === 'object' ? payload : {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  toast(t('localhttp.refused_toast', { agent: text(p.agent), label: text(p.label), port: text(p.port) }), 'info');
}

function renderLocalServices(view) {
  const list = $('local-http-ports');
  const empty = $('local-http-empty');
  if (!view) {
    localServicesView = null;
    if (list) {
      list.textContent = '';
      list.classList.remove('is-off');
    }
    if (empty) empty.hidden = true;
    return;
  }
  localServicesView = view;
  const master = $('local-http-enabled');
  if (master && !preferenceWrites['local-http-enabled']) {
    master.checked = view.enabled !== false;
    master.disabled = false;
  }
  const rows = Array.isArray(view.rows) ? view.rows : [];
  if (empty) empty.hidden = rows.length > 0;
  if (!list) return;
  list.classList.toggle('is-off', view.enabled === false);
  list.textContent = '';
  for (const row of rows) list.appendChild(localHTTPRowNode(row, view.enabled !== false));
}

const LOCAL_SOURCES = { builtin: 'localhttp.source.builtin', app: 'localhttp.source.app' };

function localHTTPRowNode(service, masterOn) {
  const generation = appsAccountGeneration;
  const port = Number(service.port);
  const row = el('li', 'port-row');
  row.dataset.port = String(port);
  const text = el('div', 'port-row-text');
  const head = el('div', 'port-row-head');
  head.appendChild(el('strong', '', service.label));
  head.appendChild(el('span', 'chip port-chip', ':' + port));
  if (Object.prototype.hasOwnProperty.call(LOCAL_SOURCES, service.source)) {
    head.appendChild(el('span', 'pill', t(LOCAL_SOURCES[service.source])));
  }
  text.appendChild(head);
  const hint = service.installed ? t('localhttp.port_row.hint_installed') : service.hint;
  if (hint) text.appendChild(el('small', 'muted', hint));
  if (localHTTPPortError.has(port)) text.appendChild(el('small', 'port-error', localHTTPPortError.get(port)));
  row.appendChild(text);
  const sw = el('label', 'switch');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = !!(service.installed || service.allowed);
  box.disabled = !masterOn || !!service.installed || localHTTPPortPending.has(port);
  box.setAttribute('aria-label', service.label ? String(service.label) : String(port));
  box.addEventListener('change', () => {
    if (generation === appsAccountGeneration) toggleLocalHTTPPort(port, box.checked);
  });
  sw.appendChild(box);
  sw.appendChild(el('span', 'track'));
  row.appendChild(sw);
  return row;
}

async function toggleLocalHTTPPort(port, wanted) {
  if (localHTTPPortPending.has(port)) return;
  const generation = appsAccountGeneration;
  localHTTPPortPending.add(port);
  localHTTPPortError.delete(port);
  if (localServicesView) renderLocalServices(localServicesView);
  const err = await appCall(() => window.go.main.App.SetLocalHTTPAllowed(port, wanted));
  if (generation !== appsAccountGeneration) return;
  localHTTPPortPending.delete(port);
  if (err) {
    localHTTPPortError.set(port, err);
  } else if (localServicesView && Array.isArray(localServicesView.rows)) {
    for (const row of localServicesView.rows) {
      if (row && Number(row.port) === port) row.allowed = wanted;
    }
  }
  if (localServicesView) renderLocalServices(localServicesView);
}

function toggleLocalHTTP() {
  return savePreference('local-http-enabled', 'localHttpEnabled', (on) => window.go.main.App.SetLocalHTTPEnabled(on));
}
