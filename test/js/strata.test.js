'use strict';
// The strata add-on end to end: Open and Close from script, the overlay on a
// private X server, the pick driven with xdotool as a user would do it, and
// the stitched PNG compared row for row with the page that scroll_window
// draws (test/clients/scroll_window.c gives the formula).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { XServer, skipReason, sleep, which, root } = require('./helpers/xserver');
const { FRAME_INSET, pagePixel, expectedRows, readPng, assertImageShows, transposeImage } = require('./helpers/page');
const { openCapture, withTimeout, ended } = require('./helpers/open');

const addonPath = path.join(root, 'build', 'Release', 'strata.node');

function missing() {
  const reason = skipReason();
  if (reason) return reason;
  if (!fs.existsSync(addonPath)) return `${addonPath} is not built: strata tests skipped`;
  if (!which('xdotool')) return 'xdotool is not installed (Debian package xdotool): strata tests skipped';
  if (!which('xwininfo')) return 'xwininfo is not installed (Debian package x11-utils): strata tests skipped';
  return null;
}
const skip = missing();
const strata = skip ? null : require(addonPath);

// ---------------------------------------------------------------------------
// Driving the desktop.

const xdotool = (x, ...args) => x.xdotool(...args);

function windowTree(x) {
  return x.tool('xwininfo', '-root', '-tree');
}

// The ids of every window on the display.
function windowIds(x) {
  return new Set(windowTree(x).match(/0x[0-9a-f]+/g));
}

const overlayShown = (x) => /StrataOverlay/.test(windowTree(x));

async function until(what, predicate, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const waitForOverlay = (x) => until('the overlay', () => overlayShown(x));

function pointer(x) {
  const m = /x:(-?\d+) y:(-?\d+)/.exec(xdotool(x, 'getmouselocation'));
  return { x: Number(m[1]), y: Number(m[2]) };
}

// Hovers over the point and clicks there, as a user picks a window. The
// first move goes elsewhere, so that the last one is a real move.
async function pickAt(x, px, py) {
  await waitForOverlay(x);
  xdotool(x, 'mousemove', px > 10 ? 1 : 20, py > 10 ? 1 : 20);
  xdotool(x, 'mousemove', px, py);
  await sleep(100);
  xdotool(x, 'click', 1);
}

function centre(g) {
  return [g.x + (g.width >> 1), g.y + (g.height >> 1)];
}

const open = (file) => openCapture(strata, file);

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'strata-test-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A private display for one test; the add-on reads DISPLAY when a capture
// starts.
async function withDisplay({ wm = false } = {}, fn) {
  const x = await XServer.start({ width: 1024, height: 768 });
  const savedDisplay = process.env.DISPLAY;
  try {
    if (wm) await x.startWindowManager();
    process.env.DISPLAY = x.display;
    await fn(x);
  } finally {
    strata.Close();
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
    await x.stop();
  }
}

async function scrollWindow(x, opts = {}) {
  const o = { x: 60, y: 50, width: 300, height: 240, page: 700, step: 37, ...opts };
  const args = ['--x', o.x, '--y', o.y, '--width', o.width, '--height', o.height, '--page', o.page,
    '--step', o.step];
  if (o.header) args.push('--header', o.header);
  if (o.footer) args.push('--footer', o.footer);
  if (o.scrolls === false) args.push('--no-scroll');
  if (o.type) args.push('--type', o.type);
  if (o.smooth) args.push('--smooth', o.smooth);
  if (o.firstDelay) args.push('--first-delay', o.firstDelay);
  if (o.answers) args.push('--answers', o.answers);
  if (o.start) args.push('--start', o.start);
  if (o.wide) args.push('--wide');
  if (o.sidebar) args.push('--sidebar', o.sidebar);
  const { window, proc } = await x.client('scroll_window', args.map(String));
  return { id: window, proc, geometry: x.geometry(window), opts: o };
}

// After a capture: no overlay, no window of the capture's left, the pointer
// free to move.
async function assertNothingLeft(x, idsBefore) {
  await until('the overlay to go', () => !overlayShown(x));
  const now = windowIds(x);
  for (const id of now) assert.ok(idsBefore.has(id), `window ${id} was left on the display`);
  xdotool(x, 'mousemove', 500, 400);
  xdotool(x, 'mousemove_relative', '--', 17, 11);
  assert.deepEqual(pointer(x), { x: 517, y: 411 }, 'the pointer moves freely');
}

const opt = { skip: skip || false };

// ---------------------------------------------------------------------------

test('Open checks its callback before it queues anything; Close is always safe', opt, async () => {
  for (const callback of [undefined, null, 42, 'callback', {}, [() => {}]]) {
    assert.throws(() => strata.Open('/tmp/never.png', callback), TypeError,
      `callback ${typeof callback}`);
  }
  let called = false;
  assert.throws(() => strata.Open(Symbol('path'), () => { called = true; }), TypeError);
  const throwing = { toString() { throw new RangeError('no path'); } };
  assert.throws(() => strata.Open(throwing, () => { called = true; }), RangeError);
  assert.deepEqual(Object.keys(strata), ['Open', 'Close']);
  assert.equal(strata.Close(), undefined);
  assert.equal(strata.Close(1, 2, 3), undefined);
  await sleep(200);
  assert.equal(called, false, 'a call that threw queued no capture');
});

test('without a display the callback still runs once and nothing is written', opt, async () => {
  const saved = process.env.DISPLAY;
  const dir = tmpDir();
  try {
    for (const display of [undefined, ':' + (900 + (process.pid % 90))]) {
      if (display === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = display;
      const file = path.join(dir, 'none.png');
      const capture = open(file);
      assert.equal(capture.result, undefined);
      await ended(capture, 5000);
      assert.deepEqual(fs.readdirSync(dir), [], `DISPLAY=${display}`);
    }
  } finally {
    if (saved === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = saved;
  }
});

for (const wm of [false, true]) {
  test(`picking a scrollable window stitches its whole page${wm ? ' (window manager)' : ''}`, opt,
    async () => {
      await withDisplay({ wm }, async (x) => {
        const win = await scrollWindow(x);
        const before = windowIds(x);
        const file = path.join(tmpDir(), 'page.png');
        const capture = open(file);
        assert.equal(capture.result, undefined, 'Open returns undefined');
        assert.equal(capture.calls.length, 0, 'Open returns before the capture ends');
        await pickAt(x, ...centre(win.geometry));
        await ended(capture);
        assertImageShows(readPng(file), expectedRows(win.opts),
          { frameWidth: win.geometry.width - 2 * FRAME_INSET });
        await assertNothingLeft(x, before);
      });
    });
}

test('a sticky header appears once at the top of the image', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x, { header: 30, page: 600, step: 29 });
    const file = path.join(tmpDir(), 'header.png');
    const capture = open(file);
    await pickAt(x, ...centre(win.geometry));
    await ended(capture);
    assertImageShows(readPng(file), expectedRows(win.opts),
      { frameWidth: win.geometry.width - 2 * FRAME_INSET });
  });
});

test('steps that leave 20 rows in view between a sticky header and footer lose no row', opt,
  async () => {
    await withDisplay({}, async (x) => {
      const win = await scrollWindow(x, { width: 300, height: 564, header: 30, footer: 30,
        page: 2400, step: 480 });
      const file = path.join(tmpDir(), 'small-overlap.png');
      const capture = open(file);
      await pickAt(x, ...centre(win.geometry));
      await ended(capture);
      assertImageShows(readPng(file), expectedRows(win.opts),
        { frameWidth: win.geometry.width - 2 * FRAME_INSET });
    });
  });

// Windows that are slow or gliding: every frame must show a settled window,
// with either pace.
test('a gliding window and a first step slow to repaint are stitched row for row', opt,
  async () => {
    const cases = [
      // Each step glides for longer than a tick, its frames painted top half first.
      { name: 'smooth scrolling', opts: { height: 300, page: 1500, step: 60, header: 20, smooth: 240 } },
      // The first step repaints after more than a tick, as under load.
      { name: 'first step late', opts: { height: 300, page: 1000, step: 60, header: 20, firstDelay: 320 } },
    ];
    await withDisplay({}, async (x) => {
      for (const c of cases) {
        for (const pace of ['tick', 'repaint']) {
          const win = await scrollWindow(x, c.opts);
          const { img } = await captureWindow(x, win, { pace });
          assertImageShows(img, expectedRows({ ...c.opts, width: 300 }),
            { frameWidth: win.geometry.width - 2 * FRAME_INSET });
          win.proc.kill();
          await until('the window to go', () => !windowIds(x).has(win.id));
        }
      }
    });
  });

test('a window that does not scroll gives one frame', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x, { scrolls: false });
    const file = path.join(tmpDir(), 'still.png');
    const capture = open(file);
    await pickAt(x, ...centre(win.geometry));
    await ended(capture);
    const img = readPng(file);
    assert.equal(img.height, win.geometry.height - 2 * FRAME_INSET);
    assertImageShows(img, expectedRows(win.opts),
      { frameWidth: win.geometry.width - 2 * FRAME_INSET });
  });
});

test('the pointer stays on the clicked pixel while the capture scrolls', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x, { page: 1400 });
    const [cx, cy] = centre(win.geometry);
    const before = windowIds(x);
    const file = path.join(tmpDir(), 'confined.png');
    const capture = open(file);
    await pickAt(x, cx, cy);
    await sleep(400);
    // Relative motion, as a mouse makes it, is held back ...
    xdotool(x, 'mousemove_relative', '--', 40, -25);
    assert.deepEqual(pointer(x), { x: cx, y: cy });
    // ... and a jump elsewhere is undone before the next scroll step, which
    // therefore still reaches the picked window.
    xdotool(x, 'mousemove', 900, 700);
    await ended(capture);
    assertImageShows(readPng(file), expectedRows(win.opts),
      { frameWidth: win.geometry.width - 2 * FRAME_INSET });
    await assertNothingLeft(x, before);
  });
});

test('ending the capture before a window is picked writes no file', opt, async (t) => {
  const ways = [
    ['Esc (other keys do nothing)', async (x) => {
      xdotool(x, 'key', 'a', 'Return');
      await sleep(300);
      assert.ok(overlayShown(x), 'keys other than Esc leave the overlay up');
      xdotool(x, 'key', 'Escape');
    }],
    ['a right click (the press alone does nothing)', async (x) => {
      xdotool(x, 'mousedown', 3);
      await sleep(300);
      assert.ok(overlayShown(x), 'the right button pressed leaves the overlay up');
      xdotool(x, 'mouseup', 3);
    }],
    ['Close', async () => {
      assert.equal(strata.Close(), undefined);
    }],
  ];
  for (const [name, end] of ways) {
    for (const wm of [false, true]) {
      await t.test(`${name}${wm ? ' (window manager)' : ''}`, () => withDisplay({ wm }, async (x) => {
        const win = await scrollWindow(x);
        const before = windowIds(x);
        const dir = tmpDir();
        const capture = open(path.join(dir, 'cancelled.png'));
        await waitForOverlay(x);
        xdotool(x, 'mousemove', ...centre(win.geometry));
        await sleep(100);
        await end(x);
        await ended(capture, 5000);
        assert.deepEqual(fs.readdirSync(dir), []);
        await assertNothingLeft(x, before);
      }));
    }
  }
});

test('Close while scrolling saves the frames taken so far', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x, { page: 3000 });
    // The window reports every step it takes: three steps mean that at
    // least two frames were stitched, whatever the machine's load.
    let steps = 0;
    win.proc.stderr.on('data', (d) => { steps += (String(d).match(/offset \d+/g) || []).length; });
    const file = path.join(tmpDir(), 'stopped.png');
    const capture = open(file);
    await pickAt(x, ...centre(win.geometry));
    await until('three scroll steps', () => steps >= 3, 20000);
    strata.Close();
    strata.Close();
    await ended(capture, 5000);
    const img = readPng(file);
    const frameHeight = win.geometry.height - 2 * FRAME_INSET;
    assert.ok(img.height > frameHeight, 'more than one frame was kept');
    assert.ok(img.height < 3000 - 2 * FRAME_INSET - 37 * 5, 'the capture stopped early');
    assertImageShows(img, expectedRows(win.opts),
      { frameWidth: win.geometry.width - 2 * FRAME_INSET, prefix: true });
  });
});

test('the first Open wins: a second one is refused at once, whatever the timing', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x);
    const dir = tmpDir();
    // Pairs of calls in one tick: the first always claims the capture.
    for (let pair = 0; pair < 20; pair++) {
      const first = open(path.join(dir, `first-${pair}.png`));
      const second = open(path.join(dir, `second-${pair}.png`));
      await withTimeout(second.done, 5000, `the refused Open of pair ${pair}`);
      assert.equal(first.calls.length, 0, `pair ${pair}: the first capture goes on`);
      strata.Close();
      await withTimeout(first.done, 5000, `the first Open of pair ${pair}`);
      assert.deepEqual([first.calls, second.calls], [[[]], [[]]]);
    }
    assert.deepEqual(fs.readdirSync(dir), []);
    // And a capture that runs to its end is the first one's.
    const captures = [open(path.join(dir, 'a.png')), open(path.join(dir, 'b.png'))];
    await withTimeout(captures[1].done, 5000, 'the refused Open');
    await pickAt(x, ...centre(win.geometry));
    await ended(captures[0]);
    assert.deepEqual(fs.readdirSync(dir), ['a.png']);
    assertImageShows(readPng(path.join(dir, 'a.png')), expectedRows(win.opts),
      { frameWidth: win.geometry.width - 2 * FRAME_INSET });
  });
});

test('a Close in the same tick as Open ends that capture before any overlay shows', opt,
  async () => {
    await withDisplay({}, async (x) => {
      await scrollWindow(x);
      const idsBefore = windowIds(x);
      const dir = tmpDir();
      const capture = open(path.join(dir, 'never.png'));
      strata.Close();
      await ended(capture, 5000);
      assert.equal(overlayShown(x), false);
      await assertNothingLeft(x, idsBefore);
      // The next capture is not touched by that Close.
      const next = open(path.join(dir, 'next.png'));
      await waitForOverlay(x);
      xdotool(x, 'key', 'Escape');
      await ended(next, 5000);
      assert.deepEqual(fs.readdirSync(dir), []);
    });
  });

test('an Open made from the callback starts a new capture', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x, { scrolls: false });
    const dir = tmpDir();
    let second;
    const first = open(path.join(dir, 'first.png'));
    const secondStarted = first.done.then(() => { second = open(path.join(dir, 'second.png')); });
    await waitForOverlay(x);
    xdotool(x, 'key', 'Escape');
    await ended(first, 5000);
    await secondStarted;
    await pickAt(x, ...centre(win.geometry));
    await ended(second);
    assert.deepEqual(fs.readdirSync(dir), ['second.png']);
    assertImageShows(readPng(path.join(dir, 'second.png')), expectedRows(win.opts),
      { frameWidth: win.geometry.width - 2 * FRAME_INSET });
  });
});

test('a path in a missing folder is refused before the overlay appears', opt, async () => {
  await withDisplay({}, async (x) => {
    await scrollWindow(x, { scrolls: false });
    const dir = tmpDir();
    const reasons = [];
    await withTimeout(new Promise((resolve) => {
      strata.Open(path.join(dir, 'missing', 'page.png'), resolve, { onEnd: (r) => reasons.push(r) });
    }), 5000, 'the callback, with no pick');
    assert.deepEqual(reasons, ['write-failed']);
    assert.equal(overlayShown(x), false);
    assert.deepEqual(fs.readdirSync(dir), []);
  });
});

test('the path argument: cut at a NUL, any value by its string form, relative to the cwd',
  opt, async (t) => {
    const cases = [
      // [what, the argument given the folder, the file expected in it]
      ['a NUL ends the path; an existing file is replaced', (dir) => `${dir}/shot.jpg\0.png`, 'shot.jpg'],
      ['a number, relative to the current directory', () => 42, '42'],
      ['an object with toString', () => ({ toString: () => 'named.png' }), 'named.png'],
    ];
    for (const [what, arg, expected] of cases) {
      await t.test(what, () => withDisplay({}, async (x) => {
        const win = await scrollWindow(x, { scrolls: false });
        const dir = tmpDir();
        fs.writeFileSync(path.join(dir, 'shot.jpg'), 'old');
        const cwd = process.cwd();
        process.chdir(dir);
        try {
          const capture = open(arg(dir));
          await pickAt(x, ...centre(win.geometry));
          await ended(capture);
        } finally {
          process.chdir(cwd);
        }
        assert.deepEqual(fs.readdirSync(dir).sort(), [...new Set(['shot.jpg', expected])].sort());
        assertImageShows(readPng(path.join(dir, expected)), expectedRows(win.opts),
          { frameWidth: win.geometry.width - 2 * FRAME_INSET });
      }));
    }
  });

for (const wm of [false, true]) {
  test(`a dock cannot be picked: the window beneath it is${wm ? ' (window manager)' : ''}`, opt,
    async () => {
      await withDisplay({ wm }, async (x) => {
        const win = await scrollWindow(x, { scrolls: false });
        // A narrow dock over the window's middle, raised above it.
        const dock = await scrollWindow(x, { x: 150, y: 120, width: 120, height: 60,
          page: 60, type: 'dock', scrolls: false });
        const file = path.join(tmpDir(), 'under-dock.png');
        const capture = open(file);
        await pickAt(x, ...centre(dock.geometry));
        await ended(capture);
        const img = readPng(file);
        assert.equal(img.width, win.geometry.width - 2 * FRAME_INSET);
        assert.equal(img.height, win.geometry.height - 2 * FRAME_INSET);
      });
    });
}

test('a window mapped while the user picks does not cover the overlay', opt, async () => {
  await withDisplay({}, async (x) => {
    await scrollWindow(x);
    const capture = open(path.join(tmpDir(), 'late.png'));
    await waitForOverlay(x);
    const late = await scrollWindow(x, { x: 400, y: 300 });
    // The first child listed is the top of the stacking order. One listing
    // is judged as a whole, and a loaded machine gets time to raise.
    let topLine = '';
    await until('the overlay to be on top again', () => {
      const listing = x.tool('xwininfo', '-root', '-children');
      topLine = listing.split('\n').find((l) => /^\s+0x/.test(l)) || '';
      return /StrataOverlay/.test(topLine);
    }, 15000);
    assert.doesNotMatch(topLine, new RegExp(late.id));
    strata.Close();
    await ended(capture, 5000);
  });
});

// What the user sees while picking: the desktop as it was when the capture
// started, with the window under the pointer framed in blue over its
// outermost two pixels. The screen is read back with the binding add-on.
const bindingPath = path.join(root, 'build', 'Release', 'binding.node');
test('the overlay shows the frozen desktop and frames the hovered window', {
  skip: skip || (!fs.existsSync(bindingPath) && `${bindingPath} is not built: screen read-back skipped`),
}, async () => {
  const binding = require(bindingPath);
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x);
    const other = await scrollWindow(x, { x: 520, y: 300, width: 200, height: 150 });
    const g = win.geometry;
    const width = 1024;
    const before = binding.CaptureScreenSync();
    const capture = open(path.join(tmpDir(), 'look.png'));
    await waitForOverlay(x);
    // The live window goes away; the frozen picture keeps it.
    other.proc.kill('SIGTERM');
    await until('the other window to close', () => !windowIds(x).has(other.id));
    xdotool(x, 'mousemove', 1, 1);
    xdotool(x, 'mousemove', ...centre(g));
    await sleep(300);
    const shown = binding.CaptureScreenSync();
    strata.Close();
    await ended(capture, 5000);
    const stride = width * 4;
    const border = [0x69, 0x7f, 0xda];
    let framed = 0;
    for (let y = 0; y < 768; y++) {
      for (let px = 0; px < width; px++) {
        const o = y * stride + px * 4;
        const inWin = px >= g.x && px < g.x + g.width && y >= g.y && y < g.y + g.height;
        const inner = px >= g.x + 2 && px < g.x + g.width - 2 && y >= g.y + 2 && y < g.y + g.height - 2;
        const want = inWin && !inner ? border : [before[o], before[o + 1], before[o + 2]];
        const got = [shown[o], shown[o + 1], shown[o + 2]];
        if (got.some((v, i) => v !== want[i])) assert.fail(`(${px}, ${y}) shows ${got}, not ${want}`);
        if (inWin && !inner) framed++;
      }
    }
    assert.equal(framed, 2 * (g.width + g.height) * 2 - 16);
  });
});

// ---------------------------------------------------------------------------
// Repaint pacing (Open's third argument).

test('Open checks its options before it queues anything', opt, async () => {
  let called = false;
  const callback = () => { called = true; };
  for (const options of [null, 42, 'repaint', true]) {
    assert.throws(() => strata.Open('/tmp/never.png', callback, options), TypeError,
      `options ${String(options)}`);
  }
  for (const pace of ['fast', 'Repaint', '', 5, null, { toString: () => 'repaint' }]) {
    assert.throws(() => strata.Open('/tmp/never.png', callback, { pace }), RangeError,
      `pace ${String(pace)}`);
  }
  const throwing = { get pace() { throw new EvalError('no pace'); } };
  assert.throws(() => strata.Open('/tmp/never.png', callback, throwing), EvalError);
  await sleep(200);
  assert.equal(called, false, 'a call that threw queued no capture');
});

// Opens a capture with the given options, picks the window and returns the
// PNG and how long the capture took from the click.
async function captureWindow(x, win, options) {
  const file = path.join(tmpDir(), `page-${options ? options.pace : 'default'}.png`);
  const calls = [];
  let resolve;
  const done = new Promise((r) => { resolve = r; });
  const args = [file, (...a) => { calls.push(a); resolve(); }];
  if (options !== undefined) args.push(options);
  assert.equal(strata.Open(...args), undefined);
  await pickAt(x, ...centre(win.geometry));
  const clicked = Date.now();
  await withTimeout(done, 60000, 'the Open callback');
  const ms = Date.now() - clicked;
  await sleep(100);
  assert.deepEqual(calls, [[]], 'the callback runs once, with no arguments');
  return { img: readPng(file), ms };
}

test('a capture paced by repaints stitches exactly the rows of the default one', opt, async () => {
  await withDisplay({}, async (x) => {
    const opts = { height: 260, page: 1500, step: 37, header: 12 };
    const rows = expectedRows({ ...opts, width: 300 });
    const results = {};
    for (const options of [undefined, { pace: 'tick' }, { pace: 'repaint' }]) {
      // A fresh window each time: every capture starts at the top of the page.
      const win = await scrollWindow(x, opts);
      const { img, ms } = await captureWindow(x, win, options);
      assertImageShows(img, rows, { frameWidth: win.geometry.width - 2 * FRAME_INSET });
      results[options ? options.pace : 'default'] = { img, ms };
      win.proc.kill();
      await until('the window to go', () => !windowIds(x).has(win.id));
    }
    assert.ok(results.repaint.img.data.equals(results.default.img.data), 'the same image, byte for byte');
    if (process.env.DCAP_TEST_VERBOSE) {
      process.stderr.write(`default ${results.default.ms} ms, tick ${results.tick.ms} ms, repaint ${results.repaint.ms} ms\n`);
    }
  });
});

// ---------------------------------------------------------------------------
// How a capture ended, as the native side reports it (options.onEnd, and the
// package's scrollingCapture).

test('every way a capture ends has its reason, reported once before the callback', opt,
  async (t) => {
    const capture = require(root);
    const cases = [
      // [reason, what ends the capture, the path in a folder, expected file]
      ['not-scrollable', async (x, win) => pickAt(x, ...centre(win.geometry)), 'page.png', true],
      ['cancelled', async (x) => { await waitForOverlay(x); xdotool(x, 'key', 'Escape'); }, 'page.png', false],
      ['closed', async (x) => { await waitForOverlay(x); strata.Close(); }, 'page.png', false],
      ['write-failed', async () => {}, 'missing/page.png', false],
    ];
    for (const [reason, end, name, written] of cases) {
      await t.test(reason, () => withDisplay({}, async (x) => {
        const win = await scrollWindow(x, { scrolls: false });
        const dir = tmpDir();
        const file = path.join(dir, name);
        const order = [];
        const ended = new Promise((resolve) => {
          strata.Open(file, () => { order.push('callback'); resolve(); },
            { onEnd: (r) => order.push(r) });
        });
        await end(x, win);
        await withTimeout(ended, 20000, 'the callback');
        await sleep(100);
        assert.deepEqual(order, [reason, 'callback']);
        assert.equal(fs.existsSync(file), written);
        // The package's promise says the same.
        const again = path.join(dir, 'again', name);
        fs.mkdirSync(path.dirname(path.join(dir, 'again', 'page.png')), { recursive: true });
        const viaPackage = capture.scrollingCapture(again);
        await end(x, win);
        const got = await viaPackage;
        assert.deepEqual({ path: got.path, written: got.written, reason: got.reason },
          { path: again, written, reason });
      }));
    }
    await t.test('refused and no-display', () => withDisplay({}, async (x) => {
      await scrollWindow(x, { scrolls: false });
      const first = capture.scrollingCapture(path.join(tmpDir(), 'first.png'));
      const second = await capture.scrollingCapture(path.join(tmpDir(), 'second.png'));
      assert.equal(second.reason, 'refused');
      assert.equal(second.written, false);
      strata.Close();
      assert.equal((await first).reason, 'closed');
      const saved = process.env.DISPLAY;
      delete process.env.DISPLAY;
      try {
        assert.equal((await capture.scrollingCapture(path.join(tmpDir(), 'x.png'))).reason, 'no-display');
      } finally {
        process.env.DISPLAY = saved;
      }
    }));
    assert.throws(() => strata.Open('/tmp/never.png', () => {}, { onEnd: 42 }), TypeError);
  });

// ---------------------------------------------------------------------------
// Steering a capture: scroll methods, the start, the direction and limits.

test('scroll methods, fromTop, direction and limits: each image is the document', opt, async (t) => {
  const capture = require(root);
  const tall = { width: 300, height: 240, page: 900, step: 37 };
  const wide = { width: 320, height: 200, page: 1100, step: 41, wide: true };
  const cases = [
    // [what, window, options, reason, method, rows (expectedRows extras), rows kept]
    ['wheel only', { ...tall, answers: 'wheel' }, {}, 'saved', 'wheel', {}],
    ['keys only: auto falls back to keys', { ...tall, answers: 'keys' }, {}, 'saved', 'keys', {}],
    ['keys asked for', { ...tall, answers: 'both' }, { scroll: 'keys' }, 'saved', 'keys', {}],
    ['ignores everything', { ...tall, answers: 'none' }, {}, 'not-scrollable', null, { scrolls: false }],
    ['part-way down, fromTop', { ...tall, start: 300 }, { fromTop: true }, 'saved', 'wheel', {}],
    ['part-way down, by keys, fromTop', { ...tall, start: 300, answers: 'keys' }, { fromTop: true },
      'saved', 'keys', {}],
    ['part-way down, where it is', { ...tall, start: 300 }, {}, 'saved', 'wheel', { start: 300 }],
    ['maxHeight 500', { ...tall, page: 1500 }, { maxHeight: 500 }, 'limit', 'wheel', {}, 500],
    ['wide document, right', wide, { direction: 'right' }, 'saved', 'wheel', {}],
    ['wide document by keys, right', { ...wide, answers: 'keys' }, { direction: 'right' }, 'saved',
      'keys', {}],
  ];
  for (const [what, winOpts, options, reason, method, rowOpts, kept] of cases) {
    await t.test(what, () => withDisplay({}, async (x) => {
      const win = await scrollWindow(x, winOpts);
      const file = path.join(tmpDir(), 'page.png');
      const frames = [];
      const result = capture.scrollingCapture(file,
        { ...options, scrollBarWidth: 0, onFrame: (f) => frames.push(f) });
      await pickAt(x, ...centre(win.geometry));
      const r = await withTimeout(result, 60000, 'the capture');
      assert.equal(r.reason, reason);
      assert.equal(r.method, method);
      assert.equal(r.written, true);
      const across = winOpts.wide ? win.geometry.height : win.geometry.width;
      const along = winOpts.wide ? win.geometry.width : win.geometry.height;
      let img = readPng(file);
      assert.deepEqual([r.width, r.height], [img.width, img.height]);
      if (winOpts.wide) img = transposeImage(img);
      let rows = expectedRows({ ...winOpts, start: 0, height: along, ...rowOpts });
      if (kept !== undefined) {
        assert.equal(img.height, kept);
        rows = rows.slice(0, kept);
      }
      assertImageShows(img, rows, { frameWidth: across - 2 * FRAME_INSET, crop: 0 });
      // onFrame: once per stitched frame, in order, the image growing.
      assert.equal(frames.length, r.frames);
      const grown = (f) => (winOpts.wide ? f.width : f.height);
      frames.forEach((f, i) => {
        assert.equal(f.index, i);
        if (i > 0) {
          assert.ok(grown(f) > grown(frames[i - 1]), `frame ${i} grows the image`);
          assert.equal(f.method, method);
        }
      });
      assert.equal(grown(frames[frames.length - 1]), winOpts.wide ? r.width : r.height);
    }));
  }
});

test('Esc while scrolling stops with the rows so far; a throwing onFrame does not', opt, async () => {
  await withDisplay({}, async (x) => {
    const win = await scrollWindow(x, { page: 3000 });
    const file = path.join(tmpDir(), 'stopped.png');
    {
      let pressed = false;
      // What onFrame throws is an uncaught exception, one for each frame;
      // caught here, so that the test runner does not take it as its own.
      const thrown = [];
      process.setUncaughtExceptionCaptureCallback((e) => thrown.push(e.message));
      let r;
      try {
        const result = require(root).scrollingCapture(file, {
          onFrame: (f) => {
            if (f.index === 3 && !pressed) {
              pressed = true;
              xdotool(x, 'key', 'Escape');
            }
            throw new Error(`frame ${f.index}`);
          },
        });
        await pickAt(x, ...centre(win.geometry));
        r = await withTimeout(result, 30000, 'the capture');
      } finally {
        process.setUncaughtExceptionCaptureCallback(null);
      }
      assert.deepEqual(thrown, thrown.map((_, i) => `frame ${i}`));
      assert.ok(thrown.length >= 4, `${thrown.length} exceptions`);
      assert.equal(r.reason, 'stopped');
      assert.equal(r.method, 'wheel');
      assert.ok(r.frames >= 4 && r.frames < 20, `${r.frames} frames`);
      const img = readPng(file);
      assert.equal(img.height, r.height);
      assertImageShows(img, expectedRows(win.opts),
        { frameWidth: win.geometry.width - 2 * FRAME_INSET, prefix: true });
    }
  });
});

test('Open checks the steering options on the calling thread', opt, async () => {
  let called = false;
  const callback = () => { called = true; };
  const bad = [
    [{ scroll: 'message' }, RangeError], [{ scroll: 'pages' }, RangeError], [{ scroll: 1 }, RangeError],
    [{ fromTop: 'yes' }, TypeError], [{ direction: 'left' }, RangeError],
    [{ maxHeight: 0 }, RangeError], [{ maxHeight: 200001 }, RangeError], [{ maxHeight: 10.5 }, RangeError],
    [{ maxHeight: '500' }, TypeError], [{ maxSteps: 0 }, RangeError], [{ timeout: -1 }, RangeError],
    [{ stepDelay: 9 }, RangeError], [{ startDelay: NaN }, RangeError], [{ scrollBarWidth: -1 }, RangeError],
    [{ onFrame: 1 }, TypeError],
    [{ window: '0x1' }, TypeError], [{ window: 0 }, RangeError], [{ window: 1.5 }, RangeError],
    [{ region: [0, 0, 100, 100] }, TypeError], [{ region: { left: 0, top: 0, width: 100 } }, TypeError],
    [{ region: { left: 0, top: 0, width: 0, height: 100 } }, RangeError],
    [{ region: { left: 0, top: 0, width: 100, height: 10 } }, RangeError],
    [{ region: { left: 0.5, top: 0, width: 100, height: 100 } }, RangeError],
    [{ window: 5, region: { left: 0, top: 0, width: 100, height: 100 } }, TypeError],
  ];
  for (const [options, type] of bad) {
    assert.throws(() => strata.Open('/tmp/never.png', callback, options), type, JSON.stringify(options));
  }
  await sleep(200);
  assert.equal(called, false, 'a call that threw queued no capture');
});

// A source given from script: no overlay, no pick, no pointer input at all
// (no xdotool here).
test('a window or a region from script is captured at once; a gone window is no-window', opt,
  async (t) => {
    const capture = require(root);
    const winOpts = { width: 300, height: 240, page: 900, step: 37 };
    const maxOffset = winOpts.page - winOpts.height;
    // Page rows [first, last] seen from frame column `dx` on.
    const pageRows = (first, last, dx) => {
      const rows = [];
      for (let r = first; r <= last; r++) rows.push((cx) => pagePixel(cx + dx, r));
      return rows;
    };
    const cases = [
      ['the window', (g, id) => ({ window: id }), winOpts.width, pageRows(0, winOpts.page - 1, 0)],
      ['a region of it', (g) => ({ region: { left: g.x + 40, top: g.y + 30, width: 200, height: 150 } }),
        200, pageRows(30, maxOffset + 30 + 150 - 1, 40)],
    ];
    for (const [what, source, width, rows] of cases) {
      await t.test(what, () => withDisplay({}, async (x) => {
        const win = await scrollWindow(x, winOpts);
        const file = path.join(tmpDir(), 'source.png');
        const r = await withTimeout(capture.scrollingCapture(file,
          { ...source(win.geometry, parseInt(win.id, 16)), scroll: 'wheel', scrollBarWidth: 0 }),
        60000, 'the capture');
        assert.equal(r.reason, 'saved');
        assert.equal(overlayShown(x), false);
        assertImageShows(readPng(file), rows, { frameWidth: width, crop: 0 });
        if (what !== 'the window') return;
        win.proc.kill('SIGTERM');
        await until('the client to go', () => !windowIds(x).has(win.id));
        const gone = path.join(tmpDir(), 'gone.png');
        const g = await withTimeout(capture.scrollingCapture(gone, { window: parseInt(win.id, 16) }),
          10000, 'the capture of a gone window');
        assert.equal(g.reason, 'no-window');
        assert.equal(g.written, false);
        assert.equal(fs.existsSync(gone), false);
      }));
    }
  });

// A pane between a static sidebar, a header and a footer bar, dragged on the
// overlay: the image is the pane's document, and the overlay framed the
// rectangle while it was dragged. A drag cancelled with Esc leaves the
// capture picking.
test('a dragged region of a pane is captured whole; Esc while dragging drops only the drag', {
  skip: skip || (!fs.existsSync(bindingPath) && `${bindingPath} is not built: screen read-back skipped`),
}, async () => {
  const binding = require(bindingPath);
  const capture = require(root);
  await withDisplay({}, async (x) => {
    const o = { x: 60, y: 50, width: 420, height: 300, page: 1000, step: 37, sidebar: 90, header: 30,
      footer: 24 };
    const win = await scrollWindow(x, o);
    const g = win.geometry;
    // The pane: right of the sidebar, between the header and the footer bar.
    const left = g.x + o.sidebar + 4;
    const top = g.y + o.header + 4;
    const right = g.x + g.width - 6;  // last column of the rectangle
    const bottom = g.y + g.height - o.footer - 5;
    const file = path.join(tmpDir(), 'pane.png');
    const result = capture.scrollingCapture(file, { scrollBarWidth: 0 });
    await waitForOverlay(x);
    const dragTo = async (px, py) => {
      xdotool(x, 'mousemove', left, top);
      await sleep(50);
      xdotool(x, 'mousedown', 1);
      for (let i = 1; i <= 5; i++) {
        xdotool(x, 'mousemove', left + Math.round(((px - left) * i) / 5), top + Math.round(((py - top) * i) / 5));
        await sleep(20);
      }
    };
    // Dragged, then dropped with Esc: the button's release picks nothing.
    await dragTo(left + 100, top + 100);
    xdotool(x, 'key', 'Escape');
    xdotool(x, 'mouseup', 1);
    await sleep(200);
    assert.equal(overlayShown(x), true, 'Esc while dragging does not end the capture');
    await dragTo(right, bottom);
    await until('the rectangle on the overlay', () => {
      const shown = binding.CaptureScreenSync();
      const at = (px, py) => [...shown.subarray((py * 1024 + px) * 4, (py * 1024 + px) * 4 + 3)];
      return [at(left - 1, top - 1), at(right + 2, bottom + 2), at(left + 50, top - 2)]
        .every((p) => p.join() === [0x69, 0x7f, 0xda].join());
    });
    xdotool(x, 'mouseup', 1);
    const r = await withTimeout(result, 60000, 'the capture');
    assert.equal(r.reason, 'saved');
    const maxOffset = o.page - (o.height - o.header - o.footer);
    const firstRow = top - g.y - o.header;
    const rows = [];
    for (let p = firstRow; p <= maxOffset + bottom - g.y - o.header; p++) {
      rows.push((cx) => pagePixel(cx + left - g.x, p));
    }
    assertImageShows(readPng(file), rows, { frameWidth: right - left + 1, crop: 0 });
  });
});
