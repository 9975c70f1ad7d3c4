'use strict';
// The Wayland backend on compositors without the wlroots screen copy, through
// their own D-Bus services: headless gnome-shell (mutter's screen cast over
// PipeWire, compared with the shell's own screenshot call) and headless KWin
// (ScreenShot2, with and without its test switch that authorises callers).

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Gnome, KWin, skipReason, until } = require('./helpers/wayland');
const { root, cmakeDir } = require('./helpers/xserver');
const { readPng } = require('./helpers/page');
const { rowKeys, compareRows, describe: describeRows } = require('./helpers/rows');
const { addonFile } = require('./helpers/addons');

const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const shotTool = path.join(cmakeDir, 'compositor_shot');
const toolReason = fs.existsSync(shotTool) ? null : `${shotTool} is not built`;
const gnomeReason = skipReason(['gnome-shell', 'pipewire', 'wireplumber', 'dbus-daemon', 'dbus-send']) || toolReason;
const kwinReason = skipReason(['kwin_wayland', 'dbus-daemon', 'dbus-send']) || toolReason;
const binding = require(addonFile('binding'));
const strata = require(addonFile('strata'));

function differingPixels(a, b) {
  let diff = 0;
  for (let i = 0; i < a.length; i += 4) {
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || a[i + 3] !== b[i + 3]) diff++;
  }
  return diff;
}

// Our grab between two equal grabs of the compositor's own: the screen held
// still meanwhile (the shell's clock ticks, clients draw their first frames).
function grabBetween(reference, capture) {
  return until(() => {
    const before = reference();
    const ours = capture();
    const after = reference();
    return before.data.equals(after.data) ? { ours, shot: before } : undefined;
  }, 'a still screen');
}

// Not a blank image: more than one colour in it.
function colours(rgba) {
  const seen = new Set();
  for (let i = 0; i < rgba.length && seen.size < 3; i += 4 * 97) seen.add(rgba.readUInt32LE(i));
  return seen.size;
}

const scrollingCaptureEnd = (c) => new Promise((resolve) => {
  let reason;
  strata.Open(path.join(c.base, 'never.png'), () => resolve(reason), { onEnd: (r) => { reason = r; } });
});

const gtkTextView = (c, name, lines = 200, monitorHeight) => c.spawn(PYTHON,
  [path.join(root, 'test/clients/gtk_text_view.py'), String(lines), name,
    ...(monitorHeight ? [String(monitorHeight)] : [])], { GDK_BACKEND: 'wayland' });

const captureRegion = (c, region) => new Promise((resolve) => {
  const file = path.join(c.base, `region-${Date.now()}.png`);
  let reason;
  strata.Open(file, (err) => resolve({ reason, err, file }), { region, onEnd: (r) => { reason = r; } });
});

test('GNOME: mutter\'s screen cast under headless gnome-shell', { skip: gnomeReason || false }, async (t) => {
  const gnome = await Gnome.start();
  t.after(() => gnome.stop());
  const leave = gnome.enter();
  t.after(leave);
  const shot = () => gnome.screenshot(shotTool, readPng);

  await t.test('the virtual screen is the virtual monitor; no window list is published', () => {
    assert.deepStrictEqual(binding.GetVirtualScreenSize(), [1280, 800]);
    assert.deepStrictEqual(binding.GetDesktopWindowBounds(), []);
  });

  await t.test('CaptureScreenSync equals the shell\'s screenshot, before and after a window opens', async () => {
    const first = await grabBetween(shot, () => binding.CaptureScreenSync());
    assert.strictEqual(first.ours.length, 1280 * 800 * 4);
    assert.strictEqual(differingPixels(first.ours, first.shot.data), 0);
    assert.ok(colours(first.ours) > 1, 'the grab shows the shell, not a blank screen');

    // The screen changes after the cast has sent its frames: the next grab
    // has the new picture, not the kept one.
    gtkTextView(gnome, 'dcap-gnome-view');
    await until(() => !shot().data.equals(first.shot.data), 'the window on screen');
    const second = await grabBetween(shot, () => binding.CaptureScreenSync());
    assert.notDeepStrictEqual(second.ours, first.ours);
    assert.strictEqual(differingPixels(second.ours, second.shot.data), 0);
    const viaCallback = await new Promise((resolve) => binding.CaptureScreen(resolve));
    assert.ok(Buffer.isBuffer(viaCallback), String(viaCallback));
    assert.strictEqual(viaCallback.length, 1280 * 800 * 4);
  });

  await t.test('the interactive scrolling capture ends as unsupported (no surface for the overlay)', async () => {
    assert.strictEqual(await scrollingCaptureEnd(gnome), 'unsupported');
  });
});

// The same document full-screen on a 1280x800 monitor, where a region of it
// is captured, and on a monitor tall enough to show it whole, the reference.
test('GNOME: a region of a GTK3 text view, scrolled through mutter\'s remote-desktop input, stitches row for row',
  { skip: gnomeReason || false, timeout: 120000 }, async (t) => {
    const gnome = await Gnome.start({ monitors: ['1280x800', '1280x2400'] });
    t.after(() => gnome.stop());
    const leave = gnome.enter();
    t.after(leave);
    const shot = () => gnome.screenshot(shotTool, readPng);
    const keys = path.join(root, 'test/clients/mutter_keys.py');
    // A pointer that stays, before the clients start (Escape leaves the
    // shell's overview).
    const held = gnome.spawn(PYTHON, [keys, '--hold', '0xff1b']);
    await new Promise((resolve, reject) => {
      held.stdout.on('data', (d) => { if (/ready/.test(String(d))) resolve(); });
      held.on('exit', (code) => reject(new Error(`mutter_keys.py exited (${code})`)));
    });
    gtkTextView(gnome, 'dcap-tall', 110, 2400);
    gtkTextView(gnome, 'dcap-captured', 110, 800);
    const [W, H] = binding.GetVirtualScreenSize();
    assert.deepStrictEqual([W, H], [2560, 2400]);
    // Where each monitor lies (the shell lays them out): below 800 the short
    // one's column is black.
    const block = (img, left, top, width, height) => {
      const out = { width, height, data: Buffer.alloc(width * height * 4) };
      for (let y = 0; y < height; y++) {
        const from = ((top + y) * img.width + left) * 4;
        img.data.copy(out.data, y * width * 4, from, from + width * 4);
      }
      return out;
    };
    const width = 360; // the text's columns, clear of the shell's banners
    const caret = 8;
    const ready = (img) => {
      const uniform = (b) => b.data.every((v, i) => v === b.data[i & 3]);
      const tallLeft = uniform(block(img, 0, 1000, width, 100)) ? 1280 : 0;
      const shortLeft = 1280 - tallLeft;
      // Both windows full-screen at their first line, the overview left.
      // (Columns from the text's start, clear of the focused one's caret.)
      const same = block(img, tallLeft + caret, 0, width - caret, 700).data
        .equals(block(img, shortLeft + caret, 0, width - caret, 700).data);
      if (process.env.DCAP_WAYLAND_KEEP) {
        fs.writeFileSync(path.join(process.env.DCAP_WAYLAND_KEEP, 'gnome-layout.png'),
          require(addonFile('codec')).Encode(img.data, img.width, img.height, 'png'));
      }
      return same && colours(block(img, tallLeft, 0, width, 700).data) > 1 ? { tallLeft, shortLeft } : undefined;
    };
    const places = await until(() => {
      const r = ready(shot());
      if (!r) gnome.tool(PYTHON, [keys, '0xff1b']); // Escape leaves the shell's overview
      return r;
    }, 'both text views full-screen');
    const still = await until(() => {
      const a = shot();
      const b = shot();
      return a.data.equals(b.data) ? a : undefined;
    }, 'a still screen');
    const tall = block(still, places.tallLeft, 0, width, 2400);

    const got = await captureRegion(gnome, { left: places.shortLeft, top: 0, width, height: 800 });
    assert.strictEqual(got.reason, 'saved', String(got.err));
    const image = readPng(got.file);
    assert.strictEqual(image.width, width);
    let last = tall.height - 1;
    const bg = tall.data.subarray((last * width) * 4, (last * width) * 4 + 4);
    const rowHasInk = (y) => {
      for (let x = 0; x < width; x++) if (tall.data.compare(bg, 0, 4, (y * width + x) * 4, (y * width + x) * 4 + 4)) return true;
      return false;
    };
    while (last > 0 && !rowHasInk(last)) last--;
    // What the window shows below its last line when scrolled to the end.
    const docRows = Math.min(last + 1 + 8, tall.height);
    // The stitch leaves the frames' right 20 columns out.
    const copied = width - 20 - caret;
    const report = compareRows(rowKeys(image, 0, image.height, caret, copied),
      rowKeys(tall, 0, docRows, caret, copied), 2 * 800);
    t.diagnostic(describeRows('GTK3 text view on GNOME', report));
    if (process.env.DCAP_WAYLAND_KEEP) {
      const keep = process.env.DCAP_WAYLAND_KEEP;
      fs.writeFileSync(path.join(keep, 'gnome-gtk3-tall.png'),
        require(addonFile('codec')).Encode(tall.data, tall.width, tall.height, 'png'));
      fs.copyFileSync(got.file, path.join(keep, 'gnome-gtk3-capture.png'));
    }
    assert.ok(report.fidelity >= 0.995, describeRows('GTK3 text view on GNOME', report));
    // No dialog came up: the captured monitor shows the end of the text.
    const after = block(shot(), places.shortLeft, 0, width, 800);
    const end = compareRows(rowKeys(after, 0, 800, caret, copied), rowKeys(tall, docRows - 800, docRows, caret, copied), 16);
    // (Aligned within a few rows: a dialog would cover hundreds.)
    assert.ok(end.fidelity >= 0.95, describeRows('the screen after the capture', end));
  });

test('GNOME: two monitors are composed into the virtual screen as the shell lays them out', { skip: gnomeReason || false }, async (t) => {
  const gnome = await Gnome.start({ monitors: ['1280x800', '800x600'] });
  t.after(() => gnome.stop());
  const leave = gnome.enter();
  t.after(leave);
  assert.deepStrictEqual(binding.GetVirtualScreenSize(), [2080, 800]);
  const { ours, shot } = await grabBetween(() => gnome.screenshot(shotTool, readPng),
    () => binding.CaptureScreenSync());
  assert.deepStrictEqual([shot.width, shot.height], [2080, 800]);
  // Equal on both monitors; below the second one (which the shell paints
  // grey) nothing is shown: opaque black, as on every other backend.
  let differ = 0, notBlack = 0;
  for (let y = 0; y < 800; y++) {
    for (let x = 0; x < 2080; x++) {
      const i = (y * 2080 + x) * 4;
      if (x >= 1280 && y >= 600) {
        if (ours.readUInt32BE(i) !== 0x000000ff) notBlack++;
      } else if (ours.readUInt32BE(i) !== shot.data.readUInt32BE(i)) {
        differ++;
      }
    }
  }
  assert.deepStrictEqual({ differ, notBlack }, { differ: 0, notBlack: 0 });
});

test('GNOME: without the PipeWire daemon every grab fails with EWAYLAND', { skip: gnomeReason || false }, async (t) => {
  const gnome = await Gnome.start({ shell: false, pipewire: false });
  t.after(() => gnome.stop());
  const leave = gnome.enter();
  t.after(leave);
  const clear = (e) => e instanceof Error && e.code === 'EWAYLAND' && /PipeWire/.test(e.message)
    && /mutter/.test(e.message);
  assert.throws(() => binding.CaptureScreenSync(), clear);
  assert.throws(() => binding.GetVirtualScreenSize(), clear);
  const viaCallback = await new Promise((resolve) => binding.CaptureScreen(resolve));
  assert.ok(clear(viaCallback), String(viaCallback));
});

test('KDE: KWin\'s ScreenShot2 where KWin authorises the caller', { skip: kwinReason || false }, async (t) => {
  const kwin = await KWin.start();
  t.after(() => kwin.stop());
  gtkTextView(kwin, 'dcap-kwin-view');
  const leave = kwin.enter();
  t.after(leave);
  const shot = () => kwin.screenshot(shotTool);
  // The window is drawn (KWin's screen is black without one).
  await until(() => colours(shot().data) > 1, 'the GTK window on screen');

  assert.deepStrictEqual(binding.GetVirtualScreenSize(), [1280, 800]);
  const { ours, shot: workspace } = await grabBetween(shot, () => binding.CaptureScreenSync());
  assert.strictEqual(ours.length, 1280 * 800 * 4);
  assert.strictEqual(differingPixels(ours, workspace.data), 0);
  const viaCallback = await new Promise((resolve) => binding.CaptureScreen(resolve));
  assert.ok(Buffer.isBuffer(viaCallback), String(viaCallback));
  assert.strictEqual(await scrollingCaptureEnd(kwin), 'unsupported');
});

test('KDE: where KWin does not authorise the caller every call fails with EWAYLAND', { skip: kwinReason || false }, async (t) => {
  const kwin = await KWin.start({ authorised: false });
  t.after(() => kwin.stop());
  const leave = kwin.enter();
  t.after(leave);
  const clear = (e) => e instanceof Error && e.code === 'EWAYLAND' && /kwin_wayland/.test(e.message)
    && /NoAuthorized/.test(e.message) && /X-KDE-DBUS-Restricted-Interfaces/.test(e.message);
  assert.throws(() => binding.CaptureScreenSync(), clear);
  assert.throws(() => binding.GetVirtualScreenSize(), clear);
  assert.throws(() => binding.GetDesktopWindowBounds(), clear);
  const viaCallback = await new Promise((resolve) => binding.CaptureScreen(resolve));
  assert.ok(clear(viaCallback), String(viaCallback));
  assert.strictEqual(await scrollingCaptureEnd(kwin), 'unsupported');
});
