#!/usr/bin/env node
// The page bridge against the browser it runs in: p50/p99 of a trivial App call
// (Edition) through the bridge next to a bare Playwright page.evaluate round trip on
// the same browser, and the time from starting the host to the page being ready.
//
//   node bench/webhost_bridge_bench.js [--host PATH] [--calls N] [--starts N]
'use strict';

const path = require('node:path');
const { startHost, attach } = require(path.join(__dirname, '..', 'testing', 'webhost', 'host'));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function percentile(sorted, p) {
  // Nearest rank.
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[rank - 1];
}

function summary(name, samples) {
  const s = samples.slice().sort((a, b) => a - b);
  const fmt = (v) => `${v.toFixed(3)} ms`;
  return `${name.padEnd(34)} n=${String(s.length).padEnd(6)} p50=${fmt(percentile(s, 50)).padEnd(12)} p99=${fmt(percentile(s, 99))}`;
}

async function main() {
  const host = option('--host', null);
  if (host) process.env.WEBHOST_TEST_HOST = path.resolve(host);
  const calls = Number(option('--calls', 2000));
  const starts = Number(option('--starts', 5));

  const startTimes = [];
  for (let i = 0; i < starts; i++) {
    const h = await startHost();
    startTimes.push(Number(h.readyAt - h.startedAt) / 1e6);
    await h.stop();
  }

  const h = await startHost();
  const { browser, page } = await attach(h);
  try {
    await page.waitForFunction(() => window.go && window.go.main);
    // Both loops run inside one evaluate per sample set, so the bridge figure is the call
    // alone; the evaluate figure is the round trip a Playwright driver pays per step.
    const bridge = await page.evaluate(async (n) => {
      const App = window.go.main.App;
      for (let i = 0; i < 50; i++) await App.Edition();
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await App.Edition();
        out.push(performance.now() - t0);
      }
      return out;
    }, calls);
    for (let i = 0; i < 50; i++) await page.evaluate(() => 1);
    const evaluate = [];
    for (let i = 0; i < calls; i++) {
      const t0 = process.hrtime.bigint();
      await page.evaluate(() => 1);
      evaluate.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    console.log(summary('bridge call (App.Edition)', bridge));
    console.log(summary('playwright page.evaluate', evaluate));
    console.log(summary('start to page ready', startTimes));
  } finally {
    await browser.close().catch(() => {});
    await h.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
