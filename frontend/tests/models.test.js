// The settings section on local models, on the real program talking to a stand-in
// of the local model server (testing/ollama_peer.py).
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { openProgram } = require('./program_host');
const { until } = require('../../testing/webhost/host');

// Starts the stand-in; resolves to { base, stop, requests() }.
function startOllama(args = []) {
  const child = spawn('python3', [path.join(__dirname, '..', '..', 'testing', 'ollama_peer.py'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('the model server stand-in did not start')), 30000);
    lines.once('line', (port) => {
      clearTimeout(timer);
      const base = `http://127.0.0.1:${Number(port)}`;
      resolve({
        base,
        stop() { child.kill('SIGKILL'); },
        async requests() { return (await fetch(base + '/test/requests')).json(); },
      });
    });
    child.once('exit', () => reject(new Error('the model server stand-in ended')));
  });
}

const rows = (page, id) => page.evaluate((id) => [...document.querySelectorAll('#' + id + ' li')].map((li) => ({
  id: li.dataset.model,
  text: li.textContent,
  button: li.querySelector('button') ? [li.querySelector('button').textContent, li.querySelector('button').disabled] : null,
})), id);
// This computer's memory as the program reports it: MemTotal rounded up to whole GiB.
const memoryGB = (() => {
  const m = /^MemTotal:\s+(\d+) kB/m.exec(fs.readFileSync('/proc/meminfo', 'utf8'));
  return m ? Math.ceil(Number(m[1]) / (1024 * 1024)) : 0;
})();
const shown = (page, id) => page.evaluate((id) => !!document.getElementById(id), id);

describe('local models with Ollama running', () => {
  let s;
  let ollama;
  before(async () => {
    ollama = await startOllama();
    s = await openProgram({ signedIn: true, ollama: ollama.base });
    await s.page.evaluate(() => showView('settings'));
    await until(s.page, () => !!document.getElementById('models-ready'), null, { timeout: 20000 });
  });
  after(async () => {
    if (s) await s.stop();
    if (ollama) ollama.stop();
  });

  test('held models, the summary and the catalogue', async () => {
    const { page } = s;
    // The section is the group "settings-models" of the local column, named by its heading.
    assert.deepStrictEqual(await page.evaluate(() => {
      const group = document.querySelector('#settings-col-local > #settings-models');
      const label = group && document.getElementById(group.getAttribute('aria-labelledby'));
      return [!!(group && group.querySelector('#models-ready')), label ? label.textContent : null];
    }), [true, 'Models this computer can run']);
    assert.strictEqual(await page.evaluate(() => document.querySelector('#models-ready .models-summary').textContent),
      'Ollama 0.9.1 · 2 chat model(s) on this computer.');
    const held = await rows(page, 'models-held');
    assert.deepStrictEqual(held.map((r) => r.id), ['bge-m3:latest', 'gemma3:4b', 'nomic-embed-text:latest', 'qwen3:8b']);
    assert.match(held[0].text, /For searching your documents/);
    assert.match(held[0].text, /1\.2 GB/);
    assert.match(held[1].text, /A chat model/);
    assert.match(held[2].text, /0\.3 GB/);
    const catalog = await rows(page, 'models-catalog');
    assert.deepStrictEqual(catalog.map((r) => r.id), ['brenvik-1.5:35b', 'gemma3:12b', 'qwen3:8b', 'gemma3:4b', 'bge-m3:latest']);
    assert.match(catalog[0].text, /Brenvik 1\.5 · brenvik-1\.5:35b/);
    assert.match(catalog[0].text, /Needs about 32 GB of memory\./);
    assert.match(catalog[0].text, /Recommended/);
    assert.match(catalog[0].text, /22\.6 GB/);
    // The program reads this computer's memory: a model that needs more is marked.
    for (const r of catalog) {
      const need = /Needs about (\d+) GB of memory/.exec(r.text);
      const tooBig = memoryGB > 0 && !!need && memoryGB < Number(need[1]);
      assert.strictEqual(/Too big for this computer/.test(r.text), tooBig, r.id);
    }
    // Held models show as here; the others offer a download.
    assert.deepStrictEqual(catalog.map((r) => r.button), [['Download', false], ['Download', false], null, null, null]);
    assert.match(catalog[2].text, /On this computer/);
    assert.strictEqual(await page.evaluate(() => document.getElementById('models-ram').textContent),
      memoryGB > 0 ? `This computer has ${memoryGB} GB of memory.` : '');
  });

  test('a download shows its progress, blocks other downloads and stops', async () => {
    const { page } = s;
    await page.click('#models-catalog li[data-model="brenvik-1.5:35b"] button');
    await until(page, () => {
      const box = document.getElementById('models-pull');
      return box && /Downloading brenvik-1\.5:35b · 0\.0 GB of 0\.0 GB \(0%\)/.test(box.textContent);
    }, null, { timeout: 20000 });
    assert.strictEqual(await page.evaluate(() => document.querySelector('#models-pull .progress').className), 'progress');
    const catalog = await rows(page, 'models-catalog');
    assert.deepStrictEqual(catalog[1].button, ['Download', true]);
    // A second start from the program's side is refused while this one runs.
    assert.strictEqual(await page.evaluate(() => window.go.main.App.PullLocalModel('gemma3:12b')),
      'brenvik-1.5:35b is still downloading. Wait for it, or stop it first.');
    await page.click('#models-stop');
    await until(page, () => !document.getElementById('models-pull'), null, { timeout: 20000 });
    assert.deepStrictEqual((await rows(page, 'models-catalog'))[1].button, ['Download', false]);
    const view = await page.evaluate(() => window.go.main.App.LocalModels());
    assert.strictEqual(view.pull, null);
  });

  test('a refused name and a removal asked first', async () => {
    const { page } = s;
    assert.strictEqual(await page.evaluate(() => window.go.main.App.PullLocalModel('../../x')), 'That is not a model name.');
    s.answerDialogs([{ button: 'No' }, { button: 'Yes' }]);
    await page.click('#models-held li[data-model="qwen3:8b"] button');
    await until(page, () => true);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!(await ollama.requests()).some((r) => r[0] === 'DELETE'), 'declined: nothing removed');
    await page.click('#models-held li[data-model="qwen3:8b"] button');
    let deletes = [];
    for (let i = 0; i < 200 && deletes.length === 0; i++) {
      deletes = (await ollama.requests()).filter((r) => r[0] === 'DELETE');
      if (deletes.length === 0) await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepStrictEqual(deletes.map((r) => JSON.parse(r[2])), [{ model: 'qwen3:8b' }]);
    const asked = s.dialogs().map((d) => d.join(' ')).filter((d) => d.includes('Remove qwen3:8b from this computer?'));
    assert.strictEqual(asked.length, 2);
  });
});

describe('local models without Ollama', () => {
  let s;
  before(async () => {
    // A port that answers nothing: the stand-in is started and ended at once.
    const gone = await startOllama();
    gone.stop();
    s = await openProgram({ signedIn: true, ollama: gone.base });
    await s.page.evaluate(() => showView('settings'));
    await until(s.page, () => !!document.getElementById('models-setup'), null, { timeout: 20000 });
  });
  after(async () => s && s.stop());

  test('the setup steps open the download page; once installed it asks to open Ollama', async () => {
    const { page } = s;
    assert.strictEqual(await shown(page, 'models-ready'), false);
    await page.click('#models-get-ollama');
    for (let i = 0; i < 200 && s.opened().length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepStrictEqual(s.opened(), ['https://ollama.com/download']);

    fs.writeFileSync(path.join(s.home, 'bin', 'ollama'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    await page.evaluate(() => { showView('home'); showView('settings'); });
    await until(page, () => !!document.getElementById('models-not-running'), null, { timeout: 20000 });
    assert.strictEqual(await page.evaluate(() => document.getElementById('models-not-running').textContent),
      'Ollama is installed but not running. Open it from your Applications, then come back here.');
    assert.strictEqual(await shown(page, 'models-setup'), false);
  });
});
