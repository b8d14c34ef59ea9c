// The layout as a person meets it: every view, reached by clicking the navigation, in
// both languages, at the window's minimum size and at a large one, with long texts
// where the program supplies them. Nothing may spill out of its card or the window,
// nothing may be clipped inside a box that does not scroll, and no two cards overlap.
// Every dialog of the page too, opened as the program opens it: no text wider than its
// box, nothing out of its panel, no two boxes over each other.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert');
const { openPage, configFor } = require('./page_host');

// The window's minimum size (the program's window options), the narrowest widths of
// the two- and three-column layouts, two middle sizes and a maximised screen.
const SIZES = [[880, 495], [960, 600], [1280, 720], [1500, 850], [1920, 1080]];
const LANGUAGES = ['en', 'ro'];
const VIEWS = ['home', 'apps', 'settings', 'nimbrook'];

// Slashes and underscores only: no hyphen the line could break at.
const LONG_LOG = '/home/someone_with_a_long_name/.local/state/nimbrook_rizodiv/logs/' +
  'a_deeply_nested_directory_that_keeps_going/rizodiv_2026_12_16T16_00_00.log';

function script() {
  return {
    GetConfig: { value: configFor({ folders: ['/home/someone/Documents/Proiecte și contracte pentru clienți 2026', '/srv/shared'] }) },
    Edition: { value: 'full' },
    LogFilePath: { value: LONG_LOG },
    SetLanguage: { value: '' },
    GetCommonFolders: { value: [{ label: 'Documents', path: '/home/someone/Documents' }, { label: 'Downloads', path: '/home/someone/Downloads' }, { label: 'Desktop', path: '/home/someone/Desktop' }] },
    PortalTarget: { value: { mode: 'none', reason: 'website_approval', cloudUrl: '' } },
    LocalNimbrook: { value: { installed: true, state: 'running', model: 'local-model-7b', portal: 'http://127.0.0.1:1', power: 'auto', files_mb: 25 } },
  };
}

// Everything out of place in the active view (and the open sidebar), described in words.
function faults(page) {
  return page.evaluate(() => {
    const out = [];
    const name = (n) => n.id ? '#' + n.id : n.tagName.toLowerCase() + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
    const path = (n) => { const parts = []; for (let x = n; x && x !== document.body && parts.length < 4; x = x.parentElement) parts.unshift(name(x)); return parts.join(' > '); };
    // What a closed fold holds is not laid out for the eye, whatever its boxes say.
    const folded = (n) => { const d = n.parentElement && n.parentElement.closest('details:not([open])'); return !!d && !(n.tagName === 'SUMMARY' && n.parentElement === d) && !n.closest('summary'); };
    const visible = (n) => { if (folded(n)) return false; const r = n.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(n).visibility !== 'hidden'; };
    const scrolls = (n) => /auto|scroll/.test(getComputedStyle(n).overflowX) || /auto|scroll/.test(getComputedStyle(n).overflowY);
    const doc = document.scrollingElement;
    if (doc.scrollWidth > window.innerWidth + 1) out.push('the page is wider than the window: ' + doc.scrollWidth);
    const view = document.querySelector('.view.is-active');
    const roots = [view, document.getElementById('sidebar')].filter(Boolean);
    for (const root of roots) {
      for (const n of [root, ...root.querySelectorAll('*')]) {
        if (!visible(n) || n.closest('svg') && n.tagName !== 'svg') continue;
        const cs = getComputedStyle(n);
        // A box that clips without scrolling hides what does not fit, unless it ends in an ellipsis on purpose.
        if (/hidden|clip/.test(cs.overflowX) && cs.textOverflow !== 'ellipsis' && n.scrollWidth > n.clientWidth + 1 && !['IFRAME', 'INPUT', 'SELECT', 'TEXTAREA'].includes(n.tagName)) {
          out.push(path(n) + ' clips its content: ' + n.scrollWidth + ' > ' + n.clientWidth);
        }
      }
    }
    const inside = (a, b) => a.left >= b.left - 1 && a.right <= b.right + 1 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
    const cards = view ? [...view.querySelectorAll('.card')].filter(visible) : [];
    for (const card of cards) {
      const box = card.getBoundingClientRect();
      if (box.right > window.innerWidth + 1) out.push(path(card) + ' runs past the window');
      if (card.scrollWidth > card.clientWidth + 1) out.push(path(card) + ' is wider inside than out: ' + card.scrollWidth + ' > ' + card.clientWidth);
      for (const n of card.querySelectorAll('*')) {
        if (!visible(n) || n.closest('svg')) continue;
        // Inside a scrolling box the box decides what shows.
        let scroller = n.parentElement;
        while (scroller && scroller !== card && !scrolls(scroller)) scroller = scroller.parentElement;
        if (scroller && scroller !== card) continue;
        if (!inside(n.getBoundingClientRect(), box)) out.push(path(n) + ' spills out of ' + path(card));
      }
    }
    for (let i = 0; i < cards.length; i++) {
      for (let j = i + 1; j < cards.length; j++) {
        const a = cards[i].getBoundingClientRect(), b = cards[j].getBoundingClientRect();
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) out.push(path(cards[i]) + ' overlaps ' + path(cards[j]));
      }
    }
    return [...new Set(out)];
  });
}

describe('every view holds its layout in both languages and at both sizes', () => {
  let s;
  before(async () => { s = await openPage(script()); });
  after(async () => s && s.stop());

  for (const lang of LANGUAGES) {
    for (const [width, height] of SIZES) {
      test(`${lang} at ${width}x${height}`, async () => {
        const { page } = s;
        await page.setViewportSize({ width, height });
        await page.click('#nav-settings');
        await page.waitForFunction(() => document.getElementById('view-settings').classList.contains('is-active'));
        if (await page.evaluate(() => CURRENT_LANG) !== lang) {
          await page.selectOption('#lang-select', lang);
          await page.waitForFunction((lang) => CURRENT_LANG === lang, lang);
        }
        // The advanced fold holds the log path: open, as someone looking for it would.
        await page.evaluate(() => { document.getElementById('settings-advanced').open = true; });
        await page.waitForFunction(() => !document.getElementById('local-card').hidden);
        const found = {};
        for (const view of VIEWS) {
          await page.click('#nav-' + view);
          await page.waitForFunction((v) => document.getElementById('view-' + v).classList.contains('is-active'), view);
          // Past the view's entrance animation (and any other that ends).
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
          const f = await faults(page);
          if (f.length) found[view] = f;
        }
        assert.deepStrictEqual(found, {});
      });
    }
  }
});

describe('the key dialog', () => {
  let s;
  before(async () => { s = await openPage(script()); });
  after(async () => s && s.stop());

  test('its limit fields look like its other fields and sit side by side inside the panel', async () => {
    const { page } = s;
    await page.setViewportSize({ width: 880, height: 495 });
    await page.evaluate(() => openModal('vault-dialog-overlay', document.getElementById('vault-dialog-key')));
    await page.waitForFunction(() => document.getElementById('vault-dialog-per-day').getBoundingClientRect().width > 0);
    const got = await page.evaluate(() => {
      const look = (id) => { const cs = getComputedStyle(document.getElementById(id)); return [cs.backgroundColor, cs.color, cs.borderTopColor, cs.borderRadius, cs.minHeight, cs.width === '0px']; };
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const panel = document.querySelector('#vault-dialog-overlay .modal-panel').getBoundingClientRect();
      const a = box('vault-dialog-per-minute'), b = box('vault-dialog-per-day');
      return {
        minute: look('vault-dialog-per-minute'), day: look('vault-dialog-per-day'), key: look('vault-dialog-host-new'),
        sideBySide: Math.abs(a.top - b.top) < 2 && a.right <= b.left,
        inside: a.left >= panel.left && b.right <= panel.right,
      };
    });
    assert.deepStrictEqual(got.minute, got.key);
    assert.deepStrictEqual(got.day, got.key);
    assert.deepStrictEqual([got.sideBySide, got.inside], [true, true]);
  });
});

// Everything out of place in the dialog panel `selector`, described in words.
function dialogFaults(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    const panel = document.querySelector(selector);
    if (!panel) return ['no ' + selector];
    const name = (n) => n.id ? '#' + n.id : n.tagName.toLowerCase() + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
    const path = (n) => { const parts = []; for (let x = n; x && x !== panel.parentElement && parts.length < 4; x = x.parentElement) parts.unshift(name(x)); return parts.join(' > '); };
    const shown = (n) => { const r = n.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(n).visibility !== 'hidden'; };
    // Boxes laid out in the flow; a screen-reader line and inline runs of text are not.
    const boxed = (n) => { const cs = getComputedStyle(n); return cs.position !== 'absolute' && cs.position !== 'fixed' && cs.display !== 'inline' && cs.display !== 'contents'; };
    const scrolls = (n) => /auto|scroll/.test(getComputedStyle(n).overflowX) || /auto|scroll/.test(getComputedStyle(n).overflowY);
    const box = panel.getBoundingClientRect();
    if (box.left < -1 || box.top < -1 || box.right > window.innerWidth + 1 || box.bottom > window.innerHeight + 1) out.push('the panel runs past the window');
    if (panel.scrollWidth > panel.clientWidth + 1) out.push('the panel is wider inside than out: ' + panel.scrollWidth + ' > ' + panel.clientWidth);
    const inside = (a, b) => a.left >= b.left - 1 && a.right <= b.right + 1 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
    const overlap = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
    for (const n of panel.querySelectorAll('*')) {
      if (!shown(n) || n.closest('svg') || !boxed(n)) continue;
      if (!['INPUT', 'SELECT', 'TEXTAREA'].includes(n.tagName) && !scrolls(n) && n.scrollWidth > n.clientWidth + 1) {
        out.push(path(n) + ' holds text wider than its box: ' + n.scrollWidth + ' > ' + n.clientWidth);
      }
      // Inside a scrolling box the box decides what shows.
      let scroller = n.parentElement;
      while (scroller && scroller !== panel && !scrolls(scroller)) scroller = scroller.parentElement;
      if (scroller === panel && !inside(n.getBoundingClientRect(), box)) {
        // The panel scrolls up and down: only its sides bound what it holds.
        const r = n.getBoundingClientRect();
        if (r.left < box.left - 1 || r.right > box.right + 1) out.push(path(n) + ' spills out of the panel');
      }
      const kids = [...n.children].filter((k) => shown(k) && boxed(k) && !k.closest('svg'));
      for (let i = 0; i < kids.length; i++) {
        for (let j = i + 1; j < kids.length; j++) {
          if (overlap(kids[i].getBoundingClientRect(), kids[j].getBoundingClientRect())) out.push(path(kids[i]) + ' overlaps ' + path(kids[j]));
        }
      }
    }
    return [...new Set(out)];
  }, selector);
}

const LONG_AGENT = 'Asistentul de cercetare pentru contracte';
const SHELL_PROMPT = {
  id: 'layout-shell', kind: 'shell_access', label: 'Run shell commands', risk: 'high', agent: LONG_AGENT,
  hostname: 'statie-de-lucru-contabilitate-01', detail: 'find ~/Documents/Proiecte -name "*.pdf" -newer ~/Documents/Proiecte/ultima-verificare.txt -exec ls -la {} +',
  options: [300, 900, 3600, 14400, 86400], unlimited: true, purpose: 'caută contractele modificate de la ultima verificare',
  requester_kind: 'agent', conversation: 'Verificarea lunară a contractelor cu clienții', external: true,
};
const APP_PROMPT = {
  id: 'layout-app', kind: 'app_install', label: 'Install a local app', risk: 'high', agent: LONG_AGENT,
  hostname: 'desk-01', options: [300], unlimited: false, requester_kind: 'agent', sandboxed: false,
  permissions: [{ kind: 'network', detail: 'api.contracte-clienti.example.com' }, { kind: 'files', detail: '/home/someone/Documents/Proiecte și contracte pentru clienți 2026' }],
};

// Each dialog of the page: how the program opens it, its panel, and how it ends.
const DIALOGS = [
  {
    name: 'the permission prompt for the shell',
    open: (p) => { window.__pending = p; openGrantPrompt(Object.assign({}, p, { expires_at: Math.floor(Date.now() / 1000) + 3600 })); },
    arg: SHELL_PROMPT, panel: '#grant-prompt-overlay .modal-panel',
    close: () => { window.__pending = {}; hideGrantPrompt(); },
  },
  {
    name: 'the permission prompt for an app',
    open: (p) => { window.__pending = p; openGrantPrompt(Object.assign({}, p, { expires_at: Math.floor(Date.now() / 1000) + 3600 })); },
    arg: APP_PROMPT, panel: '#grant-prompt-overlay .modal-panel',
    close: () => { window.__pending = {}; hideGrantPrompt(); },
  },
  {
    name: 'the pairing request',
    open: (agent) => openPairingModal({ agentName: agent, hostname: 'statie-de-lucru-contabilitate-01' }),
    arg: LONG_AGENT, panel: '#pairing-overlay .modal-panel',
    close: () => closeModal('pairing-overlay'),
  },
  {
    name: 'the PIN prompt',
    open: (agent) => openVaultPIN({ id: 'pin-1', reason: `folosească cheia Contracte API pentru ${agent}` }),
    arg: LONG_AGENT, panel: '#vault-pin-overlay .modal-panel',
    close: () => { vaultPIN = null; closeModal('vault-pin-overlay'); },
  },
  {
    name: 'the key dialog',
    open: () => openVaultReplace({ secret_id: 's1', label: 'Contracte API pentru clienți', scope: 'company', scheme: 'bearer', allowed_hosts: ['api.contracte-clienti.example.com', 'backup.contracte-clienti.example.com'], protected: true }),
    panel: '#vault-dialog-overlay .modal-panel',
    close: () => cancelVaultDialog(),
  },
  {
    name: 'the app log viewer',
    open: () => openAppLogs('notes'),
    panel: '#apps-logs-modal .modal-panel',
    close: () => closeModal('apps-logs-modal'),
  },
  {
    name: 'the terminal picker',
    open: () => openTerminalPicker({ agentSlug: 'scout', companyId: 'c1', agentId: 'a1', conversationId: 'conv-1' }, () => {}),
    panel: '#terminal-picker-panel',
    close: () => cancelTerminalPicker(),
  },
  {
    name: 'the website access request',
    open: (agent) => queueWebsiteRequestDialog({ kind: 'incoming', request: { request_id: 'r1', device_id: 'dev-0f3a9c2e-5b7d-4e1f-9a2b-3c4d5e6f7a8b', requested_role: 'full_access', name: agent, description: 'Stația de lucru a contabilității, etajul al doilea, lângă arhivă' } }),
    arg: LONG_AGENT, panel: '#website-request-dialog .modal-panel',
    close: () => dismissWebsiteRequestDialog(),
  },
];

describe('every dialog holds its layout in both languages and at both sizes', () => {
  let s;
  before(async () => {
    s = await openPage(Object.assign(script(), {
      AppLogs: { value: ['2026-12-16 16:00:00 listening on http://127.0.0.1:43117/a/very/long/path/that/does/not/break/anywhere_at_all_because_it_has_no_spaces'] },
    }));
    // The prompt poll asks the program for the pending prompt: it is the one drawn.
    await s.page.evaluate(() => {
      window.__pending = {};
      window.go.main.App.PendingGrantPrompt = () => Promise.resolve(window.__pending);
    });
  });
  after(async () => s && s.stop());

  for (const lang of LANGUAGES) {
    for (const [width, height] of [[1280, 800], [1920, 1080]]) {
      test(`${lang} at ${width}x${height}`, async () => {
        const { page } = s;
        await page.setViewportSize({ width, height });
        if (await page.evaluate(() => CURRENT_LANG) !== lang) {
          await page.evaluate((lang) => { document.getElementById('lang-select').value = lang; return changeLanguage(); }, lang);
          await page.waitForFunction((lang) => CURRENT_LANG === lang, lang);
        }
        const found = {};
        for (const d of DIALOGS) {
          await page.evaluate(d.open, d.arg);
          await page.waitForFunction((sel) => { const n = document.querySelector(sel); return !!n && n.getBoundingClientRect().width > 0; }, d.panel);
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
          const f = await dialogFaults(page, d.panel);
          if (f.length) found[d.name] = f;
          await page.evaluate(d.close);
          await page.waitForFunction((sel) => { const n = document.querySelector(sel); return !n || n.getBoundingClientRect().width === 0; }, d.panel);
        }
        assert.deepStrictEqual(found, {});
      });
    }
  }
});

describe('the sign-in picture', () => {
  let s;
  before(async () => {
    s = await openPage({ GetConfig: { value: configFor({ hasToken: false }) }, Edition: { value: 'full' }, SetLanguage: { value: '' } });
  });
  after(async () => s && s.stop());

  // What the person sees of the picture: the whole image's box (the panel clips
  // whatever of it lies outside), how wide the picture is drawn in it, and the panel.
  // Measured scrolled to the start: what lies above or left of the view then can
  // never be scrolled to.
  const picture = (page) => page.evaluate(() => {
    const view = document.getElementById('view-signin');
    view.scrollTop = 0;
    view.scrollLeft = 0;
    const start = view.getBoundingClientRect();
    const img = document.querySelector('#view-signin .splash-hero img');
    const box = img.getBoundingClientRect();
    const fit = getComputedStyle(img).objectFit;
    const natural = img.naturalWidth / img.naturalHeight;
    // Fitted inside its box, the picture fills the box's width or its height, whichever it reaches first.
    const drawn = fit === 'contain' || fit === 'scale-down' ? Math.min(box.width, box.height * natural) : box.width;
    const panel = document.querySelector('#view-signin .splash').getBoundingClientRect();
    return {
      complete: img.complete && img.naturalWidth > 0,
      box: [box.left, box.top, box.right, box.bottom].map(Math.round),
      panel: [panel.left, panel.top, panel.right, panel.bottom].map(Math.round),
      inside: box.left >= panel.left - 0.5 && box.top >= panel.top - 0.5 &&
        box.right <= panel.right + 0.5 && box.bottom <= panel.bottom + 0.5,
      reachable: panel.left >= start.left - 0.5 && panel.top >= start.top - 0.5,
      width: drawn,
    };
  });

  for (const lang of LANGUAGES) {
    for (const [width, height] of [[880, 495], [1280, 800], [1920, 1080]]) {
      for (const other of [false, true]) {
        test(`${lang} at ${width}x${height}, other ways ${other ? 'open' : 'closed'}: the whole picture shows`, async () => {
          const { page } = s;
          await page.setViewportSize({ width, height });
          if (await page.evaluate(() => CURRENT_LANG) !== lang) {
            await page.evaluate((lang) => loadLanguage(lang), lang);
          }
          await page.evaluate((open) => { document.getElementById('signin-other').open = open; }, other);
          await page.waitForFunction(() => document.querySelector('#view-signin .splash-hero img').complete);
          const p = await picture(page);
          assert.ok(p.complete, 'the picture did not load');
          assert.ok(p.inside, `the picture's box ${p.box} runs past its panel ${p.panel}`);
          assert.ok(p.reachable, `the panel ${p.panel} starts where no scrolling reaches`);
          assert.ok(p.width >= 200, `the picture is only ${p.width} px wide`);
        });
      }
    }
  }
});
