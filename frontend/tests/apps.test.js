// The Apps view on the page, against scripted answers whose timing the test
// decides: whose lists may be drawn, rows and their actions, and the logs dialog.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');
const { fake, calls, waitCalls, answer, resetFakes } = require('./page_fakes');

const me = { server: 'https://cloud.example.test', accountId: 'u1', companyId: 'c1' };
const row = (over = {}) => Object.assign({
  id: 'a1', slug: 'notes', name: 'Notes', version: '1.2.0', port: 30200, state: 'running',
  enabled: true, sandboxed: false, lastError: '', consentAt: 1, permissions: [],
  installing: false, consentNeeded: false, phoneApprovalUnavailable: false,
}, over);
const viewOf = (apps, account = me) => ({ account, apps, sandboxAvailable: false });
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#apps-list .app-row')].map((n) => ({
  id: n.dataset.app,
  pill: n.querySelector('.pill').className.replace('pill ', ''),
  text: n.textContent,
  buttons: [...n.querySelectorAll('button')].map((b) => b.textContent),
  on: n.querySelector('input').checked,
})));

describe('the Apps view', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor({ account: me }) }, Edition: { value: 'full' } });
  });
  after(async () => s && s.stop());

  test('a read and events are drawn only for the signed-in account, and a read older than an event is dropped', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { ListApps: 'hold' });
    await page.evaluate(() => showView('apps'));
    await answer(page, 'ListApps', 0, viewOf([row()], { ...me, accountId: 'u2' }));
    await page.evaluate(() => showView('apps'));
    await answer(page, 'ListApps', 1, viewOf([row()]));
    await page.waitForFunction(() => appsView !== null);
    assert.deepStrictEqual((await rows(page)).map((r) => [r.id, r.pill]), [['a1', 'is-running']]);

    // An event lands while a newer read is out: the read's answer is then dropped.
    await page.evaluate(() => showView('apps'));
    await waitCalls(page, 'ListApps', 3);
    await page.evaluate((v) => onAppsChanged(v), viewOf([row({ state: 'crashed', lastError: 'It stopped.' })]));
    await answer(page, 'ListApps', 2, viewOf([row()]));
    const [r] = await rows(page);
    assert.strictEqual(r.pill, 'is-crashed');
    assert.ok(r.text.includes('It stopped.'));
    assert.ok(r.text.includes('No sandbox'));
    // Another account's event is not drawn.
    await page.evaluate((v) => onAppsChanged(v), viewOf([], { ...me, companyId: 'c2' }));
    assert.strictEqual((await rows(page)).length, 1);
  });

  test('the switch flips at once and back when the program refuses, with the reason on the row', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetAppEnabled: 'hold' });
    await page.evaluate((v) => renderApps(v), viewOf([row()]));
    await page.click('#apps-list input[type=checkbox]', { force: true });
    await waitCalls(page, 'SetAppEnabled', 1);
    let [r] = await rows(page);
    assert.strictEqual(r.on, false);
    await answer(page, 'SetAppEnabled', 0, 'That app is being removed.');
    await page.waitForFunction(() => document.querySelector('#apps-list input').checked);
    [r] = await rows(page);
    assert.ok(r.text.includes('Could not change this app: That app is being removed.'), r.text);
    assert.deepStrictEqual(await calls(page, 'SetAppEnabled'), [['a1', false]]);

    // An accepted change holds on the row an event drew meanwhile, until the next event.
    await page.evaluate((v) => renderApps(v), viewOf([row({ enabled: false })]));
    await page.click('#apps-list input[type=checkbox]', { force: true });
    await waitCalls(page, 'SetAppEnabled', 2);
    await page.evaluate((v) => onAppsChanged(v), viewOf([row({ enabled: false, state: 'starting' })]));
    await answer(page, 'SetAppEnabled', 1, '');
    await page.waitForFunction(() => !document.querySelector('#apps-list input').disabled);
    [r] = await rows(page);
    assert.deepStrictEqual([r.on, r.pill], [true, 'is-starting']);
  });

  test('Allow shows only while the install waits, and logs are shown without colour codes', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { OfferAppConsent: { value: '' }, AppLogs: { value: ['\u001b[31mred\u001b[0m line', 'two'] } });
    await page.evaluate((v) => renderApps(v), viewOf([row({ state: 'consent_pending', consentNeeded: false })]));
    assert.deepStrictEqual((await rows(page))[0].buttons, ['Logs', 'Show folder', 'Uninstall']);
    await page.evaluate((v) => renderApps(v), viewOf([row({ state: 'consent_pending', consentNeeded: true })]));
    assert.deepStrictEqual((await rows(page))[0].buttons, ['Allow', 'Logs', 'Show folder', 'Uninstall']);
    await page.click('#apps-list button:has-text("Allow")');
    await waitCalls(page, 'OfferAppConsent', 1);
    await page.click('#apps-list button:has-text("Logs")');
    await page.waitForFunction(() => modalVisible('apps-logs-modal'));
    assert.strictEqual(await page.evaluate(() => document.getElementById('apps-logs-pre').textContent), 'red line\ntwo');
    assert.deepStrictEqual(await calls(page, 'AppLogs'), [['a1', 500]]);
    await page.evaluate(() => closeAppLogs());
  });

  test('Close and Escape both forget whose logs were shown', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { AppLogs: { value: ['one'] }, ListApps: 'hold' });
    await page.evaluate((v) => { showView('apps'); renderApps(v); }, viewOf([row()]));
    for (const close of [() => page.click('#apps-logs-close'), () => page.keyboard.press('Escape')]) {
      await page.click('#apps-list button:has-text("Logs")');
      await page.waitForFunction(() => modalVisible('apps-logs-modal'));
      assert.strictEqual(await page.evaluate(() => appsLogsId), 'a1');
      await close();
      await page.waitForFunction(() => !modalVisible('apps-logs-modal'));
      assert.strictEqual(await page.evaluate(() => appsLogsId), '');
    }
    // A question drawn in front of the logs takes Escape for itself.
    await page.click('#apps-list button:has-text("Logs")');
    await page.waitForFunction(() => modalVisible('apps-logs-modal'));
    await page.evaluate(() => document.getElementById('website-request-dialog').showModal());
    await page.keyboard.press('Escape');
    assert.deepStrictEqual(await page.evaluate(() => [modalVisible('apps-logs-modal'), appsLogsId]), [true, 'a1']);
    await page.evaluate(() => { document.getElementById('website-request-dialog').close(); closeAppLogs(); });
    // With nobody's logs open, Refresh reads nothing.
    await page.evaluate(() => refreshAppLogs());
    assert.strictEqual((await calls(page, 'AppLogs')).length, 3);
    await page.evaluate(() => showView('home'));
  });

  test('a sign-out reads both lists again, and the empty lists of nobody are drawn', async () => {
    const { page } = s;
    await resetFakes(page);
    const nobody = { server: '', accountId: '', companyId: '' };
    await fake(page, { ListApps: { value: viewOf([], nobody) }, LocalServices: { value: { account: nobody, enabled: true, rows: [] } } });
    await page.evaluate((v) => renderApps(v), viewOf([row()]));
    await page.evaluate(() => { config.hasToken = false; showLogin(); });
    await waitCalls(page, 'ListApps', 1);
    await waitCalls(page, 'LocalServices', 1);
    await page.waitForFunction(() => appsView !== null && !document.getElementById('apps-empty').hidden);
    assert.strictEqual((await rows(page)).length, 0);
  });

  test('each permission row of an install reads as one sentence, and an unknown one as nothing', async () => {
    const lines = await s.page.evaluate(() => [
      { key: 'folder_write', vars: { path: '/home/me/Notes' } },
      { key: 'agents', vars: { names: 'all' } },
      { key: 'agents', vars: { names: 'scout, ada' } },
      { key: 'tools', vars: { names: 'search' } },
      { key: 'camera', vars: {} },
      null,
    ].map(appPermLine));
    assert.deepStrictEqual(lines, [
      'Change files in /home/me/Notes', 'Talk to all your agents', 'Talk to agents: scout, ada', 'Offer tools: search', '', '',
    ]);
  });

  test('a waiting install is announced with a toast and a badge away from the view', async () => {
    const { page } = s;
    await resetFakes(page);
    await page.evaluate(() => showView('home'));
    await page.evaluate(() => onAppsConsentNeeded({ app: 'a1', name: 'Notes' }));
    const toast = await page.evaluate(() => document.getElementById('toasts').textContent);
    assert.ok(toast.includes('Notes is waiting for you to allow it.'), toast);
    assert.strictEqual(await page.evaluate(() => document.getElementById('nav-badge-apps').textContent), '!');
  });
});

describe('the local services in Settings', () => {
  const service = (over = {}) => Object.assign(
    { port: 4000, label: 'Notes API', hint: 'Reads your notes', source: 'app', allowed: false, installed: false, app: 'a1' }, over);
  const local = (rows, over = {}) => Object.assign({ account: me, enabled: true, rows }, over);
  const services = (page) => page.evaluate(() => ({
    off: document.getElementById('local-http-ports').classList.contains('is-off'),
    empty: !document.getElementById('local-http-empty').hidden,
    rows: [...document.querySelectorAll('#local-http-ports li')].map((n) => {
      const box = n.querySelector('input');
      return {
        port: n.dataset.port,
        text: n.textContent,
        badge: n.querySelector('.pill') ? n.querySelector('.pill').textContent : null,
        on: box.checked,
        locked: box.disabled,
        name: box.getAttribute('aria-label'),
      };
    }),
  }));
  let s;
  before(async () => {
    s = await openPage({
      GetConfig: { value: configFor({ account: me }) },
      Edition: { value: 'full' },
      ListApps: { value: viewOf([]) },
      LocalServices: { value: local([]) },
    });
  });
  after(async () => s && s.stop());

  test('events wait for the account\'s first read, other accounts are dropped, and a read older than an event is dropped', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { LocalServices: 'hold' });
    await page.evaluate(() => reloadLocalApps());
    await page.evaluate((v) => onLocalHTTPChanged(v), local([service()]));
    await answer(page, 'LocalServices', 0, local([service()], { account: { ...me, companyId: 'c2' } }));
    await page.evaluate(() => showView('settings'));
    await waitCalls(page, 'LocalServices', 2);
    assert.deepStrictEqual((await services(page)).rows, [], 'nothing before the account\'s own read');
    await answer(page, 'LocalServices', 1, local([service()]));
    await page.waitForFunction(() => document.querySelectorAll('#local-http-ports li').length === 1);

    // An event lands while a newer read is out: the read's answer is then dropped.
    await page.evaluate(() => showView('settings'));
    await waitCalls(page, 'LocalServices', 3);
    await page.evaluate((v) => onLocalHTTPChanged(v), local([service({ allowed: true })]));
    await answer(page, 'LocalServices', 2, local([service()]));
    assert.strictEqual((await services(page)).rows[0].on, true);
    await page.evaluate((v) => onLocalHTTPChanged(v), local([], { account: { ...me, accountId: 'u2' } }));
    assert.strictEqual((await services(page)).rows.length, 1);

    // An account change empties the list until the new account's read lands.
    await page.evaluate(() => reloadLocalApps());
    assert.deepStrictEqual(await services(page), { off: false, empty: false, rows: [] });
    await page.evaluate((v) => onLocalHTTPChanged(v), local([service()]));
    assert.strictEqual((await services(page)).rows.length, 0);
    await answer(page, 'LocalServices', 3, local([]));
    await page.waitForFunction(() => !document.getElementById('local-http-empty').hidden);
  });

  test('rows show label, port, source and hint; installed rows and a switched-off master lock the switches', async () => {
    const { page } = s;
    const view = local([
      service({ port: 30200, label: 'Files', hint: 'Shared files', source: 'builtin', allowed: true, app: '' }),
      service({ port: 30300, label: '', installed: true, allowed: true }),
      service(),
    ]);
    await page.evaluate((v) => renderLocalServices(v), view);
    let got = await services(page);
    assert.deepStrictEqual(got.rows.map((r) => [r.port, r.badge, r.on, r.locked, r.name]), [
      ['30200', 'Built in', true, false, 'Files'],
      ['30300', 'App', true, true, '30300'],
      ['4000', 'App', false, false, 'Notes API'],
    ]);
    assert.strictEqual(got.rows[0].text, 'Files:30200Built inShared files');
    assert.ok(got.rows[1].text.includes('allowed while the app is enabled'), got.rows[1].text);
    assert.ok(!got.rows[1].text.includes('Reads your notes'), got.rows[1].text);
    assert.strictEqual(got.empty, false);
    assert.strictEqual(await page.evaluate(() => document.getElementById('local-http-enabled').checked), true);

    await page.evaluate((v) => renderLocalServices(v), { ...view, enabled: false });
    got = await services(page);
    assert.strictEqual(got.off, true);
    assert.deepStrictEqual(got.rows.map((r) => r.locked), [true, true, true]);
    assert.strictEqual(await page.evaluate(() => document.getElementById('local-http-enabled').checked), false);

    // A change of language redraws the rows.
    const badges = await page.evaluate(async () => {
      await loadLanguage('ro');
      const out = [...document.querySelectorAll('#local-http-ports .pill')].map((n) => n.textContent);
      await loadLanguage('en');
      return out;
    });
    assert.deepStrictEqual(badges, ['Integrat', 'Aplicație', 'Aplicație']);
  });

  test('a port switch is locked while its change runs; a refusal shows under the row and leaves it off', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetLocalHTTPAllowed: 'hold' });
    await page.evaluate((v) => renderLocalServices(v), local([service()]));
    await page.click('#local-http-ports input', { force: true });
    await waitCalls(page, 'SetLocalHTTPAllowed', 1);
    assert.strictEqual((await services(page)).rows[0].locked, true);
    await answer(page, 'SetLocalHTTPAllowed', 0, 'Port 4000 is not one of the local apps your agents have asked to reach.');
    await page.waitForFunction(() => !document.querySelector('#local-http-ports input').disabled);
    let [row] = (await services(page)).rows;
    assert.strictEqual(row.on, false);
    assert.ok(row.text.includes('Port 4000 is not one of the local apps'), row.text);

    // A thrown error counts by its message; then a success ticks the row and clears the error.
    await page.click('#local-http-ports input', { force: true });
    await answer(page, 'SetLocalHTTPAllowed', 1, undefined, new Error('the program is busy'));
    await page.waitForFunction(() => document.querySelector('#local-http-ports').textContent.includes('the program is busy'));
    await page.click('#local-http-ports input', { force: true });
    await answer(page, 'SetLocalHTTPAllowed', 2, '');
    await page.waitForFunction(() => document.querySelector('#local-http-ports input').checked);
    [row] = (await services(page)).rows;
    assert.ok(!row.text.includes('busy'), row.text);
    assert.deepStrictEqual(await calls(page, 'SetLocalHTTPAllowed'), [[4000, true], [4000, true], [4000, true]]);
  });

  test('the master switch is saved through the preference writer and shows the value the program confirms', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { SetLocalHTTPEnabled: 'hold', GetConfig: { value: configFor({ account: me, localHttpEnabled: false }) } });
    await page.evaluate((v) => renderLocalServices(v), local([service()]));
    await page.click('#local-http-enabled', { force: true });
    await waitCalls(page, 'SetLocalHTTPEnabled', 1);
    // A view arriving meanwhile neither moves nor unlocks the switch being saved.
    await page.evaluate((v) => onLocalHTTPChanged(v), local([service()]));
    assert.deepStrictEqual(await page.evaluate(() => {
      const box = document.getElementById('local-http-enabled');
      return [box.checked, box.disabled];
    }), [false, true]);
    await answer(page, 'SetLocalHTTPEnabled', 0, null);
    await page.waitForFunction(() => !document.getElementById('local-http-enabled').disabled);
    assert.strictEqual(await page.evaluate(() => document.getElementById('local-http-enabled').checked), false);
    assert.deepStrictEqual(await calls(page, 'SetLocalHTTPEnabled'), [[false]]);
  });

  test('a refused request is announced with a toast once the apps list is read', async () => {
    const { page } = s;
    await resetFakes(page);
    await fake(page, { ListApps: 'hold' });
    await page.evaluate(() => reloadLocalApps());
    const refused = { port: 4000, label: 'Notes API', reason: 'port_not_allowed', agent: 'Ada' };
    await page.evaluate((p) => onLocalHTTPRefused(p), refused);
    assert.strictEqual(await page.evaluate(() => document.getElementById('toasts').textContent), '');
    await answer(page, 'ListApps', 0, viewOf([]));
    await page.waitForFunction(() => appsEventsGeneration === appsAccountGeneration);
    await page.evaluate((p) => onLocalHTTPRefused(p), refused);
    assert.strictEqual(await page.evaluate(() => document.getElementById('toasts').textContent),
      'Ada tried to reach Notes API on port 4000. Open Settings → Local apps.');
  });
});
