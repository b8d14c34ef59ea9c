// The settings view and the preference switches: first on the page with scripted
// answers whose timing the test decides (stale answers, queues, double clicks),
// then on the real program behind the page.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { openProgram } = require('./program_host');
const { until, pageReady } = require('../../testing/webhost/host');
const { fake, calls, waitCalls, answer, resetFakes } = require('./page_fakes');

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((n) => [n.className.replace(' is-in', ''), n.textContent]));
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 30)));

function line(page, id) {
  return page.evaluate((id) => {
    const node = document.getElementById(id);
    return { cls: node.className, text: node.textContent };
  }, id);
}

describe('settings on the page, signed in', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' } });
    await s.page.evaluate(() => showView('settings'));
  });
  after(async () => s && s.stop());

  test('a switch is disabled while its write runs, only the newest waiting value is written, and it ends on the confirmed value', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetReadOnly: 'hold', GetConfig: 'hold' });
    await page.evaluate(() => showView('home'));
    await page.click('#readonly-row');
    await waitCalls(page, 'SetReadOnly', 1);
    assert.strictEqual(await page.evaluate(() => document.getElementById('read-only').disabled), true);
    // The handler runs twice more while the write is out: the last value wins.
    await page.evaluate(() => {
      const box = document.getElementById('read-only');
      box.checked = false;
      toggleReadOnly();
      box.checked = true;
      toggleReadOnly();
    });
    await answer(page, 'SetReadOnly', 0, '');
    await answer(page, 'GetConfig', 0, configFor({ readOnly: true }));
    await answer(page, 'SetReadOnly', 1, '');
    // The program confirms a value other than the one written: the switch shows it.
    await answer(page, 'GetConfig', 1, configFor({ readOnly: false }));
    await page.waitForFunction(() => !document.getElementById('read-only').disabled);
    assert.deepStrictEqual(await calls(page, 'SetReadOnly'), [[true], [true]]);
    assert.deepStrictEqual(await page.evaluate(() => [document.getElementById('read-only').checked, config.readOnly]), [false, false]);
  });

  test('each switch writes through its own method and a refusal toasts but the switch shows what the program holds', async () => {
    const { page } = s;
    const rows = [
      ['home', 'notify-row', 'notify-toggle', 'SetNotify', 'notify'],
      ['home', 'shell-row', 'allow-unrestricted-shell', 'SetAllowUnrestrictedShell', 'allowUnrestrictedShell'],
      ['home', 'rizodiv-thumbs-row', 'rizodiv-thumbs-toggle', 'SetRizodivLogThumbs', 'rizodivLogThumbs'],
      ['settings', 'launch-row', 'launch-at-login', 'SetLaunchAtLogin', 'launchAtLogin'],
    ];
    for (const [view, row, id, method, key] of rows) {
      await resetFakes(page);
      await page.evaluate((view) => showView(view), view);
      const before = await page.evaluate((id) => document.getElementById(id).checked, id);
      // Rejected by the bridge after the program applied it: the configuration says so.
      await fake(page, {
        [method]: { error: 'could not write ' + key },
        GetConfig: { value: Object.assign(configFor(), { [key]: !before }) },
      });
      await page.click('#' + row);
      await page.waitForFunction((id) => !document.getElementById(id).disabled, id);
      assert.deepStrictEqual(await calls(page, method), [[!before]], method);
      assert.strictEqual(await page.evaluate((id) => document.getElementById(id).checked, id), !before, id);
      assert.deepStrictEqual(await toasts(page), [['toast toast-error', 'could not write ' + key]], method);
    }
    // A refused write that the program did not apply ends on the old value.
    await resetFakes(page);
    await fake(page, { SetNotify: { value: 'no notifications here' }, GetConfig: { value: configFor({ notify: false }) } });
    await page.evaluate(() => { showView('home'); config.notify = false; setSwitch('notify-toggle', false); });
    await page.click('#notify-row');
    await page.waitForFunction(() => !document.getElementById('notify-toggle').disabled);
    assert.strictEqual(await page.evaluate(() => document.getElementById('notify-toggle').checked), false);
    assert.deepStrictEqual(await toasts(page), [['toast toast-error', 'no notifications here']]);
  });

  test('the connection test shows busy, then its outcome; a rejection shows the error text', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { TestConnection: 'hold' });
    await page.evaluate(() => { showView('settings'); document.getElementById('settings-advanced').open = true; });
    await page.click('#test-btn');
    await waitCalls(page, 'TestConnection', 1);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('test-btn').disabled, document.getElementById('test-btn').textContent]),
      [true, '…'],
    );
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result busy', text: '…' });
    // A second click while it runs asks nothing.
    await page.evaluate(() => testConnection());
    await answer(page, 'TestConnection', 0, '');
    await page.waitForFunction(() => !document.getElementById('test-btn').disabled);
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result ok', text: '✓ The connection to https://cloud.example.test works.' });
    assert.strictEqual((await calls(page, 'TestConnection')).length, 1);

    await fake(page, { TestConnection: { error: 'Nu esti autentificat.' } });
    await page.evaluate(() => testConnection());
    await page.waitForFunction(() => document.getElementById('test-msg').classList.contains('bad'));
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result bad', text: '✗ Nu esti autentificat.' });
  });

  test('a connection test answered after the server changed is dropped', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, {
      TestConnection: 'hold',
      SetServer: { value: '' },
      GetConfig: { value: configFor({ server: 'https://alias.example.test' }) },
    });
    await page.click('#test-btn');
    await waitCalls(page, 'TestConnection', 1);
    await page.fill('#server-edit', '  https://alias.example.test/ ');
    await page.click('#server-save');
    await page.waitForFunction(() => document.getElementById('server-edit-msg').classList.contains('ok'));
    assert.deepStrictEqual(await calls(page, 'SetServer'), [['https://alias.example.test']]);
    // The same account stays signed in: the sign-in view is not shown.
    assert.deepStrictEqual(await line(page, 'server-edit-msg'), { cls: 'set-result ok', text: 'That is already the server.' });
    assert.strictEqual(await page.evaluate(() => document.getElementById('app-shell').hidden), false);
    await answer(page, 'TestConnection', 0, '');
    await settle(page);
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result hidden', text: '' });
    assert.strictEqual(await page.evaluate(() => document.getElementById('test-btn').disabled), false);
    await page.evaluate(() => { config = Object.assign(config, { server: 'https://cloud.example.test' }); fillServerFields(); renderSettings(); });
  });

  test('a refused server shows the sentence inline and keeps the fields usable; a double save sends once', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetServer: 'hold' });
    await page.fill('#server-edit', 'ftp://bad.example.test');
    await page.click('#server-save');
    await page.evaluate(() => saveServer());
    assert.deepStrictEqual(await page.evaluate(() => [document.getElementById('server-edit').disabled, document.getElementById('test-btn').disabled]), [true, true]);
    assert.deepStrictEqual(await line(page, 'server-edit-msg'), { cls: 'set-result busy', text: '…' });
    await answer(page, 'SetServer', 0, 'server URL must use http or https');
    await page.waitForFunction(() => !document.getElementById('server-edit').disabled);
    assert.deepStrictEqual(await line(page, 'server-edit-msg'), { cls: 'set-result bad', text: 'server URL must use http or https' });
    assert.strictEqual((await calls(page, 'SetServer')).length, 1);
    // The language redraws the line in the new words; a program sentence stays as it came.
    await page.evaluate(() => loadLanguage('ro'));
    assert.deepStrictEqual(await line(page, 'server-edit-msg'), { cls: 'set-result bad', text: 'server URL must use http or https' });
    await page.evaluate(() => loadLanguage('en'));
  });

  test('choosing ro and then en before ro is written ends with en written and shown', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetLanguage: 'hold' });
    await page.selectOption('#lang-select', 'ro');
    await waitCalls(page, 'SetLanguage', 1);
    await page.selectOption('#lang-select', 'en');
    await answer(page, 'SetLanguage', 0, '');
    await answer(page, 'SetLanguage', 1, '');
    await page.evaluate(() => languageChangeQueue);
    assert.deepStrictEqual(await calls(page, 'SetLanguage'), [['ro'], ['en']]);
    assert.deepStrictEqual(
      await page.evaluate(() => [CURRENT_LANG, document.getElementById('lang-select').value, document.documentElement.lang]),
      ['en', 'en', 'en'],
    );
  });

  test('a failing language write toasts and the selector returns to the language shown', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetLanguage: { value: 'could not save the settings' } });
    await page.selectOption('#lang-select', 'ro');
    await page.evaluate(() => languageChangeQueue);
    assert.deepStrictEqual(await page.evaluate(() => [CURRENT_LANG, document.getElementById('lang-select').value]), ['en', 'en']);
    assert.deepStrictEqual(await toasts(page), [['toast toast-error', 'could not save the settings']]);
    // The selector names each language in its own words.
    assert.deepStrictEqual(
      await page.evaluate(() => [...document.getElementById('lang-select').options].map((o) => [o.value, o.textContent])),
      [['en', 'English'], ['ro', 'Română']],
    );
  });

  test('each language file is downloaded once per use; one that cannot be read is named by its code and cannot be chosen', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetLanguage: { value: '' } });
    const options = () => page.evaluate(() => [...document.getElementById('lang-select').options].map((o) => [o.value, o.textContent]));
    // Every download of a language file from here on, and ro.json unreadable while `__roGone` is set.
    await page.evaluate(() => {
      const real = window.fetch;
      window.__i18nFetches = [];
      window.__roGone = false;
      window.__realFetch = real;
      window.fetch = (url, ...rest) => {
        const name = String(url);
        if (name.includes('i18n/')) window.__i18nFetches.push(name.slice(name.indexOf('i18n/')));
        if (window.__roGone && name.endsWith('i18n/ro.json')) return Promise.reject(new TypeError('Failed to fetch'));
        return real(url, ...rest);
      };
    });
    const fetches = () => page.evaluate(() => window.__i18nFetches.splice(0));
    try {
      // English is shown: only Romanian is downloaded to read its name.
      await page.evaluate(() => populateLangSelect());
      assert.deepStrictEqual(await fetches(), ['i18n/ro.json']);
      assert.deepStrictEqual(await options(), [['en', 'English'], ['ro', 'Română']]);
      // Choosing Romanian downloads its file once and shows it.
      await page.selectOption('#lang-select', 'ro');
      await page.evaluate(() => languageChangeQueue);
      assert.deepStrictEqual(await fetches(), ['i18n/ro.json']);
      assert.deepStrictEqual(await page.evaluate(() => [CURRENT_LANG, document.getElementById('lang-select').value]), ['ro', 'ro']);
      await page.selectOption('#lang-select', 'en');
      await page.evaluate(() => languageChangeQueue);
      assert.deepStrictEqual(await fetches(), ['i18n/en.json']);
      assert.deepStrictEqual(await calls(page, 'SetLanguage'), [['ro'], ['en']]);

      await page.evaluate(() => { window.__roGone = true; });
      await page.evaluate(() => populateLangSelect());
      assert.deepStrictEqual(await options(), [['en', 'English'], ['ro', 'ro']]);
      await page.selectOption('#lang-select', 'ro');
      await page.evaluate(() => languageChangeQueue);
      assert.deepStrictEqual(await calls(page, 'SetLanguage'), [['ro'], ['en']]);
      assert.deepStrictEqual(await page.evaluate(() => [CURRENT_LANG, document.getElementById('lang-select').value]), ['en', 'en']);
      assert.deepStrictEqual(await toasts(page), [['toast toast-error', 'Could not load the language “ro”.']]);
    } finally {
      await page.evaluate(() => {
        window.fetch = window.__realFetch;
        return populateLangSelect();
      });
    }
  });

  test('the update row follows the state it is given', async () => {
    const { page } = s;
    const draw = (state, platform, pending) =>
      page.evaluate(([state, platform, pending]) => {
        PLATFORM = platform;
        updateState = state;
        updateTogglePending = pending === undefined ? null : pending;
        renderUpdates();
        const shown = (id) => !document.getElementById(id).hidden;
        const out = {
          row: shown('updates-row'),
          status: document.getElementById('update-status').textContent,
          error: document.getElementById('update-error').className + '|' + document.getElementById('update-error').textContent,
          controls: shown('update-controls') && shown('auto-update-switch') && shown('update-desc'),
          auto: [document.getElementById('auto-update').checked, document.getElementById('auto-update').disabled],
          check: document.getElementById('update-check').disabled,
          install: [shown('update-install'), document.getElementById('update-install').disabled],
        };
        PLATFORM = 'linux';
        updateTogglePending = null;
        return out;
      }, [state, platform, pending]);
    const base = { supported: true, enabled: true, currentVersion: '1.4.0', availableVersion: '', state: 'idle', ready: false };
    const none = await draw(null, 'linux');
    assert.strictEqual(none.row, false);
    assert.strictEqual((await draw(Object.assign({}, base, { supported: false }), 'linux')).row, false);
    const own = await draw(Object.assign({}, base, { supported: false }), 'windows');
    assert.deepStrictEqual([own.row, own.controls, own.status, own.error], [true, false, 'Version 1.4.0. This build updates itself only from its own channel.', 'set-result hidden|']);
    const cases = [
      [{ state: 'idle' }, 'Version 1.4.0 · Up to date', false, [false, false]],
      [{ state: 'idle', enabled: false }, 'Version 1.4.0 · Automatic updates are off.', false, [false, false]],
      [{ state: 'downloading', availableVersion: '1.5.0' }, 'Version 1.4.0 · Downloading version 1.5.0…', true, [false, true]],
      [{ state: 'ready', availableVersion: '1.5.0' }, 'Version 1.4.0 · Version 1.5.0 installs when the computer is idle.', false, [true, false]],
      [{ state: 'ready', enabled: false, availableVersion: '1.5.0' }, 'Version 1.4.0 · Version 1.5.0 is ready to install.', false, [true, false]],
      [{ state: 'something-new' }, 'Version 1.4.0 · Up to date', false, [false, false]],
    ];
    for (const [over, status, checkDisabled, install] of cases) {
      const got = await draw(Object.assign({}, base, over), 'linux');
      assert.deepStrictEqual([got.row, got.controls, got.status, got.check, got.install], [true, true, status, checkDisabled, install], JSON.stringify(over));
    }
    const failed = await draw(Object.assign({}, base, { state: 'error', error: 'signature mismatch' }), 'linux');
    assert.strictEqual(failed.error, 'set-result bad|signature mismatch');
    const installing = await draw(Object.assign({}, base, { state: 'installing' }), 'linux');
    assert.deepStrictEqual(installing.auto, [true, true]);
    const pending = await draw(Object.assign({}, base, { enabled: true }), 'linux', false);
    assert.deepStrictEqual(pending.auto, [false, true]);
  });

  test('turning automatic updates off keeps newer download progress and takes only the confirmed choice', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetAutoUpdate: 'hold' });
    await page.evaluate(() => {
      updateState = { supported: true, enabled: true, currentVersion: '1.4.0', availableVersion: '', state: 'idle', ready: false };
      renderUpdates();
    });
    await page.click('#auto-update-switch');
    await waitCalls(page, 'SetAutoUpdate', 1);
    assert.strictEqual(await page.evaluate(() => document.getElementById('auto-update').disabled), true);
    await page.evaluate(() => window.go.main.App.TestEmit('update:status', {
      supported: true, enabled: true, currentVersion: '1.4.0', availableVersion: '1.5.0', state: 'downloading', ready: false,
    }));
    await page.waitForFunction(() => updateState.state === 'downloading');
    await answer(page, 'SetAutoUpdate', 0, { supported: true, enabled: false, currentVersion: '1.4.0', availableVersion: '', state: 'idle', ready: false });
    await page.waitForFunction(() => updateTogglePending === null);
    assert.deepStrictEqual(await calls(page, 'SetAutoUpdate'), [[false]]);
    assert.deepStrictEqual(
      await page.evaluate(() => [updateState.state, updateState.enabled, updateState.availableVersion, document.getElementById('auto-update').checked, document.getElementById('auto-update').disabled]),
      ['downloading', false, '1.5.0', false, false],
    );
    // A read that an event overtook is dropped; a failed read toasts.
    await fake(page, { GetUpdateStatus: 'hold' });
    const reading = page.evaluate(() => refreshUpdateStatus());
    await waitCalls(page, 'GetUpdateStatus', 1);
    await page.evaluate(() => window.go.main.App.TestEmit('update:status', Object.assign({}, updateState, { state: 'ready' })));
    await page.waitForFunction(() => updateState.state === 'ready');
    await answer(page, 'GetUpdateStatus', 0, { supported: true, enabled: false, currentVersion: '1.4.0', state: 'idle' });
    await reading;
    assert.strictEqual(await page.evaluate(() => updateState.state), 'ready');
    await fake(page, { GetUpdateStatus: { error: 'updater unavailable' }, CheckForUpdates: { error: 'a check is already running' } });
    await page.evaluate(() => refreshUpdateStatus());
    await page.evaluate(() => { updateState.state = 'idle'; renderUpdates(); });
    await page.click('#update-check');
    await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 2);
    assert.deepStrictEqual((await toasts(page)).map((t) => t[1]), ['updater unavailable', 'a check is already running']);
    await page.evaluate(() => { updateState = null; renderUpdates(); });
  });

  test('the log file opens, and a refusal becomes an error toast', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { OpenLogFile: { value: '' } });
    await page.click('#settings-log-btn');
    await waitCalls(page, 'OpenLogFile', 1);
    await settle(page);
    assert.deepStrictEqual(await toasts(page), []);
    await fake(page, { OpenLogFile: { value: 'no program opens text files here' } });
    await page.click('#settings-log-btn');
    await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 1);
    assert.deepStrictEqual(await toasts(page), [['toast toast-error', 'no program opens text files here']]);
  });

  test('sign-out asks first; no keeps everything, yes signs out and shows the sign-in view', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { Confirm: 'hold', SignOut: { value: '' }, GetConfig: { value: configFor({ hasToken: false }) } });
    await page.click('#logout-btn');
    await page.evaluate(() => doLogout());
    await answer(page, 'Confirm', 0, false);
    await settle(page);
    assert.deepStrictEqual(await calls(page, 'Confirm'), [['Sign this computer out? Agents will lose access until you sign in again.']]);
    assert.deepStrictEqual(await calls(page, 'SignOut'), []);
    await page.click('#logout-btn');
    await answer(page, 'Confirm', 1, true);
    await page.waitForFunction(() => !document.getElementById('view-signin').hidden);
    assert.strictEqual((await calls(page, 'SignOut')).length, 1);
    assert.strictEqual(await page.evaluate(() => document.getElementById('app-shell').hidden), true);
  });
});

describe('settings on the page, sign-out that the program refuses', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' } });
  });
  after(async () => s && s.stop());

  test('a rejected sign-out toasts and, with the token still held, leaves the page signed in', async () => {
    const { page } = s;
    await fake(page, { Confirm: { value: true }, SignOut: { error: 'the service did not answer' }, GetConfig: { value: configFor() } });
    await page.evaluate(() => doLogout());
    assert.deepStrictEqual(await toasts(page), [['toast toast-error', 'the service did not answer']]);
    assert.deepStrictEqual(await page.evaluate(() => [document.getElementById('app-shell').hidden, document.getElementById('view-signin').hidden]), [false, true]);
  });

  test('a sign-out the program answered ends in the sign-in view, whatever the configuration still says', async () => {
    const { page } = s;
    await resetFakes(page);
    await page.evaluate(() => showMain());
    await fake(page, { Confirm: { value: true }, SignOut: { value: '' }, GetConfig: { value: configFor() } });
    await page.evaluate(() => doLogout());
    assert.deepStrictEqual(await calls(page, 'SignOut'), [[]]);
    assert.strictEqual((await calls(page, 'GetConfig')).length, 1);
    assert.deepStrictEqual(await page.evaluate(() => [document.getElementById('app-shell').hidden, document.getElementById('view-signin').hidden]), [true, false]);
  });

  test('on a platform other than Linux the full edition shows only its own-builds line', async () => {
    const { page } = s;
    await page.evaluate(() => {
      PLATFORM = 'windows';
      window.go.main.App.TestEmit('update:status', { supported: false, enabled: true, currentVersion: '2.0.1', state: 'idle' });
    });
    await page.waitForFunction(() => !document.getElementById('updates-row').hidden);
    assert.strictEqual(await page.evaluate(() => document.getElementById('update-status').textContent), 'Version 2.0.1. This build updates itself only from its own channel.');
  });
});


describe('settings with the program behind it', () => {
  let s;
  before(async () => {
    s = await openProgram({ signedIn: true });
    await s.cloud.waitForKind('upgrade', 15000);
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected', null, { polling: 100 });
  });
  after(async () => s && s.stop());

  const saved = () => JSON.parse(fs.readFileSync(path.join(s.home, '.nimbrook', 'config.json'), 'utf8'));
  const switchState = (id) => s.page.evaluate((id) => [document.getElementById(id).checked, document.getElementById(id).disabled], id);
  const autostart = () => fs.existsSync(path.join(s.home, '.config', 'autostart', 'NimbrookRizodiv.desktop'));

  test('the switches end on what the program saved, however quickly they are flipped', async () => {
    const { page } = s;
    await page.evaluate(() => showView('home'));
    // Three clicks at once: the first starts the write, the others find the switch disabled.
    await page.evaluate(() => {
      const row = document.getElementById('readonly-row');
      row.click();
      row.click();
      row.click();
    });
    await page.waitForFunction(() => !document.getElementById('read-only').disabled);
    assert.deepStrictEqual(await switchState('read-only'), [true, false]);
    assert.strictEqual(saved().readOnly, true);
    await page.click('#readonly-row');
    await page.waitForFunction(() => !document.getElementById('read-only').disabled);
    assert.deepStrictEqual([await switchState('read-only'), saved().readOnly], [[false, false], false]);

    await page.click('#notify-row');
    await page.waitForFunction(() => !document.getElementById('notify-toggle').disabled);
    assert.deepStrictEqual([await switchState('notify-toggle'), saved().notify], [[false, false], false]);

    await page.evaluate(() => showView('settings'));
    assert.strictEqual(autostart(), false);
    await page.click('#launch-row');
    await page.waitForFunction(() => !document.getElementById('launch-at-login').disabled);
    assert.deepStrictEqual([await switchState('launch-at-login'), autostart()], [[true, false], true]);
    await page.click('#launch-row');
    await page.waitForFunction(() => !document.getElementById('launch-at-login').disabled);
    assert.deepStrictEqual([await switchState('launch-at-login'), autostart()], [[false, false], false]);
    assert.deepStrictEqual(await page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((n) => n.textContent)), []);
  });

  test('the connection test asks the service and shows its answer', async () => {
    const { page } = s;
    await page.evaluate(() => { showView('settings'); document.getElementById('settings-advanced').open = true; });
    await s.cloud.route('GET', '/api/device/agents', [{ status: 200, json: { agents: [] } }]);
    await page.click('#test-btn');
    await page.waitForFunction(() => !document.getElementById('test-btn').disabled);
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result ok', text: `✓ The connection to ${s.cloud.server} works.` });
    // A refusal with the service's own sentence shows that sentence.
    await s.cloud.route('GET', '/api/device/agents', [{ status: 403, json: { detail: 'This computer was removed from your account.' } }]);
    await page.click('#test-btn');
    await page.waitForFunction(() => document.getElementById('test-msg').classList.contains('bad'));
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result bad', text: '✗ This computer was removed from your account.' });
  });

  test('the language is written to the configuration and shown', async () => {
    const { page } = s;
    await page.evaluate(() => showView('settings'));
    await page.selectOption('#lang-select', 'ro');
    await page.evaluate(() => languageChangeQueue);
    assert.deepStrictEqual([await page.evaluate(() => [CURRENT_LANG, document.documentElement.lang]), saved().language], [['ro', 'ro'], 'ro']);
    await page.selectOption('#lang-select', 'en');
    await page.evaluate(() => languageChangeQueue);
    assert.deepStrictEqual([await page.evaluate(() => CURRENT_LANG), saved().language], ['en', 'en']);
    // Where the app log lives, read from the program.
    assert.strictEqual(await page.evaluate(() => document.getElementById('log-file-path').textContent.startsWith('/')), true);
  });

  test('a refused server shows the program\'s sentence inline; the same server with a slash keeps the session', async () => {
    const { page } = s;
    await page.evaluate(() => { showView('settings'); document.getElementById('settings-advanced').open = true; });
    await page.fill('#server-edit', 'ftp://example.test');
    await page.click('#server-save');
    await page.waitForFunction(() => document.getElementById('server-edit-msg').classList.contains('bad'));
    assert.deepStrictEqual(await line(page, 'server-edit-msg'), { cls: 'set-result bad', text: 'URL trebuie sa fie http:// sau https:// si sa includa un host valid' });
    assert.strictEqual(saved().server, s.cloud.server);
    await page.fill('#server-edit', ` ${s.cloud.server}/ `);
    await page.click('#server-save');
    await page.waitForFunction(() => document.getElementById('server-edit-msg').classList.contains('ok'));
    assert.deepStrictEqual(await line(page, 'server-edit-msg'), { cls: 'set-result ok', text: 'That is already the server.' });
    const after = await page.evaluate(async () => [document.getElementById('app-shell').hidden, (await window.go.main.App.GetConfig()).hasToken]);
    assert.deepStrictEqual(after, [false, true]);
  });

  test('another server signs this computer out; a connection test still running is dropped', async () => {
    const { page } = s;
    await page.evaluate(() => { showView('settings'); document.getElementById('settings-advanced').open = true; });
    await s.cloud.route('GET', '/api/device/agents', [{ status: 200, json: { agents: [] }, delay_ms: 1500 }]);
    await page.click('#test-btn');
    await s.cloud.waitFor((e) => e.kind === 'http' && e.path === '/api/device/agents', 5000);
    await page.fill('#server-edit', 'https://other.example.test/');
    await page.click('#server-save');
    await page.waitForFunction(() => !document.getElementById('view-signin').hidden);
    // The portal's origins change with the server, so the page may reload once with
    // the new microphone policy, also after the sign-in view showed; the sign-in view
    // then fills its field afresh.
    await until(page, async () => document.getElementById('signin-server').value === 'https://other.example.test' &&
      !(await window.go.main.App.GetConfig()).hasToken);
    assert.strictEqual(saved().server, 'https://other.example.test');
    await page.waitForTimeout(1800);
    await pageReady(page);
    assert.deepStrictEqual(await line(page, 'test-msg'), { cls: 'set-result hidden', text: '' });
    assert.strictEqual(await page.evaluate(() => connectionTestBusy), false);
  });
});
