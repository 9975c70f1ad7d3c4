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
const { root, cmakeDir } = require('./helpers/xserver');
const { expectedRows, readPng, assertImageShows } = require('./helpers/page');
const { rowKeys, compareRows, describe: describeRows, locate } = require('./helpers/rows');
const { addonFile } = require('./helpers/addons');

// Debian's own python3, where python3-gi installs.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const reason = skipReason(['sway', 'swaymsg', 'grim', 'foot', 'weston', 'dbus-daemon', 'Xwayland', 'xhost']);
const binding = require(addonFile('binding'));
const strata = require(addonFile('strata'));

test('the add-ons load without the Wayland, PipeWire and D-Bus libraries: none is linked', () => {
  for (const name of ['binding', 'strata']) {
    const r = spawnSync('ldd', [addonFile(name)], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.doesNotMatch(r.stdout, /wayland|pipewire|dbus/);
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

// The same, once: our capture when two grim grabs around it agree, else null.
captureBetweenGrims.sync = (sway) => {
  const before = sway.grim();
  const ours = binding.CaptureScreenSync();
  const after = sway.grim();
  return before.rgb.equals(after.rgb) ? ours : null;
};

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

  // The outputs (for a monitor list) and the toplevel list, as sway states them.
  const probe = JSON.parse(sway.tool(path.join(cmakeDir, 'wayland_probe'), [], { encoding: 'utf8' }));
  const stated = JSON.parse(sway.swaymsg(['-r', '-t', 'get_outputs'])).map((o) => ({ name: o.name,
    logical: { left: o.rect.x, top: o.rect.y, width: o.rect.width, height: o.rect.height },
    bounds: { left: o.rect.x, top: o.rect.y, width: o.rect.width, height: o.rect.height }, scale: o.scale }));
  const byName = (a, b) => a.name.localeCompare(b.name);
  assert.deepStrictEqual(probe.outputs.sort(byName), stated.sort(byName));
  assert.deepStrictEqual(probe.toplevels.map((w) => w.appId), ['foot']);
  assert.deepStrictEqual(probe.capture, [2080, 800]);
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

// ---------------------------------------------------------------------------
// The scrolling capture

const client = (name) => path.join(cmakeDir, name);

// Moves the pointer (and clicks, or turns the wheel) as a user would.
function pointer(sway, x, y, ...rest) {
  const [w, h] = binding.GetVirtualScreenSize();
  return sway.point(x, y, w, h, ...rest);
}

// A headless sway with a pointer that stays, for the scrolling captures.
async function swayWithPointer(t, options) {
  const sway = await Sway.start(options);
  t.after(() => sway.stop());
  await sway.startPointer(client('wl_pointer'));
  const leave = sway.enter();
  t.after(leave);
  return sway;
}

// Runs a scrolling capture into `file` and picks the window at (x, y) once
// the overlay holds the keyboard. Resolves with the capture's reason.
async function captureAt(sway, file, x, y, options = {}) {
  let reason;
  const ended = new Promise((resolve) => {
    strata.Open(file, () => resolve(reason), { ...options, onEnd: (r) => { reason = r; } });
  });
  // The overlay maps with exclusive keyboard focus: no view keeps it.
  await until(() => reason !== undefined || sway.views().every((v) => !v.focused), 'the overlay');
  if (reason === undefined) {
    await pointer(sway, x, y);
    await pointer(sway, x, y, 'click');
  }
  return ended;
}

test('the scrolling capture of our own Wayland client is exact', { skip: reason || false, timeout: 120000 }, async (t) => {
  const sway = await swayWithPointer(t);
  for (const opts of [{ page: 1500, step: 37, header: 0 }, { page: 1100, step: 53, header: 24, pace: 'repaint' }]) {
    await t.test(`page ${opts.page}, step ${opts.step}, header ${opts.header}${opts.pace ? `, pace ${opts.pace}` : ''}`, async () => {
      const proc = sway.spawn(client('wl_scroll_window'), ['--page', opts.page, '--step', opts.step, '--header',
        opts.header].map(String));
      try {
        const view = await sway.waitForView('dcap-scroll-window');
        const box = contentBox(view);
        const file = path.join(sway.base, `own-${opts.step}.png`);
        const ended = await captureAt(sway, file, box.left + 300, box.top + 300, opts.pace ? { pace: opts.pace } : {});
        assert.strictEqual(ended, 'saved');
        assertImageShows(readPng(file), expectedRows({ height: box.height, page: opts.page, header: opts.header }),
          { frameWidth: box.width - 4 });
      } finally {
        proc.kill();
        await until(() => !sway.views().some((v) => v.app_id === 'dcap-scroll-window'), 'the client to close');
      }
    });
  }
});

test('a right click or Close ends the capture before a pick, and the overlay goes', { skip: reason || false }, async (t) => {
  const sway = await swayWithPointer(t);
  sway.spawn(client('wl_scroll_window'), []);
  const box = contentBox(await sway.waitForView('dcap-scroll-window'));
  const cases = [
    ['Close()', () => strata.Close(), 'closed'],
    ['a right click', () => pointer(sway, box.left + 50, box.top + 50, 'rclick'), 'cancelled'],
  ];
  for (const [what, end, expected] of cases) {
    await t.test(what, async () => {
      let r;
      const ended = new Promise((resolve) => strata.Open(path.join(sway.base, 'x.png'), () => resolve(r),
        { onEnd: (x) => { r = x; } }));
      await until(() => sway.views().every((v) => !v.focused), 'the overlay');
      await end();
      assert.strictEqual(await ended, expected);
      // The overlay is gone: the window has the keyboard again.
      await until(() => sway.views().some((v) => v.focused), 'the focus back on the window');
    });
  }
});

// A real application showing a long text, captured on a 1280x800 output and
// compared row for row with the same text in the same application on a
// second output tall enough to show it whole. `start(appId)` starts one
// instance. Returns the fidelity report.
async function captureRealApp(t, { name, start, tallHeight, scrollBack }) {
  const sway = await swayWithPointer(t, { outputs: [
    { width: 1280, height: 800, x: 0, y: 0 },
    { width: 1280, height: tallHeight, x: 1280, y: 0 },
  ] });
  sway.swaymsg(['focus', 'output', 'HEADLESS-2']);
  start(sway, 'tall');
  await sway.waitForView('tall');
  sway.swaymsg(['focus', 'output', 'HEADLESS-1']);
  start(sway, 'captured');
  const box = contentBox(await sway.waitForView('captured'));
  const tallBox = contentBox(await sway.waitForView('tall'));
  const cx = box.left + (box.width >> 1);
  const cy = box.top + (box.height >> 1);
  const printed = await captureBetweenGrims(sway, () => binding.CaptureScreenSync());
  if (scrollBack) {
    // Back to the top of the text with the wheel, and wait until it moved.
    await pointer(sway, cx, cy, 'scroll', -120);
    await until(() => {
      const s = captureBetweenGrims.sync(sway);
      return s && !s.equals(printed.ours) ? true : undefined;
    }, `${name} to scroll back`);
  }
  const shot = await captureBetweenGrims(sway, () => binding.CaptureScreenSync());
  const [W] = binding.GetVirtualScreenSize();
  const tall = { width: tallBox.width, height: tallBox.height, data: Buffer.alloc(tallBox.width * tallBox.height * 4) };
  for (let y = 0; y < tall.height; y++) {
    const from = ((tallBox.top + y) * W + tallBox.left) * 4;
    shot.ours.copy(tall.data, y * tall.width * 4, from, from + tall.width * 4);
  }
  const out = path.join(sway.base, `${name}.png`);
  assert.strictEqual(await captureAt(sway, out, cx, cy), 'saved');
  const image = readPng(out);
  assert.strictEqual(image.width, box.width - 4);
  const copied = image.width - 20;
  const at = locate(image, tall, copied);
  // The document ends at the last row with ink; the background is what the
  // middle of the tall window shows (below the text), and its bottom rows
  // are the window's border.
  const mid = ((tall.height >> 1) * tall.width + (tall.width >> 1)) * 4;
  const bg = Buffer.from(tall.data.subarray(mid, mid + 4));
  const rowHasInk = (y) => {
    for (let x = at.left; x < at.left + copied; x++) {
      const o = (y * tall.width + x) * 4;
      if (tall.data.compare(bg, 0, 4, o, o + 4) !== 0) return true;
    }
    return false;
  };
  let last = tall.height - 5;
  while (last > 0 && !rowHasInk(last)) last--;
  if (process.env.DCAP_WAYLAND_KEEP) {
    const codec = require(addonFile('codec'));
    fs.writeFileSync(path.join(process.env.DCAP_WAYLAND_KEEP, `${name}-tall.png`),
      codec.Encode(tall.data, tall.width, tall.height, 'png'));
    fs.copyFileSync(out, path.join(process.env.DCAP_WAYLAND_KEEP, `${name}-capture.png`));
  }
  // What the window shows below the last line when scrolled to the end.
  const docRows = Math.min(last + 1 + 8, tall.height) - at.top;
  const got = rowKeys(image, 0, image.height, 0, copied);
  const want = rowKeys(tall, at.top, at.top + docRows, at.left, copied);
  const report = compareRows(got, want, 2 * (box.height - 4));
  t.diagnostic(describeRows(name, report));
  return report;
}

test('real applications: a long text stitches row for row', { skip: reason || false, timeout: 240000 }, async (t) => {
  const file = path.join(require('node:os').tmpdir(), `dcap-wayland-doc-${process.pid}.txt`);
  const lines = [];
  for (let i = 0; i < 160; i++) {
    lines.push(i % 37 === 5 ? '' : `${String(i).padStart(4, '0')}: ${'the quick brown fox jumps over the lazy dog '.repeat(1 + (i % 3)).trim()}`);
  }
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  t.after(() => fs.rmSync(file, { force: true }));

  await t.test('foot', async (tt) => {
    const r = await captureRealApp(tt, {
      name: 'foot',
      tallHeight: 3600,
      scrollBack: true, // the text ends at the bottom, where foot shows it
      start: (sway, appId) => sway.spawn('foot', ['--app-id', appId, '-o', 'cursor.blink=no', '-o',
        'font=DejaVu Sans Mono:size=10', 'sh', '-c', `cat ${file}; exec sleep 600`]),
    });
    assert.ok(r.fidelity >= 0.995, describeRows('foot', r));
  });

  await t.test('GTK3 text view', async (tt) => {
    const r = await captureRealApp(tt, {
      name: 'gtk3',
      tallHeight: 4400,
      scrollBack: false,
      start: (sway, appId) => sway.spawn(PYTHON, [path.join(root, 'test/clients/gtk_text_view.py'), '240', appId],
        { GDK_BACKEND: 'wayland' }),
    });
    assert.ok(r.fidelity >= 0.995, describeRows('GTK3 text view', r));
  });
});
