// ===== Temporary permissions: live overrides, revoke, manual grant =====
// The "Temporary permissions" card lists every live override with a bar draining
// towards its expiry, a Revoke button per row and Revoke all; a folded form grants a
// catalog kind by hand. The list itself is the frame's `activeGrants`, which the
// "overrides" event replaces (raising `overridesRevision`); replies of reads and
// calls that started before a newer snapshot, a sign-out or an account change are
// dropped.

// The catalog from SecurityCatalog, read once at start.
let securityCatalog = [];
// Per kind, the first "remaining_sec" seen: the bar's full length when a row has no
// positive "total_sec".
let grantTotals = {};
// The duration chosen in the manual form.
let grantSeconds = 900;
// Raised at sign-out and account adoption; older replies are ignored. The settings
// switches count their writes in the same generation.
let overrideControlGeneration = 0;
// List reads are numbered; an older read never replaces a newer adopted one.
let overrideReadSequence = 0;
let overrideAdoptedReadSequence = 0;
// Grant and revoke calls are numbered too, and an adopted read remembers the
// highest number it started after: a revoke's local removal must not undo a list
// that already reflects later calls.
let overrideDispatchSequence = 0;
let overridesObservedDispatchSequence = 0;
let overrideGrantFlight = null;
let overrideRevokeFlights = {};
let overrideRevokeAllFlight = null;

const GRANT_GROUPS = [
  {
    label: 'overrides.group.commands',
    kinds: ['shell_access', 'sudo', 'pipe_to_shell', 'destructive_rm', 'disk_write', 'keychain', 'reverse_shell', 'system_firmware'],
  },
  {
    label: 'overrides.group.files',
    kinds: ['ssh_keys', 'cloud_creds', 'env_files', 'browser_data', 'messaging', 'wallets', 'etc_system', 'secret_filename'],
  },
  { label: 'overrides.group.browser', kinds: ['browser_control', 'browser_js'] },
  { label: 'overrides.group.screen', kinds: ['rizodiv_control'] },
  { label: 'overrides.group.everything', kinds: ['all'] },
];
const GRANT_DURATION_TEXT = {
  300: 'overrides.dur_5m',
  900: 'overrides.dur_15m',
  3600: 'overrides.dur_1h',
  14400: 'overrides.dur_4h',
  86400: 'overrides.dur_24h',
  '-1': 'overrides.dur_unlimited',
};

// The generation a reply must still carry; the frame's account generation moves at
// sign-out and adoption too, so a reply is stale after either.
function overrideGeneration() {
  return overrideControlGeneration + ':' + accountGeneration;
}

function catalogEntryOf(kind) {
  return securityCatalog.find((entry) => entry && entry.kind === kind) || null;
}

// The localised name of a kind: agent and local-app kinds by their own texts, the
// rest by the prompt's kind names, else the catalog label.
function grantKindName(kind, row) {
  const k = typeof kind === 'string' ? kind : '';
  if (k.startsWith('agent:')) {
    const agent = (row && typeof row.agent === 'string' && row.agent) || k.slice('agent:'.length);
    return t('overrides.agent_access', { agent });
  }
  if (k.startsWith('local_app:')) return t('overrides.local_app', { port: k.slice('local_app:'.length) });
  const entry = catalogEntryOf(k);
  const fallback = (entry && entry.label) || (row && typeof row.label === 'string' && row.label) || k;
  const nameKey = 'grantPrompt.kind.' + k;
  return hasString(nameKey) ? t(nameKey) : fallback;
}

function grantDurationText(seconds) {
  const key = GRANT_DURATION_TEXT[seconds];
  if (key) return t(key);
  return Math.round(seconds / 60) + ' min';
}

// ----- The manual form -----

// At start the catalog arrives; later calls (screen support known, language
// switch) redraw from the catalog already held.
function fillGrantKinds(catalog) {
  if (Array.isArray(catalog)) securityCatalog = catalog.filter((entry) => entry && typeof entry.kind === 'string');
  populateGrantKinds();
}

function renderGrantKinds() {
  populateGrantKinds();
}

function grantKindOption(entry) {
  const option = el('option', null, grantKindName(entry.kind));
  option.value = entry.kind;
  option.setAttribute('data-desc', typeof entry.description === 'string' ? entry.description : '');
  option.setAttribute('data-risk', entry.risk === 'high' ? 'high' : 'medium');
  return option;
}

function populateGrantKinds() {
  const select = $('grant-kind');
  if (!select) return;
  const selected = select.value;
  select.textContent = '';
  const offered = (kind) => !!catalogEntryOf(kind) && !(kind === 'rizodiv_control' && !rizodivSupported);
  const grouped = new Set();
  for (const group of GRANT_GROUPS) {
    for (const kind of group.kinds) grouped.add(kind);
    const kinds = group.kinds.filter(offered);
    if (!kinds.length) continue;
    const node = document.createElement('optgroup');
    node.label = t(group.label);
    for (const kind of kinds) node.appendChild(grantKindOption(catalogEntryOf(kind)));
    select.appendChild(node);
  }
  for (const entry of securityCatalog) {
    if (!grouped.has(entry.kind) && offered(entry.kind)) select.appendChild(grantKindOption(entry));
  }
  if (selected && Array.from(select.options).some((o) => o.value === selected)) select.value = selected;
  updateGrantAbout();
}

function selectedGrantOption() {
  const select = $('grant-kind');
  return select && select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
}

function updateGrantAbout() {
  const option = selectedGrantOption();
  const risk = option ? option.getAttribute('data-risk') : '';
  const badge = $('grant-risk');
  if (badge) {
    badge.textContent = option ? t(risk === 'high' ? 'overrides.risk_high' : 'overrides.risk_medium') : '';
    badge.classList.toggle('is-high', risk === 'high');
    badge.classList.toggle('is-medium', !!option && risk !== 'high');
    badge.hidden = !option;
  }
  const desc = $('grant-desc');
  if (desc) desc.textContent = option ? option.getAttribute('data-desc') || '' : '';
}

function chooseGrantDuration(seconds) {
  const box = $('grant-durations');
  if (!box) return;
  let found = false;
  for (const button of box.querySelectorAll('button[data-seconds]')) {
    const on = Number(button.getAttribute('data-seconds')) === seconds;
    button.classList.toggle('is-active', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    found = found || on;
  }
  if (found) grantSeconds = seconds;
}

function grantFailureText(e) {
  if (typeof e === 'string' && e) return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

// The Allow button of the manual form.
async function grantManual() {
  const option = selectedGrantOption();
  if (!option || !option.value) return;
  const generation = overrideGeneration();
  if (overrideGrantFlight && overrideGrantFlight.generation === generation) return;
  const kind = option.value;
  const seconds = grantSeconds;
  const flight = { generation };
  overrideGrantFlight = flight;
  updateOverrideButtons();
  const current = () => overrideGrantFlight === flight && overrideGeneration() === generation;
  try {
    if (option.getAttribute('data-risk') === 'high') {
      const values = { label: option.textContent, duration: grantDurationText(seconds) };
      const question = kind === 'all' ? t('overrides.confirm_master_key', values) : t('overrides.confirm_high_risk', values);
      const yes = await window.go.main.App.Confirm(question);
      if (yes !== true || !current()) return;
    }
    overrideDispatchSequence++;
    const refusal = await window.go.main.App.GrantOverride(kind, seconds);
    if (!current()) return;
    if (refusal) {
      toast(String(refusal), 'error');
      return;
    }
    overridesRevision++;
    await refreshOverrides();
  } catch (e) {
    if (current()) toast(grantFailureText(e), 'error');
  } finally {
    if (overrideGrantFlight === flight) {
      overrideGrantFlight = null;
      updateOverrideButtons();
    }
  }
}

// ----- Revoking -----

// A row's Revoke; `rowGeneration` is the generation the row was drawn in.
async function revokeOverride(kind, rowGeneration) {
  const generation = overrideGeneration();
  if (rowGeneration !== undefined && rowGeneration !== generation) return;
  if (overrideRevokeFlights[kind]) return;
  const flight = { generation };
  overrideRevokeFlights[kind] = flight;
  updateOverrideButtons();
  await runRevoke(flight, () => window.go.main.App.RevokeOverride(kind), (list) => list.filter((g) => g.kind !== kind));
  if (overrideRevokeFlights[kind] === flight) {
    delete overrideRevokeFlights[kind];
    updateOverrideButtons();
  }
}

async function revokeAllOverrides() {
  if (!activeGrants.length || overrideRevokeAllFlight) return;
  const generation = overrideGeneration();
  const flight = { generation };
  overrideRevokeAllFlight = flight;
  updateOverrideButtons();
  try {
    let yes = false;
    try {
      yes = await window.go.main.App.Confirm(t('overrides.confirm_revoke_all'));
    } catch (e) {
      if (overrideGeneration() === generation) toast(grantFailureText(e), 'error');
    }
    if (yes === true && overrideGeneration() === generation) {
      await runRevoke(flight, () => window.go.main.App.RevokeAllOverrides(), () => []);
    }
  } finally {
    if (overrideRevokeAllFlight === flight) {
      overrideRevokeAllFlight = null;
      updateOverrideButtons();
    }
  }
}

// The shared steps of both revokes. The row goes at once, unless a snapshot or a
// read that started after this call has been adopted meanwhile: then that list is
// newer than the local guess.
async function runRevoke(flight, call, without) {
  const revision = overridesRevision;
  const dispatch = ++overrideDispatchSequence;
  try {
    await call();
    if (overrideGeneration() !== flight.generation) return;
    if (overridesRevision === revision && overridesObservedDispatchSequence < dispatch) {
      activeGrants = without(activeGrants);
      renderOverrides();
    }
    overridesRevision++;
    await refreshOverrides();
  } catch (e) {
    if (overrideGeneration() === flight.generation) toast(grantFailureText(e), 'error');
  }
}

// ----- Reading and drawing the list -----

// Reads the list; adopts it only while nothing newer arrived. A failure of a read
// that is still current is passed on.
async function refreshOverrides() {
  const sequence = ++overrideReadSequence;
  const generation = overrideGeneration();
  const revision = overridesRevision;
  const dispatch = overrideDispatchSequence;
  const current = () =>
    overrideGeneration() === generation && overridesRevision === revision && sequence > overrideAdoptedReadSequence;
  let list;
  try {
    list = await window.go.main.App.ListOverrides();
  } catch (e) {
    if (current()) throw e;
    return;
  }
  if (!current()) return;
  overrideAdoptedReadSequence = sequence;
  if (dispatch > overridesObservedDispatchSequence) overridesObservedDispatchSequence = dispatch;
  activeGrants = Array.isArray(list) ? list : [];
  renderOverrides();
}

function liveGrants() {
  return (Array.isArray(activeGrants) ? activeGrants : []).filter((g) => g && typeof g.kind === 'string');
}

function grantTotal(g) {
  if (typeof g.total_sec === 'number' && g.total_sec > 0) return g.total_sec;
  return Math.max(1, Number(grantTotals[g.kind]) || 0);
}

function grantPercent(g) {
  if (g.unlimited === true) return 100;
  const left = Number(g.remaining_sec) || 0;
  return Math.min(100, Math.max(0, (left / grantTotal(g)) * 100));
}

function formatRemaining(seconds) {
  const s = Math.floor(Number(seconds) || 0);
  if (s <= 0) return t('overrides.expired');
  if (s < 60) return t('overrides.remaining_s', { s });
  if (s < 3600) return t('overrides.remaining_ms', { m: Math.floor(s / 60), s: String(s % 60).padStart(2, '0') });
  return t('overrides.remaining_hm', { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
}

function grantLeftText(g) {
  return g.unlimited === true ? t('overrides.no_limit') : formatRemaining(g.remaining_sec);
}

function grantRow(g, generation) {
  const row = el('li', 'grant-row' + (g.unlimited === true ? ' is-unlimited' : ''));
  row.setAttribute('data-kind', g.kind);
  const disc = el('span', 'disc');
  disc.innerHTML = icon(kindIcon(g.kind));
  row.appendChild(disc);
  const main = el('div', 'grant-main');
  const name = grantKindName(g.kind, g);
  const label = el('span', 'grant-name', name);
  label.title = name;
  main.appendChild(label);
  const bar = el('span', 'grant-bar');
  const fill = el('span', 'grant-fill');
  fill.style.width = grantPercent(g) + '%';
  bar.appendChild(fill);
  main.appendChild(bar);
  row.appendChild(main);
  row.appendChild(el('span', 'grant-left', grantLeftText(g)));
  const revoke = el('button', 'btn btn-ghost-danger btn-xs grant-revoke', t('overrides.revoke'));
  revoke.type = 'button';
  revoke.disabled = !!overrideRevokeFlights[g.kind];
  revoke.addEventListener('click', () => revokeOverride(g.kind, generation));
  row.appendChild(revoke);
  return row;
}

function renderOverrides() {
  const live = liveGrants();
  const kinds = new Set(live.map((g) => g.kind));
  for (const kind of Object.keys(grantTotals)) if (!kinds.has(kind)) delete grantTotals[kind];
  for (const g of live) {
    if (!(g.kind in grantTotals) && typeof g.remaining_sec === 'number') grantTotals[g.kind] = g.remaining_sec;
  }
  const list = $('grants-list');
  if (list) {
    list.textContent = '';
    const generation = overrideGeneration();
    for (const g of live) list.appendChild(grantRow(g, generation));
  }
  const empty = $('grants-empty');
  if (empty) empty.hidden = live.length > 0;
  const foot = $('grants-foot');
  if (foot) foot.hidden = live.length === 0;
  const count = $('grants-count');
  if (count) {
    count.textContent = String(live.length);
    count.hidden = live.length === 0;
  }
  // The home view redraws its attention card when the number of grants changed.
  callPart('renderHome');
  let badge = '';
  if (live.length) badge = String(live.length);
  else if (screenPermissionMissing()) badge = '•';
  setNavBadge('security', badge);
  updateOverrideButtons();
}

// An operating-system permission for screen control is known to be missing.
function screenPermissionMissing() {
  const perms = callPart('screenPerms');
  if (!rizodivSupported || !perms || typeof perms !== 'object' || !Object.keys(perms).length) return false;
  return !(perms.screen_recording && perms.accessibility);
}

// The frame calls this on every "overrides" event.
function renderPermissionsAndGrants() {
  renderOverrides();
}

function updateOverrideButtons() {
  const generation = overrideGeneration();
  const allow = $('grant-allow-btn');
  if (allow) allow.disabled = !!overrideGrantFlight && overrideGrantFlight.generation === generation;
  const all = $('grants-revoke-all');
  if (all) all.disabled = !!overrideRevokeAllFlight || liveGrants().length === 0;
  const list = $('grants-list');
  if (list) {
    for (const row of list.querySelectorAll('.grant-row')) {
      const button = row.querySelector('.grant-revoke');
      if (button) button.disabled = !!overrideRevokeFlights[row.getAttribute('data-kind')];
    }
  }
}

// Every second from the page's ticker while anything is live. Rows are found by
// kind, never by position.
function tickGrants() {
  tickOverrides();
}

function tickOverrides() {
  const live = liveGrants();
  if (!live.length) return;
  const now = Math.floor(Date.now() / 1000);
  let expired = false;
  for (const g of live) {
    if (g.unlimited === true || typeof g.expires_at !== 'number') continue;
    g.remaining_sec = g.expires_at - now;
    if (g.remaining_sec <= 0) expired = true;
  }
  if (expired) {
    // The program sweeps expired kinds out of the list it answers with.
    refreshOverrides().catch(() => {});
    return;
  }
  const list = $('grants-list');
  if (!list) return;
  for (const g of live) {
    const row = list.querySelector('.grant-row[data-kind="' + CSS.escape(g.kind) + '"]');
    if (!row) continue;
    const fill = row.querySelector('.grant-fill');
    if (fill) fill.style.width = grantPercent(g) + '%';
    const left = row.querySelector('.grant-left');
    if (left) left.textContent = grantLeftText(g);
  }
}

// Sign-out and account change: every reply in flight becomes stale and the card
// starts empty.
function resetOverrideControls() {
  overrideControlGeneration++;
  callPart('resetPreferenceWrites');
  overridesRevision++;
  overrideAdoptedReadSequence = overrideReadSequence;
  overrideDispatchSequence = 0;
  overridesObservedDispatchSequence = 0;
  overrideGrantFlight = null;
  overrideRevokeFlights = {};
  overrideRevokeAllFlight = null;
  activeGrants = [];
  grantTotals = {};
  renderOverrides();
}

// The frame's name for the reset.
function resetGrantControls() {
  resetOverrideControls();
}

function registerOverrideControls() {
  const allow = $('grant-allow-btn');
  if (allow) allow.addEventListener('click', () => grantManual());
  const all = $('grants-revoke-all');
  if (all) all.addEventListener('click', () => revokeAllOverrides());
  const select = $('grant-kind');
  if (select) select.addEventListener('change', updateGrantAbout);
  const box = $('grant-durations');
  if (box) {
    box.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-seconds]');
      if (button) chooseGrantDuration(Number(button.getAttribute('data-seconds')));
    });
  }
  chooseGrantDuration(grantSeconds);
}

registerOverrideControls();
