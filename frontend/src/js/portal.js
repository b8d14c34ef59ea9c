// ===== Portal view: the service's portal in a frame, its loader, notes and watchdog =====
// The program decides what the view shows (the portal target); this part follows it,
// signs the cloud frame in through a hand-off URL, covers a loading frame, and
// recovers a frame whose portal never reports that it started.

const CLOUD_FRAME = 'cloud-portal-frame';
// Meant for the local runtime's portal; the target never names it, so it stays blank.
const LOCAL_FRAME = 'local-portal-frame';
const PORTAL_LOADER_FALLBACK_MS = 20000;
const PORTAL_REFRESH_ACK_MS = 3000;
const PORTAL_NOTE_FADE_MS = 10000;
const PORTAL_SIGNED_OUT_BOOT_MS = 10000;
const PORTAL_RESTORE_WANTED_MS = 120000;
const PORTAL_RESTORE_SETTLE_MS = 5000;
const PORTAL_BOOT_GRACE_MS = 60000;
const PORTAL_RECOVERY_COOLDOWN_MS = 120000;
const PORTAL_RECOVERY_MAX_TRIES = 3;
const PORTAL_RECOVERY_NOTE_MS = 600000;

// "cloud" while the cloud frame is on screen, else empty.
let portalShown = '';
// The view is working out its target.
let portalBooting = false;
// A show is running.
let portalSettling = false;
// Number of the latest show; an overtaken show stops at its next wait.
let portalGen = 0;
// Moves when a cloud sign-in on its way became wrong; that sign-in is dropped.
let cloudLoadEpoch = 0;
// The cloud frame got a hand-off URL in this run of the page.
let cloudSignedIn = false;
// The target this view followed last, to tell what an event changed.
let portalFollowed = null;
// Moves with every target the program reported, so an older answer does not win.
let portalTargetSeq = 0;
let portalShowRun = null;
let cloudLoadRun = null;
let portalLastShowLine = '';
// The refusal of the last cloud load, kept over the show's own note.
let cloudLoadError = '';
let portalNoteTimer = null;
let portalRefreshSeq = 0;
let portalFreshLoadBusy = false;
let portalSignInBusy = false;
const portalFrameState = {};

function portalLog(text) {
  optional(() => window.go.main.App.UILog(String(text)));
}

function frameState(id) {
  if (!portalFrameState[id]) {
    portalFrameState[id] = {
      pending: 0, loads: 0, fallbackTimer: null, navigateAt: 0, booted: false,
      bootSeenAt: 0, bootAt: 0, lastPath: '', restoreWanted: null, restoreSent: null,
      recoveryAt: 0, recoveryTries: 0, recoveryNoteAt: 0, refresh: null,
    };
  }
  return portalFrameState[id];
}

// The path of a URL, never its fragment: a hand-off carries its credential there.
function portalUrlPath(url) {
  try {
    return new URL(url, window.location.href).pathname;
  } catch (e) {
    return '';
  }
}

// The origin of a frame's `src`, resolved against the page; empty for none or "null".
function frameSrcOrigin(id) {
  const frame = $(id);
  const src = frame ? frame.getAttribute('src') : null;
  if (!src) return '';
  try {
    const origin = new URL(src, window.location.href).origin;
    return origin === 'null' ? '' : origin;
  } catch (e) {
    return '';
  }
}

function markFrameLoading(id, loads) {
  const rec = frameState(id);
  rec.pending = loads;
  clearTimeout(rec.fallbackTimer);
  rec.fallbackTimer = null;
  if (loads) {
    rec.fallbackTimer = setTimeout(() => {
      rec.pending = 0;
      rec.fallbackTimer = null;
      renderPortalLoader();
    }, PORTAL_LOADER_FALLBACK_MS);
  }
  renderPortalLoader();
}

function setFrameSrc(id, url, loads) {
  const frame = $(id);
  if (!frame) return;
  const real = !!url && url !== 'about:blank';
  markFrameLoading(id, real ? loads : 0);
  if (real) {
    const rec = frameState(id);
    rec.navigateAt = Date.now();
    rec.booted = false;
    portalLog('portal ' + id + ' navigates to ' + portalUrlPath(url));
  }
  if (url) frame.setAttribute('src', url);
  else frame.removeAttribute('src');
}

function onPortalFrameLoad(id) {
  const rec = frameState(id);
  rec.loads++;
  if (rec.pending > 0) rec.pending--;
  if (rec.pending === 0) {
    clearTimeout(rec.fallbackTimer);
    rec.fallbackTimer = null;
  }
  callPart('onPortalFrameNewPage', id);
  renderPortalLoader();
}

function portalLoaderWanted() {
  if (portalShown === 'cloud' && frameState(CLOUD_FRAME).pending > 0) return true;
  if (portalBooting && currentView === 'nimbrook') return true;
  if (portalShown === 'cloud') {
    const rec = frameState(CLOUD_FRAME);
    // An HTTP error page fires a load event too: the cover stays until the portal
    // itself reports that it started.
    if (rec.navigateAt && !rec.booted &&
        (rec.recoveryTries < PORTAL_RECOVERY_MAX_TRIES || Date.now() - rec.navigateAt < PORTAL_BOOT_GRACE_MS)) {
      return true;
    }
  }
  return false;
}

function renderPortalLoader() {
  const loader = $('portal-loader');
  if (loader) loader.hidden = !portalLoaderWanted();
}

// One line over the view; `action` {label, run} adds a link after the text.
function showPortalNote(text, offline, fade, action) {
  const note = $('portal-note');
  if (!note) return;
  clearTimeout(portalNoteTimer);
  portalNoteTimer = null;
  note.textContent = text || '';
  note.classList.toggle('is-offline', !!offline);
  if (text && action) {
    const link = el('a', 'portal-note-action', action.label);
    link.href = '#';
    link.addEventListener('click', (e) => {
      e.preventDefault();
      action.run();
    });
    note.append(' ', link);
  }
  note.hidden = !text;
  if (text && fade) {
    portalNoteTimer = setTimeout(() => {
      portalNoteTimer = null;
      note.hidden = true;
    }, PORTAL_NOTE_FADE_MS);
  }
}

// "cloud" when the target wants the cloud frame on screen, else empty.
function wantedPortalFrame(target) {
  return target && target.mode === 'cloud' ? 'cloud' : '';
}

// What makes two shows the same: the installation's policy and the target.
function portalShowIdentity(target) {
  const policy = (target && target.policy) || {};
  return JSON.stringify([
    policy.device_id || '', policy.website_policy_version === undefined ? null : policy.website_policy_version,
    policy.website_role || '', target ? target.mode || '' : '', target ? target.cloudUrl || '' : '',
  ]);
}

function portalTargetChanged(target) {
  portalTarget = target && typeof target === 'object' ? target : null;
  portalFollowed = portalTarget;
  portalTargetSeq++;
}

// `coverShown` false leaves a frame already on screen uncovered while the target is
// asked again; with nothing shown the loader covers the view either way.
async function openPortalView(coverShown = true) {
  const cover = coverShown || !portalShown;
  if (cover) {
    portalBooting = true;
    renderPortalLoader();
  }
  callPart('ensureLocalRuntimeView');
  const seq = portalTargetSeq;
  const target = await optional(() => window.go.main.App.PortalTarget(), null);
  // A target the program reported meanwhile is newer than this answer.
  if (seq === portalTargetSeq) portalTargetChanged(target);
  try {
    await showPortalTarget(false);
  } finally {
    if (cover) portalBooting = false;
    renderPortalLoader();
  }
}

// Called by the router each time the portal view is entered.
function enterPortalView() {
  if (portalGen > 0 && portalTarget) {
    if (!portalSettling && wantedPortalFrame(portalTarget) !== portalShown) showPortalTarget(false);
    return;
  }
  openPortalView();
}

function showPortalTarget(announce) {
  const identity = portalShowIdentity(portalTarget);
  if (portalShowRun && portalShowRun.gen === portalGen && portalShowRun.identity === identity) {
    return portalShowRun.promise;
  }
  const run = { gen: ++portalGen, identity, promise: null };
  portalShowRun = run;
  portalSettling = true;
  run.promise = showPortalTargetNow(run.gen, !!announce).finally(() => {
    if (portalShowRun !== run) return;
    portalShowRun = null;
    portalSettling = false;
    renderPortalLoader();
  });
  return run.promise;
}

async function showPortalTargetNow(gen, announce) {
  const target = portalTarget;
  const wanted = wantedPortalFrame(target);
  const reason = target ? target.reason || '' : 'website_approval';
  if (wanted !== 'cloud') cloudLoadEpoch++;
  callPart('renderWebsiteApproval', target ? target.policy : null);
  const cloud = $(CLOUD_FRAME);
  const local = $(LOCAL_FRAME);
  if (wanted === 'cloud') {
    if (!frameSrcOrigin(CLOUD_FRAME) || portalShown !== 'cloud') {
      await loadCloudFrame(false, false, 'target');
      if (gen !== portalGen) return;
    }
    portalShown = 'cloud';
    cloud.hidden = false;
    local.hidden = true;
  } else {
    portalShown = '';
    cloud.hidden = true;
    local.hidden = true;
  }
  callPart('reportPortalFrontmost');
  callPart('renderLocalPortalBar');

  let noteKey = '';
  let offline = false;
  if (!portalShown) {
    if (reason === 'website_approval') {
      noteKey = 'platform.welcome.note_approval';
    } else {
      noteKey = 'local.portal.none_offline';
      offline = true;
    }
  }
  drawPortalEmpty(!portalShown, reason, noteKey);
  if (!portalShown) noteKey = '';

  renderPortalLoader();
  const line = 'portal shows ' + (portalShown || 'nothing') + ' (' + (target ? target.mode : 'none') +
    ', ' + (reason || 'ok') + ')';
  if (line !== portalLastShowLine || announce) portalLog(line);
  portalLastShowLine = line;
  if (portalShown && cloudLoadError) showPortalNote(cloudLoadError, true, false);
  else showPortalNote(noteKey ? t(noteKey) : '', offline, announce && !!portalShown);

  if (portalShown === 'cloud' && !cloudSignedIn) offerCloudSignIn();
  else if (portalShown === 'cloud' && !noteKey && !cloudLoadError && config.tokenKind === 'legacy_agent') offerUpgrade();
}

function setI18nText(node, key) {
  if (!node) return;
  node.setAttribute('data-i18n', key);
  node.textContent = t(key);
}

// The panel that says why nothing is shown and what to do.
function drawPortalEmpty(shown, reason, noteKey) {
  const panel = $('nimbrook-empty');
  if (!panel) return;
  panel.hidden = !shown;
  if (!shown) return;
  const installed = callPart('localRuntimeInstalled') === true;
  const needsInternet = (reason === 'offline' || reason === 'unframable') && !installed;
  const title = $('portal-empty-title');
  if (title) title.hidden = !needsInternet;
  setI18nText($('portal-empty-text'),
    needsInternet ? (reason === 'unframable' ? 'offline.unframable' : 'offline.body') : noteKey);
  const retry = $('portal-retry');
  if (retry) retry.hidden = !needsInternet;
  // Signed out, the view needs a sign-in, not this computer's runtime.
  const start = $('nimbrook-empty-start');
  if (start) {
    const button = callPart('localRuntimeStartButton') || {};
    start.hidden = !(button.startable && reason !== 'signed_out');
    start.disabled = !!button.disabled;
  }
}

function portalDropReason(load) {
  if (load.epoch !== cloudLoadEpoch) return 'the installation policy or the view changed';
  if (load.identity !== portalShowIdentity(portalTarget)) return 'the portal target changed';
  if (cloudLoadRun !== load) return 'a newer sign-in took over';
  return '';
}

// Signs the cloud frame in through a hand-off URL; true when the frame was navigated.
function loadCloudFrame(interactive, force, reason) {
  const identity = portalShowIdentity(portalTarget);
  const running = cloudLoadRun;
  if (running && running.epoch === cloudLoadEpoch && running.identity === identity) {
    if (force) running.force = true;
    return running.promise;
  }
  const load = { epoch: cloudLoadEpoch, identity, force: !!force, promise: null };
  cloudLoadRun = load;
  load.promise = runCloudLoad(load, !!interactive, reason).finally(() => {
    if (cloudLoadRun === load) cloudLoadRun = null;
  });
  return load.promise;
}

async function runCloudLoad(load, interactive, reason) {
  const what = 'portal cloud ' + (load.force ? 'fresh load' : 'load') + ' (' + reason + '): ';
  portalLog(what + 'start');
  let url = '';
  let error = '';
  try {
    const answer = await window.go.main.App.CloudPortalSignIn(interactive);
    if (answer && typeof answer.url === 'string') url = answer.url;
    if (answer && typeof answer.error === 'string') error = answer.error;
  } catch (e) {
    // A failed call is no refusal of the service: the log keeps it, the view goes
    // on as without a hand-off.
    portalLog(what + 'failed: ' + errorText(e));
  }
  let dropped = portalDropReason(load);
  if (dropped) {
    portalLog(what + 'dropped: ' + dropped);
    return false;
  }
  const frame = $(CLOUD_FRAME);
  if (url) {
    const rec = frameState(CLOUD_FRAME);
    rec.booted = false;
    rec.bootSeenAt = 0;
    if (load.force) {
      if (rec.lastPath) rec.restoreWanted = { path: rec.lastPath, until: Date.now() + PORTAL_RESTORE_WANTED_MS };
      setFrameSrc(CLOUD_FRAME, 'about:blank', 0);
      // A failed start may have had this very URL: blank the frame for one turn so
      // that setting it again navigates.
      await new Promise((resolve) => setTimeout(resolve, 0));
      dropped = portalDropReason(load);
      if (dropped) {
        portalLog(what + 'dropped: ' + dropped);
        return false;
      }
    }
    setFrameSrc(CLOUD_FRAME, url, 1);
    cloudSignedIn = true;
    cloudLoadError = '';
    portalLog(what + 'signed in');
    return true;
  }
  if (error) {
    portalLog(what + 'refused: ' + error);
    cloudLoadError = error;
    showPortalNote(error, true, false);
  } else {
    portalLog(what + 'no hand-off URL');
    if (frame && !frame.getAttribute('src')) setFrameSrc(CLOUD_FRAME, 'about:blank', 0);
  }
  return false;
}

// A browser sign-in asked for from the portal (or from its sign-in note).
async function signInFromPortal() {
  if (portalSignInBusy) return;
  portalSignInBusy = true;
  showPortalNote(t('signin.browser_wait'), false, false);
  try {
    const answer = await window.go.main.App.LoginWithBrowser(configuredServer());
    if (answer) {
      showPortalNote(String(answer), true, false);
      return;
    }
    await callPart('afterSignIn');
    await callPart('doConnect');
    await loadCloudFrame(true, true, 'browser sign-in');
  } catch (e) {
    showPortalNote(errorText(e), true, false);
  } finally {
    portalSignInBusy = false;
  }
}

function offerCloudSignIn() {
  showPortalNote(t('local.portal.cloud_signin_hint'), false, false,
    { label: t('signin.browser'), run: () => signInFromPortal() });
}

function offerUpgrade() {
  const full = hasLocal();
  showPortalNote(t(full ? 'local.portal.upgrade_hint' : 'cloud.upgrade_hint'), false, false, {
    label: t('updates.install'),
    run: async () => {
      let refusal = '';
      try {
        refusal = await window.go.main.App.UpgradeSignIn();
      } catch (e) {
        refusal = errorText(e);
      }
      // Only the empty answer is success; a sentence says why the sign-in stayed.
      if (refusal) {
        showPortalNote(String(refusal), true, false);
        return;
      }
      const fresh = await readAccountConfig(null);
      if (fresh) config = fresh;
      showPortalNote(t(full ? 'local.portal.upgrade_done' : 'cloud.upgrade_done'), false, true);
      callPart('refreshLocalRuntime');
      callPart('refreshAuthoritativeWebsiteState');
    },
  });
}

// The "portal:target" event.
function onPortalTarget(target) {
  const old = portalFollowed;
  portalTargetChanged(target);
  const next = portalTarget;
  const mode = (x) => (x ? x.mode : 'none');
  const version = (x) => (x && x.policy ? x.policy.website_policy_version : undefined);
  portalLog('portal target ' + mode(old) + ' -> ' + mode(next) + ' (reason ' +
    ((next && next.reason) || 'ok') + ', view ' + currentView + ')');
  if (next && next.policy) callPart('onWebsitePolicy', next.policy);
  drawSigninOfflineLine(next);
  callPart('renderLocalRuntimeCard');
  if (currentView !== 'nimbrook') return;
  const versionChanged = !!old && version(old) !== version(next);
  // With nothing shown, a new reason changes what the panel says.
  const reasonChanged = !portalShown && (old ? old.reason : '') !== (next ? next.reason : '');
  if (mode(old) !== mode(next) || wantedPortalFrame(next) !== portalShown || versionChanged || reasonChanged) {
    // A new policy may change what the signed-in portal may do: sign it in anew.
    if (versionChanged) $(CLOUD_FRAME).removeAttribute('src');
    showPortalTarget(true);
  }
}

// The sign-in screen says so when the service's portal did not answer.
function drawSigninOfflineLine(target) {
  const line = $('signin-offline');
  if (!line) return;
  const offline = !!target && target.online === false;
  if (offline) setI18nText(line, 'offline.body');
  line.hidden = !offline;
}

async function retryPortal() {
  const button = $('portal-retry');
  if (button) {
    button.disabled = true;
    setI18nText(button, 'offline.checking');
  }
  const target = await optional(() => window.go.main.App.RecheckPortal(), null);
  if (target && typeof target === 'object') portalTargetChanged(target);
  if (button) {
    button.disabled = false;
    setI18nText(button, 'offline.retry');
  }
  await showPortalTarget(false);
}

// Ctrl or Cmd with R, and the Refresh button.
function refreshCurrentView() {
  // The strip over the main view draws from the local runtime's view too.
  callPart('refreshLocalRuntime');
  if (currentView !== 'nimbrook') {
    if (currentView === 'settings') callPart('loadDeviceAgents');
    return;
  }
  if (portalShown !== 'cloud') return;
  const rec = frameState(CLOUD_FRAME);
  if (!rec.booted) {
    if (portalFreshLoadBusy) return;
    portalFreshLoadBusy = true;
    loadCloudFrame(true, true, 'refresh before first boot').finally(() => {
      portalFreshLoadBusy = false;
    });
    return;
  }
  if (!frameSrcOrigin(CLOUD_FRAME) || rec.refresh) return;
  const id = String(++portalRefreshSeq);
  const gen = portalGen;
  markFrameLoading(CLOUD_FRAME, 1);
  rec.refresh = {
    id,
    timer: setTimeout(() => {
      if (!rec.refresh || rec.refresh.id !== id) return;
      rec.refresh = null;
      markFrameLoading(CLOUD_FRAME, 0);
      if (gen === portalGen) loadCloudFrame(true, true, 'refresh not acknowledged');
      else showPortalNote(t('local.portal.refresh_failed', { error: t('offline.unframable') }), true, false);
    }, PORTAL_REFRESH_ACK_MS),
  };
  postToPortalFrame(CLOUD_FRAME, { op: 'refresh-view', id });
}

// The frame's "refresh-starting": the portal took the refresh over.
function portalRefreshStarting(frameId, id) {
  const rec = frameState(frameId);
  if (!rec.refresh || rec.refresh.id !== id) return;
  clearTimeout(rec.refresh.timer);
  rec.refresh = null;
}

// A path the portal may be sent back to after it signs in again.
function portalRestorablePath(path) {
  if (typeof path !== 'string' || path.length > 2048 || !path.startsWith('/app/')) return false;
  if (/[\s\\#\u0000-\u001f\u007f-\u009f]/.test(path)) return false;
  const pathname = path.split('?')[0];
  if (pathname.split('/').includes('..')) return false;
  const rest = path.slice('/app/'.length);
  if (rest === '' || rest.startsWith('/') || rest.startsWith('?')) return false;
  const first = rest.split(/[/?]/)[0];
  return !['login', 'invite', 'reset', 'forgot-password'].includes(first);
}

function onPortalBoot(frameId, msg) {
  const rec = frameState(frameId);
  const now = Date.now();
  rec.booted = true;
  rec.bootSeenAt = now;
  rec.recoveryTries = 0;
  rec.recoveryAt = 0;
  renderPortalLoader();
  const path = typeof msg.path === 'string' ? msg.path : '';
  portalLog('portal ' + frameId + ' booted at ' + (portalRestorablePath(path) ? path : '(other path)') +
    ' (token ' + (msg.token === true) + ', keys ' + Number(msg.keys) + ', nav ' + String(msg.nav) + ')');
  if (msg.token === true) {
    sendPortalRestore(frameId, path);
    return;
  }
  if (frameId !== CLOUD_FRAME) return;
  if (rec.bootAt && now - rec.bootAt < PORTAL_SIGNED_OUT_BOOT_MS) return;
  rec.bootAt = now;
  const back = portalRestorablePath(path) ? path : rec.lastPath;
  if (back) rec.restoreWanted = { path: back, until: now + PORTAL_RESTORE_WANTED_MS };
  cloudSignedIn = false;
  loadCloudFrame(false, false, 'booted signed out').then((ok) => {
    if (!ok) offerCloudSignIn();
  });
}

function onPortalRoute(frameId, msg) {
  if (!portalRestorablePath(msg.path)) return;
  const rec = frameState(frameId);
  // The dashboard the hand-off lands on reports itself before the restore arrives.
  const sent = rec.restoreSent;
  if (sent && Date.now() < sent.until && msg.path !== sent.path) return;
  rec.lastPath = msg.path;
}

function sendPortalRestore(frameId, bootPath) {
  const rec = frameState(frameId);
  const wanted = rec.restoreWanted;
  rec.restoreWanted = null;
  if (!wanted || Date.now() > wanted.until || wanted.path === bootPath || !frameSrcOrigin(frameId)) return;
  rec.restoreSent = { path: wanted.path, until: Date.now() + PORTAL_RESTORE_SETTLE_MS };
  postToPortalFrame(frameId, { op: 'restore-view', path: wanted.path });
}

// Sign-out or server change: another account's views are never reopened.
function forgetPortalViews() {
  for (const id of Object.keys(portalFrameState)) {
    const rec = portalFrameState[id];
    clearTimeout(rec.fallbackTimer);
    if (rec.refresh) clearTimeout(rec.refresh.timer);
    delete portalFrameState[id];
  }
}

// Both frames back to blank, every pending show and sign-in dropped. `reason` goes to
// the app log; a caller that wrote its own line passes none.
function resetLocalPortal(reason) {
  if (reason) portalLog('portal frames reset (' + reason + ')');
  portalGen++;
  cloudLoadEpoch++;
  // The show under way is stale: it no longer holds the view as settling.
  portalShowRun = null;
  portalSettling = false;
  cloudSignedIn = false;
  cloudLoadError = '';
  portalShown = '';
  callPart('reportPortalFrontmost');
  setFrameSrc(CLOUD_FRAME, 'about:blank', 0);
  setFrameSrc(LOCAL_FRAME, 'about:blank', 0);
  forgetPortalViews();
  renderPortalLoader();
  callPart('closeLocalPortal');
}

// Every 5 s: a cloud frame that never reported boot is reloaded, a few times at most.
function portalFrameHealthCheck() {
  if (currentView !== 'nimbrook' || portalShown !== 'cloud') return;
  const rec = frameState(CLOUD_FRAME);
  if (!frameSrcOrigin(CLOUD_FRAME) || rec.booted || !rec.navigateAt) return;
  const now = Date.now();
  const since = now - rec.navigateAt;
  if (since < PORTAL_BOOT_GRACE_MS) return;
  if (rec.recoveryTries >= PORTAL_RECOVERY_MAX_TRIES) {
    if (rec.recoveryNoteAt && now - rec.recoveryNoteAt < PORTAL_RECOVERY_NOTE_MS) return;
    rec.recoveryNoteAt = now;
    portalLog('portal ' + CLOUD_FRAME + ' never started after ' + rec.recoveryTries + ' reloads; giving up');
    showPortalNote(t('local.portal.refresh_failed', { error: t('offline.unframable') }), true, false);
    renderPortalLoader();
    return;
  }
  if (rec.recoveryAt && now - rec.recoveryAt < PORTAL_RECOVERY_COOLDOWN_MS) return;
  rec.recoveryTries++;
  rec.recoveryAt = now;
  const first = rec.recoveryTries === 1;
  portalLog('portal ' + CLOUD_FRAME + ' did not start ' + Math.round(since / 1000) +
    ' s after its navigation: reload ' + rec.recoveryTries);
  showPortalNote(t('local.portal.retrying'), false, false);
  (async () => {
    if (first) {
      try {
        await window.go.main.App.ClearPortalCache();
        portalLog('portal cache cleared');
      } catch (e) {
        portalLog('portal cache not cleared: ' + errorText(e));
      }
    }
    if (await loadCloudFrame(false, true, 'recovery')) markFrameLoading(CLOUD_FRAME, 1);
  })();
}

// A message of the page to a frame, at the origin the page gave it.
function postToPortalFrame(frameId, msg) {
  const frame = $(frameId);
  const origin = frameSrcOrigin(frameId);
  if (!frame || !frame.contentWindow || !origin) return false;
  frame.contentWindow.postMessage(Object.assign({ type: 'nimbrook-app' }, msg), origin);
  return true;
}

function registerPortalHandlers() {
  for (const id of [CLOUD_FRAME, LOCAL_FRAME]) {
    const frame = $(id);
    if (frame) frame.addEventListener('load', () => onPortalFrameLoad(id));
  }
  const retry = $('portal-retry');
  if (retry) retry.addEventListener('click', () => retryPortal());
  const start = $('nimbrook-empty-start');
  if (start) start.addEventListener('click', () => callPart('toggleLocalNimbrook'));
  const refresh = $('local-portal-resign');
  if (refresh) refresh.addEventListener('click', () => refreshCurrentView());
  // Ahead of every other listener, so the page itself is never reloaded.
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || e.isComposing) return;
    if (e.key !== 'r' && e.key !== 'R') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (!e.repeat) refreshCurrentView();
  }, true);
}

registerPortalHandlers();
