'use strict';
// `npm test`: the set-up step first (scripts/setup.js: the Debian packages
// and npm dependencies that are missing, the native builds), then the C++
// unit tests (CTest) and the script-level tests (node --test) against the
// built add-ons and private X servers, and the Windows suite under Wine. The
// runner itself installs nothing.
//   --sanitize   also build and run the C++ tests under ASan/UBSan
//   --core-only  also build and run the platform-neutral core and its tests
//                with no platform or image library (what a bare machine builds)
//   --cxx-only   only the C++ tests
//   --no-win32   without the Windows suite (scripts/test-win32.js), which
//                otherwise runs whenever Wine is installed or can be
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { setup, cmakeBuild, run, root, log } = require('./setup');
const { ensureMacosBuild } = require('./test-macos');

const args = new Set(process.argv.slice(2));
const jobs = String(Math.max(2, os.cpus().length));

function ctest(dir, env = process.env) {
  run('ctest', ['--test-dir', dir, '--output-on-failure', '-j', jobs], { env });
}

async function main() {
  const cmakeDir = setup({ platforms: true });
  log('running the C++ unit tests');
  ctest(cmakeDir);
  if (args.has('--sanitize')) {
    const asanDir = cmakeBuild({ sanitize: true });
    log('running the C++ unit tests under ASan/UBSan');
    ctest(asanDir, { ...process.env, ASAN_OPTIONS: 'detect_leaks=1', UBSAN_OPTIONS: 'print_stacktrace=1' });
  }
  if (args.has('--core-only')) {
    const coreDir = cmakeBuild({ coreOnly: true });
    log('running the core-only C++ unit tests (no platform or image library)');
    ctest(coreDir);
  }
  if (args.has('--cxx-only')) return runWin32({ cxxOnly: true });
  // The macOS add-ons built on Linux against GNUstep, for test/js/macos.test.js
  // (after node-gyp, which clears build/).
  ensureMacosBuild();
  const dir = path.join(root, 'test', 'js');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.test.js')).sort()
    .map((f) => path.join('test', 'js', f));
  log('running the script-level tests');
  // The X11 suites reach their private X servers through DISPLAY; a Wayland
  // session of the developer's would otherwise win (the Wayland suite starts
  // its own compositors).
  const env = { ...process.env, DCAP_CMAKE_DIR: cmakeDir };
  for (const k of ['WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'SWAYSOCK', 'DCAP_BACKEND']) delete env[k];
  run(process.execPath, ['--test', '--test-concurrency=1', ...files], { env });
  await runWin32();
}

async function runWin32({ cxxOnly = false } = {}) {
  const win32 = require('./test-win32');
  if (args.has('--no-win32')) return;
  if (!win32.win32SuiteAvailable()) {
    log('Windows suite skipped: Wine is not installed, and only root may install it');
    return;
  }
  const { ok } = await win32.runWin32Suite({ js: !cxxOnly });
  if (!ok) throw new Error('the Windows suite failed');
}

main().catch((err) => {
  process.stderr.write(`npm test failed: ${err.message}\n`);
  process.exit(1);
});
