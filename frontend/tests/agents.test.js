// The page's read of the agents bound to this computer, against scripted answers.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');
const { reloadOnTestClock, pageReady } = require('../../testing/webhost/host');
const { fake, calls: fakeCalls, waitCalls, answer, resetFakes } = require('./page_fakes');

const view = {
  device: { name: 'Desk' },
  agents: [{ slug: 'ada', name: 'Ada', here: 'active' }],
  controlledElsewhere: [],
  error: '',
  errorCode: '',
};

const calls = (page) => page.evaluate(() => window.go.main.App.TestCalls());
const count = (list, name) => list.filter((c) => c === name).length;

test('a signed-in start reads the agents and the view reaches the page', async () => {
  const s = await openPage({
    GetConfig: { value: configFor({ tokenKind: 'device' }) },
    GetStatus: { value: 'connected' },
    ListDeviceAgents: { value: view },
  });
  try {
    await s.page.waitForFunction(() => agentsView !== null);
    assert.strictEqual(await s.page.evaluate(() => agentsView.agents[0].slug), 'ada');
    assert.strictEqual(await s.page.evaluate(() => agentsError), null);
    // A new account forgets the view; an answer of the former one stays void.
    await s.page.evaluate(() => resetComputerIdentity());
    assert.strictEqual(await s.page.evaluate(() => agentsView), null);
  } finally {
    await s.stop();
  }
});

// A connected page whose every agents read is refused, on a clock that stands still,
// with a fresh read under way: start-up's read may have spent its retry before the
// clock stood still.
async function openRefused(refused) {
  const s = await openPage({
    GetConfig: { value: configFor({ tokenKind: 'device' }) },
    GetStatus: { value: 'connected' },
    ListDeviceAgents: { value: refused },
  });
  try {
    await reloadOnTestClock(s.page);
    await s.page.clock.pauseAt(Date.now() + 60000);
    await s.page.evaluate(() => { resetComputerIdentity(); loadDeviceAgents(); });
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}

test('a refused read is shown as the error and tried once more three seconds later', async () => {
  const refused = { agents: [], controlledElsewhere: [], errorCode: 'unauthorized', error: 'no longer valid' };
  const s = await openRefused(refused);
  try {
    await s.page.waitForFunction(() => agentsError !== null);
    assert.deepStrictEqual(await s.page.evaluate(() => agentsError),
      { errorCode: 'unauthorized', error: 'no longer valid' });
    assert.strictEqual(await s.page.evaluate(() => agentsView), null);
    const before = count(await calls(s.page), 'ListDeviceAgents');
    await s.page.clock.runFor(2900);
    assert.strictEqual(count(await calls(s.page), 'ListDeviceAgents'), before);
    await s.page.clock.runFor(200);
    await s.page.waitForFunction(() => !agentsFetching);
    assert.strictEqual(count(await calls(s.page), 'ListDeviceAgents'), before + 1);
    // The one retry is spent.
    await s.page.clock.runFor(10000);
    assert.strictEqual(count(await calls(s.page), 'ListDeviceAgents'), before + 1);
  } finally {
    await s.stop();
  }
});

test('a new connection reads again and buys one more retry after a failed read', async () => {
  const s = await openRefused({ agents: [], controlledElsewhere: [], errorCode: 'server_error', error: 'try later' });
  try {
    const reads = async () => count(await calls(s.page), 'ListDeviceAgents');
    const settle = () => s.page.waitForFunction(() => !agentsFetching);
    await s.page.waitForFunction(() => agentsError !== null);
    await s.page.clock.runFor(3100);
    await settle();
    const spent = await reads();
    await s.page.clock.runFor(10000);
    assert.strictEqual(await reads(), spent, 'the first retry is the only one');

    await s.page.evaluate(() => { updateStatus('disconnected'); updateStatus('connected'); });
    await settle();
    assert.strictEqual(await reads(), spent + 1, 'the new connection reads once');
    await s.page.clock.runFor(3100);
    await settle();
    assert.strictEqual(await reads(), spent + 2, 'its failure is tried once more');
    await s.page.clock.runFor(10000);
    assert.strictEqual(await reads(), spent + 2);
  } finally {
    await s.stop();
  }
});

// The settings card, drawn from a view and changed through held writes.
const agent = (slug, name, here, more = {}) => Object.assign(
  { slug, name, status: 'idle', avatar: '', here, cliAllowed: false, preferredHere: false, elsewhere: [], screenControl: true }, more);
const device = { device_id: 'dev-1', name: 'Desk', description: 'Study', platform: 'linux', fingerprint: 'f', hostname: 'desk', online: true };
const cardView = {
  device,
  account: { email: 'a@example.test' },
  agents: [
    agent('zed', 'Zoë', 'none', { elsewhere: [{ name: 'Laptop', online: false }] }),
    agent('ada', 'Ada', 'active', { preferredHere: true }),
    agent('bea', 'Bea', 'pending'),
  ],
  controlledElsewhere: [{ slug: 'ops', name: 'Ops bot', controllerName: 'Kim' }],
  error: '',
  errorCode: '',
};

// What the card shows: per row the slug, its switches (on, disabled), and the lines.
const card = (page) => page.evaluate(() => ({
  rows: [...document.querySelectorAll('#agents-list .agent-row')].map((row) => {
    const share = row.querySelector('input.agent-share');
    const screen = row.querySelector('input.agent-screen');
    return [row.dataset.slug, share.checked, share.disabled, screen ? screen.checked : null];
  }),
  empty: document.getElementById('agents-empty').hidden ? null : document.getElementById('agents-empty').textContent,
  error: document.getElementById('agents-error').hidden ? null : document.getElementById('agents-error').textContent,
  elsewhere: document.getElementById('agents-elsewhere').hidden ? null : document.getElementById('agents-elsewhere-list').textContent,
  banner: document.getElementById('agents-banner').hidden ? null : document.getElementById('agents-banner').textContent,
  bulk: [document.getElementById('agents-share-all').disabled, document.getElementById('agents-share-none').disabled],
}));

async function openCard(over = {}, view = cardView) {
  const s = await openPage({
    GetConfig: { value: configFor(Object.assign({ tokenKind: 'device' }, over)) },
    GetStatus: { value: 'connected' },
    ListDeviceAgents: { value: view },
  });
  await s.page.evaluate(() => showView('settings'));
  await s.page.waitForFunction(() => document.querySelectorAll('#agents-list .agent-row').length > 0);
  return s;
}

test('the card lists shared agents first, and one write at a time sends the wanted set; a refusal springs the switch back', async () => {
  const s = await openCard();
  const { page } = s;
  try {
    const first = await card(page);
    assert.deepStrictEqual(first.rows, [['ada', true, false, true], ['bea', false, false, null], ['zed', false, false, null]]);
    assert.strictEqual(first.elsewhere, 'Ops bot is controlled by Kim.');
    assert.strictEqual(await page.textContent('#agents-elsewhere h3'), 'Controlled by someone else');
    assert.match(await page.textContent('#agents-list [data-slug="zed"]'), /Also on Laptop/);
    assert.match(await page.textContent('#agents-list [data-slug="ada"]'), /Default agent here/);
    assert.strictEqual(await page.inputValue('#computer-name'), 'Desk');
    assert.strictEqual(await page.textContent('#computer-id'), 'ID: dev-1');

    await resetFakes(page);
    await fake(page, { ShareAgent: 'hold', SetSharedAgents: 'hold', SetAgentScreenControl: 'hold' });
    await page.click('#agents-list [data-slug="zed"] input.agent-share');
    await waitCalls(page, 'ShareAgent', 1);
    const busy = await card(page);
    assert.ok(busy.rows.every((r) => r[2]), 'every switch is locked while a write flies');
    assert.deepStrictEqual(busy.bulk, [true, true]);
    // A second change while the first flies is refused and only redrawn.
    await page.evaluate(() => { toggleAgentShare('ada', false); shareNoneAgents(); });
    assert.deepStrictEqual(await fakeCalls(page, 'ShareAgent'), [['zed', true]]);
    assert.deepStrictEqual(await fakeCalls(page, 'SetSharedAgents'), []);
    assert.strictEqual((await card(page)).rows[0][1], true);

    await answer(page, 'ShareAgent', 0, { agents: [], controlledElsewhere: [], errorCode: 'not_connected', error: 'socket down' });
    await page.waitForFunction(() => !agentsBusy);
    const refused = await card(page);
    assert.strictEqual(refused.error, 'Connect this computer first.');
    assert.deepStrictEqual(refused.rows.map((r) => [r[0], r[1], r[2]]), [['ada', true, false], ['bea', false, false], ['zed', false, false]]);

    // A code the tables do not know shows the service's own sentence.
    await page.click('#agents-share-all');
    await waitCalls(page, 'SetSharedAgents', 1);
    assert.deepStrictEqual(await fakeCalls(page, 'SetSharedAgents'), [[['zed', 'ada', 'bea']]]);
    await answer(page, 'SetSharedAgents', 0, { errorCode: 'quota_full', error: 'Your plan allows two computers.' });
    await page.waitForFunction(() => !agentsBusy);
    assert.strictEqual((await card(page)).error, 'Your plan allows two computers.');

    // The Screen switch shows its new value at once, and the accepted view after.
    await page.click('#agents-list [data-slug="ada"] input.agent-screen');
    await waitCalls(page, 'SetAgentScreenControl', 1);
    assert.deepStrictEqual(await fakeCalls(page, 'SetAgentScreenControl'), [['ada', false]]);
    assert.strictEqual((await card(page)).rows[0][3], false);
    const off = JSON.parse(JSON.stringify(cardView));
    off.agents[1].screenControl = false;
    await answer(page, 'SetAgentScreenControl', 0, off);
    await page.waitForFunction(() => !agentsBusy);
    const accepted = await card(page);
    assert.strictEqual(accepted.error, null);
    assert.deepStrictEqual(accepted.rows[0], ['ada', true, false, false]);
    // The focus came back to the switch the person used.
    assert.strictEqual(await page.evaluate(() => document.activeElement.className + ':' + document.activeElement.dataset.slug), 'agent-screen:ada');
  } finally {
    await s.stop();
  }
});

test('a legacy agent token locks the card and the banner names its agent', async () => {
  const s = await openCard({ tokenKind: 'legacy_agent', boundAgent: 'ada' });
  try {
    const shown = await card(s.page);
    assert.match(shown.banner, /older agent token.*Ada$/);
    assert.ok(shown.rows.every((r) => r[2]));
    assert.deepStrictEqual(shown.bulk, [true, true]);
  } finally {
    await s.stop();
  }
});

test('search ignores case and accents and filters the other members\u2019 agents too; the sort survives a reload, the search does not', async () => {
  const s = await openCard();
  const { page } = s;
  try {
    await page.fill('#agents-search', 'ZOE');
    assert.deepStrictEqual((await card(page)).rows.map((r) => r[0]), ['zed']);
    assert.strictEqual((await card(page)).elsewhere, null);
    await page.fill('#agents-search', 'nobody');
    const none = await card(page);
    assert.deepStrictEqual(none.rows, []);
    assert.strictEqual(none.empty, 'No agent matches \u201cnobody\u201d.');
    await page.fill('#agents-search', 'ops');
    assert.match((await card(page)).elsewhere, /Ops bot/);

    await page.fill('#agents-search', '');
    await page.selectOption('#agents-sort', 'name_desc');
    assert.deepStrictEqual((await card(page)).rows.map((r) => r[0]), ['zed', 'bea', 'ada']);
    await page.reload();
    await pageReady(page);
    await page.evaluate(() => showView('settings'));
    await page.waitForFunction(() => document.querySelectorAll('#agents-list .agent-row').length === 3);
    assert.strictEqual(await page.inputValue('#agents-sort'), 'name_desc');
    assert.strictEqual(await page.inputValue('#agents-search'), '');
    assert.deepStrictEqual((await card(page)).rows.map((r) => r[0]), ['zed', 'bea', 'ada']);
  } finally {
    await s.stop();
  }
});

test('typing during an identity save keeps the typed text and no "saved" line; a failed read shows the error and no loading text until a push', async () => {
  const s = await openCard();
  const { page } = s;
  try {
    await resetFakes(page);
    await fake(page, { SetComputerIdentity: 'hold' });
    await page.fill('#computer-name', '  Desk two ');
    await page.click('#computer-save');
    await waitCalls(page, 'SetComputerIdentity', 1);
    assert.deepStrictEqual(await fakeCalls(page, 'SetComputerIdentity'), [['Desk two', 'Study']]);
    assert.strictEqual(await page.isDisabled('#computer-save'), true);
    await page.fill('#computer-name', 'Desk three');
    await answer(page, 'SetComputerIdentity', 0, Object.assign({}, cardView, { device: Object.assign({}, device, { name: 'Desk two' }) }));
    await page.waitForFunction(() => !computerIdentitySaving);
    assert.strictEqual(await page.inputValue('#computer-name'), 'Desk three');
    assert.strictEqual(await page.textContent('#computer-status'), '');
    assert.strictEqual(await page.evaluate(() => agentsView.device.name), 'Desk two');
    // Untouched, a save says so.
    await page.fill('#computer-name', 'Desk four');
    await page.click('#computer-save');
    await answer(page, 'SetComputerIdentity', 1, Object.assign({}, cardView, { device: Object.assign({}, device, { name: 'Desk four' }) }));
    await page.waitForFunction(() => document.getElementById('computer-status').textContent === 'Saved');

    await fake(page, { ListDeviceAgents: { error: 'connection reset' } });
    await page.evaluate(() => { resetComputerIdentity(); loadDeviceAgents(); });
    await page.waitForFunction(() => agentsError !== null);
    const failed = await card(page);
    assert.strictEqual(failed.error, 'Could not reach the server. Check your connection.');
    assert.strictEqual(failed.empty, null);
    assert.strictEqual(await page.inputValue('#computer-name'), '');
    await page.evaluate((v) => window.go.main.App.TestEmit('agents:changed', v), cardView);
    await page.waitForFunction(() => document.querySelectorAll('#agents-list .agent-row').length === 3);
    assert.strictEqual((await card(page)).error, null);
  } finally {
    await s.stop();
  }
});
