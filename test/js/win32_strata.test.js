'use strict';
// The Windows strata add-on end to end, in the Windows runtime (under Wine on
// Linux: `npm run test:win32` runs this file in the real node.exe): Open and
// Close from script, the layered overlay over the virtual screen, the pick
// made with SendInput as a user would make it, and the stitched PNG compared
// row for row with the page that the Win32 scroll client
// (test/clients/win32/scroll_client.c) draws. Elsewhere it is skipped; the
// X11 counterpart is strata.test.js.
//
// DCAP_WIN32_SCROLL_CLIENT names the client (default: the Windows suite's
// CMake build, build-win32/cmake/scroll_client.exe).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonFile, onWindows } = require('./helpers/addons');
const { FRAME_INSET, pagePixel, expectedRows, readPng, assertImageShows, transposeImage } = require('./helpers/page');
const { ScrollClient, sleep, until, waitForOverlay, pickAt } = require('./helpers/win32_scroll_client');
const { openCapture, withTimeout, ended } = require('./helpers/open');

const addonPath = addonFile('strata');
const clientExe = process.env.DCAP_WIN32_SCROLL_CLIENT ||
  path.join(__dirname, '..', '..', 'build-win32', 'cmake', 'scroll_client.exe');

// Off Windows the suite is skipped; on Windows a missing build output is a
// failure, never a skip.
function missing() {
  if (!onWindows) return 'Windows only';
  for (const f of [addonPath, clientExe]) {
    if (!fs.existsSync(f)) throw new Error(`${f} is not built`);
  }
  return null;
}
const skip = missing();
const strata = skip ? null : require(addonPath);
const opt = { skip: skip || false };

// ---------------------------------------------------------------------------

const open = (file) => openCapture(strata, file);

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'strata-win-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// One client window for one test; Close and the client's end afterwards,
// whatever happened.
async function withClient(opts, fn) {
  const c = await ScrollClient.start(clientExe, opts);
  try {
    await fn(c);
  } finally {
    strata.Close();
    await c.stop();
  }
}

// After a capture: no overlay window left (its class is unregistered with
// it, which the next capture proves by registering it again), and the
// pointer free to move. Wine applies a released cursor clip a few
// milliseconds late, hence the pause before the motion.
async function assertNothingLeft(c) {
  await until('the overlay to go', async () => !(await c.overlayShown()));
  await sleep(50);
  await c.move(500, 400);
  // Small steps: Windows doubles relative motion past 6 pixels a step.
  const [x, y] = await c.cmd('nudge 5 3');
  assert.deepEqual({ x, y }, { x: 505, y: 403 }, 'the pointer moves freely');
}

const frameWidthOf = (c) => c.geometry().width - 2 * FRAME_INSET;

// ---------------------------------------------------------------------------

test('Open checks its callback before it starts anything; Close is always safe', opt, async () => {
  for (const callback of [undefined, null, 42, 'callback', {}]) {
    assert.throws(() => strata.Open('never.png', callback), TypeError, `callback ${typeof callback}`);
  }
  assert.throws(() => strata.Open(Symbol('path'), () => {}), TypeError);
  assert.deepEqual(Object.keys(strata), ['Open', 'Close']);
  assert.equal(strata.Close(), undefined);
  await sleep(200);
  assert.equal(strata.Close(), undefined);
});

// Captures that end by themselves, at the end of the page: the image shows
// the whole page once, row for row, with its rightmost 20 columns
// transparent.
const wholePages = [
  ['a scrollable window: its whole page', {}],
  ['a sticky header: once, at the top', { header: 30, page: 600, step: 29 }],
  ['a window that does not scroll: one frame', { scrolls: false }],
  ['a long page at a larger step', { page: 1500, step: 90, height: 300 }],
];
for (const [name, opts] of wholePages) {
  test(`picking a window stitches its page: ${name}`, opt, () => withClient(opts, async (c) => {
    const file = path.join(tmpDir(), 'page.png');
    const capture = open(file);
    assert.equal(capture.result, undefined, 'Open returns undefined');
    assert.equal(capture.calls.length, 0, 'Open returns before the capture ends');
    await pickAt(c, ...c.centre());
    await ended(capture);
    const img = readPng(file);
    if (opts.scrolls === false) assert.equal(img.height, c.geometry().height - 2 * FRAME_INSET);
    assertImageShows(img, expectedRows(c.opts), { frameWidth: frameWidthOf(c) });
    await assertNothingLeft(c);
  }));
}

// The frozen desktop is only what the user picks from: the image begins with
// the window as it is when it is picked, seen through the overlay's hole.
test('the first frame shows the picked window live, not as it was frozen', opt, () =>
  withClient({}, async (c) => {
    const file = path.join(tmpDir(), 'live.png');
    const capture = open(file);
    await waitForOverlay(c);
    const [offset] = await c.cmd('scroll 3'); // under the overlay, after the freeze
    assert.equal(offset, 3 * 37);
    await pickAt(c, ...c.centre());
    await ended(capture);
    assertImageShows(readPng(file), expectedRows(c.opts).slice(offset),
      { frameWidth: frameWidthOf(c) });
  }));

test('the pointer stays on the clicked pixel while the capture scrolls', opt, () =>
  withClient({ page: 1400 }, async (c) => {
    const [cx, cy] = c.centre();
    const file = path.join(tmpDir(), 'confined.png');
    const capture = open(file);
    await pickAt(c, cx, cy);
    await sleep(400);
    const [x, y] = await c.cmd('nudge 40 -25');
    assert.deepEqual({ x, y }, { x: cx, y: cy }, 'relative motion is held back');
    await c.move(900, 700);
    assert.deepEqual(await c.pointer(), { x: cx, y: cy }, 'so is a jump elsewhere');
    await ended(capture);
    assertImageShows(readPng(file), expectedRows(c.opts), { frameWidth: frameWidthOf(c) });
    await assertNothingLeft(c);
  }));

const endsBeforeThePick = [
  ['Esc (other keys do nothing)', async (c) => {
    await c.key('a');
    await c.key('return');
    await sleep(300);
    assert.ok(await c.overlayShown(), 'keys other than Esc leave the overlay up');
    await c.key('esc');
  }],
  ['a right click (the press alone does nothing)', async (c) => {
    await c.cmd('rdown');
    await sleep(300);
    assert.ok(await c.overlayShown(), 'the right button pressed leaves the overlay up');
    await c.cmd('rup');
  }],
  ['Close', async () => {
    assert.equal(strata.Close(), undefined);
  }],
  ['Alt+F4 on the overlay', async (c) => {
    await c.key('f4alt');
  }],
];
for (const [name, end] of endsBeforeThePick) {
  test(`ending the capture before a window is picked writes no file: ${name}`, opt, () =>
    withClient({}, async (c) => {
      const dir = tmpDir();
      const capture = open(path.join(dir, 'cancelled.png'));
      await waitForOverlay(c);
      await c.move(...c.centre());
      await sleep(100);
      await end(c);
      await ended(capture, 5000);
      assert.deepEqual(fs.readdirSync(dir), []);
      assert.equal((await c.offset()).steps, 0, 'the window was never scrolled');
      await assertNothingLeft(c);
    }));
}

// Captures stopped while they scroll keep what they have: the frames so far,
// a prefix of the page.
const stoppedWhileScrolling = [
  ['Close', async () => { strata.Close(); strata.Close(); }],
  ['Esc', async (c) => { await c.key('esc'); }],
  ['the picked window closes', async (c) => { c.proc.kill(); }],
];
for (const [name, stop] of stoppedWhileScrolling) {
  test(`stopped while scrolling, the frames so far are saved: ${name}`, opt, () =>
    withClient({ page: 3000 }, async (c) => {
      const file = path.join(tmpDir(), 'stopped.png');
      const capture = open(file);
      await pickAt(c, ...c.centre());
      await sleep(1500);
      await stop(c);
      await ended(capture, 8000);
      const img = readPng(file);
      const frameHeight = c.geometry().height - 2 * FRAME_INSET;
      assert.ok(img.height > frameHeight, 'more than one frame was kept');
      assert.ok(img.height < 3000 - 2 * FRAME_INSET - 37 * 5, 'the capture stopped early');
      // A window that went away leaves the desktop behind it in the last
      // frame: only the frames before it show the page.
      const rows = expectedRows(c.opts);
      const shown = name === 'the picked window closes'
        ? { ...img, height: Math.min(img.height, frameHeight + 37) } : img;
      assertImageShows(shown, rows, { frameWidth: frameWidthOf(c), prefix: true });
    }));
}

test('a window that stops answering does not hold the capture for ever', opt, () =>
  withClient({ page: 3000, hang: true }, async (c) => {
    const file = path.join(tmpDir(), 'hung.png');
    const capture = open(file);
    await pickAt(c, ...c.centre());
    await ended(capture, 20000);
    const img = readPng(file);
    assertImageShows(img, expectedRows(c.opts), { frameWidth: frameWidthOf(c), prefix: true });
    c.proc.kill();
  }));

test('two Open calls: the first wins, the second ends at once', opt, () =>
  withClient({}, async (c) => {
    const dir = tmpDir();
    const first = open(path.join(dir, 'a.png'));
    const second = open(path.join(dir, 'b.png'));
    await ended(second, 5000);
    await waitForOverlay(c);
    assert.equal(first.calls.length, 0, 'the live capture goes on');
    await pickAt(c, ...c.centre());
    await ended(first);
    assert.deepEqual(fs.readdirSync(dir), ['a.png']);
    assertImageShows(readPng(path.join(dir, 'a.png')), expectedRows(c.opts),
      { frameWidth: frameWidthOf(c) });
  }));

test('an Open made from the callback starts a new capture (the class registers again)', opt, () =>
  withClient({ scrolls: false }, async (c) => {
    const dir = tmpDir();
    let second;
    const first = open(path.join(dir, 'first.png'));
    const secondStarted = first.done.then(() => { second = open(path.join(dir, 'second.png')); });
    await waitForOverlay(c);
    await c.key('esc');
    await ended(first, 5000);
    await secondStarted;
    await pickAt(c, ...c.centre());
    await ended(second);
    assert.deepEqual(fs.readdirSync(dir), ['second.png']);
    assertImageShows(readPng(path.join(dir, 'second.png')), expectedRows(c.opts),
      { frameWidth: frameWidthOf(c) });
    await assertNothingLeft(c);
  }));

test('a path that cannot be written is refused before the overlay appears', opt, async (t) => {
  const cases = [
    ['a missing folder', (dir) => path.join(dir, 'missing', 'page.png')],
    ['a folder in the way', (dir) => { fs.mkdirSync(path.join(dir, 'taken.png')); return path.join(dir, 'taken.png'); }],
  ];
  for (const [what, target] of cases) {
    await t.test(what, () => withClient({ scrolls: false }, async (c) => {
      const dir = tmpDir();
      const before = [];
      const file = target(dir);
      before.push(...fs.readdirSync(dir));
      const reasons = [];
      await withTimeout(new Promise((resolve) => {
        strata.Open(file, resolve, { onEnd: (r) => reasons.push(r) });
      }), 10000, 'the callback, with no pick');
      assert.deepEqual(reasons, ['write-failed']);
      assert.deepEqual(fs.readdirSync(dir), before, 'no file and no temporary left');
      await assertNothingLeft(c);
    }));
  }
});

test('the path argument: cut at a NUL; an existing file is replaced', opt, () =>
  withClient({ scrolls: false }, async (c) => {
    const dir = tmpDir();
    fs.writeFileSync(path.join(dir, 'shot.jpg'), 'old');
    const capture = open(`${dir}\\shot.jpg\0.png`);
    await pickAt(c, ...c.centre());
    await ended(capture);
    assert.deepEqual(fs.readdirSync(dir), ['shot.jpg']);
    assertImageShows(readPng(path.join(dir, 'shot.jpg')), expectedRows(c.opts),
      { frameWidth: frameWidthOf(c) });
  }));

// What the user sees while picking: the desktop as it was when the capture
// started, drawn 1:1 from its prepared copy, with the window under the
// pointer framed in blue over its outermost two pixels.
test('the overlay shows the frozen desktop and frames the hovered window', opt, () =>
  withClient({}, async (c) => {
    const other = await ScrollClient.start(clientExe, { x: 520, y: 300, width: 200, height: 150 });
    const dir = tmpDir();
    const screen = async (name) => {
      const file = path.join(dir, name);
      const [width, height] = await c.cmd(`screen ${file}`);
      return { width, height, data: fs.readFileSync(file) };
    };
    let before;
    let shown;
    try {
      before = await screen('before.rgba');
      const capture = open(path.join(dir, 'look.png'));
      await waitForOverlay(c);
      // The live window goes away; the frozen picture keeps it.
      await other.stop();
      await c.move(1, 1);
      await c.move(...c.centre());
      await sleep(300);
      shown = await screen('shown.rgba');
      strata.Close();
      await ended(capture, 5000);
    } finally {
      await other.stop();
    }
    const g = c.geometry();
    const border = [0x69, 0x7f, 0xda];
    let framed = 0;
    for (let y = 0; y < before.height; y++) {
      for (let x = 0; x < before.width; x++) {
        const o = (y * before.width + x) * 4;
        const inWin = x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height;
        const inner = x >= g.x + 2 && x < g.x + g.width - 2 && y >= g.y + 2 && y < g.y + g.height - 2;
        const want = inWin && !inner ? border : [before.data[o], before.data[o + 1], before.data[o + 2]];
        const got = [shown.data[o], shown.data[o + 1], shown.data[o + 2]];
        if (got.some((v, i) => v !== want[i])) assert.fail(`(${x}, ${y}) shows ${got}, not ${want}`);
        if (inWin && !inner) framed++;
      }
    }
    assert.equal(framed, 2 * (g.width + g.height) * 2 - 16);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['before.rgba', 'shown.rgba']);
  }));

// ---------------------------------------------------------------------------
// Steering a capture: scroll methods, the start, the direction and limits.

test('scroll methods, fromTop, direction and limits: each image is the document', opt, async (t) => {
  const tall = { page: 800 };
  const wide = { width: 320, height: 200, page: 1000, step: 41, wide: true };
  const cases = [
    // [what, window, options, reason, method, rows (expectedRows extras), rows kept]
    ['messages only', { ...tall, answers: 'message' }, {}, 'saved', 'message', {}],
    ['wheel only', { ...tall, answers: 'wheel' }, {}, 'saved', 'wheel', {}],
    ['keys only', { ...tall, answers: 'keys' }, {}, 'saved', 'keys', {}],
    ['wheel asked for', { ...tall, answers: 'all' }, { scroll: 'wheel' }, 'saved', 'wheel', {}],
    ['ignores everything', { ...tall, answers: 'none' }, {}, 'not-scrollable', null, { scrolls: false }],
    ['part-way down, fromTop', { ...tall, start: 260 }, { fromTop: true }, 'saved', 'message', {}],
    ['part-way down, by the wheel, fromTop', { ...tall, start: 260, answers: 'wheel' },
      { fromTop: true }, 'saved', 'wheel', {}],
    ['maxHeight 500', { page: 1500 }, { maxHeight: 500 }, 'limit', 'message', {}, 500],
    ['wide document, right', wide, { direction: 'right' }, 'saved', 'message', {}],
    ['wide document by the wheel, right', { ...wide, answers: 'wheel' }, { direction: 'right' },
      'saved', 'wheel', {}],
  ];
  for (const [what, winOpts, options, reason, method, rowOpts, kept] of cases) {
    await t.test(what, () => withClient(winOpts, async (c) => {
      const file = path.join(tmpDir(), 'page.png');
      const frames = [];
      let details = null;
      const done = new Promise((resolve) => {
        strata.Open(file, resolve,
          { ...options, scrollBarWidth: 0, onFrame: (f) => frames.push(f), onEnd: (r, d) => { details = { reason: r, ...d }; } });
      });
      await pickAt(c, ...c.centre());
      await withTimeout(done, 60000, 'the capture');
      assert.equal(details.reason, reason);
      assert.equal(details.method, method);
      assert.equal(details.written, true);
      const g = c.geometry();
      const across = winOpts.wide ? g.height : g.width;
      const along = winOpts.wide ? g.width : g.height;
      let img = readPng(file);
      assert.deepEqual([details.width, details.height], [img.width, img.height]);
      if (winOpts.wide) img = transposeImage(img);
      let rows = expectedRows({ ...c.opts, start: 0, height: along, ...rowOpts });
      if (kept !== undefined) {
        assert.equal(img.height, kept);
        rows = rows.slice(0, kept);
      }
      assertImageShows(img, rows, { frameWidth: across - 2 * FRAME_INSET, crop: 0 });
      assert.equal(frames.length, details.frames);
      const grown = (f) => (winOpts.wide ? f.width : f.height);
      frames.forEach((f, i) => {
        assert.equal(f.index, i);
        if (i > 0) assert.ok(grown(f) > grown(frames[i - 1]), `frame ${i} grows the image`);
      });
      await assertNothingLeft(c);
    }));
  }
});

test('Esc while scrolling stops with the rows so far', opt, () =>
  withClient({ page: 3000 }, async (c) => {
    const file = path.join(tmpDir(), 'stopped.png');
    let details = null;
    let pressed = false;
    const done = new Promise((resolve) => {
      strata.Open(file, resolve, {
        onFrame: (f) => {
          if (f.index === 3 && !pressed) {
            pressed = true;
            c.cmd('key esc');
          }
        },
        onEnd: (r, d) => { details = { reason: r, ...d }; },
      });
    });
    await pickAt(c, ...c.centre());
    await withTimeout(done, 30000, 'the capture');
    assert.equal(details.reason, 'stopped');
    assert.ok(details.frames >= 4 && details.frames < 30, `${details.frames} frames`);
    const img = readPng(file);
    assert.equal(img.height, details.height);
    assertImageShows(img, expectedRows(c.opts), { frameWidth: frameWidthOf(c), prefix: true });
    await assertNothingLeft(c);
  }));

// A source given from script: no overlay, no pick, no SendInput at all.
test('a window or a region from script is captured at once; a gone window is no-window', opt,
  async (t) => {
    const winOpts = { width: 300, height: 240, page: 800, step: 37 };
    const maxOffset = winOpts.page - winOpts.height;
    const pageRows = (first, last, dx) => {
      const rows = [];
      for (let r = first; r <= last; r++) rows.push((cx) => pagePixel(cx + dx, r));
      return rows;
    };
    const cases = [
      ['the window', (c) => ({ window: c.hwnd }), winOpts.width, pageRows(0, winOpts.page - 1, 0)],
      ['a region of it', (c) => ({ region: { left: c.geometry().x + 40, top: c.geometry().y + 30,
        width: 200, height: 150 } }), 200, pageRows(30, maxOffset + 30 + 150 - 1, 40)],
    ];
    for (const [what, source, width, rows] of cases) {
      await t.test(what, () => withClient(winOpts, async (c) => {
        const file = path.join(tmpDir(), 'source.png');
        let details = null;
        const done = new Promise((resolve) => {
          strata.Open(file, resolve,
            { ...source(c), scrollBarWidth: 0, onEnd: (r, d) => { details = { reason: r, ...d }; } });
        });
        await withTimeout(done, 60000, 'the capture');
        assert.equal(details.reason, 'saved');
        assertImageShows(readPng(file), rows, { frameWidth: width, crop: 0 });
        if (what !== 'the window') return;
        const hwnd = c.hwnd;
        await c.stop();
        const gone = path.join(tmpDir(), 'gone.png');
        let reason = null;
        await withTimeout(new Promise((resolve) => {
          strata.Open(gone, resolve, { window: hwnd, onEnd: (r) => { reason = r; } });
        }), 10000, 'the capture of a gone window');
        assert.equal(reason, 'no-window');
        assert.equal(fs.existsSync(gone), false);
      }));
    }
  });
