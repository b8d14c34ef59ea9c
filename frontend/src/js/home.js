// ===== Home view: the connection card, setup checklist, live and attention cards, shared folders =====
// The protection switches of the status column are the settings view's preference
// switches (savePreference in settings.js); this view only shows the read-only badge.
// Everything here is page state; what lasts is the program's (configuration,
// activity log). Top-level names carry a home prefix where a plain one could meet
// another part of the joined script.

// "disconnected", "connecting" or "connected"; any other status text is "disconnected".
let homeStatus = 'disconnected';
// The authentication failure on screen; "" when none.
let authErrorMsg = '';
let homeSettled = false;
// Seen incomplete since the page settled: only then does completion get its line.
let setupSeenIncomplete = false;
let setupCelebrated = false;
let setupCollapseTimer = null;
// The signature of the last drawing; an unchanged home view costs one comparison.
let homeSig = null;
// Shared folders, in the order added; sent with every Connect.
let homeFolders = [];
let folderEnterPath = null;
let folderPickerOpen = false;
// Folders on their way out: path → the token of the removal that may commit it.
const folderLeaving = new Map();
let folderLeaveSeq = 0;
// Quick-add suggestions, each {label, path}.
let commonFolders = [];
let homeStats = {};

const SETUP_CELEBRATION_MS = 3000;
const FOLDER_LEAVE_FALLBACK_MS = 250;
const PERMS_SKIP_KEY = 'setup.perms_skipped';
const HOME_STATES = ['connected', 'connecting'];
// The card's headline and the sidebar chip's text for each state.
const HOME_STATE_KEYS = {
  connected: { headline: 'status.connected', chip: 'side.connected' },
  connecting: { headline: 'status.connecting', chip: 'side.connecting' },
  disconnected: { headline: 'status.disconnected', chip: 'side.disconnected' },
};

// ----- Connection card -----

function updateStatus(status) {
  const text = typeof status === 'string' ? status : '';
  const previous = homeStatus;
  homeStatus = HOME_STATES.includes(text) ? text : 'disconnected';
  // A new attempt ends the alert: only a refused credential keeps it, and a retry
  // with the same one would be refused again before "connecting" passes.
  if (homeStatus !== 'disconnected' && authErrorMsg) {
    authErrorMsg = '';
    renderAuthAlert();
  }
  if (homeStatus === 'connected') pairingPending = false;
  drawConnectionCard();
  if (homeStatus === 'connected' && previous !== 'connected') {
    // A new connection earns a failed agents read its retry again.
    agentsRetryQueued = false;
    callPart('loadDeviceAgents');
    callPart('terminalPickerLaneConnected');
  }
  callPart('renderAgents');
  renderHome();
}

// The frame's name: with a status it applies it, without one (a language switch)
// it redraws what is shown.
function renderStatus(status) {
  if (status === undefined) {
    drawConnectionCard();
    homeSig = null;
    renderHome();
    return;
  }
  updateStatus(status);
}

// The orb's endless loops (the connected glow's breathing, the connecting arc)
// stand still while the window is not in front of the person: a loop redraws
// the window every frame, which costs a software-drawn desktop a tenth of a core
// for something nobody is watching. They go on from where they stood as soon as
// the window has the focus again.
function followWindowFocus() {
  const update = () => {
    const away = document.visibilityState !== 'visible' || !document.hasFocus();
    document.documentElement.classList.toggle('window-away', away);
  };
  window.addEventListener('focus', update);
  window.addEventListener('blur', update);
  document.addEventListener('visibilitychange', update);
  update();
}

function drawConnectionCard() {
  const card = $('conn-card');
  const shown = authErrorMsg ? 'error' : homeStatus;
  if (card) card.setAttribute('data-state', shown);
  const orb = $('conn-orb');
  if (orb) {
    orb.className = 'orb is-' + homeStatus + (authErrorMsg ? ' is-error' : '');
  }
  const keys = HOME_STATE_KEYS[homeStatus];
  const headline = $('conn-headline');
  if (headline) {
    headline.setAttribute('data-i18n', keys.headline);
    headline.textContent = t(keys.headline);
  }
  renderConnSub();
  renderTokenNotice();
  const chip = $('conn-chip');
  if (chip) chip.setAttribute('data-state', homeStatus);
  const chipText = $('conn-chip-text');
  if (chipText) {
    chipText.setAttribute('data-i18n', keys.chip);
    chipText.textContent = t(keys.chip);
  }
}

// The agents that may use this computer now.
function homeActiveAgents() {
  const view = agentsView;
  if (!view || !Array.isArray(view.agents)) return [];
  return view.agents.filter((a) => a && a.here === 'active');
}

function homeAgentName(agent) {
  return String(agent.name || agent.slug || '');
}

// At most three names, then a space, "+" and the number of the others.
function homeAgentNames(agents) {
  const names = agents.map(homeAgentName);
  const shown = names.slice(0, 3).join(', ');
  return names.length > 3 ? shown + ' +' + (names.length - 3) : shown;
}

function settingsLink(key) {
  const link = el('button', 'btn btn-link conn-link', t(key));
  link.type = 'button';
  link.addEventListener('click', () => showView('settings'));
  return link;
}

function renderConnSub() {
  const line = $('conn-line');
  if (!line) return;
  line.textContent = '';
  line.removeAttribute('data-i18n');
  if (homeStatus !== 'connected') {
    line.textContent = t(homeStatus === 'connecting' ? 'home.sub_connecting' : 'home.sub_disconnected');
    return;
  }
  const view = agentsView;
  const failed = agentsError;
  if (!view && failed) {
    line.append(el('span', null, t('home.agents_failed')), ' ', settingsLink('home.manage'));
    return;
  }
  if (!view) {
    line.textContent = t('home.agents_unknown');
    return;
  }
  const active = homeActiveAgents();
  if (!active.length) {
    line.append(el('span', null, t('home.no_agents')), ' ', settingsLink('home.choose_agents'));
    return;
  }
  const names = homeAgentNames(active);
  const text = active.length === 1
    ? t('home.agents_count_one', { names })
    : t('home.agents_count', { n: active.length, count: active.length, names });
  line.append(el('span', null, text), ' ', settingsLink('home.manage'));
}

function renderConnButton() {
  const primary = $('conn-primary');
  const cancel = $('conn-cancel');
  if (!primary) return;
  primary.removeAttribute('data-i18n');
  if (homeStatus === 'connected') {
    primary.className = 'btn btn-danger';
    primary.disabled = false;
    primary.textContent = t('status.btn_disconnect');
  } else if (homeStatus === 'connecting') {
    primary.className = 'btn btn-primary';
    primary.disabled = true;
    primary.innerHTML = '<svg class="icon spin" aria-hidden="true"><use href="#i-spinner"/></svg>';
    primary.appendChild(el('span', null, t('status.connecting')));
  } else {
    primary.className = 'btn btn-primary';
    primary.disabled = false;
    primary.textContent = t('status.btn_connect');
  }
  if (cancel) cancel.hidden = homeStatus !== 'connecting';
}

async function doConnect() {
  let answer;
  try {
    answer = await window.go.main.App.Connect(config.server || '', homeFolders.slice(), '');
  } catch (err) {
    answer = errorText(err);
  }
  if (answer) toast(String(answer), 'error');
}

async function doDisconnect() {
  try {
    await window.go.main.App.Disconnect();
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

// ----- Authentication alert -----

function showAuthError(text) {
  authErrorMsg = typeof text === 'string' ? text : '';
  renderAuthAlert();
  drawConnectionCard();
}

// The frame's name for the "tunnel:auth_failed" event.
function showAuthAlert(text) {
  showAuthError(text);
}

function renderAuthAlert() {
  const alert = $('auth-alert');
  if (!alert) return;
  alert.hidden = !authErrorMsg;
  const text = $('auth-alert-text');
  if (text) text.textContent = authErrorMsg;
  let fix = $('auth-alert-fix');
  if (!fix) {
    fix = el('button', 'btn btn-link');
    fix.id = 'auth-alert-fix';
    fix.type = 'button';
    fix.addEventListener('click', () => showView('settings'));
    alert.appendChild(fix);
  }
  fix.textContent = t('home.fix_in_settings');
}

// ----- Where the sign-in is kept -----

// When the key store could not take the sign-in, the program keeps it for this run
// only or leaves it in config.json in clear; either way the person is told, with
// the mend, where the connection is shown: the connection card and the account card.
function tokenKeepingKey() {
  if (!config || !config.hasToken) return '';
  if (config.tokenInMemoryOnly) return 'home.token_memory_only';
  if (config.tokenInFile) return 'home.token_in_file';
  return '';
}

function renderTokenNotice() {
  const key = tokenKeepingKey();
  const places = [
    { id: 'conn-token-notice', parent: 'conn-card' },
    { id: 'settings-token-notice', parent: 'settings-account' },
  ];
  for (const place of places) {
    let notice = $(place.id);
    if (!notice) {
      const parent = $(place.parent);
      if (!parent || !key) continue;
      notice = el('p', 'alert alert-warn token-notice');
      notice.id = place.id;
      notice.setAttribute('role', 'status');
      // In the account card it stands under the line that names the server.
      const head = parent.querySelector('.card-head');
      const line = head && head.nextElementSibling;
      if (place.parent === 'settings-account' && line) line.after(notice);
      else parent.appendChild(notice);
    }
    notice.hidden = !key;
    notice.textContent = key ? t(key) : '';
  }
}

// ----- Statistics -----

function updateStats(stats) {
  homeStats = stats && typeof stats === 'object' ? Object.assign({}, stats) : {};
  const set = (id, text) => {
    const node = $(id);
    if (node) setText(node, text);
  };
  set('stat-actions', String(Number(homeStats.commandCount) || 0));
  set('stat-blocked', String(Number(homeStats.blockedCount) || 0));
  set('stat-last', homeStats.lastActivity ? String(homeStats.lastActivity) : '—');
  renderUptime();
  callPart('renderLogSummary');
}

// The frame's name for "stats".
function renderStats(stats) {
  updateStats(stats);
}

function uptimeText(secs) {
  const s = Number(secs);
  if (!(s > 0)) return '—';
  if (s < 60) return Math.floor(s) + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm';
  if (s < 86400) return Math.floor(s / 3600) + 'h';
  return Math.floor(s / 86400) + 'd';
}

// Called every second while connected; the text changes at most once a minute
// after the first.
function renderUptime() {
  const node = $('stat-uptime');
  if (node) setText(node, uptimeText(homeStats.connectedSecs));
}

// The frame's one-second ticker.
function tickSecond() {
  if (homeStatus === 'connected') {
    homeStats.connectedSecs = (Number(homeStats.connectedSecs) || 0) + 1;
    renderUptime();
  }
  callPart('tickGrants');
}

// ----- Read-only badge -----

function updateReadOnlyBadge() {
  const badge = $('readonly-badge');
  if (badge) badge.hidden = !config.readOnly;
}

function renderReadOnlyBadge() {
  updateReadOnlyBadge();
}

// ----- Setup state and the home drawing -----

function permsSkipped() {
  try {
    return window.sessionStorage.getItem(PERMS_SKIP_KEY) === '1';
  } catch (e) {
    return false;
  }
}

function desktopSession() {
  return rizodivSession;
}

function screenPerms() {
  const perms = window.permState;
  if (perms && typeof perms === 'object') return perms;
  return {};
}

function setupState() {
  const perms = screenPerms();
  const view = agentsView;
  const active = homeActiveAgents();
  const connected = homeStatus === 'connected';
  const state = {
    signedIn: !!config.hasToken,
    hasFolder: homeFolders.length > 0,
    connected,
    pairingPending: !!pairingPending && !connected,
    permsOk: !rizodivSupported || (!!perms.screen_recording && !!perms.accessibility),
    permsRead: Object.keys(perms).length > 0,
    agentsKnown: !!view && config.tokenKind !== 'legacy_agent',
  };
  state.needsAgents = state.agentsKnown && active.length === 0;
  state.complete = state.signedIn && state.connected && !state.pairingPending && !state.needsAgents;
  return state;
}

function homeSignature(state) {
  const session = desktopSession() || {};
  return JSON.stringify([
    state,
    homeActiveAgents().map((a) => a.slug),
    permsSkipped(),
    homeStatus,
    CURRENT_LANG,
    !!config.readOnly,
    homeFolders,
    commonFolders.length,
    Array.isArray(activeGrants) ? activeGrants.length : 0,
    session.state || '',
    session.agent || '',
    session.purpose || '',
  ]);
}

// Redraws the home view when anything it reads may have changed.
function renderHome() {
  const state = setupState();
  const sig = homeSignature(state);
  if (sig === homeSig) return;
  homeSig = sig;
  renderFolderCount();
  const stats = document.querySelector('#conn-card .stats');
  if (stats) stats.hidden = !state.complete;
  renderConnButton();
  updateReadOnlyBadge();
  renderSetupCard(state);
  renderQuickAdd(state);
  renderLiveCard();
  renderAttentionCard(state);
}

// The end of start-up: from now on an incomplete checklist counts as seen.
function settleHome() {
  homeSettled = true;
  homeSig = null;
  renderHome();
}

function setupStep(key, done, helpKey, actions) {
  const item = el('li', done ? 'setup-step is-done' : 'setup-step');
  const tick = el('span', 'setup-tick');
  tick.innerHTML = done ? icon('check') : '';
  const text = el('div', 'setup-text');
  text.appendChild(el('strong', null, t(key)));
  const side = el('div', 'setup-actions');
  if (!done) {
    if (helpKey) text.appendChild(el('small', null, t(helpKey)));
    for (const action of actions || []) side.appendChild(action);
  }
  item.append(tick, text, side);
  return item;
}

function stepButton(key, className, onClick) {
  const button = el('button', className, t(key));
  button.type = 'button';
  button.addEventListener('click', onClick);
  return button;
}

function renderSetupCard(state) {
  const card = $('setup-card');
  const list = $('setup-list');
  const done = $('setup-done');
  if (!card || !list || !done) return;
  if (!state.complete) {
    if (homeSettled) setupSeenIncomplete = true;
    clearTimeout(setupCollapseTimer);
    setupCollapseTimer = null;
    card.hidden = false;
    done.hidden = true;
    list.hidden = false;
    list.textContent = '';
    list.appendChild(setupStep('setup.step_signin', state.signedIn));
    const connect = stepButton('status.btn_connect', 'btn btn-primary btn-sm', () => doConnect());
    connect.disabled = homeStatus === 'connecting';
    list.appendChild(setupStep('setup.step_connect', state.connected, 'setup.step_connect_help', [connect]));
    if (state.pairingPending) {
      list.appendChild(setupStep('setup.step_pair', false, 'setup.step_pair_help'));
    }
    if (state.needsAgents) {
      const choose = stepButton('home.choose_agents', 'btn btn-secondary btn-sm', () => showView('settings'));
      list.appendChild(setupStep('checklist.choose_agents', false, 'checklist.choose_agents_help', [choose]));
    }
    if (!state.permsOk && !permsSkipped()) {
      const setUp = stepButton('setup.set_up', 'btn btn-secondary btn-sm', () => showView('security'));
      const skip = stepButton('setup.skip', 'btn btn-link btn-sm', () => {
        try {
          window.sessionStorage.setItem(PERMS_SKIP_KEY, '1');
        } catch (e) {
          // the step then comes back with the next drawing
        }
        homeSig = null;
        renderHome();
      });
      list.appendChild(setupStep('setup.step_perms', false, 'setup.step_perms_help', [setUp, skip]));
    }
    return;
  }
  if (!setupSeenIncomplete) {
    card.hidden = true;
    return;
  }
  if (!setupCelebrated) {
    setupCelebrated = true;
    const active = homeActiveAgents();
    done.textContent = active.length === 1
      ? t('home.all_set', { name: homeAgentName(active[0]) })
      : t('home.all_set_many', { count: active.length, n: active.length });
    done.hidden = false;
    list.hidden = true;
    card.hidden = false;
    clearTimeout(setupCollapseTimer);
    setupCollapseTimer = setTimeout(() => {
      setupCollapseTimer = null;
      card.hidden = true;
    }, SETUP_CELEBRATION_MS);
    return;
  }
  // Celebrated before: the card is as its timer leaves it.
  if (!setupCollapseTimer) card.hidden = true;
}

// ----- Live and attention cards -----

function renderLiveCard() {
  const card = $('live-card');
  const body = $('live-body');
  if (!card || !body) return;
  const session = desktopSession();
  const state = session && session.state;
  if (state !== 'active' && state !== 'paused') {
    card.hidden = true;
    body.textContent = '';
    return;
  }
  body.textContent = '';
  let text;
  if (state === 'paused') text = t('rizodiv.status_paused');
  else if (session.agent) text = t('rizodiv.status_active', { agent: session.agent });
  else text = t('rizodiv.hud.controlling_anon');
  body.appendChild(el('p', 'live-line', text));
  if (session.purpose) body.appendChild(el('p', 'live-purpose', session.purpose));
  const stop = el('button', 'btn btn-danger btn-sm');
  stop.type = 'button';
  stop.id = 'live-stop';
  stop.innerHTML = icon('stop');
  stop.appendChild(el('span', null, t('rizodiv.stop_control')));
  stop.addEventListener('click', () => stopRizodivControl());
  body.appendChild(stop);
  card.hidden = false;
}

function attentionRow(text, actionKey) {
  const row = el('li', 'attention-row');
  row.appendChild(el('span', null, text));
  row.appendChild(stepButton(actionKey, 'btn btn-link btn-sm', () => showView('security')));
  return row;
}

function renderAttentionCard(state) {
  const card = $('attention-card');
  const list = $('attention-list');
  if (!card || !list) return;
  list.textContent = '';
  if (state.permsRead && !state.permsOk && !permsSkipped()) {
    list.appendChild(attentionRow(t('home.attention_perms'), 'home.attention_fix'));
  }
  const grants = Array.isArray(activeGrants) ? activeGrants.length : 0;
  if (grants > 0) {
    list.appendChild(attentionRow(t('home.attention_grants', { count: grants }), 'home.attention_review'));
  }
  card.hidden = list.children.length === 0;
}

// The agents changed: the connection line and the checklist depend on them.
function renderAgentsDependents() {
  renderConnSub();
  renderHome();
  callPart('renderAgents');
  callPart('renderTerminalPicker');
}

// ----- Shared folders -----

function setSharedFolders(list) {
  homeFolders = [];
  if (!Array.isArray(list)) return;
  for (const path of list) {
    if (typeof path === 'string' && path && !homeFolders.includes(path)) homeFolders.push(path);
  }
}

function setCommonFolders(list) {
  commonFolders = Array.isArray(list)
    ? list.filter((c) => c && typeof c.path === 'string' && c.path).map((c) => ({ label: String(c.label || c.path), path: c.path }))
    : [];
  homeSig = null;
  renderHome();
}

// The last part of a path, trailing slashes and backslashes ignored.
function folderBaseName(path) {
  const trimmed = String(path).replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || String(path);
}

function renderFolderCount() {
  const count = $('folders-count');
  if (count) count.textContent = t('folders.count', { n: homeFolders.length, count: homeFolders.length });
}

function addFolderButtons() {
  return [$('add-folder-btn'), $('folders-empty-add')].filter(Boolean);
}

function renderFolders() {
  const list = $('folders-list');
  const empty = $('folders-empty');
  if (list) {
    list.textContent = '';
    for (const path of homeFolders) {
      const row = el('li', 'folder-row');
      row.setAttribute('data-path', path);
      if (path === folderEnterPath) row.classList.add('is-entering');
      if (folderLeaving.has(path)) row.classList.add('is-leaving');
      const disc = el('span', 'disc');
      disc.innerHTML = icon('folder');
      const text = el('div', 'folder-text');
      text.appendChild(el('div', 'name', folderBaseName(path)));
      const full = el('span', 'path', path);
      full.title = path;
      text.appendChild(full);
      const actions = el('div', 'actions');
      if (CAPS.revealFolder !== false) {
        const reveal = el('button', 'icon-btn folder-reveal');
        reveal.type = 'button';
        reveal.title = t('folders.finder_tip');
        reveal.setAttribute('aria-label', reveal.title);
        reveal.innerHTML = icon('external');
        reveal.addEventListener('click', () => optional(() => window.go.main.App.RevealFolder(path)));
        actions.appendChild(reveal);
      }
      const remove = el('button', 'icon-btn folder-remove');
      remove.type = 'button';
      remove.title = t('folders.remove_tip');
      remove.setAttribute('aria-label', remove.title);
      remove.innerHTML = icon('x');
      remove.addEventListener('click', () => removeFolder(homeFolders.indexOf(path)));
      actions.appendChild(remove);
      row.append(disc, text, actions);
      list.appendChild(row);
    }
  }
  folderEnterPath = null;
  if (empty) empty.hidden = homeFolders.length > 0;
  renderFolderCount();
  renderHome();
}

// Sends the new list to a running connection; a disconnected page keeps it for
// the next Connect.
function folderListChanged() {
  if (homeStatus === 'connected') doConnect();
}

function appendFolder(path) {
  if (typeof path !== 'string' || !path || homeFolders.includes(path)) return;
  homeFolders.push(path);
  folderEnterPath = path;
  renderFolders();
  folderListChanged();
}

async function addFolder() {
  if (folderPickerOpen) return;
  folderPickerOpen = true;
  for (const button of addFolderButtons()) button.disabled = true;
  try {
    const path = await window.go.main.App.SelectFolders();
    appendFolder(path);
  } catch (err) {
    toast(t('folders.picker_error', { error: errorText(err) }), 'error');
  } finally {
    folderPickerOpen = false;
    for (const button of addFolderButtons()) button.disabled = false;
  }
}

function quickAddFolder(path) {
  appendFolder(path);
}

// The row collapses first; whichever of its animation's end, its transition's end
// or the fallback timer comes first commits the removal, once.
function removeFolder(index) {
  const path = homeFolders[index];
  if (typeof path !== 'string') return;
  const row = Array.from(document.querySelectorAll('#folders-list .folder-row')).find((r) => r.getAttribute('data-path') === path);
  const token = ++folderLeaveSeq;
  const commit = () => {
    if (folderLeaving.get(path) !== token) return;
    folderLeaving.delete(path);
    const at = homeFolders.indexOf(path);
    if (at < 0) return;
    homeFolders.splice(at, 1);
    renderFolders();
    folderListChanged();
  };
  folderLeaving.set(path, token);
  if (!row || row.classList.contains('is-leaving')) {
    commit();
    return;
  }
  row.classList.add('is-leaving');
  row.addEventListener('animationend', commit, { once: true });
  row.addEventListener('transitionend', commit, { once: true });
  setTimeout(commit, FOLDER_LEAVE_FALLBACK_MS);
}

function renderQuickAdd(state) {
  const box = $('folders-quick');
  const list = $('folders-quick-list');
  if (!box || !list) return;
  const left = commonFolders.filter((c) => !homeFolders.includes(c.path));
  list.textContent = '';
  box.hidden = !state.complete || left.length === 0;
  if (box.hidden) return;
  for (const suggestion of left) {
    const chip = el('button', 'chip', suggestion.label);
    chip.type = 'button';
    chip.title = suggestion.path;
    chip.addEventListener('click', () => quickAddFolder(suggestion.path));
    list.appendChild(chip);
  }
}

// ----- Wiring -----

function registerHomeHandlers() {
  const primary = $('conn-primary');
  if (primary) {
    primary.addEventListener('click', () => {
      if (homeStatus === 'connected') doDisconnect();
      else if (homeStatus !== 'connecting') doConnect();
    });
  }
  const cancel = $('conn-cancel');
  if (cancel) cancel.addEventListener('click', () => doDisconnect());
  for (const button of addFolderButtons()) button.addEventListener('click', () => addFolder());
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', registerHomeHandlers);
else registerHomeHandlers();
