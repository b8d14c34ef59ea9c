// ===== Sign-in by password, token and browser; the pairing modal =====
// While the person pastes, the view says what the pasted value is (the program
// decodes it without asking the service) and keeps the button off for values
// that cannot work.

let signinMode = 'token';
// The last DescribeToken answer for the token field, or null.
let signinTokenInfo = null;
let signinTokenTimer = null;
// Numbers description requests; only the newest answer is used.
let signinTokenSeq = 0;
// A token or password sign-in is in flight.
let signinBusy = false;
let signinBrowserBusy = false;
// The pairing request on screen: its payload, kept to draw it again.
let pairingRequest = null;

const SIGNIN_DESCRIBE_DELAY_MS = 150;
const SIGNIN_USABLE_KINDS = ['pairing_code', 'device', 'legacy_agent'];

function switchSigninMode(name) {
  signinMode = name === 'password' ? 'password' : 'token';
  const password = signinMode === 'password';
  showNode('signin-mode-password', password);
  showNode('signin-mode-token', !password);
  showNode('signin-to-password', !password);
  showNode('signin-to-token', password);
  const view = $('view-signin');
  if (view) view.classList.toggle('is-token', !password);
  signinError('');
  updateSigninSubmit();
  focusNode($(password ? 'signin-email' : 'signin-token'));
}

// The frame's reset of the view: token mode, and nothing known of a field it emptied.
function setSigninMode(name) {
  const field = $('signin-token');
  if (field && !field.value) forgetSigninToken();
  switchSigninMode(name);
}

// Drops the token info; an answer still in flight is dropped with it.
function forgetSigninToken() {
  clearTimeout(signinTokenTimer);
  signinTokenTimer = null;
  signinTokenSeq++;
  signinTokenInfo = null;
  renderSigninTokenFeedback();
}

// Input and paste only (re)start the timer: a paste fires before its text is in the field.
function onSigninTokenInput(event) {
  if (event && event.type === 'input' && !event.target.value) {
    forgetSigninToken();
    return;
  }
  clearTimeout(signinTokenTimer);
  signinTokenTimer = setTimeout(describeSigninToken, SIGNIN_DESCRIBE_DELAY_MS);
}

async function describeSigninToken() {
  signinTokenTimer = null;
  const field = $('signin-token');
  const value = field ? field.value.trim() : '';
  const seq = ++signinTokenSeq;
  if (!value) {
    signinTokenInfo = null;
    renderSigninTokenFeedback();
    return;
  }
  let info = null;
  try {
    info = await window.go.main.App.DescribeToken(value);
  } catch (e) {
    info = null;
  }
  if (seq !== signinTokenSeq) return;
  signinTokenInfo = info && typeof info === 'object' ? info : null;
  renderSigninTokenFeedback();
}

// A token's expiry (Unix seconds) as a date of the UI language; "" without one.
function formatSigninExpiry(seconds) {
  const value = Number(seconds);
  if (!value || !Number.isFinite(value)) return '';
  const date = new Date(value * 1000);
  if (Number.isNaN(date.getTime())) return '';
  try {
    return new Intl.DateTimeFormat(CURRENT_LANG, { dateStyle: 'medium' }).format(date);
  } catch (e) {
    return date.toLocaleDateString();
  }
}

function renderSigninTokenFeedback() {
  const node = $('signin-token-feedback');
  if (!node) return;
  const info = signinTokenInfo;
  let text = '';
  let mark = '';
  if (info) {
    const date = formatSigninExpiry(info.expiresAt);
    const signsIn = info.kind === 'device' || info.kind === 'legacy_agent';
    if (info.kind === 'pairing_code') {
      text = t('signin.token_pairing');
      mark = 'is-ok';
    } else if (signsIn && info.expired) {
      text = t('signin.token_expired', { date });
      mark = 'is-bad';
    } else if (info.kind === 'device') {
      text = date ? t('signin.token_ok', { date }) : t('signin.token_ok_nodate');
      mark = 'is-ok';
    } else if (info.kind === 'legacy_agent') {
      const slug = info.agentSlug || '';
      text = date ? t('signin.token_legacy_until', { slug, date }) : t('signin.token_legacy', { slug });
      mark = 'is-ok';
    } else {
      text = t('signin.token_invalid');
      mark = 'is-bad';
    }
  }
  node.textContent = text;
  node.className = 'field-feedback token-feedback' + (mark ? ' ' + mark : '');
  updateSigninSubmit();
}

// Redrawn by a change of language: the feedback line and a pairing question on screen.
function renderTokenFeedback() {
  renderSigninTokenFeedback();
  if (pairingRequest && modalVisible('pairing-overlay')) fillPairingBody(pairingRequest);
}

function signinTokenUsable() {
  const info = signinTokenInfo;
  return !!info && !info.expired && SIGNIN_USABLE_KINDS.includes(info.kind);
}

function updateSigninSubmit() {
  if (signinBusy) return;
  const button = $('signin-btn');
  if (!button) return;
  button.disabled = signinMode === 'password' ? false : !signinTokenUsable();
}

// Start-up applies the rule once the language is loaded.
function applySigninButtonRule() {
  updateSigninSubmit();
}

function toggleSigninAdvanced() {
  const fold = $('signin-advanced');
  if (fold) fold.open = !fold.open;
}

// A non-empty text shakes the line again, even when it repeats the last one.
function signinError(text, lineId = 'signin-error') {
  const line = $(lineId);
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
  line.classList.remove('shake');
  if (text) {
    void line.offsetWidth;
    line.classList.add('shake');
  }
}

function signinServer() {
  const field = $('signin-server');
  return typedServer(field ? field.value : '');
}

function setSigninButtonBusy(button) {
  button.textContent = '';
  button.insertAdjacentHTML('beforeend', icon('spinner'));
  const spinner = button.querySelector('svg');
  if (spinner) spinner.classList.add('spin');
  button.appendChild(el('span', null, t('login.verifying')));
}

async function doLogin(event) {
  if (event) event.preventDefault();
  if (signinBusy) return;
  const button = $('signin-btn');
  if (!button) return;
  const server = signinServer();
  signinError('');
  let email = '';
  let password = '';
  let token = '';
  if (signinMode === 'password') {
    email = ($('signin-email') || {}).value || '';
    email = email.trim();
    password = ($('signin-password') || {}).value || '';
    if (!email || !password) {
      signinError(t('login.err_email_password'));
      return;
    }
  } else {
    token = (($('signin-token') || {}).value || '').trim();
    if (!token) {
      signinError(t('login.err_paste_token'));
      return;
    }
  }
  signinBusy = true;
  button.disabled = true;
  setSigninButtonBusy(button);
  try {
    const answer =
      signinMode === 'password'
        ? await window.go.main.App.LoginWithPassword(server, email, password)
        : await window.go.main.App.LoginWithToken(server, token);
    if (answer) {
      signinError(String(answer));
      return;
    }
    // The credential does not stay in the page.
    const tokenField = $('signin-token');
    if (tokenField) tokenField.value = '';
    const passwordField = $('signin-password');
    if (passwordField) passwordField.value = '';
    forgetSigninToken();
    await afterSignIn();
    await doConnect();
  } catch (err) {
    signinError(errorText(err));
  } finally {
    button.textContent = t('login.button');
    signinBusy = false;
    updateSigninSubmit();
  }
}

async function loginWithBrowser() {
  if (signinBrowserBusy) return;
  signinBrowserBusy = true;
  const server = signinServer();
  signinError('');
  const button = $('signin-browser-btn');
  if (button) button.disabled = true;
  showNode('signin-browser-wait', true);
  try {
    const answer = await window.go.main.App.LoginWithBrowser(server);
    if (answer) {
      showBrowserSigninError(String(answer));
    } else {
      await afterSignIn();
      // A browser sign-in connects this computer; which agents may use it comes after.
      await doConnect();
    }
  } catch (err) {
    showBrowserSigninError(errorText(err));
  } finally {
    if (button) button.disabled = false;
    showNode('signin-browser-wait', false);
    signinBrowserBusy = false;
  }
}

// The error line sits in the fold of the other ways in, which is usually closed
// when the browser button is used: the fold opens so the refusal is seen.
function showBrowserSigninError(text) {
  const fold = $('signin-other');
  if (fold) fold.open = true;
  signinError(text);
}

function cancelBrowserLogin() {
  return optional(() => window.go.main.App.CancelBrowserLogin());
}

// The configuration of the account just signed in to, and the signed-in page.
async function afterSignIn() {
  // An answer that a newer sign-in or sign-out made stale is dropped: that change
  // draws the page for its own account.
  const fresh = await readAccountConfig();
  if (!fresh) return;
  config = fresh;
  callPart('noteAppsAccount', config.account);
  adoptConfigPlatform();
  fillServerFields();
  if (!config.hasToken) return;
  showMain();
  renderSettings();
  callPart('loadDeviceAgents');
  callPart('setSharedFolders', Array.isArray(config.folders) ? config.folders : []);
  callPart('renderFolders');
  callPart('startVault');
  callPart('reloadLocalApps');
  callPart('refreshAuthoritativeWebsiteState');
}

function openPortal(event) {
  if (event) event.preventDefault();
  const field = $('signin-server');
  const typed = field ? field.value.trim() : '';
  const url = typedServer(typed || config.defaultServer || '');
  if (url) optional(() => window.go.main.App.OpenURL(url));
}

// ----- Pairing -----

function fillPairingBody(request) {
  const body = $('pairing-body');
  if (!body) return;
  body.textContent = t('pairing.body', {
    agent: request.agentName || request.agent || '',
    hostname: request.hostname || '',
  });
}

// "device:pair_request": the frame marks the pairing as pending and redraws home.
function openPairingModal(request) {
  pairingRequest = request && typeof request === 'object' ? request : {};
  fillPairingBody(pairingRequest);
  openModal('pairing-overlay', $('pairing-approve'));
  pairingPending = true;
  return true;
}

function openPairingDialog(request) {
  return openPairingModal(request);
}

// One answer per question: a second click finds the dialog closed.
function resolveDevicePairing(approve) {
  if (!modalVisible('pairing-overlay')) return Promise.resolve();
  const request = pairingRequest || {};
  pairingRequest = null;
  closeModal('pairing-overlay');
  pairingPending = false;
  callPart('renderHome');
  const fingerprint = typeof request.fingerprint === 'string' ? request.fingerprint : '';
  return optional(() => window.go.main.App.ResolveDevicePairing(!!approve, fingerprint));
}

// For a newly adopted account: nothing typed for the old one stays, and its pairing question goes.
function clearSigninForAdoptedAccount() {
  for (const id of ['signin-token', 'signin-password']) {
    const field = $(id);
    if (field) field.value = '';
  }
  forgetSigninToken();
  signinError('');
  pairingRequest = null;
  pairingPending = false;
  closeModal('pairing-overlay');
}

// ----- A sign-in kept in a locked keyring -----
// The program keeps that sign-in and connects once the keyring is unlocked; the
// view says so and has the keyring show its own password prompt.

let keyringUnlockBusy = false;

function renderKeyringNotice() {
  const box = $('signin-keyring');
  if (box) box.hidden = !(config && config.keyringLocked && !config.hasToken);
}

// "keyring:locked": false once the keyring gave the sign-in back, or held none.
// A sign-in given back is followed by the signed-in view ("auth:adopted"), which
// replaces this one: until it does, the notice stays, so the bare form never shows
// between the two. Only a keyring that held no sign-in leaves the form alone.
async function onKeyringLocked(locked) {
  if (locked) {
    if (config) config.keyringLocked = true;
    renderKeyringNotice();
    return;
  }
  // A failed read leaves the notice to the form; a stale one to the newer change.
  const now = await readAccountConfig({});
  if (!now || now.hasToken) return;
  if (config) config.keyringLocked = false;
  renderKeyringNotice();
}

async function unlockKeyring() {
  if (keyringUnlockBusy) return;
  keyringUnlockBusy = true;
  const button = $('signin-keyring-unlock');
  if (button) button.disabled = true;
  signinError('', 'signin-keyring-error');
  try {
    const answer = await window.go.main.App.UnlockKeyring();
    if (answer) signinError(t('signin.keyring_unlock_failed', { error: String(answer) }), 'signin-keyring-error');
  } catch (err) {
    signinError(t('signin.keyring_unlock_failed', { error: errorText(err) }), 'signin-keyring-error');
  } finally {
    if (button) button.disabled = false;
    keyringUnlockBusy = false;
  }
}

function registerSigninHandlers() {
  const form = $('signin-form');
  if (form) form.addEventListener('submit', doLogin);
  const token = $('signin-token');
  if (token) {
    token.addEventListener('input', onSigninTokenInput);
    token.addEventListener('paste', onSigninTokenInput);
  }
  const clicks = {
    'signin-to-password': () => switchSigninMode('password'),
    'signin-to-token': () => switchSigninMode('token'),
    'signin-browser-btn': () => loginWithBrowser(),
    'signin-browser-cancel': () => cancelBrowserLogin(),
    'signin-keyring-unlock': () => unlockKeyring(),
    'login-portal-link': (e) => openPortal(e),
    'pairing-approve': () => resolveDevicePairing(true),
    'pairing-deny': () => resolveDevicePairing(false),
  };
  for (const [id, fn] of Object.entries(clicks)) {
    const node = $(id);
    if (node) node.addEventListener('click', fn);
  }
  const advanced = document.querySelector('#signin-advanced > summary');
  if (advanced) {
    advanced.addEventListener('click', (e) => {
      e.preventDefault();
      toggleSigninAdvanced();
    });
  }
}

registerSigninHandlers();
