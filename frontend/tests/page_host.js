// Starts the page host (frontend/tests/page_host.cpp) with a script of answers for
// the program's methods, through the window host's own test launcher, and attaches
// Playwright to the page it shows.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startHost, attach, buildDir, pageReady } = require('../../testing/webhost/host');

const root = path.resolve(__dirname, '../..');
if (!process.env.WEBHOST_TEST_HOST) {
  process.env.WEBHOST_TEST_HOST =
    process.env.PAGE_TEST_HOST || path.join(buildDir(), 'frontend', 'frontend_page_host');
}

// A configuration as the program's GetConfig answers it, with `over` on top.
function configFor(over = {}) {
  return Object.assign(
    {
      server: 'https://cloud.example.test',
      defaultServer: 'https://nimbrook.example.test',
      hasToken: true,
      folders: [],
      launchAtLogin: false,
      readOnly: false,
      notify: true,
      language: 'en',
      rizodivLogThumbs: true,
      allowUnrestrictedShell: false,
      platform: 'linux',
      caps: {
        launchAtLogin: true, notifications: true, revealFolder: true, hideWindow: true,
        rizodivControl: true, rizodivUnavailableReason: '',
      },
    },
    over,
  );
}

// The page functions the page called by name and lacks (none when the page is gone).
async function missingPageFunctions(page) {
  return page.evaluate(() => window.__missingPageFunctions || []).catch(() => []);
}

// Resolves to { host, browser, page, stop() } once the page's start-up has ended.
async function openPage(script) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-script-'));
  const file = path.join(dir, 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  const removeDir = () => fs.rmSync(dir, { recursive: true, force: true });
  let host;
  let browser;
  let page;
  try {
    host = await startHost(['--script', file]);
    ({ browser, page } = await attach(host));
    await pageReady(page);
  } catch (e) {
    // A page that never came up takes its script's folder with it too.
    if (browser) await browser.close().catch(() => {});
    if (host) await host.stop();
    removeDir();
    throw e;
  }
  return {
    host, browser, page,
    async stop() {
      const missing = await missingPageFunctions(page);
      await browser.close().catch(() => {});
      await host.stop();
      removeDir();
      if (missing.length) throw new Error('the page called missing functions: ' + missing.join(', '));
    },
  };
}

module.exports = { openPage, configFor, root, missingPageFunctions };
