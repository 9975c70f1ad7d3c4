'use strict';
// Running Open from a test: the calls its callback got, a bounded wait, and
// the check that a capture ended with exactly one call of no arguments.
// Shared by the X11 and the Windows scrolling-capture tests.

const assert = require('node:assert/strict');
const { withTimeout, holdsFor } = require('./wait');

// Open with a callback that records every call. `done` resolves at the
// first call.
function openCapture(strata, file) {
  const calls = [];
  let resolve;
  const done = new Promise((r) => { resolve = r; });
  const result = strata.Open(file, (...args) => {
    calls.push(args);
    resolve();
  });
  return { result, calls, done };
}

// Waits for the callback, then a little longer to see that it is not called
// a second time; checks that it got no arguments.
async function ended(capture, ms = 20000) {
  await withTimeout(capture.done, ms, 'the Open callback');
  await holdsFor(300, 'no second call of the callback', () => capture.calls.length === 1);
  assert.equal(capture.calls.length, 1, 'the callback runs exactly once');
  assert.deepEqual(capture.calls[0], [], 'the callback gets no arguments');
}

module.exports = { openCapture, withTimeout, ended };
