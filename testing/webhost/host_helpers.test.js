// The test helpers that start a window host and watch its page: a host is waited for
// as long as it takes, since on a busy machine a start may take any time (the test's
// own time-out is what bounds it), and the page's own errors fail the test that
// drove it unless that test declared them.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startHost, attach, allowPageErrors, takePageErrors } = require('./host');

test('a host is waited for however long its start takes', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'slow-host-'));
  const go = path.join(dir, 'go');
  // A stand-in host that prints its ready line only when the test lets it, and ends
  // once the test's folder is gone.
  const program = path.join(dir, 'host');
  fs.writeFileSync(program, `#!/bin/sh\nwhile [ ! -e '${go}' ]; do sleep 0.05; done\necho 'ready 4321'\nwhile [ -e '${go}' ]; do sleep 0.05; done\n`, { mode: 0o755 });

  // As if the start took longer than any limit: every timer of a second or more that
  // the helper sets runs out at once.
  const realSetTimeout = global.setTimeout;
  global.setTimeout = (fn, ms, ...args) => {
    if (!(ms >= 1000)) return realSetTimeout(fn, ms, ...args);
    fn(...args);
    return { unref() { return this; }, ref() { return this; } };
  };
  let started;
  try {
    started = startHost([], { program });
  } finally {
    global.setTimeout = realSetTimeout;
  }
  const outcome = started.then((host) => ({ host }), (error) => ({ error }));
  fs.writeFileSync(go, '');
  const { host, error } = await outcome;
  try {
    assert.strictEqual(error, undefined);
    assert.strictEqual(host.port, 4321);
  } finally {
    if (host) await host.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a host that ends before it is ready takes its folder, HOME and temporary files with it', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ended-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const seen = path.join(dir, 'seen');
  // A stand-in host that leaves what a browser would in HOME and the temporary folder,
  // says where they were, and ends as a second instance does.
  const program = path.join(dir, 'host');
  fs.writeFileSync(program, `#!/bin/sh\nmkdir -p "$HOME/.config/chromium" "$TMPDIR/org.chromium.Chromium.x"\necho "$HOME $TMPDIR" > '${seen}'\nexit 1\n`, { mode: 0o755 });
  const error = await startHost([], { program }).then(() => undefined, (e) => e);
  assert.match(String(error), /host exited with 1/);
  const [home, temporary] = fs.readFileSync(seen, 'utf8').trim().split(' ');
  assert.notStrictEqual(home, os.homedir());
  assert.notStrictEqual(temporary, os.tmpdir());
  assert.strictEqual(fs.existsSync(home), false, home);
  assert.strictEqual(fs.existsSync(temporary), false, temporary);
});

test('an uncaught exception or a console error of the page is reported, unless declared', async () => {
  const host = await startHost();
  let browser;
  try {
    let page;
    ({ browser, page } = await attach(host));
    assert.deepStrictEqual(takePageErrors(), []);
    allowPageErrors(page, /expected by the test/);
    await page.evaluate(() => {
      setTimeout(() => { throw new Error('thrown by the page'); }, 0);
      console.error('logged by the page');
      console.error('expected by the test');
      console.warn('only a warning');
    });
    let errors = [];
    while (errors.length < 2) {
      errors = errors.concat(takePageErrors());
      // The declaration holds until the errors are taken: declare it again for what comes.
      allowPageErrors(page, /expected by the test/);
      if (errors.length < 2) await new Promise((r) => setTimeout(r, 50));
    }
    assert.strictEqual(errors.length, 2, errors.join('\n'));
    assert.match(errors.find((e) => e.startsWith('uncaught exception: ')) || '', /thrown by the page/);
    assert.match(errors.find((e) => e.startsWith('console error: ')) || '', /logged by the page/);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await host.stop();
  }
});
