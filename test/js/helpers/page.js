'use strict';
// The page that the scrolling test clients draw (test/clients/page.h, one
// formula for the X11, Win32 and Wayland clients, computed here again),
// the rows a capture of it must show, and a small PNG reader to check them
// without another add-on.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const zlib = require('node:zlib');

const FRAME_INSET = 2;
const RIGHT_CROP = 20;

function pagePixel(x, r) {
  return [r & 255, (((r >> 8) & 15) << 4) | ((x >> 4) & 15), (3 * x + 5 * r) & 255];
}

function headerPixel(x, v) {
  return [255 - v, 255, (x & 8) ? 0 : 255];
}

function footerPixel(x, v) {
  return [v & 255, 0, (x & 8) ? 255 : 0];
}

function sidebarPixel(x, y) {
  return [255 - ((11 * y) & 63), (5 * y + x) & 255, (x & 4) ? 40 : 200];
}

function toolbarPixel(x, t) {
  return [30, (60 + t) & 255, (x & 16) ? 255 : 0];
}

// The rows of the whole page as the window shows them while it scrolls from
// the top to its end, seen through the capture's frame (the window inset by
// 2 pixels): the header once, then every page row that comes into view, then
// the footer once. Each row is a function from the frame's column to [r, g, b].
// `start` is the page row the window showed first (a capture that did not
// go to the top first).
function expectedRows({ height, page, header = 0, footer = 0, scrolls = true, start = 0 }) {
  const rows = [];
  const firstFrameRow = FRAME_INSET;
  const lastFrameRow = height - FRAME_INSET - 1;
  const footerTop = height - footer;
  for (let v = firstFrameRow; v < header; v++) rows.push((x) => headerPixel(x + FRAME_INSET, v));
  const firstPage = Math.max(0, firstFrameRow - header) + start;
  const maxOffset = Math.max(0, page - (height - header - footer));
  const lastPage = (scrolls ? maxOffset : 0) + Math.min(lastFrameRow, footerTop - 1) - header;
  for (let r = firstPage; r <= lastPage; r++) rows.push((x) => pagePixel(x + FRAME_INSET, r));
  for (let y = Math.max(footerTop, firstFrameRow); y <= lastFrameRow; y++) {
    rows.push((x) => footerPixel(x + FRAME_INSET, y - footerTop));
  }
  return rows;
}

// A small PNG reader (8-bit RGB or RGBA, not interlaced): enough to check the
// capture's output without another add-on.

function readPng(file) {
  const buf = fs.readFileSync(file);
  assert.equal(buf.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      assert.ok(body[9] === 6 || body[9] === 2, `colour type ${body[9]}`);
      assert.equal(body[12], 0, 'interlace');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(body);
    } else if (type === 'IEND') {
      break;
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const data = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      data[o] = line[x * channels];
      data[o + 1] = line[x * channels + 1];
      data[o + 2] = line[x * channels + 2];
      data[o + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev = line;
  }
  return { width, height, data };
}

// Checks the stitched image against the expected page rows: every copied
// pixel equal and opaque, the rightmost 20 columns transparent. With
// `prefix`, the image may end early (a capture stopped before the end).
// `crop` is the scroll-bar width the capture was given.
function assertImageShows(img, rows, { frameWidth, prefix = false, crop = RIGHT_CROP }) {
  assert.equal(img.width, frameWidth, 'image width is the frame width');
  if (prefix) assert.ok(img.height <= rows.length, `${img.height} rows, at most ${rows.length}`);
  else assert.equal(img.height, rows.length, 'image height');
  const copied = frameWidth - crop;
  for (let y = 0; y < img.height; y++) {
    const expect = rows[y];
    for (let x = 0; x < frameWidth; x++) {
      const o = (y * img.width + x) * 4;
      const got = [img.data[o], img.data[o + 1], img.data[o + 2], img.data[o + 3]];
      const want = x < copied ? [...expect(x), 255] : [0, 0, 0, 0];
      if (got.some((v, i) => v !== want[i])) {
        assert.fail(`pixel (${x}, ${y}) is ${got} but should be ${want}`);
      }
    }
  }
}

// The image mirrored at its main diagonal: a capture that scrolled right
// becomes one that scrolled down, to be checked row for row.
function transposeImage(img) {
  const data = Buffer.alloc(img.data.length);
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      img.data.copy(data, (x * img.height + y) * 4, (y * img.width + x) * 4, (y * img.width + x) * 4 + 4);
    }
  }
  return { width: img.height, height: img.width, data };
}

module.exports = { FRAME_INSET, RIGHT_CROP, pagePixel, headerPixel, footerPixel, sidebarPixel, toolbarPixel,
  expectedRows, readPng,
  assertImageShows, transposeImage };
