// Starts the real program behind the real page (frontend/tests/program_host.cpp) with
// a HOME of its own, the fake cloud service and scripted native dialogs, and attaches
// Playwright to the page it shows.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startHost, attach, buildDir, pageReady, until } = require('../../testing/webhost/host');

function programHost() {
  if (process.env.PROGRAM_TEST_HOST) return process.env.PROGRAM_TEST_HOST;
  return path.join(buildDir(), 'frontend', 'frontend_program_host');
}

// The fake service's control calls (testing/fake_cloud.py lists them); the same
// meanings as testing/fake_cloud.h.
class CloudControl {
  constructor(server, controlPort) {
    this.server = server;
    this.base = `http://127.0.0.1:${controlPort}`;
    this.cursor = 0;
  }

  async call(method, pathAndQuery, body) {
    const res = await fetch(this.base + pathAndQuery, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (res.status === 409) return null;
    if (!res.ok) throw new Error(`fake cloud ${method} ${pathAndQuery}: ${res.status} ${await res.text()}`);
    return res.json();
  }

  queueUpgrades(answers) { return this.call('POST', '/upgrades', { answers }); }
  route(method, routePath, responses) {
    return this.call('POST', '/route', { method, path: routePath, responses });
  }
  // False when there is no such open socket (0: the newest).
  async send(message, conn = 0) { return (await this.call('POST', '/send', { conn, json: message })) !== null; }
  async close(code, reason, conn = 0) { return (await this.call('POST', '/close', { conn, code, reason })) !== null; }
  async events(after = 0, timeoutMs = 0) {
    return (await this.call('GET', `/events?after=${after}&timeout_ms=${timeoutMs}`)).events;
  }

  // The first event after the one the last successful wait returned that `match`
  // accepts, within `ms`; throws when none comes.
  async waitFor(match, ms = 10000) {
    const until = Date.now() + ms;
    let after = this.cursor;
    for (;;) {
      const left = until - Date.now();
      if (left <= 0) throw new Error('the fake cloud saw no matching event in time');
      const events = await this.events(after, Math.min(left, 1000));
      for (const e of events) {
        after = e.seq;
        if (match(e)) {
          this.cursor = e.seq;
          return e;
        }
      }
    }
  }
  waitForKind(kind, ms) { return this.waitFor((e) => e.kind === kind, ms); }
  // The next message the program sent on the device socket whose JSON `match` accepts.
  async waitForMessage(match, ms) {
    return (await this.waitFor((e) => e.kind === 'message' && e.json && match(e.json), ms)).json;
  }
  // Sends `fields` as an "fs.command" down the device socket and resolves to the
  // program's "fs.result" for it.
  async command(fields, ms = 60000) {
    this.commands = (this.commands || 0) + 1;
    const id = `c${this.commands}`;
    if (!(await this.send(Object.assign({ type: 'fs.command', id }, fields)))) throw new Error('no device socket');
    return this.waitForMessage((m) => m.type === 'fs.result' && m.id === id, ms);
  }
}

// Pages served over TLS on `host` by testing/website_sites.py, from a folder of their
// own: resolves to { url(name), stop }.
async function startSites(pages, host = '127.0.0.2') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sites-'));
  for (const [name, body] of Object.entries(pages)) fs.writeFileSync(path.join(dir, name), body);
  const child = spawn('/usr/bin/python3', [path.join(__dirname, '../../testing/website_sites.py'),
    '--dir', dir, '--host', host], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => {
    child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const port = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`website_sites.py exited with ${code}`)));
      setTimeout(() => reject(new Error('website_sites.py printed no port in time')), 30000).unref();
    });
    return { url: (name) => `https://${host}:${port}/${name}`, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

// Resolves to { host, browser, page, cloud, home, answerDialogs, dialogs, opened, stop }
// once the page's start-up has ended.
//   signedIn: a device token for the fake service is in the program's keyring
//   config:   fields written over the program's configuration file
//   ollama:   the address of a stand-in for the local model server
//   agentBrowser: the agent's browser may run (headless, "browser_control" granted)
//   notifications: a fake desktop notification service on the program's bus; its
//             address is `notificationBus` of the answer
//   keyringLocked: the keyring holding the token is locked before the program
//             starts; its bus address is `keyringBus` of the answer
//   env:      variables added to the program's environment
//   systemDialogs: the program asks through zenity on its PATH, as on a desktop,
//             not through the scripted stand-in
//   hideFromPath: names of programs the program's PATH does not have (each folder
//             of PATH that holds one is replaced by a copy of links without it)
async function openProgram({ signedIn = false, config, ollama, agentBrowser = false, notifications = false, keyringLocked = false, env: extraEnv, systemDialogs = false, hideFromPath = [] } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'program-home-'));
  const dialogsDir = path.join(home, 'dialogs');
  fs.mkdirSync(dialogsDir);
  // The program opens web pages with xdg-open: a stand-in first on PATH records them.
  const binDir = path.join(home, 'bin');
  const openedFile = path.join(home, 'opened.txt');
  fs.mkdirSync(binDir);
  fs.writeFileSync(path.join(binDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`, { mode: 0o755 });
  const args = ['--dialogs', dialogsDir];
  if (signedIn) args.push('--signed-in');
  if (ollama) args.push('--ollama', ollama);
  if (agentBrowser) args.push('--agent-browser');
  if (notifications) args.push('--notifications');
  if (systemDialogs) args.push('--system-dialogs');
  if (keyringLocked) args.push('--keyring-locked');
  if (config) {
    const file = path.join(home, 'test-config.json');
    fs.writeFileSync(file, JSON.stringify(config));
    args.push('--config', file);
  }
  // A runtime folder of its own: the agent browser's keeper is found there, and a
  // shared one would hand this program the keeper of a program of another test.
  const runtimeDir = path.join(home, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const env = Object.assign({}, process.env, {
    PATH: `${binDir}:${pathWithout(process.env.PATH, hideFromPath, home)}`,
    HOME: home,
    XDG_RUNTIME_DIR: runtimeDir,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
  }, extraEnv || {});
  delete env.DBUS_SESSION_BUS_ADDRESS;

  let host;
  try {
    host = await startHost(args, { program: programHost(), env });
  } catch (e) {
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
  let cloud;
  let browser;
  let page;
  try {
    const [, server, controlPort] = (await host.waitForLine('cloud ')).split(' ');
    cloud = new CloudControl(server, Number(controlPort));
    ({ browser, page } = await attach(host));
    await pageReady(page);
  } catch (e) {
    // A program left running would keep the test process alive to its time-out.
    if (browser) await browser.close().catch(() => {});
    await host.stop();
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const busLine = host.lines.find((l) => l.startsWith('notifications '));
  const keyringLine = host.lines.find((l) => l.startsWith('keyring '));
  return {
    host, browser, page, cloud, home,
    notificationBus: busLine ? busLine.slice('notifications '.length) : '',
    keyringBus: keyringLine ? keyringLine.slice('keyring '.length) : '',
    answerDialogs(answers) {
      const file = path.join(dialogsDir, 'answers.json');
      const queued = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
      fs.writeFileSync(file, JSON.stringify(queued.concat(answers)));
    },
    dialogs() {
      const file = path.join(dialogsDir, 'asked.jsonl');
      if (!fs.existsSync(file)) return [];
      return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    // The addresses the program asked the desktop to open, in order. A web address
    // reaches the desktop as a private page that forwards to it: read it back.
    opened() {
      if (!fs.existsSync(openedFile)) return [];
      return fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean).map(forwardedAddress);
    },
    async stop() {
      const missing = await page.evaluate(() => window.__missingPageFunctions || []).catch(() => []);
      await browser.close().catch(() => {});
      await host.stop();
      fs.rmSync(home, { recursive: true, force: true });
      if (missing.length) throw new Error('the page called missing functions: ' + missing.join(', '));
    },
  };
}

// `searchPath` with each folder that holds one of `names` replaced by a folder under
// `home` of links to everything else in it.
function pathWithout(searchPath, names, home) {
  if (!names.length) return searchPath;
  return searchPath.split(':').map((dir, i) => {
    let entries;
    try {
      entries = fs.readdirSync(dir);
    } catch (e) {
      return dir;
    }
    if (!entries.some((e) => names.includes(e))) return dir;
    const shadow = path.join(home, `path-${i}`);
    fs.mkdirSync(shadow);
    for (const e of entries) {
      if (!names.includes(e)) fs.symlinkSync(path.join(dir, e), path.join(shadow, e));
    }
    return shadow;
  }).join(':');
}

// Where a forwarding page the program handed to the desktop sends the browser; any
// other argument as it is.
function forwardedAddress(argument) {
  if (!argument.endsWith('.html') || !fs.existsSync(argument)) return argument;
  const m = /http-equiv="refresh" content="0; url=([^"]*)"/.exec(fs.readFileSync(argument, 'utf8'));
  if (!m) return argument;
  const entities = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };
  return m[1].replace(/&(?:amp|lt|gt|quot|#39);/g, (e) => entities[e]);
}

// A token of the service's shape (the program reads claims without checking signatures).
const unsignedToken = (claims) => 'eyJhbGciOiJIUzI1NiJ9.' + Buffer.from(JSON.stringify(claims)).toString('base64url') + '.sig';

// Has the fake service approve this computer and scope a portal sign-in to its policy.
async function approvePortal(cloud) {
  await cloud.route('GET', '/api/device/website-policy', [{ json: {
    device_id: 'dev-1', website_role: 'full_access', website_policy_version: 1,
    approval_status: 'approved', website_allowed: true,
  } }]);
  await cloud.route('POST', '/api/auth/rizodiv-session', [{ json: {
    token: unsignedToken({ sub: 'u1', exp: Math.floor(Date.now() / 1000) + 3600, rizodiv_device_id: 'dev-1', rizodiv_policy_version: 1 }),
    user: { id: 'u1' },
  } }]);
}

// The above, then the portal view shown; resolves to the signed-in portal's frame
// once it booted.
async function signedInPortal(s) {
  await approvePortal(s.cloud);
  await until(s.page, async () => (await window.go.main.App.GetStatus()) === 'connected', undefined, { timeout: 30000 });
  await s.page.evaluate(() => showView('nimbrook'));
  await s.page.evaluate(() => window.go.main.App.RecheckPortal());
  await until(s.page, () => frameState('cloud-portal-frame').booted, undefined, { timeout: 30000 });
  return s.page.frames().find((f) => f.url().startsWith(`${s.cloud.server}/app/`));
}

module.exports = { openProgram, CloudControl, startSites, approvePortal, signedInPortal };
