// The JavaScript tests run on Debian 12's Node.js (18.19). npm installs a package
// whose "engines" leaves that version out with only a warning, and it may then fail
// in ways far from the cause, so every package the lock file pins must declare an
// engine range that takes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const debianNode = [18, 19, 0];

function parse(version) {
  const parts = version.split('.').map((p) => Number(p));
  while (parts.length < 3) parts.push(0);
  if (parts.some((p) => !Number.isInteger(p))) throw new Error(`unreadable version ${version}`);
  return parts;
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

// The forms the registry's packages use: "*", ">=X" and "^X", joined by "||".
// Any other form fails the test, so a new one is read by a person before it passes.
export function takes(range, version) {
  return range.split('||').some((alternative) => {
    const text = alternative.trim();
    if (text === '*') return true;
    let m = /^>=\s*(\d+(?:\.\d+){0,2})$/.exec(text);
    if (m) return compare(version, parse(m[1])) >= 0;
    m = /^\^(\d+(?:\.\d+){0,2})$/.exec(text);
    if (m) {
      const low = parse(m[1]);
      return low[0] === version[0] && compare(version, low) >= 0;
    }
    throw new Error(`engine range form not understood: "${range}"`);
  });
}

test('the range reader reads the forms it knows and refuses others', () => {
  assert.equal(takes('>=18', debianNode), true);
  assert.equal(takes('>= 18.14.1', debianNode), true);
  assert.equal(takes('>=20', debianNode), false);
  assert.equal(takes('^18.18.0 || ^20.9.0 || >=21.1.0', debianNode), true);
  assert.equal(takes('^18.20.0 || >=20', debianNode), false);
  assert.equal(takes('^16.0.0', debianNode), false);
  assert.equal(takes('*', debianNode), true);
  assert.throws(() => takes('18.x', debianNode), /not understood/);
});

test('every package the lock file pins runs on Debian 12\'s Node.js', () => {
  const lock = JSON.parse(readFileSync(new URL('../package-lock.json', import.meta.url), 'utf8'));
  const refused = Object.entries(lock.packages)
    .filter(([, p]) => p.engines && typeof p.engines.node === 'string')
    .filter(([, p]) => !takes(p.engines.node, debianNode))
    .map(([name, p]) => `${name} ${p.version} wants node ${p.engines.node}`);
  assert.deepEqual(refused, []);
});
