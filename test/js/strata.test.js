'use strict';
// The strata add-on end to end, on each platform's desktop
// (helpers/desktop.js: a private X server driven through XTest, Windows'
// desktop driven through SendInput; `npm run test:win32` runs this file in
// the real node.exe under Wine): Open and Close from script, the overlay,
// the pick made as a user would make it, and the stitched PNG compared row
// for row with the page that the scrolling clients draw
// (test/clients/page.h gives the formula). What one platform cannot do is
// marked in helpers/desktop.js's CANNOT table.

const test = require('node:test');
const { describe, it } = test;
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FRAME_INSET, pagePixel, expectedRows, readPng, assertImageShows, transposeImage } = require('./helpers/page');
const { openCapture, ended } = require('./helpers/open');
const { eachDriver, on, cannot, isHighlight } = require('./helpers/desktop');
const { until, holdsFor, withTimeout, sleep } = require('./helpers/wait');
const { compareRows, describe: describeRows } = require('./helpers/rows');

const root = path.resolve(__dirname, '..', '..');

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'strata-test-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A small seeded generator (mulberry32), so that a failing run can be
// repeated with DCAP_MANUAL_SEED.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The page row each image row shows (-1 for a row that is no page row).
function pageRowsOf(img) {
  const rows = [];
  for (let y = 0; y < img.height; y++) {
    const o = y * img.width * 4;
    const r = img.data[o] + 256 * (img.data[o + 1] >> 4);
    let ok = true;
    for (let cx = 0; cx < img.width && ok; cx++) {
      const want = pagePixel(cx + FRAME_INSET, r);
      const p = o + cx * 4;
      ok = img.data[p] === want[0] && img.data[p + 1] === want[1] && img.data[p + 2] === want[2];
    }
    rows.push(ok ? r : -1);
  }
  return rows;
}

const frameWidthOf = (page) => page.geometry.width - 2 * FRAME_INSET;

// The inputs each platform's client answers by default.
const DEFAULT_METHOD = { x11: 'wheel', win32: 'message' };

eachDriver(describe, 'scrolling capture', (driver) => {
  const strata = driver.addon('strata');
  const open = (file) => openCapture(strata, file);

  // A desktop for one test; Close and the desktop's end afterwards, whatever
  // happened.
  async function withDesktop(opts, fn) {
    const d = await driver.start({ width: 1024, height: 768, ...opts });
    try {
      await fn(d);
    } finally {
      strata.Close();
      await d.stop();
    }
  }

  // A capture of a picked or given source, with how it ended: through the
  // package's promise on X11, through Open and onEnd on Windows (whose
  // node.exe runs the add-ons from the Windows build, not the package).
  function captureWith(file, options) {
    if (driver.name === 'x11') return require(root).scrollingCapture(file, options);
    return new Promise((resolve) => {
      let details = null;
      strata.Open(file, () => resolve(details), { ...options, onEnd: (r, d) => { details = { reason: r, ...d }; } });
    });
  }

  it('Open checks its callback before it queues anything; Close is always safe', async () => {
    for (const callback of [undefined, null, 42, 'callback', {}, [() => {}]]) {
      assert.throws(() => strata.Open('never.png', callback), TypeError, `callback ${typeof callback}`);
    }
    let called = false;
    assert.throws(() => strata.Open(Symbol('path'), () => { called = true; }), TypeError);
    const throwing = { toString() { throw new RangeError('no path'); } };
    assert.throws(() => strata.Open(throwing, () => { called = true; }), RangeError);
    assert.deepEqual(Object.keys(strata), ['Open', 'Close']);
    assert.equal(strata.Close(), undefined);
    assert.equal(strata.Close(1, 2, 3), undefined);
    await holdsFor(200, 'a call that threw queued no capture', () => !called);
  });

  it('without a display the callback still runs once and nothing is written', on(driver, 'DISPLAY'), async () => {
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

  // Captures that end by themselves, at the end of the page: the image
  // shows the whole page once, row for row, with its rightmost 20 columns
  // transparent.
  const wholePages = [
    ['a scrollable window: its whole page', {}],
    ['a scrollable window: its whole page (window manager)', {}, { wm: true }, 'window manager'],
    ['a sticky header: once, at the top', { header: 30, page: 600, step: 29 }],
    ['a window that does not scroll: one frame', { scrolls: false }],
    ['a long page at a larger step', { page: 1500, step: 90, height: 300 }],
    ['steps that leave 20 rows in view between a sticky header and footer lose no row',
      { width: 300, height: 564, header: 30, footer: 30, page: 2400, step: 480 }, {}, 'footer'],
  ];
  for (const [name, opts, desktopOpts = {}, what] of wholePages) {
    it(`picking a window stitches its page: ${name}`, on(driver, what), () => withDesktop(desktopOpts, async (d) => {
      const page = await d.openPage(opts);
      const before = d.snapshot();
      const file = path.join(tmpDir(), 'page.png');
      const capture = open(file);
      assert.equal(capture.result, undefined, 'Open returns undefined');
      assert.equal(capture.calls.length, 0, 'Open returns before the capture ends');
      await d.pick(page);
      await ended(capture);
      const img = readPng(file);
      if (opts.scrolls === false) assert.equal(img.height, page.geometry.height - 2 * FRAME_INSET);
      assertImageShows(img, expectedRows(page.opts), { frameWidth: frameWidthOf(page) });
      await d.assertNothingLeft(before);
    }));
  }

  // Windows that are slow or gliding: every frame must show a settled
  // window, with either pace.
  it('a gliding window and a first step slow to repaint are stitched row for row', on(driver, 'gliding client'),
    () => withDesktop({}, async (d) => {
      const cases = [
        // Each step glides for longer than a tick, its frames painted top half first.
        { name: 'smooth scrolling', opts: { height: 300, page: 1500, step: 60, header: 20, smooth: 240 } },
        // The first step repaints after more than a tick, as under load.
        { name: 'first step late', opts: { height: 300, page: 1000, step: 60, header: 20, firstDelay: 320 } },
      ];
      for (const c of cases) {
        for (const pace of ['tick', 'repaint']) {
          const page = await d.openPage(c.opts);
          const { img } = await captureWindow(d, page, { pace });
          assertImageShows(img, expectedRows({ ...c.opts, width: 300 }), { frameWidth: frameWidthOf(page) });
          await page.close();
        }
      }
    }));

  // The frozen desktop is only what the user picks from: the image begins
  // with the window as it is when it is picked, seen through the overlay's
  // hole.
  it('the first frame shows the picked window live, not as it was frozen', on(driver, 'live first frame'),
    () => withDesktop({}, async (d) => {
      const page = await d.openPage();
      const file = path.join(tmpDir(), 'live.png');
      const capture = open(file);
      await d.waitForOverlay();
      const [offset] = await page.client.cmd('scroll 3'); // under the overlay, after the freeze
      assert.equal(offset, 3 * 37);
      await d.pick(page);
      await ended(capture);
      assertImageShows(readPng(file), expectedRows(page.opts).slice(offset), { frameWidth: frameWidthOf(page) });
    }));

  it('the pointer stays on the clicked pixel while the capture scrolls', () => withDesktop({}, async (d) => {
    const page = await d.openPage({ page: 1400 });
    const [cx, cy] = page.centre();
    const before = d.snapshot();
    const file = path.join(tmpDir(), 'confined.png');
    const capture = open(file);
    await d.pick(page);
    await until('the first scroll step', async () => (await page.steps()) >= 1, 20000);
    // Relative motion, as a mouse makes it, is held back ...
    assert.deepEqual(await d.nudge(40, -25), { x: cx, y: cy }, 'relative motion is held back');
    // ... and a jump elsewhere is undone (on X11 before the next scroll
    // step, which therefore still reaches the picked window).
    await d.move(900, 700);
    if (driver.name === 'win32') assert.deepEqual(await d.pointer(), { x: cx, y: cy }, 'so is a jump elsewhere');
    await ended(capture);
    assertImageShows(readPng(file), expectedRows(page.opts), { frameWidth: frameWidthOf(page) });
    await d.assertNothingLeft(before);
  }));

  const endsBeforeThePick = [
    ['Esc (other keys do nothing)', async (d) => {
      await d.key('a');
      await d.key('Return');
      await holdsFor(300, 'keys other than Esc leave the overlay up', () => d.overlayShown());
      await d.key('Escape');
    }],
    ['a right click (the press alone does nothing)', async (d) => {
      await d.press('right');
      await holdsFor(300, 'the right button pressed leaves the overlay up', () => d.overlayShown());
      await d.release('right');
    }],
    ['Close', async () => {
      assert.equal(strata.Close(), undefined);
    }],
    ['Alt+F4 on the overlay', async (d) => {
      await d.key('Alt+F4');
    }, 'Alt+F4'],
  ];
  for (const [name, end, what] of endsBeforeThePick) {
    for (const wm of [false, true]) {
      it(`ending the capture before a window is picked writes no file: ${name}${wm ? ' (window manager)' : ''}`,
        on(driver, what, { skip: wm && cannot(driver, 'window manager') }),
        () => withDesktop({ wm }, async (d) => {
          const page = await d.openPage();
          const before = d.snapshot();
          const dir = tmpDir();
          const capture = open(path.join(dir, 'cancelled.png'));
          await d.waitForOverlay();
          await d.move(...page.centre());
          await until('the hovered window framed', () => d.framed(page));
          await end(d);
          await ended(capture, 5000);
          assert.deepEqual(fs.readdirSync(dir), []);
          assert.equal(await page.steps(), 0, 'the window was never scrolled');
          await d.assertNothingLeft(before);
        }));
    }
  }

  // Captures stopped while they scroll keep what they have: the frames so
  // far, a prefix of the page. Three steps mean that at least two frames
  // were stitched, whatever the machine's load.
  const stoppedWhileScrolling = [
    ['Close', async () => { strata.Close(); strata.Close(); }],
    ['Esc', async (d) => { await d.key('Escape'); }],
    ['the picked window closes', async (d, page) => { page.proc.kill(); }],
  ];
  for (const [name, stop] of stoppedWhileScrolling) {
    it(`stopped while scrolling, the frames so far are saved: ${name}`, () => withDesktop({}, async (d) => {
      const page = await d.openPage({ page: 3000 });
      const file = path.join(tmpDir(), 'stopped.png');
      const capture = open(file);
      await d.pick(page);
      await until('three scroll steps', async () => (await page.steps()) >= 3, 20000);
      await stop(d, page);
      await ended(capture, 8000);
      const img = readPng(file);
      const frameHeight = page.geometry.height - 2 * FRAME_INSET;
      assert.ok(img.height > frameHeight, 'more than one frame was kept');
      assert.ok(img.height < 3000 - 2 * FRAME_INSET - 37 * 5, 'the capture stopped early');
      // A window that went away leaves the desktop behind it in the last
      // frame: only the frames before it show the page.
      const shown = name === 'the picked window closes'
        ? { ...img, height: Math.min(img.height, frameHeight + 37) } : img;
      assertImageShows(shown, expectedRows(page.opts), { frameWidth: frameWidthOf(page), prefix: true });
    }));
  }

  it('a window that stops answering does not hold the capture for ever', on(driver, 'hung window'),
    () => withDesktop({}, async (d) => {
      const page = await d.openPage({ page: 3000, hang: true });
      const file = path.join(tmpDir(), 'hung.png');
      const capture = open(file);
      await d.pick(page);
      await ended(capture, 20000);
      assertImageShows(readPng(file), expectedRows(page.opts), { frameWidth: frameWidthOf(page), prefix: true });
      page.proc.kill();
    }));

  it('the first Open wins: a second one is refused at once, whatever the timing', () => withDesktop({}, async (d) => {
    const page = await d.openPage();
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
    await ended(captures[1], 5000);
    await d.waitForOverlay();
    assert.equal(captures[0].calls.length, 0, 'the live capture goes on');
    await d.pick(page);
    await ended(captures[0]);
    assert.deepEqual(fs.readdirSync(dir), ['a.png']);
    assertImageShows(readPng(path.join(dir, 'a.png')), expectedRows(page.opts), { frameWidth: frameWidthOf(page) });
  }));

  it('a Close in the same tick as Open ends that capture before any overlay shows', on(driver, 'same-tick close'),
    () => withDesktop({}, async (d) => {
    await d.openPage();
    const before = d.snapshot();
    const dir = tmpDir();
    const capture = open(path.join(dir, 'never.png'));
    strata.Close();
    await ended(capture, 5000);
    assert.equal(await d.overlayShown(), false);
    await d.assertNothingLeft(before);
    // The next capture is not touched by that Close.
    const next = open(path.join(dir, 'next.png'));
    await d.waitForOverlay();
    await d.key('Escape');
    await ended(next, 5000);
    assert.deepEqual(fs.readdirSync(dir), []);
  }));

  it('an Open made from the callback starts a new capture (the overlay comes up again)', () => withDesktop({}, async (d) => {
    const page = await d.openPage({ scrolls: false });
    const before = d.snapshot();
    const dir = tmpDir();
    let second;
    const first = open(path.join(dir, 'first.png'));
    const secondStarted = first.done.then(() => { second = open(path.join(dir, 'second.png')); });
    await d.waitForOverlay();
    await d.key('Escape');
    await ended(first, 5000);
    await secondStarted;
    await d.pick(page);
    await ended(second);
    assert.deepEqual(fs.readdirSync(dir), ['second.png']);
    assertImageShows(readPng(path.join(dir, 'second.png')), expectedRows(page.opts), { frameWidth: frameWidthOf(page) });
    await d.assertNothingLeft(before);
  }));

  const unwritable = [
    ['a missing folder', (dir) => path.join(dir, 'missing', 'page.png')],
    ['a folder in the way', (dir) => { fs.mkdirSync(path.join(dir, 'taken.png')); return path.join(dir, 'taken.png'); }],
  ];
  for (const [what, target] of unwritable) {
    it(`a path that cannot be written is refused before the overlay appears: ${what}`, () => withDesktop({}, async (d) => {
      await d.openPage({ scrolls: false });
      const before = d.snapshot();
      const dir = tmpDir();
      const file = target(dir);
      const listed = fs.readdirSync(dir);
      const reasons = [];
      await withTimeout(new Promise((resolve) => {
        strata.Open(file, resolve, { onEnd: (r) => reasons.push(r) });
      }), 10000, 'the callback, with no pick');
      assert.deepEqual(reasons, ['write-failed']);
      assert.equal(await d.overlayShown(), false);
      assert.deepEqual(fs.readdirSync(dir), listed, 'no file and no temporary left');
      await d.assertNothingLeft(before);
    }));
  }

  const pathArguments = [
    // [what, the argument given the folder, the file expected in it]
    ['a NUL ends the path; an existing file is replaced', (dir) => `${path.join(dir, 'shot.jpg')}\0.png`, 'shot.jpg'],
    ['a number, relative to the current directory', () => 42, '42'],
    ['an object with toString', () => ({ toString: () => 'named.png' }), 'named.png'],
  ];
  for (const [what, arg, expected] of pathArguments) {
    it(`the path argument: ${what}`, () => withDesktop({}, async (d) => {
      const page = await d.openPage({ scrolls: false });
      const dir = tmpDir();
      fs.writeFileSync(path.join(dir, 'shot.jpg'), 'old');
      const cwd = process.cwd();
      process.chdir(dir);
      try {
        const capture = open(arg(dir));
        await d.pick(page);
        await ended(capture);
      } finally {
        process.chdir(cwd);
      }
      assert.deepEqual(fs.readdirSync(dir).sort(), [...new Set(['shot.jpg', expected])].sort());
      assertImageShows(readPng(path.join(dir, expected)), expectedRows(page.opts), { frameWidth: frameWidthOf(page) });
    }));
  }

  for (const wm of [false, true]) {
    it(`a dock cannot be picked: the window beneath it is${wm ? ' (window manager)' : ''}`,
      on(driver, wm ? 'window manager' : 'dock'), () => withDesktop({ wm }, async (d) => {
        const page = await d.openPage({ scrolls: false });
        // A narrow dock over the window's middle, raised above it.
        const dock = await d.openPage({ x: 150, y: 120, width: 120, height: 60, page: 60, type: 'dock', scrolls: false });
        const file = path.join(tmpDir(), 'under-dock.png');
        const capture = open(file);
        await d.pick(page, dock.centre());
        await ended(capture);
        const img = readPng(file);
        assert.equal(img.width, page.geometry.width - 2 * FRAME_INSET);
        assert.equal(img.height, page.geometry.height - 2 * FRAME_INSET);
      }));
  }

  it('a window mapped while the user picks does not cover the overlay', on(driver, 'mapped while picking'),
    () => withDesktop({}, async (d) => {
      await d.openPage();
      const capture = open(path.join(tmpDir(), 'late.png'));
      await d.waitForOverlay();
      const late = await d.openPage({ x: 400, y: 300 });
      // The first child listed is the top of the stacking order. One
      // listing is judged as a whole, and a loaded machine gets time to raise.
      let topLine = '';
      await until('the overlay to be on top again', () => {
        const listing = d.server.tool('xwininfo', '-root', '-children');
        topLine = listing.split('\n').find((l) => /^\s+0x/.test(l)) || '';
        return /StrataOverlay/.test(topLine);
      }, 15000);
      assert.doesNotMatch(topLine, new RegExp(late.id));
      strata.Close();
      await ended(capture, 5000);
    }));

  // What the user sees while picking: the desktop as it was when the
  // capture started, drawn 1:1, with the window under the pointer framed in
  // blue over its outermost two pixels.
  it('the overlay shows the frozen desktop and frames the hovered window', () => withDesktop({}, async (d) => {
    const page = await d.openPage();
    const other = await d.openPage({ x: 520, y: 300, width: 200, height: 150 });
    const g = page.geometry;
    const dir = tmpDir();
    const before = await d.screen();
    const capture = open(path.join(dir, 'look.png'));
    await d.waitForOverlay();
    // The live window goes away; the frozen picture keeps it.
    await other.close();
    await d.move(1, 1);
    await d.move(...page.centre());
    await until('the hovered window framed', () => d.framed(page));
    const shown = await d.screen();
    strata.Close();
    await ended(capture, 5000);
    assert.deepEqual([shown.width, shown.height], [before.width, before.height]);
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
    assert.deepEqual(fs.readdirSync(dir), [], 'nothing written');
  }));

  // -------------------------------------------------------------------------
  // Repaint pacing (Open's third argument).

  it('Open checks its options before it queues anything', async () => {
    let called = false;
    const callback = () => { called = true; };
    for (const options of [null, 42, 'repaint', true]) {
      assert.throws(() => strata.Open('never.png', callback, options), TypeError, `options ${String(options)}`);
    }
    for (const pace of ['fast', 'Repaint', '', 5, null, { toString: () => 'repaint' }]) {
      assert.throws(() => strata.Open('never.png', callback, { pace }), RangeError, `pace ${String(pace)}`);
    }
    const throwing = { get pace() { throw new EvalError('no pace'); } };
    assert.throws(() => strata.Open('never.png', callback, throwing), EvalError);
    await holdsFor(200, 'a call that threw queued no capture', () => !called);
  });

  // Opens a capture with the given options, picks the window and returns
  // the PNG and how long the capture took from the click.
  async function captureWindow(d, page, options) {
    const file = path.join(tmpDir(), `page-${options ? options.pace : 'default'}.png`);
    const capture = { calls: [] };
    let resolve;
    capture.done = new Promise((r) => { resolve = r; });
    const args = [file, (...a) => { capture.calls.push(a); resolve(); }];
    if (options !== undefined) args.push(options);
    assert.equal(strata.Open(...args), undefined);
    await d.pick(page);
    const clicked = Date.now();
    await ended(capture, 60000);
    return { img: readPng(file), ms: Date.now() - clicked };
  }

  it('a capture paced by repaints stitches exactly the rows of the default one', on(driver, 'pacing'),
    () => withDesktop({}, async (d) => {
      const opts = { height: 260, page: 1500, step: 37, header: 12 };
      const rows = expectedRows({ ...opts, width: 300 });
      const results = {};
      for (const options of [undefined, { pace: 'tick' }, { pace: 'repaint' }]) {
        // A fresh window each time: every capture starts at the top of the page.
        const page = await d.openPage(opts);
        const { img, ms } = await captureWindow(d, page, options);
        assertImageShows(img, rows, { frameWidth: frameWidthOf(page) });
        results[options ? options.pace : 'default'] = { img, ms };
        await page.close();
      }
      assert.ok(results.repaint.img.data.equals(results.default.img.data), 'the same image, byte for byte');
      if (process.env.DCAP_TEST_VERBOSE) {
        process.stderr.write(`default ${results.default.ms} ms, tick ${results.tick.ms} ms, repaint ${results.repaint.ms} ms\n`);
      }
    }));

  // -------------------------------------------------------------------------
  // How a capture ended, as the native side reports it (options.onEnd, and
  // the package's scrollingCapture).

  describe('every way a capture ends has its reason, reported once before the callback', () => {
      const cases = [
        // [reason, what ends the capture, the path in a folder, expected file]
        ['not-scrollable', async (d, page) => d.pick(page), 'page.png', true],
        ['cancelled', async (d) => { await d.waitForOverlay(); await d.key('Escape'); }, 'page.png', false],
        ['closed', async (d) => { await d.waitForOverlay(); strata.Close(); }, 'page.png', false],
        ['write-failed', async () => {}, 'missing/page.png', false],
      ];
      for (const [reason, end, name, written] of cases) {
        it(reason, () => withDesktop({}, async (d) => {
          const capture = cannot(driver, 'package') ? null : require(root);
          const page = await d.openPage({ scrolls: false });
          const dir = tmpDir();
          const file = path.join(dir, name);
          const order = [];
          const calls = [];
          const done = new Promise((resolve) => {
            strata.Open(file, (...a) => { calls.push(a); order.push('callback'); resolve(); },
              { onEnd: (r) => order.push(r) });
          });
          await end(d, page);
          await ended({ calls, done }, 20000);
          assert.deepEqual(order, [reason, 'callback']);
          assert.equal(fs.existsSync(file), written);
          if (cannot(driver, 'package')) return;
          // The package's promise says the same.
          await until('the overlay to go', async () => !(await d.overlayShown()));
          const again = path.join(dir, 'again', name);
          fs.mkdirSync(path.dirname(path.join(dir, 'again', 'page.png')), { recursive: true });
          const viaPackage = capture.scrollingCapture(again);
          await end(d, page);
          const got = await withTimeout(viaPackage, 20000, 'the package\'s capture');
          assert.deepEqual({ path: got.path, written: got.written, reason: got.reason }, { path: again, written, reason });
        }));
      }
      it('refused and no-display', on(driver, 'package'), () => withDesktop({}, async (d) => {
        const capture = require(root);
        await d.openPage({ scrolls: false });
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
      it('rejects an onEnd that is not a function', () => {
        assert.throws(() => strata.Open('never.png', () => {}, { onEnd: 42 }), TypeError);
      });
    });

  // -------------------------------------------------------------------------
  // Steering a capture: scroll methods, the start, the direction and limits.

  describe('scroll methods, fromTop, direction and limits: each image is the document', () => {
    const tall = { width: 300, height: 240, page: 900, step: 37 };
    const wide = { width: 320, height: 200, page: 1100, step: 41, wide: true };
    const dflt = DEFAULT_METHOD[driver.name];
    const cases = [
      // [what, window, options, reason, method, rows (expectedRows extras), rows kept, what the driver must do]
      ['scroll-bar messages only', { ...tall, answers: 'message' }, {}, 'saved', 'message', {}, undefined, 'messages'],
      ['wheel only', { ...tall, answers: 'wheel' }, {}, 'saved', 'wheel', {}],
      ['keys only: auto falls back to keys', { ...tall, answers: 'keys' }, {}, 'saved', 'keys', {}],
      ['keys asked for', { ...tall, answers: 'all' }, { scroll: 'keys' }, 'saved', 'keys', {}],
      ['wheel asked for', { ...tall, answers: 'all' }, { scroll: 'wheel' }, 'saved', 'wheel', {}],
      ['ignores everything', { ...tall, answers: 'none' }, {}, 'not-scrollable', null, { scrolls: false }],
      ['part-way down, fromTop', { ...tall, start: 300 }, { fromTop: true }, 'saved', dflt, {}],
      ['part-way down, by keys, fromTop', { ...tall, start: 300, answers: 'keys' }, { fromTop: true }, 'saved', 'keys', {}],
      ['part-way down, by the wheel, fromTop', { ...tall, start: 300, answers: 'wheel' }, { fromTop: true },
        'saved', 'wheel', {}],
      ['part-way down, where it is', { ...tall, start: 300 }, {}, 'saved', dflt, { start: 300 }],
      ['maxHeight 500', { ...tall, page: 1500 }, { maxHeight: 500 }, 'limit', dflt, {}, 500],
      ['wide document, right', wide, { direction: 'right' }, 'saved', dflt, {}],
      ['wide document by keys, right', { ...wide, answers: 'keys' }, { direction: 'right' }, 'saved', 'keys', {}],
      ['wide document by the wheel, right', { ...wide, answers: 'wheel' }, { direction: 'right' }, 'saved', 'wheel', {}],
    ];
    for (const [what, winOpts, options, reason, method, rowOpts, kept, needs] of cases) {
      it(what, on(driver, needs), () => withDesktop({}, async (d) => {
        const page = await d.openPage(winOpts);
        const before = d.snapshot();
        const file = path.join(tmpDir(), 'page.png');
        const frames = [];
        const result = captureWith(file, { ...options, scrollBarWidth: 0, onFrame: (f) => frames.push(f) });
        await d.pick(page);
        const r = await withTimeout(result, 60000, 'the capture');
        assert.equal(r.reason, reason);
        assert.equal(r.method, method);
        assert.equal(r.written, true);
        const g = page.geometry;
        const across = winOpts.wide ? g.height : g.width;
        const along = winOpts.wide ? g.width : g.height;
        let img = readPng(file);
        assert.deepEqual([r.width, r.height], [img.width, img.height]);
        if (winOpts.wide) img = transposeImage(img);
        let rows = expectedRows({ ...page.opts, start: 0, height: along, ...rowOpts });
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
        await d.assertNothingLeft(before);
      }));
    }
  });

  it('Esc while scrolling stops with the rows so far', () => withDesktop({}, async (d) => {
    const page = await d.openPage({ page: 3000 });
    const before = d.snapshot();
    const file = path.join(tmpDir(), 'stopped.png');
    let pressed = false;
    const result = captureWith(file, {
      onFrame: (f) => {
        if (f.index === 3 && !pressed) {
          pressed = true;
          d.key('Escape');
        }
      },
    });
    await d.pick(page);
    const r = await withTimeout(result, 30000, 'the capture');
    assert.equal(r.reason, 'stopped');
    assert.equal(r.method, DEFAULT_METHOD[driver.name]);
    assert.ok(r.frames >= 4 && r.frames < 30, `${r.frames} frames`);
    const img = readPng(file);
    assert.equal(img.height, r.height);
    assertImageShows(img, expectedRows(page.opts), { frameWidth: frameWidthOf(page), prefix: true });
    await d.assertNothingLeft(before);
  }));

  it('a throwing onFrame does not stop the capture: Esc does', () => withDesktop({}, async (d) => {
      const page = await d.openPage({ page: 3000 });
      const file = path.join(tmpDir(), 'stopped.png');
      let pressed = false;
      // What onFrame throws is an uncaught exception, one for each frame;
      // caught here, so that the test runner does not take it as its own.
      const thrown = [];
      process.setUncaughtExceptionCaptureCallback((e) => thrown.push(e.message));
      let r;
      try {
        const result = captureWith(file, {
          onFrame: (f) => {
            if (f.index === 3 && !pressed) {
              pressed = true;
              d.key('Escape');
            }
            throw new Error(`frame ${f.index}`);
          },
        });
        await d.pick(page);
        r = await withTimeout(result, 30000, 'the capture');
      } finally {
        process.setUncaughtExceptionCaptureCallback(null);
      }
      assert.deepEqual(thrown, thrown.map((_, i) => `frame ${i}`));
      assert.ok(thrown.length >= 4, `${thrown.length} exceptions`);
      assert.equal(r.reason, 'stopped');
      assert.equal(r.method, DEFAULT_METHOD[driver.name]);
      assert.ok(r.frames >= 4 && r.frames < 20, `${r.frames} frames`);
      const img = readPng(file);
      assert.equal(img.height, r.height);
      assertImageShows(img, expectedRows(page.opts), { frameWidth: frameWidthOf(page), prefix: true });
    }));

  it('Open checks the steering options on the calling thread', async () => {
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
    // Scroll-bar messages are a Windows input: asked for on Windows, they are valid.
    for (const [options, type] of bad.filter(([o]) => !(driver.name === 'win32' && o.scroll === 'message'))) {
      assert.throws(() => strata.Open('never.png', callback, options), type, JSON.stringify(options));
    }
    await holdsFor(200, 'a call that threw queued no capture', () => !called);
  });

  // A source given from script: no overlay, no pick, no pointer input at all.
  describe('a window or a region from script is captured at once; a gone window is no-window', () => {
    const winOpts = { width: 300, height: 240, page: 900, step: 37 };
    const maxOffset = winOpts.page - winOpts.height;
    // Page rows [first, last] seen from frame column `dx` on.
    const pageRows = (first, last, dx) => {
      const rows = [];
      for (let r = first; r <= last; r++) rows.push((cx) => pagePixel(cx + dx, r));
      return rows;
    };
    const cases = [
      ['the window', (page) => ({ window: page.handle }), winOpts.width, pageRows(0, winOpts.page - 1, 0)],
      ['a region of it', ({ geometry: g }) => ({ region: { left: g.x + 40, top: g.y + 30, width: 200, height: 150 } }),
        200, pageRows(30, maxOffset + 30 + 150 - 1, 40)],
    ];
    for (const [what, source, width, rows] of cases) {
      it(what, () => withDesktop({}, async (d) => {
        const page = await d.openPage(winOpts);
        const file = path.join(tmpDir(), 'source.png');
        // X11 by the wheel; Windows by its default, scroll-bar messages.
        const steer = driver.name === 'x11' ? { scroll: 'wheel' } : {};
        const r = await withTimeout(captureWith(file, { ...source(page), ...steer, scrollBarWidth: 0 }),
          60000, 'the capture');
        assert.equal(r.reason, 'saved');
        assert.equal(await d.overlayShown(), false);
        assertImageShows(readPng(file), rows, { frameWidth: width, crop: 0 });
        if (what !== 'the window') return;
        const handle = page.handle;
        await page.close();
        const gone = path.join(tmpDir(), 'gone.png');
        const g = await withTimeout(captureWith(gone, { window: handle }), 10000, 'the capture of a gone window');
        assert.equal(g.reason, 'no-window');
        assert.equal(g.written, false);
        assert.equal(fs.existsSync(gone), false);
      }));
    }
  });

  // A pane between a static sidebar, a header and a footer bar, dragged on
  // the overlay: the image is the pane's document, and the overlay framed
  // the rectangle while it was dragged. A drag cancelled with Esc leaves the
  // capture picking.
  it('a dragged region of a pane is captured whole; Esc while dragging drops only the drag',
    on(driver, 'footer'), () => withDesktop({}, async (d) => {
      const o = { x: 60, y: 50, width: 420, height: 300, page: 1000, step: 37, sidebar: 90, header: 30, footer: 24 };
      const page = await d.openPage(o);
      const g = page.geometry;
      // The pane: right of the sidebar, between the header and the footer bar.
      const left = g.x + o.sidebar + 4;
      const top = g.y + o.header + 4;
      const right = g.x + g.width - 6; // last column of the rectangle
      const bottom = g.y + g.height - o.footer - 5;
      const file = path.join(tmpDir(), 'pane.png');
      const result = captureWith(file, { scrollBarWidth: 0 });
      await d.waitForOverlay();
      const dragTo = async (px, py) => {
        await d.move(left, top);
        await until('the hovered window framed', () => d.framed(page));
        await d.press('left');
        for (let i = 1; i <= 5; i++) {
          await d.move(left + Math.round(((px - left) * i) / 5), top + Math.round(((py - top) * i) / 5));
        }
      };
      // Dragged, then dropped with Esc: the button's release picks nothing.
      await dragTo(left + 100, top + 100);
      await d.key('Escape');
      await d.release('left');
      await holdsFor(200, 'Esc while dragging does not end the capture', () => d.overlayShown());
      await dragTo(right, bottom);
      await until('the rectangle on the overlay', async () => {
        const p = await Promise.all([[left - 1, top - 1], [right + 2, bottom + 2], [left + 50, top - 2]]
          .map(([px, py]) => d.pixel(px, py)));
        return p.every(isHighlight);
      });
      await d.release('left');
      const r = await withTimeout(result, 60000, 'the capture');
      assert.equal(r.reason, 'saved');
      const maxOffset = o.page - (o.height - o.header - o.footer);
      const firstRow = top - g.y - o.header;
      const rows = [];
      for (let p = firstRow; p <= maxOffset + bottom - g.y - o.header; p++) {
        rows.push((cx) => pagePixel(cx + left - g.x, p));
      }
      assertImageShows(readPng(file), rows, { frameWidth: right - left + 1, crop: 0 });
    }));
  // -------------------------------------------------------------------------
  // Manual mode: the user scrolls the picked window by hand (here a scripted
  // user: random wheel bursts both ways), the overlay lets the input
  // through, and the image is the document from the first row to the
  // furthest one reached, each row once.

  it('options.manual is checked on the calling thread', () => {
    for (const manual of ['yes', 1, null]) {
      assert.throws(() => strata.Open('never.png', () => {}, { manual }), TypeError, String(manual));
    }
  });

  it('manual mode where input cannot pass the overlay ends as unsupported before the overlay',
    on(driver, 'no manual mode'), () => withDesktop({}, async (d) => {
      await d.openPage();
      const file = path.join(tmpDir(), 'manual.png');
      const r = await withTimeout(captureWith(file, { manual: true }), 20000, 'the capture');
      assert.equal(r.reason, 'unsupported');
      assert.equal(r.written, false);
      assert.equal(await d.overlayShown(), false);
      assert.equal(fs.existsSync(file), false);
    }));

  // The scripted user: bursts of 1-5 wheel notches, some of them upwards,
  // with pauses of 50-600 ms (the user's, part of what is tested: a
  // position held 200 ms must be in the image), then the key that ends the
  // capture.
  describe('manual mode: random scrolling both ways gives the document once', on(driver, 'manual mode'), () => {
    const o = { x: 60, y: 30, width: 320, height: 700, page: 3200, step: 37 };
    const ends = [
      ['Enter', (d) => d.key('Return'), 'saved'],
      ['a click outside the frame', async (d) => { await d.move(900, 400); await d.click(); }, 'saved'],
      ['Esc', (d) => d.key('Escape'), 'stopped'],
    ];
    for (const [how, endIt, reason] of ends) {
      it(`ended by ${how}`, (t) => withDesktop({}, async (d) => {
        const seed = Number(process.env.DCAP_MANUAL_SEED) || (Date.now() % 1000000);
        t.diagnostic(`seed ${seed} (DCAP_MANUAL_SEED=${seed} repeats this run)`);
        console.log(`manual mode: seed ${seed}`);
        const rand = random(seed);
        const page = await d.openPage(o);
        const file = path.join(tmpDir(), 'manual.png');
        const frames = [];
        const result = captureWith(file, { manual: true, scrollBarWidth: 0, onFrame: (f) => frames.push(f) });
        await d.pick(page);
        await until('the first frame', () => frames.length > 0);
        const frameHeight = o.height - 2 * FRAME_INSET;
        const maxOffset = o.page - o.height;
        // A position the user leaves within a poll or two may or may not be
        // seen: the image must reach the furthest one held for 200 ms (and
        // the last), and may reach as far as the furthest one passed.
        let pos = 0;
        let furthest = 0;
        let held = 0;
        const reached = new Set([0]);
        const bursts = how === 'Enter' ? 24 : 8;
        for (let i = 0; i < bursts; i++) {
          const notches = 1 + Math.floor(rand() * 5);
          const up = i > 2 && rand() < 0.35;
          await d.wheel(notches, up);
          pos = Math.max(0, Math.min(maxOffset, pos + (up ? -1 : 1) * notches * o.step));
          furthest = Math.max(furthest, pos);
          reached.add(pos);
          const pause = 50 + Math.floor(rand() * 551);
          if (pause >= 200 || i === bursts - 1) held = Math.max(held, pos);
          if (process.env.DCAP_TEST_VERBOSE) console.log(`${up ? 'up' : 'down'} ${notches}, ${pause} ms`);
          await sleep(pause);
        }
        // The furthest rows held have been stitched before the user ends it.
        await until('the furthest rows', () => frames[frames.length - 1].height >= held + frameHeight)
          .catch((e) => {
            throw new Error(`${e.message}: ${held + frameHeight} rows expected, frames ` +
              JSON.stringify(frames.map((f) => f.height)));
          });
        await endIt(d);
        const r = await withTimeout(result, 20000, 'the capture');
        assert.equal(r.reason, reason);
        assert.equal(r.written, true);
        const img = readPng(file);
        assert.equal(img.width, o.width - 2 * FRAME_INSET);
        const end = img.height - frameHeight;
        assert.ok(end >= held && end <= furthest && reached.has(end),
          `the image ends with the frame at page row ${end}: held ${held}, furthest ${furthest}`);
        const want = [];
        for (let row = FRAME_INSET; row < FRAME_INSET + img.height; row++) want.push(row);
        const report = compareRows(pageRowsOf(img), want, 2 * frameHeight);
        t.diagnostic(describeRows(`seed ${seed}, ${how}`, report));
        assert.equal(report.duplicated, 0, describeRows('no duplicated row', report));
        assert.ok(report.fidelity >= 0.995, describeRows('fidelity', report));
        await until('the overlay to go', async () => !(await d.overlayShown()));
      }));
    }
  });
});
