// The test command's list of what the tests left behind, read from a temporary folder
// and a home of this test's own, listed before and after a pretend run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:net';

const script = new URL('../scripts/leftovers.sh', import.meta.url).pathname;

function folders(t) {
  const dir = mkdtempSync(join(tmpdir(), 'leftovers-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const tmp = join(dir, 'tmp');
  const home = join(dir, 'home');
  mkdirSync(join(tmp, 'before-run'), { recursive: true });
  mkdirSync(join(home, '.config', 'ccache'), { recursive: true });
  writeFileSync(join(home, '.bashrc'), '');
  const list = (name) => {
    writeFileSync(join(dir, name), execFileSync(script, ['list', tmp, home], { encoding: 'utf8' }));
    return join(dir, name);
  };
  return { tmp, home, list };
}

test('what appeared in the run\'s folders is named at any depth, each new folder once, and fails the check', (t) => {
  const { tmp, home, list } = folders(t);
  const before = list('before');
  mkdirSync(join(tmp, 'webhost-test-AbC123'));
  writeFileSync(join(tmp, 'webhost-test-AbC123', 'page.html'), '');
  mkdirSync(join(tmp, 'before-run', 'deeper'));
  mkdirSync(join(home, '.nimbrook'));
  writeFileSync(join(home, '.nimbrook', 'activity.log'), '{}\n');
  mkdirSync(join(home, '.config', 'pulse', 'deeper-still'), { recursive: true });
  // Deep inside a folder that was there before.
  writeFileSync(join(home, '.config', 'ccache', 'ccache.conf'), '');
  // A name that only begins like a folder that is new.
  mkdirSync(join(home, '.nimbrook-x'));
  // Kept by design by whoever made it first, never removed.
  mkdirSync(join(tmp, '.X11-unix'));
  writeFileSync(join(tmp, '.X11-unix', 'X5'), '');
  const after = list('after');
  const run = spawnSync(script, ['compare', before, after], { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.deepEqual(run.stdout.trim().split('\n'), [
    `left behind by the tests: ${join(home, '.config', 'ccache', 'ccache.conf')}`,
    `left behind by the tests: ${join(home, '.config', 'pulse')}`,
    `left behind by the tests: ${join(home, '.nimbrook')}`,
    `left behind by the tests: ${join(home, '.nimbrook-x')}`,
    `left behind by the tests: ${join(tmp, 'before-run', 'deeper')}`,
    `left behind by the tests: ${join(tmp, 'webhost-test-AbC123')}`,
  ].sort());
});

test('a run that removed what it made, and what was there before, passes silently', (t) => {
  const { tmp, home, list } = folders(t);
  const before = list('before');
  mkdirSync(join(tmp, 'rizodiv-test-x'));
  rmSync(join(tmp, 'rizodiv-test-x'), { recursive: true });
  rmSync(join(tmp, 'before-run'), { recursive: true });
  writeFileSync(join(home, '.bashrc'), 'changed');
  const after = list('after');
  const run = spawnSync(script, ['compare', before, after], { encoding: 'utf8' });
  assert.equal(run.status, 0);
  assert.equal(run.stdout, '');
});

test('the summary line counts what was left behind, and a leftover alone fails the run', (t) => {
  const cases = [
    { name: 'clean', failed: 0, plant: false, status: 0, line: 'Summary: 5 passed, 0 failed, 1 skipped, 0 left behind' },
    { name: 'a leftover', failed: 0, plant: true, status: 1, line: 'Summary: 5 passed, 0 failed, 1 skipped, 1 left behind' },
    { name: 'a failed test', failed: 2, plant: false, status: 1, line: 'Summary: 5 passed, 2 failed, 1 skipped, 0 left behind' },
  ];
  for (const c of cases) {
    const { tmp, list } = folders(t);
    const before = list('before');
    if (c.plant) mkdirSync(join(tmp, 'org.chromium.Chromium.AbC123'));
    const after = list('after');
    const run = spawnSync(script, ['summary', '5', String(c.failed), '1', before, after], { encoding: 'utf8' });
    const lines = run.stdout.trim().split('\n');
    assert.equal(run.status, c.status, c.name);
    assert.equal(lines.at(-1), c.line, c.name);
    assert.deepEqual(lines.slice(0, -1),
      c.plant ? [`left behind by the tests: ${join(tmp, 'org.chromium.Chromium.AbC123')}`] : [], c.name);
  }
});

test('a display socket that appeared during the run and that nothing serves is left behind', async (t) => {
  const { tmp, list: listRun } = folders(t);
  const sockets = mkdtempSync(join(tmpdir(), 'x11-'));
  t.after(() => rmSync(sockets, { recursive: true, force: true }));
  const env = { ...process.env, LEFTOVERS_DISPLAY_SOCKETS: sockets };
  const list = (name) => {
    const file = `${listRun(name)}-with-sockets`;
    writeFileSync(file, execFileSync(script, ['list', tmp, sockets], { encoding: 'utf8', env }));
    return file;
  };
  // Dead before the run: not the run's.
  writeFileSync(join(sockets, 'X0'), '');
  const before = list('before');
  // A killed server's socket file: nothing listens on it.
  writeFileSync(join(sockets, 'X5'), '');
  // A display that runs on, and a name that is no display's socket.
  const served = createServer();
  await new Promise((resolve) => served.listen(join(sockets, 'X6'), resolve));
  t.after(() => served.close());
  writeFileSync(join(sockets, 'notes'), '');
  const after = list('after');
  const run = spawnSync(script, ['compare', before, after], { encoding: 'utf8', env });
  assert.equal(run.status, 1);
  assert.deepEqual(run.stdout.trim().split('\n'), [`left behind by the tests: ${join(sockets, 'X5')}`]);
});
