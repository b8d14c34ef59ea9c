// The page's frame on the real window host in Debian's Chromium: start-up from
// GetConfig, the edition, the i18n rules, the router, toasts and the modal stack.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { reloadOnTestClock, allowPageErrors } = require('../../testing/webhost/host');
const { fake, calls, resetFakes } = require('./page_fakes');

describe('signed in, English, full edition', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' } });
  });
  after(async () => s && s.stop());

  test('boots into the app shell with the portal view and English texts', async () => {
    const state = await s.page.evaluate(() => ({
      shell: !document.getElementById('app-shell').hidden,
      signin: !document.getElementById('view-signin').hidden,
      active: [...document.querySelectorAll('.view.is-active')].map((v) => v.id),
      lang: document.documentElement.lang,
      title: document.querySelector('#view-home [data-i18n="tunnel.title"]').textContent,
      cloud: document.body.classList.contains('edition-cloud'),
    }));
    assert.deepStrictEqual(state, {
      shell: true, signin: false, active: ['view-nimbrook'], lang: 'en', title: 'This computer', cloud: false,
    });
  });

  test('optional start-up calls that fail are skipped and every later step still runs', async () => {
    const calls = await s.page.evaluate(() => window.go.main.App.TestCalls());
    for (const name of ['GetConfig', 'Edition', 'LogFilePath', 'SecurityCatalog', 'RizodivStatus', 'GetStatus', 'GetStats', 'GetLogs']) {
      assert.ok(calls.includes(name), `${name} was not called`);
    }
    assert.ok(calls.indexOf('GetConfig') < calls.indexOf('Edition'));
    assert.ok(calls.indexOf('GetStats') < calls.indexOf('GetLogs'));
  });

  test('t() takes the Linux variant first, then the bare key, and fills values', async () => {
    const texts = await s.page.evaluate(() => ({
      linux: t('folders.finder'),
      windowsOnly: t('grantPrompt.kind.sudo'),
      values: t('login.err_unreachable', { server: 'a', error: 'b' }),
      unfilled: t('login.err_server_error', { code: 500 }),
      serverHost: t('offline.body'),
    }));
    assert.deepStrictEqual(texts, {
      linux: 'Files',
      windowsOnly: 'sudo / privileged commands',
      values: "Can't reach the server (a): b",
      unfilled: 'Server error (500): {detail}',
      serverHost: 'The app could not reach cloud.example.test. Check your connection and try again.',
    });
  });

  test('a key missing from the table shows as itself, never undefined', async () => {
    const texts = await s.page.evaluate(() => [t('no.such.key'), t('no.such.key', { a: 1 })]);
    assert.deepStrictEqual(texts, ['no.such.key', 'no.such.key']);
  });

  test('the language switches live; a key the Romanian table lacks shows as itself, in code and in the markup', async () => {
    const result = await s.page.evaluate(async () => {
      const shown = await loadLanguage('ro');
      const title = document.querySelector('#view-home [data-i18n="tunnel.title"]').textContent;
      const lang = document.documentElement.lang;
      // A table without two keys, one of them a markup text with an English default.
      const table = Object.assign({}, STRINGS);
      delete table['activity.clear'];
      delete table['platform.welcome.title'];
      await loadLanguage('ro', Promise.resolve(table));
      const missing = [t('activity.clear'), document.querySelector('[data-i18n="platform.welcome.title"]').textContent];
      await loadLanguage('en');
      return { shown, title, lang, missing, back: document.querySelector('#view-home [data-i18n="tunnel.title"]').textContent };
    });
    assert.deepStrictEqual(result, {
      shown: 'ro', title: 'Acest calculator', lang: 'ro', missing: ['activity.clear', 'platform.welcome.title'], back: 'This computer',
    });
  });

  test('a language without a table falls back to English and the selector shows it', async () => {
    allowPageErrors(s.page, /Failed to load resource: .*404.*\/i18n\/xx\.json/);
    const result = await s.page.evaluate(async () => {
      await loadLanguage('ro');
      const shown = await loadLanguage('xx');
      return { shown, current: CURRENT_LANG, select: document.getElementById('lang-select').value, text: t('nav.settings') };
    });
    assert.deepStrictEqual(result, { shown: 'en', current: 'en', select: 'en', text: 'Settings' });
  });

  test('only the newest language load applies', async () => {
    const result = await s.page.evaluate(async () => {
      const first = loadLanguage('ro');
      const second = loadLanguage('en');
      await Promise.all([first, second]);
      return CURRENT_LANG;
    });
    assert.strictEqual(result, 'en');
  });

  test('the router: former views lead to the tunnel screen, unknown names go home', async () => {
    const result = await s.page.evaluate(() => {
      const out = {};
      for (const name of ['activity', 'security', 'bogus', 'settings', 'nimbrook']) {
        showView(name);
        out[name] = {
          view: currentView,
          active: document.querySelector('.view.is-active').id,
          immersive: document.getElementById('app-shell').classList.contains('is-immersive'),
          current: document.querySelector('.nav-item[aria-current="page"]')?.id || null,
        };
      }
      return out;
    });
    assert.deepStrictEqual(result.activity, { view: 'home', active: 'view-home', immersive: false, current: 'nav-home' });
    assert.deepStrictEqual(result.security, result.activity);
    assert.deepStrictEqual(result.bogus, result.activity);
    assert.deepStrictEqual(result.settings, { view: 'settings', active: 'view-settings', immersive: false, current: 'nav-settings' });
    assert.deepStrictEqual(result.nimbrook, { view: 'nimbrook', active: 'view-nimbrook', immersive: true, current: 'nav-nimbrook' });
  });

  test('the tunnel entry shows one badge for home, activity and security', async () => {
    const result = await s.page.evaluate(() => {
      const badge = () => {
        const b = document.getElementById('nav-badge-home');
        return [b.textContent, b.classList.contains('is-on')];
      };
      const out = [];
      setNavBadge('activity', '3');
      out.push(badge());
      setNavBadge('security', '!');
      out.push(badge());
      setNavBadge('security', '');
      out.push(badge());
      showView('home');
      out.push(badge());
      return out;
    });
    assert.deepStrictEqual(result, [['3', true], ['!', true], ['3', true], ['', false]]);
  });

  test('UI events reach the page: a pairing request opens its dialog, a hint result toasts', async () => {
    await s.page.evaluate(() => window.go.main.App.TestEmit('device:pair_request', { device: 'Phone' }));
    await s.page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'flex');
    await s.page.evaluate(() => window.go.main.App.TestEmit('device:paired', {}));
    await s.page.waitForFunction(() => document.getElementById('pairing-overlay').style.display === 'none');
    await s.page.evaluate(() => window.go.main.App.TestEmit('agents:hint_applied', { ok: true, slug: 'ada' }));
    await s.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((n) => n.textContent === 'ada can now use this computer.'));
  });
});

describe('toasts', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() } });
    // The page's timers run on a clock the test moves.
    await reloadOnTestClock(s.page);
  });
  after(async () => s && s.stop());

  test('a toast slides in, leaves after 4 s and is gone 250 ms later', async () => {
    // Time stands still between the steps below.
    await s.page.clock.pauseAt(Date.now() + 60000);
    await s.page.evaluate(() => {
      toast('Saved', 'success');
      toast('', 'error');
    });
    const state = () => s.page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((n) => n.className));
    await s.page.clock.runFor(100);
    assert.deepStrictEqual(await state(), ['toast toast-success is-in']);
    await s.page.clock.runFor(3850);
    assert.deepStrictEqual(await state(), ['toast toast-success is-in']);
    await s.page.clock.runFor(100);
    assert.deepStrictEqual(await state(), ['toast toast-success']);
    await s.page.clock.runFor(260);
    assert.deepStrictEqual(await state(), []);
  });

});

describe('the modal stack', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() } });
  });
  after(async () => s && s.stop());

  const focused = () => s.page.evaluate(() => document.activeElement && document.activeElement.id);
  const shown = () => s.page.evaluate(() => MODAL_OVERLAYS.filter((id) => document.getElementById(id).style.display === 'flex'));

  test('a security question keeps the keyboard; Escape never answers it; closing hands over', async () => {
    await s.page.evaluate(() => {
      showView('home');
      document.getElementById('conn-primary').focus();
      openModal('grant-prompt-overlay', document.getElementById('grant-prompt-deny'));
    });
    assert.strictEqual(await focused(), 'grant-prompt-deny');
    // A pairing request arrives under the permission prompt.
    await s.page.evaluate(() => openModal('pairing-overlay', document.getElementById('pairing-deny')));
    assert.strictEqual(await focused(), 'grant-prompt-deny');
    assert.strictEqual(await s.page.evaluate(() => visibleModal()), 'grant-prompt-overlay');
    await s.page.keyboard.press('Escape');
    assert.deepStrictEqual(await shown(), ['grant-prompt-overlay', 'pairing-overlay']);
    // Tab cycles inside the prompt only.
    for (let i = 0; i < 4; i++) {
      await s.page.keyboard.press('Tab');
      assert.ok(['grant-prompt-deny', 'grant-prompt-allow'].includes(await focused()), await focused());
    }
    await s.page.evaluate(() => closeModal('grant-prompt-overlay'));
    assert.strictEqual(await focused(), 'pairing-deny');
    await s.page.keyboard.press('Escape');
    assert.deepStrictEqual(await shown(), ['pairing-overlay']);
    await s.page.evaluate(() => closeModal('pairing-overlay'));
    assert.strictEqual(await focused(), 'conn-primary');
  });

  test('focus that leaves the modal is pulled back into it', async () => {
    await s.page.evaluate(() => openModal('apps-logs-modal'));
    await s.page.evaluate(() => document.getElementById('conn-primary').focus());
    assert.strictEqual(await focused(), 'apps-logs-refresh');
  });

  test('the app-log viewer closes on Escape and gives the keyboard back', async () => {
    await s.page.evaluate(() => closeModal('apps-logs-modal'));
    await s.page.evaluate(() => {
      document.getElementById('activity-clear').focus();
      openModal('apps-logs-modal');
    });
    await s.page.keyboard.press('Escape');
    assert.deepStrictEqual(await shown(), []);
    assert.strictEqual(await focused(), 'activity-clear');
  });

  test('a modal taller than the window scrolls inside its panel', async () => {
    await s.page.setViewportSize({ width: 1280, height: 300 });
    const result = await s.page.evaluate(() => {
      openModal('grant-prompt-overlay');
      const panel = document.querySelector('#grant-prompt-overlay .modal-panel');
      const body = document.getElementById('grant-prompt-durations');
      for (let i = 0; i < 30; i++) body.appendChild(el('p', null, 'line ' + i));
      const out = { scrolls: panel.scrollHeight > panel.clientHeight, fits: panel.getBoundingClientRect().bottom <= window.innerHeight };
      closeModal('grant-prompt-overlay');
      return out;
    });
    assert.deepStrictEqual(result, { scrolls: true, fits: true });
  });
});

// The program answers a yes/no question it could not put (no dialog program, no
// display) with its reason: every destructive action says it and does nothing.
describe('a question the program could not ask', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' } });
  });
  after(async () => s && s.stop());

  const REASON = 'Nothing was changed: the question to confirm could not be shown. The app log says why.';
  const cases = [
    { name: 'uninstalling an app', act: () => uninstallApp('notes'), call: 'UninstallApp' },
    { name: 'removing a key', act: () => removeVaultKey({ secret_id: 's1', label: 'Weather' }), call: 'VaultRemove' },
    { name: 'removing a local model', act: () => removeLocalModel('llama3'), call: 'DeleteLocalModel' },
    { name: 'signing out', act: () => doLogout(), call: 'SignOut' },
  ];
  for (const c of cases) {
    test(`${c.name}: the reason is shown and nothing is done`, async () => {
      const { page } = s;
      await resetFakes(page);
      await fake(page, { Confirm: { error: REASON }, [c.call]: { value: null } });
      await page.evaluate(c.act);
      await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length > 0);
      const shown = await page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((n) => [n.className.replace(' is-in', ''), n.textContent]));
      assert.deepStrictEqual(shown, [['toast toast-error', REASON]]);
      assert.deepStrictEqual(await calls(page, c.call), []);
    });
  }
});

describe('signed out, Romanian, cloud edition', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor({ hasToken: false, language: 'ro' }) }, Edition: { value: 'cloud' } });
  });
  after(async () => s && s.stop());

  test('shows the sign-in view in Romanian', async () => {
    const state = await s.page.evaluate(() => ({
      signin: !document.getElementById('view-signin').hidden,
      shell: !document.getElementById('app-shell').hidden,
      lang: document.documentElement.lang,
      button: document.querySelector('#signin-browser-btn span').textContent,
    }));
    assert.deepStrictEqual(state, { signin: true, shell: false, lang: 'ro', button: 'Autentifică-te prin browser' });
  });

  test('the cloud edition swaps its copy before any text is drawn', async () => {
    const state = await s.page.evaluate(() => ({
      cloud: document.body.classList.contains('edition-cloud'),
      does: document.querySelector('[data-i18n="splash.does"]').textContent,
      sub: document.querySelector('[data-i18n="settings.page_sub"]').textContent,
      local: hasLocal(),
    }));
    assert.deepStrictEqual(state, {
      cloud: true,
      does: 'Agenții din Zodadore Zavo lucrează cu folderele și ecranul pe care le partajezi, iar tu vezi fiecare acțiune.',
      sub: 'Contul tău, aplicația și agenții care pot folosi acest calculator.',
      local: false,
    });
  });
});

describe('a failed Edition and no desktop control', () => {
  let s;
  before(async () => {
    s = await openPage({
      GetConfig: { value: configFor({ caps: { hideWindow: false, launchAtLogin: true, notifications: false, rizodivControl: false, rizodivUnavailableReason: 'wayland' } }) },
      Edition: { error: 'no edition' },
    });
  });
  after(async () => s && s.stop());

  test('a failed Edition means the full edition', async () => {
    assert.deepStrictEqual(await s.page.evaluate(() => [EDITION, hasLocal(), document.body.classList.contains('edition-cloud')]), ['full', true, false]);
  });

  test('capabilities hide what the platform does not offer and say why', async () => {
    await s.page.evaluate(() => showView('home'));
    const state = await s.page.evaluate(() => {
      const visible = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      return {
        hide: visible('hide-btn'), notify: visible('notify-row'), launch: visible('launch-row'),
        perms: visible('rizodiv-permissions-card'), thumbs: visible('rizodiv-thumbs-row'),
        unavailable: visible('rizodiv-unavailable'), text: document.getElementById('rizodiv-unavailable').textContent,
        linuxHelp: !document.getElementById('rizodiv-linux-help').hidden,
      };
    });
    assert.deepStrictEqual(state, {
      hide: false, notify: false, launch: true, perms: false, thumbs: false, unavailable: true,
      text: 'Screen control needs an X11 session; this desktop runs Wayland.', linuxHelp: true,
    });
  });
});

describe('layout', () => {
  let s;
  const shots = process.env.PAGE_SCREENSHOT_DIR || null;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' } });
  });
  after(async () => s && s.stop());

  async function columns() {
    return s.page.evaluate(() => {
      const ids = ['tunnel-col-status', 'tunnel-col-access', 'tunnel-col-activity'];
      const boxes = ids.map((id) => document.getElementById(id).getBoundingClientRect());
      return { lefts: new Set(boxes.map((b) => Math.round(b.left))).size, activity: boxes[2] };
    });
  }

  test('the tunnel screen has three, two and one columns at its breakpoints', async () => {
    await s.page.evaluate(() => showView('home'));
    for (const [width, count] of [[1600, 3], [1480, 2], [1280, 2], [940, 1], [800, 1]]) {
      await s.page.setViewportSize({ width, height: 800 });
      const c = await columns();
      assert.strictEqual(c.lefts, count, `${width} px`);
      if (count === 2) assert.ok(c.activity.bottom <= 800 && c.activity.top >= 0, `activity visible at ${width} px`);
    }
  });

  test('the portal view folds the sidebar to a 56 px rail that opens on hover or pin', async () => {
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await s.page.evaluate(() => showView('nimbrook'));
    const width = () => s.page.evaluate(() => Math.round(document.getElementById('sidebar').getBoundingClientRect().width));
    const portalLeft = () => s.page.evaluate(() => Math.round(document.getElementById('view-nimbrook').getBoundingClientRect().left));
    // The rail's width moves in a transition, which a busy machine draws out: each
    // width is waited for (at most 10 s), never guessed after a fixed pause.
    const settlesAt = async (px) => {
      await s.page.waitForFunction((w) => Math.round(document.getElementById('sidebar').getBoundingClientRect().width) === w,
        px, { timeout: 10000 }).catch(() => {});
      assert.strictEqual(await width(), px);
    };
    await s.page.mouse.move(900, 400);
    await settlesAt(56);
    const left = await portalLeft();
    await s.page.mouse.move(28, 300);
    await s.page.waitForFunction(() => document.getElementById('app-shell').classList.contains('is-peek'));
    await settlesAt(208);
    assert.strictEqual(await portalLeft(), left, 'the portal does not move while the rail opens');
    await s.page.mouse.move(900, 400);
    await s.page.evaluate(() => setSidebarPinned(true));
    await settlesAt(208);
    assert.strictEqual(await portalLeft(), 208);
    assert.strictEqual(await s.page.evaluate(() => localStorage.getItem('sidebar.pinned')), '1');
    await s.page.evaluate(() => setSidebarPinned(false));
  });

  test('with reduced motion the orb neither spins nor breathes', async () => {
    await s.page.evaluate(() => showView('home'));
    const orb = (state) => s.page.evaluate((st) => {
      document.getElementById('conn-card').setAttribute('data-state', st);
      const target = getComputedStyle(document.getElementById('conn-orb'), st === 'connecting' ? '::after' : '::before');
      return [target.animationDuration, target.animationIterationCount];
    }, state);
    assert.deepStrictEqual(await orb('connecting'), ['1.1s', 'infinite']);
    assert.deepStrictEqual(await orb('connected'), ['2.4s', 'infinite']);
    await s.page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepStrictEqual(await orb('connecting'), ['0.001s', '1']);
    assert.deepStrictEqual(await orb('connected'), ['0.001s', '1']);
    await s.page.emulateMedia({ reducedMotion: 'no-preference' });
    await s.page.evaluate(() => document.getElementById('conn-card').setAttribute('data-state', 'disconnected'));
  });

  test('the connected orb breathes with what the compositor moves alone, so it never repaints', async () => {
    await s.page.evaluate(() => showView('home'));
    const moved = await s.page.evaluate(() => {
      document.getElementById('conn-card').setAttribute('data-state', 'connected');
      const breathing = document.getAnimations().filter((a) => a.animationName === 'breathe');
      const props = new Set();
      for (const a of breathing) {
        for (const frame of a.effect.getKeyframes()) {
          for (const key of Object.keys(frame)) {
            if (!['offset', 'computedOffset', 'easing', 'composite'].includes(key)) props.add(key);
          }
        }
      }
      document.getElementById('conn-card').setAttribute('data-state', 'disconnected');
      return [breathing.length, [...props].sort()];
    });
    assert.deepStrictEqual(moved, [1, ['opacity', 'transform']]);
  });

  test('screenshots of home and settings at 1280x800 and at the narrow breakpoint', async (t) => {
    if (!shots) return t.skip('set PAGE_SCREENSHOT_DIR to keep the screenshots');
    fs.mkdirSync(shots, { recursive: true });
    for (const [width, height] of [[1280, 800], [900, 800]]) {
      await s.page.setViewportSize({ width, height });
      for (const view of ['home', 'settings']) {
        await s.page.evaluate((v) => showView(v), view);
        await s.page.waitForTimeout(250);
        await s.page.screenshot({ path: path.join(shots, `${view}-${width}x${height}.png`) });
      }
    }
  });
});
