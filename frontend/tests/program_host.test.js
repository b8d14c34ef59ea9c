// The real program behind the page: the page's calls reach the program's own methods,
// the lane connects to the fake service, and native dialogs are answered by script.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { openProgram } = require('./program_host');
const { until } = require('../../testing/webhost/host');

test('signed in, the program connects and its methods answer the page', async () => {
  const s = await openProgram({ signedIn: true, config: { language: 'ro' } });
  try {
    const upgrade = await s.cloud.waitForKind('upgrade', 15000);
    assert.strictEqual(upgrade.path, '/ws/device');
    await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected');
    const config = await s.page.evaluate(() => window.go.main.App.GetConfig());
    assert.strictEqual(config.server, s.cloud.server);
    assert.strictEqual(config.language, 'ro');

    s.answerDialogs([{ button: 'Yes' }, { button: 'No' }]);
    const answers = await s.page.evaluate(async () => [
      await window.go.main.App.Confirm('Remove it?'),
      await window.go.main.App.Confirm('Remove it?'),
    ]);
    assert.deepStrictEqual(answers, [true, false]);
    assert.strictEqual(s.dialogs().length, 2);
    assert.ok(s.dialogs()[0].includes('--question'));
  } finally {
    await s.stop();
  }
});
