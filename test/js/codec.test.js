'use strict';
// The image codec add-on (codec.node): Encode / Decode and their argument
// checks, called the way script calls them.

const test = require('node:test');
const assert = require('node:assert/strict');

const { addonFile } = require('./helpers/addons');

const codec = require(addonFile('codec'));

// Every byte differs from its neighbours, alpha included.
function pattern(width, height) {
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 37 + (i >> 7)) & 0xff;
  return pixels;
}

// A copy of `bytes` in a view at an offset into a SharedArrayBuffer.
function sharedView(bytes) {
  const view = new Uint8Array(new SharedArrayBuffer(bytes.length + 3), 3);
  view.set(bytes);
  return view;
}

test('PNG round trip keeps every byte, from a Buffer or any typed view', () => {
  const pixels = pattern(7, 5);
  const offsetView = new Uint8Array(new ArrayBuffer(64 + pixels.length), 64);
  offsetView.set(pixels);
  const inputs = [pixels, new Uint8ClampedArray(pixels), offsetView,
    new DataView(pixels.buffer, pixels.byteOffset, pixels.length), sharedView(pixels)];
  for (const input of inputs) {
    const file = codec.Encode(input, 7, 5, 'png');
    assert.ok(Buffer.isBuffer(file));
    assert.deepEqual(file.subarray(0, 8), Buffer.from('89504e470d0a1a0a', 'hex'));
    // Decoded from the Buffer, and from a view over shared memory.
    for (const bytes of [file, sharedView(file)]) {
      const image = codec.Decode(bytes);
      assert.equal(image.width, 7);
      assert.equal(image.height, 5);
      assert.ok(Buffer.isBuffer(image.data));
      assert.ok(image.data.equals(pixels), input.constructor.name);
    }
  }
});

// Where the platform's codec behaves differently. Wine's GDI+ (the Windows
// suite runs under Wine) takes the JPEG quality parameter and ignores it;
// Windows' own GDI+ honours it.
const platform = {
  jpegQualityHonoured: !process.env.DCAP_UNDER_WINE,
};

test('JPEG output is opaque, honours quality and accepts either name', () => {
  const pixels = pattern(32, 32);
  const small = codec.Encode(pixels, 32, 32, 'jpeg', 10);
  const large = codec.Encode(pixels, 32, 32, 'JPG', 100);
  assert.equal(small[0], 0xff);
  assert.equal(small[1], 0xd8);
  if (platform.jpegQualityHonoured) assert.ok(small.length < large.length);
  const image = codec.Decode(codec.Encode(pixels, 32, 32, 'jpg'));
  assert.equal(image.width, 32);
  for (let i = 3; i < image.data.length; i += 4) assert.equal(image.data[i], 255);
});

test('bad arguments throw TypeError or RangeError, never crash', () => {
  const px = pattern(4, 3);
  const cases = [
    [[], TypeError],
    [['not pixels', 4, 3, 'png'], TypeError],
    [[[1, 2, 3], 4, 3, 'png'], TypeError],
    [[px, '4', 3, 'png'], TypeError],
    [[px, 4, undefined, 'png'], TypeError],
    [[px, 0, 3, 'png'], RangeError],
    [[px, -4, 3, 'png'], RangeError],
    [[px, 4.5, 3, 'png'], RangeError],
    [[px, NaN, 3, 'png'], RangeError],
    [[px, 2 ** 31, 1, 'png'], RangeError],
    [[px, 4, 4, 'png'], RangeError], // buffer too short for 4 x 4
    [[px, 2, 3, 'png'], RangeError], // buffer too long for 2 x 3
    [[px, 65536, 2 ** 15, 'png'], RangeError], // 4*w*h beyond 32 bits
    [[px, 4, 3, 42], TypeError],
    [[px, 4, 3, 'gif'], RangeError],
    [[px, 4, 3, 'jpeg', '90'], TypeError],
    [[px, 4, 3, 'jpeg', 0], RangeError],
    [[px, 4, 3, 'jpeg', 101], RangeError],
    [[px, 4, 3, 'jpeg', 50.5], RangeError],
  ];
  for (const [args, type] of cases) {
    assert.throws(() => codec.Encode(...args), type, JSON.stringify(args.slice(1)));
  }
  // Valid as arguments, too large for a JPEG file on every platform (the
  // decoders read at most 65500 a side): an Error with the reason.
  for (const width of [65501, 70000]) {
    assert.throws(() => codec.Encode(Buffer.alloc(width * 4), width, 1, 'jpeg'),
      (err) => err.constructor === Error && /65500/.test(err.message), String(width));
  }
});

test('Decode refuses what is not an image', () => {
  const notImages = [Buffer.alloc(0), pattern(8, 8), Buffer.from('GIF89a'),
    codec.Encode(pattern(8, 8), 8, 8, 'png').subarray(0, 60)];
  for (const bytes of notImages) {
    assert.throws(() => codec.Decode(bytes), (err) => err.constructor === Error &&
      /cannot decode/.test(err.message));
  }
  assert.throws(() => codec.Decode('x'), TypeError);
  assert.throws(() => codec.Decode(), TypeError);
});

// A greyscale PNG file of the given size, every pixel black: a few hundred
// KiB even when its pixels would fill a gigabyte.
function blackPng(width, height) {
  const zlib = require('node:zlib');
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(zlib.crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth; colour type 0 (grey), no interlace
  const rows = zlib.deflateSync(Buffer.alloc(height * (width + 1)), { level: 9 });
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', header),
    chunk('IDAT', rows), chunk('IEND', Buffer.alloc(0))]);
}

test('Decode of a picture over the decoder\'s limit throws Error before decoding it', () => {
  // 16384 x 16384 (1 GiB of RGBA, one byte more than a Buffer made by the
  // add-on can hold) is over the limit of 16384 x 8192 pixels: refused from
  // its header, a sound file though it is.
  assert.throws(() => codec.Decode(blackPng(16384, 16384)),
    (err) => err.constructor === Error && /larger than the limit/.test(err.message));
  const small = codec.Decode(blackPng(3, 2));
  assert.equal(small.data.length, 3 * 2 * 4);
  assert.deepEqual([...small.data.subarray(0, 4)], [0, 0, 0, 255]);
});
