// ===== Start-up =====

async function applyEdition() {
  const edition = await optional(() => window.go.main.App.Edition(), 'full');
  EDITION = edition === 'cloud' ? 'cloud' : 'full';
  document.body.classList.toggle('edition-cloud', EDITION === 'cloud');
}

function fillServerFields() {
  const server = configuredServer();
  for (const id of ['signin-server', 'server-edit']) {
    const field = $(id);
    if (field) field.value = server;
  }
}

function setSwitch(id, on) {
  const box = $(id);
  if (box) box.checked = !!on;
}

function addRefreshOccasions(fn) {
  window.addEventListener('focus', fn);
  window.addEventListener('pageshow', fn);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') fn();
  });
}

async function init() {
  // 1. The configuration, unless the account changed while it was read.
  const fresh = await readAccountConfig({});
  if (!fresh) return;
  config = fresh;
  callPart('noteAppsAccount', config.account);

  // 2. The edition, before any text is drawn.
  await applyEdition();

  // 3. Not awaited: the portal check can take its whole time-out.
  optional(() => window.go.main.App.PortalTarget(), null).then((target) => {
    if (target && !portalTarget) portalTarget = target;
    callPart('drawSigninOfflineLine', target);
  });

  // 4. Platform and capabilities.
  adoptConfigPlatform();

  // 5. Language.
  const wanted = AVAILABLE_LANGS.includes(config.language) ? config.language : 'en';
  await loadLanguage(wanted).catch(() => applyStaticStrings(document));
  await populateLangSelect();

  // 6. Navigation and dialogs.
  registerNavigation();
  registerModalHandlers();
  callPart('bindAgentsCard');
  callPart('bindWebsiteApproval');
  callPart('registerScreenPermissionControls');

  // 7. Fields and switches from the configuration.
  fillServerFields();
  callPart('applySigninButtonRule');
  setSwitch('launch-at-login', config.launchAtLogin);
  setSwitch('read-only', config.readOnly);
  setSwitch('allow-unrestricted-shell', config.allowUnrestrictedShell);
  setSwitch('notify-toggle', config.notify !== false);
  setSwitch('rizodiv-thumbs-toggle', config.rizodivLogThumbs !== false);
  setSwitch('local-http-enabled', config.localHttpEnabled !== false);
  callPart('renderReadOnlyBadge');

  // 8. Every UI event, before any further slow call.
  registerEventHandlers();
  callPart('startLivePokeRelay');

  // 9. The update state, when this program reports one.
  if (window.go && window.go.main && window.go.main.App && typeof window.go.main.App.GetUpdateStatus === 'function') {
    callPart('loadUpdateStatus');
  }

  // 10. Where the log file lives.
  const logPath = await optional(() => window.go.main.App.LogFilePath(), '');
  if (logPath) {
    for (const id of ['log-file-path', 'activity-log-path']) {
      const node = $(id);
      if (node) node.textContent = logPath;
    }
  }

  // 11. Common folders for the quick-add row.
  const common = await optional(() => window.go.main.App.GetCommonFolders(), null);
  if (common) callPart('setCommonFolders', common);

  // 12. The permission catalogue.
  const catalog = await optional(() => window.go.main.App.SecurityCatalog(), null);
  if (catalog) {
    callPart('fillGrantKinds', catalog);
    callPart('refreshOverrides');
  }

  // 13. Desktop control.
  const rizodiv = await optional(() => window.go.main.App.RizodivStatus(), null);
  if (rizodiv && typeof rizodiv === 'object') {
    if (typeof rizodiv.supported === 'boolean') rizodivSupported = rizodiv.supported;
    if (typeof rizodiv.reason === 'string') rizodivReason = rizodiv.reason;
  }
  applyCapabilities();
  callPart('fillGrantKinds', catalog);
  callPart('applyRizodivSession', (rizodiv && rizodiv.session) || { state: 'none' });
  callPart('renderRizodiv');
  callPart('startVault');

  // 14. Timers and the occasions after which events may have been missed.
  callPart('followWindowFocus');
  const refreshSession = () => callPart('refreshRizodivSession');
  setInterval(refreshSession, 2000);
  addRefreshOccasions(refreshSession);
  setInterval(() => callPart('portalFrameHealthCheck'), 5000);
  const refreshPrompt = () => callPart('refreshPendingGrantPrompt');
  refreshPrompt();
  setInterval(refreshPrompt, 2000);
  addRefreshOccasions(refreshPrompt);

  // 15. Screen-control permissions, once.
  callPart('refreshScreenPermissions');

  // 16. Signed in: the app shell and what it shows.
  if (config.hasToken) {
    showMain();
    callPart('loadDeviceAgents');
    callPart('loadApps');
    callPart('loadLocalServices');
    callPart('setSharedFolders', config.folders || []);
    callPart('renderFolders');
  } else {
    showLogin();
  }

  // 17. Connection status and statistics.
  const status = await optional(() => window.go.main.App.GetStatus(), null);
  if (status) callPart('renderStatus', status);
  const stats = await optional(() => window.go.main.App.GetStats(), null);
  if (stats) callPart('renderStats', stats);
  callPart('startLocalRuntimePolling');

  // 18. The activity log so far, merged with what arrived live.
  const logs = await optional(() => window.go.main.App.GetLogs(), null);
  if (Array.isArray(logs)) callPart('replayActivity', logs);
  callPart('renderActivityEmptyState');

  // 19. The home view is settled.
  callPart('settleHome');

  // 20. The one-second ticker.
  setInterval(() => callPart('tickSecond'), 1000);
}

window.__ready = init();
