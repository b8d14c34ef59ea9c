#!/usr/bin/env node
// What the window's browser spends on the activity the program shows, per command,
// next to what the program itself spends: the real program behind its real page
// (frontend/tests/program_host.cpp, headless Chromium), signed in to the fake cloud
// service, with the home view and its activity timeline shown. The service sends
// `--commands` "list_dir" commands of a shared folder, 16 sends at a time; each
// adds an activity entry, so the page gets a "log" and a "stats" event. Processor
// time (user and system, from /proc) of the program's process and of the browser's
// processes over the run, less what each used idle over as long before it.
//
//   node bench/page_events_bench.js [--commands N] [--host PATH]
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { option, cpuOf, descendants } = require('./page_bench_common');

const host = option('--host', null);
if (host) process.env.PROGRAM_TEST_HOST = path.resolve(host);
const { openProgram } = require(path.join(__dirname, '..', 'frontend', 'tests', 'program_host'));

function usage(programPid, browserPids) {
  return {
    program: cpuOf(programPid),
    browser: browserPids.reduce((sum, pid) => sum + cpuOf(pid), 0),
    at: process.hrtime.bigint(),
  };
}

async function main() {
  const total = Number(option('--commands', 5000));
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'page-events-'));
  for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(shared, `f${i}.txt`), 'x');
  const s = await openProgram({ signedIn: true, config: { folders: [shared] } });
  try {
    await s.page.evaluate(() => showView('home'));
    const until = Date.now() + 30000;
    while (!(await s.page.evaluate(async () => (await window.go.main.App.GetStatus()) === 'connected'))) {
      if (Date.now() > until) throw new Error('the lane did not connect');
      await new Promise((r) => setTimeout(r, 50));
    }
    const programPid = s.host.child.pid;
    const browserPids = descendants(programPid);
    const stats = () => s.page.evaluate(() => window.go.main.App.GetStats());
    const counted = (await stats()).commandCount;

    // The program's answers, as the fake service records them; each command is
    // sent once the one before it on its sender was answered, so at most 16 are
    // in flight (more would be refused as busy, and not be activity).
    const waiting = new Map();
    let after = s.cloud.cursor;
    let polling = true;
    const poller = (async () => {
      while (polling) {
        for (const e of await s.cloud.events(after, 200)) {
          after = e.seq;
          const m = e.kind === 'message' ? e.json : null;
          if (!m || m.type !== 'fs.result' || !waiting.has(m.id)) continue;
          waiting.get(m.id)(m);
          waiting.delete(m.id);
        }
      }
    })();
    let next = 0;
    let refused = 0;
    const sendAll = async () => {
      await Promise.all(Array.from({ length: 16 }, async () => {
        while (next < total) {
          const id = `p${next++}`;
          const answered = new Promise((resolve) => waiting.set(id, resolve));
          if (!(await s.cloud.send({ type: 'fs.command', id, action: 'list_dir', path: shared }))) {
            throw new Error('no device socket');
          }
          // A command refused as busy (its slot was freed just after its answer went)
          // is no activity.
          if ((await answered).code === 'busy') refused++;
        }
      }));
    };
    // Until the page shows the count of the last entry.
    const shown = async (want) => {
      const until = Date.now() + 60000;
      for (;;) {
        const n = await s.page.evaluate(() => (homeStats && homeStats.commandCount) || 0);
        if (n >= want) return;
        if (Date.now() > until) throw new Error(`the page shows ${n} commands, not ${want}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };

    const start = usage(programPid, browserPids);
    await sendAll();
    polling = false;
    await poller;
    if (refused) console.log(`  ${refused} commands were refused as busy`);
    // Two commands ending together may send their "stats" in either order, so the
    // count shown can stay one or two behind until the next command.
    await shown(counted + total - refused - 16);
    // What the browser still has to draw.
    await new Promise((r) => setTimeout(r, 200));
    const end = usage(programPid, browserPids);
    const seconds = Number(end.at - start.at) / 1e9;
    // The same span idle.
    const idleStart = usage(programPid, browserPids);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const idleEnd = usage(programPid, browserPids);

    const program = (end.program - start.program) - (idleEnd.program - idleStart.program);
    const browser = (end.browser - start.browser) - (idleEnd.browser - idleStart.browser);
    const us = (s) => (s * 1e6 / (total - refused)).toFixed(1);
    console.log(`${total} commands in ${seconds.toFixed(2)} s (${(total / seconds).toFixed(0)}/s), ` +
      `the home view shown, ${browserPids.length} browser processes`);
    console.log(`  program  ${us(program).padStart(8)} us of CPU per command`);
    console.log(`  browser  ${us(browser).padStart(8)} us of CPU per command`);
    console.log(`  browser / program: ${(browser / program).toFixed(2)}x ` +
      `(idle over as long: program ${(idleEnd.program - idleStart.program).toFixed(2)} s, ` +
      `browser ${(idleEnd.browser - idleStart.browser).toFixed(2)} s)`);
  } finally {
    await s.stop();
    fs.rmSync(shared, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
