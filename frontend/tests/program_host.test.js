// The real program behind the page: the page's calls reach the program's own methods,
// the lane connects to the fake service, and native dialogs are answered by script.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openProgram } = require('./program_host');
const { until } = require('../../testing/webhost/host');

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
    assert.ok(s.dialogs()[0].includes('--question'));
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
