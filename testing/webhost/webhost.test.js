// The window host's page rules on the real browser: calls through the bridge, their
// concurrency, the origin gate for frames and foreign pages, and UI event order.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startHost, attach, kStartUrl, until, allowPageErrors } = require('./host');

let host;
let browser;
let page;
let foreign;  // a page of another origin, on 127.0.0.1
let foreignUrl;
const foreignPaths = [];  // the paths the foreign server was asked for, in order
// The host's message boxes run a script that writes its arguments here, one per line.
let dialogDir;
let dialogLog;

before(async () => {
  foreign = http.createServer((req, res) => {
    if (process.env.WEBHOST_TEST_DEBUG) console.error('foreign request', req.url, req.headers['sec-fetch-dest']);
    foreignPaths.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title><p>another origin</p>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreignUrl = `http://127.0.0.1:${foreign.address().port}/`;
  dialogDir = fs.mkdtempSync(path.join(os.tmpdir(), 'webhost-dialogs-'));
  dialogLog = path.join(dialogDir, 'boxes');
  const dialogProgram = path.join(dialogDir, 'zenity');
  fs.writeFileSync(dialogProgram, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dialogLog}'\n`, { mode: 0o755 });
  host = await startHost(['--dialogs', dialogProgram]);
  ({ browser, page } = await attach(host));
  await page.waitForFunction(() => window.results !== undefined);
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (host) await host.stop();
  if (foreign) foreign.close();
  if (dialogDir) fs.rmSync(dialogDir, { recursive: true, force: true });
});

// What the bound methods recorded, asked through the bridge itself.
async function recorded() {
  return page.evaluate(() => window.go.main.App.Recorded());
}

// Calls Record(tag) by posting straight through the browser binding of `frame`, as a
// document there could; answers whether that document had the binding at all.
async function postRecordFrom(frame, tag) {
  return frame.evaluate((t) => {
    if (typeof window.__nimbrookBridge !== 'function') return false;
    window.__nimbrookBridge(JSON.stringify({ name: 'main.App.Record', args: [t], callbackID: t }));
    return true;
  }, tag);
}

async function settle(tag) {
  // Calls from one document are gated in order; a marker after them shows they were seen.
  await page.evaluate((t) => window.go.main.App.Record(t), tag);
  await new Promise((r) => setTimeout(r, 300));
}

test('a button calls Edition and the answer reaches the page', async () => {
  await page.click('#edition');
  await page.waitForFunction(() => window.results.includes('edition:full'));
});

test('the test browser runs no page of its own beside the host\'s', async () => {
  // A page the browser builds for its own window (the address bar's popup) would cost
  // every test host more processor time than the page it is there for.
  const cdp = await browser.newBrowserCDPSession();
  try {
    const { targetInfos } = await cdp.send('Target.getTargets');
    assert.deepStrictEqual(targetInfos.filter((t) => t.url.startsWith('chrome://')).map((t) => t.url), []);
  } finally {
    await cdp.detach();
  }
});

test('a slow and a quick call run at once: the quick one answers first', async () => {
  await page.evaluate(() => { window.results.length = 0; });
  await page.click('#both');
  await page.waitForFunction(() => window.results.length === 2, null, { timeout: 10000 });
  assert.deepStrictEqual(await page.evaluate(() => window.results), ['quick:quick', 'slow:slow']);
});

test('a failing method rejects the promise with its error text', async () => {
  const error = await page.evaluate(() => window.go.main.App.Fail().then(() => 'resolved', (e) => String(e)));
  assert.strictEqual(error, 'this method always fails');
});

test('UI events arrive in order after subscribing, before the answer of the call that sent them', async () => {
  const ticks = await page.evaluate(async () => {
    window.ticks.length = 0;
    await window.go.main.App.Emit(50);
    return window.ticks.slice();
  });
  assert.deepStrictEqual(ticks, Array.from({ length: 50 }, (_, i) => i + 1));
});

test('a burst of UI events after the call answered reaches the page whole and in order', async () => {
  await page.evaluate(() => { window.ticks.length = 0; });
  assert.strictEqual(await page.evaluate(() => window.go.main.App.EmitLater(1500)), 1500);
  await page.waitForFunction(() => window.ticks.length >= 1500, null, { timeout: 20000 });
  // Anything late would land after the count was reached.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepStrictEqual(await page.evaluate(() => window.ticks.slice()), Array.from({ length: 1500 }, (_, i) => i + 1));
});

test('a frame at the start origin passes the gate', async () => {
  const frame = page.frames().find((f) => f.url() === `${kStartUrl}frame.html`);
  assert.ok(frame, 'the same-origin frame is there');
  assert.strictEqual(await postRecordFrom(frame, 'from-same-origin-frame'), true);
  await settle('marker-same');
  assert.ok((await recorded()).includes('from-same-origin-frame'));
});

test('frames of other origins are dropped silently', async () => {
  // A public origin, answered by Playwright itself: the browser keeps pages it did not
  // fetch from a network address from framing loopback servers.
  const other = 'http://foreign.example/';
  await page.route(`${other}**`, (route) => route.fulfill({
    contentType: 'text/html', body: '<!doctype html><title>foreign</title><p>another origin</p>',
  }));
  try {
    await page.evaluate((src) => {
      for (const s of [src, 'data:text/html,<p>data frame</p>']) {
        const f = document.createElement('iframe');
        f.src = s;
        document.body.appendChild(f);
      }
    }, other);
    let dataFrame;
    let foreignFrame;
    for (let i = 0; i < 200 && !(dataFrame && foreignFrame); i++) {
      dataFrame = page.frames().find((f) => f.url().startsWith('data:'));
      foreignFrame = page.frames().find((f) => f.url() === other);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(dataFrame && foreignFrame,
      'both frames loaded: ' + page.frames().map((f) => f.url()).join(' '));
    await foreignFrame.waitForLoadState();
    // The data frame shares the page's process and so has the binding: only the gate
    // stands between it and App.
    assert.strictEqual(await postRecordFrom(dataFrame, 'from-data-frame'), true);
    await postRecordFrom(foreignFrame, 'from-foreign-frame');
    await settle('marker-frames');
    const seen = await recorded();
    assert.ok(seen.includes('marker-frames'));
    assert.ok(!seen.includes('from-data-frame'), 'data frame was not dropped');
    assert.ok(!seen.includes('from-foreign-frame'), 'foreign frame was not dropped');
  } finally {
    await page.unroute(`${other}**`);
  }
});

test('the top page navigated elsewhere cannot call, and the app page can again after', async () => {
  await page.goto(foreignUrl);
  const hadBinding = await postRecordFrom(page.mainFrame(), 'from-elsewhere');
  assert.strictEqual(hadBinding, true, 'the binding follows the page, so the gate must drop it');
  await new Promise((r) => setTimeout(r, 300));
  await page.goto(kStartUrl);
  await page.waitForFunction(() => window.results !== undefined);
  await settle('marker-back');
  const seen = await recorded();
  assert.ok(seen.includes('marker-back'));
  assert.ok(!seen.includes('from-elsewhere'));
});

test('the page is served from memory: the main page uncached with the runtime, others by type', async () => {
  allowPageErrors(page, /Failed to load resource: .*404.*\/nothing-here\.css/);
  const main = await page.evaluate(async () => {
    const r = await fetch('/');
    return { status: r.status, cache: r.headers.get('cache-control'), type: r.headers.get('content-type'), body: await r.text() };
  });
  assert.strictEqual(main.status, 200);
  assert.strictEqual(main.cache, 'no-cache');
  assert.match(main.type, /^text\/html/);
  assert.match(main.body, /window\.__nimbrookBindings=\[.*"main\.App\.Edition"/);
  const missing = await page.evaluate(async () => (await fetch('/nothing-here.css')).status);
  assert.strictEqual(missing, 404);
  const ua = await page.evaluate(() => navigator.userAgent);
  assert.match(ua, / NimbrookRizodiv$/);
});

test('only the portal origins may use the microphone, framed in the page too; every other permission is refused', async () => {
  // The origins refused the microphone say so in the console.
  allowPageErrors(page, /Permissions policy violation: microphone is not allowed/);
  const portal = 'https://portal.example/';
  const other = 'https://other.example/';
  for (const origin of [portal, other]) {
    await page.route(`${origin}**`, (route) => route.fulfill({ contentType: 'text/html', body: '<p>framed</p>' }));
  }
  const states = (where) => where.evaluate(async () => {
    const out = {};
    for (const name of ['microphone', 'camera', 'geolocation', 'notifications']) {
      out[name] = (await navigator.permissions.query({ name })).state;
    }
    return out;
  });
  // What a recording attempt meets: the name of its refusal, or "open".
  const capture = (where) => where.evaluate(() => Promise.race([
    navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { s.getTracks().forEach((t) => t.stop()); return 'open'; }, (e) => e.name),
    new Promise((r) => setTimeout(() => r('no answer'), 5000)),
  ]));
  // A new list of origins loads the page again, under the header that names them.
  const setOrigins = async (origins) => {
    const reloaded = page.waitForEvent('load');
    // Not awaited in the page: the reload may come before the call's answer.
    await page.evaluate((o) => { window.go.main.App.SetMediaOrigins(o).catch(() => {}); }, origins);
    await reloaded;
    await page.waitForFunction(() => window.go && window.go.main);
  };
  // Both frames delegate the microphone, as the portal frames of the window do.
  const frames = async () => {
    await page.evaluate(([a, b]) => Promise.all([a, b].map((src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.allow = 'microphone';
      f.src = src;
      f.onload = resolve;
      document.body.appendChild(f);
    }))), [portal, other]);
    return [portal, other].map((url) => page.frames().find((f) => f.url() === url));
  };
  try {
    await setOrigins(['HTTPS://Portal.Example/any/path']);
    const [framedPortal, framedOther] = await frames();
    // The grant is sent without waiting; give it a moment to land.
    await until(framedPortal, async () =>
      (await navigator.permissions.query({ name: 'microphone' })).state === 'granted', null, { timeout: 5000 });
    const app = await states(page);
    assert.deepStrictEqual(await states(framedPortal), { microphone: 'granted', camera: 'denied', geolocation: 'denied', notifications: 'denied' });
    // Recording is what counts: the framed portal and the page itself (a frame inherits
    // the microphone only from a page that has it) may, the other frame may not.
    assert.deepStrictEqual(await Promise.all([framedPortal, page, framedOther].map(capture)),
      ['open', 'open', 'NotAllowedError']);
    await page.goto(portal);
    const atPortal = await states(page);
    await page.goto(kStartUrl);
    await page.waitForFunction(() => window.go && window.go.main);
    await setOrigins([]);
    const [stillFramed] = await frames();
    assert.deepStrictEqual([await capture(stillFramed), await capture(page)], ['NotAllowedError', 'NotAllowedError']);
    await page.goto(portal);
    await until(page, async () =>
      (await navigator.permissions.query({ name: 'microphone' })).state === 'denied', null, { timeout: 5000 });
    assert.deepStrictEqual(app, { microphone: 'granted', camera: 'denied', geolocation: 'denied', notifications: 'denied' });
    assert.deepStrictEqual(atPortal, { microphone: 'granted', camera: 'denied', geolocation: 'denied', notifications: 'denied' });
  } finally {
    // Away from the portal first: its favicon, fetched after the load, would otherwise
    // go to the network once the routes are gone, and fail there.
    await page.goto(kStartUrl);
    await page.waitForFunction(() => window.go && window.go.main);
    for (const origin of [portal, other]) await page.unroute(`${origin}**`);
  }
});

test('a portal on this computer over plain http loads in a frame; without one, loopback stays closed', async () => {
  // Loopback refused to a public portal is reported by the browser.
  allowPageErrors(page, /from-portal-fetch/);
  const setOrigins = async (origins) => {
    const reloaded = page.waitForEvent('load');
    await page.evaluate((o) => { window.go.main.App.SetMediaOrigins(o).catch(() => {}); }, origins);
    await reloaded;
    await page.waitForFunction(() => window.go && window.go.main);
  };
  const frameAt = (src) => page.evaluate((s) => {
    const f = document.createElement('iframe');
    f.src = s;
    document.body.appendChild(f);
  }, src);
  // What the window's portal frames are delegated, on a public origin.
  const publicPortal = 'http://portal.example/';
  await page.route(`${publicPortal}**`, (route) => route.fulfill({ contentType: 'text/html', body: '<p>portal</p>' }));
  const reached = async (path) => {
    for (let i = 0; i < 300 && !foreignPaths.includes(path); i++) await new Promise((r) => setTimeout(r, 50));
    return foreignPaths.includes(path);
  };
  try {
    // A public portal: the page may not frame this computer's servers.
    await setOrigins(['https://portal.example/']);
    await frameAt(`${foreignUrl}closed`);
    // The browser refuses before any request leaves; the allowed frame below then
    // shows that frames of this page do reach the server.
    await new Promise((r) => setTimeout(r, 2000));
    assert.ok(!foreignPaths.includes('/closed'), foreignPaths.join(' '));

    // A portal on this computer beside a public one.
    await setOrigins([foreignUrl, publicPortal]);
    await frameAt(`${foreignUrl}open`);
    let framed;
    for (let i = 0; i < 300 && !framed; i++) {
      framed = page.frames().find((f) => f.url() === `${foreignUrl}open`);
      if (!framed) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(framed, page.frames().map((f) => f.url()).join(' '));
    await until(framed, () => document.title === 'elsewhere', null, { timeout: 15000 });
    assert.ok(foreignPaths.includes('/open'), foreignPaths.join(' '));

    // The allowance is the page's own: the public portal's frame, delegated what the
    // window's portal frames are, reaches no server on this computer, by a frame or a fetch.
    await page.evaluate((src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.allow = 'microphone; autoplay';
      f.src = src;
      f.onload = resolve;
      document.body.appendChild(f);
    }), publicPortal);
    const portalFrame = page.frames().find((f) => f.url() === publicPortal);
    assert.ok(portalFrame, page.frames().map((f) => f.url()).join(' '));
    await portalFrame.evaluate((base) => {
      const f = document.createElement('iframe');
      f.src = `${base}from-portal-frame`;
      document.body.appendChild(f);
      fetch(`${base}from-portal-fetch`, { mode: 'no-cors' }).catch(() => {});
    }, foreignUrl);
    // A later frame of the page gets there, so the portal's tries had their time.
    await frameAt(`${foreignUrl}after`);
    assert.ok(await reached('/after'), foreignPaths.join(' '));
    await new Promise((r) => setTimeout(r, 2000));
    assert.ok(!foreignPaths.some((p) => p.startsWith('/from-portal')), foreignPaths.join(' '));

    // The portal moves off this computer: the allowance goes with it.
    await setOrigins(['https://portal.example/']);
    await frameAt(`${foreignUrl}lapsed`);
    await new Promise((r) => setTimeout(r, 2000));
    assert.ok(!foreignPaths.includes('/lapsed'), foreignPaths.join(' '));
  } finally {
    await page.unroute(`${publicPortal}**`);
    await setOrigins([]);
  }
});

test('a person\'s click on the sign-in link in a portal frame asks the app page instead', async () => {
  const portal = 'https://portal.example';
  const body = '<!doctype html><a id="go" href="/api/auth/oauth/google">Google</a> ' +
    '<a id="register" href="/api/auth/oauth/google?mode=register">Register</a>';
  await page.route(`${portal}/**`, (route) => route.fulfill({ contentType: 'text/html', body }));
  try {
    await page.evaluate((src) => {
      window.messages.length = 0;
      const f = document.createElement('iframe');
      f.id = 'portal';
      f.src = src;
      document.body.appendChild(f);
    }, `${portal}/chat`);
    const frame = await (await page.waitForSelector('#portal')).contentFrame();
    await frame.waitForSelector('#go');
    // A synthetic click is not the person's: it navigates as usual would, and sends nothing.
    await frame.evaluate(() => {
      document.getElementById('go').addEventListener('click', (e) => e.preventDefault(), { once: true });
      document.getElementById('go').click();
    });
    await frame.click('#go');
    await page.waitForFunction(() => window.messages.length > 0);
    assert.deepStrictEqual(await page.evaluate(() => window.messages),
      [{ origin: portal, data: { type: 'nimbrook-app', op: 'browser-sign-in' } }]);
    assert.strictEqual(frame.url(), `${portal}/chat`);
    // The registration link keeps its own flow.
    await Promise.all([frame.waitForNavigation(), frame.click('#register')]);
    assert.strictEqual(frame.url(), `${portal}/api/auth/oauth/google?mode=register`);
    assert.strictEqual(await page.evaluate(() => window.messages.length), 1);
  } finally {
    await page.unroute(`${portal}/**`);
  }
});

test('a portal session script runs in a new foreign frame before its own scripts, and can be replaced or removed', async () => {
  const portal = 'https://portal-session.example';
  const body = '<!doctype html><script>window.sawEarly = window.early || null;</script><p>portal</p>';
  await page.route(`${portal}/**`, (route) => route.fulfill({ contentType: 'text/html', body }));
  const install = (text) => page.evaluate((t) => window.go.main.App.InstallPortalSessionScript(t), text);
  const frameSaw = async (id) => {
    await page.evaluate(([frameId, src]) => {
      const f = document.createElement('iframe');
      f.id = frameId;
      f.src = src;
      document.body.appendChild(f);
    }, [id, `${portal}/app/dashboard`]);
    const frame = await (await page.waitForSelector(`#${id}`)).contentFrame();
    await frame.waitForSelector('p');
    return frame.evaluate(() => window.sawEarly);
  };
  try {
    await install('window.early = "first";');
    assert.strictEqual(await frameSaw('ps1'), 'first');
    await install('window.early = "second";');
    assert.strictEqual(await frameSaw('ps2'), 'second');
    await install('');
    assert.strictEqual(await frameSaw('ps3'), null);
  } finally {
    await page.unroute(`${portal}/**`);
  }
});

test('the sidebar script restores the saved state and reports changes of its own user only', async () => {
  // Served from a port, as a portal may be: the script must know its origin with it.
  const portal = 'https://portal-sidebar.example:8443';
  const body = '<!doctype html><p>portal</p>';
  await page.route(`${portal}/**`, (route) => route.fulfill({ contentType: 'text/html', body }));
  const App = (name, ...args) => page.evaluate(([n, a]) => window.go.main.App[n](...a), [name, args]);
  // The portal's own sign-in, put in before the sidebar script runs.
  const signedIn = (user) => App('InstallPortalSessionScript',
    user ? `localStorage.setItem("nimbrook_user", ${JSON.stringify(JSON.stringify({ id: user }))});` : '');
  await page.evaluate(() => {
    window.sidebarPosts = [];
    window.addEventListener('message', (e) => {
      if (e.data && (e.data.op === 'sidebar-state' || e.data.op === 'portal-prefs')) {
        window.sidebarPosts.push({ origin: e.origin, data: e.data });
      }
    });
  });
  const open = async (id, pathName) => {
    await page.evaluate(() => { window.sidebarPosts = []; });
    await page.evaluate(([frameId, src]) => {
      const f = document.createElement('iframe');
      f.id = frameId;
      f.src = src;
      document.body.appendChild(f);
    }, [id, `${portal}${pathName}`]);
    const frame = await (await page.waitForSelector(`#${id}`)).contentFrame();
    await frame.waitForSelector('p');
    return frame;
  };
  const posts = () => page.evaluate(() => window.sidebarPosts.map((p) => p.data));
  try {
    await App('InstallPortalSidebarScript', portal, 'u1', 7,
      { sidebar_teams_open: '{"b":false,"a":true}', tutorial_v1_done: '1', cookie_consent: 'accepted' });
    await signedIn('u1');
    const frame = await open('sb1', '/app/home');
    // Restored in normal form; only the kept preference comes back by itself.
    assert.strictEqual(await frame.evaluate(() => localStorage.getItem('sidebar_teams_open')), '{"a":true,"b":false}');
    assert.strictEqual(await frame.evaluate(() => localStorage.getItem('tutorial_v1_done')), '1');
    assert.strictEqual(await frame.evaluate(() => localStorage.getItem('cookie_consent')), null);
    await until(page, () => window.sidebarPosts.length === 2, undefined, { timeout: 30000 });
    assert.deepStrictEqual(await posts(), [
      { type: 'nimbrook-app', op: 'sidebar-state', userID: 'u1', generation: 7, value: '{"a":true,"b":false}' },
      { type: 'nimbrook-app', op: 'portal-prefs', userID: 'u1', generation: 7, prefs: { tutorial_v1_done: '1' } },
    ]);
    await frame.evaluate(() => {
      localStorage.setItem('sidebar_teams_open', '{"c":true}');
      localStorage.setItem('sidebar_teams_open', '{"c":true}');
      localStorage.setItem('cookie_consent', 'declined');
      localStorage.setItem('unrelated', 'x');
      localStorage.clear();
    });
    await until(page, () => window.sidebarPosts.length === 5, undefined, { timeout: 30000 });
    await new Promise((r) => setTimeout(r, 300));
    const later = (await posts()).slice(2);
    assert.deepStrictEqual(later, [
      { type: 'nimbrook-app', op: 'sidebar-state', userID: 'u1', generation: 7, value: '{"c":true}' },
      { type: 'nimbrook-app', op: 'portal-prefs', userID: 'u1', generation: 7,
        prefs: { cookie_consent: 'declined', tutorial_v1_done: '1' } },
      { type: 'nimbrook-app', op: 'sidebar-state', userID: 'u1', generation: 7, value: '{}' },
    ]);
    assert.ok((await page.evaluate(() => window.sidebarPosts.every((p) => p.origin === 'https://portal-sidebar.example:8443'))));

    // Another user signed in to the frame, or a page outside /app: nothing is put
    // back and nothing reported.
    const drop = (id) => page.evaluate((frameId) => document.getElementById(frameId).remove(), id);
    await drop('sb1');
    for (const [id, user, pathName] of [['sb2', 'u2', '/app/x'], ['sb3', 'u1', '/other']]) {
      await signedIn(user);
      const other = await open(id, pathName);
      await other.evaluate(() => localStorage.setItem('sidebar_teams_open', '{"z":true}'));
      await new Promise((r) => setTimeout(r, 500));
      assert.deepStrictEqual(await posts(), [], `${id} reported`);
      assert.strictEqual(await other.evaluate(() => localStorage.getItem('tutorial_v1_done')), null, id);
      await other.evaluate(() => localStorage.clear());
      await drop(id);
    }
  } finally {
    await App('InstallPortalSidebarScript', 'file:///nothing', 'u1', 0, {});
    await signedIn('');
    await page.unroute(`${portal}/**`);
  }
});

test('the start origin never reaches the network: not from a popup, a worker or a service worker', async (t) => {
  // The probes the host refuses fail in the page, as they should.
  allowPageErrors(page, /Failed to load resource: .*404.*probe-|An unknown error occurred when fetching the script/);
  // The origin's own host name resolves to this computer: a listener on port 80 would
  // answer whatever the host lets through. Other programs on this computer may send it
  // requests too, so only those carrying this run's tag count.
  const tag = `probe-${process.pid}-${Date.now()}`;
  const seen = [];
  const trap = http.createServer((req, res) => {
    if (req.url.includes(tag)) seen.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><p>from the network</p>');
  });
  const listening = await new Promise((resolve) => {
    trap.once('error', () => resolve(false));
    trap.listen(80, '127.0.0.1', () => resolve(true));
  });
  if (!listening) {
    t.skip('port 80 of 127.0.0.1 cannot be taken here');
    return;
  }
  try {
    const popupSeen = page.context().waitForEvent('page', { timeout: 5000 }).catch(() => null);
    const started = Date.now();
    const serviceWorker = await page.evaluate(async (probe) => {
      window.open(`http://rizodiv.localhost/popup-${probe}.html`);
      const code = `fetch('http://rizodiv.localhost/worker-${probe}').catch(() => {});`;
      new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
      fetch(`http://rizodiv.localhost:80/port-${probe}`).catch(() => {});
      try {
        await navigator.serviceWorker.register(`/js/page.js?${probe}`);
        return 'registered';
      } catch (e) {
        return 'refused';
      }
    }, tag);
    const answeredAfter = Date.now() - started;
    const popup = await popupSeen;
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepStrictEqual(seen, [], 'requests for the start origin reached a listener');
    assert.strictEqual(serviceWorker, 'refused');
    // Refused at once, not when the browser gives up on a worker that never ran (90 s).
    assert.ok(answeredAfter < 45000, `the service worker was refused after ${answeredAfter} ms`);
    if (popup) {
      assert.ok(!(await popup.content()).includes('from the network'));
      await popup.close();
    }
  } finally {
    trap.close();
    trap.closeAllConnections();
  }
});

test('the start origin\'s host under another port or scheme reaches no listener either', async () => {
  // The browser resolves every name under ".localhost" to this computer, so the host
  // fails whatever of that host it does not serve; a listener of any user could be there.
  const tag = `other-${process.pid}-${Date.now()}`;
  // The page's own fetches of those addresses fail, as they must, and say so.
  allowPageErrors(page, new RegExp(`Failed to load resource: net::ERR_BLOCKED_BY_CLIENT.*${tag}`));
  const seen = [];
  const trap = http.createServer((req, res) => {
    if (req.url.includes(tag)) seen.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><p>from the network</p>');
  });
  await new Promise((r) => trap.listen(0, '127.0.0.1', r));
  const { port } = trap.address();
  try {
    const popupSeen = page.context().waitForEvent('page', { timeout: 5000 }).catch(() => null);
    const answers = await page.evaluate(async ({ port, tag }) => {
      const f = document.createElement('iframe');
      f.id = 'other-port';
      f.src = `http://rizodiv.localhost:${port}/frame-${tag}`;
      document.body.appendChild(f);
      window.open(`http://rizodiv.localhost.:${port}/popup-${tag}`);
      const tries = [`http://rizodiv.localhost:${port}/fetch-${tag}`, `http://rizodiv.localhost.:${port}/dot-${tag}`,
        `https://rizodiv.localhost:${port}/tls-${tag}`];
      return Promise.all(tries.map((u) => fetch(u).then(() => 'answered', () => 'failed')));
    }, { port, tag });
    const popup = await popupSeen;
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepStrictEqual(seen, [], 'requests for the start origin\'s host reached a listener');
    assert.deepStrictEqual(answers, ['failed', 'failed', 'failed']);
    if (popup) {
      assert.ok(!(await popup.content()).includes('from the network'));
      await popup.close();
    }
  } finally {
    await page.evaluate(() => { const f = document.getElementById('other-port'); if (f) f.remove(); });
    trap.close();
    trap.closeAllConnections();
  }
});

test('a start-origin document the host did not serve cannot call', async () => {
  const forged = `${kStartUrl}forged.html`;
  // Answered by Playwright's own interception, not by the host.
  await page.route(forged, (route) => route.fulfill({ contentType: 'text/html', body: '<p>forged</p>' }));
  try {
    await page.evaluate((src) => {
      const f = document.createElement('iframe');
      f.id = 'forged';
      f.src = src;
      document.body.appendChild(f);
    }, forged);
    const frame = await (await page.waitForSelector('#forged')).contentFrame();
    await frame.waitForSelector('p');
    assert.strictEqual(await frame.evaluate(() => document.body.textContent), 'forged');
    assert.strictEqual(await postRecordFrom(frame, 'from-forged'), true);
    await settle('marker-forged');
    const seen = await recorded();
    assert.ok(seen.includes('marker-forged'));
    assert.ok(!seen.includes('from-forged'), 'a document the host never served was heard');
  } finally {
    await page.unroute(forged);
    await page.evaluate(() => document.getElementById('forged').remove());
  }
});

// tinyproxy (a real HTTP proxy) on a free loopback port, logging each request.
async function startRecordingProxy() {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const p = probe.address().port;
      probe.close(() => resolve(p));
    });
  });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'webhost-proxy-'));
  const log = path.join(dir, 'tinyproxy.log');
  fs.writeFileSync(path.join(dir, 'tinyproxy.conf'), [`Port ${port}`, 'Listen 127.0.0.1', 'Timeout 30',
    'Allow 127.0.0.1', 'LogLevel Connect', `LogFile "${log}"`, ''].join('\n'));
  const child = spawn('/usr/bin/tinyproxy', ['-d', '-c', path.join(dir, 'tinyproxy.conf')], { stdio: 'ignore' });
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `http://127.0.0.1:${port}`,
    // The "Request" lines: one per request the proxy was asked to carry.
    requests: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '').split('\n')
      .filter((l) => l.includes('Request (file descriptor')),
    stop() {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('the window\'s browser asks no server for anything the page did not ask for', async () => {
  const proxy = await startRecordingProxy();
  // Without a desktop's own settings the browser takes its proxy from these.
  const env = { ...process.env, http_proxy: proxy.url, https_proxy: proxy.url, all_proxy: proxy.url };
  delete env.no_proxy;
  delete env.NO_PROXY;
  let quiet;
  let b;
  try {
    quiet = await startHost([], { env });
    ({ browser: b } = await attach(quiet));
    // The browser's first seconds are when it would call home.
    await new Promise((r) => setTimeout(r, 8000));
    const own = b.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(kStartUrl));
    // The page's own request goes nowhere: the recording proxy answers nothing useful.
    allowPageErrors(own, /page-asked\.example/);
    // What the page asks for does go through the proxy: the log is this browser's.
    await own.evaluate(() => fetch('http://page-asked.example/').catch(() => {}));
    for (let i = 0; i < 100 && !proxy.requests().some((l) => l.includes('page-asked.example')); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await new Promise((r) => setTimeout(r, 1000));
    const requests = proxy.requests();
    assert.strictEqual(requests.length, 1, requests.join('\n'));
    assert.match(requests[0], /GET http:\/\/page-asked\.example\//);
  } finally {
    if (b) await b.close().catch(() => {});
    if (quiet) await quiet.stop();
    proxy.stop();
  }
});

test('closing the window keeps the program running; the next launch opens it again', async () => {
  const own = await startHost(['--instance', 'reopen']);
  const same = { runtimeDir: own.dir };
  const other = await startHost(['--instance', 'reopen'], same).catch((e) => e);
  try {
    assert.ok(other instanceof Error, 'a second launch forwards and exits instead of running');
    // The first answers the second before it runs its callback.
    await own.waitForLine('second-launch', 10000);
    const { browser: b, page: p } = await attach(own);
    await p.close();
    await new Promise((r) => setTimeout(r, 300));
    assert.strictEqual(own.child.exitCode, null, 'the host still runs without its window');
    const readyBefore = own.lines.filter((l) => l.startsWith('ready ')).length;
    await b.close().catch(() => {});
    const third = await startHost(['--instance', 'reopen'], same).catch((e) => e);
    assert.ok(third instanceof Error);
    for (let i = 0; i < 200 && own.lines.filter((l) => l.startsWith('ready ')).length === readyBefore; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const port = Number(own.lines.filter((l) => l.startsWith('ready ')).pop().split(' ')[1]);
    const again = await attach({ port });
    assert.strictEqual(await again.page.evaluate(() => window.go.main.App.Edition()), 'full');
    await again.browser.close().catch(() => {});
  } finally {
    await own.stop();
  }
});

test('a wait in the page is asked anew when the page loads again under it', async () => {
  // The first ask reloads the page and never answers: Playwright drops it with the
  // page it ran in. The wait goes on in the page loaded again.
  await page.evaluate(() => sessionStorage.removeItem('until-reloaded'));
  const answer = await until(page, () => {
    if (sessionStorage.getItem('until-reloaded')) return 'asked anew';
    sessionStorage.setItem('until-reloaded', '1');
    location.reload();
    return new Promise(() => {});
  }, undefined, { timeout: 20000 });
  assert.strictEqual(answer, 'asked anew');
});

test('the browser going away ends the host with an error', async () => {
  const cdp = await browser.newBrowserCDPSession();
  cdp.send('Browser.crash').catch(() => {});
  const line = await host.waitForLine('browser-gone', 20000);
  assert.match(line, /browser/);
  browser = null;
  // The error box came first: the host goes on only once the box is closed.
  const box = fs.readFileSync(dialogLog, 'utf8').split('\n');
  assert.ok(box.includes('--error'), box.join(' | '));
  assert.ok(box.includes('--text=The browser process crashed and the application needs to be restarted.'),
    box.join(' | '));
});
