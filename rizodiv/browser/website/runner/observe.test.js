// The website runner's page model in real Chromium: installation, labels, kinds,
// visibility, secrets and redaction, roots, limits, limitations and the revision.
'use strict';

const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const { sharedSite, pick, runnerSource } = require('./runner_harness');

describe('website runner observation', { timeout: 600000 }, () => {
  const shared = sharedSite();
  let site;
  before(() => {
    site = shared.site;
  });

  test('the file is one expression that installs a single frozen API per document', async () => {
    assert.ok(runnerSource.startsWith('/*\n * Canonical semantic website runner.'));
    assert.ok(runnerSource.includes('No refs, supplied values, or page-produced schemas leave it.'));
    await site.open('https://shop.test/', '<input aria-label="Name">');
    const first = await site.observe();
    const second = await site.observe();
    assert.strictEqual(second.document_id, first.document_id);
    assert.strictEqual(second.fields[0].id, first.fields[0].id);
    assert.strictEqual(second.revision, first.revision);
    const shape = await site.evaluateInWorld(`(() => {
      const api = (${runnerSource});
      const again = (${runnerSource});
      const d = Object.getOwnPropertyDescriptor(globalThis, '__nimbrookWebsiteV1');
      return { same: api === again && api === d.value, frozen: Object.isFrozen(api), writable: d.writable,
        configurable: d.configurable, ops: Object.keys(api) };
    })()`);
    assert.deepStrictEqual(shape, {
      same: true, frozen: true, writable: false, configurable: false,
      ops: ['captureSecrets', 'observe', 'prepare', 'execute', 'cancel', 'protected', 'clearSecrets', 'addSecrets'],
    });
    // The page's own world never sees it.
    assert.strictEqual(await site.page.evaluate(() => typeof window.__nimbrookWebsiteV1), 'undefined');
    await site.open('https://shop.test/', '<input aria-label="Name">');
    assert.notStrictEqual((await site.observe()).document_id, first.document_id);
  });

  test('a session id must be a non-empty text', async () => {
    for (const argument of [{}, { session_id: '' }, { session_id: 7 }, null, []]) {
      assert.deepStrictEqual(await site.call('observe', argument), { ok: false, code: 'invalid_session' },
        JSON.stringify(argument));
    }
  });

  test('labels come from label elements, aria, placeholders and names, never from hidden text', async () => {
    await site.open('https://shop.test/labels', `
      <label for="a">By <b>for</b><span hidden>SECRETLY</span><span aria-hidden="true">NOPE</span><script>x</script></label>
      <input id="a">
      <label>Wrapping <input name="b"></label>
      <input aria-label="By aria">
      <input placeholder="By placeholder">
      <input name="by_name">
      <input id="by_id">
      <label for="c">   </label><input id="c" aria-label="Blank label falls through">
      <textarea aria-label="Notes">note text</textarea>
      <select aria-label="Colour"><option value="r">Red</option><option value="g" selected>  Green
        shade </option></select>
      <select multiple aria-label="Toppings"><option value="1" selected>One</option><option value="2">Two</option><option value="3" selected>Three</option></select>
      <input type="checkbox" aria-label="Agree" checked>
      <input type="email" aria-label="Mail" value="a@b.test">
      <input type="text" aria-label="Required one" required>
      <input aria-label="Locked" readonly value="x">
      <input aria-label="Off" disabled>`);
    const o = await site.observe();
    const labels = o.fields.map((f) => f.label);
    assert.deepStrictEqual(labels, ['By for', 'Wrapping', 'By aria', 'By placeholder', 'by_name', 'by_id',
      'Blank label falls through', 'Notes', 'Colour', 'Toppings', 'Agree', 'Mail', 'Required one', 'Locked', 'Off']);
    const brief = (label) => {
      const f = pick(o.fields, label);
      return { kind: f.kind, value: f.value, required: f.required, readonly: f.readonly, disabled: f.disabled };
    };
    assert.deepStrictEqual(brief('Notes'), { kind: 'textarea', value: 'note text', required: false, readonly: false, disabled: false });
    assert.deepStrictEqual(brief('Colour'), { kind: 'select', value: 'g', required: false, readonly: false, disabled: false });
    assert.deepStrictEqual(pick(o.fields, 'Colour').options, [{ value: 'r', label: 'Red' }, { value: 'g', label: 'Green shade' }]);
    assert.deepStrictEqual(brief('Toppings').value, ['1', '3']);
    assert.strictEqual(brief('Toppings').kind, 'multiselect');
    assert.deepStrictEqual(brief('Agree'), { kind: 'checkbox', value: true, required: false, readonly: false, disabled: false });
    assert.strictEqual(brief('Mail').kind, 'email');
    assert.strictEqual(brief('by_name').kind, 'text');
    assert.strictEqual(brief('Required one').required, true);
    assert.strictEqual(brief('Locked').readonly, true);
    assert.strictEqual(brief('Off').disabled, true);
    assert.deepStrictEqual(Object.keys(pick(o.fields, 'Mail')),
      ['id', 'form_id', 'label', 'kind', 'required', 'secret', 'disabled', 'readonly', 'options', 'value', 'card_scope']);
    // Control contents never reach the text.
    assert.ok(!o.text.includes('note text') && !o.text.includes('Green') && !o.text.includes('SECRETLY'), o.text);
    assert.ok(o.text.includes('By for'), o.text);
  });

  test('only elements visible along their whole chain are observed', async () => {
    await site.open('https://shop.test/visibility', `
      <input aria-label="Shown">
      <div style="display:none"><input aria-label="Display none parent"></div>
      <div style="visibility:hidden"><input aria-label="Visibility hidden parent" style="visibility:visible"></div>
      <div hidden><input aria-label="Hidden attribute"></div>
      <div aria-hidden="true"><input aria-label="Aria hidden"></div>
      <div inert><button>Inert button</button></div>
      <input type="hidden" name="hidden_type" aria-label="Hidden type">
      <input aria-label="Zero size" style="width:0;height:0;border:0;padding:0">
      <input aria-label="Transparent" style="opacity:0">
      <input aria-label="Far away" style="position:absolute;left:-9999px">
      <div id="host"></div>
      <iframe style="display:none" srcdoc="<input aria-label='In hidden frame'>"></iframe>
      <button disabled>Disabled button</button>
      <button aria-disabled="true">Aria disabled</button>
      <button type="reset">Reset</button>
      <input type="image" aria-label="Image button">
      <div role="button">Div button</div>
      <script>
        const root = document.getElementById('host').attachShadow({ mode: 'open' });
        root.innerHTML = '<div style="display:none"><input aria-label="Hidden in shadow"></div><input aria-label="In shadow">';
      </script>`);
    const o = await site.observe();
    assert.deepStrictEqual(o.fields.map((f) => f.label), ['Shown', 'Zero size', 'Transparent', 'Far away', 'In shadow']);
    assert.deepStrictEqual(o.actions.map((a) => [a.label, a.disabled === true]),
      [['Disabled button', true], ['Aria disabled', true], ['Div button', false]]);
    assert.ok(!('disabled' in pick(o.actions, 'Div button')));
  });

  test('the secret test, and secret fields carry neither value nor options', async () => {
    const cases = [
      ['<input type="password" name="p" value="hunter2">', true],
      ['<label>Cod verificare <input name="c"></label>', true],
      ['<input name="user_pin">', true],
      ['<input name="pin">', true],
      ['<input name="spinner">', false],
      ['<input name="pineapple">', false],
      ['<input autocomplete="one-time-code" name="x">', true],
      ['<input aria-label="Card Number">', true],
      ['<input name="cardnumber">', true],
      ['<input id="cvc2">', true],
      ['<input aria-label="Parolă">', true],
      ['<input name="cod_securitate">', true],
      ['<input aria-label="Security-code">', true],
      ['<input aria-label="Email">', false],
    ];
    await site.open('https://shop.test/secrets', cases.map(([html]) => `<div>${html}</div>`).join('') +
      '<select name="otp_method"><option>SMS</option></select>');
    const o = await site.observe();
    assert.deepStrictEqual(o.fields.slice(0, cases.length).map((f) => f.secret), cases.map(([, s]) => s));
    const password = o.fields[0];
    assert.ok(!('value' in password));
    const select = o.fields[cases.length];
    assert.deepStrictEqual([select.secret, select.options, 'value' in select], [true, [], false]);
    // The page's own password value is a known secret everywhere else too.
    assert.ok(!JSON.stringify(o).includes('hunter2'));
  });

  test('known secrets are redacted in text and labels, also echoed with other white space or cut', async () => {
    const secret = 'correct horse';
    const filler = 'x'.repeat(19995);
    await site.open('https://shop.test/echo', `
      <p>You typed correct
        horse here</p><p>A tall tree grows</p>
      <label>Echo correct  horse<input name="e"></label>
      <a href="/files/correct horse/abc?q=correct#frag">Link</a>
      <a href="/docs/sxcretvalue/list?q=1#top">Docs</a>
      <a href="javascript:void(0)">Script</a>
      <a href="mailto:a@b.test">Mail</a>
      <a href="https://user:pw@shop.test/in">With login</a>
      <a href="ftp://shop.test/f">FTP</a>`);
    // A secret typed with a double space is also caught in its single-spaced form.
    await site.call('addSecrets', [secret, 'sxcretvalue', 'tall  tree', '', 5]);
    let o = await site.observe();
    assert.ok(o.text.includes('You typed [redacted] here'), o.text);
    assert.ok(o.text.includes('A [redacted] grows'), o.text);
    assert.ok(!o.text.includes('horse'), o.text);
    assert.strictEqual(o.fields[0].label, 'Echo [redacted]');
    assert.deepStrictEqual(o.actions.map((a) => [a.label, a.href]), [
      ['Link', 'https://shop.test/files/[redacted]/abc'],
      ['Docs', 'https://shop.test/docs/[redacted]/list'],
    ]);

    // A cut leaves none of a secret's characters: a whole secret is redacted
    // before the cut, a beginning of one that the cut leaves at the end after it.
    await site.open('https://shop.test/long', `<p>${filler}correct horse and more</p>`);
    await site.call('addSecrets', [secret]);
    o = await site.observe();
    assert.strictEqual(o.text, `${filler}[reda`);
    await site.open('https://shop.test/long', `<p>${filler.slice(5)}correct horsy and more</p>`);
    await site.call('addSecrets', [secret]);
    o = await site.observe();
    assert.strictEqual(o.text, `${filler.slice(5)}[redacted]`);
  });

  test('the page URL drops query and fragment, and redacts a secret in the path', async () => {
    await site.open('https://shop.test/reset/tok3n?next=x#y', '<p>Reset</p>');
    await site.call('addSecrets', ['tok3n']);
    const o = await site.observe();
    assert.deepStrictEqual([o.url, o.origin], ['https://shop.test/reset/[redacted]', 'https://shop.test']);
  });

  test('groups: forms by class tag, loose controls, shadow and frame scopes, radio groups', async () => {
    await site.open('https://shop.test/groups', `
      <form id="f1" action="/pay" method="post" role="button" tabindex="0">
        <input name="action" aria-label="Named action">
        <input type="radio" name="r" value="a" aria-label="A1">
        <input type="radio" name="r" value="b" aria-label="B1" checked>
      </form>
      <form id="f2"><input type="radio" name="r" value="a" aria-label="A2" disabled><input type="radio" name="r" value="b" aria-label="B2" disabled></form>
      <input aria-label="Loose">
      <input form="f2" aria-label="Owned by attribute">
      <nav><input aria-label="In nav"></nav>
      <nav><form><input aria-label="Form in nav"></form></nav>
      <main><input aria-label="In main"><div role="tablist"><button role="tab">Tab one</button></div></main>
      <div id="host"></div>
      <iframe srcdoc="<input aria-label='In frame'>"></iframe>
      <script>document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML = '<input aria-label="In shadow">';
        document.body.insertAdjacentHTML('beforeend', '<div id="closed"></div>');
        document.getElementById('closed').attachShadow({ mode: 'closed' }).innerHTML = '<input aria-label="In closed shadow">';
      </script>`);
    const o = await site.observe();
    const named = pick(o.fields, 'Named action');
    assert.match(named.form_id, /^form-\d+$/);
    const radios = o.fields.filter((f) => f.kind === 'radio');
    assert.deepStrictEqual(radios.map((r) => [r.label, r.value, r.disabled, r.options.map((x) => x.label)]), [
      ['A1', 'b', false, ['A1', 'B1']],
      ['A2', '', true, ['A2', 'B2']],
    ]);
    assert.notStrictEqual(radios[0].form_id, radios[1].form_id);
    assert.strictEqual(pick(o.fields, 'Loose').form_id, 'document');
    assert.strictEqual(pick(o.fields, 'Owned by attribute').form_id, radios[1].form_id);
    assert.match(pick(o.fields, 'In shadow').form_id, /^scope-\d+$/);
    assert.match(pick(o.fields, 'In frame').form_id, /^scope-\d+$/);
    assert.ok(!o.fields.some((f) => f.label === 'In closed shadow'));
    // The form with role button is an action whose id keeps the form prefix.
    const formAction = o.actions.find((a) => a.id === named.form_id);
    assert.ok(formAction, JSON.stringify(o.actions));
    assert.strictEqual(pick(o.fields, 'In nav').card_scope, '');
    assert.match(pick(o.fields, 'Form in nav').card_scope, /^form-\d+$/);
    assert.match(pick(o.fields, 'In main').card_scope, /^card-\d+$/);
    assert.strictEqual(pick(o.actions, 'Tab one').card_scope, '');
    // Ids keep growing across prefixes.
    const numbers = [...o.fields, ...o.actions].map((r) => Number(r.id.split('-')[1]));
    assert.strictEqual(new Set(numbers).size, numbers.length);
  });

  test('limitations: unreachable frames, custom text entry, popup targets, the root limit', async () => {
    const cases = [
      ['<iframe src="https://other.test/x"></iframe>', ['cross_origin_frames_excluded']],
      ['<iframe src="https://other.test/x" style="display:none"></iframe>', []],
      ['<div contenteditable>edit</div>', ['custom_text_entry_not_supported']],
      ['<div contenteditable="false">no</div><div role="textbox" contenteditable="false">no</div>', []],
      ['<div role="textbox">rich</div>', ['custom_text_entry_not_supported']],
      ['<a href="/x" target="_blank">New window</a>', ['popup_targets_excluded']],
      ['<a href="/x" target="_top">Same</a><form target="_self"><button>Go</button></form>', []],
      ['<form target="Side"><button>Go</button></form>', ['popup_targets_excluded']],
      [Array.from({ length: 70 }, (_, i) => `<iframe srcdoc="<p>frame ${i}</p>"></iframe>`).join(''), 
        ['cross_origin_frames_excluded', 'document_traversal_limit']],
    ];
    site.serve('https://other.test/x', '<input aria-label="Elsewhere">');
    for (const [html, expected] of cases) {
      await site.open('https://shop.test/limits', html);
      const o = await site.observe();
      assert.deepStrictEqual(o.limitations, expected, html.slice(0, 80));
    }
    // The popup link stays in the actions.
    await site.open('https://shop.test/limits', cases[5][0]);
    assert.strictEqual((await site.observe()).actions[0].label, 'New window');
  });

  test('the caps on options, tables, rows, cells, errors, labels and text', async () => {
    const options = Array.from({ length: 250 }, (_, i) => `<option value="v${i}">O${i}</option>`).join('');
    const row = `<tr>${Array.from({ length: 40 }, (_, i) => `<td>c${i}</td>`).join('')}</tr>`;
    const big = `<table><caption>Big</caption><thead><tr><th>H1</th><th>H2</th></tr></thead><tbody>${row.repeat(150)}</tbody></table>`;
    const small = Array.from({ length: 25 }, (_, i) => `<table><tr><td>t${i}</td></tr></table>`).join('');
    const errors = Array.from({ length: 40 }, (_, i) => `<div role="alert">Error ${i}</div>`).join('');
    await site.open('https://shop.test/caps', `<select aria-label="Many">${options}</select>${big}${small}
      <div role="alert"></div><div role="alert" style="display:none">Hidden error</div>
      <input aria-invalid="true" aria-label="Bad field">
      <div role="alert" aria-label="Labelled error">ignored text</div>
      ${errors}<button>${'L'.repeat(700)}</button><button>${'a'.repeat(499)}\u{1F600}b</button><p>${'word '.repeat(6000)}</p>`);
    const o = await site.observe();
    assert.strictEqual(o.fields[0].options.length, 200);
    assert.strictEqual(o.tables.length, 20);
    assert.deepStrictEqual([o.tables[0].caption, o.tables[0].columns], ['Big', ['H1', 'H2']]);
    assert.strictEqual(o.tables[0].rows.length, 100);
    assert.deepStrictEqual(o.tables[0].rows[0], ['H1', 'H2']);
    assert.strictEqual(o.tables[0].rows[1].length, 30);
    // The empty alert takes a place among the first 30 but adds no text.
    assert.strictEqual(o.errors.length, 29, JSON.stringify(o.errors));
    assert.strictEqual(o.errors[28], 'Error 26');
    assert.deepStrictEqual(o.errors.slice(0, 3), ['Bad field', 'Labelled error', 'Error 0']);
    assert.strictEqual(o.actions[0].label.length, 500);
    // A cut never splits a character made of two UTF-16 units.
    assert.strictEqual(o.actions[1].label, 'a'.repeat(499));
    assert.strictEqual(o.text.length, 20000);
  });

  test('the revision holds while nothing a step depends on changes, and moves when it does', async () => {
    await site.open('https://shop.test/revision', `
      <form action="/go"><input aria-label="Code" id="code">
      <button id="resend" disabled>Resend code (29)</button><button id="go">Pay 10 EUR</button></form>
      <p id="news">News</p><div id="box"></div>`);
    const steps = [
      ['nothing', () => {}, false],
      ['page text only', () => { document.getElementById('news').textContent = 'Other news'; }, false],
      ['countdown on a disabled button', () => { document.getElementById('resend').textContent = 'Resend code (28)'; }, false],
      ['an invisible field appears', () => { document.getElementById('box').innerHTML = '<input hidden>'; }, false],
      ['the disabled button is enabled', () => { document.getElementById('resend').disabled = false; }, true],
      ['an enabled label changes digits', () => { document.getElementById('go').textContent = 'Pay 1000 EUR'; }, true],
      ['a typed value', () => { document.getElementById('code').value = '12'; }, true],
      ['a field appears', () => { document.getElementById('box').innerHTML = '<input>'; }, true],
      ['the form action changes', () => { document.querySelector('form').action = '/elsewhere'; }, true],
      ['the URL changes', () => { history.pushState(null, '', '/revision?step=2'); }, true],
      ['aria-expanded on an action', () => { document.getElementById('go').setAttribute('aria-expanded', 'true'); }, true],
    ];
    let before = await site.observe();
    for (const [name, change, moves] of steps) {
      await site.page.evaluate(change);
      const after = await site.observe();
      assert.strictEqual(after.revision !== before.revision, moves, name);
      before = after;
    }
  });

  test('page scripts that patch the DOM, throw in getters or mutate on every change still get an observation', async () => {
    await site.open('https://shop.test/hostile', `
      <form action="/x"><input aria-label="Name" value="v"><button>Send</button></form>
      <script>
        Element.prototype.getAttribute = () => { throw new Error('no'); };
        Document.prototype.querySelectorAll = () => { throw new Error('no'); };
        Object.defineProperty(HTMLInputElement.prototype, 'value', { get() { throw new Error('no'); } });
        Object.defineProperty(Object.prototype, 'session_id', { get() { throw new Error('no'); }, configurable: true });
        JSON.stringify = () => { throw new Error('no'); };
        new MutationObserver(() => { document.body.appendChild(document.createElement('span')); })
          .observe(document.body, { childList: true, subtree: true, attributes: true });
      </script>`);
    const o = await site.observe();
    assert.deepStrictEqual([o.fields[0].label, o.fields[0].value, o.actions[0].label], ['Name', 'v', 'Send']);
    assert.strictEqual((await site.observe()).revision, o.revision);
  });
});
