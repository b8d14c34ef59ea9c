// The local runtime's card in Settings and the strip over the main view, on the real
// program: without a runtime, with views the runtime can report, and with a stand-in
// runtime (testing/local_runtime_peer.py) that the program adopts.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { openProgram } = require('./program_host');
const { until, pageReady, reloadOnTestClock } = require('../../testing/webhost/host');

// What the card shows, read in one go.
const card = (page) => page.evaluate(() => {
  const on = (id) => [...document.querySelectorAll('#' + id + ' button.is-on')].map((b) => b.textContent);
  const heading = document.getElementById('settings-local-title');
  return {
    hidden: document.getElementById('local-card').hidden,
    // The group's heading: null while its section is not drawn.
    group: getComputedStyle(document.getElementById('settings-local')).display === 'none' ? null : heading.textContent,
    groupHolds: heading.closest('#settings-local') === document.getElementById('local-card').closest('#settings-local'),
    note: document.getElementById('agents-local-note').hidden,
    state: document.getElementById('local-state').textContent,
    stateClass: document.getElementById('local-state').className,
    sub: document.getElementById('local-sub').textContent,
    bold: [...document.querySelectorAll('#local-sub strong')].map((b) => b.textContent),
    sync: document.getElementById('local-sync').hidden ? null : document.getElementById('local-sync-text').textContent,
    setAside: !document.getElementById('local-set-aside').hidden,
    copyNow: !document.getElementById('local-copy-now').hidden,
    power: on('local-power'),
    powerOff: document.getElementById('local-power').classList.contains('is-disabled'),
    powerNow: document.getElementById('local-power-now').textContent,
    files: on('local-files'),
    error: document.getElementById('local-error').hidden ? null : document.getElementById('local-error').textContent,
    open: !document.getElementById('local-open').disabled,
    toggle: [document.getElementById('local-toggle').textContent, document.getElementById('local-toggle').disabled],
  };
});

// Draws the runtime view `view` (over a running runtime's defaults) with the portal
// target `target`, as the poll would.
const drawLocalView = (page, view, target) => page.evaluate(([view, target]) => {
  portalTarget = target;
  localView = Object.assign({
    installed: true, state: 'running', portal: 'http://127.0.0.1:4242/', model: '', error: '',
    powerMode: 'auto', powerActive: false, onBattery: false, autoStart: true, sync: { state: 'off' },
    syncFileLimitMB: 25, syncWaitForWifi: true, syncLive: true, forceOffline: false,
  }, view);
  renderLocal();
}, [view, target]);

describe('without a runtime on this computer', () => {
  let s;
  before(async () => {
    s = await openProgram({ signedIn: false });
  });
  after(async () => {
    if (s) await s.stop();
  });

  test('the card and the agents note stay hidden and the view keeps being asked for', async () => {
    const { page } = s;
    await page.evaluate(() => showView('settings'));
    // The poll keeps asking every 5 s: count the calls it makes.
    await page.evaluate(() => {
      window.__asked = 0;
      window.__answered = 0;
      const real = window.go.main.App.LocalNimbrook;
      window.go.main.App.LocalNimbrook = (...args) => {
        window.__asked++;
        return real(...args).finally(() => window.__answered++);
      };
    });
    await until(page, () => window.__asked >= 2, null, { timeout: 20000 });
    const shown = await card(page);
    assert.strictEqual(shown.hidden, true);
    assert.strictEqual(shown.note, true);
    assert.strictEqual(shown.group, null);
  });

  test('sizes, sync texts, copy progress and waiting counts', async () => {
    const answers = await s.page.evaluate(() => ({
      bytes: [0, 1536, 1048575, 1048576 * 1.5, 1610612736].map(formatBytes),
      percent: [
        { state: 'copying', copyStep: 1, copySteps: 10 }, { state: 'copying', copyStep: 11, copySteps: 10 },
        { state: 'pairing', copyStep: 0, copySteps: 0 }, { state: 'copying', copyStep: 5, copySteps: 9 },
        { state: 'synced', copyStep: 5, copySteps: 9 }, null,
      ].map(copyPercent),
      sync: [
        { state: 'synced', company: 'Acme', conflicts: 0 }, { state: 'synced', company: 'Acme', conflicts: 2 },
        { state: 'pairing' }, { state: 'copying', progress: 'notes 3/9' }, { state: 'offline' },
        { state: 'needs_consent', estimateBytes: 2147483648 }, { state: 'unavailable' },
        { state: 'error', error: 'disk full' }, { state: 'error', error: 'Another account.', foreign: true },
        { state: 'off' }, null,
      ].map(localSyncText),
      files: [
        { filesWaiting: 3, filesWaitingBytes: 5242880, filesInCloud: 2 }, { filesInCloud: 1 }, {},
      ].map(localSyncFilesText),
      waiting: [0, 1, 7].map(waitingText),
    }));
    assert.deepStrictEqual(answers.bytes, ['1 KB', '2 KB', '1024 KB', '2 MB', '1.5 GB']);
    assert.deepStrictEqual(answers.percent, [3, 99, 0, 44, -1, -1]);
    assert.deepStrictEqual(answers.sync, [
      'Up to date with your Nimbrook account · Acme',
      'Up to date with your Nimbrook account · Acme · 2 to review',
      "Updating this computer's copy of your account…",
      'Copying your account to this computer… notes 3/9',
      "You're offline. 0 changes made here will be sent to your account when the internet is back.",
      'Making the first copy of your account needs about 2.0 GB, and this is a limited connection (phone hotspot or Low Data Mode). It waits for Wi-Fi unless you copy now.',
      "Your Nimbrook account can't keep a copy on this computer yet.",
      "This computer's copy isn't updating: disk full",
      'Another account. It is kept apart from your account and never mixed in.',
      '', '',
    ]);
    assert.deepStrictEqual(answers.files, ['3 files (5 MB) wait for Wi-Fi · 2 larger files stay online only',
      '1 larger files stay online only', '']);
    assert.deepStrictEqual(answers.waiting, ['nothing waiting to be sent', '1 change waiting to be sent',
      '7 changes waiting to be sent']);
  });

  // Control or Command with R refreshes the view and never reaches the page's own
  // listeners; with Shift or Alt, or while composing, the key is left alone.
  test('the refresh shortcut', async () => {
    const seen = await s.page.evaluate(() => {
      const real = refreshCurrentView;
      let refreshed = 0;
      window.refreshCurrentView = () => refreshed++;
      const field = document.createElement('input');
      document.body.append(field);
      let fieldSaw = 0;
      field.addEventListener('keydown', () => fieldSaw++);
      const press = (init) => {
        refreshed = 0;
        fieldSaw = 0;
        const e = new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init));
        field.dispatchEvent(e);
        return [refreshed, e.defaultPrevented, fieldSaw];
      };
      const out = [
        press({ key: 'r', ctrlKey: true }), press({ key: 'r', metaKey: true }),
        press({ key: 'r', ctrlKey: true, repeat: true }), press({ key: 'R', ctrlKey: true, shiftKey: true }),
        press({ key: 'r', ctrlKey: true, altKey: true }), press({ key: 'r', ctrlKey: true, isComposing: true }),
        press({ key: 'r' }),
      ];
      field.remove();
      window.refreshCurrentView = real;
      return out;
    });
    // [refreshes, default prevented, reached the field's listener]
    assert.deepStrictEqual(seen, [
      [1, true, 0], [1, true, 0], [0, true, 0],
      [0, false, 1], [0, false, 1], [0, false, 1], [0, false, 1],
    ]);
  });

  // Views the runtime can report, drawn with the poll stopped so that the real
  // answer (no runtime) does not replace them.
  test('the card and the strip follow the view they are given', async () => {
    const { page } = s;
    await page.evaluate(() => clearInterval(localTimer));
    // A poll under way would still replace the view: let it land first.
    await until(page, () => window.__asked === window.__answered);
    const draw = (view, target) => drawLocalView(page, view, target);
    const none = { mode: 'none', reason: 'website_approval', cloudUrl: '' };

    // Running but not answering: the open button only when the portal is the cloud.
    await draw({ portal: '', powerMode: '' }, none);
    let shown = await card(page);
    assert.strictEqual(shown.hidden, false);
    assert.strictEqual(shown.note, false);
    assert.deepStrictEqual([shown.group, shown.groupHolds], ['Your Nimbrook on this computer', true]);
    assert.strictEqual(shown.state, 'Running');
    assert.match(shown.stateClass, /is-running/);
    assert.strictEqual(shown.sub, 'Running, but not answering right now. It usually recovers on its own within a minute.');
    assert.strictEqual(shown.open, false);
    // No power mode: auto is marked and the line is the hint.
    assert.deepStrictEqual(shown.power, ['Auto']);
    assert.strictEqual(shown.powerNow, 'Auto turns it on when this computer runs on battery or in Low Power Mode.');
    assert.deepStrictEqual(shown.toggle, ['Stop', false]);
    await draw({ portal: '' }, { mode: 'cloud', reason: '', cloudUrl: 'https://x.example/app' });
    assert.strictEqual((await card(page)).open, true);

    // The model in bold; power on by choice on battery is not the battery wording.
    await draw({ model: 'm', powerMode: 'on', powerActive: true, onBattery: true, syncFileLimitMB: 100 }, none);
    shown = await card(page);
    assert.strictEqual(shown.sub, 'Your agents here answer from this computer, with m.');
    assert.deepStrictEqual(shown.bold, ['m']);
    assert.deepStrictEqual(shown.power, ['On']);
    assert.match(shown.powerNow, /^On now: background upkeep waits/);
    assert.deepStrictEqual(shown.files, ['100 MB']);
    await draw({ powerMode: 'auto', powerActive: true, onBattery: true }, none);
    assert.match((await card(page)).powerNow, /^On now, because this computer is on battery/);
    await draw({ powerMode: 'auto', powerActive: false }, none);
    assert.strictEqual((await card(page)).powerNow, 'Off now: this computer keeps the model ready. Scheduled work and ' +
      'channels always run in the cloud. Auto turns it on when this computer runs on battery or in Low Power Mode.');

    // A foreign copy offers the set-aside; a stopped runtime shows no sync line.
    const foreign = { state: 'error', error: 'This copy belongs to another account.', foreign: true, filesInCloud: 4 };
    await draw({ sync: foreign }, none);
    shown = await card(page);
    assert.strictEqual(shown.sync, 'This copy belongs to another account. It is kept apart from your account and ' +
      'never mixed in. · 4 larger files stay online only');
    assert.strictEqual(shown.setAside, true);
    assert.strictEqual(shown.copyNow, false);
    await draw({ sync: { state: 'needs_consent', estimateBytes: 1024 } }, none);
    assert.strictEqual((await card(page)).copyNow, true);
    await draw({ state: 'stopped', sync: foreign }, none);
    shown = await card(page);
    assert.strictEqual(shown.sync, null);
    assert.strictEqual(shown.setAside, false);
    assert.strictEqual(shown.powerOff, true);
    assert.strictEqual(shown.powerNow, 'Auto turns it on when this computer runs on battery or in Low Power Mode.');
    assert.deepStrictEqual(shown.toggle, ['Start', false]);
    assert.strictEqual(shown.sub, 'The platform on this computer is stopped. Your agents in the cloud keep working.');
    await draw({ state: 'failed', error: 'the launcher ended with exit code 3' }, none);
    shown = await card(page);
    assert.strictEqual(shown.state, 'Stopped with an error');
    assert.match(shown.stateClass, /is-failed/);
    assert.strictEqual(shown.error, 'the launcher ended with exit code 3');
    // Stopping is not live: the button offers a start, held until the stop ends.
    await draw({ state: 'stopping' }, none);
    assert.deepStrictEqual((await card(page)).toggle, ['Start', true]);

    // The strip: offline here with one change waiting, then the cloud with the first copy under way.
    const strip = () => page.evaluate(() => {
      const bar = document.getElementById('copy-progress');
      return {
        text: document.getElementById('local-portal-where').textContent,
        bar: bar.hidden ? null : [bar.getAttribute('aria-valuenow'), bar.classList.contains('is-waiting')],
      };
    });
    await draw({ model: 'm', sync: { state: 'offline', waiting: 1 } }, { mode: 'none', reason: 'offline', cloudUrl: '' });
    assert.deepStrictEqual(await strip(), {
      text: 'Offline · your agents are working on this computer (m) · 1 change waiting to be sent', bar: null,
    });
    await draw({ model: 'm', sync: { state: 'copying', copyStep: 1, copySteps: 10 } }, { mode: 'none', reason: 'forced' });
    assert.deepStrictEqual(await strip(), {
      text: 'On this computer by choice · your agents are working on this computer (m) · Updating…', bar: ['3', false],
    });
    await page.evaluate(() => {
      portalShown = 'cloud';
    });
    await draw({ sync: { state: 'pairing', copyStep: 0, copySteps: 0 } }, { mode: 'cloud', cloudUrl: 'https://elsewhere.example/app' });
    assert.deepStrictEqual(await strip(), {
      text: 'Your agents are online · elsewhere.example · getting ready to work offline', bar: [null, true],
    });
    await draw({ sync: { state: 'synced', waiting: 0 } }, { mode: 'cloud', cloudUrl: 'https://elsewhere.example/app' });
    assert.deepStrictEqual(await strip(), {
      text: 'Your agents are online · elsewhere.example · ready to work offline too', bar: null,
    });
  });

  // The poll draws the card and the strip every 5 s: a view that did not change must
  // leave both as they are, since each replaced text costs the window a layout.
  test('the same view drawn again leaves the card and the strip untouched', async () => {
    const { page } = s;
    const views = [
      [{ model: 'm', powerMode: 'on', powerActive: true, sync: { state: 'copying', copiedBytes: 512, totalBytes: 1024 } },
        { mode: 'local', reason: '', cloudUrl: '' }],
      [{ state: 'failed', error: 'It stopped.', sync: { state: 'needs_consent', estimateBytes: 1024 } },
        { mode: 'none', reason: 'website_approval', cloudUrl: '' }],
      [{ portal: '', sync: { state: 'synced', waiting: 2 } }, { mode: 'cloud', reason: '', cloudUrl: 'https://x.example/app' }],
    ];
    for (const [view, target] of views) {
      await drawLocalView(page, view, target);
      const writes = await page.evaluate(() => {
        // Both draws run in this one script, so every record is still pending here.
        const watch = new MutationObserver(() => {});
        watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        renderLocal();
        renderLocal();
        const seen = watch.takeRecords()
          .map((r) => `${r.type} ${r.attributeName || ''} ${r.target.id || r.target.parentNode?.id || ''}`);
        watch.disconnect();
        return seen;
      });
      assert.deepStrictEqual(writes, [], JSON.stringify(view));
    }
  });
});

// Starts the stand-in runtime for the data home `home`; resolves once it answers.
function startRuntime(home) {
  const child = spawn('python3', [path.join(__dirname, '..', '..', 'testing', 'local_runtime_peer.py')],
    { cwd: home, env: Object.assign({}, process.env, { NIMBROOK_LOCAL_HOME: home }), stdio: 'ignore' });
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 60000;
    const look = () => {
      if (fs.existsSync(path.join(home, 'ports.json'))) return resolve(child);
      if (Date.now() > deadline) return reject(new Error('the local runtime stand-in did not start'));
      setTimeout(look, 20);
    };
    child.once('exit', () => reject(new Error('the local runtime stand-in ended')));
    look();
  });
}

// The window loads again once the runtime's origin joins the origins allowed the
// microphone; waits until the page on screen was served with it and has started.
async function servedWithRuntimeOrigin(page) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const served = await page.evaluate(async () => {
      const view = await window.go.main.App.LocalNimbrook();
      const origin = view.portal ? new URL(view.portal).origin : '';
      return !!origin && document.featurePolicy.getAllowlistForFeature('microphone').includes(origin);
    }).catch(() => false);
    if (served) break;
    if (Date.now() > deadline) throw new Error("the window was never served with the runtime's origin");
    await new Promise((r) => setTimeout(r, 100));
  }
  await pageReady(page);
}

describe('with a runtime running on this computer', () => {
  let s;
  let runtime;
  let dir;
  const requests = () => fs.readFileSync(path.join(dir, 'home', 'requests.log'), 'utf8')
    .split('\n').filter(Boolean).map((l) => JSON.parse(l));
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-runtime-'));
    fs.mkdirSync(path.join(dir, 'runtime'));
    fs.mkdirSync(path.join(dir, 'home'));
    // Never launched: the runtime already answers, so the program adopts it.
    fs.writeFileSync(path.join(dir, 'runtime', 'runtime.json'),
      JSON.stringify({ format: 1, bundle: 'b', launcher: { cmd: ['/bin/false'] } }));
    runtime = await startRuntime(path.join(dir, 'home'));
    // Signed in, so that the window shows its views rather than the sign-in.
    s = await openProgram({
      signedIn: true,
      env: { NIMBROOK_LOCAL_RUNTIME: path.join(dir, 'runtime'), NIMBROOK_LOCAL_HOME: path.join(dir, 'home') },
    });
    await servedWithRuntimeOrigin(s.page);
    await s.page.evaluate(() => showView('settings'));
  });
  after(async () => {
    if (s) await s.stop();
    if (runtime) runtime.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the card shows the runtime, its controls reach the program, and stop stops it', async () => {
    const { page } = s;
    await until(page, () => document.getElementById('local-state').textContent === 'Running', null, { timeout: 30000 });
    let shown = await card(page);
    assert.strictEqual(shown.note, false);
    assert.deepStrictEqual(shown.bold, ['small-model']);
    assert.deepStrictEqual(shown.power, ['Auto']);
    assert.match(shown.powerNow, /^On now, because this computer is on battery/);
    assert.deepStrictEqual(shown.files, ['25 MB']);
    assert.strictEqual(await page.evaluate(() => localRuntimeModel()), 'small-model');

    await page.click('#local-files button[data-mb="5"]');
    await until(page, () => document.querySelector('#local-files button.is-on').textContent === '5 MB');
    await page.click('#local-live', { force: true });
    await until(page, async () => (await window.go.main.App.LocalNimbrook()).syncLive === false);
    assert.strictEqual(await page.evaluate(() => document.getElementById('local-live').checked), false);
    await page.click('#local-power button[data-mode="off"]');
    const powerCalls = () => requests().filter((r) => r.path === '/v1/power' && JSON.parse(r.body).mode === 'off');
    const deadline = Date.now() + 10000;
    while (powerCalls().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual(powerCalls().length, 1);

    // Stop: "Stopping…" at once with the buttons held, then stopped after the runtime's shutdown.
    await page.evaluate(() => {
      window.__badges = [];
      new MutationObserver(() => window.__badges.push([document.getElementById('local-state').textContent,
        document.getElementById('local-toggle').disabled, document.getElementById('local-open').disabled]))
        .observe(document.getElementById('local-state'), { childList: true, characterData: true, subtree: true });
    });
    await page.click('#local-toggle');
    await until(page, () => document.getElementById('local-state').textContent === 'Stopped', null, { timeout: 30000 });
    assert.ok(requests().some((r) => r.path === '/v1/shutdown'));
    // A poll may redraw the card before the click; the first change after it is the stop.
    const badges = (await page.evaluate(() => window.__badges)).map((b) => JSON.stringify(b));
    const stopping = badges.indexOf(JSON.stringify(['Stopping…', true, true]));
    assert.ok(stopping >= 0, badges.join(' '));
    assert.ok(badges.slice(stopping).some((b) => b.startsWith('["Stopped"')), badges.join(' '));
    shown = await card(page);
    assert.deepStrictEqual(shown.toggle, ['Start', false]);
    assert.strictEqual(shown.sync, null);
  });
});

// The sync line and the first copy's bar between polls: the "local:sync" events the
// program sends replace the held view's status. The page host answers the calls and
// sends the events; the page's clock stands still, so no poll replaces what they drew.
describe('sync events between polls', () => {
  const { openPage, configFor } = require('./page_host');
  let s;
  before(async () => {
    s = await openPage({
      GetConfig: { value: configFor({ tokenKind: 'device' }) },
      GetStatus: { value: 'connected' },
      PortalTarget: { value: { mode: 'none', reason: 'website_approval', cloudUrl: '' } },
      UILog: { value: null },
      ApproveLargeSync: { value: '' },
      SetAsideLocalCopy: { value: '' },
      LocalNimbrook: {
        value: {
          installed: true, state: 'running', portal: 'http://127.0.0.1:4242/', model: 'm', error: '',
          powerMode: 'auto', powerActive: false, onBattery: false, autoStart: false,
          sync: { state: 'pairing', copyStep: 0, copySteps: 0 },
          syncFileLimitMB: 25, syncWaitForWifi: false, syncLive: true, forceOffline: false,
        },
      },
    });
    await reloadOnTestClock(s.page);
    await s.page.clock.pauseAt(Date.now() + 60000);
    await until(s.page, () => localView !== null && !document.getElementById('local-card').hidden);
    await s.page.evaluate(() => showView('settings'));
  });
  after(async () => {
    if (s) await s.stop();
  });

  const shown = () => s.page.evaluate(() => {
    const bar = document.getElementById('copy-progress');
    return {
      sync: document.getElementById('local-sync').hidden ? null : document.getElementById('local-sync-text').textContent,
      strip: document.getElementById('local-portal-where').textContent,
      bar: bar.hidden ? null : [bar.getAttribute('aria-valuenow'), bar.querySelector('.progress-bar').style.width,
        bar.classList.contains('is-waiting')],
    };
  });
  const emit = async (status, text) => {
    await s.page.evaluate((st) => window.go.main.App.TestEmit('local:sync', st), status);
    await until(s.page, (want) => document.getElementById('local-sync-text').textContent === want, text);
  };

  test('the first copy moves the bar and the texts, and its end hides the bar', async () => {
    assert.deepStrictEqual(await shown(), {
      sync: "Updating this computer's copy of your account…",
      strip: 'your agents are working on this computer (m) · Updating…',
      bar: [null, '', true],
    });
    await emit({ state: 'copying', copyStep: 4, copySteps: 10, progress: 'agents 4/10' },
      'Copying your account to this computer… agents 4/10');
    assert.deepStrictEqual((await shown()).bar, ['30', '30%', false]);
    await emit({ state: 'synced', company: 'Acme', waiting: 2 }, 'Up to date with your Nimbrook account · Acme');
    assert.deepStrictEqual(await shown(), {
      sync: 'Up to date with your Nimbrook account · Acme',
      strip: 'your agents are working on this computer (m) · 2 changes waiting to be sent',
      bar: null,
    });
  });

  test('the main view opens under both of its names, and the page knows when it is on screen', async () => {
    const open = () => s.page.evaluate(() => [localPortalOpen(), currentView]);
    assert.deepStrictEqual(await open(), [false, 'settings']);
    await s.page.evaluate(() => openLocalNimbrook());
    assert.deepStrictEqual(await open(), [true, 'nimbrook']);
    await s.page.evaluate(() => showView('settings'));
  });

  test('copy now and set aside reach the program, and the set-aside resets the portal frames', async () => {
    const calls = () => s.page.evaluate(() => window.go.main.App.TestCalls());
    await emit({ state: 'needs_consent', estimateBytes: 3 * 1048576 }, 'Making the first copy of your account ' +
      'needs about 3 MB, and this is a limited connection (phone hotspot or Low Data Mode). It waits for Wi-Fi ' +
      'unless you copy now.');
    await s.page.click('#local-copy-now');
    await until(s.page, async () => (await window.go.main.App.TestCalls()).includes('ApproveLargeSync'));
    await emit({ state: 'error', error: 'This copy belongs to another account.', foreign: true },
      'This copy belongs to another account. It is kept apart from your account and never mixed in.');
    await s.page.evaluate(() => {
      const real = resetLocalPortal;
      window.__resets = 0;
      window.resetLocalPortal = () => {
        window.__resets++;
        real();
      };
    });
    await s.page.click('#local-set-aside');
    await until(s.page, () => window.__resets === 1);
    assert.ok((await calls()).includes('SetAsideLocalCopy'));
    assert.strictEqual(await s.page.evaluate(() => document.getElementById('local-set-aside').disabled), false);
  });
});
