'use strict';
// `npm run prebuild`: the prebuilt binaries that ship inside the package,
// in addons/<name>/prebuilds/<platform>-<arch>/ (where node-gyp-build finds
// them), plus the stitch tool in addons/stitch/<platform>-<arch>/:
//   linux-x64  from this machine's node-gyp build (build/Release)
//   win32-x64  from the mingw-w64 cross build (build/win32-x64)
// `npm pack` and `npm publish` run it first (prepack); it fails when a
// platform the package claims cannot be built (`--no-win32` leaves Windows
// out, for a local try only). The add-ons use only Node-API, so one binary
// per platform serves every Node.js version.
const fs = require('node:fs');
const path = require('node:path');
const { ensureNative, ensureNpmDependencies, requireDebianPackages, BUILD_PACKAGES, run, root, log } =
  require('./setup');

const ADDONS = ['binding', 'codec', 'strata'];
const out = path.join(root, 'addons');
const noWin32 = process.argv.includes('--no-win32');

// Claimed systems whose users build from source during `npm install`: no
// prebuilt binaries can be made for macOS on these machines.
const SOURCE_BUILT = new Set(['darwin']);

// The platforms the package ships prebuilt binaries for: its "os" field
// (x64 only), less the systems that build from source.
function claimedTuples() {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  return (pkg.os || []).filter((os) => !SOURCE_BUILT.has(os)).map((os) => `${os}-x64`);
}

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
  const failed = [];
  if (process.platform === 'linux' && process.arch === 'x64') {
    // A fresh clone: the npm dependencies first (node-gyp needs
    // node-addon-api), then the build, which names missing Debian packages.
    ensureNpmDependencies();
    requireDebianPackages(BUILD_PACKAGES);
    ensureNative();
    place('linux-x64', path.join(root, 'build', 'Release'));
  }
  const win32Build = path.join(root, 'scripts', 'build-win32.js');
  if (!noWin32) {
    try {
      run(process.execPath, [win32Build]);
      place('win32-x64', path.join(root, 'build', 'win32-x64'), { exe: '.exe' });
    } catch (err) {
      failed.push(`win32-x64: ${err.message}`);
    }
  }
  // Every platform the package claims must have all its binaries: a package
  // that says it runs on Windows is never packed without them.
  for (const tuple of claimedTuples()) {
    if (noWin32 && tuple.startsWith('win32-')) continue;
    const lacking = ADDONS.filter((a) => !fs.existsSync(path.join(out, a, 'prebuilds', tuple, `${a}.napi.node`)));
    if (lacking.length && !failed.some((f) => f.startsWith(tuple))) {
      failed.push(`${tuple}: no ${lacking.join(', ')} binaries (build on, or cross-build for, that platform)`);
    }
  }
  if (failed.length) {
    throw new Error(`cannot build the prebuilt binaries for every platform the package claims:\n  ` +
      `${failed.join('\n  ')}`);
  }
}

try {
  main();
} catch (err) {
  process.stderr.write(`prebuild failed: ${err.message}\n`);
  process.exit(1);
}
