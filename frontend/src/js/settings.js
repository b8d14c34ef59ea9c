// ===== Settings view: update row, language, sign-out, server, connection test, log file, preference switches =====
// Every answer drawn in words here is kept as the state that produced it, so a
// change of language draws it again; texts from the program are shown as received.

// The automatic-update choice being written, or null.
let updateTogglePending = null;
// {server, ok, text}: the last connection test's outcome.
let testResult = null;
// Numbers connection tests; only the newest may land.
let connectionTestVersion = 0;
let connectionTestBusy = false;
// {state: "busy" | "saved" | "error", text, unchanged, server}: the last server change.
let serverResult = null;
// Per switch id: {generation, next, waiting, promise} of the write in progress.
const preferenceWrites = {};
let logoutBusy = false;

// The words of the update state that have a sentence of their own.
const UPDATE_SENTENCES = {
  idle: 'updates.idle',
  checking: 'updates.checking',
  current: 'updates.current',
  downloading: 'updates.downloading',
  ready: 'updates.ready',
  ready_manual: 'updates.ready_manual',
  waiting: 'updates.waiting',
  installing: 'updates.installing',
  error: 'updates.error',
  manual: 'updates.manual',
  blocked: 'updates.blocked',
};

function configuredServer() {
  return config.server || config.defaultServer || '';
}

// A server as typed: surrounding space and one trailing "/" removed.
function typedServer(text) {
  const server = String(text || '').trim();
  return server.endsWith('/') ? server.slice(0, -1) : server;
}

// Platform, capabilities and desktop support from a fresh configuration, as start-up takes them.
function adoptConfigPlatform() {
  PLATFORM = typeof config.platform === 'string' && config.platform ? config.platform : 'darwin';
  if (config.caps && typeof config.caps === 'object') CAPS = Object.assign({}, CAPS, config.caps);
  if (typeof CAPS.rizodivControl === 'boolean') rizodivSupported = CAPS.rizodivControl;
  if (typeof CAPS.rizodivUnavailableReason === 'string') rizodivReason = CAPS.rizodivUnavailableReason;
  applyCapabilities();
}

// An inline answer line: none hides it; otherwise {cls: "ok" | "bad" | "busy", text}.
function renderSetResult(id, answer) {
  const node = $(id);
  if (!node) return;
  if (!answer) {
    node.className = 'set-result hidden';
    node.textContent = '';
    return;
  }
  node.className = 'set-result ' + answer.cls;
  node.textContent = answer.text;
}

function serverChangeBusy() {
  return !!serverResult && serverResult.state === 'busy';
}

function renderSettings() {
  renderUpdates();
  const busy = serverChangeBusy();
  for (const id of ['server-edit', 'server-save']) {
    const node = $(id);
    if (node) node.disabled = busy;
  }
  const signedIn = $('signed-in-to');
  if (signedIn) signedIn.textContent = t('settings.signed_in_to', { server: configuredServer() });
  renderTokenNotice();
  callPart('renderAgents');
  renderConnectionTest();
  // An answer about a server that is no longer the configured one is gone.
  if (serverResult && serverResult.state === 'saved' && serverResult.server !== configuredServer()) serverResult = null;
  let answer = null;
  if (serverResult && serverResult.state === 'busy') answer = { cls: 'busy', text: serverResult.text };
  else if (serverResult && serverResult.state === 'saved') {
    answer = { cls: 'ok', text: t(serverResult.unchanged ? 'settings.server.unchanged' : 'settings.server.saved') };
  } else if (serverResult && serverResult.state === 'error') answer = { cls: 'bad', text: serverResult.text };
  renderSetResult('server-edit-msg', answer);
}

// ----- Updates -----

function showNode(id, on) {
  const node = $(id);
  if (node) node.hidden = !on;
}

function renderUpdates() {
  const row = $('updates-row');
  if (!row) return;
  const state = updateState && typeof updateState === 'object' ? updateState : null;
  const ownBuilds = !!state && !state.supported && EDITION === 'full' && PLATFORM !== 'linux';
  row.hidden = !state || (!state.supported && !ownBuilds);
  if (row.hidden) return;
  const status = $('update-status');
  if (ownBuilds) {
    showNode('update-desc', false);
    showNode('update-controls', false);
    showNode('auto-update-switch', false);
    if (status) status.textContent = t('updates.own_builds', { version: state.currentVersion || '' });
    renderSetResult('update-error', null);
    return;
  }
  showNode('update-desc', true);
  showNode('update-controls', true);
  showNode('auto-update-switch', true);
  const busy = ['checking', 'downloading', 'installing'].includes(state.state);
  const auto = $('auto-update');
  if (auto) {
    auto.checked = updateTogglePending !== null ? updateTogglePending : !!state.enabled;
    auto.disabled = updateTogglePending !== null || state.state === 'installing';
  }
  const check = $('update-check');
  if (check) check.disabled = busy;
  const install = $('update-install');
  if (install) {
    install.hidden = state.state !== 'ready';
    install.disabled = busy;
  }
  let word = state.state || 'idle';
  if (!state.enabled) {
    if (word === 'idle' || word === 'current') word = 'manual';
    else if (word === 'ready') word = 'ready_manual';
  }
  if (!Object.hasOwn(UPDATE_SENTENCES, word)) word = 'idle';
  const withAvailable = ['downloading', 'ready', 'ready_manual'].includes(word);
  const sentence = t(UPDATE_SENTENCES[word], {
    version: withAvailable ? state.availableVersion || '' : state.currentVersion || '',
    error: state.error || '',
  });
  if (status) status.textContent = t('updates.version', { version: state.currentVersion || '' }) + ' · ' + sentence;
  renderSetResult('update-error', state.error ? { cls: 'bad', text: String(state.error) } : null);
}

// "update:status": counted, so a read that started before it does not win.
function onUpdateStatus(state) {
  updateEventVersion++;
  updateState = state;
  renderUpdates();
}

async function refreshUpdateStatus() {
  const seen = updateEventVersion;
  try {
    const state = await window.go.main.App.GetUpdateStatus();
    if (seen !== updateEventVersion) return;
    updateState = state;
    renderUpdates();
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

// Start-up's read of the update state.
function loadUpdateStatus() {
  return refreshUpdateStatus();
}

async function toggleAutoUpdate() {
  const box = $('auto-update');
  if (!box) return;
  if (updateTogglePending !== null) {
    renderUpdates();
    return;
  }
  updateTogglePending = !!box.checked;
  renderUpdates();
  const seen = updateEventVersion;
  try {
    const answer = await window.go.main.App.SetAutoUpdate(updateTogglePending);
    // A newer event keeps its progress; only the confirmed choice is taken over.
    if (seen === updateEventVersion || !updateState) updateState = answer;
    else if (answer && typeof answer === 'object') updateState = Object.assign({}, updateState, { enabled: answer.enabled });
  } catch (err) {
    toast(errorText(err), 'error');
  }
  updateTogglePending = null;
  renderUpdates();
}

async function checkForUpdates() {
  try {
    await window.go.main.App.CheckForUpdates();
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

async function installUpdate() {
  try {
    await window.go.main.App.InstallUpdate();
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

// ----- Language -----

// Changes run one after another; the last choice wins and is the one written.
function changeLanguage() {
  const select = $('lang-select');
  if (!select) return Promise.resolve();
  const code = select.value;
  const request = ++languageRequestVersion;
  const run = async () => {
    if (request !== languageRequestVersion) return;
    // Becomes the load's own number once the language is applied.
    let mine = request;
    let failure = null;
    try {
      const table = await fetchTable(code);
      if (request !== languageRequestVersion) return;
      const answer = await window.go.main.App.SetLanguage(code);
      if (answer) throw answer;
      // A newer choice waits behind this one and shows its own language.
      if (request !== languageRequestVersion) return;
      const loading = loadLanguage(code, table);
      mine = languageRequestVersion;
      await loading;
    } catch (err) {
      failure = err;
    }
    if (mine !== languageRequestVersion) return;
    if (failure !== null) toast(errorText(failure), 'error');
    const shown = $('lang-select');
    if (shown) shown.value = CURRENT_LANG;
  };
  languageChangeQueue = languageChangeQueue.then(run).catch((err) => console.error('changeLanguage', err));
  return languageChangeQueue;
}

// ----- Account and server -----

// Back to the signed-out page after the program dropped the sign-in.
function showSignedOut() {
  callPart('resetLocalPortal', 'sign-out or server change');
  callPart('setSharedFolders', []);
  callPart('renderFolders');
  showLogin();
}

async function doLogout() {
  if (logoutBusy) return;
  logoutBusy = true;
  try {
    let yes = false;
    try {
      yes = await window.go.main.App.Confirm(t('settings.logout.confirm'));
    } catch (err) {
      // No way to ask counts as no, and the person learns why nothing happened.
      toast(errorText(err), 'error');
      return;
    }
    if (!yes) return;
    let failed = false;
    try {
      await window.go.main.App.SignOut();
    } catch (err) {
      failed = true;
      toast(errorText(err), 'error');
    }
    // A read that a newer sign-in made stale stops here: that sign-in draws the page.
    // A failed one keeps the configuration as it was.
    const fresh = await readAccountConfig(config);
    if (!fresh) return;
    config = fresh;
    callPart('noteAppsAccount', config.account);
    adoptConfigPlatform();
    // A call that failed may never have reached the program: while the program
    // still holds the sign-in, the page does not say it is gone. A sign-out that
    // answered always ends in the sign-in view.
    if (failed && config.hasToken) return;
    fillServerFields();
    showSignedOut();
  } finally {
    logoutBusy = false;
  }
}

async function saveServer() {
  if (serverChangeBusy()) return;
  const field = $('server-edit');
  const server = typedServer(field ? field.value : '');
  serverResult = { state: 'busy', text: '…' };
  renderSettings();
  try {
    const answer = await window.go.main.App.SetServer(server);
    if (answer) throw answer;
    const fresh = await readAccountConfig();
    if (!fresh) {
      serverResult = null;
      renderSettings();
      return;
    }
    config = fresh;
    callPart('noteAppsAccount', config.account);
    adoptConfigPlatform();
    fillServerFields();
    // The same server, or one of its aliases, keeps the sign-in and everything shown.
    const unchanged = !!config.hasToken;
    serverResult = { state: 'saved', unchanged, server: configuredServer() };
    if (!unchanged) showSignedOut();
  } catch (err) {
    serverResult = { state: 'error', text: errorText(err) };
  }
  renderSettings();
}

// ----- Connection test -----

async function testConnection() {
  if (connectionTestBusy || serverChangeBusy()) return;
  const version = ++connectionTestVersion;
  const server = configuredServer();
  connectionTestBusy = true;
  testResult = null;
  renderConnectionTest();
  let result;
  try {
    const answer = await window.go.main.App.TestConnection();
    result = answer ? { server, ok: false, text: String(answer) } : { server, ok: true, text: '' };
  } catch (err) {
    result = { server, ok: false, text: errorText(err) };
  }
  if (version !== connectionTestVersion) return;
  if (server === configuredServer()) testResult = result;
  connectionTestBusy = false;
  renderConnectionTest();
}

function clearConnectionTest() {
  connectionTestVersion++;
  connectionTestBusy = false;
  testResult = null;
  renderConnectionTest();
}

function renderConnectionTest() {
  if (testResult && testResult.server !== configuredServer()) testResult = null;
  const button = $('test-btn');
  if (button) {
    button.disabled = connectionTestBusy || serverChangeBusy();
    button.textContent = connectionTestBusy ? '…' : t('settings.test.btn');
  }
  let answer = null;
  if (connectionTestBusy) answer = { cls: 'busy', text: '…' };
  else if (testResult && testResult.ok) answer = { cls: 'ok', text: '✓ ' + t('settings.test.ok', { server: testResult.server }) };
  else if (testResult) answer = { cls: 'bad', text: '✗ ' + testResult.text };
  renderSetResult('test-msg', answer);
}

// ----- Log file, quit, hide -----

async function openLogFile() {
  try {
    const answer = await window.go.main.App.OpenLogFile();
    if (answer) toast(String(answer), 'error');
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

function quitApp() {
  return optional(() => window.go.main.App.Quit());
}

function hideWindow() {
  return optional(() => window.go.main.App.HideWindow());
}

// ----- Preference switches -----

// Switches that are on unless the configuration says false.
const PREFERENCES_ON_BY_DEFAULT = ['notify', 'rizodivLogThumbs', 'localHttpEnabled'];

function confirmedPreference(key) {
  return PREFERENCES_ON_BY_DEFAULT.includes(key) ? config[key] !== false : !!config[key];
}

// The override controls' generation; it moves when the person's session changes.
function grantControlGeneration() {
  return overrideControlGeneration;
}

// Writes a switch's value and ends showing what the program confirms. While a
// write runs, a newer value waits and only the newest is written next.
function savePreference(id, key, write, followUp) {
  const box = $(id);
  if (!box) return Promise.resolve();
  const value = !!box.checked;
  const generation = grantControlGeneration();
  const running = preferenceWrites[id];
  if (running && running.generation === generation) {
    running.next = value;
    running.waiting = true;
    return running.promise;
  }
  const state = { generation, next: value, waiting: true, promise: null };
  preferenceWrites[id] = state;
  box.disabled = true;
  state.promise = (async () => {
    while (preferenceWrites[id] === state && state.waiting) {
      const wanted = state.next;
      state.waiting = false;
      let failure = '';
      try {
        const answer = await write(wanted);
        if (answer) failure = String(answer);
      } catch (err) {
        failure = errorText(err);
      }
      // A rejected call may still have been applied: the program's value decides.
      const fresh = await optional(() => window.go.main.App.GetConfig(), null);
      if (fresh && typeof fresh === 'object' && key in fresh) config[key] = fresh[key];
      if (followUp) followUp();
      if (preferenceWrites[id] === state && failure) toast(failure, 'error');
    }
    if (preferenceWrites[id] === state) {
      delete preferenceWrites[id];
      setSwitch(id, confirmedPreference(key));
      box.disabled = false;
    }
  })();
  return state.promise;
}

// Drops every write still waiting and shows the saved values again; for a change
// of the person's session.
function resetPreferenceWrites() {
  for (const [id, key] of Object.entries(PREFERENCE_SWITCHES)) {
    if (!preferenceWrites[id]) continue;
    delete preferenceWrites[id];
    setSwitch(id, confirmedPreference(key));
    const box = $(id);
    if (box) box.disabled = false;
  }
}

// Switch id → configuration key.
const PREFERENCE_SWITCHES = {
  'read-only': 'readOnly',
  'allow-unrestricted-shell': 'allowUnrestrictedShell',
  'notify-toggle': 'notify',
  'rizodiv-thumbs-toggle': 'rizodivLogThumbs',
  'launch-at-login': 'launchAtLogin',
  'local-http-enabled': 'localHttpEnabled',
};

function toggleReadOnly() {
  return savePreference('read-only', 'readOnly', (on) => window.go.main.App.SetReadOnly(on), () => callPart('renderReadOnlyBadge'));
}

function toggleUnrestrictedShell() {
  return savePreference('allow-unrestricted-shell', 'allowUnrestrictedShell', (on) => window.go.main.App.SetAllowUnrestrictedShell(on));
}

function toggleNotify() {
  return savePreference('notify-toggle', 'notify', (on) => window.go.main.App.SetNotify(on));
}

function toggleRizodivThumbs() {
  return savePreference('rizodiv-thumbs-toggle', 'rizodivLogThumbs', (on) => window.go.main.App.SetRizodivLogThumbs(on));
}

function toggleLaunchAtLogin() {
  return savePreference('launch-at-login', 'launchAtLogin', (on) => window.go.main.App.SetLaunchAtLogin(on));
}

function registerSettingsHandlers() {
  const handlers = {
    'read-only': ['change', toggleReadOnly],
    'allow-unrestricted-shell': ['change', toggleUnrestrictedShell],
    'notify-toggle': ['change', toggleNotify],
    'rizodiv-thumbs-toggle': ['change', toggleRizodivThumbs],
    'launch-at-login': ['change', toggleLaunchAtLogin],
    'local-http-enabled': ['change', toggleLocalHTTP],
    'auto-update': ['change', toggleAutoUpdate],
    'update-check': ['click', checkForUpdates],
    'update-install': ['click', installUpdate],
    'lang-select': ['change', changeLanguage],
    'logout-btn': ['click', doLogout],
    'server-save': ['click', saveServer],
    'test-btn': ['click', testConnection],
    'settings-log-btn': ['click', openLogFile],
    'quit-btn': ['click', quitApp],
  };
  for (const [id, [type, fn]] of Object.entries(handlers)) {
    const node = $(id);
    if (node) node.addEventListener(type, () => fn());
  }
  const server = $('server-edit');
  if (server) {
    server.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        saveServer();
      }
    });
  }
}

registerSettingsHandlers();
