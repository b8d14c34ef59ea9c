// The test command's summary of the C++ tests, read from a real ctest run of four
// small tests: one passes, one fails, one skips as GoogleTest does and one is disabled
// (named as GoogleTest's discovery names it, without its DISABLED_ prefix).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const script = new URL('../scripts/ctest_summary.sh', import.meta.url).pathname;

test('a skipped test counts as skipped and a disabled one is listed, each with its reason', (t) => {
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
add_test(NAME Suite.Host COMMAND true)
set_tests_properties(Suite.Host PROPERTIES DISABLED TRUE)
`);
  writeFileSync(join(dir, 'x_test.cpp'), `int unrelated;

// Started only by the test below,
// as the program it kills.
TEST_F(Suite, DISABLED_Host) {}
`);
  execFileSync('cmake', ['-S', dir, '-B', join(dir, 'b')], { stdio: 'ignore' });
  const run = spawnSync('ctest', ['-j2'], { cwd: join(dir, 'b'), encoding: 'utf8' });
  writeFileSync(join(dir, 'out.log'), run.stdout + run.stderr);
  const summary = execFileSync(script,
    [join(dir, 'out.log'), join(dir, 'b', 'Testing', 'Temporary', 'LastTest.log'), dir],
    { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(summary, [
    'skipped: Suite.Skips: no display on this machine',
    'disabled: Suite.Host: Started only by the test below, as the program it kills.',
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
