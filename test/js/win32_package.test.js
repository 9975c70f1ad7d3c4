'use strict';
// The packed package in the Windows runtime: unpacked into a scratch app's
// node_modules with no build of its own (the Windows suite prepares it), it
// loads its prebuilt win32-x64 binaries from require and from import.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const app = process.env.DCAP_PACKED_APP;
const skip = process.platform !== 'win32' ? 'the Windows runtime only'
  : !app ? 'DCAP_PACKED_APP names no packed app (the Windows suite prepares one)' : false;
const pkg = app ? path.join(app, 'node_modules', 'native-desktop-capture') : '';

test('the packed package loads its prebuilt Windows binaries from require and import', { skip },
  async () => {
    assert.equal(fs.existsSync(path.join(pkg, 'build')), false, 'the package holds no build');
    assert.ok(fs.existsSync(path.join(pkg, 'addons', 'binding', 'prebuilds', 'win32-x64')));
    const capture = require(pkg);
    const [width, height] = capture.GetVirtualScreenSize();
    assert.equal(capture.CaptureScreenSync().length, width * height * 4);
    assert.ok(Array.isArray(capture.GetDesktopWindowBounds()));
    assert.deepEqual(Object.keys(capture.strata), ['Open', 'Close']);
    const esm = await import(pathToFileURL(path.join(pkg, 'index.mjs')).href);
    assert.equal(esm.CaptureScreenSync().length, width * height * 4);
    const image = await esm.captureScreenImage();
    assert.deepEqual([image.width, image.height], [width, height]);
    const png = esm.encodeImage(Buffer.alloc(4 * 4 * 4, 0x40), 4, 4, 'png');
    // Rejections carry the code Node gives the same failure on Windows.
    fs.mkdirSync(path.join(app, 'folder'), { recursive: true });
    for (const [file, bytes, code] of [
      [path.join(app, 'missing', 'x.jpg'), png, 'ENOENT'],
      [path.join(app, 'folder'), png, 'EISDIR'],
      [path.join(app, 'y.jpg'), Buffer.from('not an image'), 'ERR_INVALID_ARG_VALUE'],
    ]) {
      await assert.rejects(esm.saveImage(file, bytes), (err) => {
        assert.equal(err.code, code, `${file}: ${err.message}`);
        return true;
      });
    }
    assert.equal(typeof esm.binding.GetVirtualScreenSize, 'function');
    await esm.saveImage(path.join(app, 'saved.jpg'), png);
    assert.ok(fs.statSync(path.join(app, 'saved.jpg')).size > 0);
  });
