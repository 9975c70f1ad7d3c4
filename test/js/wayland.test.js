'use strict';
// The Wayland backend against real headless compositors: sway (wlroots
// capture protocols) with foot and a GTK3 text view, grim as the independent
// grab; weston as a compositor without a capture path; XWayland for the
// backend choice.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Sway, Weston, skipReason, until } = require('./helpers/wayland');
const { spawnSync } = require('node:child_process');
const { root } = require('./helpers/xserver');
const { addonFile } = require('./helpers/addons');

// Debian's own python3, where python3-gi installs.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const reason = skipReason(['sway', 'swaymsg', 'grim', 'foot', 'weston', 'dbus-daemon', 'Xwayland', 'xhost']);
const binding = require(addonFile('binding'));
const strata = require(addonFile('strata'));

test('the add-ons load without the Wayland client library: it is not linked', () => {
  for (const name of ['binding', 'strata']) {
    const r = spawnSync('ldd', [addonFile(name)], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.doesNotMatch(r.stdout, /wayland/);
  }
});

// How many pixels of our RGBA capture differ from grim's RGB grab.
function differingPixels(rgba, grab) {
  let diff = 0;
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    if (rgba[i] !== grab.rgb[j] || rgba[i + 1] !== grab.rgb[j + 1] || rgba[i + 2] !== grab.rgb[j + 2]
        || rgba[i + 3] !== 255) diff++;
  }
  return diff;
}

// Our capture between two equal grim grabs: the screen held still meanwhile
// (clients may still be drawing their first frames when a test begins).
async function captureBetweenGrims(sway, capture) {
  return until(() => {
    const before = sway.grim();
    const ours = capture();
    const after = sway.grim();
    return before.rgb.equals(after.rgb) ? { ours, grab: before } : undefined;
  }, 'a still screen');
}

function contentBox(view) {
  return { left: view.rect.x + view.window_rect.x, top: view.rect.y + view.window_rect.y,
    width: view.window_rect.width, height: view.window_rect.height };
}

test('Wayland backend under headless sway', { skip: reason || false }, async (t) => {
  const sway = await Sway.start();
  t.after(() => sway.stop());
  sway.spawn('foot', ['-o', 'cursor.blink=no', 'sh', '-c', 'seq 1 400; exec sleep 600']);
  await sway.waitForView('foot');
  sway.spawn(PYTHON, [path.join(root, 'test/clients/gtk_text_view.py')], { GDK_BACKEND: 'wayland' });
  await sway.waitForView('dcap-text-view');
  const leave = sway.enter();
  t.after(leave);

  await t.test('the virtual screen is the output', () => {
    assert.deepStrictEqual(binding.GetVirtualScreenSize(), [1280, 800]);
  });

  await t.test('CaptureScreenSync and CaptureScreen equal grim pixel for pixel', async () => {
    const sync = await captureBetweenGrims(sway, () => binding.CaptureScreenSync());
    assert.strictEqual(sync.ours.length, 1280 * 800 * 4);
    assert.strictEqual(differingPixels(sync.ours, sync.grab), 0);
    // Not a blank screen: both windows are in it (the background is #336699).
    const rgb = (x, y) => [...sync.ours.subarray((y * 1280 + x) * 4, (y * 1280 + x) * 4 + 3)];
    assert.notDeepStrictEqual(rgb(320, 400), [0x33, 0x66, 0x99]);
    const viaCallback = await new Promise((resolve) => binding.CaptureScreen(resolve));
    assert.ok(Buffer.isBuffer(viaCallback), String(viaCallback));
    assert.strictEqual(viaCallback.length, 1280 * 800 * 4);
  });

  await t.test('GetDesktopWindowBounds lists foot and the GTK window by their content boxes', () => {
    const expected = sway.views().map((v) => ({ ...contentBox(v), name: v.app_id }));
    const listed = binding.GetDesktopWindowBounds();
    const byName = (a, b) => a.name.localeCompare(b.name);
    assert.deepStrictEqual(listed.map((w) => ({ ...w })).sort(byName), expected.sort(byName));
    assert.deepStrictEqual(listed.map((w) => w.name).sort(), ['dcap-text-view', 'foot']);
    // Tiled side by side within the 2-pixel borders.
    for (const w of listed) assert.strictEqual(w.top, 2);
  });

  await t.test('the scrolling capture ends as unsupported, not through XWayland', async () => {
    const reasonSeen = await new Promise((resolve) => {
      let r;
      strata.Open(path.join(sway.base, 'never.png'), () => resolve(r), { onEnd: (x) => { r = x; } });
    });
    assert.strictEqual(reasonSeen, 'unsupported');
  });
});

test('two outputs are composed into the virtual screen as grim lays them out', { skip: reason || false }, async (t) => {
  const sway = await Sway.start({ outputs: [
    { width: 1280, height: 800, x: 0, y: 0 },
    { width: 800, height: 600, x: 1280, y: 100 },
  ] });
  t.after(() => sway.stop());
  sway.spawn('foot', ['-o', 'cursor.blink=no', 'sh', '-c', 'seq 1 400; exec sleep 600']);
  await sway.waitForView('foot');
  const leave = sway.enter();
  t.after(leave);
  assert.deepStrictEqual(binding.GetVirtualScreenSize(), [2080, 800]);
  const { ours, grab } = await captureBetweenGrims(sway, () => binding.CaptureScreenSync());
  assert.deepStrictEqual([grab.width, grab.height], [2080, 800]);
  assert.strictEqual(differingPixels(ours, grab), 0);
  // Below the second output nothing is shown: opaque black.
  const at = (2080 * 750 + 1500) * 4;
  assert.deepStrictEqual([...ours.subarray(at, at + 4)], [0, 0, 0, 255]);
});

test('the backend choice: Wayland wins over XWayland, DCAP_BACKEND forces one', { skip: reason || false }, async (t) => {
  const sway = await Sway.start({ xwayland: true });
  t.after(() => sway.stop());
  sway.spawn('foot', ['-o', 'cursor.blink=no', 'sh', '-c', 'seq 1 400; exec sleep 600']);
  await sway.waitForView('foot');

  const cases = [
    // [what, environment, expected outcome]
    ['WAYLAND_DISPLAY with XWayland in DISPLAY', { DISPLAY: sway.xDisplay }, 'wayland'],
    ['XDG_SESSION_TYPE=wayland alone', { WAYLAND_DISPLAY: undefined, SWAYSOCK: undefined,
      XDG_SESSION_TYPE: 'wayland', DISPLAY: sway.xDisplay }, 'EWAYLAND'],
    ['DCAP_BACKEND=wayland without WAYLAND_DISPLAY', { WAYLAND_DISPLAY: undefined, DISPLAY: sway.xDisplay,
      DCAP_BACKEND: 'wayland' }, 'EWAYLAND'],
    ['DCAP_BACKEND=x11 reaches XWayland', { DISPLAY: sway.xDisplay, DCAP_BACKEND: 'x11' }, 'x11'],
  ];
  for (const [what, env, expected] of cases) {
    await t.test(what, async () => {
      const leave = sway.enter(env);
      try {
        if (expected === 'EWAYLAND') {
          // No socket named wayland-0 here: the clear error, never XWayland's screen.
          assert.throws(() => binding.CaptureScreenSync(), (e) => e.code === 'EWAYLAND' && /wayland-0/.test(e.message));
          assert.throws(() => binding.GetDesktopWindowBounds(), { code: 'EWAYLAND' });
          return;
        }
        const windows = binding.GetDesktopWindowBounds();
        if (expected === 'wayland') {
          assert.ok(windows.some((w) => w.name === 'foot'));
          const { ours, grab } = await captureBetweenGrims(sway, () => binding.CaptureScreenSync());
          assert.strictEqual(differingPixels(ours, grab), 0);
        } else {
          // The X11 backend, as asked: XWayland knows no native window, and
          // its rootless screen cannot be read (an X11 error, not EWAYLAND).
          assert.ok(!windows.some((w) => w.name === 'foot'));
          assert.throws(() => binding.CaptureScreenSync(), (e) => e.code === undefined && /X display/.test(e.message));
        }
      } finally {
        leave();
      }
    });
  }
});

test('a compositor without a capture path fails every call with EWAYLAND', { skip: reason || false }, async (t) => {
  const weston = await Weston.start();
  t.after(() => weston.stop());
  const leave = weston.enter({ XDG_CURRENT_DESKTOP: 'weston' });
  t.after(leave);
  const clear = (e) => e instanceof Error && e.code === 'EWAYLAND' && /weston/.test(e.message)
    && /zwlr_screencopy_manager_v1/.test(e.message);
  assert.throws(() => binding.CaptureScreenSync(), clear);
  assert.throws(() => binding.GetVirtualScreenSize(), clear);
  assert.throws(() => binding.GetDesktopWindowBounds(), clear);
  const viaCallback = await new Promise((resolve) => binding.CaptureScreen(resolve));
  assert.ok(clear(viaCallback), String(viaCallback));
  const ended = await new Promise((resolve) => {
    let r;
    strata.Open(path.join(weston.base, 'never.png'), () => resolve(r), { onEnd: (x) => { r = x; } });
  });
  assert.strictEqual(ended, 'unsupported');
});
