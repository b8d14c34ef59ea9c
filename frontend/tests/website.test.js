// The website-access panel, the access request and the request notices, on the real
// page with scripted answers.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');
const { fake, calls, waitCalls, answer, resetFakes } = require('./page_fakes');

const policy = (over = {}) => Object.assign({
  name: 'Desk', description: 'Study', device_id: 'dev-1', website_role: '', website_policy_version: 3,
  approval_status: 'none', requested_role: '', website_allowed: false, approval_url: 'https://cloud.example.test/approve/dev-1',
}, over);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.go.main.App.TestEmit(n, p), [name, payload]);

const panel = (page) => page.evaluate(() => ({
  hidden: document.getElementById('website-approval').hidden,
  status: document.getElementById('website-approval-status').textContent,
  identity: document.getElementById('website-approval-identity').textContent,
}));

const dialog = (page) => page.evaluate(() => {
  const d = document.getElementById('website-request-dialog');
  return {
    open: d.open,
    title: document.getElementById('website-request-dialog-title').textContent,
    body: document.getElementById('website-request-dialog-body').textContent,
    review: !document.getElementById('website-request-dialog-review').hidden,
    signIn: !document.getElementById('website-request-dialog-signin').hidden,
    focus: document.activeElement ? document.activeElement.id : '',
  };
});

const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#website-request-notice .website-request-card')].map((c) => c.id));

async function open() {
  const s = await openPage({
    GetConfig: { value: configFor({ tokenKind: 'device' }) },
    GetStatus: { value: 'connected' },
    WebsiteRequests: { value: [] },
  });
  await resetFakes(s.page);
  await fake(s.page, {
    WebsitePolicy: { value: policy() }, PortalTarget: { value: { mode: 'none', reason: 'website_approval' } },
    ListDeviceAgents: { value: { agents: [], controlledElsewhere: [], errorCode: 'network', error: '' } },
    OpenWebsiteApproval: { value: null }, DismissWebsiteRequest: { value: null }, OpenURL: { value: '' },
  });
  return s;
}

test('the panel follows the policy, and a changed or closed policy empties the portal frames', async () => {
  const s = await open();
  const { page } = s;
  try {
    const cases = [
      [policy({ approval_status: 'pending', requested_role: 'full_access' }), false, 'Your request for Full account website is waiting for approval.'],
      [policy({ approval_status: 'pending', requested_role: 'assigned_agents' }), false, 'Your request for Assigned agents is waiting for approval.'],
      [policy({ approval_status: 'denied' }), false, /./],
      [policy({ error: 'signature mismatch' }), false, 'This computer is not verified yet.'],
      [policy(), false, 'Access is closed for this computer.'],
      [policy({ approval_status: 'approved', website_allowed: true }), true, null],
    ];
    for (const [p, hidden, status] of cases) {
      await emit(page, 'website:policy', p);
      const shown = await panel(page);
      assert.strictEqual(shown.hidden, hidden, JSON.stringify(p));
      if (status instanceof RegExp) assert.match(shown.status, status);
      else if (status) assert.strictEqual(shown.status, status);
      if (!hidden) assert.strictEqual(shown.identity, 'Desk · Study · Installation: dev-1');
    }
    assert.deepStrictEqual(await page.evaluate(() => document.getElementById('website-request-dialog').open), false);
    assert.deepStrictEqual(await page.evaluate(() => [...document.querySelectorAll('#website-approval .welcome-levels strong')]
      .map((e) => e.textContent)), ['Assigned agents', 'Full account website']);
    // Allowed, the frame stays; a new policy version alone empties both frames.
    await page.evaluate(() => { document.getElementById('cloud-portal-frame').src = 'about:blank#signed-in'; });
    await emit(page, 'website:policy', policy({ approval_status: 'approved', website_allowed: true }));
    assert.ok(await page.evaluate(() => document.getElementById('cloud-portal-frame').hasAttribute('src')));
    await emit(page, 'website:policy', policy({ approval_status: 'approved', website_allowed: true, website_policy_version: 4 }));
    assert.deepStrictEqual(await page.evaluate(() => ['cloud-portal-frame', 'local-portal-frame']
      .map((id) => [document.getElementById(id).hasAttribute('src'), document.getElementById(id).hidden])), [[false, true], [false, true]]);
  } finally {
    await s.stop();
  }
});

test('a request refused for an agent token offers the browser sign-in; a sent one says so', async () => {
  const s = await open();
  const { page } = s;
  try {
    await emit(page, 'website:policy', policy());
    await fake(page, { RequestWebsiteAccess: 'hold' });
    await page.evaluate(() => showView('nimbrook'));
    await page.evaluate(() => { requestPlatformView(); });
    await waitCalls(page, 'RequestWebsiteAccess', 1);
    assert.strictEqual((await panel(page)).status, await page.evaluate(() => t('platform.dialog.sending')));
    assert.strictEqual(await page.isDisabled('#platform-view-request'), true);
    // A second click while the first flies sends nothing.
    await page.evaluate(() => { requestPlatformView(); });
    await answer(page, 'RequestWebsiteAccess', 0, policy({ errorCode: 'use_account_token', error: 'agent tokens cannot ask' }));
    await page.waitForFunction(() => document.getElementById('website-request-dialog').open);
    assert.deepStrictEqual(await calls(page, 'RequestWebsiteAccess'), [['assigned_agents']]);
    assert.strictEqual((await panel(page)).status, 'Sign in to your account first.');
    const refused = await dialog(page);
    assert.strictEqual(refused.body, 'Sign in to your account first.');
    assert.deepStrictEqual([refused.review, refused.signIn, refused.focus], [false, true, 'website-request-dialog-signin']);
    assert.strictEqual(await page.isDisabled('#platform-view-request'), false);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('website-request-dialog').open);
    assert.strictEqual(await page.evaluate(() => document.body.classList.contains('platform-request-dialog-open')), false);

    await page.evaluate(() => { requestPlatformView(); });
    await answer(page, 'RequestWebsiteAccess', 1, policy({ submitted: true, approval_status: 'pending', requested_role: 'assigned_agents' }));
    await page.waitForFunction(() => document.getElementById('website-request-dialog').open);
    const sent = await dialog(page);
    assert.deepStrictEqual([sent.review, sent.signIn, sent.focus], [true, false, 'website-request-dialog-review']);
    assert.strictEqual((await panel(page)).status, 'Request sent.');
    await page.click('#website-request-dialog-review');
    assert.deepStrictEqual(await calls(page, 'OpenWebsiteApproval'), [['dev-1']]);
  } finally {
    await s.stop();
  }
});

test('requests of other installations show once, stay when reviewed, and go when dismissed or decided', async () => {
  const s = await open();
  const { page } = s;
  try {
    const request = (id) => ({ event_id: id, device_id: 'lap-2', name: 'Laptop', description: '', requested_role: 'assigned_agents', requested_at: '2026-12-15T05:00:00Z' });
    await emit(page, 'website:approval-request', request(5));
    await emit(page, 'website:approval-request', request(5));
    assert.deepStrictEqual(await cards(page), ['website-request-event-5']);
    assert.match(await page.textContent('#website-request-event-5'), /Laptop · Installation: lap-2/);
    await page.waitForFunction(() => document.getElementById('website-request-dialog').open);
    await page.click('#website-request-dialog-review');
    assert.deepStrictEqual(await calls(page, 'OpenWebsiteApproval'), [['lap-2']]);
    assert.deepStrictEqual(await cards(page), ['website-request-event-5']);
    assert.deepStrictEqual(await calls(page, 'DismissWebsiteRequest'), []);
    // Dismissed from its card: the program forgets it too.
    await page.click('#website-request-event-5 .btn-secondary');
    assert.deepStrictEqual(await calls(page, 'DismissWebsiteRequest'), [[5]]);
    assert.strictEqual(await page.evaluate(() => document.getElementById('website-request-notice')), null);

    await emit(page, 'website:approval-request', request(7));
    await emit(page, 'website:approval-request', Object.assign(request(8), { device_id: 'tab-3', name: 'Tablet' }));
    assert.deepStrictEqual(await cards(page), ['website-request-event-7', 'website-request-event-8']);
    await emit(page, 'website:approval-resolved', { device_id: 'lap-2', event_id: 7 });
    await waitCalls(page, 'WebsitePolicy', 1);
    assert.deepStrictEqual(await cards(page), ['website-request-event-8']);
    // The next queued request is shown now.
    assert.match((await dialog(page)).body, /./);
    assert.strictEqual(await page.evaluate(() => websiteRequestDialogActive.cardId), 'website-request-event-8');
    // An older decision, or the decided request again, changes nothing.
    await emit(page, 'website:approval-resolved', { device_id: 'lap-2', event_id: 6 });
    await emit(page, 'website:approval-request', request(7));
    assert.deepStrictEqual(await cards(page), ['website-request-event-8']);
    await page.click('#website-request-dialog-dismiss');
    assert.deepStrictEqual(await calls(page, 'DismissWebsiteRequest'), [[5], [8]]);
    assert.deepStrictEqual(await cards(page), []);
    // A policy for another installation (a changed account) clears everything.
    await emit(page, 'website:approval-request', request(9));
    await emit(page, 'website:policy', policy({ device_id: 'dev-9' }));
    assert.deepStrictEqual(await cards(page), []);
    assert.strictEqual(await page.evaluate(() => document.getElementById('website-request-dialog').open), false);
  } finally {
    await s.stop();
  }
});

test('a reviewed request goes with its decision; the dialog, the status line and the log say who, what and why', async () => {
  const s = await open();
  const { page } = s;
  try {
    await fake(page, { UILog: { value: null } });
    const request = (id, over = {}) => Object.assign({ event_id: id, device_id: 'lap-2', name: 'Laptop', description: '',
      requested_role: 'assigned_agents', requested_at: '2026-12-15T05:00:00Z' }, over);
    await emit(page, 'website:approval-request', request(5));
    await page.waitForFunction(() => document.getElementById('website-request-dialog').open);
    assert.strictEqual((await dialog(page)).body, 'Laptop asks for Assigned agents to this computer.');
    await page.click('#website-request-dialog-review');
    // Reviewed, then a later request of the same computer and one of another: the
    // decision takes both of the first computer's cards, reviewed or still queued.
    await emit(page, 'website:approval-request', request(6, { requested_role: 'full_access' }));
    assert.strictEqual((await dialog(page)).body, 'Laptop asks for Full account website to this computer.');
    await emit(page, 'website:approval-request', request(7, { device_id: 'tab-3', name: 'Tablet' }));
    await emit(page, 'website:approval-resolved', { device_id: 'lap-2', event_id: 6 });
    await waitCalls(page, 'WebsitePolicy', 1);
    assert.deepStrictEqual(await cards(page), ['website-request-event-7']);
    assert.strictEqual((await dialog(page)).body, 'Tablet asks for Assigned agents to this computer.');
    await page.click('#website-request-dialog-dismiss');

    // The browser sign-in of a refused request names the account it signed in to.
    await fake(page, { UpgradeSignIn: { value: '' },
      GetConfig: { value: configFor({ tokenKind: 'device', account: { server: 'https://cloud.example.test', accountId: 'ana', companyId: 'c1' } }) } });
    await page.evaluate(() => queueWebsiteRequestDialog({ kind: 'error', request: {}, error: 'Sign in first.', signIn: true }));
    await page.click('#website-request-dialog-signin');
    await page.waitForFunction(() => document.getElementById('website-approval-status').textContent === 'Signed in as ana');

    // A policy that closes the website logs its own reason, and only that.
    const before = (await calls(page, 'UILog')).length;
    await emit(page, 'website:policy', policy({ approval_status: 'revoked', website_policy_version: 5 }));
    const lines = (await calls(page, 'UILog')).slice(before).map((c) => c[0]);
    assert.deepStrictEqual(lines.filter((l) => l.startsWith('portal frames')),
      ['portal frames cleared: installation policy does not allow the website (revoked, v5)']);
  } finally {
    await s.stop();
  }
});

test('a configuration read after the sign-in upgrade that the next sign-in overtook is dropped', async () => {
  const s = await open();
  const { page } = s;
  try {
    await fake(page, { UpgradeSignIn: { value: '' }, GetConfig: 'hold' });
    await page.evaluate(() => queueWebsiteRequestDialog({ kind: 'error', request: {}, error: 'Sign in first.', signIn: true }));
    await page.click('#website-request-dialog-signin');
    await waitCalls(page, 'GetConfig', 1);
    // Another account is adopted while the upgrade's read is under way, and its own
    // read lands first.
    await emit(page, 'auth:adopted', { account: { server: 'https://new.example.test', accountId: 'u2', companyId: '' } });
    await answer(page, 'GetConfig', 1, configFor({ server: 'https://new.example.test', tokenKind: 'device' }));
    await page.waitForFunction(() => config.server === 'https://new.example.test');
    // The upgrade's steps end by refreshing the local runtime's view.
    await page.evaluate(() => { window.refreshLocalRuntime = () => { window.__upgradeDone = true; }; });
    await answer(page, 'GetConfig', 0, configFor({ server: 'https://old.example.test', tokenKind: 'legacy_agent' }));
    await page.waitForFunction(() => window.__upgradeDone === true);
    assert.deepStrictEqual(await page.evaluate(() => [config.server, config.tokenKind]), ['https://new.example.test', 'device']);
  } finally {
    await s.stop();
  }
});

test('an adopted account leaves nothing of the former one on the page', async () => {
  const s = await open();
  const { page } = s;
  try {
    await page.evaluate(() => {
      toast('former account failed', 'error');
      signinError('Wrong password');
      document.getElementById('signin-token').value = 'old-token';
      document.getElementById('signin-password').value = 'old-password';
      openPairingModal({ agent: 'helper', hostname: 'desk' });
      grantPromptId = 'prompt-1';
      openModal('grant-prompt-overlay', null);
      activeGrants = [{ kind: 'shell_access', remaining_sec: 600 }];
      renderOverrides();
    });
    assert.strictEqual(await page.textContent('#grants-count'), '1');
    await emit(page, 'auth:adopted', { account: { server: 'https://cloud.example.test', accountId: 'u2', companyId: '' } });
    await waitCalls(page, 'WebsitePolicy', 1);
    assert.deepStrictEqual(await page.evaluate(() => ({
      toasts: document.getElementById('toasts').children.length,
      error: document.getElementById('signin-error').hidden,
      token: document.getElementById('signin-token').value,
      password: document.getElementById('signin-password').value,
      pairing: modalVisible('pairing-overlay'),
      pairingPending,
      prompt: modalVisible('grant-prompt-overlay'),
      promptId: grantPromptId,
      grants: document.getElementById('grants-count').hidden,
    })), { toasts: 0, error: true, token: '', password: '', pairing: false, pairingPending: false, prompt: false, promptId: '', grants: true });
    // The local apps part now draws the adopted account's lists.
    assert.deepStrictEqual(await page.evaluate(() => appsAccountIdentity),
      { server: 'https://cloud.example.test', accountId: 'u2', companyId: '' });
  } finally {
    await s.stop();
  }
});

test('the panel follows a change of language, and Copy link the program cannot do shows the link in a sentence', async () => {
  // The policy as the page reads it at start, not as an event.
  const s = await openPage({
    GetConfig: { value: configFor({ tokenKind: 'device' }) }, GetStatus: { value: 'connected' }, WebsiteRequests: { value: [] },
    SetLanguage: { value: '' }, WebsitePolicy: { value: policy() }, PortalTarget: { value: { mode: 'none', reason: 'website_approval' } },
  });
  const { page } = s;
  try {
    const english = await panel(page);
    assert.strictEqual(english.status, 'Access is closed for this computer.');
    await page.click('#nav-settings');
    await page.selectOption('#lang-select', 'ro');
    await page.waitForFunction(() => CURRENT_LANG === 'ro');
    await page.click('#nav-nimbrook');
    const ro = await page.evaluate(() => [t('platform.welcome.closed'), t('platform.welcome.copy_failed', { url: 'https://cloud.example.test/approve/dev-1' })]);
    const romanian = await panel(page);
    assert.strictEqual(romanian.status, ro[0]);
    assert.notStrictEqual(romanian.status, english.status);
    assert.notStrictEqual(romanian.identity, english.identity);
    await emit(page, 'website:policy', policy());
    await page.click('#website-approval-copy');
    await page.waitForFunction((want) => document.getElementById('website-approval-status').textContent === want, ro[1]);
    assert.deepStrictEqual(await page.evaluate(() => [...document.querySelectorAll('#toasts .toast-error')].map((n) => n.textContent)), []);
    assert.ok(await page.isVisible('#website-approval-status'));
  } finally {
    await s.stop();
  }
});

test('Copy link copies through the program and says so', async () => {
  const s = await openPage({
    GetConfig: { value: configFor({ tokenKind: 'device' }) }, GetStatus: { value: 'connected' }, WebsiteRequests: { value: [] },
    WebsitePolicy: { value: policy() }, PortalTarget: { value: { mode: 'none', reason: 'website_approval' } },
    ClipboardSetText: { value: null },
  });
  const { page } = s;
  try {
    // The page starts in the portal view, where the panel is.
    await emit(page, 'website:policy', policy());
    await page.click('#website-approval-copy');
    await page.waitForFunction(() => document.getElementById('website-approval-status').textContent === 'Link copied.');
    assert.ok((await page.evaluate(() => window.go.main.App.TestCalls())).includes('ClipboardSetText'));
  } finally {
    await s.stop();
  }
});
