'use strict';
// `npm install` entry: builds the native add-ons with node-gyp against the
// headers of the running Node.js. It only builds: when build dependencies are
// missing it names them and fails.
const { buildNative, requireDebianPackages, BUILD_PACKAGES } = require('./setup');

try {
  if (process.platform === 'linux') requireDebianPackages(BUILD_PACKAGES);
  buildNative();
} catch (err) {
  process.stderr.write(`build failed: ${err.message}\n`);
  process.exit(1);
}
