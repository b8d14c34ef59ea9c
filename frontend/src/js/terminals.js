// ===== The terminal picker: the window's own sheet over the framed portal =====
// A chat in the portal asks to be answered by a terminal on this computer. Which
// terminal is a click in this sheet; the portal hears only how it ended (the chat
// id, or an error code), never a handle, folder or session id. Every program answer
// is compared with the picker, its view's generation and the flight that asked, and
// a late one is dropped.

const TERMINAL_CODEX = 'codex_cli';
const TERMINAL_CLAUDE = 'claude_cli';
const TERMINAL_VIEW_LISTS = ['providers', 'workspaces', 'agents', 'sessions'];
// Refusal codes the page words itself ("terminals.error_" + code).
const TERMINAL_ERROR_CODES = [
  'unauthorized', 'use_account_token', 'disconnected', 'stale_session', 'shell_required', 'read_only',
  'workspace_required', 'agent_not_paired', 'server_unsupported', 'codex_daemon_unavailable',
  'discovery_timeout', 'terminal_closed',
];
const TERMINAL_ERROR_MAX_CHARS = 1600;
const TERMINAL_PICKER_OVERLAY = 'terminal-picker-overlay';

let terminalPicker = null;
// Counts view loads, searches and connects of every picker, so that an answer can
// tell whether it is still the one waited for.
let terminalPickerFlights = 0;

function terminalPickerOpen() {
  return terminalPicker !== null;
}

// The program's view when it is one the picker can use, with missing lists made
// empty; else null.
function validTerminalView(answer) {
  if (!isPlainObject(answer) || typeof answer.generation !== 'string') return null;
  const code = typeof answer.errorCode === 'string' ? answer.errorCode : '';
  if (!code && (!answer.generation || !TERMINAL_VIEW_LISTS.every((k) => Array.isArray(answer[k])))) return null;
  const view = Object.assign({}, answer, { errorCode: code });
  for (const key of TERMINAL_VIEW_LISTS) {
    view[key] = Array.isArray(answer[key]) ? answer[key].filter(isPlainObject) : [];
  }
  return view;
}

// The sentence for a refused result: the page's own for a known code, else the
// program's text, else the fallback's.
function terminalFailureText(result, fallbackKey) {
  const code = isPlainObject(result) && typeof result.errorCode === 'string' ? result.errorCode : '';
  if (TERMINAL_ERROR_CODES.includes(code)) {
    const key = 'terminals.error_' + code;
    return t(key);
  }
  const text = isPlainObject(result) && typeof result.error === 'string' ? result.error : '';
  if (text.trim()) return Array.from(text).slice(0, TERMINAL_ERROR_MAX_CHARS).join('');
  return t(fallbackKey || 'terminals.failed');
}

function terminalProvider(p, id) {
  return (p.view ? p.view.providers : []).find((row) => row.id === id) || null;
}

function terminalProviderLabel(p, id) {
  const row = terminalProvider(p, id);
  if (row && typeof row.label === 'string' && row.label) return row.label;
  return id === TERMINAL_CLAUDE ? 'Claude CLI' : 'Codex CLI';
}

// Why a provider cannot be used; "uninstalled" says what the page's own text says.
function terminalProviderReason(row) {
  const reason = row && typeof row.reason === 'string' ? row.reason : '';
  return reason && reason !== 'uninstalled' ? reason : t('terminals.not_installed');
}

function deviceAgentFor(slug) {
  const agents = agentsView && Array.isArray(agentsView.agents) ? agentsView.agents : [];
  return agents.find((a) => a && a.slug === slug) || null;
}

function terminalAgentName(p) {
  if (p.agent && p.agent.name) return String(p.agent.name);
  const known = deviceAgentFor(p.request.agentSlug);
  if (known && known.name) return String(known.name);
  return p.request.agentSlug;
}

function shellAccessGranted() {
  if (config.allowUnrestrictedShell) return true;
  return (Array.isArray(activeGrants) ? activeGrants : []).some((g) => g && g.kind === 'shell_access');
}

// Whether the sheet can offer terminals, what it tells the person, and which fixes
// ("share", "shell", "folder") come first.
function terminalPickerChecks(p) {
  const none = { ready: false, notice: '', fixes: [] };
  if (!config.hasToken) return Object.assign(none, { notice: t('terminals.signin') });
  const view = p.view;
  if (!view) return none;
  const code = view.errorCode;
  const caps = Array.isArray(view.capabilities) ? view.capabilities : [];
  if (code === 'server_unsupported' || (!code && !caps.includes('cli_connections'))) {
    return Object.assign(none, { notice: t('terminals.error_server_unsupported') });
  }
  if (code && code !== 'shell_required' && code !== 'agent_not_paired') {
    return Object.assign(none, { notice: terminalFailureText(view) });
  }
  const agent = p.agent;
  const canConnect = !!agent && agent.canConnect === true;
  if (canConnect && view.connected === true && view.generation && !code && view.workspaces.length > 0) {
    return { ready: true, notice: '', fixes: [] };
  }
  const fixes = [];
  const known = deviceAgentFor(p.request.agentSlug);
  if (known ? known.here !== 'active' || known.cliAllowed !== true : !canConnect) fixes.push('share');
  if (!shellAccessGranted()) fixes.push('shell');
  if (homeFolders.length === 0 || (canConnect && view.workspaces.length === 0)) fixes.push('folder');
  if (fixes.length) return { ready: false, notice: '', fixes };
  let notice = 'terminals.error_agent_not_paired';
  if (!agent) notice = 'terminals.picker_agent_unknown';
  else if (view.connected !== true) notice = 'terminals.error_disconnected';
  return { ready: false, notice: t(notice, { agent: terminalAgentName(p) }), fixes };
}

// ----- Opening, finishing -----

function openTerminalPicker(request, reply) {
  terminalPicker = {
    request: {
      agentSlug: request.agentSlug, companyId: request.companyId || '', agentId: request.agentId || '',
      conversationId: request.conversationId || '',
    },
    reply,
    identity: computerIdentityGeneration,
    view: null,
    agent: null,
    loaded: false,
    loadFlight: 0,
    loadQueued: false,
    rediscover: false,
    error: '',
    found: {},
    showClosed: false,
    newProvider: '',
    resume: '',
    resumeConfirmed: false,
    prereq: '',
    connecting: 0,
  };
  renderTerminalPicker();
  openModal(TERMINAL_PICKER_OVERLAY, $('terminal-picker-cancel'));
  reply({ phase: 'open' });
  if (config.hasToken && !agentsView) callPart('loadDeviceAgents');
  loadTerminalPicker(true, false);
  return true;
}

function finishTerminalPicker(outcome) {
  const p = terminalPicker;
  if (!p) return;
  terminalPicker = null;
  terminalPickerFlights++;
  closeModal(TERMINAL_PICKER_OVERLAY);
  p.reply(Object.assign({ phase: 'done' }, outcome));
}

// Cancel, the close button and Escape; never while connecting. Answers whether the
// picker took the request, so the window does not close the overlay itself.
function cancelTerminalPicker() {
  const p = terminalPicker;
  if (!p) return false;
  if (!p.connecting) finishTerminalPicker({ ok: false, errorCode: 'cancelled' });
  return true;
}

// The account changed or was signed out of.
function resetTerminalPicker() {
  if (!terminalPicker) return;
  finishTerminalPicker({ ok: false, errorCode: 'unauthorized', error: t('terminals.error_unauthorized') });
}

// The cloud lane has just become connected: what the sheet shows may have changed.
function terminalPickerLaneConnected() {
  if (terminalPicker) loadTerminalPicker(true, false);
}

// ----- Loading and searching -----

async function loadTerminalPicker(rediscover, keepError) {
  const p = terminalPicker;
  if (!p || p.connecting) return;
  if (!keepError) p.error = '';
  if (p.loadFlight) {
    p.loadQueued = true;
    p.rediscover = p.rediscover || rediscover;
    renderTerminalPicker();
    return;
  }
  if (!config.hasToken) {
    p.view = null;
    p.agent = null;
    renderTerminalPicker();
    return;
  }
  const flight = ++terminalPickerFlights;
  p.loadFlight = flight;
  renderTerminalPicker();
  let view = null;
  let failure = '';
  try {
    view = validTerminalView(await callApp('GetCLITerminals'));
    if (!view) failure = t('terminals.invalid_view');
  } catch (e) {
    failure = errorText(e);
  }
  if (terminalPicker !== p || p.identity !== computerIdentityGeneration || p.loadFlight !== flight) return;
  p.loadFlight = 0;
  p.loaded = true;
  if (failure) {
    p.error = failure;
  } else {
    if (!p.view || p.view.generation !== view.generation) {
      p.found = {};
      p.resume = '';
      p.resumeConfirmed = false;
      p.newProvider = '';
    }
    p.view = view;
    p.agent = view.agents.find((a) => a.slug === p.request.agentSlug) || null;
    const differs = (asked, has) => asked && String(has || '').toLowerCase() !== asked;
    if (p.agent && (differs(p.request.companyId, p.agent.companyId) || differs(p.request.agentId, p.agent.id))) {
      finishTerminalPicker({ ok: false, errorCode: 'agent_mismatch', error: t('terminals.picker_agent_mismatch') });
      return;
    }
  }
  if (p.loadQueued) {
    const again = p.rediscover;
    p.loadQueued = false;
    p.rediscover = false;
    loadTerminalPicker(again, true);
    return;
  }
  renderTerminalPicker();
  if (!terminalPickerChecks(p).ready) return;
  if (rediscover || !p.found[TERMINAL_CODEX]) findPickerTerminals(TERMINAL_CODEX);
  if (p.showClosed && (rediscover || !p.found[TERMINAL_CLAUDE])) findPickerTerminals(TERMINAL_CLAUDE);
}

// Asks every shared folder at once for the provider's terminals.
async function findPickerTerminals(provider) {
  const p = terminalPicker;
  if (!p || !p.view) return;
  const generation = p.view.generation;
  const flight = ++terminalPickerFlights;
  const row = terminalProvider(p, provider);
  if (!row || row.installed !== true || (row.attach !== true && row.resume !== true)) {
    p.found[provider] = { generation, flight, results: [] };
    renderTerminalPicker();
    return;
  }
  const search = { generation, flight, results: null };
  p.found[provider] = search;
  renderTerminalPicker();
  const agent = p.agent || {};
  const results = await Promise.all(p.view.workspaces.map(async (workspace) => {
    const result = { workspace, entries: [], error: '', savedTruncated: false };
    try {
      const answer = await callApp('DiscoverCLITerminals', {
        generation, provider, workspaceId: workspace.id,
        companyId: agent.companyId || '', agentId: agent.id || '', agentSlug: agent.slug || p.request.agentSlug,
      });
      if (!isPlainObject(answer) || answer.generation !== generation || !Array.isArray(answer.entries)) {
        result.error = t('terminals.stale_discovery');
      } else if (answer.errorCode || answer.error) {
        result.error = terminalFailureText(answer);
      } else {
        result.entries = answer.entries.filter((e) => isPlainObject(e) && typeof e.handle === 'string' && e.handle);
        result.savedTruncated = answer.savedTruncated === true;
      }
    } catch (e) {
      result.error = errorText(e);
    }
    return result;
  }));
  if (terminalPicker !== p || p.found[provider] !== search) return;
  search.results = results;
  renderTerminalPicker();
}

// The provider's search for the view on screen, or null.
function currentSearch(p, provider) {
  const found = p.found[provider];
  return found && p.view && found.generation === p.view.generation ? found : null;
}

// ----- Fixes and connecting -----

async function runTerminalPickerFix(kind) {
  const p = terminalPicker;
  if (!p || p.prereq || p.connecting) return;
  p.prereq = kind;
  p.error = '';
  renderTerminalPicker();
  try {
    if (kind === 'share') {
      await toggleAgentShare(p.request.agentSlug, true);
      if (agentsError) p.error = deviceErrorText(agentsError);
    } else if (kind === 'shell') {
      const box = $('allow-unrestricted-shell');
      if (box) box.checked = true;
      await toggleUnrestrictedShell();
    } else if (kind === 'folder') {
      await addFolder();
    }
  } catch (e) {
    p.error = errorText(e);
  }
  if (terminalPicker !== p) return;
  p.prereq = '';
  renderTerminalPicker();
  loadTerminalPicker(true, true);
}

// `choice`: {provider, mode, workspaceId, handle, confirmed}.
async function connectTerminalPicker(choice) {
  const p = terminalPicker;
  if (!p || p.connecting || p.prereq || !terminalPickerChecks(p).ready) return;
  const agent = p.agent;
  const flight = ++terminalPickerFlights;
  p.connecting = flight;
  p.error = '';
  renderTerminalPicker();
  let result;
  try {
    result = await callApp('ConnectCLITerminal', {
      generation: p.view.generation, provider: choice.provider, mode: choice.mode, workspaceId: choice.workspaceId,
      sourceHandle: choice.handle || '', nativeSessionId: '', companyId: agent.companyId || '',
      agentId: agent.id || '', agentSlug: agent.slug, conversationId: p.request.conversationId, title: '',
      resumeConfirmed: choice.mode === 'resume' && choice.confirmed === true,
    });
  } catch (e) {
    result = { ok: false, error: errorText(e) };
  }
  if (terminalPicker !== p || p.connecting !== flight) return;
  p.connecting = 0;
  if (isPlainObject(result) && result.ok === true) {
    const answered = typeof result.conversationId === 'string' && UUID_PATTERN.test(result.conversationId);
    finishTerminalPicker({
      ok: true, conversationId: answered ? result.conversationId.toLowerCase() : p.request.conversationId,
    });
    return;
  }
  p.error = terminalFailureText(result, 'terminals.connect_failed');
  renderTerminalPicker();
  const code = isPlainObject(result) ? result.errorCode : '';
  if (code === 'terminal_closed' || code === 'stale_session') loadTerminalPicker(true, true);
}

// ----- Drawing -----

function terminalFolderLabel(workspace, entry) {
  const label = String((workspace && (workspace.label || workspace.id)) || '');
  const folder = entry && typeof entry.folder === 'string' ? entry.folder : '';
  return folder && folder !== '.' ? label + '/' + folder : label;
}

function terminalRowKey(provider, workspace, entry) {
  return [provider, workspace.id, entry.handle].join(':');
}

function pickerButton(key, text, onClick, disabled, className) {
  const button = el('button', className || 'btn btn-secondary', text);
  button.type = 'button';
  button.dataset.key = key;
  button.disabled = !!disabled;
  button.addEventListener('click', onClick);
  return button;
}

function pickerSection(titleKey) {
  const section = el('section', 'terminal-picker-part');
  section.appendChild(el('h3', null, t(titleKey)));
  return section;
}

// The errors of the folders whose search failed.
function folderErrorLines(search, shared) {
  const lines = [];
  for (const r of (search && search.results) || []) {
    if (!r.error) continue;
    const text = shared > 1 ? t('terminals.picker_folder_failed', { folder: terminalFolderLabel(r.workspace), error: r.error }) : r.error;
    lines.push(el('p', 'alert alert-error', text));
  }
  return lines;
}

function drawOpenTerminals(p, busy) {
  const section = pickerSection('terminals.picker_open');
  const codex = terminalProvider(p, TERMINAL_CODEX);
  if (!codex || codex.installed !== true || codex.attach !== true) {
    section.appendChild(el('p', 'muted', terminalProviderReason(codex)));
    return section;
  }
  const search = currentSearch(p, TERMINAL_CODEX);
  if (!search || !search.results) {
    section.appendChild(el('p', 'muted', t('terminals.picker_looking')));
    return section;
  }
  const errors = folderErrorLines(search, p.view.workspaces.length);
  section.append(...errors);
  const live = [];
  for (const r of search.results) {
    for (const entry of r.entries) if (entry.live === true) live.push({ r, entry });
  }
  if (!live.length && !errors.length) section.appendChild(el('p', 'muted', t('terminals.none_open')));
  for (const { r, entry } of live) {
    const folder = terminalFolderLabel(r.workspace, entry);
    let line = folder + ' · ' + t(entry.state === 'active' ? 'terminals.entry_working' : 'terminals.entry_open');
    if (typeof entry.reason === 'string' && entry.reason) line += ' — ' + entry.reason;
    const button = pickerButton('open:' + terminalRowKey(TERMINAL_CODEX, r.workspace, entry), '', () =>
      connectTerminalPicker({ provider: TERMINAL_CODEX, mode: 'attach', workspaceId: r.workspace.id, handle: entry.handle }),
    busy || entry.canAttach !== true, 'btn btn-secondary terminal-entry');
    button.append(el('strong', null, entry.label || folder), el('small', null, line));
    section.appendChild(button);
  }
  return section;
}

function drawNewTerminals(p, busy) {
  const section = pickerSection('terminals.picker_new');
  const folders = p.view.workspaces;
  for (const [provider, key] of [[TERMINAL_CODEX, 'terminals.picker_new_codex'], [TERMINAL_CLAUDE, 'terminals.picker_new_claude']]) {
    const row = terminalProvider(p, provider);
    const usable = !!row && row.installed === true && row.newSession === true;
    const button = pickerButton('new:' + provider, t(key), () => {
      if (folders.length === 1) {
        connectTerminalPicker({ provider, mode: 'new', workspaceId: folders[0].id });
        return;
      }
      p.newProvider = p.newProvider === provider ? '' : provider;
      renderTerminalPicker();
    }, busy || !usable);
    section.appendChild(button);
    if (!usable) {
      const reason = terminalProviderReason(row);
      button.title = reason;
      section.appendChild(el('small', 'muted', terminalProviderLabel(p, provider) + ': ' + reason));
    } else if (p.newProvider === provider && folders.length > 1) {
      const choice = el('div', 'terminal-picker-choice');
      choice.appendChild(el('p', null, t('terminals.picker_which_folder')));
      for (const workspace of folders) {
        choice.appendChild(pickerButton('folder:' + provider + ':' + workspace.id, terminalFolderLabel(workspace), () =>
          connectTerminalPicker({ provider, mode: 'new', workspaceId: workspace.id }), busy));
      }
      section.appendChild(choice);
    }
  }
  return section;
}

function drawClosedSessions(p, busy) {
  const section = el('section', 'terminal-picker-part');
  const toggle = pickerButton('closed', t('terminals.picker_closed'), () => {
    p.showClosed = !p.showClosed;
    renderTerminalPicker();
    if (p.showClosed && !p.found[TERMINAL_CLAUDE] && terminalPickerChecks(p).ready) findPickerTerminals(TERMINAL_CLAUDE);
  }, busy, 'btn btn-ghost terminal-picker-toggle');
  toggle.setAttribute('aria-expanded', String(p.showClosed));
  section.appendChild(toggle);
  if (!p.showClosed) return section;
  const saved = [];
  let searching = false;
  let failed = false;
  let truncated = false;
  for (const provider of [TERMINAL_CODEX, TERMINAL_CLAUDE]) {
    const row = terminalProvider(p, provider);
    if (!row || row.installed !== true || row.resume !== true) continue;
    const search = currentSearch(p, provider);
    if (!search || !search.results) {
      searching = true;
      continue;
    }
    // Codex's failed folders are already shown with the open terminals.
    if (provider === TERMINAL_CLAUDE) section.append(...folderErrorLines(search, p.view.workspaces.length));
    for (const r of search.results) {
      if (r.error) failed = true;
      if (r.savedTruncated) truncated = true;
      for (const entry of r.entries) if (entry.live !== true) saved.push({ provider, r, entry });
    }
  }
  const when = (e) => (typeof e.updatedAt === 'number' ? e.updatedAt : 0);
  saved.sort((a, b) => when(b.entry) - when(a.entry));
  if (searching) section.appendChild(el('p', 'muted', t('terminals.picker_looking_saved')));
  else if (!saved.length && !failed) section.appendChild(el('p', 'muted', t('terminals.none_saved')));
  for (const { provider, r, entry } of saved) {
    const key = terminalRowKey(provider, r.workspace, entry);
    const parts = [terminalProviderLabel(p, provider), terminalFolderLabel(r.workspace, entry)];
    if (when(entry) > 0) parts.push(new Date(when(entry) * 1000).toLocaleString());
    const selected = p.resume === key;
    const button = pickerButton('closed:' + key, parts.join(' · '), () => {
      p.resume = p.resume === key ? '' : key;
      p.resumeConfirmed = false;
      renderTerminalPicker();
    }, busy || entry.canResume === false, 'btn btn-secondary terminal-entry');
    button.setAttribute('aria-pressed', String(selected));
    section.appendChild(button);
    if (!selected) continue;
    const confirm = el('label', 'check-row terminal-picker-confirm');
    const box = el('input');
    box.type = 'checkbox';
    box.dataset.key = 'confirm:' + key;
    box.checked = p.resumeConfirmed;
    box.disabled = busy;
    box.addEventListener('change', () => {
      p.resumeConfirmed = box.checked;
      renderTerminalPicker();
    });
    confirm.append(box, el('span', null, t('terminals.resume_ack')));
    section.append(confirm, pickerButton('resume:' + key, t('terminals.picker_resume'), () => {
      if (!p.resumeConfirmed) return;
      connectTerminalPicker({ provider, mode: 'resume', workspaceId: r.workspace.id, handle: entry.handle, confirmed: true });
    }, busy || !p.resumeConfirmed, 'btn btn-primary'));
  }
  if (truncated) section.appendChild(el('small', 'muted', t('terminals.saved_truncated')));
  return section;
}

// Draws the sheet anew; the control that had the keyboard gets it back by its key,
// else Cancel.
function renderTerminalPicker() {
  const p = terminalPicker;
  const body = $('terminal-picker-body');
  if (!p || !body) return;
  const overlay = $(TERMINAL_PICKER_OVERLAY);
  const active = document.activeElement;
  const focusKey = active && overlay && overlay.contains(active) ? (active.dataset.key || active.id || '') : '';
  const busy = !!p.connecting || !!p.prereq;
  const name = terminalAgentName(p);
  const checks = terminalPickerChecks(p);
  $('terminal-picker-title').textContent = t('terminals.picker_title', { agent: name });
  $('terminal-picker-lead').textContent = t(p.request.conversationId ? 'terminals.picker_body_chat' : 'terminals.picker_body_new', { agent: name });

  const parts = [];
  const status = p.connecting ? 'terminals.connecting' : (p.loadFlight && !p.loaded ? 'terminals.loading' : '');
  if (status) {
    const line = el('p', 'terminal-picker-status muted');
    line.innerHTML = '<svg class="icon spin" aria-hidden="true"><use href="#i-spinner"/></svg>';
    line.appendChild(el('span', null, t(status)));
    parts.push(line);
  }
  if (p.error) {
    const alert = el('p', 'alert alert-error terminal-picker-error', p.error);
    alert.setAttribute('role', 'alert');
    parts.push(alert);
  }
  if (checks.notice) parts.push(el('p', 'note note-info terminal-picker-notice', checks.notice));
  if (checks.fixes.length) {
    const section = pickerSection('terminals.picker_before');
    const fixKeys = {
      share: ['terminals.picker_share_why', 'terminals.picker_share'],
      shell: ['terminals.picker_shell_why', 'terminals.picker_shell'],
      folder: ['terminals.picker_folder_why', 'terminals.picker_folder'],
    };
    for (const fix of checks.fixes) {
      const row = el('div', 'terminal-picker-fix');
      row.append(el('p', null, t(fixKeys[fix][0], { agent: name })),
        pickerButton('prereq:' + fix, t(fixKeys[fix][1], { agent: name }), () => runTerminalPickerFix(fix), busy));
      section.appendChild(row);
    }
    parts.push(section);
  }
  if (checks.ready) {
    parts.push(drawOpenTerminals(p, busy), drawNewTerminals(p, busy), drawClosedSessions(p, busy),
      el('p', 'muted terminal-picker-note', t('terminals.claude_no_attach')));
  }
  body.replaceChildren(...parts);

  const refresh = $('terminal-picker-refresh');
  if (refresh) refresh.disabled = busy || !!p.loadFlight;
  for (const id of ['terminal-picker-cancel', 'terminal-picker-close']) {
    const button = $(id);
    if (button) button.disabled = !!p.connecting;
  }
  if (!focusKey || !modalVisible(TERMINAL_PICKER_OVERLAY)) return;
  const again = Array.from(overlay.querySelectorAll('[data-key], button[id]'))
    .find((n) => (n.dataset.key || n.id) === focusKey);
  if (again && !again.disabled) focusNode(again);
  else focusNode($('terminal-picker-cancel'));
}

function bindTerminalPicker() {
  const refresh = $('terminal-picker-refresh');
  if (refresh) refresh.addEventListener('click', () => loadTerminalPicker(true, false));
  const cancel = $('terminal-picker-cancel');
  if (cancel) cancel.addEventListener('click', () => cancelTerminalPicker());
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindTerminalPicker);
else bindTerminalPicker();
