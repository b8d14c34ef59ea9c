// Stand-ins for the program's methods inside the page, for tests that decide when
// each answer lands (stale answers, queues, double clicks).
'use strict';

// Replaces program methods inside the page. Per name: {value} answers at once,
// {error} rejects at once, 'hold' waits until the test answers the call.
// Every call is recorded with its arguments.
function fake(page, table) {
  return page.evaluate((table) => {
    const state = (window.__fake = window.__fake || { calls: [] });
    for (const [name, how] of Object.entries(table)) {
      window.go.main.App[name] = (...args) => {
        const call = { name, args };
        state.calls.push(call);
        if (how === 'hold') return new Promise((resolve, reject) => Object.assign(call, { resolve, reject }));
        if (how && 'error' in how) return Promise.reject(how.error);
        return Promise.resolve(how.value === undefined ? null : JSON.parse(JSON.stringify(how.value)));
      };
    }
  }, table);
}

// The arguments of every call of `name` so far.
function calls(page, name) {
  return page.evaluate((name) => (window.__fake ? window.__fake.calls : []).filter((c) => c.name === name).map((c) => c.args), name);
}

function waitCalls(page, name, n) {
  return page.waitForFunction(
    ([name, n]) => window.__fake && window.__fake.calls.filter((c) => c.name === name).length >= n,
    [name, n],
    { polling: 20 },
  );
}

// Answers the i-th held call of `name` with a value, or rejects it with `error`.
async function answer(page, name, i, value, error) {
  await waitCalls(page, name, i + 1);
  await page.evaluate(([name, i, value, error]) => {
    const call = window.__fake.calls.filter((c) => c.name === name)[i];
    if (error !== undefined) call.reject(error);
    else call.resolve(value);
  }, [name, i, value, error]);
}

// Forgets every recorded call (and every held one) and clears the toasts.
function resetFakes(page) {
  return page.evaluate(() => {
    window.__fake = { calls: [] };
    document.getElementById('toasts').textContent = '';
  });
}

// For tests whose page keeps its own stand-in in `window.__fake`: adds hold(name),
// which makes the next call of `name` wait on a promise the test settles through
// __fake.held[i] (i is what hold returns). The stand-in takes a held answer from
// __fake.queues[name].
function installHold(page) {
  return page.evaluate(() => {
    const fake = window.__fake;
    fake.held = fake.held || [];
    fake.queues = fake.queues || {};
    fake.hold = (name) => {
      const entry = {};
      entry.promise = new Promise((resolve, reject) => {
        entry.resolve = resolve;
        entry.reject = reject;
      });
      // A held answer may be rejected before the page takes it: that is no error of
      // the page (it still sees the rejection when it awaits the answer).
      entry.promise.catch(() => {});
      (fake.queues[name] = fake.queues[name] || []).push(entry);
      fake.held.push(entry);
      return fake.held.length - 1;
    };
  });
}

module.exports = { fake, calls, waitCalls, answer, resetFakes, installHold };
