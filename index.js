'use strict';
// Package entry: loads the native add-ons and re-exports their functions
// unchanged, with a few promise-returning helpers on top.
//
// Each add-on is taken from a build of the package's own sources when there
// is one (build/Release, made by `npm install` where no prebuilt binary
// fits), and otherwise from the prebuilt binaries that ship in the package
// (addons/<name>/prebuilds/<platform>-<arch>/), found with node-gyp-build.

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');

const buildDir = path.join(__dirname, 'build', 'Release');
const loaded = new Map();

const PREBUILT = ['linux-x64', 'win32-x64'];

// The message of a load failure: why, and the one thing to do about it (the
// runtime package to install when a prebuilt binary lacks a shared library;
// a build from source only when no prebuilt binary fits).
function whyMissing(name, err, file) {
  const here = `${process.platform}-${process.arch}`;
  const first = String(err.message).split('\n')[0];
  if (file) {
    const what = require('./lib/load-error').advice(file, err.message);
    const kind = file.startsWith(buildDir) ? 'the build from source of' : 'the prebuilt';
    return `cannot load ${kind} ${name} add-on for ${here}: ${what ? `${what} (${first})` : first}`;
  }
  const none = PREBUILT.includes(here)
    ? `its prebuilt binary for ${here} is missing from the package`
    : `no prebuilt binaries ship for ${here} (only ${PREBUILT.join(', ')}), and no build from source was found`;
  if (process.platform === 'darwin') {
    return `cannot load the ${name} add-on: ${none}: ${first}\n` +
      'To build it from source, install Xcode or its command-line tools (xcode-select --install), ' +
      'then run `npm rebuild native-desktop-capture --build-from-source` in your application.';
  }
  return `cannot load the ${name} add-on: ${none}: ${first}\n` +
    'To build it from source, install a C++ compiler, make, python3 and (on Debian or Ubuntu) ' +
    'libx11-dev libx11-xcb-dev libxext-dev libxfixes-dev libxtst-dev libxrandr-dev libxdamage-dev libxcomposite-dev ' +
    'libpng-dev libturbojpeg0-dev libjpeg62-turbo-dev libgif-dev zlib1g-dev libstb-dev, then run ' +
    '`npm rebuild native-desktop-capture --build-from-source` in your application.';
}

function addonPath(name) {
  const local = path.join(buildDir, `${name}.node`);
  if (fs.existsSync(local)) return local;
  return require('node-gyp-build').resolve(path.join(__dirname, 'addons', name));
}

function load(name) {
  if (!loaded.has(name)) {
    let file = null;
    try {
      file = addonPath(name);
      loaded.set(name, require(file));
    } catch (err) {
      err.message = whyMissing(name, err, file);
      // Node's codes: ERR_DLOPEN_FAILED for a binary that does not load,
      // MODULE_NOT_FOUND for one that is not there.
      if (!err.code) err.code = file ? 'ERR_DLOPEN_FAILED' : 'MODULE_NOT_FOUND';
      throw err;
    }
  }
  return loaded.get(name);
}

// The desktop capture add-on ("nativeUtils").
function binding() {
  return load('binding');
}

// The scrolling capture add-on ("lumoScreenshotMedia").
function strata() {
  return load('strata');
}

function codec() {
  return load('codec');
}

// Buffer with a fresh capture of the whole screen, off the main thread.
function captureScreen() {
  return new Promise((resolve, reject) => {
    binding().CaptureScreen((result) => {
      if (result instanceof Error) reject(result);
      else resolve(result);
    });
  });
}

// Encodes raw RGBA pixels (a capture's Buffer, say) as a PNG or JPEG file's
// bytes. `format` is 'png' or 'jpeg'; `quality` (1-100) applies to JPEG.
function encodeImage(pixels, width, height, format = 'png', quality) {
  return quality === undefined ? codec().Encode(pixels, width, height, format)
    : codec().Encode(pixels, width, height, format, quality);
}

// Decodes the encoded image and writes it as a JPEG file at `file`, like
// SaveImage, off the main thread; resolves once the file is written and
// rejects with an Error that says why when nothing was written (not an image,
// a missing folder, a path that cannot be written, a full disk). An existing
// file is replaced only by a complete new one.
// The Error carries Node's `code` ('ENOENT', 'EACCES', 'EISDIR', 'ENOSPC', ...
// from the file system; 'ERR_INVALID_ARG_VALUE' for bytes that are not an
// image) and the `path`.
function saveImage(file, image) {
  return new Promise((resolve, reject) => {
    codec().Save(file, image, (err) => (err ? reject(rawPixelsHint(err, image)) : resolve()));
  });
}

// Raw pixels passed where an encoded image belongs (a capture's Buffer, say)
// get a message that says what to do.
function rawPixelsHint(err, image) {
  if (err.code !== 'ERR_INVALID_ARG_VALUE' || !ArrayBuffer.isView(image)) return err;
  let size;
  try {
    size = binding().GetVirtualScreenSize();
  } catch (_) {
    return err;
  }
  const [width, height] = size;
  if (width > 0 && image.byteLength === width * height * 4) {
    err.message = `cannot decode the image: its ${image.byteLength} bytes are raw RGBA pixels of the ` +
      `${width}x${height} screen, not an image file; encode them first: ` +
      `saveImage(path, encodeImage(pixels, ${width}, ${height}, 'png'))`;
  }
  return err;
}

// The screen as { width, height, stride, data }: data the raw RGBA Buffer,
// rows `stride` bytes apart. On macOS "binding" cannot tell a capture's size
// (its two functions have no room for it) and the bitmap's rows may be
// padded, so the package's internal add-on "screenImage", built from the
// same sources, captures with the geometry.
async function captureScreenImage() {
  if (process.platform === 'darwin') return load('screen_image').CaptureScreenImage();
  const [width, height] = binding().GetVirtualScreenSize();
  const data = await captureScreen();
  return { width, height, stride: height > 0 ? data.length / height : width * 4, data };
}

// Whether this process may record the screen. On macOS that is the Screen
// Recording grant (System Settings > Privacy & Security): without it
// captures are empty Buffers and the window list carries no titles. Other
// platforms have no such grant: always true there.
function hasScreenCapturePermission() {
  if (process.platform !== 'darwin') return true;
  return load('screen_image').HasScreenCapturePermission();
}

// The displays as { id, name, left, top, width, height, workArea, scale,
// primary }, bounds in pixels of the capture. On macOS each record also has
// `points` (the display's bounds in the window list's points), `imageScale`
// and `imageOrigin`: a point (x, y) is the capture's pixel
// ((x - imageOrigin.x) * imageScale, (y - imageOrigin.y) * imageScale).
// "binding" keeps its own functions there, so the internal add-on answers.
function getMonitors() {
  if (process.platform === 'darwin') return load('screen_image').GetMonitors();
  const fn = binding().GetMonitors;
  if (typeof fn !== 'function') throw new Error('GetMonitors is not available on this platform');
  return fn();
}

// Asks for the Screen Recording grant and resolves with whether the process
// holds it now. On macOS the system shows its prompt (once per application;
// a grant given there takes effect when the application starts again).
// Resolves true on other platforms.
async function requestScreenCapturePermission() {
  if (process.platform !== 'darwin') return true;
  return load('screen_image').RequestScreenCapturePermission();
}

// Runs an interactive scrolling capture into `file` and resolves when it has
// ended, with { path, written, reason, method, frames, width, height }:
// `reason` is how it ended, as the add-on reports it ('saved', 'stopped',
// 'limit', 'not-scrollable', 'cancelled', 'closed', 'refused',
// 'write-failed', 'no-display', 'unsupported'), `written` tells whether the PNG file was
// written, `method` names the scroll input that moved the window (or null).
// `options` go to Open (pace, scroll, fromTop, direction, maxHeight,
// maxSteps, timeout, stepDelay, startDelay, scrollBarWidth, onFrame, and
// region or window to capture at once without the pick).
function scrollingCapture(file, options = {}) {
  const target = path.resolve(String(file));
  return new Promise((resolve, reject) => {
    let result = { reason: 'write-failed', written: false, method: null, frames: 0, width: 0, height: 0 };
    // A caller's own onEnd still runs; one that is not a function goes to
    // Open as it is, which refuses it.
    const own = options && options.onEnd;
    const onEnd = own !== undefined && typeof own !== 'function' ? own : (reason, details) => {
      result = { reason, ...details };
      if (own) own(reason, details);
    };
    try {
      strata().Open(target, () => resolve({ path: target, ...result }), { ...options, onEnd });
    } catch (err) {
      reject(err);
    }
  });
}

// Buffer of width * height RGBA pixels of that rectangle of the virtual
// screen (negative coordinates allowed; black outside every monitor), taken
// off the main thread; `options.cursor` draws the pointer in. Argument
// errors reject like CaptureRect throws.
function captureRect(left, top, width, height, options) {
  return new Promise((resolve, reject) => {
    binding().CaptureRectAsync(left, top, width, height, options,
      (err, pixels) => (err ? reject(err) : resolve(pixels)));
  });
}

// The same for the monitor whose id GetMonitors reports; a RangeError for
// an id that no monitor has.
async function captureMonitor(id, options) {
  if (!Number.isInteger(id)) throw new TypeError('captureMonitor: id must be a monitor id (an integer)');
  const monitor = getMonitors().find((m) => m.id === id);
  if (!monitor) {
    const err = new RangeError(`captureMonitor: no monitor with id ${id}`);
    err.code = 'ENOMONITOR';
    throw err;
  }
  return captureRect(monitor.left, monitor.top, monitor.width, monitor.height, options);
}

// { left, top, width, height, covered, data } of the window `id` (from
// GetWindows), taken off the main thread; an Error with code 'ENOWINDOW'
// when there is no such window.
function captureWindow(id, options) {
  return new Promise((resolve, reject) => {
    binding().CaptureWindowAsync(id, options, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

const api = {
  captureMonitor,
  captureRect,
  captureWindow,
  captureScreen,
  captureScreenImage,
  getMonitors,
  hasScreenCapturePermission,
  requestScreenCapturePermission,
  encodeImage,
  saveImage,
  scrollingCapture,
  get binding() { return binding(); },
  get strata() { return strata(); },
};

// The add-ons' own functions, unchanged. CaptureScreen also carries its
// promise form, for util.promisify (its callback is not error-first).
let promisifyMarked = false;
for (const name of ['SaveImage', 'CaptureScreenSync', 'CaptureScreen', 'GetVirtualScreenSize',
  'GetDesktopWindowBounds', 'GetMonitors', 'CaptureRect', 'GetWindows', 'CaptureWindow']) {
  Object.defineProperty(api, name, {
    enumerable: true,
    get: () => {
      const fn = binding()[name];
      if (name === 'CaptureScreen' && fn && !promisifyMarked) {
        Object.defineProperty(fn, util.promisify.custom, { value: captureScreen });
        promisifyMarked = true;
      }
      return fn;
    },
  });
}
for (const name of ['Open', 'Close']) {
  Object.defineProperty(api, name, { enumerable: true, get: () => strata()[name] });
}

module.exports = api;
