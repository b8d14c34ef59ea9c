// The real program behind the page: the page's calls reach the program's own methods,
// the lane connects to the fake service, and native dialogs are answered by script.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { openProgram, startSites, approvePortal, signedInPortal } = require('./program_host');
const { until } = require('../../testing/webhost/host');
const { XVFB, startXvfb } = require('../../testing/webhost/xvfb');

test('signed in, the program connects and its methods answer the page', async () => {
  const s = await openProgram({ signedIn: true, config: { language: 'ro' } });
  try {
    const upgrade = await s.cloud.waitForKind('upgrade', 15000);
    assert.strictEqual(upgrade.path, '/ws/device');
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected');
    const config = await s.page.evaluate(() => window.go.main.App.GetConfig());
    assert.strictEqual(config.server, s.cloud.server);
    assert.strictEqual(config.language, 'ro');

    s.answerDialogs([{ button: 'Yes' }, { button: 'No' }]);
    const answers = await s.page.evaluate(async () => [
      await window.go.main.App.Confirm('Remove it?'),
      await window.go.main.App.Confirm('Remove it?'),
    ]);
    assert.deepStrictEqual(answers, [true, false]);
    assert.strictEqual(s.dialogs().length, 2);
    // The question's buttons speak the chosen language, yes the default.
    const asked = s.dialogs()[0];
    assert.ok(asked.includes('--question'));
    assert.deepStrictEqual(asked.filter((a) => /^--(ok|cancel)-label=|^--default-cancel$/.test(a)), ['--ok-label=Da', '--cancel-label=Nu']);
  } finally {
    await s.stop();
  }
});

const ro = JSON.parse(fs.readFileSync(path.join(__dirname, '../dist/i18n/ro.json'), 'utf8'));

test('without zenity a sign-out that cannot be asked says why, in Romanian, and the app log says it too', async () => {
  const s = await openProgram({ signedIn: true, config: { language: 'ro' }, systemDialogs: true, hideFromPath: ['zenity'] });
  try {
    await s.page.evaluate(() => showView('settings'));
    await s.page.click('#logout-btn');
    await s.page.waitForFunction(() => document.querySelectorAll('#toasts .toast-error').length === 1);
    assert.strictEqual(await s.page.evaluate(() => document.querySelector('#toasts .toast-error').textContent), ro['confirm.err_no_dialog_program']);
    // Nothing happened: still signed in, still in the app.
    assert.strictEqual((await s.page.evaluate(() => window.go.main.App.GetConfig())).hasToken, true);
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('app-shell').hidden), false);
    const log = fs.readFileSync(path.join(s.home, '.nimbrook/app.log'), 'utf8');
    assert.match(log, /confirm: could not ask ".*", so the answer is no: cannot ask: the dialog program zenity is not installed/);
  } finally {
    await s.stop();
  }
});

test('a browser sign-in on a desktop that cannot open a browser says so in Romanian', async () => {
  const s = await openProgram({ signedIn: false, config: { language: 'ro' } });
  try {
    fs.writeFileSync(path.join(s.home, 'bin', 'xdg-open'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    await s.page.click('#signin-browser-btn');
    await s.page.waitForFunction(() => !document.getElementById('signin-error').hidden);
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('signin-error').textContent), ro['login.err_browser_open']);
    assert.match(fs.readFileSync(path.join(s.home, '.nimbrook/app.log'), 'utf8'), /browser sign-in: could not open the browser: /);
  } finally {
    await s.stop();
  }
});

test('the page writes app log lines and reads the launch-at-login entry through the program', async () => {
  const s = await openProgram({ signedIn: false });
  try {
    const before = await s.page.evaluate(() => window.go.main.App.IsLaunchAtLoginEnabled());
    assert.strictEqual(before, false);
    assert.strictEqual(await s.page.evaluate(() => window.go.main.App.SetLaunchAtLogin(true)), '');
    assert.strictEqual(await s.page.evaluate(() => window.go.main.App.IsLaunchAtLoginEnabled()), true);
    assert.ok(fs.existsSync(path.join(s.home, '.config/autostart/NimbrookRizodiv.desktop')));

    await s.page.evaluate(() => window.go.main.App.UILog('page line ' + 'é'.repeat(400)));
    const appLog = path.join(s.home, '.nimbrook/app.log');
    const lines = fs.readFileSync(appLog, 'utf8').split('\n').filter((l) => l.includes(' ui: page line '));
    assert.strictEqual(lines.length, 1);
    // The page's text is cut to its first 300 characters, not bytes.
    assert.ok(lines[0].endsWith('ui: page line ' + 'é'.repeat(300 - 'page line '.length)), lines[0]);
    await assert.rejects(s.page.evaluate(() => window.go.main.App.UILog(7)), /UILog: argument 1 must be a text/);
  } finally {
    await s.stop();
  }
});

test('the declared local services reach Settings, and its switches change what the program allows', async () => {
  const s = await openProgram({
    signedIn: true,
    config: { localServicesSeen: [{ port: 4000, label: 'Notes API', hint: 'Reads your notes', source: 'builtin' }] },
  });
  try {
    await s.page.evaluate(() => showView('settings'));
    await s.page.waitForFunction(() => document.querySelectorAll('#local-http-ports li').length === 1);
    const text = await s.page.evaluate(() => document.querySelector('#local-http-ports li').textContent);
    assert.strictEqual(text, 'Notes API:4000Built inReads your notes');

    await s.page.click('#local-http-ports input', { force: true });
    await until(s.page, async () => (await window.go.main.App.LocalServices()).rows[0].allowed === true);
    await s.page.waitForFunction(() => {
      const box = document.querySelector('#local-http-ports input');
      return box.checked && !box.disabled;
    });

    // The master switch: saved, and the program's own event locks the rows.
    await s.page.click('#local-http-enabled', { force: true });
    await s.page.waitForFunction(() => document.getElementById('local-http-ports').classList.contains('is-off'));
    assert.strictEqual((await s.page.evaluate(() => window.go.main.App.GetConfig())).localHttpEnabled, false);
    assert.strictEqual(await s.page.evaluate(() => document.querySelector('#local-http-ports input').disabled), true);

    const answers = await s.page.evaluate(async () => {
      const app = window.go.main.App;
      const thrown = await app.SetLocalHTTPAllowed('4000', true).then(() => '', (e) => String(e.message || e));
      return [await app.SetLocalHTTPAllowed(70000, true), await app.SetLocalHTTPAllowed(5000, true),
        await app.SetLocalHTTPAllowed(4000, false), thrown];
    });
    assert.deepStrictEqual(answers, [
      'That is not a port number.',
      'Port 5000 is not one of the local apps your agents have asked to reach.',
      '',
      'SetLocalHTTPAllowed: argument 1 must be a whole number',
    ]);
    const saved = fs.readdirSync(s.home, { recursive: true }).find((f) => path.basename(f) === 'config.json');
    const config = JSON.parse(fs.readFileSync(path.join(s.home, saved), 'utf8'));
    assert.strictEqual(config.localHttpEnabled, false);
    assert.strictEqual(config.localHttpPorts, undefined);
  } finally {
    await s.stop();
  }
});

test('the local runtime methods answer the page: its view with the settings, refusals, and the settings saved', async () => {
  // A file limit other than 0, 5, 25 or 100 in the file is ignored.
  const s = await openProgram({ signedIn: false, config: { syncFileLimitMB: 10 } });
  const savedConfig = () => {
    const saved = fs.readdirSync(s.home, { recursive: true }).find((f) => path.basename(f) === 'config.json');
    return JSON.parse(fs.readFileSync(path.join(s.home, saved), 'utf8'));
  };
  try {
    const view = await s.page.evaluate(() => window.go.main.App.LocalNimbrook());
    assert.strictEqual(view.installed, false);
    assert.strictEqual(view.state, 'absent');
    assert.strictEqual(view.autoStart, true);
    assert.strictEqual(view.syncFileLimitMB, 25);
    assert.strictEqual(view.syncWaitForWifi, true);
    assert.strictEqual(view.syncLive, true);
    assert.strictEqual(view.forceOffline, false);
    assert.strictEqual(typeof view.netLimited, 'boolean');
    // A sync that never ran: every count zero and every text empty.
    assert.deepStrictEqual(view.sync, {
      state: 'off', company: '', waiting: 0, conflicts: 0, lastSync: '', progress: '',
      copyStep: 0, copySteps: 0, error: '', limited: false, filesWaiting: 0,
      filesWaitingBytes: 0, filesInCloud: 0, estimateBytes: 0, foreign: false,
    });

    const answers = await s.page.evaluate(async () => {
      const app = window.go.main.App;
      const thrown = await app.SetSyncFileLimit('5').then(() => '', (e) => String(e.message || e));
      return [await app.SetSyncFileLimit(10), await app.SetSyncFileLimit(0), await app.SetSyncLive(false),
        await app.SetSyncWaitForWiFi(false), await app.SetForceOffline(true), await app.SetLocalAutoStart(false),
        await app.StartLocalNimbrook(), await app.SetLocalPowerSaving('max'), await app.LocalSignIn(),
        await app.LocalLaneConnected(), thrown];
    });
    assert.strictEqual(answers[0], 'choose 0, 5, 25 or 100 MB');
    assert.deepStrictEqual(answers.slice(1, 6), ['', null, null, null, null]);
    assert.match(answers[6], /^the Nimbrook Rizodiv local runtime is not installed on this computer: /);
    // Without a runtime the mode is still checked before anything is asked.
    assert.strictEqual(answers[7], 'unknown power saving mode "max"');
    assert.deepStrictEqual(answers[8], {
      url: '', email: '', pending: false,
      error: 'Offline website access is unavailable: installation rights must be enforced by the cloud.',
    });
    assert.strictEqual(answers[9], false);
    assert.strictEqual(answers[10], 'SetSyncFileLimit: argument 1 must be a whole number');

    let config = savedConfig();
    assert.strictEqual(config.syncFileLimitMB, 0);
    assert.strictEqual(config.syncLive, false);
    assert.strictEqual(config.syncWaitForWifi, false);
    assert.strictEqual(config.localAutoStart, false);
    assert.strictEqual(config.forceOffline, true);
    const after = await s.page.evaluate(() => window.go.main.App.LocalNimbrook());
    assert.strictEqual(after.syncFileLimitMB, 0);
    assert.strictEqual(after.autoStart, false);

    await s.page.evaluate(() => window.go.main.App.SetForceOffline(false));
    config = savedConfig();
    assert.strictEqual('forceOffline' in config, false);
  } finally {
    await s.stop();
  }
});

test('the portal view of a website session reaches the program and is refused without a portal sign-in', async () => {
  const s = await openProgram({ signedIn: true });
  try {
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected');
    const session = '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
    const answers = await s.page.evaluate(async ([server, id]) => {
      const app = window.go.main.App;
      const thrown = await app.LocalWebsiteView(server, 7, 'frame', '', {}, 1).then(() => '', (e) => String(e.message || e));
      return [
        await app.LocalWebsiteView(server, id, 'frame', '', { width: 800, height: 600 }, 1),
        await app.LocalWebsiteView(server, id.slice(1), 'frame', '', {}, 1),
        thrown,
      ];
    }, [s.cloud.server, session]);
    const unavailable = { ok: false, code: 'website_local_view_unavailable', error: 'website_local_view_unavailable' };
    assert.deepStrictEqual(answers, [unavailable, unavailable, 'LocalWebsiteView: argument 2 must be a text']);
    // Refused before the service was asked.
    const asked = (await s.cloud.events()).filter((e) => e.kind === 'http' && e.path.startsWith('/api/website-sessions/'));
    assert.deepStrictEqual(asked, []);
  } finally {
    await s.stop();
  }
});

// A field at the top left; the page turns green once "hello" is typed into it.
const TYPING_PAGE = `<!doctype html><title>Typing</title>
<style>body{margin:0;background:#fff} input{position:absolute;left:10px;top:10px;width:300px;height:40px}</style>
<input id="name" oninput="document.body.style.background = this.value === 'hello' ? 'rgb(0,160,0)' : '#fff'">`;

const nowSeconds = () => Math.floor(Date.now() / 1000);

test('the portal frame watches and takes over a website session of the agent browser through the real program', async () => {
  const sites = await startSites({ 'typing.html': TYPING_PAGE });
  let s;
  const session = '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
  const accessPath = `/api/website-sessions/${session}/local-access`;
  try {
    s = await openProgram({ signedIn: true, agentBrowser: true });
    const portal = await signedInPortal(s);
    assert.ok(portal, 'the signed-in portal is in its frame');
    // The portal learns from the hello that this window offers the view.
    await portal.evaluate(() => send({ op: 'hello?' }));
    const hello = await portal.waitForFunction(() => got.find((m) => m.op === 'hello'), null, { timeout: 30000 });
    assert.strictEqual((await hello.jsonValue()).website_view, true);

    // The agent opens its website session over the device socket.
    const agent = { kind: 'agent', agent_slug: 'web' };
    const opened = await s.cloud.command({ action: 'website_open', session_id: session, url: sites.url('typing.html'), requester: agent });
    assert.strictEqual(opened.ok, true, JSON.stringify(opened));

    // The portal's own view: each call a "website-view" message of the frame.
    let asked = 0;
    const view = async (operation, fields = {}) => {
      const id = `w${++asked}`;
      await portal.evaluate((m) => send(m), Object.assign({ op: 'website-view', id, sessionId: session, operation }, fields));
      const handle = await portal.waitForFunction((want) => got.find((m) => m.op === 'website-view' && m.id === want),
        id, { timeout: 60000 });
      return (await handle.jsonValue()).result;
    };
    // The picture decoded by the portal, with the colour of one point.
    const picture = (frame, x, y) => portal.evaluate(async ([data, px, py]) => {
      const img = new Image();
      img.src = 'data:image/jpeg;base64,' + data;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return { w: img.naturalWidth, h: img.naturalHeight, rgb: [...g.getImageData(px, py, 1, 1).data.slice(0, 3)] };
    }, [frame.data, x, y]);
    const green = (rgb) => rgb[0] < 60 && rgb[1] > 120 && rgb[2] < 60;
    const localAccess = async () => (await s.cloud.events()).filter((e) => e.kind === 'http' && e.path === accessPath).map((e) => e.json);
    const grant = (fields) => s.cloud.route('POST', accessPath, [{ json: Object.assign({ local: true }, fields) }]);

    // Watching: a picture of the page at the portal's size, no lease needed.
    await grant({ controlling: false });
    const first = await view('frame', { input: { width: 800, height: 600 } });
    assert.strictEqual(first.ok, true, JSON.stringify(first).slice(0, 300));
    assert.deepStrictEqual([first.width, first.height, first.url, first.pointer, first.controlling],
      [800, 600, sites.url('typing.html'), [], false]);
    const blank = await picture(first, 600, 400);
    assert.deepStrictEqual([blank.w, blank.h], [800, 600]);
    assert.ok(!green(blank.rgb), String(blank.rgb));

    // Taking over: the service issues the lease, and input rides on the claim's approval.
    // The longest lease there is, so a loaded machine does not see it run out.
    await grant({ controlling: true, input_batch: true, lease: 'L1', lease_until: nowSeconds() + 35 });
    const claimed = await view('claim');
    assert.deepStrictEqual(claimed, { ok: true, controlling: true, lease: 'L1' });
    assert.strictEqual((await view('input', { lease: 'L1', input: { kind: 'click', x: 100, y: 30 } })).ok, true);
    assert.strictEqual((await view('input', { lease: 'L1', input: { kind: 'type', text: 'hello' } })).ok, true);
    const typed = await view('frame', { lease: 'L1', input: { width: 800, height: 600 } });
    assert.strictEqual(typed.ok, true, JSON.stringify(typed).slice(0, 300));
    assert.ok(green((await picture(typed, 600, 400)).rgb), 'the typed text reached the page and its picture');

    // While the person holds the lease the agent waits, and a second viewer (the
    // service's own portal) may watch but not take over or type.
    assert.strictEqual((await s.cloud.command({ action: 'website_observe', session_id: session, requester: agent })).code, 'website_viewer_busy');
    const other = (fields) => s.cloud.command(Object.assign({
      action: 'website_viewer', session_id: session, requester: { kind: 'user' },
    }, fields));
    const otherLease = () => ({ lease: 'svc', lease_until: nowSeconds() + 30 });
    assert.strictEqual((await other(Object.assign({ operation: 'claim' }, otherLease()))).code, 'protected_interaction');
    assert.strictEqual((await other(Object.assign({ operation: 'input', kind: 'type', text: 'x' }, otherLease()))).code, 'website_viewer_busy');
    assert.strictEqual((await other({ operation: 'frame' })).ok, true);

    // Releasing gives the page back to the agent; like every step on a held lease, the
    // release carries the service's "lease_until".
    await grant({ controlling: true, lease_until: nowSeconds() + 35 });
    assert.deepStrictEqual(await view('release', { lease: 'L1' }), { ok: true, controlling: true });
    const released = (await localAccess()).pop();
    assert.deepStrictEqual([released.operation, released.lease], ['release', 'L1']);
    assert.strictEqual((await s.cloud.command({ action: 'website_observe', session_id: session, requester: agent })).ok, true);

    // A lease that runs out: the agent is back once it ends, the other viewer may
    // claim, and the person's input on the spent lease is refused.
    // Long enough for the claim and one refusal of the agent on a loaded machine.
    const until2 = nowSeconds() + 8;
    await grant({ controlling: true, input_batch: true, lease: 'L2', lease_until: until2 });
    assert.deepStrictEqual(await view('claim'), { ok: true, controlling: true, lease: 'L2' });
    assert.strictEqual((await s.cloud.command({ action: 'website_observe', session_id: session, requester: agent })).code, 'website_viewer_busy');
    await new Promise((r) => setTimeout(r, Math.max(0, until2 * 1000 + 500 - Date.now())));
    assert.strictEqual((await s.cloud.command({ action: 'website_observe', session_id: session, requester: agent })).ok, true);
    assert.strictEqual((await other(Object.assign({ operation: 'claim' }, otherLease()))).ok, true);
    await grant({ controlling: false });
    assert.deepStrictEqual(await view('input', { lease: 'L2', input: { kind: 'type', text: 'late' } }),
      { ok: false, code: 'website_viewer_lease_expired', error: 'website_viewer_lease_expired' });
    assert.strictEqual((await other(Object.assign({ operation: 'release' }, otherLease()))).ok, true);

    // The agent closes its session under the watching person.
    assert.strictEqual((await s.cloud.command({ action: 'website_close', session_id: session, requester: agent })).ok, true);
    assert.deepStrictEqual(await view('frame', { input: { width: 800, height: 600 } }),
      { ok: false, code: 'session_mismatch', error: 'session_mismatch' });
  } finally {
    if (s) await s.stop();
    sites.stop();
  }
});

test('the terminal picker and the portal\'s disconnect meet the real program and the service\'s terminal connections', async () => {
  const company = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';
  const agent = '6fa459ea-ee8a-4ca4-894e-db77e160355e';
  const chat = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const session = 'c56a4180-65aa-42ec-a945-5fd21dec0538';
  const connection = '16fd2706-8baf-433b-82eb-8c7fada847da';
  const generation = '886313e1-3b8a-4372-9b90-0c9aee199e5d';
  const connections = '/api/device/local-cli/connections';
  const s = await openProgram({ signedIn: true });
  try {
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected');
    const { fingerprint } = await s.page.evaluate(() => window.go.main.App.AppIdentity());
    // The agent is shared here with its terminals allowed, and shell access is on.
    await s.cloud.route('GET', '/api/device/agents', [{ json: {
      device: { fingerprint, name: 'desk', online: true },
      agents: [{ slug: 'scout', name: 'Scout', status: 'active', here: 'active', cli_allowed: true }],
    } }]);
    await s.page.evaluate(() => window.go.main.App.SetAllowUnrestrictedShell(true));
    await s.page.evaluate(() => loadDeviceAgents());
    await until(s.page, () => !!deviceAgentFor('scout'), undefined, { timeout: 30000 });
    const row = (over) => Object.assign({
      id: connection, generation, company_id: company, agent_id: agent, agent_slug: 'scout', agent_name: 'Scout',
      conversation_id: chat, conversation_title: 'Parser', rizodiv_id: fingerprint, workspace_id: 'w1',
      provider: 'codex_cli', mode: 'attach', state: 'opening', session_id: session,
    }, over);
    // This computer's connection being opened, one of its earlier ones, and another computer's.
    const other = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
    await s.cloud.route('GET', connections, [{ json: {
      capabilities: ['cli_connections'],
      agents: [{ id: agent, slug: 'scout', name: 'Scout', company_id: company, company_name: 'Acme', project_id: '', runtime: 'cloud' }],
      connections: [
        row(),
        row({ id: other, conversation_id: other, state: 'connected', session_id: null }),
        row({ id: '9b2f1a3e-5c4d-4e6f-8a7b-1c2d3e4f5a6b', rizodiv_id: 'e'.repeat(32) }),
      ],
    } }]);
    await s.cloud.route('POST', `${connections}/${connection}/disconnect`, [{ json: row({ state: 'disconnected' }) }]);
    await approvePortal(s.cloud);

    await s.page.evaluate(() => showView('nimbrook'));
    await s.page.evaluate(() => window.go.main.App.RecheckPortal());
    await until(s.page, () => frameState('cloud-portal-frame').booted && portalShown === 'cloud', undefined, { timeout: 30000 });
    const portal = s.page.frames().find((f) => f.url().startsWith(`${s.cloud.server}/app/`));
    assert.ok(portal, 'the signed-in portal is in its frame');
    const heard = (id) => portal.waitForFunction((i) => got.find((m) => m.id === i && (m.phase === undefined || m.phase === 'done')), id, { timeout: 30000 })
      .then((h) => h.jsonValue());

    // The portal asks for a terminal for its chat: the sheet opens on the program's view.
    await portal.evaluate((m) => send(m), { op: 'terminal-connect', id: 't1', agentSlug: 'scout', companyId: company, agentId: agent, conversationId: chat.toUpperCase() });
    await until(s.page, () => modalVisible('terminal-picker-overlay') && terminalPicker && terminalPicker.loaded, undefined, { timeout: 30000 });
    const view = await s.page.evaluate(() => terminalPicker.view);
    const listed = await s.cloud.waitFor((e) => e.kind === 'http' && e.method === 'GET' && e.path === connections);
    assert.strictEqual(listed.query.fingerprint, fingerprint);
    assert.match(listed.headers.Authorization || listed.headers.authorization, /^Bearer /);
    assert.match(view.generation, /^[0-9]+$/);
    assert.strictEqual(view.connected, true);
    assert.deepStrictEqual(view.capabilities, ['cli_connections']);
    assert.deepStrictEqual(view.agents.map((a) => [a.slug, a.id, a.companyId, a.canConnect]), [['scout', agent, company, true]]);
    assert.deepStrictEqual(view.sessions.map((r) => [r.id, r.conversationId, r.state, r.canDetach]), [
      [session, chat, 'starting', true],
      [other, other, 'disconnected', false],
    ]);
    // No folder is shared, so the sheet asks for one first; the agent is already shared.
    const sheet = await s.page.evaluate(() => ({
      title: $('terminal-picker-title').textContent,
      keys: Array.from($('terminal-picker-body').querySelectorAll('button')).map((b) => b.dataset.key),
    }));
    assert.match(sheet.title, /Scout/);
    assert.ok(sheet.keys.includes('prereq:folder') && !sheet.keys.includes('prereq:share'), JSON.stringify(sheet.keys));
    await s.page.evaluate(() => $('terminal-picker-cancel').click());
    assert.strictEqual((await heard('t1')).errorCode, 'cancelled');
    assert.strictEqual(await s.page.evaluate(() => modalVisible('terminal-picker-overlay')), false);

    // The portal lets go of its chat's terminal: the service is told which connection, of which generation.
    await portal.evaluate((m) => send(m), { op: 'terminal-disconnect', id: 't2', agentSlug: 'scout', conversationId: chat });
    const done = await heard('t2');
    assert.strictEqual(done.ok, true, JSON.stringify(done));
    const posted = await s.cloud.waitFor((e) => e.kind === 'http' && e.method === 'POST' && e.path === `${connections}/${connection}/disconnect`);
    assert.deepStrictEqual(posted.json, { fingerprint, connection_generation: generation });
  } finally {
    await s.stop();
  }
});

// The program methods the page script names: `App.X(` and `app.X(` calls, and names
// handed as texts to the page's small call helpers (`callApp('X')`, `localApp('X')`, ...).
function programMethodsThePageCalls() {
  const { pageSources } = require('./page_sources');
  const text = pageSources().map((s) => s.text).join('\n');
  const names = new Set();
  for (const m of text.matchAll(/\b(?:App|app)\.([A-Z][A-Za-z]+)\b/g)) names.add(m[1]);
  for (const m of text.matchAll(/'([A-Z][a-z]+[A-Z][A-Za-z]*)'/g)) names.add(m[1]);
  return [...names].sort();
}

test('every program method the page calls is one the program binds', async () => {
  const wanted = programMethodsThePageCalls();
  assert.ok(wanted.includes('GetConfig') && wanted.includes('TakeNoticeTarget'), wanted.join(' '));
  const s = await openProgram({ signedIn: false });
  try {
    const bound = await s.page.evaluate(() => Object.keys(window.go.main.App));
    assert.deepStrictEqual(wanted.filter((name) => !bound.includes(name)), []);
    // Nothing was clicked, so no notice is waiting; a bundle-less program is not restarted.
    assert.strictEqual(await s.page.evaluate(() => window.go.main.App.TakeNoticeTarget()), '');
    assert.strictEqual(await s.page.evaluate(() => window.go.main.App.Relaunch()), null);
    const log = fs.readFileSync(path.join(s.home, '.nimbrook/app.log'), 'utf8');
    assert.match(log, /relaunch: ".*" is not inside a \.app bundle; not relaunching/);
  } finally {
    await s.stop();
  }
});

const XCLIP = '/usr/bin/xclip';
const noClipboard = [XVFB, XCLIP].filter((p) => !fs.existsSync(p));

test('the page copies a text to the X clipboard through the program; a frame inside the page cannot',
  { skip: noClipboard.length > 0 && `${noClipboard.join(', ')} not installed` }, async () => {
    const display = await startXvfb(800, 600);
    const readClipboard = () => execFileSync(XCLIP, ['-display', display.name, '-selection', 'clipboard', '-out'],
      { encoding: 'utf8', timeout: 10000 });
    let s;
    try {
      s = await openProgram({ env: { DISPLAY: display.name, WAYLAND_DISPLAY: '' } });
      const link = 'https://cloud.example.test/approve/dev-1?é';
      assert.strictEqual(await s.page.evaluate((t) => window.go.main.App.ClipboardSetText(t), link), null);
      assert.strictEqual(readClipboard(), link);

      // A document at the page's own origin, framed in it, posting straight through the
      // browser binding: the answer is a refusal and the clipboard keeps its text.
      await s.page.evaluate(() => {
        const f = document.createElement('iframe');
        f.id = 'clipboard-frame';
        f.src = '/i18n/en.json';
        document.body.appendChild(f);
      });
      const frame = await (await s.page.waitForSelector('#clipboard-frame')).contentFrame();
      await until(frame, () => document.readyState === 'complete');
      const answer = await frame.evaluate(() => new Promise((resolve) => {
        window.__nimbrook = { callResult: (text) => resolve(JSON.parse(text)) };
        window.__nimbrookBridge(JSON.stringify({ name: 'main.App.ClipboardSetText', args: ['from a frame'], callbackID: 'f1' }));
      }));
      assert.deepStrictEqual(answer, { callbackid: 'f1', result: null, error: "main.App.ClipboardSetText: only the window's own page may call this" });
      assert.strictEqual(readClipboard(), link);
    } finally {
      if (s) await s.stop();
      await display.stop();
    }
  });

const GDBUS = '/usr/bin/gdbus';

// The fake notification service's object, reached with gdbus.
function notificationService(address) {
  const run = (method, ...args) => new Promise((resolve, reject) => {
    execFile(GDBUS, ['call', '--address', address, '--dest', 'org.freedesktop.Notifications',
      '--object-path', '/org/freedesktop/Notifications', '--method', method, ...args],
    { encoding: 'utf8', timeout: 20000 }, (e, out) => (e ? reject(e) : resolve(out)));
  });
  return {
    // The notices shown so far, each as its printed arguments; the service numbers
    // them from 1 in this order.
    async shown() {
      const out = await run('org.freedesktop.DBus.Mock.GetMethodCalls', 'Notify');
      return out.split('(uint64 ').slice(1);
    },
    click(id) {
      return run('org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked', 'us',
        `[<uint32 ${id}>, <'default'>]`);
    },
  };
}

test('a click on a task notice on the desktop opens its conversation in the page',
  { skip: !fs.existsSync(GDBUS) && `${GDBUS} not installed` }, async () => {
    const s = await openProgram({ signedIn: true, notifications: true });
    try {
      await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected', undefined, { timeout: 30000 });
      await s.page.click('#nav-home');
      assert.strictEqual(await s.page.evaluate(() => currentView), 'home');
      const service = notificationService(s.notificationBus);
      await s.cloud.send({
        type: 'device.notify', id: 'n-1', title: 'Task finished', body: 'The report is ready',
        open: { agent_slug: 'helper', conversation_id: '6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B' },
      });
      let shown = [];
      const deadline = Date.now() + 30000;
      while (!shown.some((n) => n.includes("<'Task finished'>")) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
        shown = await service.shown();
      }
      const index = shown.findIndex((n) => n.includes("<'Task finished'>"));
      assert.ok(index >= 0, 'the notice reached the desktop');
      assert.ok(shown[index].includes("<['default', 'Open']>"), shown[index]);

      await service.click(index + 1);
      const path = '/app/agent/helper/chat?c=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
      // The page shows the portal and holds the conversation for the portal frame,
      // which opens it once it is up.
      await until(s.page, () => currentView === 'nimbrook', undefined, { timeout: 30000 });
      const wanted = await s.page.evaluate(() => (frameState(shownPortalFrame()).restoreWanted || {}).path);
      assert.strictEqual(wanted, path);
      // A page that was not up yet takes it from the program, once.
      assert.strictEqual(await s.page.evaluate(() => window.go.main.App.TakeNoticeTarget()), path);
      assert.strictEqual(await s.page.evaluate(() => window.go.main.App.TakeNoticeTarget()), '');
    } finally {
      await s.stop();
    }
  });
