'use strict';
// Waiting in script tests. A positive wait waits for a sign that the thing
// waited for has happened (a line on a client's output, a window, a pixel),
// polled with `until`; the one wait on a span of time is `holdsFor`, the
// check that something does not happen for a while. A delay that should
// vary between runs comes from `seededDelays`, whose seed is printed so that
// a failing run can be replayed (DCAP_TEST_SEED=<seed>).

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `predicate` (sync or async) until it holds; fails after `timeoutMs`.
async function until(what, predicate, timeoutMs = 8000, everyMs = 25) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

// Polls `read` until `ok(value)`; returns that value, or fails with the
// last value seen.
async function eventually(read, ok, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > end) throw new Error(`${what}: last value ${JSON.stringify(value).slice(0, 400)}`);
    await sleep(25);
  }
}

// The "nothing happens for N ms" check: `predicate` must hold now and at
// every look for `ms` milliseconds (at least twice).
async function holdsFor(ms, what, predicate = () => true) {
  const end = Date.now() + ms;
  for (let looks = 0; ; looks++) {
    if (!(await predicate())) throw new Error(`${what}: no longer true after ${looks} looks`);
    if (looks > 0 && Date.now() >= end) return;
    await sleep(Math.min(50, Math.max(1, end - Date.now())));
  }
}

async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A seeded series of delays in [min, max] ms (mulberry32). The seed comes
// from DCAP_TEST_SEED or the clock, and is printed with the test's name.
function seededDelays(name, min, max) {
  let seed = process.env.DCAP_TEST_SEED ? Number(process.env.DCAP_TEST_SEED) >>> 0 : (Date.now() ^ (process.pid << 8)) >>> 0;
  process.stderr.write(`# ${name}: delays seeded with DCAP_TEST_SEED=${seed}\n`);
  return {
    seed,
    next() {
      seed = (seed + 0x6d2b79f5) >>> 0;
      let t = seed;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      const r = ((t ^ (t >>> 14)) >>> 0) / 4294967296;
      return min + Math.floor(r * (max - min + 1));
    },
  };
}

module.exports = { sleep, until, eventually, holdsFor, withTimeout, seededDelays };
