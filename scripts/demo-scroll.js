'use strict';
// The scrolling part of the demo: a long scrollable window on the given X
// display, a strata capture of it picked with xdotool as a user would pick
// it (hover, click), and the stitched PNG written to outDir.
//
//   const demoScroll = require('./demo-scroll');
//   const file = await demoScroll({ server, outDir: 'out' });  // an XServer of test/js/helpers

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sleep } = require('../test/js/helpers/xserver');

const root = path.resolve(__dirname, '..');

async function waitForOverlay(server) {
  for (let i = 0; i < 200; i++) {
    if (/StrataOverlay/.test(server.tool('xwininfo', '-root', '-tree'))) return;
    await sleep(25);
  }
  throw new Error('the capture overlay did not appear');
}

// Hovers over the window and clicks it, as a user picks it, and waits for
// the capture to end (repaint pacing: each step's frame as soon as the
// window has redrawn, so a long page takes seconds, not half a minute). Returns the stitched file and how long it took.
async function captureWindow(server, strata, windowId, file) {
  fs.rmSync(file, { force: true });
  const g = server.geometry(windowId);
  const started = Date.now();
  // Neither window has a scroll bar at its right edge: keep every column.
  const ended = new Promise((resolve) => strata.Open(file, resolve, { pace: 'repaint', scrollBarWidth: 0 }));
  await waitForOverlay(server);
  const cx = g.x + Math.floor(g.width / 2);
  const cy = g.y + Math.floor(g.height / 2);
  process.stdout.write(`[demo] overlay up; hovering and clicking the window at ${cx},${cy}\n`);
  server.xdotool('mousemove', 1, 1);
  server.xdotool('mousemove', cx, cy);
  await sleep(300);  // let the highlight show
  server.xdotool('click', 1);
  await ended;
  if (!fs.existsSync(file)) throw new Error('the scrolling capture wrote no file');
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const header = fs.readFileSync(file).subarray(16, 24);  // IHDR width and height
  const size = `${header.readUInt32BE(0)}x${header.readUInt32BE(4)}`;
  process.stdout.write(`[demo] stitched PNG ${size} in ${seconds} s: ${file}\n`);
  return file;
}

// A real document in a real application: this package's README in less, in
// an xterm whose mouse wheel scrolls the pager. Null when xterm is missing.
async function startTerminal(server) {
  if (spawnSync('sh', ['-c', 'command -v xterm && command -v less']).status !== 0) return null;
  const proc = server.spawn('xterm', ['-geometry', '96x34+40+40', '-xrm', '*alternateScroll: true',
    '-xrm', '*scrollLines: 3', '-class', 'DemoTerminal',
    '-e', 'less', '-Ps native-desktop-capture/README\\.md', path.join(root, 'README.md')]);
  for (let i = 0; i < 200; i++) {
    const m = /(0x[0-9a-f]+) "[^"]*": \("[^"]*" "DemoTerminal"\)/.exec(
      server.tool('xwininfo', '-root', '-tree'));
    if (m) {
      await sleep(500);  // less has drawn its first page
      return { proc, window: m[1] };
    }
    await sleep(25);
  }
  proc.kill('SIGTERM');
  return null;
}

// Returns the stitched files: the terminal capture (when xterm is there) and
// the capture of the test page.
module.exports = async function demoScroll({ server, outDir = 'out' }) {
  const strata = require(path.join(root, 'build', 'Release', 'strata.node'));
  fs.mkdirSync(outDir, { recursive: true });
  // The add-on opens the display named by DISPLAY when the capture starts.
  const savedDisplay = process.env.DISPLAY;
  process.env.DISPLAY = server.display;
  const files = [];
  try {
    const terminal = await startTerminal(server);
    if (terminal) {
      try {
        files.push(await captureWindow(server, strata, terminal.window,
          path.resolve(outDir, 'scrolling-capture-terminal.png')));
      } finally {
        terminal.proc.kill('SIGTERM');
      }
    } else {
      process.stdout.write('[demo] xterm or less is not installed: no terminal capture\n');
    }
    // A page of 1600 rows in a 480 x 360 window, 37 pixels a wheel step, with
    // a sticky 32-row header: the stitched image holds the header once and
    // then the whole page.
    const page = await server.client('scroll_window', ['--x', 120, '--y', 90, '--width', 480,
      '--height', 360, '--page', 1600, '--step', 37, '--header', 32, '--class', 'DemoPage']);
    try {
      files.push(await captureWindow(server, strata, page.window,
        path.resolve(outDir, 'scrolling-capture.png')));
    } finally {
      page.proc.kill('SIGTERM');
    }
    return files;
  } finally {
    strata.Close();
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
  }
};
