'use strict';
// The scrolling part of the demo: a long scrollable window on the given X
// display, a strata capture of it picked with xdotool as a user would pick
// it (hover, click), and the stitched PNG written to outDir.
//
//   const demoScroll = require('./demo-scroll');
//   const file = await demoScroll({ display: ':5', env, outDir: 'out' });

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function run(env, cmd, args) {
  const r = spawnSync(cmd, args.map(String), { env, encoding: 'utf8' });
  if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${(r.stderr || '').trim() || r.status}`);
  return r.stdout;
}

// Starts the page window and resolves with its id once it is painted.
function startPageWindow(env, args) {
  const cmakeDir = process.env.DCAP_CMAKE_DIR || path.join(root, 'build-cmake');
  const exe = path.join(cmakeDir, 'scroll_window');
  if (!fs.existsSync(exe)) throw new Error(`${exe} is not built (npm test or the demo's set-up builds it)`);
  const proc = spawn(exe, args.map(String), { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const ready = new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error('scroll_window did not show its window')), 10000);
    rl.on('line', (line) => {
      const m = /^READY (\S+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        rl.close();
        resolve(m[1]);
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`scroll_window exited with ${code}`));
    });
  });
  return { proc, ready };
}

function windowGeometry(env, id) {
  const out = run(env, 'xwininfo', ['-id', id]);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
    width: num('Width'), height: num('Height') };
}

async function waitForOverlay(env) {
  for (let i = 0; i < 200; i++) {
    if (/StrataOverlay/.test(run(env, 'xwininfo', ['-root', '-tree']))) return;
    await sleep(25);
  }
  throw new Error('the capture overlay did not appear');
}

module.exports = async function demoScroll({ display, env = process.env, outDir = 'out' }) {
  const displayEnv = { ...env, DISPLAY: display || env.DISPLAY };
  if (!displayEnv.DISPLAY) throw new Error('demo-scroll needs an X display');
  const strata = require(path.join(root, 'build', 'Release', 'strata.node'));
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.resolve(outDir, 'scrolling-capture.png');
  fs.rmSync(file, { force: true });

  // A page of 1600 rows in a 480 x 360 window, 37 pixels a wheel step, with a
  // sticky 32-row header: the stitched image holds the header once and then
  // the whole page.
  const page = startPageWindow(displayEnv, ['--x', 120, '--y', 90, '--width', 480, '--height', 360,
    '--page', 1600, '--step', 37, '--header', 32, '--class', 'DemoPage']);
  // The add-on opens the display named by DISPLAY when the capture starts.
  const savedDisplay = process.env.DISPLAY;
  process.env.DISPLAY = displayEnv.DISPLAY;
  try {
    const id = await page.ready;
    const g = windowGeometry(displayEnv, id);
    const started = Date.now();
    const ended = new Promise((resolve) => strata.Open(file, resolve));
    await waitForOverlay(displayEnv);
    const cx = g.x + Math.floor(g.width / 2);
    const cy = g.y + Math.floor(g.height / 2);
    process.stdout.write(`[demo] overlay up; hovering and clicking the page window at ${cx},${cy}\n`);
    run(displayEnv, 'xdotool', ['mousemove', 1, 1]);
    run(displayEnv, 'xdotool', ['mousemove', cx, cy]);
    await sleep(300);  // let the highlight show
    run(displayEnv, 'xdotool', ['click', 1]);
    await ended;
    if (!fs.existsSync(file)) throw new Error('the scrolling capture wrote no file');
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    const header = fs.readFileSync(file).subarray(16, 24);  // IHDR width and height
    const size = `${header.readUInt32BE(0)}x${header.readUInt32BE(4)}`;
    process.stdout.write(`[demo] stitched PNG ${size} in ${seconds} s: ${file}\n`);
    return file;
  } finally {
    strata.Close();
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
    page.proc.kill('SIGTERM');
  }
};
