'use strict';
// The add-ons' calls into script from native code: the CaptureScreen and
// Save callbacks (async work), and Open's callback and onEnd (a thread-safe
// function from the capture's thread). What a callback throws surfaces as
// Node's own uncaught exceptions do; a Worker that ends inside a callback,
// by process.exit() or by terminate() at any moment, never takes the process
// with it. On Linux each test has an Xvfb of its own; on Windows (the
// Windows suite runs this file in node.exe) the desktop is the session's.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonFile, onWindows } = require('./helpers/addons');
const { XServer, skipReason, sleep, which } = require('./helpers/xserver');
const { seededDelays } = require('./helpers/wait');

// The children's environment: where the add-ons are, and no diagnostic lines.
const addons = { BINDING: addonFile('binding'), STRATA: addonFile('strata'), CODEC: addonFile('codec'),
  NATIVE_DESKTOP_CAPTURE_QUIET: '1' };

function missing() {
  if (!onWindows) {
    const reason = skipReason();
    if (reason) return reason;
  }
  for (const p of [addons.BINDING, addons.STRATA, addons.CODEC]) {
    if (!fs.existsSync(p)) return `${p} is not built`;
  }
  return null;
}
const skip = missing();
const opt = { skip: skip || false, timeout: 120000 };

// A desktop for the children: a private Xvfb on Linux, the session's own
// desktop on Windows.
async function withDesktop(fn) {
  if (onWindows) return fn({ env: { ...process.env, ...addons } });
  const x = await XServer.start({ width: 320, height: 240 });
  try {
    return await fn({ env: { ...x.env, ...addons }, x });
  } finally {
    await x.stop();
  }
}

// Runs `source` in a fresh Node process; resolves with its exit and output.
// `onLine` sees each line of its stdout as it comes.
function runChild(env, source, { onLine = () => {}, timeoutMs = 90000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', source], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let pending = '';
    child.stdout.on('data', (d) => {
      stdout += d;
      pending += d;
      let i;
      while ((i = pending.indexOf('\n')) >= 0) {
        onLine(pending.slice(0, i).replace(/\r$/, ''), child);
        pending = pending.slice(i + 1);
      }
    });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the child did not end:\n${stdout}\n${stderr}`));
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// One call of each kind that reaches `cb` (named CB in the sources below)
// from native code. Open ends at once: Close in the same tick reaches it.
const nowhere = JSON.stringify(path.join(os.tmpdir(), 'dcap-no-such-folder', 'x'));
const CALLS = {
  CaptureScreen: 'require(process.env.BINDING).CaptureScreen(CB);',
  Save: `require(process.env.CODEC).Save(${nowhere} + '.jpg', Buffer.alloc(8), CB);`,
  Open: `{ const s = require(process.env.STRATA); s.Open(${nowhere} + '.png', CB); s.Close(); }`,
  onEnd: `{ const s = require(process.env.STRATA);
    s.Open(${nowhere} + '.png', () => console.log('callback ran'), { onEnd: CB }); s.Close(); }`,
};
const call = (kind, cb) => `{ const CB = ${cb}; ${CALLS[kind]} }`;

test('an exception thrown by a callback is an uncaught exception, as Node reports it', opt, () =>
  withDesktop(async ({ env }) => {
    const boom = (kind) => `function () { throw new Error('thrown by ${kind}'); }`;
    const cases = [];
    for (const kind of Object.keys(CALLS)) {
      // With a handler: it sees the exception and the process goes on.
      cases.push({ kind, how: 'handled', source: `
        process.on('uncaughtException', (e) => console.log('caught: ' + e.message));
        ${call(kind, boom(kind))}
        setTimeout(() => console.log('went on'), 300);` });
      // Without one: the process ends as on any uncaught error (code 1, the
      // stack on stderr).
      cases.push({ kind, how: 'unhandled', source: `${call(kind, boom(kind))}
        setTimeout(() => console.log('went on'), 3000);` });
      // In a Worker without one: the Worker ends with an 'error' event.
      cases.push({ kind, how: 'in a Worker', source: `
        const { Worker } = require('node:worker_threads');
        const w = new Worker(${JSON.stringify(call(kind, boom(kind)))}, { eval: true });
        w.on('error', (e) => console.log('worker error: ' + e.message));
        w.on('exit', (code) => console.log('worker exit ' + code));` });
    }
    const results = await Promise.all(cases.map((c) => runChild(env, c.source)));
    cases.forEach((c, i) => {
      const r = results[i];
      const what = `${c.kind} ${c.how}: ${r.stdout}\n${r.stderr}`;
      assert.equal(r.signal, null, what);
      assert.doesNotMatch(r.stderr, /DEP0168|FATAL/, what);
      const lines = r.stdout.trim().split(/\r?\n/);
      // onEnd's exception is reported once the callback has run.
      const before = c.kind === 'onEnd' ? ['callback ran'] : [];
      if (c.how === 'handled') {
        assert.equal(r.code, 0, what);
        assert.deepEqual(lines, [...before, `caught: thrown by ${c.kind}`, 'went on'], what);
      } else if (c.how === 'unhandled') {
        assert.equal(r.code, 1, what);
        assert.deepEqual(lines.filter(Boolean), before, what);
        // node.exe under Wine now and then loses what a dying process writes
        // to a pipe: the stack is checked on Linux.
        if (!process.env.DCAP_UNDER_WINE) {
          assert.match(r.stderr, new RegExp(`Error: thrown by ${c.kind}\\s+at CB`), what);
        }
      } else {
        assert.equal(r.code, 0, what);
        assert.deepEqual(lines, [...before, `worker error: thrown by ${c.kind}`, 'worker exit 1'], what);
      }
    });
  }));

// process.exit() from inside each kind of callback, in ten Workers one after
// the other: the Worker ends there, the process lives.
test('a Worker that calls process.exit() inside a callback ends alone', opt, () =>
  withDesktop(async ({ env }) => {
    const kinds = Object.keys(CALLS);
    const results = await Promise.all(kinds.map((kind) => runChild(env, `
      const { Worker } = require('node:worker_threads');
      const body = ${JSON.stringify(call(kind, '() => process.exit(3)'))};
      (async () => {
        const codes = [];
        for (let i = 0; i < 10; i++) {
          const w = new Worker(body, { eval: true });
          codes.push(await new Promise((r) => w.once('exit', r)));
        }
        console.log('exits ' + codes.join(','));
      })();`)));
    kinds.forEach((kind, i) => {
      const r = results[i];
      const what = `${kind}: ${r.stdout}\n${r.stderr}`;
      assert.equal(r.signal, null, what);
      assert.equal(r.code, 0, what);
      assert.match(r.stdout, /^exits 3(,3){9}$/m, what);
    });
  }));

// Workers that keep callbacks of every kind running (each callback starts
// its call again), terminated at random moments: 200 of them, eight at a
// time. Each is terminated once it reports its first callback, after a
// random delay of up to 40 ms.
test('200 Workers terminated at random moments while callbacks run', opt, () =>
  withDesktop(async ({ env }) => {
    const body = `
      const { parentPort } = require('node:worker_threads');
      let told = false;
      const tell = () => { if (!told) { told = true; parentPort.postMessage('running'); } };
      ${Object.keys(CALLS).map((kind) => `
        (function again() { ${call(kind, '() => { tell(); setImmediate(again); }')} })();`).join('')}
    `;
    // The delays are seeded and printed: DCAP_TEST_SEED replays a failing run's.
    const delays = seededDelays('200 Workers terminated at random moments', 0, 40);
    const r = await runChild(env, `
      const { Worker } = require('node:worker_threads');
      const body = ${JSON.stringify(body)};
      const delays = ${JSON.stringify(Array.from({ length: 200 }, () => delays.next()))};
      let ended = 0;
      let started = 0;
      async function one() {
        const w = new Worker(body, { eval: true, stdout: true });
        w.stdout.resume();
        const delay = delays[started++];
        await new Promise((r) => w.once('message', r));
        await new Promise((r) => setTimeout(r, delay));
        await w.terminate();
        ended++;
      }
      (async () => {
        for (let round = 0; round < 25; round++) {
          await Promise.all(Array.from({ length: 8 }, one));
        }
        console.log('terminated ' + ended);
      })();`, { timeoutMs: 110000 });
    const seed = `DCAP_TEST_SEED=${delays.seed}`;
    assert.equal(r.signal, null, `${seed}\n${r.stderr}`);
    assert.equal(r.code, 0, `${seed}\n${r.stderr}`);
    assert.match(r.stdout, /^terminated 200$/m, seed);
  }));

// An X server that stops answering while a Worker's scrolling capture is
// live, and the Worker terminated then: the Worker's teardown gives up
// waiting for the capture after its 10 s, the instance is gone, and when the
// server answers again the capture's end has nowhere to go. The end is
// dropped; the process lives and exits in order. Four such runs at once,
// each on a server of its own.
const noStop = onWindows ? 'needs an X server to stop' : (!which('xwininfo')
  ? 'xwininfo is not installed (Debian package x11-utils)' : false);
test('a capture whose X server stops while its Worker is terminated ends into nothing', {
  ...opt, skip: skip || noStop,
}, async () => {
  const source = `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      require(process.env.STRATA).Open(${JSON.stringify(path.join(os.tmpdir(), 'dcap-stopped.png'))},
        () => {}, { onEnd() {} });
      require('node:worker_threads').parentPort.postMessage('opened');
    \`, { eval: true });
    w.once('message', () => console.log('opened'));
    process.stdin.on('data', async (d) => {
      if (String(d).includes('terminate')) {
        await w.terminate();
        console.log('terminated');
      } else {
        process.exit(0);
      }
    });
  `;
  const overlayShown = (x) => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree'));
  async function until(predicate, what, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    while (!predicate()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(25);
    }
  }
  const once = async () => {
    const x = await XServer.start({ width: 320, height: 240 });
    try {
      let step = Promise.resolve();
      const r = await runChild({ ...x.env, ...addons }, source, {
        onLine: (line, child) => {
          step = step.then(async () => {
            if (line === 'opened') {
              await until(() => overlayShown(x), 'the overlay');
              x.proc.kill('SIGSTOP');
              child.stdin.write('terminate\n');
            } else if (line === 'terminated') {
              x.proc.kill('SIGCONT');
              // The capture's thread removes its overlay, then delivers its
              // end; the exit waits for that thread to finish.
              await until(() => !overlayShown(x), 'the overlay to go');
              child.stdin.write('exit\n');
            }
          }).catch((err) => { child.kill('SIGKILL'); throw err; });
        },
        timeoutMs: 60000,
      });
      await step;
      return r;
    } finally {
      if (x.proc) x.proc.kill('SIGCONT');
      await x.stop();
    }
  };
  const results = await Promise.all([once(), once(), once(), once()]);
  for (const r of results) {
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /^terminated$/m);
  }
});
