'use strict';
// The command line (bin/native-desktop-capture) as a shell user runs it:
// bad arguments, screenshots and window lists on a private X server, and
// the interactive scrolling capture ended by the end of the page or by
// Ctrl+C, with its progress line on a terminal.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { XServer, skipReason, sleep, which, root } = require('./helpers/xserver');

const cli = path.join(root, 'bin', 'native-desktop-capture');
const built = fs.existsSync(path.join(root, 'build', 'Release', 'strata.node'));
const skip = skipReason() || (!built && 'the add-ons are not built');
const xopt = { skip: skip || false, timeout: 120000 };

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-cli-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function run(args, env = process.env) {
  return spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8', env });
}

async function withDisplay(opts, fn) {
  const x = await XServer.start(opts);
  try {
    await fn(x);
  } finally {
    await x.stop();
  }
}

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}
const overlayShown = (x) => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree'));

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 1, 4), 'PNG');
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

test('bad arguments exit with 2 and say what is wrong; --help shows each command', () => {
  const cases = [
    // [arguments, what stderr says]
    [[], /usage: native-desktop-capture COMMAND/],
    [['shoot', 'x.png'], /unknown command "shoot"/],
    [['screenshot'], /screenshot: missing arguments/],
    [['screenshot', 'a.png', 'b.png'], /unexpected argument "b.png"/],
    [['screenshot', 'x.gif'], /must end in \.png, \.jpg or \.jpeg/],
    [['screenshot', 'x.png', '--quality', '80'], /JPEG files only/],
    [['screenshot', 'x.jpg', '--quality', 'high'], /--quality takes a whole number/],
    [['screenshot', 'x.png', '--bogus'], /unknown option --bogus/],
    [['windows', '--json=yes'], /--json takes no value/],
    [['scroll', 'page.jpg'], /writes a PNG file/],
    [['scroll', 'page.png', '--pace', 'fast'], /--pace takes repaint or tick, not "fast"/],
    [['scroll', 'page.png', '--max-steps', '0'], /--max-steps takes a whole number of at least 1/],
    [['scroll', 'page.png', '--timeout'], /--timeout needs a value/],
    [['stitch'], /usage: native-desktop-capture stitch/],
  ];
  for (const [args, message] of cases) {
    const r = run(args);
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr + r.stdout, message, args.join(' '));
  }
  for (const command of ['screenshot', 'windows', 'scroll', 'stitch']) {
    const r = run([command, '--help']);
    assert.equal(r.status, 0, command);
    assert.match(r.stdout, new RegExp(`^usage: native-desktop-capture ${command}`), command);
  }
  const main = run(['--help']);
  assert.equal(main.status, 0);
  assert.match(main.stdout, /screenshot OUT[\s\S]*windows[\s\S]*scroll OUT[\s\S]*stitch OUT FRAMES/);
});

test('screenshot writes PNG or JPEG by extension; windows prints a table and JSON; failures exit 1',
  xopt, async () => {
    await withDisplay({ width: 320, height: 240 }, async (x) => {
      await x.client('paint_window', ['--class', 'CliRed', '--geometry', '100x80+10+20', '--color', 'd04040']);
      const env = { ...x.env };
      const dir = tmpDir();
      let r = run(['screenshot', path.join(dir, 'screen.png')], env);
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, /screen\.png: 320x240 PNG/);
      assert.deepEqual(pngSize(path.join(dir, 'screen.png')), { width: 320, height: 240 });
      // The pixels are the screen's: the red window's inside.
      const codec = require(path.join(root, 'build', 'Release', 'codec.node'));
      const image = codec.Decode(fs.readFileSync(path.join(dir, 'screen.png')));
      const at = ((20 + 40) * 320 + 10 + 50) * 4;
      assert.deepEqual([...image.data.subarray(at, at + 4)], [0xd0, 0x40, 0x40, 255]);

      r = run(['screenshot', path.join(dir, 'screen.jpeg'), '--quality', '70', '--quiet'], env);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, '');
      assert.deepEqual(fs.readFileSync(path.join(dir, 'screen.jpeg')).subarray(0, 2), Buffer.from([0xff, 0xd8]));

      r = run(['screenshot', path.join(dir, 'missing', 'screen.png')], env);
      assert.equal(r.status, 1);
      assert.match(r.stderr, /ENOENT|no such file/i);
      assert.equal(fs.existsSync(path.join(dir, 'missing')), false);

      r = run(['windows'], env);
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, /^.*CLASS.*BOUNDS/);
      assert.match(r.stdout, /CliRed\s.*\b100x80\+10\+20\b/);
      r = run(['windows', '--json'], env);
      assert.equal(r.status, 0, r.stderr);
      const red = JSON.parse(r.stdout).find((w) => (w.className || w.name) === 'CliRed');
      assert.deepEqual([red.left, red.top, red.width, red.height], [10, 20, 100, 80]);

      r = run(['windows'], { ...process.env, DISPLAY: ':65000' });
      assert.equal(r.status, 1);
      assert.match(r.stderr, /X display/);
    });
  });

// Starts `scroll OUT` and picks the window as a user does (hover, click).
async function scrollCapture(x, windowId, args, { spawnWith } = {}) {
  const child = spawnWith ? spawnWith() : spawn(process.execPath, [cli, 'scroll', ...args],
    { env: x.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await until('the overlay', () => overlayShown(x));
  // The first move goes elsewhere, so that the last one is a real move; the
  // overlay handles the move before the click that follows it.
  const g = x.geometry(windowId);
  x.xdotool('mousemove', 1, 1);
  x.xdotool('mousemove', g.x + (g.width >> 1), g.y + (g.height >> 1));
  x.xdotool('click', 1);
  return { child, exited, output: () => ({ out, err }) };
}

test('scroll writes the stitched page and exits 0; Ctrl+C ends it early and keeps the frames', xopt, async () => {
  await withDisplay({ width: 640, height: 480 }, async (x) => {
    const page = await x.client('scroll_window', ['--width', '300', '--height', '200', '--x', '20', '--y', '20',
      '--page', '600', '--step', '37']);
    const dir = tmpDir();
    const whole = path.join(dir, 'whole.png');
    const c = await scrollCapture(x, page.window, [whole]);
    const { code } = await c.exited;
    assert.equal(code, 0, c.output().err);
    assert.match(c.output().out, /whole\.png: \d+x\d+ PNG.*, saved, [\d.]+ s/);
    assert.ok(pngSize(whole).height > 200, 'more than one window of rows');
    page.proc.kill();

    // A long page at the slow tick: Ctrl+C once it has scrolled a few steps.
    const long = await x.client('scroll_window', ['--width', '300', '--height', '200', '--x', '20', '--y', '20',
      '--page', '30000', '--step', '37']);
    let steps = 0;
    long.proc.stderr.on('data', (d) => { steps += (String(d).match(/offset/g) || []).length; });
    const part = path.join(dir, 'part.png');
    const p = await scrollCapture(x, long.window, [part, '--pace', 'tick', '--quiet']);
    await until('three scroll steps', () => steps >= 3);
    p.child.kill('SIGINT');
    const ended = await p.exited;
    assert.equal(ended.code, 0, p.output().err);
    assert.equal(p.output().out, '', '--quiet');
    const { height } = pngSize(part);
    assert.ok(height > 200 && height < 30000, `a part of the page: ${height} rows`);
  });
});

test('on a terminal scroll shows a one-line progress display; Esc before the pick exits 1 with the reason',
  { ...xopt, skip: xopt.skip || (!which('script') && 'script (util-linux) is not installed') }, async () => {
    await withDisplay({ width: 640, height: 480 }, async (x) => {
      const page = await x.client('scroll_window', ['--width', '300', '--height', '200', '--x', '20', '--y', '20',
        '--page', '600', '--step', '37']);
      const file = path.join(tmpDir(), 'tty.png');
      // `script` gives the command a terminal of its own.
      const command = `${process.execPath} ${cli} scroll ${file}`;
      const c = await scrollCapture(x, page.window, [], {
        spawnWith: () => spawn('script', ['-qfec', command, '/dev/null'], { env: x.env, stdio: ['pipe', 'pipe', 'pipe'] }),
      });
      const { code } = await c.exited;
      const { out } = c.output();
      assert.equal(code, 0, out);
      assert.match(out, /\r\x1b\[Knative-desktop-capture: ([\d.]+ s \(pick a window; Esc cancels|frames \d+, rows \d+, [\d.]+ s)/);
      assert.match(out, /tty\.png: \d+x\d+ PNG/);

      const esc = spawn(process.execPath, [cli, 'scroll', path.join(tmpDir(), 'none.png')],
        { env: x.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let err = '';
      esc.stderr.on('data', (d) => { err += d; });
      const exited = new Promise((resolve) => esc.on('exit', resolve));
      await until('the overlay', () => overlayShown(x));
      x.xdotool('key', 'Escape');
      assert.equal(await exited, 1);
      assert.match(err, /no file written: cancelled/);
    });
  });
