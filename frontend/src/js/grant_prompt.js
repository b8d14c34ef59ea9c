// ===== The permission request modal =====
// One modal for every kind of access the program asks about. It opens on the
// "grant:permission_request" event or when the poll finds a pending prompt that is
// not on screen, and closes on an answer here, on "grant:permission_closed" for the
// prompt on screen, or when the poll finds no prompt any more. It cannot be
// dismissed: Escape does nothing (the frame's modal rules) and there is no close
// button.

// The prompt on screen: its id (the only id the modal ever answers with) and the
// payload, kept to draw it again after a language switch.
let grantPromptId = '';
let grantPromptData = null;
// True while the refusal-remembering of the prompt on screen has an unknown
// outcome; approvals are unavailable then.
let grantRememberUncertain = false;
// The verified approval or remember request in flight: { id }.
let grantRememberBusy = null;
// The key of the text in the error line, so a language switch can redraw it.
let grantPromptErrorKey = '';
// The countdown: one interval timer, and per prompt the instant its bar was last
// full (a redraw of the same prompt does not refill it).
let grantCountdownTimer = null;
const grantCountdownFull = new Map();
// The poll: one at a time; closes are numbered so that a poll answer naming a
// prompt closed while the poll ran does not bring it back for a moment.
let grantPollRunning = false;
let grantCloseCount = 0;
const grantRecentCloses = [];

const GRANT_COUNTDOWN_TICK_MS = 250;
const GRANT_DURATION_KEYS = {
  300: 'grantPrompt.allow_5m',
  900: 'grantPrompt.allow_15m',
  3600: 'grantPrompt.allow_1h',
  14400: 'grantPrompt.allow_4h',
  86400: 'grantPrompt.allow_24h',
};
// Kind keys that have a consent line.
const GRANT_CONSENT_KINDS = ['rizodiv_control', 'browser_control', 'shell_access', 'local_app', 'agent_access', 'vault_use'];
const TERMINAL_KINDS = ['shell_access', 'sudo', 'pipe_to_shell', 'destructive_rm', 'disk_write', 'reverse_shell', 'system_firmware', 'all'];

// The sprite icon of an override kind; the overrides list uses it too.
function kindIcon(kind) {
  const k = typeof kind === 'string' ? kind : '';
  if (k === 'rizodiv_control') return 'monitor';
  if (k.startsWith('agent:')) return 'user';
  if (k.startsWith('app:')) return 'folder';
  if (k.startsWith('local_app:')) return 'apps';
  if (k.startsWith('browser_')) return 'globe';
  if (TERMINAL_KINDS.includes(k)) return 'terminal';
  return 'lock';
}

// The key that names a kind in the string tables: dynamic kinds share one.
function grantKindKey(kind) {
  const k = typeof kind === 'string' ? kind : '';
  if (k.startsWith('agent:')) return 'agent_access';
  if (k.startsWith('app:')) return 'app_install';
  if (k.startsWith('local_app:')) return 'local_app';
  return k;
}

function grantText(value) {
  return typeof value === 'string' ? value : '';
}

function grantPromptLabel(p) {
  const kind = grantText(p.kind);
  const key = grantKindKey(kind);
  if (key === 'app_install') {
    const name = (p.app && grantText(p.app.name)) || kind.slice('app:'.length);
    return t('grantPrompt.kind.app_install', { name });
  }
  // Never the program's English label of an app install; the table's name first.
  const nameKey = 'grantPrompt.kind.' + key;
  return hasString(nameKey) ? t(nameKey) : grantText(p.label) || kind;
}

function grantDurationLabel(seconds, vaultUse) {
  if (vaultUse) return t('grantPrompt.allow_vault_use');
  const key = GRANT_DURATION_KEYS[seconds];
  if (key) return t(key);
  return t('grantPrompt.allow_n_min', { minutes: Math.max(1, Math.round(seconds / 60)) });
}

function grantPositiveOptions(p) {
  if (!Array.isArray(p.options)) return [];
  return p.options.filter((n) => typeof n === 'number' && Number.isFinite(n) && n > 0);
}

function setGrantLine(id, text) {
  const node = $(id);
  if (!node) return;
  node.textContent = text || '';
  node.hidden = !text;
}

function showGrantError(key) {
  grantPromptErrorKey = key || '';
  setGrantLine('grant-prompt-error', key ? t(key) : '');
}

function grantAnswerButtons() {
  const box = $('grant-prompt-durations');
  return box ? Array.from(box.querySelectorAll('button')) : [];
}

// Draws the prompt `p` and shows the modal. A prompt with another id takes the
// modal over completely; the same id is drawn again in place (language switch).
function openGrantPrompt(p) {
  if (!p || typeof p !== 'object' || typeof p.id !== 'string' || !p.id) return false;
  const fresh = p.id !== grantPromptId;
  if (fresh) {
    grantRememberUncertain = p.remember_uncertain === true;
    grantPromptErrorKey = grantRememberUncertain ? 'grantPrompt.remember_failed' : '';
  }
  grantPromptId = p.id;
  grantPromptData = p;
  const kind = grantText(p.kind);
  const key = grantKindKey(kind);
  const appInstall = key === 'app_install';
  const label = grantPromptLabel(p);

  const glyph = $('grant-prompt-glyph');
  if (glyph) {
    glyph.innerHTML = icon(kindIcon(kind));
    glyph.classList.toggle('is-high-risk', p.risk === 'high');
  }
  setGrantLine(
    'grant-prompt-title',
    p.requester_kind === 'user'
      ? t('grantPrompt.title_for_user', { label })
      : t('grantPrompt.title_for', { agent: grantText(p.agent), label }),
  );
  const hostname = grantText(p.hostname);
  setGrantLine('grant-prompt-host', hostname ? t('grantPrompt.on_host', { hostname }) : '');
  const purpose = grantText(p.purpose);
  setGrantLine('grant-prompt-why', purpose ? t('grantPrompt.why', { purpose }) : '');
  const chat = grantText(p.conversation);
  setGrantLine('grant-prompt-chat', chat ? t('grantPrompt.in_chat', { title: chat }) : '');
  setGrantLine('grant-prompt-body', p.consent_only === true ? '' : t('grantPrompt.body'));
  setGrantLine('grant-prompt-detail', grantText(p.detail));
  const consentKey = 'grantPrompt.consent.' + key;
  setGrantLine('grant-prompt-consent', GRANT_CONSENT_KINDS.includes(key) ? t(consentKey) : '');
  const risk = $('grant-prompt-risk');
  if (risk) risk.hidden = p.risk !== 'high';

  const external = $('grant-prompt-external');
  if (external) {
    external.textContent = '';
    if (p.external === true) {
      external.appendChild(el('strong', null, grantText(p.agent)));
      external.appendChild(document.createTextNode(' ' + t('grantPrompt.external_warning')));
    }
    external.hidden = p.external !== true;
  }

  let phone = t('grantPrompt.remote_hint');
  if (appInstall && p.phoneApprovalUnavailable === true) phone = t('apps.phone_approval_unavailable');
  setGrantLine('grant-prompt-phone', kind === 'vault_use' ? '' : phone);

  const unsandboxed = $('grant-prompt-unsandboxed');
  if (unsandboxed) unsandboxed.hidden = !(appInstall && p.sandboxed === false);
  const perms = $('grant-prompt-perms');
  const permList = $('grant-prompt-perm-list');
  if (perms && permList) {
    permList.textContent = '';
    for (const row of Array.isArray(p.permissions) ? p.permissions : []) {
      const line = appPermLine(row);
      if (line) permList.appendChild(el('li', null, line));
    }
    perms.hidden = permList.children.length === 0;
  }

  buildGrantAnswerButtons(p);

  const rememberRow = $('grant-prompt-remember-row');
  const remember = $('grant-prompt-remember');
  const canRemember = p.can_remember_refusal === true;
  if (rememberRow) rememberRow.hidden = !canRemember;
  if (remember && fresh) remember.checked = canRemember && grantRememberUncertain;
  setGrantLine(
    'grant-prompt-remember-kind',
    p.privilege_kind === 'rizodiv_control' ? t('grantPrompt.remember_screen') : t('grantPrompt.remember_this_access'),
  );

  // A fresh Deny for every prompt, so no listener of an earlier one survives.
  const oldDeny = $('grant-prompt-deny');
  let deny = oldDeny;
  if (oldDeny) {
    deny = oldDeny.cloneNode(true);
    oldDeny.replaceWith(deny);
    const promptId = p.id;
    deny.addEventListener('click', () => {
      if (!deny.isConnected || promptId !== grantPromptId) return;
      const row = $('grant-prompt-remember-row');
      const box = $('grant-prompt-remember');
      answerGrantPrompt(0, !!(row && !row.hidden && box && box.checked));
    });
  }

  showGrantError(grantPromptErrorKey);
  updateGrantAnswerState();
  startGrantCountdown(p);

  const first = grantAnswerButtons().find((b) => !b.disabled);
  openModal('grant-prompt-overlay', first || deny || null);
  return true;
}

function buildGrantAnswerButtons(p) {
  const box = $('grant-prompt-durations');
  if (!box) return;
  box.textContent = '';
  const promptId = p.id;
  const add = (text, seconds, primary) => {
    const button = el('button', 'btn ' + (primary ? 'btn-primary is-suggested' : 'btn-secondary'), text);
    button.type = 'button';
    button.setAttribute('data-seconds', String(seconds));
    button.addEventListener('click', () => {
      // A button of a prompt that was replaced meanwhile answers nothing.
      if (!button.isConnected || promptId !== grantPromptId) return;
      answerGrantPrompt(seconds, false);
    });
    box.appendChild(button);
    return button;
  };
  const options = grantPositiveOptions(p);
  if (p.consent_only === true) {
    add(t('apps.allow'), options.length ? options[0] : 60, true);
    return;
  }
  const vaultUse = p.kind === 'vault_use';
  options.forEach((seconds, i) => add(grantDurationLabel(seconds, vaultUse), seconds, i === 0));
  if (p.unlimited === true && options.length) {
    add(t('grantPrompt.allow_unlimited'), -1, false).title = t('grantPrompt.allow_unlimited_hint');
  }
}

// Approvals wait while a verified request of this prompt runs or while its
// remembered refusal is uncertain; Deny always stays available.
function updateGrantAnswerState() {
  const busy = !!grantRememberBusy && grantRememberBusy.id === grantPromptId;
  for (const button of grantAnswerButtons()) button.disabled = busy || grantRememberUncertain;
  const waiting = $('grant-prompt-waiting');
  if (waiting) waiting.hidden = !busy;
}

function startGrantCountdown(p) {
  stopGrantCountdown();
  const strip = $('grant-prompt-countdown');
  const bar = $('grant-prompt-bar');
  const seconds = $('grant-prompt-expires');
  const sr = $('grant-prompt-sr');
  const deadline = typeof p.expires_at === 'number' && Number.isFinite(p.expires_at) ? p.expires_at * 1000 : NaN;
  if (!(deadline > Date.now())) {
    // Persistent prompts send a time long past: no countdown.
    if (strip) strip.hidden = true;
    if (sr) sr.textContent = '';
    return;
  }
  if (strip) strip.hidden = false;
  if (sr) sr.textContent = t('grantPrompt.expires_in', { s: Math.ceil((deadline - Date.now()) / 1000) });
  if (!grantCountdownFull.has(p.id)) {
    grantCountdownFull.set(p.id, Date.now());
    // Only the prompt on screen matters; keep the record from growing.
    for (const id of grantCountdownFull.keys()) if (grantCountdownFull.size > 4 && id !== p.id) grantCountdownFull.delete(id);
  }
  const span = Math.max(1000, deadline - grantCountdownFull.get(p.id));
  const tick = () => {
    const left = deadline - Date.now();
    if (bar) bar.style.width = Math.min(100, Math.max(0, (left / span) * 100)) + '%';
    if (seconds) seconds.textContent = t('grantPrompt.expires_in', { s: Math.max(0, Math.ceil(left / 1000)) });
    if (left <= 0) stopGrantCountdown();
    return left > 0;
  };
  if (tick()) grantCountdownTimer = setInterval(tick, GRANT_COUNTDOWN_TICK_MS);
}

function stopGrantCountdown() {
  if (grantCountdownTimer !== null) clearInterval(grantCountdownTimer);
  grantCountdownTimer = null;
}

// Clears the prompt on screen and hides the modal.
function hideGrantPrompt() {
  if (grantPromptId) {
    grantCloseCount++;
    grantRecentCloses.push({ id: grantPromptId, at: grantCloseCount });
    if (grantRecentCloses.length > 8) grantRecentCloses.shift();
  }
  grantPromptId = '';
  grantPromptData = null;
  stopGrantCountdown();
  const bar = $('grant-prompt-bar');
  if (bar) bar.style.width = '100%';
  closeModal('grant-prompt-overlay');
}

// "grant:permission_closed": a late close of a prompt that was already replaced
// is ignored.
function closeGrantPrompt(closed) {
  const id = closed && typeof closed.id === 'string' ? closed.id : '';
  if (id && grantPromptId && id !== grantPromptId) return;
  hideGrantPrompt();
}

function grantErrorWord(result) {
  return typeof result === 'string' ? result : result ? 'failed' : '';
}

// An answer the program must confirm before the prompt closes: the buttons wait
// while it runs; a failure keeps the prompt and hands the error word to
// `onFailure`, which shows it. A prompt replaced meanwhile is left alone.
async function answerGrantPromptGuarded(id, call, onFailure) {
  const token = { id };
  grantRememberBusy = token;
  updateGrantAnswerState();
  let result;
  try {
    result = grantErrorWord(await call());
  } catch (e) {
    result = 'failed';
  }
  if (grantRememberBusy === token) grantRememberBusy = null;
  if (grantPromptId !== id) return;
  if (result) {
    onFailure(result);
    updateGrantAnswerState();
    return;
  }
  hideGrantPrompt();
}

// Answers the prompt on screen: seconds 0 denies, -1 allows without a time limit.
async function answerGrantPrompt(seconds, remember) {
  const id = grantPromptId;
  const p = grantPromptData;
  if (!id || !p) return;
  const approval = seconds !== 0;
  const busy = !!grantRememberBusy && grantRememberBusy.id === id;
  if (busy && (approval || remember)) return;
  if (approval && grantRememberUncertain) return;
  const App = window.go.main.App;

  if (approval && p.can_remember_refusal === true) {
    await answerGrantPromptGuarded(id, () => App.RespondGrantPromptVerified(id, seconds), () => {
      showGrantError('grantPrompt.approval_failed');
    });
    return;
  }

  if (!approval && remember) {
    await answerGrantPromptGuarded(id, () => App.RespondGrantPromptRemember(id), (result) => {
      grantRememberUncertain = result === 'uncertain';
      showGrantError(grantRememberUncertain ? 'grantPrompt.remember_failed' : 'grantPrompt.remember_not_saved');
    });
    return;
  }

  // Closed before the call: the answer may unblock a caller that raises a newer
  // prompt at once, and this prompt's late close must not wipe that one.
  hideGrantPrompt();
  try {
    await App.RespondGrantPrompt(id, seconds);
  } catch (e) {
    // Not awaited for display: while the prompt is still pending the poll draws
    // it again.
  }
}

// The poll: at start, every 2 s, and when the window comes back into view. It
// never answers anything.
async function refreshPendingGrantPrompt() {
  if (grantPollRunning) return;
  grantPollRunning = true;
  const shownAtStart = grantPromptId;
  const closesAtStart = grantCloseCount;
  try {
    const p = await window.go.main.App.PendingGrantPrompt();
    if (p && typeof p === 'object' && typeof p.id === 'string' && p.id) {
      const closedMeanwhile = grantRecentCloses.some((c) => c.at > closesAtStart && c.id === p.id);
      if (p.id !== grantPromptId && !closedMeanwhile) openGrantPrompt(p);
    } else if (shownAtStart && grantPromptId === shownAtStart) {
      hideGrantPrompt();
    }
  } catch (e) {
    // A failed poll changes nothing.
  } finally {
    grantPollRunning = false;
  }
}

function rerenderGrantPrompt() {
  if (grantPromptId && grantPromptData) openGrantPrompt(grantPromptData);
}
