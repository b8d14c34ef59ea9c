// The sign-in view and the pairing question: first on the page with scripted
// answers whose timing the test decides (debounce, stale descriptions, double
// submits), then on the real program with the fake cloud service behind it.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { openProgram } = require('./program_host');
const { until, reloadOnTestClock } = require('../../testing/webhost/host');
const { XVFB, startXvfb } = require('../../testing/webhost/xvfb');
const { fake, calls, waitCalls, answer, resetFakes } = require('./page_fakes');

const feedback = (page) => page.evaluate(() => {
  const node = document.getElementById('signin-token-feedback');
  return [node.textContent, node.className, document.getElementById('signin-btn').disabled];
});

// Around noon UTC, so the dates are the same in every time zone.
const JAN_1_2030 = 1893499200;
const SEP_9_2001 = 1000040000;

// Stops the page's clock where it is; runFor moves it.
async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

describe('sign-in on the page', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor({ hasToken: false }) }, Edition: { value: 'full' } });
    // The description timer runs on a clock the test moves.
    await reloadOnTestClock(s.page);
    await s.page.evaluate(() => { document.getElementById('signin-other').open = true; });
  });
  after(async () => s && s.stop());

  // A fresh view in token mode with nothing typed, and no calls recorded.
  async function fresh(table) {
    await resetFakes(s.page);
    await s.page.evaluate(() => {
      for (const id of ['signin-email', 'signin-password']) document.getElementById(id).value = '';
      showLogin();
      document.getElementById('signin-other').open = true;
    });
    await fake(s.page, table);
  }

  test('the view starts in token mode with an empty field and the button off', async () => {
    const state = await s.page.evaluate(() => ({
      signin: !document.getElementById('view-signin').hidden,
      token: !document.getElementById('signin-mode-token').hidden,
      password: !document.getElementById('signin-mode-password').hidden,
      isToken: document.getElementById('view-signin').classList.contains('is-token'),
      button: document.getElementById('signin-btn').disabled,
      keyringNotice: !document.getElementById('signin-keyring').hidden,
    }));
    assert.deepStrictEqual(state, { signin: true, token: true, password: false, isToken: true, button: true, keyringNotice: false });
  });

  test('a paste and more typing within 150 ms ask once, for the final trimmed value', async () => {
    const { page } = s;
    await fresh({ DescribeToken: { value: { kind: 'pairing_code', expiresAt: 0, expired: false } } });
    await pauseClock(page);
    // A paste fires before its text is in the field.
    await page.evaluate(() => {
      const field = document.getElementById('signin-token');
      field.dispatchEvent(new Event('paste'));
      field.value = '  abcdefghijk';
    });
    await page.clock.runFor(100);
    await page.focus('#signin-token');
    await page.keyboard.press('End');
    await page.keyboard.type('lmnopqrstuv  ');
    await page.clock.runFor(149);
    assert.deepStrictEqual(await calls(page, 'DescribeToken'), []);
    await page.clock.runFor(2);
    await waitCalls(page, 'DescribeToken', 1);
    assert.deepStrictEqual(await calls(page, 'DescribeToken'), [['abcdefghijklmnopqrstuv']]);
    await page.waitForFunction(() => document.getElementById('signin-token-feedback').textContent !== '');
    assert.deepStrictEqual(await feedback(page), ['Sign-in code', 'field-feedback token-feedback is-ok', false]);
    await page.clock.resume();
  });

  test('a slow description of an older value that lands after a newer one is ignored', async () => {
    const { page } = s;
    await fresh({ DescribeToken: 'hold' });
    await pauseClock(page);
    await page.fill('#signin-token', 'older-value');
    await page.clock.runFor(150);
    await waitCalls(page, 'DescribeToken', 1);
    await page.fill('#signin-token', 'newer-value');
    await page.clock.runFor(150);
    await waitCalls(page, 'DescribeToken', 2);
    await answer(page, 'DescribeToken', 1, { kind: 'invalid', expiresAt: 0, expired: false });
    await page.waitForFunction(() => document.getElementById('signin-token-feedback').textContent !== '');
    await answer(page, 'DescribeToken', 0, { kind: 'device', expiresAt: 0, expired: false });
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    assert.deepStrictEqual(await feedback(page), ['This does not look like a sign-in token.', 'field-feedback token-feedback is-bad', true]);
    // Emptying the field drops an answer still in flight for the old value.
    await page.fill('#signin-token', 'third-value');
    await page.clock.runFor(150);
    await waitCalls(page, 'DescribeToken', 3);
    await page.fill('#signin-token', '');
    await answer(page, 'DescribeToken', 2, { kind: 'pairing_code', expiresAt: 0, expired: false });
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    assert.deepStrictEqual(await feedback(page), ['', 'field-feedback token-feedback', true]);
    await page.clock.resume();
  });

  test('the feedback line and the button follow what the pasted value is', async () => {
    const { page } = s;
    const rows = [
      [{ kind: 'pairing_code' }, 'Sign-in code', 'is-ok', false],
      [{ kind: 'device', expiresAt: JAN_1_2030 }, 'Valid sign-in token for this computer, until Jan 1, 2030', 'is-ok', false],
      [{ kind: 'device', expiresAt: 0 }, 'Valid sign-in token for this computer', 'is-ok', false],
      [{ kind: 'device', expiresAt: SEP_9_2001, expired: true }, 'This token expired on Sep 9, 2001.', 'is-bad', true],
      [{ kind: 'legacy_agent', agentSlug: 'ada', expiresAt: JAN_1_2030 }, 'Older token of the agent ada, valid until Jan 1, 2030: a sign-in token is better.', 'is-ok', false],
      [{ kind: 'legacy_agent', agentSlug: 'ada', expiresAt: 0 }, 'Older token of the agent ada: it still works, but a sign-in token is better.', 'is-ok', false],
      [{ kind: 'legacy_agent', agentSlug: 'ada', expiresAt: SEP_9_2001, expired: true }, 'This token expired on Sep 9, 2001.', 'is-bad', true],
      // An expired portal session is still not a sign-in token.
      [{ kind: 'session', expiresAt: SEP_9_2001, expired: true }, 'This does not look like a sign-in token.', 'is-bad', true],
      [{ kind: 'session', expiresAt: JAN_1_2030 }, 'This does not look like a sign-in token.', 'is-bad', true],
      [{ kind: 'invalid' }, 'This does not look like a sign-in token.', 'is-bad', true],
    ];
    for (const [info, text, mark, disabled] of rows) {
      await fresh({ DescribeToken: { value: Object.assign({ expiresAt: 0, expired: false, agentSlug: '' }, info) } });
      await page.fill('#signin-token', 'value-' + info.kind);
      await page.waitForFunction(() => document.getElementById('signin-token-feedback').textContent !== '');
      assert.deepStrictEqual(await feedback(page), [text, 'field-feedback token-feedback ' + mark, disabled], JSON.stringify(info));
    }
    // A description that fails counts as unusable.
    await fresh({ DescribeToken: { error: 'DescribeToken: argument 1 must be a text' } });
    await page.fill('#signin-token', 'whatever');
    await waitCalls(page, 'DescribeToken', 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
    assert.deepStrictEqual(await feedback(page), ['', 'field-feedback token-feedback', true]);
    // The line is drawn again in the new language.
    await fresh({ DescribeToken: { value: { kind: 'pairing_code', expiresAt: 0, expired: false } } });
    await page.fill('#signin-token', 'abc');
    await page.waitForFunction(() => document.getElementById('signin-token-feedback').textContent !== '');
    await page.evaluate(() => loadLanguage('ro'));
    assert.strictEqual((await feedback(page))[0], 'Cod de autentificare');
    await page.evaluate(() => loadLanguage('en'));
  });

  test('password mode enables the button whatever the hidden token field holds; back in token mode it is off again', async () => {
    const { page } = s;
    await fresh({ DescribeToken: { value: { kind: 'invalid', expiresAt: 0, expired: false } } });
    await page.fill('#signin-token', 'not-a-token');
    await page.waitForFunction(() => document.getElementById('signin-token-feedback').textContent !== '');
    await page.click('#signin-to-password');
    const password = await page.evaluate(() => ({
      button: document.getElementById('signin-btn').disabled,
      focus: document.activeElement.id,
      groups: [document.getElementById('signin-mode-password').hidden, document.getElementById('signin-mode-token').hidden],
      links: [document.getElementById('signin-to-password').hidden, document.getElementById('signin-to-token').hidden],
      isToken: document.getElementById('view-signin').classList.contains('is-token'),
    }));
    assert.deepStrictEqual(password, { button: false, focus: 'signin-email', groups: [false, true], links: [true, false], isToken: false });
    await page.click('#signin-to-token');
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('signin-btn').disabled, document.activeElement.id]),
      [true, 'signin-token'],
    );
    // The advanced fold opens and closes through one path.
    await page.click('#signin-advanced > summary');
    assert.strictEqual(await page.evaluate(() => document.getElementById('signin-advanced').open), true);
    await page.click('#signin-advanced > summary');
    assert.strictEqual(await page.evaluate(() => document.getElementById('signin-advanced').open), false);
  });

  test('an empty email or password is caught before any call', async () => {
    const { page } = s;
    await fresh({ LoginWithPassword: { value: '' } });
    await page.click('#signin-to-password');
    for (const [email, password] of [['ada@example.test', ''], ['   ', 'secret'], ['', '']]) {
      await page.fill('#signin-email', email);
      await page.fill('#signin-password', password);
      await page.click('#signin-btn');
      assert.deepStrictEqual(
        await page.evaluate(() => [document.getElementById('signin-error').textContent, document.getElementById('signin-error').hidden]),
        ['Enter your email and password.', false],
      );
    }
    assert.deepStrictEqual(await calls(page, 'LoginWithPassword'), []);
  });

  test('a refused sign-in shows the sentence, shakes again on a repeat, and sends one request per submit', async () => {
    const { page } = s;
    await fresh({ LoginWithPassword: 'hold' });
    await page.click('#signin-to-password');
    await page.fill('#signin-email', ' ada@example.test ');
    await page.fill('#signin-password', ' pass word ');
    await page.evaluate(() => { document.getElementById('signin-advanced').open = true; });
    await page.fill('#signin-server', ' https://cloud.example.test/ ');
    await page.click('#signin-btn');
    await waitCalls(page, 'LoginWithPassword', 1);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('signin-btn').disabled, document.getElementById('signin-btn').textContent, !!document.querySelector('#signin-btn svg.spin')]),
      [true, 'Verifying…', true],
    );
    await page.evaluate(() => doLogin());
    await answer(page, 'LoginWithPassword', 0, 'Wrong email or password.');
    await page.waitForFunction(() => !document.getElementById('signin-btn').disabled);
    assert.deepStrictEqual(await calls(page, 'LoginWithPassword'), [['https://cloud.example.test', 'ada@example.test', ' pass word ']]);
    const shown = () => page.evaluate(() => {
      const line = document.getElementById('signin-error');
      return [line.textContent, line.classList.contains('shake'), document.getElementById('signin-btn').textContent];
    });
    assert.deepStrictEqual(await shown(), ['Wrong email or password.', true, 'Sign in']);
    await page.evaluate(() => document.getElementById('signin-error').classList.remove('shake'));
    await page.click('#signin-btn');
    await answer(page, 'LoginWithPassword', 1, 'Wrong email or password.');
    await page.waitForFunction(() => !document.getElementById('signin-btn').disabled);
    assert.deepStrictEqual(await shown(), ['Wrong email or password.', true, 'Sign in']);
  });

  test('a token sign-in empties the field before it connects, and shows the signed-in page', async () => {
    const { page } = s;
    await fresh({
      DescribeToken: { value: { kind: 'device', expiresAt: JAN_1_2030, expired: false } },
      LoginWithToken: { value: '' },
      GetConfig: { value: configFor({ folders: ['/home/ada/work'] }) },
      Connect: 'hold',
    });
    await page.evaluate(() => { document.getElementById('signin-advanced').open = true; });
    await page.fill('#signin-server', 'https://cloud.example.test');
    await page.fill('#signin-token', '  eyJ.device.token  ');
    await page.waitForFunction(() => !document.getElementById('signin-btn').disabled);
    await page.click('#signin-btn');
    await waitCalls(page, 'Connect', 1);
    const state = await page.evaluate(() => ({
      field: document.getElementById('signin-token').value,
      feedback: document.getElementById('signin-token-feedback').textContent,
      shell: !document.getElementById('app-shell').hidden,
      settingsServer: document.getElementById('server-edit').value,
    }));
    assert.deepStrictEqual(state, { field: '', feedback: '', shell: true, settingsServer: 'https://cloud.example.test' });
    assert.deepStrictEqual(await calls(page, 'LoginWithToken'), [['https://cloud.example.test', 'eyJ.device.token']]);
    assert.deepStrictEqual(await calls(page, 'Connect'), [['https://cloud.example.test', ['/home/ada/work'], '']]);
    await answer(page, 'Connect', 0, 'Sign in to the new server before connecting this computer.');
    // A toast of an earlier step may still be fading out: wait for this one by its text.
    await page.waitForFunction((text) => [...document.querySelectorAll('#toasts .toast')].some((el) => el.textContent === text),
      'Sign in to the new server before connecting this computer.');
  });

  test('browser sign-in shows its wait line with Cancel, and a refusal shows in the error line', async () => {
    const { page } = s;
    await fresh({ LoginWithBrowser: 'hold', CancelBrowserLogin: { value: null } });
    // As a person first sees the sign-in screen: the other ways folded away.
    await page.evaluate(() => { document.getElementById('signin-other').open = false; });
    await page.click('#signin-browser-btn');
    await waitCalls(page, 'LoginWithBrowser', 1);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('signin-browser-btn').disabled, document.getElementById('signin-browser-wait').hidden]),
      [true, false],
    );
    await page.evaluate(() => loginWithBrowser());
    await page.click('#signin-browser-cancel');
    await waitCalls(page, 'CancelBrowserLogin', 1);
    await answer(page, 'LoginWithBrowser', 0, 'Sign-in was cancelled.');
    await page.waitForFunction(() => !document.getElementById('signin-browser-btn').disabled);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('signin-browser-wait').hidden, document.getElementById('signin-error').textContent]),
      [true, 'Sign-in was cancelled.'],
    );
    // The line lives in the fold of the other ways in, which opens to show it.
    assert.strictEqual(await page.evaluate(() => document.getElementById('signin-other').open), true);
    assert.ok(await page.isVisible('#signin-error'), 'the refusal is on screen');
    assert.strictEqual((await calls(page, 'LoginWithBrowser')).length, 1);
  });

  test('a sign-in whose configuration read a newer sign-in overtook drops that answer and reads no more', async () => {
    const { page } = s;
    await fresh({ LoginWithBrowser: { value: '' }, GetConfig: 'hold', Connect: { value: '' } });
    await page.click('#signin-browser-btn');
    await waitCalls(page, 'GetConfig', 1);
    // The program adopts another account while the read is under way; that
    // adoption reads the configuration for itself.
    await page.evaluate(() => window.go.main.App.TestEmit('auth:adopted',
      { account: { server: 'https://new.example.test', accountId: 'u2', companyId: '' } }));
    await waitCalls(page, 'GetConfig', 2);
    await answer(page, 'GetConfig', 0, configFor({ server: 'https://old.example.test' }));
    // The sign-in goes on to connect without a further read.
    await waitCalls(page, 'Connect', 1);
    assert.strictEqual((await calls(page, 'GetConfig')).length, 2);
    assert.notStrictEqual(await page.evaluate(() => config.server), 'https://old.example.test');
    await answer(page, 'GetConfig', 1, configFor({ server: 'https://new.example.test' }));
    await page.waitForFunction(() => config.server === 'https://new.example.test' && !document.getElementById('app-shell').hidden);
  });

  test('the help link opens the server field, or the default server when it is empty', async () => {
    const { page } = s;
    await fresh({ OpenURL: { value: null } });
    await page.evaluate(() => { document.getElementById('signin-advanced').open = true; });
    await page.fill('#signin-server', ' https://eu.example.test/ ');
    await page.click('#login-portal-link');
    await page.fill('#signin-server', '');
    await page.click('#login-portal-link');
    await waitCalls(page, 'OpenURL', 2);
    assert.deepStrictEqual(await calls(page, 'OpenURL'), [['https://eu.example.test'], ['https://nimbrook.example.test']]);
  });
});

// Every state of the page from now on, sampled at each change of the document:
// whether the sign-in view shows without its keyring notice, and whether the app
// shell shows. Read back with keyringSamples().
const watchKeyringNotice = (page) => page.evaluate(() => {
  const shown = (id) => { const n = document.getElementById(id); return !n.hidden && n.offsetParent !== null; };
  window.__keyringSamples = [];
  const sample = () => window.__keyringSamples.push({
    bare: shown('view-signin') && !shown('signin-keyring'),
    shell: shown('app-shell'),
  });
  sample();
  new MutationObserver(sample).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
});
const keyringSamples = (page) => page.evaluate(() => window.__keyringSamples);

describe('a sign-in kept behind a locked keyring', () => {
  const table = (lang) => JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'dist', 'i18n', `${lang}.json`), 'utf8'));
  const notice = (page) => page.evaluate(() => {
    const box = document.getElementById('signin-keyring');
    const error = document.getElementById('signin-keyring-error');
    return {
      shown: !box.hidden && box.offsetParent !== null,
      text: box.querySelector('p').textContent,
      button: document.getElementById('signin-keyring-unlock').textContent,
      error: error.hidden ? null : error.textContent,
    };
  });

  for (const lang of ['en', 'ro']) {
    test(`in ${lang}: the sign-in view says why, has the keyring asked, and goes once the keyring gave the sign-in back`, async () => {
      const t = table(lang);
      const s = await openPage({
        GetConfig: { value: configFor({ hasToken: false, keyringLocked: true, language: lang }) },
        Edition: { value: 'full' },
      });
      try {
        const { page } = s;
        assert.deepStrictEqual(await notice(page), {
          shown: true, text: t['signin.keyring_locked'], button: t['signin.keyring_unlock'], error: null,
        });

        await fake(page, { UnlockKeyring: { value: 'secret service: no session bus' } });
        await page.click('#signin-keyring-unlock');
        await waitCalls(page, 'UnlockKeyring', 1);
        await page.waitForFunction(() => !document.getElementById('signin-keyring-error').hidden);
        assert.strictEqual((await notice(page)).error,
          t['signin.keyring_unlock_failed'].replace('{error}', 'secret service: no session bus'));

        await fake(page, { UnlockKeyring: { value: '' } });
        await page.click('#signin-keyring-unlock');
        await waitCalls(page, 'UnlockKeyring', 2);
        await page.waitForFunction(() => document.getElementById('signin-keyring-error').hidden);
        assert.deepStrictEqual(await calls(page, 'UnlockKeyring'), [[], []]);

        await page.evaluate(async () => {
          await window.go.main.App.TestEmit('keyring:locked', false);
          await new Promise((r) => setTimeout(r, 50));
        });
        assert.strictEqual((await notice(page)).shown, false);
      } finally {
        await s.stop();
      }
    });
  }
});

describe('the keyring unlocked: from the notice to the signed-in view', () => {
  test('the notice stays until the app shell replaces the sign-in view', async () => {
    const s = await openPage({
      GetConfig: { value: configFor({ hasToken: false, keyringLocked: true }) },
      Edition: { value: 'full' },
    });
    try {
      const { page } = s;
      await page.waitForFunction(() => !document.getElementById('signin-keyring').hidden);
      await watchKeyringNotice(page);
      // As the program does: the sign-in is back, the event says so, and the adopted
      // account follows once the stored sign-in has been looked at.
      await fake(page, { GetConfig: { value: configFor({ hasToken: true, keyringLocked: false }) } });
      await page.evaluate(() => window.go.main.App.TestEmit('keyring:locked', false));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      await page.evaluate(() => window.go.main.App.TestEmit('auth:adopted', { account: { server: 'https://cloud.example.test', accountId: 'u1', companyId: '' } }));
      await page.waitForFunction(() => !document.getElementById('app-shell').hidden);
      const samples = await keyringSamples(page);
      assert.ok(samples.length > 1, 'the page did not change');
      assert.deepStrictEqual(samples.filter((x) => x.bare), []);
      assert.strictEqual(samples[samples.length - 1].shell, true);
    } finally {
      await s.stop();
    }
  });
});

describe('the pairing question on the page', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' } });
  });
  after(async () => s && s.stop());

  test('names the agent (its slug when it has no name), focuses Approve, ignores Escape and answers once', async () => {
    const { page } = s;
    await fake(page, { ResolveDevicePairing: { value: null } });
    await page.evaluate(() => window.go.main.App.TestEmit('device:pair_request', { agent: 'ada', agentName: '', hostname: 'desk-7', fingerprint: 'fp-1' }));
    await page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'flex');
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('pairing-body').textContent, document.activeElement.id, pairingPending]),
      ['ada asks to use this computer (desk-7). Approve only if you started this yourself.', 'pairing-approve', true],
    );
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.evaluate(() => document.getElementById('pairing-overlay').style.display), 'flex');
    // Two clicks that both reach the button: only the first answers.
    await page.evaluate(() => {
      document.getElementById('pairing-approve').click();
      document.getElementById('pairing-approve').click();
    });
    await waitCalls(page, 'ResolveDevicePairing', 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
    assert.deepStrictEqual(await calls(page, 'ResolveDevicePairing'), [[true, 'fp-1']]);
    assert.deepStrictEqual(await page.evaluate(() => [document.getElementById('pairing-overlay').style.display, pairingPending]), ['none', false]);
  });

  test('a named agent is shown by name; Deny answers no; "device:paired" closes a question', async () => {
    const { page } = s;
    await page.evaluate(() => window.go.main.App.TestEmit('device:pair_request', { agent: 'ada', agentName: 'Ada Lovelace', hostname: 'desk-7', fingerprint: 'fp-2' }));
    await page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'flex');
    assert.match(await page.evaluate(() => document.getElementById('pairing-body').textContent), /^Ada Lovelace asks/);
    // Drawn again in the new language while it is on screen.
    await page.evaluate(() => loadLanguage('ro'));
    assert.match(await page.evaluate(() => document.getElementById('pairing-body').textContent), /^Ada Lovelace cere să folosească acest calculator \(desk-7\)/);
    await page.evaluate(() => loadLanguage('en'));
    await page.click('#pairing-deny');
    await waitCalls(page, 'ResolveDevicePairing', 2);
    assert.deepStrictEqual((await calls(page, 'ResolveDevicePairing'))[1], [false, 'fp-2']);
    await page.evaluate(() => window.go.main.App.TestEmit('device:pair_request', { agent: 'bo', agentName: 'Bo', hostname: 'desk-7', fingerprint: 'fp-3' }));
    await page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'flex');
    await page.evaluate(() => window.go.main.App.TestEmit('device:paired', { agent: 'bo' }));
    await page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'none');
    assert.strictEqual(await page.evaluate(() => pairingPending), false);
    assert.strictEqual((await calls(page, 'ResolveDevicePairing')).length, 2);
  });
});

// A token as the service issues them; the program reads the claims without checking a signature.
function token(claims) {
  return 'eyJhbGciOiJIUzI1NiJ9.' + Buffer.from(JSON.stringify(claims)).toString('base64url') + '.sig';
}
const NEXT_YEAR = Math.floor(Date.now() / 1000) + 365 * 24 * 3600;
const deviceToken = (jti, exp = NEXT_YEAR) => token({ device: true, scope: 'device', jti, sub: 'u1', exp });

async function openSignedOut() {
  const s = await openProgram({ signedIn: false });
  await s.page.evaluate(() => {
    document.getElementById('signin-other').open = true;
    document.getElementById('signin-advanced').open = true;
  });
  return s;
}

describe('a locked keyring with the program behind it', () => {
  // The keyring's own password prompt, as the desktop shows it.
  const PROMPTER = '/usr/libexec/gcr-prompter';
  const XDOTOOL = '/usr/bin/xdotool';
  // The password the test keyring was made with (testing/keyring_session.cpp).
  const KEYRING_PASSWORD = 'test-keyring-password';
  const missing = [XVFB, PROMPTER, XDOTOOL].filter((p) => !fs.existsSync(p));
  const skip = missing.length ? `needs ${missing.join(', ')}` : false;

  test('the window has the keyring ask for its password; once the person answers, the computer connects with the kept sign-in', { skip }, async () => {
    const display = await startXvfb(1280, 800);
    let s;
    let prompter;
    try {
      s = await openProgram({ signedIn: true, keyringLocked: true });
      const { page } = s;
      await page.waitForFunction(() => !document.getElementById('signin-keyring').hidden);
      assert.strictEqual(await page.evaluate(async () => (await window.go.main.App.GetStatus())), 'disconnected');

      const busEnv = { ...process.env, DISPLAY: display.name, DBUS_SESSION_BUS_ADDRESS: s.keyringBus, NO_AT_BRIDGE: '1' };
      prompter = spawn(PROMPTER, [], { env: busEnv, stdio: 'ignore' });
      // The keyring finds its prompter by name on the bus.
      const prompterUp = () => execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.gnome.keyring.SystemPrompter'],
      { env: busEnv, encoding: 'utf8' }).includes('boolean true');
      for (const stop = Date.now() + 60000; !prompterUp();) {
        assert.ok(Date.now() < stop, 'the prompter did not take its name');
        await new Promise((r) => setTimeout(r, 100));
      }

      await watchKeyringNotice(page);
      await page.click('#signin-keyring-unlock');
      const xdotool = (args) => execFileSync(XDOTOOL, args, { env: busEnv, encoding: 'utf8' });
      let window = '';
      for (const stop = Date.now() + 60000; !window;) {
        assert.ok(Date.now() < stop, 'no password prompt appeared');
        try {
          window = xdotool(['search', '--onlyvisible', '--name', 'Unlock']).trim().split('\n')[0];
        } catch (e) {
          await new Promise((r) => setTimeout(r, 200));
        }
      }
      xdotool(['windowfocus', '--sync', window]);
      xdotool(['type', '--delay', '20', KEYRING_PASSWORD]);
      xdotool(['key', 'Return']);

      const upgrade = await s.cloud.waitForKind('upgrade', 60000);
      assert.strictEqual(upgrade.path, '/ws/device');
      await page.waitForFunction(() => !document.getElementById('app-shell').hidden, null, { timeout: 60000 });
      // From the unlock to the app shell the notice never left the bare form on screen.
      assert.deepStrictEqual((await keyringSamples(page)).filter((x) => x.bare), []);
      const cfg = await page.evaluate(() => window.go.main.App.GetConfig());
      assert.deepStrictEqual([cfg.hasToken, cfg.keyringLocked, cfg.tokenKind], [true, false, 'device']);
      // The keyring still holds the sign-in the program dialled with.
      const kept = execFileSync('secret-tool', ['lookup', 'target', 'NimbrookRizodiv/device-token'], { env: busEnv, encoding: 'utf8' });
      assert.ok(kept.length > 0);
      assert.strictEqual(upgrade.query.token, kept);
    } finally {
      if (prompter) prompter.kill();
      if (s) await s.stop();
      await display.stop();
    }
  });
});

describe('password sign-in and pairing with the program behind it', () => {
  let s;
  before(async () => {
    s = await openSignedOut();
  });
  after(async () => s && s.stop());

  test('the program says what a pasted value is', async () => {
    const { page } = s;
    const rows = [
      [deviceToken('t1'), /^Valid sign-in token for this computer, until \w{3} \d{1,2}, \d{4}$/, 'is-ok', false],
      [deviceToken('t2', SEP_9_2001), /^This token expired on Sep 9, 2001\.$/, 'is-bad', true],
      [token({ device: true, agent_slug: 'ada' }), /^Older token of the agent ada: it still works/, 'is-ok', false],
      [token({ sub: 'u1', exp: NEXT_YEAR }), /^This does not look like a sign-in token\.$/, 'is-bad', true],
      ['AbCdEfGhIjKlMnOpQrSt-_', /^Sign-in code$/, 'is-ok', false],
      ['not a token at all', /^This does not look like a sign-in token\.$/, 'is-bad', true],
    ];
    for (const [value, text, mark, disabled] of rows) {
      await page.fill('#signin-token', '');
      await page.fill('#signin-token', value);
      await page.waitForFunction(() => document.getElementById('signin-token-feedback').textContent !== '');
      const [shown, cls, off] = await feedback(page);
      assert.match(shown, text, value);
      assert.deepStrictEqual([cls, off], ['field-feedback token-feedback ' + mark, disabled], value);
    }
    await page.fill('#signin-token', '');
  });

  test('a wrong password shows the refusal and the form stays', async () => {
    const { page } = s;
    await s.cloud.route('POST', '/api/auth/login', [{ status: 401, json: { detail: 'bad credentials' } }]);
    await page.click('#signin-to-password');
    await page.fill('#signin-email', 'ada@example.test');
    await page.fill('#signin-password', 'wrong horse');
    await page.click('#signin-btn');
    await page.waitForFunction(() => !document.getElementById('signin-error').hidden);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('signin-error').textContent, document.getElementById('view-signin').hidden, document.getElementById('signin-btn').disabled]),
      ['Wrong email or password.', false, false],
    );
    const sent = await s.cloud.waitFor((e) => e.kind === 'http' && e.path === '/api/auth/login');
    assert.deepStrictEqual(sent.json, { email: 'ada@example.test', password: 'wrong horse' });
  });

  test('a password sign-in takes this computer\'s own token, connects and leaves no credential in the page', async () => {
    const { page } = s;
    const device = deviceToken('from-password');
    await s.cloud.route('POST', '/api/auth/login', [{ status: 200, json: { token: token({ sub: 'u1', exp: NEXT_YEAR }) } }]);
    await s.cloud.route('POST', '/api/auth/device-token', [{ status: 200, json: { token: device, scope: 'device' } }]);
    await page.fill('#signin-password', 'correct horse');
    await page.click('#signin-btn');
    const upgrade = await s.cloud.waitForKind('upgrade', 15000);
    assert.deepStrictEqual([upgrade.path, upgrade.query.token], ['/ws/device', device]);
    await page.waitForFunction(() => !document.getElementById('app-shell').hidden);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('signin-password').value, document.getElementById('signin-token').value]),
      ['', ''],
    );
    await until(page, async () => (await window.go.main.App.GetStatus()) === 'connected', null, { polling: 100 });
  });

  test('a pairing request from the service is asked in the window; Escape leaves it, Approve answers the service', async () => {
    const { page } = s;
    assert.ok(await s.cloud.send({ type: 'device.pair_request', fingerprint: 'fp-7', agent_id: 'Ada' }));
    await page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'flex');
    assert.match(await page.evaluate(() => document.getElementById('pairing-body').textContent), /^Ada asks to use this computer \(.+\)\./);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'pairing-approve');
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.evaluate(() => document.getElementById('pairing-overlay').style.display), 'flex');
    await page.click('#pairing-approve');
    const approve = await s.cloud.waitForMessage((m) => m.type === 'device.pair_approve', 5000);
    assert.deepStrictEqual(approve, { type: 'device.pair_approve', fingerprint: 'fp-7' });
    assert.strictEqual(await page.evaluate(() => document.getElementById('pairing-overlay').style.display), 'none');
    // Deny tells the service nothing.
    assert.ok(await s.cloud.send({ type: 'device.pair_request', fingerprint: 'fp-8', agent_id: 'Bo' }));
    await page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'flex');
    await page.click('#pairing-deny');
    await assert.rejects(s.cloud.waitForMessage((m) => m.type === 'device.pair_approve', 1500));
  });
});

describe('token sign-in with the program behind it', () => {
  let s;
  before(async () => {
    s = await openSignedOut();
  });
  after(async () => s && s.stop());

  test('a refused token shows the sentence; an accepted one signs in, empties the field and connects with it', async () => {
    const { page } = s;
    const device = deviceToken('pasted');
    await s.cloud.route('GET', '/api/device/agents', [{ status: 401, body: '' }, { status: 200, json: { agents: [] } }]);
    await page.fill('#signin-server', ` ${s.cloud.server}/ `);
    await page.fill('#signin-token', device);
    await page.waitForFunction(() => !document.getElementById('signin-btn').disabled);
    await page.click('#signin-btn');
    await page.waitForFunction(() => !document.getElementById('signin-error').hidden);
    assert.strictEqual(await page.evaluate(() => document.getElementById('signin-error').textContent), 'This sign-in token is invalid or has expired.');
    const check = await s.cloud.waitFor((e) => e.kind === 'http' && e.path === '/api/device/agents');
    assert.strictEqual(check.headers.authorization, 'Bearer ' + device);

    await page.click('#signin-btn');
    const upgrade = await s.cloud.waitForKind('upgrade', 15000);
    assert.strictEqual(upgrade.query.token, device);
    await page.waitForFunction(() => !document.getElementById('app-shell').hidden);
    const state = await page.evaluate(async () => {
      const cfg = await window.go.main.App.GetConfig();
      return [document.getElementById('signin-token').value, cfg.hasToken, cfg.tokenKind, document.getElementById('signed-in-to').textContent];
    });
    assert.deepStrictEqual(state, ['', true, 'device', `Signed in to ${s.cloud.server}`]);
  });
});

describe('browser sign-in with the program behind it', () => {
  let s;
  before(async () => {
    s = await openSignedOut();
  });
  after(async () => s && s.stop());

  // The address the program sent the desktop's browser to, once it did.
  async function openedLogin() {
    for (let i = 0; i < 200; i++) {
      const login = s.opened().find((u) => u.includes('/api/auth/app-login?'));
      if (login) return new URL(login);
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error('the program opened no sign-in page');
  }

  test('the service page\'s answer at the loopback callback signs this computer in and connects', async () => {
    const { page } = s;
    const device = deviceToken('from-browser');
    await s.cloud.route('POST', '/api/auth/app-login/exchange', [{ status: 200, json: { token: device } }]);
    await page.click('#signin-browser-btn');
    const login = await openedLogin();
    assert.strictEqual(login.origin, s.cloud.server);
    const q = login.searchParams;
    assert.deepStrictEqual([q.get('device'), q.get('web')], ['1', '0']);

    // The service's page sends the browser back to this computer with a code.
    const callback = await fetch(`http://127.0.0.1:${q.get('port')}/callback?state=${q.get('state')}&code=code-1`);
    assert.strictEqual(callback.status, 200);

    const exchange = await s.cloud.waitFor((e) => e.kind === 'http' && e.path === '/api/auth/app-login/exchange');
    assert.strictEqual(exchange.json.code, 'code-1');
    const challenge = require('node:crypto').createHash('sha256').update(exchange.json.verifier).digest('base64url');
    assert.strictEqual(challenge, q.get('challenge'));
    const upgrade = await s.cloud.waitForKind('upgrade', 15000);
    assert.deepStrictEqual([upgrade.path, upgrade.query.token], ['/ws/device', device]);
    await page.waitForFunction(() => !document.getElementById('app-shell').hidden);
    await until(page, async () => (await window.go.main.App.GetStatus()) === 'connected');
  });
});
