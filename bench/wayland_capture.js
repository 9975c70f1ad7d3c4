'use strict';
// Speed of the add-ons on a wlroots compositor (headless sway):
//  * CaptureScreenSync of a 1280x800 output against grim's time to the same
//    image in memory (grim -t ppm to a pipe, read whole). Target: at most
//    half of grim's time.
//  * a whole scrolling capture of our own Wayland client (3000-row page,
//    100-pixel steps) at the fixed tick against repaint pacing from the
//    compositor's damage, from the click to the end.
//
//   node bench/wayland_capture.js [--rounds N] [--batch N]
//
// The two take turns: each round measures a batch of each, in alternating
// order; the figure is the median of the round medians, with the spread of
// the round medians. wlroots copies an output when it next renders it, on
// the output's frame clock (60 Hz here): back-to-back calls each wait for
// a whole frame, so a third scene spaces the calls out. Between two add-on calls the event loop turns, as in a
// program, so the runtime can hand collected Buffers back to the pool.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { Sway, skipReason, until } = require('../test/js/helpers/wayland');
const { root, cmakeDir } = require('../test/js/helpers/xserver');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const ROUNDS = opt('--rounds', 7);
const BATCH = opt('--batch', 15);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const turn = () => new Promise((r) => setImmediate(r));

async function main() {
  const reason = skipReason(['sway', 'swaymsg', 'grim', 'foot', 'dbus-daemon']);
  if (reason) {
    console.log(`wayland_capture: skipped (${reason})`);
    return;
  }
  process.env.NATIVE_DESKTOP_CAPTURE_QUIET = '1'; // read when the add-on loads
  const binding = require(path.join(root, 'build', 'Release', 'binding.node'));
  const sway = await Sway.start();
  try {
    const leave = sway.enter();
    // Two screens: the bare background, then with a terminal drawn on it
    // (the compositor renders a frame before it copies).
    await measure(binding, sway, 'background only');
    sway.spawn('foot', ['-o', 'cursor.blink=no', 'sh', '-c', 'seq 1 400; exec sleep 600']);
    await sway.waitForView('foot');
    await measure(binding, sway, 'with a foot window');
    // Calls spaced out, as a program that captures now and then: each call
    // meets the compositor's frame clock at another phase.
    await measure(binding, sway, 'with a foot window, calls 37 ms apart', 37);
    leave();
  } finally {
    await sway.stop();
  }
  await scrolling(binding);
}

async function scrolling(binding) {
  const fs = require('node:fs');
  const exe = (n) => path.join(cmakeDir, n);
  if (!fs.existsSync(exe('wl_pointer')) || !fs.existsSync(exe('wl_scroll_window'))) {
    throw new Error(`the Wayland test clients are not built in ${cmakeDir}`);
  }
  const strata = require(path.join(root, 'build', 'Release', 'strata.node'));
  const sway = await Sway.start();
  try {
    await sway.startPointer(exe('wl_pointer'));
    sway.spawn(exe('wl_scroll_window'), ['--page', '3000', '--step', '100']);
    await sway.waitForView('dcap-scroll-window');
    const leave = sway.enter();
    const [w, h] = binding.GetVirtualScreenSize();
    const file = path.join(sway.base, 'bench.png');
    const times = { tick: [], repaint: [] };
    const runs = Math.max(1, Math.min(ROUNDS, 3));
    for (let r = 0; r < runs; r++) {
      for (const pace of r % 2 ? ['repaint', 'tick'] : ['tick', 'repaint']) {
        let reason;
        const ended = new Promise((resolve) => strata.Open(file, () => resolve(reason),
          { pace, onEnd: (x) => { reason = x; } }));
        await until(() => reason !== undefined || sway.views().every((v) => !v.focused), 'the overlay');
        await sway.point(600, 400, w, h);
        const t0 = process.hrtime.bigint();
        await sway.point(600, 400, w, h, 'click');
        if (await ended !== 'saved') throw new Error(`the capture ended as ${reason}`);
        times[pace].push(Number(process.hrtime.bigint() - t0) / 1e6);
        await sway.point(600, 400, w, h, 'scroll', -40); // back to the top
        // Page row 10 (red 10) ten rows below the window's top again.
        const v = sway.views()[0];
        const top = v.rect.y + v.window_rect.y;
        const left = v.rect.x + v.window_rect.x;
        await until(() => binding.CaptureScreenSync()[((top + 10) * w + left + 10) * 4] === 10,
          'the page back at its top');
      }
    }
    leave();
    console.log(`wayland_capture: scrolling capture of a 3000-row page in 100-pixel steps, ${runs} runs each`);
    for (const pace of ['tick', 'repaint']) {
      console.log(`  pace ${pace.padEnd(8)} median ${median(times[pace]).toFixed(0)} ms from the click to the end`);
    }
    console.log(`  ratio repaint / tick: ${(median(times.repaint) / median(times.tick)).toFixed(3)}`);
  } finally {
    await sway.stop();
  }
}

async function measure(binding, sway, scene, gapMs = 0) {
  const gap = () => (gapMs ? new Promise((r) => setTimeout(r, gapMs)) : turn());
  const size = binding.GetVirtualScreenSize();
  const contenders = {
    'binding CaptureScreenSync': async () => {
      const t0 = process.hrtime.bigint();
      const buf = binding.CaptureScreenSync();
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (buf.length !== size[0] * size[1] * 4) throw new Error('short capture');
      await turn();
      return ms;
    },
    'grim -t ppm to memory': async () => {
      const t0 = process.hrtime.bigint();
      const r = spawnSync('grim', ['-t', 'ppm', '-'], { env: sway.env, maxBuffer: 64 << 20 });
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (r.status !== 0 || r.stdout.length < size[0] * size[1] * 3) throw new Error('grim failed');
      return ms;
    },
  };
  const names = Object.keys(contenders);
  const rounds = Object.fromEntries(names.map((n) => [n, []]));
  for (const n of names) await contenders[n](); // warm-up
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 ? [...names].reverse() : names;
    for (const n of order) {
      const times = [];
      for (let i = 0; i < BATCH; i++) {
        times.push(await contenders[n]());
        await gap();
      }
      rounds[n].push(median(times));
    }
  }
  console.log(`wayland_capture: ${size[0]}x${size[1]} output of headless sway (pixman), ${scene}, ` +
    `${ROUNDS} rounds of ${BATCH}`);
  for (const n of names) {
    console.log(`  ${n.padEnd(28)} median ${median(rounds[n]).toFixed(2)} ms ` +
      `(round medians ${Math.min(...rounds[n]).toFixed(2)}-${Math.max(...rounds[n]).toFixed(2)})`);
  }
  const ratio = median(rounds[names[0]]) / median(rounds[names[1]]);
  console.log(`  ratio CaptureScreenSync / grim: ${ratio.toFixed(3)} (target <= 0.5: ${ratio <= 0.5 ? 'met' : 'MISSED'})`);
}

main().catch((err) => {
  console.error(`wayland_capture failed: ${err.message}`);
  process.exit(1);
});
