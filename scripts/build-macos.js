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
// Each add-on names its Objective-C platform class differently (as
// binding.gyp does on a Mac); the build fails when the two binaries define
// a class of the same name.
//
// Every source is compiled by its kind (.cc as C++, .mm as Objective-C++),
// and the build stops when a .mm file of the macOS sources or the stand-in
// is on no list, or a listed file is of no known kind: no Objective-C++ file
// is dropped without a word. Linking with -z now makes a missing definition
// fail at load, not at the first call.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const outDir = path.join(root, 'build', 'macos-gnustep');
const objDir = path.join(outDir, 'obj');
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
    // The class names are binding.gyp's.
    addons: [
      { file: 'binding.node', entries: list('macos_binding_sources'), objcClass: 'KivNativeUtilsCore' },
      { file: 'screen_image.node', entries: list('macos_screen_image_sources'),
        objcClass: 'DcapScreenImageCore' },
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

function gnustepConfig(arg) {
  const env = { ...process.env };
  delete env.GNUSTEP_USER_ROOT; // gnustep-config prints nothing when it is set
  let out;
  try {
    out = execFileSync('gnustep-config', [arg], { env, encoding: 'utf8' });
  } catch (err) {
    throw new Error('gnustep-config failed: install the Debian packages ' +
      'libgnustep-base-dev libblocksruntime-dev clang');
  }
  const words = out.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) throw new Error(`gnustep-config ${arg} printed nothing`);
  return words;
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

function compilerFlags() {
  const common = ['-fPIC', '-O2', '-g', '-Wall', '-Wextra', '-Werror', `-I${root}`];
  const cxx = ['-std=c++17', ...common];
  // GNUstep's flags without its dependency-file options; the stand-in's
  // headers come before the system's.
  const objc = gnustepConfig('--objc-flags').filter((f) => f !== '-MMD' && f !== '-MP');
  const gccInclude = execFileSync('gcc', ['-print-file-name=include'], { encoding: 'utf8' }).trim();
  // Blocks (the completion handlers) come from libBlocksRuntime.
  const objcxx = [...objc, '-fobjc-runtime=gcc', '-fblocks', '-idirafter', gccInclude,
    '-std=c++17', '-x', 'objective-c++', ...common, `-I${path.join(root, fakeDir, 'include')}`];
  const napi = [`-I${nodeIncludeDir()}`, `-I${addonApiIncludeDir()}`, '-DNAPI_VERSION=8',
    '-DNODE_ADDON_API_CPP_EXCEPTIONS', '-DNODE_ADDON_API_CPP_EXCEPTIONS_ALL',
    '-DNODE_ADDON_API_DISABLE_DEPRECATED', '-DNODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS'];
  return { cxx, objcxx, napi };
}

function spawnP(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { cwd: root, stdio: ['ignore', 'inherit', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (stderr) process.stderr.write(stderr);
      if (code !== 0) reject(new Error(`${cmd} exited with ${code} (${args[args.length - 1]})`));
      else resolve();
    });
  });
}

// Runs `jobs` (functions returning promises) a few at a time.
async function runAll(jobs) {
  const width = Math.max(2, Math.min(os.cpus().length, 8));
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) await jobs[next++]();
  };
  await Promise.all(Array.from({ length: width }, worker));
}

function objectFile(src, variant) {
  return path.join(objDir, variant, `${src.replace(/[\\/]/g, '_')}.o`);
}

async function buildMacos() {
  const lists = sourceLists();
  checkSources(lists);
  const { core, fake } = lists;
  const flags = compilerFlags();
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(objDir, { recursive: true });

  // The fake once; the core and each add-on's entry per add-on, with its
  // class name.
  const jobs = fake.map((src) => ({ src, variant: 'fake', defines: [] }));
  for (const addon of lists.addons) {
    const variant = path.basename(addon.file, '.node');
    for (const src of [...core, ...addon.entries]) {
      jobs.push({ src, variant, defines: [`-DDCAP_MACOS_PLATFORM_CLASS=${addon.objcClass}`],
        napi: addon.entries.includes(src) });
    }
  }
  for (const v of new Set(jobs.map((j) => j.variant))) fs.mkdirSync(path.join(objDir, v), { recursive: true });
  log(`compiling ${jobs.length} sources with clang and GNUstep`);
  await runAll(jobs.map((j) => () => {
    const base = j.src.endsWith('.mm') ? flags.objcxx : flags.cxx;
    return spawnP('clang++', [...base, ...(j.napi ? flags.napi : []), ...j.defines, '-c', '-o',
      objectFile(j.src, j.variant), path.join(root, j.src)]);
  }));

  // libBlocksRuntime first: GNUstep base defines block classes of its own,
  // and _Block_copy only knows its own library's.
  const libs = ['-lBlocksRuntime', ...gnustepConfig('--base-libs')];
  // nodelete: GNUstep's per-thread state must outlive a worker's unloading
  // of the add-on; now: every symbol resolves at load.
  const fakeLib = path.join(outDir, FAKE_LIBRARY);
  await spawnP('clang++', ['-shared', '-o', fakeLib, ...fake.map((s) => objectFile(s, 'fake')), ...libs,
    '-Wl,-z,nodelete', '-Wl,-z,now', `-Wl,-soname,${FAKE_LIBRARY}`]);
  const outputs = [];
  for (const addon of lists.addons) {
    const variant = path.basename(addon.file, '.node');
    const out = path.join(outDir, addon.file);
    await spawnP('clang++', ['-shared', '-o', out,
      ...[...addon.entries, ...core].map((s) => objectFile(s, variant)), fakeLib, ...libs,
      '-Wl,-rpath,$ORIGIN', '-Wl,-z,nodelete', '-Wl,-z,now']);
    const defined = execFileSync('nm', ['-C', '--defined-only', out], { encoding: 'utf8' });
    const missing = BRIDGE_SYMBOLS.filter((s) => !new RegExp(`\\b${s}\\(`).test(defined));
    if (missing.length) throw new Error(`${addon.file} lacks ${missing.join(', ')}`);
    outputs.push(out);
    log(`wrote ${path.relative(root, out)}`);
  }
  checkOneClassPerBinary(outputs);
  return outDir;
}

module.exports = { buildMacos, sourceLists, checkSources, objcClasses, checkOneClassPerBinary, outDir };

if (require.main === module) {
  buildMacos().catch((err) => {
    process.stderr.write(`build:macos failed: ${err.message}\n`);
    process.exit(1);
  });
}
