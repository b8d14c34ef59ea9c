// The test helper that starts a window host: it waits for the host's ready line as
// long as the host takes, since on a busy machine a start may take any time; the
// test's own time-out is what bounds it.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startHost } = require('./host');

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
