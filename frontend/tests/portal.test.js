// The portal view and the frame messages, in the real browser: the page host answers
// for the program, and a small stand-in portal is served at its own origin.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { until } = require('../../testing/webhost/host');
const {
  PORTAL, HANDOFF, cloudTarget, noneTarget, portalBody, openPortal, eventually,
} = require('./portal_stand_in');

const shown = (page) => page.evaluate(() => ({
  shown: portalShown,
  cloudHidden: $('cloud-portal-frame').hidden,
  loader: !$('portal-loader').hidden,
  empty: !$('nimbrook-empty').hidden,
  emptyText: $('portal-empty-text').textContent,
  retry: !$('portal-retry').hidden,
  title: !$('portal-empty-title').hidden,
  note: $('portal-note').hidden ? '' : $('portal-note').textContent,
}));

test('a signed-in start shows the signed-in portal in its frame, and the loader goes once it boots', async () => {
  const s = await openPortal();
  try {
    // The portal reports boot while its page is still loading; the load event follows.
    await until(s.page, () => frameState('cloud-portal-frame').booted && frameState('cloud-portal-frame').pending === 0);
    const view = await shown(s.page);
    assert.deepStrictEqual([view.shown, view.cloudHidden, view.loader, view.empty, view.note], ['cloud', false, false, false, '']);
    assert.strictEqual(await s.page.evaluate(() => $('cloud-portal-frame').getAttribute('src')), HANDOFF);
    assert.strictEqual(await s.page.evaluate(() => $('local-portal-frame').hidden), true);
    // {serverHost} in texts is the portal's host, not the configured server's.
    await s.page.evaluate(() => { config.server = 'https://other.example.test'; });
    assert.match(await s.page.evaluate(() => t('offline.body')), /portal\.example\.test/);
  } finally {
    await s.stop();
  }
});

test('with nothing to show, the view says why and offers what helps', async () => {
  const s = await openPortal({ PortalTarget: { value: noneTarget('offline', false) } });
  try {
    const cases = [
      [noneTarget('offline', false), { retry: true, title: true, text: /could not reach portal\.example\.test/ }],
      [noneTarget('unframable'), { retry: true, title: true, text: /cannot be shown inside the app/ }],
      [noneTarget('website_approval'), { retry: false, title: false, text: /Access starts once it is approved/ }],
    ];
    for (const [target, want] of cases) {
      await s.page.evaluate((tg) => window.go.main.App.TestEmit('portal:target', tg), target);
      await until(s.page, (r) => !portalSettling && portalTarget && portalTarget.reason === r, target.reason);
      const view = await shown(s.page);
      assert.strictEqual(view.shown, '', target.reason);
      assert.strictEqual(view.cloudHidden, true, target.reason);
      assert.strictEqual(view.empty, true, target.reason);
      assert.strictEqual(view.retry, want.retry, target.reason);
      assert.strictEqual(view.title, want.title, target.reason);
      assert.match(view.emptyText, want.text, target.reason);
      // The note moved into the panel.
      assert.strictEqual(view.note, '', target.reason);
      // The sign-in screen's offline line follows `online`.
      assert.strictEqual(await s.page.evaluate(() => $('signin-offline').hidden), target.online, target.reason);
    }
    assert.strictEqual(await s.calls('CloudPortalSignIn'), 0);
  } finally {
    await s.stop();
  }
});

// The empty state's start button, in both languages: it starts this computer's runtime
// while that is installed and stopped, and stays hidden while the target is signed out.
for (const [language, start] of [['en', 'Start'], ['ro', 'Pornește']]) {
  test(`the empty state offers to start the stopped runtime here, except signed out (${language})`, async () => {
    const { configFor } = require('./page_host');
    const s = await openPortal({
      GetConfig: { value: configFor({ language, tokenKind: 'device' }) },
      PortalTarget: { value: noneTarget('signed_out', false) },
      LocalNimbrook: {
        value: {
          installed: true, state: 'stopped', portal: '', model: '', error: '', powerMode: 'auto', autoStart: false,
          sync: { state: 'off' }, syncFileLimitMB: 25,
        },
      },
      StartLocalNimbrook: { value: '' },
    });
    try {
      const button = () => s.page.evaluate(() => {
        const b = document.getElementById('nimbrook-empty-start');
        return b ? { hidden: b.hidden, text: b.textContent, disabled: b.disabled } : null;
      });
      // The view as the poll would leave it, with the runtime in `state`.
      const withRuntime = (state) => s.page.evaluate(async (st) => {
        const view = Object.assign({}, localView, { state: st });
        window.go.main.App.LocalNimbrook = () => Promise.resolve(view);
        localView = view;
        await showPortalTarget(false);
      }, state);
      await until(s.page, () => localView !== null && !portalSettling && portalTarget && portalTarget.reason === 'signed_out');
      await s.page.evaluate(() => showPortalTarget(false));
      await until(s.page, () => !portalSettling);
      assert.deepStrictEqual(await button(), { hidden: true, text: start, disabled: false });

      await s.page.evaluate((tg) => window.go.main.App.TestEmit('portal:target', tg), noneTarget('offline', false));
      await until(s.page, () => !portalSettling && portalTarget.reason === 'offline');
      assert.deepStrictEqual(await button(), { hidden: false, text: start, disabled: false });
      // The button runs the card's start/stop handler: it is no Start while that would stop.
      await withRuntime('starting');
      assert.strictEqual((await button()).hidden, true);
      await withRuntime('stopping');
      assert.deepStrictEqual(await button(), { hidden: false, text: start, disabled: true });
      await withRuntime('stopped');
      assert.strictEqual(await s.calls('StartLocalNimbrook'), 0);
      await s.page.click('#nimbrook-empty-start');
      await until(s.page, async () => (await window.go.main.App.TestCalls()).includes('StartLocalNimbrook'));
    } finally {
      await s.stop();
    }
  });
}

test('the upgrade offer shows success only for the empty answer, and a refusal as the refusal', async () => {
  const { configFor } = require('./page_host');
  const s = await openPortal({
    GetConfig: { value: configFor({ tokenKind: 'legacy_agent', server: PORTAL }) },
    UpgradeSignIn: { value: 'This browser is signed in to another account.' },
  });
  try {
    const note = () => s.page.evaluate(() => {
      const n = $('portal-note');
      return n.hidden ? null : [n.textContent, n.classList.contains('is-offline')];
    });
    await until(s.page, () => !portalSettling && portalShown === 'cloud' && !!document.querySelector('#portal-note .portal-note-action'));
    assert.deepStrictEqual(await note(), ['Install the full edition to work offline. Install now', false]);
    await s.page.click('#portal-note .portal-note-action');
    await until(s.page, () => $('portal-note').textContent.startsWith('This browser'));
    assert.deepStrictEqual(await note(), ['This browser is signed in to another account.', true]);

    // The empty answer is success.
    await s.page.evaluate(() => {
      window.go.main.App.UpgradeSignIn = () => Promise.resolve('');
      offerUpgrade();
    });
    await s.page.click('#portal-note .portal-note-action');
    await until(s.page, () => $('portal-note').textContent.startsWith('Full edition'));
    assert.deepStrictEqual(await note(), ['Full edition installed. Restart the app.', false]);
  } finally {
    await s.stop();
  }
});

test('a hand-off call that fails is logged and counts as no hand-off: the view offers the sign-in', async () => {
  const s = await openPortal({ CloudPortalSignIn: { error: 'the bridge went away' } });
  try {
    await until(s.page, () => !portalSettling && portalShown === 'cloud');
    const note = await s.page.evaluate(() => [$('portal-note').hidden, $('portal-note').classList.contains('is-offline'),
      $('portal-note').textContent]);
    assert.deepStrictEqual(note, [false, false, await s.page.evaluate(() => t('local.portal.cloud_signin_hint') + ' ' + t('signin.browser'))]);
    assert.strictEqual(await s.page.evaluate(() => $('cloud-portal-frame').getAttribute('src')), 'about:blank');
  } finally {
    await s.stop();
  }
});

test('a reset of the frames ends the show under way, whose sign-in is then dropped', async () => {
  const s = await openPortal();
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted && !portalSettling);
    await s.page.evaluate(() => {
      showView('home');
      window.go.main.App.CloudPortalSignIn = () => new Promise(() => {});
      portalShown = '';
      showPortalTarget(false);
    });
    assert.strictEqual(await s.page.evaluate(() => portalSettling), true);
    await s.page.evaluate(() => resetLocalPortal());
    assert.strictEqual(await s.page.evaluate(() => portalSettling), false);
  } finally {
    await s.stop();
  }
});

test('Ctrl+R asks for the local runtime view again, in the portal view as elsewhere', async () => {
  const s = await openPortal();
  try {
    await s.page.evaluate(() => {
      window.__localRefreshes = 0;
      window.refreshLocalRuntime = () => { window.__localRefreshes++; };
      showView('settings');
    });
    await s.page.keyboard.press('Control+r');
    await until(s.page, () => window.__localRefreshes === 1);
    // The strip over the main view draws from it too.
    await s.page.evaluate(() => showView('nimbrook'));
    await s.page.keyboard.press('Control+r');
    await until(s.page, () => window.__localRefreshes === 2);
  } finally {
    await s.stop();
  }
});

test('a new policy version signs the frame in anew; a hand-off that arrives after the cloud left is dropped', async () => {
  const s = await openPortal();
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const before = await s.calls('CloudPortalSignIn');
    await s.page.evaluate((tg) => window.go.main.App.TestEmit('portal:target', tg), cloudTarget(2));
    await until(s.page, (n) => !portalSettling && portalTarget.policy.website_policy_version === n, 2);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), before + 1);

    // Hold the next hand-off until the target has left the cloud.
    await s.page.evaluate(() => {
      const real = window.go.main.App.CloudPortalSignIn;
      window.releaseHandOff = null;
      window.go.main.App.CloudPortalSignIn = (...a) => new Promise((resolve) => {
        window.releaseHandOff = () => resolve(real(...a));
      });
      $('cloud-portal-frame').setAttribute('src', 'about:blank');
      portalShown = '';
      showPortalTarget(true);
    });
    await until(s.page, () => typeof window.releaseHandOff === 'function');
    await s.page.evaluate((tg) => window.go.main.App.TestEmit('portal:target', tg), noneTarget('website_approval'));
    await until(s.page, () => portalTarget.mode === 'none');
    await s.page.evaluate(() => window.releaseHandOff());
    await until(s.page, () => !portalSettling && cloudLoadRun === null);
    // The policy went with the cloud, so the frame lost its address and was not
    // navigated again.
    assert.strictEqual(await s.page.evaluate(() => $('cloud-portal-frame').getAttribute('src')), null);
    assert.strictEqual((await shown(s.page)).shown, '');
  } finally {
    await s.stop();
  }
});

test('frame messages count only from a portal frame at the origin the page gave it', async () => {
  const s = await openPortal({ AppIdentity: { value: { fingerprint: 'f'.repeat(32), hostname: 'desk' } } });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const frame = s.cloudFrame();
    const got = (f) => f.evaluate(() => window.got);
    await frame.evaluate(() => send({ op: 'hello?' }));
    const hello = await eventually(async () => (await got(frame)).find((m) => m.op === 'hello'));
    assert.strictEqual(hello.type, 'nimbrook-app');
    assert.strictEqual(hello.fingerprint, 'f'.repeat(32));
    assert.strictEqual(hello.hostname, 'desk');
    assert.strictEqual(hello.website_view, false);

    // Windows that are not a portal frame, and messages of another type, are never
    // answered; a foreign frame's signed-out boot does not make the page sign in.
    const elsewhere = 'https://elsewhere.example.test';
    await s.page.route(`${elsewhere}/**`, (route) => route.fulfill({ contentType: 'text/html', body: portalBody('') }));
    await s.page.evaluate((src) => {
      const f = document.createElement('iframe');
      f.id = 'foreign';
      f.src = src;
      document.body.append(f);
    }, `${elsewhere}/app/x`);
    const foreign = await (await s.page.waitForSelector('#foreign')).contentFrame();
    await foreign.waitForFunction(() => typeof window.send === 'function');
    const signIns = await s.calls('CloudPortalSignIn');
    const signedOutBoot = { op: 'boot', path: '/app/x', token: false, keys: 0, nav: 'x' };
    await foreign.evaluate((b) => { send({ op: 'hello?' }); send(b); }, signedOutBoot);
    await frame.evaluate(() => {
      parent.postMessage({ type: 'other', op: 'hello?' }, '*');
      parent.postMessage('hello?', '*');
    });
    // A request answered at once, sent last: when its answer is there, the page
    // has handled everything before it.
    const marker = { op: 'download-save', id: 'marker', name: 'x'.repeat(1025), data: '' };
    await frame.evaluate((m) => send(m), marker);
    const answer = await eventually(async () => (await got(frame)).find((m) => m.id === 'marker'));
    assert.deepStrictEqual(answer, { type: 'nimbrook-app', op: 'download-saved', id: 'marker', error: 'Invalid download' });
    assert.ok(!(await got(frame)).some((m) => m.op === 'download-accepted'));
    assert.strictEqual((await got(frame)).filter((m) => m.op === 'hello').length, 1);
    assert.deepStrictEqual(await got(foreign), []);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), signIns);

    // The portal frame navigated itself to another origin: its messages no longer count.
    await frame.evaluate((u) => { location.href = u; }, `${elsewhere}/app/y`);
    const moved = await eventually(() => s.page.frames().find((f) => f.url() === `${elsewhere}/app/y`));
    await moved.waitForFunction(() => typeof window.send === 'function');
    await moved.evaluate((b) => { send({ op: 'hello?' }); send(b); send({ op: 'download-save', id: 'm2', name: 'x'.repeat(1025), data: '' }); }, signedOutBoot);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepStrictEqual(await got(moved), []);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), signIns);
  } finally {
    await s.stop();
  }
});

test('the live view of this computer belongs to the frame that opened it, until it closes or that frame loads anew', async () => {
  const s = await openPortal({
    LocalScreencastOpen: { value: '' },
    LocalScreencastSend: { value: null },
    LocalScreencastClose: { value: null },
  });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const frame = s.cloudFrame();
    const got = (f) => f.evaluate(() => window.got.filter((m) => m.op.startsWith('screencast')));
    const emit = (payload) => s.page.evaluate((p) => window.go.main.App.TestEmit('screencast:msg', p), payload);
    await emit('{"type":"state","before":"open"}');
    await frame.evaluate(() => send({ op: 'screencast-open', id: 'v1', machine: 'desk' }));
    const opened = await eventually(async () => (await got(frame)).find((m) => m.op === 'screencast-open'));
    assert.deepStrictEqual(opened, { type: 'nimbrook-app', op: 'screencast-open', id: 'v1', error: '' });

    // The program's messages reach the owner as they came, text only.
    await emit({ type: 'frame' });
    await emit('{"type":"frame"}');
    await eventually(async () => (await got(frame)).some((m) => m.op === 'screencast-msg'));
    // Only the owner's id steers the view, and only with a text.
    await frame.evaluate(() => {
      send({ op: 'screencast-send', id: 'v0', data: '{"type":"stop"}' });
      send({ op: 'screencast-send', id: 'v1', data: { type: 'stop' } });
      send({ op: 'screencast-send', id: 'v1', data: '{"type":"stop"}' });
      send({ op: 'screencast-close', id: 'v0' });
    });
    await eventually(async () => (await s.calls('LocalScreencastSend')) === 1);
    await frame.evaluate(() => send({ op: 'screencast-close', id: 'v1' }));
    await eventually(async () => (await s.calls('LocalScreencastClose')) === 1);
    await emit('{"type":"state","after":"close"}');

    // A frame that loads a new page takes its view with it.
    await frame.evaluate(() => send({ op: 'screencast-open', id: 'v2' }));
    await eventually(async () => (await got(frame)).some((m) => m.id === 'v2'));
    assert.deepStrictEqual((await got(frame)).filter((m) => m.op === 'screencast-msg'),
      [{ type: 'nimbrook-app', op: 'screencast-msg', id: 'v1', data: '{"type":"frame"}' }]);
    const opens = await s.calls('LocalScreencastOpen');
    await frame.evaluate(() => location.reload());
    await eventually(async () => (await s.calls('LocalScreencastClose')) === 2);
    assert.strictEqual(await s.calls('LocalScreencastOpen'), opens);
    assert.strictEqual(await s.calls('LocalScreencastSend'), 1);
  } finally {
    await s.stop();
  }
});

test('frame requests with bad fields get the refusal the protocol names, or nothing', async () => {
  const s = await openPortal({ SavePortalPrefs: { value: null }, SavePortalSidebarState: { value: null } });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const frame = s.cloudFrame();
    const uuid36 = '0'.repeat(8) + '-0000-0000-0000-' + '0'.repeat(12);
    const prefs = (n, len = 1) => Object.fromEntries(Array.from({ length: n }, (_, i) => ['k' + i, 'v'.repeat(len)]));
    // [request, the answers it gets]
    const cases = [
      [{ op: 'ssh-import', id: 'a', aliases: Array(21).fill('h'), locale: 'en' },
        [{ op: 'ssh-import', id: 'a', error: 'Invalid SSH alias selection' }]],
      [{ op: 'ssh-import', id: 'b', aliases: [], locale: 'en' },
        [{ op: 'ssh-import', id: 'b', error: 'Invalid SSH alias selection' }]],
      [{ op: 'website-view', id: 'c', sessionId: uuid36.slice(1), operation: 'frame' },
        [{ op: 'website-view', id: 'c', result: { ok: false, code: 'website_viewer_upgrade_required' } }]],
      [{ op: 'vault-enroll', id: 'd', credential_ref: uuid36.toUpperCase().replace(/0/g, 'A') },
        [{ op: 'vault-enroll-done', id: 'd', ok: false, error: 'bad_request' }]],
      [{ op: 'claude-oauth-arm', id: 'e', state: 's'.repeat(513) }, [{ op: 'claude-oauth-arm', id: 'e', error: 'Invalid state' }]],
      [{ op: 'claude-oauth-arm', id: 'f', state: 'st' }, [{ op: 'claude-oauth-arm', id: 'f', error: 'No Claude authorization is waiting' }]],
      [{ op: 'terminal-show', id: 'g', agentSlug: 'bad slug!', conversationId: uuid36 },
        [{ op: 'terminal-show', id: 'g', ok: false, errorCode: 'bad_request', error: 'Invalid terminal request' }]],
      [{ op: 'live-poke?' }, [{ op: 'live-poke-state', v: 1, up: false, caps: [] }]],
      [{ op: 'ssh-discover', id: 'x'.repeat(129) }, []],
      [{ op: 'no-such-op', id: 'h' }, []],
      [{ op: 'sidebar-state', userID: 'u', generation: 1, value: 'x'.repeat(65537) }, []],
      [{ op: 'sidebar-state', userID: 'u', generation: -1, value: 'x' }, []],
      [{ op: 'portal-prefs', userID: 'u', generation: 1, prefs: prefs(7) }, []],
      [{ op: 'portal-prefs', userID: 'u', generation: 1, prefs: prefs(1, 65) }, []],
      [{ op: 'portal-prefs', userID: 'u', generation: 1, prefs: ['a'] }, []],
      [{ op: 'portal-prefs', userID: 'u', generation: 1, prefs: prefs(6, 64) }, []],
    ];
    let n = 0;
    for (const [request, want] of cases) {
      const marker = 'marker-' + (n++);
      await frame.evaluate(([r, m]) => {
        window.got = [];
        send(r);
        send({ op: 'download-save', id: m, name: 'x'.repeat(1025), data: '' });
      }, [request, marker]);
      const answers = await eventually(async () => {
        const got = await frame.evaluate(() => window.got);
        return got.some((m) => m.id === marker) && got;
      });
      assert.deepStrictEqual(answers.filter((m) => m.id !== marker),
        want.map((w) => Object.assign({ type: 'nimbrook-app' }, w)), JSON.stringify(request).slice(0, 80));
    }
    // Only the one good preference save reached the program, and no sidebar state.
    await eventually(async () => (await s.calls('SavePortalPrefs')) === 1);
    assert.strictEqual(await s.calls('SavePortalSidebarState'), 0);
  } finally {
    await s.stop();
  }
});

test('a valid enrolment request opens the key dialog over a shielded frame, and the frame hears only how it ended', async () => {
  const ref = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const ticket = { credential_ref: ref, label: 'Weather', scheme: 'bearer', allowed_hosts: ['api.weather.example'],
    scope: { company_id: 'c1', company_name: 'Acme' }, status: 'pending', platform: 'linux' };
  const s = await openPortal({ VaultBeginEnroll: { value: ticket }, VaultCancelEnroll: { value: null } });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const frame = s.cloudFrame();
    await frame.evaluate((r) => { window.got = []; send({ op: 'vault-enroll', id: 'v1', credential_ref: r }); }, ref);
    await eventually(() => s.page.evaluate(() => $('vault-dialog-title').textContent === 'Add the Weather key'));
    assert.deepStrictEqual(await frame.evaluate(() => window.got), [{ type: 'nimbrook-app', op: 'vault-enroll-open', id: 'v1' }]);
    assert.strictEqual(await s.page.evaluate(() => $('cloud-portal-frame').inert), true);
    // A second request while the dialog is up hears that it was taken, then that it is busy.
    await frame.evaluate((r) => send({ op: 'vault-enroll', id: 'v2', credential_ref: r }), ref);
    const second = await eventually(async () => {
      const got = (await frame.evaluate(() => window.got)).filter((m) => m.id === 'v2');
      return got.length === 2 && got;
    });
    assert.deepStrictEqual(second, [
      { type: 'nimbrook-app', op: 'vault-enroll-open', id: 'v2' },
      { type: 'nimbrook-app', op: 'vault-enroll-done', id: 'v2', ok: false, error: 'busy' },
    ]);
    assert.strictEqual(await s.page.evaluate(() => $('vault-dialog-title').textContent), 'Add the Weather key');
    await s.page.click('#vault-dialog-cancel');
    const done = await eventually(async () => (await frame.evaluate(() => window.got)).find((m) => m.op === 'vault-enroll-done' && m.id === 'v1'));
    assert.deepStrictEqual(done, { type: 'nimbrook-app', op: 'vault-enroll-done', id: 'v1', ok: false, error: 'cancelled' });
    assert.strictEqual(await s.page.evaluate(() => $('cloud-portal-frame').inert), false);
    assert.strictEqual(await s.calls('VaultCancelEnroll'), 1);
  } finally {
    await s.stop();
  }
});

test('a Claude authorization hands its frame the code or the refusal, and nothing once cancelled or replaced', async () => {
  const s = await openPortal();
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const frame = s.cloudFrame();
    // [what the program's wait answers, what the frame hears after the listen reply]
    const cases = [
      [{ value: { code: 'c1', state: 's1' } }, [{ op: 'claude-oauth-code', code: 'c1', state: 's1' }]],
      [{ value: { code: 'c2' } }, [{ op: 'claude-oauth-code', code: 'c2', state: '' }]],
      [{ value: { error: 'access_denied' } }, [{ op: 'claude-oauth-code', error: 'access_denied' }]],
      [{ value: { error: 'timeout' } }, [{ op: 'claude-oauth-code', error: 'timeout' }]],
      [{ value: {} }, [{ op: 'claude-oauth-code', error: 'No authorization received' }]],
      [{ error: 'the Claude authorization was cancelled' }, []],
    ];
    let n = 0;
    for (const [wait, want] of cases) {
      const id = 'o' + (n++);
      await s.page.evaluate((w) => {
        const App = window.go.main.App;
        App.ClaudeOAuthListen = () => Promise.resolve(4242);
        App.ClaudeOAuthCancel = () => Promise.resolve(null);
        App.ClaudeOAuthWait = () => (w.error ? Promise.reject(new Error(w.error)) : Promise.resolve(w.value));
      }, wait);
      await frame.evaluate((i) => {
        window.got = [];
        send({ op: 'claude-oauth-listen', id: i });
        send({ op: 'download-save', id: 'marker', name: 'x'.repeat(1025), data: '' });
      }, id);
      await eventually(async () => (await frame.evaluate(() => window.got)).some((m) => m.id === 'marker'));
      await new Promise((r) => setTimeout(r, 300));
      const heard = (await frame.evaluate(() => window.got)).filter((m) => m.id === id);
      assert.deepStrictEqual(heard, [{ type: 'nimbrook-app', op: 'claude-oauth-listen', id, port: 4242 },
        ...want.map((w) => Object.assign({ type: 'nimbrook-app', id }, w))], id);
    }
  } finally {
    await s.stop();
  }
});

test('live pokes reach the cloud portal only for its origin, checked again, and its state follows the program', async () => {
  const s = await openPortal();
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    const frame = s.cloudFrame();
    await frame.evaluate(() => { window.got = []; });
    const emit = (name, payload) => s.page.evaluate(([n, p]) => window.go.main.App.TestEmit(n, p), [name, payload]);
    const twenty = Array.from({ length: 20 }, (_, i) => 'c' + i);
    await emit('live:poke', { topics: ['x'], conv_ids: [], run_slugs: [], company: '', origin: 'https://elsewhere.example' });
    await emit('live:poke', { topics: ['Bad', 7], conv_ids: [], run_slugs: ['bad slug'], company: 'acme', origin: PORTAL });
    await emit('live:poke', {
      topics: ['agents', 'agents', 'runs'], conv_ids: twenty, run_slugs: ['r-1'], company: 'no good', origin: PORTAL,
    });
    const poke = await eventually(async () => (await frame.evaluate(() => window.got)).find((m) => m.op === 'live-poke'));
    assert.deepStrictEqual(poke, {
      type: 'nimbrook-app', op: 'live-poke', topics: ['agents', 'runs'], company: '', conv_ids: twenty.slice(0, 16), run_slugs: ['r-1'],
    });

    // The state: up only when the program's origin is the frame's.
    for (const [native, up] of [[{ up: true, origin: PORTAL, caps: ['live_poke_v1'] }, true],
      [{ up: true, origin: 'https://elsewhere.example', caps: ['live_poke_v1'] }, false]]) {
      await s.page.evaluate((st) => { window.go.main.App.LivePokeStatus = () => Promise.resolve(st); }, native);
      await frame.evaluate(() => { window.got = []; });
      await emit('live:state', { up: native.up });
      const said = await eventually(async () => (await frame.evaluate(() => window.got)).find((m) => m.op === 'live-poke-state'));
      assert.deepStrictEqual(said, { type: 'nimbrook-app', op: 'live-poke-state', v: 1, up, caps: up ? ['live_poke_v1'] : [] });
    }
    assert.deepStrictEqual((await frame.evaluate(() => window.got)).filter((m) => m.op === 'live-poke'), []);
  } finally {
    await s.stop();
  }
});

test('restorable paths', async () => {
  const s = await openPortal();
  try {
    const cases = [
      ['/app/agents/7', true], ['/app/chat?c=1', true], ['/app/', false], ['/app//x', false], ['/app/?x', false],
      ['/app/login', false], ['/app/login?next=1', false], ['/app/reset/abc', false], ['/app/forgot-password', false],
      ['/app/invite/x', false], ['/app/logins', true], ['/app/a#b', false], ['/app/a/../b', false], ['/app/a b', false],
      ['/app/a\\b', false], ['/app/a\u0001', false], ['/other/x', false], ['/app/' + 'x'.repeat(2043), true],
      ['/app/' + 'x'.repeat(2044), false], ['/app/a?x=..', true], [7, false],
    ];
    for (const [path, want] of cases) {
      assert.strictEqual(await s.page.evaluate((p) => portalRestorablePath(p), path), want, JSON.stringify(path));
    }
  } finally {
    await s.stop();
  }
});

test('a portal that boots signed out is signed in once, then sent back to where it was', async () => {
  const s = await openPortal();
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    // Each hand-off URL is new, as the program's are.
    await s.page.evaluate(() => {
      const real = window.go.main.App.CloudPortalSignIn;
      let n = 0;
      window.go.main.App.CloudPortalSignIn = async (...a) => ({ url: (await real(...a)).url.replace('h=', 'h=' + ++n) });
    });
    const before = await s.calls('CloudPortalSignIn');
    const frame = s.cloudFrame();
    // The login page is not a place to go back to: the last reported path is.
    await frame.evaluate(() => {
      send({ op: 'route', path: '/app/agents/7' });
      send({ op: 'boot', path: '/app/login', token: false, keys: 0, nav: 'reload' });
      send({ op: 'boot', path: '/app/login', token: false, keys: 0, nav: 'reload' });
    });
    // The signed-in page that follows boots with a session and is sent back.
    const restored = await eventually(async () => {
      const f = s.cloudFrame();
      const got = f ? await f.evaluate(() => window.got || []).catch(() => []) : [];
      return got.find((m) => m.op === 'restore-view');
    });
    assert.deepStrictEqual(restored, { type: 'nimbrook-app', op: 'restore-view', path: '/app/agents/7' });
    assert.strictEqual(await s.calls('CloudPortalSignIn'), before + 1);
    // The landing page reports itself before the restore arrives: not remembered.
    const again = s.cloudFrame();
    await again.evaluate(() => send({ op: 'route', path: '/app/dashboard' }));
    await again.evaluate(() => send({ op: 'route', path: '/app/agents/7' }));
    await until(s.page, () => frameState('cloud-portal-frame').lastPath === '/app/agents/7');
    await again.evaluate(() => send({ op: 'route', path: '/app/dashboard' }));
    await new Promise((r) => setTimeout(r, 300));
    assert.strictEqual(await s.page.evaluate(() => frameState('cloud-portal-frame').lastPath), '/app/agents/7');
  } finally {
    await s.stop();
  }
});

test('opening the main view over a shown cloud frame leaves it uncovered, and the refresh there reads the local runtime too', async () => {
  const { fake, answer, waitCalls } = require('./page_fakes');
  const s = await openPortal({ LocalNimbrook: { value: { installed: false, state: 'absent' } } });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted && frameState('cloud-portal-frame').pending === 0);
    await fake(s.page, { PortalTarget: 'hold', LocalNimbrook: { value: { installed: false, state: 'absent' } } });
    await s.page.evaluate(() => { window.__opened = openNimbrook(); });
    await waitCalls(s.page, 'PortalTarget', 1);
    // The program has not answered yet: the frame on screen stays in sight.
    assert.deepStrictEqual(await s.page.evaluate(() => [currentView, portalShown, !$('portal-loader').hidden]),
      ['nimbrook', 'cloud', false]);
    await answer(s.page, 'PortalTarget', 0, cloudTarget());
    await s.page.evaluate(() => window.__opened);

    // With nothing shown, the loader covers the view until the target is known.
    await s.page.evaluate(() => { portalTarget = null; resetLocalPortal(); showView('settings'); });
    await s.page.evaluate(() => { window.__opened = openNimbrook(); });
    // Entering the view asks too, as does the opener.
    await waitCalls(s.page, 'PortalTarget', 3);
    assert.deepStrictEqual(await s.page.evaluate(() => [portalShown, !$('portal-loader').hidden]), ['', true]);
    await answer(s.page, 'PortalTarget', 1, noneTarget('offline', false));
    await answer(s.page, 'PortalTarget', 2, noneTarget('offline', false));
    await s.page.evaluate(() => window.__opened);
    await until(s.page, () => !portalSettling);
    assert.strictEqual(await s.page.evaluate(() => !$('portal-loader').hidden), false);

    // The poll stopped, so only the refresh reads the runtime's view.
    await s.page.evaluate(() => clearInterval(localTimer));
    const reads = () => s.page.evaluate(() => window.__fake.calls.filter((c) => c.name === 'LocalNimbrook').length);
    const before = await reads();
    await s.page.evaluate(() => refreshCurrentView());
    await eventually(async () => (await reads()) > before);
  } finally {
    await s.stop();
  }
});

// Moves the page's paused clock in steps, letting program answers arrive between them.
async function advance(page, ms, step = 1000) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(step);
    await new Promise((r) => setTimeout(r, 15));
  }
}

test('a refresh the portal does not take over within 3 s becomes a fresh sign-in', async () => {
  const s = await openPortal({}, { clock: true });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').booted);
    await s.page.clock.pauseAt(Date.now() + 1000);
    const before = await s.calls('CloudPortalSignIn');
    // Taken over: nothing else happens.
    await s.page.evaluate(() => refreshCurrentView());
    await until(s.page, () => frameState('cloud-portal-frame').refresh === null);
    await advance(s.page, 4000);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), before);
    assert.ok((await s.cloudFrame().evaluate(() => window.got)).some((m) => m.op === 'refresh-view'));
    // Not taken over.
    await s.cloudFrame().evaluate(() => { window.silentRefresh = true; });
    await s.page.evaluate(() => refreshCurrentView());
    await advance(s.page, 2000);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), before);
    await advance(s.page, 2000);
    await eventually(async () => (await s.calls('CloudPortalSignIn')) === before + 1);
  } finally {
    await s.stop();
  }
});

test('a cloud frame that never boots is reloaded three times, the cache cleared first, then the view says so', async () => {
  const s = await openPortal({}, { boot: '', clock: true });
  try {
    await until(s.page, () => frameState('cloud-portal-frame').navigateAt > 0 && !portalSettling);
    await s.page.clock.pauseAt(Date.now() + 1000);
    const signIns = await s.calls('CloudPortalSignIn');
    const state = () => s.page.evaluate(() => ({
      loader: !$('portal-loader').hidden, note: $('portal-note').hidden ? '' : $('portal-note').textContent,
    }));
    assert.strictEqual((await state()).loader, true, 'the loader covers a frame that has not booted');
    await advance(s.page, 50000);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), signIns);
    await advance(s.page, 15000);
    await eventually(async () => (await s.calls('CloudPortalSignIn')) === signIns + 1);
    assert.strictEqual(await s.calls('ClearPortalCache'), 1);
    assert.strictEqual((await state()).note, 'Retrying…');
    for (const n of [2, 3]) {
      await advance(s.page, 125000);
      await eventually(async () => (await s.calls('CloudPortalSignIn')) === signIns + n);
    }
    assert.strictEqual(await s.calls('ClearPortalCache'), 1, 'the cache is cleared before the first reload only');
    await advance(s.page, 65000);
    const end = await state();
    assert.match(end.note, /^Could not refresh: /);
    assert.strictEqual(end.loader, false);
    await advance(s.page, 300000);
    assert.strictEqual(await s.calls('CloudPortalSignIn'), signIns + 3);
  } finally {
    await s.stop();
  }
});

// Signs the real program's portal frame in at the fake service, as an approved
// installation; answers the web token and the frame.
async function signedInPortal(s) {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const exp = Math.floor(Date.now() / 1000) + 3600;
  const webToken = `${b64({ alg: 'HS256' })}.${b64({ sub: 'u1', exp, rizodiv_device_id: 'inst-1', rizodiv_policy_version: 3 })}.sig`;
  await s.cloud.route('GET', '/api/device/website-events', [{ json: { events: [], last_event_id: 0 } }]);
  await s.cloud.route('GET', '/api/device/website-policy', [{ json: {
    device_id: 'inst-1', website_role: 'full_access', website_policy_version: 3,
    approval_status: 'approved', website_allowed: true,
  } }]);
  await s.cloud.route('POST', '/api/auth/rizodiv-session', [{ json: { token: webToken, user: { id: 'u1' } } }]);
  // The frame loads the fake service's own hand-off and portal pages (the test
  // program's window accepts the fake's certificate).

  await s.page.evaluate(() => retryPortal());
  await until(s.page, () => portalShown === 'cloud' && frameState('cloud-portal-frame').booted, null, { timeout: 30000 });
  const frame = s.page.frames().find((f) => f.url().startsWith(s.cloud.server));
  return { webToken, frame };
}

test('with the program behind the page, an approved installation shows the service portal signed in', async () => {
  const { openProgram } = require('./program_host');
  const s = await openProgram({ signedIn: true });
  try {
    const { webToken, frame } = await signedInPortal(s);
    const src = await s.page.evaluate(() => $('cloud-portal-frame').getAttribute('src'));
    assert.ok(src.startsWith(s.cloud.server + '/'), src);
    // The hand-off carries the installation's web session in its fragment.
    const fragment = JSON.parse(Buffer.from(new URL(src).hash.slice(1), 'base64url').toString());
    assert.strictEqual(fragment.token, webToken);
    const view = await shown(s.page);
    assert.strictEqual(view.empty, false);
    assert.strictEqual(view.cloudHidden, false);

    // The signed-in portal asks who this computer is and gets the program's answer.
    assert.strictEqual(await frame.evaluate(() => localStorage.getItem('nimbrook_token')), webToken);
    await frame.evaluate(() => send({ op: 'hello?' }));
    const hello = await eventually(async () => (await frame.evaluate(() => window.got)).find((m) => m.op === 'hello'));
    assert.match(hello.fingerprint, /^[0-9a-f]{32}$/);
    assert.strictEqual(hello.ssh_import, true);
    await frame.evaluate(() => send({ op: 'ssh-discover', id: 's1' }));
    const ssh = await eventually(async () => (await frame.evaluate(() => window.got)).find((m) => m.id === 's1'));
    assert.deepStrictEqual(ssh.result, { connections: [] });
  } finally {
    await s.stop();
  }
});

test('with the program behind the page, the portal website view asks the service with the web session and answers the frame', async () => {
  const { openProgram } = require('./program_host');
  const s = await openProgram({ signedIn: true });
  try {
    const { webToken, frame } = await signedInPortal(s);
    const session = '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
    const path = `/api/website-sessions/${session}/local-access`;
    await s.cloud.route('POST', path, [
      { status: 409, json: { detail: 'website_viewer_busy' } },
      { json: { local: true } },
    ]);
    const view = async (id) => {
      await frame.evaluate(([i, sid]) => send({ op: 'website-view', id: i, sessionId: sid, operation: 'frame', input: { width: 800, height: 600 } }), [id, session]);
      return (await eventually(async () => (await frame.evaluate(() => window.got)).find((m) => m.id === id))).result;
    };
    // The service's refusal reaches the frame as its code.
    assert.deepStrictEqual(await view('w1'), { ok: false, code: 'website_viewer_busy', error: 'website_viewer_busy' });
    // Approved, the request goes on to this computer's browser, which holds no such session.
    const second = await view('w2');
    assert.strictEqual(second.ok, false);
    assert.notStrictEqual(second.code, 'website_local_view_unavailable');
    const asked = (await s.cloud.events()).filter((e) => e.kind === 'http' && e.path === path);
    assert.strictEqual(asked.length, 2);
    for (const e of asked) {
      assert.strictEqual(e.headers.authorization, `Bearer ${webToken}`);
      assert.strictEqual(e.json.operation, 'frame');
      assert.match(e.json.fingerprint, /^[0-9a-f]{32}$/);
    }
  } finally {
    await s.stop();
  }
});
