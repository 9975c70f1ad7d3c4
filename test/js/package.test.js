'use strict';
// The package as an application uses it: installed from its packed tarball
// with no scripts and no compiler, from require and from import; the
// promise helpers and their errors; the quiet setting.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { XServer, skipReason, root } = require('./helpers/xserver');

const built = fs.existsSync(path.join(root, 'build', 'Release', 'binding.node'));
const skip = skipReason() || (!built && 'the add-ons are not built');
const opt = { skip: skip || false, timeout: 240000 };

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-package-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

async function withDisplay(fn) {
  const x = await XServer.start({ width: 320, height: 200 });
  try {
    await fn(x);
  } finally {
    await x.stop();
  }
}

// A PATH holding node and npm and nothing else: no compiler, no make.
function bareBin() {
  const dir = tmpDir();
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  const npmCli = path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin',
    'npm-cli.js');
  fs.writeFileSync(path.join(dir, 'npm'), `#!${process.execPath}\nrequire(${JSON.stringify(npmCli)});\n`,
    { mode: 0o755 });
  return dir;
}

test('the packed package installs with --ignore-scripts and no compiler, and works from require and import',
  opt, async () => {
    sh(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--no-win32'], { cwd: root });
    const packDir = tmpDir();
    const tarball = sh('npm', ['pack', '--silent', '--ignore-scripts', '--pack-destination', packDir], { cwd: root })
      .trim().split('\n').pop();
    const app = tmpDir();
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"scratch-app","private":true}');
    const bin = bareBin();
    const env = { ...process.env, PATH: bin, npm_config_update_notifier: 'false' };
    for (const tool of ['g++', 'c++', 'make', 'cc']) {
      assert.notEqual(spawnSync('/bin/sh', ['-c', `command -v ${tool}`], { env }).status, 0, `${tool} is hidden`);
    }
    sh(path.join(bin, 'npm'), ['install', '--ignore-scripts', '--no-audit', '--no-fund',
      path.join(packDir, tarball)], { cwd: app, env });
    const installed = path.join(app, 'node_modules', 'native-desktop-capture');
    assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'nothing was built');

    fs.writeFileSync(path.join(app, 'cjs.js'), `
      const c = require('native-desktop-capture');
      const [w, h] = c.GetVirtualScreenSize();
      console.log(JSON.stringify({ w, h, bytes: c.CaptureScreenSync().length,
        windows: Array.isArray(c.GetDesktopWindowBounds()), strata: typeof c.Open }));`);
    fs.writeFileSync(path.join(app, 'esm.mjs'), `
      import { CaptureScreenSync, GetVirtualScreenSize, captureScreenImage } from 'native-desktop-capture';
      import capture from 'native-desktop-capture';
      const [w, h] = GetVirtualScreenSize();
      const image = await captureScreenImage();
      console.log(JSON.stringify({ w, h, bytes: CaptureScreenSync().length, image: image.data.length,
        strata: typeof capture.Close }));`);
    await withDisplay(async (x) => {
      const run = (file) => JSON.parse(sh(process.execPath, [file], {
        cwd: app, env: { ...env, DISPLAY: x.display, NATIVE_DESKTOP_CAPTURE_QUIET: '1' },
      }));
      const bytes = 320 * 200 * 4;
      assert.deepEqual(run('cjs.js'), { w: 320, h: 200, bytes, windows: true, strata: 'function' });
      assert.deepEqual(run('esm.mjs'), { w: 320, h: 200, bytes, image: bytes, strata: 'function' });
    });
  });

test('saveImage resolves once the JPEG is written and rejects with the reason otherwise', opt,
  async () => {
    const capture = require(root);
    const dir = tmpDir();
    const png = capture.encodeImage(Buffer.alloc(8 * 8 * 4, 0x80), 8, 8, 'png');
    await capture.saveImage(path.join(dir, 'ok.jpg'), png);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'ok.jpg')).subarray(0, 2), Buffer.from([0xff, 0xd8]));
    fs.mkdirSync(path.join(dir, 'folder'));
    fs.mkdirSync(path.join(dir, 'locked'), { mode: 0o500 });
    const asRoot = process.getuid && process.getuid() === 0;
    const cases = [
      // [what, path, image, the reason the Error names, its code]
      ['bytes that are not an image', path.join(dir, 'a.jpg'), Buffer.from('not an image'), /decode/,
        'ERR_INVALID_ARG_VALUE'],
      ['a raw capture block', path.join(dir, 'b.jpg'), Buffer.alloc(64), /decode/, 'ERR_INVALID_ARG_VALUE'],
      ['a missing folder', path.join(dir, 'missing', 'c.jpg'), png, /No such file or directory/, 'ENOENT'],
      ['a folder path', path.join(dir, 'folder'), png, /folder/, 'EISDIR'],
      ['a path under "."', path.join(dir, 'folder', '.'), png, /folder/, 'EISDIR'],
      // root writes anywhere: there the folder's mode refuses nothing
      ...(asRoot ? [] : [['a folder without write access', path.join(dir, 'locked', 'd.jpg'), png, /denied/,
        'EACCES']]),
      ['a path that cannot be written', '/proc/dcap-cannot-write.jpg', png, /cannot/, 'ENOENT'],
    ];
    if (fs.existsSync('/dev/full')) {
      // A full disk, as far as a write can tell: /dev/full refuses every byte.
      cases.push(['a full disk', '/dev/full', png, /No space left/, 'ENOSPC']);
    }
    for (const [what, file, image, reason, code] of cases) {
      await assert.rejects(capture.saveImage(file, image), (err) => {
        assert.ok(err instanceof Error, what);
        assert.match(err.message, reason, what);
        assert.equal(err.code, code, what);
        assert.equal(err.path, file, what);
        return true;
      }, what);
    }
    if (asRoot) {
      // The same refusal for a user whom the folder's mode keeps out.
      fs.chmodSync(dir, 0o755);
      const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(root)}).saveImage(
        ${JSON.stringify(path.join(dir, 'locked', 'd.jpg'))}, Buffer.from(process.argv[1], 'base64'))
        .catch((err) => console.log(err.code))`, png.toString('base64')], { uid: 65534, gid: 65534, encoding: 'utf8' });
      assert.equal(r.stdout.trim(), 'EACCES', r.stderr);
    }
    assert.deepEqual(fs.readdirSync(dir).sort(), ['folder', 'locked', 'ok.jpg']);
    await assert.rejects(capture.saveImage(path.join(dir, 'x.jpg'), 'png'), TypeError);
  });

test('saveImage of a screen capture\'s raw pixels says to encode them first', opt, async () => {
  await withDisplay(async (x) => {
    const saved = process.env.DISPLAY;
    process.env.DISPLAY = x.display;
    try {
      const capture = require(root);
      const file = path.join(tmpDir(), 'raw.jpg');
      await assert.rejects(capture.saveImage(file, capture.CaptureScreenSync()), (err) => {
        assert.equal(err.code, 'ERR_INVALID_ARG_VALUE');
        assert.match(err.message, /raw RGBA pixels of the 320x200 screen.*encodeImage\(pixels, 320, 200, 'png'\)/);
        return true;
      });
      // One byte short of a capture is not taken for one.
      await assert.rejects(capture.saveImage(file, Buffer.alloc(320 * 200 * 4 - 1)), (err) => {
        assert.doesNotMatch(err.message, /raw RGBA/);
        return true;
      });
      assert.equal(fs.existsSync(file), false);
    } finally {
      if (saved === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = saved;
    }
  });
});

test('util.promisify(CaptureScreen) gives the promise form', opt, async () => {
  await withDisplay(async (x) => {
    const saved = process.env.DISPLAY;
    process.env.DISPLAY = x.display;
    try {
      const capture = require(root);
      const pixels = await util.promisify(capture.CaptureScreen)();
      assert.equal(pixels.length, 320 * 200 * 4);
      const esm = await import(path.join(root, 'index.mjs'));
      assert.equal((await util.promisify(esm.CaptureScreen)()).length, 320 * 200 * 4);
    } finally {
      if (saved === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = saved;
    }
  });
});

test('NATIVE_DESKTOP_CAPTURE_QUIET silences the diagnostic lines; the default keeps them', opt,
  async () => {
    await withDisplay(async (x) => {
      const source = `const b = require(${JSON.stringify(path.join(root, 'build', 'Release', 'binding.node'))});
        for (let i = 0; i < 3; i++) b.CaptureScreenSync();
        global.gc(); setTimeout(() => { global.gc(); console.log('done'); }, 50);`;
      const lines = (quiet) => sh(process.execPath, ['--expose-gc', '-e', source], {
        env: { ...process.env, DISPLAY: x.display, NATIVE_DESKTOP_CAPTURE_QUIET: quiet },
      }).split('\n').filter((l) => l.startsWith('GCFreeBuffer')).length;
      assert.equal(lines('1'), 0);
      assert.equal(lines(''), 3);
      assert.equal(lines('0'), 3);
    });
  });
