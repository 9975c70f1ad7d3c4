'use strict';
// `npm install` entry: builds the native add-ons with node-gyp against the
// headers of the running Node.js.
const { buildNative, ensureDebianPackages, BUILD_PACKAGES } = require('./setup');

try {
  ensureDebianPackages(BUILD_PACKAGES);
  buildNative();
} catch (err) {
  process.stderr.write(`build failed: ${err.message}\n`);
  process.exit(1);
}
