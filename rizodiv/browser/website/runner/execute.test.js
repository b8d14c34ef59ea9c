// The website runner's steps in real Chromium: prepare and its refusals, execute
// with its receipts and checks around every write and the press, the wait for an
// enabled action, the pointer trail, and the protection of a person's secrets.
'use strict';

const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const { sharedSite, pick, runnerSource } = require('./runner_harness');

let serial = 0;

// Observes, then prepares the fields and the action named by their labels. The
// command's form id is the step's binding group unless `overrides` says otherwise.
async function prepareStep(site, { fields = [], action = null, submit, session = 's1', expiresIn = 60000, overrides = {} }) {
  const o = await site.observe(session);
  const f = fields.map((label) => pick(o.fields, label));
  const a = action ? pick(o.actions, action) : null;
  const groups = [...f.map((x) => x.form_id), ...(a ? [a.form_id] : [])];
  const n = ++serial;
  const command = {
    session_id: session,
    document_id: o.document_id,
    revision: o.revision,
    prepare_id: `prepare-${n}`,
    interaction_id: `interaction-${n}`,
    field_ids: f.map((x) => x.id),
    action_id: a ? a.id : '',
    form_id: groups.find((g) => g.startsWith('form-')) || groups[0] || '',
    expires_at: Date.now() + expiresIn,
    ...(submit === undefined ? {} : { submit }),
    ...overrides,
  };
  const reply = await site.call('prepare', command);
  return { o, command, reply, ids: Object.fromEntries(f.map((x) => [x.label, x.id])) };
}

function executeStep(site, step, values, extra = {}) {
  const byId = Object.fromEntries(Object.entries(values).map(([label, v]) => [step.ids[label] || label, v]));
  return site.call('execute', {
    prepare_id: step.command.prepare_id,
    interaction_id: step.command.interaction_id,
    values: byId,
    action_id: step.command.action_id,
    ...extra,
  });
}

const LOGIN = `
  <main><form action="/session" method="post">
    <label>User <input name="user"></label>
    <label>Password <input type="password" name="pass"></label>
    <button>Sign in</button>
  </form><p id="out"></p></main>
  <script>
    window.events = [];
    for (const type of ['input', 'change', 'click']) document.addEventListener(type, (e) => events.push(type + ':' + (e.target.name || e.target.textContent)));
    document.querySelector('form').addEventListener('submit', (e) => {
      e.preventDefault();
      window.submitted = { user: e.target.user.value, pass: e.target.pass.value };
      document.getElementById('out').textContent = 'Signed in with ' + e.target.pass.value.replace(' ', '\\n  ');
    });
  </script>`;

describe('website runner steps', { timeout: 600000 }, () => {
  const shared = sharedSite();
  let site;
  before(() => {
    site = shared.site;
  });

  test('a sign-in step fills both fields, presses once, and a retry gets the same receipt', async () => {
    await site.open('https://shop.test/login', LOGIN);
    const step = await prepareStep(site, { fields: ['User', 'Password'], action: 'Sign in', submit: true });
    assert.deepStrictEqual(step.reply, {
      ok: true, prepare_id: step.command.prepare_id, origin: 'https://shop.test', document_id: step.o.document_id,
      expires_at: step.command.expires_at, secret: true, secret_field_ids: [step.ids.Password],
    });
    const receipt = await executeStep(site, step, { User: 'bob', Password: 'hunter two' });
    assert.deepStrictEqual(Object.keys(receipt), ['ok', 'status', 'code', 'interaction_id', 'receipt_id', 'pointer']);
    assert.deepStrictEqual([receipt.ok, receipt.status, receipt.code, receipt.interaction_id],
      [true, 'submitted', 'action_dispatched', step.command.interaction_id]);
    assert.match(receipt.receipt_id, /^[0-9a-f-]{36}$/);
    assert.deepStrictEqual(receipt.pointer.map((p) => p.kind), ['fill', 'fill', 'press']);
    for (const p of receipt.pointer) assert.ok(Number.isInteger(p.x) && Number.isInteger(p.y) && p.x > 0 && p.y > 0 && p.x < 1000 && p.y < 800);
    const page = await site.page.evaluate(() => ({ submitted: window.submitted, events: window.events }));
    assert.deepStrictEqual(page, {
      submitted: { user: 'bob', pass: 'hunter two' },
      events: ['input:user', 'change:user', 'input:pass', 'change:pass', 'click:Sign in'],
    });

    // Retries answer the held receipt; another interaction id is refused and changes nothing.
    assert.deepStrictEqual(await executeStep(site, step, {}, { interaction_id: 'other' }), { ok: false, code: 'invalid_preparation' });
    assert.deepStrictEqual(await executeStep(site, step, { User: 'eve', Password: 'x' }), receipt);
    assert.strictEqual(await site.page.evaluate(() => window.events.length), 5);
    // A prepare id that was executed cannot be prepared again.
    const again = await prepareStep(site, { fields: ['User'], overrides: { prepare_id: step.command.prepare_id } });
    assert.deepStrictEqual(again.reply, { ok: false, code: 'invalid_interaction' });

    // The page echoes the password with other white space: the runner still hides it.
    const o = await site.observe();
    assert.ok(o.text.includes('Signed in with [redacted]'), o.text);
    assert.ok(!JSON.stringify(o).includes('hunter'));
    assert.strictEqual(await site.call('protected', undefined), true);
  });

  test('prepare refuses what it cannot bind', async () => {
    const page = `
      <form action="/a"><input aria-label="A field"><input aria-label="A off" disabled><input aria-label="A ro" readonly>
        <button>A submit</button><button type="button">A plain</button><button formtarget="_blank">A popup</button></form>
      <form action="/b"><input aria-label="B field"></form>
      <input aria-label="Loose"><a href="/next">Next</a>`;
    await site.open('https://shop.test/steps', page);
    const cases = [
      ['another document', { fields: ['A field'], overrides: { document_id: 'x' } }, 'stale_observation'],
      ['another revision', { fields: ['A field'], overrides: { revision: 'x' } }, 'stale_observation'],
      ['a session that never observed', { fields: ['A field'], overrides: { session_id: 'nobody' } }, 'stale_observation'],
      ['an empty prepare id', { fields: ['A field'], overrides: { prepare_id: '' } }, 'invalid_interaction'],
      ['no interaction id', { fields: ['A field'], overrides: { interaction_id: undefined } }, 'invalid_interaction'],
      ['field ids not a list', { overrides: { field_ids: 'field-1' } }, 'invalid_fields'],
      ['a repeated field', { fields: ['A field', 'A field'] }, 'invalid_fields'],
      ['an unknown field', { overrides: { field_ids: ['field-999'] } }, 'invalid_fields'],
      ['a disabled field', { fields: ['A off'] }, 'invalid_fields'],
      ['a read-only field', { fields: ['A ro'] }, 'invalid_fields'],
      ['fields of two forms', { fields: ['A field', 'B field'] }, 'invalid_fields'],
      ['a link with a field of another group', { fields: ['A field'], action: 'Next' }, 'invalid_fields'],
      ['an unknown action', { fields: ['A field'], overrides: { action_id: 'action-999' } }, 'invalid_action'],
      ['submit without an action', { fields: ['A field'], submit: true }, 'invalid_action'],
      ['nothing at all', {}, 'empty_interaction'],
      ['a field with the wrong form id', { fields: ['A field'], overrides: { form_id: 'document' } }, 'invalid_fields'],
      ['an action with the wrong form id', { action: 'A plain', overrides: { form_id: 'document' } }, 'invalid_action'],
      ['an expiry 301 s ahead', { fields: ['A field'], expiresIn: 301000 }, 'invalid_expiry'],
      ['an expiry in the past', { fields: ['A field'], expiresIn: -1 }, 'invalid_expiry'],
      ['an expiry that is no date', { fields: ['A field'], overrides: { expires_at: 'soon' } }, 'invalid_expiry'],
      ['a popup target', { fields: ['A field'], action: 'A popup' }, 'popup_target_unsupported'],
      ['an expiry of exactly 300 s', { fields: ['A field'], expiresIn: 300000 }, null],
      ['an expiry as a date text', { fields: ['A field'], overrides: { expires_at: new Date(Date.now() + 60000).toISOString() } }, null],
      ['a loose field joins the form of the button', { fields: ['Loose', 'A field'], action: 'A submit', submit: true }, null],
      ['a link alone', { action: 'Next' }, null],
    ];
    for (const [name, options, code] of cases) {
      const { reply } = await prepareStep(site, options);
      assert.deepStrictEqual(code ? reply : reply.ok, code ? { ok: false, code } : true, name);
    }
  });

  test('secret fields need an https page whose forms post to the same origin', async () => {
    const cases = [
      ['http://plain.test/login', '<form action="/s"><input type="password" aria-label="Pw"><button>Go</button></form>', 'https_required'],
      ['https://shop.test/a', '<form action="https://evil.test/s"><input type="password" aria-label="Pw"><button>Go</button></form>', 'unsafe_secret_destination'],
      ['https://shop.test/b', '<form action="http://shop.test/s"><input type="password" aria-label="Pw"><button>Go</button></form>', 'unsafe_secret_destination'],
      ['https://shop.test/c', '<form action="/s"><input type="password" aria-label="Pw"><button formaction="https://evil.test/">Go</button></form>', 'unsafe_secret_destination'],
      ['https://shop.test/d', '<form action="https://u:p@shop.test/s"><input type="password" aria-label="Pw"><button>Go</button></form>', 'unsafe_secret_destination'],
      ['https://shop.test/e', '<form><input name="action" value="https://evil.test/"><input type="password" aria-label="Pw"><button>Go</button></form>', null],
      ['https://shop.test/f', '<form action="https://evil.test/s"><input aria-label="Name"><button>Go</button></form>', null],
    ];
    for (const [url, html, code] of cases) {
      await site.open(url, html);
      const o = await site.observe();
      const field = o.fields.find((f) => f.label === 'Pw' || f.label === 'Name');
      const { reply } = await prepareStep(site, { fields: [field.label], action: 'Go', submit: true });
      assert.deepStrictEqual(code ? reply : reply.ok, code ? { ok: false, code } : true, url);
    }
  });

  test('at most 100 live preparations, and expired ones do not count', async () => {
    await site.open('https://shop.test/many', '<input aria-label="Name">');
    const o = await site.observe();
    const results = await site.evaluateInWorld(`(() => {
      const api = (${runnerSource});
      const base = ${JSON.stringify({ session_id: 's1', document_id: o.document_id, revision: o.revision, field_ids: [o.fields[0].id], form_id: 'document' })};
      const out = [];
      for (let i = 0; i < 99; i++) out.push(api.prepare({ ...base, prepare_id: 'm' + i, interaction_id: 'm' + i, expires_at: Date.now() + 60000 }).ok);
      out.push(api.prepare({ ...base, prepare_id: 'short', interaction_id: 'short', expires_at: Date.now() + 1500 }).ok);
      out.push(api.prepare({ ...base, prepare_id: 'over', interaction_id: 'over', expires_at: Date.now() + 60000 }).code);
      return out;
    })()`);
    assert.deepStrictEqual(results, [...Array(100).fill(true), 'too_many_preparations']);
    await new Promise((r) => setTimeout(r, 1700));
    const { reply } = await prepareStep(site, { fields: ['Name'] });
    assert.strictEqual(reply.ok, true);
  });

  test('execute checks the values before anything is written', async () => {
    const page = `<form action="/f">
      <input aria-label="Text"><input type="checkbox" aria-label="Box">
      <select aria-label="One"><option value="a">A</option><option value="b" disabled>B</option></select>
      <select multiple aria-label="Many"><option value="x">X</option><option value="y">Y</option></select>
      <input type="radio" name="r" value="r1" aria-label="R1"><input type="radio" name="r" value="r2" aria-label="R2" disabled>
      <input type="file" aria-label="Upload"><button>Save</button></form>`;
    await site.open('https://shop.test/values', page);
    const cases = [
      ['another action id', ['Text'], { Text: 'v' }, { action_id: 'action-1' }, 'invalid_values'],
      ['values missing', ['Text'], undefined, { values: undefined }, 'invalid_values'],
      ['values as a list', ['Text'], undefined, { values: ['v'] }, 'invalid_values'],
      ['a key that was not prepared', ['Text'], { Text: 'v', other: 'w' }, {}, 'invalid_values'],
      ['a prepared key missing', ['Text', 'Box'], { Text: 'v' }, {}, 'invalid_values'],
      ['a number for a text', ['Text'], { Text: 5 }, {}, 'invalid_values'],
      ['a text too long', ['Text'], { Text: 'x'.repeat(65537) }, {}, 'invalid_values'],
      ['a text for a checkbox', ['Box'], { Box: 'true' }, {}, 'invalid_values'],
      ['too many items for a multiselect', ['Many'], { Many: Array(201).fill('x') }, {}, 'invalid_values'],
      ['a disabled option', ['One'], { One: 'b' }, {}, 'unsupported_value'],
      ['no such option', ['Many'], { Many: ['x', 'z'] }, {}, 'unsupported_value'],
      ['a disabled radio value', ['R1'], { R1: 'r2' }, {}, 'unsupported_value'],
      ['a file field', ['Upload'], { Upload: 'C:/x' }, {}, 'unsupported_value'],
    ];
    for (const [name, fields, values, extra, code] of cases) {
      const step = await prepareStep(site, { fields });
      assert.strictEqual(step.reply.ok, true, name);
      const receipt = await executeStep(site, step, values || {}, extra);
      assert.deepStrictEqual([receipt.ok, receipt.status, receipt.code, receipt.pointer], [false, 'failed', code, []], name);
    }
    assert.strictEqual(await site.page.evaluate(() => document.querySelector('input').value), '');

    const step = await prepareStep(site, { fields: ['Text', 'Box', 'One', 'Many', 'R1'] });
    const receipt = await executeStep(site, step, { Text: 'hello', Box: true, One: 'a', Many: ['x', 'y'], R1: 'r1' });
    assert.deepStrictEqual([receipt.status, receipt.code], ['filled', 'values_applied']);
    const o = await site.observe();
    assert.deepStrictEqual(['Text', 'Box', 'One', 'Many', 'R1'].map((l) => pick(o.fields, l).value), ['hello', true, 'a', ['x', 'y'], 'r1']);
  });

  test('a preparation past its expiry is not executed', async () => {
    await site.open('https://shop.test/expiry', '<input aria-label="Name">');
    const step = await prepareStep(site, { fields: ['Name'], expiresIn: 1000 });
    await new Promise((r) => setTimeout(r, 1200));
    const receipt = await executeStep(site, step, { Name: 'late' });
    assert.deepStrictEqual([receipt.status, receipt.code], ['failed', 'preparation_expired']);
  });

  test('a button whose words change is never pressed', async () => {
    const page = (handler) => `<form action="/pay"><input aria-label="Card holder" oninput="${handler}"><button id="pay">Pay 10 EUR</button></form>
      <script>window.paid = 0; document.querySelector('form').onsubmit = (e) => { e.preventDefault(); window.paid++; };</script>`;
    await site.open('https://shop.test/pay', page(''));
    let step = await prepareStep(site, { fields: ['Card holder'], action: 'Pay 10 EUR', submit: true });
    await site.page.evaluate(() => { document.getElementById('pay').textContent = 'Pay 1000 EUR'; });
    let receipt = await executeStep(site, step, { 'Card holder': 'Ann' });
    assert.deepStrictEqual([receipt.status, receipt.code], ['failed', 'stale_observation']);

    await site.open('https://shop.test/pay', page("document.getElementById('pay').textContent = 'Pay 1000 EUR'"));
    step = await prepareStep(site, { fields: ['Card holder'], action: 'Pay 10 EUR', submit: true });
    receipt = await executeStep(site, step, { 'Card holder': 'Ann' });
    assert.deepStrictEqual([receipt.status, receipt.code], ['unknown', 'target_changed_after_fill']);
    assert.strictEqual(await site.page.evaluate(() => window.paid), 0);

    // A countdown on a disabled button keeps the revision, but a step is bound to
    // the words the person was shown.
    await site.open('https://shop.test/resend', '<form action="/r"><input aria-label="Code"><button id="r" disabled>Resend code (29)</button></form>');
    const o = await site.observe();
    await site.page.evaluate(() => { document.getElementById('r').textContent = 'Resend code (28)'; });
    const n = ++serial;
    const reply = await site.call('prepare', {
      session_id: 's1', document_id: o.document_id, revision: o.revision, prepare_id: `p${n}`, interaction_id: `i${n}`,
      field_ids: [], action_id: pick(o.actions, 'Resend code (29)').id, form_id: o.fields[0].form_id, expires_at: Date.now() + 60000,
    });
    assert.deepStrictEqual(reply, { ok: false, code: 'stale_observation' });
    assert.strictEqual((await site.observe()).revision, o.revision);
  });

  test('a submit without the submit flag only fills', async () => {
    await site.open('https://shop.test/nosubmit', '<form action="/x"><input aria-label="Name"><button>Send</button></form><script>window.sent = 0; document.forms[0].onsubmit = (e) => { e.preventDefault(); sent++; };</script>');
    const step = await prepareStep(site, { fields: ['Name'], action: 'Send' });
    const receipt = await executeStep(site, step, { Name: 'n' });
    assert.deepStrictEqual([receipt.status, receipt.code, await site.page.evaluate(() => window.sent)], ['filled', 'values_applied', 0]);
  });

  test('page handlers that move the page or undo a choice stop the step', async () => {
    const cases = [
      ['the URL moves during the fill', '<input aria-label="Name" oninput="history.pushState(null, \'\', \'/moved\')">', ['Name'], { Name: 'x' }, 'target_changed_during_fill'],
      ['a checkbox that reverts its click', '<input type="checkbox" aria-label="Agree" onclick="this.checked = false">', ['Agree'], { Agree: true }, 'choice_not_applied'],
      ['a later field unticks an earlier box', '<input type="checkbox" aria-label="Agree"><input aria-label="Name" oninput="document.querySelector(\'[type=checkbox]\').checked = false">', ['Agree', 'Name'], { Agree: true, Name: 'n' }, 'choice_not_applied'],
      ['the next field turns into a checkbox', '<input aria-label="Name" onchange="this.nextElementSibling.type = \'checkbox\'"><input aria-label="Other">', ['Name', 'Other'], { Name: 'n', Other: 'o' }, 'target_changed_during_fill'],
      ['the form is removed', '<form action="/f"><input aria-label="Name" oninput="document.body.append(this); this.form || document.forms[0].remove()"></form>', ['Name'], { Name: 'n' }, 'target_changed_during_fill'],
    ];
    for (const [name, html, fields, values, code] of cases) {
      await site.open('https://shop.test/handlers', html);
      const step = await prepareStep(site, { fields });
      assert.strictEqual(step.reply.ok, true, name);
      const receipt = await executeStep(site, step, values);
      assert.deepStrictEqual([receipt.ok, receipt.status, receipt.code], [true, 'unknown', code], name);
    }
  });

  test('a disabled action is awaited up to 3 s, and a retry meanwhile shares the result', async () => {
    const page = (enable) => `<form action="/otp"><input aria-label="Code" oninput="${enable}"><button id="go" disabled>Continue</button></form>
      <script>window.sent = 0; document.forms[0].onsubmit = (e) => { e.preventDefault(); sent++; };</script>`;
    await site.open('https://shop.test/wait', page("setTimeout(() => document.getElementById('go').disabled = false, 200)"));
    let step = await prepareStep(site, { fields: ['Code'], action: 'Continue', submit: true });
    assert.strictEqual(step.reply.ok, true);
    const [first, second] = await Promise.all([executeStep(site, step, { Code: '1234' }), executeStep(site, step, { Code: '1234' })]);
    assert.deepStrictEqual([first.status, first.code], ['submitted', 'action_dispatched']);
    assert.deepStrictEqual(second, first);
    assert.strictEqual(await site.page.evaluate(() => window.sent), 1);

    await site.open('https://shop.test/wait', page(''));
    step = await prepareStep(site, { fields: ['Code'], action: 'Continue', submit: true });
    const started = Date.now();
    const receipt = await executeStep(site, step, { Code: '1234' });
    assert.deepStrictEqual([receipt.ok, receipt.status, receipt.code], [true, 'filled', 'action_disabled']);
    assert.ok(Date.now() - started >= 2900, `${Date.now() - started} ms`);
  });

  test('a form that refuses validation is not submitted, and its messages become errors', async () => {
    await site.open('https://shop.test/valid', '<form action="/v"><input aria-label="Name"><input type="email" aria-label="Mail" required><button>Send</button></form>');
    const before = await site.observe();
    assert.deepStrictEqual(before.errors, []);
    const step = await prepareStep(site, { fields: ['Name'], action: 'Send', submit: true });
    const receipt = await executeStep(site, step, { Name: 'n' });
    assert.deepStrictEqual([receipt.status, receipt.code], ['filled', 'validation_required']);
    const after = await site.observe();
    assert.strictEqual(after.errors.length, 1);
    assert.ok(after.errors[0].length > 0);
  });

  test('the pointer trail holds 32 points, offset by the frame a control lies in', async () => {
    const inputs = Array.from({ length: 40 }, (_, i) => `<input aria-label="F${i}">`).join('');
    await site.open('https://shop.test/pointer', inputs);
    let step = await prepareStep(site, { fields: Array.from({ length: 40 }, (_, i) => `F${i}`) });
    let receipt = await executeStep(site, step, Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`F${i}`, 'v'])));
    assert.strictEqual(receipt.code, 'values_applied');
    assert.strictEqual(receipt.pointer.length, 32);

    await site.open('https://shop.test/pointer', `<iframe style="position:absolute;left:300px;top:200px;border:4px solid;padding:0;width:400px;height:200px"
      srcdoc="<body style='margin:0'><input aria-label='Inner' style='position:absolute;left:10px;top:20px;width:100px;height:20px;margin:0;border:0;padding:0;box-sizing:border-box'>"></iframe>`);
    step = await prepareStep(site, { fields: ['Inner'] });
    receipt = await executeStep(site, step, { Inner: 'v' });
    assert.deepStrictEqual(receipt.pointer, [{ x: 364, y: 234, kind: 'fill' }]);
  });

  test('protection follows the secrets a step wrote and the secrets the runner knows', async () => {
    await site.open('https://shop.test/otp', `<form action="/otp"><input aria-label="One-time code" id="code"><input aria-label="Note" id="note"></form><p id="echo"></p>`);
    assert.strictEqual(await site.call('protected', undefined), false);
    const step = await prepareStep(site, { fields: ['One-time code'] });
    assert.strictEqual(step.reply.secret, true);
    const receipt = await executeStep(site, step, { 'One-time code': '482913' });
    assert.strictEqual(receipt.code, 'values_applied');
    assert.strictEqual(await site.call('protected', undefined), true);

    // Gone from the field and the page: not protected, and the written list empties,
    // so other text typed into the field later is no reason to guard the page.
    await site.page.evaluate(() => { document.getElementById('code').value = ''; });
    assert.strictEqual(await site.call('protected', undefined), false);
    await site.page.evaluate(() => { document.getElementById('code').value = 'abc'; });
    assert.strictEqual(await site.call('protected', undefined), false);
    // The page shows it again: the runner still knows it.
    await site.page.evaluate(() => { document.getElementById('echo').textContent = 'Code 482913 accepted'; });
    assert.strictEqual(await site.call('protected', undefined), true);
    assert.deepStrictEqual(await site.call('clearSecrets', undefined), { ok: false, protected: true });
    await site.page.evaluate(() => {
      document.getElementById('echo').textContent = '';
      document.getElementById('note').value = 'copy of 482913';
    });
    assert.deepStrictEqual(await site.call('clearSecrets', undefined), { ok: true, protected: false });
    assert.strictEqual(await site.page.evaluate(() => document.getElementById('note').value), '');
  });

  test('cancel drops the matching preparation and clears secrets; capture reports typed secrets', async () => {
    await site.open('https://shop.test/cancel', '<input aria-label="Name"><input type="password" aria-label="Pw">');
    const step = await prepareStep(site, { fields: ['Name'] });
    assert.deepStrictEqual(await site.call('cancel', { session_id: 's1', interaction_id: 'unrelated' }), { ok: true, protected: false });
    assert.deepStrictEqual(await site.call('cancel', { session_id: 's1', interaction_id: step.command.interaction_id }),
      { ok: true, protected: false });
    assert.deepStrictEqual(await executeStep(site, step, { Name: 'n' }), { ok: false, code: 'invalid_preparation' });

    await site.page.fill('input[type=password]', 'typed by hand');
    assert.deepStrictEqual(await site.call('captureSecrets', {}), { secrets: ['typed by hand'], active_secret: true });
    await site.page.focus('input[aria-label=Name]');
    assert.deepStrictEqual(await site.call('captureSecrets', {}), { secrets: ['typed by hand'], active_secret: false });
    // Known now even once the field is emptied.
    await site.page.fill('input[type=password]', '');
    await site.page.fill('input[aria-label=Name]', 'typed by hand');
    assert.strictEqual(pick((await site.observe()).fields, 'Name').value, '[redacted]');
    assert.deepStrictEqual(await site.call('cancel', { session_id: 's1' }), { ok: true, protected: false });
    assert.strictEqual(await site.page.inputValue('input[aria-label=Name]'), '');
  });
});
