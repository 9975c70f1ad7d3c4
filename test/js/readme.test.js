'use strict';
// Every code block of README.md whose info string does not say `fragment`
// runs as written, as a user would paste it: JavaScript blocks as a .cjs
// file (a CommonJS program) or a .mjs file (one with import or export),
// shell blocks through sh, each in a scratch app of its own that has the
// package installed, on a private X server with a long window up. When a
// block opens the scrolling capture's overlay, the window is picked as a
// user picks it (hover, click).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { XServer, skipReason, sleep, root } = require('./helpers/xserver');

const built = fs.existsSync(path.join(root, 'build', 'Release', 'strata.node'));
const skip = skipReason() || (!built && 'the add-ons are not built');

const JS = new Set(['js', 'javascript', 'cjs', 'mjs']);
const SHELL = new Set(['sh', 'shell', 'bash']);

// [{ line, info, code }] of every fenced block.
function codeBlocks(markdown) {
  const blocks = [];
  const lines = markdown.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const open = /^```(.*)$/.exec(lines[i]);
    if (!open) continue;
    const start = i;
    const body = [];
    for (i++; i < lines.length && !/^```\s*$/.test(lines[i]); i++) body.push(lines[i]);
    blocks.push({ line: start + 1, info: open[1].trim(), code: `${body.join('\n')}\n` });
  }
  return blocks;
}

const blocks = codeBlocks(fs.readFileSync(path.join(root, 'README.md'), 'utf8'))
  .filter((b) => !/\bfragment\b/.test(b.info));

const tmpDirs = [];
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// An app folder with the package in node_modules (and its command on the
// PATH of npx), as `npm install native-desktop-capture` leaves it.
function scratchApp() {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-readme-'));
  tmpDirs.push(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"readme-app","private":true}');
  fs.mkdirSync(path.join(app, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(root, path.join(app, 'node_modules', 'native-desktop-capture'));
  fs.symlinkSync(path.join('..', 'native-desktop-capture', 'bin', 'native-desktop-capture'),
    path.join(app, 'node_modules', '.bin', 'native-desktop-capture'));
  return app;
}

// The overlay's window id, or undefined. The tree is read while the sample
// maps and destroys windows, so a window that went away mid-query is not an
// error: the caller polls again.
function overlayId(x) {
  let tree;
  try {
    tree = x.tool('xwininfo', '-root', '-tree');
  } catch (err) {
    if (/Bad (Window|Drawable)|Can't query window tree/.test(err.message)) return undefined;
    throw err;
  }
  return (/(0x[0-9a-f]+) "[^"]*": \("[^"]*" "StrataOverlay"\)/.exec(tree) || [])[1];
}

// Runs one block to its end, picking the window each time an overlay comes up.
async function runBlock(x, block, page, app) {
  const kind = block.info.split(/\s+/)[0];
  const dir = fs.mkdtempSync(path.join(app, 'block-'));
  let cmd;
  let args;
  if (JS.has(kind)) {
    const esm = kind === 'mjs' || (kind !== 'cjs' && /^\s*(import|export)\s/m.test(block.code));
    const file = path.join(dir, esm ? 'sample.mjs' : 'sample.cjs');
    fs.writeFileSync(file, block.code);
    [cmd, args] = [process.execPath, [file]];
  } else {
    [cmd, args] = ['sh', ['-e', '-c', block.code]];
  }
  const env = { ...x.env, NATIVE_DESKTOP_CAPTURE_QUIET: '1', npm_config_update_notifier: 'false',
    PATH: `${path.join(app, 'node_modules', '.bin')}:${path.dirname(process.execPath)}:${process.env.PATH}` };
  const child = spawn(cmd, args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exit = null;
  child.on('exit', (code, signal) => { exit = { code, signal }; });
  const deadline = Date.now() + 60000;
  let picked = null;
  let pickedAt = 0;
  while (exit === null) {
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`README.md line ${block.line}: still running after 60 s\n${output}`);
    }
    // A new overlay may reuse the id of the one before it (the same X
    // client): one still up two seconds after a pick is picked again (a
    // click there after a pick goes through to the window, which ignores it).
    const overlay = overlayId(x);
    if (overlay && (overlay !== picked || Date.now() - pickedAt > 2000)) {
      picked = overlay;
      pickedAt = Date.now();
      const g = x.geometry(page);
      x.xdotool('mousemove', 1, 1);
      x.xdotool('mousemove', g.x + (g.width >> 1), g.y + (g.height >> 1));
      x.xdotool('click', 1);
    }
    if (!overlay) picked = null;
    await sleep(25);
  }
  return { ...exit, output, dir };
}

test('README.md has samples to run', () => {
  assert.ok(blocks.some((b) => JS.has(b.info.split(/\s+/)[0])), 'JavaScript samples');
});

test('every README sample that is not a fragment runs as written', { skip, timeout: 600000 }, async () => {
  const x = await XServer.start({ width: 800, height: 600 });
  try {
    const page = await x.client('scroll_window', ['--width', '320', '--height', '240', '--x', '40', '--y', '40',
      '--page', '480', '--step', '37']);
    const failures = [];
    for (const block of blocks) {
      const kind = block.info.split(/\s+/)[0];
      if (!JS.has(kind) && !SHELL.has(kind)) {
        failures.push(`README.md line ${block.line}: a \`${block.info}\` block: mark it fragment or make it js or sh`);
        continue;
      }
      const r = await runBlock(x, block, page.window, scratchApp());
      if (r.code !== 0) {
        failures.push(`README.md line ${block.line} (${block.info}) exited with ${r.code}:\n${r.output}`);
        continue;
      }
      // What the samples say they write is there.
      for (const [, file] of block.code.matchAll(/'([\w-]+\.(?:png|jpg))'/g)) {
        if (!fs.existsSync(path.join(r.dir, file))) failures.push(`README.md line ${block.line} wrote no ${file}`);
      }
    }
    assert.deepEqual(failures, []);
  } finally {
    await x.stop();
  }
});
