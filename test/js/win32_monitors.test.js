'use strict';
// Monitors, rectangles and windows of the Windows desktop capture add-on, on
// a desktop of two monitors where the primary one is on the right (so the
// left one has negative coordinates) and Windows' DPI setting is raised: the
// Windows suite runs this file in the real node.exe under Wine on such a
// desktop (DCAP_WIN32_LAYOUT says so). Every figure must be in physical
// pixels and agree with the others: monitors, window bounds and captures.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonFile, onWindows } = require('./helpers/addons');
const { PaintWindows, clientPath } = require('./helpers/win32_paint_windows');
const { ScrollClient, pickAt } = require('./helpers/win32_scroll_client');
const { expectedRows, readPng, assertImageShows, FRAME_INSET } = require('./helpers/page');
const { openCapture, ended } = require('./helpers/open');
const { until } = require('./helpers/wait');

const scrollClientExe = process.env.DCAP_WIN32_SCROLL_CLIENT ||
  path.join(__dirname, '..', '..', 'build-win32', 'cmake', 'scroll_client.exe');
// '2x1280x1024': two monitors of that size side by side, the right one primary.
const layout = /^2x(\d+)x(\d+)$/.exec(process.env.DCAP_WIN32_LAYOUT || '');
const dpi = Number(process.env.DCAP_WIN32_DPI || 96);

function missing() {
  if (!onWindows) return 'Windows only';
  if (!layout) return 'needs the Windows suite\'s two-monitor desktop (DCAP_WIN32_LAYOUT)';
  for (const f of [addonFile('binding'), addonFile('strata'), clientPath, scrollClientExe]) {
    if (!fs.existsSync(f)) return `${f} is not built`;
  }
  return null;
}
const skip = missing() || false;
// The add-ons themselves (the package entry would load the Linux build).
const binding = skip ? null : require(addonFile('binding'));
const strata = skip ? null : require(addonFile('strata'));
const api = skip ? null : {
  ...binding,
  strata,
  captureRect: (...rect) => new Promise((resolve, reject) =>
    binding.CaptureRectAsync(...rect, (err, pixels) => (err ? reject(err) : resolve(pixels)))),
  captureMonitor(id) {
    const m = binding.GetMonitors().find((x) => x.id === id);
    return this.captureRect(m.left, m.top, m.width, m.height);
  },
  captureWindow: (id) => new Promise((resolve, reject) =>
    binding.CaptureWindowAsync(id, (err, result) => (err ? reject(err) : resolve(result)))),
};
const [W, H] = layout ? [Number(layout[1]), Number(layout[2])] : [0, 0];

const px = (buf, w, x, y) => [...buf.subarray((y * w + x) * 4, (y * w + x) * 4 + 4)];
const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)).concat(255);

// Waits until the screen shows each [x, y, colour].
function shown(points) {
  return until('the windows on the screen', () => points.every(([x, y, hex]) =>
    px(binding.CaptureRect(x, y, 1, 1), 1, 0, 0).join() === rgb(hex).join()));
}

function crop(buf, bufW, x0, y0, w, h) {
  const out = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) buf.copy(out, y * w * 4, ((y0 + y) * bufW + x0) * 4, ((y0 + y) * bufW + x0 + w) * 4);
  return out;
}

describe('two monitors, the primary on the right, at a raised DPI', { skip }, () => {
  let client;
  const win = {};
  before(async () => {
    client = await PaintWindows.start();
    // One window on each monitor and one across their common edge.
    win.left = await client.open('Ελληνικά', { left: -1000, top: 100, width: 300, height: 200 }, 'ff0000',
      ['rect=150,0,150,200,0000ff']);
    win.across = await client.open('Across', { left: -150, top: 400, width: 250, height: 150 }, '00c0c0');
    win.right = await client.open('Right', { left: 200, top: 100, width: 200, height: 100 }, 'c0c000');
    // Wine shows windows on the X server a little after Windows has drawn them.
    await shown([[-990, 110, 'ff0000'], [-140, 410, '00c0c0'], [210, 110, 'c0c000']]);
  });
  after(async () => {
    if (client) await client.stop();
  });

  it('GetMonitors: the primary at (0, 0), the other left of it, each at the DPI\'s scale', () => {
    const monitors = api.GetMonitors();
    assert.deepEqual(monitors.map(({ left, top, width, height, primary, scale }) =>
      ({ left, top, width, height, primary, scale })), [
      { left: 0, top: 0, width: W, height: H, primary: true, scale: dpi / 96 },
      { left: -W, top: 0, width: W, height: H, primary: false, scale: dpi / 96 },
    ]);
    assert.deepEqual(api.GetVirtualScreenSize(), [2 * W, H]);
  });

  it('captureMonitor, CaptureRect and CaptureScreenSync agree, pixel for pixel', async () => {
    const [primary, left] = api.GetMonitors();
    const whole = api.CaptureRect(-W, 0, 2 * W, H);
    assert.deepEqual(px(whole, 2 * W, W - 1000 + 10, 110), rgb('ff0000'), 'the left monitor\'s window');
    assert.deepEqual(px(whole, 2 * W, W + 250, 150), rgb('c0c000'), 'the primary monitor\'s window');
    // CaptureScreenSync starts at (0, 0): the primary monitor, then what
    // lies right of it (no monitor here).
    const sync = api.CaptureScreenSync();
    assert.ok(crop(sync, 2 * W, 0, 0, W, H).equals(crop(whole, 2 * W, W, 0, W, H)));
    assert.ok((await api.captureMonitor(primary.id)).equals(crop(whole, 2 * W, W, 0, W, H)));
    assert.ok((await api.captureMonitor(left.id)).equals(crop(whole, 2 * W, 0, 0, W, H)));
    const across = await api.captureRect(-150, 400, 250, 150);
    assert.ok(across.equals(crop(whole, 2 * W, W - 150, 400, 250, 150)));
    assert.deepEqual([px(across, 250, 0, 0), px(across, 250, 249, 149)], [rgb('00c0c0'), rgb('00c0c0')]);
    const offScreen = api.CaptureRect(-W - 10, -10, 20, 20);
    assert.deepEqual([px(offScreen, 20, 0, 0), px(offScreen, 20, 19, 19)], [[0, 0, 0, 255], px(whole, 2 * W, 9, 9)]);
  });

  it('GetWindows: bounds, monitor, UTF-8 title and process id of each window', async () => {
    const [primary, left] = api.GetMonitors();
    const byId = new Map(api.GetWindows().map((w) => [w.id, w]));
    const expect = [
      [win.left, 'Ελληνικά', -1000, 100, 300, 200, left.id],
      [win.across, 'Across', -150, 400, 250, 150, left.id],
      [win.right, 'Right', 200, 100, 200, 100, primary.id],
    ];
    for (const [id, title, x, y, w, h, monitor] of expect) {
      assert.deepEqual(byId.get(Number(id)), { id: Number(id), title, className: title, pid: client.proc.pid,
        left: x, top: y, width: w, height: h, monitor, minimized: false, visible: true });
    }
    const gone = await client.open('Minimised', { left: 300, top: 300, width: 100, height: 100 }, 'ffffff');
    await client.command(`minimize ${gone}`);
    const m = api.GetWindows().find((w) => w.id === Number(gone));
    assert.deepEqual([m.minimized, m.visible], [true, false]);
    await client.command(`close ${gone}`);
    assert.throws(() => api.CaptureWindow(Number(gone)), { code: 'ENOWINDOW' });
  });

  it('CaptureWindow of a half-covered window on the left monitor: its bounds, and its own pixels or covered', async () => {
    const cover = await client.open('Cover', { left: -850, top: 50, width: 300, height: 300 }, '00ff00');
    await shown([[-840, 60, '00ff00']]);
    const cap = await api.captureWindow(Number(win.left));
    assert.deepEqual([cap.left, cap.top, cap.width, cap.height], [-1000, 100, 300, 200]);
    assert.deepEqual(px(cap.data, 300, 10, 10), rgb('ff0000'));
    // Windows draws the window's own pixels through PrintWindow. Wine's
    // PrintWindow hands the window a device context of our process, which
    // the window (another process) cannot draw into: the add-on then takes
    // the screen's pixels, with the cover in them, and says so.
    const own = px(cap.data, 300, 250, 100);
    if (cap.covered) assert.deepEqual(own, rgb('00ff00'));
    else assert.deepEqual(own, rgb('0000ff'));
    await client.command(`close ${cover}`);
  });

  it('{ cursor: true } draws the pointer at its place on the left monitor', async () => {
    const c = await ScrollClient.start(scrollClientExe, { x: -900, y: 150 });
    try {
      await c.move(-800, 200);
      const rect = [-850, 150, 100, 100];
      const plain = api.CaptureRect(...rect);
      for (const shot of [api.CaptureRect(...rect, { cursor: true }), await api.captureRect(...rect, { cursor: true })]) {
        const at = [];
        for (let i = 0; i < shot.length; i += 4) {
          if (shot.readUInt32BE(i) !== plain.readUInt32BE(i)) at.push([(i / 4) % 100 - 850, Math.floor(i / 400) + 150]);
        }
        assert.ok(at.length > 10, 'the pointer is drawn');
        assert.ok(at.every(([x, y]) => x >= -800 - 32 && x < -800 + 32 && y >= 200 - 32 && y < 200 + 64), JSON.stringify(at.slice(0, 5)));
      }
    } finally {
      await c.stop();
    }
  });

  it('the scrolling capture shows every monitor and picks a window on the left one', async () => {
    const c = await ScrollClient.start(scrollClientExe, { x: -900, y: 150 });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'strata-monitors-'));
    try {
      const file = path.join(dir, 'left.png');
      const capture = openCapture(api.strata, file);
      await pickAt(c, ...c.centre());
      await ended(capture);
      assertImageShows(readPng(file), expectedRows(c.opts), { frameWidth: c.geometry().width - 2 * FRAME_INSET });
    } finally {
      api.strata.Close();
      await c.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
