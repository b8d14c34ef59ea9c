// The window as a person meets it on a real desktop: a private X server with a window
// manager, the host's real Chromium window on it. Skipped when Xvfb or openbox is not
// installed.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, attach } = require('./host');
const { XVFB, startXvfb } = require('./xvfb');

const OPENBOX = '/usr/bin/openbox';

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

const missing = [XVFB, OPENBOX].filter((p) => !fs.existsSync(p));

test('the window is an app window that starts maximised and stays so when brought to the front',
  { skip: missing.length > 0 && `${missing.join(', ')} not installed` }, async () => {
    const display = await startXvfb(1280, 800);
    const wm = spawn(OPENBOX, [], { stdio: 'ignore', env: { ...process.env, DISPLAY: display.name } });
    const env = { ...process.env, DISPLAY: display.name, WAYLAND_DISPLAY: '' };
    let host;
    let browser;
    try {
      host = await startHost(['--instance', 'xvfb-window', '--visible'], { env });
      // A window's page can load before the host has read the browser's port.
      if (!host.port) host.port = Number(fs.readFileSync(path.join(host.dir, 'profile', 'DevToolsActivePort'), 'utf8').split('\n')[0]);
      ({ browser } = await attach(host));
      const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('http://rizodiv.localhost/'));

      // No tab strip, address bar or infobar above the page: only the window's own
      // title bar lies between the window's outer and inner heights (a tabbed window
      // has about 150 px there).
      const bars = await page.evaluate(() => window.outerHeight - window.innerHeight);
      assert.ok(bars < 100, `${bars} px above the page`);
      assert.strictEqual(await page.evaluate(() => window.outerWidth - window.innerWidth), 0);

      // The maximised start, whenever the window manager took the window.
      const deadline = Date.now() + 20000;
      while (await windowState(browser, page) !== 'maximized' && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.strictEqual(await windowState(browser, page), 'maximized');

      // A second launch brings the window to the front as a permission prompt does
      // (unminimise, then show): a maximised window stays maximised.
      const other = await startHost(['--instance', 'xvfb-window', '--visible'], { env, runtimeDir: host.dir }).catch((e) => e);
      assert.ok(other instanceof Error, 'the second launch is handed to the first');
      await host.waitForLine('second-launch', 10000);
      await new Promise((r) => setTimeout(r, 1000));
      assert.strictEqual(await windowState(browser, page), 'maximized');
    } finally {
      if (browser) await browser.close().catch(() => {});
      if (host) await host.stop();
      wm.kill();
      display.stop();
    }
  });
