// The window as a person meets it on a real desktop: a private X server with a window
// manager, the host's real Chromium window on it. Skipped when Xvfb, openbox or
// xdotool is not installed.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startHost, attach, hostProgram, pageReady } = require('./host');
const { XVFB, startXvfb } = require('./xvfb');

// The window host's own test program; page_host.js below points the launcher at the
// page's.
const WINDOW_HOST = hostProgram();
const { configFor } = require('../../frontend/tests/page_host');
const PAGE_HOST = hostProgram();

const OPENBOX = '/usr/bin/openbox';
const XDOTOOL = '/usr/bin/xdotool';
const XEV = '/usr/bin/xev';

// The state of the window that shows `page`, as the browser reports it.
async function windowState(browser, page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { windowId } = await cdp.send('Browser.getWindowForTarget');
    const { bounds } = await cdp.send('Browser.getWindowBounds', { windowId });
    return bounds.windowState;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// The window's state once it is `wanted`, or when `ms` have passed.
async function windowStateBecomes(browser, page, wanted, ms) {
  const until = Date.now() + ms;
  while (await windowState(browser, page) !== wanted && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
  }
  return windowState(browser, page);
}

const missing = [XVFB, OPENBOX, XDOTOOL, XEV].filter((p) => !fs.existsSync(p));

// Switches this browser answers with its "unsupported command-line flag" bar above the
// page of the window it opens at start, found by starting it with each switch the
// hosts here could pass, one at a time, and measuring the page. The sandbox switch is
// passed only to a browser run by root.
const WARNED_SWITCHES = ['--host-resolver-rules', '--gaia-url', '--ignore-certificate-errors',
  '--disable-site-isolation-trials', '--no-sandbox'];

// The command line of the browser `host` started (its main process, not its helpers).
function browserCommandLine(host) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p)) if (p === host.child.pid) return true;
    return false;
  };
  for (const pid of parents.keys()) {
    if (pid === host.child.pid || !ours(pid)) continue;
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch { continue; }
    // The browser names its processes by writing its command line over itself, joined
    // by spaces (no switch of the window's holds one).
    if (args.length === 1) args = args[0].split(' ');
    if (args[0] === '/usr/lib/chromium/chromium' && !args.some((a) => a.startsWith('--type='))) return args;
  }
  return null;
}

// The windows shown on `display` now, by id.
function shownWindows(display) {
  try {
    return execFileSync(XDOTOOL, ['search', '--onlyvisible', '--name', ''],
      { encoding: 'utf8', env: { ...process.env, DISPLAY: display.name }, timeout: 10000 }).split('\n').filter(Boolean).sort();
  } catch (e) {
    if (e.status === 1) return []; // xdotool found none
    throw e;
  }
}

// The top-level windows mapped on `display` from now on, in the order the X server
// mapped them, each with its size at that moment: { window, width, height }. Windows
// that bypass the window manager (menus, tooltips) are left out.
function watchMappedWindows(display) {
  const xev = spawn('/usr/bin/stdbuf', ['-oL', XEV, '-root', '-event', 'substructure'],
    { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, DISPLAY: display.name } });
  const sizes = new Map();
  const mapped = [];
  let event = '';
  readline.createInterface({ input: xev.stdout }).on('line', (line) => {
    if (/^\S/.test(line)) event = line.split(' ')[0];
    const size = /window (0x[0-9a-f]+), \(-?\d+,-?\d+\), width (\d+), height (\d+)/.exec(line);
    if (size) {
      sizes.set(size[1], { width: Number(size[2]), height: Number(size[3]) });
      for (const m of mapped) if (m.window === size[1]) m.sizes.push({ ...sizes.get(size[1]), at: Date.now() });
    }
    const map = /event 0x[0-9a-f]+, window (0x[0-9a-f]+), override (YES|NO)/.exec(line);
    if (event === 'MapNotify' && map && map[2] === 'NO') {
      mapped.push({ window: map[1], sizes: [{ ...sizes.get(map[1]), at: Date.now() }] });
    }
  });
  return { mapped, stop: () => xev.kill() };
}

// Until the window manager on `display` has taken over the screen.
async function windowManagerReady(display) {
  for (let i = 0; i < 300; i++) {
    try {
      const out = execFileSync('/usr/bin/xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'],
        { encoding: 'utf8', env: { ...process.env, DISPLAY: display.name }, timeout: 10000 });
      if (out.includes('window id')) return;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no window manager took the screen');
}

// A desktop of its own: Xvfb with openbox; `stop()` ends both.
async function startDesktop() {
  const display = await startXvfb(1280, 800);
  // openbox keeps its log under HOME's cache folder: here, one that goes with the desktop.
  const wmHome = fs.mkdtempSync(path.join(os.tmpdir(), 'openbox-'));
  const wm = spawn(OPENBOX, [], {
    stdio: 'ignore',
    env: { ...process.env, DISPLAY: display.name, HOME: wmHome, XDG_CACHE_HOME: path.join(wmHome, '.cache') },
  });
  await windowManagerReady(display);
  return {
    display,
    env: { ...process.env, DISPLAY: display.name, WAYLAND_DISPLAY: '' },
    async stop() {
      wm.kill();
      await display.stop();
      fs.rmSync(wmHome, { recursive: true, force: true });
    },
  };
}

// The window as the person running the program meets it: `asNobody` runs the host as
// an ordinary user when the test runs as root (the browser of a root program runs
// otherwise than an ordinary user's).
async function appWindowStartsMaximisedAndStaysSo(asNobody) {
  const desktop = await startDesktop();
  const { env } = desktop;
  const windows = watchMappedWindows(desktop.display);
  const hold = path.join(os.tmpdir(), `window-hold-${process.pid}-${Date.now()}`);
  let host;
  let browser;
  try {
    // The page comes only when the test lets it: the window the browser shows as it
    // creates it, before the host can load the page into it, is maximised by then,
    // not a small one that grows once the page has come.
    const started = startHost(['--instance', 'xvfb-window', '--visible', '--hold-page', hold],
      { env, program: WINDOW_HOST, asNobody, captureErr: true });
    let released = false;
    let readyBeforeThePage = false;
    started.then(() => { readyBeforeThePage = !released; }, () => {});
    const shownBy = Date.now() + 60000;
    const maximised = () => windows.mapped.length > 0 && windows.mapped[0].sizes.some((z) => z.width === 1280 && z.height === 800);
    while (!maximised() && Date.now() < shownBy) await new Promise((r) => setTimeout(r, 100));
    released = true;
    fs.writeFileSync(hold, '');
    host = await started;
    assert.ok(maximised(), `the first window shown was not maximised before the page came: ${JSON.stringify(windows.mapped[0])}`);
    // Nor did the window's own first page count as the page.
    assert.ok(!readyBeforeThePage, 'the page counted as loaded before it came');
    // A window's page can load before the host has read the browser's port.
    if (!host.port) host.port = Number(fs.readFileSync(path.join(host.dir, 'profile', 'DevToolsActivePort'), 'utf8').split('\n')[0]);
    ({ browser } = await attach(host));
    const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('http://rizodiv.localhost/'));

    // Nothing above the page: no tab strip or address bar (a tabbed window has about
    // 150 px there) and no warning bar about a switch (56 px); the window's frame
    // belongs to the window manager and is not counted here.
    assert.strictEqual(await page.evaluate(() => window.outerHeight - window.innerHeight), 0);
    assert.strictEqual(await page.evaluate(() => window.outerWidth - window.innerWidth), 0);
    // Nor is any switch the browser warns about on its command line.
    const args = browserCommandLine(host);
    assert.ok(args, 'the browser of the window was found');
    const bad = args.filter((a) => WARNED_SWITCHES.some((w) => a === w || a.startsWith(`${w}=`)));
    assert.deepStrictEqual(bad, []);

    // The maximised start, whenever the window manager took the window (the host
    // keeps asking for it for 30 s).
    assert.strictEqual(await windowStateBecomes(browser, page, 'maximized', 45000), 'maximized');

    // A second launch brings the window to the front as a permission prompt does
    // (unminimise, then show): a maximised window stays maximised.
    const other = await startHost(['--instance', 'xvfb-window', '--visible'], { env, runtimeDir: host.dir, program: WINDOW_HOST, asNobody }).catch((e) => e);
    assert.ok(other instanceof Error, 'the second launch is handed to the first');
    await host.waitForLine('second-launch', 10000);
    await new Promise((r) => setTimeout(r, 1000));
    assert.strictEqual(await windowState(browser, page), 'maximized');

    // The person minimises the window through the window manager, which tells the
    // host nothing; the next launch brings it back maximised, and the browser is
    // asked nothing it refuses on the way.
    execFileSync(XDOTOOL, ['search', '--onlyvisible', '--name', 'Window host test', 'windowminimize'],
      { env, timeout: 10000 });
    assert.strictEqual(await windowStateBecomes(browser, page, 'minimized', 20000), 'minimized');
    const third = await startHost(['--instance', 'xvfb-window', '--visible'], { env, runtimeDir: host.dir, program: WINDOW_HOST, asNobody }).catch((e) => e);
    assert.ok(third instanceof Error, 'the third launch is handed to the first');
    while (host.lines.filter((l) => l === 'second-launch').length < 2) await host.waitForLine('never', 500).catch(() => {});
    assert.strictEqual(await windowStateBecomes(browser, page, 'maximized', 20000), 'maximized');
    // Its answers to the host's requests have come back by now.
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepStrictEqual(host.errLines.filter((l) => /window:|setWindowBounds/.test(l)), []);

    // The person closes the window: its browser ends with it and the host runs on; the
    // next launch opens a new window on the page.
    const readies = () => host.lines.filter((l) => l.startsWith('ready ')).length;
    const loaded = readies();
    execFileSync(XDOTOOL, ['search', '--onlyvisible', '--name', 'Window host test', 'windowactivate', '--sync',
      'key', '--clearmodifiers', 'ctrl+w'], { env, timeout: 10000 });
    const closedBy = Date.now() + 30000;
    while (browserCommandLine(host) && Date.now() < closedBy) await new Promise((r) => setTimeout(r, 100));
    assert.strictEqual(browserCommandLine(host), null, 'the browser outlived its window');
    assert.strictEqual(host.child.exitCode, null, 'the host ended with the window');
    browser = null;
    const fourth = await startHost(['--instance', 'xvfb-window', '--visible'], { env, runtimeDir: host.dir, program: WINDOW_HOST, asNobody }).catch((e) => e);
    assert.ok(fourth instanceof Error, 'the fourth launch is handed to the first');
    const reopenedBy = Date.now() + 60000;
    while (readies() === loaded && Date.now() < reopenedBy) await new Promise((r) => setTimeout(r, 100));
    assert.ok(readies() > loaded, 'no new window loaded the page');
    assert.ok(shownWindows(desktop.display).length > 0, 'no window is shown');
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (host) await host.stop();
    fs.rmSync(hold, { force: true });
    windows.stop();
    await desktop.stop();
  }
}

for (const [who, asNobody] of [['the user running the tests', false], ['an ordinary user', true]]) {
  test(`the window is an app window that starts maximised and stays so when brought to the front, for ${who}`,
    { skip: (missing.length > 0 && `${missing.join(', ')} not installed`) || (asNobody && process.getuid() !== 0 && 'the tests run as an ordinary user already') },
    () => appWindowStartsMaximisedAndStaysSo(asNobody));
}

// The windows shown on `display` under the test host's title.
function hostWindows(display) {
  try {
    return execFileSync(XDOTOOL, ['search', '--onlyvisible', '--name', 'Window host test'],
      { encoding: 'utf8', env: { ...process.env, DISPLAY: display.name }, timeout: 10000 }).split('\n').filter(Boolean);
  } catch (e) {
    if (e.status === 1) return [];
    throw e;
  }
}

async function waitFor(what, ms, ok) {
  for (const until = Date.now() + ms; !(await ok());) {
    assert.ok(Date.now() < until, what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a window another program destroyed is opened again by the next launch',
  { skip: missing.length > 0 && `${missing.join(', ')} not installed` }, async () => {
    const desktop = await startDesktop();
    const { env, display } = desktop;
    let host;
    let browser;
    try {
      host = await startHost(['--instance', 'xvfb-destroyed', '--visible'], { env, program: WINDOW_HOST });
      await waitFor('the window was not shown', 60000, () => hostWindows(display).length > 0);
      const loaded = host.lines.filter((l) => l.startsWith('ready ')).length;

      // Another client destroys the window; the browser stays up and keeps the page.
      for (const id of hostWindows(display)) execFileSync(XDOTOOL, ['windowclose', id], { env, timeout: 10000 });
      await waitFor('the window was not destroyed', 20000, () => hostWindows(display).length === 0);

      const other = await startHost(['--instance', 'xvfb-destroyed', '--visible'], { env, runtimeDir: host.dir, program: WINDOW_HOST }).catch((e) => e);
      assert.ok(other instanceof Error, 'the second launch is handed to the first');
      await host.waitForLine('second-launch', 10000);
      await waitFor('no window came back', 60000, () => hostWindows(display).length > 0 &&
        host.lines.filter((l) => l.startsWith('ready ')).length > loaded);
      assert.strictEqual(hostWindows(display).length, 1, 'one window, not two');

      // The window shown is the page's, and it draws.
      const ready = host.lines.filter((l) => l.startsWith('ready ')).pop();
      host.port = Number(ready.split(' ')[1]);
      if (!host.port) host.port = Number(fs.readFileSync(path.join(host.dir, 'profile', 'DevToolsActivePort'), 'utf8').split('\n')[0]);
      ({ browser } = await attach(host));
      const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('http://rizodiv.localhost/'));
      assert.ok(page, 'the new window shows the page');
      await page.screenshot({ timeout: 20000 });
    } finally {
      if (browser) await browser.close().catch(() => {});
      if (host) await host.stop();
      await desktop.stop();
    }
  });

const KEY_TEXT = 'sk-live-0123456789abcdef';

test('no browser offers to keep the key typed into the key dialog',
  { skip: missing.length > 0 && `${missing.join(', ')} not installed` }, async () => {
    const desktop = await startDesktop();
    const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'window-keys-'));
    const script = path.join(dir, 'script.json');
    fs.writeFileSync(script, JSON.stringify({
      GetConfig: { value: configFor() }, Edition: { value: 'full' },
      VaultStatusInfo: { value: { supported: true, platform: 'linux', presence_builtin: false, pin_set: false, keys: 0, tampered: [], other_server: [], seal_problem: '', audit_problem: false } },
      VaultBeginEnroll: { value: {
        credential_ref: '0f8fad5b-d9cb-469f-a165-70867728950e', label: 'Weather', scheme: 'header:X-Api-Key', username: '',
        allowed_hosts: ['api.weather.example'], scope: { company_id: 'c1' }, status: 'pending', expires_at: '', platform: 'linux',
      } },
      VaultSubmitEnroll: { value: {
        secret_id: '7c9e6679-7425-40de-944b-e07fc1f90ae7', label: 'Weather', scheme: 'header:X-Api-Key', allowed_hosts: ['api.weather.example'],
        scope: { company_id: 'c1' }, limits: { per_minute: 60, per_day: 5000 }, consent: 'none', protected: { mode: 'none' }, paused: false,
      } },
    }));
    let host;
    let browser;
    try {
      host = await startHost(['--script', script, '--visible'], { env: desktop.env, program: PAGE_HOST });
      if (!host.port) host.port = Number(fs.readFileSync(path.join(host.dir, 'profile', 'DevToolsActivePort'), 'utf8').split('\n')[0]);
      let page;
      ({ browser, page } = await attach(host));
      await pageReady(page);
      const before = shownWindows(desktop.display);
      assert.ok(before.length > 0, 'the window is shown');

      // As the portal opens it; the key typed on the keyboard, Save pressed.
      await page.evaluate(() => { openVaultEnroll('0f8fad5b-d9cb-469f-a165-70867728950e', () => {}); });
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'vault-dialog-key');
      await page.keyboard.type(KEY_TEXT);
      await page.click('#vault-dialog-save');
      await page.waitForFunction(() => !modalVisible('vault-dialog-overlay'));
      // A save-password bubble is a window of its own, shown within moments.
      const deadline = Date.now() + 5000;
      let after = shownWindows(desktop.display);
      while (Date.now() < deadline && after.length === before.length) {
        await new Promise((r) => setTimeout(r, 200));
        after = shownWindows(desktop.display);
      }
      assert.deepStrictEqual(after, before, 'a window appeared after Save');
      // And the profile keeps no password.
      const logins = path.join(host.dir, 'profile', 'Default', 'Login Data');
      if (fs.existsSync(logins)) assert.ok(!fs.readFileSync(logins).includes(KEY_TEXT), 'the key is in the profile');
    } finally {
      if (browser) await browser.close().catch(() => {});
      if (host) await host.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      await desktop.stop();
    }
  });
