// The in-window live view of this computer through the real program: the portal frame
// opens it, the program streams a private X display to the page, and the person's stop
// ends it. Skipped when Xvfb is not installed.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { openProgram, signedInPortal } = require('./program_host');
const { until } = require('../../testing/webhost/host');
const { XVFB, startXvfb } = require('../../testing/webhost/xvfb');

const WIDTH = 1024;
const HEIGHT = 768;

const run = (argv, env) => new Promise((resolve) => {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'ignore'], env });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.once('exit', (code) => resolve({ code, out }));
});

// A private bus with logind's stand-in on it, for the program's lock probe: one
// session "c1", unlocked and active. Resolves to { address, stop }.
async function startLogind() {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const children = [bus];
  const stop = () => { for (const c of children.reverse()) c.kill(); };
  try {
    const address = await new Promise((resolve, reject) => {
      readline.createInterface({ input: bus.stdout }).once('line', resolve);
      bus.once('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
      setTimeout(() => reject(new Error('dbus-daemon printed no address in time')), 30000).unref();
    });
    const env = Object.assign({}, process.env, { DBUS_SESSION_BUS_ADDRESS: address });
    children.push(spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '-t', 'logind'], { stdio: 'ignore', env }));
    const gdbus = (dest, objectPath, method, ...args) => run(['gdbus', 'call', '--address', address, '--dest', dest,
      '--object-path', objectPath, '--method', method, ...args], env);
    const login1 = 'org.freedesktop.login1';
    for (const until = Date.now() + 30000; ;) {
      const owned = await gdbus('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', login1);
      if (owned.out.includes('true')) break;
      if (Date.now() > until) throw new Error('the logind stand-in did not start in time');
      await new Promise((r) => setTimeout(r, 100));
    }
    const mock = (objectPath, method, ...args) => gdbus(login1, objectPath, `org.freedesktop.DBus.Mock.${method}`, ...args);
    for (const [objectPath, method, ...args] of [
      ['/org/freedesktop/login1', 'AddSession', 'c1', 'seat0', '1000', 'ada', 'true'],
      ['/org/freedesktop/login1/session/c1', 'UpdateProperties', 'org.freedesktop.login1.Session',
        "{'LockedHint': <false>, 'Active': <true>}"],
    ]) {
      const r = await mock(objectPath, method, ...args);
      if (r.code !== 0) throw new Error(`logind stand-in: ${method} failed`);
    }
    return { address, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

test('the portal frame opens the live view of this computer, its frames show the display, and the stop ends it',
  { skip: !fs.existsSync(XVFB) && 'Xvfb is not installed' }, async () => {
    const display = await startXvfb(WIDTH, HEIGHT);
    let logind;
    let s;
    try {
      logind = await startLogind();
      s = await openProgram({
        signedIn: true,
        // logind is asked on the system bus, which is the stand-in's here.
        env: {
          DISPLAY: display.name, XDG_SESSION_TYPE: 'x11', WAYLAND_DISPLAY: '', XDG_SESSION_ID: 'c1',
          DBUS_SYSTEM_BUS_ADDRESS: logind.address,
        },
      });
      const portal = await signedInPortal(s);
      assert.ok(portal, 'the signed-in portal is in its frame');

      // The portal keeps the first frame and counts the rest, so that reading what it
      // got does not copy every picture.
      await portal.evaluate(() => {
        window.view = { opened: null, frames: 0, first: null, states: [], bad: [] };
        addEventListener('message', (e) => {
          if (e.source !== parent || !e.data || e.data.type !== 'nimbrook-app') return;
          if (e.data.op === 'screencast-open') view.opened = e.data;
          if (e.data.op !== 'screencast-msg') return;
          let msg;
          try {
            msg = JSON.parse(e.data.data);
          } catch (err) {
            view.bad.push(String(e.data.data).slice(0, 100));
            return;
          }
          if (msg.type === 'frame') {
            view.frames += 1;
            if (!view.first) view.first = msg;
          } else if (msg.type === 'state') {
            view.states.push({ active: msg.active, paused: msg.paused, machine: msg.machine, supported: msg.supported });
          }
        });
        send({ op: 'screencast-open', id: 'v1', machine: 'local' });
      });
      const opened = await (await portal.waitForFunction(() => view.opened, null, { timeout: 30000 })).jsonValue();
      assert.deepStrictEqual(opened, { type: 'nimbrook-app', op: 'screencast-open', id: 'v1', error: '' });

      // A frame of the whole display, which the portal decodes as a JPEG of its size.
      const first = await (await portal.waitForFunction(() => view.first, null, { timeout: 30000 })).jsonValue();
      assert.strictEqual(first.view.mode, 'display', JSON.stringify(first.view));
      assert.deepStrictEqual([first.tile.w, first.tile.h], [WIDTH, HEIGHT]);
      const picture = await portal.evaluate(async (data) => {
        const img = new Image();
        img.src = 'data:image/jpeg;base64,' + data;
        await img.decode();
        const head = atob(data.slice(0, 8));
        return { w: img.naturalWidth, h: img.naturalHeight, soi: [head.charCodeAt(0), head.charCodeAt(1)] };
      }, first.data);
      assert.deepStrictEqual(picture, { w: WIDTH, h: HEIGHT, soi: [0xff, 0xd8] });
      assert.deepStrictEqual([first.metadata.width, first.metadata.height], [WIDTH, HEIGHT]);
      const active = await (await portal.waitForFunction(() => view.states.find((m) => m.active), null, { timeout: 30000 })).jsonValue();
      assert.deepStrictEqual(active, { active: true, paused: false, machine: 'local', supported: true });

      // The person's stop: the session ends, and no frame follows once it has settled,
      // not even past the state pump's next tick, which would start a stream again.
      await portal.evaluate(() => send({ op: 'screencast-send', id: 'v1', data: '{"type":"stop"}' }));
      await portal.waitForFunction(() => view.states.some((m) => !m.active && m.paused), null, { timeout: 30000 });
      await new Promise((r) => setTimeout(r, 2000));
      const settled = await portal.evaluate(() => view.frames);
      await new Promise((r) => setTimeout(r, 3000));
      assert.strictEqual(await portal.evaluate(() => view.frames), settled);
      await portal.evaluate(() => send({ op: 'screencast-close', id: 'v1' }));
      await until(s.page, () => screencastOwner === null);
      assert.deepStrictEqual(await portal.evaluate(() => view.bad), []);
    } finally {
      if (s) await s.stop();
      if (logind) logind.stop();
      await display.stop();
    }
  });
