#!/usr/bin/env node
// The website runner's observation of a 5,000-element page in headless Chromium,
// next to a plain document.querySelectorAll('*') walk of the same page.
//
//   node bench/website_runner_bench.js [--runs N]
'use strict';

const path = require('node:path');
const { launchBrowser, openSite, runnerSource } = require(path.join(__dirname, '..', 'rizodiv', 'browser', 'website', 'runner', 'runner_harness'));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const median = (samples) => {
  const s = samples.slice().sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
};

// 100 blocks of 50 elements: a form with labelled fields, a select, buttons and
// links, a small table and some text; the body holds 5,000 elements.
function page() {
  const block = (i) => `<section><h2>Part ${i}</h2><form action="/f${i}">` +
    `<label>Name ${i} <input name="n${i}"></label><label>Mail ${i} <input type="email" name="m${i}"></label>` +
    `<label>Code ${i} <input name="otp${i}"></label><select name="s${i}"><option>a</option><option>b</option><option>c</option></select>` +
    `<textarea name="t${i}"></textarea><input type="checkbox" name="c${i}"><button>Save ${i}</button></form>` +
    `<nav><a href="/a${i}">One</a><a href="/b${i}">Two</a><a href="/c${i}?q=1">Three</a></nav>` +
    '<table><thead><tr><th>K</th><th>V</th></tr></thead><tbody>' +
    '<tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr><tr><td>c</td><td>3</td></tr></tbody></table>' +
    `<div><p>Some <b>text</b> ${i}</p><p>More <i>text</i></p><ul><li>x</li><li>y</li><li>z</li></ul></div>` +
    '<div style="display:none"><input name="h"><span>hidden</span></div><span>end</span><hr><br></section>';
  return `<title>Bench</title>${Array.from({ length: 100 }, (_, i) => block(i)).join('')}`;
}

async function main() {
  const runs = Number(option('--runs', 30));
  const browser = await launchBrowser();
  try {
    const site = await openSite(browser);
    await site.open('https://bench.test/', page());
    const count = await site.page.evaluate(() => document.body.querySelectorAll('*').length);
    // Both loops run inside the runner's world, timed there, so the figures hold
    // the work alone; the call figure adds what the program pays per call.
    const inWorld = await site.evaluateInWorld(`(() => {
      const api = (${runnerSource});
      for (let i = 0; i < 3; i++) api.observe({ session_id: 'warm' });
      const observe = [];
      const changed = [];
      const walk = [];
      for (let i = 0; i < ${runs}; i++) {
        let t0 = performance.now();
        api.observe({ session_id: 'bench' });
        observe.push(performance.now() - t0);
        // Any change drops the browser's cached answers (a control's labels,
        // for one), as it is after the page moved.
        const p = document.createElement('p');
        document.body.append(p);
        p.remove();
        t0 = performance.now();
        api.observe({ session_id: 'bench' });
        changed.push(performance.now() - t0);
        t0 = performance.now();
        let n = 0;
        for (const el of document.querySelectorAll('*')) if (el.tagName) n++;
        walk.push(performance.now() - t0);
      }
      return { observe, changed, walk };
    })()`);
    const calls = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      await site.observe('bench');
      calls.push(performance.now() - t0);
    }
    const w = median(inWorld.walk);
    const line = (name, samples, note = '') => {
      const m = median(samples);
      console.log(`${name.padEnd(34)} median ${m.toFixed(2).padStart(7)} ms  min ${Math.min(...samples).toFixed(2).padStart(7)} ms` +
        `  ${(m / w).toFixed(0).padStart(3)}x walk${note}`);
    };
    console.log(`page: ${count} elements in the body, ${runs} runs`);
    line('observe, page unchanged', inWorld.observe);
    line('observe, page just changed', inWorld.changed);
    line("querySelectorAll('*') walk", inWorld.walk);
    line('observe call from the program', calls, '  (script sent, world made, result returned)');
  } finally {
    await browser.close();
  }
}

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { page };
