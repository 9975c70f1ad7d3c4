'use strict';
// `npm run test:macos`: builds the macOS add-ons on Linux against GNUstep
// and the fake window server (scripts/build-macos.js) and runs their
// script-level tests (test/js/macos.test.js) alone.
//
// For `npm test` and CI: `ensureMacosBuild()` builds (the set-up step has
// installed the Debian packages the GNUstep build needs; a missing one is
// named and fails); call it after the node-gyp build, which clears build/,
// and before the script-level tests, which then include test/js/macos.test.js.

const fs = require('node:fs');
const path = require('node:path');
const { ensureDebianPackages, requireDebianPackages, run, root, log } = require('./setup');

// clang compiles the Objective-C++; GNUstep base stands in for Foundation,
// libBlocksRuntime gives the blocks of the completion handlers.
const GNUSTEP_PACKAGES = ['clang', 'libgnustep-base-dev', 'libblocksruntime-dev'];

// Synchronous, for scripts/run-tests.js: the build runs as a child process.
function ensureMacosBuild() {
  requireDebianPackages(GNUSTEP_PACKAGES);
  log('building the macOS add-ons against GNUstep');
  run(process.execPath, [path.join('scripts', 'build-macos.js')], { cwd: root });
}

function main() {
  if (!fs.existsSync(path.join(root, 'node_modules', 'node-addon-api', 'napi.h'))) {
    log('installing npm dependencies (npm install --ignore-scripts)');
    run('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund'], { cwd: root });
  }
  ensureDebianPackages(GNUSTEP_PACKAGES);
  ensureMacosBuild();
  log('running the macOS script-level tests');
  run(process.execPath, ['--test', path.join('test', 'js', 'macos.test.js')], { cwd: root });
}

module.exports = { ensureMacosBuild, GNUSTEP_PACKAGES };

if (require.main === module) {
  try {
    main();
  } catch (err) {
    process.stderr.write(`test:macos failed: ${err.message}\n`);
    process.exit(1);
  }
}
