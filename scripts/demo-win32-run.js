'use strict';
// The Windows demo, run by the Windows runtime (under Wine on Linux:
// scripts/demo-win32.js starts it): capture the screen, list its windows and
// save the capture as JPEG with the desktop capture add-on; then show a long
// page with a sticky header in the Win32 scroll client, pick it with a
// strata capture through SendInput as a user would (hover, click), and write
// the stitched PNG. The same page and output names as the Linux demo, so the
// two platforms' results can be set side by side.
//
//   node.exe scripts/demo-win32-run.js <add-on folder> <scroll_client.exe> <output folder>

const fs = require('node:fs');
const path = require('node:path');
const { ScrollClient, sleep } = require('../test/js/helpers/win32_scroll_client');

const log = (msg) => process.stdout.write(`[demo:win32] ${msg}\n`);

function desktopPart(addonDir, outDir) {
  const binding = require(path.join(addonDir, 'binding.node'));
  const codec = require(path.join(addonDir, 'codec.node'));
  const [width, height] = binding.GetVirtualScreenSize();
  const pixels = binding.CaptureScreenSync();
  log(`captured the screen: ${width}x${height}, ${pixels.length} bytes of RGBA`);
  const windows = binding.GetDesktopWindowBounds();
  log(`${windows.length} windows on the screen, top first:`);
  for (const w of windows) {
    process.stdout.write(`    ${w.name.padEnd(20)} ${w.width}x${w.height} at (${w.left}, ${w.top})\n`);
  }
  const jpegPath = path.join(outDir, 'screen.jpg');
  binding.SaveImage(jpegPath, codec.Encode(pixels, width, height, 'png'));
  log(fs.existsSync(jpegPath) ? `saved the capture as JPEG: ${jpegPath}` : 'saving the capture as JPEG failed');
}

async function scrollingPart(addonDir, page, outDir) {
  const strata = require(path.join(addonDir, 'strata.node'));
  const file = path.join(outDir, 'scrolling-capture.png');
  fs.rmSync(file, { force: true });
  try {
    const started = Date.now();
    // The window has no scroll bar at its right edge: keep every column.
    const ended = new Promise((resolve) => strata.Open(file, resolve, { pace: 'repaint', scrollBarWidth: 0 }));
    for (let i = 0; i < 200 && !(await page.overlayShown()); i++) await sleep(25);
    const [cx, cy] = page.centre();
    log(`overlay up; hovering and clicking the page window at ${cx},${cy}`);
    await page.move(1, 1);
    await page.move(cx, cy);
    await sleep(300); // let the highlight show
    await page.cmd('click');
    await ended;
    if (!fs.existsSync(file)) throw new Error('the scrolling capture wrote no file');
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    const header = fs.readFileSync(file).subarray(16, 24); // IHDR width and height
    log(`stitched PNG ${header.readUInt32BE(0)}x${header.readUInt32BE(4)} in ${seconds} s: ${file}`);
  } finally {
    strata.Close();
  }
}

async function main() {
  const [addonDir, clientExe, outDir] = process.argv.slice(2);
  fs.mkdirSync(outDir, { recursive: true });
  // The Linux demo's page: 1600 rows in a 480 x 360 window, 37 rows a
  // scroll step, a sticky 32-row header.
  const page = await ScrollClient.start(clientExe,
    { x: 120, y: 90, width: 480, height: 360, page: 1600, step: 37, header: 32 });
  try {
    desktopPart(addonDir, outDir);
    await scrollingPart(addonDir, page, outDir);
  } finally {
    await page.stop();
  }
}

main().catch((err) => {
  process.stderr.write(`[demo:win32] failed: ${err.stack || err.message}\n`);
  process.exit(1);
});
