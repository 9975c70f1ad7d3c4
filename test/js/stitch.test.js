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

test('bin/stitch stitches saved frames into the page and says why it ended', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stitch-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Steps of 37 rows until the page's end; the last frame repeats the one before.
  const offsets = [];
  for (let o = 0; o < PAGE_ROWS - HEIGHT; o += 37) offsets.push(o);
  offsets.push(PAGE_ROWS - HEIGHT, PAGE_ROWS - HEIGHT);
  const frames = offsets.map((o, i) => {
    const file = path.join(dir, `frame${i}.png`);
    fs.writeFileSync(file, codec.Encode(frame(o), WIDTH, HEIGHT, 'png'));
    return file;
  });
  const out = path.join(dir, 'out.png');
  const r = run([out, ...frames]);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /content stopped moving/);

  const image = codec.Decode(fs.readFileSync(out));
  assert.strictEqual(image.width, WIDTH);
  assert.strictEqual(image.height, PAGE_ROWS);
  const copied = (WIDTH - 20) * 4;
  for (let y = 0; y < PAGE_ROWS; y++) {
    const row = image.data.subarray(y * WIDTH * 4, (y + 1) * WIDTH * 4);
    assert.ok(row.subarray(0, copied).equals(pageRow(y).subarray(0, copied)), `row ${y}`);
    assert.ok(row.subarray(copied).every((b) => b === 0), `right columns of row ${y} transparent`);
  }
});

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
