'use strict';
// Whole scrolling captures, live on a private Xvfb: a long test window
// (scroll_window) and a real terminal (xterm, Debian package xterm, over a
// long scrollback), each captured with the fixed tick and with repaint
// pacing, the two in turn, several rounds. Prints seconds per 1000 stitched
// rows for each (medians), their ratio, and whether both paces gave the same
// image, row for row.
//
//   node bench/scroll_capture.js [--rounds N] [--quick] [--baseline STRATA_NODE]
//
// With --baseline, the default path (no options) of this build is measured
// against another build of the add-on (say, one of the main branch) in the
// same run instead, the two in turn: seconds per 1000 rows of each, their
// ratio, and whether they gave the same image.
//
// Needs the add-on (build/Release/strata.node), the CMake build of the test
// client (scroll_window in build-cmake) and xdotool; xterm is skipped with a
// message when it is not installed.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { XServer, root, sleep, which } = require('../test/js/helpers/xserver');

const strata = require(path.join(root, 'build', 'Release', 'strata.node'));

const args = process.argv.slice(2);
const baselineArg = args.indexOf('--baseline');
const baseline = baselineArg >= 0 ? require(path.resolve(args[baselineArg + 1])) : null;
const quick = args.includes('--quick');
const roundsArg = args.indexOf('--rounds');
const rounds = roundsArg >= 0 ? Number(args[roundsArg + 1]) : quick ? 1 : 3;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// The pixels of a PNG as the decoder's filtered rows, enough to compare two
// files of the same encoder and to read the height.
function pngRows(file) {
  const buf = fs.readFileSync(file);
  let pos = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    if (type === 'IHDR') {
      width = buf.readUInt32BE(pos + 8);
      height = buf.readUInt32BE(pos + 12);
    } else if (type === 'IDAT') {
      idat.push(buf.subarray(pos + 8, pos + 8 + len));
    }
    pos += 12 + len;
  }
  return { width, height, data: zlib.inflateSync(Buffer.concat(idat)) };
}

function windowTree(x) {
  return x.tool('xwininfo', '-root', '-tree');
}

async function until(what, predicate, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// One capture of the window whose inside is `g`, picked at its centre.
// Resolves with the seconds from the click to the callback and the image.
async function captureOnce(x, g, file, options, addon = strata) {
  let ended;
  const done = new Promise((resolve) => { ended = resolve; });
  if (options === undefined) addon.Open(file, ended);
  else addon.Open(file, ended, options);
  await until('the overlay', () => /StrataOverlay/.test(windowTree(x)));
  const cx = g.x + (g.width >> 1);
  const cy = g.y + (g.height >> 1);
  x.xdotool('mousemove', 1, 1);
  x.xdotool('mousemove', cx, cy);
  await sleep(100);
  const clicked = process.hrtime.bigint();
  x.xdotool('click', 1);
  await done;
  const seconds = Number(process.hrtime.bigint() - clicked) / 1e9;
  await until('the overlay to go', () => !/StrataOverlay/.test(windowTree(x)));
  if (!fs.existsSync(file)) throw new Error('the capture wrote no file');
  return { seconds, image: pngRows(file) };
}

// Each subject: a name and `prepare(x)`, which shows the window at the top of
// its content and resolves with { geometry, stop }.
const SUBJECTS = [
  {
    name: 'scroll_window, 600x500, a 4000-row page, 37 rows a step',
    // The whole page as the frame (the window inset by 2 pixels) sees it.
    expectRows: 4000 - 4,
    async prepare(x) {
      const { window, proc } = await x.client('scroll_window',
        ['--x', '60', '--y', '50', '--width', '600', '--height', '500', '--page', '4000', '--step', '37']);
      return { geometry: x.geometry(window), stop: () => proc.kill() };
    },
  },
  {
    name: 'xterm 100x40, 1500 lines of scrollback, 5 lines a step',
    skip: () => (which('xterm') ? null : 'xterm is not installed (Debian package xterm)'),
    async prepare(x) {
      const lines = path.join(os.tmpdir(), `dcap-bench-lines-${process.pid}.txt`);
      let text = '';
      for (let i = 1; i <= 1500; i++) {
        text += `${String(i).padStart(5)}  ${'the quick brown fox jumps over the lazy dog '.slice(0, 20 + (i * 7) % 25)}` +
          ` ${(i * 2654435761 % 4294967296).toString(16)}\n`;
      }
      fs.writeFileSync(lines, text);
      const proc = x.spawn('xterm', ['-geometry', '100x40+60+50', '-sl', '4000', '-bg', 'white', '-fg', 'black',
        '-e', 'sh', '-c', `cat '${lines}'; exec sleep 100000`]);
      let id = null;
      await until('xterm to map', () => {
        const m = /(0x[0-9a-f]+) "[^"]*": \("xterm" "XTerm"\)/.exec(windowTree(x));
        id = m ? m[1] : null;
        return id !== null;
      });
      await sleep(500); // the text is shown
      const g = x.geometry(id);
      // Back to the top of the scrollback: 5 lines a wheel step.
      x.xdotool('mousemove', g.x + (g.width >> 1), g.y + (g.height >> 1));
      x.xdotool('click', '--repeat', '400', '--delay', '2', '4');
      await sleep(300);
      return { geometry: g, stop: () => { proc.kill(); fs.rmSync(lines, { force: true }); } };
    },
  },
];

// The default path of this build against the baseline build, in turn.
async function againstBaseline(x, dir) {
  const results = [];
  for (const subject of SUBJECTS) {
    const why = subject.skip && subject.skip();
    if (why) {
      results.push({ name: subject.name, error: why });
      continue;
    }
    const runs = { baseline: [], current: [] };
    const images = {};
    for (let r = 0; r < rounds; r++) {
      for (const which of r % 2 ? ['current', 'baseline'] : ['baseline', 'current']) {
        const shown = await subject.prepare(x);
        try {
          const file = path.join(dir, `${which}-${r}.png`);
          const { seconds, image } = await captureOnce(x, shown.geometry, file, undefined,
            which === 'baseline' ? baseline : strata);
          runs[which].push(seconds / (image.height / 1000));
          if (!images[which]) images[which] = image;
        } finally {
          shown.stop();
          await sleep(200);
        }
      }
    }
    results.push({ name: subject.name, baseline: median(runs.baseline), current: median(runs.current),
      rows: images.current.height, baseRows: images.baseline.height,
      same: images.current.data.equals(images.baseline.data) });
  }
  console.log(`\nThe default path against the baseline build, ${rounds} round(s), seconds per 1000 stitched rows (medians)`);
  for (const r of results) {
    if (r.error) {
      console.log(`  ${r.name}: skipped: ${r.error}`);
      continue;
    }
    console.log(`  ${r.name}`);
    console.log(`    baseline  ${r.baseline.toFixed(2)} s / 1000 rows (${r.baseRows} rows)`);
    console.log(`    this      ${r.current.toFixed(2)} s / 1000 rows (${r.rows} rows)`);
    console.log(`    ratio this / baseline ${(r.current / r.baseline).toFixed(3)}, ` +
      `${r.same ? 'the same image row for row' : 'IMAGES DIFFER'}`);
  }
}

async function main() {
  const x = await XServer.start({ width: 1280, height: 1024 });
  if (baseline) {
    const saved = process.env.DISPLAY;
    process.env.DISPLAY = x.display;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-scroll-bench-'));
    try {
      await againstBaseline(x, dir);
    } finally {
      if (saved === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = saved;
      await x.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
    return;
  }
  const saved = process.env.DISPLAY;
  process.env.DISPLAY = x.display;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-scroll-bench-'));
  const results = [];
  try {
    for (const subject of SUBJECTS) {
      const why = subject.skip && subject.skip();
      if (why) {
        results.push({ name: subject.name, error: why });
        continue;
      }
      const runs = { tick: [], repaint: [] };
      const images = {};
      for (let r = 0; r < rounds; r++) {
        // The two paces in turn, the order swapped every round.
        for (const pace of r % 2 ? ['repaint', 'tick'] : ['tick', 'repaint']) {
          const shown = await subject.prepare(x);
          try {
            const file = path.join(dir, `${pace}-${r}.png`);
            const { seconds, image } = await captureOnce(x, shown.geometry, file,
              pace === 'tick' ? undefined : { pace });
            runs[pace].push(seconds / (image.height / 1000));
            if (!images[pace]) images[pace] = image;
            else if (!images[pace].data.equals(image.data)) images[pace].unstable = true;
          } finally {
            shown.stop();
            await sleep(200);
          }
        }
      }
      const same = images.tick.width === images.repaint.width && images.tick.data.equals(images.repaint.data);
      results.push({
        name: subject.name, expectRows: subject.expectRows, tick: median(runs.tick), repaint: median(runs.repaint),
        rows: images.tick.height, repaintRows: images.repaint.height, same,
        unstable: images.tick.unstable || images.repaint.unstable,
      });
    }
  } finally {
    if (saved === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = saved;
    await x.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  console.log(`\nWhole scrolling captures on ${cores} cores, ${rounds} round(s), seconds per 1000 stitched rows (medians)`);
  for (const r of results) {
    if (r.error) {
      console.log(`  ${r.name}: skipped: ${r.error}`);
      continue;
    }
    const speedup = r.tick / r.repaint;
    console.log(`  ${r.name}`);
    console.log(`    fixed tick      ${r.tick.toFixed(2)} s / 1000 rows (${r.rows} rows)`);
    console.log(`    repaint pacing  ${r.repaint.toFixed(2)} s / 1000 rows (${r.repaintRows} rows)`);
    if (r.expectRows !== undefined && (r.rows !== r.expectRows || r.repaintRows !== r.expectRows)) {
      console.log(`    NOT THE WHOLE PAGE: ${r.expectRows} rows expected`);
    }
    console.log(`    ${speedup.toFixed(1)}x faster [target >= 3x: ${speedup >= 3 ? 'met' : 'MISSED'}], ` +
      `${r.same ? 'the same image row for row' : 'IMAGES DIFFER'}${r.unstable ? ' (a pace gave different images in different rounds)' : ''}`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
