'use strict';
// The add-ons in worker threads and at the end of a script instance: loaded
// in several workers at once and again after one has exited; a worker that
// ends while a capture is in flight, and a process that exits while a
// scrolling capture is live, leave the process (and the screen) in order.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { XServer, skipReason, sleep, which, root } = require('./helpers/xserver');
const { seededDelays } = require('./helpers/wait');

const release = path.join(root, 'build', 'Release');
const bindingPath = process.env.DCAP_BINDING_ADDON || path.join(release, 'binding.node');
const strataPath = process.env.DCAP_STRATA_ADDON || path.join(release, 'strata.node');

function missing() {
  const reason = skipReason();
  if (reason) return reason;
  for (const p of [bindingPath, strataPath]) {
    if (!fs.existsSync(p)) return `${p} is not built: worker tests skipped`;
  }
  if (!which('xwininfo')) return 'xwininfo is not installed (Debian package x11-utils)';
  return null;
}
const skip = missing();
const opt = { skip: skip || false, timeout: 60000 };

async function withDisplay(fn) {
  const x = await XServer.start({ width: 640, height: 480 });
  try {
    await fn(x);
  } finally {
    await x.stop();
  }
}

const overlayShown = (x) => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree'));

async function until(what, predicate, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Runs `source` in a fresh Node process on the display; resolves with its
// exit code, signal and output. `onLine` sees each line of its stdout.
function runChild(x, source, { onLine = () => {}, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', source], {
      env: { ...x.env, BINDING: bindingPath, STRATA: strataPath },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let pending = '';
    child.stdout.on('data', (d) => {
      stdout += d;
      pending += d;
      let i;
      while ((i = pending.indexOf('\n')) >= 0) {
        onLine(pending.slice(0, i), child);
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

// What a worker does with both add-ons: a capture of each kind, the window
// list and the module shapes.
const workerSource = `
const { parentPort } = require('node:worker_threads');
const binding = require(process.env.BINDING);
const strata = require(process.env.STRATA);
const sync = binding.CaptureScreenSync();
binding.CaptureScreen((async) => {
  parentPort.postMessage({
    sync: sync.length,
    async: async instanceof Error ? async.message : async.length,
    size: binding.GetVirtualScreenSize(),
    windows: Array.isArray(binding.GetDesktopWindowBounds()),
    strata: Object.keys(strata),
  });
});
`;

function runWorker(env) {
  return new Promise((resolve, reject) => {
    const w = new Worker(workerSource, { eval: true, env });
    let result;
    w.once('message', (m) => { result = m; });
    w.once('error', reject);
    w.once('exit', (code) => (code === 0 ? resolve(result) : reject(new Error(`exit ${code}`))));
  });
}

test('both add-ons load and capture in two workers at once, and again after they exit', opt,
  async () => {
    await withDisplay(async (x) => {
      // The add-ons read the process's environment, which workers share.
      const saved = process.env.DISPLAY;
      process.env.DISPLAY = x.display;
      try {
        const env = { ...process.env, BINDING: bindingPath, STRATA: strataPath };
        const bytes = 640 * 480 * 4;
        const want = { sync: bytes, async: bytes, size: [640, 480], windows: true,
          strata: ['Open', 'Close'] };
        for (let round = 0; round < 2; round++) {
          const results = await Promise.all([runWorker(env), runWorker(env)]);
          assert.deepEqual(results, [want, want], `round ${round}`);
        }
      } finally {
        if (saved === undefined) delete process.env.DISPLAY;
        else process.env.DISPLAY = saved;
      }
    });
  });

// Workers that end with work in flight: terminated from outside while
// CaptureScreen calls are queued, or exiting from inside right after
// queueing them. The process goes on and says so.
test('a worker that ends while CaptureScreen is in flight does not take the process down', opt,
  async () => {
    await withDisplay(async (x) => {
      const source = `
        const { Worker } = require('node:worker_threads');
        const body = \`
          const binding = require(process.env.BINDING);
          for (let i = 0; i < 20; i++) binding.CaptureScreen(() => {});
          require('node:worker_threads').parentPort.postMessage('queued');
          if (process.env.HOW === 'exit') process.exit(0);
        \`;
        (async () => {
          for (let i = 0; i < 10; i++) {
            for (const how of ['terminate', 'exit']) {
              const w = new Worker(body, { eval: true, env: { ...process.env, HOW: how } });
              await new Promise((r) => w.once('message', r));
              if (how === 'terminate') await w.terminate();
              else await new Promise((r) => w.once('exit', r));
            }
          }
          console.log('alive');
        })();
      `;
      const r = await runChild(x, source);
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /^alive$/m);
    });
  });

// A scrolling capture opened in a worker that is then terminated: the
// capture is closed with its instance, the process lives on, no overlay is
// left, and the next capture can start.
test('a worker terminated during a live capture closes it; the process lives on', opt,
  async () => {
    await withDisplay(async (x) => {
      const source = `
        const { Worker } = require('node:worker_threads');
        const body = \`
          const strata = require(process.env.STRATA);
          strata.Open(require('node:path').join(require('node:os').tmpdir(), 'worker.png'), () => {});
          require('node:worker_threads').parentPort.postMessage('opened');
        \`;
        const w = new Worker(body, { eval: true });
        w.once('message', () => console.log('opened'));
        process.stdin.resume();
        process.on('SIGUSR2', async () => {
          await w.terminate();
          const strata = require(process.env.STRATA);
          strata.Open(require('node:path').join(require('node:os').tmpdir(), 'main.png'), () => { console.log('next ended'); process.exit(0); });
          console.log('terminated');
          setTimeout(() => strata.Close(), 1000);
        });
      `;
      let sawOverlay = false;
      let afterTerminate = null;
      const r = await runChild(x, source, {
        onLine: (line, child) => {
          if (line === 'opened') {
            until('the overlay', () => overlayShown(x)).then(() => {
              sawOverlay = true;
              child.kill('SIGUSR2');
            });
          }
          if (line === 'terminated') afterTerminate = true;
        },
      });
      assert.ok(sawOverlay, 'the worker\'s capture showed its overlay');
      assert.ok(afterTerminate);
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /^next ended$/m);
      assert.equal(overlayShown(x), false);
    });
  });

// process.exit() from script while the overlay is up: the process ends at
// once with its code, and the overlay goes with it.
test('process.exit while a capture is live ends the process and the overlay', opt, async () => {
  await withDisplay(async (x) => {
    const source = `
      const strata = require(process.env.STRATA);
      strata.Open(require('node:path').join(require('node:os').tmpdir(), 'exit.png'), () => {});
      console.log('opened');
      process.on('SIGUSR2', () => process.exit(7));
    `;
    let exitAsked = 0;
    const r = await runChild(x, source, {
      onLine: (line, child) => {
        if (line !== 'opened') return;
        until('the overlay', () => overlayShown(x)).then(() => {
          exitAsked = Date.now();
          child.kill('SIGUSR2');
        });
      },
    });
    assert.ok(exitAsked > 0, 'the overlay was shown');
    assert.equal(r.code, 7, r.stderr);
    assert.ok(Date.now() - exitAsked < 5000, 'the process ended promptly');
    await until('the overlay to go', () => !overlayShown(x), 3000);
  });
});


// An X server that dies at a random moment while connections are being set
// up (each Open opens one) fails those calls; it never ends the process.
test('an X server killed while connections open never ends the process', opt, async () => {
  const source = `
    const strata = require(process.env.STRATA);
    const binding = require(process.env.BINDING);
    const end = Date.now() + 400;
    (function again() {
      if (Date.now() > end) { console.log('alive'); return; }
      strata.Open(require('node:path').join(require('node:os').tmpdir(), 'dying.png'), () => {});
      strata.Close();
      try { binding.GetVirtualScreenSize(); } catch (_) { /* the server is gone */ }
      setImmediate(again);
    })();
  `;
  // Seeded and printed: DCAP_TEST_SEED replays a failing run's delays.
  const delays = seededDelays('an X server killed while connections open', 5, 65);
  for (let trial = 0; trial < 30; trial++) {
    const x = await XServer.start({ width: 320, height: 240 });
    const child = runChild(x, source);
    const delay = delays.next();
    await sleep(delay);
    x.proc.kill('SIGKILL');
    x.proc = null; // gone: stop() only ends what ran on it
    const r = await child;
    await x.stop();
    const what = `trial ${trial}, killed after ${delay} ms (DCAP_TEST_SEED=${delays.seed})`;
    assert.equal(r.signal, null, `${what}: ${r.stderr}`);
    assert.equal(r.code, 0, `${what}: ${r.stderr}`);
    assert.match(r.stdout, /^alive$/m, what);
  }
});
