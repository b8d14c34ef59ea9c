// Settings and the main view: the local runtime's card (its state, the sync line and
// every runtime and sync setting) and the strip over the portal that says where the
// portal comes from and how far this computer's copy of the account is.

// The last LocalNimbrook answer, or null before the first.
let localView = null;
// A start, stop or set-aside the person asked for is under way.
let localBusy = false;
// The one polling interval.
let localTimer = null;
const LOCAL_POLL_MS = 5000;
const LOCAL_STATE_KEYS = {
  running: 'local.state.running',
  starting: 'local.state.starting',
  stopping: 'local.state.stopping',
  stopped: 'local.state.stopped',
  failed: 'local.state.failed',
};

function localApp(method, ...args) {
  return window.go.main.App[method](...args);
}

function startLocalPolling() {
  if (!hasLocal() || localTimer) return;
  refreshLocal();
  localTimer = setInterval(refreshLocal, LOCAL_POLL_MS);
}

async function refreshLocal() {
  if (!hasLocal()) return;
  try {
    localView = await localApp('LocalNimbrook');
    if (!portalTarget) portalTarget = await localApp('PortalTarget');
  } catch (e) {
    return;
  }
  renderLocal();
}

function localLive(v) {
  return !!v && (v.state === 'running' || v.state === 'starting');
}

// Marks the button whose `data-${attr}` equals `value`; the others are off.
function markSegment(group, attr, value) {
  for (const button of group ? group.querySelectorAll('button') : []) {
    const on = button.dataset[attr] === String(value);
    button.classList.toggle('is-on', on);
    setAttr(button, 'aria-pressed', on ? 'true' : 'false');
  }
}

// `key`'s text with `value` put in its place in bold.
function textWithBold(node, key, name, value) {
  const marker = '\u0000';
  const [before, after] = t(key, { [name]: marker }).split(marker);
  const bold = node.querySelector('strong');
  // The same line again is left as it is (the poll draws it every 5 s).
  if (bold && bold.textContent === String(value) && node.textContent === (before || '') + value + (after || '')) return;
  node.textContent = '';
  node.append(before || '', el('strong', '', value), after || '');
}

function renderLocal() {
  const v = localView;
  const installed = !!v && !!v.installed;
  const note = $('agents-local-note');
  if (note) setHidden(note, !installed);
  const card = $('local-card');
  if (!card) return;
  setHidden(card, !installed);
  if (!installed) return;

  const badge = $('local-state');
  setText(badge, t(LOCAL_STATE_KEYS[v.state] || 'local.state.stopped'));
  badge.classList.toggle('is-running', v.state === 'running');
  badge.classList.toggle('is-failed', v.state === 'failed');

  const sub = $('local-sub');
  if (v.state === 'running' && v.model) textWithBold(sub, 'local.sub.running', 'model', v.model);
  else if (v.state === 'running' && !v.portal) setText(sub, t('local.sub.unreachable'));
  else if (v.state === 'running') setText(sub, t('local.sub.no_model'));
  else if (v.state === 'starting') setText(sub, t('local.sub.starting'));
  else setText(sub, t('local.sub.stopped'));

  const live = localLive(v);
  const mode = v.powerMode || 'auto';
  $('local-power').classList.toggle('is-disabled', !live);
  markSegment($('local-power'), 'mode', mode);
  let power = t('local.power.auto_hint');
  if (live && v.powerMode) {
    if (v.powerActive) power = t(v.onBattery && mode === 'auto' ? 'local.power.now_on_battery' : 'local.power.now_on');
    else power = t('local.power.now_off') + (mode === 'auto' ? ' ' + t('local.power.auto_hint') : '');
  }
  setText($('local-power-now'), power);

  renderLocalSync(v);

  const error = $('local-error');
  const failed = v.state === 'failed' && !!v.error;
  setText(error, failed ? v.error : '');
  setHidden(error, !failed);

  setDisabled($('local-open'), localBusy ||
    !((portalTarget && portalTarget.mode === 'cloud') || (v.state === 'running' && !!v.portal)));
  const toggle = $('local-toggle');
  setAttr(toggle, 'data-i18n', live ? 'local.stop' : 'local.start');
  setText(toggle, t(live ? 'local.stop' : 'local.start'));
  setDisabled(toggle, localBusy || v.state === 'stopping');
  setSwitch('local-autostart', v.autoStart);

  if (currentView === 'nimbrook') {
    // The view may have waited for this computer's first status or a start.
    if (!portalShown && !portalSettling) callPart('showPortalTarget', false);
    if (v.state === 'stopped' || v.state === 'failed') closeLocalPortal();
  }
  renderLocalPortalBar();
}

function renderLocalSync(v) {
  const st = v && v.state === 'running' ? v.sync || null : null;
  const main = localSyncText(st);
  const files = localSyncFilesText(st);
  const text = main && files ? main + ' · ' + files : main;
  setText($('local-sync-text'), text);
  setHidden($('local-sync'), !text);
  setAttr($('local-sync-dot'), 'class', 'local-sync-dot is-' + (st ? st.state : 'off'));
  setHidden($('local-set-aside'), !(st && st.foreign));
  setHidden($('local-copy-now'), !(st && st.state === 'needs_consent'));
  markSegment($('local-files'), 'mb', v.syncFileLimitMB);
  setSwitch('local-wifi', v.syncWaitForWifi);
  setSwitch('local-live', v.syncLive);
  setSwitch('local-forced', v.forceOffline);
}

function localSyncText(st) {
  if (!st) return '';
  switch (st.state) {
    case 'synced': {
      const text = t('local.sync.synced', { company: st.company });
      return st.conflicts > 0 ? text + ' · ' + t('local.sync.review', { n: st.conflicts }) : text;
    }
    case 'syncing':
    case 'pairing':
      return t('local.sync.syncing');
    case 'copying':
      return t('local.sync.copying', { progress: st.progress });
    case 'offline':
      return t('local.sync.offline', { n: st.waiting || 0 });
    case 'needs_consent':
      return t('local.sync.consent', { size: formatBytes(st.estimateBytes) });
    case 'unavailable':
      return t('local.sync.unavailable');
    case 'error':
      return t(st.foreign ? 'local.sync.foreign' : 'local.sync.error', { error: st.error });
    default:
      return '';
  }
}

function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(1) + ' GB';
  if (bytes >= 1048576) return Math.round(bytes / 1048576) + ' MB';
  return Math.max(1, Math.round(bytes / 1024)) + ' KB';
}

function localSyncFilesText(st) {
  if (!st) return '';
  const parts = [];
  if (st.filesWaiting > 0) {
    parts.push(t('local.sync.files_waiting', { n: st.filesWaiting, size: formatBytes(st.filesWaitingBytes) }));
  }
  if (st.filesInCloud > 0) parts.push(t('local.sync.files_in_cloud', { n: st.filesInCloud }));
  return parts.join(' · ');
}

// Each handler calls its method and then polls; an answer only reaches the console.
async function localControl(label, method, ...args) {
  try {
    const answer = await localApp(method, ...args);
    if (label && answer) console.warn(label, answer);
  } catch (e) {
    console.warn(label || method, errorText(e));
  }
  refreshLocal();
}

function setSyncFileLimit(mb) {
  return localControl('sync file limit:', 'SetSyncFileLimit', mb);
}

function toggleSyncWaitForWiFi() {
  return localControl('', 'SetSyncWaitForWiFi', $('local-wifi').checked);
}

function toggleSyncLive() {
  return localControl('', 'SetSyncLive', $('local-live').checked);
}

function toggleForceOffline() {
  return localControl('', 'SetForceOffline', $('local-forced').checked);
}

function toggleLocalAutoStart() {
  return localControl('', 'SetLocalAutoStart', $('local-autostart').checked);
}

function approveLargeSync() {
  return localControl('', 'ApproveLargeSync');
}

function setLocalPower(mode) {
  if (!localView || localBusy) return undefined;
  return localControl('local power saving:', 'SetLocalPowerSaving', mode);
}

async function toggleLocalNimbrook() {
  if (!localView || localBusy) return;
  const live = localLive(localView);
  localBusy = true;
  if (live) {
    localView.state = 'stopping';
    renderLocal();
  }
  let answer = '';
  try {
    answer = await localApp(live ? 'StopLocalNimbrook' : 'StartLocalNimbrook');
  } catch (e) {
    answer = errorText(e);
  }
  localBusy = false;
  if (answer) console.warn('local nimbrook:', answer);
  await refreshLocal();
}

async function setAsideLocalCopy() {
  if (localBusy) return;
  localBusy = true;
  const button = $('local-set-aside');
  if (button) button.disabled = true;
  renderLocal();
  let answer = '';
  try {
    answer = await localApp('SetAsideLocalCopy');
  } catch (e) {
    answer = errorText(e);
  }
  localBusy = false;
  if (button) button.disabled = false;
  if (answer) console.warn('local nimbrook: set aside:', answer);
  // The local portal now serves an empty copy.
  callPart('resetLocalPortal', 'local copy set aside');
  await refreshLocal();
}

// -1 outside the first copy; else how far it is, each table a step and the data
// files the last one.
function copyPercent(st) {
  if (!st || (st.state !== 'copying' && st.state !== 'pairing')) return -1;
  const steps = Number(st.copySteps) || 0;
  if (steps === 0) return 0;
  return Math.min(99, Math.max(3, Math.round((100 * ((Number(st.copyStep) || 0) - 1)) / steps)));
}

function renderCopyProgress() {
  const bar = $('copy-progress');
  if (!bar) return;
  const pct = copyPercent(localView ? localView.sync : null);
  const fill = $('copy-progress-bar');
  setHidden(bar, pct < 0);
  bar.classList.toggle('is-waiting', pct === 0);
  const width = pct > 0 ? pct + '%' : '';
  if (fill.style.width !== width) fill.style.width = width;
  if (pct > 0) setAttr(bar, 'aria-valuenow', String(pct));
  else bar.removeAttribute('aria-valuenow');
}

function waitingText(n) {
  if (n === 0) return t('local.portal.waiting_none');
  if (n === 1) return t('local.portal.waiting_one');
  return t('local.portal.waiting', { n });
}

function hostOf(url) {
  try {
    return new URL(url).host;
  } catch (e) {
    return '';
  }
}

function localPortalBarText() {
  const v = localView;
  const st = v ? v.sync || null : null;
  const state = st ? st.state : '';
  if (portalShown === 'cloud') {
    let text = t('local.portal.cloud_where');
    const host = hostOf(portalTarget && portalTarget.cloudUrl);
    if (host && host !== hostOf(config.defaultServer)) text += ' · ' + host;
    const p = copyPercent(st);
    if (p > 0) text += ' · ' + t('local.portal.copying', { pct: p });
    else if (p === 0) text += ' · ' + t('local.portal.copying_start');
    else if (state === 'synced' || state === 'syncing') text += ' · ' + t('local.portal.copy_ready');
    return text;
  }
  const parts = [];
  const reason = portalTarget ? portalTarget.reason : '';
  if (reason === 'offline') parts.push(t('local.portal.offline_tag'));
  if (reason === 'forced') parts.push(t('local.portal.forced_tag'));
  if (v && v.model) parts.push(t('local.portal.where', { model: v.model }));
  if (state === 'synced') parts.push(st.waiting > 0 ? waitingText(st.waiting) : t('local.portal.synced'));
  else if (state === 'syncing' || state === 'copying' || state === 'pairing') parts.push(t('local.portal.syncing'));
  else if (state === 'offline') parts.push(waitingText(st.waiting || 0));
  return parts.join(' · ');
}

function renderLocalPortalBar() {
  const strip = $('portal-strip');
  if (!strip) return;
  renderCopyProgress();
  const text = localPortalBarText();
  setText($('local-portal-where'), text);
  setHidden(strip, !text);
}

// Ask the portal code to show its target again; the view shows what it now is.
function closeLocalPortal() {
  if (localPortalOpen()) callPart('showPortalTarget', false);
}

// Whether the main view is on screen.
function localPortalOpen() {
  return currentView === 'nimbrook';
}

// The main view, with the target the program decides now.
async function openNimbrook() {
  showView('nimbrook');
  // A frame already on screen stays in sight while the target is asked again.
  const cover = !portalShown;
  if (cover) {
    portalBooting = true;
    renderPortalLoader();
  }
  try {
    if (!localView) await refreshLocal();
    await openPortalView(false);
  } finally {
    if (cover) portalBooting = false;
    renderPortalLoader();
  }
}

// The opener's other name, for callers that know it by that one.
window.openLocalNimbrook = openNimbrook;

// The names the rest of the page asks for.
function refreshLocalRuntime() {
  return refreshLocal();
}

function ensureLocalRuntimeView() {
  if (!localView) refreshLocal();
}

// Also the "local:sync" event's redraw: its status replaces the held view's.
function renderLocalRuntimeCard() {
  if (localSyncState) {
    if (localView) localView.sync = localSyncState;
    localSyncState = null;
  }
  renderLocal();
}

function startLocalRuntimePolling() {
  startLocalPolling();
}

function localRuntimeInstalled() {
  return !!localView && !!localView.installed;
}

// The main view's start button: it runs the card's start/stop handler, so it is
// offered only while that handler would start, and is off while the card's is.
function localRuntimeStartButton() {
  const v = localView;
  return {
    startable: !!v && !!v.installed && !localLive(v),
    disabled: localBusy || (!!v && v.state === 'stopping'),
  };
}

function localRuntimeModel() {
  return localView && typeof localView.model === 'string' ? localView.model : '';
}

function registerLocalRuntimeHandlers() {
  const on = (id, event, fn) => {
    const node = $(id);
    if (node) node.addEventListener(event, fn);
  };
  for (const button of document.querySelectorAll('#local-files button')) {
    button.addEventListener('click', () => setSyncFileLimit(Number(button.dataset.mb)));
  }
  for (const button of document.querySelectorAll('#local-power button')) {
    button.addEventListener('click', () => setLocalPower(button.dataset.mode));
  }
  on('local-wifi', 'change', toggleSyncWaitForWiFi);
  on('local-live', 'change', toggleSyncLive);
  on('local-forced', 'change', toggleForceOffline);
  on('local-autostart', 'change', toggleLocalAutoStart);
  on('local-copy-now', 'click', approveLargeSync);
  on('local-set-aside', 'click', setAsideLocalCopy);
  on('local-toggle', 'click', toggleLocalNimbrook);
  on('local-open', 'click', openNimbrook);
}

registerLocalRuntimeHandlers();
