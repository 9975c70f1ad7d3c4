'use strict';
// A long scrolling capture, live on a private Xvfb: the test window
// (scroll_window) 800 columns wide over a 60000-row page, captured with
// repaint pacing in a process of its own. Prints frames per second, the
// capturing process's peak resident memory less its memory just before the
// capture, the PNG writer's share of the time, and the image's fidelity
// against the page (1 - (rows missing, extra or wrong) / page rows).
//
//   node bench/long_capture.js [--rows N] [--step PX]
//
// Needs the add-on (build/Release/strata.node), the CMake build of the test
// client (scroll_window in build-cmake) and xdotool.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const zlib = require('node:zlib');
const { XServer, root, sleep } = require('../test/js/helpers/xserver');

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const PAGE_ROWS = opt('--rows', 60000);
const STEP = opt('--step', 300);
const WIDTH = 800;
const HEIGHT = 600;
const INSET = 2; // the frame is the window inset by 2 pixels
const RIGHT_CROP = 20; // transparent columns at the image's right edge

// --- the capturing process ------------------------------------------------------

function statusField(name) {
  const m = new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}

// CPU seconds of this process's threads named `name`, and of all of them.
function threadCpu(name) {
  const tick = 100; // USER_HZ on Linux
  let named = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (comm === name) named += (Number(fields[11]) + Number(fields[12])) / tick;
    } catch {
      // the thread ended meanwhile
    }
  }
  return named;
}

async function child(file) {
  process.env.NATIVE_DESKTOP_CAPTURE_QUIET = '1';
  const strata = require(path.join(root, 'build', 'Release', 'strata.node'));
  if (global.gc) global.gc();
  const before = statusField('VmRSS');
  // Resets the peak (VmHWM) to the present resident size.
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch {
    // an old kernel: the peak then counts from the start of the process
  }
  const cpuBefore = process.cpuUsage();
  let pngCpu = 0;
  let reason = '';
  const done = new Promise((resolve) => strata.Open(file, resolve, { pace: 'repaint', onEnd: (r) => { reason = r; } }));
  process.stdout.write('OPEN\n');
  // The writer's thread ends with the capture: its time is sampled as it goes.
  const poll = setInterval(() => { pngCpu = Math.max(pngCpu, threadCpu('dcap-png')); }, 50);
  await done;
  clearInterval(poll);
  const cpu = process.cpuUsage(cpuBefore);
  const peak = statusField('VmHWM');
  process.stdout.write(`${JSON.stringify({ reason, before, peak, pngCpu, cpu: (cpu.user + cpu.system) / 1e6 })}\n`);
}

// --- the parent -------------------------------------------------------------------

// The PNG's pixels, unfiltered (any of the five row filters).
function decodePng(file) {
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
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = y * (stride + 1) + 1;
    const dst = y * stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? out[dst + i - 4] : 0;
      const b = y > 0 ? out[dst - stride + i] : 0;
      const c = i >= 4 && y > 0 ? out[dst - stride + i - 4] : 0;
      let v = raw[src + i];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[dst + i] = v & 255;
    }
  }
  return { width, height, data: out };
}

// Image row i against page row i + INSET (the colours scroll_window paints).
function fidelity(image) {
  const expected = PAGE_ROWS - 2 * INSET;
  const columns = image.width - RIGHT_CROP;
  let wrong = 0;
  for (let i = 0; i < Math.min(image.height, expected); i++) {
    const r = i + INSET;
    const base = i * image.width * 4;
    for (let c = 0; c < columns; c++) {
      const x = c + INSET;
      const p = base + c * 4;
      if (image.data[p] !== (r & 255) || image.data[p + 1] !== ((((r >> 8) & 15) << 4) | ((x >> 4) & 15)) ||
          image.data[p + 2] !== ((3 * x + 5 * r) & 255) || image.data[p + 3] !== 255) {
        wrong++;
        break;
      }
    }
  }
  return { expected, wrong, value: 1 - (wrong + Math.abs(image.height - expected)) / expected };
}

async function until(what, predicate, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function main() {
  const x = await XServer.start({ width: 1280, height: 1024 });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-long-capture-'));
  const file = path.join(dir, 'long.png');
  try {
    const { window } = await x.client('scroll_window', ['--x', '60', '--y', '50', '--width', String(WIDTH),
      '--height', String(HEIGHT), '--page', String(PAGE_ROWS), '--step', String(STEP)]);
    const g = x.geometry(window);
    const proc = spawn(process.execPath, ['--expose-gc', __filename, '--child', file], {
      env: x.env, stdio: ['ignore', 'pipe', 'inherit'],
    });
    const lines = readline.createInterface({ input: proc.stdout });
    const it = lines[Symbol.asyncIterator]();
    if ((await it.next()).value !== 'OPEN') throw new Error('the capturing process did not start');
    await until('the overlay', () => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree')));
    x.xdotool('mousemove', 1, 1);
    x.xdotool('mousemove', g.x + (g.width >> 1), g.y + (g.height >> 1));
    await sleep(100);
    const clicked = process.hrtime.bigint();
    x.xdotool('click', 1);
    const report = JSON.parse((await it.next()).value);
    const seconds = Number(process.hrtime.bigint() - clicked) / 1e9;
    lines.close();
    const image = decodePng(file);
    const fid = fidelity(image);
    const visible = HEIGHT - 2 * INSET;
    const frames = 2 + Math.ceil((PAGE_ROWS - HEIGHT) / STEP); // the first, one a step, the unchanged last
    const growthMB = (report.peak - report.before) / 2 ** 20;
    const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
    console.log(`\nLong scrolling capture on ${cores} cores: scroll_window ${WIDTH}x${HEIGHT} ` +
      `(frames ${WIDTH - 2 * INSET}x${visible}) over a ${PAGE_ROWS}-row page, ${STEP} rows a step, repaint pacing`);
    console.log(`  reason '${report.reason}', image ${image.width}x${image.height}, ${(fs.statSync(file).size / 2 ** 20).toFixed(1)} MB on disk`);
    console.log(`  ${seconds.toFixed(1)} s from the click, ${frames} frames: ${(frames / seconds).toFixed(1)} frames/s, ` +
      `${(image.height / seconds / 1000).toFixed(1)}k rows/s`);
    console.log(`  fidelity ${fid.value.toFixed(4)} (${fid.wrong} wrong rows, ${image.height - fid.expected} rows more than the page) ` +
      `[target >= 0.999: ${fid.value >= 0.999 ? 'met' : 'MISSED'}]`);
    console.log(`  peak resident memory ${(report.peak / 2 ** 20).toFixed(1)} MB, ${(report.before / 2 ** 20).toFixed(1)} MB before: ` +
      `grew ${growthMB.toFixed(1)} MB (${(growthMB / (image.width * image.height * 4 / 2 ** 20)).toFixed(2)}x the image's ` +
      `${(image.width * image.height * 4 / 2 ** 20).toFixed(0)} MB of pixels) [target <= 64 MB: ${growthMB <= 64 ? 'met' : 'MISSED'}]`);
    console.log(`  PNG writer: ${report.pngCpu.toFixed(2)} s of CPU on its own thread, ${(100 * report.pngCpu / seconds).toFixed(0)}% ` +
      `of the capture's time (the process used ${report.cpu.toFixed(1)} s of CPU in all)`);
  } finally {
    await x.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (args[0] === '--child') {
  child(args[1]).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
