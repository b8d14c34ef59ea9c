// ===== UI events: the one place where the page subscribes =====
// The window delivers an event only to current listeners, so every subscription
// is made before start-up's first slow call.

let updateState = null;
let updateEventVersion = 0;
let overridesRevision = 0;
let activeGrants = [];
let pairingPending = false;
let agentsView = null;
let agentsError = null;
let agentsRetryQueued = false;
let localModelPull = null;
let localSyncState = null;

function on(name, handler) {
  window.runtime.EventsOn(name, (payload) => {
    try {
      handler(payload);
    } catch (e) {
      console.error(name, e);
    }
  });
}

function registerEventHandlers() {
  on('update:status', (state) => callPart('onUpdateStatus', state));
  on('portal:target', (target) => {
    portalTarget = target || null;
    callPart('onPortalTarget', target);
  });
  on('website:policy', (policy) => callPart('onWebsitePolicy', policy));
  on('website:approval-request', (request) => callPart('onWebsiteApprovalRequest', request));
  on('website:approval-resolved', (resolved) => callPart('onWebsiteApprovalResolved', resolved));
  on('auth:adopted', (account) => {
    accountGeneration++;
    callPart('onAuthenticationAdopted', account);
  });
  on('keyring:locked', (locked) => callPart('onKeyringLocked', locked));
  on('notice:open', (target) => callPart('openNoticeTarget', target));
  // Asked once, right after subscribing: a notice clicked before the page was up.
  optional(() => window.go.main.App.TakeNoticeTarget(), '').then((path) => {
    if (path) callPart('openNoticeTarget', path);
  });
  callPart('startShellAttentionReports');
  const generation = accountGeneration;
  optional(() => window.go.main.App.WebsiteRequests(), []).then((requests) => {
    if (generation !== accountGeneration || !Array.isArray(requests)) return;
    for (const request of requests) {
      if (request && !request.read) callPart('onWebsiteApprovalRequest', request);
    }
  });
  on('screencast:msg', (msg) => callPart('relayScreencastMessage', msg));
  on('local:model_pull', (pull) => {
    if (!$('models-body') || !localModelsView) return;
    localModelPull = pull && pull.status !== 'cancelled' ? pull : null;
    callPart('renderLocalModels');
    if (pull && pull.status === 'done') {
      setTimeout(() => callPart('refreshLocalModels'), 500);
      setTimeout(() => callPart('refreshLocalRuntime'), 6000);
    }
  });
  on('local:sync', (sync) => {
    if (!$('local-body')) return;
    localSyncState = sync;
    callPart('renderLocalRuntimeCard');
  });
  on('status', (status) => callPart('renderStatus', status));
  on('log', (entry) => callPart('addActivityRow', entry));
  on('stats', (stats) => callPart('renderStats', stats));
  on('overrides', (grants) => {
    overridesRevision++;
    activeGrants = Array.isArray(grants) ? grants : [];
    callPart('renderPermissionsAndGrants');
    callPart('renderTerminalPicker');
  });
  on('device:pair_request', (request) => {
    pairingPending = true;
    if (callPart('openPairingDialog', request) === undefined) openModal('pairing-overlay', $('pairing-deny'));
    callPart('renderHome');
  });
  on('device:paired', () => {
    closeModal('pairing-overlay');
    pairingPending = false;
    callPart('renderHome');
  });
  on('grant:permission_request', (request) => {
    if (callPart('openGrantPrompt', request) === undefined) openModal('grant-prompt-overlay', $('grant-prompt-deny'));
  });
  on('grant:permission_closed', (closed) => callPart('closeGrantPrompt', closed));
  on('vault:changed', () => {
    if (currentView === 'keys') callPart('loadVaultKeys');
  });
  on('vault:pin_request', (request) => callPart('openVaultPIN', request));
  on('vault:pin_wrong', (info) => callPart('onVaultPINWrong', info));
  on('vault:pin_done', (info) => callPart('onVaultPINDone', info));
  on('rizodiv:state', (state) => callPart('applyRizodivSession', state));
  on('tunnel:auth_failed', (payload) => {
    const message = payload && payload.message ? payload.message : t('status.auth_failed');
    callPart('showAuthAlert', message);
  });
  on('agents:changed', (view) => {
    if (view && !view.errorCode) {
      agentsView = view;
      agentsError = null;
      agentsRetryQueued = false;
    }
    callPart('renderAgentsDependents');
  });
  on('agents:hint_applied', (result) => {
    if (!result || (typeof result === 'object' && Object.keys(result).length === 0)) return;
    if (result.ok) {
      toast(t('agents.hint_toast', { name: result.name || result.slug || '' }), 'success');
      callPart('loadDeviceAgents');
    } else {
      toast(result.error || t('agents.hint_failed'), 'error');
    }
  });
  // Looked up when the event arrives: those parts of the page may load later.
  on('apps:changed', (payload) => callPart('onAppsChanged', payload));
  on('local_http:changed', (payload) => callPart('onLocalHTTPChanged', payload));
  on('apps:consent_needed', (payload) => callPart('onAppsConsentNeeded', payload));
  on('local_http:refused', (payload) => callPart('onLocalHTTPRefused', payload));
}
