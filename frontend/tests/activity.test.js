// The activity timeline: categories and the blocked rule, the start-up replay merged
// with live rows, Clear with the program's cursor, filters, the unread badge and
// thumbnails; first against scripted answers, then with the real program writing the
// entries for commands the fake cloud service sends.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { openProgram } = require('./program_host');
const { pageReady } = require('../../testing/webhost/host');

function entry(id, action, over = {}) {
  const e = Object.assign({ time: '10:00:0' + (Number(id) % 10), action, path: '/srv/' + action, status: 'ok', detail: '' }, over);
  if (id !== null) e.id = String(id);
  return e;
}

const rowsOf = (page) => page.evaluate(() => [...document.querySelectorAll('#activity-list > li')].map((r) => r.getAttribute('data-id') || r.getAttribute('data-key')));
const shownRows = (page) => page.evaluate(() => [...document.querySelectorAll('#activity-list > li')].filter((r) => !r.classList.contains('is-filtered')).map((r) => r.getAttribute('data-id')));

describe('activity rows against scripted answers', () => {
  let s;
  before(async () => {
    s = await openPage({
      GetConfig: { value: configFor() },
      GetStats: { value: { commandCount: 12, errorCount: 3, blockedCount: 2, lastActivity: '10:00:00', connectedSecs: 0 } },
      GetLogs: { value: [] },
    });
    await s.page.evaluate(() => showView('home'));
  });
  after(async () => s && s.stop());

  const reset = () => s.page.evaluate(() => {
    for (const row of [...document.getElementById('activity-list').children]) dropActivityRow(row);
    activityCursor = '';
    activityRemoved.length = 0;
    activityRemovedSet.clear();
    activityEmptyMode = 'none';
    setActivityFilter('all');
  });

  test('each action gets its category, icon and label', async () => {
    const rows = [
      ['read_file', 'read', 'eye', 'Read a file'],
      ['list_folders', 'read', 'eye', 'Listed shared folders'],
      ['delete', 'write', 'pencil', 'Deleted'],
      ['exec', 'command', 'terminal', 'Ran a command'],
      ['open_in_browser', 'browser', 'globe', 'Opened in the browser'],
      ['token_rotate', 'system', 'refresh', 'Rotated the device token'],
      ['rizodiv_click', 'screen', 'pointer', 'Clicked'],
      ['rizodiv_screenshot', 'screen', 'camera', 'Took a screenshot'],
      ['rizodiv_key', 'screen', 'keyboard', 'Pressed keys'],
      ['rizodiv_watchdog', 'screen', 'monitor', 'Screen control timed out'],
      ['local_browser_navigate', 'browser', 'globe', 'Opened a page'],
      ['browser_tab_close', 'browser', 'globe', 'browser_tab_close'],
      // An answer may be a refusal: the label says answered, never given.
      ['grant_local', 'system', 'shield', 'Permission request answered here'],
      ['grant_mobile', 'system', 'shield', 'Permission request answered on the phone'],
      ['grant_timeout', 'system', 'clock', 'Permission request timed out'],
      ['something_new', 'system', 'link', 'something_new'],
    ];
    const got = await s.page.evaluate((actions) => actions.map((a, i) => {
      const row = addLogEntry({ id: String(i + 1), time: 't', action: a, path: '', status: 'ok', detail: '' }, false);
      return [a, row.getAttribute('data-cat'), row.querySelector('.disc use').getAttribute('href').slice(3), row.querySelector('.act-label').textContent];
    }), rows.map((r) => r[0]));
    assert.deepStrictEqual(got, rows);
    await reset();
  });

  test('errors, blocks and denials each get their own mark', async () => {
    // [status, action, returncode, blocked, error, mark, tag]
    const rows = [
      ['ok', 'read_file', undefined, false, false, '✓', null],
      ['not found', 'read_file', undefined, false, true, '✗', null],
      ['ok', 'exec', 0, false, false, '✓', null],
      ['exit 2', 'exec', 2, false, true, '✗ 2', null],
      ['ok', 'exec', 2, false, true, '✗ 2', null],
      ['denied', 'write_file', undefined, true, true, '', 'denied'],
      ['Read-only mode is on', 'write_file', undefined, true, true, '', 'blocked'],
      ['Rate limit reached', 'rizodiv_screenshot', undefined, true, true, '', 'blocked'],
      ['ratelimit', 'exec', undefined, true, true, '', 'blocked'],
      ['shell_access not granted', 'exec', undefined, true, true, '', 'blocked'],
      ['blocked by the denylist', 'exec', 1, false, true, '✗ 1', null],
    ];
    const got = await s.page.evaluate((cases) => cases.map(([status, action, rc], i) => {
      const e = { id: String(100 + i), time: 't', action, path: '/p', status, detail: '' };
      if (rc !== undefined) e.returncode = rc;
      const row = addLogEntry(e, false);
      const tag = row.querySelector('.act-tag');
      return [status, action, rc, row.classList.contains('is-blocked'), row.classList.contains('is-error'),
        row.querySelector('.mark').textContent, tag ? tag.textContent : null];
    }), rows);
    assert.deepStrictEqual(got, rows);
    const exitTip = await s.page.evaluate(() => document.querySelector('#activity-list li[data-id="103"] .mark').title);
    assert.strictEqual(exitTip, 'exit 2');
    await reset();
  });

  test('the row shows the detail else the path, and who asked and why', async () => {
    const row = await s.page.evaluate(() => {
      const long = '/srv/' + 'x'.repeat(300);
      const a = addLogEntry({ id: '1', time: '10:00:01', action: 'read_file', path: long, status: 'ok', detail: '', agent: 'Ada', purpose: 'Summing up' }, false);
      const b = addLogEntry({ id: '2', time: '10:00:02', action: 'exec', path: '', status: 'ok', detail: 'ls -la', agent: 'Bob', returncode: 0 }, false);
      const d = (r) => [r.querySelector('.detail').textContent.length, r.querySelector('.detail').title.length, r.querySelector('.who').textContent, r.querySelector('.time').textContent];
      return [d(a), d(b)];
    });
    assert.deepStrictEqual(row, [[140, 305, 'Ada — Summing up', '10:00:01'], [6, 6, 'Bob', '10:00:02']]);
    await reset();
  });

  test('rows stand in identifier order, as decimal numbers, and a repeated identifier keeps one row', async () => {
    const order = await s.page.evaluate(() => {
      for (const id of ['9', '10', '100', '11', '2']) addLogEntry({ id, time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      const again = addLogEntry({ id: '10', time: 'other', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      addLogEntry({ time: 't', action: 'stat', path: 'no id', status: 'ok', detail: '' }, false);
      for (const id of ['12', '101', '99']) addLogEntry({ id, time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      return again.querySelector('.time').textContent;
    });
    assert.strictEqual(order, 't');
    const ids = await rowsOf(s.page);
    assert.deepStrictEqual(ids.slice(0, 7), ['2', '9', '10', '11', '12', '99', '100']);
    assert.ok(ids[7].startsWith('['), 'a row without identifier goes after those before it');
    // Larger than every row so far: last, after the row without identifier.
    assert.deepStrictEqual(ids.slice(8), ['101']);
    await reset();
  });

  test('the start-up replay merges with live rows: no row twice, identical rows without identifiers all stay', async () => {
    const ids = await s.page.evaluate(() => {
      // Arrived live while GetLogs was pending: one the ring also holds, one newer,
      // and one of two identical entries without identifier.
      const same = { time: '09:00:00', action: 'connect', path: '', status: 'ok', detail: 'cloud' };
      addLogEntry({ id: '5', time: 't5', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      addLogEntry({ id: '7', time: 't7', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      addLogEntry(Object.assign({}, same), false);
      replayActivity([
        Object.assign({}, same),
        Object.assign({}, same),
        { id: '4', time: 't4', action: 'stat', path: '', status: 'ok', detail: '' },
        { id: '5', time: 't5', action: 'stat', path: '', status: 'ok', detail: '' },
        { id: '6', time: 't6', action: 'stat', path: '', status: 'ok', detail: '' },
      ]);
      return [...document.getElementById('activity-list').children].map((r) => r.getAttribute('data-id') || 'same');
    });
    // The live row that the ring did not hold yet comes after the history.
    assert.deepStrictEqual(ids, ['4', '5', '6', 'same', 'same', '7']);
    assert.strictEqual(await s.page.evaluate(() => unreadActivity), 0);
    await reset();
  });

  test('Clear hides every entry up to the program\'s cursor, also those still arriving', async () => {
    await s.page.evaluate(() => {
      window.go.main.App.GetActivityCursor = () => Promise.resolve('20');
      for (const id of ['18', '19']) addLogEntry({ id, time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
    });
    await s.page.click('#activity-clear');
    await s.page.waitForFunction(() => activityCursor === '20');
    const empty = await s.page.evaluate(() => [document.querySelector('#activity-empty strong').textContent, document.getElementById('activity-empty').hidden]);
    assert.deepStrictEqual(empty, ['Activity cleared', false]);
    await s.page.evaluate(() => {
      for (const id of ['19', '20', '21']) addLogEntry({ id, time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
    });
    assert.deepStrictEqual(await rowsOf(s.page), ['21']);
    // The summary keeps the program's totals.
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('activity-summary').textContent), 'Actions today: 12 · blocked: 2');
    await reset();
  });

  test('a cursor answer is taken only from the latest Clear, only when valid, and never moves back', async () => {
    const result = await s.page.evaluate(async () => {
      const answers = [];
      window.go.main.App.GetActivityCursor = () => new Promise((resolve) => answers.push(resolve));
      const first = clearLog();
      const second = clearLog();
      answers[1]('30');
      await second;
      answers[0]('40');
      await first;
      const out = [activityCursor];
      for (const bad of ['007', '18446744073709551616', '-1', 'abc', 25, '', '29']) {
        window.go.main.App.GetActivityCursor = () => Promise.resolve(bad);
        await clearLog();
        out.push(activityCursor);
      }
      window.go.main.App.GetActivityCursor = () => Promise.resolve('18446744073709551615');
      await clearLog();
      out.push(activityCursor);
      return out;
    });
    assert.deepStrictEqual(result, ['30', '30', '30', '30', '30', '30', '30', '30', '18446744073709551615']);
    await reset();
  });

  test('without a cursor Clear empties the screen only, and cleared identifiers stay away', async () => {
    await s.page.evaluate(async () => {
      window.go.main.App.GetActivityCursor = () => Promise.reject('no such method');
      for (const id of ['50', '51']) addLogEntry({ id, time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      await clearLog();
      for (const id of ['50', '49', '52']) addLogEntry({ id, time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
    });
    assert.deepStrictEqual(await rowsOf(s.page), ['49', '52']);
    // A replay after a Clear would bring back what the person cleared.
    await s.page.evaluate(() => replayActivity([{ id: '50', time: 't', action: 'stat', path: '', status: 'ok', detail: '' }]));
    assert.deepStrictEqual(await rowsOf(s.page), ['49', '52']);
    await reset();
  });

  test('filters show their rows; a command that ran and failed is not blocked', async () => {
    await s.page.evaluate(() => {
      const add = (id, action, status, rc) => {
        const e = { id, time: 't', action, path: '', status, detail: '' };
        if (rc !== undefined) e.returncode = rc;
        addLogEntry(e, false);
      };
      add('1', 'read_file', 'ok');
      add('2', 'write_file', 'denied');
      add('3', 'exec', 'exit 1', 1);
      add('4', 'rizodiv_click', 'ok');
      add('5', 'browser_navigate', 'ok');
      add('6', 'token_refresh', 'ok');
    });
    const want = { all: ['1', '2', '3', '4', '5', '6'], files: ['1', '2'], commands: ['3'], screen: ['4'], browser: ['5'], blocked: ['2'] };
    for (const [filter, ids] of Object.entries(want)) {
      await s.page.click(`.filter-chips .chip[data-filter="${filter}"]`);
      assert.deepStrictEqual(await shownRows(s.page), ids, filter);
      const pressed = await s.page.evaluate(() => [...document.querySelectorAll('.filter-chips .chip[aria-pressed="true"]')].map((c) => c.getAttribute('data-filter')));
      assert.deepStrictEqual(pressed, [filter]);
    }
    // A live row that does not match arrives hidden; nothing visible says so.
    await s.page.click('.filter-chips .chip[data-filter="screen"]');
    await s.page.evaluate(() => {
      for (const row of [...document.querySelectorAll('#activity-list li[data-cat="screen"]')]) dropActivityRow(row);
      addLogEntry({ id: '7', time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
    });
    const empty = await s.page.evaluate(() => [document.getElementById('activity-empty').hidden, document.querySelector('#activity-empty strong').textContent, document.querySelector('#activity-empty span').textContent]);
    assert.deepStrictEqual(empty, [false, 'Nothing matches this filter', 'Choose another filter to see more.']);
    await reset();
  });

  test('the list keeps the newest 200 rows', async () => {
    const result = await s.page.evaluate(() => {
      for (let i = 1; i <= 205; i++) addLogEntry({ id: String(i), time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
      const rows = document.getElementById('activity-list').children;
      return [rows.length, rows[0].getAttribute('data-id'), rows[rows.length - 1].getAttribute('data-id'), activityRows.size];
    });
    assert.deepStrictEqual(result, [200, '6', '205', 200]);
    await reset();
  });

  test('events delivered in one burst leave the view they leave one at a time', async () => {
    // What a command brings ("log", then "stats"), in an order the program can
    // send: identifiers out of order, repeated, missing, blocked and failed
    // entries, and more than the list keeps.
    const events = [];
    const ids = [];
    for (let i = 1; i <= 230; i++) ids.push(String(i));
    for (let i = 0; i < 40; i += 4) [ids[i], ids[i + 3]] = [ids[i + 3], ids[i]];
    ids.splice(50, 0, null, '7', '240', null);
    ids.push('235', '231');
    ids.forEach((id, i) => {
      const over = i % 7 === 3 ? { status: 'denied' } : i % 5 === 1 ? { action: 'exec', returncode: 2 } : {};
      events.push({ name: 'log', data: [entry(id, i % 3 ? 'read_file' : 'list_dir', Object.assign({ time: 't' + i }, over))] });
      events.push({ name: 'stats', data: [{ commandCount: i + 1, errorCount: i >> 2, blockedCount: i >> 3, lastActivity: 't' + i }] });
    });
    const view = () => s.page.evaluate(() => {
      const list = document.getElementById('activity-list');
      return {
        rows: [...list.children].map((r) => [r.getAttribute('data-key'), r.className, r.querySelector('.disc use').getAttribute('href'), r.textContent]),
        kept: activityRows.size,
        empty: document.getElementById('activity-empty').hidden,
        texts: ['activity-summary', 'stat-actions', 'stat-blocked', 'stat-last'].map((id) => document.getElementById(id).textContent),
      };
    });
    const deliver = (batch) => s.page.evaluate((texts) => {
      for (const text of texts) window.__nimbrook.deliverEvent(text);
    }, batch.map((e) => JSON.stringify(e)));

    await s.page.evaluate(() => setActivityFilter('files'));
    for (const e of events) await deliver([e]);
    const one = await view();
    await reset();
    await s.page.evaluate(() => setActivityFilter('files'));
    await deliver(events);
    const burst = await view();
    await reset();

    assert.strictEqual(one.rows.length, 200);
    assert.strictEqual(one.kept, 198, 'two rows without identifiers');
    const last = ids.length - 1;
    assert.deepStrictEqual(one.texts.slice(1), [String(last + 1), String(last >> 3), 't' + last]);
    assert.deepStrictEqual(burst, one);
  });

  test('a burst of rows leaves the list scrolled to its newest row', async () => {
    // In sight, with rows of three heights: rows out of sight are laid out only
    // when they come near it, which changes the list's height after the scroll.
    await s.page.evaluate(() => {
      const list = document.getElementById('activity-list');
      list.scrollIntoView();
      list.scrollTop = 0;
      for (let i = 1; i <= 120; i++) {
        const who = i % 3 === 0 ? { agent: 'agent', purpose: 'why' } : {};
        addLogEntry(Object.assign({ id: String(i), time: 't', action: 'stat', path: '', status: 'ok', detail: i % 2 ? 'the detail' : '' }, who), false);
      }
    });
    const atEnd = () => s.page.evaluate(() => new Promise((resolve) => {
      const list = document.getElementById('activity-list');
      // Two frames: what the scroll brought into sight is drawn by then.
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(list.scrollHeight > list.clientHeight &&
        list.scrollHeight - list.clientHeight - list.scrollTop <= 1)));
    }));
    const until = Date.now() + 5000;
    while (!(await atEnd()) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 200));
    assert.ok(await atEnd(), 'the list stays at its end');
    // The newest row is the one at the bottom of the list's box.
    const newest = await s.page.evaluate(() => {
      const list = document.getElementById('activity-list').getBoundingClientRect();
      const row = document.elementFromPoint(list.left + 40, list.bottom - 3);
      return row && row.closest('li') ? row.closest('li').getAttribute('data-id') : null;
    });
    assert.strictEqual(newest, '120');
    await reset();
  });

  test('a burst of 10,000 rows reaches the page as its last 200 with the counts, and a prompt inside it still arrives', async () => {
    await reset();
    await s.page.evaluate(() => {
      window.__burst = { rows: 0, prompts: [] };
      window.runtime.EventsOn('log', () => window.__burst.rows++);
      window.runtime.EventsOn('grant:permission_request', (p) => window.__burst.prompts.push(p && p.id));
    });
    const events = [];
    for (let i = 1; i <= 10000; i++) {
      events.push(['log', { id: String(i), time: 't', action: 'stat', path: '', status: 'ok', detail: '' }]);
      events.push(['stats', { commandCount: 100 + i, errorCount: 0, blockedCount: 7, lastActivity: '10:00:00', connectedSecs: 0 }]);
      if (i === 5000) events.push(['grant:permission_request', { id: 'g-burst' }]);
    }
    await s.page.evaluate((events) => window.go.main.App.TestEmitMany(events), events);
    await s.page.waitForFunction(() => {
      const last = document.querySelector('#activity-list > li:last-child');
      return last && last.getAttribute('data-id') === '10000' && document.getElementById('stat-actions').textContent === '10100';
    }, null, { timeout: 20000 });
    // Whatever else would still come has a pace's time to arrive.
    await new Promise((r) => setTimeout(r, 1000));
    const want = [];
    for (let i = 9801; i <= 10000; i++) want.push(String(i));
    assert.deepStrictEqual(await rowsOf(s.page), want);
    const seen = await s.page.evaluate(() => ({
      rows: window.__burst.rows,
      prompts: window.__burst.prompts,
      actions: document.getElementById('stat-actions').textContent,
      blocked: document.getElementById('stat-blocked').textContent,
    }));
    assert.deepStrictEqual(seen.prompts, ['g-burst']);
    assert.deepStrictEqual([seen.actions, seen.blocked], ['10100', '7']);
    // The program handed the page what it keeps, not the whole burst (all 10,000
    // without the dropping): the first row at once, the last 200 before the prompt
    // and the last 200 after it, and another 200 for each pace the burst took to
    // queue on a busy machine.
    assert.ok(seen.rows <= 5 * 200, `the page was handed ${seen.rows} rows`);
    await s.page.evaluate(() => {
      if (typeof hideGrantPrompt === 'function') hideGrantPrompt();
    });
    await reset();
  });

  test('rows that arrive while another view is shown count on the tunnel badge until home opens', async () => {
    await s.page.evaluate(() => showView('settings'));
    const badge = () => s.page.evaluate(() => document.getElementById('nav-badge-home').textContent);
    for (let i = 1; i <= 3; i++) await s.page.evaluate((id) => window.go.main.App.TestEmit('log', { id: String(id), time: 't', action: 'stat', path: '', status: 'ok', detail: '' }), i);
    await s.page.waitForFunction(() => unreadActivity === 3);
    assert.strictEqual(await badge(), '3');
    await s.page.evaluate(() => {
      for (let i = 4; i <= 101; i++) addLogEntry({ id: String(i), time: 't', action: 'stat', path: '', status: 'ok', detail: '' }, false);
    });
    assert.strictEqual(await badge(), '99+');
    await s.page.evaluate(() => showView('home'));
    assert.deepStrictEqual(await s.page.evaluate(() => [unreadActivity, document.getElementById('nav-badge-home').textContent]), [0, '']);
    await reset();
  });

  test('a thumbnail comes from the program; a language switch relabels rows without asking again', async () => {
    await s.page.evaluate(() => {
      window.__thumbs = [];
      window.go.main.App.ThumbDataURL = (p) => {
        window.__thumbs.push(p);
        return Promise.resolve(p.endsWith('good.jpg') ? 'data:image/jpeg;base64,/9j/4AAQ' : '');
      };
      addLogEntry({ id: '1', time: 't', action: 'rizodiv_click', path: '', status: 'ok', detail: '', thumb: '/shots/good.jpg' }, false);
      addLogEntry({ id: '2', time: 't', action: 'rizodiv_click', path: '', status: 'ok', detail: '', thumb: '/shots/swept.jpg' }, false);
      addLogEntry({ id: '3', time: 't', action: 'write_file', path: '', status: 'denied', detail: '' }, false);
    });
    await s.page.waitForFunction(() => document.querySelector('#activity-list li[data-id="1"] .log-thumb img.thumb'));
    assert.deepStrictEqual(await s.page.evaluate(() => {
      const img = document.querySelector('#activity-list li[data-id="1"] img.thumb');
      return [img.alt, img.loading, img.title, img.getAttribute('src')];
    }), ['', 'lazy', 'rizodiv_click', 'data:image/jpeg;base64,/9j/4AAQ']);
    // A picture the program no longer serves leaves its holder empty.
    assert.strictEqual(await s.page.evaluate(() => document.querySelectorAll('#activity-list li[data-id="2"] .log-thumb').length), 1);
    assert.strictEqual(await s.page.evaluate(() => document.querySelectorAll('#activity-list li[data-id="2"] img').length), 0);
    // A row with a thumbnail is always drawn, so the zoomed picture is not cut at the
    // row's edge; the others are drawn only near sight.
    assert.deepStrictEqual(await s.page.evaluate(() => ['1', '2', '3'].map((id) =>
      getComputedStyle(document.querySelector(`#activity-list li[data-id="${id}"]`)).contentVisibility)), ['visible', 'visible', 'auto']);
    const labels = await s.page.evaluate(async () => {
      await loadLanguage('ro');
      const out = [...document.querySelectorAll('#activity-list .act-label, #activity-list .act-tag')].map((n) => n.textContent);
      await loadLanguage('en');
      return out;
    });
    assert.deepStrictEqual(labels, ['A dat clic', 'A dat clic', 'A scris un fișier', 'refuzat']);
    assert.deepStrictEqual(await s.page.evaluate(() => window.__thumbs), ['/shots/good.jpg', '/shots/swept.jpg']);
    await reset();
  });
});

describe('activity with the program behind the page', () => {
  let s;
  let shared;
  before(async () => {
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'activity-folder-'));
    shared = home;
    fs.writeFileSync(path.join(shared, 'notes.txt'), 'hello');
    s = await openProgram({ signedIn: true, config: { folders: [shared] } });
    await s.page.evaluate(() => showView('home'));
    // The program's own status, then the page's: commands need the lane up.
    const until = Date.now() + 15000;
    while (!(await s.page.evaluate(async () => (await window.go.main.App.GetStatus()) === 'connected' && homeStatus === 'connected'))) {
      if (Date.now() > until) throw new Error('the lane did not connect');
      await new Promise((r) => setTimeout(r, 50));
    }
  });
  after(async () => {
    if (s) await s.stop();
    fs.rmSync(shared, { recursive: true, force: true });
  });

  async function command(id, action, args) {
    assert.ok(await s.cloud.send(Object.assign({ type: 'fs.command', id, action }, args)));
    return s.cloud.waitForMessage((m) => m.type === 'fs.result' && m.id === id, 15000);
  }
  const commandRows = () => s.page.evaluate(() => [...document.querySelectorAll('#activity-list > li')]
    .filter((r) => ['read_file', 'list_dir', 'write_file'].includes(r.getAttribute('data-action')))
    .map((r) => [r.getAttribute('data-action'), r.getAttribute('data-cat'), r.classList.contains('is-error'), r.classList.contains('is-blocked')]));

  test('commands from the service appear live with their category and verdict', async () => {
    await command('c1', 'read_file', { path: path.join(shared, 'notes.txt') });
    await command('c2', 'list_dir', { path: shared });
    await command('c3', 'read_file', { path: path.join(shared, 'missing.txt') });
    // Outside the shared folders the safety rules stop it: blocked, not just failed.
    await command('c4', 'read_file', { path: '/etc/hostname' });
    await s.page.waitForFunction(() => document.querySelectorAll('#activity-list li[data-action="read_file"]').length === 3);
    await s.page.waitForFunction(() => document.querySelector('#activity-list li[data-action="list_dir"]'));
    assert.deepStrictEqual(await commandRows(), [
      ['read_file', 'read', false, false],
      ['list_dir', 'read', false, false],
      ['read_file', 'read', true, false],
      ['read_file', 'read', true, true],
    ]);
    const summary = await s.page.evaluate(() => document.getElementById('activity-summary').textContent);
    assert.match(summary, /^Actions today: \d+ · blocked: \d+$/);
  });

  test('after a reload the replay restores the rows once; Clear hides them until the next entry', async () => {
    const before = await s.page.evaluate(() => document.getElementById('activity-list').children.length);
    await s.page.reload();
    await pageReady(s.page);
    await s.page.evaluate(() => showView('home'));
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('activity-list').children.length), before);
    await s.page.click('#activity-clear');
    await s.page.waitForFunction(() => activityCursor !== '');
    // Only what the program logged after the Clear may show.
    assert.deepStrictEqual(await s.page.evaluate(() => [...document.getElementById('activity-list').children]
      .filter((r) => compareActivityIds(r.getAttribute('data-id') || '0', activityCursor) <= 0).length), 0);
    assert.deepStrictEqual(await commandRows(), []);
    await command('c5', 'list_dir', { path: shared });
    await s.page.waitForFunction(() => document.querySelector('#activity-list li[data-action="list_dir"]'));
    assert.deepStrictEqual(await commandRows(), [['list_dir', 'read', false, false]]);
  });
});
