// The page's read of the agents bound to this computer, against scripted answers.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');
const { reloadOnTestClock } = require('../../testing/webhost/host');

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
    await s.page.evaluate(() => dropDeviceAgents());
    assert.strictEqual(await s.page.evaluate(() => agentsView), null);
  } finally {
    await s.stop();
  }
});

test('a refused read is shown as the error and tried once more three seconds later', async () => {
  const refused = { agents: [], controlledElsewhere: [], errorCode: 'unauthorized', error: 'no longer valid' };
  const s = await openPage({
    GetConfig: { value: configFor({ tokenKind: 'device' }) },
    GetStatus: { value: 'connected' },
    ListDeviceAgents: { value: refused },
  });
  try {
    await reloadOnTestClock(s.page);
    await s.page.clock.pauseAt(Date.now() + 60000);
    // Start-up's read may have spent its retry before the clock stood still: read anew.
    await s.page.evaluate(() => { dropDeviceAgents(); loadDeviceAgents(); });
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
