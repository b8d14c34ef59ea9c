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
    assert.strictEqual(await page.evaluate(() => document.getElementById('apps-logs-body').textContent), 'red line\ntwo');
    assert.deepStrictEqual(await calls(page, 'AppLogs'), [['a1', 500]]);
    await page.evaluate(() => closeAppLogs());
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
