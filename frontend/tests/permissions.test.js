// The screen-control card of the security column: the operating system's two
// permissions read from the program while the home view shows, the status chip,
// the rows with their buttons and help lines, and the relaunch row, against
// scripted answers.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');
const { reloadOnTestClock } = require('../../testing/webhost/host');

// Starts the page with its timers on a clock the test moves; the program's
// answers to the permission methods come from `window.__perms` (an answer, or
// 'fail'), and every call is noted in `window.__calls`.
async function openCard(platform) {
  const s = await openPage({ GetConfig: { value: configFor({ platform }) }, GetStatus: { value: 'disconnected' } });
  await reloadOnTestClock(s.page);
  await s.page.clock.pauseAt(Date.now() + 60000);
  await s.page.evaluate(() => {
    window.__calls = [];
    window.__perms = { screen_recording: true, accessibility: true };
    window.__pane = '';
    const app = window.go.main.App;
    app.RizodivPermissions = () => {
      window.__calls.push(['RizodivPermissions']);
      return window.__perms === 'fail' ? Promise.reject(new Error('gone')) : Promise.resolve(window.__perms);
    };
    app.RequestPermission = (kind) => {
      window.__calls.push(['RequestPermission', kind]);
      return Promise.resolve(true);
    };
    app.OpenPermissionPane = (kind) => {
      window.__calls.push(['OpenPermissionPane', kind]);
      return Promise.resolve(window.__pane);
    };
    showView('settings');
  });
  return s;
}

const reads = (page) => page.evaluate(() => window.__calls.filter((c) => c[0] === 'RizodivPermissions').length);

// What the card shows, in the person's terms.
const cardState = (page) => page.evaluate(() => {
  const chip = document.getElementById('perm-status');
  const row = (kind) => {
    const r = document.getElementById('perm-row-' + kind);
    const tag = r.querySelector('.perm-tag');
    const button = r.querySelector('.perm-grant');
    return {
      tag: tag.hidden ? null : tag.textContent,
      button: button.hidden ? null : button.textContent,
      help: !r.querySelector('.perm-help').hidden,
    };
  };
  return {
    chip: chip.hidden ? null : [chip.className, chip.textContent],
    screen: row('screen'),
    accessibility: row('accessibility'),
    relaunch: !document.getElementById('perm-relaunch').hidden,
    dot: document.getElementById('nav-badge-home').textContent,
  };
});

// Lets the answers of the calls just made arrive: they settle in microtasks, and
// the page's timers stand still.
const settle = (page) => page.evaluate(() => Promise.resolve());

describe('the screen-control card on Linux', () => {
  let s;
  before(async () => {
    s = await openCard('linux');
  });
  after(async () => s && s.stop());

  test('the home view reads at once and every 2 s; any other view stops the reads', async () => {
    assert.strictEqual(await reads(s.page), 0);
    await s.page.evaluate(() => showView('home'));
    assert.strictEqual(await reads(s.page), 1);
    await s.page.clock.runFor(4100);
    assert.strictEqual(await reads(s.page), 3);
    await s.page.evaluate(() => showView('settings'));
    await s.page.clock.runFor(10000);
    assert.strictEqual(await reads(s.page), 3);
  });

  test('each pair of flags draws the chip, the rows and the navigation dot; a failed read keeps them', async () => {
    const granted = { tag: 'Available', button: null, help: false };
    const missing = { tag: null, button: 'Refresh', help: false };
    const rows = [
      [{ screen_recording: true, accessibility: true },
        { chip: ['perm-status ok', 'Ready'], screen: granted, accessibility: granted, relaunch: false, dot: '' }],
      [{ screen_recording: true, accessibility: false },
        { chip: ['perm-status wait', 'Rizodiv unavailable'], screen: granted, accessibility: missing, relaunch: false, dot: '•' }],
      [{ screen_recording: false, accessibility: false },
        { chip: ['perm-status wait', 'Rizodiv unavailable'], screen: missing, accessibility: missing, relaunch: false, dot: '•' }],
      // Anything but true is not granted.
      [{ screen_recording: 'yes', accessibility: 1 },
        { chip: ['perm-status wait', 'Rizodiv unavailable'], screen: missing, accessibility: missing, relaunch: false, dot: '•' }],
    ];
    await s.page.evaluate(() => showView('home'));
    for (const [perms, want] of rows) {
      await s.page.evaluate((p) => { window.__perms = p; }, perms);
      await s.page.clock.runFor(2000);
      await settle(s.page);
      assert.deepStrictEqual(await cardState(s.page), want, JSON.stringify(perms));
    }
    const last = await cardState(s.page);
    await s.page.evaluate(() => { window.__perms = 'fail'; });
    const before = await reads(s.page);
    await s.page.clock.runFor(2000);
    await settle(s.page);
    assert.strictEqual(await reads(s.page), before + 1);
    assert.deepStrictEqual(await cardState(s.page), last);
    await s.page.evaluate(() => showView('settings'));
  });

  test('a missing flag\'s Refresh reads again without asking the system; the help link opens the pane', async () => {
    await s.page.evaluate(() => {
      window.__perms = { screen_recording: true, accessibility: false };
      showView('home');
    });
    await settle(s.page);
    await s.page.evaluate(() => {
      window.__calls = [];
      window.__perms = { screen_recording: true, accessibility: true };
    });
    await s.page.click('#perm-row-accessibility .perm-grant');
    await settle(s.page);
    assert.deepStrictEqual(await s.page.evaluate(() => window.__calls), [['RizodivPermissions']]);
    assert.deepStrictEqual((await cardState(s.page)).chip, ['perm-status ok', 'Ready']);

    // The pane's answer, when not empty, is an error toast.
    const toasts = () => s.page.evaluate(() => [...document.querySelectorAll('#toasts .toast-error')].map((n) => n.textContent));
    await s.page.evaluate(() => {
      window.__calls = [];
      window.__pane = 'The screen is locked';
      openScreenPermissionPane('screen');
    });
    await settle(s.page);
    assert.deepStrictEqual(await s.page.evaluate(() => window.__calls), [['OpenPermissionPane', 'screen']]);
    assert.deepStrictEqual(await toasts(), ['The screen is locked']);
    await s.page.evaluate(() => showView('settings'));
  });

  test('where the lock state cannot be read the card says so, and says nothing once it can', async () => {
    const reason = () => s.page.evaluate(() => {
      const line = document.getElementById('perm-reason');
      return line.hidden ? null : line.textContent;
    });
    assert.strictEqual(await reason(), null);
    const sentence = 'The lock state of this desktop session cannot be read, so screen control stays off. ' +
      'Start Nimbrook Rizodiv inside a desktop session that logind manages.';
    const unreadable = { screen_recording: false, accessibility: false, permissions_reason: 'lock_state_unreadable' };
    const rows = [
      [unreadable, sentence],
      // A reason the page does not know is not shown.
      [{ ...unreadable, permissions_reason: 'something_else' }, null],
      [unreadable, sentence],
      [{ screen_recording: true, accessibility: true }, null],
    ];
    await s.page.evaluate(() => showView('home'));
    for (const [perms, want] of rows) {
      await s.page.evaluate((p) => { window.__perms = p; }, perms);
      await s.page.clock.runFor(2000);
      await settle(s.page);
      assert.strictEqual(await reason(), want, JSON.stringify(perms));
    }
    await s.page.evaluate(() => showView('settings'));
  });
});

describe('the screen-control card where the system asks the person', () => {
  let s;
  before(async () => {
    s = await openCard('darwin');
  });
  after(async () => s && s.stop());

  test('Allow shows the help line, asks for the row\'s permission and reads again', async () => {
    await s.page.evaluate(() => {
      window.__perms = { screen_recording: true, accessibility: false };
      showView('home');
    });
    await settle(s.page);
    await s.page.evaluate(() => { window.__calls = []; });
    await s.page.click('#perm-row-accessibility .perm-grant');
    await settle(s.page);
    assert.deepStrictEqual(await s.page.evaluate(() => window.__calls),
      [['RequestPermission', 'accessibility'], ['RizodivPermissions']]);
    assert.deepStrictEqual((await cardState(s.page)).accessibility, { tag: null, button: 'Allow', help: true });
    // Once granted, the help line goes.
    await s.page.evaluate(() => { window.__perms = { screen_recording: true, accessibility: true }; });
    await s.page.click('#perm-row-accessibility .perm-grant');
    await settle(s.page);
    assert.deepStrictEqual((await cardState(s.page)).accessibility, { tag: 'Allowed', button: null, help: false });
    await s.page.evaluate(() => showView('settings'));
  });

  test('the relaunch row shows once screen recording went from missing to allowed', async () => {
    await s.page.evaluate(() => showView('home'));
    await settle(s.page);
    assert.strictEqual((await cardState(s.page)).relaunch, false);
    await s.page.evaluate(() => { window.__perms = { screen_recording: false, accessibility: true }; });
    await s.page.clock.runFor(2000);
    await settle(s.page);
    assert.strictEqual((await cardState(s.page)).relaunch, false);
    await s.page.evaluate(() => { window.__perms = { screen_recording: true, accessibility: true }; });
    await s.page.clock.runFor(2000);
    await settle(s.page);
    assert.strictEqual((await cardState(s.page)).relaunch, true);
  });
});
