// The page script as the build joins it: every name it uses is declared, every
// function it declares is used, and every function it calls by name (`callPart`)
// exists. The page is one classic script joined from several files, so a missing
// name shows only when the code runs, and `callPart` used to skip it silently.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { ESLint } = require('eslint');
const { pageSources, srcDir } = require('./page_sources');
const globals = require('globals');

// Names the page calls through `callPart('name', ...)`: they count as used, and each
// must be a function the script declares.
function namesCalledByName(text) {
  return [...new Set([...text.matchAll(/callPart\(\s*'([A-Za-z_$][\w$]*)'/g)].map((m) => m[1]))].sort();
}

// Joins the sources as the build does and keeps where each file starts, so a finding
// is reported at its own file and line.
function joinSources(sources, header) {
  let text = header;
  const starts = [];
  for (const s of sources) {
    starts.push({ name: s.name, line: text.split('\n').length });
    text += s.text.endsWith('\n') ? s.text : s.text + '\n';
  }
  const where = (line) => {
    let at = starts[0];
    for (const s of starts) if (s.line <= line) at = s;
    return at.name + ':' + (line - at.line + 1);
  };
  return { text, where };
}

test('ESLint finds no undeclared and no unused name in the page script', async () => {
  const sources = pageSources();
  const called = namesCalledByName(sources.map((s) => s.text).join('\n'));
  // Functions called by name are used; the page's start promise is read by the tests.
  const header = '/* exported ' + called.join(', ') + ' */\n';
  const { text, where } = joinSources(sources, header);
  const eslint = new ESLint({
    overrideConfigFile: true,
    overrideConfig: [{
      languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: { ...globals.browser } },
      rules: {
        'no-undef': ['error', { typeof: true }],
        'no-unused-vars': ['error', { vars: 'all', args: 'none', caughtErrors: 'none' }],
      },
    }],
  });
  const [result] = await eslint.lintText(text, { filePath: path.join(srcDir, 'app.js') });
  const findings = result.messages.map((m) => `${where(m.line)} ${m.ruleId || 'parse'}: ${m.message}`);
  assert.deepStrictEqual(findings, []);
});

test('every function the page calls by name is one the script declares', () => {
  const sources = pageSources();
  const all = sources.map((s) => s.text).join('\n');
  const declared = new Set([...all.matchAll(/^(?:async\s+)?function\s+([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]));
  const missing = namesCalledByName(all).filter((name) => !declared.has(name));
  assert.deepStrictEqual(missing, []);
});
