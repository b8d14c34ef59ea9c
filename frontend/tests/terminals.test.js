// The terminal picker and the chat's terminal view, asked for by the framed portal,
// in the real browser. The program's terminal methods are scripted inside the page:
// each test decides what they answer and when.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { configFor } = require('./page_host');
const { until } = require('../../testing/webhost/host');
const { PORTAL, openPortal, eventually } = require('./portal_stand_in');

const COMPANY = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';
const AGENT = '6fa459ea-ee8a-4ca4-894e-db77e160355e';
const CONV = '0f8fad5b-d9cb-469f-a165-70867728950e';
const OTHER_CONV = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const CONNECTION = '16fd2706-8baf-433b-82eb-8c7fada847da';
const CONNECTION_GEN = '886313e1-3b8a-4372-9b90-0c9aee199e5d';

const codex = (over = {}) => Object.assign({
  id: 'codex_cli', label: 'Codex CLI', installed: true, version: '0.163.0',
  newSession: true, attach: true, resume: true, reason: '',
}, over);
const claude = (over = {}) => Object.assign({
  id: 'claude_cli', label: 'Claude CLI', installed: true, version: '2.1.0',
  newSession: true, attach: false, resume: true, reason: '',
}, over);
const scout = (over = {}) => Object.assign({
  id: AGENT, slug: 'scout', name: 'Scout', companyId: COMPANY, companyName: 'Acme', projectId: '',
  runtime: 'cloud', canConnect: true, reason: '',
}, over);
const terminalsView = (over = {}) => Object.assign({
  generation: '7', connected: true, capabilities: ['cli_connections'], errorCode: '', error: '',
  providers: [codex(), claude()], workspaces: [{ id: 'w1', label: 'proj' }], agents: [scout()], sessions: [],
}, over);
const entry = (handle, over = {}) => Object.assign({
  handle, label: '', state: 'idle', folder: '', updatedAt: 0, live: true, canAttach: true, canResume: false, reason: '',
}, over);
const found = (generation, entries, over = {}) => Object.assign({
  generation, entries, manualResume: false, savedTruncated: false, errorCode: '', error: '',
}, over);

// A signed-in page with the stand-in portal on screen, one shared folder, the agent
// shared here, and the terminal methods answering from `window.__term.data`:
// "view" for GetCLITerminals, "discover" keyed by provider and folder, and a value
// per other method. An answer {throw: text} rejects; "hold" waits for the test.
async function openTerminals(data, configOver = {}) {
  const s = await openPortal({
    GetConfig: { value: configFor({ tokenKind: 'device', server: PORTAL, folders: ['/home/u/proj'], ...configOver }) },
    ListDeviceAgents: { value: { agents: [{ slug: 'scout', name: 'Scout', here: 'active', cliAllowed: true }] } },
    AppIdentity: { value: { fingerprint: 'f'.repeat(32), hostname: 'desk' } },
    SetAllowUnrestrictedShell: { value: '' },
    ShareAgent: { value: { agents: [{ slug: 'scout', name: 'Scout', here: 'active', cliAllowed: true }] } },
    SelectFolders: { value: '/home/u/other' },
  });
  await until(s.page, () => frameState('cloud-portal-frame').booted && portalShown === 'cloud');
  await s.page.evaluate((d) => {
    const term = (window.__term = { calls: [], held: [], data: d });
    const answer = (name, args, how) => {
      term.calls.push({ name, args });
      if (how === 'hold') return new Promise((resolve, reject) => term.held.push({ name, args, resolve, reject }));
      if (how && how.throw) return Promise.reject(new Error(how.throw));
      return Promise.resolve(how === undefined ? null : JSON.parse(JSON.stringify(how)));
    };
    const App = window.go.main.App;
    App.GetCLITerminals = (...a) => answer('GetCLITerminals', a, term.data.view);
    App.DiscoverCLITerminals = (...a) => answer('DiscoverCLITerminals', a, (term.data.discover || {})[a[0].provider + ':' + a[0].workspaceId]);
    for (const name of ['ConnectCLITerminal', 'DisconnectCLITerminal', 'ShowCLITerminalApp', 'OpenChatTerminalView',
      'ReadChatTerminalView', 'WriteChatTerminalView', 'CloseChatTerminalView']) {
      App[name] = (...a) => answer(name, a, term.data[name]);
    }
  }, data);
  const frame = s.cloudFrame();
  s.send = (msg) => frame.evaluate((m) => send(m), msg);
  // Every message the portal heard for request `id`.
  s.heard = (id) => frame.evaluate((i) => window.got.filter((m) => m.id === i), id);
  s.reply = (id, n = 1) => eventually(async () => {
    const got = await s.heard(id);
    return got.length >= n && got[n - 1];
  });
  s.calls = (name) => s.page.evaluate((n) => window.__term.calls.filter((c) => c.name === n).map((c) => c.args), name);
  s.setData = (key, value) => s.page.evaluate(([k, v]) => { window.__term.data[k] = v; }, [key, value]);
  // Settles the i-th held call of `name`.
  s.settle = async (name, i, value) => {
    await until(s.page, ([n, k]) => window.__term.held.filter((h) => h.name === n).length > k, [name, i]);
    await s.page.evaluate(([n, k, v]) => window.__term.held.filter((h) => h.name === n)[k].resolve(v), [name, i, value]);
  };
  s.sheet = () => s.page.evaluate(() => ({
    open: modalVisible('terminal-picker-overlay'),
    title: $('terminal-picker-title').textContent,
    lead: $('terminal-picker-lead').textContent,
    text: $('terminal-picker-body').innerText,
    error: ($('terminal-picker-body').querySelector('.terminal-picker-error') || {}).textContent || '',
    notice: ($('terminal-picker-body').querySelector('.terminal-picker-notice') || {}).textContent || '',
    buttons: Array.from($('terminal-picker-body').querySelectorAll('button')).map((b) => ({
      key: b.dataset.key, text: b.innerText.replace(/\s+/g, ' ').trim(), disabled: b.disabled, title: b.title,
    })),
    focus: document.activeElement && (document.activeElement.dataset.key || document.activeElement.id),
  }));
  s.click = (key) => s.page.evaluate((k) => document.querySelector(`#terminal-picker-overlay [data-key="${k}"]`).click(), key);
  s.connect = (id, over = {}) => s.send(Object.assign({ op: 'terminal-connect', id, agentSlug: 'scout' }, over));
  return s;
}

const button = (sheet, key) => sheet.buttons.find((b) => b.key === key);

test('the picker lists the open terminals, connects the chosen one and tells the portal only the chat', async () => {
  const s = await openTerminals({
    view: terminalsView({ workspaces: [{ id: 'w1', label: 'proj' }, { id: 'w2', label: 'site' }] }),
    discover: {
      'codex_cli:w1': found('7', [
        entry('h1', { label: 'fix the parser', state: 'active', folder: 'sub', reason: 'Codex 0.163' }),
        entry('h2', { folder: '.', canAttach: false }),
        entry('h3', { live: false, canResume: true }),
        entry(''),
      ]),
      'codex_cli:w2': found('7', [], { errorCode: 'discovery_timeout' }),
    },
    ConnectCLITerminal: { ok: true, sessionId: 's-1', conversationId: OTHER_CONV.toUpperCase() },
  });
  try {
    await s.connect('c1', { companyId: COMPANY.toUpperCase(), agentId: AGENT, conversationId: CONV.toUpperCase() });
    assert.deepStrictEqual(await s.reply('c1'), { type: 'nimbrook-app', op: 'terminal-connect', id: 'c1', phase: 'open' });
    await until(s.page, () => !!document.querySelector('[data-key^="open:"]'));
    const sheet = await s.sheet();
    assert.strictEqual(sheet.open, true);
    assert.strictEqual(sheet.focus, 'terminal-picker-cancel');
    assert.strictEqual(sheet.title, 'Connect a terminal to Scout');
    assert.match(sheet.lead, /^The terminal answers in this chat\. Scout’s other chats/);
    // Every shared folder is asked once, for the view's generation and agent.
    const asked = (await s.calls('DiscoverCLITerminals')).map((a) => a[0]);
    assert.deepStrictEqual(asked.map((r) => r.workspaceId).sort(), ['w1', 'w2']);
    assert.deepStrictEqual(asked[0], {
      generation: '7', provider: 'codex_cli', workspaceId: asked[0].workspaceId,
      companyId: COMPANY, agentId: AGENT, agentSlug: 'scout',
    });
    // Live entries only, with their folder, state and reason; one that cannot be
    // joined is shown disabled; a failed folder shows its error beside them.
    const open = sheet.buttons.filter((b) => b.key.startsWith('open:'));
    assert.deepStrictEqual(open, [
      { key: 'open:codex_cli:w1:h1', text: 'fix the parser proj/sub · open now, working — Codex 0.163', disabled: false, title: '' },
      { key: 'open:codex_cli:w1:h2', text: 'proj proj · open now', disabled: true, title: '' },
    ]);
    assert.match(sheet.text, /site: Codex did not answer within 8 seconds/);
    assert.doesNotMatch(sheet.text, /No open Codex terminals/);
    assert.match(sheet.text, /A Claude terminal that is already running cannot be joined/);

    // A second request while the sheet is open is refused and leaves it alone.
    await s.connect('c2');
    assert.deepStrictEqual(await s.reply('c2'), {
      type: 'nimbrook-app', op: 'terminal-connect', id: 'c2', phase: 'done', ok: false, errorCode: 'busy',
      error: 'A terminal picker is already open in Nimbrook Rizodiv.',
    });
    assert.strictEqual((await s.sheet()).open, true);

    await s.click('open:codex_cli:w1:h1');
    const done = await s.reply('c1', 2);
    assert.deepStrictEqual(done, {
      type: 'nimbrook-app', op: 'terminal-connect', id: 'c1', phase: 'done', ok: true, conversationId: OTHER_CONV,
    });
    assert.deepStrictEqual((await s.calls('ConnectCLITerminal'))[0], [{
      generation: '7', provider: 'codex_cli', mode: 'attach', workspaceId: 'w1', sourceHandle: 'h1', nativeSessionId: '',
      companyId: COMPANY, agentId: AGENT, agentSlug: 'scout', conversationId: CONV, title: '', resumeConfirmed: false,
    }]);
    assert.strictEqual((await s.sheet()).open, false);
    // Nothing of the local terminal reached the portal.
    assert.doesNotMatch(JSON.stringify(await s.heard('c1')), /h1|proj|s-1/);
  } finally {
    await s.stop();
  }
});

test('a refused connect keeps the sheet open with its reason; a closed terminal or a changed connection loads the view again', async () => {
  const s = await openTerminals({
    view: terminalsView(),
    discover: { 'codex_cli:w1': found('7', [entry('h1', { label: 'main' })]) },
  });
  try {
    await s.connect('c1', { conversationId: CONV });
    await until(s.page, () => !!document.querySelector('[data-key="open:codex_cli:w1:h1"]'));
    // [connect answer, sheet error, whether the view is loaded again]
    const cases = [
      [{ ok: false, errorCode: 'read_only', error: 'x' }, 'This computer is read-only. Review its settings before allowing a CLI to make changes.', false],
      [{ ok: false, errorCode: 'connection_refused', error: 'Nimbrook could not authorize this terminal connection.' }, 'Nimbrook could not authorize this terminal connection.', false],
      [{ ok: false, errorCode: 'network', error: '  ' }, 'The connection was not confirmed. Check again to see its state before retrying.', false],
      [{ ok: false, errorCode: 'open_failed', error: 'e'.repeat(2000) }, 'e'.repeat(1600), false],
      [{ throw: 'the bridge went away' }, 'the bridge went away', false],
      [{ ok: false, errorCode: 'terminal_closed', error: '' }, 'That terminal closed after it was found. Choose another one, or check again.', true],
      [{ ok: false, errorCode: 'stale_session', error: '' }, 'This computer’s connection changed while you were choosing. Check again.', true],
    ];
    for (const [answer, error, reloads] of cases) {
      await s.setData('ConnectCLITerminal', answer);
      const loads = (await s.calls('GetCLITerminals')).length;
      const searches = (await s.calls('DiscoverCLITerminals')).length;
      await s.click('open:codex_cli:w1:h1');
      await until(s.page, (e) => ($('terminal-picker-body').querySelector('.terminal-picker-error') || {}).textContent === e, error);
      if (reloads) {
        await until(s.page, ([l, d]) => window.__term.calls.filter((c) => c.name === 'GetCLITerminals').length > l &&
          window.__term.calls.filter((c) => c.name === 'DiscoverCLITerminals').length > d &&
          !!document.querySelector('[data-key="open:codex_cli:w1:h1"]'), [loads, searches]);
        // The reload keeps the reason on screen.
        assert.strictEqual((await s.sheet()).error, error);
      } else {
        assert.strictEqual((await s.calls('GetCLITerminals')).length, loads, JSON.stringify(answer));
      }
      assert.strictEqual((await s.sheet()).open, true);
      assert.deepStrictEqual(await s.heard('c1'), [{ type: 'nimbrook-app', op: 'terminal-connect', id: 'c1', phase: 'open' }]);
    }
    // An answer whose chat id is no UUID: the chat the portal named.
    await s.setData('ConnectCLITerminal', { ok: true, sessionId: 's', conversationId: 'not-a-uuid' });
    await s.click('open:codex_cli:w1:h1');
    assert.deepStrictEqual(await s.reply('c1', 2), {
      type: 'nimbrook-app', op: 'terminal-connect', id: 'c1', phase: 'done', ok: true, conversationId: CONV,
    });
  } finally {
    await s.stop();
  }
});

test('a new terminal opens at once in the one shared folder, and asks which folder when there are several', async () => {
  const s = await openTerminals({
    view: terminalsView({ providers: [codex(), claude({ newSession: false, reason: 'unsupported_version' })] }),
    discover: { 'codex_cli:w1': found('7', []) },
    ConnectCLITerminal: { ok: true, sessionId: 's', conversationId: OTHER_CONV },
  });
  try {
    // Without a chat the service opens one; its id goes back.
    await s.connect('c1');
    await until(s.page, () => /No open Codex terminals/.test($('terminal-picker-body').innerText));
    const sheet = await s.sheet();
    assert.match(sheet.lead, /^The terminal answers in a new chat with Scout\./);
    assert.deepStrictEqual(button(sheet, 'new:claude_cli'), {
      key: 'new:claude_cli', text: 'New Claude terminal', disabled: true, title: 'unsupported_version',
    });
    assert.match(sheet.text, /Claude CLI: unsupported_version/);
    await s.click('new:codex_cli');
    assert.deepStrictEqual(await s.reply('c1', 2), {
      type: 'nimbrook-app', op: 'terminal-connect', id: 'c1', phase: 'done', ok: true, conversationId: OTHER_CONV,
    });
    const first = (await s.calls('ConnectCLITerminal'))[0][0];
    assert.deepStrictEqual([first.mode, first.workspaceId, first.sourceHandle, first.conversationId], ['new', 'w1', '', '']);

    await s.setData('view', terminalsView({ workspaces: [{ id: 'w1', label: 'proj' }, { id: 'w2', label: 'site' }] }));
    await s.connect('c2', { conversationId: CONV });
    await until(s.page, () => !!document.querySelector('[data-key="new:codex_cli"]') && !document.querySelector('[data-key="new:codex_cli"]').disabled);
    await s.click('new:codex_cli');
    const choice = (await s.sheet()).buttons.filter((b) => b.key.startsWith('folder:'));
    assert.deepStrictEqual(choice.map((b) => [b.key, b.text]), [['folder:codex_cli:w1', 'proj'], ['folder:codex_cli:w2', 'site']]);
    assert.strictEqual((await s.calls('ConnectCLITerminal')).length, 1, 'nothing is connected before the folder is chosen');
    await s.click('folder:codex_cli:w2');
    await s.reply('c2', 2);
    const second = (await s.calls('ConnectCLITerminal'))[1][0];
    assert.deepStrictEqual([second.provider, second.mode, second.workspaceId], ['codex_cli', 'new', 'w2']);
  } finally {
    await s.stop();
  }
});

test('closed sessions are listed newest first and resume only once the person confirms', async () => {
  const s = await openTerminals({
    view: terminalsView({ workspaces: [{ id: 'w1', label: 'proj' }, { id: 'w2', label: 'site' }] }),
    discover: {
      'codex_cli:w1': found('7', [entry('old', { live: false, canResume: true, updatedAt: 1700000000 })], { savedTruncated: true }),
      'codex_cli:w2': found('6', [entry('stale', { live: false, canResume: true, updatedAt: 1800000000 })]),
      'claude_cli:w1': found('7', [entry('new', { live: false, canResume: true, folder: 'api', updatedAt: 1750000000 })]),
      'claude_cli:w2': found('7', [entry('undated', { live: false, canResume: true })]),
    },
    ConnectCLITerminal: { ok: true, sessionId: 's', conversationId: CONV },
  });
  try {
    await s.connect('c1', { conversationId: CONV });
    await until(s.page, () => !!document.querySelector('[data-key="closed"]') && /site: The terminals found/.test($('terminal-picker-body').innerText));
    assert.strictEqual((await s.calls('DiscoverCLITerminals')).filter((a) => a[0].provider === 'claude_cli').length, 0,
      'Claude is searched only once closed sessions are opened');
    await s.click('closed');
    await until(s.page, () => !!document.querySelector('[data-key="closed:claude_cli:w2:undated"]'));
    const sheet = await s.sheet();
    const date = (secs) => s.page.evaluate((x) => new Date(x * 1000).toLocaleString(), secs);
    assert.deepStrictEqual(sheet.buttons.filter((b) => b.key.startsWith('closed:')).map((b) => b.text), [
      `Claude CLI · proj/api · ${await date(1750000000)}`,
      `Codex CLI · proj · ${await date(1700000000)}`,
      'Claude CLI · site',
    ]);
    // A folder answering for another generation found nothing usable.
    assert.match(sheet.text, /site: The terminals found belong to an older connection\. Check again\./);
    assert.match(sheet.text, /Only the most recent sessions are listed\./);

    const key = 'claude_cli:w1:new';
    await s.click('closed:' + key);
    assert.strictEqual(button(await s.sheet(), 'resume:' + key).disabled, true);
    await s.page.evaluate((k) => document.querySelector(`[data-key="confirm:${k}"]`).click(), key);
    assert.strictEqual(button(await s.sheet(), 'resume:' + key).disabled, false);
    // A second click deselects and forgets the confirmation.
    await s.click('closed:' + key);
    assert.strictEqual(button(await s.sheet(), 'resume:' + key), undefined);
    await s.click('closed:' + key);
    assert.strictEqual(await s.page.evaluate((k) => document.querySelector(`[data-key="confirm:${k}"]`).checked, key), false);
    await s.page.evaluate((k) => document.querySelector(`[data-key="confirm:${k}"]`).click(), key);
    await s.click('resume:' + key);
    await s.reply('c1', 2);
    const asked = (await s.calls('ConnectCLITerminal'))[0][0];
    assert.deepStrictEqual([asked.provider, asked.mode, asked.workspaceId, asked.sourceHandle, asked.resumeConfirmed],
      ['claude_cli', 'resume', 'w1', 'new', true]);
  } finally {
    await s.stop();
  }
});

test('a view of another generation drops the search results and the resume choice; a late search answer is ignored', async () => {
  const s = await openTerminals({
    view: terminalsView(),
    discover: { 'codex_cli:w1': found('7', [entry('a', { live: false, canResume: true })]), 'claude_cli:w1': found('7', []) },
  });
  try {
    await s.connect('c1', { conversationId: CONV });
    await until(s.page, () => !!document.querySelector('[data-key="closed"]'));
    await s.click('closed');
    await until(s.page, () => !!document.querySelector('[data-key="closed:codex_cli:w1:a"]'));
    await s.click('closed:codex_cli:w1:a');
    await s.page.evaluate(() => document.querySelector('[data-key="confirm:codex_cli:w1:a"]').click());

    // The new view's searches are held: the old results must not show meanwhile.
    await s.setData('view', terminalsView({ generation: '8' }));
    await s.setData('discover', { 'codex_cli:w1': 'hold', 'claude_cli:w1': 'hold' });
    await s.page.click('#terminal-picker-refresh');
    await until(s.page, () => /Looking for saved sessions/.test($('terminal-picker-body').innerText));
    let sheet = await s.sheet();
    assert.strictEqual(button(sheet, 'closed:codex_cli:w1:a'), undefined);
    assert.strictEqual(await s.page.evaluate(() => terminalPicker.resume), '');
    assert.strictEqual(await s.page.evaluate(() => terminalPicker.resumeConfirmed), false);
    assert.match(sheet.text, /Looking for open terminals/);

    // Checking again before the searches answer: the first searches are superseded.
    await s.page.click('#terminal-picker-refresh');
    await until(s.page, () => window.__term.held.length === 4);
    await s.settle('DiscoverCLITerminals', 0, found('8', [entry('late', { label: 'late' })]));
    await s.settle('DiscoverCLITerminals', 2, found('8', [entry('fresh', { label: 'fresh' })]));
    await until(s.page, () => !!document.querySelector('[data-key="open:codex_cli:w1:fresh"]'));
    sheet = await s.sheet();
    assert.strictEqual(button(sheet, 'open:codex_cli:w1:late'), undefined);
  } finally {
    await s.stop();
  }
});

test('what stands in the way is shown with its fix, and each fix runs and checks again', async () => {
  const s = await openTerminals({ view: terminalsView(), discover: { 'codex_cli:w1': found('7', []) } });
  try {
    await s.connect('c1', { conversationId: CONV });
    await until(s.page, () => !!document.querySelector('[data-key="new:codex_cli"]'));
    // [view answer, page state, wanted notice or error, wanted fixes]
    const refused = { generation: '', errorCode: 'disconnected', error: 'no lane' };
    const cases = [
      [terminalsView({ capabilities: [] }), {}, { notice: /does not support terminal connections yet/ }, []],
      [Object.assign(terminalsView(), { errorCode: 'server_unsupported' }), {}, { notice: /does not support terminal/ }, []],
      [refused, {}, { notice: /^Reconnect Rizodiv before connecting a terminal\.$/ }, []],
      [{ generation: '', errorCode: 'odd_code', error: '' }, {}, { notice: /^The operation was not confirmed/ }, []],
      [terminalsView({ errorCode: 'shell_required', error: 'x', agents: [scout({ canConnect: false })], workspaces: [] }),
        { shell: false, folders: [], here: 'pending' }, { notice: /^$/ }, ['share', 'shell', 'folder']],
      [terminalsView({ errorCode: 'agent_not_paired', agents: [scout({ canConnect: false })] }),
        { shell: true, folders: ['/p'], here: 'active', cliAllowed: true }, { notice: /^This agent needs full access/ }, []],
      [terminalsView({ agents: [scout({ canConnect: false })] }), { shell: true, folders: ['/p'], here: 'active', cliAllowed: false }, { notice: /^$/ }, ['share']],
      [terminalsView({ agents: [] }), { shell: false, folders: ['/p'], here: 'active', cliAllowed: true, grant: true }, { notice: /^Scout cannot connect a terminal from this computer yet/ }, []],
      [terminalsView({ workspaces: [] }), { shell: true, folders: ['/p'], here: 'active', cliAllowed: true }, { notice: /^$/ }, ['folder']],
      [terminalsView({ connected: false }), { shell: true, folders: ['/p'], here: 'active', cliAllowed: true }, { notice: /^Reconnect Rizodiv/ }, []],
      [{ generation: '7', providers: [] }, {}, { error: /^Rizodiv returned an incompatible terminal view/ }, null],
      [{ throw: 'GetCLITerminals broke' }, {}, { error: /^GetCLITerminals broke$/ }, null],
    ];
    for (const [view, state, want, fixes] of cases) {
      await s.page.evaluate((st) => {
        if ('shell' in st) config.allowUnrestrictedShell = st.shell;
        if ('folders' in st) homeFolders = st.folders;
        if ('here' in st) agentsView = { agents: [{ slug: 'scout', name: 'Scout', here: st.here, cliAllowed: !!st.cliAllowed }] };
        activeGrants = st.grant ? [{ kind: 'shell_access', remaining_sec: 60 }] : [];
      }, state);
      await s.setData('view', view);
      const loads = (await s.calls('GetCLITerminals')).length;
      await s.page.click('#terminal-picker-refresh');
      await until(s.page, (n) => window.__term.calls.filter((c) => c.name === 'GetCLITerminals').length > n && !terminalPicker.loadFlight, loads);
      const sheet = await s.sheet();
      const label = JSON.stringify(view).slice(0, 100);
      if (want.notice) assert.match(sheet.notice, want.notice, label);
      if (want.error) assert.match(sheet.error, want.error, label);
      if (fixes) assert.deepStrictEqual(sheet.buttons.filter((b) => b.key.startsWith('prereq:')).map((b) => b.key.slice(7)), fixes, label);
      // Terminals are offered only when nothing stands in the way.
      assert.strictEqual(button(sheet, 'new:codex_cli'), undefined, label);
    }

    // The fixes: each does what its button says, then the view is loaded again.
    await s.page.evaluate(() => {
      config.allowUnrestrictedShell = false;
      homeFolders = [];
      agentsView = { agents: [{ slug: 'scout', name: 'Scout', here: 'pending', cliAllowed: false }] };
      activeGrants = [];
    });
    await s.setData('view', terminalsView({ agents: [scout({ canConnect: false })], workspaces: [] }));
    await s.page.click('#terminal-picker-refresh');
    await until(s.page, () => !!document.querySelector('[data-key="prereq:folder"]'));
    const sheet = await s.sheet();
    assert.match(sheet.text, /Scout needs full access to this computer to run a terminal here\./);
    assert.strictEqual(button(sheet, 'prereq:share').text, 'Allow Scout to use this computer');
    const programCalls = () => s.page.evaluate(() => window.go.main.App.TestCalls());
    for (const [fix, method] of [['share', 'ShareAgent'], ['shell', 'SetAllowUnrestrictedShell'], ['folder', 'SelectFolders']]) {
      const before = (await programCalls()).filter((c) => c === method).length;
      const loads = (await s.calls('GetCLITerminals')).length;
      await s.click('prereq:' + fix);
      await until(s.page, ([l]) => window.__term.calls.filter((c) => c.name === 'GetCLITerminals').length > l && !terminalPicker.prereq, [loads]);
      assert.strictEqual((await programCalls()).filter((c) => c === method).length, before + 1, fix);
    }
    assert.deepStrictEqual(await s.page.evaluate(() => homeFolders), ['/home/u/other']);
  } finally {
    await s.stop();
  }
});

test('Cancel, the close button and Escape finish the picker, but not while connecting nor under a consent question', async () => {
  const s = await openTerminals({
    view: terminalsView(),
    discover: { 'codex_cli:w1': found('7', [entry('h1')]) },
    ConnectCLITerminal: 'hold',
  });
  try {
    const cancelled = (id) => ({ type: 'nimbrook-app', op: 'terminal-connect', id, phase: 'done', ok: false, errorCode: 'cancelled' });
    for (const [id, how] of [['k1', 'escape'], ['k2', 'cancel'], ['k3', 'close']]) {
      await s.connect(id, { conversationId: CONV });
      await s.reply(id);
      if (how === 'escape') await s.page.keyboard.press('Escape');
      else await s.page.click(how === 'cancel' ? '#terminal-picker-cancel' : '#terminal-picker-close');
      assert.deepStrictEqual(await s.reply(id, 2), cancelled(id), how);
      assert.strictEqual((await s.sheet()).open, false, how);
    }

    await s.connect('k4', { conversationId: CONV });
    await until(s.page, () => !!document.querySelector('[data-key="open:codex_cli:w1:h1"]'));
    // A consent question in front of the sheet takes Escape.
    await s.page.evaluate(() => openModal('grant-prompt-overlay'));
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => { $('website-request-dialog').showModal(); closeModal('grant-prompt-overlay'); });
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => $('website-request-dialog').close());
    assert.strictEqual((await s.sheet()).open, true);

    // Connecting: every choice and Cancel are disabled, and Escape does nothing.
    await s.click('open:codex_cli:w1:h1');
    await until(s.page, () => /Connecting…/.test($('terminal-picker-body').innerText));
    const sheet = await s.sheet();
    assert.ok(sheet.buttons.every((b) => b.disabled), JSON.stringify(sheet.buttons));
    assert.deepStrictEqual(await s.page.evaluate(() => ['terminal-picker-cancel', 'terminal-picker-close', 'terminal-picker-refresh'].map((id) => $(id).disabled)), [true, true, true]);
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => cancelTerminalPicker());
    assert.strictEqual((await s.sheet()).open, true);
    assert.strictEqual((await s.heard('k4')).length, 1);
    await s.settle('ConnectCLITerminal', 0, { ok: true, conversationId: CONV });
    assert.strictEqual((await s.reply('k4', 2)).ok, true);
  } finally {
    await s.stop();
  }
});

test('an agent the chat named differently, a sign-out, and a portal page that loaded again', async () => {
  const s = await openTerminals({ view: terminalsView(), discover: { 'codex_cli:w1': found('7', []) } });
  try {
    await s.connect('m1', { agentId: '00000000-0000-4000-8000-000000000000', conversationId: CONV });
    assert.deepStrictEqual(await s.reply('m1', 2), {
      type: 'nimbrook-app', op: 'terminal-connect', id: 'm1', phase: 'done', ok: false, errorCode: 'agent_mismatch',
      error: 'The chat named a different agent than this computer knows. Reload the chat and try again.',
    });
    // The same agent named in capitals is the same agent.
    await s.connect('m2', { agentId: AGENT.toUpperCase(), companyId: COMPANY.toUpperCase() });
    await until(s.page, () => !!document.querySelector('[data-key="new:codex_cli"]'));
    // The cloud lane comes back: the view is loaded and searched again.
    const loads = (await s.calls('GetCLITerminals')).length;
    const searches = (await s.calls('DiscoverCLITerminals')).length;
    const emit = (status) => s.page.evaluate((st) => window.go.main.App.TestEmit('status', st), status);
    await emit('disconnected');
    await emit('connected');
    await until(s.page, ([l, d]) => window.__term.calls.filter((c) => c.name === 'GetCLITerminals').length === l + 1 &&
      window.__term.calls.filter((c) => c.name === 'DiscoverCLITerminals').length === d + 1, [loads, searches]);
    await s.page.evaluate(() => resetComputerIdentity());
    assert.deepStrictEqual(await s.reply('m2', 2), {
      type: 'nimbrook-app', op: 'terminal-connect', id: 'm2', phase: 'done', ok: false, errorCode: 'unauthorized',
      error: 'Sign in again to this Nimbrook Rizodiv account.',
    });

    // A page that loaded again after asking never hears how the picker ended.
    await s.connect('m3', { conversationId: CONV });
    await s.reply('m3');
    const frameLoads = await s.page.evaluate(() => frameState('cloud-portal-frame').loads);
    await s.cloudFrame().evaluate(() => location.reload());
    await until(s.page, (n) => frameState('cloud-portal-frame').loads > n, frameLoads);
    const again = await eventually(async () => {
      const f = s.cloudFrame();
      return f && (await f.evaluate(() => typeof window.send === 'function').catch(() => false)) && f;
    });
    await s.page.click('#terminal-picker-cancel');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepStrictEqual(await again.evaluate(() => window.got.filter((m) => m.id === 'm3')), []);
    assert.strictEqual((await s.sheet()).open, false);
  } finally {
    await s.stop();
  }
});

test('a connect request is refused when malformed, and when the portal is not on screen', async () => {
  const s = await openTerminals({ view: terminalsView() });
  try {
    const done = (id, errorCode, error) => ({ type: 'nimbrook-app', op: 'terminal-connect', id, phase: 'done', ok: false, errorCode, error });
    const cases = [
      [{ agentSlug: 'bad slug' }, 'bad_request'],
      [{ agentSlug: 'x'.repeat(65) }, 'bad_request'],
      [{ agentSlug: 'scout', conversationId: 'nope' }, 'bad_request'],
      [{ agentSlug: 'scout', companyId: 42 }, 'bad_request'],
    ];
    let n = 0;
    for (const [fields, code] of cases) {
      const id = 'b' + (n++);
      await s.send(Object.assign({ op: 'terminal-connect', id }, fields));
      assert.deepStrictEqual(await s.reply(id), done(id, code, 'Invalid terminal request'), JSON.stringify(fields));
    }
    // Absent, null and empty ids are fine; an unknown field is ignored.
    await s.send({ op: 'terminal-connect', id: 'ok', agentSlug: 'scout', companyId: null, agentId: '', colour: 'red' });
    assert.strictEqual((await s.reply('ok')).phase, 'open');
    await s.page.click('#terminal-picker-cancel');
    await s.reply('ok', 2);
    await s.page.evaluate(() => showView('settings'));
    await s.connect('hidden');
    assert.deepStrictEqual(await s.reply('hidden'), done('hidden', 'not_visible', 'Nimbrook is not on screen in Nimbrook Rizodiv.'));
    assert.strictEqual((await s.calls('GetCLITerminals')).length, 1);
  } finally {
    await s.stop();
  }
});

test('disconnect lets go of the chat’s connected terminal, and answers each refusal with its code', async () => {
  const session = (over) => Object.assign({
    id: 's-1', provider: 'codex_cli', mode: 'attach', agentSlug: 'scout', conversationId: CONV.toUpperCase(),
    canDetach: true, state: 'connected',
  }, over);
  const s = await openTerminals({});
  try {
    // [GetCLITerminals, DisconnectCLITerminal, the reply without type/op/id]
    const cases = [
      [terminalsView({ sessions: [session({ id: 's-0', canDetach: false }), session({ id: 's-2', agentSlug: 'other' }), session()] }),
        { ok: true, sessionId: 's-1' }, { ok: true }],
      [terminalsView({ sessions: [session({ conversationId: OTHER_CONV })] }), null,
        { ok: false, errorCode: 'not_found', error: 'No terminal on this computer is connected to this chat.' }],
      [{ generation: '7', sessions: [] }, null,
        { ok: false, errorCode: 'invalid_view', error: 'Rizodiv returned an incompatible terminal view. Check again.' }],
      [{ throw: 'no program' }, null, { ok: false, errorCode: 'invalid_view', error: 'no program' }],
      [{ generation: '', errorCode: 'stale_session', error: 'x' }, null,
        { ok: false, errorCode: 'stale_session', error: 'This computer’s connection changed while you were choosing. Check again.' }],
      [terminalsView({ sessions: [session()] }), { ok: false, errorCode: 'connection_refused', error: 'refused here' },
        { ok: false, errorCode: 'connection_refused', error: 'refused here' }],
      [terminalsView({ sessions: [session()] }), { ok: false }, { ok: false, errorCode: 'disconnect_failed', error: 'The operation was not confirmed. Check again before retrying.' }],
      [terminalsView({ sessions: [session()] }), { throw: 'lane closed' }, { ok: false, errorCode: 'disconnect_failed', error: 'lane closed' }],
    ];
    let n = 0;
    for (const [view, answer, want] of cases) {
      await s.setData('view', view);
      await s.setData('DisconnectCLITerminal', answer);
      const id = 'd' + (n++);
      await s.send({ op: 'terminal-disconnect', id, agentSlug: 'scout', conversationId: CONV });
      assert.deepStrictEqual(await s.reply(id), Object.assign({ type: 'nimbrook-app', op: 'terminal-disconnect', id }, want), id);
    }
    assert.deepStrictEqual((await s.calls('DisconnectCLITerminal'))[0], ['s-1', '7']);
    // The conversation is required here.
    await s.send({ op: 'terminal-disconnect', id: 'nc', agentSlug: 'scout' });
    assert.deepStrictEqual(await s.reply('nc'), { type: 'nimbrook-app', op: 'terminal-disconnect', id: 'nc', ok: false, errorCode: 'bad_request', error: 'Invalid terminal request' });

    // Showing the native terminal: the program's answer is an error text or none.
    for (const [answer, want] of [
      ['Open the native terminal application from your taskbar', { ok: false, error: 'Open the native terminal application from your taskbar' }],
      [{ throw: 'gone' }, { ok: false, error: 'gone' }],
      ['', { ok: true }],
    ]) {
      await s.setData('ShowCLITerminalApp', answer);
      const id = 'show' + (n++);
      await s.send({ op: 'terminal-show', id, agentSlug: 'scout', conversationId: CONV });
      assert.deepStrictEqual(await s.reply(id), Object.assign({ type: 'nimbrook-app', op: 'terminal-show', id }, want));
    }
    // The program is told which chat's terminal to show.
    for (const args of await s.calls('ShowCLITerminalApp')) assert.deepStrictEqual(args, ['scout', CONV]);
  } finally {
    await s.stop();
  }
});

test('the chat terminal view: opened for its page, read by cursor, typed into, resized and closed', async () => {
  const page0 = { viewId: 'v1', data: '', next: 0, closed: false, truncated: false, sessionId: 's-1', generation: '7' };
  const s = await openTerminals({ OpenChatTerminalView: page0 });
  try {
    const open = { op: 'terminal-view-open', agentSlug: 'scout', conversationId: CONV.toUpperCase(),
      connectionId: CONNECTION.toUpperCase(), connectionGeneration: CONNECTION_GEN, cols: 80, rows: 24 };
    await s.send(Object.assign({ id: 'o1' }, open));
    assert.deepStrictEqual(await s.reply('o1'), Object.assign({ type: 'nimbrook-app', op: 'terminal-view-open', id: 'o1' }, page0));
    assert.deepStrictEqual(await s.calls('OpenChatTerminalView'), [[{
      agentSlug: 'scout', conversationId: CONV, connectionId: CONNECTION, connectionGeneration: CONNECTION_GEN, cols: 80, rows: 24,
    }]]);

    // Reads pass the cursor and the size; the program's page comes back as it is.
    const output = { viewId: 'v1', data: Buffer.from('$ ls\r\n').toString('base64'), next: 3, closed: false, truncated: true, sessionId: '', generation: '' };
    await s.setData('ReadChatTerminalView', output);
    await s.send({ op: 'terminal-view-read', id: 'r1', viewId: 'v1', after: 0, cols: 100, rows: 30 });
    assert.deepStrictEqual(await s.reply('r1'), Object.assign({ type: 'nimbrook-app', op: 'terminal-view-read', id: 'r1' }, output));
    await s.setData('ReadChatTerminalView', { error: 'CLI session authority ended or does not match' });
    await s.send({ op: 'terminal-view-read', id: 'r2', viewId: 'v1', after: 9, cols: 100, rows: 30 });
    assert.deepStrictEqual(await s.reply('r2'), { type: 'nimbrook-app', op: 'terminal-view-read', id: 'r2', error: 'CLI session authority ended or does not match' });
    assert.deepStrictEqual(await s.calls('ReadChatTerminalView'), [['s-1', '7', 'v1', 0, 100, 30], ['s-1', '7', 'v1', 9, 100, 30]]);

    // Input: nothing more on success, the program's error text otherwise.
    const input = Buffer.from('ls\r').toString('base64');
    for (const [answer, want] of [['', {}], ['invalid terminal input', { error: 'invalid terminal input' }], [{ throw: 'broken' }, { error: 'broken' }]]) {
      await s.setData('WriteChatTerminalView', answer);
      const id = 'i' + JSON.stringify(answer).length;
      await s.send({ op: 'terminal-view-input', id, viewId: 'v1', data: input });
      assert.deepStrictEqual(await s.reply(id), Object.assign({ type: 'nimbrook-app', op: 'terminal-view-input', id }, want));
    }
    assert.deepStrictEqual((await s.calls('WriteChatTerminalView'))[0], ['s-1', '7', 'v1', input]);

    // Another view id is not this page's view.
    await s.send({ op: 'terminal-view-read', id: 'r3', viewId: 'v2', after: 0, cols: 80, rows: 24 });
    assert.deepStrictEqual(await s.reply('r3'), { type: 'nimbrook-app', op: 'terminal-view-read', id: 'r3', error: 'This terminal view is no longer open.' });

    await s.setData('CloseChatTerminalView', '');
    await s.send({ op: 'terminal-view-close', id: 'x1', viewId: 'v1' });
    assert.deepStrictEqual(await s.reply('x1'), { type: 'nimbrook-app', op: 'terminal-view-close', id: 'x1', closed: true });
    assert.deepStrictEqual(await s.calls('CloseChatTerminalView'), [['s-1', '7', 'v1']]);
    for (const op of ['terminal-view-read', 'terminal-view-input', 'terminal-view-close']) {
      await s.send({ op, id: op, viewId: 'v1', after: 0, cols: 80, rows: 24, data: input });
      assert.deepStrictEqual(await s.reply(op), { type: 'nimbrook-app', op, id: op, error: 'This terminal view is no longer open.' });
    }
    assert.strictEqual((await s.calls('CloseChatTerminalView')).length, 1);
  } finally {
    await s.stop();
  }
});

test('a terminal view belongs to one page: a newer open replaces it, and a page that loads again loses it', async () => {
  const s = await openTerminals({ OpenChatTerminalView: 'hold', CloseChatTerminalView: '', ReadChatTerminalView: { viewId: 'v2', data: '', next: 0 } });
  try {
    const open = (id, over = {}) => s.send(Object.assign({ op: 'terminal-view-open', id, agentSlug: 'scout', conversationId: CONV,
      connectionId: CONNECTION, connectionGeneration: CONNECTION_GEN, cols: 80, rows: 24 }, over));
    const bridgeUpdate = (id) => ({ type: 'nimbrook-app', op: 'terminal-view-open', id, error: 'Update Nimbrook Rizodiv to show this terminal in the chat.' });
    // Refused before the program is asked: no conversation, a bad connection id.
    await open('bad1', { conversationId: '' });
    assert.deepStrictEqual(await s.reply('bad1'), bridgeUpdate('bad1'));
    await open('bad2', { connectionGeneration: 'nope' });
    assert.deepStrictEqual(await s.reply('bad2'), bridgeUpdate('bad2'));

    // Two opens in flight: the older one's view is closed and it gets no reply.
    await open('o1');
    await open('o2');
    await s.settle('OpenChatTerminalView', 0, { viewId: 'v1', sessionId: 's-1', generation: '7' });
    await s.settle('OpenChatTerminalView', 1, { viewId: 'v2', sessionId: 's-1', generation: '7' });
    assert.strictEqual((await s.reply('o2')).viewId, 'v2');
    await until(s.page, () => window.__term.calls.filter((c) => c.name === 'CloseChatTerminalView').length === 1);
    assert.deepStrictEqual(await s.calls('CloseChatTerminalView'), [['s-1', '7', 'v1']]);
    assert.deepStrictEqual(await s.heard('o1'), []);
    await s.send({ op: 'terminal-view-read', id: 'r1', viewId: 'v1', after: 0, cols: 80, rows: 24 });
    assert.strictEqual((await s.reply('r1')).error, 'This terminal view is no longer open.');
    await s.send({ op: 'terminal-view-read', id: 'r2', viewId: 'v2', after: 0, cols: 80, rows: 24 });
    assert.strictEqual((await s.reply('r2')).viewId, 'v2');

    // An open the program refuses owns nothing.
    await open('o3');
    await s.settle('OpenChatTerminalView', 2, { viewId: 'v3', error: 'This chat’s terminal is not connected on this computer' });
    assert.strictEqual((await s.reply('o3')).error, 'This chat’s terminal is not connected on this computer');
    await s.send({ op: 'terminal-view-read', id: 'r3', viewId: 'v3', after: 0, cols: 80, rows: 24 });
    assert.strictEqual((await s.reply('r3')).error, 'This terminal view is no longer open.');

    // The owner page loads again: its view is closed, and the new page cannot read it.
    await open('o4');
    await s.settle('OpenChatTerminalView', 3, { viewId: 'v4', sessionId: 's-1', generation: '7' });
    await s.reply('o4');
    const closes = (await s.calls('CloseChatTerminalView')).length;
    const loads = await s.page.evaluate(() => frameState('cloud-portal-frame').loads);
    await s.cloudFrame().evaluate(() => location.reload());
    await until(s.page, (n) => frameState('cloud-portal-frame').loads > n, loads);
    await until(s.page, (n) => window.__term.calls.filter((c) => c.name === 'CloseChatTerminalView').length > n, closes);
    assert.deepStrictEqual((await s.calls('CloseChatTerminalView')).pop(), ['s-1', '7', 'v4']);
    const again = await eventually(async () => {
      const f = s.cloudFrame();
      return f && (await f.evaluate(() => typeof window.send === 'function').catch(() => false)) && f;
    });
    await again.evaluate(() => send({ op: 'terminal-view-read', id: 'r4', viewId: 'v4', after: 0, cols: 80, rows: 24 }));
    const heard = await eventually(async () => (await again.evaluate(() => window.got)).find((m) => m.id === 'r4'));
    assert.strictEqual(heard.error, 'This terminal view is no longer open.');
  } finally {
    await s.stop();
  }
});

test('the portal hears which terminal features this program offers', async () => {
  const s = await openTerminals({});
  try {
    await s.send({ op: 'hello?' });
    const hello = await eventually(async () => (await s.cloudFrame().evaluate(() => window.got)).find((m) => m.op === 'hello'));
    assert.deepStrictEqual([hello.cli_connections, hello.terminal_picker, hello.terminal_view], [true, true, true]);
  } finally {
    await s.stop();
  }
});
