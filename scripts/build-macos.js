'use strict';
// `npm run build:macos`: builds the macOS add-ons on Linux, from the macOS
// sources unchanged, with clang, GNUstep base (for Foundation) and the
// project's stand-ins for CoreFoundation, CoreGraphics and ScreenCaptureKit
// with their fake window server (tests/macos_fake). Writes build/macos-gnustep/
// binding.node (module "binding") and screen_image.node (the package's
// internal "screenImage"), which load into the Linux runtime for the tests,
// and libdcap_macos_fake.so, the fake window server, which both link (so
// that its classes exist once in a process, as the system's do).
//
// The build is CMake's (tests/macos_fake/CMakeLists.txt with
// cmake/clang-gnustep.cmake and cmake/macos_addons.cmake, over the source
// lists of sources.gypi), in build-macos/cmake; this script checks the
// lists, finds the Node-API headers, configures, builds and copies the
// add-ons out. Each add-on names its Objective-C platform class differently
// (as binding.gyp does on a Mac); the build fails when the two binaries
// define a class of the same name.
//
// The build stops when a .mm file of the macOS sources or the stand-in is
// on no list, or a listed file is of no kind CMake compiles here (.cc as
// C++, .mm as Objective-C++): no Objective-C++ file is dropped without a
// word. Linking with -z now makes a missing definition fail at load, not at
// the first call.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const outDir = path.join(root, 'build', 'macos-gnustep');
// The CMake build: outside build/, which node-gyp wipes.
const cmakeDir = path.join(root, 'build-macos', 'cmake');
const fakeDir = path.join('tests', 'macos_fake');

// The symbols that the platform file defines and the entries need.
const BRIDGE_SYMBOLS = ['c_captureScreen', 'c_getDesktopWindowBounds', 'c_desktopLayout',
  'c_hasScreenCapturePermission', 'c_requestScreenCapturePermission', 'c_capturePath'];
const FAKE_LIBRARY = 'libdcap_macos_fake.so';

// The Objective-C classes a binary defines (GNU runtime: _OBJC_CLASS_Name;
// Apple's: _OBJC_CLASS_$_Name).
function objcClasses(file) {
  const out = execFileSync('nm', ['--defined-only', file], { encoding: 'utf8' });
  const names = new Set();
  for (const line of out.split('\n')) {
    const m = /\s[DdSs]\s+_?_OBJC_CLASS_\$?_?(\w+)$/.exec(line);
    if (m) names.add(m[1]);
  }
  return [...names].sort();
}

// Throws when two binaries define an Objective-C class of the same name.
function checkOneClassPerBinary(files) {
  const seen = new Map();
  for (const f of files) {
    for (const c of objcClasses(f)) {
      if (seen.has(c)) {
        throw new Error(`Objective-C class ${c} is defined in both ${path.basename(seen.get(c))} ` +
          `and ${path.basename(f)}`);
      }
      seen.set(c, f);
    }
  }
}

function log(msg) {
  process.stdout.write(`[build:macos] ${msg}\n`);
}

// The lists of sources.gypi that this build compiles: the macOS core (plain
// logic and platform file), the Linux stand-in, and each add-on's entry.
function sourceLists() {
  const vars = JSON.parse(fs.readFileSync(path.join(root, 'sources.gypi'), 'utf8')).variables;
  const list = (key) => {
    if (!Array.isArray(vars[key])) throw new Error(`sources.gypi has no ${key} list`);
    return vars[key];
  };
  return {
    core: [...list('macos_logic_sources'), ...list('macos_sources')],
    fake: list('macos_fake_sources'),
    addons: [
      { file: 'binding.node', entries: list('macos_binding_sources') },
      { file: 'screen_image.node', entries: list('macos_screen_image_sources') },
    ],
  };
}

function listDir(base, dir, pattern) {
  const abs = path.join(base, dir);
  if (!fs.existsSync(abs)) return [];
  return fs.readdirSync(abs).filter((f) => pattern.test(f)).sort()
    .map((f) => path.posix.join(dir.split(path.sep).join('/'), f));
}

// Throws unless every Objective-C(++) file of the macOS folders under `base`
// is on a list and every listed file exists and is of a kind this build
// compiles.
function checkSources(lists, base = root) {
  const listed = new Set([...lists.core, ...lists.fake, ...lists.addons.flatMap((a) => a.entries)]);
  const objc = ['platform/macos', fakeDir, 'binding/native']
    .flatMap((dir) => listDir(base, dir, /\.(mm|m)$/));
  const dropped = objc.filter((f) => !listed.has(f));
  if (dropped.length) {
    throw new Error(`Objective-C sources on no list (add them to macos_sources): ${dropped.join(', ')}`);
  }
  for (const f of listed) {
    if (!fs.existsSync(path.join(base, f))) throw new Error(`listed source missing: ${f}`);
    if (!/\.(cc|mm)$/.test(f)) throw new Error(`source of unknown kind (not .cc or .mm): ${f}`);
  }
}

function nodeIncludeDir() {
  const candidates = [
    path.resolve(path.dirname(process.execPath), '..', 'include', 'node'),
    '/usr/include/node',
  ];
  const dir = candidates.find((d) => fs.existsSync(path.join(d, 'node_api.h')));
  if (!dir) throw new Error('the Node.js headers (node_api.h) are not installed');
  return dir;
}

function addonApiIncludeDir() {
  try {
    return path.dirname(require.resolve('node-addon-api/napi.h', { paths: [root] }));
  } catch (_) {
    throw new Error('node-addon-api is not installed (npm install)');
  }
}

function cmake(args, what) {
  const r = spawnSync('cmake', args, { cwd: root, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.error) throw new Error(`cmake cannot run (${r.error.message}): install the Debian package cmake`);
  if (r.status !== 0) {
    process.stderr.write(`${r.stdout || ''}${r.stderr || ''}`);
    throw new Error(`${what} failed`);
  }
}

async function buildMacos() {
  const lists = sourceLists();
  checkSources(lists);
  const toolchain = path.join(root, 'cmake', 'clang-gnustep.cmake');
  cmake(['-S', path.join(root, fakeDir), '-B', cmakeDir, `-DCMAKE_TOOLCHAIN_FILE=${toolchain}`,
    `-DDCAP_NODE_INCLUDE=${nodeIncludeDir()}`, `-DDCAP_NODE_ADDON_API=${addonApiIncludeDir()}`],
  'configuring the GNUstep build');
  log('building the macOS add-ons with clang and GNUstep');
  cmake(['--build', cmakeDir, '-j', String(Math.max(2, Math.min(os.cpus().length, 6))),
    '--target', 'macos_addons'], 'building the macOS add-ons');

  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const built = path.join(cmakeDir, 'addons');
  fs.copyFileSync(path.join(built, FAKE_LIBRARY), path.join(outDir, FAKE_LIBRARY));
  const outputs = [];
  for (const addon of lists.addons) {
    const out = path.join(outDir, addon.file);
    fs.copyFileSync(path.join(built, addon.file), out);
    const defined = execFileSync('nm', ['-C', '--defined-only', out], { encoding: 'utf8' });
    const missing = BRIDGE_SYMBOLS.filter((s) => !new RegExp(`\\b${s}\\(`).test(defined));
    if (missing.length) throw new Error(`${addon.file} lacks ${missing.join(', ')}`);
    outputs.push(out);
    log(`wrote ${path.relative(root, out)}`);
  }
  checkOneClassPerBinary(outputs);
  return outDir;
}

module.exports = { buildMacos, sourceLists, checkSources, objcClasses, checkOneClassPerBinary, outDir, cmakeDir };

if (require.main === module) {
  buildMacos().catch((err) => {
    process.stderr.write(`build:macos failed: ${err.message}\n`);
    process.exit(1);
  });
}
