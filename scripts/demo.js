'use strict';
// `npm run demo`: the main job on a private X server (or on the display given
// with --display :N): put a few windows up, capture the screen, list its
// windows, save the capture as JPEG, then run a scrolling capture of a long
// window and write the stitched PNG; then the Windows demo under Wine, when
// Wine is installed (scripts/demo-win32.js, into out/win32/).
const fs = require('node:fs');
const path = require('node:path');
const { setup, root } = require('./setup');

function log(msg) {
  process.stdout.write(`[demo] ${msg}\n`);
}

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

async function main() {
  setup();
  const { XServer, sleep } = require('../test/js/helpers/xserver');
  const outDir = path.resolve(argValue('--out') || path.join(root, 'out'));
  fs.mkdirSync(outDir, { recursive: true });

  let server = null;
  let display = argValue('--display');
  if (!display) {
    log('starting a private X server (Xvfb 1280x800)');
    server = await XServer.start({ width: 1280, height: 800 });
    display = server.display;
  }
  const x = server || XServer.attach(display);
  process.env.DISPLAY = display;
  try {
    log(`putting demo windows up on ${display}`);
    await x.client('paint_window', ['--class', 'DemoRed', '--geometry', '400x300+60+60',
      '--color', 'd04040']);
    await x.client('paint_window', ['--class', 'DemoGreen', '--geometry', '360x240+300+200',
      '--color', '40b060', '--rect', '20,20,100,60,ffffff']);
    await x.client('paint_window', ['--class', 'DemoBlue', '--geometry', '300x420+760+120',
      '--color', '4060d0']);
    await sleep(200);

    const lib = require('..');
    const [width, height] = lib.GetVirtualScreenSize();
    const pixels = lib.CaptureScreenSync();
    log(`captured the screen: ${width}x${height}, ${pixels.length} bytes of RGBA`);
    const windows = lib.GetDesktopWindowBounds();
    log(`${windows.length} windows on the screen, top first:`);
    for (const w of windows) {
      process.stdout.write(`    ${w.name.padEnd(16)} ${w.width}x${w.height} at (${w.left}, ${w.top})\n`);
    }
    const png = lib.encodeImage(pixels, width, height, 'png');
    const jpegPath = path.join(outDir, 'screen.jpg');
    lib.SaveImage(jpegPath, png);
    log(fs.existsSync(jpegPath) ? `saved the capture as JPEG: ${jpegPath}`
      : 'saving the capture as JPEG failed');

    const demoScroll = require('./demo-scroll');
    for (const stitched of await demoScroll({ server: x, outDir })) {
      log(`scrolling capture written: ${stitched}`);
    }
  } finally {
    await x.stop();
  }
  // The same on Windows, in the Windows runtime under Wine, when Wine is
  // there: out/win32/ beside the Linux results.
  const winStitched = await require('./demo-win32')({ outDir: path.join(outDir, 'win32') });
  if (winStitched) log(`Windows scrolling capture written: ${winStitched}`);
}

main().catch((err) => {
  process.stderr.write(`demo failed: ${err.stack || err.message}\n`);
  process.exit(1);
});
