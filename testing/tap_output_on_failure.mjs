// A node --test reporter: TAP, as the built-in "tap" reporter writes it, but what a
// test file prints on its standard output and error is shown only for a file that
// has a failing test, as ctest's --output-on-failure does. The page hosts log a line
// for every call a test leaves unscripted and every request it never answers; in a
// passing run those lines say nothing, and a search of its log for "error" should
// find nothing.
//   node --test --test-reporter=./testing/tap_output_on_failure.mjs FILE...
import { tap } from 'node:test/reporters';

// What is held of one file's output until it fails or the run ends: a file that
// writes without end keeps only its last lines.
const kHeldBytes = 4 << 20;

async function* outputOnFailure(source) {
  const held = new Map();  // file -> { events, bytes }
  const failing = new Set();
  for await (const event of source) {
    const file = event.data?.file ?? '';
    if (event.type === 'test:stderr' || event.type === 'test:stdout') {
      if (failing.has(file)) {
        yield event;
        continue;
      }
      const h = held.get(file) ?? { events: [], bytes: 0 };
      held.set(file, h);
      h.events.push(event);
      h.bytes += String(event.data.message ?? '').length;
      while (h.bytes > kHeldBytes && h.events.length > 1) {
        h.bytes -= String(h.events.shift().data.message ?? '').length;
      }
      continue;
    }
    // A file's output arrives before its tests' results: what it printed comes out
    // just ahead of its first failure, and whatever it prints later goes through.
    if (event.type === 'test:fail' && !failing.has(file)) {
      failing.add(file);
      yield* held.get(file)?.events ?? [];
      held.delete(file);
    }
    yield event;
  }
}

export default async function* reporter(source) {
  yield* tap(outputOnFailure(source));
}
