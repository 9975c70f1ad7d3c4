'use strict';
// `npm run demo`: the main job on a private X server (or on the display given
// with --display :N): put a few windows up, capture the screen, list its
// windows, save the capture as JPEG, then run a scrolling capture of a long
// window and write the stitched PNG; then the Windows demo under Wine, when
// Wine is installed (scripts/demo-win32.js, into out/win32/).
//
// It builds only what it runs (the add-ons and two small X clients, into a
// scratch folder it removes at the end) and takes its long captures with
// repaint pacing.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setupDemo, root } = require('./setup');

function log(msg) {
  process.stdout.write(`[demo] ${msg}\n`);
}

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

async function main() {
  const started = Date.now();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-demo-'));
  try {
    await demo(scratch);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  log(`finished in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

async function demo(scratch) {
  setupDemo(scratch);
  process.env.DCAP_CMAKE_DIR = scratch;  // where the X helper finds the clients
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
  // A Wine prefix made for the demo alone is removed again (about 700 MB);
  // one that was there before, the Windows tests', stays.
  const { prefixDir } = require('./wine');
  const hadPrefix = fs.existsSync(prefixDir);
  try {
    const winStitched = await require('./demo-win32')({ outDir: path.join(outDir, 'win32') });
    if (winStitched) log(`Windows scrolling capture written: ${winStitched}`);
  } finally {
    if (!hadPrefix) fs.rmSync(prefixDir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`demo failed: ${err.stack || err.message}\n`);
  process.exit(1);
});
