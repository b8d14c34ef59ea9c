#!/usr/bin/env node
// The baseline of browser_road_bench: Playwright driving the same Chromium binary the
// program drives, headless, reading the same page and capturing its viewport. Prints
// one JSON line {"read": [ms...], "shot": [ms...]}.
//
//   node bench/browser_road_bench.js --chrome BINARY --url U [--runs N]
'use strict';

const { chromium } = require('playwright-core');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const executablePath = option('--chrome', '');
  const url = option('--url', '');
  const runs = Number(option('--runs', 30));
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  try {
    await page.goto(url);
    // What a page read answers: address, title, the text and the form fields.
    const read = async () => {
      page.url();
      await page.title();
      await page.evaluate(() => document.body.innerText);
      await page.evaluate(() => Array.from(
        document.querySelectorAll('input:not([type=hidden]),textarea,select')).slice(0, 100)
        .map((el) => ({ type: el.type, name: el.name, value: el.value })));
    };
    const shot = () => page.screenshot({ type: 'png' });
    await read();
    await shot();
    const times = { read: [], shot: [] };
    for (const [name, step] of [['read', read], ['shot', shot]]) {
      for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        await step();
        times[name].push(performance.now() - t0);
      }
    }
    console.log(JSON.stringify(times));
  } finally {
    await browser.close().catch(() => {});
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
