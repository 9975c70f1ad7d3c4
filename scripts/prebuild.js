'use strict';
// `npm run prebuild`: the prebuilt binaries that ship inside the package,
// in addons/<name>/prebuilds/<platform>-<arch>/ (where node-gyp-build finds
// them), plus the stitch tool in addons/stitch/<platform>-<arch>/:
//   linux-x64  from this machine's node-gyp build (build/Release)
//   win32-x64  from the mingw-w64 cross build (build/win32-x64), when its
//              toolchain is installed
// Run it before `npm pack`. The add-ons use only Node-API, so one binary per
// platform serves every Node.js version.
const fs = require('node:fs');
const path = require('node:path');
const { ensureNative, run, root, log } = require('./setup');

const ADDONS = ['binding', 'codec', 'strata'];
const out = path.join(root, 'addons');

function place(tuple, fromDir, { exe = '' } = {}) {
  for (const name of ADDONS) {
    const from = path.join(fromDir, `${name}.node`);
    if (!fs.existsSync(from)) throw new Error(`${from} is missing`);
    const dir = path.join(out, name, 'prebuilds', tuple);
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(from, path.join(dir, `${name}.napi.node`));
  }
  const stitch = path.join(fromDir, `stitch${exe}`);
  if (fs.existsSync(stitch)) {
    const dir = path.join(out, 'stitch', tuple);
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(stitch, path.join(dir, `stitch${exe}`));
    fs.chmodSync(path.join(dir, `stitch${exe}`), 0o755);
  }
  log(`prebuilt binaries for ${tuple} in ${path.relative(root, out)}/`);
}

function main() {
  fs.rmSync(out, { recursive: true, force: true });
  if (process.platform === 'linux' && process.arch === 'x64') {
    ensureNative();
    place('linux-x64', path.join(root, 'build', 'Release'));
  }
  const win32Build = path.join(root, 'scripts', 'build-win32.js');
  if (fs.existsSync(win32Build) && !process.argv.includes('--no-win32')) {
    try {
      run(process.execPath, [win32Build]);
      place('win32-x64', path.join(root, 'build', 'win32-x64'), { exe: '.exe' });
    } catch (err) {
      log(`no win32-x64 binaries: ${err.message}`);
    }
  }
}

try {
  main();
} catch (err) {
  process.stderr.write(`prebuild failed: ${err.message}\n`);
  process.exit(1);
}
