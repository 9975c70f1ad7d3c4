'use strict';
// The desktop capture add-on ("nativeUtils") from script: its five
// functions against private X servers with windows of known colours
// (test/clients/paint_window.c), with and without a window manager, and the
// JPEG files that SaveImage writes.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { XServer, skipReason, sleep, which, cmakeDir } = require('./helpers/xserver');
const { addonFile, onWindows } = require('./helpers/addons');
const { startHangupServer } = require('./helpers/hangup_server');

const addonPath = addonFile('binding');
const codecPath = addonFile('codec');

const addonMissing = fs.existsSync(addonPath) ? null : `${addonPath} is not built: binding tests skipped`;

function displayMissing() {
  if (addonMissing) return addonMissing;
  // Windows' own desktop tests are in win32_desktop.test.js.
  if (onWindows) return 'X11 desktop: not on Windows';
  const reason = skipReason();
  if (reason) return reason;
  if (!fs.existsSync(path.join(cmakeDir, 'paint_window'))) {
    return 'test client paint_window is not built (cmake --build build-cmake --target paint_window): X11 binding tests skipped';
  }
  for (const tool of ['xdotool', 'xwininfo']) {
    if (!which(tool)) return `${tool} is not installed: X11 binding tests skipped`;
  }
  return null;
}
const noDisplay = displayMissing();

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

const xdotool = (server, ...args) => server.xdotool(...args);

// Polls until `read()` satisfies `ok` (window managers act asynchronously).
async function eventually(read, ok, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let value;
  for (;;) {
    value = read();
    if (ok(value)) return value;
    if (Date.now() > end) assert.fail(`${what}: last value ${JSON.stringify(value)}`);
    await sleep(50);
  }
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

// DISPLAY names an X server; Windows has one desktop a session.
describe('without a display', { skip: addonMissing || (onWindows && 'no DISPLAY on Windows') || false }, () => {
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

describe('desktop without a window manager', { skip: noDisplay || false }, () => {
  const W = 640;
  const H = 480;
  let server;
  let second;
  const win = {};
  const savedDisplay = process.env.DISPLAY;

  before(async () => {
    server = await XServer.start({ width: W, height: H, extraArgs: ['-br'] }); // black root
    process.env.DISPLAY = server.display;
    // Mapped in this order, so the last one is at the top.
    const clients = [
      ['Alpha', '200x120+40+30', 'ff0000', ['--rect', '10,10,30,20,00ff00']],
      ['Beta', '150x100+300+200', '0000ff', ['--border', '4']],
      ['Edge', '100x60+-40+300', 'ffff00', []],
      ['Far', '50x50+700+10', 'ff00ff', []],
      ['Below', '50x50+10+500', 'ff00ff', []],
      ['Hidden', '80x80+500+300', 'ffffff', ['--unmapped']],
      ['Wrapped', '100x50+100+380', '00ff00', ['--wrap']], // inside an unnamed parent, with WM_STATE
      ['Nameless', '60x40+400+400', '00ffff', ['--no-class']],
      ['Popup', '30x20+500+50', 'ff8000', ['--override-redirect']],
    ];
    for (const [name, geometry, color, extra] of clients) {
      win[name] = (await server.client('paint_window', ['--class', name, '--geometry', geometry, '--color', color, ...extra])).window;
    }
  });

  after(async () => {
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
    if (second) await second.stop();
    if (server) await server.stop();
  });

  it('gives the screen size, ignoring arguments', () => {
    assert.deepEqual(binding.GetVirtualScreenSize(), [W, H]);
    assert.deepEqual(binding.GetVirtualScreenSize('ignored', 1), [W, H]);
  });

  it('captures the screen as opaque RGBA rows, top down, with the windows where they are', () => {
    const buf = binding.CaptureScreenSync('ignored');
    assert.ok(Buffer.isBuffer(buf));
    assert.equal(buf.length, 4 * W * H);
    assert.equal(everyAlphaOpaque(buf), -1, 'alpha is 255 everywhere');
    const expect = [
      [45, 35, 'ff0000'], [239, 149, 'ff0000'], // Alpha's corners
      [55, 45, '00ff00'], [79, 59, '00ff00'], [80, 60, 'ff0000'], // its rectangle, and just past it
      [304, 204, '0000ff'], [453, 303, '0000ff'], // Beta inside its border
      [0, 300, 'ffff00'], [59, 359, 'ffff00'], // Edge, only its part on the screen
      [410, 410, '00ffff'], [510, 55, 'ff8000'],
      [102, 382, '404040'], [115, 395, '00ff00'], // Wrapped's parent and the window in it
      [600, 20, '000000'], [520, 320, '000000'], // the root, also where Hidden would be
    ];
    for (const [x, y, hex] of expect) assert.deepEqual(pixel(buf, W, x, y), rgb(hex), `pixel ${x},${y}`);
  });

  it('lists the shown windows from the top of the stacking order down', async () => {
    const list = binding.GetDesktopWindowBounds('ignored');
    assert.deepEqual(list, [
      { top: 50, left: 500, width: 30, height: 20, name: 'Popup' },
      { top: 400, left: 400, width: 60, height: 40, name: '' },
      { top: 380, left: 100, width: 120, height: 70, name: 'Wrapped' }, // the parent, named by its client
      { top: 300, left: -40, width: 100, height: 60, name: 'Edge' },
      { top: 200, left: 300, width: 158, height: 108, name: 'Beta' }, // border included
      { top: 30, left: 40, width: 200, height: 120, name: 'Alpha' },
    ]);
    for (const entry of list) assert.deepEqual(Object.keys(entry), ['top', 'left', 'width', 'height', 'name']);

    xdotool(server, 'windowraise', win.Alpha);
    const raised = await eventually(() => binding.GetDesktopWindowBounds().map((e) => e.name),
      (names) => names[0] === 'Alpha', 'Alpha on top');
    assert.deepEqual(raised, ['Alpha', 'Popup', '', 'Wrapped', 'Edge', 'Beta']);
  });

  it('follows windows that move, appear and vanish', async () => {
    xdotool(server, 'windowmove', win.Beta, 320, 210);
    await eventually(() => binding.GetDesktopWindowBounds().find((e) => e.name === 'Beta'),
      (e) => e && e.left === 320 && e.top === 210, 'Beta moved');
    const extra = await server.client('paint_window', ['--class', 'Late', '--geometry', '10x10+1+1', '--color', '123456']);
    assert.equal(binding.GetDesktopWindowBounds()[0].name, 'Late');
    extra.proc.kill('SIGKILL');
    await eventually(() => binding.GetDesktopWindowBounds().map((e) => e.name),
      (names) => !names.includes('Late'), 'Late gone');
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

  it('follows DISPLAY from one server to another within the process', async () => {
    second = await XServer.start({ width: 320, height: 200, extraArgs: ['-br'] });
    await second.client('paint_window', ['--class', 'Other', '--geometry', '20x20+5+5', '--color', '00ff00']);
    try {
      process.env.DISPLAY = second.display;
      assert.deepEqual(binding.GetVirtualScreenSize(), [320, 200]);
      assert.equal(binding.CaptureScreenSync().length, 4 * 320 * 200);
      assert.deepEqual(binding.GetDesktopWindowBounds().map((e) => e.name), ['Other']);
      process.env.DISPLAY = server.display;
      assert.deepEqual(binding.GetVirtualScreenSize(), [W, H]);
      process.env.DISPLAY = second.display;
      await second.stop();
      second = null;
      // Its pooled connection is stale now: the calls fail, and nothing crashes.
      assert.throws(() => binding.GetVirtualScreenSize(), /X display/);
      assert.throws(() => binding.CaptureScreenSync(), /X display/);
    } finally {
      process.env.DISPLAY = server.display;
    }
    assert.equal(binding.CaptureScreenSync().length, 4 * W * H);
  });
});

describe('desktop under a window manager', { skip: noDisplay || false }, () => {
  const W = 800;
  const H = 600;
  let server;
  const win = {};
  const savedDisplay = process.env.DISPLAY;

  before(async () => {
    server = await XServer.start({ width: W, height: H, extraArgs: ['-br'] });
    process.env.DISPLAY = server.display;
    await server.startWindowManager();
    win.Alpha = (await server.client('paint_window', ['--class', 'Alpha', '--title', 'first window', '--geometry', '200x100+50+60', '--color', 'ff0000'])).window;
    win.Beta = (await server.client('paint_window', ['--class', 'Beta', '--geometry', '150x80+400+300', '--color', '0000ff'])).window;
    win.Menu = (await server.client('paint_window', ['--class', 'Menu', '--geometry', '40x30+700+20', '--color', '00ff00', '--override-redirect'])).window;
  });

  // The managed windows' names, top first.
  const framed = () => binding.GetDesktopWindowBounds().map((e) => e.name).filter((n) => n !== 'Menu');

  after(async () => {
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
    if (server) await server.stop();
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
    xdotool(server, 'windowactivate', '--sync', win.Alpha);
    const names = await eventually(framed, (n) => n[0] === 'Alpha', 'Alpha on top');
    assert.deepEqual(names, ['Alpha', 'Beta']);
  });

  it('leaves out a minimised window', async () => {
    xdotool(server, 'windowminimize', '--sync', win.Beta);
    const names = await eventually(framed, (n) => !n.includes('Beta'), 'Beta gone');
    assert.deepEqual(names, ['Alpha']);
  });
});

describe('screens of every depth', { skip: noDisplay || false }, () => {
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
describe('pixel memory', { skip: (onWindows ? addonMissing : noDisplay) || false }, () => {
  let server;
  before(async () => { if (!onWindows) server = await XServer.start({ width: 64, height: 32 }); });
  after(async () => { if (server) await server.stop(); });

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
    const r = await runNode(script, { env: server ? server.env : process.env, args: ['--expose-gc'] });
    assert.equal(r.code, 0, r.stderr);
    // The C runtime's text mode ends the add-on's lines with CR LF on Windows.
    const lines = r.stdout.split(/\r?\n/).filter((l) => l !== '');
    assert.deepEqual(lines, ['GCFreeBuffer >>>>> ', 'GCFreeBuffer >>>>> ', 'COLLECTED']);
  });

  // Needs a desktop larger than any display: a private X server can be one.
  it('turns a screen too large for a Buffer into a RangeError', {
    timeout: 120000, skip: onWindows && 'needs a 16384x16385 screen (X11 only)',
  }, async () => {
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

describe('a server that dies mid-call', { skip: noDisplay || false }, () => {
  it('fails the calls in progress and later ones, and the process lives on', { timeout: 60000 }, async () => {
    const server = await XServer.start({ width: 2560, height: 1600 });
    const script = `
      const b = require(${JSON.stringify(addonPath)});
      let ok = 0, failed = 0, inFlight = 0;
      const messages = new Set();
      function again() {
        inFlight++;
        b.CaptureScreen((result) => {
          inFlight--;
          if (result instanceof Error) { failed++; messages.add(result.message); } else ok++;
          if (failed === 0) again();
        });
      }
      for (let i = 0; i < 4; i++) again();
      const timer = setInterval(() => {
        for (const f of ['CaptureScreenSync', 'GetDesktopWindowBounds', 'GetVirtualScreenSize']) {
          try { b[f](); ok++; } catch (e) { failed++; messages.add(e.message); }
        }
      }, 5);
      console.log('RUNNING');
      setTimeout(() => {
        clearInterval(timer);
        const wait = setInterval(() => {
          if (inFlight > 0) return;
          clearInterval(wait);
          console.log(JSON.stringify({ ok, failed, messages: [...messages] }));
        }, 20);
      }, 1500);`;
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
      await sleep(300);
      server.proc.kill('SIGKILL');
      const { code, signal } = await exited;
      assert.equal(signal, null, stderr);
      assert.equal(code, 0, stderr);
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
