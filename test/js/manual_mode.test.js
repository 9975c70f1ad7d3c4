'use strict';
// Manual mode on X11: the user scrolls the picked window by hand (here a
// scripted user with xdotool: random wheel bursts both ways), the overlay
// lets the input through, and the image is the document from the first row
// to the furthest one reached, each row once.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { XServer, skipReason, sleep, which, root } = require('./helpers/xserver');
const { FRAME_INSET, pagePixel, readPng } = require('./helpers/page');
const { compareRows, describe } = require('./helpers/rows');
const { withTimeout } = require('./helpers/open');

const addonPath = path.join(root, 'build', 'Release', 'strata.node');

function missing() {
  const reason = skipReason();
  if (reason) return reason;
  if (!fs.existsSync(addonPath)) return `${addonPath} is not built: manual-mode tests skipped`;
  if (!which('xdotool')) return 'xdotool is not installed (Debian package xdotool): manual-mode tests skipped';
  if (!which('xwininfo')) return 'xwininfo is not installed (Debian package x11-utils): manual-mode tests skipped';
  return null;
}
const skip = missing();
const opt = { skip: skip || false };

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'strata-manual-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

async function until(what, predicate, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const overlayShown = (x) => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree'));

async function withDisplay(fn) {
  const x = await XServer.start({ width: 1024, height: 768 });
  const savedDisplay = process.env.DISPLAY;
  try {
    process.env.DISPLAY = x.display;
    await fn(x);
  } finally {
    require(addonPath).Close();
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
    await x.stop();
  }
}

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

test('options.manual is checked on the calling thread', opt, () => {
  const strata = require(addonPath);
  for (const manual of ['yes', 1, null]) {
    assert.throws(() => strata.Open('/tmp/never.png', () => {}, { manual }), TypeError, String(manual));
  }
});

// The scripted user: bursts of 1-5 wheel notches, some of them upwards,
// with pauses of 50-600 ms, then the key that ends the capture.
test('manual mode: random scrolling both ways gives the document once', opt, async (t) => {
  const capture = require(root);
  const seed = Number(process.env.DCAP_MANUAL_SEED) || (Date.now() % 1000000);
  t.diagnostic(`seed ${seed} (DCAP_MANUAL_SEED=${seed} repeats this run)`);
  console.log(`manual mode: seed ${seed}`);
  const rand = random(seed);
  const o = { width: 320, height: 700, page: 3200, step: 37 };
  const ends = [
    ['Enter', (x) => x.xdotool('key', 'Return'), 'saved'],
    ['a click outside the frame', (x) => { x.xdotool('mousemove', 900, 400); x.xdotool('click', 1); }, 'saved'],
    ['Esc', (x) => x.xdotool('key', 'Escape'), 'stopped'],
  ];
  for (const [how, endIt, reason] of ends) {
    await t.test(`ended by ${how}`, () => withDisplay(async (x) => {
      const { window } = await x.client('scroll_window', ['--x', 60, '--y', 30, '--width', o.width,
        '--height', o.height, '--page', o.page, '--step', o.step].map(String));
      const g = x.geometry(window);
      const file = path.join(tmpDir(), 'manual.png');
      const frames = [];
      const result = capture.scrollingCapture(file, { manual: true, scrollBarWidth: 0,
        onFrame: (f) => frames.push(f) });
      await until('the overlay', () => overlayShown(x));
      const cx = g.x + (g.width >> 1);
      const cy = g.y + (g.height >> 1);
      x.xdotool('mousemove', 1, 1);
      x.xdotool('mousemove', cx, cy);
      await sleep(100);
      x.xdotool('click', 1);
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
        x.xdotool('click', '--repeat', String(notches), '--delay', '5', up ? '4' : '5');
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
      endIt(x);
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
      t.diagnostic(describe(`seed ${seed}, ${how}`, report));
      assert.equal(report.duplicated, 0, describe('no duplicated row', report));
      assert.ok(report.fidelity >= 0.995, describe('fidelity', report));
      await until('the overlay to go', () => !overlayShown(x));
    }));
  }
});
