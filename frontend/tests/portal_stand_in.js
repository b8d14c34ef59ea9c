// The portal view's stand-in: a small portal page served at its own origin inside
// the real window's cloud frame, with the page host answering for the program.
'use strict';

const { openPage, configFor } = require('./page_host');
const { pageReady } = require('../../testing/webhost/host');

const PORTAL = 'https://portal.example.test';
const HANDOFF = `${PORTAL}/app/auth/handoff?h=0123456789abcdef#session=secret-token`;
const policy = (version) => ({
  device_id: 'dev-1', website_policy_version: version, website_role: 'member',
  website_allowed: true, approval_status: 'approved',
});
const cloudTarget = (version = 1) => ({
  mode: 'cloud', cloudUrl: `${PORTAL}/app/dashboard`, reason: '', online: true, policy: policy(version),
});
const noneTarget = (reason, online = true) => ({ mode: 'none', cloudUrl: '', reason, online, policy: {} });

// The stand-in portal: it reports boot as told, keeps what the page sent it, and
// acknowledges a refresh unless told not to.
function portalBody(boot) {
  return `<!doctype html><script>
window.got = [];
window.send = (m) => parent.postMessage(Object.assign({ type: 'nimbrook-app' }, m), '*');
addEventListener('message', (e) => {
  if (e.source !== parent) return;
  got.push(e.data);
  if (e.data.op === 'refresh-view' && !window.silentRefresh) send({ op: 'refresh-starting', id: e.data.id });
});
${boot ? `send({ op: 'boot', path: location.pathname, token: ${boot === 'token'}, keys: 1, nav: 'navigate' });` : ''}
</script><p>portal</p>`;
}

// A page whose program answers `script` (over a signed-in cloud start), with the
// stand-in portal served and, when `clock`, the page's timers on a test clock.
async function openPortal(script = {}, { boot = 'token', clock = false } = {}) {
  const s = await openPage(Object.assign({
    GetConfig: { value: configFor({ tokenKind: 'device', server: PORTAL }) },
    GetStatus: { value: 'connected' },
    PortalTarget: { value: cloudTarget() },
    CloudPortalSignIn: { value: { url: HANDOFF } },
    UILog: { value: null },
    ClearPortalCache: { value: 'cleared' },
  }, script));
  s.portal = { boot, status: 200 };
  await s.page.route(`${PORTAL}/**`, (route) => route.fulfill({
    status: s.portal.status, contentType: 'text/html', body: portalBody(s.portal.boot),
  }));
  if (clock) {
    // The clock is installed in every frame; a frame still loading its first
    // (unrouted) page can refuse it, so blank the frames and try again.
    await s.page.evaluate(() => resetLocalPortal());
    for (let i = 0; ; i++) {
      try {
        await s.page.clock.install();
        break;
      } catch (e) {
        if (i >= 20) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }
  await s.page.reload();
  await pageReady(s.page, { polling: 50 });
  s.cloudFrame = () => s.page.frames().find((f) => f.url().startsWith(PORTAL));
  s.calls = async (name) => (await s.page.evaluate(() => window.go.main.App.TestCalls())).filter((c) => c === name).length;
  return s;
}

// Polls `fn` in Node until it answers something truthy.
async function eventually(fn, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('no truthy answer in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

module.exports = { PORTAL, HANDOFF, policy, cloudTarget, noneTarget, portalBody, openPortal, eventually };
