'use strict';
// Static side columns, end to end: our own scrolling client with a sidebar
// that stays while its page scrolls, on X11 (test/clients/scroll_window.c,
// on a private Xvfb) and on Windows (test/clients/win32/scroll_client.c, in
// node.exe under Wine: `npm run test:win32` runs this file there). The
// whole window picked keeps the sidebar once, beside the first frame; on
// Windows a dragged region of the pane beside it is the pane's page (the
// X11 drag is in strata.test.js). Each part skips itself on the other
// platform.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonFile, onWindows } = require('./helpers/addons');
const { FRAME_INSET, pagePixel, expectedRows, readPng, assertImageShows } = require('./helpers/page');
const { withTimeout } = require('./helpers/open');

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'side-columns-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// The sidebar's pixel at window column x, window row y (both clients).
const sidebarPixel = (x, y) => [255 - ((11 * y) & 63), (5 * y + x) & 255, (x & 4) ? 40 : 200];

// Checks a whole-window capture of a client `o` (width, height, page,
// header, footer, sidebar; 2-pixel frame inset, no scroll-bar crop): the
// first frame above its footer whole, sidebar included; below it the page's
// rows beside transparent sidebar columns; the footer at the end beside the
// sidebar as the last frame showed it.
function assertSidebarOnce(img, o) {
  const frameHeight = o.height - 2 * FRAME_INSET;
  const rows = expectedRows({ height: o.height, page: o.page, header: o.header, footer: o.footer || 0 });
  assert.equal(img.width, o.width - 2 * FRAME_INSET, 'image width');
  assert.equal(img.height, rows.length, 'image height: every page row once');
  const footerRows = Math.max(0, (o.footer || 0) - FRAME_INSET);
  for (let y = 0; y < img.height; y++) {
    // The window row that this image row was copied from, where it shows
    // the sidebar (frame 0 above its footer at the top, the last frame's
    // footer at the end).
    let windowRow = -1;
    if (y < frameHeight - footerRows) windowRow = y + FRAME_INSET;
    else if (y >= img.height - footerRows) windowRow = o.height - FRAME_INSET - (img.height - y);
    for (let fx = 0; fx < img.width; fx++) {
      const wx = fx + FRAME_INSET;
      let want;
      if (wx >= o.sidebar) want = [...rows[y](fx), 255];
      else if (windowRow >= 0) want = [...sidebarPixel(wx, windowRow), 255];
      else want = [0, 0, 0, 0];
      const at = (y * img.width + fx) * 4;
      const got = [...img.data.subarray(at, at + 4)];
      if (got.join() !== want.join()) assert.fail(`pixel (${fx}, ${y}) is ${got}, not ${want}`);
    }
  }
}

// The rows of a dragged rectangle [left, right] x [top, bottom] (screen
// pixels) of the pane of a client at g, scrolled to its end: the page rows
// from the rectangle's first to the last it shows at the end.
function paneRows(o, g, { left, top, bottom }) {
  const maxOffset = o.page - (o.height - o.header - (o.footer || 0));
  const rows = [];
  for (let p = top - g.y - o.header; p <= maxOffset + bottom - g.y - o.header; p++) {
    rows.push((cx) => pagePixel(cx + left - g.x, p));
  }
  return rows;
}

const HIGHLIGHT = [0x69, 0x7f, 0xda];

// ---------------------------------------------------------------------------
// X11

const x11 = (() => {
  if (onWindows) return { skip: 'X11 only' };
  const { XServer, skipReason, sleep } = require('./helpers/xserver');
  const reason = skipReason();
  if (reason) return { skip: reason };
  for (const name of ['strata', 'binding']) {
    if (!fs.existsSync(addonFile(name))) return { skip: `${name}.node is not built` };
  }
  return { skip: false, XServer, sleep };
})();

async function withX11Window(o, fn) {
  const x = await x11.XServer.start({ width: 1024, height: 768 });
  const saved = process.env.DISPLAY;
  try {
    process.env.DISPLAY = x.display;
    const args = ['--x', o.x, '--y', o.y, '--width', o.width, '--height', o.height, '--page', o.page,
      '--step', o.step, '--header', o.header, '--sidebar', o.sidebar];
    if (o.footer) args.push('--footer', o.footer);
    const { window } = await x.client('scroll_window', args.map(String));
    await fn(x, x.geometry(window));
  } finally {
    require(addonFile('strata')).Close();
    if (saved === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = saved;
    await x.stop();
  }
}

async function x11Until(what, predicate, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await x11.sleep(25);
  }
}

// Whether the overlay frames the window under (px, py): its blue on the
// column below the point, above the screen's own bottom edge (the frame of
// the whole desktop, framed when the pointer is over no window).
function x11FramedAt(px, py) {
  const column = require(addonFile('binding')).CaptureRect(px, py, 1, 768 - 2 - py);
  for (let i = 0; i < column.length; i += 4) {
    if (column[i] === 0x69 && column[i + 1] === 0x7f && column[i + 2] === 0xda) return true;
  }
  return false;
}

// Picks the window at (px, py) as a user would: the click goes once the
// overlay frames the window under the pointer.
async function x11PickAt(x, px, py) {
  await x11Until('the overlay', () => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree')));
  x.xdotool('mousemove', 1, 1);
  await x11Until('the highlight to leave the window', () => !x11FramedAt(px, py));
  x.xdotool('mousemove', px, py);
  await x11Until('the window framed', () => x11FramedAt(px, py));
  x.xdotool('click', 1);
}

test('X11: a whole window with a static sidebar keeps it once and its page whole', { skip: x11.skip },
  async () => {
    const o = { x: 60, y: 50, width: 380, height: 280, page: 1100, step: 37, header: 24, footer: 22,
      sidebar: 86 };
    await withX11Window(o, async (x, g) => {
      const file = path.join(tmpDir(), 'window.png');
      const result = require('../..').scrollingCapture(file, { scrollBarWidth: 0 });
      await x11PickAt(x, g.x + (g.width >> 1), g.y + (g.height >> 1));
      const r = await withTimeout(result, 60000, 'the capture');
      assert.equal(r.reason, 'saved');
      assertSidebarOnce(readPng(file), o);
    });
  });

// ---------------------------------------------------------------------------
// Windows

const win32 = (() => {
  if (!onWindows) return { skip: 'Windows only' };
  const exe = process.env.DCAP_WIN32_SCROLL_CLIENT ||
    path.join(__dirname, '..', '..', 'build-win32', 'cmake', 'scroll_client.exe');
  // On Windows a missing build output is a failure, never a skip.
  for (const f of [addonFile('strata'), exe]) {
    if (!fs.existsSync(f)) throw new Error(`${f} is not built`);
  }
  return { skip: false, exe, ...require('./helpers/win32_scroll_client') };
})();

async function withWin32Client(o, fn) {
  const c = await win32.ScrollClient.start(win32.exe, o);
  const strata = require(addonFile('strata'));
  try {
    await fn(c, strata);
  } finally {
    strata.Close();
    await c.stop();
  }
}

// Open with onEnd; resolves with the reason once the callback ran.
function capture(strata, file, options = {}) {
  let reason = null;
  const done = new Promise((resolve) => {
    strata.Open(file, resolve, { scrollBarWidth: 0, ...options, onEnd: (r) => { reason = r; } });
  });
  return withTimeout(done, 60000, 'the capture').then(() => reason);
}

test('Windows: a whole window with a static sidebar keeps it once and its page whole', { skip: win32.skip },
  () => {
    const o = { x: 60, y: 50, width: 380, height: 280, page: 1100, step: 37, header: 24, sidebar: 86 };
    return withWin32Client(o, async (c, strata) => {
      const file = path.join(tmpDir(), 'window.png');
      const done = capture(strata, file);
      const g = c.geometry();
      await win32.pickAt(c, g.x + (g.width >> 1), g.y + (g.height >> 1));
      assert.equal(await done, 'saved');
      assertSidebarOnce(readPng(file), o);
    });
  });

test('Windows: a dragged region of the pane between the sidebar and the bars is captured whole',
  { skip: win32.skip }, () => {
    const o = { x: 60, y: 50, width: 420, height: 300, page: 1000, step: 37, header: 30, toolbar: 24,
      sidebar: 90 };
    return withWin32Client(o, async (c, strata) => {
      const g = c.geometry();
      const rect = { left: g.x + o.sidebar + 4, top: g.y + o.header + 4, right: g.x + g.width - 6,
        bottom: g.y + g.height - o.toolbar - 5 };
      const file = path.join(tmpDir(), 'pane.png');
      const done = capture(strata, file);
      await win32.waitForOverlay(c);
      const at = async (px, py) => (await c.cmd(`pixel ${px} ${py}`)).join();
      // The press waits until the overlay frames the window under the
      // pointer, as a user sees it do: under Wine the overlay's window exists
      // a moment before it takes the pointer, and a press made then never
      // reaches it (the pointer moves on, no rectangle follows).
      for (let attempt = 0; ; attempt++) {
        await c.move(1, 1);
        await c.move(rect.left, rect.top);
        try {
          await win32.until('the window framed', async () => (await at(g.x, g.y)) === HIGHLIGHT.join(), 2000);
          break;
        } catch (err) {
          if (attempt >= 3) throw err;
        }
      }
      await c.cmd('ldown');
      for (let i = 1; i <= 5; i++) {
        await c.move(rect.left + Math.round(((rect.right - rect.left) * i) / 5),
          rect.top + Math.round(((rect.bottom - rect.top) * i) / 5));
        await win32.sleep(20);
      }
      const framed = async () => {
        const want = HIGHLIGHT.join();
        return (await at(rect.left - 1, rect.top - 1)) === want && (await at(rect.right + 2, rect.bottom + 2)) === want;
      };
      await win32.until('the rectangle on the overlay', framed);
      await c.cmd('lup');
      assert.equal(await done, 'saved');
      assertImageShows(readPng(file), paneRows({ ...o, footer: o.toolbar }, g, rect),
        { frameWidth: rect.right - rect.left + 1, crop: 0 });
    });
  });
