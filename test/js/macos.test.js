'use strict';
// The macOS desktop capture add-on ("binding") from script, as built on
// Linux from the macOS sources with GNUstep (npm run build:macos), against
// the fake window server of tests/macos_fake: each test describes the
// desktop in a JSON file that DCAP_FAKE_WINDOW_SERVER names. Diagnostics
// and frees are read from the standard output of a child process.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const addonDir = path.join(root, 'build', 'macos-gnustep');
const bindingPath = path.join(addonDir, 'binding.node');
const screenImagePath = path.join(addonDir, 'screen_image.node');

// A missing build output fails the tests that need it; it never skips them.
function assertBuilt() {
  for (const f of [bindingPath, screenImagePath]) {
    assert.ok(fs.existsSync(f), `${f} is not built (npm run build:macos)`);
  }
}

let tmp;
let desktopCount = 0;

// Writes a fake desktop and returns { file, log }: the JSON file to name in
// DCAP_FAKE_WINDOW_SERVER and the file the fake logs its calls to.
function desktop(contents = {}) {
  const n = desktopCount++;
  const file = path.join(tmp, `desktop-${n}.json`);
  const log = path.join(tmp, `calls-${n}.log`);
  fs.writeFileSync(file, JSON.stringify({ windows: [], ...contents, log }));
  return { file, log };
}

function calls(d) {
  return fs.existsSync(d.log) ? fs.readFileSync(d.log, 'utf8').trim().split('\n') : [];
}

// The calls of `d` without the object bookkeeping.
function apiCalls(d) {
  return calls(d).filter((l) => !/^(create|destroy|exit) /.test(l));
}

// Every object the fake made was released exactly once, and none is left
// when the process has ended.
function assertNothingLeaked(d, what) {
  const lines = calls(d);
  const created = lines.filter((l) => l.startsWith('create ')).map((l) => l.slice(7));
  const destroyed = lines.filter((l) => l.startsWith('destroy ')).map((l) => l.slice(8));
  assert.ok(created.length > 0, `${what}: objects were made`);
  assert.deepEqual([...destroyed].sort(), [...created].sort(), `${what}: each released once`);
  assert.ok(!lines.some((l) => l.startsWith('over-release')), `${what}: no release too many`);
  assert.equal(lines[lines.length - 1], 'exit live=0', what);
}

// Makes `d` the desktop that the in-process add-on sees from now on.
function use(d) {
  process.env.DCAP_FAKE_WINDOW_SERVER = d.file;
}

// Runs `body` (script text with `binding` and `screenImage` in scope) in a
// child process with --expose-gc against desktop `d`; returns its output
// lines.
function child(d, body) {
  const script = `const binding = require(${JSON.stringify(bindingPath)});\n` +
    `const screenImage = require(${JSON.stringify(screenImagePath)});\n` +
    `const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n(async () => {\n${body}\n})()` +
    '.catch((e) => { console.error(e); process.exit(1); });';
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], {
    env: { ...process.env, DCAP_FAKE_WINDOW_SERVER: d.file },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(r.status, 0, `child failed (${r.signal || r.status}): ${r.stderr}`);
  // GNUstep complains there about objects left without an autorelease pool.
  assert.equal(r.stderr, '', 'nothing on standard error');
  return r.stdout.split('\n').filter((l) => l !== '');
}

// One window description; undefined owner or title, and null bounds or
// sharing state, leave the key out. `extra` adds keys (paint, layer, alpha).
function win(owner, title, bounds = { X: 0, Y: 0, Width: 100, Height: 50 }, sharing = 1, extra = {}) {
  const w = { ...extra };
  if (bounds !== null) w.kCGWindowBounds = bounds;
  if (sharing !== null) w.kCGWindowSharingState = sharing;
  if (owner !== undefined) w.kCGWindowOwnerName = owner;
  if (title !== undefined) w.kCGWindowName = title;
  return w;
}

const rect = (X, Y, Width, Height) => ({ X, Y, Width, Height });

// A Retina main display of 4 x 2 points and, up and to the left of it, a
// display of scale 1 of 3 x 2 points: the composed image is 14 x 6 pixels.
const twoDisplays = [
  { id: 7, main: true, scale: 2, wallpaper: '102030ff', bounds: rect(0, 0, 4, 2) },
  { id: 9, scale: 1, wallpaper: '405060ff', bounds: rect(-3, -1, 3, 2) },
];
// Windows on both displays and across them, front to back, as the window
// server lists them.
const paintedWindows = [
  win('Notes', 'Draft', rect(1, 0, 2, 1), 1, { paint: 'ff0000ff' }),
  win('Mail', 'Inbox', rect(-2, 0, 3, 1), 1, { paint: '00ff00ff' }),
  win('Finder', 'Home', rect(-3, -1, 1, 1), 1, { paint: '0000ffff' }),
];
// The window server's own bitmaps: B, G, R, A with 12 bytes after each row.
const serverLayout = { order: 'BGRA', rowPadding: 12 };

function pixelAt(buf, stride, x, y) {
  const i = y * stride + x * 4;
  return [buf[i], buf[i + 1], buf[i + 2], buf[i + 3]];
}

const rgba = (hex) => [0, 2, 4, 6].map((i) => parseInt(hex.slice(i, i + 2), 16));

describe('macOS binding (GNUstep build, fake window server)', () => {
  let binding;
  let screenImage;

  before(() => {
    assertBuilt();
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-macos-'));
    use(desktop());
    binding = require(bindingPath);
    screenImage = require(screenImagePath);
  });

  after(() => {
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('exports exactly CaptureScreenSync and GetDesktopWindowBounds, named after their keys', () => {
    assert.deepEqual(Reflect.ownKeys(binding), ['CaptureScreenSync', 'GetDesktopWindowBounds']);
    assert.deepEqual(Object.keys(binding), ['CaptureScreenSync', 'GetDesktopWindowBounds']);
    for (const key of Object.keys(binding)) {
      assert.equal(typeof binding[key], 'function');
      assert.equal(binding[key].name, key);
    }
    for (const absent of ['SaveImage', 'CaptureScreen', 'GetVirtualScreenSize']) {
      assert.equal(binding[absent], undefined);
    }
  });

  describe('CaptureScreenSync', () => {
    it('gives the same R, G, B, 255 pixels through ScreenCaptureKit and CoreGraphics, copied once', () => {
      const results = {};
      for (const sck of [true, false]) {
        const d = desktop({ screenCaptureKit: sck, displays: twoDisplays, windows: paintedWindows,
          image: serverLayout });
        const lines = child(d, `
          const path = screenImage.CapturePath();
          const image = screenImage.CaptureScreenImage();
          const sync = binding.CaptureScreenSync('ignored', 42, {});
          console.log(JSON.stringify({ path, width: image.width, height: image.height,
            stride: image.stride, data: image.data.toString('hex'), sync: sync.toString('hex') }));
        `);
        const r = JSON.parse(lines.find((l) => l.startsWith('{')));
        assert.equal(r.path, sck ? 'screencapturekit' : 'coregraphics');
        assert.deepEqual([r.width, r.height, r.stride], [14, 6, 56]);
        assert.equal(r.sync, r.data, 'binding and the helper give the same capture');
        results[r.path] = Buffer.from(r.data, 'hex');
        // One bitmap over the Buffer's block, in the order the channel step
        // takes (padding byte first, then R, G, B), and one pixel written for
        // each pixel of the image on each capture.
        const api = apiCalls(d);
        const contexts = api.filter((l) => l.startsWith('CGBitmapContextCreate'));
        assert.deepEqual([...new Set(contexts)], ['CGBitmapContextCreate 14x6 bytesPerRow=56 bits=8 info=0x4006']);
        // ScreenCaptureKit draws the displays (8 x 4 and 6 x 4 pixels), the
        // CoreGraphics image covers their union (14 x 6, black between them).
        const perCapture = api.filter((l) => l.startsWith('CGContextDrawImage'))
          .map((l) => Number(/pixels=(\d+)/.exec(l)[1])).reduce((a, b) => a + b, 0) / contexts.length;
        assert.equal(perCapture, sck ? 8 * 4 + 6 * 4 : 14 * 6);
        if (sck) {
          // One screenshot per display at its own backing scale, no cursor.
          assert.deepEqual(api.filter((l) => l.startsWith('SCScreenshotManager')).slice(0, 2), [
            'SCScreenshotManager captureImage display=7 size=8x4 cursor=0',
            'SCScreenshotManager captureImage display=9 size=3x2 cursor=0',
          ]);
          assert.ok(!api.some((l) => l.startsWith('CGWindowListCreateImage')));
        } else {
          assert.ok(api.includes('CGWindowListCreateImage rect=infinite option=1 window=0 imageOption=0 -> image'));
          assert.ok(!api.some((l) => l.startsWith('SCS')));
        }
        assertNothingLeaked(d, r.path);
      }
      assert.deepEqual(results.screencapturekit, results.coregraphics);
      const buf = results.coregraphics;
      for (let i = 3; i < buf.length; i += 4) assert.equal(buf[i], 255, `alpha at ${i}`);
      assert.deepEqual(pixelAt(buf, 56, 0, 4), [0, 0, 0, 255], 'no display there: black');
      assert.deepEqual(pixelAt(buf, 56, 13, 5), [...rgba('102030ff')], 'main wallpaper');
      assert.deepEqual(pixelAt(buf, 56, 5, 0), [...rgba('405060ff')], 'left wallpaper');
    });

    it('maps the window list\'s bounds onto the image exactly, over displays of scale 1 and 2', () => {
      const d = desktop({ displays: twoDisplays, windows: paintedWindows, image: serverLayout });
      const lines = child(d, `
        console.log(JSON.stringify({ monitors: screenImage.GetMonitors(),
          windows: binding.GetDesktopWindowBounds(),
          image: screenImage.CaptureScreenImage().data.toString('hex') }));
      `);
      const { monitors, windows, image } = JSON.parse(lines.find((l) => l.startsWith('{')));
      const buf = Buffer.from(image, 'hex');
      assert.deepEqual(monitors, [
        { id: 7, name: 'Display 7', left: 6, top: 2, width: 8, height: 4,
          workArea: { left: 6, top: 2, width: 8, height: 4 }, scale: 2, primary: true,
          points: { left: 0, top: 0, width: 4, height: 2 }, imageScale: 2, imageOrigin: { x: -3, y: -1 } },
        { id: 9, name: 'Display 9', left: 0, top: 0, width: 6, height: 4,
          workArea: { left: 0, top: 0, width: 6, height: 4 }, scale: 1, primary: false,
          points: { left: -3, top: -1, width: 3, height: 2 }, imageScale: 2, imageOrigin: { x: -3, y: -1 } },
      ]);
      // Each window's bounds, mapped with the monitors' origin and scale, is
      // exactly the area of its colour (where no window in front covers it).
      const { imageScale: s, imageOrigin: o } = monitors[0];
      const colours = Object.fromEntries(paintedWindows.map((w) => [w.kCGWindowOwnerName, rgba(w.paint)]));
      for (const w of windows) {
        const x0 = (w.left - o.x) * s;
        const y0 = (w.top - o.y) * s;
        const x1 = x0 + w.width * s - 1;
        const y1 = y0 + w.height * s - 1;
        const want = colours[w.name];
        assert.deepEqual(pixelAt(buf, 56, x0, y0), want, `${w.name} top left`);
        assert.deepEqual(pixelAt(buf, 56, x1, y1), want, `${w.name} bottom right`);
        if (x0 > 0) assert.notDeepEqual(pixelAt(buf, 56, x0 - 1, y0), want, `${w.name} left edge`);
        if (y1 + 1 < 6) assert.notDeepEqual(pixelAt(buf, 56, x1, y1 + 1), want, `${w.name} bottom edge`);
      }
      assert.deepEqual(windows.map((w) => w.name), ['Notes', 'Mail', 'Finder']);
    });

    it('gives an empty Buffer without the screen-recording grant, and asks nothing of the window server', () => {
      const d = desktop({ permission: false, displays: twoDisplays, windows: paintedWindows });
      const lines = child(d, `
        const buf = binding.CaptureScreenSync();
        const image = screenImage.CaptureScreenImage();
        console.log('lengths ' + buf.length + ' ' + image.data.length + ' ' + image.width);
        console.log('granted ' + screenImage.HasScreenCapturePermission());
        console.log('asked ' + screenImage.RequestScreenCapturePermission());
      `);
      assert.deepEqual(lines.filter((l) => !l.startsWith('Sapture') && !l.startsWith('GCFree')),
        ['lengths 0 0 0', 'granted false', 'asked false']);
      assert.deepEqual(lines.slice(0, 2), ['SaptureScreen Start...', 'SaptureScreen End...']);
      assert.deepEqual(apiCalls(d), ['CGRequestScreenCaptureAccess']);
    });

    it('releases everything it made when the window server raises an exception on the way', () => {
      const cases = [
        { raise: 'CGContextDrawImage', sck: true },
        { raise: 'CGContextDrawImage', sck: false },
        { raise: 'captureImageWithFilter', sck: true },
        { raise: 'getShareableContent', sck: true },
        { raise: 'CGWindowListCreateImage', sck: false },
        { raise: 'CGGetActiveDisplayList', sck: false },
      ];
      for (const c of cases) {
        const d = desktop({ screenCaptureKit: c.sck, displays: twoDisplays, windows: paintedWindows,
          raise: c.raise });
        const lines = child(d, 'console.log("length " + binding.CaptureScreenSync().length);');
        const what = `${c.raise} (${c.sck ? 'ScreenCaptureKit' : 'CoreGraphics'})`;
        assert.deepEqual(lines, ['SaptureScreen Start...', 'SaptureScreen End...', 'length 0',
          'GCFreeBuffer >>>>> '], what);
        // Nothing exists yet when the display list raises.
        if (c.raise !== 'CGGetActiveDisplayList') assertNothingLeaked(d, what);
      }
    });

    it('gives two Buffers over two blocks for two captures', () => {
      use(desktop({ displays: twoDisplays }));
      const a = binding.CaptureScreenSync();
      const b = binding.CaptureScreenSync();
      assert.equal(a.length, 14 * 6 * 4);
      assert.notEqual(a.buffer, b.buffer);
      assert.deepEqual(a, b);
      a.fill(0);
      assert.equal(b[0], 0x40);
    });

    it('writes its diagnostics and frees each block once, when script lets go of it', () => {
      const d = desktop({ displays: twoDisplays });
      const lines = child(d, `
        let kept = binding.CaptureScreenSync();
        let dropped = [binding.CaptureScreenSync(), binding.CaptureScreenSync()];
        const lengths = dropped.map((b) => b.length);
        dropped = null;
        for (let i = 0; i < 40; i++) { globalThis.gc(); await sleep(25); }
        console.log('dropped ' + lengths.join(','));
        kept.fill(1);
        kept = null;
        for (let i = 0; i < 40; i++) { globalThis.gc(); await sleep(25); }
        console.log('all dropped');
      `);
      const capture = ['SaptureScreen Start...', 'SaptureScreen End...'];
      assert.deepEqual(lines, [
        ...capture, ...capture, ...capture,
        'GCFreeBuffer >>>>> ', 'GCFreeBuffer >>>>> ', 'dropped 336,336',
        'GCFreeBuffer >>>>> ', 'all dropped',
      ]);
    });

    it('frees the block of an empty Buffer too, once', () => {
      const lines = child(desktop(), 'binding.CaptureScreenSync();');
      assert.deepEqual(lines, ['SaptureScreen Start...', 'SaptureScreen End...',
        'GCFreeBuffer >>>>> ']);
    });
  });

  it('is what the package\'s captureScreenImage and permission functions give on macOS', () => {
    // The package laid out as on a Mac: index.js beside build/Release with
    // the macOS add-ons, and a runtime that says it is darwin.
    const pkg = fs.mkdtempSync(path.join(tmp, 'package-'));
    fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
    fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
    for (const f of ['binding.node', 'screen_image.node', 'libdcap_macos_fake.so']) {
      fs.symlinkSync(path.join(addonDir, f), path.join(pkg, 'build', 'Release', f));
    }
    const index = JSON.stringify(path.join(pkg, 'index.js'));
    for (const permission of [true, false]) {
      const lines = child(desktop({ permission, displays: twoDisplays }), `
        Object.defineProperty(process, 'platform', { value: 'darwin' });
        const pkg = require(${index});
        const image = await pkg.captureScreenImage();
        const asked = await pkg.requestScreenCapturePermission();
        console.log(JSON.stringify({ width: image.width, height: image.height, stride: image.stride,
          data: [...image.data.subarray(0, 4)], has: pkg.hasScreenCapturePermission(), asked,
          monitors: pkg.getMonitors().map((m) => m.id) }));
      `);
      const want = permission
        ? { width: 14, height: 6, stride: 56, data: [0x40, 0x50, 0x60, 255], has: true, asked: true,
          monitors: [7, 9] }
        : { width: 0, height: 0, stride: 0, data: [], has: false, asked: false, monitors: [7, 9] };
      assert.ok(lines.includes(JSON.stringify(want)), lines.join('\n'));
    }
  });

  describe('GetDesktopWindowBounds', () => {
    it('lists the shared windows in the window server\'s order, but for Dock and Backstop Menubar', () => {
      const cases = [
        { w: win('Finder', 'Documents'), name: 'Finder' },
        { w: win('Dock', 'Dock'), name: null },
        { w: win('Dock', 'Desktop Picture'), name: 'Dock' },
        { w: win('Dock', undefined), name: 'Dock' },
        { w: win('Mail', 'Dock'), name: 'Mail' },
        { w: win('Dock', 'dock'), name: 'Dock' },
        { w: win('Window Server', 'Backstop Menubar'), name: null },
        { w: win(undefined, 'Backstop Menubar'), name: null },
        { w: win('Backstop Menubar', 'Status'), name: 'Backstop Menubar' },
        { w: win('Secret', 'Vault', { X: 0, Y: 0, Width: 800, Height: 600 }, 0), name: null },
        { w: win('Secret', 'Vault', undefined, null), name: null },
        { w: win(undefined, 'Helper'), name: '((unknown))' },
        { w: win('Finder', undefined, { X: 0, Y: 0, Width: 0, Height: 0 }), name: 'Finder' },
        { w: win('Finder', 'Far away', { X: -90000, Y: 90000, Width: 10, Height: 10 }),
          name: 'Finder' },
      ];
      const d = desktop({ windows: cases.map((c) => c.w) });
      use(d);
      const list = binding.GetDesktopWindowBounds(1, 'ignored');
      assert.ok(Array.isArray(list));
      assert.deepEqual(list.map((o) => o.name), cases.filter((c) => c.name).map((c) => c.name));
      // Titles never show.
      for (const title of ['Documents', 'Desktop Picture', 'Status', 'Helper', 'Far away']) {
        assert.ok(!JSON.stringify(list).includes(title), title);
      }
      assert.deepEqual(apiCalls(d), ['CGWindowListCopyWindowInfo option=1 window=0']);
      assert.deepEqual(calls(d).filter((l) => /^(create|destroy) CFArray/.test(l)).map((l) => l.split(' ')[0]),
        ['create', 'destroy']);
    });

    // What the window server lists on a Mac: menu-bar items of the system's
    // agents, the Dock with its desktop pictures, invisible (alpha 0)
    // windows, the window server's own windows, and applications' windows.
    const realistic = [
      win('Window Server', 'StatusIndicator', rect(1200, 0, 30, 24), 1, { kCGWindowLayer: 25 }),
      win('Control Center', undefined, rect(1380, 0, 32, 24), 1, { kCGWindowLayer: 25 }),
      win('SystemUIServer', 'AppleSpell', rect(1300, 0, 40, 24), 1, { kCGWindowLayer: 25 }),
      win('Window Server', 'Menubar', rect(0, 0, 1440, 24), 1, { kCGWindowLayer: 24 }),
      win('Dock', 'Dock', rect(0, 820, 1440, 80), 1, { kCGWindowLayer: 20 }),
      win('Notes', 'Shopping', rect(100, 100, 600, 400)),
      win('Notes', undefined, rect(0, 0, 0, 0), 1, { kCGWindowAlpha: 0 }),
      win('Finder', undefined, rect(0, 0, 1440, 900), 1, { kCGWindowLayer: -2147483603 }),
      win('Window Server', 'Backstop Menubar', rect(0, 0, 1440, 24), 1),
      win('Dock', 'Wallpaper-', rect(0, 0, 1440, 900), 1, { kCGWindowLayer: -2147483624 }),
      win('Dock', 'Desktop Picture - Sonoma.heic', rect(-1920, 0, 1920, 1080), 1,
        { kCGWindowLayer: -2147483624 }),
      win('Window Server', 'Cursor', rect(700, 400, 32, 32), 0),
    ];

    it('lets the Dock through neither with titles nor with titles withheld', () => {
      const names = (permission) => {
        const d = desktop({ permission, windows: realistic, displays: twoDisplays });
        use(d);
        return binding.GetDesktopWindowBounds().map((w) => `${w.name} ${w.left},${w.top},${w.width}x${w.height}`);
      };
      assert.deepEqual(names(true), [
        'Window Server 1200,0,30x24', 'Control Center 1380,0,32x24', 'SystemUIServer 1300,0,40x24',
        'Window Server 0,0,1440x24', 'Notes 100,100,600x400', 'Notes 0,0,0x0', 'Finder 0,0,1440x900',
        'Dock 0,0,1440x900', 'Dock -1920,0,1920x1080',
      ]);
      // Without the grant no window has a title: the Dock's windows cannot be
      // told apart, and none is listed.
      assert.deepEqual(names(false), [
        'Window Server 1200,0,30x24', 'Control Center 1380,0,32x24', 'SystemUIServer 1300,0,40x24',
        'Window Server 0,0,1440x24', 'Notes 100,100,600x400', 'Notes 0,0,0x0', 'Finder 0,0,1440x900',
        'Window Server 0,0,1440x24',
      ]);
    });

    it('gives name, top, left, width, height in that order, bounds truncated towards zero', () => {
      use(desktop({
        windows: [
          win('Preview', 'a', { X: 10.9, Y: -0.5, Width: 0.5, Height: 300.99 }),
          win('Preview', 'b', { X: -1440.75, Y: -900.2, Width: 1440, Height: 900 }),
          win('Café', 'c', { X: 2 ** 32 + 5, Y: 0, Width: 1, Height: 1 }),
          win('NoBounds', 'd', null),
        ],
      }));
      const list = binding.GetDesktopWindowBounds();
      for (const o of list) assert.deepEqual(Object.keys(o), ['name', 'top', 'left', 'width', 'height']);
      assert.deepEqual(list.map((o) => ({ ...o })), [
        { name: 'Preview', top: 0, left: 10, width: 0, height: 300 },
        { name: 'Preview', top: -900, left: -1440, width: 1440, height: 900 },
        { name: 'Café', top: 0, left: 5, width: 1, height: 1 }, // the low 32 bits
        { name: 'NoBounds', top: 0, left: 0, width: 0, height: 0 },
      ]);
    });

    it('gives an empty Array when the window server raises an exception, and leaks nothing', () => {
      for (const raise of ['CGWindowListCopyWindowInfo', 'CFArrayGetValueAtIndex']) {
        const d = desktop({ windows: [win('A', 'a')], raise });
        const lines = child(d, 'console.log(JSON.stringify(binding.GetDesktopWindowBounds()));');
        assert.deepEqual(lines, ['getDesktopWindowBounds Start...', 'getDesktopWindowBounds End...',
          '[]'], raise);
        if (raise === 'CFArrayGetValueAtIndex') assertNothingLeaked(d, raise);
      }
    });

    it('gives an empty Array when no window is listed', () => {
      use(desktop({ windows: [win('Dock', 'Dock'), win('A', 'B', undefined, 0)] }));
      assert.deepEqual(binding.GetDesktopWindowBounds(), []);
      use(desktop());
      assert.deepEqual(binding.GetDesktopWindowBounds(), []);
    });

    it('writes its two diagnostic lines around each call', () => {
      const lines = child(desktop({ windows: [win('A', 'a')] }), `
        binding.GetDesktopWindowBounds();
        console.log('between');
        binding.GetDesktopWindowBounds();
      `);
      const call = ['getDesktopWindowBounds Start...', 'getDesktopWindowBounds End...'];
      assert.deepEqual(lines, [...call, 'between', ...call]);
    });
  });

  it('works in worker threads, which may load it first and exit', () => {
    const d = desktop({ displays: twoDisplays, windows: [win('A', 'a'), win('B', 'b')] });
    const lines = child(d, `
      const { Worker } = require('node:worker_threads');
      const body = 'const b = require(' + JSON.stringify(${JSON.stringify(bindingPath)}) + ');' +
        'require("node:worker_threads").parentPort.postMessage(' +
        '[b.CaptureScreenSync().length, b.GetDesktopWindowBounds().length]);';
      const results = await Promise.all([1, 2, 3].map(() => new Promise((resolve, reject) => {
        const w = new Worker(body, { eval: true });
        let got;
        w.on('message', (m) => { got = m; });
        w.on('error', reject);
        w.on('exit', (code) => resolve([code, got]));
      })));
      console.log('workers ' + JSON.stringify(results));
      console.log('main ' + binding.CaptureScreenSync().length);
    `);
    assert.ok(lines.includes('workers [[0,[336,2]],[0,[336,2]],[0,[336,2]]]'), lines.join('\n'));
    assert.ok(lines.includes('main 336'));
    // Four captures, each block freed once (the workers' when they end).
    assert.equal(lines.filter((l) => l === 'GCFreeBuffer >>>>> ').length, 4);
  });
});

describe('the GNUstep build of the macOS add-ons', () => {
  const { checkSources, sourceLists, objcClasses } = require('../../scripts/build-macos');

  it('defines no Objective-C class in both add-ons', () => {
    assertBuilt();
    const a = objcClasses(bindingPath);
    const b = objcClasses(screenImagePath);
    assert.deepEqual(a, ['KivNativeUtilsCore']);
    assert.deepEqual(b, ['DcapScreenImageCore']);
  });

  it('lists every Objective-C++ file of the macOS folders', () => {
    assert.doesNotThrow(() => checkSources(sourceLists()));
  });

  it('stops on an Objective-C++ file that no list names, or a listed file it cannot compile', () => {
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-macos-src-'));
    try {
      fs.mkdirSync(path.join(base, 'platform', 'macos'), { recursive: true });
      for (const f of ['listed.mm', 'forgotten.mm', 'plain.cc', 'notes.txt']) {
        fs.writeFileSync(path.join(base, 'platform', 'macos', f), '');
      }
      const lists = (core) => ({ core, fake: [], addons: [{ file: 'x.node', entries: [] }] });
      assert.throws(() => checkSources(lists(['platform/macos/listed.mm']), base),
        /on no list.*platform\/macos\/forgotten\.mm/);
      assert.doesNotThrow(() => checkSources(
        lists(['platform/macos/listed.mm', 'platform/macos/forgotten.mm', 'platform/macos/plain.cc']),
        base));
      assert.throws(() => checkSources(
        lists(['platform/macos/listed.mm', 'platform/macos/forgotten.mm', 'platform/macos/notes.txt']),
        base), /unknown kind.*notes\.txt/);
      assert.throws(() => checkSources(
        lists(['platform/macos/listed.mm', 'platform/macos/forgotten.mm', 'platform/macos/gone.mm']),
        base), /missing: platform\/macos\/gone\.mm/);
    } finally {
      fs.rmSync(base, { recursive: true, force: true });
    }
  });
});

describe('the Mac build check (gyp make-mac, every source with its generated flags)', () => {
  const { checkMacBuild } = require('../../scripts/check-mac-build');

  it('compiles every source of every target for arm64 and x64, and links the stitch tool', async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-mac-check-'));
    try {
      const summary = await checkMacBuild({ work });
      for (const arch of ['arm64', 'x64']) {
        assert.ok(summary[arch].sources >= 20, `${arch}: ${JSON.stringify(summary[arch])}`);
      }
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  it('fails on a try in a target without exceptions, a framework not linked, a tool that does not link',
    async () => {
    const project = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-mac-fixture-'));
    try {
      fs.writeFileSync(path.join(project, 'plain.cc'), 'int f() { try { return 1; } catch (...) { return 0; } }\n');
      // The tool needs a definition that no listed source has.
      fs.writeFileSync(path.join(project, 'tool.cc'), 'int f();\nint helper();\nint main() { return f() + helper(); }\n');
      fs.writeFileSync(path.join(project, 'shot.mm'),
        '#import <CoreGraphics/CoreGraphics.h>\nbool g() { return CGPreflightScreenCaptureAccess(); }\n');
      const gyp = (settings, libraries, toolSources = []) => JSON.stringify({
        // As binding.gyp does: applied after Node's common.gypi.
        target_defaults: { target_conditions: [["OS=='mac'", {
          xcode_settings: { MACOSX_DEPLOYMENT_TARGET: '10.15', CLANG_CXX_LIBRARY: 'libc++', ...settings },
        }]] },
        targets: [
          { target_name: 'plain', type: 'static_library', sources: ['plain.cc'] },
          { target_name: 'shot', sources: ['shot.mm'], dependencies: ['plain'], link_settings: { libraries } },
          ...(toolSources.length
            ? [{ target_name: 'tool', type: 'executable', sources: toolSources, dependencies: ['plain'] }] : []),
        ],
      });
      const cg = ['$(SDKROOT)/System/Library/Frameworks/CoreGraphics.framework'];
      const cases = [
        { settings: {}, libraries: cg, fault: /arm64 plain plain\.cc:[^]*cannot use 'try' with exceptions disabled/ },
        { settings: { GCC_ENABLE_CPP_EXCEPTIONS: 'YES' }, libraries: [],
          fault: /arm64 shot: imports CoreGraphics but does not link it/ },
        { settings: { GCC_ENABLE_CPP_EXCEPTIONS: 'YES' }, libraries: cg, tool: ['tool.cc'],
          fault: /arm64 tool does not link:[^]*helper/ },
        { settings: { GCC_ENABLE_CPP_EXCEPTIONS: 'YES' }, libraries: cg, fault: null },
      ];
      for (const c of cases) {
        fs.writeFileSync(path.join(project, 'binding.gyp'), gyp(c.settings, c.libraries, c.tool));
        const check = checkMacBuild({ project, archs: ['arm64'], work: path.join(project, 'out') });
        if (c.fault) await assert.rejects(check, c.fault);
        else await check;
      }
    } finally {
      fs.rmSync(project, { recursive: true, force: true });
    }
  });
});
