/*
 * Canonical semantic website runner.
 *
 * Evaluated only in a trusted isolated world of the website session's tab, never
 * in the page's own world.
 * No refs, supplied values, or page-produced schemas leave it.
 * The agent gets an observation (fields, actions, tables, errors and text, keyed
 * by ids only this script resolves), every secret it knows is redacted, and
 * receipts carry positions and outcome codes, never values.
 *
 * The whole file is one expression that yields the API object; the program
 * wraps it as "(" + file + ").operation(argument)". It installs itself once per
 * document and world, so keep it free of a trailing semicolon or line comment.
 */
(() => {
  'use strict';

  const GLOBAL = '__nimbrookWebsiteV1';
  const installed = globalThis[GLOBAL];
  if (installed) return installed;

  // Bounds that keep an observation small.
  const MAX_ROOTS = 64;
  const MAX_OPTIONS = 200;
  const MAX_TABLES = 20;
  const MAX_ROWS = 100;
  const MAX_CELLS = 30;
  const MAX_ERRORS = 30;
  const SHOWN_LIMIT = 500;
  const TEXT_LIMIT = 20000;
  const MAX_FIELDS_PER_STEP = 200;
  const MAX_PREPARATIONS = 100;
  const MAX_RECEIPTS = 500;
  const MAX_EXPIRY_MS = 300000;
  const MAX_VALUE_LENGTH = 65536;
  const MAX_POINTS = 32;
  const WAIT_MS = 3000;
  const WAIT_STEP_MS = 50;
  const REDACTED = '[redacted]';

  // Built-ins taken once. A named control (an input called "action") shadows a
  // form's own properties in every world, so forms are read through these.
  const objectToString = Object.prototype.toString;
  const getAttribute = Element.prototype.getAttribute;
  const hasAttribute = Element.prototype.hasAttribute;
  const formProto = HTMLFormElement.prototype;
  const formGetter = (name) => Object.getOwnPropertyDescriptor(formProto, name).get;
  const formAction = formGetter('action');
  const formMethod = formGetter('method');
  const formTarget = formGetter('target');
  const formCheckValidity = formProto.checkValidity;

  const SECRET_RE = /password|passwd|parol[ăa]|secret|token|otp|one.?time|verification.?code|security.?code|cod[ _-]*(?:verificare|securitate)|(?:^|[\s_-])pin(?:$|[\s_-])|cvv|cvc|card.?number/i;
  const SKIPPED_FIELD_TYPES = new Set(['hidden', 'submit', 'button', 'reset', 'image']);
  const UNSAFE_TEXT_TAGS = new Set(['input', 'textarea', 'select', 'script', 'style', 'noscript', 'template']);
  const CONTROL_TAGS = new Set(['input', 'textarea', 'select']);
  const FORM_ASSOCIATED = new Set(['input', 'select', 'textarea', 'button', 'fieldset', 'output', 'object']);
  const SAME_WINDOW_TARGETS = new Set(['', '_self', '_top', '_parent']);
  const ACTION_SELECTOR = 'button, input[type=submit], input[type=button], a[href], [role=button], ' +
    '[role=combobox], [role=option], [role=menuitem], [role=tab], [role=checkbox], [role=radio]';
  const CARD_SCOPE_SELECTOR = 'form, [role=form], [role=dialog], dialog, main, [role=main]';
  const CHROME_SELECTOR = 'nav, [role=navigation], header, [role=banner], footer, [role=contentinfo], aside, [role=tablist]';
  const FORMLIKE_SELECTOR = 'form, [role=form], [role=dialog], dialog';

  function uuid() {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    // Pages served over plain http are no secure context and lack randomUUID.
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  const documentId = uuid();
  const ids = new WeakMap();
  const refs = new Map();
  const radioGroups = new Map();
  const snapshots = new Map();
  const preparations = new Map();
  const receipts = new Map();
  const running = new Map();
  const secretWrites = new Map();
  const secretCorpus = new Set();
  let counter = 0;
  let lastSignature = '';
  let lastRevision = uuid();
  let validationAttempted = false;

  // ---- small readers ------------------------------------------------------

  const attr = (el, name) => getAttribute.call(el, name);
  const hasAttr = (el, name) => hasAttribute.call(el, name);
  const isForm = (node) => {
    try {
      return objectToString.call(node) === '[object HTMLFormElement]';
    } catch {
      return false;
    }
  };
  const tag = (el) => (typeof el.localName === 'string' ? el.localName : '');
  const isControl = (el) => CONTROL_TAGS.has(tag(el)) && el.namespaceURI === 'http://www.w3.org/1999/xhtml';
  const isDocument = (node) => node.nodeType === 9;
  const str = (v) => (typeof v === 'string' ? v : '');
  const plainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  function idFor(node, prefix) {
    const known = ids.get(node);
    if (known) return known;
    const id = `${isForm(node) ? 'form' : prefix}-${++counter}`;
    ids.set(node, id);
    refs.set(id, node);
    return id;
  }

  // The form property of a form-associated element, when it is a form.
  function controlForm(el) {
    if (!FORM_ASSOCIATED.has(tag(el))) return null;
    const f = el.form;
    return isForm(f) ? f : null;
  }

  function ownerForm(el) {
    const f = controlForm(el);
    if (f) return f;
    for (let n = el; n; n = n.parentElement) if (isForm(n)) return n;
    return null;
  }

  function groupOf(el) {
    const f = ownerForm(el);
    if (f) return idFor(f, 'form');
    const root = el.getRootNode();
    if (root === document) return 'document';
    return idFor(root, 'scope');
  }

  function closest(el, selector) {
    try {
      return el.closest(selector);
    } catch {
      return null;
    }
  }

  function roleOf(el) {
    return str(attr(el, 'role')).trim().toLowerCase();
  }

  function cardScope(el, isAction) {
    if (isAction) {
      const role = roleOf(el);
      if (role === 'tab' || role === 'menuitem') return '';
    }
    const scope = closest(el, CARD_SCOPE_SELECTOR);
    if (!scope) return '';
    if (closest(el, CHROME_SELECTOR) && !closest(el, FORMLIKE_SELECTOR)) return '';
    return idFor(scope, 'card');
  }

  function inputType(el) {
    return tag(el) === 'input' ? str(el.type).toLowerCase() : '';
  }

  function kindOf(el) {
    const t = tag(el);
    if (t === 'select') return el.multiple ? 'multiselect' : 'select';
    if (t === 'textarea') return 'textarea';
    return str(el.type).toLowerCase() || 'text';
  }

  // Answers kept for the length of one collection, when the page cannot change
  // under it: labels, secret tests and form bindings are asked for again and again.
  let memo = null;

  function remembered(table, key, make) {
    if (!memo) return make();
    if (memo[table].has(key)) return memo[table].get(key);
    const value = make();
    memo[table].set(key, value);
    return value;
  }

  // The disabled flag, or a disabled fieldset around the control.
  function disabledFlag(el) {
    if (el.disabled === true) return true;
    if (memo && !memo.disabledFieldsets) return false;
    try {
      return el.matches(':disabled');
    } catch {
      return false;
    }
  }

  function inactive(el) {
    return disabledFlag(el) || attr(el, 'aria-disabled') === 'true';
  }

  // ---- roots ----------------------------------------------------------------

  // The top document, open shadow roots and reachable same-origin frame
  // documents, breadth-first, at most MAX_ROOTS.
  function collectRoots() {
    const list = [document];
    const seen = new Set(list);
    const topOrigin = location.origin;
    let full = false;
    for (let i = 0; i < list.length && !full; i++) {
      const all = list[i].querySelectorAll('*');
      for (let j = 0; j < all.length; j++) {
        if (list.length >= MAX_ROOTS) {
          full = true;
          break;
        }
        const el = all[j];
        const shadow = el.shadowRoot;
        if (shadow && !seen.has(shadow)) {
          seen.add(shadow);
          list.push(shadow);
          continue;
        }
        const t = tag(el);
        if (t !== 'iframe' && t !== 'frame') continue;
        try {
          const doc = el.contentDocument;
          const win = doc && doc.defaultView;
          if (!win || seen.has(doc)) continue;
          if (win.origin === topOrigin || (doc.URL === 'about:blank' && !hasAttr(el, 'src'))) {
            seen.add(doc);
            list.push(doc);
          }
        } catch {
          // Unreachable frames are reported as a limitation.
        }
      }
    }
    if (list.length >= MAX_ROOTS) full = true;
    return { list, set: seen, full };
  }

  function queryAll(roots, selector) {
    const out = [];
    for (const root of roots.list) {
      const found = root.querySelectorAll(selector);
      for (let i = 0; i < found.length; i++) out.push(found[i]);
    }
    return out;
  }

  // ---- visibility -------------------------------------------------------------

  function makeVisibility() {
    const memo = new Map();
    const hiddenNode = (el) => {
      if (el.hidden === true || el.inert === true) return true;
      if (attr(el, 'aria-hidden') === 'true') return true;
      const view = el.ownerDocument && el.ownerDocument.defaultView;
      if (!view) return false;
      const style = view.getComputedStyle(el);
      return style.display === 'none' || style.visibility === 'hidden';
    };
    const up = (el) => {
      if (el.parentElement) return el.parentElement;
      const parent = el.parentNode;
      if (!parent) return null;
      if (parent.nodeType === 11) return parent.host || null;
      if (isDocument(parent)) {
        try {
          const view = parent.defaultView;
          return (view && view !== window.top && view.frameElement) || null;
        } catch {
          return null;
        }
      }
      return null;
    };
    return (el) => {
      const chain = [];
      let n = el;
      let result = true;
      while (n) {
        const known = memo.get(n);
        if (known !== undefined) {
          result = known;
          break;
        }
        chain.push(n);
        n = up(n);
      }
      // Fill the memo from the top down.
      for (let i = chain.length - 1; i >= 0; i--) {
        if (result) result = !hiddenNode(chain[i]);
        memo.set(chain[i], result);
      }
      return result;
    };
  }

  // ---- text -------------------------------------------------------------------

  function excludedFromText(el) {
    return UNSAFE_TEXT_TAGS.has(tag(el)) || hasAttr(el, 'hidden') || attr(el, 'aria-hidden') === 'true';
  }

  const EXCLUDED_FROM_TEXT = 'input, textarea, select, script, style, noscript, template, [hidden], [aria-hidden="true"]';

  // The text of `nodes` and their descendants, leaving out controls, scripts,
  // templates and elements hidden by attribute. Read in place, so no page code
  // runs and no copy loads anything; a subtree with nothing to leave out is read
  // whole, natively.
  function textOfNodes(nodes) {
    const parts = [];
    const stack = [{ list: nodes, next: 0 }];
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      if (top.next >= top.list.length) {
        stack.pop();
        continue;
      }
      const n = top.list[top.next++];
      if (n.nodeType === 3 || n.nodeType === 4) parts.push(n.data);
      else if (n.nodeType === 1 && !excludedFromText(n)) {
        if (n.querySelector(EXCLUDED_FROM_TEXT) === null) parts.push(n.textContent);
        else stack.push({ list: n.childNodes, next: 0 });
      }
    }
    return parts.join('');
  }

  function safeText(el) {
    if (UNSAFE_TEXT_TAGS.has(tag(el))) return '';
    if (el.childElementCount === 0) return el.textContent;
    return textOfNodes(el.childNodes);
  }

  function rootText(root) {
    const source = isDocument(root) ? root.body : root;
    return source ? textOfNodes(source.childNodes) : '';
  }

  // ---- secrets and redaction --------------------------------------------------

  const collapse = (text) => text.replace(/\s+/g, ' ').trim();

  function controlValues(el) {
    if (tag(el) === 'select' && el.multiple) {
      return Array.from(el.options).filter((o) => o.selected).map((o) => o.value);
    }
    return [str(el.value)];
  }

  // A control's labels; within a collection from one index of every label, since
  // a control asked for its labels scans its whole tree once the page changed.
  function labelsOf(el) {
    if (!memo) return el.labels ? Array.from(el.labels) : [];
    if (!memo.labels) {
      memo.labels = new Map();
      for (const label of queryAll(memo.roots, 'label')) {
        const control = label.control;
        if (!control) continue;
        const list = memo.labels.get(control);
        if (list) list.push(label);
        else memo.labels.set(control, [label]);
      }
    }
    return memo.labels.get(el) || [];
  }

  function isSecret(el) {
    return remembered('secret', el, () => {
      if (inputType(el) === 'password') return true;
      const parts = [attr(el, 'name'), attr(el, 'id'), attr(el, 'autocomplete'), attr(el, 'aria-label')];
      for (const label of labelsOf(el)) parts.push(label.textContent);
      return SECRET_RE.test(parts.map((p) => p || '').join(' '));
    });
  }

  function currentSecrets(roots) {
    const found = new Set();
    const add = (v) => {
      if (typeof v === 'string' && v !== '') found.add(v);
    };
    secretCorpus.forEach(add);
    secretWrites.forEach(add);
    for (const el of queryAll(roots, 'input, textarea, select')) {
      if (isSecret(el)) controlValues(el).forEach(add);
    }
    return Array.from(found);
  }

  function secretVariants(secrets) {
    const seen = new Set();
    const out = [];
    for (const s of secrets) {
      for (const v of [s, collapse(s)]) {
        if (v !== '' && !seen.has(v)) {
          seen.add(v);
          out.push(v);
        }
      }
    }
    // Array.prototype.sort is stable: equal lengths keep their order.
    return out.sort((a, b) => b.length - a.length);
  }

  function redact(text, variants) {
    let t = text;
    for (const v of variants) if (t.includes(v)) t = t.split(v).join(REDACTED);
    return t;
  }

  // Redacted, white space collapsed and cut; a secret cut in half at the end is
  // redacted too.
  function makeShown(variants) {
    return (text, limit = SHOWN_LIMIT) => {
      let t = redact(collapse(redact(String(text), variants)), variants);
      if (t.length <= limit) return t;
      let end = limit;
      // Never leave half of a surrogate pair, which no JSON reader accepts.
      const code = t.charCodeAt(end - 1);
      if (code >= 0xd800 && code <= 0xdbff) end -= 1;
      t = t.slice(0, end);
      for (const v of variants) {
        for (let n = v.length - 1; n >= 1; n--) {
          if (t.endsWith(v.slice(0, n))) {
            t = t.slice(0, t.length - n) + REDACTED;
            break;
          }
        }
      }
      return t;
    };
  }

  function publicUrl(raw, base, secrets) {
    let u;
    try {
      u = new URL(raw, base);
    } catch {
      return null;
    }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) return null;
    let path = u.pathname;
    for (const s of secrets) if (path.includes(s)) path = path.split(s).join(REDACTED);
    // A secret holding characters that a path escapes (a space, say) appears
    // escaped: look for it in the unescaped path too.
    let plain = null;
    try {
      plain = decodeURIComponent(path);
    } catch {
      plain = null;
    }
    if (plain !== null && secrets.some((s) => plain.includes(s))) {
      for (const s of secrets) plain = plain.split(s).join(REDACTED);
      u.pathname = plain;
      path = u.pathname;
    }
    return u.origin + path;
  }

  // ---- labels and bindings ----------------------------------------------------

  const firstText = (list) => list.find((t) => typeof t === 'string' && t.trim() !== '') || '';

  function rawControlLabel(el) {
    const labels = labelsOf(el).map(safeText).join(' ');
    return firstText([labels, attr(el, 'aria-label'), attr(el, 'placeholder'), safeText(el), attr(el, 'name'), attr(el, 'id')]);
  }

  function rawActionLabel(el) {
    return firstText([attr(el, 'aria-label'), safeText(el), typeof el.value === 'string' ? el.value : '']);
  }

  const compact = (text) => collapse(text).slice(0, SHOWN_LIMIT);

  function formBinding(f) {
    if (!isForm(f)) return [];
    return remembered('binding', f, () => [formAction.call(f), formMethod.call(f), formTarget.call(f),
      attr(f, 'action'), attr(f, 'method'), attr(f, 'target')]);
  }

  function actionBinding(el) {
    return [attr(el, 'href'), attr(el, 'formaction'), formBinding(controlForm(el)),
      attr(el, 'target'), attr(el, 'formtarget'), compact(rawActionLabel(el))];
  }

  function effectiveTarget(el) {
    const f = controlForm(el);
    return (attr(el, 'target') || attr(el, 'formtarget') || (f ? formTarget.call(f) : '') || '').toLowerCase();
  }

  const isLink = (el) => tag(el) === 'a' && hasAttr(el, 'href');

  // ---- observation -------------------------------------------------------------

  function collect(sessionId) {
    const roots = collectRoots();
    memo = {
      roots,
      labels: null,
      secret: new Map(),
      binding: new Map(),
      disabledFieldsets: roots.list.some((root) => root.querySelector('fieldset[disabled]') !== null),
    };
    try {
      return collectFrom(roots, sessionId);
    } finally {
      memo = null;
    }
  }

  function collectFrom(roots, sessionId) {
    const visible = makeVisibility();
    const secrets = currentSecrets(roots);
    const variants = secretVariants(secrets);
    const shown = makeShown(variants);
    const clean = (text) => redact(String(text), variants);
    const pageUrl = location.href;

    // Fields.
    const fields = [];
    const fieldEls = [];
    const radioFields = [];
    const controls = queryAll(roots, 'input, select, textarea');
    const radiosByName = new Map();
    for (const el of controls) {
      if (inputType(el) !== 'radio' || !el.name || !visible(el)) continue;
      const list = radiosByName.get(el.name) || [];
      list.push(el);
      radiosByName.set(el.name, list);
    }
    const taken = new Set();
    for (const el of controls) {
      const type = inputType(el);
      if (SKIPPED_FIELD_TYPES.has(type) || taken.has(el) || !visible(el)) continue;
      const radio = type === 'radio';
      let members = [el];
      if (radio && el.name) {
        const form = el.form;
        const root = el.getRootNode();
        members = radiosByName.get(el.name).filter((m) => m.form === form && m.getRootNode() === root);
        members.forEach((m) => taken.add(m));
      }
      const id = idFor(el, 'field');
      const kind = kindOf(el);
      const secret = members.some(isSecret);
      const record = {
        id,
        form_id: groupOf(el),
        label: shown(rawControlLabel(el)),
        kind,
        required: members.some((m) => m.required === true),
        secret,
        disabled: radio ? members.every(disabledFlag) : disabledFlag(el),
        readonly: el.readOnly === true,
        options: [],
      };
      if (!secret) {
        if (kind === 'select' || kind === 'multiselect') {
          record.options = Array.from(el.options).slice(0, MAX_OPTIONS)
            .map((o) => ({ value: clean(o.value), label: shown(o.text) }));
        } else if (radio) {
          record.options = members.map((m) => ({ value: clean(m.value), label: shown(rawControlLabel(m)) }));
        }
        if (kind === 'checkbox') record.value = el.checked === true;
        else if (radio) {
          const checked = members.find((m) => m.checked);
          record.value = checked ? clean(checked.value) : '';
        } else if (kind === 'multiselect') record.value = controlValues(el).map(clean);
        else record.value = clean(str(el.value));
      }
      record.card_scope = cardScope(el, false);
      if (radio) {
        radioGroups.set(id, members);
        radioFields.push(members);
      }
      fields.push(record);
      fieldEls.push(el);
    }

    // Actions.
    const actions = [];
    const actionEls = [];
    for (const el of queryAll(roots, ACTION_SELECTOR)) {
      const type = inputType(el);
      if (tag(el) === 'input' && type !== 'submit' && type !== 'button') continue;
      if (str(el.type).toLowerCase() === 'reset' || !visible(el)) continue;
      const link = isLink(el);
      let href = null;
      if (link) {
        href = publicUrl(attr(el, 'href'), el.baseURI, secrets);
        if (href === null) continue;
      }
      let kind = 'button';
      if (link) kind = 'navigate';
      else if (str(el.type).toLowerCase() === 'submit' && controlForm(el)) kind = 'submit';
      const record = { id: idFor(el, 'action'), form_id: groupOf(el), label: shown(rawActionLabel(el)), kind };
      if (link) record.href = href;
      if (inactive(el)) record.disabled = true;
      record.card_scope = cardScope(el, true);
      actions.push(record);
      actionEls.push(el);
    }

    // Limitations.
    const limitations = [];
    for (const el of queryAll(roots, 'iframe, frame')) {
      if (!visible(el)) continue;
      let reached = false;
      try {
        const doc = el.contentDocument;
        reached = !!doc && roots.set.has(doc);
      } catch {
        reached = false;
      }
      if (!reached) {
        limitations.push('cross_origin_frames_excluded');
        break;
      }
    }
    if (queryAll(roots, '[contenteditable], [role=textbox]').some((el) =>
      !isControl(el) && attr(el, 'contenteditable') !== 'false' && visible(el))) {
      limitations.push('custom_text_entry_not_supported');
    }
    if (actionEls.some((el) => !SAME_WINDOW_TARGETS.has(effectiveTarget(el)))) {
      limitations.push('popup_targets_excluded');
    }
    if (roots.full) limitations.push('document_traversal_limit');

    // Text, with controls left out: textarea and option text can hold credentials.
    const text = shown(roots.list.map(rootText).join(' '), TEXT_LIMIT);

    // Tables.
    const tables = [];
    for (const table of queryAll(roots, 'table')) {
      if (tables.length >= MAX_TABLES) break;
      if (!visible(table)) continue;
      const head = table.tHead;
      tables.push({
        id: idFor(table, 'table'),
        caption: table.caption ? shown(safeText(table.caption)) : '',
        columns: head ? Array.from(head.querySelectorAll('th'), (th) => shown(safeText(th))) : [],
        rows: Array.from(table.rows).slice(0, MAX_ROWS)
          .map((row) => Array.from(row.cells).slice(0, MAX_CELLS).map((cell) => shown(safeText(cell)))),
      });
    }

    // Errors.
    const errors = [];
    let errorElements = 0;
    for (const el of queryAll(roots, '[role=alert], [aria-invalid=true]')) {
      if (errorElements >= MAX_ERRORS) break;
      if (!visible(el)) continue;
      errorElements++;
      const t = shown(firstText([attr(el, 'aria-label'), isControl(el) ? rawControlLabel(el) : safeText(el)]));
      if (t !== '') errors.push(t);
    }
    if (validationAttempted) {
      for (const el of queryAll(roots, 'input, select, textarea')) {
        if (errors.length >= MAX_ERRORS) break;
        if (el.willValidate && !el.validity.valid && el.validationMessage && visible(el)) {
          errors.push(shown(el.validationMessage));
        }
      }
    }

    // The revision moves only when what a step depends on moves; digits of a
    // disabled label do not count, so a countdown on a disabled button keeps it.
    const signature = JSON.stringify({
      url: pageUrl,
      fields,
      actions: actions.map((a) => (a.disabled ? { ...a, label: a.label.replace(/\p{N}+/gu, '#') } : a)),
      forms: fieldEls.map((el) => {
        const f = controlForm(el);
        return f ? [idFor(f, 'form'), formBinding(f)] : null;
      }),
      radios: radioFields.map((members) => members.map((m) =>
        [idFor(m, 'field'), m.type, m.name, m.disabled, m.required, m.value])),
      documents: roots.list.filter(isDocument).map((d) => [idFor(d, 'document'), d.URL]),
      targets: actionEls.map((el) => ['href', 'onclick', 'formaction', 'aria-controls', 'aria-expanded',
        'aria-checked', 'aria-selected'].map((name) => attr(el, name))),
    });
    if (signature !== lastSignature) {
      lastSignature = signature;
      lastRevision = uuid();
    }

    return {
      version: 1,
      session_id: sessionId,
      document_id: documentId,
      revision: lastRevision,
      url: publicUrl(pageUrl, pageUrl, secrets) || location.origin,
      origin: location.origin,
      title: shown(document.title),
      text,
      fields,
      actions,
      tables,
      errors,
      limitations,
    };
  }

  function observe(command) {
    const sessionId = plainObject(command) ? command.session_id : undefined;
    if (typeof sessionId !== 'string' || sessionId === '') return { ok: false, code: 'invalid_session' };
    const observation = collect(sessionId);
    snapshots.set(sessionId, { observation, url: location.href });
    return { ok: true, observation };
  }

  // ---- prepare ------------------------------------------------------------------

  function secretDestinationSafe(prep) {
    try {
      const page = location.href;
      const origin = location.origin;
      const forms = new Set();
      const addOwner = (el) => {
        const f = el && ownerForm(el);
        if (f) forms.add(f);
      };
      if (prep.selectedForm) forms.add(prep.selectedForm);
      const actionEl = prep.action ? refs.get(prep.action.id) : null;
      addOwner(actionEl);
      for (const field of prep.fields) if (field.secret) addOwner(refs.get(field.id));
      const destinations = [];
      const formaction = actionEl ? attr(actionEl, 'formaction') : null;
      if (formaction) destinations.push(formaction);
      forms.forEach((f) => destinations.push(formAction.call(f)));
      if (destinations.length === 0) destinations.push(page);
      return destinations.every((d) => {
        const u = new URL(d, page);
        return u.protocol === 'https:' && u.origin === origin && !u.username && !u.password;
      });
    } catch {
      return false;
    }
  }

  function prepare(command) {
    const c = plainObject(command) ? command : {};
    const refuse = (code) => ({ ok: false, code });
    const snap = typeof c.session_id === 'string' ? snapshots.get(c.session_id) : undefined;
    if (!snap || c.document_id !== documentId || c.revision !== snap.observation.revision ||
      location.href !== snap.url) {
      return refuse('stale_observation');
    }
    const fresh = collect(c.session_id);
    if (fresh.revision !== c.revision) return refuse('stale_observation');

    const prepareId = c.prepare_id;
    if (typeof prepareId !== 'string' || prepareId === '' || typeof c.interaction_id !== 'string' ||
      c.interaction_id === '' || preparations.has(prepareId) || receipts.has(prepareId) || running.has(prepareId)) {
      return refuse('invalid_interaction');
    }

    const fieldIds = c.field_ids;
    if (!Array.isArray(fieldIds) || fieldIds.length > MAX_FIELDS_PER_STEP || new Set(fieldIds).size !== fieldIds.length) {
      return refuse('invalid_fields');
    }
    const snapFields = new Map(snap.observation.fields.map((f) => [f.id, f]));
    const fields = [];
    for (const id of fieldIds) {
      const f = typeof id === 'string' ? snapFields.get(id) : undefined;
      if (!f || f.disabled || f.readonly) return refuse('invalid_fields');
      fields.push(f);
    }

    const actionId = c.action_id;
    let action = null;
    if (actionId !== undefined && actionId !== null && actionId !== '') {
      action = typeof actionId === 'string' ? snap.observation.actions.find((a) => a.id === actionId) : undefined;
      if (!action) return refuse('invalid_action');
      const now = fresh.actions.find((a) => a.id === actionId);
      if (!now || now.label !== action.label) return refuse('stale_observation');
    }
    if (c.submit === true && !action) return refuse('invalid_action');
    if (fields.length === 0 && !action) return refuse('empty_interaction');

    const groups = fields.map((f) => f.form_id);
    if (action) groups.push(action.form_id);
    const realForms = new Set(groups.filter((g) => g.startsWith('form-') && isForm(refs.get(g))));
    if (realForms.size > 1) return refuse('invalid_fields');
    if (action && action.kind === 'navigate' && fields.some((f) => f.form_id !== action.form_id)) {
      return refuse('invalid_fields');
    }
    const realForm = realForms.size === 1 ? Array.from(realForms)[0] : '';
    const binding = realForm || (action ? action.form_id : fields[0].form_id);
    if (c.form_id !== binding) {
      return refuse(fields.some((f) => f.form_id !== c.form_id) ? 'invalid_fields' : 'invalid_action');
    }

    const now = Date.now();
    for (const [id, p] of preparations) if (p.expires_at <= now) preparations.delete(id);
    if (preparations.size >= MAX_PREPARATIONS) return refuse('too_many_preparations');

    const expires = typeof c.expires_at === 'number' ? c.expires_at
      : (typeof c.expires_at === 'string' ? new Date(c.expires_at).getTime() : NaN);
    if (!Number.isFinite(expires) || expires <= now || expires > now + MAX_EXPIRY_MS) return refuse('invalid_expiry');

    const actionEl = action ? refs.get(action.id) : null;
    if (actionEl && !SAME_WINDOW_TARGETS.has(effectiveTarget(actionEl))) return refuse('popup_target_unsupported');

    const selectedForm = realForm ? refs.get(realForm) : null;
    const prep = {
      ...c,
      expires_at: expires,
      url: location.href,
      fields,
      action,
      origin: location.origin,
      actionBinding: actionEl ? actionBinding(actionEl) : [],
      selectedForm,
      formBinding: formBinding(selectedForm),
    };

    const secretFields = fields.filter((f) => f.secret);
    if (secretFields.length > 0) {
      const httpsDocs = location.protocol === 'https:' && fields.every((f) => {
        const el = refs.get(f.id);
        const view = el && el.ownerDocument && el.ownerDocument.defaultView;
        return !!view && view.origin === location.origin;
      });
      if (!httpsDocs) return refuse('https_required');
      if (!secretDestinationSafe(prep)) return refuse('unsafe_secret_destination');
    }

    preparations.set(prepareId, prep);
    return {
      ok: true,
      prepare_id: prepareId,
      origin: location.origin,
      document_id: documentId,
      expires_at: expires,
      secret: secretFields.length > 0,
      secret_field_ids: secretFields.map((f) => f.id),
    };
  }

  // ---- execute ------------------------------------------------------------------

  function pointAt(el, kind, trail) {
    if (trail.length >= MAX_POINTS) return;
    try {
      let box = el.getBoundingClientRect();
      const labels = labelsOf(el);
      if (box.width === 0 && box.height === 0 && labels.length > 0) box = labels[0].getBoundingClientRect();
      if (box.width === 0 && box.height === 0) return;
      let x = box.left + box.width / 2;
      let y = box.top + box.height / 2;
      let view = el.ownerDocument.defaultView;
      while (view && view !== window && view.frameElement) {
        const frame = view.frameElement;
        const r = frame.getBoundingClientRect();
        const style = frame.ownerDocument.defaultView.getComputedStyle(frame);
        x += r.left + frame.clientLeft + (parseFloat(style.paddingLeft) || 0);
        y += r.top + frame.clientTop + (parseFloat(style.paddingTop) || 0);
        view = frame.ownerDocument.defaultView;
      }
      const clamp = (v, max) => Math.round(Math.min(Math.max(v, 0), Math.max(max - 1, 0)));
      if (!Number.isFinite(x) || !Number.isFinite(y)) return;
      trail.push({ x: clamp(x, window.innerWidth), y: clamp(y, window.innerHeight), kind });
    } catch {
      // No point for this element.
    }
  }

  function makeReceipt(prep, status, code, trail) {
    const receipt = {
      ok: status !== 'failed',
      status,
      code,
      interaction_id: prep.interaction_id,
      receipt_id: uuid(),
      pointer: trail,
    };
    receipts.set(prep.prepare_id, receipt);
    while (receipts.size > MAX_RECEIPTS) receipts.delete(receipts.keys().next().value);
    return receipt;
  }

  // The nearest "value" setter on the element's prototype chain: the native one.
  function valueSetter(el) {
    for (let p = Object.getPrototypeOf(el); p; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, 'value');
      if (d && typeof d.set === 'function') return d.set;
    }
    return null;
  }

  function press(el) {
    if (typeof el.click === 'function') el.click();
    else el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, view: window }));
  }

  const validText = (v) => typeof v === 'string' && v.length <= MAX_VALUE_LENGTH;

  // Returns a receipt, or a promise of one when the action must first be waited for.
  function fillAndPress(prep, command) {
    const trail = [];
    const outcome = (status, code) => makeReceipt(prep, status, code, trail);

    if (Date.now() > prep.expires_at) return outcome('failed', 'preparation_expired');
    const actionEl = prep.action ? refs.get(prep.action.id) : null;
    if (location.href !== prep.url || location.origin !== prep.origin ||
      collect(prep.session_id).revision !== prep.revision ||
      (actionEl && !same(actionBinding(actionEl), prep.actionBinding))) {
      return outcome('failed', 'stale_observation');
    }

    const values = command.values;
    const prepared = new Set(prep.fields.map((f) => f.id));
    if (command.action_id !== prep.action_id || !plainObject(values) ||
      Object.keys(values).some((k) => !prepared.has(k)) ||
      prep.fields.some((f) => !Object.prototype.hasOwnProperty.call(values, f.id))) {
      return outcome('failed', 'invalid_values');
    }

    // Everything checked before the first write.
    const steps = [];
    for (const field of prep.fields) {
      const el = refs.get(field.id);
      const radio = field.kind === 'radio';
      if (!el || !el.isConnected || (!radio && disabledFlag(el)) || el.readOnly === true ||
        groupOf(el) !== field.form_id) {
        return outcome('failed', 'stale_target');
      }
      const value = values[field.id];
      if (field.kind === 'checkbox') {
        if (typeof value !== 'boolean') return outcome('failed', 'invalid_values');
      } else if (field.kind === 'multiselect') {
        if (!Array.isArray(value) || value.length > MAX_OPTIONS || !value.every(validText)) {
          return outcome('failed', 'invalid_values');
        }
      } else if (!validText(value)) {
        return outcome('failed', 'invalid_values');
      }
      if (field.kind === 'file') return outcome('failed', 'unsupported_value');
      if (field.kind === 'select' || field.kind === 'multiselect') {
        const enabled = new Set(Array.from(el.options).filter((o) => !o.disabled).map((o) => o.value));
        const wanted = Array.isArray(value) ? value : [value];
        if (!wanted.every((v) => enabled.has(v))) return outcome('failed', 'unsupported_value');
      }
      if (radio) {
        const members = radioGroups.get(field.id) || [el];
        if (!members.some((m) => m.isConnected && !m.disabled && m.value === value)) {
          return outcome('failed', 'unsupported_value');
        }
      }
      steps.push({ field, el, value });
    }

    const form = prep.selectedForm;
    const formChanged = () => !!form && (!form.isConnected || !same(formBinding(form), prep.formBinding));
    const choices = [];
    const choicesHold = () => choices.every((holds) => holds());

    try {
      for (const { field, el, value } of steps) {
        const radio = field.kind === 'radio';
        let holds = null;
        if (!el.isConnected || (!radio && disabledFlag(el)) || el.readOnly === true ||
          groupOf(el) !== field.form_id || kindOf(el) !== field.kind) {
          return outcome('unknown', 'target_changed_during_fill');
        }
        if (field.secret) {
          const texts = (Array.isArray(value) ? value : [value]).filter((v) => typeof v === 'string' && v !== '');
          if (texts.length > 0 && !secretWrites.has(el)) secretWrites.set(el, texts[0]);
          texts.forEach((t) => secretCorpus.add(t));
        }
        if (field.kind === 'checkbox') {
          pointAt(el, 'fill', trail);
          if (el.checked !== value) press(el);
          holds = () => el.isConnected && el.checked === value;
        } else if (radio) {
          const members = radioGroups.get(field.id) || [el];
          const fieldForm = el.form;
          const member = members.find((m) => m.isConnected && !m.disabled && m.value === value);
          pointAt(member || el, 'fill', trail);
          if (!member || !members.every((m) => m.isConnected && m.form === fieldForm)) {
            return outcome('unknown', 'target_changed_during_fill');
          }
          if (!member.checked) press(member);
          holds = () => (member.isConnected && member.checked &&
            members.every((m) => m === member || !m.checked));
        } else {
          const setter = valueSetter(el);
          pointAt(el, 'fill', trail);
          if (!setter) return outcome('failed', 'unsupported_control');
          if (field.kind === 'multiselect') {
            for (const option of Array.from(el.options)) option.selected = value.includes(option.value);
          } else {
            setter.call(el, value);
          }
          el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
          el.dispatchEvent(new Event('change', { bubbles: true }));
        }
        if (location.href !== prep.url || formChanged()) return outcome('unknown', 'target_changed_during_fill');
        if (holds) {
          choices.push(holds);
          if (!holds()) return outcome('unknown', 'choice_not_applied');
        }
      }
      // A later field's handlers may have undone an earlier choice.
      if (!choicesHold()) return outcome('unknown', 'choice_not_applied');

      if (!actionEl) return outcome('filled', 'values_applied');
      if (prep.action.kind === 'submit' && prep.submit !== true) return outcome('filled', 'values_applied');

      const changed = () => !actionEl.isConnected || groupOf(actionEl) !== prep.action.form_id ||
        location.href !== prep.url || !same(actionBinding(actionEl), prep.actionBinding) || formChanged();
      const finish = () => {
        if (changed()) return outcome('unknown', 'target_changed_after_fill');
        const controlFormOfAction = controlForm(actionEl);
        if (prep.submit === true && controlFormOfAction) {
          validationAttempted = true;
          if (!formCheckValidity.call(controlFormOfAction)) return outcome('filled', 'validation_required');
        }
        if (prep.fields.some((f) => f.secret) && !secretDestinationSafe(prep)) {
          return outcome('filled', 'unsafe_secret_destination');
        }
        if (changed()) return outcome('unknown', 'target_changed_after_fill');
        pointAt(actionEl, 'press', trail);
        press(actionEl);
        return outcome('submitted', 'action_dispatched');
      };
      const guarded = (step) => {
        try {
          return step();
        } catch {
          return outcome('unknown', 'execution_uncertain');
        }
      };

      if (changed()) return outcome('unknown', 'target_changed_after_fill');
      if (!inactive(actionEl)) return finish();
      return waitForEnabled(actionEl, changed).then(() => guarded(() => {
        if (changed()) return outcome('unknown', 'target_changed_after_fill');
        if (!choicesHold()) return outcome('unknown', 'choice_not_applied');
        if (inactive(actionEl)) return outcome('filled', 'action_disabled');
        return finish();
      }));
    } catch {
      return outcome('unknown', 'execution_uncertain');
    }
  }

  // Resolves once the action is active, has changed, or WAIT_MS have passed.
  // Timers of a background tab are throttled, so the attributes are watched too.
  function waitForEnabled(el, changed) {
    return new Promise((resolve) => {
      const deadline = Date.now() + WAIT_MS;
      let timer = 0;
      let done = false;
      let observer = null;
      const finish = () => {
        done = true;
        clearTimeout(timer);
        if (observer) observer.disconnect();
        resolve();
      };
      const check = () => {
        if (done) return;
        clearTimeout(timer);
        let end = true;
        try {
          end = !inactive(el) || changed() || Date.now() >= deadline;
        } catch {
          end = true;
        }
        if (end) finish();
        else timer = setTimeout(check, WAIT_STEP_MS);
      };
      try {
        observer = new MutationObserver(check);
        observer.observe(el, { attributes: true, attributeFilter: ['disabled', 'aria-disabled'] });
      } catch {
        observer = null;
      }
      timer = setTimeout(check, WAIT_STEP_MS);
    });
  }

  function execute(command) {
    const c = plainObject(command) ? command : {};
    const prepareId = c.prepare_id;
    const invalid = { ok: false, code: 'invalid_preparation' };
    if (typeof prepareId !== 'string') return invalid;
    const receipt = receipts.get(prepareId);
    if (receipt) return receipt.interaction_id === c.interaction_id ? receipt : invalid;
    const pending = running.get(prepareId);
    if (pending) return pending.interactionId === c.interaction_id ? pending.result : invalid;
    const prep = preparations.get(prepareId);
    if (!prep || prep.interaction_id !== c.interaction_id) return invalid;
    // Consumed before the page is touched, whatever follows.
    preparations.delete(prepareId);
    const result = fillAndPress(prep, c);
    if (result && typeof result.then === 'function') {
      const tracked = result.finally(() => running.delete(prepareId));
      running.set(prepareId, { interactionId: prep.interaction_id, result: tracked });
      return tracked;
    }
    return result;
  }

  // ---- protection -----------------------------------------------------------------

  function pageValues(roots) {
    const out = [];
    for (const el of queryAll(roots, 'input, textarea, select')) out.push({ el, values: controlValues(el) });
    return out;
  }

  function protectedState() {
    if (secretWrites.size === 0 && secretCorpus.size === 0) return false;
    const roots = collectRoots();
    const content = roots.list.map((root) => {
      if (isDocument(root)) return root.documentElement ? root.documentElement.textContent : '';
      return root.textContent;
    }).concat(location.href).join(' ');
    const controls = pageValues(roots);
    const anywhere = (s) => content.includes(s) || controls.some((c) => c.values.some((v) => v.includes(s)));
    for (const [el, written] of secretWrites) {
      if (el.isConnected && controlValues(el).some((v) => v !== '')) return true;
      if (anywhere(written)) return true;
    }
    for (const s of secretCorpus) if (anywhere(s)) return true;
    secretWrites.clear();
    return false;
  }

  function clearSecrets() {
    const roots = collectRoots();
    for (const { el, values } of pageValues(roots)) {
      const holds = secretWrites.has(el) || values.some((v) => Array.from(secretCorpus).some((s) => v.includes(s)));
      if (!holds) continue;
      try {
        const setter = valueSetter(el);
        if (tag(el) === 'select') for (const option of Array.from(el.options)) option.selected = false;
        else if (setter) setter.call(el, '');
      } catch {
        // Left as it is; the protection test still sees it.
      }
    }
    const still = protectedState();
    return { ok: !still, protected: still };
  }

  function cancel(command) {
    const c = plainObject(command) ? command : {};
    for (const [id, p] of preparations) {
      if (p.session_id === c.session_id && p.interaction_id === c.interaction_id) preparations.delete(id);
    }
    return clearSecrets();
  }

  function addSecrets(list) {
    if (Array.isArray(list)) for (const s of list) if (typeof s === 'string' && s !== '') secretCorpus.add(s);
    return { ok: true };
  }

  function captureSecrets() {
    const roots = collectRoots();
    const secrets = currentSecrets(roots);
    secrets.forEach((s) => secretCorpus.add(s));
    let active = false;
    for (const root of roots.list) {
      const el = root.activeElement;
      if (el && isControl(el) && isSecret(el)) active = true;
    }
    return { secrets, active_secret: active };
  }

  const api = Object.freeze({
    captureSecrets,
    observe,
    prepare,
    execute,
    cancel,
    protected: protectedState,
    clearSecrets,
    addSecrets,
  });
  Object.defineProperty(globalThis, GLOBAL, { value: api, writable: false, configurable: false, enumerable: false });
  return api;
})()
