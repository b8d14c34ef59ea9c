// Settings: the models this computer can run through Ollama, the catalogue to
// download from, the one download in progress, stopping it and removing models.

// The last answer of LocalModels, or null before the first (or after a failed one).
let localModelsView = null;
// The download the section shows is events.js's localModelPull, which the
// "local:model_pull" event replaces.
let localModelsLoading = 0;

function modelsApp(method, ...args) {
  return window.go.main.App[method](...args);
}

// 8.1 GB, 22.6 GB: one decimal, always.
function formatGB(value) {
  return (Math.round((Number(value) || 0) * 10) / 10).toFixed(1) + ' GB';
}

async function refreshLocalModels() {
  if (!hasLocal() || !$('models-body')) return;
  const ticket = ++localModelsLoading;
  let view = null;
  try {
    view = await modelsApp('LocalModels');
  } catch (e) {
    view = null;
  }
  if (ticket !== localModelsLoading) return;
  localModelsView = view;
  localModelPull = view ? view.pull || null : null;
  renderLocalModels();
}

// The model the local runtime reports using, when its card holds a view.
function runtimeModel() {
  const model = callPart('localRuntimeModel');
  return typeof model === 'string' ? model : '';
}

function modelsStep(title, body) {
  const step = el('div', 'models-step');
  step.append(el('strong', '', t(title)), el('p', 'card-help', t(body)));
  return step;
}

async function removeLocalModel(id) {
  const yes = await confirmed(() => modelsApp('Confirm', t('models.remove_confirm', { id })));
  if (!yes) return;
  let answer = '';
  try {
    answer = await modelsApp('DeleteLocalModel', id);
  } catch (e) {
    answer = errorText(e);
  }
  if (answer) toast(answer, 'error');
  refreshLocalModels();
}

async function pullLocalModel(id) {
  let answer = '';
  try {
    answer = await modelsApp('PullLocalModel', id);
  } catch (e) {
    answer = errorText(e);
  }
  if (answer) toast(answer, 'error');
}

function renderModelsPull(body, view) {
  const pull = localModelPull;
  if (pull && pull.status === 'pulling') {
    const box = el('div', 'models-pull');
    box.id = 'models-pull';
    const known = Number(pull.totalGB) > 0;
    box.append(el('p', 'models-pull-text', known
      ? t('models.pulling', { id: pull.id, done: formatGB(pull.doneGB), total: formatGB(pull.totalGB), pct: pull.percent })
      : t('models.pulling_start', { id: pull.id })));
    const bar = el('div', 'progress' + (known ? '' : ' is-waiting'));
    const fill = el('div', 'progress-bar');
    if (known) fill.style.width = Math.max(0, Math.min(100, Number(pull.percent) || 0)) + '%';
    bar.append(fill);
    const stop = el('button', 'btn btn-secondary btn-sm', t('models.stop'));
    stop.type = 'button';
    stop.id = 'models-stop';
    stop.addEventListener('click', () => optional(() => modelsApp('CancelLocalModelPull'), null));
    box.append(bar, stop);
    body.append(box);
  } else if (pull && pull.status === 'failed') {
    const error = el('p', 'form-error', t('models.failed', { id: pull.id, error: pull.error || '' }));
    error.id = 'models-error';
    error.setAttribute('role', 'alert');
    body.append(error);
  }
}

function renderLocalModels() {
  const body = $('models-body');
  if (!body) return;
  body.textContent = '';
  const view = localModelsView;
  if (!view) return;
  if (!view.installed) {
    const setup = el('div', 'models-setup');
    setup.id = 'models-setup';
    const get = el('button', 'btn btn-primary btn-sm', t('models.get_ollama'));
    get.type = 'button';
    get.id = 'models-get-ollama';
    get.addEventListener('click', () => optional(() => modelsApp('OpenOllamaDownload'), null));
    const first = modelsStep('models.step1_title', 'models.step1_body');
    first.append(get);
    setup.append(first, modelsStep('models.step2_title', 'models.step2_body'), modelsStep('models.step3_title', 'models.step3_body'));
    body.append(setup);
    return;
  }
  if (!view.running) {
    const alert = el('p', 'alert', t('models.not_running'));
    alert.id = 'models-not-running';
    alert.setAttribute('role', 'status');
    body.append(alert);
    return;
  }
  const ready = el('div', 'models-ready');
  ready.id = 'models-ready';
  body.append(ready);
  const models = Array.isArray(view.models) ? view.models : [];
  const chats = models.filter((m) => !m.embed).length;
  ready.append(el('p', 'models-summary', chats > 0
    ? t('models.have', { n: chats, version: view.version })
    : t('models.have_none', { version: view.version })));

  const inUse = runtimeModel();
  const held = el('ul', 'models-list');
  held.id = 'models-held';
  for (const m of models) {
    const row = el('li', 'setting-row');
    row.dataset.model = m.id;
    const about = el('div');
    const note = m.embed ? 'models.embed_note' : m.id === inUse ? 'models.in_use' : 'models.chat_note';
    about.append(el('strong', 'mono', m.id), el('small', '', t(note)));
    const remove = el('button', 'btn btn-ghost-danger btn-sm', t('models.remove'));
    remove.type = 'button';
    remove.addEventListener('click', () => removeLocalModel(m.id));
    row.append(about, el('span', 'muted', formatGB(m.sizeGB)), remove);
    held.append(row);
  }
  ready.append(held);
  renderModelsPull(ready, view);

  ready.append(el('h3', '', t('models.catalog')));
  const catalog = el('ul', 'models-list');
  catalog.id = 'models-catalog';
  const pulling = !!(localModelPull && localModelPull.status === 'pulling');
  for (const c of Array.isArray(view.catalog) ? view.catalog : []) {
    const row = el('li', 'setting-row');
    row.dataset.model = c.id;
    const about = el('div');
    about.append(el('strong', '', c.name + ' · ' + c.id));
    let blurb = c.blurb || '';
    if (c.minRamGB > 0) blurb += ' ' + t('models.needs_ram', { gb: c.minRamGB });
    about.append(el('small', '', blurb));
    if (c.default) about.append(el('span', 'pill pill-green', t('models.recommended')));
    if (view.ramGB > 0 && view.ramGB < c.minRamGB) about.append(el('span', 'pill pill-amber', t('models.too_big')));
    row.append(about, el('span', 'muted', formatGB(c.sizeGB)));
    if (models.some((m) => m.id === c.id)) {
      row.append(el('span', 'pill', t('models.here')));
    } else {
      const pull = el('button', 'btn btn-secondary btn-sm', t('models.pull'));
      pull.type = 'button';
      pull.disabled = pulling;
      pull.addEventListener('click', () => pullLocalModel(c.id));
      row.append(pull);
    }
    catalog.append(row);
  }
  ready.append(catalog);
  const ram = el('p', 'muted', view.ramGB > 0 ? t('models.ram', { gb: view.ramGB }) : '');
  ram.id = 'models-ram';
  ready.append(ram);
}
