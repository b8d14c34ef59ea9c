// The "Temporary permissions" card: live overrides with draining bars, revoke and
// revoke-all behind a confirmation, the manual grant form, and replies that arrive
// after something newer is dropped; and the same card with the real program behind it.
'use strict';

const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');
const { openProgram } = require('./program_host');
const { installHold } = require('./page_fakes');
const { until } = require('../../testing/webhost/host');

const CATALOG = [
  { kind: 'shell_access', label: 'Run shell commands', description: 'Let the agent run commands in a shell.', risk: 'high' },
  { kind: 'sudo', label: 'sudo / privileged commands', description: 'Allow sudo, su, doas.', risk: 'high' },
  { kind: 'future_kind', label: 'A kind from a newer program', description: 'Something new.', risk: 'medium' },
  { kind: 'env_files', label: 'Access .env files', description: '.env, .env.local, .env.production etc.', risk: 'medium' },
  { kind: 'browser_control', label: 'Control browser', description: 'Open pages and click.', risk: 'high' },
  { kind: 'rizodiv_control', label: 'Control ecran', description: 'See and use the screen.', risk: 'high' },
  { kind: 'all', label: '🚨 Disable ALL security gates', description: 'Master key.', risk: 'high' },
];

// In the page: a stand-in for the program's override methods, holding a list the
// way the program's override state does. `hold(name)` (added by installHold) makes
// the next call wait until the test settles it (with a value, or undefined for the
// stand-in's own).
function installFakeOverrides() {
  const fake = { list: [], calls: [], held: [], queues: {}, confirm: [], refusal: '' };
  window.__fake = fake;
  const unix = () => Math.floor(Date.now() / 1000);
  fake.row = (kind, seconds) =>
    seconds === -1
      ? { kind, label: kind, expires_at: unix() + 3153600000, remaining_sec: 3153600000, total_sec: -1, unlimited: true }
      : { kind, label: kind, expires_at: unix() + seconds, remaining_sec: seconds, total_sec: seconds, unlimited: false };
  const next = (name, own) => {
    const queue = fake.queues[name];
    if (queue && queue.length) return queue.shift().promise.then((v) => (v === undefined ? own() : v));
    return Promise.resolve().then(own);
  };
  const App = window.go.main.App;
  App.ListOverrides = () => {
    fake.calls.push(['ListOverrides']);
    return next('ListOverrides', () => JSON.parse(JSON.stringify(fake.list)));
  };
  App.GrantOverride = (kind, seconds) => {
    fake.calls.push(['GrantOverride', kind, seconds]);
    return next('GrantOverride', () => {
      if (fake.refusal) return fake.refusal;
      fake.list = fake.list.filter((g) => g.kind !== kind).concat([fake.row(kind, seconds)]);
      return '';
    });
  };
  App.RevokeOverride = (kind) => {
    fake.calls.push(['RevokeOverride', kind]);
    return next('RevokeOverride', () => {
      fake.list = fake.list.filter((g) => g.kind !== kind);
      return null;
    });
  };
  App.RevokeAllOverrides = () => {
    fake.calls.push(['RevokeAllOverrides']);
    return next('RevokeAllOverrides', () => {
      fake.list = [];
      return null;
    });
  };
  App.Confirm = (text) => {
    fake.calls.push(['Confirm', text]);
    return next('Confirm', () => (fake.confirm.length ? fake.confirm.shift() : false));
  };
}

function cardState() {
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    rows: [...document.querySelectorAll('#grants-list .grant-row')].map((row) => ({
      kind: row.getAttribute('data-kind'),
      name: row.querySelector('.grant-name').textContent,
      title: row.querySelector('.grant-name').title,
      icon: row.querySelector('.disc use').getAttribute('href'),
      fill: Math.round(parseFloat(row.querySelector('.grant-fill').style.width)),
      left: row.querySelector('.grant-left').textContent,
      unlimited: row.classList.contains('is-unlimited'),
      revoke: row.querySelector('.grant-revoke').textContent,
    })),
    empty: shown('grants-empty') ? document.getElementById('grants-empty').textContent : null,
    foot: shown('grants-foot'),
    count: shown('grants-count') ? document.getElementById('grants-count').textContent : null,
    badge: document.getElementById('nav-badge-home').textContent,
    allowDisabled: document.getElementById('grant-allow-btn').disabled,
    revokeAllDisabled: document.getElementById('grants-revoke-all').disabled,
  };
}

function formState() {
  const select = document.getElementById('grant-kind');
  return {
    groups: [...select.children].map((node) =>
      node.tagName === 'OPTGROUP' ? [node.label, [...node.children].map((o) => o.value)] : node.value,
    ),
    texts: [...select.options].map((o) => o.textContent),
    selected: select.value,
    risk: document.getElementById('grant-risk').textContent,
    desc: document.getElementById('grant-desc').textContent,
    duration: [...document.querySelectorAll('#grant-durations button[aria-pressed="true"]')].map((b) => [b.getAttribute('data-seconds'), b.textContent]),
    allowClass: document.getElementById('grant-allow-btn').className,
  };
}

// Makes the two readers above callable from code that runs in the page.
function installReaders(page) {
  return page.evaluate(`window.cardState = ${cardState}; window.formState = ${formState};`);
}

describe('the temporary permissions card', () => {
  let s;
  before(async () => {
    s = await openPage({
      GetConfig: { value: configFor() },
      SecurityCatalog: { value: CATALOG },
      ListOverrides: { value: [] },
    });
    await s.page.evaluate(installFakeOverrides);
    await installHold(s.page);
    await installReaders(s.page);
    await s.page.evaluate(() => {
      showView('home');
      document.getElementById('grant-advanced').open = true;
    });
  });
  after(async () => s && s.stop());
  beforeEach(async () => {
    await s.page.evaluate(() => {
      resetGrantControls();
      Object.assign(__fake, { list: [], calls: [], queues: {}, confirm: [], refusal: '' });
      document.getElementById('toasts').textContent = '';
      chooseGrantDuration(900);
    });
  });

  const card = () => s.page.evaluate(cardState);
  const calls = (name) => s.page.evaluate((name) => __fake.calls.filter((c) => c[0] === name).map((c) => c.slice(1)), name);
  const toasts = () => s.page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((n) => n.textContent));
  const emit = (list) => s.page.evaluate(async (list) => {
    await window.go.main.App.TestEmit('overrides', list);
    await new Promise((r) => setTimeout(r, 50));
  }, list);
  const select = (kind) => s.page.selectOption('#grant-kind', kind);
  const settle = () => s.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

  test('the form groups the catalog, names kinds as the prompt does, and appends kinds of no group', async () => {
    const form = await s.page.evaluate(formState);
    assert.deepStrictEqual(form.groups, [
      ['Commands', ['shell_access', 'sudo']],
      ['Files', ['env_files']],
      ['Browser', ['browser_control']],
      ['Screen', ['rizodiv_control']],
      ['Everything', ['all']],
      'future_kind',
    ]);
    const sudo = await s.page.evaluate(() => t('grantPrompt.kind.sudo'));
    assert.deepStrictEqual(form.texts, [
      'Run shell commands', sudo, 'Access .env files', 'Control your browser',
      'Control your screen', '🚨 Disable ALL security gates', 'A kind from a newer program',
    ]);
    assert.deepStrictEqual(form.duration, [['900', '15 min']]);
    assert.match(form.allowClass, /btn-secondary/);
    assert.doesNotMatch(form.allowClass, /btn-primary/);
    await select('env_files');
    assert.deepStrictEqual(await s.page.evaluate(() => [formState().risk, formState().desc]), ['Medium risk', '.env, .env.local, .env.production etc.']);
    await select('all');
    assert.strictEqual((await s.page.evaluate(formState)).risk, 'High risk');
    // A language switch keeps the choice.
    await s.page.evaluate(() => loadLanguage('ro'));
    const ro = await s.page.evaluate(formState);
    await s.page.evaluate(() => loadLanguage('en'));
    assert.strictEqual(ro.selected, 'all');
    assert.deepStrictEqual(ro.groups[0], ['Comenzi', ['shell_access', 'sudo']]);
    assert.strictEqual(ro.risk, 'Risc ridicat');
  });

  test('with nothing live: the empty state, no footer, no counter, and Revoke all does nothing', async () => {
    const got = await card();
    assert.deepStrictEqual([got.rows, got.empty, got.foot, got.count, got.badge], [[], 'None activeAll protections are on.', false, null, '']);
    await s.page.evaluate(() => revokeAllOverrides());
    assert.deepStrictEqual(await calls('Confirm'), []);
  });

  test('each live override gets a row: name, icon, draining bar, time left and Revoke', async () => {
    // The page's clock stands still, so no second passes between the list and the rows.
    await s.page.evaluate(() => {
      window.__realNow = window.__realNow || Date.now;
      const frozen = Math.floor(window.__realNow() / 1000) * 1000;
      Date.now = () => frozen;
    });
    try {
      const unix = await s.page.evaluate(() => Math.floor(Date.now() / 1000));
      await emit([
        { kind: 'env_files', label: 'Access .env files', expires_at: unix + 30, remaining_sec: 30, total_sec: 0, unlimited: false },
        { kind: 'shell_access', label: 'Run shell commands', expires_at: unix + 450, remaining_sec: 450, total_sec: 900, unlimited: false },
        { kind: 'agent:helper-bot', label: 'Acces la acest computer', agent: 'Helper Bot', expires_at: unix + 7200, remaining_sec: 7200, total_sec: 14400, unlimited: false },
        { kind: 'local_app:8080', label: 'Use an app on this computer (port 8080)', expires_at: unix + 600, remaining_sec: 600, total_sec: 600, unlimited: false },
        { kind: 'all', label: '🚨 Disable ALL security gates', expires_at: unix + 3153600000, remaining_sec: 3153600000, total_sec: -1, unlimited: true },
      ]);
      const got = await card();
      assert.deepStrictEqual(got.rows, [
        { kind: 'env_files', name: 'Access .env files', title: 'Access .env files', icon: '#i-lock', fill: 100, left: '30s left', unlimited: false, revoke: 'Revoke' },
        { kind: 'shell_access', name: 'Run shell commands', title: 'Run shell commands', icon: '#i-terminal', fill: 50, left: '7m 30s left', unlimited: false, revoke: 'Revoke' },
        { kind: 'agent:helper-bot', name: 'Helper Bot may use this computer', title: 'Helper Bot may use this computer', icon: '#i-user', fill: 50, left: '2h 0m left', unlimited: false, revoke: 'Revoke' },
        { kind: 'local_app:8080', name: 'Agents may use the app on port 8080', title: 'Agents may use the app on port 8080', icon: '#i-apps', fill: 100, left: '10m 00s left', unlimited: false, revoke: 'Revoke' },
        { kind: 'all', name: '🚨 Disable ALL security gates', title: '🚨 Disable ALL security gates', icon: '#i-terminal', fill: 100, left: 'No time limit', unlimited: true, revoke: 'Revoke' },
      ]);
      assert.deepStrictEqual([got.empty, got.foot, got.count, got.badge, got.revokeAllDisabled], [null, true, '5', '5', false]);
      // An agent without a remembered name shows its slug.
      await emit([{ kind: 'agent:x-1', label: 'Acces la acest computer', expires_at: unix + 60, remaining_sec: 60, total_sec: 60, unlimited: false }]);
      assert.strictEqual((await card()).rows[0].name, 'x-1 may use this computer');
    } finally {
      await s.page.evaluate(() => { Date.now = window.__realNow; });
    }
  });

  test('ticking drains rows by kind; a passed expiry reads the list again, an unlimited row never does', async () => {
    await s.page.evaluate(() => {
      window.__realNow = window.__realNow || Date.now;
      window.__fakeNow = window.__realNow();
      Date.now = () => window.__fakeNow;
    });
    try {
      const unix = await s.page.evaluate(() => Math.floor(window.__fakeNow / 1000));
      const live = [
        { kind: 'env_files', label: '', expires_at: unix + 30, remaining_sec: 30, total_sec: 0, unlimited: false },
        { kind: 'all', label: '', expires_at: unix + 3153600000, remaining_sec: 3153600000, total_sec: -1, unlimited: true },
      ];
      await s.page.evaluate((live) => { __fake.list = live; }, live);
      await emit(live);
      await s.page.evaluate(() => { window.__fakeNow += 10000; tickOverrides(); });
      let got = await card();
      assert.deepStrictEqual(got.rows.map((r) => [r.kind, r.fill, r.left]), [['env_files', 67, '20s left'], ['all', 100, 'No time limit']]);
      assert.deepStrictEqual(await calls('ListOverrides'), []);
      // Past the expiry every tick reads again until the swept list is adopted.
      await s.page.evaluate(() => { __fake.list = __fake.list.filter((g) => g.kind === 'all'); });
      const held = await s.page.evaluate(() => __fake.hold('ListOverrides'));
      await s.page.evaluate(() => { window.__fakeNow += 25000; tickOverrides(); tickOverrides(); });
      assert.strictEqual((await calls('ListOverrides')).length, 2);
      await s.page.evaluate((i) => __fake.held[i].resolve(undefined), held);
      await settle();
      got = await card();
      assert.deepStrictEqual(got.rows.map((r) => r.kind), ['all']);
      await s.page.evaluate(() => { __fake.calls = []; window.__fakeNow += 86400000; tickOverrides(); });
      assert.deepStrictEqual(await calls('ListOverrides'), []);
    } finally {
      await s.page.evaluate(() => { Date.now = window.__realNow; });
    }
  });

  const grantCases = [
    { name: 'a medium-risk kind is granted without a question', kind: 'env_files', seconds: 900, confirm: null },
    { name: 'a high-risk kind asks first, naming it and the duration', kind: 'shell_access', seconds: 3600, confirm: /^Allow “Run shell commands” for 1 hour\? Until it expires/ },
    { name: 'the master key asks with its own warning', kind: 'all', seconds: -1, confirm: /^Allow “🚨 Disable ALL security gates” for Unlimited\? This is the master key/ },
    { name: 'a kind of no group grants like the rest', kind: 'future_kind', seconds: 86400, confirm: null },
  ];
  for (const c of grantCases) {
    test(c.name, async () => {
      await select(c.kind);
      await s.page.click(`#grant-durations button[data-seconds="${c.seconds}"]`);
      await s.page.evaluate(() => { __fake.confirm = [true]; });
      await s.page.click('#grant-allow-btn');
      await s.page.waitForFunction(() => __fake.calls.some((call) => call[0] === 'ListOverrides'));
      await settle();
      const asked = await calls('Confirm');
      if (c.confirm) {
        assert.strictEqual(asked.length, 1);
        assert.match(asked[0][0], c.confirm);
      } else {
        assert.deepStrictEqual(asked, []);
      }
      assert.deepStrictEqual(await calls('GrantOverride'), [[c.kind, c.seconds]]);
      const got = await card();
      assert.deepStrictEqual(got.rows.map((r) => r.kind), [c.kind]);
      assert.strictEqual(got.allowDisabled, false);
    });
  }

  test('declining the question grants nothing', async () => {
    await select('sudo');
    await s.page.evaluate(() => { __fake.confirm = [false]; });
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => !document.getElementById('grant-allow-btn').disabled);
    assert.strictEqual((await calls('Confirm')).length, 1);
    assert.deepStrictEqual(await calls('GrantOverride'), []);
  });

  test('a refusal sentence is an error toast and leaves the list as it was', async () => {
    await select('env_files');
    await s.page.evaluate(() => { __fake.refusal = 'Nimbrook Rizodiv is installing an update'; });
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => document.querySelector('#toasts .toast'));
    assert.deepStrictEqual(await toasts(), ['Nimbrook Rizodiv is installing an update']);
    assert.deepStrictEqual(await calls('ListOverrides'), []);
    const got = await card();
    assert.deepStrictEqual([got.rows, got.allowDisabled], [[], false]);
  });

  test('a failed call is an error toast too', async () => {
    await select('env_files');
    const held = await s.page.evaluate(() => __fake.hold('GrantOverride'));
    await s.page.click('#grant-allow-btn');
    await s.page.evaluate((i) => __fake.held[i].reject('GrantOverride: argument 2 must be a whole number'), held);
    await s.page.waitForFunction(() => document.querySelector('#toasts .toast'));
    assert.deepStrictEqual(await toasts(), ['GrantOverride: argument 2 must be a whole number']);
  });

  test('a double click on Allow grants once; the button waits for the reply', async () => {
    await select('env_files');
    const held = await s.page.evaluate(() => __fake.hold('GrantOverride'));
    await s.page.evaluate(() => {
      grantManual();
      grantManual();
    });
    assert.strictEqual((await card()).allowDisabled, true);
    await s.page.evaluate((i) => __fake.held[i].resolve(undefined), held);
    await s.page.waitForFunction(() => !document.getElementById('grant-allow-btn').disabled);
    assert.strictEqual((await calls('GrantOverride')).length, 1);
  });

  test('a grant reply after a sign-out is ignored, and Allow is enabled again', async () => {
    await select('env_files');
    const grant = await s.page.evaluate(() => __fake.hold('GrantOverride'));
    await s.page.click('#grant-allow-btn');
    assert.strictEqual((await card()).allowDisabled, true);
    const read = await s.page.evaluate(() => {
      const i = __fake.hold('ListOverrides');
      refreshOverrides();
      return i;
    });
    await s.page.evaluate(() => resetGrantControls());
    assert.strictEqual((await card()).allowDisabled, false);
    await s.page.evaluate(([g, r]) => {
      __fake.held[g].resolve('Your sign-in has expired. Please sign in again.');
      __fake.held[r].resolve([{ kind: 'env_files', label: '', expires_at: 9e9, remaining_sec: 900, total_sec: 900, unlimited: false }]);
    }, [grant, read]);
    await settle();
    assert.deepStrictEqual(await toasts(), []);
    const got = await card();
    assert.deepStrictEqual([got.rows, got.allowDisabled], [[], false]);
  });

  test('Revoke removes the row at once and reads the list again; one revoke per kind at a time', async () => {
    await s.page.evaluate(() => { __fake.list = [__fake.row('env_files', 900), __fake.row('sudo', 900)]; });
    await emit(await s.page.evaluate(() => __fake.list));
    const held = await s.page.evaluate(() => __fake.hold('RevokeOverride'));
    await s.page.click('.grant-row[data-kind="env_files"] .grant-revoke');
    assert.strictEqual(await s.page.isDisabled('.grant-row[data-kind="env_files"] .grant-revoke'), true);
    await s.page.evaluate(() => revokeOverride('env_files'));
    await s.page.evaluate((i) => __fake.held[i].resolve(undefined), held);
    await s.page.waitForFunction(() => __fake.calls.some((c) => c[0] === 'ListOverrides'));
    await settle();
    assert.deepStrictEqual(await calls('RevokeOverride'), [['env_files']]);
    assert.deepStrictEqual((await card()).rows.map((r) => r.kind), ['sudo']);
  });

  test('an "overrides" snapshot that arrives during a revoke wins over the local removal', async () => {
    await s.page.evaluate(() => { __fake.list = [__fake.row('env_files', 900)]; });
    await emit(await s.page.evaluate(() => __fake.list));
    const revoke = await s.page.evaluate(() => __fake.hold('RevokeOverride'));
    const read = await s.page.evaluate(() => __fake.hold('ListOverrides'));
    await s.page.click('.grant-row[data-kind="env_files"] .grant-revoke');
    // The program granted it again meanwhile, and its snapshot says so.
    const snapshot = await s.page.evaluate(() => [__fake.row('env_files', 3600), __fake.row('sudo', 300)]);
    await emit(snapshot);
    await s.page.evaluate(([r, l, snap]) => {
      __fake.held[r].resolve(null);
      __fake.held[l].resolve(snap);
    }, [revoke, read, snapshot]);
    await settle();
    assert.deepStrictEqual((await card()).rows.map((r) => r.kind), ['env_files', 'sudo']);
  });

  test('a read never replaces a newer adopted one, nor a snapshot that came after it started', async () => {
    const first = await s.page.evaluate(() => __fake.hold('ListOverrides'));
    const second = await s.page.evaluate(() => __fake.hold('ListOverrides'));
    await s.page.evaluate(() => {
      window.__reads = [refreshOverrides(), refreshOverrides()];
    });
    await s.page.evaluate(([a, b]) => {
      __fake.held[b].resolve([__fake.row('sudo', 60)]);
      return window.__reads[1].then(() => __fake.held[a].resolve([__fake.row('env_files', 60)]));
    }, [first, second]);
    await s.page.evaluate(() => Promise.all(window.__reads));
    assert.deepStrictEqual((await card()).rows.map((r) => r.kind), ['sudo']);

    const third = await s.page.evaluate(() => __fake.hold('ListOverrides'));
    await s.page.evaluate(() => { window.__read = refreshOverrides(); });
    await emit([await s.page.evaluate(() => __fake.row('browser_control', 60))]);
    await s.page.evaluate((i) => __fake.held[i].resolve([]), third);
    await s.page.evaluate(() => window.__read);
    assert.deepStrictEqual((await card()).rows.map((r) => r.kind), ['browser_control']);
    // A failure of a stale read is swallowed; of a current one, passed on.
    const stale = await s.page.evaluate(() => __fake.hold('ListOverrides'));
    const outcome = await s.page.evaluate(async (i) => {
      const p = refreshOverrides();
      overridesRevision++;
      __fake.held[i].reject('gone');
      const staleResult = await p.then(() => 'ok', (e) => 'threw ' + e);
      const j = __fake.hold('ListOverrides');
      const q = refreshOverrides();
      __fake.held[j].reject('down');
      const currentResult = await q.then(() => 'ok', (e) => 'threw ' + e);
      return [staleResult, currentResult];
    }, stale);
    assert.deepStrictEqual(outcome, ['ok', 'threw down']);
  });

  test('Revoke all asks first: No keeps everything, Yes empties the list; a double click asks once', async () => {
    await s.page.evaluate(() => { __fake.list = [__fake.row('env_files', 900), __fake.row('sudo', 900)]; });
    await emit(await s.page.evaluate(() => __fake.list));
    await s.page.evaluate(() => { __fake.confirm = [false]; });
    await s.page.click('#grants-revoke-all');
    await s.page.waitForFunction(() => !document.getElementById('grants-revoke-all').disabled);
    assert.deepStrictEqual(await calls('RevokeAllOverrides'), []);
    assert.strictEqual((await card()).rows.length, 2);

    const confirm = await s.page.evaluate(() => __fake.hold('Confirm'));
    await s.page.evaluate(() => {
      revokeAllOverrides();
      revokeAllOverrides();
    });
    assert.strictEqual((await card()).revokeAllDisabled, true);
    await s.page.evaluate((i) => __fake.held[i].resolve(true), confirm);
    await s.page.waitForFunction(() => __fake.calls.some((c) => c[0] === 'RevokeAllOverrides'));
    await settle();
    const asked = await calls('Confirm');
    assert.deepStrictEqual(asked, [['Revoke all active overrides?'], ['Revoke all active overrides?']]);
    assert.deepStrictEqual(await calls('RevokeAllOverrides'), [[]]);
    const got = await card();
    assert.deepStrictEqual([got.rows, got.foot, got.count], [[], false, null]);
  });

  test("a row drawn before a sign-out or account change revokes nothing", async () => {
    await emit([await s.page.evaluate(() => __fake.row('env_files', 900))]);
    await s.page.evaluate(() => {
      window.__oldButton = document.querySelector('.grant-row .grant-revoke');
      accountGeneration++;
      window.__oldButton.click();
    });
    await settle();
    assert.deepStrictEqual(await calls('RevokeOverride'), []);
  });
});

describe('on a computer without screen control', () => {
  let s;
  before(async () => {
    const caps = { launchAtLogin: true, notifications: true, revealFolder: true, hideWindow: true, rizodivControl: false, rizodivUnavailableReason: 'no_display' };
    s = await openPage({
      GetConfig: { value: configFor({ caps }) },
      SecurityCatalog: { value: CATALOG },
      ListOverrides: { value: [] },
      RevokeOverride: { value: null },
    });
    await s.page.evaluate(() => showView('home'));
    await installReaders(s.page);
  });
  after(async () => s && s.stop());

  test('screen control is not offered, but a live grant of it is listed and revocable', async () => {
    const form = await s.page.evaluate(formState);
    assert.ok(!JSON.stringify(form.groups).includes('rizodiv_control'));
    assert.ok(!form.groups.some((g) => Array.isArray(g) && g[0] === 'Screen'));
    await s.page.evaluate(async () => {
      await window.go.main.App.TestEmit('overrides', [
        { kind: 'rizodiv_control', label: 'Control ecran', expires_at: Math.floor(Date.now() / 1000) + 300, remaining_sec: 300, total_sec: 300, unlimited: false },
      ]);
      await new Promise((r) => setTimeout(r, 50));
    });
    const got = await s.page.evaluate(cardState);
    assert.deepStrictEqual(got.rows.map((r) => [r.kind, r.name, r.icon]), [['rizodiv_control', 'Control your screen', '#i-monitor']]);
    await s.page.click('.grant-row .grant-revoke');
    await until(s.page, async () => (await window.go.main.App.TestCalls()).includes('RevokeOverride'));
  });
});

describe('with the program behind the page', () => {
  let s;
  before(async () => {
    s = await openProgram({ signedIn: true });
    await installReaders(s.page);
    // Start-up settles the sign-in first; grants wait for it.
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected', null, { timeout: 20000 });
    await s.page.evaluate(() => {
      showView('home');
      document.getElementById('grant-advanced').open = true;
    });
  });
  after(async () => s && s.stop());

  const rows = () => s.page.evaluate(() => cardState().rows.map((r) => [r.kind, r.name, r.left]));
  beforeEach(async () => {
    await s.page.evaluate(async () => {
      await window.go.main.App.RevokeAllOverrides();
      document.getElementById('toasts').textContent = '';
    });
    await s.page.waitForFunction(() => cardState().rows.length === 0);
  });

  test('the form offers the program catalog, with the master key last and its label', async () => {
    const form = await s.page.evaluate(formState);
    const kinds = form.groups.flatMap((g) => (Array.isArray(g) ? g[1] : [g]));
    assert.strictEqual(kinds.length, await s.page.evaluate(async () => (await window.go.main.App.SecurityCatalog()).length - (rizodivSupported ? 0 : 1)));
    assert.strictEqual(kinds[kinds.length - 1], 'all');
    assert.strictEqual(form.texts[form.texts.length - 1], '🚨 Disable ALL security gates');
  });

  test('granting by hand lists the override; Revoke takes it away', async () => {
    await s.page.selectOption('#grant-kind', 'env_files');
    await s.page.click('#grant-durations button[data-seconds="3600"]');
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => cardState().rows.length === 1);
    const [[kind, name, left]] = await rows();
    assert.deepStrictEqual([kind, name], ['env_files', 'Access .env files']);
    assert.match(left, /^(59m \d\ds|1h 0m) left$/);
    assert.deepStrictEqual(await s.page.evaluate(async () => (await window.go.main.App.ListOverrides()).map((g) => [g.kind, g.total_sec])), [['env_files', 3600]]);
    assert.deepStrictEqual(s.dialogs(), []);

    await s.page.click('.grant-row[data-kind="env_files"] .grant-revoke');
    await s.page.waitForFunction(() => cardState().rows.length === 0);
    assert.deepStrictEqual(await s.page.evaluate(() => window.go.main.App.ListOverrides()), []);
  });

  test('a high-risk grant goes through the native question; Revoke all asks too', async () => {
    s.answerDialogs([{ button: 'No' }]);
    await s.page.selectOption('#grant-kind', 'ssh_keys');
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => !document.getElementById('grant-allow-btn').disabled);
    assert.strictEqual(s.dialogs().length, 1);
    assert.deepStrictEqual(await rows(), []);

    s.answerDialogs([{ button: 'Yes' }]);
    await s.page.click('#grant-durations button[data-seconds="-1"]');
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => cardState().rows.length === 1);
    assert.deepStrictEqual(await rows(), [['ssh_keys', 'Access ~/.ssh keys', 'No time limit']]);
    assert.ok(s.dialogs()[1].some((arg) => arg.includes('Access ~/.ssh keys')), JSON.stringify(s.dialogs()[1]));

    await s.page.selectOption('#grant-kind', 'env_files');
    await s.page.click('#grant-durations button[data-seconds="300"]');
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => cardState().rows.length === 2);

    s.answerDialogs([{ button: 'No' }, { button: 'Yes' }]);
    await s.page.click('#grants-revoke-all');
    await s.page.waitForFunction(() => !document.getElementById('grants-revoke-all').disabled);
    assert.strictEqual((await rows()).length, 2);
    await s.page.click('#grants-revoke-all');
    await s.page.waitForFunction(() => cardState().rows.length === 0);
    assert.deepStrictEqual(await s.page.evaluate(() => window.go.main.App.ListOverrides()), []);
    assert.strictEqual(s.dialogs().length, 4);
  });

  test("the program's refusal of a bad duration is shown as a toast", async () => {
    await s.page.evaluate(() => {
      document.getElementById('toasts').textContent = '';
      grantSeconds = 0;
    });
    await s.page.selectOption('#grant-kind', 'env_files');
    await s.page.click('#grant-allow-btn');
    await s.page.waitForFunction(() => document.querySelector('#toasts .toast'));
    assert.deepStrictEqual(await s.page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((n) => n.textContent)), ['Durata invalida']);
    await s.page.evaluate(() => chooseGrantDuration(900));
  });
});
