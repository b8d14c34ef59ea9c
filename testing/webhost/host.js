// Starts the window host's test program (rizodiv/webhost/webhost_test_host.cpp) and
// attaches Playwright to the very browser it drives, through the DevTools port the
// program opens for tests.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { afterEach } = require('node:test');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '../..');

// The build folder whose test programs the tests run: $BUILD_DIR, else build/.
function buildDir() {
  return path.resolve(root, process.env.BUILD_DIR || 'build');
}

function hostProgram() {
  if (process.env.WEBHOST_TEST_HOST) return process.env.WEBHOST_TEST_HOST;
  return path.join(buildDir(), 'rizodiv', 'webhost_test_host');
}

const kStartUrl = 'http://rizodiv.localhost/';

// The ordinary user a test runs the host as when it is root: a root program starts its
// browser otherwise than an ordinary user's.
const NOBODY = 65534;

// The folders of hosts not yet stopped: a host that never became ready, and one a
// failing test left running, lose theirs when the test file's process ends.
const hostDirs = new Set();
process.on('exit', () => {
  for (const dir of hostDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// `env` with HOME and the folders named after it in `dir`.
function hostHome(env, dir) {
  const out = { ...env, HOME: dir };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) {
    delete out[name];
  }
  return out;
}

// Resolves to { child, port, lines, errLines, dir, startedAt, readyAt }; `lines`
// collects stdout, `errLines` the standard error when `captureErr` is set (else it is
// passed through). Hosts given the same `runtimeDir` and instance see each other.
// `program` and `env` replace the host program and its environment; `asNobody` runs
// it as nobody when the test runs as root (its folder is then handed to nobody).
// `readyMs`, when given, bounds the wait for the first "ready" line; without it the
// wait lasts as long as the host runs (the test's own time-out bounds it).
function startHost(extraArgs = [], { runtimeDir, program, env, asNobody, captureErr, readyMs } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'webhost-test-'));
  hostDirs.add(dir);
  const startedAt = process.hrtime.bigint();
  let argv = [program || hostProgram(), '--profile', path.join(dir, 'profile'),
    '--runtime-dir', runtimeDir || dir, ...extraArgs];
  // The host and its browser keep what they make in its folder, which goes with it,
  // even when they are killed: the browser's single-instance folder and the sound
  // client's in the temporary folder, the crash reports folder and the sound client's
  // link in HOME unless the test gave the host a home of its own.
  let childEnv = { ...(env || process.env), TMPDIR: dir };
  if (childEnv.HOME === undefined || childEnv.HOME === os.homedir()) {
    childEnv = hostHome(childEnv, dir);
  }
  if (asNobody && process.getuid() === 0) {
    fs.chownSync(dir, NOBODY, NOBODY);
    argv = ['/usr/bin/setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', ...argv];
    childEnv = hostHome(childEnv, dir);
  }
  const child = spawn(argv[0], argv.slice(1),
    { stdio: ['ignore', 'pipe', captureErr ? 'pipe' : 'inherit'], env: childEnv });
  const errLines = [];
  if (captureErr) readline.createInterface({ input: child.stderr }).on('line', (line) => errLines.push(line));
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.slice()) {
      if (line.startsWith(w.prefix)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  const host = {
    child, lines, errLines, dir, startedAt,
    // The first stdout line starting with `prefix`, seen or to come. Without `ms` it
    // waits as long as the host runs: how long a start takes on a busy machine is no
    // fault, and the test's own time-out still bounds the wait.
    waitForLine(prefix, ms) {
      const seen = lines.find((l) => l.startsWith(prefix));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { prefix, resolve };
        waiters.push(w);
        if (ms !== undefined) {
          setTimeout(() => reject(new Error(`no "${prefix}" line within ${ms} ms`)), ms).unref();
        }
        child.once('exit', (code) => reject(new Error(`host exited with ${code}`)));
        child.once('error', reject);
      });
    },
    async stop() {
      if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
      hostDirs.delete(dir);
    },
  };
  return host.waitForLine('ready ', readyMs).then((line) => {
    host.readyAt = process.hrtime.bigint();
    host.port = Number(line.split(' ')[1]);
    return host;
  }, async (e) => {
    // A host that ended, or did not become ready in time, is never handed out: its
    // folder goes now.
    await host.stop();
    throw e;
  });
}

// Uncaught exceptions and console errors of every page a test drives: each fails
// the test during which it came, unless that test declared it (allowPageErrors).
const pageErrorWatches = [];

// Starts collecting `page`'s own errors (its frames' included), once per page.
function watchPageErrors(page) {
  if (pageErrorWatches.some((w) => w.page === page)) return;
  const watch = { page, errors: [], allowed: [] };
  page.on('pageerror', (e) => watch.errors.push('uncaught exception: ' + String((e && e.stack) || e)));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location() && m.location().url ? ` (${m.location().url}:${m.location().lineNumber})` : '';
    watch.errors.push('console error: ' + m.text() + where);
  });
  pageErrorWatches.push(watch);
}

// Declares errors the running test provokes on purpose: until the test ends, errors
// of `page` that match one of `patterns` (regular expressions) do not fail it.
function allowPageErrors(page, ...patterns) {
  const watch = pageErrorWatches.find((w) => w.page === page);
  if (!watch) throw new Error('allowPageErrors: the page is not watched');
  watch.allowed.push(...patterns);
}

// The errors collected so far that no test declared, and forgets all of them and the
// declarations.
function takePageErrors() {
  const out = [];
  for (const watch of pageErrorWatches) {
    out.push(...watch.errors.filter((e) => !watch.allowed.some((p) => p.test(e))));
    watch.errors = [];
    watch.allowed = [];
  }
  return out;
}

afterEach(() => {
  const errors = takePageErrors();
  if (errors.length) throw new Error('the page reported errors:\n' + errors.join('\n'));
});

// The host's page as a Playwright page on the same browser, with its errors watched.
// The page appears once the host's browser has made it; a host that ends first ends
// the wait, and the test's own time-out bounds it.
async function attach(host) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${host.port}`);
  for (;;) {
    for (const context of browser.contexts()) {
      const page = context.pages().find((p) => p.url().startsWith(kStartUrl));
      if (page) {
        watchPageErrors(page);
        return { browser, page };
      }
    }
    if (host.child && (host.child.exitCode !== null || host.child.signalCode !== null)) {
      await browser.close().catch(() => {});
      throw new Error('the host ended before its page appeared');
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Whether an evaluation failed because the page it ran in loaded again under it.
function contextLost(e) {
  return /Execution context was destroyed/.test(String(e && e.message));
}

// Polls `predicate` in the page until it answers something truthy; unlike
// page.waitForFunction it awaits a predicate that returns a promise (Playwright takes
// the promise itself as the truthy answer). A page that loads again while it is asked
// (the program reloads its window when the origins allowed the microphone change) is
// asked anew, as page.waitForFunction does. Throws after `timeout` ms.
async function until(page, predicate, arg, { timeout = 10000, polling = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    let answer;
    try {
      answer = await page.evaluate(predicate, arg);
    } catch (e) {
      if (!contextLost(e)) throw e;
    }
    if (answer) return answer;
    if (Date.now() > deadline) throw new Error(`no truthy answer within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, polling));
  }
}

// Waits until the page's start-up (the promise init() leaves in window.__ready) has
// begun and ended, asking every `polling` ms from here, so that neither a clock
// installed in the page nor a page that draws no frames holds it up. A page that
// loads again meanwhile (the program reloads its window when the origins allowed the
// microphone change) is waited for anew. Without `timeout` it waits as long as the
// start-up takes; the test's own time-out bounds it.
async function pageReady(page, { polling = 50, timeout = Infinity } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(() => window.__ready !== undefined).catch(() => false)) {
      try {
        await page.evaluate(() => window.__ready);
        return;
      } catch (e) {
        if (!contextLost(e)) throw e;
      }
    }
    if (Date.now() > deadline) throw new Error(`the page did not start within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, polling));
  }
}

// Reloads the page with its timers on a clock the test moves, installed before the
// page loads so that no timer is left on the real one, and waits for its start-up.
async function reloadOnTestClock(page) {
  await page.clock.install();
  await page.reload();
  await pageReady(page, { polling: 50 });
}

module.exports = {
  startHost, attach, kStartUrl, hostProgram, buildDir, until, pageReady, reloadOnTestClock,
  watchPageErrors, allowPageErrors, takePageErrors,
};
