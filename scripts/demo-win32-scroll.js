'use strict';
// The Windows scrolling demo, run by the Windows runtime (under Wine on
// Linux: scripts/demo-win32.js starts it): the Win32 scroll client shows a
// long page with a sticky header, a strata capture picks it with SendInput as
// a user would (hover, click), and the stitched PNG goes to the output folder.
//
//   node.exe scripts/demo-win32-scroll.js <add-on folder> <scroll_client.exe> <output folder>

const fs = require('node:fs');
const path = require('node:path');
const { ScrollClient, sleep } = require('../test/js/helpers/win32_scroll_client');

async function main() {
  const [addonDir, clientExe, outDir] = process.argv.slice(2);
  const strata = require(path.join(addonDir, 'strata.node'));
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, 'scrolling-capture.png');
  fs.rmSync(file, { force: true });

  // The page of the Linux demo: 1600 rows in a 480 x 360 window, 37 rows a
  // scroll step, a sticky 32-row header.
  const page = await ScrollClient.start(clientExe,
    { x: 120, y: 90, width: 480, height: 360, page: 1600, step: 37, header: 32 });
  try {
    const started = Date.now();
    const ended = new Promise((resolve) => strata.Open(file, resolve));
    for (let i = 0; i < 200 && !(await page.overlayShown()); i++) await sleep(25);
    const [cx, cy] = page.centre();
    process.stdout.write(`[demo:win32] overlay up; hovering and clicking the page window at ${cx},${cy}\n`);
    await page.move(1, 1);
    await page.move(cx, cy);
    await sleep(300); // let the highlight show
    await page.cmd('click');
    await ended;
    if (!fs.existsSync(file)) throw new Error('the scrolling capture wrote no file');
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    const header = fs.readFileSync(file).subarray(16, 24); // IHDR width and height
    const size = `${header.readUInt32BE(0)}x${header.readUInt32BE(4)}`;
    process.stdout.write(`[demo:win32] stitched PNG ${size} in ${seconds} s: ${file}\n`);
  } finally {
    strata.Close();
    await page.stop();
  }
}

main().catch((err) => {
  process.stderr.write(`[demo:win32] failed: ${err.stack || err.message}\n`);
  process.exit(1);
});
