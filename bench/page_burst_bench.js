#!/usr/bin/env node
// What the page's browser spends on a burst of activity at the program's full pace,
// per command: the real page in the page tests' host (frontend/tests/page_host.cpp,
// headless Chromium), the home view and its timeline shown, and the UI events a
// command brings ("log", then "stats") delivered as the window host delivers them:
// in evaluations of up to 256 events, the next one sent once the browser answered
// the last. Processor time (user and system, /proc) of the browser's processes over
// the burst, less what they used idle over as long right after.
//
//   node bench/page_burst_bench.js [--commands N] [--host PATH] [--profile FILE]
//
// --profile writes the page's JavaScript profile of the burst (a .cpuprofile).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { option, cpuOf, descendants } = require('./page_bench_common');

const host = option('--host', null);
if (host) process.env.PAGE_TEST_HOST = path.resolve(host);
const { openPage, configFor } = require(path.join(__dirname, '..', 'frontend', 'tests', 'page_host'));

// As the window host writes a delivery: each event a string literal of its JSON.
function deliveryScript(events) {
  let script = '(function (n) {\n  if (!n) return;\n';
  for (const e of events) script += '  n.deliverEvent(' + JSON.stringify(JSON.stringify(e)) + ');\n';
  return script + '})(window.__nimbrook)';
}

async function main() {
  const total = Number(option('--commands', 20000));
  const s = await openPage({
    GetConfig: { value: configFor({ folders: ['/srv/shared'] }) },
    GetStats: { value: { commandCount: 0, errorCount: 0, blockedCount: 0, lastActivity: '', connectedSecs: 10 } },
    GetLogs: { value: [] },
  });
  try {
    await s.page.evaluate(() => showView('home'));
    const cdp = await s.page.context().newCDPSession(s.page);
    const browserPids = descendants(s.host.child.pid);
    const browserCpu = () => browserPids.reduce((sum, pid) => sum + cpuOf(pid), 0);

    const scripts = [];
    let batch = [];
    for (let i = 1; i <= total; i++) {
      const time = '10:' + String(Math.floor(i / 60) % 60).padStart(2, '0') + ':' + String(i % 60).padStart(2, '0');
      batch.push({ name: 'log', data: [{ id: String(i), time, action: 'list_dir', path: '/srv/shared',
        detail: '/srv/shared (20 entries)', status: 'ok' }] });
      batch.push({ name: 'stats', data: [{ commandCount: i, errorCount: 0, blockedCount: 0, lastActivity: time,
        connectedSecs: 10 }] });
      if (batch.length >= 256 || i === total) {
        scripts.push(deliveryScript(batch));
        batch = [];
      }
    }

    const profile = option('--profile', null);
    if (profile) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    const startCpu = browserCpu();
    const start = process.hrtime.bigint();
    for (const expression of scripts) await cdp.send('Runtime.evaluate', { expression });
    // Until the last count is drawn.
    await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const busy = browserCpu() - startCpu;
    if (profile) fs.writeFileSync(profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    const idleStart = browserCpu();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const idle = browserCpu() - idleStart;

    const shown = await s.page.evaluate(() => [document.getElementById('stat-actions').textContent,
      document.getElementById('activity-list').children.length]);
    const us = ((busy - idle) * 1e6 / total).toFixed(1);
    console.log(`load ${require('node:os').loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    console.log(`${total} commands in ${seconds.toFixed(2)} s (${(total / seconds).toFixed(0)}/s), ` +
      `${browserPids.length} browser processes; count shown ${shown[0]}, ${shown[1]} rows`);
    console.log(`  browser ${us.padStart(8)} us of CPU per command (busy ${busy.toFixed(2)} s, idle over as long ${idle.toFixed(2)} s)`);
  } finally {
    await s.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
