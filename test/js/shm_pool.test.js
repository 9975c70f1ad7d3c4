'use strict';
// The shared-memory pool behind whole-screen grabs on X11: over 5000
// captures of both kinds, with Buffers held in numbers and dropped in odd
// orders, the segments this process made stay within the pool's bound (and
// the few per-connection segments), and once every Buffer is gone and no
// grab comes, the idle blocks are released and detached by the server too.
// Runs in a process of its own (node --test runs each file so), since the
// pool is process-wide.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');
const { XServer, skipReason, sleep } = require('./helpers/xserver');
const { addonFile, onWindows } = require('./helpers/addons');

const addonPath = addonFile('binding');
const why = !fs.existsSync(addonPath) ? `${addonPath} is not built` : onWindows ? 'X11 only' : skipReason();

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// Bytes of the System V segments that this process created and that still
// exist (a removed segment lives on while the X server has it attached).
function ownSegmentBytes() {
  const lines = fs.readFileSync('/proc/sysvipc/shm', 'utf8').trim().split('\n').slice(1);
  let bytes = 0;
  let count = 0;
  for (const line of lines) {
    const f = line.trim().split(/\s+/);
    if (Number(f[4]) === process.pid) {
      bytes += Number(f[3]);
      count++;
    }
  }
  return { bytes, count };
}

const MiB = 2 ** 20;
const POOL_BOUND = 160 * MiB; // all pooled blocks together, idle or held
const W = 800;
const H = 600;
// The plain path's reused segment, one per connection (the main thread and
// the runtime's four pool threads).
const PER_CONNECTION = 5 * W * H * 4 + 5 * 4096;

describe('shared-memory pool', { skip: why || false }, () => {
  let server;
  let binding;
  before(async () => {
    server = await XServer.start({ width: W, height: H });
    process.env.DISPLAY = server.display;
    process.env.NATIVE_DESKTOP_CAPTURE_QUIET = '1';
    binding = require(addonPath);
  });
  after(async () => {
    if (server) await server.stop();
  });

  it('stays within its bound over 5000 captures and lets idle segments go', async () => {
    let seed = 12345;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const capture = () => (random() < 0.5 ? Promise.resolve(binding.CaptureScreenSync())
      : new Promise((resolve, reject) => binding.CaptureScreen((b) => (b instanceof Error ? reject(b) : resolve(b)))));
    let held = [];
    let peak = 0;
    for (let i = 0; i < 5000; i++) {
      const buffer = await capture();
      assert.equal(buffer.length, W * H * 4);
      held.push(buffer);
      // Up to 120 held (more than the bound holds), dropped from anywhere.
      const keep = Math.floor(random() * 120);
      while (held.length > keep) held.splice(Math.floor(random() * held.length), 1);
      if (i % 25 === 0) {
        gc();
        await sleep(0); // the runtime runs the Buffers' free callbacks
        const now = ownSegmentBytes().bytes;
        peak = Math.max(peak, now);
        assert.ok(now <= POOL_BOUND + PER_CONNECTION,
          `after ${i} captures the process has ${(now / MiB).toFixed(1)} MiB of shared segments`);
      }
    }
    assert.ok(peak > 20 * MiB, `the pool was used (${(peak / MiB).toFixed(1)} MiB at most)`);
    held = [];
    gc();
    await sleep(0);
    gc();
    // Idle blocks go a few seconds after the last grab, and their server
    // side with them: wait for that, not for a fixed time.
    const deadline = Date.now() + 30000;
    let left = ownSegmentBytes();
    while (left.bytes > PER_CONNECTION && Date.now() < deadline) {
      await sleep(200);
      left = ownSegmentBytes();
    }
    assert.ok(left.bytes <= PER_CONNECTION,
      `${left.count} segments (${(left.bytes / MiB).toFixed(1)} MiB) still exist after the pool went idle`);
  });
});
