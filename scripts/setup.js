'use strict';
// Set-up shared by `npm test`, `npm run demo` and the benchmarks: the Debian
// packages the build and the tests need, the npm dependencies, the native
// add-ons (node-gyp) and the C++ test build (CMake).

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// Debian packages: to build the add-ons, to build and run the C++ tests, and
// to run the X11 tests and benchmarks (virtual X server, a window manager,
// input tools, and xterm as a real application to capture).
const BUILD_PACKAGES = [
  'g++', 'make', 'pkg-config', 'python3',
  'libx11-dev', 'libx11-xcb-dev', 'libxext-dev', 'libxfixes-dev', 'libxtst-dev', 'libxrandr-dev',
  'libxdamage-dev', 'libxcb-shm0-dev', 'libxcomposite-dev',
  'libpng-dev', 'libturbojpeg0-dev', 'libjpeg62-turbo-dev', 'libgif-dev', 'zlib1g-dev',
  'libstb-dev',
  // The Wayland backend: wayland-scanner and the protocol descriptions, and
  // a JSON reader for the compositor's window tree (build time only: the
  // client library is loaded at run time).
  'libwayland-dev', 'wayland-protocols', 'nlohmann-json3-dev',
  // GNOME and KDE capture paths: PipeWire's and D-Bus's headers (the
  // libraries are loaded at run time).
  'libpipewire-0.3-dev', 'libdbus-1-dev',
];
const TEST_PACKAGES = ['cmake', 'libgtest-dev', 'xvfb', 'xauth', 'openbox', 'xdotool', 'x11-utils', 'xterm', 'less', 'x11-xserver-utils', 'fonts-dejavu-core', 'python3-gi', 'gir1.2-gtk-3.0', 'chromium',
  // Wayland tests: a headless wlroots compositor (with XWayland for the
  // detection tests), an independent screen grab, a real terminal.
  'sway', 'grim', 'foot', 'xwayland', 'weston', 'dbus-daemon',
  // GNOME and KDE headless: mutter and gnome-shell (the screen-cast service
  // and the shell's own screenshot call), the PipeWire daemon and its
  // session manager that carry mutter's streams, KWin (ScreenShot2).
  'mutter', 'gnome-shell', 'pipewire', 'pipewire-bin', 'wireplumber', 'kwin-wayland'];

function log(msg) {
  process.stdout.write(`[setup] ${msg}\n`);
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...opts });
  if (r.error) throw r.error;
  if (r.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} exited with ${r.status}`);
  }
}

function missingPackages(list) {
  const missing = [];
  for (const pkg of list) {
    const r = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
    if (r.error) return []; // not a Debian system: nothing to check
    if (r.status !== 0 || !/install ok installed/.test(r.stdout)) missing.push(pkg);
  }
  return missing;
}

// For `npm install`, which only builds: names what is missing and fails.
function requireDebianPackages(list) {
  const missing = missingPackages(list);
  if (missing.length === 0) return;
  throw new Error(`the build needs these Debian packages: ${missing.join(' ')} ` +
    `(install them with: sudo apt-get install ${missing.join(' ')})`);
}

// For the development commands (npm test, npm run demo, CI): installs what is
// missing when run as root, names it otherwise.
function ensureDebianPackages(list) {
  const missing = missingPackages(list);
  if (missing.length === 0) return;
  const isRoot = process.getuid && process.getuid() === 0;
  if (!isRoot) {
    throw new Error(`missing Debian packages: ${missing.join(' ')} ` +
      `(install them with: sudo apt-get install ${missing.join(' ')})`);
  }
  log(`installing Debian packages: ${missing.join(' ')}`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  run('apt-get', ['update', '-q'], { env });
  run('apt-get', ['install', '-y', '-q', '--no-install-recommends', ...missing], { env });
}

function nodeGypCommand() {
  const candidates = [
    process.env.npm_config_node_gyp,
    path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules',
      'node-gyp', 'bin', 'node-gyp.js'),
  ];
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] }));
  } catch (_) { /* not installed locally */ }
  for (const c of candidates) {
    if (c && fs.existsSync(c)) return [process.execPath, [c]];
  }
  return ['node-gyp', []];
}

// node-gyp would download the runtime headers; use those that ship with the
// running Node.js when they exist.
function nodeDirArgs() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (fs.existsSync(path.join(prefix, 'include', 'node', 'node.h'))) {
    return [`--nodedir=${prefix}`];
  }
  return [];
}

function buildNative() {
  const [cmd, pre] = nodeGypCommand();
  log('building the native add-ons with node-gyp');
  run(cmd, [...pre, 'rebuild', '--jobs', 'max', ...nodeDirArgs()]);
}

const ADDONS = ['binding', 'codec', 'strata'];

function newestSource() {
  let newest = 0;
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cc|h|c|mm|gyp|gypi|xml)$/.test(e.name)) newest = Math.max(newest, fs.statSync(p).mtimeMs);
    }
  };
  for (const d of ['common', 'platform', 'binding', 'strata', 'tools']) {
    if (fs.existsSync(path.join(root, d))) walk(path.join(root, d));
  }
  for (const f of ['binding.gyp', 'sources.gypi']) {
    newest = Math.max(newest, fs.statSync(path.join(root, f)).mtimeMs);
  }
  return newest;
}

function nativeUpToDate() {
  const newest = newestSource();
  return ADDONS.every((a) => {
    const p = path.join(root, 'build', 'Release', `${a}.node`);
    return fs.existsSync(p) && fs.statSync(p).mtimeMs >= newest;
  });
}

function ensureNpmDependencies() {
  const present = ['node-addon-api/napi.h', 'typescript/bin/tsc', '@types/node24/package.json']
    .every((f) => fs.existsSync(path.join(root, 'node_modules', f)));
  if (present) return;
  log('installing npm dependencies (npm install)');
  // The install script builds the add-ons as well.
  run(process.platform === 'win32' ? 'npm.cmd' : 'npm', ['install', '--no-audit', '--no-fund']);
}

function ensureNative() {
  if (!nativeUpToDate()) buildNative();
}

function cmakeBuild({ sanitize = false, coreOnly = false } = {}) {
  const name = coreOnly ? 'build-cmake-core' : sanitize ? 'build-cmake-asan' : 'build-cmake';
  const dir = path.join(root, name);
  log(`building the C++ tests and tools in ${name}`);
  const args = ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo'];
  if (sanitize) args.push('-DDCAP_SANITIZE=ON');
  if (coreOnly) args.push('-DDCAP_CORE_ONLY=ON');
  run('cmake', args, { stdio: ['ignore', 'ignore', 'inherit'] });
  run('cmake', ['--build', dir, '-j', String(Math.max(2, require('node:os').cpus().length))]);
  if (coreOnly) {
    // Nothing of a platform or image library may reach the core's tests.
    const r = spawnSync('ldd', [path.join(dir, 'unit_tests')], { encoding: 'utf8' });
    const linked = (r.stdout || '').split('\n').filter((l) => /X11|xcb|png|jpeg|gif/i.test(l));
    if (linked.length) throw new Error(`the core-only tests link ${linked.join(', ')}`);
  }
  return dir;
}

// What `npm run demo` runs and no more: the Debian packages of the build and
// of its private X server, the npm dependencies, the add-ons, and its two
// small X clients built into `clientDir` (no CMake, no unit tests, no
// benchmarks).
const DEMO_PACKAGES = ['xvfb', 'xauth', 'xdotool', 'x11-utils', 'xterm', 'less', 'fonts-dejavu-core'];
function setupDemo(clientDir) {
  ensureDebianPackages([...BUILD_PACKAGES, ...DEMO_PACKAGES]);
  ensureNpmDependencies();
  ensureNative();
  fs.mkdirSync(clientDir, { recursive: true });
  for (const name of ['paint_window', 'scroll_window']) {
    run('cc', ['-O2', '-o', path.join(clientDir, name), path.join(root, 'test', 'clients', `${name}.c`),
      '-lX11', '-lXext', '-lm']);
  }
}

// The one set-up step of `npm test`, `npm run demo` and the benchmarks:
// installs what is missing (Debian packages when run as root, in one
// apt-get call; the npm dependencies), then builds the add-ons and the C++
// test build. Does nothing that is already done. With `platforms`, also the
// packages of the macOS build against GNUstep and, where Wine is installed
// or can be, of the Windows suite. The test runners themselves install
// nothing.
function setup({ withTests = true, platforms = false } = {}) {
  const packages = withTests ? [...BUILD_PACKAGES, ...TEST_PACKAGES] : [...BUILD_PACKAGES];
  if (platforms) {
    packages.push(...require('./test-macos').GNUSTEP_PACKAGES);
    const win32 = require('./test-win32');
    if (win32.win32SuiteAvailable()) packages.push(...win32.WIN32_PACKAGES);
  }
  ensureDebianPackages([...new Set(packages)]);
  ensureNpmDependencies();
  ensureNative();
  return cmakeBuild();
}

module.exports = { setup, setupDemo, cmakeBuild, ensureDebianPackages, requireDebianPackages, ensureNative, buildNative, run, root,
  ensureNpmDependencies,
  BUILD_PACKAGES, TEST_PACKAGES, log };
