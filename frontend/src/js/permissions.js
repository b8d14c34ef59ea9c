// ===== Screen control: the operating system's permissions =====
// The screen-control card of the security column shows whether desktop control
// may capture the screen and send keyboard and mouse input here. The program is
// asked at once and then every 2 s while the home view shows (the router starts
// and stops the poll); a failed read keeps what was shown. The flags live in
// `window.permState`, which the home checklist and the navigation dot read too.

// Raised by every read, so that an older answer never overwrites a newer one.
let permReadSequence = 0;
// Relaunch row (macOS): a read saw screen recording missing, and a later one
// saw it allowed.
let permScreenSeenMissing = false;
let permRelaunchShown = false;

const PERM_ROWS = [
  { kind: 'screen', flag: 'screen_recording' },
  { kind: 'accessibility', flag: 'accessibility' },
];

async function refreshScreenPermissions() {
  if (!rizodivSupported) return;
  const sequence = ++permReadSequence;
  let perms;
  try {
    perms = await window.go.main.App.RizodivPermissions();
  } catch (e) {
    return;
  }
  if (sequence !== permReadSequence || !perms || typeof perms !== 'object') return;
  applyScreenPermissions({
    screen_recording: perms.screen_recording === true,
    accessibility: perms.accessibility === true,
    reason: typeof perms.permissions_reason === 'string' ? perms.permissions_reason : '',
  });
}

// Why both flags are off where refreshing cannot help, by the program's reason.
const PERM_REASON_KEYS = {
  lock_state_unreadable: 'security.perm_lock_state_unreadable',
};

function applyScreenPermissions(perms) {
  const before = screenPerms();
  const changed = !Object.keys(before).length || before.screen_recording !== perms.screen_recording ||
    before.accessibility !== perms.accessibility || before.reason !== perms.reason;
  if (PLATFORM === 'darwin') {
    if (!perms.screen_recording) permScreenSeenMissing = true;
    else if (permScreenSeenMissing) permRelaunchShown = true;
  }
  window.permState = perms;
  renderScreenPermissions();
  if (changed) {
    // The checklist, the attention card and the navigation dot follow the flags.
    callPart('renderHome');
    callPart('renderOverrides');
  }
}

function renderScreenPermissions() {
  const perms = screenPerms();
  const read = Object.keys(perms).length > 0;
  const ready = perms.screen_recording === true && perms.accessibility === true;
  const status = $('perm-status');
  if (status) {
    // Nothing is claimed before the first answer.
    setHidden(status, !read);
    setAttr(status, 'class', 'perm-status ' + (ready ? 'ok' : 'wait'));
    const key = ready ? 'security.perm_ready' : 'security.perm_needs_setup';
    setAttr(status, 'data-i18n', key);
    setText(status, t(key));
  }
  for (const { kind, flag } of PERM_ROWS) {
    const row = $('perm-row-' + kind);
    if (!row) continue;
    const granted = perms[flag] === true;
    setHidden(row.querySelector('.perm-tag'), !granted);
    setHidden(row.querySelector('.perm-grant'), !read || granted);
    if (granted) setHidden(row.querySelector('.perm-help'), true);
  }
  const reason = $('perm-reason');
  if (reason) {
    const key = PERM_REASON_KEYS[perms.reason];
    setHidden(reason, !key);
    if (key) {
      setAttr(reason, 'data-i18n', key);
      setText(reason, t(key));
    }
  }
  const relaunch = $('perm-relaunch');
  if (relaunch) setHidden(relaunch, !permRelaunchShown);
}

// A row's button: where the system asks the person (macOS) the help line shows
// and the program asks; everywhere the flags are then read again.
async function grantScreenPermission(kind) {
  if (PLATFORM === 'darwin') {
    const row = $('perm-row-' + kind);
    if (row) row.querySelector('.perm-help').hidden = false;
    await optional(() => window.go.main.App.RequestPermission(kind), false);
  }
  await refreshScreenPermissions();
}

async function openScreenPermissionPane(kind) {
  const answer = await optional(() => window.go.main.App.OpenPermissionPane(kind), '');
  if (typeof answer === 'string' && answer) toast(answer, 'error');
}

function registerScreenPermissionControls() {
  for (const { kind } of PERM_ROWS) {
    const row = $('perm-row-' + kind);
    if (!row) continue;
    row.querySelector('.perm-grant').addEventListener('click', () => grantScreenPermission(kind));
    row.querySelector('.perm-open').addEventListener('click', (event) => {
      event.preventDefault();
      openScreenPermissionPane(kind);
    });
  }
  const relaunch = $('perm-relaunch-btn');
  if (relaunch) relaunch.addEventListener('click', () => optional(() => window.go.main.App.Relaunch(), ''));
}
