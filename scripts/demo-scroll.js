'use strict';
// The scrolling part of the demo: a long scrollable window on the given X
// display, a strata capture of it picked with xdotool as a user would pick
// it (hover, click), and the stitched PNG written to outDir.
//
//   const demoScroll = require('./demo-scroll');
//   const file = await demoScroll({ server, outDir: 'out' });  // an XServer of test/js/helpers

const fs = require('node:fs');
const path = require('node:path');
const { sleep } = require('../test/js/helpers/xserver');

const root = path.resolve(__dirname, '..');

async function waitForOverlay(server) {
  for (let i = 0; i < 200; i++) {
    if (/StrataOverlay/.test(server.tool('xwininfo', '-root', '-tree'))) return;
    await sleep(25);
  }
  throw new Error('the capture overlay did not appear');
}

module.exports = async function demoScroll({ server, outDir = 'out' }) {
  const strata = require(path.join(root, 'build', 'Release', 'strata.node'));
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.resolve(outDir, 'scrolling-capture.png');
  fs.rmSync(file, { force: true });

  // A page of 1600 rows in a 480 x 360 window, 37 pixels a wheel step, with a
  // sticky 32-row header: the stitched image holds the header once and then
  // the whole page.
  const page = await server.client('scroll_window', ['--x', 120, '--y', 90, '--width', 480,
    '--height', 360, '--page', 1600, '--step', 37, '--header', 32, '--class', 'DemoPage']);
  // The add-on opens the display named by DISPLAY when the capture starts.
  const savedDisplay = process.env.DISPLAY;
  process.env.DISPLAY = server.display;
  try {
    const g = server.geometry(page.window);
    const started = Date.now();
    const ended = new Promise((resolve) => strata.Open(file, resolve));
    await waitForOverlay(server);
    const cx = g.x + Math.floor(g.width / 2);
    const cy = g.y + Math.floor(g.height / 2);
    process.stdout.write(`[demo] overlay up; hovering and clicking the page window at ${cx},${cy}\n`);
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
  } finally {
    strata.Close();
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
    page.proc.kill('SIGTERM');
  }
};
