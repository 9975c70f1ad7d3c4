'use strict';
// Speed of the rectangle capture and of the window list on X11, against the
// whole-screen capture and the class-name window list (GetDesktopWindowBounds) measured in the same run.
//
//   node bench/monitors.js [--rounds N] [--baseline path/to/binding.node]
//
// On a private 1920x1080 Xvfb with 20 windows (paint_window from the CMake
// build) and the add-on in build/Release. Rounds alternate the contenders;
// each figure is the median of the rounds' medians. Prints:
//   CaptureRect of a quarter of the screen / CaptureScreenSync (target <= 1/3)
//   GetWindows of 20 windows in ms (target < 1 ms), and against
//   GetDesktopWindowBounds
// With --baseline, another build of the add-on (an older one, say) runs in
// the same rounds, and its figures are printed after these.

const path = require('node:path');
const { XServer, root } = require('../test/js/helpers/xserver');

const args = process.argv.slice(2);
const rounds = Number(args[args.indexOf('--rounds') + 1]) || 15;
const baseline = args.includes('--baseline') ? path.resolve(args[args.indexOf('--baseline') + 1]) : null;
const PER_ROUND = 20;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
};
const tick = () => new Promise((r) => setImmediate(r));

async function timeBatch(fn) {
  const times = [];
  for (let i = 0; i < PER_ROUND; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await tick(); // lets the runtime free the Buffers it has collected
  }
  return median(times);
}

async function main() {
  const server = await XServer.start({ width: 1920, height: 1080 });
  try {
    process.env.DISPLAY = server.display;
    for (let i = 0; i < 20; i++) {
      await server.client('paint_window', ['--class', `Bench${i}`, '--geometry',
        `${200 + i * 10}x150+${(i % 5) * 380}+${Math.floor(i / 5) * 260}`, '--color', (0x102030 + i * 0x0a0b0c).toString(16).padStart(6, '0'),
        '--net-name', `Окно ${i}`, '--pid', String(1000 + i)]);
    }
    const addons = { '': require(path.join(root, 'build', 'Release', 'binding.node')) };
    if (baseline) addons['baseline '] = require(baseline);
    const contenders = {};
    for (const [tag, b] of Object.entries(addons)) {
      if (b.GetWindows().filter((w) => w.className.startsWith('Bench')).length !== 20) {
        throw new Error('the 20 windows are not listed');
      }
      Object.assign(contenders, {
        [`${tag}full`]: () => b.CaptureScreenSync(),
        [`${tag}quarter`]: () => b.CaptureRect(480, 270, 960, 540),
        [`${tag}windows`]: () => b.GetWindows(),
        [`${tag}bounds`]: () => b.GetDesktopWindowBounds(),
      });
    }
    const results = Object.fromEntries(Object.keys(contenders).map((k) => [k, []]));
    const names = Object.keys(contenders);
    for (let r = 0; r < rounds; r++) {
      for (let k = 0; k < names.length; k++) {
        const name = names[(r + k) % names.length];
        results[name].push(await timeBatch(contenders[name]));
      }
    }
    const m = Object.fromEntries(names.map((k) => [k, median(results[k])]));
    const line = (text) => process.stdout.write(`${text}\n`);
    for (const tag of Object.keys(addons)) {
      const f = (k) => m[`${tag}${k}`];
      if (tag) line(`${tag.trim()} (${baseline}):`);
      line(`CaptureScreenSync 1920x1080: ${f('full').toFixed(3)} ms`);
      line(`CaptureRect 960x540: ${f('quarter').toFixed(3)} ms`);
      line(`ratio CaptureRect(quarter) / CaptureScreenSync: ${(f('quarter') / f('full')).toFixed(3)} (target <= 0.333)`);
      line(`GetWindows, 20 windows: ${f('windows').toFixed(3)} ms (target < 1 ms)`);
      line(`ratio GetWindows / GetDesktopWindowBounds: ${(f('windows') / f('bounds')).toFixed(2)} ` +
        `(GetDesktopWindowBounds ${f('bounds').toFixed(3)} ms)`);
    }
  } finally {
    await server.stop();
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
