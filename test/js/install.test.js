'use strict';
// The packed package as a new user installs it on a machine with no
// compiler: prebuilt binaries that load, one that lacks a runtime library
// (the install and `require` name the package to install, and no source
// build starts), what the tarball holds, and a prebuild that cannot build a
// platform the package claims.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const built = fs.existsSync(path.join(root, 'build', 'Release', 'strata.node'));
const linux = process.platform === 'linux' && process.arch === 'x64';
const skip = (!linux && 'Linux x64 only') || (!built && 'the add-ons are not built');
const opt = { skip, timeout: 240000 };

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-install-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.error) throw r.error;
  return r;
}
function ok(cmd, args, opts) {
  const r = sh(cmd, args, opts);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A PATH holding node and npm and nothing else: no compiler, no make, no ldd.
function bareEnv() {
  const dir = tmpDir();
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  const npmCli = path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin',
    'npm-cli.js');
  fs.writeFileSync(path.join(dir, 'npm'), `#!${process.execPath}\nrequire(${JSON.stringify(npmCli)});\n`,
    { mode: 0o755 });
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));  // npm runs scripts through sh
  return { ...process.env, PATH: dir, npm_config_update_notifier: 'false', npm_config_audit: 'false',
    npm_config_fund: 'false', NATIVE_DESKTOP_CAPTURE_QUIET: '1' };
}

function app() {
  const dir = tmpDir();
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"scratch-app","private":true}');
  return dir;
}

// The tarball with the strata binary's libXdamage.so.1 renamed to a version
// no system has, as a binary built against another release would need.
function patchedTarball(tarball) {
  const dir = tmpDir();
  ok('tar', ['-xzf', tarball, '-C', dir]);
  const file = path.join(dir, 'package', 'addons', 'strata', 'prebuilds', 'linux-x64', 'strata.napi.node');
  const bytes = fs.readFileSync(file);
  const at = bytes.indexOf('libXdamage.so.1\0');
  assert.ok(at > 0, 'the strata binary needs libXdamage.so.1');
  bytes.write('libXdamage.so.0', at);
  fs.writeFileSync(file, bytes);
  const out = path.join(dir, 'patched.tgz');
  ok('tar', ['-czf', out, '-C', dir, 'package']);
  return out;
}

test('with no compiler the prebuilt binaries install; one that lacks a library names its package and builds nothing',
  opt, () => {
    ok(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--no-win32'], { cwd: root });
    const packDir = tmpDir();
    const name = ok('npm', ['pack', '--silent', '--ignore-scripts', '--pack-destination', packDir], { cwd: root })
      .trim().split('\n').pop();
    const tarball = path.join(packDir, name);
    const env = bareEnv();

    const good = app();
    ok(path.join(env.PATH, 'npm'), ['install', tarball], { cwd: good, env });
    assert.equal(fs.existsSync(path.join(good, 'node_modules', 'native-desktop-capture', 'build')), false);
    assert.equal(ok(process.execPath, ['-e', 'console.log(typeof require("native-desktop-capture").strata.Open)'],
      { cwd: good, env }).trim(), 'function');

    const patched = patchedTarball(tarball);
    const bad = app();
    const r = sh(path.join(env.PATH, 'npm'), ['install', patched], { cwd: bad, env });
    assert.notEqual(r.status, 0, 'the install fails');
    const line = r.stderr.split('\n').find((l) => l.includes('does not load'));
    assert.ok(line, r.stderr);
    assert.match(line, /libXdamage\.so\.0 \(Debian\/Ubuntu: libxdamage1; Fedora: libXdamage\)/);
    assert.match(line, /apt-get install libxdamage1/);
    assert.doesNotMatch(r.stderr + r.stdout, /gyp|make: |g\+\+/, 'no source build was tried');

    // Installed without scripts, the run-time error says the same, with Node's code.
    ok(path.join(env.PATH, 'npm'), ['install', '--ignore-scripts', patched], { cwd: bad, env });
    const probe = `const c = require('native-desktop-capture');
      const [w] = [typeof c.encodeImage(Buffer.alloc(4), 1, 1)];
      try { c.Open; } catch (err) { console.log(JSON.stringify({ w, code: err.code, message: err.message })); }`;
    const result = JSON.parse(ok(process.execPath, ['-e', probe], { cwd: bad, env }));
    assert.equal(result.w, 'object', 'the other add-ons still load');
    assert.equal(result.code, 'ERR_DLOPEN_FAILED');
    assert.match(result.message, /strata add-on .*libXdamage\.so\.0 .*libxdamage1/);
    assert.doesNotMatch(result.message, /-dev\b|compiler/);
  });

test('the tarball holds what users need and not the development scripts', opt, () => {
  const [{ files }] = JSON.parse(ok('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root }));
  const paths = new Set(files.map((f) => f.path));
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  // Its images and the pages it links to, so that they show on a registry's page.
  for (const [, link] of readme.matchAll(/\]\(([^)#]+)(?:#[^)]*)?\)/g)) {
    assert.ok(/^https?:/.test(link) || paths.has(link), `README link ${link} ships`);
  }
  for (const need of ['index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'lib/load-error.js',
    'scripts/install.js', 'scripts/build-native.js', 'binding.gyp', 'bin/native-desktop-capture']) {
    assert.ok(paths.has(need), `${need} ships`);
  }
  const dev = [...paths].filter((p) => /^(test|tests|bench|fuzz|\.ci)\/|^scripts\/(demo|test-|prebuild|run-tests)/.test(p));
  assert.deepEqual(dev, []);
});

test('prebuild fails when a platform the package claims cannot be built', opt, () => {
  // No cross compiler on this PATH: the Windows binaries cannot be made.
  const r = sh(process.execPath, [path.join(root, 'scripts', 'prebuild.js')], { cwd: root, env: bareEnv() });
  try {
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stderr, /prebuild failed: .*every platform the package claims[\s\S]*win32-x64/);
  } finally {
    ok(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--no-win32'], { cwd: root });
  }
});

test('load errors become advice: the package of a missing library, the glibc floor', () => {
  const { advice } = require('../../lib/load-error');
  const cases = [
    // [the loader's message, what the advice says (null: none)]
    ['libXtst.so.6: cannot open shared object file: No such file or directory',
      /libXtst\.so\.6 \(Debian\/Ubuntu: libxtst6; Fedora: libXtst\).*apt-get install libxtst6.*dnf install libXtst/],
    // Another version of a known library is provided by the same package.
    ['libpng16.so.17: cannot open shared object file: No such file or directory',
      /libpng16\.so\.17 \(Debian\/Ubuntu: libpng16-16 .*apt-get install libpng16-16`/],
    ['libfoo.so.3: cannot open shared object file: No such file or directory', /^missing runtime library libfoo\.so\.3$/],
    ["/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.34' not found (required by strata.napi.node)",
      /glibc 2\.34 or later \(Debian 12, Ubuntu 22\.04, Fedora 35 or later\).*--build-from-source/],
    ['strata.napi.node: invalid ELF header', null],
  ];
  for (const [message, expected] of cases) {
    const text = advice(null, message);
    if (expected === null) assert.equal(text, null, message);
    else assert.match(text, expected, message);
  }
});
