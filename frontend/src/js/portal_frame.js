// ===== Portal frames: the messages between the framed portal and this page =====
// The portal inside a frame cannot call the program; it posts window messages, and
// this page answers or acts for it. A message counts only when it comes from one of
// the two portal frames, from the very origin the page gave that frame; anything
// else is ignored without an answer, so a page the frame navigated to, or any other
// window, can never reach the program through here.

const PORTAL_MESSAGE_TYPE = 'nimbrook-app';
const PORTAL_FRAMES = [CLOUD_FRAME, LOCAL_FRAME];
const UUID_PATTERN = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const LOWER_UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const AGENT_SLUG_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;
// The base64 length of 100 MiB.
const PORTAL_DOWNLOAD_MAX_CHARS = 139810136;
const WEBSITE_VIEW_OPERATIONS = ['frame', 'claim', 'input', 'release', 'close'];

let claudeOAuthOwner = null;
let claudeOAuthSeq = 0;
let chatTerminalViewOwner = null;
let chatTerminalViewSeq = 0;
let screencastOwner = null;
let portalSidebarSaveTask = Promise.resolve();

function appMethod(name) {
  const app = window.go && window.go.main && window.go.main.App;
  return app && typeof app[name] === 'function' ? app[name] : null;
}

// Calls a program method; one this program does not offer fails like a refusal.
function callApp(name, ...args) {
  const method = appMethod(name);
  if (!method) return Promise.reject(new Error(name + ' is not available'));
  return method(...args);
}

function validPortalId(id) {
  return typeof id === 'string' && id.length >= 1 && id.length <= 128;
}

function isPlainObject(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// Which portal frame a window is, or empty.
function portalFrameOfWindow(source) {
  for (const id of PORTAL_FRAMES) {
    const frame = $(id);
    if (frame && source && frame.contentWindow === source) return id;
  }
  return '';
}

// The page that asked is still there: same window, the frame still given the asking
// origin, and, when `sameLoad`, no new page loaded in the frame since.
function portalStillAsking(ask, sameLoad) {
  const frame = $(ask.frameId);
  if (!frame || frame.contentWindow !== ask.window) return false;
  if (frameSrcOrigin(ask.frameId) !== ask.origin) return false;
  return !sameLoad || frameState(ask.frameId).loads === ask.loads;
}

// Answers the asking page; the browser itself drops it when the frame now holds a
// document of another origin.
function replyToPortal(ask, msg, sameLoad) {
  if (!portalStillAsking(ask, !!sameLoad)) return;
  ask.window.postMessage(Object.assign({ type: PORTAL_MESSAGE_TYPE }, msg), ask.origin);
}

function portalViewShowsCloud() {
  return currentView === 'nimbrook' && portalShown === 'cloud';
}

function onPortalMessage(event) {
  const data = event.data;
  if (!isPlainObject(data) || data.type !== PORTAL_MESSAGE_TYPE) return;
  const frameId = portalFrameOfWindow(event.source);
  if (!frameId) return;
  const origin = event.origin;
  if (!origin || origin === 'null' || origin !== frameSrcOrigin(frameId)) return;
  const op = typeof data.op === 'string' ? data.op : '';
  if (!Object.prototype.hasOwnProperty.call(PORTAL_OPERATIONS, op)) return;
  const operation = PORTAL_OPERATIONS[op];
  if (operation.cloud && frameId !== CLOUD_FRAME) return;
  const ask = { frameId, window: event.source, origin, loads: frameState(frameId).loads };
  Promise.resolve()
    .then(() => operation.run(ask, data))
    .catch((e) => console.error('portal ' + op, e));
}

// A new page in a frame: what the old page owned ends.
function onPortalFrameNewPage(frameId) {
  if (chatTerminalViewOwner && chatTerminalViewOwner.frameId === frameId) {
    const owner = chatTerminalViewOwner;
    chatTerminalViewOwner = null;
    chatTerminalViewSeq++;
    closeChatTerminalView(owner);
  }
  if (screencastOwner && screencastOwner.frameId === frameId) {
    screencastOwner = null;
    optional(() => callApp('LocalScreencastClose'));
  }
  if (claudeOAuthOwner && claudeOAuthOwner.frameId === frameId) {
    const port = claudeOAuthOwner.port;
    claudeOAuthOwner = null;
    claudeOAuthSeq++;
    if (port) optional(() => callApp('ClaudeOAuthCancel', port));
  }
}

// Native work that answers with {result} or {error}, only to the page that asked.
async function answerWithResult(ask, data, call, sameLoad) {
  let answer;
  try {
    answer = { op: data.op, id: data.id, result: await call() };
  } catch (e) {
    answer = { op: data.op, id: data.id, error: errorText(e) };
  }
  replyToPortal(ask, answer, sameLoad);
}

// ----- Terminals -----

// A terminal request's agent and ids, or null when one is malformed. The optional
// ids may be absent, null or empty; a given one must be a UUID and is lower-cased.
// `needs` names the ids that must be given.
function terminalFields(data, needs) {
  if (!AGENT_SLUG_PATTERN.test(typeof data.agentSlug === 'string' ? data.agentSlug : '')) return null;
  const fields = { agentSlug: data.agentSlug };
  for (const key of ['companyId', 'agentId', 'conversationId'].concat(needs.filter((k) => k.startsWith('connection')))) {
    const value = data[key];
    if (value === undefined || value === null || value === '') {
      if (needs.includes(key)) return null;
      fields[key] = '';
    } else if (typeof value === 'string' && UUID_PATTERN.test(value)) {
      fields[key] = value.toLowerCase();
    } else {
      return null;
    }
  }
  return fields;
}

const BAD_TERMINAL_REQUEST = { ok: false, errorCode: 'bad_request', error: 'Invalid terminal request' };

// A program call whose failure is a returned text or a rejection: the text, or ''.
async function callAppError(name, ...args) {
  try {
    const error = await callApp(name, ...args);
    return typeof error === 'string' ? error : '';
  } catch (e) {
    return errorText(e) || name + ' failed';
  }
}

// Closes the view the window holds for a chat; what the program answers is of no use
// to anyone.
function closeChatTerminalView(owner) {
  if (!owner) return Promise.resolve();
  return optional(() => callApp('CloseChatTerminalView', owner.sessionId, owner.generation, owner.viewId));
}

async function openTerminalView(ask, data) {
  const refuse = () => replyToPortal(ask, { op: data.op, id: data.id, error: t('terminals.bridge_update') }, true);
  const fields = terminalFields(data, ['conversationId', 'connectionId', 'connectionGeneration']);
  if (!fields || !portalViewShowsCloud() || !appMethod('OpenChatTerminalView')) {
    refuse();
    return;
  }
  const seq = ++chatTerminalViewSeq;
  const previous = chatTerminalViewOwner;
  chatTerminalViewOwner = null;
  await closeChatTerminalView(previous);
  let result;
  try {
    result = await callApp('OpenChatTerminalView', {
      agentSlug: fields.agentSlug, conversationId: fields.conversationId, connectionId: fields.connectionId,
      connectionGeneration: fields.connectionGeneration, cols: data.cols, rows: data.rows,
    });
  } catch (e) {
    result = { error: errorText(e) };
  }
  if (!isPlainObject(result)) result = { error: t('terminals.bridge_update') };
  const opened = typeof result.viewId === 'string' && result.viewId !== '' && !result.error;
  if (seq !== chatTerminalViewSeq || !portalStillAsking(ask, true)) {
    if (opened) closeChatTerminalView({ sessionId: result.sessionId, generation: result.generation, viewId: result.viewId });
    return;
  }
  if (opened) {
    chatTerminalViewOwner = {
      frameId: ask.frameId, window: ask.window, origin: ask.origin, loads: ask.loads,
      viewId: result.viewId, sessionId: result.sessionId, generation: result.generation,
    };
  }
  replyToPortal(ask, Object.assign({}, result, { op: data.op, id: data.id }), true);
}

// The open terminal view, when the asking page owns it under that id.
function ownedTerminalView(ask, data) {
  const owner = chatTerminalViewOwner;
  if (!owner || typeof data.viewId !== 'string' || owner.viewId !== data.viewId) return null;
  if (owner.frameId !== ask.frameId || owner.window !== ask.window || owner.origin !== ask.origin ||
      owner.loads !== ask.loads) return null;
  return owner;
}

function terminalViewCall(run) {
  return async (ask, data) => {
    if (!validPortalId(data.id)) return;
    const owner = ownedTerminalView(ask, data);
    if (!owner) {
      replyToPortal(ask, { op: data.op, id: data.id, error: t('terminals.bridge_view_closed') }, true);
      return;
    }
    let answer;
    try {
      answer = Object.assign({}, await run(owner, data), { op: data.op, id: data.id });
    } catch (e) {
      answer = { op: data.op, id: data.id, error: errorText(e) };
    }
    replyToPortal(ask, answer, true);
  };
}

// "terminal-disconnect": the first session of this chat and agent that can be
// detached is let go of; its terminal keeps running.
async function disconnectTerminal(fields) {
  let view;
  try {
    view = validTerminalView(await callApp('GetCLITerminals'));
    if (!view) return { ok: false, errorCode: 'invalid_view', error: t('terminals.invalid_view') };
  } catch (e) {
    return { ok: false, errorCode: 'invalid_view', error: errorText(e) };
  }
  if (!view.generation) {
    return { ok: false, errorCode: view.errorCode || 'disconnected', error: terminalFailureText(view) };
  }
  const session = view.sessions.find((s) => isPlainObject(s) && s.canDetach === true &&
    s.agentSlug === fields.agentSlug && typeof s.conversationId === 'string' &&
    s.conversationId.toLowerCase() === fields.conversationId);
  if (!session) return { ok: false, errorCode: 'not_found', error: t('terminals.bridge_not_found') };
  let result;
  try {
    result = await callApp('DisconnectCLITerminal', session.id, view.generation);
  } catch (e) {
    return { ok: false, errorCode: 'disconnect_failed', error: errorText(e) };
  }
  if (!isPlainObject(result) || result.ok !== true) {
    const code = isPlainObject(result) && typeof result.errorCode === 'string' && result.errorCode;
    return { ok: false, errorCode: code || 'disconnect_failed', error: terminalFailureText(result) };
  }
  return { ok: true };
}

// ----- Claude authorization -----

async function claudeOAuthListen(ask, data) {
  if (!validPortalId(data.id)) return;
  const previous = claudeOAuthOwner;
  const seq = ++claudeOAuthSeq;
  const owner = { frameId: ask.frameId, window: ask.window, origin: ask.origin, id: data.id, port: 0, seq };
  claudeOAuthOwner = owner;
  if (previous && previous.port) optional(() => callApp('ClaudeOAuthCancel', previous.port));
  let port;
  try {
    port = await callApp('ClaudeOAuthListen', CURRENT_LANG);
  } catch (e) {
    if (claudeOAuthSeq !== seq) return;
    if (claudeOAuthOwner === owner) claudeOAuthOwner = null;
    replyToPortal(ask, { op: data.op, id: data.id, error: errorText(e) });
    return;
  }
  if (claudeOAuthOwner !== owner) {
    optional(() => callApp('ClaudeOAuthCancel', port));
    return;
  }
  owner.port = port;
  replyToPortal(ask, { op: data.op, id: data.id, port });
  let got;
  try {
    got = await callApp('ClaudeOAuthWait', port);
  } catch (e) {
    // Cancelled or replaced: whoever replaced it owns what follows.
    return;
  }
  if (claudeOAuthOwner !== owner) return;
  claudeOAuthOwner = null;
  let outcome;
  if (got && typeof got.error === 'string' && got.error) outcome = { error: got.error };
  else if (got && typeof got.code === 'string' && got.code) outcome = { code: got.code, state: typeof got.state === 'string' ? got.state : '' };
  else outcome = { error: 'No authorization received' };
  replyToPortal(ask, Object.assign({ op: 'claude-oauth-code', id: data.id }, outcome));
}

async function claudeOAuthArm(ask, data) {
  if (!validPortalId(data.id)) return;
  if (typeof data.state !== 'string' || data.state.length < 1 || data.state.length > 512) {
    replyToPortal(ask, { op: data.op, id: data.id, error: 'Invalid state' });
    return;
  }
  const owner = claudeOAuthOwner;
  if (!owner || owner.id !== data.id || owner.window !== ask.window || !owner.port) {
    replyToPortal(ask, { op: data.op, id: data.id, error: 'No Claude authorization is waiting' });
    return;
  }
  try {
    await callApp('ClaudeOAuthArm', owner.port, data.state);
    replyToPortal(ask, { op: data.op, id: data.id });
  } catch (e) {
    replyToPortal(ask, { op: data.op, id: data.id, error: errorText(e) });
  }
}

// ----- Live pokes: the service's change notices, relayed to the cloud portal -----

const LIVE_POKE_BEAT_MS = 10000;
const LIVE_POKE_TOPIC = /^[a-z][a-z0-9_]{0,31}$/;
const LIVE_POKE_ID = /^[0-9A-Za-z_-]{1,64}$/;
let livePokeToldUp = false;
let livePokeRelayStarted = false;

// The cloud portal frame with a live window and its current origin, or null.
function livePokeFrame() {
  const frame = $(CLOUD_FRAME);
  if (!frame || !frame.contentWindow) return null;
  const origin = frameSrcOrigin(CLOUD_FRAME);
  if (!origin || origin === 'null') return null;
  return { frame, origin };
}

function livePokeNames(list, pattern) {
  const out = [];
  if (!Array.isArray(list)) return out;
  for (const v of list) {
    if (out.length >= 16) break;
    if (typeof v === 'string' && pattern.test(v) && !out.includes(v)) out.push(v);
  }
  return out;
}

function relayLivePoke(payload) {
  const target = livePokeFrame();
  if (!target || !isPlainObject(payload) || payload.origin !== target.origin) return;
  const topics = livePokeNames(payload.topics, LIVE_POKE_TOPIC);
  const convIds = livePokeNames(payload.conv_ids, LIVE_POKE_ID);
  const runSlugs = livePokeNames(payload.run_slugs, LIVE_POKE_ID);
  if (!topics.length && !convIds.length && !runSlugs.length) return;
  const company = typeof payload.company === 'string' && LIVE_POKE_ID.test(payload.company) ? payload.company : '';
  target.frame.contentWindow.postMessage({
    type: PORTAL_MESSAGE_TYPE, op: 'live-poke', topics, company, conv_ids: convIds, run_slugs: runSlugs,
  }, target.origin);
}

// Tells the cloud portal whether pokes reach it. On a beat a down channel is
// said only once, to take back an "up" told before.
async function sendLivePokeState(beat) {
  // With no portal frame there is nobody to tell: no round trip through the program.
  if (!livePokeFrame()) return;
  let state = null;
  try {
    state = await callApp('LivePokeStatus');
  } catch (e) {
    state = null;
  }
  const target = livePokeFrame();
  if (!target) return;
  const up = !!(state && state.up === true && state.origin === target.origin);
  if (beat === true && !up && !livePokeToldUp) return;
  livePokeToldUp = up;
  target.frame.contentWindow.postMessage({
    type: PORTAL_MESSAGE_TYPE, op: 'live-poke-state', v: 1, up, caps: up && Array.isArray(state.caps) ? state.caps : [],
  }, target.origin);
}

function startLivePokeRelay() {
  if (livePokeRelayStarted) return;
  livePokeRelayStarted = true;
  on('live:poke', relayLivePoke);
  on('live:state', () => sendLivePokeState(false));
  setInterval(() => sendLivePokeState(true), LIVE_POKE_BEAT_MS);
}

// ----- The operations -----

const PORTAL_OPERATIONS = {
  'browser-sign-in': { cloud: true, run: () => signInFromPortal() },
  'terminal-view-open': { cloud: true, run: (ask, data) => (validPortalId(data.id) ? openTerminalView(ask, data) : undefined) },
  'terminal-view-read': {
    cloud: true,
    run: terminalViewCall((o, d) => callApp('ReadChatTerminalView', o.sessionId, o.generation, o.viewId, d.after, d.cols, d.rows)),
  },
  'terminal-view-input': {
    cloud: true,
    run: terminalViewCall(async (o, d) => {
      const error = await callAppError('WriteChatTerminalView', o.sessionId, o.generation, o.viewId, d.data);
      return error ? { error } : {};
    }),
  },
  'terminal-view-close': {
    cloud: true,
    run: terminalViewCall(async (o) => {
      chatTerminalViewSeq++;
      chatTerminalViewOwner = null;
      const error = await callAppError('CloseChatTerminalView', o.sessionId, o.generation, o.viewId);
      return error ? { error } : { closed: true };
    }),
  },
  'terminal-connect': {
    cloud: true,
    run: (ask, data) => {
      if (!validPortalId(data.id)) return;
      const reply = (msg) => replyToPortal(ask, Object.assign({}, msg, { op: data.op, id: data.id }), true);
      const done = (errorCode, error) => reply({ phase: 'done', ok: false, errorCode, error });
      const fields = terminalFields(data, []);
      if (!fields) return done('bad_request', 'Invalid terminal request');
      if (terminalPickerOpen()) return done('busy', t('terminals.bridge_busy'));
      if (!portalViewShowsCloud()) return done('not_visible', t('terminals.bridge_not_visible'));
      openTerminalPicker(fields, reply);
    },
  },
  'terminal-disconnect': {
    cloud: true,
    run: async (ask, data) => {
      if (!validPortalId(data.id)) return;
      const fields = terminalFields(data, ['conversationId']);
      const result = fields ? await disconnectTerminal(fields) : BAD_TERMINAL_REQUEST;
      replyToPortal(ask, Object.assign({}, result, { op: data.op, id: data.id }), true);
    },
  },
  'terminal-show': {
    cloud: true,
    run: async (ask, data) => {
      if (!validPortalId(data.id)) return;
      const fields = terminalFields(data, ['conversationId']);
      if (!fields) return replyToPortal(ask, Object.assign({ op: data.op, id: data.id }, BAD_TERMINAL_REQUEST), true);
      const error = await callAppError('ShowCLITerminalApp', fields.agentSlug, fields.conversationId);
      replyToPortal(ask, error ? { op: data.op, id: data.id, ok: false, error } : { op: data.op, id: data.id, ok: true }, true);
    },
  },
  'refresh-starting': {
    run: (ask, data) => {
      if (typeof data.id === 'string') portalRefreshStarting(ask.frameId, data.id);
    },
  },
  'sidebar-state': {
    cloud: true,
    run: (ask, data) => {
      if (typeof data.userID !== 'string' || !Number.isSafeInteger(data.generation) || data.generation < 0) return;
      if (typeof data.value !== 'string' || data.value.length > 65536) return;
      queuePortalSave(() => callApp('SavePortalSidebarState', ask.origin, data.userID, data.generation, data.value),
        'portal sidebar state could not be saved');
    },
  },
  'portal-prefs': {
    cloud: true,
    run: (ask, data) => {
      if (typeof data.userID !== 'string' || !Number.isSafeInteger(data.generation) || data.generation < 0) return;
      if (!isPlainObject(data.prefs)) return;
      const keys = Object.keys(data.prefs);
      if (keys.length < 1 || keys.length > 6) return;
      if (!keys.every((k) => typeof data.prefs[k] === 'string' && data.prefs[k].length <= 64)) return;
      queuePortalSave(() => callApp('SavePortalPrefs', ask.origin, data.userID, data.generation, data.prefs),
        'portal preferences could not be saved');
    },
  },
  'session-restored': {
    run: (ask) => portalLog('portal ' + ask.frameId + ': storage was empty, sign-in restored before the page loaded'),
  },
  boot: { run: (ask, data) => onPortalBoot(ask.frameId, data) },
  route: { run: (ask, data) => onPortalRoute(ask.frameId, data) },
  'live-poke?': {
    run: (ask) => {
      const fromCloud = ask.frameId === CLOUD_FRAME;
      if (fromCloud && callPart('sendLivePokeState', ask.frameId) !== undefined) return;
      replyToPortal(ask, { op: 'live-poke-state', v: 1, up: false, caps: [] });
    },
  },
  'hello?': {
    run: async (ask) => {
      let identity;
      try {
        identity = await callApp('AppIdentity');
      } catch (e) {
        return;
      }
      const cloud = ask.frameId === CLOUD_FRAME;
      replyToPortal(ask, {
        op: 'hello', v: 1,
        fingerprint: identity && identity.fingerprint, hostname: identity && identity.hostname,
        chat_history: !!appMethod('DiscoverChatHistory'),
        cli_connections: !!appMethod('GetCLITerminals'),
        terminal_picker: cloud && !!appMethod('ConnectCLITerminal'),
        website_view: cloud && !!appMethod('LocalWebsiteView'),
        terminal_view: cloud && !!appMethod('OpenChatTerminalView'),
        ssh_import: hasLocal() && !!appMethod('DiscoverSSHConnections'),
      });
    },
  },
  'ssh-discover': {
    run: (ask, data) => {
      if (!hasLocal() || !validPortalId(data.id)) return;
      return answerWithResult(ask, data, () => callApp('DiscoverSSHConnections', ask.origin));
    },
  },
  'ssh-import': {
    run: (ask, data) => {
      if (!hasLocal() || !validPortalId(data.id)) return;
      const aliases = data.aliases;
      if (!Array.isArray(aliases) || aliases.length < 1 || aliases.length > 20 ||
          !aliases.every((a) => typeof a === 'string' && a.length >= 1 && a.length <= 128)) {
        replyToPortal(ask, { op: data.op, id: data.id, error: 'Invalid SSH alias selection' });
        return;
      }
      const locale = data.locale === 'ro' ? 'ro' : 'en';
      return answerWithResult(ask, data, () => callApp('ImportSSHConnections', ask.origin, aliases, locale));
    },
  },
  'chat-history-discover': {
    run: (ask, data) => {
      if (!validPortalId(data.id)) return;
      return answerWithResult(ask, data, () => callApp('DiscoverChatHistory', ask.origin));
    },
  },
  'chat-history-read': {
    run: (ask, data) => {
      if (!validPortalId(data.id)) return;
      const historyId = typeof data.history_id === 'string' ? data.history_id : '';
      return answerWithResult(ask, data, () => (Number.isSafeInteger(data.history_offset)
        ? callApp('ReadChatHistoryChunk', ask.origin, historyId, data.history_offset)
        : callApp('ReadChatHistory', ask.origin, historyId)));
    },
  },
  'download-save': {
    run: async (ask, data) => {
      if (typeof data.id !== 'string') return;
      if (typeof data.name !== 'string' || data.name.length > 1024 ||
          typeof data.data !== 'string' || data.data.length > PORTAL_DOWNLOAD_MAX_CHARS) {
        replyToPortal(ask, { op: 'download-saved', id: data.id, error: 'Invalid download' });
        return;
      }
      replyToPortal(ask, { op: 'download-accepted', id: data.id });
      try {
        const saved = await callApp('SaveDownload', data.name, data.data);
        replyToPortal(ask, { op: 'download-saved', id: data.id, saved: !!saved });
      } catch (e) {
        replyToPortal(ask, { op: 'download-saved', id: data.id, error: errorText(e) });
      }
    },
  },
  'claude-oauth-listen': { run: claudeOAuthListen },
  'claude-oauth-arm': { run: claudeOAuthArm },
  'claude-oauth-cancel': {
    run: (ask, data) => {
      const owner = claudeOAuthOwner;
      if (!validPortalId(data.id) || !owner || owner.id !== data.id || owner.window !== ask.window) return;
      claudeOAuthOwner = null;
      claudeOAuthSeq++;
      if (owner.port) optional(() => callApp('ClaudeOAuthCancel', owner.port));
    },
  },
  'vault-enroll': {
    cloud: true,
    run: (ask, data) => {
      if (!validPortalId(data.id)) return;
      if (typeof data.credential_ref !== 'string' || !LOWER_UUID_PATTERN.test(data.credential_ref)) {
        replyToPortal(ask, { op: 'vault-enroll-done', id: data.id, ok: false, error: 'bad_request' });
        return;
      }
      const done = (ok, error) => replyToPortal(ask, ok
        ? { op: 'vault-enroll-done', id: data.id, ok: true }
        : { op: 'vault-enroll-done', id: data.id, ok: false, error: error || 'unavailable' });
      // The frame hears that its request was taken before anything of how it ended,
      // "busy" included, which the key dialog answers at once.
      replyToPortal(ask, { op: 'vault-enroll-open', id: data.id });
      if (callPart('openVaultEnroll', data.credential_ref, done) === undefined) done(false, 'unavailable');
    },
  },
  'website-view': {
    cloud: true,
    run: async (ask, data) => {
      if (!validPortalId(data.id)) return;
      const answer = (result) => replyToPortal(ask, { op: data.op, id: data.id, result }, true);
      if (!appMethod('LocalWebsiteView') || typeof data.sessionId !== 'string' || data.sessionId.length !== 36 ||
          !WEBSITE_VIEW_OPERATIONS.includes(data.operation)) {
        answer({ ok: false, code: 'website_viewer_upgrade_required' });
        return;
      }
      let result;
      try {
        result = await callApp('LocalWebsiteView', ask.origin, data.sessionId, data.operation,
          typeof data.lease === 'string' ? data.lease : '', isPlainObject(data.input) ? data.input : {},
          typeof data.scale === 'number' ? data.scale : 1);
      } catch (e) {
        result = { ok: false, code: 'website_local_view_unavailable' };
      }
      answer(result);
    },
  },
  'screencast-open': {
    run: async (ask, data) => {
      if (typeof data.id !== 'string') return;
      const owner = { frameId: ask.frameId, window: ask.window, origin: ask.origin, id: data.id };
      screencastOwner = owner;
      let error = '';
      try {
        error = (await callApp('LocalScreencastOpen', typeof data.machine === 'string' && data.machine ? data.machine : 'local')) || '';
      } catch (e) {
        error = errorText(e);
      }
      portalLog('in-window live view ' + (error ? 'refused: ' + error : 'open'));
      if (screencastOwner !== owner) return;
      if (error) screencastOwner = null;
      replyToPortal(ask, { op: data.op, id: data.id, error: String(error) });
    },
  },
  'screencast-send': {
    run: (ask, data) => {
      const owner = screencastOwner;
      if (!owner || owner.id !== data.id || owner.window !== ask.window || typeof data.data !== 'string') return;
      optional(() => callApp('LocalScreencastSend', data.data));
    },
  },
  'screencast-close': {
    run: (ask, data) => {
      const owner = screencastOwner;
      if (!owner || owner.id !== data.id || owner.window !== ask.window) return;
      screencastOwner = null;
      optional(() => callApp('LocalScreencastClose'));
    },
  },
};

// Preference saves run one after another, in the order they arrived.
function queuePortalSave(save, failure) {
  portalSidebarSaveTask = portalSidebarSaveTask.then(() => save()).catch(() => portalLog(failure));
}

// The program's live view messages, to the page that owns the live view.
function relayScreencastMessage(msg) {
  const owner = screencastOwner;
  if (typeof msg !== 'string' || !owner || !portalStillAsking(owner, false)) return;
  owner.window.postMessage({ type: PORTAL_MESSAGE_TYPE, op: 'screencast-msg', id: owner.id, data: msg }, owner.origin);
}

window.addEventListener('message', onPortalMessage);

// ----- Task notices and the frames' attention -----

const NOTICE_PATH_PATTERN = /^\/app\/agent\/[a-z0-9][a-z0-9_-]{0,62}\/chat\?c=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const NOTICE_WANTED_MS = 120000;
const SHELL_ATTENTION_RESEND_MS = 10000;
const SHELL_ATTENTION_POLL_MS = 2000;
// What each frame was last told, and when every frame was last told.
const shellAttentionTold = {};
let shellAttentionFullAt = 0;
let shellAttentionStarted = false;

function shownPortalFrame() {
  return portalShown === 'local' ? LOCAL_FRAME : CLOUD_FRAME;
}

// A click on a task notice: the conversation it names, in the frame shown.
function openNoticeTarget(path) {
  if (!portalRestorablePath(path) || !NOTICE_PATH_PATTERN.test(path)) return;
  showView('nimbrook');
  const frameId = shownPortalFrame();
  const rec = frameState(frameId);
  if (rec.booted && postToPortalFrame(frameId, { op: 'open-view', path })) return;
  // Not up yet: its next signed-in boot opens it.
  rec.restoreWanted = { path, until: Date.now() + NOTICE_WANTED_MS };
}

// Whether `frameId` is the one in front of the person now.
function portalFrameInFront(frameId) {
  return document.visibilityState === 'visible' && document.hasFocus() && currentView === 'nimbrook' &&
    !!portalShown && shownPortalFrame() === frameId;
}

// Tells each frame whether it is in front, when that changed, and every frame again
// once SHELL_ATTENTION_RESEND_MS passed since the last full report.
function reportPortalFrontmost() {
  const now = Date.now();
  const full = now - shellAttentionFullAt >= SHELL_ATTENTION_RESEND_MS;
  if (full) shellAttentionFullAt = now;
  for (const frameId of PORTAL_FRAMES) {
    if (!frameSrcOrigin(frameId)) {
      delete shellAttentionTold[frameId];
      continue;
    }
    const focused = portalFrameInFront(frameId);
    if (!full && shellAttentionTold[frameId] === focused) continue;
    if (postToPortalFrame(frameId, { op: 'window-focus', focused })) shellAttentionTold[frameId] = focused;
  }
}

function startShellAttentionReports() {
  if (shellAttentionStarted) return;
  shellAttentionStarted = true;
  window.addEventListener('focus', () => reportPortalFrontmost());
  window.addEventListener('blur', () => reportPortalFrontmost());
  document.addEventListener('visibilitychange', () => reportPortalFrontmost());
  setInterval(() => reportPortalFrontmost(), SHELL_ATTENTION_POLL_MS);
  reportPortalFrontmost();
}
