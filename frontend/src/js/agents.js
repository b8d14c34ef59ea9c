// ===== The agents bound to this computer: reading, the settings card, the writes =====
// Reads run one at a time; an answer is void when the account or a newer write moved
// on while it flew. A failed read is tried once more a little later. Writes run one
// at a time too, and always send the whole wanted set, never a delta.

const AGENTS_RETRY_MS = 3000;
const AGENTS_SORTS = ['shared', 'name', 'name_desc'];
let computerIdentityReadRevision = 0;
let agentsFetchFlight = 0;
let agentsFetching = false;
let agentsBusy = false;
let agentsScreenPending = null;
let agentsShareFlight = 0;
let agentsShareRevision = 0;
let agentsQuery = '';
let agentsSort = readAgentsSort();
let agentsFocusSlug = null;
// Moves at every change of account on the page; rows and answers of an older value do nothing.
let computerIdentityGeneration = 0;
let computerIdentityFlight = 0;
let computerIdentitySaving = false;
let computerIdentityAccepted = 0;
let computerIdentityShown = null;
let computerIdentityBaseline = null;

function readAgentsSort() {
  try {
    const stored = window.localStorage.getItem('agents.sort');
    return AGENTS_SORTS.includes(stored) ? stored : 'shared';
  } catch (e) {
    return 'shared';
  }
}

function agentsEpoch() {
  return accountGeneration + ':' + computerIdentityGeneration;
}

function afterAgentsChanged() {
  callPart('renderAgentsDependents');
}

async function loadDeviceAgents() {
  if (!config || !config.hasToken || agentsFetching) return;
  const flight = ++agentsFetchFlight;
  const generation = agentsEpoch();
  const revision = computerIdentityReadRevision;
  agentsFetching = true;
  let answer;
  try {
    answer = await window.go.main.App.ListDeviceAgents();
  } catch (e) {
    answer = { errorCode: 'network', error: errorText(e) };
  } finally {
    if (flight === agentsFetchFlight) agentsFetching = false;
  }
  if (flight !== agentsFetchFlight || generation !== agentsEpoch() ||
      revision !== computerIdentityReadRevision || !config.hasToken) {
    return;
  }
  if (!answer || typeof answer !== 'object' || answer.errorCode) {
    agentsError = {
      errorCode: (answer && answer.errorCode) || 'bad_response',
      error: (answer && answer.error) || '',
    };
    afterAgentsChanged();
    if (!agentsRetryQueued) {
      agentsRetryQueued = true;
      setTimeout(() => {
        if (generation === agentsEpoch() && revision === computerIdentityReadRevision &&
            config.hasToken && homeStatus === 'connected') {
          loadDeviceAgents();
        }
      }, AGENTS_RETRY_MS);
    }
    return;
  }
  agentsView = answer;
  agentsError = null;
  agentsRetryQueued = false;
  afterAgentsChanged();
}

// Forgets everything of a former account: views, flights, the fields of the card.
function resetComputerIdentity() {
  computerIdentityGeneration++;
  agentsFetchFlight++;
  agentsFetching = false;
  computerIdentityReadRevision++;
  agentsShareFlight++;
  computerIdentityFlight++;
  agentsBusy = false;
  agentsScreenPending = null;
  computerIdentitySaving = false;
  computerIdentityShown = null;
  computerIdentityBaseline = null;
  agentsFocusSlug = null;
  agentsView = null;
  agentsError = null;
  agentsRetryQueued = false;
  for (const id of ['computer-name', 'computer-description']) {
    const field = $(id);
    if (field) field.value = '';
  }
  const status = $('computer-status');
  if (status) status.textContent = '';
  callPart('resetTerminalPicker');
  afterAgentsChanged();
  const save = $('computer-save');
  if (save) save.disabled = true;
}

// The page's words for a refusal: the string tables' text for a known code, else
// the service's own sentence.
function deviceErrorText(err) {
  if (!err) return '';
  const key = 'device.err.' + (err.errorCode || '');
  if (err.errorCode && hasString(key)) {
    return t(key);
  }
  return err.error || t('device.err.server_error');
}

function agentDisplayName(agent) {
  return String((agent && (agent.name || agent.slug)) || '');
}

// Lower case without accents, so that "Zoë" matches "zoe".
function agentFold(text) {
  return String(text || '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

function agentMatches(agent, query) {
  if (!query) return true;
  return agentFold(agentDisplayName(agent)).includes(query) || agentFold(agent.slug).includes(query);
}

function sortAgents(list) {
  const byName = (a, b) => agentDisplayName(a).localeCompare(agentDisplayName(b), undefined, { sensitivity: 'base' });
  const rank = (a) => (a.here === 'active' ? 0 : a.here === 'pending' ? 1 : 2);
  const sorted = list.slice();
  if (agentsSort === 'name') sorted.sort(byName);
  else if (agentsSort === 'name_desc') sorted.sort((a, b) => byName(b, a));
  else sorted.sort((a, b) => rank(a) - rank(b) || byName(a, b));
  return sorted;
}

function agentsLocked() {
  return config.tokenKind === 'legacy_agent' || homeStatus !== 'connected' || agentsBusy;
}

function agentAvatar(agent) {
  const letter = () => el('span', 'agent-avatar agent-avatar-letter', Array.from(agentDisplayName(agent))[0] || '?');
  if (!agent.avatar) return letter();
  let src = '';
  try {
    src = new URL(agent.avatar, configuredServer()).href;
  } catch (e) {
    return letter();
  }
  const img = el('img', 'agent-avatar');
  img.alt = '';
  img.addEventListener('error', () => img.replaceWith(letter()));
  img.src = src;
  return img;
}

function agentSwitch(kind, agent, checked, label, generation) {
  const wrap = el('label', 'switch');
  const input = el('input', 'agent-' + kind);
  input.type = 'checkbox';
  input.checked = checked;
  input.disabled = agentsLocked();
  input.dataset.slug = agent.slug;
  input.setAttribute('aria-label', label);
  input.addEventListener('change', () => {
    if (generation !== agentsEpoch()) return;
    if (kind === 'share') toggleAgentShare(agent.slug, input.checked);
    else toggleAgentScreen(agent.slug, input.checked);
  });
  const track = el('span', 'track');
  track.appendChild(el('span', 'knob'));
  wrap.append(input, track);
  return wrap;
}

function agentRow(agent, generation) {
  const row = el('li', 'agent-row');
  row.dataset.slug = agent.slug;
  const text = el('div', 'agent-text');
  const title = el('div', 'agent-title');
  title.append(el('strong', 'agent-name', agentDisplayName(agent)), ' ', el('span', 'muted agent-slug', agent.slug));
  const state = agent.here === 'pending' ? 'agents.pending' : agent.here === 'active' ? 'agents.can_use' : 'agents.not_shared';
  text.append(title, el('small', 'agent-state', t(state)));
  const elsewhere = Array.isArray(agent.elsewhere) ? agent.elsewhere : [];
  if (elsewhere.length) {
    const line = el('small', 'agent-elsewhere');
    const [before, after] = t('agents.also_on').split('{computers}');
    line.append(before || '');
    elsewhere.forEach((c, i) => {
      if (i) line.append(', ');
      line.append(el('span', c.online ? '' : 'muted', c.name || ''));
    });
    line.append(after || '');
    text.appendChild(line);
  }
  if (agent.preferredHere) text.appendChild(el('small', 'agent-default', t('agents.default_here')));
  row.append(agentAvatar(agent), text,
    agentSwitch('share', agent, agent.here === 'active', agentDisplayName(agent), generation));
  if (agent.here === 'active') {
    const pending = agentsScreenPending && agentsScreenPending.slug === agent.slug;
    const on = pending ? agentsScreenPending.on : agent.screenControl !== false;
    const screen = el('div', 'agent-screen-row');
    const words = el('span', 'switch-text');
    words.append(el('strong', null, t('agents.screen_label')), el('small', null, t('agents.screen_hint')));
    screen.append(words, agentSwitch('screen', agent, on, t('agents.screen_aria', { name: agentDisplayName(agent) }), generation));
    row.appendChild(screen);
  }
  return row;
}

function renderComputerIdentity(view) {
  const name = $('computer-name');
  const description = $('computer-description');
  const save = $('computer-save');
  const idLine = $('computer-id');
  const device = view && view.device ? view.device : null;
  if (save) save.disabled = computerIdentitySaving || !config.hasToken || !device;
  if (idLine) idLine.textContent = device && device.device_id ? 'ID: ' + device.device_id : (device ? t('computer.pending') : '');
  if (!device || !name || !description) return;
  const saved = { id: device.device_id || '', name: device.name || '', description: device.description || '' };
  const shown = computerIdentityShown;
  if (shown && shown.id === saved.id && shown.name === saved.name && shown.description === saved.description) return;
  const base = computerIdentityBaseline;
  if (!base || name.value === base.name) name.value = saved.name;
  if (!base || description.value === base.description) description.value = saved.description;
  computerIdentityShown = saved;
  computerIdentityBaseline = { name: saved.name, description: saved.description };
}

function renderAgents() {
  const list = $('agents-list');
  if (!list) return;
  const active = document.activeElement;
  if (active && active.dataset && active.dataset.slug && list.contains(active)) {
    agentsFocusSlug = { slug: active.dataset.slug, kind: active.classList.contains('agent-screen') ? 'screen' : 'share' };
  } else if (active && active !== document.body) {
    agentsFocusSlug = null;
  }
  const view = agentsView;
  renderComputerIdentity(view);
  const agents = view && Array.isArray(view.agents) ? view.agents.filter((a) => a && a.slug) : [];
  const legacy = config.tokenKind === 'legacy_agent';
  const banner = $('agents-banner');
  if (banner) {
    banner.hidden = !legacy;
    banner.textContent = '';
    if (legacy) {
      const bound = agents.find((a) => a.slug === config.boundAgent);
      banner.append(t('agents.legacy_banner'), ' ', el('strong', null, bound ? agentDisplayName(bound) : (config.boundAgent || '')));
    }
  }
  const hint = $('agents-hint');
  if (hint) hint.hidden = legacy || homeStatus === 'connected';
  const tools = $('agents-tools');
  if (tools) tools.hidden = agents.length < 2;
  const sort = $('agents-sort');
  if (sort) sort.value = agentsSort;
  for (const id of ['agents-share-all', 'agents-share-none']) {
    const button = $(id);
    if (button) button.disabled = agentsLocked() || !agents.length;
  }
  const query = agentFold(agentsQuery.trim());
  const shown = sortAgents(agents.filter((a) => agentMatches(a, query)));
  const generation = agentsEpoch();
  list.textContent = '';
  for (const agent of shown) list.appendChild(agentRow(agent, generation));
  const empty = $('agents-empty');
  if (empty) {
    let text = '';
    if (agents.length && !shown.length) text = t('agents.no_match', { query: agentsQuery.trim() });
    else if (!agents.length && view) text = t('agents.none');
    else if (!view && !agentsError) text = t('agents.loading');
    empty.textContent = text;
    empty.hidden = !text;
  }
  const elsewhereBox = $('agents-elsewhere');
  const elsewhereList = $('agents-elsewhere-list');
  if (elsewhereBox && elsewhereList) {
    const others = (view && Array.isArray(view.controlledElsewhere) ? view.controlledElsewhere : [])
      .filter((a) => a && agentMatches(a, query));
    elsewhereList.textContent = '';
    for (const other of others) {
      const item = el('li', 'agent-controlled');
      item.dataset.slug = other.slug || '';
      item.append(t('agents.controlled_elsewhere', { name: agentDisplayName(other), controller: other.controllerName || '' }));
      elsewhereList.appendChild(item);
    }
    elsewhereBox.hidden = !others.length;
  }
  const error = $('agents-error');
  if (error) {
    error.textContent = deviceErrorText(agentsError);
    error.hidden = !agentsError;
  }
  if (agentsFocusSlug) {
    const target = list.querySelector('input.agent-' + agentsFocusSlug.kind + '[data-slug="' + CSS.escape(agentsFocusSlug.slug) + '"]');
    if (target && !target.disabled) {
      target.focus();
      agentsFocusSlug = null;
    }
  }
}

// The slugs whose sharing switch is on now; a pending agent shows off and is left out.
function sharedOnScreen() {
  const agents = agentsView && Array.isArray(agentsView.agents) ? agentsView.agents : [];
  return agents.filter((a) => a && a.here === 'active').map((a) => a.slug);
}

// The one writer: `change` is {kind: 'share'|'screen'|'set', slug, on}.
async function applySharedAgents(desired, change) {
  if (agentsBusy) {
    renderAgents();
    return;
  }
  const flight = ++agentsShareFlight;
  const generation = agentsEpoch();
  const accepted = computerIdentityAccepted;
  agentsBusy = true;
  if (change.kind === 'screen') agentsScreenPending = { slug: change.slug, on: change.on };
  renderAgents();
  const app = window.go.main.App;
  let answer;
  try {
    if (change.kind === 'screen') answer = await app.SetAgentScreenControl(change.slug, change.on);
    else if (change.kind === 'share') answer = await app.ShareAgent(change.slug, change.on);
    else answer = await app.SetSharedAgents(desired);
  } catch (e) {
    answer = { errorCode: 'network', error: errorText(e) };
  }
  if (flight !== agentsShareFlight || generation !== agentsEpoch()) return;
  if (!answer || typeof answer !== 'object') answer = { errorCode: 'bad_response', error: '' };
  if (answer.errorCode) {
    agentsError = { errorCode: answer.errorCode, error: answer.error || '' };
  } else {
    const current = agentsView && agentsView.device;
    if (accepted !== computerIdentityAccepted && current && answer.device &&
        current.device_id === answer.device.device_id) {
      answer.device.name = current.name;
      answer.device.description = current.description;
    }
    agentsShareRevision++;
    computerIdentityReadRevision++;
    agentsFetchFlight++;
    agentsFetching = false;
    agentsView = answer;
    agentsError = null;
  }
  agentsBusy = false;
  agentsScreenPending = null;
  afterAgentsChanged();
}

function toggleAgentShare(slug, on) {
  const set = sharedOnScreen().filter((s) => s !== slug);
  if (on) set.push(slug);
  return applySharedAgents(set, { kind: 'share', slug, on });
}

function toggleAgentScreen(slug, on) {
  return applySharedAgents(sharedOnScreen(), { kind: 'screen', slug, on });
}

function shareAllAgents() {
  const agents = agentsView && Array.isArray(agentsView.agents) ? agentsView.agents : [];
  return applySharedAgents(agents.filter((a) => a && a.slug).map((a) => a.slug), { kind: 'set' });
}

function shareNoneAgents() {
  return applySharedAgents([], { kind: 'set' });
}

async function saveComputerIdentity() {
  const view = agentsView;
  if (computerIdentitySaving || !config.hasToken || !view || !view.device) return;
  const nameField = $('computer-name');
  const descriptionField = $('computer-description');
  const status = $('computer-status');
  const name = nameField.value;
  const description = descriptionField.value;
  const flight = ++computerIdentityFlight;
  const generation = agentsEpoch();
  const deviceId = view.device.device_id || '';
  const shareRevision = agentsShareRevision;
  computerIdentitySaving = true;
  if (status) status.textContent = '';
  renderComputerIdentity(agentsView);
  try {
    const answer = await window.go.main.App.SetComputerIdentity(name.trim(), description.trim());
    const now = agentsView && agentsView.device ? agentsView.device.device_id || '' : null;
    if (flight !== computerIdentityFlight || generation !== agentsEpoch() || now !== deviceId) return;
    if (!answer || typeof answer !== 'object' || answer.errorCode) {
      if (status) status.textContent = (answer && answer.error) || deviceErrorText({ errorCode: 'bad_response' });
      return;
    }
    const saved = answer.device || {};
    const untouched = nameField.value === name && descriptionField.value === description;
    if (nameField.value === name) nameField.value = saved.name || '';
    if (descriptionField.value === description) descriptionField.value = saved.description || '';
    computerIdentityReadRevision++;
    agentsFetchFlight++;
    agentsFetching = false;
    computerIdentityAccepted++;
    computerIdentityBaseline = { name: saved.name || '', description: saved.description || '' };
    computerIdentityShown = { id: saved.device_id || '', name: saved.name || '', description: saved.description || '' };
    if (shareRevision !== agentsShareRevision && agentsView) {
      answer.agents = agentsView.agents;
      answer.account = agentsView.account;
    }
    agentsView = answer;
    if (status) status.textContent = untouched ? t('computer.saved') : '';
    afterAgentsChanged();
  } catch (e) {
    if (flight === computerIdentityFlight && status) status.textContent = errorText(e);
  } finally {
    if (flight === computerIdentityFlight) {
      computerIdentitySaving = false;
      renderComputerIdentity(agentsView);
    }
  }
}

function bindAgentsCard() {
  const form = $('computer-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      saveComputerIdentity();
    });
  }
  const search = $('agents-search');
  if (search) {
    search.addEventListener('input', () => {
      agentsQuery = search.value;
      renderAgents();
    });
  }
  const sort = $('agents-sort');
  if (sort) {
    sort.addEventListener('change', () => {
      agentsSort = AGENTS_SORTS.includes(sort.value) ? sort.value : 'shared';
      try {
        window.localStorage.setItem('agents.sort', agentsSort);
      } catch (e) {
        // not remembered: the choice holds for this page
      }
      renderAgents();
    });
  }
  const all = $('agents-share-all');
  if (all) all.addEventListener('click', () => shareAllAgents());
  const none = $('agents-share-none');
  if (none) none.addEventListener('click', () => shareNoneAgents());
}
