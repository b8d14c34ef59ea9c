// The permission request modal: drawn from the pending prompt's payload, answered
// once per click, kept in step with the poll and the close events; and, with the real
// program behind the page, a prompt raised by an agent's command over the fake cloud
// that the person answers in the page.
'use strict';

const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { openProgram } = require('./program_host');
const { installHold } = require('./page_fakes');
const { until, pageReady } = require('../../testing/webhost/host');

// In the page: a stand-in for the program's prompt methods. The pending prompt is
// what PendingGrantPrompt answers; an accepted answer clears it, as the program's
// resolveGrant does. `hold(name)` (added by installHold) makes the next call of
// `name` wait until the test settles it.
function installFakeProgram() {
  const fake = {
    pending: {},
    calls: [],
    held: [],
    queues: {},
    answers: { RespondGrantPromptVerified: '', RespondGrantPromptRemember: '' },
  };
  window.__fake = fake;
  const reply = (name) => {
    const queue = fake.queues[name];
    if (queue && queue.length) return queue.shift().promise;
    const answer = fake.answers[name];
    if (answer && typeof answer === 'object' && 'error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(answer);
  };
  const App = window.go.main.App;
  App.PendingGrantPrompt = () => {
    fake.calls.push(['PendingGrantPrompt']);
    const queue = fake.queues.PendingGrantPrompt;
    if (queue && queue.length) return queue.shift().promise;
    return Promise.resolve(fake.pending);
  };
  App.RespondGrantPrompt = (id, seconds) => {
    fake.calls.push(['RespondGrantPrompt', id, seconds]);
    if (fake.pending.id === id) fake.pending = {};
    return Promise.resolve(null);
  };
  App.RespondGrantPromptVerified = (id, seconds) => {
    fake.calls.push(['RespondGrantPromptVerified', id, seconds]);
    return reply('RespondGrantPromptVerified').then((r) => {
      if (!r && fake.pending.id === id) fake.pending = {};
      return r;
    });
  };
  App.RespondGrantPromptRemember = (id) => {
    fake.calls.push(['RespondGrantPromptRemember', id]);
    return reply('RespondGrantPromptRemember').then((r) => {
      if (!r && fake.pending.id === id) fake.pending = {};
      return r;
    });
  };
}

const now = () => Math.floor(Date.now() / 1000);

function prompt(over = {}) {
  return Object.assign(
    {
      id: 'p-' + Math.random().toString(16).slice(2),
      kind: 'shell_access',
      label: 'Run shell commands',
      risk: 'high',
      agent: 'Claude',
      hostname: 'desk-01',
      detail: 'ls -la ~/projects',
      options: [300, 900, 3600, 14400, 86400],
      unlimited: true,
      expires_at: now() + 120,
      purpose: 'tidy the build folder',
      requester_kind: 'agent',
      conversation: 'Build clean-up',
      external: false,
    },
    over,
  );
}

// What the modal shows, read from the page.
function modalState() {
  const shown = (id) => {
    const node = document.getElementById(id);
    return !!node && !node.hidden;
  };
  const text = (id) => (shown(id) ? document.getElementById(id).textContent : null);
  const buttons = [...document.querySelectorAll('#grant-prompt-durations button')];
  return {
    open: document.getElementById('grant-prompt-overlay').style.display === 'flex',
    id: grantPromptId,
    icon: document.querySelector('#grant-prompt-glyph use').getAttribute('href'),
    highRiskIcon: document.getElementById('grant-prompt-glyph').classList.contains('is-high-risk'),
    title: text('grant-prompt-title'),
    host: text('grant-prompt-host'),
    why: text('grant-prompt-why'),
    chat: text('grant-prompt-chat'),
    body: text('grant-prompt-body'),
    risk: shown('grant-prompt-risk'),
    external: shown('grant-prompt-external') ? document.getElementById('grant-prompt-external').innerHTML : null,
    consent: text('grant-prompt-consent'),
    detail: text('grant-prompt-detail'),
    unsandboxed: shown('grant-prompt-unsandboxed'),
    perms: shown('grant-prompt-perms') ? [...document.querySelectorAll('#grant-prompt-perm-list li')].map((li) => li.textContent) : null,
    buttons: buttons.map((b) => b.textContent),
    suggested: buttons.filter((b) => b.classList.contains('is-suggested')).map((b) => b.textContent),
    disabled: buttons.filter((b) => b.disabled).map((b) => b.textContent),
    unlimitedHint: buttons.length ? buttons[buttons.length - 1].title : '',
    remember: shown('grant-prompt-remember-row') ? document.getElementById('grant-prompt-remember').checked : null,
    rememberKind: shown('grant-prompt-remember-row') ? document.getElementById('grant-prompt-remember-kind').textContent : null,
    waiting: shown('grant-prompt-waiting'),
    error: text('grant-prompt-error'),
    denyDisabled: document.getElementById('grant-prompt-deny').disabled,
    countdown: shown('grant-prompt-countdown'),
    phone: text('grant-prompt-phone'),
    focused: document.activeElement ? document.activeElement.id || document.activeElement.textContent : null,
  };
}

describe('the permission request modal', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, PendingGrantPrompt: { value: {} } });
    await s.page.evaluate(installFakeProgram);
    await installHold(s.page);
  });
  after(async () => s && s.stop());
  beforeEach(async () => {
    await s.page.evaluate(() => {
      hideGrantPrompt();
      grantRememberBusy = null;
      grantRememberUncertain = false;
      __fake.pending = {};
      __fake.calls = [];
      __fake.queues = {};
      __fake.answers = { RespondGrantPromptVerified: '', RespondGrantPromptRemember: '' };
    });
  });

  // Raises `p` as the program would: pending, and announced by the UI event.
  async function raise(p) {
    await s.page.evaluate(async (p) => {
      __fake.pending = p;
      await window.go.main.App.TestEmit('grant:permission_request', p);
    }, p);
    await s.page.waitForFunction((id) => grantPromptId === id, p.id);
    return p;
  }
  const state = () => s.page.evaluate(modalState);
  const calls = (name) => s.page.evaluate((name) => __fake.calls.filter((c) => c[0] === name).map((c) => c.slice(1)), name);

  test('an agent asking for the shell: every line, durations in order, the first suggested and focused', async () => {
    const p = await raise(prompt());
    const got = await state();
    assert.deepStrictEqual(got, {
      open: true,
      id: p.id,
      icon: '#i-terminal',
      highRiskIcon: true,
      title: 'Claude asks to: Run shell commands',
      host: 'on desk-01',
      why: 'Why: tidy the build folder',
      chat: 'From the chat: Build clean-up',
      body: 'Approve for how long?',
      risk: true,
      external: null,
      consent: got.consent,
      detail: 'ls -la ~/projects',
      unsandboxed: false,
      perms: null,
      buttons: ['Allow 5 min', 'Allow 15 min', 'Allow 1 h', 'Allow 4 h', 'Allow 24 h', 'No time limit'],
      suggested: ['Allow 5 min'],
      disabled: [],
      unlimitedHint: 'Until you stop it under Tunnel → Temporary permissions, or sign out',
      remember: null,
      rememberKind: null,
      waiting: false,
      error: null,
      denyDisabled: false,
      countdown: true,
      phone: 'You can also approve this from your phone',
      focused: 'Allow 5 min',
    });
    assert.match(got.consent, /^While allowed, the agent can run commands with your user account’s access/);
  });

  const cases = [
    {
      name: 'a key of the vault: one Allow, no phone hint, no unlimited button',
      p: { kind: 'vault_use', label: 'Use a key kept on this computer', options: [60], unlimited: false },
      want: {
        icon: '#i-lock', buttons: ['Allow'], phone: null,
        title: 'Claude asks to: Use a key kept on this computer',
        consent: 'Allowing lets the agent make this one call with the key. The key itself never leaves this computer.',
      },
    },
    {
      name: 'an app install: one Allow, no body line, its permissions, the no-sandbox clause',
      p: {
        kind: 'app:notes', label: 'Install app: Notes', options: [60], unlimited: false, consent_only: true,
        app: { slug: 'notes', name: 'Notes', version: '1.0.0' }, sandboxed: false, phoneApprovalUnavailable: true,
        permissions: [
          { key: 'folder_read', vars: { path: '/home/me/Notes' } },
          { key: 'network' },
          { key: 'agents', vars: { names: '*' } },
          { key: 'teleport' },
          { key: 'tools', vars: { names: 'search, tag' } },
        ],
      },
      want: {
        icon: '#i-folder', title: 'Claude asks to: install Notes', body: null, buttons: ['Allow'], unsandboxed: true,
        perms: ['Read files in /home/me/Notes', 'Connect to any HTTPS site', 'Talk to all your agents', 'Offer tools: search, tag'],
        phone: 'The full permission list cannot be shown safely on the phone. Review and allow this install at this computer.',
      },
    },
    {
      name: 'a sandboxed app with nothing listable: no clause, no list, the name from the kind',
      p: { kind: 'app:calc', label: 'Install app: calc', options: [], consent_only: true, unlimited: false, sandboxed: true, permissions: [{ key: 'odd' }] },
      want: { title: 'Claude asks to: install calc', buttons: ['Allow'], unsandboxed: false, perms: null, phone: 'You can also approve this from your phone' },
    },
    {
      name: 'no durations: only Deny, which has the keyboard',
      p: { options: [], unlimited: true },
      want: { buttons: [], focused: 'grant-prompt-deny' },
    },
    {
      name: 'an offered 7200 s is labelled in minutes',
      p: { options: [7200, 0, -5, 30], unlimited: false },
      want: { buttons: ['Allow 120 min', 'Allow 1 min'], suggested: ['Allow 120 min'] },
    },
    {
      name: 'a persistent prompt has no countdown',
      p: { expires_at: -62135596800, persistent: true },
      want: { countdown: false },
    },
    {
      name: 'the person asked from the website',
      p: { requester_kind: 'user', agent: 'Ana', kind: 'browser_control', risk: 'medium', hostname: '', purpose: '', conversation: '' },
      want: {
        title: 'You, from the Nimbrook website, asked to: Control your browser', icon: '#i-globe', highRiskIcon: false, risk: false,
        host: null, why: null, chat: null,
      },
    },
    {
      name: 'an external agent: the warning with its name in bold',
      p: { external: true, agent: 'Outside <b>Bot</b>', kind: 'agent:outside', label: 'Acces la acest computer', risk: 'medium', options: [300, 900, 3600], unlimited: false },
      want: {
        icon: '#i-user', title: 'Outside <b>Bot</b> asks to: Use this computer',
        external: '<strong>Outside &lt;b&gt;Bot&lt;/b&gt;</strong> talks to people outside your company. Anyone writing to it could try to steer what it does here.',
      },
    },
    {
      name: 'an app on a local port and a kind without a name of its own',
      p: { kind: 'local_app:8080', label: 'Use an app on this computer (port 8080)', detail: '' },
      want: { icon: '#i-apps', title: 'Claude asks to: Use an app on this computer', detail: null },
    },
    {
      name: 'a kind the tables do not name shows the program label',
      p: { kind: 'mystery', label: 'Mystery access', risk: 'high' },
      want: { icon: '#i-lock', title: 'Claude asks to: Mystery access', consent: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await raise(prompt(c.p));
      const got = await state();
      const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, got[k]]));
      assert.deepStrictEqual(picked, c.want);
    });
  }

  test('a double click on a duration answers once, and the modal is closed before the call', async () => {
    const p = await raise(prompt());
    await s.page.evaluate(() => {
      const button = document.querySelector('#grant-prompt-durations button');
      window.__openAtCall = null;
      const respond = window.go.main.App.RespondGrantPrompt;
      window.go.main.App.RespondGrantPrompt = (...args) => {
        window.__openAtCall = grantPromptId;
        return respond(...args);
      };
      button.click();
      button.click();
      window.go.main.App.RespondGrantPrompt = respond;
    });
    assert.deepStrictEqual(await calls('RespondGrantPrompt'), [[p.id, 300]]);
    assert.strictEqual(await s.page.evaluate(() => window.__openAtCall), '');
    assert.strictEqual((await state()).open, false);
  });

  test('Deny answers 0; the unlimited button answers -1', async () => {
    const a = await raise(prompt());
    await s.page.click('#grant-prompt-deny');
    const b = await raise(prompt());
    await s.page.click('#grant-prompt-durations button:last-child');
    assert.deepStrictEqual(await calls('RespondGrantPrompt'), [[a.id, 0], [b.id, -1]]);
  });

  test('a newer prompt takes the modal over; the late close of the older one leaves it open', async () => {
    const a = await raise(prompt({ kind: 'ssh_keys' }));
    await s.page.evaluate(() => { window.__staleButton = document.querySelector('#grant-prompt-durations button'); });
    const b = await raise(prompt({ kind: 'env_files', risk: 'medium', options: [900], unlimited: false }));
    await s.page.evaluate((id) => window.go.main.App.TestEmit('grant:permission_closed', { id }), a.id);
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    let got = await state();
    assert.strictEqual(got.open, true);
    assert.strictEqual(got.id, b.id);
    assert.deepStrictEqual(got.buttons, ['Allow 15 min']);
    // A button kept from the older prompt answers nothing.
    await s.page.evaluate(() => window.__staleButton.click());
    // Closed as the program closes it: no longer pending, so a poll cannot bring it back.
    await s.page.evaluate((id) => {
      __fake.pending = {};
      return window.go.main.App.TestEmit('grant:permission_closed', { id });
    }, b.id);
    await s.page.waitForFunction(() => !grantPromptId);
    got = await state();
    assert.strictEqual(got.open, false);
    assert.deepStrictEqual(await calls('RespondGrantPrompt'), []);
  });

  test('a verified approval waits with approvals disabled, shows its failure and succeeds on retry', async () => {
    const p = await raise(prompt({ can_remember_refusal: true, privilege_kind: 'shell' }));
    const held = await s.page.evaluate(() => __fake.hold('RespondGrantPromptVerified'));
    await s.page.click('#grant-prompt-durations button:nth-child(2)');
    let got = await state();
    assert.strictEqual(got.waiting, true);
    assert.strictEqual(got.disabled.length, 6);
    assert.strictEqual(got.denyDisabled, false);
    assert.strictEqual(got.rememberKind, 'for this agent’s requests for this access');
    // A second click while the first runs changes nothing.
    await s.page.evaluate(() => answerGrantPrompt(300, false));
    await s.page.evaluate((i) => __fake.held[i].resolve('offline'), held);
    await s.page.waitForFunction(() => !document.getElementById('grant-prompt-error').hidden);
    got = await state();
    assert.strictEqual(got.open, true);
    assert.strictEqual(got.error, 'Could not confirm this approval. Check the connection and try again.');
    assert.deepStrictEqual(got.disabled, []);
    assert.strictEqual(got.waiting, false);
    // A thrown call counts as a failure too.
    await s.page.evaluate(() => { __fake.answers.RespondGrantPromptVerified = { error: 'bridge down' }; });
    await s.page.click('#grant-prompt-durations button:nth-child(1)');
    await s.page.waitForFunction(() => !grantRememberBusy);
    assert.strictEqual((await state()).open, true);
    await s.page.evaluate(() => { __fake.answers.RespondGrantPromptVerified = ''; });
    await s.page.click('#grant-prompt-durations button:nth-child(3)');
    await s.page.waitForFunction(() => !grantPromptId);
    assert.deepStrictEqual(await calls('RespondGrantPromptVerified'), [[p.id, 900], [p.id, 300], [p.id, 3600]]);
    assert.deepStrictEqual(await calls('RespondGrantPrompt'), []);
  });

  test('an uncertain remembered refusal disables approvals until the prompt changes; Deny stays', async () => {
    const p = await raise(prompt({ can_remember_refusal: true, privilege_kind: 'rizodiv_control', kind: 'rizodiv_control' }));
    assert.strictEqual((await state()).rememberKind, 'for this agent’s screen control requests');
    await s.page.check('#grant-prompt-remember');
    await s.page.evaluate(() => { __fake.answers.RespondGrantPromptRemember = 'uncertain'; });
    await s.page.click('#grant-prompt-deny');
    await s.page.waitForFunction(() => grantRememberUncertain === true);
    let got = await state();
    assert.strictEqual(got.open, true);
    assert.strictEqual(got.disabled.length, got.buttons.length);
    assert.strictEqual(got.remember, true);
    assert.strictEqual(got.denyDisabled, false);
    assert.match(got.error, /^Could not confirm the preference/);
    await s.page.evaluate(() => answerGrantPrompt(300, false));
    assert.deepStrictEqual(await calls('RespondGrantPromptVerified'), []);
    // A rejected refusal leaves the prompt answerable again.
    await s.page.evaluate(() => { __fake.answers.RespondGrantPromptRemember = 'failed'; });
    await s.page.click('#grant-prompt-deny');
    await s.page.waitForFunction(() => grantRememberUncertain === false && !grantRememberBusy);
    got = await state();
    assert.strictEqual(got.error, 'The refusal could not be saved. You can still Allow or Deny this request.');
    assert.deepStrictEqual(got.disabled, []);
    // A plain Deny (box unchecked) closes it.
    await s.page.uncheck('#grant-prompt-remember');
    await s.page.click('#grant-prompt-deny');
    assert.deepStrictEqual(await calls('RespondGrantPromptRemember'), [[p.id], [p.id]]);
    assert.deepStrictEqual(await calls('RespondGrantPrompt'), [[p.id, 0]]);
    assert.strictEqual((await state()).open, false);
  });

  test('after a reload an uncertain prompt comes back checked, with approvals disabled', async () => {
    const p = prompt({ can_remember_refusal: true, privilege_kind: 'shell', remember_uncertain: true });
    await s.page.evaluate((p) => { __fake.pending = p; }, p);
    await s.page.evaluate(() => refreshPendingGrantPrompt());
    await s.page.waitForFunction((id) => grantPromptId === id, p.id);
    const got = await state();
    assert.strictEqual(got.remember, true);
    assert.strictEqual(got.disabled.length, got.buttons.length);
    assert.match(got.error, /^Could not confirm the preference/);
    assert.strictEqual(got.focused, 'grant-prompt-deny');
    // The next prompt starts answerable again.
    await raise(prompt({ can_remember_refusal: true, privilege_kind: 'shell' }));
    const next = await state();
    assert.deepStrictEqual([next.disabled, next.error, next.remember], [[], null, false]);
  });

  test('the poll opens what is pending, and closes only the prompt it started with', async () => {
    const a = prompt();
    await s.page.evaluate((p) => { __fake.pending = p; }, a);
    await s.page.evaluate(() => refreshPendingGrantPrompt());
    assert.strictEqual((await state()).id, a.id);
    // A poll that started with A on screen finds nothing, but B arrived meanwhile.
    // The hold and the poll start in one step, so the page's own 2 s poll cannot take
    // the held answer in between.
    const held = await s.page.evaluate(() => {
      __fake.calls = [];
      const i = __fake.hold('PendingGrantPrompt');
      window.__poll = refreshPendingGrantPrompt();
      return i;
    });
    // Only one poll runs at a time: a second one while the first waits asks nothing.
    const asked = await s.page.evaluate(async () => {
      await refreshPendingGrantPrompt();
      return __fake.calls.filter((c) => c[0] === 'PendingGrantPrompt').length;
    });
    assert.strictEqual(asked, 1);
    const b = await raise(prompt());
    await s.page.evaluate((i) => __fake.held[i].resolve({}), held);
    await s.page.evaluate(() => window.__poll);
    assert.strictEqual((await state()).id, b.id);
    // A failed poll changes nothing; a poll that finds nothing closes B.
    await s.page.evaluate(() => {
      const i = __fake.hold('PendingGrantPrompt');
      __fake.held[i].reject('down');
    });
    await s.page.evaluate(() => refreshPendingGrantPrompt());
    assert.strictEqual((await state()).id, b.id);
    await s.page.evaluate(() => { __fake.pending = {}; });
    await s.page.evaluate(() => refreshPendingGrantPrompt());
    assert.strictEqual((await state()).open, false);
  });

  test('a poll answer naming a prompt answered while it ran does not bring it back', async () => {
    const p = await raise(prompt());
    const held = await s.page.evaluate(() => {
      const i = __fake.hold('PendingGrantPrompt');
      window.__poll = refreshPendingGrantPrompt();
      return i;
    });
    await s.page.click('#grant-prompt-durations button');
    await s.page.evaluate(([i, p]) => __fake.held[i].resolve(p), [held, p]);
    await s.page.evaluate(() => window.__poll);
    assert.strictEqual((await state()).open, false);
    // The next poll still draws it while the program keeps it pending.
    await s.page.evaluate((p) => { __fake.pending = p; }, p);
    await s.page.evaluate(() => refreshPendingGrantPrompt());
    assert.strictEqual((await state()).id, p.id);
  });

  test('the page polls every 2 s and when the window comes back', async () => {
    const count = async () => (await calls('PendingGrantPrompt')).length;
    await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.ok((await count()) >= 1);
    // The interval: a poll comes without any trigger.
    const before = await count();
    await s.page.waitForFunction((n) => __fake.calls.filter((c) => c[0] === 'PendingGrantPrompt').length > n, before, { timeout: 6000 });
    const beforeShow = await count();
    await s.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow')));
    assert.ok((await count()) > beforeShow);
  });

  test('the countdown drains from the deadline, and a language switch neither refills it nor loses the answer state', async () => {
    await s.page.evaluate(() => {
      window.__realNow = window.__realNow || Date.now;
      window.__fakeNow = window.__realNow();
      Date.now = () => window.__fakeNow;
    });
    try {
      const deadline = await s.page.evaluate(() => Math.floor(window.__fakeNow / 1000) + 40);
      const p = await raise(prompt({ expires_at: deadline, can_remember_refusal: true, remember_uncertain: true, privilege_kind: 'shell' }));
      const read = () => s.page.evaluate(() => ({
        width: parseFloat(document.getElementById('grant-prompt-bar').style.width),
        text: document.getElementById('grant-prompt-expires').textContent,
        sr: document.getElementById('grant-prompt-sr').textContent,
      }));
      let got = await read();
      assert.ok(got.width > 97, String(got.width));
      assert.match(got.text, /^This request expires in (40|39) s$/);
      assert.strictEqual(got.sr, got.text);
      await s.page.evaluate(() => { window.__fakeNow += 20000; });
      await s.page.waitForFunction(() => parseFloat(document.getElementById('grant-prompt-bar').style.width) < 60);
      await s.page.evaluate(() => loadLanguage('ro'));
      got = await read();
      assert.ok(got.width > 40 && got.width < 60, String(got.width));
      assert.match(got.text, /^Cererea expiră în 2\d s$/);
      const ro = await state();
      assert.strictEqual(ro.id, p.id);
      assert.strictEqual(ro.remember, true);
      assert.strictEqual(ro.disabled.length, ro.buttons.length);
      assert.match(ro.error, /^Preferința nu a putut fi confirmată/);
      assert.strictEqual(ro.buttons[0], 'Permite 5 min');
      await s.page.evaluate(() => { window.__fakeNow += 30000; });
      await s.page.waitForFunction(() => document.getElementById('grant-prompt-expires').textContent === 'Cererea expiră în 0 s');
      assert.strictEqual(await s.page.evaluate(() => grantCountdownTimer), null);
      assert.strictEqual(await s.page.evaluate(() => document.getElementById('grant-prompt-bar').style.width), '0%');
    } finally {
      await s.page.evaluate(async () => {
        Date.now = window.__realNow;
        await loadLanguage('en');
      });
    }
    // Closing fills the bar for the next prompt (read in the same step: the page's
    // own poll may raise the still-pending prompt again right after).
    const width = await s.page.evaluate(() => {
      hideGrantPrompt();
      return document.getElementById('grant-prompt-bar').style.width;
    });
    assert.strictEqual(width, '100%');
  });

  test('Escape and clicks beside the panel do not dismiss it', async () => {
    await raise(prompt());
    await s.page.keyboard.press('Escape');
    await s.page.mouse.click(5, 5);
    assert.strictEqual((await state()).open, true);
    assert.deepStrictEqual(await calls('RespondGrantPrompt'), []);
  });
});

describe('with the program behind the page', () => {
  let s;
  let share;
  before(async () => {
    share = fs.mkdtempSync(path.join(os.tmpdir(), 'grant-share-'));
    s = await openProgram({ signedIn: true, config: { folders: [share] } });
    await s.cloud.waitForKind('upgrade', 15000);
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected', null, { timeout: 15000 });
  });
  after(async () => {
    if (s) await s.stop();
    if (share) fs.rmSync(share, { recursive: true, force: true });
  });

  const requester = { kind: 'agent', agent_slug: 'outside', name: 'Outside Bot', audience: 'external' };
  const stat = (id) => ({ type: 'fs.command', id, action: 'stat', path: share, requester, wait_budget_ms: 60000 });
  // A message the program sent on the device socket, searched from the start: the
  // answer's own messages and the command's result race each other.
  async function sent(match, ms = 20000) {
    const until = Date.now() + ms;
    for (;;) {
      const found = (await s.cloud.events(0)).find((e) => e.kind === 'message' && e.json && match(e.json));
      if (found) return found.json;
      if (Date.now() > until) throw new Error('the program sent no matching message in time');
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const result = (id) => sent((m) => m.type === 'fs.result' && m.id === id);

  test("an agent's command raises the prompt; allowing it in the page lets the command run", async () => {
    assert.ok(await s.cloud.send(stat('e1')));
    const asked = await sent((m) => m.type === 'device.approval_request' && m.kind === 'agent:outside');
    await s.page.waitForFunction((id) => grantPromptId === id, asked.id, { timeout: 10000 });
    const shown = await s.page.evaluate(modalState);
    // The program marks an external agent's label itself.
    assert.strictEqual(shown.title, 'Outside Bot (external agent) asks to: Use this computer');
    assert.deepStrictEqual(shown.buttons, ['Allow 5 min', 'Allow 15 min', 'Allow 1 h']);
    assert.match(shown.external, /^<strong>Outside Bot \(external agent\)<\/strong> talks to people outside your company/);
    assert.strictEqual(shown.consent, 'This agent is not on the list of agents that can use this computer. Allowing lets it in for that long (the screen too, if that is what it asked for); your list stays as it is.');

    await s.page.click('#grant-prompt-durations button:nth-child(2)');
    const first = await result('e1');
    assert.strictEqual(first.exists, true, JSON.stringify(first));
    const resolved = await sent((m) => m.type === 'device.approval_resolved' && m.id === asked.id);
    assert.deepStrictEqual([resolved.approved, resolved.via, resolved.seconds], [true, 'local', 900]);
    assert.strictEqual(await s.page.evaluate(() => grantPromptId), '');
    const pending = await s.page.evaluate(() => window.go.main.App.PendingGrantPrompt());
    assert.deepStrictEqual(pending, {});

    // The grant holds: the next command runs without a question.
    assert.ok(await s.cloud.send(stat('e2')));
    assert.strictEqual((await result('e2')).exists, true);
  });

  test('reading a shielded file is refused with a prompt; allowing it in the page lets the repeat read it', async () => {
    fs.writeFileSync(path.join(share, '.env'), 'TOKEN_NAME=demo\n');
    const read = (id) => ({ type: 'fs.command', id, action: 'read_file', path: path.join(share, '.env') });
    assert.ok(await s.cloud.send(read('r1')));
    const refused = await result('r1');
    assert.strictEqual(refused.ok, false, JSON.stringify(refused));
    assert.strictEqual(refused.code, 'env_files_not_granted');
    assert.strictEqual(refused.prompted, true);
    await s.page.waitForFunction((id) => grantPromptId === id, refused.approval_id, { timeout: 10000 });
    const shown = await s.page.evaluate(modalState);
    assert.match(shown.title, /asks to: Access \.env files$/);
    assert.strictEqual(shown.countdown, true);
    assert.strictEqual(shown.buttons[0], 'Allow 5 min');

    await s.page.click('#grant-prompt-durations button:first-child');
    await until(s.page, async () => (await window.go.main.App.ListOverrides()).some((g) => g.kind === 'env_files'));
    assert.ok(await s.cloud.send(read('r2')));
    assert.strictEqual((await result('r2')).content, 'TOKEN_NAME=demo\n');
  });

  test('a reload while a prompt is pending draws it again at start', async () => {
    const requesterR = { kind: 'agent', agent_slug: 'reloader', name: 'Reloader', audience: 'external' };
    assert.ok(await s.cloud.send({ type: 'fs.command', id: 'l1', action: 'stat', path: share, requester: requesterR, wait_budget_ms: 60000 }));
    const asked = await sent((m) => m.type === 'device.approval_request' && m.kind === 'agent:reloader');
    await s.page.waitForFunction((id) => grantPromptId === id, asked.id, { timeout: 10000 });
    await s.page.reload();
    await pageReady(s.page);
    await s.page.waitForFunction((id) => grantPromptId === id, asked.id, { timeout: 10000 });
    assert.strictEqual((await s.page.evaluate(modalState)).title, 'Reloader (external agent) asks to: Use this computer');
    await s.page.click('#grant-prompt-deny');
    await result('l1');
  });

  test('the answer methods check their arguments and refuse prompts that are not pending', async () => {
    const got = await s.page.evaluate(async () => {
      const App = window.go.main.App;
      const settle = (p) => p.then((v) => ['ok', v], (e) => ['error', String(e)]);
      return [
        await settle(App.RespondGrantPromptVerified('no-such-prompt', 900)),
        await settle(App.RespondGrantPromptRemember('no-such-prompt')),
        await settle(App.RespondGrantPrompt('no-such-prompt', 300)),
        await settle(App.RespondGrantPrompt('no-such-prompt')),
        await settle(App.RespondGrantPromptVerified(7, 900)),
        await settle(App.RespondGrantPrompt('x', 1.5)),
      ];
    });
    assert.deepStrictEqual(got, [
      ['ok', 'unavailable'],
      ['ok', 'unavailable'],
      ['ok', null],
      ['error', 'RespondGrantPrompt: argument 2 is missing'],
      ['error', 'RespondGrantPromptVerified: argument 1 must be a text'],
      ['error', 'RespondGrantPrompt: argument 2 must be a whole number'],
    ]);
  });

  test('denying in the page refuses the prompt and the page stays closed', async () => {
    const requesterB = { kind: 'agent', agent_slug: 'stranger', name: 'Stranger', audience: 'external' };
    assert.ok(await s.cloud.send({ type: 'fs.command', id: 'd1', action: 'stat', path: share, requester: requesterB, wait_budget_ms: 60000 }));
    const asked = await sent((m) => m.type === 'device.approval_request' && m.kind === 'agent:stranger');
    await s.page.waitForFunction((id) => grantPromptId === id, asked.id, { timeout: 10000 });
    await s.page.click('#grant-prompt-deny');
    const refused = await result('d1');
    assert.notStrictEqual(refused.exists, true, JSON.stringify(refused));
    const resolved = await sent((m) => m.type === 'device.approval_resolved' && m.id === asked.id);
    assert.strictEqual(resolved.approved, false);
    await s.page.evaluate(() => refreshPendingGrantPrompt());
    assert.strictEqual(await s.page.evaluate(() => grantPromptId), '');
  });
});
