'use strict';
// The Mac build, checked without a Mac: generates the macOS makefiles from
// binding.gyp with node-gyp's own gyp (`-f make-mac`, OS=mac, for arm64 and
// x64, with node-gyp's addon.gypi and Node's common.gypi as `npm install`
// on a Mac would), then compiles every C++ and Objective-C++ source of every
// target with the flags that gyp generated for it, `clang -fsyntax-only`,
// against the project's own headers of the Apple framework declarations the
// platform files use (tests/macos_fake/include, tests/macos_fake/sdk). The
// executables' objects are also compiled and linked, so a source missing
// from a list fails here. And every framework a target's sources import must
// be linked by that target.
//
// What it cannot show: clang runs for this machine's target with the
// Darwin-only driver flags taken out (each one checked: -arch, the
// deployment target, -stdlib=libc++), with __APPLE__ defined, Apple's
// defaults for Objective-C turned on (blocks, Objective-C exceptions, the
// macOS runtime) and this machine's C and C++ libraries, so anything that
// depends on Apple's own C library, on the architecture's predefined macros
// or on availability warnings is not checked.
//
//   node scripts/check-mac-build.js [--arch arm64|x64]   (both by default)

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const DEPLOYMENT_TARGET = '10.15';
const ARCHS = { arm64: 'arm64', x64: 'x86_64' };
const FRAMEWORK_HEADERS = [path.join('tests', 'macos_fake', 'include'), path.join('tests', 'macos_fake', 'sdk')];
// Apple's frameworks, as the sources import them.
const APPLE_FRAMEWORKS = ['AppKit', 'CoreFoundation', 'CoreGraphics', 'Foundation', 'ImageIO',
  'ScreenCaptureKit'];

function log(msg) {
  process.stdout.write(`[check:mac] ${msg}\n`);
}

// node-gyp's directory: the one npm runs, else npm's own.
function nodeGypDir() {
  const candidates = [];
  if (process.env.npm_config_node_gyp) candidates.push(path.resolve(process.env.npm_config_node_gyp, '..', '..'));
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  candidates.push(path.join(prefix, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp'));
  candidates.push(path.join(prefix, 'lib', 'node_modules', 'node-gyp'));
  candidates.push('/usr/share/nodejs/node-gyp'); // Debian's node-gyp package
  try {
    candidates.push(path.dirname(require.resolve('node-gyp/package.json', { paths: [root] })));
  } catch (_) { /* not a dependency */ }
  const dir = candidates.find((d) => fs.existsSync(path.join(d, 'gyp', 'gyp_main.py')));
  if (!dir) throw new Error('node-gyp (with its gyp) not found: it comes with npm');
  return dir;
}

// Node's headers with common.gypi, as node-gyp finds them.
function nodeDir() {
  const candidates = [path.resolve(path.dirname(process.execPath), '..'), '/usr'];
  const dir = candidates.find((d) => fs.existsSync(path.join(d, 'include', 'node', 'common.gypi')) &&
    fs.existsSync(path.join(d, 'include', 'node', 'node_api.h')));
  if (!dir) throw new Error('the Node.js headers with common.gypi are not installed');
  return dir;
}

// config.gypi as node-gyp writes it, for a Mac of `arch`.
function configGypi(arch) {
  const config = JSON.parse(JSON.stringify(process.config));
  config.target_defaults = { cflags: [], defines: [], include_dirs: [], libraries: [],
    default_configuration: 'Release' };
  if (arch === 'arm64') config.target_defaults.xcode_configuration_platform = 'arm64';
  Object.assign(config.variables, { target_arch: arch, host_arch: arch, nodedir: nodeDir(),
    standalone_static_library: 1 });
  return JSON.stringify(config, (k, v) => (typeof v === 'boolean' ? String(v) : v), 2);
}

function generate(project, arch, outDir) {
  const gypDir = nodeGypDir();
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const config = path.join(outDir, 'config.gypi');
  fs.writeFileSync(config, configGypi(arch));
  const node = nodeDir();
  // gyp asks Xcode for its version (for x64 builds): a stand-in answers as
  // `xcodebuild -version` does.
  const bin = path.join(outDir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xcodebuild'), '#!/bin/sh\necho "Xcode 15.4"\necho "Build version 15F31d"\n',
    { mode: 0o755 });
  const env = { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
  execFileSync('python3', [path.join(gypDir, 'gyp', 'gyp_main.py'), path.join(project, 'binding.gyp'),
    '-f', 'make-mac', `--depth=${project}`, '-I', config, '-I', path.join(gypDir, 'addon.gypi'),
    '-I', path.join(node, 'include', 'node', 'common.gypi'), '-DOS=mac', '-Dlibrary=shared_library',
    '-Dvisibility=default', `-Dnode_root_dir=${node}`, `-Dnode_gyp_dir=${gypDir}`,
    '-Dnode_lib_file=node.lib', `-Dmodule_root_dir=${project}`, '-Dnode_engine=v8', '--no-parallel',
    '--generator-output', outDir, '-Goutput_dir=.'], { cwd: outDir, env, stdio: ['ignore', 'ignore', 'pipe'] });
}

// The variables of one generated makefile: name := words (continued lines).
function makeVariables(text) {
  const vars = {};
  const lines = text.replace(/\\\n/g, ' ').split('\n');
  for (const line of lines) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*) :?= ?(.*)$/.exec(line);
    if (m) vars[m[1]] = (m[2].match(/'[^']*'|\S+/g) || []).map((w) => w.replace(/^'(.*)'$/, '$1'));
  }
  return vars;
}

// One target of the generated build: its sources and flags.
function readTarget(project, file) {
  const text = fs.readFileSync(file, 'utf8');
  const v = makeVariables(text);
  const name = (v.TARGET || [path.basename(file, '.target.mk')])[0];
  const objs = (v.OBJS || []).filter((o) => o.endsWith('.o'));
  const prefix = `$(obj).target/$(TARGET)/`;
  const sources = objs.map((o) => {
    const stem = o.startsWith(prefix) ? o.slice(prefix.length, -2) : o.slice(0, -2);
    const ext = ['.cc', '.cpp', '.mm', '.c', '.m'].find((e) => fs.existsSync(path.join(project, stem + e)));
    if (!ext) throw new Error(`${name}: no source for ${o}`);
    return stem + ext;
  });
  const sub = (words) => (words || []).map((w) => w.replace(/\$\(srcdir\)/g, project));
  // An executable's output has no extension (.a, .node, .dylib otherwise).
  const executable = /^\$\(builddir\)\/[^.\s]+: LD_INPUTS/m.test(text);
  return {
    name,
    sources,
    executable,
    links: /^\$\(builddir\)\/[^\s:]+: GYP_LDFLAGS/m.test(text) && !/^\$\(builddir\)\/[^\s:]+\.a: GYP_LDFLAGS/m.test(text),
    defs: sub(v.DEFS_Release),
    incs: sub(v.INCS_Release),
    cflags: sub(v.CFLAGS_Release),
    cc: sub(v.CFLAGS_CC_Release),
    objcc: sub(v.CFLAGS_OBJCC_Release),
    libs: sub(v.LIBS),
    ldflags: sub(v.LDFLAGS_Release),
    deps: [...new Set((text.match(/\$\(builddir\)\/(\w+)\.a/g) || []).map((d) => /(\w+)\.a$/.exec(d)[1]))],
  };
}

// The Darwin driver's flags, checked and taken out; the rest as gyp gave
// them.
function hostFlags(target, words, arch) {
  const out = [];
  let sawArch = false;
  let sawMin = false;
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    if (w === '-arch') {
      if (words[i + 1] !== ARCHS[arch]) throw new Error(`${target.name}: -arch ${words[i + 1]}, not ${ARCHS[arch]}`);
      sawArch = true;
      i++;
    } else if (w.startsWith('-mmacosx-version-min=')) {
      const v = w.split('=')[1];
      if (v !== DEPLOYMENT_TARGET) throw new Error(`${target.name}: deployment target ${v}, not ${DEPLOYMENT_TARGET}`);
      sawMin = true;
    } else if (w === '-stdlib=libc++' || w === '-fasm-blocks' || w === '-mpascal-strings') {
      // Apple's driver only.
    } else {
      out.push(w);
    }
  }
  if (!sawArch) throw new Error(`${target.name}: no -arch in its flags`);
  if (!sawMin) throw new Error(`${target.name}: no deployment target in its flags`);
  return out;
}

function compileArgs(project, target, src, arch) {
  const objc = src.endsWith('.mm');
  if (!objc && !/\.(cc|cpp)$/.test(src)) throw new Error(`${target.name}: ${src} is neither C++ nor Objective-C++`);
  if (!target.cc.includes('-stdlib=libc++')) throw new Error(`${target.name}: not built against libc++`);
  const flags = hostFlags(target, [...target.cflags, ...target.cc, ...(objc ? target.objcc : [])], arch);
  return [
    ...(objc ? ['-x', 'objective-c++', '-fobjc-runtime=macosx-10.15', '-fobjc-exceptions'] : ['-x', 'c++']),
    '-fblocks', '-D__APPLE__', '-D__MACH__', '-U__linux__', '-U__linux', '-Ulinux', '-U__gnu_linux__',
    '-Werror', '-Wno-unused-command-line-argument',
    ...target.defs.map((d) => `-D${d.replace(/^-D/, '')}`), ...target.incs,
    ...FRAMEWORK_HEADERS.map((d) => `-I${path.join(root, d)}`), ...flags, path.join(project, src),
  ];
}

function spawnP(cmd, args) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', (e) => resolve({ code: -1, stderr: e.message }));
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

async function runAll(jobs) {
  const width = Math.max(2, Math.min(os.cpus().length, 8));
  let next = 0;
  const results = [];
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return results;
}

// Apple frameworks a source imports.
function importedFrameworks(project, src) {
  const text = fs.readFileSync(path.join(project, src), 'utf8');
  const found = new Set();
  for (const m of text.matchAll(/^\s*#\s*(?:import|include)\s*<(\w+)\/\1\.h>/gm)) {
    if (APPLE_FRAMEWORKS.includes(m[1])) found.add(m[1]);
  }
  return found;
}

function linkedFrameworks(target) {
  const words = [...target.libs, ...target.ldflags];
  const linked = new Set();
  for (let i = 0; i < words.length; i++) {
    if ((words[i] === '-framework' || words[i] === '-weak_framework') && words[i + 1]) linked.add(words[i + 1]);
  }
  return linked;
}

// Checks the Mac build of `project` (a folder with binding.gyp). Resolves
// with { targets, sources } counted for each arch; rejects with every fault.
async function checkMacBuild({ project = root, archs = Object.keys(ARCHS), work } = {}) {
  const base = work || path.join(project, 'build', 'mac-check');
  const faults = [];
  const summary = {};
  for (const arch of archs) {
    const out = path.join(base, arch);
    try {
      generate(project, arch, out);
    } catch (err) {
      throw new Error(`gyp could not generate the Mac build (${arch}): ${err.stderr || err.message}`);
    }
    const targets = {};
    for (const f of fs.readdirSync(out).filter((x) => x.endsWith('.target.mk'))) {
      const t = readTarget(project, path.join(out, f));
      targets[t.name] = t;
    }
    const jobs = [];
    for (const t of Object.values(targets)) {
      for (const src of t.sources) {
        jobs.push(async () => {
          let args;
          try {
            args = compileArgs(project, t, src, arch);
          } catch (err) {
            return { what: `${arch} ${t.name}`, stderr: err.message };
          }
          const r = await spawnP('clang++', ['-fsyntax-only', ...args]);
          return r.code === 0 ? null : { what: `${arch} ${t.name} ${src}`, stderr: r.stderr };
        });
      }
      // What a linked binary's sources (its own and its static libraries')
      // import, it must link.
      if (t.links) {
        const sources = [t, ...t.deps.map((d) => targets[d]).filter(Boolean)].flatMap((m) => m.sources);
        const needed = new Set(sources.flatMap((s) => [...importedFrameworks(project, s)]));
        const linked = linkedFrameworks(t);
        for (const fw of needed) {
          if (!linked.has(fw)) faults.push(`${arch} ${t.name}: imports ${fw} but does not link it`);
        }
      }
    }
    const results = await runAll(jobs);
    for (const r of results.filter(Boolean)) faults.push(`${r.what}:\n${r.stderr.trim()}`);

    // Executables link: their objects with their static libraries, each an
    // archive as on the Mac (only the members that are needed are linked).
    for (const t of Object.values(targets).filter((x) => x.executable)) {
      const members = [t, ...t.deps.map((d) => targets[d]).filter(Boolean)];
      const objDir = path.join(out, 'link', t.name);
      fs.mkdirSync(objDir, { recursive: true });
      const objects = new Map(members.map((m) => [m.name, []]));
      const compile = [];
      for (const m of members) {
        for (const src of m.sources) {
          const obj = path.join(objDir, `${m.name}_${src.replace(/[\\/]/g, '_')}.o`);
          objects.get(m.name).push(obj);
          compile.push(async () => {
            const r = await spawnP('clang++', ['-c', '-o', obj, ...compileArgs(project, m, src, arch)]);
            return r.code === 0 ? null : r;
          });
        }
      }
      if ((await runAll(compile)).some(Boolean)) continue; // reported by the syntax check already
      const archives = [];
      for (const m of members.slice(1)) {
        const archive = path.join(objDir, `lib${m.name}.a`);
        fs.rmSync(archive, { force: true });
        execFileSync('ar', ['rcs', archive, ...objects.get(m.name)]);
        archives.push(archive);
      }
      const r = await spawnP('clang++', ['-o', path.join(objDir, t.name), ...objects.get(t.name), ...archives,
        '-lpthread']);
      if (r.code !== 0) faults.push(`${arch} ${t.name} does not link:\n${r.stderr.trim()}`);
    }
    summary[arch] = { targets: Object.keys(targets).length, sources: jobs.length };
  }
  if (faults.length) {
    const err = new Error(`the Mac build has ${faults.length} fault(s):\n${faults.join('\n\n')}`);
    err.faults = faults;
    throw err;
  }
  return summary;
}

module.exports = { checkMacBuild, readTarget, makeVariables };

if (require.main === module) {
  const i = process.argv.indexOf('--arch');
  const archs = i > 0 ? [process.argv[i + 1]] : undefined;
  checkMacBuild({ archs }).then((summary) => {
    for (const [arch, s] of Object.entries(summary)) {
      log(`${arch}: ${s.sources} sources of ${s.targets} targets compile with the generated flags`);
    }
  }, (err) => {
    process.stderr.write(`check:mac failed: ${err.message}\n`);
    process.exit(1);
  });
}
