'use strict';
// The add-ons on Windows when there is no screen to reach (Wine without an
// X server, as the Windows suite runs it): captures fail with an Error,
// synchronously and through the callback, a scrolling capture ends at once
// with its callback, and the process lives on. Skipped unless
// DCAP_WIN32_NO_DESKTOP says the session has no desktop.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { holdsFor } = require('./helpers/wait');
const { addonFile, onWindows } = require('./helpers/addons');

const addonPath = addonFile('binding');
const skip = !onWindows ? 'Windows only'
  : !process.env.DCAP_WIN32_NO_DESKTOP ? 'needs a session without a desktop (npm run test:win32)'
    : !fs.existsSync(addonPath) ? `${addonPath} is not built` : false;

describe('Windows without a desktop', { skip }, () => {
  it('fails captures with an Error, and the rest keeps working', async () => {
    const binding = require(addonPath);
    assert.throws(() => binding.CaptureScreenSync(), (e) => e.constructor === Error && /BitBlt/.test(e.message));
    const args = await new Promise((resolve) => binding.CaptureScreen((...a) => resolve(a)));
    assert.equal(args.length, 1);
    assert.ok(args[0] instanceof Error);
    assert.match(args[0].message, /BitBlt/);
    assert.ok(Array.isArray(binding.GetDesktopWindowBounds()));
    // The codec needs no desktop.
    const codec = require(addonFile('codec'));
    const png = codec.Encode(Buffer.alloc(16, 7), 2, 2, 'png');
    assert.deepEqual([...codec.Decode(png).data], [...Buffer.alloc(16, 7)]);
  });

  it('ends a scrolling capture at once: the callback runs once, nothing is written', {
    skip: !fs.existsSync(addonFile('strata')) && `${addonFile('strata')} is not built`,
  }, async () => {
    const strata = require(addonFile('strata'));
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'strata-nodesk-'));
    try {
      const calls = [];
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no callback within 10 s')), 10000);
        assert.equal(strata.Open(path.join(dir, 'none.png'), (...a) => {
          calls.push(a);
          clearTimeout(timer);
          resolve();
        }), undefined);
      });
      await holdsFor(200, 'no second call', () => calls.length === 1);
      assert.deepEqual(calls, [[]]);
      assert.deepEqual(fs.readdirSync(dir), []);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
