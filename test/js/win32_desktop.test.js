'use strict';
// The desktop capture add-on ("nativeUtils") on Windows, from script: its
// captures and window list against windows of known class, bounds and
// colours put up by test/clients/win32/paint_windows.c. The Windows suite
// (`npm run test:win32`) runs this file in the real node.exe under Wine;
// elsewhere it is skipped. The X11 counterpart is in binding.test.js.
//
// Windows differs from X11 here: there is one desktop (no DISPLAY), window
// names are class names as registered (any Unicode), a window's bounds are
// its own rectangle with no frame added by another program, and the filter
// sees hidden, disabled and minimised windows as the platform reports them.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonFile, onWindows } = require('./helpers/addons');

const addonPath = addonFile('binding');
const underWine = Boolean(process.env.DCAP_UNDER_WINE);
const { PaintWindows, clientPath } = require('./helpers/win32_paint_windows');

// Off Windows the suite is skipped; on Windows a missing build output is a
// failure, never a skip.
function skipReason() {
  if (!onWindows) return 'Windows only';
  for (const f of [addonPath, clientPath]) {
    if (!fs.existsSync(f)) throw new Error(`${f} is not built`);
  }
  return null;
}
const skip = skipReason();
const binding = skip ? null : require(addonPath);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pixel(buf, width, x, y) {
  const i = (y * width + x) * 4;
  return [buf[i], buf[i + 1], buf[i + 2], buf[i + 3]];
}

function rgb(hex) {
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16), 255];
}

// Polls until `read()` satisfies `ok` (Wine shows a window on the X server
// a little after Windows has drawn it).
async function eventually(read, ok, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > end) assert.fail(`${what}: last value ${JSON.stringify(value).slice(0, 400)}`);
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

// Ours are the windows whose class starts with this; the desktop may show
// others (Wine's own, other tests').
const PREFIX = 'dcapjs-';
const ours = () => binding.GetDesktopWindowBounds().filter((e) => e.name.startsWith(PREFIX));

describe('Windows desktop with test windows', { skip: skip || false }, () => {
  let client;
  let W;
  let H;
  // Opened in this order, so the last is on top. `listed` says whether the
  // window list has it, and why not.
  const WINDOWS = [
    { cls: 'Alpha', at: { left: 40, top: 30, width: 200, height: 120 }, color: 'ff0000',
      options: ['rect=20,10,30,20,00ff00'], listed: true },
    { cls: 'Beta', at: { left: 200, top: 100, width: 158, height: 108 }, color: '0000ff', listed: true },
    { cls: 'Edge', at: { left: -40, top: 300, width: 100, height: 60 }, color: 'ffff00', listed: true },
    { cls: 'Ünïcødé-画像', at: { left: 500, top: 50, width: 30, height: 20 }, color: '00ffff', listed: true },
    { cls: 'Hidden', at: { left: 600, top: 300, width: 50, height: 50 }, color: 'ff00ff', options: ['hidden'],
      listed: false },
    { cls: 'Disabled', at: { left: 700, top: 300, width: 50, height: 50 }, color: '808080',
      options: ['disabled'], listed: false },
    { cls: 'NoWidth', at: { left: 10, top: 500, width: 0, height: 40 }, color: '123456', listed: false },
    // Windows moves a minimised window to (-32000, -32000), off every
    // display. Wine without a window manager leaves a small title bar at the
    // bottom-left corner of the screen instead, which is listed where it is.
    { cls: 'Minimised', at: { left: 800, top: 300, width: 50, height: 50 }, color: '654321',
      minimise: true, listed: underWine ? 'elsewhere' : false },
    // Off the primary display; their places are filled in once its size is known.
    { cls: 'RightOf', at: { left: 'W', top: 10, width: 50, height: 50 }, color: '0f0f0f', listed: false },
    { cls: 'Below', at: { left: 10, top: 'H', width: 50, height: 50 }, color: 'f0f0f0', listed: false },
  ];
  const ids = {};

  before(async () => {
    [W, H] = binding.GetVirtualScreenSize();
    client = await PaintWindows.start();
    for (const w of WINDOWS) {
      const at = { ...w.at, left: w.at.left === 'W' ? W : w.at.left, top: w.at.top === 'H' ? H : w.at.top };
      w.at = at;
      ids[w.cls] = await client.open(PREFIX + w.cls, at, w.color, w.options);
      if (w.minimise) await client.command(`minimize ${ids[w.cls]}`);
    }
  });

  after(async () => {
    if (client) await client.stop();
  });

  it('has a virtual screen of the X server\'s size', () => {
    const expected = (process.env.DCAP_SCREEN || '').split('x').map(Number);
    if (expected.length === 2) assert.deepEqual([W, H], expected);
    assert.ok(W > 0 && H > 0);
  });

  it('captures the windows\' pixels exactly, synchronously and on the pool', async () => {
    const expect = [
      [40, 30, 'ff0000'], [199, 99, 'ff0000'], [60, 40, '00ff00'], [89, 59, '00ff00'], [90, 60, 'ff0000'],
      [200, 100, '0000ff'], [239, 149, '0000ff'], [357, 207, '0000ff'], // Beta over Alpha's corner
      [0, 300, 'ffff00'], [59, 359, 'ffff00'], // Edge, only its part on the screen
      [500, 50, '00ffff'], [529, 69, '00ffff'],
      [700, 300, '808080'], // a disabled window is not listed but is on the screen
    ];
    const matches = (buf) => expect.every(([x, y, hex]) => pixel(buf, W, x, y).every((v, i) => v === rgb(hex)[i]));
    const buf = await eventually(() => binding.CaptureScreenSync('ignored'), matches, 'the windows drawn');
    assert.equal(buf.length, 4 * W * H);
    for (let i = 3; i < buf.length; i += 4) if (buf[i] !== 255) assert.fail(`alpha of pixel ${i >> 2}`);
    // Just outside the windows, and where the hidden one would be.
    for (const [x, y, hex] of [[39, 30, 'ff0000'], [358, 150, '0000ff'], [610, 310, 'ff00ff']]) {
      assert.notDeepEqual(pixel(buf, W, x, y), rgb(hex), `pixel ${x},${y}`);
    }

    const { self, args } = await captureAsync();
    assert.equal(self, globalThis);
    assert.equal(args.length, 1);
    assert.ok(Buffer.isBuffer(args[0]));
    assert.ok(args[0].equals(buf), 'CaptureScreen gives the same picture');
  });

  it('lists the shown windows top first, with exact bounds and their class names', async () => {
    const shown = WINDOWS.filter((w) => w.listed).reverse();
    const list = await eventually(ours, (l) => l.length === shown.length, 'the listed windows');
    const expected = shown.map((w, i) => {
      if (w.listed === 'elsewhere') {
        const { name, ...bounds } = list[i];
        assert.equal(name, PREFIX + w.cls);
        assert.notDeepEqual(bounds, { top: w.at.top, left: w.at.left, width: w.at.width, height: w.at.height });
        return list[i];
      }
      return { top: w.at.top, left: w.at.left, width: w.at.width, height: w.at.height, name: PREFIX + w.cls };
    });
    assert.deepEqual(list, expected);
    for (const entry of list) assert.deepEqual(Object.keys(entry), ['top', 'left', 'width', 'height', 'name']);
  });

  it('follows windows that are raised, moved and closed', async () => {
    await client.command(`raise ${ids.Alpha}`);
    const names = await eventually(ours, (l) => l[0].name === `${PREFIX}Alpha`, 'Alpha on top');
    const others = WINDOWS.filter((w) => w.listed && w.cls !== 'Alpha').reverse().map((w) => w.cls);
    assert.deepEqual(names.map((e) => e.name.slice(PREFIX.length)), ['Alpha', ...others]);
    await client.command(`move ${ids.Beta} 220 110`);
    const beta = ours().find((e) => e.name === `${PREFIX}Beta`);
    assert.deepEqual(beta, { top: 110, left: 220, width: 158, height: 108, name: `${PREFIX}Beta` });
    const late = await client.open(`${PREFIX}Late`, { left: 1, top: 1, width: 10, height: 10 }, '123456');
    assert.equal(ours()[0].name, `${PREFIX}Late`);
    await client.command(`close ${late}`);
    assert.ok(!ours().some((e) => e.name === `${PREFIX}Late`));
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
});

describe('loading on Windows', { skip: skip || false }, () => {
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

  it('works in worker threads; GDI+ outlives a worker that ends', async () => {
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
        w.once('message', resolve);
        w.once('error', reject);
      })));
      for (const r of results) {
        assert.deepEqual(r.size, binding.GetVirtualScreenSize());
        assert.deepEqual(r.bytes, [...pixels]);
      }
      await sleep(100); // the workers' instances end
      assert.deepEqual([...codec.Decode(codec.Encode(pixels, 3, 2, 'png')).data], [...pixels]);
    }
  });
});
