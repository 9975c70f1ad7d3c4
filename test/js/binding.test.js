'use strict';
// The desktop capture add-on ("nativeUtils") from script: its functions on
// each platform's desktop (helpers/desktop.js: a private X server with
// test/clients/paint_window.c, Windows' desktop with
// test/clients/win32/paint_windows.c) against windows of known colours, and
// the JPEG files that SaveImage writes. What only one platform has (a window
// manager, X screen depths, DISPLAY; another host executable, GDI+) is
// marked in helpers/desktop.js's CANNOT table.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { addonFile, onWindows } = require('./helpers/addons');
const { startHangupServer } = require('./helpers/hangup_server');
const { eachDriver, on, cannot, x11, win32 } = require('./helpers/desktop');
const { eventually, seededDelays, sleep } = require('./helpers/wait');

const addonPath = addonFile('binding');
const codecPath = addonFile('codec');

const addonMissing = fs.existsSync(addonPath) ? null : `${addonPath} is not built: binding tests skipped`;

// Why the X11-only cases cannot run here: `what` names the CANNOT entry
// that says why Windows cannot.
function x11Only(what) {
  if (addonMissing) return addonMissing;
  if (onWindows) return cannot(win32, what);
  return x11.skip || false;
}
// Why the Windows-only cases cannot run here.
function win32Only(what) {
  if (!onWindows) return cannot(x11, what);
  return addonMissing || win32.skip || false;
}
const XServer = onWindows ? null : x11.XServer;


const binding = addonMissing ? null : require(addonPath);
const codec = fs.existsSync(codecPath) ? require(codecPath) : null;

// ---------------------------------------------------------------------------
// Helpers

function pixel(buf, width, x, y) {
  const i = (y * width + x) * 4;
  return [buf[i], buf[i + 1], buf[i + 2], buf[i + 3]];
}

function rgb(hex) {
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16), 255];
}

function everyAlphaOpaque(buf) {
  for (let i = 3; i < buf.length; i += 4) if (buf[i] !== 255) return i >> 2;
  return -1;
}

// The window's inside as X reports it (absolute position, without border
// and frame).
function clientGeometry(server, window) {
  const g = server.geometry(window);
  return { left: g.x, top: g.y, width: g.width, height: g.height };
}

function captureAsync() {
  return new Promise((resolve) => {
    binding.CaptureScreen(function (...args) {
      resolve({ self: this, args });
    });
  });
}

// Runs a node script in a child process; resolves with its exit and output.
function runNode(script, { env = process.env, args = [], cwd, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...args, '-e', script], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`child timed out\n${stderr}`)); }, timeoutMs);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
  });
}

function withDisplay(display) {
  const env = { ...process.env };
  if (display === undefined) delete env.DISPLAY;
  else env.DISPLAY = display;
  return env;
}

// --- tiny image files ------------------------------------------------------

function crc32(buf) {
  let crc = 0xffffffff;
  for (const b of buf) {
    let c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGBA PNG; colorAt(x, y) gives [r, g, b, a].
function makePng(width, height, colorAt) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      Buffer.from(colorAt(x, y)).copy(raw, y * (width * 4 + 1) + 1 + x * 4);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr), pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}

// A 24-bit bottom-up BMP.
function makeBmp(width, height, colorAt) {
  const stride = Math.ceil((width * 3) / 4) * 4;
  const data = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colorAt(x, y);
      const o = (height - 1 - y) * stride + x * 3;
      data[o] = b;
      data[o + 1] = g;
      data[o + 2] = r;
    }
  }
  const header = Buffer.alloc(54);
  header.write('BM', 0, 'latin1');
  header.writeUInt32LE(54 + data.length, 2);
  header.writeUInt32LE(54, 10);
  header.writeUInt32LE(40, 14);
  header.writeInt32LE(width, 18);
  header.writeInt32LE(height, 22);
  header.writeUInt16LE(1, 26);
  header.writeUInt16LE(24, 28);
  header.writeUInt32LE(data.length, 34);
  return Buffer.concat([header, data]);
}

// A 1x1 GIF whose one pixel is red (a two-colour table, three LZW codes:
// clear, index 0, end).
const RED_GIF = Buffer.from('474946383961010001008000' + '00ff0000000000' +
  '2c00000000010001000002024401003b', 'hex');

const halves = (x) => (x < 16 ? [255, 0, 0, 255] : [0, 0, 255, 255]);

// Width and height from a JPEG's start-of-frame marker, or null.
function jpegSize(buf) {
  if (buf.length < 4 || buf[0] !== 0xff || buf[1] !== 0xd8 || buf[2] !== 0xff) return null;
  let o = 2;
  while (o + 9 < buf.length && buf[o] === 0xff) {
    const marker = buf[o + 1];
    const len = buf.readUInt16BE(o + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: buf.readUInt16BE(o + 5), width: buf.readUInt16BE(o + 7) };
    }
    o += 2 + len;
  }
  return null;
}

function near(actual, expected, tolerance = 48) {
  return actual.slice(0, 3).every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-binding-'));
}

// ---------------------------------------------------------------------------

describe('module', { skip: addonMissing || false }, () => {
  it('exports the five functions in order, then the monitor and window functions, each under its own name', () => {
    const names = ['SaveImage', 'CaptureScreenSync', 'CaptureScreen', 'GetVirtualScreenSize',
      'GetDesktopWindowBounds', 'GetMonitors', 'CaptureRect', 'CaptureRectAsync', 'GetWindows',
      'CaptureWindow', 'CaptureWindowAsync'];
    assert.deepEqual(Object.keys(binding), names);
    for (const name of names) {
      assert.equal(typeof binding[name], 'function');
      assert.equal(binding[name].name, name);
    }
  });

  it('rejects a CaptureScreen call without a function before doing anything', () => {
    for (const bad of [[], [undefined], [42], ['callback'], [{}]]) {
      assert.throws(() => binding.CaptureScreen(...bad), TypeError, `CaptureScreen(${bad.map(String)})`);
    }
  });

  it('rejects a SaveImage call without a Buffer or TypedArray before converting the path', () => {
    let pathConverted = false;
    const pathObject = { toString() { pathConverted = true; return 'never.jpg'; } };
    for (const bad of [undefined, 'bytes', 42, {}, [1, 2, 3], new ArrayBuffer(8)]) {
      assert.throws(() => binding.SaveImage(pathObject, bad), TypeError);
    }
    assert.throws(() => binding.SaveImage(), TypeError);
    assert.equal(pathConverted, false);
  });

  it('rethrows the error of a path that cannot be made a string', () => {
    const png = makePng(2, 2, () => [1, 2, 3, 255]);
    assert.throws(() => binding.SaveImage(Symbol('path'), png), TypeError);
    const own = new Error('no string for you');
    assert.throws(() => binding.SaveImage({ toString() { throw own; } }, png), (e) => e === own);
  });
});

describe('SaveImage', { skip: addonMissing || false }, () => {
  let dir;
  before(() => { dir = tempDir(); });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const inputs = [
    { what: 'PNG', bytes: () => makePng(32, 16, halves), size: [32, 16], left: [255, 0, 0], right: [0, 0, 255] },
    { what: 'BMP', bytes: () => makeBmp(32, 16, halves), size: [32, 16], left: [255, 0, 0], right: [0, 0, 255] },
    { what: 'GIF', bytes: () => RED_GIF, size: [1, 1], left: [255, 0, 0] },
    { what: 'PNG in a Uint8Array view at an offset', size: [32, 16], left: [255, 0, 0], right: [0, 0, 255],
      bytes: () => {
        const png = makePng(32, 16, halves);
        const backing = Buffer.alloc(png.length + 7, 0xee);
        png.copy(backing, 5);
        return new Uint8Array(backing.buffer, backing.byteOffset + 5, png.length);
      } },
    { what: 'PNG in a view over a SharedArrayBuffer', size: [32, 16], left: [255, 0, 0], right: [0, 0, 255],
      bytes: () => {
        const png = makePng(32, 16, halves);
        const view = new Uint8Array(new SharedArrayBuffer(png.length + 3), 3);
        view.set(png);
        return view;
      } },
  ];

  for (const input of inputs) {
    it(`writes a JPEG file from ${input.what} bytes, whatever the extension says`, () => {
      const file = path.join(dir, `from-${input.what.replace(/\W+/g, '-')}.png`);
      assert.equal(binding.SaveImage(file, input.bytes()), undefined);
      const out = fs.readFileSync(file);
      assert.deepEqual([...out.subarray(0, 3)], [0xff, 0xd8, 0xff], 'JPEG signature');
      assert.deepEqual(jpegSize(out), { width: input.size[0], height: input.size[1] });
      if (codec) {
        const picture = codec.Decode(out);
        assert.ok(near(pixel(picture.data, picture.width, 0, 0), input.left), 'left colour');
        if (input.right) assert.ok(near(pixel(picture.data, picture.width, 28, 8), input.right), 'right colour');
      }
    });
  }

  it('reads JPEG bytes too', () => {
    const first = path.join(dir, 'first.jpg');
    binding.SaveImage(first, makePng(32, 16, halves));
    const second = path.join(dir, 'second.jpeg');
    binding.SaveImage(second, fs.readFileSync(first));
    assert.deepEqual(jpegSize(fs.readFileSync(second)), { width: 32, height: 16 });
  });

  it('reads JPEG bytes made by the codec add-on', { skip: codec ? false : 'codec add-on not built' }, () => {
    const pixels = Buffer.alloc(32 * 16 * 4);
    for (let y = 0; y < 16; y++) for (let x = 0; x < 32; x++) Buffer.from(halves(x)).copy(pixels, (y * 32 + x) * 4);
    const file = path.join(dir, 'from-codec.jpg');
    binding.SaveImage(file, codec.Encode(pixels, 32, 16, 'jpeg'));
    const picture = codec.Decode(fs.readFileSync(file));
    assert.equal(picture.width, 32);
    assert.ok(near(pixel(picture.data, 32, 4, 8), [255, 0, 0]));
  });

  it('names the file exactly as the path says, non-ASCII characters included', () => {
    const name = 'Bildschirm-äöü-画像-😀.jpg';
    binding.SaveImage(path.join(dir, name), makePng(4, 4, () => [0, 128, 0, 255]));
    assert.ok(fs.readdirSync(dir).includes(name));
  });

  it('turns any path value into its string form, cut at the first NUL', async () => {
    const cwd = tempDir();
    try {
      // In a child so that changing the working directory touches nobody else.
      const script = `
        const b = require(${JSON.stringify(addonPath)});
        const png = Buffer.from(${JSON.stringify(makePng(2, 2, () => [9, 9, 9, 255]).toString('base64'))}, 'base64');
        b.SaveImage(42, png);
        b.SaveImage(1.5, png);
        b.SaveImage('cut.jpg\\u0000ignored', png);
        b.SaveImage({ toString() { return 'object.jpg'; } }, png);`;
      const r = await runNode(script, { cwd });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(fs.readdirSync(cwd).sort(), ['1.5', '42', 'cut.jpg', 'object.jpg']);
      for (const f of fs.readdirSync(cwd)) assert.ok(jpegSize(fs.readFileSync(path.join(cwd, f))), f);
    } finally {
      fs.rmSync(cwd, { recursive: true, force: true });
    }
  });

  it('writes nothing, and leaves nothing behind, when the bytes are not an image', () => {
    const sub = fs.mkdtempSync(path.join(dir, 'bad-'));
    const raw = Buffer.alloc(64 * 48 * 4, 0x7f); // a raw pixel block, as captures return
    const cases = [
      ['raw pixels', raw],
      ['an empty Buffer', Buffer.alloc(0)],
      ['a cut-off PNG', makePng(32, 16, halves).subarray(0, 60)],
      ['text', Buffer.from('definitely not a picture')],
    ];
    for (const [what, bytes] of cases) {
      assert.equal(binding.SaveImage(path.join(sub, 'out.jpg'), bytes), undefined, what);
      assert.deepEqual(fs.readdirSync(sub), [], what);
    }
  });

  it('keeps an existing file when a save fails', () => {
    const sub = fs.mkdtempSync(path.join(dir, 'keep-'));
    const file = path.join(sub, 'keep.jpg');
    fs.writeFileSync(file, 'previous content');
    binding.SaveImage(file, Buffer.from('not an image'));
    assert.equal(fs.readFileSync(file, 'utf8'), 'previous content');
    assert.deepEqual(fs.readdirSync(sub), ['keep.jpg']);
  });

  it('writes nothing when the file cannot be created', () => {
    const sub = fs.mkdtempSync(path.join(dir, 'nowhere-'));
    const png = makePng(4, 4, () => [1, 1, 1, 255]);
    binding.SaveImage(path.join(sub, 'missing', 'folder', 'x.jpg'), png);
    binding.SaveImage('', png);
    fs.mkdirSync(path.join(sub, 'a-folder'));
    binding.SaveImage(path.join(sub, 'a-folder'), png); // the path names a folder
    assert.deepEqual(fs.readdirSync(sub), ['a-folder']);
    assert.deepEqual(fs.readdirSync(path.join(sub, 'a-folder')), []);
  });
});

// ---------------------------------------------------------------------------
// The desktop with windows of known colours, on each platform's desktop
// (helpers/desktop.js). The windows differ by what each platform has: X11
// borders, unnamed parents and override-redirect windows; Windows' class
// names in any Unicode, hidden, disabled and minimised windows. Windows'
// window bounds are its own rectangles with no frame added by another
// program. Ours are the windows whose names start with the fixture's
// prefix; the Windows desktop may show others (Wine's own).

const FIXTURES = {
  x11: {
    screen: { width: 640, height: 480 },
    prefix: '',
    // Mapped in this order, so the last one is at the top.
    windows: [
      { name: 'Alpha', left: 40, top: 30, width: 200, height: 120, color: 'ff0000', rects: [[10, 10, 30, 20, '00ff00']] },
      { name: 'Beta', left: 300, top: 200, width: 150, height: 100, color: '0000ff', x11: ['--border', '4'] },
      { name: 'Edge', left: -40, top: 300, width: 100, height: 60, color: 'ffff00' },
      { name: 'Far', left: 700, top: 10, width: 50, height: 50, color: 'ff00ff' },
      { name: 'Below', left: 10, top: 500, width: 50, height: 50, color: 'ff00ff' },
      { name: 'Hidden', left: 500, top: 300, width: 80, height: 80, color: 'ffffff', x11: ['--unmapped'] },
      // Inside an unnamed parent, with WM_STATE.
      { name: 'Wrapped', left: 100, top: 380, width: 100, height: 50, color: '00ff00', x11: ['--wrap'] },
      { name: 'Nameless', left: 400, top: 400, width: 60, height: 40, color: '00ffff', x11: ['--no-class'] },
      { name: 'Popup', left: 500, top: 50, width: 30, height: 20, color: 'ff8000', x11: ['--override-redirect'] },
    ],
    pixels: [
      [45, 35, 'ff0000'], [239, 149, 'ff0000'], // Alpha's corners
      [55, 45, '00ff00'], [79, 59, '00ff00'], [80, 60, 'ff0000'], // its rectangle, and just past it
      [304, 204, '0000ff'], [453, 303, '0000ff'], // Beta inside its border
      [0, 300, 'ffff00'], [59, 359, 'ffff00'], // Edge, only its part on the screen
      [410, 410, '00ffff'], [510, 55, 'ff8000'],
      [102, 382, '404040'], [115, 395, '00ff00'], // Wrapped's parent and the window in it
      [600, 20, '000000'], [520, 320, '000000'], // the root, also where Hidden would be
    ],
    absent: [],
    listed: () => [
      { top: 50, left: 500, width: 30, height: 20, name: 'Popup' },
      { top: 400, left: 400, width: 60, height: 40, name: '' },
      { top: 380, left: 100, width: 120, height: 70, name: 'Wrapped' }, // the parent, named by its client
      { top: 300, left: -40, width: 100, height: 60, name: 'Edge' },
      { top: 200, left: 300, width: 158, height: 108, name: 'Beta' }, // border included
      { top: 30, left: 40, width: 200, height: 120, name: 'Alpha' },
    ],
    raised: ['Alpha', 'Popup', '', 'Wrapped', 'Edge', 'Beta'],
    moveBeta: { left: 320, top: 210, width: 158, height: 108 },
  },
  win32: {
    screen: null, // the session's
    prefix: 'dcapjs-',
    // Opened in this order, so the last is on top. `listed` says whether
    // the window list has it, and why not.
    windows: [
      { name: 'Alpha', left: 40, top: 30, width: 200, height: 120, color: 'ff0000', rects: [[20, 10, 30, 20, '00ff00']], listed: true },
      { name: 'Beta', left: 200, top: 100, width: 158, height: 108, color: '0000ff', listed: true },
      { name: 'Edge', left: -40, top: 300, width: 100, height: 60, color: 'ffff00', listed: true },
      { name: 'Ünïcødé-画像', left: 500, top: 50, width: 30, height: 20, color: '00ffff', listed: true },
      { name: 'Hidden', left: 600, top: 300, width: 50, height: 50, color: 'ff00ff', win32: ['hidden'], listed: false },
      { name: 'Disabled', left: 700, top: 300, width: 50, height: 50, color: '808080', win32: ['disabled'], listed: false },
      { name: 'NoWidth', left: 10, top: 500, width: 0, height: 40, color: '123456', listed: false },
      // Windows moves a minimised window to (-32000, -32000), off every
      // display. Wine without a window manager leaves a small title bar at
      // the bottom-left corner of the screen instead, listed where it is.
      { name: 'Minimised', left: 800, top: 300, width: 50, height: 50, color: '654321', minimise: true,
        listed: process.env.DCAP_UNDER_WINE ? 'elsewhere' : false },
      // Off the primary display; their places are filled in once its size is known.
      { name: 'RightOf', left: 'W', top: 10, width: 50, height: 50, color: '0f0f0f', listed: false },
      { name: 'Below', left: 10, top: 'H', width: 50, height: 50, color: 'f0f0f0', listed: false },
    ],
    pixels: [
      [40, 30, 'ff0000'], [199, 99, 'ff0000'], [60, 40, '00ff00'], [89, 59, '00ff00'], [90, 60, 'ff0000'],
      [200, 100, '0000ff'], [239, 149, '0000ff'], [357, 207, '0000ff'], // Beta over Alpha's corner
      [0, 300, 'ffff00'], [59, 359, 'ffff00'], // Edge, only its part on the screen
      [500, 50, '00ffff'], [529, 69, '00ffff'],
      [700, 300, '808080'], // a disabled window is not listed but is on the screen
    ],
    // Just outside the windows, and where the hidden one would be.
    absent: [[39, 30, 'ff0000'], [358, 150, '0000ff'], [610, 310, 'ff00ff']],
    listed(list, windows) {
      const shown = windows.filter((w) => w.listed).reverse();
      return shown.map((w, i) => {
        if (w.listed === 'elsewhere') {
          const { name, ...bounds } = list[i] || {};
          assert.equal(name, w.name);
          assert.notDeepEqual(bounds, { top: w.top, left: w.left, width: w.width, height: w.height });
          return list[i];
        }
        return { top: w.top, left: w.left, width: w.width, height: w.height, name: w.name };
      });
    },
    raised: (windows) => ['Alpha', ...windows.filter((w) => w.listed && w.name !== 'Alpha').reverse().map((w) => w.name)],
    moveBeta: { left: 220, top: 110, width: 158, height: 108 },
  },
};

eachDriver(describe, 'desktop with test windows', (driver) => {
  const fx = FIXTURES[driver.name];
  let desktop;
  let W;
  let H;
  const win = {};
  const strip = (name) => name.slice(fx.prefix.length);
  // The listed windows of ours, named without the prefix.
  const ours = () => binding.GetDesktopWindowBounds()
    .filter((e) => e.name.startsWith(fx.prefix))
    .map((e) => ({ ...e, name: strip(e.name) }));

  before(async () => {
    desktop = await driver.start({ ...fx.screen });
    [W, H] = binding.GetVirtualScreenSize();
    for (const w of fx.windows) {
      if (w.left === 'W') w.left = W;
      if (w.top === 'H') w.top = H;
      const name = w.x11 && w.x11.includes('--no-class') ? null : fx.prefix + w.name;
      win[w.name] = await desktop.paint({ ...w, name });
      if (w.minimise) await desktop.minimise(win[w.name]);
    }
  });

  after(async () => {
    if (desktop) await desktop.stop();
  });

  it('gives the screen size, ignoring arguments', () => {
    if (fx.screen) assert.deepEqual([W, H], [fx.screen.width, fx.screen.height]);
    // Windows: the X server's size under Wine.
    const expected = (process.env.DCAP_SCREEN || '').split('x').map(Number);
    if (!fx.screen && expected.length === 2) assert.deepEqual([W, H], expected);
    assert.ok(W > 0 && H > 0);
    assert.deepEqual(binding.GetVirtualScreenSize('ignored', 1), [W, H]);
  });

  it('captures the screen as opaque RGBA rows, top down, with the windows where they are', async () => {
    // Wine shows a window on the X server a little after Windows has drawn it.
    const matches = (buf) => fx.pixels.every(([x, y, hex]) => pixel(buf, W, x, y).every((v, i) => v === rgb(hex)[i]));
    const buf = await eventually(() => binding.CaptureScreenSync('ignored'), matches, 'the windows drawn');
    assert.ok(Buffer.isBuffer(buf));
    assert.equal(buf.length, 4 * W * H);
    assert.equal(everyAlphaOpaque(buf), -1, 'alpha is 255 everywhere');
    for (const [x, y, hex] of fx.pixels) assert.deepEqual(pixel(buf, W, x, y), rgb(hex), `pixel ${x},${y}`);
    for (const [x, y, hex] of fx.absent) assert.notDeepEqual(pixel(buf, W, x, y), rgb(hex), `pixel ${x},${y}`);
  });

  it('lists the shown windows from the top of the stacking order down, with exact bounds', async () => {
    const windows = fx.windows;
    const count = fx.listed([], windows.filter((w) => w.listed !== 'elsewhere')).length +
      windows.filter((w) => w.listed === 'elsewhere').length;
    const list = await eventually(ours, (l) => l.length === count, 'the listed windows');
    assert.deepEqual(list, fx.listed(list, windows));
    for (const entry of binding.GetDesktopWindowBounds('ignored')) {
      assert.deepEqual(Object.keys(entry), ['top', 'left', 'width', 'height', 'name']);
    }
  });

  it('follows windows that are raised, moved, opened and closed', async () => {
    await desktop.raise(win.Alpha);
    const raised = await eventually(() => ours().map((e) => e.name), (names) => names[0] === 'Alpha', 'Alpha on top');
    assert.deepEqual(raised, typeof fx.raised === 'function' ? fx.raised(fx.windows) : fx.raised);
    await desktop.moveWindow(win.Beta, fx.moveBeta.left, fx.moveBeta.top);
    await eventually(() => ours().find((e) => e.name === 'Beta'),
      (e) => e && e.left === fx.moveBeta.left && e.top === fx.moveBeta.top, 'Beta moved');
    assert.deepEqual(ours().find((e) => e.name === 'Beta'), { ...fx.moveBeta, name: 'Beta' });
    const late = await desktop.paint({ name: `${fx.prefix}Late`, left: 1, top: 1, width: 10, height: 10, color: '123456' });
    assert.equal(ours()[0].name, 'Late');
    await desktop.closeWindow(late);
    // Windows closes it within the call; an X client's end is seen later.
    if (driver.name === 'win32') assert.ok(!ours().some((e) => e.name === 'Late'));
    await eventually(() => ours().map((e) => e.name), (names) => !names.includes('Late'), 'Late gone');
  });

  it('delivers CaptureScreen to its callback: one Buffer, the global object as this', async () => {
    let called = false;
    const pending = new Promise((resolve) => {
      const returned = binding.CaptureScreen(function (...args) {
        called = true;
        resolve({ self: this, args });
      });
      assert.equal(returned, undefined);
    });
    assert.equal(called, false, 'the callback runs later, not inside the call');
    const { self, args } = await pending;
    assert.equal(self, globalThis);
    assert.equal(args.length, 1);
    assert.ok(Buffer.isBuffer(args[0]));
    assert.ok(args[0].equals(binding.CaptureScreenSync()), 'same picture as a synchronous capture');
  });

  it('runs many captures at once, each with its own correct Buffer', async () => {
    const reference = binding.CaptureScreenSync();
    const results = await Promise.all(Array.from({ length: 12 }, captureAsync));
    const seen = new Set();
    for (const { args } of results) {
      assert.equal(args.length, 1);
      assert.ok(args[0].equals(reference));
      seen.add(args[0].buffer);
    }
    assert.equal(seen.size, results.length, 'no two captures share memory');
  });

  it('follows DISPLAY from one server to another within the process', on(driver, 'DISPLAY'), async () => {
    const second = await XServer.start({ width: 320, height: 200, extraArgs: ['-br'] });
    const server = desktop.server;
    let stopped = false;
    try {
      await second.client('paint_window', ['--class', 'Other', '--geometry', '20x20+5+5', '--color', '00ff00']);
      process.env.DISPLAY = second.display;
      assert.deepEqual(binding.GetVirtualScreenSize(), [320, 200]);
      assert.equal(binding.CaptureScreenSync().length, 4 * 320 * 200);
      assert.deepEqual(binding.GetDesktopWindowBounds().map((e) => e.name), ['Other']);
      process.env.DISPLAY = server.display;
      assert.deepEqual(binding.GetVirtualScreenSize(), [W, H]);
      process.env.DISPLAY = second.display;
      await second.stop();
      stopped = true;
      // Its pooled connection is stale now: the calls fail, and nothing crashes.
      assert.throws(() => binding.GetVirtualScreenSize(), /X display/);
      assert.throws(() => binding.CaptureScreenSync(), /X display/);
    } finally {
      process.env.DISPLAY = server.display;
      if (!stopped) await second.stop();
    }
    assert.equal(binding.CaptureScreenSync().length, 4 * W * H);
  });
});

// DISPLAY names an X server; Windows has one desktop a session.
describe('without a display', { skip: addonMissing || (onWindows && cannot(win32, 'DISPLAY')) || false }, () => {
  const script = `
    const b = require(${JSON.stringify(addonPath)});
    const out = {};
    const calls = { CaptureScreenSync: [], GetVirtualScreenSize: [], GetDesktopWindowBounds: [],
      GetMonitors: [], CaptureRect: [0, 0, 10, 10], GetWindows: [], CaptureWindow: [1] };
    for (const [name, args] of Object.entries(calls)) {
      try { out[name] = { returned: String(b[name](...args)) }; }
      catch (e) { out[name] = { name: e.name, message: e.message }; }
    }
    b.CaptureRectAsync(0, 0, 10, 10, (err) => {
      out.CaptureRectAsync = { name: err && err.name, message: err && err.message };
      b.CaptureScreen(function (...args) {
        out.CaptureScreen = { count: args.length, isError: args[0] instanceof Error, message: args[0] && args[0].message };
        console.log(JSON.stringify(out));
      });
    });`;

  for (const [what, display, message] of [
    ['DISPLAY unset', undefined, /no X display: DISPLAY is not set/],
    ['DISPLAY empty', '', /no X display: DISPLAY is not set/],
    ['DISPLAY malformed', ':no-such', /cannot open X display ':no-such'/],
    ['no server on that display', ':59998', /cannot open X display ':59998'/],
  ]) {
    it(`reports ${what} as an Error and keeps running`, async () => {
      const r = await runNode(script, { env: withDisplay(display) });
      assert.equal(r.code, 0, r.stderr);
      const out = JSON.parse(r.stdout.split('\n').find((l) => l.startsWith('{')));
      for (const name of ['CaptureScreenSync', 'GetVirtualScreenSize', 'GetDesktopWindowBounds',
        'GetMonitors', 'CaptureRect', 'CaptureRectAsync', 'GetWindows', 'CaptureWindow']) {
        assert.equal(out[name].name, 'Error', name);
        assert.match(out[name].message, message, name);
      }
      assert.equal(out.CaptureScreen.count, 1);
      assert.equal(out.CaptureScreen.isError, true);
      assert.match(out.CaptureScreen.message, message);
    });
  }
});

eachDriver(describe, 'desktop under a window manager', 'window manager', (driver) => {
  const W = 800;
  const H = 600;
  let desktop;
  let server;
  const win = {};

  before(async () => {
    desktop = await driver.start({ width: W, height: H, wm: true });
    server = desktop.server;
    win.Alpha = (await server.client('paint_window', ['--class', 'Alpha', '--title', 'first window', '--geometry', '200x100+50+60', '--color', 'ff0000'])).window;
    win.Beta = (await server.client('paint_window', ['--class', 'Beta', '--geometry', '150x80+400+300', '--color', '0000ff'])).window;
    win.Menu = (await server.client('paint_window', ['--class', 'Menu', '--geometry', '40x30+700+20', '--color', '00ff00', '--override-redirect'])).window;
  });

  // The managed windows' names, top first.
  const framed = () => binding.GetDesktopWindowBounds().map((e) => e.name).filter((n) => n !== 'Menu');

  after(async () => {
    if (desktop) await desktop.stop();
  });

  it('lists frames with their decoration, named by the class of the window inside', async () => {
    await eventually(framed, (n) => n.length === 2 && n[0] === 'Beta', 'Beta listed on top of Alpha');
    const list = binding.GetDesktopWindowBounds();
    assert.equal(list.length, 3);
    // Not managed, so not framed: listed as it is, with its own class.
    assert.deepEqual(list.find((e) => e.name === 'Menu'), { top: 20, left: 700, width: 40, height: 30, name: 'Menu' });
    for (const entry of list.filter((e) => e.name !== 'Menu')) {
      const inside = clientGeometry(server, win[entry.name]);
      assert.ok(entry.left <= inside.left && entry.top < inside.top, `${entry.name} frame starts outside the window`);
      assert.ok(entry.left + entry.width >= inside.left + inside.width, `${entry.name} right edge`);
      assert.ok(entry.top + entry.height >= inside.top + inside.height, `${entry.name} bottom edge`);
      assert.ok(entry.height > inside.height, `${entry.name} has a title bar`);
    }
  });

  it('captures the windows inside their frames', () => {
    const buf = binding.CaptureScreenSync();
    assert.equal(buf.length, 4 * W * H);
    for (const [name, hex] of [['Alpha', 'ff0000'], ['Beta', '0000ff']]) {
      const g = clientGeometry(server, win[name]);
      assert.deepEqual(pixel(buf, W, g.left + 5, g.top + 5), rgb(hex), name);
      assert.deepEqual(pixel(buf, W, g.left + g.width - 5, g.top + g.height - 5), rgb(hex), name);
    }
  });

  it('follows the stacking order when a window is activated', async () => {
    server.xdotool('windowactivate', '--sync', win.Alpha);
    const names = await eventually(framed, (n) => n[0] === 'Alpha', 'Alpha on top');
    assert.deepEqual(names, ['Alpha', 'Beta']);
  });

  it('leaves out a minimised window', async () => {
    server.xdotool('windowminimize', '--sync', win.Beta);
    const names = await eventually(framed, (n) => !n.includes('Beta'), 'Beta gone');
    assert.deepEqual(names, ['Alpha']);
  });
});

describe('screens of every depth', { skip: x11Only('depths') }, () => {
  const savedDisplay = process.env.DISPLAY;
  after(() => {
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
  });

  // Large enough to be read in several bands; stripes cross the bands'
  // edges. Pure colours survive every depth's colour resolution exactly.
  const W = 1600;
  const H = 1200;
  const win = { left: 60, top: 40, width: 1500, height: 1100, color: 'ff0000' };
  const palette = ['00ff00', '0000ff', 'ffffff', '00ffff', 'ff00ff', 'ffff00'];
  const stripes = Array.from({ length: 12 }, (_, i) => ({
    x: (i * 37) % 200, y: i * 90 + 5, width: 1000 + i * 20, height: 40 + (i % 3) * 17, color: palette[i % palette.length],
  }));

  function expectedAt(x, y) {
    const wx = x - win.left;
    const wy = y - win.top;
    if (wx < 0 || wy < 0 || wx >= win.width || wy >= win.height) return '000000';
    let color = win.color;
    for (const s of stripes) {
      if (wx >= s.x && wx < s.x + s.width && wy >= s.y && wy < s.y + s.height) color = s.color;
    }
    return color;
  }

  function firstWrongPixel(buf) {
    const cache = new Map();
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const hex = expectedAt(x, y);
        if (!cache.has(hex)) cache.set(hex, rgb(hex));
        const want = cache.get(hex);
        const i = (y * W + x) * 4;
        if (buf[i] !== want[0] || buf[i + 1] !== want[1] || buf[i + 2] !== want[2] || buf[i + 3] !== 255) {
          return `pixel ${x},${y} is ${[...buf.subarray(i, i + 4)]}, expected ${want}`;
        }
      }
    }
    return null;
  }

  for (const [depth, extraArgs, what] of [
    [24, [], 'depth 24'],
    [24, ['-extension', 'MIT-SHM'], 'depth 24 without shared memory'],
    [30, [], 'depth 30'],
    [16, [], 'depth 16'],
    [15, [], 'depth 15'],
    [8, [], 'depth 8 (colour-mapped)'],
  ]) {
    it(`converts ${what} into the same RGBA, pixel for pixel`, async () => {
      const server = await XServer.start({ width: W, height: H, depth, extraArgs: ['-br', ...extraArgs] });
      try {
        process.env.DISPLAY = server.display;
        await server.client('paint_window', ['--class', 'Depth', '--color', win.color,
          '--geometry', `${win.width}x${win.height}+${win.left}+${win.top}`,
          ...stripes.flatMap((s) => ['--rect', `${s.x},${s.y},${s.width},${s.height},${s.color}`])]);
        const buf = binding.CaptureScreenSync();
        assert.equal(buf.length, 4 * W * H);
        assert.equal(firstWrongPixel(buf), null);
        const [async] = (await captureAsync()).args;
        assert.ok(async.equals(buf), 'CaptureScreen gives the same picture');
      } finally {
        await server.stop();
      }
    });
  }
});

// On Windows the tests run on the desktop they are given (Wine's, in the
// Windows suite); on Linux on a private X server.
eachDriver(describe, 'pixel memory', (driver) => {
  let desktop;
  before(async () => { desktop = await driver.start({ width: 64, height: 32 }); });
  after(async () => { if (desktop) await desktop.stop(); });

  it('prints one GCFreeBuffer line for every capture Buffer the runtime releases', async () => {
    const script = `
      const b = require(${JSON.stringify(addonPath)});
      (async () => {
        let first = b.CaptureScreenSync();
        let second = await new Promise((resolve) => b.CaptureScreen(resolve));
        if (first.buffer === second.buffer) throw new Error('shared memory');
        first = second = null;
        for (let i = 0; i < 5; i++) {
          globalThis.gc();
          await new Promise((r) => setTimeout(r, 20));
        }
        console.log('COLLECTED');
      })();`;
    const r = await runNode(script, { env: desktop.env, args: ['--expose-gc'] });
    assert.equal(r.code, 0, r.stderr);
    // The C runtime's text mode ends the add-on's lines with CR LF on Windows.
    const lines = r.stdout.split(/\r?\n/).filter((l) => l !== '');
    assert.deepEqual(lines, ['GCFreeBuffer >>>>> ', 'GCFreeBuffer >>>>> ', 'COLLECTED']);
  });

  // Needs a desktop larger than any display: a private X server can be one.
  it('turns a screen too large for a Buffer into a RangeError', on(driver, 'huge screen', { timeout: 120000 }),
    async () => {
    // 16384 x 16385 pixels are 2^30 + 65536 bytes of RGBA; depth 8 keeps the
    // server's own copy small.
    const big = await XServer.start({ width: 16384, height: 16385, depth: 8 });
    try {
      const script = `
        const b = require(${JSON.stringify(addonPath)});
        try { b.CaptureScreenSync(); console.log('returned'); }
        catch (e) { console.log(e.name + ': ' + e.message); }
        b.CaptureScreen((...args) => {
          console.log(args.length + ' ' + args[0].name + ': ' + args[0].message);
        });`;
      const r = await runNode(script, { env: big.env, timeoutMs: 110000 });
      assert.equal(r.code, 0, r.stderr);
      const lines = r.stdout.trim().split('\n');
      assert.equal(lines.length, 2, r.stdout);
      assert.match(lines[0], /^RangeError: .*16384x16385.*larger than the largest Buffer/);
      assert.match(lines[1], /^1 RangeError: /);
    } finally {
      await big.stop();
    }
  });
});

describe('a server that dies mid-call', { skip: x11Only('server dies') }, () => {
  // The server is killed a seeded while after the first capture came back
  // (the seed is printed: DCAP_TEST_SEED replays a failure).
  const delays = seededDelays('a server that dies mid-call', 0, 400);
  it('fails the calls in progress and later ones, and the process lives on', { timeout: 60000 }, async () => {
    const server = await XServer.start({ width: 2560, height: 1600 });
    const delay = delays.next();
    const script = `
      const b = require(${JSON.stringify(addonPath)});
      let ok = 0, failed = 0, inFlight = 0;
      const messages = new Set();
      let told = false;
      const tell = () => { if (!told && ok > 0) { told = true; console.log('RUNNING'); } };
      function again() {
        inFlight++;
        b.CaptureScreen((result) => {
          inFlight--;
          if (result instanceof Error) { failed++; messages.add(result.message); } else ok++;
          tell();
          if (failed === 0) again();
        });
      }
      for (let i = 0; i < 4; i++) again();
      // The calls go on until a few have failed after the server died.
      const timer = setInterval(() => {
        for (const f of ['CaptureScreenSync', 'GetDesktopWindowBounds', 'GetVirtualScreenSize']) {
          try { b[f](); ok++; } catch (e) { failed++; messages.add(e.message); }
        }
        tell();
        if (failed < 3) return;
        clearInterval(timer);
        const wait = setInterval(() => {
          if (inFlight > 0) return;
          clearInterval(wait);
          console.log(JSON.stringify({ ok, failed, messages: [...messages] }));
        }, 20);
      }, 5);`;
    try {
      const child = spawn(process.execPath, ['-e', script], { env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      await new Promise((resolve) => child.stdout.on('data', (d) => {
        stdout += d;
        if (stdout.includes('RUNNING')) resolve();
      }));
      await sleep(delay);
      server.proc.kill('SIGKILL');
      const { code, signal } = await exited;
      assert.equal(signal, null, `killed ${delay} ms after the first capture (DCAP_TEST_SEED=${delays.seed})\n${stderr}`);
      assert.equal(code, 0, `killed ${delay} ms after the first capture (DCAP_TEST_SEED=${delays.seed})\n${stderr}`);
      const result = JSON.parse(stdout.split('\n').find((l) => l.startsWith('{')));
      assert.ok(result.ok > 0, 'captures worked before the server died');
      assert.ok(result.failed > 0, 'calls failed after it died');
      for (const m of result.messages) assert.match(m, /X display/);
    } finally {
      await server.stop();
    }
  });
});

// The server hangs up after answering `answered` requests: 0 to 2 end it
// inside Xlib's own set-up of the connection (the extension query of big
// requests, the resource property, the keyboard extension's query), where
// Xlib's default exit handler would end the process from whatever thread
// was opening; 3 and 4 on the add-on's first requests. The scrolling
// capture add-on opens a connection in between: its handler, installed
// second, sees the other add-on's errors first and hands them on, each time.
const strataPath = addonFile('strata');
describe('a server that goes away while a connection is being opened', { skip: addonMissing || (onWindows && 'X11 only') || false }, () => {
  for (const answered of [0, 1, 2, 3, 4]) {
    it(`fails the calls and the process lives on (hang-up after ${answered} replies)`, async () => {
      const server = await startHangupServer({ answered });
      const script = `
        const b = require(${JSON.stringify(addonPath)});
        const messages = [];
        const call = (f) => {
          try { b[f](); messages.push(f + ' returned'); } catch (e) { messages.push(e.message); }
        };
        call('GetVirtualScreenSize');
        require(${JSON.stringify(strataPath)}).Open(${JSON.stringify(path.join(os.tmpdir(), 'never-written.png'))}, () => {
          for (const f of ['CaptureScreenSync', 'GetDesktopWindowBounds', 'GetMonitors']) call(f);
          b.CaptureScreen((result) => {
            messages.push(result instanceof Error ? result.message : 'CaptureScreen returned');
            console.log(JSON.stringify(messages));
          });
        });`;
      try {
        const child = spawn(process.execPath, ['-e', script], {
          env: { ...process.env, DISPLAY: server.display },
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (d) => { stdout += d; });
        child.stderr.on('data', (d) => { stderr += d; });
        const { code, signal } = await new Promise((resolve) => child.on('exit', (c, s) => resolve({ code: c, signal: s })));
        assert.equal(signal, null, stderr);
        assert.equal(code, 0, stderr);
        const messages = JSON.parse(stdout);
        assert.equal(messages.length, 5);
        for (const m of messages) assert.match(m, /X display/);
      } finally {
        await server.stop();
      }
    });
  }
});

describe('loading on Windows', { skip: win32Only('loading under another name') }, () => {
  let host;
  before(() => {
    // An application that embeds the runtime is not named node.exe: a copy
    // of node.exe under another name stands in for one. (Process ids repeat
    // between fresh Wine sessions, so the name does not rely on them alone.)
    host = path.join(require('node:os').tmpdir(), `dcap-host-${process.pid}-${Date.now()}.exe`);
    try { fs.linkSync(process.execPath, host); } catch (_) { fs.copyFileSync(process.execPath, host); }
  });
  after(() => { try { fs.unlinkSync(host); } catch (_) { /* already gone */ } });

  it('binds to whatever executable hosts it, under any name', () => {
    const { spawnSync } = require('node:child_process');
    const script = `const b = require(${JSON.stringify(addonPath)});
      const c = require(${JSON.stringify(addonFile('codec'))});
      process.stdout.write(JSON.stringify([b.GetVirtualScreenSize(), typeof c.Encode]));`;
    const r = spawnSync(host, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), [binding.GetVirtualScreenSize(), 'function']);
  });

  it('works in worker threads; GDI+ outlives a worker that ends', { skip: win32Only('GDI+ in workers') }, async () => {
    const { Worker } = require('node:worker_threads');
    const codec = require(addonFile('codec'));
    const pixels = Buffer.alloc(4 * 3 * 2, 0x5a);
    const source = `
      const { parentPort } = require('node:worker_threads');
      const b = require(${JSON.stringify(addonPath)});
      const c = require(${JSON.stringify(addonFile('codec'))});
      const png = c.Encode(Buffer.alloc(24, 0x5a), 3, 2, 'png');
      parentPort.postMessage({ size: b.GetVirtualScreenSize(), bytes: [...c.Decode(png).data] });`;
    for (let round = 0; round < 2; round++) {
      const results = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
        const w = new Worker(source, { eval: true });
        w.once('message', (m) => w.once('exit', () => resolve(m)));
        w.once('error', reject);
      })));
      for (const r of results) {
        assert.deepEqual(r.size, binding.GetVirtualScreenSize());
        assert.deepEqual(r.bytes, [...pixels]);
      }
      assert.deepEqual([...codec.Decode(codec.Encode(pixels, 3, 2, 'png')).data], [...pixels]);
    }
  });
});
