// ===== Keys view: keys kept on this computer, the key dialog and the PIN prompt =====
// A key or PIN is read from its password field straight into the program call and
// the field is emptied at once; the page keeps neither in any variable.

const VAULT_HOST = /^(\*\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$/;
const VAULT_PORTAL_FRAMES = ['cloud-portal-frame', 'local-portal-frame'];

let vaultDialog = null;
let vaultPIN = null;
let vaultStatus = null;
let vaultKeys = [];
let vaultTab = 'keys';

function vaultApp(name, ...args) {
  return window.go.main.App[name](...args);
}

// Portal frames are hidden and inert while a key or PIN may be typed.
function vaultShieldUpdate() {
  const shield = !!vaultDialog || !!vaultPIN;
  for (const id of VAULT_PORTAL_FRAMES) {
    const frame = $(id);
    if (!frame) continue;
    frame.toggleAttribute('inert', shield);
    frame.classList.toggle('vault-shielded', shield);
  }
}

function vaultEmpty(id) {
  const field = $(id);
  if (field) field.value = '';
}

function vaultShow(id, shown) {
  const node = $(id);
  if (node) node.hidden = !shown;
}

function vaultLine(id, text) {
  const node = $(id);
  if (!node) return;
  node.textContent = text || '';
  node.hidden = !text;
}

// ---- texts ----

function vaultPlacementText(scheme, user) {
  if (scheme === 'bearer') return t('vault.placement.bearer');
  if (scheme === 'basic') return t('vault.placement.basic', { user: user || '' });
  if (typeof scheme === 'string' && scheme.startsWith('header:')) return t('vault.placement.header', { name: scheme.slice(7) });
  if (typeof scheme === 'string' && scheme.startsWith('query:')) return t('vault.placement.query', { param: scheme.slice(6) });
  return scheme || '';
}

function vaultProtectionText(p) {
  if (!p || p.mode !== 'presence') return t('vault.protection.none');
  if (p.window === '15m') return t('vault.protection.15m');
  if (p.window === '8h') return t('vault.protection.8h');
  return t('vault.protection.each_use');
}

function vaultProblemText(status) {
  const parts = [];
  if (status && status.seal_problem === 'missing') parts.push(t('vault.seal.missing'));
  else if (status && status.seal_problem === 'unavailable') parts.push(t('vault.seal.unavailable'));
  if (status && status.audit_problem === true) parts.push(t('vault.audit.unavailable'));
  return parts.join(' ');
}

function vaultChainText(chain) {
  const c = chain || { ok: true, lines: 0 };
  if (c.ok) return t('vault.chain.ok', { n: c.lines || 0 });
  if (c.reason === 'unreadable') return t('vault.chain.unreadable');
  if (c.reason === 'unparsable') return t('vault.chain.unparsable', { line: c.broken_at });
  return t('vault.chain.broken', { line: c.broken_at });
}

function vaultOutcomeText(outcome) {
  if (typeof outcome !== 'string') return '';
  if (outcome.startsWith('refused:')) return t('vault.outcome.refused', { code: outcome.slice(8) });
  const keys = {
    ok: 'vault.outcome.ok', echo_redacted: 'vault.outcome.echo_redacted',
    unlocked: 'vault.outcome.unlocked', lock_expired: 'vault.outcome.lock_expired',
  };
  return Object.hasOwn(keys, outcome) ? t(keys[outcome]) : outcome;
}

function vaultScopeText(scope) {
  const s = scope || {};
  const company = s.company_name || s.company_id || '';
  return s.project_name ? t('vault.dialog.scope_project', { company, project: s.project_name })
    : t('vault.dialog.scope', { company });
}

// The storage note follows the platform: this program's own store on Linux is the
// desktop's Secret Service keyring.
function vaultWhereText() {
  if (PLATFORM === 'windows') return t('vault.where.windows');
  if (PLATFORM === 'linux') return t('vault.where.linux');
  return t('vault.where.darwin');
}

// ---- start and the key list ----

async function initVault() {
  const status = await optional(() => vaultApp('VaultStatusInfo'), null);
  const st = status && typeof status === 'object' ? status : null;
  if (st) vaultStatus = st;
  const supported = !!(st && st.supported);
  vaultShow('nav-keys', supported);
  vaultShow('vault-pin-row', supported && st.presence_builtin === false);
  vaultShow('vault-pin-current-field', !!(st && st.pin_set));
}

// Called by start-up and after sign-in.
function startVault() {
  return initVault();
}

async function loadVaultKeys() {
  const keys = await optional(() => vaultApp('VaultList'), []);
  vaultKeys = Array.isArray(keys) ? keys : [];
  const status = await optional(() => vaultApp('VaultStatusInfo'), null);
  if (status && typeof status === 'object') vaultStatus = status;
  renderVaultKeys();
  if (vaultTab === 'activity') await loadVaultActivity();
}

function renderVaultKeys() {
  const list = $('vault-key-list');
  if (!list) return;
  vaultShow('vault-empty', vaultKeys.length === 0);
  vaultLine('vault-problem', vaultProblemText(vaultStatus));
  const tampered = (vaultStatus && Array.isArray(vaultStatus.tampered)) ? vaultStatus.tampered : [];
  const other = (vaultStatus && Array.isArray(vaultStatus.other_server)) ? vaultStatus.other_server : [];
  list.textContent = '';
  for (const key of vaultKeys) {
    const row = el('li', 'key-row');
    row.dataset.secret = key.secret_id || '';
    const glyph = el('span', 'key-glyph');
    glyph.innerHTML = icon('lock');
    row.appendChild(glyph);
    const body = el('div', 'key-body');
    body.appendChild(el('strong', 'key-label', key.label || ''));
    const scope = key.scope || {};
    body.appendChild(el('p', 'key-scope muted', t('vault.key.scope', { company: scope.company_name || scope.company_id || '' })));
    const hosts = Array.isArray(key.allowed_hosts) ? key.allowed_hosts.join(', ') : '';
    body.appendChild(el('p', 'key-hosts mono', hosts + ' · ' + vaultPlacementText(key.scheme, key.username)));
    let protection = vaultProtectionText(key.protected);
    if (key.paused) protection += ' · ' + t('vault.key.paused');
    body.appendChild(el('p', 'key-protection muted', protection));
    if (tampered.includes(key.secret_id)) body.appendChild(el('p', 'key-warning form-error', t('vault.key.tampered')));
    else if (other.includes(key.secret_id)) body.appendChild(el('p', 'key-warning form-error', t('vault.key.other_server')));
    row.appendChild(body);
    const actions = el('div', 'key-actions');
    const button = (label, run, cls) => {
      const b = el('button', 'btn ' + (cls || 'btn-secondary'), label);
      b.type = 'button';
      b.addEventListener('click', run);
      actions.appendChild(b);
    };
    button(t(key.paused ? 'vault.key.resume' : 'vault.key.pause'), () => setVaultPaused(key));
    button(t('vault.key.replace'), () => openVaultReplace(key));
    button(t('vault.key.remove'), () => removeVaultKey(key), 'btn-danger');
    row.appendChild(actions);
    list.appendChild(row);
  }
}

async function setVaultPaused(key) {
  try {
    await vaultApp('VaultSetPaused', key.secret_id, !key.paused);
  } catch (e) {
    toast(errorText(e), 'error');
  }
  await loadVaultKeys();
}

async function removeVaultKey(key) {
  const yes = await confirmed(() => vaultApp('Confirm', t('vault.key.remove_confirm', { label: key.label || '' })));
  if (!yes) return;
  try {
    await vaultApp('VaultRemove', key.secret_id);
    toast(t('vault.removed'), 'success');
  } catch (e) {
    toast(errorText(e), 'error');
  }
  await loadVaultKeys();
}

function showVaultTab(name) {
  vaultTab = name === 'activity' ? 'activity' : 'keys';
  vaultShow('vault-activity-part', vaultTab === 'activity');
  vaultShow('vault-keys-part', vaultTab !== 'activity');
  for (const [id, tab] of [['vault-tab-keys', 'keys'], ['vault-tab-activity', 'activity']]) {
    const b = $(id);
    if (!b) continue;
    b.classList.toggle('is-active', tab === vaultTab);
    b.setAttribute('aria-selected', tab === vaultTab ? 'true' : 'false');
  }
  if (vaultTab === 'activity') return loadVaultActivity();
  return undefined;
}

async function loadVaultActivity() {
  const answer = await optional(() => vaultApp('VaultActivityLog', 200), null);
  const chain = answer && answer.chain ? answer.chain : { ok: true, lines: 0 };
  const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
  const badge = $('vault-chain');
  if (badge) {
    badge.textContent = vaultChainText(chain);
    badge.classList.toggle('is-broken', !chain.ok);
  }
  const list = $('vault-activity-list');
  if (!list) return;
  list.textContent = '';
  for (const e of entries) {
    const refused = typeof e.outcome === 'string' && e.outcome.startsWith('refused:');
    const row = el('li', 'vault-activity-row' + (refused ? ' is-refused' : ''));
    const when = e.ts ? new Date(e.ts) : null;
    row.appendChild(el('span', 'activity-time mono', when && !isNaN(when) ? when.toLocaleString() : ''));
    const where = (e.host || '') + (e.path || '');
    const what = [e.label || e.secret_id, e.agent_slug, e.method, where, e.detail].filter((x) => x).join(' · ');
    row.appendChild(el('span', 'activity-text', what));
    let outcome = vaultOutcomeText(e.outcome);
    if (e.status) outcome += ' · ' + e.status;
    row.appendChild(el('span', 'activity-outcome', outcome));
    list.appendChild(row);
  }
}

// ---- the app PIN row ----

async function setVaultPIN() {
  const current = $('vault-pin-current');
  const next = $('vault-pin-new');
  let call;
  try {
    call = vaultApp('VaultSetPIN', current ? current.value : '', next ? next.value : '');
  } catch (e) {
    call = Promise.reject(e);
  }
  vaultEmpty('vault-pin-current');
  vaultEmpty('vault-pin-new');
  try {
    await call;
    toast(t('vault.pin.saved'), 'success');
  } catch (e) {
    toast(errorText(e), 'error');
  }
  await initVault();
}

// ---- the key dialog ----

function vaultOwnHosts(hosts) {
  const plain = hosts.filter((h) => !h.startsWith('*.'));
  return plain.length ? plain : hosts.slice();
}

function vaultDialogLoading(on) {
  const panel = $('vault-dialog-overlay');
  if (panel) panel.classList.toggle('is-loading', on);
  const save = $('vault-dialog-save');
  if (save) save.disabled = on;
  vaultShow('vault-dialog-body', !on);
  if (on) {
    $('vault-dialog-title').textContent = t('vault.dialog.loading');
    vaultLine('vault-dialog-scope', '');
  }
}

function vaultSay(owner, ok, error) {
  if (!owner) return;
  try {
    owner(ok, error);
  } catch (e) {
    // the frame that asked is gone
  }
}

// The portal asked for an enrolment; `owner` answers that frame (ok, error word).
async function openVaultEnroll(ref, owner) {
  if (vaultDialog) {
    vaultSay(owner, false, 'busy');
    return true;
  }
  const dialog = { mode: 'enroll', ref, owner, ticket: null, hosts: [], own: [], busy: false };
  vaultDialog = dialog;
  vaultShieldUpdate();
  vaultDialogLoading(true);
  openModal('vault-dialog-overlay', $('vault-dialog-cancel'));
  let ticket;
  try {
    ticket = await vaultApp('VaultBeginEnroll', ref);
  } catch (e) {
    if (vaultDialog === dialog) {
      vaultDialog = null;
      vaultDialogLoading(false);
      closeModal('vault-dialog-overlay');
      vaultShieldUpdate();
    }
    vaultSay(owner, false, errorText(e));
    toast(errorText(e), 'error');
    return true;
  }
  if (vaultDialog !== dialog) return true;
  dialog.ticket = ticket || {};
  dialog.hosts = Array.isArray(dialog.ticket.allowed_hosts) ? dialog.ticket.allowed_hosts.slice() : [];
  dialog.own = vaultOwnHosts(dialog.hosts);
  vaultDialogLoading(false);
  renderVaultDialog();
  focusNode($('vault-dialog-key'));
  return true;
}

function openVaultReplace(key) {
  if (vaultDialog) return;
  const hosts = Array.isArray(key.allowed_hosts) ? key.allowed_hosts.slice() : [];
  vaultDialog = {
    mode: 'replace', secretId: key.secret_id, owner: null, hosts, own: hosts.slice(), busy: false,
    ticket: {
      label: key.label, scope: key.scope, scheme: key.scheme, username: key.username,
      allowed_hosts: hosts, protected: key.protected,
    },
  };
  vaultShieldUpdate();
  vaultDialogLoading(false);
  renderVaultDialog();
  openModal('vault-dialog-overlay', $('vault-dialog-key'));
  focusNode($('vault-dialog-key'));
}

function renderVaultDialog() {
  const d = vaultDialog;
  if (!d || !d.ticket) return;
  const enroll = d.mode === 'enroll';
  const tk = d.ticket;
  $('vault-dialog-title').textContent = t(enroll ? 'vault.dialog.title' : 'vault.dialog.replace_title', { label: tk.label || '' });
  vaultLine('vault-dialog-scope', vaultScopeText(tk.scope));
  vaultLine('vault-dialog-where', vaultWhereText());
  $('vault-dialog-save').textContent = t(enroll ? 'vault.dialog.save' : 'vault.dialog.replace_save');
  const p = tk.protected;
  $('vault-dialog-protection').value = p && p.mode === 'presence' && p.window ? p.window : 'none';
  vaultShow('vault-field-host-add', enroll);
  vaultShow('vault-field-consent', enroll);
  vaultShow('vault-field-limits', enroll);
  vaultEmpty('vault-dialog-key');
  renderVaultHosts();
  vaultLine('vault-dialog-error', '');
}

function renderVaultHosts() {
  const d = vaultDialog;
  const list = $('vault-dialog-hosts');
  if (!d || !list) return;
  const enroll = d.mode === 'enroll';
  list.textContent = '';
  for (const host of d.hosts) {
    const row = el('li', 'host-row');
    row.appendChild(el('span', 'mono', host));
    if (enroll) {
      const b = el('button', 'btn btn-ghost', t('vault.dialog.host_remove'));
      b.type = 'button';
      b.setAttribute('aria-label', t('vault.dialog.host_remove') + ' ' + host);
      if (d.own.includes(host)) {
        b.disabled = true;
        b.title = t('vault.dialog.host_own');
      }
      b.addEventListener('click', () => removeVaultHost(host));
      row.appendChild(b);
    }
    list.appendChild(row);
  }
  vaultLine('vault-dialog-placement', vaultPlacementText(d.ticket.scheme, d.ticket.username));
  vaultLine('vault-dialog-own-hint', enroll && d.own.length ? t('vault.dialog.host_own_hint', { host: d.own.join(', ') }) : '');
}

function addVaultHost() {
  const d = vaultDialog;
  const field = $('vault-dialog-host-new');
  if (!d || d.mode !== 'enroll' || !field) return;
  const host = field.value.trim().toLowerCase().replace(/\.+$/, '');
  if (!host) return;
  if (!VAULT_HOST.test(host)) {
    vaultLine('vault-dialog-error', t('vault.dialog.host_bad', { host }));
    return;
  }
  field.value = '';
  if (!d.hosts.includes(host)) d.hosts.push(host);
  vaultLine('vault-dialog-error', '');
  renderVaultHosts();
}

function removeVaultHost(host) {
  const d = vaultDialog;
  if (!d || d.mode !== 'enroll' || d.own.includes(host)) return;
  d.hosts = d.hosts.filter((h) => h !== host);
  renderVaultHosts();
}

function vaultDialogOptions() {
  const d = vaultDialog;
  const choice = $('vault-dialog-protection').value;
  const number = (id) => {
    const n = parseInt($(id).value, 10);
    return Number.isFinite(n) ? n : 0;
  };
  return {
    allowed_hosts: d.hosts.slice(),
    protection: choice === 'none' || !choice ? { mode: 'none', window: '' } : { mode: 'presence', window: choice },
    consent: $('vault-dialog-consent').value || 'none',
    limits: { per_minute: number('vault-dialog-per-minute'), per_day: number('vault-dialog-per-day') },
  };
}

async function submitVaultDialog() {
  const d = vaultDialog;
  if (!d || d.busy || !d.ticket) return;
  const options = vaultDialogOptions();
  d.busy = true;
  vaultLine('vault-dialog-error', '');
  let call;
  try {
    const field = $('vault-dialog-key');
    call = d.mode === 'replace'
      ? vaultApp('VaultReplaceKey', d.secretId, field.value, options.protection)
      : vaultApp('VaultSubmitEnroll', d.ref, field.value, options);
  } catch (e) {
    call = Promise.reject(e);
  }
  vaultEmpty('vault-dialog-key');
  try {
    await call;
  } catch (e) {
    d.busy = false;
    if (vaultDialog === d) vaultLine('vault-dialog-error', errorText(e));
    return;
  }
  closeVaultDialog(d, true);
  toast(t('vault.saved'), 'success');
}

function closeVaultDialog(d, ok) {
  if (!d || vaultDialog !== d) return;
  vaultDialog = null;
  vaultDialogLoading(false);
  vaultEmpty('vault-dialog-key');
  closeModal('vault-dialog-overlay');
  vaultShieldUpdate();
  if (d.mode === 'enroll') {
    if (!ok) optional(() => vaultApp('VaultCancelEnroll', d.ref));
    vaultSay(d.owner, ok, ok ? undefined : 'cancelled');
  }
  if (currentView === 'keys') loadVaultKeys();
}

function cancelVaultDialog() {
  if (vaultDialog && !vaultDialog.busy) closeVaultDialog(vaultDialog, false);
}

// ---- the PIN prompt ----

function vaultPINChecking(on) {
  vaultLine('vault-pin-status', on ? t('vault.pin.checking') : '');
  const submit = $('vault-pin-submit');
  if (submit) submit.disabled = on;
}

function openVaultPIN(request) {
  if (!request || typeof request.id !== 'string') return;
  vaultPIN = { id: request.id, checking: false };
  vaultShieldUpdate();
  vaultLine('vault-pin-reason', typeof request.reason === 'string' ? request.reason : '');
  vaultLine('vault-pin-error', '');
  vaultPINChecking(false);
  vaultEmpty('vault-pin-input');
  openModal('vault-pin-overlay', $('vault-pin-input'));
  focusNode($('vault-pin-input'));
}

function submitVaultPIN() {
  const p = vaultPIN;
  if (!p || p.checking) {
    vaultEmpty('vault-pin-input');
    return;
  }
  p.checking = true;
  vaultLine('vault-pin-error', '');
  vaultPINChecking(true);
  // The verdict comes as an event; the call's own answer is not used.
  optional(() => vaultApp('VaultAnswerPIN', p.id, $('vault-pin-input').value));
  vaultEmpty('vault-pin-input');
}

function onVaultPINWrong(info) {
  if (!vaultPIN || !info || info.id !== vaultPIN.id) return;
  vaultPIN.checking = false;
  vaultPINChecking(false);
  vaultLine('vault-pin-error', t('vault.pin.wrong'));
  focusNode($('vault-pin-input'));
}

function onVaultPINDone(info) {
  if (!vaultPIN || !info || info.id !== vaultPIN.id) return;
  vaultPIN = null;
  vaultEmpty('vault-pin-input');
  vaultPINChecking(false);
  closeModal('vault-pin-overlay');
  vaultShieldUpdate();
  if (info.why === 'locked') toast(t('vault.pin.locked'), 'error');
}

// Closes the prompt here only; the program's question ends at its own time-out.
function cancelVaultPIN() {
  if (vaultPIN && !vaultPIN.checking) onVaultPINDone({ id: vaultPIN.id, ok: false, why: 'cancelled' });
}

function registerVaultHandlers() {
  const hook = (id, type, run) => {
    const node = $(id);
    if (node) node.addEventListener(type, run);
  };
  const submit = (run) => (e) => {
    e.preventDefault();
    run();
  };
  hook('vault-tab-keys', 'click', () => showVaultTab('keys'));
  hook('vault-tab-activity', 'click', () => showVaultTab('activity'));
  hook('vault-pin-row', 'submit', submit(setVaultPIN));
  hook('vault-dialog-form', 'submit', submit(submitVaultDialog));
  hook('vault-dialog-cancel', 'click', cancelVaultDialog);
  hook('vault-dialog-host-add', 'click', addVaultHost);
  hook('vault-dialog-host-new', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addVaultHost();
    }
  });
  hook('vault-pin-form', 'submit', submit(submitVaultPIN));
  hook('vault-pin-cancel', 'click', cancelVaultPIN);
}

registerVaultHandlers();
