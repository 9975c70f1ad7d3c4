'use strict';
// Where the script-level tests find the add-ons: build/Release (node-gyp's
// build for the running platform) unless DCAP_ADDON_DIR names another
// folder, as the Windows suite does for the cross build (build/win32-x64).

const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const addonDir = process.env.DCAP_ADDON_DIR
  ? path.resolve(process.env.DCAP_ADDON_DIR)
  : path.join(root, 'build', 'Release');

const addonFile = (name) => path.join(addonDir, `${name}.node`);

module.exports = { addonDir, addonFile, onWindows: process.platform === 'win32' };
