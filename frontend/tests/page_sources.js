// The page script's sources, read the way the build joins them.
'use strict';

const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const srcDir = path.resolve(__dirname, '../src/js');

// The sources in the order the build joins them (frontend/page_js.cmake).
function pageSources() {
  const cmake = fs.readFileSync(path.resolve(__dirname, '../page_js.cmake'), 'utf8');
  const names = [...cmake.matchAll(/\/src\/js\/([a-z0-9_]+\.js)/g)].map((m) => m[1]);
  assert.ok(names.length > 10, 'page_js.cmake lists the page sources');
  return names.map((name) => ({ name, text: fs.readFileSync(path.join(srcDir, name), 'utf8') }));
}

module.exports = { pageSources, srcDir };
