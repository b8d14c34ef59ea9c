// The page tests' reporter, run by a real node --test over two small test files that
// write to their standard output and error: one passes, the other fails once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const reporter = new URL('./tap_output_on_failure.mjs', import.meta.url).pathname;

test('a file\'s output is shown only when one of its tests fails, and the counts stay TAP\'s', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tap-output-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'quiet.test.js'), `
const { test } = require('node:test');
test('passes, writing', () => { console.error('bridge: main.App.X: X is not scripted'); console.log('green stdout'); });
`);
  writeFileSync(join(dir, 'loud.test.js'), `
const { test } = require('node:test');
test('fails, writing', () => { console.error('HTTP 404 no route'); console.log('red stdout'); throw new Error('boom'); });
test('passes after it, writing', () => { console.error('written after the failure'); });
`);
  // Run as the test command runs it, not as a child of this test's own runner.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const run = spawnSync(process.execPath, ['--test', `--test-reporter=${reporter}`,
    join(dir, 'quiet.test.js'), join(dir, 'loud.test.js')], { encoding: 'utf8', env });
  assert.equal(run.status, 1, run.stderr);
  const out = run.stdout;
  for (const quiet of ['is not scripted', 'green stdout']) assert.ok(!out.includes(quiet), out);
  for (const loud of ['# HTTP 404 no route', '# red stdout', '# written after the failure']) {
    assert.ok(out.includes(loud), `${loud}\n${out}`);
  }
  // What the failing file wrote comes before its failure's report.
  // (the files end in either order).
  const failure = out.search(/^not ok \d+ - fails, writing$/m);
  assert.ok(failure > 0 && out.indexOf('# HTTP 404 no route') < failure, out);
  assert.match(out, /^ok \d+ - passes, writing$/m);
  assert.match(out, /^ok \d+ - passes after it, writing$/m);
  assert.match(out, /^# pass 2$/m);
  assert.match(out, /^# fail 1$/m);
});
