// The test command's list of what the tests left behind, read from a temporary folder
// and a HOME of this test's own, listed before and after a pretend run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

test('what appeared in the temporary folder and in HOME is named and fails the check', (t) => {
  const { tmp, home, list } = folders(t);
  const before = list('before');
  mkdirSync(join(tmp, 'webhost-test-AbC123'));
  mkdirSync(join(tmp, 'before-run', 'deeper'));
  mkdirSync(join(home, '.nimbrook'));
  writeFileSync(join(home, '.nimbrook', 'activity.log'), '{}\n');
  mkdirSync(join(home, '.config', 'pulse'));
  mkdirSync(join(home, '.config', 'pulse', 'deeper-still'));
  // Kept in /tmp by design by whoever made it first, never removed.
  mkdirSync(join(tmp, '.X11-unix'));
  const after = list('after');
  const run = spawnSync(script, ['compare', before, after], { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.deepEqual(run.stdout.trim().split('\n'), [
    `left behind by the tests: ${join(home, '.config', 'pulse')}`,
    `left behind by the tests: ${join(home, '.nimbrook')}`,
    `left behind by the tests: ${join(home, '.nimbrook', 'activity.log')}`,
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
