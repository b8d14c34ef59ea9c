// The home view: the connection card in every status, the setup checklist, the live
// and attention cards and the shared folders; first against scripted answers for the
// cases that need a controlled answer or clock, then with the real program behind
// the page and the fake cloud service.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { openProgram } = require('./program_host');
const { fake, resetFakes } = require('./page_fakes');
const { reloadOnTestClock } = require('../../testing/webhost/host');

const noDesktop = {
  launchAtLogin: true, notifications: true, revealFolder: true, hideWindow: true,
  rizodivControl: false, rizodivUnavailableReason: 'no_display',
};

function agentsView(names) {
  return {
    agents: names.map((name) => ({ slug: name.toLowerCase(), name, here: 'active' }))
      .concat([{ slug: 'idle', name: 'Idle', here: 'none' }]),
    controlledElsewhere: [],
    error: '',
    errorCode: '',
  };
}

// Starts the page with its timers on a clock the test moves.
async function openPaused(script) {
  const s = await openPage(script);
  await reloadOnTestClock(s.page);
  await s.page.clock.pauseAt(Date.now() + 60000);
  await s.page.evaluate(() => showView('home'));
  return s;
}

const card = (page) => page.evaluate(() => ({
  state: document.getElementById('conn-card').getAttribute('data-state'),
  headline: document.getElementById('conn-headline').textContent,
  line: document.getElementById('conn-line').textContent,
  chip: [document.getElementById('conn-chip').getAttribute('data-state'), document.getElementById('conn-chip-text').textContent],
  button: [document.getElementById('conn-primary').textContent, document.getElementById('conn-primary').disabled],
  cancel: !document.getElementById('conn-cancel').hidden,
  alert: document.getElementById('auth-alert').hidden ? null : document.getElementById('auth-alert-text').textContent,
}));

const setup = (page) => page.evaluate(() => {
  const c = document.getElementById('setup-card');
  const done = document.getElementById('setup-done');
  return {
    shown: !c.hidden,
    done: c.hidden || done.hidden ? null : done.textContent,
    steps: c.hidden ? [] : [...document.querySelectorAll('#setup-list > li')].map((li) =>
      (li.classList.contains('is-done') ? '+' : '-') + li.querySelector('strong').textContent),
  };
});

// Resolves once `check` returns true, polling; fails after `ms`.
async function eventually(check, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error('the condition did not come true in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('an idle window', () => {
  let s;
  before(async () => {
    s = await openPaused({ GetConfig: { value: configFor() }, GetStatus: { value: 'connected' } });
  });
  after(async () => s && s.stop());

  const counts = () => s.page.evaluate(() => {
    const n = {};
    for (const c of window.__fake.calls) n[c.name] = (n[c.name] || 0) + 1;
    return n;
  });

  test('the one-second ticker writes the connected time only when its text changes', async () => {
    await s.page.evaluate(() => {
      renderStatus('connected');
      renderStats({ connectedSecs: 120 });
      window.__uptimeWrites = 0;
      new MutationObserver((records) => { window.__uptimeWrites += records.length; })
        .observe(document.getElementById('stat-uptime'), { childList: true, characterData: true, subtree: true });
    });
    await s.page.clock.runFor(5000);
    assert.deepStrictEqual(await s.page.evaluate(() => [window.__uptimeWrites, document.getElementById('stat-uptime').textContent]), [0, '2m']);
    await s.page.clock.runFor(60000);
    assert.deepStrictEqual(await s.page.evaluate(() => [homeStats.connectedSecs, document.getElementById('stat-uptime').textContent]), [185, '3m']);
    assert.ok(await s.page.evaluate(() => window.__uptimeWrites) > 0);
  });

  test('the 2 s polls keep their turns; with no portal frame the live-poke beat asks nothing', async () => {
    const polls = ['RizodivSessionState', 'PendingGrantPrompt', 'RizodivPermissions'];
    await s.page.evaluate(() => {
      rizodivSupported = true;
      showView('home');
    });
    await resetFakes(s.page);
    await fake(s.page, {
      RizodivSessionState: { value: { state: 'none', revision: 0 } },
      PendingGrantPrompt: { value: {} },
      RizodivPermissions: { value: { screen_recording: true, accessibility: true } },
      LivePokeStatus: { value: { up: false } },
    });
    await s.page.clock.runFor(10000);
    const n = await counts();
    for (const name of polls) assert.ok(n[name] >= 5, `${name} asked ${n[name]} times`);
    assert.strictEqual(n.LivePokeStatus, undefined);
  });

  test('polls that find nothing new leave the page untouched', async () => {
    await s.page.evaluate(() => {
      rizodivSupported = true;
      showView('home');
      renderStatus('connected');
      renderStats({ connectedSecs: 120 });
    });
    await resetFakes(s.page);
    await fake(s.page, {
      RizodivSessionState: { value: { state: 'none', revision: 0 } },
      PendingGrantPrompt: { value: {} },
      RizodivPermissions: { value: { screen_recording: true, accessibility: false, reason: 'lock_state_unreadable' } },
    });
    // The first round draws what the answers say; every later one must find it drawn.
    await s.page.clock.runFor(4000);
    await s.page.evaluate(() => {
      window.__writes = [];
      window.__watch = new MutationObserver((records) => {
        for (const r of records) window.__writes.push(`${r.type} ${r.attributeName || ''} ${r.target.id || r.target.parentNode?.id || ''}`);
      });
      window.__watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await s.page.clock.runFor(10000);
    const writes = await s.page.evaluate(() => { window.__watch.disconnect(); return window.__writes; });
    assert.deepStrictEqual(writes, []);
  });

  test('the orb stands still while the window is not in front, and goes on once it is', async () => {
    const orb = () => s.page.evaluate(() => {
      const states = document.getAnimations()
        .filter((a) => a.effect && a.effect.target === document.getElementById('conn-orb'))
        .map((a) => `${a.animationName} ${a.playState}`);
      return states.join(',');
    });
    await s.page.evaluate(() => {
      showView('home');
      renderStatus('connected');
    });
    assert.strictEqual(await orb(), 'breathe running');
    await s.page.evaluate(() => {
      document.hasFocus = () => false;
      window.dispatchEvent(new Event('blur'));
    });
    assert.strictEqual(await orb(), 'breathe paused');
    await s.page.evaluate(() => renderStatus('connecting'));
    assert.strictEqual(await orb(), 'spin paused');
    await s.page.evaluate(() => {
      delete document.hasFocus;
      window.dispatchEvent(new Event('focus'));
    });
    assert.strictEqual(await orb(), 'spin running');
  });
});

describe('the connection card', () => {
  let s;
  before(async () => {
    s = await openPaused({ GetConfig: { value: configFor({ caps: noDesktop }) }, GetStatus: { value: 'disconnected' } });
  });
  after(async () => s && s.stop());

  test('each status draws its state; a status text it does not know is drawn as disconnected', async () => {
    const rows = [
      ['connecting', { state: 'connecting', headline: 'Connecting…', chip: ['connecting', 'Connecting…'], button: ['Connecting…', true], cancel: true }],
      ['connected', { state: 'connected', headline: 'Connected', chip: ['connected', 'Connected'], button: ['Disconnect', false], cancel: false }],
      ['reconnecting', { state: 'disconnected', headline: 'Not connected', chip: ['disconnected', 'Not connected'], button: ['Connect', false], cancel: false }],
      ['connected', { state: 'connected', headline: 'Connected', chip: ['connected', 'Connected'], button: ['Disconnect', false], cancel: false }],
      ['', { state: 'disconnected', headline: 'Not connected', chip: ['disconnected', 'Not connected'], button: ['Connect', false], cancel: false }],
    ];
    for (const [status, want] of rows) {
      await s.page.evaluate((st) => renderStatus(st), status);
      const got = await card(s.page);
      delete got.line;
      delete got.alert;
      assert.deepStrictEqual(got, want, `status ${JSON.stringify(status)}`);
    }
  });

  test('the "status" event reaches the card', async () => {
    await s.page.evaluate(() => window.go.main.App.TestEmit('status', 'connecting'));
    await s.page.waitForFunction(() => document.getElementById('conn-card').getAttribute('data-state') === 'connecting');
    await s.page.evaluate(() => renderStatus('disconnected'));
  });

  test('the authentication alert stays through "disconnected" and goes when a new attempt starts', async () => {
    await s.page.evaluate(() => window.go.main.App.TestEmit('tunnel:auth_failed', { message: 'Token revoked' }));
    await s.page.waitForFunction(() => !document.getElementById('auth-alert').hidden);
    let c = await card(s.page);
    assert.strictEqual(c.state, 'error');
    assert.strictEqual(c.alert, 'Token revoked');
    await s.page.evaluate(() => renderStatus('disconnected'));
    c = await card(s.page);
    assert.deepStrictEqual([c.state, c.alert], ['error', 'Token revoked']);
    await s.page.evaluate(() => renderStatus('connecting'));
    c = await card(s.page);
    assert.deepStrictEqual([c.state, c.alert], ['connecting', null]);
    // Without a message the program's sentence is the page's own.
    await s.page.evaluate(() => window.go.main.App.TestEmit('tunnel:auth_failed', {}));
    await s.page.waitForFunction(() => !document.getElementById('auth-alert').hidden);
    c = await card(s.page);
    assert.strictEqual(c.alert, "The server did not accept this computer's sign-in. Sign in again.");
    await s.page.click('#auth-alert-fix');
    assert.strictEqual(await s.page.evaluate(() => currentView), 'settings');
    await s.page.evaluate(() => {
      showAuthError('');
      renderStatus('disconnected');
      showView('home');
    });
  });

  test('the connected line names up to three agents, then "+" and the rest, and links to the agents', async () => {
    const rows = [
      [{ view: null, error: { errorCode: 'network', error: 'offline' } }, 'Could not load the agents Manage'],
      [{ view: null, error: null }, 'Agents are shown once connected'],
      [{ view: agentsView([]), error: null }, 'No agent can use this computer yet Choose agents'],
      [{ view: agentsView(['Ada']), error: null }, 'Ada can use this computer Manage'],
      [{ view: agentsView(['Ada', 'Bob', 'Cy', 'Dee']), error: null }, '4 agents can use this computer: Ada, Bob, Cy +1 Manage'],
    ];
    for (const [agents, want] of rows) {
      const line = await s.page.evaluate((a) => {
        agentsView = a.view;
        agentsError = a.error;
        renderStatus('connected');
        return document.getElementById('conn-line').textContent;
      }, agents);
      assert.strictEqual(line, want);
    }
    await s.page.click('#conn-line .conn-link');
    assert.strictEqual(await s.page.evaluate(() => currentView), 'settings');
    await s.page.evaluate(() => {
      agentsView = null;
      agentsError = null;
      renderStatus('disconnected');
      showView('home');
    });
  });

  test('uptime shows seconds, minutes, hours or days, and "—" for nothing', async () => {
    const rows = [[undefined, '—'], [0, '—'], [-5, '—'], [59, '59s'], [60, '1m'], [3599, '59m'], [3600, '1h'], [86399, '23h'], [90000, '1d']];
    for (const [secs, want] of rows) {
      const shown = await s.page.evaluate((v) => {
        renderStats({ commandCount: 7, blockedCount: 2, lastActivity: '10:04:05', connectedSecs: v });
        return document.getElementById('stat-uptime').textContent;
      }, secs);
      assert.strictEqual(shown, want, `${secs} s`);
    }
    const others = await s.page.evaluate(() => {
      renderStats({});
      return ['stat-actions', 'stat-blocked', 'stat-last'].map((id) => document.getElementById(id).textContent);
    });
    assert.deepStrictEqual(others, ['0', '0', '—']);
  });

  test('while connected the shown time grows by one second a second', async () => {
    await s.page.evaluate(() => {
      renderStatus('connected');
      renderStats({ connectedSecs: 58 });
    });
    await s.page.clock.runFor(2000);
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('stat-uptime').textContent), '1m');
    await s.page.evaluate(() => renderStatus('disconnected'));
    await s.page.clock.runFor(5000);
    assert.strictEqual(await s.page.evaluate(() => homeStats.connectedSecs), 60);
  });

  test('the Connect button sends the server, the page\'s folders and no token; errors become toasts', async () => {
    await s.page.evaluate(() => {
      window.__calls = [];
      window.go.main.App.Connect = (...args) => {
        window.__calls.push(['Connect', ...args]);
        return Promise.resolve('Sign in again first.');
      };
      window.go.main.App.Disconnect = () => {
        window.__calls.push(['Disconnect']);
        return Promise.resolve(null);
      };
      setSharedFolders(['/srv/a', '/srv/b']);
      renderStatus('disconnected');
    });
    await s.page.click('#conn-primary');
    await s.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((n) => n.textContent === 'Sign in again first.'));
    await s.page.evaluate(() => renderStatus('connecting'));
    await s.page.click('#conn-cancel');
    await s.page.evaluate(() => renderStatus('connected'));
    await s.page.click('#conn-primary');
    const calls = await s.page.evaluate(() => window.__calls);
    assert.deepStrictEqual(calls, [['Connect', 'https://cloud.example.test', ['/srv/a', '/srv/b'], ''], ['Disconnect'], ['Disconnect']]);
    await s.page.evaluate(() => {
      setSharedFolders([]);
      renderStatus('disconnected');
    });
  });

  test('the read-only badge follows the configuration', async () => {
    const shown = await s.page.evaluate(() => {
      const out = [];
      for (const on of [true, false]) {
        config.readOnly = on;
        renderReadOnlyBadge();
        out.push(!document.getElementById('readonly-badge').hidden);
      }
      return out;
    });
    assert.deepStrictEqual(shown, [true, false]);
  });
});

describe('where the sign-in is kept', () => {
  const en = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'dist', 'i18n', 'en.json'), 'utf8'));
  const ro = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'dist', 'i18n', 'ro.json'), 'utf8'));
  const cases = [
    { name: 'a sign-in kept in memory only, in English', over: { tokenInMemoryOnly: true }, text: en['home.token_memory_only'] },
    { name: 'a sign-in left in config.json, in Romanian', over: { tokenInFile: true, language: 'ro' }, text: ro['home.token_in_file'] },
    { name: 'a sign-in held by the key store', over: {}, text: null },
  ];
  for (const c of cases) {
    test(`${c.name}: the connection card and the account card show ${c.text ? 'where it is kept' : 'no notice'}`, async () => {
      const s = await openPage({ GetConfig: { value: configFor(c.over) } });
      try {
        const shown = [];
        for (const [view, id] of [['home', 'conn-token-notice'], ['settings', 'settings-token-notice']]) {
          await s.page.evaluate((v) => showView(v), view);
          shown.push(await s.page.evaluate((id) => {
            const node = document.getElementById(id);
            return node && !node.hidden && node.offsetParent !== null ? node.textContent : null;
          }, id));
        }
        assert.deepStrictEqual(shown, [c.text, c.text]);
      } finally {
        await s.stop();
      }
    });
  }
});

describe('a computer that opens already set up', () => {
  let s;
  before(async () => {
    s = await openPaused({ GetConfig: { value: configFor({ caps: noDesktop }) }, GetStatus: { value: 'connected' } });
  });
  after(async () => s && s.stop());

  test('shows neither the checklist nor the completion line, also once its agents arrive', async () => {
    assert.deepStrictEqual(await setup(s.page), { shown: false, done: null, steps: [] });
    await s.page.evaluate(() => window.go.main.App.TestEmit('agents:changed', {
      agents: [{ slug: 'ada', name: 'Ada', here: 'active' }], controlledElsewhere: [], error: '', errorCode: '',
    }));
    await s.page.waitForFunction(() => agentsView !== null);
    await s.page.clock.runFor(100);
    assert.deepStrictEqual(await setup(s.page), { shown: false, done: null, steps: [] });
    // The statistics belong to a set-up computer.
    assert.strictEqual(await s.page.evaluate(() => document.querySelector('#conn-card .stats').hidden), false);
  });
});

describe('the setup checklist', () => {
  let s;
  before(async () => {
    s = await openPaused({ GetConfig: { value: configFor({ caps: noDesktop, tokenKind: 'device' }) }, GetStatus: { value: 'disconnected' } });
  });
  after(async () => s && s.stop());

  test('an incomplete setup lists its steps; a done step shows only its name', async () => {
    const st = await setup(s.page);
    assert.deepStrictEqual(st, { shown: true, done: null, steps: ['+Sign in', '-Connect'] });
    const help = await s.page.evaluate(() => [...document.querySelectorAll('#setup-list > li')].map((li) => [li.querySelector('small')?.textContent || null, li.querySelectorAll('button').length]));
    assert.deepStrictEqual(help, [[null, 0], ['Let agents reach this computer.', 1]]);
    assert.strictEqual(await s.page.evaluate(() => document.querySelector('#conn-card .stats').hidden), true);
    await s.page.evaluate(() => renderStatus('connecting'));
    assert.strictEqual(await s.page.evaluate(() => document.querySelector('#setup-list button').disabled), true);
    await s.page.evaluate(() => renderStatus('disconnected'));
  });

  test('a pairing answer outstanding and agents to choose add their steps; a legacy token never asks for agents', async () => {
    await s.page.evaluate(() => {
      pairingPending = true;
      agentsView = { agents: [{ slug: 'ada', name: 'Ada', here: 'pending' }], controlledElsewhere: [] };
      renderHome();
    });
    assert.deepStrictEqual((await setup(s.page)).steps, ['+Sign in', '-Connect', '-Pair your phone', '-Choose agents']);
    await s.page.click('#setup-list li:last-child button');
    assert.strictEqual(await s.page.evaluate(() => currentView), 'settings');
    await s.page.evaluate(() => {
      showView('home');
      config.tokenKind = 'legacy_agent';
      renderHome();
    });
    assert.deepStrictEqual((await setup(s.page)).steps, ['+Sign in', '-Connect', '-Pair your phone']);
    // A connection answers the pairing question.
    await s.page.evaluate(() => renderStatus('connected'));
    assert.strictEqual(await s.page.evaluate(() => pairingPending), false);
    await s.page.evaluate(() => {
      config.tokenKind = 'device';
      agentsView = null;
      setupCelebrated = false;
      setupSeenIncomplete = false;
      renderStatus('disconnected');
    });
  });

  test('completing setup while watching shows the line for one agent for 3 s; once celebrated it stays away', async () => {
    await s.page.evaluate(() => {
      agentsView = { agents: [{ slug: 'ada', name: 'Ada', here: 'active' }], controlledElsewhere: [] };
      renderStatus('disconnected');
    });
    assert.strictEqual((await setup(s.page)).shown, true);
    await s.page.evaluate(() => renderStatus('connected'));
    assert.deepStrictEqual(await setup(s.page), { shown: true, done: 'All set: Ada can work with this computer.', steps: ['+Sign in', '-Connect'] });
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('setup-list').hidden), true);
    await s.page.clock.runFor(2900);
    assert.strictEqual((await setup(s.page)).shown, true);
    await s.page.clock.runFor(200);
    assert.strictEqual((await setup(s.page)).shown, false);
    // It comes back when the setup is incomplete again, and goes without a second line.
    await s.page.evaluate(() => renderStatus('disconnected'));
    assert.deepStrictEqual(await setup(s.page), { shown: true, done: null, steps: ['+Sign in', '-Connect'] });
    await s.page.evaluate(() => renderStatus('connected'));
    assert.strictEqual((await setup(s.page)).shown, false);
  });

  test('with several agents the line counts them', async () => {
    await s.page.evaluate(() => {
      setupCelebrated = false;
      agentsView = { agents: ['a', 'b', 'c'].map((x) => ({ slug: x, name: x, here: 'active' })), controlledElsewhere: [] };
      renderStatus('disconnected');
      renderStatus('connected');
    });
    assert.strictEqual((await setup(s.page)).done, 'All set: 3 agents can work with this computer.');
    await s.page.clock.runFor(3100);
    assert.strictEqual((await setup(s.page)).shown, false);
  });

  test('removing the last agent brings the checklist back; removing every folder does not', async () => {
    await s.page.evaluate(() => {
      setSharedFolders(['/srv/only']);
      renderFolders();
      agentsView = { agents: [], controlledElsewhere: [] };
      renderAgentsDependents();
    });
    assert.deepStrictEqual((await setup(s.page)).steps, ['+Sign in', '+Connect', '-Choose agents']);
    await s.page.evaluate(() => {
      agentsView = { agents: [{ slug: 'ada', name: 'Ada', here: 'active' }], controlledElsewhere: [] };
      renderAgentsDependents();
      setSharedFolders([]);
      renderFolders();
    });
    const st = await s.page.evaluate(() => ({
      card: !document.getElementById('setup-card').hidden && document.getElementById('setup-done').hidden,
      count: document.getElementById('folders-count').textContent,
      empty: !document.getElementById('folders-empty').hidden,
    }));
    assert.deepStrictEqual(st, { card: false, count: '0', empty: true });
  });

  test('screen-control permissions: a step with Set up and Skip, skipped for this session only', async () => {
    await s.page.evaluate(() => {
      rizodivSupported = true;
      renderStatus('disconnected');
    });
    assert.deepStrictEqual((await setup(s.page)).steps, ['+Sign in', '-Connect', '-Allow screen control']);
    await s.page.click('#setup-list li:last-child .btn-link');
    assert.deepStrictEqual((await setup(s.page)).steps, ['+Sign in', '-Connect']);
    assert.strictEqual(await s.page.evaluate(() => sessionStorage.getItem('setup.perms_skipped')), '1');
    await s.page.evaluate(() => {
      sessionStorage.removeItem('setup.perms_skipped');
      rizodivSupported = false;
      renderStatus('disconnected');
    });
  });
});

describe('the live and attention cards', () => {
  let s;
  before(async () => {
    s = await openPaused({ GetConfig: { value: configFor({ caps: noDesktop }) }, GetStatus: { value: 'connected' } });
  });
  after(async () => s && s.stop());

  const live = () => s.page.evaluate(() => (document.getElementById('live-card').hidden ? null
    : [...document.querySelectorAll('#live-body p')].map((p) => p.textContent)));

  test('a desktop session shows while active or paused, never an older revision', async () => {
    const rows = [
      [{ state: 'active', agent: 'Ada', purpose: 'Filing the invoices', revision: 1 }, ['Ada is controlling your screen', 'Filing the invoices']],
      [{ state: 'active', agent: '', revision: 2 }, ['An agent is controlling your screen']],
      [{ state: 'paused', agent: 'Ada', revision: 3 }, ['Screen control paused — you took the controls back']],
      [{ state: 'active', agent: 'Ada', revision: 2 }, ['Screen control paused — you took the controls back']],
      [{ state: 'stopped', agent: 'Ada', revision: 4 }, null],
    ];
    for (const [session, want] of rows) {
      await s.page.evaluate((st) => window.go.main.App.TestEmit('rizodiv:state', st), session);
      await s.page.waitForFunction((rev) => rizodivSession.revision >= rev, session.revision);
      assert.deepStrictEqual(await live(), want, JSON.stringify(session));
    }
  });

  test('the stop button asks the program to end desktop control', async () => {
    await s.page.evaluate(() => {
      window.__stops = 0;
      window.go.main.App.StopRizodivControl = () => {
        window.__stops++;
        return Promise.resolve(null);
      };
      applyRizodivSession({ state: 'active', agent: 'Ada', revision: 10 });
    });
    await s.page.click('#live-stop');
    assert.strictEqual(await s.page.evaluate(() => window.__stops), 1);
  });

  test('active grants and missing screen permissions ask for attention, each leading to screen control', async () => {
    const rows = () => s.page.evaluate(() => (document.getElementById('attention-card').hidden ? null
      : [...document.querySelectorAll('#attention-list li')].map((li) => li.textContent)));
    assert.strictEqual(await rows(), null);
    await s.page.evaluate(() => window.go.main.App.TestEmit('overrides', [{ kind: 'shell_access' }, { kind: 'read_sensitive' }]));
    await s.page.waitForFunction(() => activeGrants.length === 2);
    await s.page.evaluate(() => renderHome());
    assert.deepStrictEqual(await rows(), ['Temporary permissions active: 2Review']);
    await s.page.evaluate(() => {
      rizodivSupported = true;
      window.permState = { screen_recording: true, accessibility: false };
      renderHome();
    });
    assert.deepStrictEqual(await rows(), ['Screen control is not set up yet.Set up', 'Temporary permissions active: 2Review']);
    await s.page.evaluate(() => {
      showView('settings');
      document.querySelector('#attention-list li:first-child button').click();
    });
    assert.strictEqual(await s.page.evaluate(() => currentView), 'home');
  });
});

describe('shared folders against scripted answers', () => {
  let s;
  before(async () => {
    s = await openPage({
      GetConfig: { value: configFor({ folders: ['/home/ana/Work/'], caps: noDesktop }) },
      GetStatus: { value: 'disconnected' },
      GetCommonFolders: { value: [{ label: 'Documents', path: '/home/ana/Documents' }, { label: 'Work', path: '/home/ana/Work/' }] },
    });
    await s.page.evaluate(() => {
      showView('home');
      window.__calls = [];
      window.go.main.App.Connect = (...args) => {
        window.__calls.push(['Connect', ...args]);
        return Promise.resolve('');
      };
      window.go.main.App.RevealFolder = (p) => {
        window.__calls.push(['RevealFolder', p]);
        return Promise.resolve('');
      };
    });
  });
  after(async () => s && s.stop());

  const rows = () => s.page.evaluate(() => [...document.querySelectorAll('#folders-list .folder-row')].map((r) => [
    r.querySelector('.name').textContent, r.querySelector('.path').textContent, r.querySelector('.path').title,
    r.querySelectorAll('button').length,
  ]));
  const calls = () => s.page.evaluate(() => window.__calls.splice(0));
  const pick = (answer) => s.page.evaluate((a) => {
    window.go.main.App.SelectFolders = () => (a.error ? Promise.reject(a.error) : Promise.resolve(a.path));
  }, answer);

  test('the configuration\'s folders are drawn with their base names; the reveal button opens one', async () => {
    assert.deepStrictEqual(await rows(), [['Work', '/home/ana/Work/', '/home/ana/Work/', 2]]);
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('folders-count').textContent), '1');
    await s.page.click('#folders-list .folder-reveal');
    assert.deepStrictEqual(await calls(), [['RevealFolder', '/home/ana/Work/']]);
    const names = await s.page.evaluate(() => ['C:\\Users\\ana\\Docs\\', '/', 'plain'].map(folderBaseName));
    assert.deepStrictEqual(names, ['Docs', '/', 'plain']);
  });

  test('adding while disconnected changes only the page\'s list; while connected it reconnects with it', async () => {
    await pick({ path: '/home/ana/Notes' });
    await s.page.click('#add-folder-btn');
    await s.page.waitForFunction(() => homeFolders.length === 2);
    assert.deepStrictEqual(await calls(), []);
    assert.strictEqual(await s.page.evaluate(() => document.querySelector('#folders-list .folder-row:last-child').classList.contains('is-entering')), true);
    await s.page.evaluate(() => renderStatus('connected'));
    await pick({ path: '/home/ana/Music' });
    await s.page.click('#add-folder-btn');
    await s.page.waitForFunction(() => homeFolders.length === 3);
    assert.deepStrictEqual(await calls(), [['Connect', 'https://cloud.example.test', ['/home/ana/Work/', '/home/ana/Notes', '/home/ana/Music'], '']]);
    // A folder already shared, or a cancelled picker, changes nothing.
    for (const answer of [{ path: '/home/ana/Notes' }, { path: '' }]) {
      await pick(answer);
      await s.page.evaluate(() => addFolder());
    }
    assert.strictEqual(await s.page.evaluate(() => homeFolders.length), 3);
    assert.deepStrictEqual(await calls(), []);
  });

  test('the picker opens once at a time, with every add button disabled meanwhile', async () => {
    await s.page.evaluate(() => {
      window.__picks = 0;
      window.go.main.App.SelectFolders = () => {
        window.__picks++;
        return new Promise((resolve) => { window.__answerPicker = resolve; });
      };
      addFolder();
      addFolder();
    });
    assert.deepStrictEqual(await s.page.evaluate(() => [window.__picks, document.getElementById('add-folder-btn').disabled, document.getElementById('folders-empty-add').disabled]), [1, true, true]);
    await s.page.evaluate(() => window.__answerPicker('/home/ana/Pictures'));
    await s.page.waitForFunction(() => !document.getElementById('add-folder-btn').disabled);
    assert.strictEqual(await s.page.evaluate(() => homeFolders.includes('/home/ana/Pictures')), true);
    await calls();
  });

  test('a refused picker shows its error and enables the buttons again', async () => {
    await pick({ error: 'Could not open the folder picker: no display' });
    await s.page.evaluate(() => addFolder());
    await s.page.waitForFunction(() => [...document.querySelectorAll('.toast-error')].some((n) => n.textContent === 'Could not open the folder picker: Could not open the folder picker: no display'));
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('add-folder-btn').disabled), false);
  });

  test('a double click on remove removes the folder once and reconnects once', async () => {
    await s.page.evaluate(() => {
      const remove = document.querySelector('#folders-list .folder-row[data-path="/home/ana/Notes"] .folder-remove');
      remove.click();
      remove.click();
    });
    await s.page.waitForFunction(() => !homeFolders.includes('/home/ana/Notes'));
    await new Promise((r) => setTimeout(r, 400));
    assert.deepStrictEqual(await s.page.evaluate(() => homeFolders), ['/home/ana/Work/', '/home/ana/Music', '/home/ana/Pictures']);
    assert.deepStrictEqual(await calls(), [['Connect', 'https://cloud.example.test', ['/home/ana/Work/', '/home/ana/Music', '/home/ana/Pictures'], '']]);
  });

  test('a removal commits by the fallback timer when no animation ends', async () => {
    await s.page.evaluate(() => {
      const row = document.querySelector('#folders-list .folder-row[data-path="/home/ana/Music"]');
      row.style.animation = 'none';
      removeFolder(homeFolders.indexOf('/home/ana/Music'));
    });
    assert.strictEqual(await s.page.evaluate(() => homeFolders.includes('/home/ana/Music')), true);
    await s.page.waitForFunction(() => !homeFolders.includes('/home/ana/Music'));
    assert.strictEqual((await calls()).length, 1);
  });

  test('quick add offers what is not shared yet, only once setup is complete', async () => {
    const chips = () => s.page.evaluate(() => (document.getElementById('folders-quick').hidden ? null
      : [...document.querySelectorAll('#folders-quick-list .chip')].map((c) => [c.textContent, c.title])));
    assert.deepStrictEqual(await chips(), [['Documents', '/home/ana/Documents']]);
    await s.page.evaluate(() => renderStatus('disconnected'));
    assert.strictEqual(await chips(), null);
    await s.page.evaluate(() => renderStatus('connected'));
    await s.page.click('#folders-quick-list .chip');
    assert.strictEqual(await chips(), null);
    const connects = await calls();
    assert.deepStrictEqual(connects[connects.length - 1][2].slice(-1), ['/home/ana/Documents']);
  });
});

describe('with the program behind the page', () => {
  let s;
  let shared;
  before(async () => {
    s = await openProgram({ signedIn: true });
    shared = path.join(s.home, 'Shared Work');
    fs.mkdirSync(shared);
    await s.page.evaluate(() => showView('home'));
    await s.page.waitForFunction(() => document.getElementById('conn-card').getAttribute('data-state') === 'connected', null, { timeout: 15000 });
  });
  after(async () => s && s.stop());

  const upgrades = async () => (await s.cloud.events()).filter((e) => e.kind === 'upgrade').length;
  const savedFolders = () => JSON.parse(fs.readFileSync(path.join(s.home, '.nimbrook', 'config.json'), 'utf8')).folders || [];
  // A new connection (after `before` dials) is up, in the program and on the page.
  const reconnected = async (before) => {
    await eventually(async () => (await upgrades()) > before, 15000);
    await eventually(() => s.page.evaluate(async () => (await window.go.main.App.GetStatus()) === 'connected' && homeStatus === 'connected'), 15000);
  };

  test('the card shows the live connection and the program\'s statistics', async () => {
    const c = await card(s.page);
    assert.deepStrictEqual([c.state, c.headline, c.chip, c.button], ['connected', 'Connected', ['connected', 'Connected'], ['Disconnect', false]]);
  });

  test('a folder chosen in the native picker is shared and the lane reconnects with it', async () => {
    const before = await upgrades();
    s.answerDialogs([{ path: shared }]);
    await s.page.click('#add-folder-btn');
    await s.page.waitForFunction((p) => homeFolders.includes(p), shared);
    const asked = s.dialogs();
    assert.ok(asked[asked.length - 1].includes('--directory'), JSON.stringify(asked[asked.length - 1]));
    await reconnected(before);
    assert.deepStrictEqual((await s.page.evaluate(() => window.go.main.App.GetConfig())).folders, [shared]);
    assert.deepStrictEqual(savedFolders(), [shared]);
    // A cancelled picker leaves everything as it was.
    s.answerDialogs([{ cancel: true }]);
    await s.page.click('#add-folder-btn');
    await s.page.waitForFunction(() => !folderPickerOpen && !document.getElementById('add-folder-btn').disabled);
    assert.deepStrictEqual(await s.page.evaluate(() => homeFolders), [shared]);
  });

  test('removing the folder while connected takes it out of the program\'s configuration', async () => {
    const before = await upgrades();
    await s.page.click('#folders-list .folder-remove');
    await reconnected(before);
    assert.deepStrictEqual((await s.page.evaluate(() => window.go.main.App.GetConfig())).folders, []);
    assert.deepStrictEqual(savedFolders(), []);
    assert.strictEqual(await s.page.evaluate(() => !document.getElementById('folders-empty').hidden), true);
  });

  test('a folder added while disconnected is sent by the next Connect', async () => {
    await s.page.click('#conn-primary');
    await s.page.waitForFunction(() => homeStatus === 'disconnected');
    s.answerDialogs([{ path: shared }]);
    await s.page.click('#folders-empty-add');
    await s.page.waitForFunction((p) => homeFolders.includes(p), shared);
    assert.deepStrictEqual((await s.page.evaluate(() => window.go.main.App.GetConfig())).folders, []);
    await s.page.click('#conn-primary');
    await s.page.waitForFunction(() => homeStatus === 'connected', null, { timeout: 15000 });
    assert.deepStrictEqual((await s.page.evaluate(() => window.go.main.App.GetConfig())).folders, [shared]);
  });

  test('quick flips of the read-only switch end on the value the program confirms', async () => {
    await s.page.evaluate(() => {
      const box = document.getElementById('read-only');
      for (let i = 0; i < 3; i++) {
        box.checked = !box.checked;
        box.dispatchEvent(new Event('change'));
      }
    });
    await s.page.waitForFunction(() => !document.getElementById('read-only').disabled);
    const state = await s.page.evaluate(async () => ({
      shown: document.getElementById('read-only').checked,
      program: (await window.go.main.App.GetConfig()).readOnly,
      badge: !document.getElementById('readonly-badge').hidden,
    }));
    assert.deepStrictEqual(state, { shown: true, program: true, badge: true });
  });

  test('an authentication refusal shows the alert, and connecting again clears it', async () => {
    await s.cloud.queueUpgrades([{ status: 401, body: 'revoked' }]);
    await s.cloud.close(1011, 'going away');
    await s.page.waitForFunction(() => !document.getElementById('auth-alert').hidden, null, { timeout: 15000 });
    assert.strictEqual((await card(s.page)).state, 'error');
    await s.page.click('#conn-primary');
    await s.page.waitForFunction(() => homeStatus === 'connected', null, { timeout: 15000 });
    assert.strictEqual((await card(s.page)).alert, null);
  });
});
