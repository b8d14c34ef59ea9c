// The fuzz run scripts, driven with stand-in targets: a pass leaves nothing behind
// in the temporary folder, a failure keeps its work folder for the failing input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const scripts = {
  pdf: new URL('../rizodiv/files/pdf/fuzz/run.sh', import.meta.url).pathname,
  vault: new URL('../rizodiv/vault/fuzz/run.sh', import.meta.url).pathname,
  shell: new URL('../rizodiv/permissions/fuzz/run.sh', import.meta.url).pathname,
};
const targets = {
  pdf: ['pdf_fuzz_lexer', 'pdf_fuzz_xref', 'pdf_fuzz_cmap', 'pdf_fuzz_content'],
  vault: ['vault_fuzz_scrubber'],
  shell: ['shell_fuzz_syntax', 'shell_fuzz_screen'],
};
// The work folders a failed run keeps: one a script, or one a target that it runs
// through a fuzz run of its own.
const keptOnFailure = { pdf: 1, vault: 1, shell: 2 };

function standIns(dir, exitCode) {
  mkdirSync(join(dir, 'build', 'rizodiv'), { recursive: true });
  for (const name of Object.values(targets).flat()) {
    writeFileSync(join(dir, 'build', 'rizodiv', name),
      `#!/bin/sh\necho 'stat::number_of_executed_units: 7'\nexit ${exitCode}\n`, { mode: 0o755 });
  }
}

for (const kind of Object.keys(scripts)) {
  test(`the ${kind} fuzz run removes its work folder after a pass and keeps it after a failure`, (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'fuzz-run-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    for (const [exitCode, kept] of [[0, 0], [1, keptOnFailure[kind]]]) {
      const tmp = join(dir, `tmp-${exitCode}`);
      mkdirSync(tmp);
      standIns(dir, exitCode);
      const run = spawnSync('sh', [scripts[kind], join(dir, 'build'), '1'],
        { env: { ...process.env, TMPDIR: tmp }, encoding: 'utf8' });
      const word = exitCode === 0 ? 'PASS' : 'FAIL';
      for (const name of targets[kind]) assert.match(run.stdout, new RegExp(`^${word} ${name}`, 'm'));
      assert.equal(run.status === 0, exitCode === 0, run.stdout);
      assert.equal(readdirSync(tmp).length, kept, `left in TMPDIR: ${readdirSync(tmp)}`);
    }
  });
}
