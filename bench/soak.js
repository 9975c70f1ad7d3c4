'use strict';
// A soak run, not a test: many captures of both kinds and random Open/Close
// races on a private Xvfb, printing what the process holds before, between
// and after (resident memory, file descriptors, threads) and the windows
// left on the display. Growth that levels off between the checkpoints is a
// plateau (pools, allocator caches); growth that keeps going is a leak.
//
//   node --expose-gc bench/soak.js [--calls=5000] [--races=300]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { XServer, root, sleep } = require('../test/js/helpers/xserver');

const arg = (name, dflt) => Number((process.argv.find((a) => a.startsWith(`--${name}=`)) || `=${dflt}`).split('=')[1]);
const calls = arg('calls', 5000);
const races = arg('races', 300);

process.env.NATIVE_DESKTOP_CAPTURE_QUIET = '1';
const binding = require(path.join(root, 'build', 'Release', 'binding.node'));
const strata = require(path.join(root, 'build', 'Release', 'strata.node'));

function held() {
  if (global.gc) global.gc();
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rssMB: field('VmRSS') / 1024, fds: fs.readdirSync('/proc/self/fd').length,
    threads: field('Threads') };
}

function windows(x) {
  return (x.tool('xwininfo', '-root', '-tree').match(/^\s+0x[0-9a-f]+/gm) || []).length;
}

function show(label, h, x) {
  console.log(`${label.padEnd(34)} RSS ${h.rssMB.toFixed(1).padStart(7)} MB  fds ${String(h.fds).padStart(4)}  ` +
    `threads ${String(h.threads).padStart(3)}  windows ${windows(x)}`);
}

async function asyncCaptures(n) {
  for (let i = 0; i < n; i++) {
    await new Promise((resolve, reject) => binding.CaptureScreen((b) => (b instanceof Error ? reject(b) : resolve())));
    if (i % 50 === 0) await sleep(0);
  }
}

async function syncCaptures(n) {
  for (let i = 0; i < n; i++) {
    binding.CaptureScreenSync();
    if (i % 20 === 0) await sleep(0); // let the runtime run the Buffers' free callbacks
  }
}

async function races_(n) {
  for (let i = 0; i < n; i++) {
    const ends = [];
    const count = 1 + Math.floor(Math.random() * 3);
    for (let k = 0; k < count; k++) {
      ends.push(new Promise((resolve) => strata.Open(path.join(os.tmpdir(), `soak-${i}-${k}.png`), resolve)));
      if (Math.random() < 0.5) strata.Close();
    }
    await sleep(Math.floor(Math.random() * 30));
    strata.Close();
    await Promise.all(ends);
  }
}

async function main() {
  const x = await XServer.start({ width: 1280, height: 800 });
  process.env.DISPLAY = x.display;
  try {
    await asyncCaptures(100); // warm-up: pools and caches filled
    await syncCaptures(100);
    show('after warm-up', held(), x);
    await asyncCaptures(calls / 2);
    show(`after ${calls / 2} CaptureScreen`, held(), x);
    await asyncCaptures(calls / 2);
    show(`after ${calls} CaptureScreen`, held(), x);
    await syncCaptures(calls / 2);
    show(`after ${calls / 2} CaptureScreenSync`, held(), x);
    await syncCaptures(calls / 2);
    show(`after ${calls} CaptureScreenSync`, held(), x);
    await races_(races);
    await sleep(500);
    show(`after ${races} Open/Close races`, held(), x);
  } finally {
    await x.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
