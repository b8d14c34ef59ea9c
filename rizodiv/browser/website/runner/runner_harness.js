// Runs the website runner as the program does: Debian's Chromium, the runner's
// isolated world made anew for every call, the whole script sent each time as
// "(" + script + ").operation(argument)". Pages come from an in-memory table of
// fake sites, answered by request interception, so https pages need no server.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const runnerSource = fs.readFileSync(path.join(__dirname, 'website_runner.js'), 'utf8');

// The browser gets a temporary folder of its own, which is also its HOME, removed once
// it has closed: one killed (a test that ends early, Playwright ending it when the test
// process exits) leaves its single-instance folder there, never in the shared one, and
// its crash reports' and settings' folders never go to the HOME of whoever runs the tests.
async function launchBrowser() {
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'runner-browser-'));
  const removeTemp = () => fs.rmSync(temp, { recursive: true, force: true });
  // Its config and cache folders follow HOME only where no XDG variable names them.
  const env = { ...process.env, TMPDIR: temp, HOME: temp };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) {
    delete env[name];
  }
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/lib/chromium/chromium',
      args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
      env,
      timeout: 120000,
    });
  } catch (e) {
    removeTemp();
    throw e;
  }
  const close = browser.close.bind(browser);
  browser.close = async (...args) => {
    try {
      return await close(...args);
    } finally {
      removeTemp();
    }
  };
  // A test process that ends without closing it still takes the folder with it.
  process.once('exit', removeTemp);
  return browser;
}

class Site {
  constructor(context, page, cdp, pages) {
    this.context = context;
    this.page = page;
    this.cdp = cdp;
    this.pages = pages;
  }

  // Serves `html` at `url` (query and fragment ignored), replacing what was there.
  serve(url, html) {
    this.pages.set(url, html);
  }

  async open(url, html) {
    if (html !== undefined) this.serve(url, html);
    await this.page.goto(url, { waitUntil: 'load', timeout: 60000 });
  }

  // The runner's world in the main frame, as the program asks for it before every call.
  async world() {
    const { frameTree } = await this.cdp.send('Page.getFrameTree');
    const { executionContextId } = await this.cdp.send('Page.createIsolatedWorld', {
      frameId: frameTree.frame.id, worldName: 'nimbrook.website.v1',
    });
    return executionContextId;
  }

  async evaluateInWorld(expression) {
    const contextId = await this.world();
    const reply = await this.cdp.send('Runtime.evaluate', {
      expression, contextId, returnByValue: true, awaitPromise: true, silent: true, allowUnsafeEvalBlockedByCSP: true,
    });
    if (reply.exceptionDetails) {
      const e = reply.exceptionDetails;
      throw new Error(`runner threw: ${(e.exception && e.exception.description) || e.text}`);
    }
    return reply.result.value;
  }

  call(operation, argument) {
    return this.evaluateInWorld(`(${runnerSource}).${operation}(${JSON.stringify(argument)})`);
  }

  async observe(session = 's1') {
    const reply = await this.call('observe', { session_id: session });
    if (!reply || reply.ok !== true) throw new Error(`observe failed: ${JSON.stringify(reply)}`);
    return reply.observation;
  }

  close() {
    return this.context.close();
  }
}

async function openSite(browser) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  const pages = new Map();
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const body = pages.get(url.origin + url.pathname);
    if (body === undefined) return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  return new Site(context, page, cdp, pages);
}

// One browser and page for the suite it is called in: `site` is set once the
// suite's tests run, and the browser closes after them.
function sharedSite() {
  const shared = { browser: null, site: null };
  before(async () => {
    shared.browser = await launchBrowser();
    shared.site = await openSite(shared.browser);
  });
  after(async () => shared.browser && shared.browser.close());
  return shared;
}

// Finds the one record whose `key` equals `value`, failing loudly otherwise.
function pick(records, value, key = 'label') {
  const found = records.filter((r) => r[key] === value);
  if (found.length !== 1) throw new Error(`${found.length} records with ${key} ${JSON.stringify(value)} in ${JSON.stringify(records)}`);
  return found[0];
}

module.exports = { launchBrowser, openSite, sharedSite, pick, runnerSource };
