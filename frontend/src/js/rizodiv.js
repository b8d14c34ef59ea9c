// ===== Desktop control: the session block, its poll and the live banner =====

// The last session block accepted. Blocks can reach the page out of order (the
// event and the poll race), so one with a lower revision never replaces it.
let rizodivSession = { state: 'none', agent: '', revision: 0 };
let rizodivPollBusy = false;

function rizodivRevision(block) {
  return typeof block.revision === 'number' ? block.revision : 0;
}

function applyRizodivSession(block) {
  if (!block || typeof block !== 'object' || Array.isArray(block) || typeof block.state !== 'string') return;
  if (rizodivRevision(block) < rizodivRevision(rizodivSession)) return;
  rizodivSession = block;
  renderRizodiv();
  callPart('renderHome');
}

// Events are not replayed after a reload or a suspended page, so the page asks
// again; one question at a time, and a failed one changes nothing.
async function refreshRizodivSession() {
  if (rizodivPollBusy) return;
  rizodivPollBusy = true;
  try {
    applyRizodivSession(await window.go.main.App.RizodivSessionState());
  } catch (e) {
    // keep what is shown
  } finally {
    rizodivPollBusy = false;
  }
}

// The person's stop; the "rizodiv:state" event that follows redraws the page.
function stopRizodivControl() {
  optional(() => window.go.main.App.StopRizodivControl());
}

function rizodivLive() {
  return rizodivSession.state === 'active' || rizodivSession.state === 'paused';
}

function rizodivText(value) {
  return typeof value === 'string' ? value : '';
}

// The banner above every view while an agent holds the screen.
function renderRizodiv() {
  const banner = $('rizodiv-live-banner');
  if (!banner) return;
  if (!banner.dataset.bound) {
    banner.dataset.bound = '1';
    const stop = $('rizodiv-live-stop');
    if (stop) stop.addEventListener('click', () => stopRizodivControl());
    const activity = $('rizodiv-live-activity');
    if (activity) activity.addEventListener('click', () => showView('activity'));
  }
  const session = rizodivSession;
  setHidden(banner, !rizodivLive());
  const who = $('rizodiv-live-who');
  const context = $('rizodiv-live-context');
  const action = $('rizodiv-live-action');
  if (banner.hidden) {
    for (const node of [who, context, action]) if (node) node.textContent = '';
    return;
  }
  const agent = rizodivText(session.agent) || rizodivText(session.owner_slug) || t('rizodiv.live.agent');
  if (who) who.textContent = t(session.state === 'paused' ? 'rizodiv.live.paused' : 'rizodiv.status_active', { agent });
  if (context) {
    const parts = [];
    if (rizodivText(session.source)) parts.push(t('rizodiv.live.source.' + session.source));
    if (rizodivText(session.conversation_title)) parts.push(session.conversation_title);
    if (rizodivText(session.purpose)) parts.push(session.purpose);
    // Why the session cannot act now, when the program says (a screen whose lock
    // state cannot be read, ...).
    if (rizodivText(session.reason)) parts.push(session.reason);
    context.textContent = parts.join(' · ');
  }
  if (action) {
    action.textContent = rizodivText(session.action) ? t('rizodiv.live.action', {
      action: t('activity.action.' + session.action),
      status: t('rizodiv.live.stage.' + (rizodivText(session.stage) || 'done')),
    }) : '';
  }
}
