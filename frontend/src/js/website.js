// ===== Website access: the approval panel, access requests and their notices =====
// The page never grants anything: it shows what the program's policy says, asks for
// access, and shows other installations' requests until they are decided or dismissed.

let websitePolicy = null;
let websiteResolvedEvents = {};
// Moves whenever the account-bound request state is cleared; older answers are dropped.
let websiteRequestAccountGeneration = 0;
let platformRequestSending = false;
let platformRequestTask = 0;
let websiteRequestDialogQueue = [];
let websiteRequestDialogActive = null;
let websiteRequestDialogReturnFocus = null;

function websiteAllowed(policy) {
  return !!policy && policy.website_allowed === true && policy.approval_status === 'approved';
}

function websiteLevelTitle(role) {
  return t(role === 'full_access' ? 'platform.welcome.full_title' : 'platform.welcome.assigned_title');
}

function onWebsitePolicy(policy) {
  const previous = websitePolicy;
  websitePolicy = policy || null;
  const empty = !policy || (!policy.device_id && !policy.approval_status && !policy.error);
  if (empty || (previous && previous.device_id && policy.device_id && previous.device_id !== policy.device_id)) {
    clearWebsiteRequestDialogs();
  }
  const allowed = websiteAllowed(policy);
  const p = policy || {};
  const changed = !!previous && (previous.device_id !== p.device_id ||
    previous.website_policy_version !== p.website_policy_version || previous.website_role !== p.website_role);
  if (!allowed || changed) {
    callPart('portalLog', 'portal frames cleared: installation policy ' +
      (allowed ? 'changed' : 'does not allow the website') + ' (' + (p.approval_status || '?') +
      ', v' + (p.website_policy_version || 0) + (p.error ? ', error' : '') + ')');
    callPart('clearPortalFrames');
  }
  renderWebsiteApproval(policy);
  if (policy && !policy.error && policy.device_id && ['approved', 'denied', 'revoked'].includes(policy.approval_status)) {
    dropWebsiteRequests(policy.device_id, Number.MAX_SAFE_INTEGER);
  }
}

function websiteIdentityItems(source, ownDevice) {
  const device = ownDevice && agentsView && agentsView.device ? agentsView.device : {};
  const id = source.device_id || device.device_id || '';
  return [
    source.name || device.name || '',
    source.description || device.description || '',
    id ? t('platform.dialog.installation', { id }) : t('computer.pending'),
  ].filter(Boolean);
}

function renderWebsiteApproval(policy) {
  if (policy === undefined) policy = websitePolicy;
  const panel = $('website-approval');
  if (!panel) return;
  const allowed = websiteAllowed(policy);
  panel.hidden = allowed;
  const empty = $('nimbrook-empty');
  if (empty) empty.classList.toggle('platform-approval-active', !allowed);
  const p = policy || {};
  const identity = $('website-approval-identity');
  if (identity) identity.textContent = websiteIdentityItems(p, true).join(' · ');
  const status = $('website-approval-status');
  if (status && !platformRequestSending) {
    let text;
    if (p.error) text = t('platform.welcome.unverified');
    else if (p.approval_status === 'denied') text = t('platform.welcome.denied');
    else if (p.requested_role && p.approval_status === 'pending') {
      text = t('platform.welcome.pending', { level: websiteLevelTitle(p.requested_role) });
    } else text = t('platform.welcome.closed');
    status.textContent = text;
  }
  for (const id of ['website-approval-open', 'website-approval-copy']) {
    const button = $(id);
    if (button) button.disabled = !p.approval_url;
  }
}

async function requestPlatformView() {
  if (platformRequestSending) return;
  const task = ++platformRequestTask;
  const generation = websiteRequestAccountGeneration;
  platformRequestSending = true;
  const button = $('platform-view-request');
  const status = $('website-approval-status');
  if (button) button.disabled = true;
  if (status) status.textContent = t('platform.dialog.sending');
  const current = () => generation === websiteRequestAccountGeneration && task === platformRequestTask;
  try {
    const answer = await window.go.main.App.RequestWebsiteAccess('assigned_agents');
    if (!current()) return;
    if (answer && answer.submitted) {
      platformRequestSending = false;
      onWebsitePolicy(answer);
      if (status) status.textContent = t('platform.welcome.sent');
      queueWebsiteRequestDialog({ kind: 'sent', request: answer });
      return;
    }
    const code = answer && answer.errorCode;
    const text = code === 'use_account_token' ? t('platform.dialog.account_required')
      : (answer && answer.error) || t('platform.dialog.failed', { error: '' });
    if (status) status.textContent = text;
    queueWebsiteRequestDialog({ kind: 'error', request: websitePolicy || {}, error: text, signIn: code === 'use_account_token' });
  } catch (e) {
    if (!current()) return;
    if (status) status.textContent = errorText(e);
    queueWebsiteRequestDialog({ kind: 'error', request: websitePolicy || {}, error: errorText(e) });
  } finally {
    if (current()) {
      platformRequestSending = false;
      if (button) button.disabled = false;
    }
  }
}

function openWebsiteApproval() {
  const url = websitePolicy && websitePolicy.approval_url;
  if (url) optional(() => window.go.main.App.OpenURL(url));
}

async function copyWebsiteApproval() {
  const url = websitePolicy && websitePolicy.approval_url;
  if (!url) return;
  const status = $('website-approval-status');
  try {
    // The window refuses the page's own clipboard writes: the program copies it.
    await window.go.main.App.ClipboardSetText(url);
    if (status) status.textContent = t('platform.welcome.copied');
  } catch (e) {
    // No clipboard to reach (no display): the link is shown to copy by hand rather
    // than the error.
    if (status) status.textContent = t('platform.welcome.copy_failed', { url });
  }
}

// ----- Requests of installations: notice cards and the dialog queue -----

function websiteRequestCardId(request) {
  if (request.event_id) return 'website-request-event-' + request.event_id;
  return 'website-request-event-' + [request.device_id || 'unknown', request.requested_at || '', request.requested_role || ''].join(':');
}

function removeWebsiteRequestCard(cardId) {
  const card = cardId ? document.getElementById(cardId) : null;
  if (card) card.remove();
  const box = $('website-request-notice');
  if (box && !box.children.length) box.remove();
}

function dismissWebsiteRequestEvent(request, cardId) {
  const id = Number(request.event_id);
  if (id) optional(() => window.go.main.App.DismissWebsiteRequest(id));
  removeWebsiteRequestCard(cardId);
}

function onWebsiteApprovalRequest(request) {
  if (!request || typeof request !== 'object') return;
  const resolved = websiteResolvedEvents[request.device_id || ''] || 0;
  if (request.event_id && Number(request.event_id) <= resolved) return;
  const cardId = websiteRequestCardId(request);
  if (document.getElementById(cardId)) return;
  let box = $('website-request-notice');
  if (!box) {
    box = el('div');
    box.id = 'website-request-notice';
    document.body.appendChild(box);
  }
  const card = el('div', 'website-request-card');
  card.id = cardId;
  // A decision drops the card even after its dialog item is gone (reviewed).
  card.dataset.device = request.device_id || '';
  card.dataset.eventId = String(Number(request.event_id) || 0);
  card.appendChild(el('strong', null, t('platform.dialog.card')));
  card.appendChild(el('small', null, websiteIdentityItems(request, false).join(' · ')));
  const open = el('button', 'btn btn-primary btn-sm', t('platform.welcome.open'));
  open.type = 'button';
  open.addEventListener('click', () => optional(() => window.go.main.App.OpenWebsiteApproval(request.device_id || '')));
  const dismiss = el('button', 'btn btn-secondary btn-sm', t('platform.dialog.dismiss'));
  dismiss.type = 'button';
  dismiss.addEventListener('click', () => {
    if (websiteRequestDialogActive && websiteRequestDialogActive.cardId === cardId) dismissWebsiteRequestDialog();
    else dismissWebsiteRequestEvent(request, cardId);
  });
  const actions = el('div', 'welcome-actions');
  actions.append(open, dismiss);
  card.appendChild(actions);
  box.appendChild(card);
  queueWebsiteRequestDialog({ kind: 'incoming', request, cardId });
}

function queueWebsiteRequestDialog(item) {
  if (item.cardId && ((websiteRequestDialogActive && websiteRequestDialogActive.cardId === item.cardId) ||
      websiteRequestDialogQueue.some((q) => q.cardId === item.cardId))) {
    return;
  }
  websiteRequestDialogQueue.push(item);
  if (!websiteRequestDialogActive) showNextWebsiteRequestDialog();
}

function showNextWebsiteRequestDialog() {
  const dialog = $('website-request-dialog');
  const item = websiteRequestDialogQueue.shift();
  if (!item || !dialog) return;
  websiteRequestDialogActive = item;
  websiteRequestDialogReturnFocus = document.activeElement;
  const request = item.request || {};
  const own = item.kind !== 'incoming' || (websitePolicy && request.device_id && request.device_id === websitePolicy.device_id);
  const lines = websiteIdentityItems(request, !!own);
  lines.push(t('platform.dialog.level', { level: websiteLevelTitle(request.requested_role) }));
  $('website-request-dialog-identity').textContent = lines.join('\n');
  $('website-request-dialog-title').textContent = t(item.kind === 'error' ? 'platform.dialog.failed_title'
    : item.kind === 'sent' ? 'platform.dialog.sent_title' : 'platform.dialog.incoming_title');
  $('website-request-dialog-body').textContent = item.error || (item.kind === 'sent' ? t('platform.dialog.sent_body')
    : t('platform.dialog.incoming_body', { name: lines[0], level: websiteLevelTitle(request.requested_role) }));
  const review = $('website-request-dialog-review');
  const signIn = $('website-request-dialog-signin');
  review.hidden = item.kind === 'error';
  signIn.hidden = !item.signIn;
  signIn.disabled = false;
  document.body.classList.add('platform-request-dialog-open');
  if (!dialog.open) dialog.showModal();
  (item.signIn ? signIn : item.kind === 'error' ? $('website-request-dialog-dismiss') : review).focus();
}

function finishWebsiteRequestDialog(dismissed) {
  const item = websiteRequestDialogActive;
  const dialog = $('website-request-dialog');
  if (dialog && dialog.open) dialog.close();
  websiteRequestDialogActive = null;
  if (!websiteRequestDialogQueue.length) document.body.classList.remove('platform-request-dialog-open');
  const back = websiteRequestDialogReturnFocus;
  websiteRequestDialogReturnFocus = null;
  if (back && document.contains(back) && typeof back.focus === 'function') back.focus();
  if (dismissed && item && item.kind === 'incoming') dismissWebsiteRequestEvent(item.request || {}, item.cardId);
  showNextWebsiteRequestDialog();
}

function dismissWebsiteRequestDialog() {
  finishWebsiteRequestDialog(true);
}

function reviewWebsiteRequestDialog() {
  const item = websiteRequestDialogActive;
  if (!item || item.kind === 'error') return;
  const device = (item.request && item.request.device_id) || '';
  optional(() => window.go.main.App.OpenWebsiteApproval(device));
  finishWebsiteRequestDialog(false);
}

async function signInForWebsiteRequest() {
  const item = websiteRequestDialogActive;
  if (!item || !item.signIn) return;
  const button = $('website-request-dialog-signin');
  const body = $('website-request-dialog-body');
  button.disabled = true;
  try {
    const error = await window.go.main.App.UpgradeSignIn();
    if (websiteRequestDialogActive !== item) return;
    if (error) {
      body.textContent = String(error);
      return;
    }
    const fresh = await readAccountConfig(null);
    if (fresh) config = fresh;
    const status = $('website-approval-status');
    const account = config.account || {};
    if (status) status.textContent = t('platform.dialog.signed_in', { name: account.accountId || configuredServer() });
    finishWebsiteRequestDialog(false);
    callPart('refreshLocalRuntime');
  } catch (e) {
    if (websiteRequestDialogActive === item) body.textContent = errorText(e);
  } finally {
    button.disabled = false;
  }
}

// Drops every queued item and card of `device` up to event `upTo`.
function dropWebsiteRequests(device, upTo) {
  const matches = (item) => item.kind !== 'error' && item.request && item.request.device_id === device &&
    Number(item.request.event_id || 0) <= upTo;
  websiteRequestDialogQueue = websiteRequestDialogQueue.filter((item) => {
    if (!matches(item)) return true;
    removeWebsiteRequestCard(item.cardId);
    return false;
  });
  if (websiteRequestDialogActive && matches(websiteRequestDialogActive)) {
    removeWebsiteRequestCard(websiteRequestDialogActive.cardId);
    finishWebsiteRequestDialog(false);
  }
  for (const card of document.querySelectorAll('#website-request-notice .website-request-card')) {
    if (card.dataset.device === device && Number(card.dataset.eventId) <= upTo) removeWebsiteRequestCard(card.id);
  }
}

function onWebsiteApprovalResolved(resolved) {
  const device = resolved && resolved.device_id;
  const id = Number(resolved && resolved.event_id);
  if (!device || !id || id <= (websiteResolvedEvents[device] || 0)) return;
  websiteResolvedEvents[device] = id;
  dropWebsiteRequests(device, id);
  refreshAuthoritativeWebsiteState();
}

async function refreshAuthoritativeWebsiteState() {
  const generation = websiteRequestAccountGeneration;
  try {
    const policy = await window.go.main.App.WebsitePolicy();
    if (generation !== websiteRequestAccountGeneration) return;
    onWebsitePolicy(policy);
    callPart('loadDeviceAgents');
    const target = await window.go.main.App.PortalTarget();
    if (generation !== websiteRequestAccountGeneration) return;
    callPart('onPortalTarget', target);
  } catch (e) {
    if (generation === websiteRequestAccountGeneration) toast(errorText(e), 'error');
  }
}

function clearWebsiteRequestDialogs() {
  websiteResolvedEvents = {};
  websiteRequestAccountGeneration++;
  platformRequestSending = false;
  platformRequestTask++;
  const button = $('platform-view-request');
  if (button) button.disabled = false;
  websiteRequestDialogQueue = [];
  websiteRequestDialogActive = null;
  const dialog = $('website-request-dialog');
  if (dialog && dialog.open) dialog.close();
  document.body.classList.remove('platform-request-dialog-open');
  const box = $('website-request-notice');
  if (box) box.remove();
}

function bindWebsiteApproval() {
  const bind = (id, fn) => {
    const node = $(id);
    if (node) node.addEventListener('click', fn);
  };
  bind('platform-view-request', requestPlatformView);
  bind('website-approval-open', openWebsiteApproval);
  bind('website-approval-copy', copyWebsiteApproval);
  bind('website-request-dialog-review', reviewWebsiteRequestDialog);
  bind('website-request-dialog-signin', signInForWebsiteRequest);
  bind('website-request-dialog-dismiss', dismissWebsiteRequestDialog);
  const dialog = $('website-request-dialog');
  if (dialog) {
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      dismissWebsiteRequestDialog();
    });
  }
}

// A policy that closes or changes the website leaves no signed-in frame behind the panel.
function clearPortalFrames() {
  callPart('resetLocalPortal');
  for (const id of [CLOUD_FRAME, LOCAL_FRAME]) {
    const frame = $(id);
    if (!frame) continue;
    frame.removeAttribute('src');
    frame.hidden = true;
  }
}

// "auth:adopted" {account}: the page's account-bound state belongs to the former account.
async function onAuthenticationAdopted(payload) {
  callPart('resetComputerIdentity');
  callPart('resetOverrideControls');
  clearWebsiteRequestDialogs();
  const toasts = $('toasts');
  if (toasts) toasts.replaceChildren();
  callPart('clearSigninForAdoptedAccount');
  callPart('hideGrantPrompt');
  const generation = websiteRequestAccountGeneration;
  // The local apps part keeps the account block itself, as the configuration names it.
  callPart('noteAppsAccount', payload && typeof payload === 'object' ? payload.account : null);
  callPart('reloadLocalApps');
  try {
    const fresh = await readAccountConfig();
    if (!fresh || generation !== websiteRequestAccountGeneration) return;
    config = fresh;
    callPart('adoptConfigPlatform');
    callPart('applyCapabilities');
    if (config.hasToken) callPart('showMain');
    // After the view changed: a notice of a sign-in kept in the keyring goes with it.
    callPart('renderKeyringNotice');
    await refreshAuthoritativeWebsiteState();
  } catch (e) {
    if (generation === websiteRequestAccountGeneration) toast(errorText(e), 'error');
  }
}
