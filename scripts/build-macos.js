'use strict';
// `npm run build:macos`: builds the macOS add-ons on Linux, from the macOS
// sources unchanged, with clang and GNUstep (base, plus gui for the bitmap
// class) and the project's stand-in for CoreFoundation/CoreGraphics with its
// fake window server (tests/macos_fake). Writes build/macos-gnustep/
// binding.node (module "binding") and screen_image.node (the package's
// internal "screenImage"), which load into the Linux runtime for the tests.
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
const BRIDGE_SYMBOLS = ['c_captureScreen', 'c_getDesktopWindowBounds'];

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

function gnustepConfig(arg) {
  const env = { ...process.env };
  delete env.GNUSTEP_USER_ROOT; // gnustep-config prints nothing when it is set
  let out;
  try {
    out = execFileSync('gnustep-config', [arg], { env, encoding: 'utf8' });
  } catch (err) {
    throw new Error('gnustep-config failed: install the Debian packages ' +
      'libgnustep-base-dev libgnustep-gui-dev clang');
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
  const objcxx = [...objc, '-fobjc-runtime=gcc', '-idirafter', gccInclude, '-std=c++17',
    '-x', 'objective-c++', ...common, `-I${path.join(root, fakeDir, 'include')}`];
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

function objectFile(src) {
  return path.join(objDir, `${src.replace(/[\\/]/g, '_')}.o`);
}

async function buildMacos() {
  const lists = sourceLists();
  checkSources(lists);
  const { core, fake } = lists;
  const flags = compilerFlags();
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(objDir, { recursive: true });

  const entries = lists.addons.flatMap((a) => a.entries);
  const all = [...core, ...fake, ...entries];
  log(`compiling ${all.length} sources with clang and GNUstep`);
  await runAll(all.map((src) => () => {
    const base = src.endsWith('.mm') ? flags.objcxx : flags.cxx;
    const extra = entries.includes(src) ? flags.napi : [];
    return spawnP('clang++', [...base, ...extra, '-c', '-o', objectFile(src), path.join(root, src)]);
  }));

  const libs = gnustepConfig('--gui-libs');
  const shared = [...core, ...fake].map(objectFile);
  for (const addon of lists.addons) {
    const out = path.join(outDir, addon.file);
    // nodelete: GNUstep's per-thread state must outlive a worker's unloading
    // of the add-on; now: every symbol resolves at load.
    await spawnP('clang++', ['-shared', '-o', out, ...addon.entries.map(objectFile), ...shared, ...libs,
      '-Wl,-z,nodelete', '-Wl,-z,now']);
    const defined = execFileSync('nm', ['-C', '--defined-only', out], { encoding: 'utf8' });
    const missing = BRIDGE_SYMBOLS.filter((s) => !new RegExp(`\\b${s}\\(`).test(defined));
    if (missing.length) throw new Error(`${addon.file} lacks ${missing.join(', ')}`);
    log(`wrote ${path.relative(root, out)}`);
  }
  return outDir;
}

module.exports = { buildMacos, sourceLists, checkSources, outDir };

if (require.main === module) {
  buildMacos().catch((err) => {
    process.stderr.write(`build:macos failed: ${err.message}\n`);
    process.exit(1);
  });
}
