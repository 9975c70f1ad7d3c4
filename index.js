'use strict';
// Package entry: loads the native add-ons and re-exports their functions
// unchanged, with a few promise-returning helpers on top.

const fs = require('node:fs');
const path = require('node:path');

const buildDir = path.join(__dirname, 'build', 'Release');
const loaded = new Map();

function load(name) {
  if (!loaded.has(name)) {
    const file = path.join(buildDir, `${name}.node`);
    try {
      loaded.set(name, require(file));
    } catch (err) {
      err.message = `cannot load the ${name} add-on (${file}): ${err.message}. ` +
        'Build it with `npm install`.';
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

// The screen as { width, height, data }, with data the raw RGBA Buffer.
async function captureScreenImage() {
  const [width, height] = binding().GetVirtualScreenSize();
  const data = await captureScreen();
  return { width, height, data };
}

function fileIdentity(file) {
  try {
    const st = fs.statSync(file);
    return `${st.ino}:${st.mtimeMs}:${st.size}`;
  } catch (_) {
    return null;
  }
}

// Runs an interactive scrolling capture into `file` and resolves when it has
// ended, with { path, written } where `written` tells whether the capture
// wrote the PNG file (false when it was cancelled, refused or failed).
// `options` goes to Open as it is ({ pace: 'repaint' }, say).
function scrollingCapture(file, options) {
  const target = path.resolve(String(file));
  const before = fileIdentity(target);
  return new Promise((resolve) => {
    strata().Open(target, () => {
      const after = fileIdentity(target);
      resolve({ path: target, written: after !== null && after !== before });
    }, options);
  });
}

const api = {
  captureScreen,
  captureScreenImage,
  encodeImage,
  scrollingCapture,
  get binding() { return binding(); },
  get strata() { return strata(); },
};

// The add-ons' own functions, unchanged.
for (const name of ['SaveImage', 'CaptureScreenSync', 'CaptureScreen', 'GetVirtualScreenSize',
  'GetDesktopWindowBounds']) {
  Object.defineProperty(api, name, { enumerable: true, get: () => binding()[name] });
}
for (const name of ['Open', 'Close']) {
  Object.defineProperty(api, name, { enumerable: true, get: () => strata()[name] });
}

module.exports = api;
