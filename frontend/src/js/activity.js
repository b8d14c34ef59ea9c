// ===== Activity timeline: live rows, replay merge, filters, clear cursor =====
// Rows are drawn from the program's activity entries, live ("log" events) and from
// the start-up replay of its in-memory ring. Entries are ordered by their
// identifier, a decimal text that can exceed what a JavaScript number holds.

const ACTIVITY_MAX_ROWS = 200;
const ACTIVITY_MAX_REMOVED = 200;
const ACTIVITY_CLIP = 140;
const ACTIVITY_ID = /^(0|[1-9][0-9]{0,19})$/;
const ACTIVITY_ID_MAX = '18446744073709551615';
const ACTIVITY_FILTERS = ['all', 'files', 'commands', 'screen', 'browser', 'blocked'];
const BLOCKED_STATUS = /blocked|shielded|denied|disabled|not granted|read-only|rate.?limit|grant/i;

const ACTION_CATEGORIES = {
  read_file: 'read', list_dir: 'read', stat: 'read', search: 'read', glob: 'read', list_folders: 'read',
  write_file: 'write', mkdir: 'write', delete: 'write',
  exec: 'command',
  open_in_browser: 'browser',
  connect: 'system', disconnect: 'system', token_refresh: 'system', token_rotate: 'system',
};
const CATEGORY_ICONS = { read: 'eye', write: 'pencil', command: 'terminal', screen: 'pointer', browser: 'globe', system: 'link' };
const ACTION_ICONS = {
  rizodiv_screenshot: 'camera', rizodiv_stream_start: 'camera', rizodiv_stream_stop: 'camera',
  rizodiv_type: 'keyboard', rizodiv_key: 'keyboard',
  rizodiv_stop: 'monitor', rizodiv_resume: 'monitor', rizodiv_status: 'monitor', rizodiv_watchdog: 'monitor',
  grant_local: 'shield', grant_mobile: 'shield',
  grant_expired: 'clock', grant_timeout: 'clock',
  token_refresh: 'refresh', token_rotate: 'refresh',
};

let activityFilter = 'all';
let activityEmptyMode = 'none';
// Clear presses so far; a cursor answer counts only for the latest one.
let activityClears = 0;
// Identifiers removed by Clear, oldest first.
const activityRemoved = [];
const activityRemovedSet = new Set();
// The highest cursor accepted from the program; "" before the first.
let activityCursor = '';
const activityRows = new Map();

// Identifiers compare as decimal numbers: a shorter text is smaller, equal
// lengths compare by characters.
function compareActivityIds(a, b) {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function entryId(entry) {
  return entry && typeof entry.id === 'string' && ACTIVITY_ID.test(entry.id) ? entry.id : '';
}

function entryText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function entryReturnCode(entry) {
  return entry && typeof entry.returncode === 'number' ? entry.returncode : null;
}

// The key that finds an entry's row again: its identifier, else all its fields.
function entryKey(entry) {
  const id = entryId(entry);
  if (id) return 'id:' + id;
  return JSON.stringify([
    entryText(entry.time), entryText(entry.action), entryText(entry.path), entryText(entry.detail),
    entryText(entry.status), entryReturnCode(entry), entryText(entry.thumb), entryText(entry.agent),
    entryText(entry.purpose), entryText(entry.chat),
  ]);
}

function actionCategory(action) {
  const name = entryText(action);
  if (Object.prototype.hasOwnProperty.call(ACTION_CATEGORIES, name)) return ACTION_CATEGORIES[name];
  if (name.startsWith('rizodiv_')) return 'screen';
  if (name.includes('browser')) return 'browser';
  return 'system';
}

function actionIcon(action, category) {
  return ACTION_ICONS[action] || CATEGORY_ICONS[category] || 'link';
}

// The browser lane's actions share the agent browser's labels.
function actionLabel(action) {
  const raw = entryText(action);
  const name = raw.startsWith('local_browser_') ? raw.slice('local_'.length) : raw;
  const key = 'activity.action.' + name;
  return hasString(key) ? t(key) : raw;
}

// Error: not "ok", or a command that ran and exited with another code. Blocked:
// the safety rules stopped it, which a command that ran and failed never is.
function entryVerdict(entry) {
  const status = entryText(entry.status);
  const code = entryReturnCode(entry);
  const denied = status === 'denied';
  const blocked = denied || (status !== 'ok' && code === null && BLOCKED_STATUS.test(status));
  const error = status !== 'ok' || (entryText(entry.action) === 'exec' && code !== null && code !== 0);
  return { status, code, denied, blocked, error };
}

function clipText(text) {
  return text.length > ACTIVITY_CLIP ? text.slice(0, ACTIVITY_CLIP - 1) + '…' : text;
}

function rowMatchesFilter(row, filter) {
  const category = row.getAttribute('data-cat');
  switch (filter) {
    case 'files':
      return category === 'read' || category === 'write';
    case 'commands':
      return category === 'command';
    case 'screen':
    case 'browser':
      return category === filter;
    case 'blocked':
      return row.classList.contains('is-blocked');
    default:
      return true;
  }
}

function applyRowFilter(row) {
  row.classList.toggle('is-filtered', !rowMatchesFilter(row, activityFilter));
}

function activityTag(verdict) {
  return t(verdict.denied ? 'activity.denied_tag' : 'activity.blocked_tag');
}

function buildActivityRow(entry) {
  const action = entryText(entry.action);
  const category = actionCategory(action);
  const verdict = entryVerdict(entry);
  const row = el('li', 'activity-row');
  row.setAttribute('data-cat', category);
  row.setAttribute('data-action', action);
  row.setAttribute('data-key', entryKey(entry));
  const id = entryId(entry);
  if (id) row.setAttribute('data-id', id);
  if (verdict.blocked) row.classList.add('is-blocked');
  if (verdict.error) row.classList.add('is-error');
  if (verdict.denied) row.classList.add('is-denied');

  const disc = el('span', 'disc');
  disc.appendChild(iconNode(actionIcon(action, category)));

  const main = el('div', 'main');
  const head = el('div', 'act-head');
  head.appendChild(el('span', 'act-label', actionLabel(action)));
  if (verdict.blocked) {
    const tag = el('span', 'pill blocked-pill act-tag', activityTag(verdict));
    tag.title = verdict.status;
    head.appendChild(tag);
  }
  main.appendChild(head);
  const subject = entryText(entry.detail) || entryText(entry.path);
  if (subject) {
    const detail = el('div', 'detail', clipText(subject));
    detail.title = subject;
    main.appendChild(detail);
  }
  const agent = entryText(entry.agent);
  if (agent) {
    const purpose = entryText(entry.purpose);
    main.appendChild(el('div', 'who', purpose ? agent + ' — ' + purpose : agent));
  }

  const time = el('span', 'time', entryText(entry.time));

  const mark = el('span', 'mark');
  if (verdict.blocked) {
    mark.appendChild(iconNode('shield'));
    mark.title = verdict.status;
  } else if (action === 'exec' && verdict.code !== null) {
    mark.textContent = verdict.code === 0 ? '✓' : '✗ ' + verdict.code;
    mark.title = 'exit ' + verdict.code;
  } else {
    mark.textContent = verdict.error ? '✗' : '✓';
    mark.title = verdict.status;
  }
  row.append(disc, main, time, mark);

  const thumb = entryText(entry.thumb);
  if (thumb) {
    const holder = el('div', 'log-thumb');
    row.appendChild(holder);
    optional(() => window.go.main.App.ThumbDataURL(thumb), '').then((url) => {
      if (typeof url !== 'string' || !url.startsWith('data:image/')) return;
      const img = el('img', 'thumb');
      img.alt = '';
      img.loading = 'lazy';
      img.title = action;
      img.width = 120;
      img.src = url;
      holder.appendChild(img);
    });
  }
  return row;
}

// Before the first row with a larger identifier; rows without one go last. Rows
// with identifiers are always in order, so when the last of them is not larger
// none is, and the row goes last without a walk over the list (a live entry is
// almost always the newest).
function placeActivityRow(list, row) {
  const id = row.getAttribute('data-id');
  if (id) {
    let last = list.lastElementChild;
    while (last && (last === row || !last.hasAttribute('data-id'))) last = last.previousElementSibling;
    if (!last || compareActivityIds(last.getAttribute('data-id'), id) <= 0) {
      list.appendChild(row);
      return;
    }
    for (const other of list.children) {
      if (other === row) continue;
      const otherId = other.getAttribute('data-id');
      if (otherId && compareActivityIds(otherId, id) > 0) {
        list.insertBefore(row, other);
        return;
      }
    }
  }
  list.appendChild(row);
}

function dropActivityRow(row) {
  const id = row.getAttribute('data-id');
  if (id && activityRows.get(id) === row) activityRows.delete(id);
  row.remove();
}

function trimActivityRows(list) {
  while (list.children.length > ACTIVITY_MAX_ROWS) dropActivityRow(list.firstElementChild);
}

// Reading the list's height lays the page out there and then: rows that come in a
// burst (the program hands the page its events together) are scrolled to once,
// when the page is next drawn.
let activityScrollQueued = false;
function scrollActivityToEnd(list) {
  if (activityScrollQueued) return;
  activityScrollQueued = true;
  requestAnimationFrame(() => {
    activityScrollQueued = false;
    list.scrollTop = list.scrollHeight;
  });
}

function noteUnreadActivity() {
  if (currentView === 'home') return;
  unreadActivity++;
  setNavBadge('activity', unreadActivity > 99 ? '99+' : String(unreadActivity));
}

// Adds the row of one entry and answers it; an entry hidden by Clear answers null,
// one already drawn answers its row.
function addLogEntry(entry, replaying) {
  const list = $('activity-list');
  if (!list || !entry || typeof entry !== 'object') return null;
  const id = entryId(entry);
  if (id) {
    if (activityRemovedSet.has(id)) return null;
    if (activityCursor && compareActivityIds(id, activityCursor) <= 0) return null;
    const drawn = activityRows.get(id);
    if (drawn) return drawn;
  }
  const row = buildActivityRow(entry);
  if (id) activityRows.set(id, row);
  placeActivityRow(list, row);
  if (!replaying) trimActivityRows(list);
  applyRowFilter(row);
  scrollActivityToEnd(list);
  renderLogSummary();
  renderActivityEmpty();
  if (!replaying) noteUnreadActivity();
  return row;
}

// The frame's name for the "log" event.
function addActivityRow(entry) {
  return addLogEntry(entry, false);
}

// Merges the program's ring with the rows that arrived live while it was asked
// for: a drawn row with the same key is kept (once per entry, so identical rows
// without identifiers all stay) and put in the history's place.
function replayLogEntries(entries) {
  const list = $('activity-list');
  if (!list || !Array.isArray(entries)) return;
  const live = Array.from(list.children);
  const byKey = new Map();
  for (const row of live) {
    const key = row.getAttribute('data-key');
    if (!byKey.has(key)) byKey.set(key, []);
    byKey.get(key).push(row);
  }
  const taken = new Set();
  const previousLive = list.getAttribute('aria-live');
  list.setAttribute('aria-live', 'off');
  try {
    for (const entry of entries) {
      if (!entry || typeof entry !== 'object') continue;
      const bucket = byKey.get(entryKey(entry));
      if (bucket && bucket.length) {
        const row = bucket.shift();
        taken.add(row);
        placeActivityRow(list, row);
      } else {
        addLogEntry(entry, true);
      }
    }
    for (const row of live) {
      if (!taken.has(row) && row.isConnected) placeActivityRow(list, row);
    }
    trimActivityRows(list);
    scrollActivityToEnd(list);
  } finally {
    if (previousLive === null) list.removeAttribute('aria-live');
    else list.setAttribute('aria-live', previousLive);
  }
  unreadActivity = 0;
  setNavBadge('activity', '');
  renderLogSummary();
  renderActivityEmpty();
}

// The frame's name: the start-up replay, skipped once the person has cleared the
// list (what the ring holds was asked for before that).
function replayActivity(entries) {
  if (activityClears > 0) return;
  replayLogEntries(entries);
}

function rememberRemoved(id) {
  if (activityRemovedSet.has(id)) return;
  activityRemoved.push(id);
  activityRemovedSet.add(id);
  while (activityRemoved.length > ACTIVITY_MAX_REMOVED) activityRemovedSet.delete(activityRemoved.shift());
}

// Empties the list on screen only: the program's counts and its log stay. The
// program's cursor then hides every entry up to it, also those still on their way.
async function clearLog() {
  const clear = ++activityClears;
  const list = $('activity-list');
  if (list) {
    for (const row of Array.from(list.children)) {
      const id = row.getAttribute('data-id');
      if (id) rememberRemoved(id);
      dropActivityRow(row);
    }
  }
  activityEmptyMode = 'cleared';
  renderActivityEmpty();
  let cursor;
  try {
    cursor = await window.go.main.App.GetActivityCursor();
  } catch (e) {
    return;
  }
  if (clear !== activityClears) return;
  if (typeof cursor !== 'string' || !ACTIVITY_ID.test(cursor)) return;
  if (compareActivityIds(cursor, ACTIVITY_ID_MAX) > 0) return;
  if (activityCursor && compareActivityIds(cursor, activityCursor) < 0) return;
  activityCursor = cursor;
  if (list) {
    for (const row of Array.from(list.children)) {
      const id = row.getAttribute('data-id');
      if (id && compareActivityIds(id, cursor) <= 0) dropActivityRow(row);
    }
  }
  renderActivityEmpty();
}

function setActivityFilter(name) {
  activityFilter = ACTIVITY_FILTERS.includes(name) ? name : 'all';
  for (const chip of document.querySelectorAll('.filter-chips .chip[data-filter]')) {
    const on = chip.getAttribute('data-filter') === activityFilter;
    chip.classList.toggle('is-active', on);
    chip.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  const list = $('activity-list');
  if (list) for (const row of list.children) applyRowFilter(row);
  renderActivityEmpty();
}

// Newest first: a row that just came is the one most likely shown.
function anyRowShown(list) {
  for (let row = list.lastElementChild; row; row = row.previousElementSibling) {
    if (!row.classList.contains('is-filtered')) return true;
  }
  return false;
}

function renderActivityEmpty() {
  const box = $('activity-empty');
  const list = $('activity-list');
  if (!box || !list) return;
  let title = '';
  let body = '';
  if (!list.firstElementChild) {
    title = activityEmptyMode === 'cleared' ? 'activity.cleared' : 'activity.empty_title';
    body = 'activity.empty_body';
  } else if (!anyRowShown(list)) {
    title = 'activity.no_match';
    body = 'activity.no_match_body';
  }
  setHidden(box, !title);
  if (!title) return;
  const strong = box.querySelector('strong');
  const span = box.querySelector('span');
  if (strong) {
    setAttr(strong, 'data-i18n', title);
    setText(strong, t(title));
  }
  if (span) {
    setAttr(span, 'data-i18n', body);
    setText(span, t(body));
  }
}

// The frame's name.
function renderActivityEmptyState() {
  renderActivityEmpty();
}

function renderLogSummary() {
  const node = $('activity-summary');
  if (!node) return;
  const stats = homeStats;
  const text = t('activity.summary', {
    count: Number(stats.commandCount) || 0,
    errors: Number(stats.errorCount) || 0,
    blocked: Number(stats.blockedCount) || 0,
  });
  // Written on every entry and every count.
  setText(node, text);
}

// A language switch rewrites each row's two texts; rebuilding the rows would ask
// for every thumbnail again.
function refreshActivityStrings() {
  const list = $('activity-list');
  if (list) {
    for (const row of list.children) {
      const label = row.querySelector('.act-label');
      if (label) label.textContent = actionLabel(row.getAttribute('data-action'));
      const tag = row.querySelector('.act-tag');
      if (tag) tag.textContent = t(row.classList.contains('is-denied') ? 'activity.denied_tag' : 'activity.blocked_tag');
    }
  }
  renderLogSummary();
  renderActivityEmpty();
}

// The frame's name.
function relabelActivityRows() {
  refreshActivityStrings();
}

function registerActivityHandlers() {
  for (const chip of document.querySelectorAll('.filter-chips .chip[data-filter]')) {
    chip.setAttribute('aria-pressed', chip.getAttribute('data-filter') === activityFilter ? 'true' : 'false');
    chip.addEventListener('click', () => setActivityFilter(chip.getAttribute('data-filter')));
  }
  const clear = $('activity-clear');
  if (clear) clear.addEventListener('click', () => clearLog());
  const openLog = $('open-log-btn');
  if (openLog) {
    openLog.addEventListener('click', () => openLogFile());
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', registerActivityHandlers);
else registerActivityHandlers();
