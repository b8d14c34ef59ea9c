// The Keys view on the page, against scripted answers whose timing the test
// decides: the key dialog opened by the portal or for a replace, the key list, the
// activity log, the PIN row and the PIN prompt. A typed key or PIN must never stay
// in the page once it was handed to the program.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, configFor } = require('./page_host');
const { fake, calls, waitCalls, answer, resetFakes } = require('./page_fakes');

const REF = '0f8fad5b-d9cb-469f-a165-70867728950e';
const SECRET = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const KEY_TEXT = 'sk-live-0123456789abcdef';
const ticket = (over = {}) => Object.assign({
  credential_ref: REF, label: 'Weather', scheme: 'header:X-Api-Key', username: '',
  allowed_hosts: ['*.weather.example', 'api.weather.example'],
  scope: { company_id: 'c1', company_name: 'Acme', project_id: 'p1', project_name: 'Forecasts' },
  status: 'pending', expires_at: '', platform: 'linux',
}, over);
const record = (over = {}) => Object.assign({
  secret_id: SECRET, label: 'Weather', scheme: 'bearer', allowed_hosts: ['api.weather.example'],
  scope: { company_id: 'c1' }, limits: { per_minute: 60, per_day: 5000 }, consent: 'none',
  protected: { mode: 'presence', window: '15m' }, paused: false,
}, over);
const status = (over = {}) => Object.assign({
  supported: true, platform: 'linux', presence_builtin: false, pin_set: false, keys: 1,
  tampered: [], other_server: [], seal_problem: '', audit_problem: false,
}, over);

// What the page shows and holds that could carry a secret: every field value and
// the whole document's markup and text.
const pageHolds = (page, secret) => page.evaluate((secret) => {
  const values = [...document.querySelectorAll('input')].map((n) => n.value);
  return values.includes(secret) || document.documentElement.outerHTML.includes(secret) ||
    document.body.innerText.includes(secret);
}, secret);
const dialogState = (page) => page.evaluate(() => ({
  shown: modalVisible('vault-dialog-overlay'),
  title: document.getElementById('vault-dialog-title').textContent,
  error: document.getElementById('vault-dialog-error').hidden ? '' : document.getElementById('vault-dialog-error').textContent,
  shielded: VAULT_PORTAL_FRAMES.filter((id) => document.getElementById(id))
    .map((id) => document.getElementById(id).hasAttribute('inert') && getComputedStyle(document.getElementById(id)).visibility === 'hidden'),
}));

// Opens an enrolment as the portal handler does; the owner's answers are kept.
const openEnroll = (page) => page.evaluate((ref) => {
  window.__said = [];
  openVaultEnroll(ref, (ok, error) => window.__said.push(ok ? { ok } : { ok, error }));
}, REF);
const said = (page) => page.evaluate(() => window.__said);

describe('the Keys view', () => {
  let s;
  const consoleLines = [];
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor() }, Edition: { value: 'full' }, VaultStatusInfo: { value: status() } });
    s.page.on('console', (m) => consoleLines.push(m.text()));
  });
  after(async () => s && s.stop());


  test('an enrolment draws the ticket, keeps its own host, sends the key once and forgets it at once', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultBeginEnroll: 'hold', VaultSubmitEnroll: 'hold', VaultCancelEnroll: { value: null } });
    await openEnroll(page);
    let d = await dialogState(page);
    assert.strictEqual(d.title, 'Loading the enrolment…');
    assert.ok(d.shielded.length > 0 && d.shielded.every(Boolean), 'portal frames shielded while the dialog is up');
    assert.strictEqual(await page.evaluate(() => document.getElementById('vault-dialog-save').disabled), true);
    await answer(page, 'VaultBeginEnroll', 0, ticket());
    await page.waitForFunction(() => document.getElementById('vault-dialog-title').textContent === 'Add the Weather key');
    const drawn = await page.evaluate(() => ({
      scope: document.getElementById('vault-dialog-scope').textContent,
      where: document.getElementById('vault-dialog-where').textContent,
      placement: document.getElementById('vault-dialog-placement').textContent,
      hint: document.getElementById('vault-dialog-own-hint').textContent,
      hostsHint: document.querySelector('#vault-dialog-panel [data-i18n="vault.dialog.hosts_hint"]').textContent,
      buttons: [...document.querySelectorAll('#vault-dialog-hosts li')].map((li) => [li.firstChild.textContent, li.querySelector('button').disabled]),
      focus: document.activeElement.id,
    }));
    assert.deepStrictEqual(drawn, {
      scope: 'For Acme · project Forecasts',
      where: "Stored in this desktop's keyring (Secret Service) under your user account. It is protected by your login; other programs running as you could read it, so keep this computer free of untrusted software.",
      placement: 'Sent in the X-Api-Key header',
      hint: 'api.weather.example stays on the list: it is where this entry sends its key.',
      hostsHint: 'The key is sent only to these hosts. A wildcard entry covers one level of subdomains: ' +
        '*.example.com covers api.example.com, not example.com or a.b.example.com.',
      // Only the plain host is kept; the wildcard may go.
      buttons: [['*.weather.example', false], ['api.weather.example', true]],
      focus: 'vault-dialog-key',
    });

    // Hosts: canonical form, refusals, removal of the wildcard.
    for (const [typed, error] of [['Docs.Weather.Example.', ''], ['bad_host.example', 'bad_host.example is not a host name.'], ['localhost', 'localhost is not a host name.']]) {
      await page.fill('#vault-dialog-host-new', typed);
      await page.click('#vault-dialog-host-add');
      assert.strictEqual((await dialogState(page)).error, error, typed);
    }
    assert.strictEqual(await page.inputValue('#vault-dialog-host-new'), 'localhost', 'a refused host stays in the field');
    await page.click('#vault-dialog-hosts li:first-child button');
    await page.selectOption('#vault-dialog-protection', '8h');
    await page.selectOption('#vault-dialog-consent', 'each_use');
    await page.fill('#vault-dialog-per-minute', '');
    await page.fill('#vault-dialog-key', KEY_TEXT);
    await page.click('#vault-dialog-save');
    await waitCalls(page, 'VaultSubmitEnroll', 1);
    // The field is empty before the program answered.
    assert.strictEqual(await pageHolds(page, KEY_TEXT), false);
    assert.deepStrictEqual(await calls(page, 'VaultSubmitEnroll'), [[REF, KEY_TEXT, {
      allowed_hosts: ['api.weather.example', 'docs.weather.example'],
      protection: { mode: 'presence', window: '8h' },
      consent: 'each_use',
      limits: { per_minute: 0, per_day: 5000 },
    }]]);
    // A second press while the save is out sends nothing.
    await page.evaluate(() => submitVaultDialog());
    await answer(page, 'VaultSubmitEnroll', 0, record());
    await page.waitForFunction(() => !modalVisible('vault-dialog-overlay'));
    d = await dialogState(page);
    assert.ok(d.shielded.every((x) => !x), 'frames unshielded');
    assert.deepStrictEqual(await said(page), [{ ok: true }]);
    assert.deepStrictEqual(await calls(page, 'VaultCancelEnroll'), []);
    assert.strictEqual((await calls(page, 'VaultSubmitEnroll')).length, 1);
    assert.ok((await page.textContent('#toasts')).includes('Key saved on this computer'));
    assert.ok(!consoleLines.some((l) => l.includes(KEY_TEXT)), 'no key in the console');
  });

  test('a failed save keeps the dialog with the error and an empty key field', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultBeginEnroll: { value: ticket() }, VaultSubmitEnroll: { error: 'a key is between 8 and 4096 characters' }, VaultCancelEnroll: { value: null } });
    await openEnroll(page);
    await page.waitForFunction(() => document.getElementById('vault-dialog-title').textContent === 'Add the Weather key');
    await page.fill('#vault-dialog-key', 'short');
    await page.click('#vault-dialog-save');
    await page.waitForFunction(() => !document.getElementById('vault-dialog-error').hidden);
    const d = await dialogState(page);
    assert.strictEqual(d.shown, true);
    assert.strictEqual(d.error, 'a key is between 8 and 4096 characters');
    assert.strictEqual(await page.inputValue('#vault-dialog-key'), '');
    await page.click('#vault-dialog-cancel');
    assert.deepStrictEqual(await said(page), [{ ok: false, error: 'cancelled' }]);
    assert.deepStrictEqual(await calls(page, 'VaultCancelEnroll'), [[REF]]);
  });

  test('a second enrolment while one is open hears busy; cancel during loading draws nothing later', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultBeginEnroll: 'hold', VaultCancelEnroll: { value: null } });
    await openEnroll(page);
    const second = await page.evaluate((ref) => {
      const heard = [];
      openVaultEnroll(ref, (ok, error) => heard.push({ ok, error }));
      return heard;
    }, REF);
    assert.deepStrictEqual(second, [{ ok: false, error: 'busy' }]);
    await page.click('#vault-dialog-cancel');
    assert.deepStrictEqual(await said(page), [{ ok: false, error: 'cancelled' }]);
    assert.deepStrictEqual(await calls(page, 'VaultCancelEnroll'), [[REF]]);
    await answer(page, 'VaultBeginEnroll', 0, ticket());
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    const d = await dialogState(page);
    assert.strictEqual(d.shown, false);
    assert.strictEqual(await page.evaluate(() => vaultDialog), null);
  });

  test('a ticket that cannot be fetched closes the dialog and tells the portal why', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultBeginEnroll: { error: "The server's enrolment could not be used." } });
    await openEnroll(page);
    await page.waitForFunction(() => window.__said.length === 1);
    assert.deepStrictEqual(await said(page), [{ ok: false, error: "The server's enrolment could not be used." }]);
    assert.strictEqual((await dialogState(page)).shown, false);
    assert.ok((await page.textContent('#toasts')).includes("The server's enrolment could not be used."));
  });

  test('the list shows each key state and its actions reach the program', async () => {
    const { page } = s;
    await resetFakes(page);
    const other = '11111111-2222-4333-8444-555555555555';
    const keys = [
      record(),
      record({ secret_id: other, label: 'Mail', scheme: 'basic', username: 'bot', paused: true,
        protected: { mode: 'none', window: '' }, scope: { company_id: 'c2', company_name: 'Beta' } }),
    ];
    await fake(page, {
      VaultList: { value: keys },
      VaultStatusInfo: { value: status({ tampered: [SECRET], other_server: [SECRET, other], seal_problem: 'unavailable', audit_problem: true }) },
      VaultSetPaused: { error: 'That is not a key on this computer.' },
      Confirm: { value: true }, VaultRemove: { value: null },
    });
    await page.evaluate(() => showView('keys'));
    await page.waitForFunction(() => document.querySelectorAll('#vault-key-list li').length === 2);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#vault-key-list li')].map((li) => ({
      text: [...li.querySelectorAll('.key-body > *')].map((n) => n.textContent),
      buttons: [...li.querySelectorAll('button')].map((b) => b.textContent),
    })));
    assert.deepStrictEqual(rows, [
      { text: ['Weather', 'For c1', 'api.weather.example · Sent in the Authorization header (Bearer)', 'Confirm, then 15 minutes',
        'Changed outside Nimbrook Rizodiv — re-add the key'], buttons: ['Pause', 'Replace', 'Remove'] },
      { text: ['Mail', 'For Beta', 'api.weather.example · Sent as Basic auth, as bot', 'No confirmation · Paused',
        'Added through another Nimbrook server — not used with this one'], buttons: ['Resume', 'Replace', 'Remove'] },
    ]);
    // On Linux the text names the keyring, which may be locked.
    assert.ok((await page.textContent('#vault-problem')).startsWith("This desktop's keyring is locked or did not answer"));
    assert.ok((await page.textContent('#vault-problem')).includes('The activity log could not be opened'));
    assert.strictEqual(await page.isVisible('#vault-empty'), false);

    await page.click('#vault-key-list li:nth-child(2) button:has-text("Resume")');
    await waitCalls(page, 'VaultList', 2);
    assert.deepStrictEqual(await calls(page, 'VaultSetPaused'), [[other, false]]);
    assert.ok((await page.textContent('#toasts')).includes('That is not a key on this computer.'));

    await page.click('#vault-key-list li:first-child button:has-text("Remove")');
    await waitCalls(page, 'VaultList', 3);
    assert.deepStrictEqual(await calls(page, 'Confirm'), [['Remove the Weather key from this computer? Agents will not be able to use it until you add it again.']]);
    assert.deepStrictEqual(await calls(page, 'VaultRemove'), [[SECRET]]);
    assert.ok((await page.textContent('#toasts')).includes('Key removed from this computer'));
  });

  test('a replace shows the hosts without buttons and sends only the protection and the key', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultList: { value: [record()] }, VaultStatusInfo: { value: status() }, VaultReplaceKey: 'hold' });
    await page.evaluate(() => showView('keys'));
    await page.waitForFunction(() => document.querySelectorAll('#vault-key-list li').length === 1);
    await page.click('#vault-key-list button:has-text("Replace")');
    const shown = await page.evaluate(() => ({
      title: document.getElementById('vault-dialog-title').textContent,
      save: document.getElementById('vault-dialog-save').textContent,
      protection: document.getElementById('vault-dialog-protection').value,
      hostButtons: document.querySelectorAll('#vault-dialog-hosts button').length,
      hidden: ['vault-field-host-add', 'vault-field-consent', 'vault-field-limits'].map((id) => document.getElementById(id).hidden),
    }));
    assert.deepStrictEqual(shown, { title: 'Replace the Weather key', save: 'Replace key', protection: '15m', hostButtons: 0, hidden: [true, true, true] });
    await page.fill('#vault-dialog-key', KEY_TEXT);
    await page.selectOption('#vault-dialog-protection', 'none');
    await page.click('#vault-dialog-save');
    await waitCalls(page, 'VaultReplaceKey', 1);
    assert.strictEqual(await pageHolds(page, KEY_TEXT), false);
    assert.deepStrictEqual(await calls(page, 'VaultReplaceKey'), [[SECRET, KEY_TEXT, { mode: 'none', window: '' }]]);
    await answer(page, 'VaultReplaceKey', 0, null);
    await page.waitForFunction(() => !modalVisible('vault-dialog-overlay'));
  });

  test('the activity tab shows the chain badge and each outcome', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, {
      VaultList: { value: [] }, VaultStatusInfo: { value: status() },
      VaultActivityLog: { value: {
        entries: [
          { ts: '', secret_id: SECRET, label: 'Weather', agent_slug: 'scout', method: 'GET', host: 'api.weather.example', path: '/v1', status: 200, outcome: 'ok' },
          { secret_id: SECRET, method: 'POST', host: 'api.weather.example', outcome: 'refused:host_not_allowed' },
          { secret_id: SECRET, label: 'Weather', outcome: 'lock_expired', detail: 'slept' },
        ],
        chain: { ok: false, lines: 3, broken_at: 2, reason: 'unparsable' },
      } },
    });
    await page.evaluate(() => showView('keys'));
    await page.click('#vault-tab-activity');
    await page.waitForFunction(() => document.querySelectorAll('#vault-activity-list li').length === 3);
    const got = await page.evaluate(() => ({
      badge: document.getElementById('vault-chain').textContent,
      broken: document.getElementById('vault-chain').classList.contains('is-broken'),
      rows: [...document.querySelectorAll('#vault-activity-list li')].map((li) => [li.children[1].textContent, li.children[2].textContent, li.classList.contains('is-refused')]),
      keysHidden: document.getElementById('vault-keys-part').hidden,
      selected: document.getElementById('vault-tab-activity').getAttribute('aria-selected'),
    }));
    assert.deepStrictEqual(got, {
      badge: 'Log cut off at line 2 (the app may have stopped while writing it)',
      broken: true,
      rows: [
        ['Weather · scout · GET · api.weather.example/v1', 'Used · 200', false],
        [`${SECRET} · POST · api.weather.example`, 'Refused (host_not_allowed)', true],
        ['Weather · slept', 'Locked again', false],
      ],
      keysHidden: true,
      selected: 'true',
    });
    assert.deepStrictEqual(await calls(page, 'VaultActivityLog'), [[200]]);
    await page.click('#vault-tab-keys');
  });

  test('the PIN row sends both fields and empties them at once', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultStatusInfo: { value: status({ pin_set: true }) }, VaultSetPIN: 'hold', VaultList: { value: [] } });
    await page.evaluate(() => initVault());
    await page.evaluate(() => showView('keys'));
    assert.strictEqual(await page.isVisible('#vault-pin-row'), true);
    assert.strictEqual(await page.isVisible('#vault-pin-current'), true);
    // On Linux the app PIN is the only presence check, and the row says so.
    assert.ok((await page.textContent('#vault-pin-row')).includes('On this computer the app PIN is the only way to confirm.'));
    await page.fill('#vault-pin-current', '123456');
    await page.fill('#vault-pin-new', '98765432');
    await page.click('#vault-pin-save');
    await waitCalls(page, 'VaultSetPIN', 1);
    assert.strictEqual(await pageHolds(page, '98765432'), false);
    assert.strictEqual(await pageHolds(page, '123456'), false);
    assert.deepStrictEqual(await calls(page, 'VaultSetPIN'), [['123456', '98765432']]);
    await answer(page, 'VaultSetPIN', 0, undefined, 'a PIN is 6 to 32 digits');
    await page.waitForFunction(() => document.getElementById('toasts').textContent.includes('a PIN is 6 to 32 digits'));
  });

  test('the PIN prompt answers the program and follows only its own verdicts', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { VaultAnswerPIN: { value: false } });
    await page.evaluate(() => openVaultPIN({ id: 'p1', reason: 'use the Weather key for scout', timeout_ms: 60000 }));
    assert.strictEqual(await page.textContent('#vault-pin-reason'), 'use the Weather key for scout');
    // The field is named by its label, and the reason describes it.
    assert.deepStrictEqual(await page.evaluate(() => {
      const field = document.getElementById('vault-pin-input');
      return [field.labels.length ? field.labels[0].textContent : '', field.getAttribute('aria-describedby')];
    }), ['Your app PIN', 'vault-pin-reason']);
    assert.ok((await dialogState(page)).shielded.every(Boolean), 'portal frames shielded under the PIN prompt');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'vault-pin-input');
    await page.fill('#vault-pin-input', '246810');
    await page.click('#vault-pin-submit');
    await waitCalls(page, 'VaultAnswerPIN', 1);
    assert.strictEqual(await pageHolds(page, '246810'), false);
    assert.strictEqual(await page.textContent('#vault-pin-status'), 'Checking…');
    assert.strictEqual(await page.evaluate(() => document.getElementById('vault-pin-submit').disabled), true);
    // Verdicts for another prompt change nothing.
    await page.evaluate(() => onVaultPINWrong({ id: 'other' }));
    await page.evaluate(() => onVaultPINDone({ id: 'other', ok: true }));
    assert.strictEqual(await page.evaluate(() => modalVisible('vault-pin-overlay') && vaultPIN.checking), true);
    await page.evaluate(() => onVaultPINWrong({ id: 'p1' }));
    assert.strictEqual(await page.textContent('#vault-pin-error'), 'Wrong PIN. Try again.');
    assert.strictEqual(await page.evaluate(() => document.getElementById('vault-pin-submit').disabled), false);
    await page.fill('#vault-pin-input', '135790');
    await page.press('#vault-pin-input', 'Enter');
    await waitCalls(page, 'VaultAnswerPIN', 2);
    assert.deepStrictEqual(await calls(page, 'VaultAnswerPIN'), [['p1', '246810'], ['p1', '135790']]);
    await page.evaluate(() => onVaultPINDone({ id: 'p1', ok: false, why: 'locked', locked_until: '2026-01-01T00:00:00Z' }));
    assert.strictEqual(await page.evaluate(() => modalVisible('vault-pin-overlay')), false);
    assert.ok((await dialogState(page)).shielded.every((x) => !x), 'frames unshielded');
    assert.ok((await page.textContent('#toasts')).includes('Too many wrong PINs. Try again later.'));
    assert.ok(!consoleLines.some((l) => l.includes('246810') || l.includes('135790')), 'no PIN in the console');
  });
});

describe('the Keys view with the real program behind it', () => {
  const { openProgram } = require('./program_host');

  test('a key enrolled in the dialog is listed, the PIN is set, and neither reaches the log', async () => {
    const s = await openProgram({ signedIn: true });
    try {
      const { page, cloud } = s;
      await page.waitForFunction(() => !document.getElementById('nav-keys').hidden);
      await cloud.route('GET', `/api/device/vault/enroll/${REF}`, [{ status: 200, json: ticket() }]);
      await cloud.route('POST', `/api/device/vault/enroll/${REF}/complete`, [{ status: 200, json: {} }]);
      await page.evaluate(() => showView('keys'));
      await openEnroll(page);
      await page.waitForFunction(() => document.getElementById('vault-dialog-title').textContent === 'Add the Weather key');
      await page.fill('#vault-dialog-key', KEY_TEXT);
      await page.click('#vault-dialog-save');
      await page.waitForFunction(() => window.__said.length === 1, null, { timeout: 30000 });
      assert.deepStrictEqual(await said(page), [{ ok: true }]);
      // The program's "vault:changed" redraws the list while the view is on screen.
      await page.waitForFunction(() => document.querySelectorAll('#vault-key-list li').length === 1);
      assert.ok((await page.textContent('#vault-key-list')).includes('api.weather.example · Sent in the X-Api-Key header'));

      assert.strictEqual(await page.isVisible('#vault-pin-current'), false);
      await page.fill('#vault-pin-new', '86420975');
      await page.click('#vault-pin-save');
      await page.waitForFunction(() => document.getElementById('toasts').textContent.includes('PIN saved.'), null, { timeout: 30000 });
      await page.waitForFunction(() => !document.getElementById('vault-pin-current-field').hidden);

      const log = fs.readFileSync(path.join(s.home, '.nimbrook/app.log'), 'utf8');
      assert.ok(!log.includes(KEY_TEXT) && !log.includes('86420975'), 'no key or PIN in the app log');
      assert.strictEqual(await pageHolds(page, KEY_TEXT), false);

      // Removal asks the desktop's question first.
      const id = await page.evaluate(() => document.querySelector('#vault-key-list li').dataset.secret);
      await cloud.route('POST', `/api/device/vault/secrets/${id}/removed`, [{ status: 200, json: {} }]);
      s.answerDialogs([{ button: 'Yes' }]);
      await page.click('#vault-key-list button:has-text("Remove")');
      await page.waitForFunction(() => document.querySelectorAll('#vault-key-list li').length === 0, null, { timeout: 30000 });
      assert.ok(JSON.stringify(s.dialogs()).includes('Remove the Weather key from this computer?'), JSON.stringify(s.dialogs()));
      assert.strictEqual(await page.isVisible('#vault-empty'), true);
    } finally {
      await s.stop();
    }
  });
});
