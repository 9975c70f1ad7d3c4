'use strict';
// bin/stitch as users run it: frames saved as PNG files in, one stitched PNG out.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const codec = require(path.join(root, 'build', 'Release', 'codec.node'));
const stitch = path.join(root, 'bin', 'stitch');

const WIDTH = 240;
const HEIGHT = 160;
const PAGE_ROWS = 400;

// Page row y: every row different, and textured along x.
function pageRow(y) {
  const row = Buffer.alloc(WIDTH * 4);
  for (let x = 0; x < WIDTH; x++) {
    const on = ((x * 7 + y * 13) % 23) < 11;
    row[x * 4] = (y * 5) & 0xff;
    row[x * 4 + 1] = on ? (y >> 3) & 0xff : 0xff;
    row[x * 4 + 2] = on ? (x * 3) & 0xff : 0x20;
    row[x * 4 + 3] = 0xff;
  }
  return row;
}

// The window's view of the page when scrolled down by `offset` rows.
function frame(offset) {
  const rows = [];
  for (let y = 0; y < HEIGHT; y++) rows.push(pageRow(Math.min(offset + y, PAGE_ROWS - 1)));
  return Buffer.concat(rows);
}

function run(args) {
  return spawnSync(process.execPath, [stitch, ...args], { encoding: 'utf8' });
}

// Saves a sequence's frames as PNG files in `dir` and stitches them into
// out.png there.
function stitchSaved(dir, seq) {
  const files = seq.frames.map((f, i) => {
    const file = path.join(dir, `frame${String(i).padStart(3, '0')}.png`);
    fs.writeFileSync(file, codec.Encode(f, FW, FH, 'png'));
    return file;
  });
  const out = path.join(dir, 'out.png');
  return { out, r: run([out, ...files]) };
}

// Raw RGBA pixels mirrored at the main diagonal.
function transpose(data, width, height) {
  const out = Buffer.alloc(data.length);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) data.copy(out, (x * height + y) * 4, (y * width + x) * 4, (y * width + x) * 4 + 4);
  }
  return out;
}

for (const direction of ['down', 'right']) {
  test(`bin/stitch stitches saved frames into the page and says why it ended (${direction})`, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stitch-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const right = direction === 'right';
    // Steps of 37 rows until the page's end; the last frame repeats the one
    // before. Scrolled right, the frames are the same ones on their side.
    const offsets = [];
    for (let o = 0; o < PAGE_ROWS - HEIGHT; o += 37) offsets.push(o);
    offsets.push(PAGE_ROWS - HEIGHT, PAGE_ROWS - HEIGHT);
    const frames = offsets.map((o, i) => {
      const file = path.join(dir, `frame${i}.png`);
      const png = right ? codec.Encode(transpose(frame(o), WIDTH, HEIGHT), HEIGHT, WIDTH, 'png')
        : codec.Encode(frame(o), WIDTH, HEIGHT, 'png');
      fs.writeFileSync(file, png);
      return file;
    });
    const out = path.join(dir, 'out.png');
    const r = run([...(right ? ['--direction', 'right'] : []), out, ...frames]);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.match(r.stdout, /content stopped moving/);

    let image = codec.Decode(fs.readFileSync(out));
    assert.deepStrictEqual([image.width, image.height], right ? [PAGE_ROWS, WIDTH] : [WIDTH, PAGE_ROWS]);
    if (right) image = { width: WIDTH, height: PAGE_ROWS, data: transpose(image.data, PAGE_ROWS, WIDTH) };
    const copied = (WIDTH - 20) * 4;
    for (let y = 0; y < PAGE_ROWS; y++) {
      const row = image.data.subarray(y * WIDTH * 4, (y + 1) * WIDTH * 4);
      assert.ok(row.subarray(0, copied).equals(pageRow(y).subarray(0, copied)), `row ${y}`);
      assert.ok(row.subarray(copied).every((b) => b === 0), `right columns of row ${y} transparent`);
    }
  });
}

test('bin/stitch refuses bad arguments without writing anything', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stitch-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'out.png');
  const junk = path.join(dir, 'junk.png');
  fs.writeFileSync(junk, 'not an image');
  for (const [args, status] of [[[], 2], [[out], 2], [[out, junk], 1]]) {
    const r = run(args);
    assert.strictEqual(r.status, status, `${args.join(' ')}: ${r.stderr}`);
    assert.notStrictEqual(r.stderr, '');
  }
  assert.ok(!fs.existsSync(out));
  assert.deepStrictEqual(fs.readdirSync(dir), ['junk.png']);
});

// --- Saved frames of troubled windows -----------------------------------------
//
// The three hardest of the fault classes the stitcher is tested against
// (tests/unit/stitcher_test.cc), here as PNG files through bin/stitch: noise
// with an animation and random steps; live pixels in a sticky header that is
// also disturbed once, with a floating button; a 16-row overlap on
// periodic table rows.

const FW = 400;
const FH = 300;

function hash(x, y, salt) {
  let h = (Math.imul(x, 0x9e3779b1) ^ Math.imul(y + 0x632be5ab, 0x85ebca77) ^ Math.imul(salt, 0xc2b2ae35)) >>> 0;
  h ^= h >>> 16;
  h = Math.imul(h, 0x7feb352d) >>> 0;
  h ^= h >>> 15;
  h = Math.imul(h, 0x846ca68b) >>> 0;
  return (h ^ (h >>> 16)) >>> 0;
}

// Text-like page rows: 20-row lines with words of hashed ink; with `table`,
// the rows [400, rows - 400) repeat every 30 rows (with `tableToEnd`, the
// rows from it to the end); the rows [blank[0], blank[1]) are white.
function makePage(rows, { table, tableToEnd, blank } = {}) {
  const page = Buffer.alloc(FW * rows * 4, 0xff);
  const first = tableToEnd || 400;
  for (let y = 0; y < rows; y++) {
    if (blank && y >= blank[0] && y < blank[1]) continue;
    const periodic = table && y >= first && y < (tableToEnd ? rows : rows - 400);
    const ry = periodic ? 400 + ((y - first) % 30) : y;
    const line = Math.floor(ry / 20);
    const inLine = ry % 20;
    for (let x = 0; x < FW; x++) {
      let v = 255;
      if (periodic) {
        if (ry === 400 || x % 100 === 0) v = 0x90;
        else if (inLine > 4 && x % 100 > 8 && x % 100 < 70 && (hash(x, inLine, 9) & 3) === 0) v = 0x10;
      } else if (inLine >= 3 && inLine < 17 && (x + line * 37) % 90 < 70 && hash(line, 0, 1) % 9 !== 0 &&
                 (hash(x, ry, 2) & 3) === 0) {
        v = hash(x, ry, 3) & 0x3f;
      }
      const o = (y * FW + x) * 4;
      page[o] = v;
      page[o + 1] = v;
      page[o + 2] = v;
    }
  }
  return page;
}

function barPixel(x, y, salt) {
  return y % 12 < 3 || x < 12 || (hash(x, y, salt) & 3) !== 0 ? [0x20, 0x3a, 0x60 + salt] : [0xf0, 0xf0, 0xf0];
}

function inside(r, x, y) {
  return r && x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// A window over the page: frames after each step, the document the stitch
// must give, and the areas (document coordinates) that may hold anything.
function makeSequence(c) {
  const page = makePage(c.pageRows, c);
  const body = FH - c.header - c.footer;
  const maxPos = c.pageRows - body;
  const positions = [0];
  for (let i = 0; positions.length < 2 || positions[positions.length - 2] < maxPos; i++) {
    positions.push(Math.min(positions[positions.length - 1] + c.steps[i % c.steps.length], maxPos));
  }
  const docRows = c.header + c.pageRows + c.footer;
  const doc = Buffer.alloc(FW * docRows * 4, 0xff);
  const put = (buf, x, y, rgb) => {
    const o = (y * FW + x) * 4;
    buf[o] = rgb[0];
    buf[o + 1] = rgb[1];
    buf[o + 2] = rgb[2];
    buf[o + 3] = 255;
  };
  for (let y = 0; y < c.header; y++) for (let x = 0; x < FW; x++) put(doc, x, y, barPixel(x, y, 1));
  page.copy(doc, c.header * FW * 4);
  for (let y = 0; y < c.footer; y++) {
    for (let x = 0; x < FW; x++) put(doc, x, c.header + c.pageRows + y, barPixel(x, y, 2));
  }
  const masks = [];
  if (c.live) masks.push(c.live);
  if (c.animation) {
    masks.push({ left: c.animation.left, right: c.animation.right,
      top: c.animation.top + c.header, bottom: c.animation.bottom + c.header });
  }
  if (c.floating) {
    const f = c.floating;
    const shown = new Uint8Array(docRows);
    for (const p of positions) {
      for (let y = c.header; y < FH - c.footer; y++) if (y < f.top || y >= f.bottom) shown[p + y] = 1;
    }
    for (let y = 0; y < docRows; y++) if (!shown[y]) masks.push({ left: f.left, right: f.right, top: y, bottom: y + 1 });
  }
  const frames = positions.map((pos, i) => {
    const f = Buffer.alloc(FW * FH * 4, 0xff);
    for (let y = 0; y < FH; y++) {
      for (let x = 0; x < FW; x++) {
        let rgb;
        if (y < c.header) {
          rgb = barPixel(x, y, 1);
          if (inside(c.live, x, y)) rgb = [hash(x, y, 100 + i) & 255, 40, 200];
          if (c.glitches && c.glitches.includes(i) && y >= c.header / 2) rgb = (hash(x, y, 7) & 7) ? [0xe8, 0xe0, 0xd0] : [16, 16, 16];
        } else if (y >= FH - c.footer) {
          rgb = barPixel(x, y - (FH - c.footer), 2);
        } else {
          const py = pos + y - c.header;
          const o = (py * FW + x) * 4;
          rgb = [page[o], page[o + 1], page[o + 2]];
          if (inside(c.animation, x, py)) rgb = [hash(x, py, 500 + i) & 255, hash(x, py, 600 + i) & 255, 90];
          if (inside(c.floating, x, y)) rgb = [hash(x, y, 33) & 255, 200, hash(y, x, 34) & 255];
          if (x >= FW - 14) rgb = [0xd0, 0xd0, 0xd0];
        }
        for (let ch = 0; ch < 3; ch++) {
          const n = c.noise ? (hash(x * 3 + ch, y, 900 + i) % (2 * c.noise + 1)) - c.noise : 0;
          f[(y * FW + x) * 4 + ch] = Math.max(0, Math.min(255, rgb[ch] + n));
        }
      }
    }
    return f;
  });
  return { frames, doc, docRows, masks, tolerance: c.noise || 0 };
}

// Rows of the stitched image that differ from the document at the same index.
function badRows(image, seq) {
  const copied = FW - 20;
  const bad = [];
  for (let y = 0; y < Math.min(image.height, seq.docRows); y++) {
    let ok = true;
    let x = 0;
    for (; x < FW && ok; x++) {
      const o = (y * FW + x) * 4;
      if (x >= copied) {
        ok = image.data.readUInt32LE(o) === 0;
        continue;
      }
      if (image.data[o + 3] !== 255) ok = false;
      if (seq.masks.some((m) => inside(m, x, y))) continue;
      for (let ch = 0; ch < 3; ch++) {
        if (Math.abs(image.data[o + ch] - seq.doc[o + ch]) > seq.tolerance) ok = false;
      }
    }
    if (!ok) bad.push(`${y} (column ${x - 1})`);
  }
  return bad;
}

function randomSteps(seed, lo, hi, n) {
  const steps = [];
  for (let i = 0; i < n; i++) steps.push(lo + (hash(i, seed, 77) % (hi - lo + 1)));
  return steps;
}

const HARD_CASES = [
  { name: 'noise of 2 levels, an animation over a quarter of the body, random steps',
    pageRows: 1500, header: 0, footer: 0, noise: 2, steps: randomSteps(1, 10, 270, 50),
    animation: { left: 40, right: 230, top: 500, bottom: 650 } },
  { name: 'live header pixels, a header disturbed once, a floating button, random steps',
    pageRows: 1500, header: 30, footer: 20, steps: randomSteps(2, 10, 225, 50),
    live: { left: 200, right: 230, top: 8, bottom: 20 }, glitches: [4],
    floating: { left: 320, right: 360, top: 200, bottom: 240 } },
  { name: '16-row overlaps on periodic table rows',
    pageRows: 1500, header: 0, footer: 0, table: true, steps: [FH - 16] },
];

// Document rows that the image never shows, in order (a row shown twice
// loses nothing).
function missingRows(image, seq) {
  const rowBytes = (FW - 20) * 4;
  const same = (i, j) => {
    for (let o = 0; o < rowBytes; o += 4) {
      for (let ch = 0; ch < 3; ch++) {
        if (image.data[i * FW * 4 + o + ch] !== seq.doc[j * FW * 4 + o + ch]) return false;
      }
    }
    return true;
  };
  let j = 0;
  for (let i = 0; i < image.height && j < seq.docRows; i++) if (same(i, j)) j++;
  return seq.docRows - j;
}

// 20-row overlaps between bars, the first of them blank, and a line gap
// beside each bar in every frame: the stitch goes on to the end, and no row
// of the document is lost (the blank step's frame may go in whole).
test('bin/stitch on saved frames: small overlaps between bars lose no row', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stitch-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const seq = makeSequence({ pageRows: 1545, header: 30, footer: 30, blank: [210, 250],
    steps: [FH - 60 - 20] });
  const { out, r } = stitchSaved(dir, seq);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /content stopped moving/, r.stdout);
  const image = codec.Decode(fs.readFileSync(out));
  t.diagnostic(r.stdout.trim());
  assert.strictEqual(missingRows(image, seq), 0, r.stdout);
  assert.ok(image.height <= seq.docRows + FH, `${image.height} rows`);
});

for (const c of HARD_CASES) {
  test(`bin/stitch on saved frames: ${c.name}`, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stitch-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const seq = makeSequence(c);
    const { out, r } = stitchSaved(dir, seq);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.match(r.stdout, /content stopped moving/, r.stdout);
    const image = codec.Decode(fs.readFileSync(out));
    const bad = badRows(image, seq);
    t.diagnostic(`${r.stdout.trim()}; ${bad.length} rows differ`);
    assert.strictEqual(image.width, FW);
    assert.strictEqual(image.height, seq.docRows, r.stdout);
    assert.deepStrictEqual(bad.slice(0, 10), [], `rows that differ from the document (${bad.length})`);
  });
}
