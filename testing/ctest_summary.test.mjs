// The test command's summary of the C++ tests, read from a real ctest run of three
// small tests: one passes, one fails and one skips as GoogleTest does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const script = new URL('../scripts/ctest_summary.sh', import.meta.url).pathname;

test('a test that skipped counts as skipped, with its reason, never as passed', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'ctest-summary-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'CMakeLists.txt'), `
cmake_minimum_required(VERSION 3.20)
project(summary NONE)
enable_testing()
add_test(NAME Suite.Passes COMMAND sh -c "echo '[       OK ] Suite.Passes'")
add_test(NAME Suite.Fails COMMAND sh -c "exit 1")
add_test(NAME Suite.Skips COMMAND sh -c "printf '[ RUN      ] Suite.Skips\\\\nx_test.cpp:12: Skipped\\\\nno display on this machine\\\\n[  SKIPPED ] Suite.Skips (0 ms)\\\\n'")
set_tests_properties(Suite.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
`);
  execFileSync('cmake', ['-S', dir, '-B', join(dir, 'b')], { stdio: 'ignore' });
  const run = spawnSync('ctest', ['-j2'], { cwd: join(dir, 'b'), encoding: 'utf8' });
  writeFileSync(join(dir, 'out.log'), run.stdout + run.stderr);
  const summary = execFileSync(script,
    [join(dir, 'out.log'), join(dir, 'b', 'Testing', 'Temporary', 'LastTest.log')],
    { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(summary, [
    'skipped: Suite.Skips: no display on this machine',
    '3 1 1',
  ]);
});

test('a run that printed no summary counts as one failure', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'ctest-summary-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'out.log'), 'ninja: build stopped\n');
  const summary = execFileSync(script, [join(dir, 'out.log'), join(dir, 'none.log')],
    { encoding: 'utf8' }).trim();
  assert.equal(summary, '0 1 0');
});
