'use strict';
// Monitors, rectangles and windows of the desktop capture add-on on X11:
// GetMonitors over RandR monitors set on a private Xvfb, CaptureRect and
// captureMonitor against crops of CaptureScreenSync, GetWindows with and
// without a window manager, and CaptureWindow with and without Composite.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { XServer, skipReason, which, cmakeDir } = require('./helpers/xserver');
const { addonFile, onWindows } = require('./helpers/addons');

const addonPath = addonFile('binding');

function missing() {
  if (!fs.existsSync(addonPath)) return `${addonPath} is not built`;
  if (onWindows) return 'X11 desktop: not on Windows';
  const reason = skipReason();
  if (reason) return reason;
  for (const client of ['paint_window', 'desktop_layout']) {
    if (!fs.existsSync(path.join(cmakeDir, client))) return `test client ${client} is not built`;
  }
  if (!which('xdotool')) return 'xdotool is not installed';
  return null;
}
const skip = missing() || false;
const api = skip ? null : require('../..');

// The expected picture of a rectangle: the screen's pixels where a monitor
// shows them, opaque black elsewhere (off the screen or between monitors).
function expectedCrop(full, screenW, screenH, monitors, x0, y0, w, h) {
  const out = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const sx = x0 + x;
      const sy = y0 + y;
      const o = (y * w + x) * 4;
      const shown = sx >= 0 && sy >= 0 && sx < screenW && sy < screenH &&
        monitors.some((m) => sx >= m.left && sx < m.left + m.width && sy >= m.top && sy < m.top + m.height);
      if (shown) full.copy(out, o, (sy * screenW + sx) * 4, (sy * screenW + sx) * 4 + 4);
      else out[o + 3] = 255;
    }
  }
  return out;
}

// The first pixel where two pictures differ, for a readable failure.
function firstDifference(a, b, w) {
  for (let i = 0; i < Math.min(a.length, b.length); i += 4) {
    if (a.readUInt32BE(i) !== b.readUInt32BE(i)) {
      return `pixel (${(i / 4) % w}, ${Math.floor(i / 4 / w)}): ${[...a.subarray(i, i + 4)]} != ${[...b.subarray(i, i + 4)]}`;
    }
  }
  return a.length === b.length ? null : `lengths ${a.length} != ${b.length}`;
}

describe('monitors and rectangles: three RandR monitors on a 2560x1200 screen', { skip }, () => {
  // L and R side by side, R primary; B below L's left part. The rest of the
  // bottom band belongs to no monitor.
  const layout = [
    { name: 'L', left: 0, top: 0, width: 1280, height: 1024, primary: false },
    { name: 'R', left: 1280, top: 0, width: 1280, height: 1024, primary: true },
    { name: 'B', left: 0, top: 1024, width: 640, height: 176, primary: false },
  ];
  let server;
  let full;
  before(async () => {
    server = await XServer.start({ width: 2560, height: 1200 });
    process.env.DISPLAY = server.display;
    await server.client('desktop_layout', layout.map((m) =>
      ['--monitor', `${m.name}:${m.width}x${m.height}+${m.left}+${m.top}${m.primary ? ':primary' : ''}`]).flat());
    // Colours across the monitors' edges, so that every crop holds several.
    await server.client('paint_window', ['--class', 'Across', '--geometry', '600x500+1000+700',
      '--color', '3060c0', '--rect', '0,0,280,100,e02020', '--rect', '300,400,300,100,20c040']);
    await server.client('paint_window', ['--class', 'Corner', '--geometry', '300x300+0+0', '--color', 'f0d000']);
    full = api.CaptureScreenSync();
  });
  after(async () => {
    delete process.env.DISPLAY;
    if (server) await server.stop();
  });

  it('GetMonitors lists the layout, the primary monitor first, in the documented key order', () => {
    const monitors = api.GetMonitors();
    assert.deepEqual(monitors.map(({ name, left, top, width, height, primary }) =>
      ({ name, left, top, width, height, primary })), [layout[1], layout[0], layout[2]]);
    for (const m of monitors) {
      assert.deepEqual(Object.keys(m), ['id', 'name', 'left', 'top', 'width', 'height', 'workArea', 'scale', 'primary']);
      assert.deepEqual(m.workArea, { left: m.left, top: m.top, width: m.width, height: m.height });
      assert.equal(m.scale, 1);
    }
    assert.equal(new Set(monitors.map((m) => m.id)).size, 3);
    assert.deepEqual(api.GetMonitors().map((m) => m.id), monitors.map((m) => m.id), 'ids are stable');
  });

  it('captureMonitor gives each monitor\'s crop of the whole screen', async () => {
    for (const m of api.GetMonitors()) {
      const got = await api.captureMonitor(m.id);
      const want = expectedCrop(full, 2560, 1200, layout, m.left, m.top, m.width, m.height);
      assert.equal(firstDifference(got, want, m.width), null, `monitor ${m.name}`);
    }
  });

  it('CaptureRect and captureRect give exactly the rectangle, black off the screen and between monitors', async () => {
    const cases = [
      ['across L and R', 1200, 650, 200, 160],
      ['across all three and the uncovered band', 560, 950, 900, 250],
      ['reaching past the top-left corner', -40, -30, 100, 80],
      ['reaching past the bottom-right corner', 2500, 1150, 100, 100],
      ['wholly outside the screen', -500, 100, 50, 50],
      ['one pixel', 1279, 1023, 1, 1],
    ];
    for (const [what, x, y, w, h] of cases) {
      const want = expectedCrop(full, 2560, 1200, layout, x, y, w, h);
      assert.equal(firstDifference(api.CaptureRect(x, y, w, h), want, w), null, `${what} (sync)`);
      assert.equal(firstDifference(await api.captureRect(x, y, w, h), want, w), null, `${what} (promise)`);
    }
  });

  it('rejects rectangles that are not integers, have no pixels or do not fit a Buffer', async () => {
    const cases = [
      [TypeError, [0.5, 0, 10, 10]],
      [TypeError, ['0', 0, 10, 10]],
      [TypeError, [0, 0, 10]],
      [TypeError, [0, 0, NaN, 10]],
      [TypeError, [2 ** 31 - 5, 0, 10, 10]],
      [RangeError, [0, 0, 0, 10]],
      [RangeError, [0, 0, 10, -1]],
      [RangeError, [0, 0, 32768, 8193]],
    ];
    for (const [type, args] of cases) {
      assert.throws(() => api.CaptureRect(...args), type, `CaptureRect(${args})`);
      await assert.rejects(api.captureRect(...args), type, `captureRect(${args})`);
    }
    await assert.rejects(api.captureMonitor(123456789), { name: 'RangeError', code: 'ENOMONITOR' });
    await assert.rejects(api.captureMonitor('1'), TypeError);
  });
});

describe('windows: GetWindows and CaptureWindow', { skip }, () => {
  let server;
  before(async () => {
    server = await XServer.start({ width: 800, height: 600 });
    process.env.DISPLAY = server.display;
  });
  after(async () => {
    delete process.env.DISPLAY;
    if (server) await server.stop();
  });

  async function window(args) {
    const { proc, window: id } = await server.client('paint_window', args);
    return { proc, id: Number(id) };
  }

  it('lists titles in UTF-8, process ids where set, top first, without a window manager', async () => {
    const a = await window(['--class', 'Greek', '--geometry', '200x100+10+10', '--color', 'ff0000',
      '--net-name', 'Καλημέρα — 日本語 ✓', '--pid', '4242']);
    const b = await window(['--class', 'Plain', '--geometry', '150x80+600+500', '--color', '00ff00',
      '--title', 'Plain title']); // WM_NAME only
    const listed = api.GetWindows();
    const ours = listed.filter((w) => w.id === a.id || w.id === b.id);
    assert.deepEqual(ours, [
      { id: b.id, title: 'Plain title', className: 'Plain', pid: null, left: 600, top: 500, width: 150, height: 80,
        monitor: api.GetMonitors()[0].id, minimized: false, visible: true },
      { id: a.id, title: 'Καλημέρα — 日本語 ✓', className: 'Greek', pid: 4242, left: 10, top: 10, width: 200,
        height: 100, monitor: api.GetMonitors()[0].id, minimized: false, visible: true },
    ]);
    a.proc.kill();
    b.proc.kill();
  });

  it('CaptureWindow of a half-covered window: its own pixels with Composite, the screen\'s marked covered without', async () => {
    // A left half red, right half blue; a green window covers the right half.
    const pattern = ['--color', 'ff0000', '--rect', '100,0,100,100,0000ff'];
    const expectOwn = (cap) => {
      assert.deepEqual([cap.width, cap.height], [200, 100]);
      for (const [x, y, want] of [[10, 10, [255, 0, 0, 255]], [150, 50, [0, 0, 255, 255]], [199, 99, [0, 0, 255, 255]]]) {
        assert.deepEqual([...cap.data.subarray((y * 200 + x) * 4, (y * 200 + x) * 4 + 4)], want, `(${x}, ${y})`);
      }
    };
    for (const composite of [true, false]) {
      const layout = composite ? await server.client('desktop_layout', ['--composite']) : null;
      const target = await window(['--class', 'Target', '--geometry', '200x100+50+300', ...pattern]);
      const cover = await window(['--class', 'Cover', '--geometry', '200x200+150+250', '--color', '00ff00']);
      const sync = api.CaptureWindow(target.id);
      const async = await api.captureWindow(target.id);
      for (const cap of [sync, async]) {
        assert.deepEqual(Object.keys(cap), ['left', 'top', 'width', 'height', 'covered', 'data']);
        assert.deepEqual([cap.left, cap.top, cap.covered], [50, 300, !composite]);
        if (composite) {
          expectOwn(cap);
        } else {
          assert.deepEqual([...cap.data.subarray((50 * 200 + 150) * 4, (50 * 200 + 150) * 4 + 4)], [0, 255, 0, 255]);
        }
      }
      cover.proc.kill();
      target.proc.kill();
      await new Promise((r) => target.proc.once('exit', r));
      if (layout) layout.proc.kill();
      // The window is gone once the server has noticed its client left.
      let err;
      for (let i = 0; i < 200 && !err; i++) {
        try {
          api.CaptureWindow(target.id);
          await new Promise((r) => setTimeout(r, 10));
        } catch (e) {
          err = e;
        }
      }
      assert.equal(err && err.code, 'ENOWINDOW');
      await assert.rejects(api.captureWindow(target.id), { code: 'ENOWINDOW' });
    }
    assert.throws(() => api.CaptureWindow(-1), TypeError);
    assert.throws(() => api.CaptureWindow('12'), TypeError);
  });

  it('{ cursor: true } draws the pointer in, at its place, and nothing else', async () => {
    const plain = await window(['--class', 'Plain', '--geometry', '300x200+400+50', '--color', '2080ff']);
    server.xdotool('mousemove', '--sync', 500, 120);
    const changed = (buf, w) => {
      const at = [];
      for (let i = 0; i < buf.length; i += 4) {
        if (buf[i] !== 0x20 || buf[i + 1] !== 0x80 || buf[i + 2] !== 0xff || buf[i + 3] !== 255) at.push([(i / 4) % w, Math.floor(i / 4 / w)]);
      }
      return at;
    };
    assert.deepEqual(changed(api.CaptureRect(450, 70, 100, 100), 100), [], 'no pointer unless asked');
    for (const shot of [api.CaptureRect(450, 70, 100, 100, { cursor: true }),
      await api.captureRect(450, 70, 100, 100, { cursor: true }),
      (await api.captureWindow(plain.id, { cursor: true })).data.subarray(0)]) {
      const w = shot.length === 100 * 100 * 4 ? 100 : 300;
      const [ox, oy] = w === 100 ? [450, 70] : [400, 50];
      const at = changed(shot, w).map(([x, y]) => [x + ox, y + oy]);
      assert.ok(at.length > 10, 'the pointer is drawn');
      // Around the hot spot at (500, 120): the default pointer is at most 32 pixels.
      assert.ok(at.every(([x, y]) => Math.abs(x - 500) < 32 && Math.abs(y - 120) < 32), JSON.stringify(at.slice(0, 5)));
    }
    assert.throws(() => api.CaptureRect(0, 0, 1, 1, 'cursor'), TypeError);
    plain.proc.kill();
  });

  // Last: a window manager that has run leaves its marks on the root window.
  it('under a window manager: frame bounds, and a minimised window listed as such', async () => {
    const wm = await server.startWindowManager();
    try {
      const shown = await window(['--class', 'Shown', '--geometry', '200x100+100+100', '--color', '0000ff',
        '--net-name', 'Ελληνικά']);
      const hidden = await window(['--class', 'Hidden', '--geometry', '200x100+300+300', '--color', 'ffff00']);
      server.xdotool('windowminimize', '--sync', hidden.id);
      // The window manager unmaps the frame and marks the window (WM_STATE,
      // _NET_WM_STATE) after the client is unmapped: wait for its marks.
      let list = api.GetWindows();
      for (const deadline = Date.now() + 10000; Date.now() < deadline;) {
        if (list.some((w) => w.id === hidden.id && w.minimized && !w.visible)) break;
        await new Promise((resolve) => setTimeout(resolve, 20));
        list = api.GetWindows();
      }
      const byId = new Map(list.map((w) => [w.id, w]));
      const s = byId.get(shown.id);
      const h = byId.get(hidden.id);
      assert.ok(s && h, 'both windows are listed');
      assert.equal(s.title, 'Ελληνικά');
      assert.deepEqual([s.minimized, s.visible, h.minimized, h.visible], [false, true, true, false]);
      // The frame holds the window: its bounds reach at least as far.
      const inner = server.geometry(shown.id);
      assert.ok(s.left <= inner.x && s.top <= inner.y && s.left + s.width >= inner.x + inner.width &&
        s.top + s.height >= inner.y + inner.height, JSON.stringify({ s, inner }));
      shown.proc.kill();
      hidden.proc.kill();
    } finally {
      wm.kill();
      await new Promise((r) => (wm.exitCode !== null ? r() : wm.once('exit', r)));
    }
  });
});
