// The layout as a person meets it: every view, reached by clicking the navigation, in
// both languages, at the window's minimum size and at a large one, with long texts
// where the program supplies them. Nothing may spill out of its card or the window,
// nothing may be clipped inside a box that does not scroll, and no two cards overlap.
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
