'use strict';
// `npm install` entry. Uses the prebuilt binaries that ship in the package
// when they load on this machine; otherwise builds the add-ons from source
// with node-gyp (scripts/build-native.js), which names any missing build
// dependency. It never installs anything itself.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const ADDONS = ['binding', 'codec', 'strata'];

function prebuiltLoads() {
  const dir = path.join(root, 'addons');
  if (!fs.existsSync(dir)) return false;
  // In a child process: a binary that fails to load must not take this one down.
  const probe = `const b = require(${JSON.stringify(require.resolve('node-gyp-build', { paths: [root] }))});` +
    ADDONS.map((a) => `require(b.resolve(${JSON.stringify(path.join(dir, a))}));`).join('');
  const r = spawnSync(process.execPath, ['-e', probe], { stdio: 'ignore' });
  return r.status === 0;
}

let usePrebuilt = false;
try {
  usePrebuilt = !process.env.npm_config_build_from_source && prebuiltLoads();
} catch (_) {
  usePrebuilt = false;
}
if (usePrebuilt) {
  process.stdout.write(`native-desktop-capture: using the prebuilt binaries for ${process.platform}-${process.arch}\n`);
} else {
  require('./build-native');
}
