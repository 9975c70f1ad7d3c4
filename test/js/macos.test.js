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

const missing = fs.existsSync(bindingPath) && fs.existsSync(screenImagePath) ? null
  : `${addonDir} is not built (npm run build:macos): macOS tests skipped`;

let tmp;
let desktopCount = 0;

// Writes a fake desktop and returns { file, log }: the JSON file to name in
// DCAP_FAKE_WINDOW_SERVER and the file the fake logs its calls to.
function desktop({ windows = [], image = null, raise } = {}) {
  const n = desktopCount++;
  const file = path.join(tmp, `desktop-${n}.json`);
  const log = path.join(tmp, `calls-${n}.log`);
  fs.writeFileSync(file, JSON.stringify({ windows, image, log, raise }));
  return { file, log };
}

function calls(d) {
  return fs.existsSync(d.log) ? fs.readFileSync(d.log, 'utf8').trim().split('\n') : [];
}

// Makes `d` the desktop that the in-process add-on sees from now on.
function use(d) {
  process.env.DCAP_FAKE_WINDOW_SERVER = d.file;
}

// Runs `body` (script text with `binding` in scope) in a child process with
// --expose-gc against desktop `d`; returns its output lines.
function child(d, body) {
  const script = `const binding = require(${JSON.stringify(bindingPath)});\n` +
    `const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n(async () => {\n${body}\n})()` +
    '.catch((e) => { console.error(e); process.exit(1); });';
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], {
    env: { ...process.env, DCAP_FAKE_WINDOW_SERVER: d.file },
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(r.status, 0, `child failed (${r.signal || r.status}): ${r.stderr}`);
  // GNUstep complains there about objects left without an autorelease pool.
  assert.equal(r.stderr, '', 'nothing on standard error');
  return r.stdout.split('\n').filter((l) => l !== '');
}

// One window description; undefined owner or title, and null bounds or
// sharing state, leave the key out.
function win(owner, title, bounds = { X: 0, Y: 0, Width: 100, Height: 50 }, sharing = 1) {
  const w = {};
  if (bounds !== null) w.kCGWindowBounds = bounds;
  if (sharing !== null) w.kCGWindowSharingState = sharing;
  if (owner !== undefined) w.kCGWindowOwnerName = owner;
  if (title !== undefined) w.kCGWindowName = title;
  return w;
}

// A 3x2 image in rows of 20 bytes (8 bytes of padding), alpha not 255.
const smallImage = (order) => ({
  width: 3,
  height: 2,
  bytesPerRow: 20,
  order,
  padding: 0xEE,
  rows: [['10203080', '40506000', '708090ff'], ['a0b0c001', 'd0e0f07f', '01020304']],
});
const smallImageRgba = [
  [0x10, 0x20, 0x30], [0x40, 0x50, 0x60], [0x70, 0x80, 0x90],
  [0xa0, 0xb0, 0xc0], [0xd0, 0xe0, 0xf0], [0x01, 0x02, 0x03],
];

function pixelAt(buf, stride, x, y) {
  const i = y * stride + x * 4;
  return [buf[i], buf[i + 1], buf[i + 2], buf[i + 3]];
}

describe('macOS binding (GNUstep build, fake window server)', { skip: missing || false }, () => {
  let binding;
  let screenImage;

  before(() => {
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
    it('gives R, G, B, 255 in the bitmap\'s rows, whatever its byte order', () => {
      for (const order of ['BGRA', 'ARGB', 'RGBA', 'ABGR']) {
        const d = desktop({ image: smallImage(order) });
        use(d);
        const buf = binding.CaptureScreenSync('ignored', 42, {});
        assert.ok(Buffer.isBuffer(buf));
        assert.equal(buf.length, 20 * 2, `${order}: bytes per row times rows`);
        for (let i = 3; i < buf.length; i += 4) assert.equal(buf[i], 255, `${order}: alpha at ${i}`);
        for (let y = 0; y < 2; y++) {
          for (let x = 0; x < 3; x++) {
            assert.deepEqual(pixelAt(buf, 20, x, y), [...smallImageRgba[y * 3 + x], 255],
              `${order}: pixel ${x},${y}`);
          }
          // The padding stays as the bitmap had it, alpha byte apart.
          assert.deepEqual([...buf.subarray(y * 20 + 12, y * 20 + 20)],
            [0xEE, 0xEE, 0xEE, 0xFF, 0xEE, 0xEE, 0xEE, 0xFF]);
        }
        // The whole desktop, composed of the on-screen windows; the image released.
        assert.deepEqual(calls(d), [
          'CGWindowListCreateImage rect=infinite option=1 window=0 imageOption=0 -> image',
          'CGImageRelease',
        ]);
      }
    });

    it('gives an empty Buffer when the window server gives no image', () => {
      const d = desktop({ image: null });
      use(d);
      const buf = binding.CaptureScreenSync();
      assert.ok(Buffer.isBuffer(buf));
      assert.equal(buf.length, 0);
      assert.deepEqual(calls(d),
        ['CGWindowListCreateImage rect=infinite option=1 window=0 imageOption=0 -> none']);
    });

    it('stops an exception of the window server inside the add-on', () => {
      const lines = child(desktop({ image: smallImage('BGRA'), raise: 'CGWindowListCreateImage' }), `
        const buf = binding.CaptureScreenSync();
        console.log('length ' + buf.length);
      `);
      assert.deepEqual(lines, ['SaptureScreen Start...', 'SaptureScreen End...', 'length 0',
        'GCFreeBuffer >>>>> ']);
    });

    it('gives two Buffers over two blocks for two captures', () => {
      use(desktop({ image: smallImage('BGRA') }));
      const a = binding.CaptureScreenSync();
      const b = binding.CaptureScreenSync();
      assert.notEqual(a.buffer, b.buffer);
      assert.deepEqual(a, b);
      a.fill(0);
      assert.equal(b[0], 0x10);
    });

    it('writes its diagnostics and frees each block once, when script lets go of it', () => {
      const d = desktop({ image: smallImage('BGRA') });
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
        'GCFreeBuffer >>>>> ', 'GCFreeBuffer >>>>> ', 'dropped 40,40',
        'GCFreeBuffer >>>>> ', 'all dropped',
      ]);
    });

    it('frees the block of an empty Buffer too, once', () => {
      const lines = child(desktop({ image: null }), 'binding.CaptureScreenSync();');
      assert.deepEqual(lines, ['SaptureScreen Start...', 'SaptureScreen End...',
        'GCFreeBuffer >>>>> ']);
    });

    it('gives the package\'s helper the same capture with its geometry', () => {
      use(desktop({ image: smallImage('BGRA') }));
      assert.deepEqual(Reflect.ownKeys(screenImage), ['CaptureScreenImage']);
      const image = screenImage.CaptureScreenImage();
      assert.deepEqual(Object.keys(image), ['width', 'height', 'stride', 'data']);
      assert.equal(image.width, 3);
      assert.equal(image.height, 2);
      assert.equal(image.stride, 20);
      assert.deepEqual(image.data, binding.CaptureScreenSync());

      use(desktop({ image: null }));
      const none = screenImage.CaptureScreenImage();
      assert.deepEqual([none.width, none.height, none.stride, none.data.length], [0, 0, 0, 0]);
    });
  });

  it('is what the package\'s captureScreenImage resolves with on macOS', () => {
    // The package laid out as on a Mac: index.js beside build/Release with
    // the macOS add-ons, and a runtime that says it is darwin.
    const pkg = fs.mkdtempSync(path.join(tmp, 'package-'));
    fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
    fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
    for (const f of ['binding.node', 'screen_image.node']) {
      fs.symlinkSync(path.join(addonDir, f), path.join(pkg, 'build', 'Release', f));
    }
    const lines = child(desktop({ image: smallImage('ABGR') }), `
      Object.defineProperty(process, 'platform', { value: 'darwin' });
      const image = await require(${JSON.stringify(path.join(pkg, 'index.js'))}).captureScreenImage();
      console.log(JSON.stringify({ ...image, data: [...image.data.subarray(0, 8)] }));
    `);
    assert.ok(lines.includes(JSON.stringify({
      width: 3, height: 2, stride: 20, data: [0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255],
    })), lines.join('\n'));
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
      assert.deepEqual(calls(d), ['CGWindowListCopyWindowInfo option=1 window=0',
        'CFRelease window list']);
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

    it('gives an empty Array when the window server raises an exception', () => {
      const lines = child(desktop({ windows: [win('A', 'a')], raise: 'CGWindowListCopyWindowInfo' }),
        'console.log(JSON.stringify(binding.GetDesktopWindowBounds()));');
      assert.deepEqual(lines, ['getDesktopWindowBounds Start...', 'getDesktopWindowBounds End...',
        '[]']);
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
    const d = desktop({ image: smallImage('BGRA'), windows: [win('A', 'a'), win('B', 'b')] });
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
    assert.ok(lines.includes('workers [[0,[40,2]],[0,[40,2]],[0,[40,2]]]'), lines.join('\n'));
    assert.ok(lines.includes('main 40'));
    // Four captures, each block freed once (the workers' when they end).
    assert.equal(lines.filter((l) => l === 'GCFreeBuffer >>>>> ').length, 4);
  });
});

describe('the GNUstep build of the macOS add-ons', () => {
  const { checkSources, sourceLists } = require('../../scripts/build-macos');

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
