'use strict';
// Speed of the desktop capture add-on on X11, against a plain C grab and
// against the npm libraries that return raw screen pixels or list windows.
//
//   node bench/capture.js [--runs N] [--quick]
//
// Needs the add-on (build/Release/binding.node) and the CMake build of the
// baselines and the test client (bench_capture_baseline,
// bench_windows_baseline, paint_window in build-cmake). Other libraries are
// compared when installed with `npm install --prefix bench/peers`; one that
// fails to load is skipped with a message. Each measurement runs in a child
// process of its own, on a private Xvfb, so a library that keeps its first
// display, or crashes, cannot disturb the others.

const { spawnSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { XServer, cmakeDir, root } = require('../test/js/helpers/xserver');

const addonPath = path.join(root, 'build', 'Release', 'binding.node');
const peersDir = path.join(__dirname, 'peers', 'node_modules');

// --- what a child measures ---------------------------------------------------

// Each entry: name -> () => function doing one call. Loaded in the child.
const CAPTURES = {
  'binding CaptureScreenSync': () => {
    const b = require(addonPath);
    return () => b.CaptureScreenSync();
  },
  // robotjs opens ":0.0" unless it is told the display.
  'robotjs screen.capture': () => {
    const r = require(path.join(peersDir, 'robotjs'));
    r.setXDisplayName(process.env.DISPLAY);
    return () => r.screen.capture().image;
  },
  '@jitsi/robotjs screen.capture': () => {
    const r = require(path.join(peersDir, '@jitsi', 'robotjs'));
    r.setXDisplayName(process.env.DISPLAY);
    return () => r.screen.capture().image;
  },
  '@nut-tree-fork/libnut-linux screen.capture': () => {
    const n = require(path.join(peersDir, '@nut-tree-fork', 'libnut-linux'));
    return () => n.screen.capture().image;
  },
  'node-screenshots captureImageSync+toRawSync': () => {
    const { Monitor } = require(path.join(peersDir, 'node-screenshots'));
    const monitor = Monitor.all()[0];
    return () => monitor.captureImageSync().toRawSync();
  },
};

const WINDOW_LISTS = {
  'binding GetDesktopWindowBounds': () => {
    const b = require(addonPath);
    return () => b.GetDesktopWindowBounds();
  },
  '@nut-tree-fork/libnut-linux getWindows+rect+title': () => {
    const n = require(path.join(peersDir, '@nut-tree-fork', 'libnut-linux'));
    return () => n.getWindows().map((h) => ({ rect: n.getWindowRect(h), title: n.getWindowTitle(h) }));
  },
  'node-screenshots Window.all': () => {
    const { Window } = require(path.join(peersDir, 'node-screenshots'));
    return () => Window.all().map((w) => ({ x: w.x(), y: w.y(), width: w.width(), height: w.height(), name: w.appName() }));
  },
};

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const mid = s.length >> 1;
  const median = s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  return { median, mean: s.reduce((a, b) => a + b, 0) / s.length, runs: s.length };
}

function childMain(kind, name, runs) {
  const table = kind === 'capture' ? CAPTURES : WINDOW_LISTS;
  let call;
  try {
    call = table[name]();
    call(); // first use: loads, connects
  } catch (err) {
    process.stdout.write(JSON.stringify({ error: String(err.message || err).split('\n')[0] }) + '\n');
    return;
  }
  for (let i = 0; i < 3; i++) call();
  const ms = [];
  let size = 0;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const result = call();
    const t1 = process.hrtime.bigint();
    ms.push(Number(t1 - t0) / 1e6);
    size = result.length;
  }
  process.stdout.write(JSON.stringify({ ...stats(ms), size }) + '\n');
}

// --- the parent ----------------------------------------------------------------

function runChild(server, kind, name, runs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', __filename, '--child', kind, name, String(runs)],
      { env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 300000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      const line = out.split('\n').find((l) => l.startsWith('{'));
      if (line) return resolve(JSON.parse(line));
      resolve({ error: `exited with ${signal || code}: ${err.trim().split('\n').pop() || 'no output'}` });
    });
  });
}

function runBaseline(server, exe, runs) {
  const file = path.join(cmakeDir, exe);
  if (!fs.existsSync(file)) return { error: `${file} is not built (cmake --build build-cmake --target ${exe})` };
  const r = spawnSync(file, [String(runs)], { env: server.env, encoding: 'utf8' });
  const m = /median_ms ([\d.]+) mean_ms ([\d.]+)/.exec(r.stdout);
  if (!m) return { error: `${exe} failed: ${r.stderr.trim()}` };
  return { median: Number(m[1]), mean: Number(m[2]), runs };
}

const fmt = (v) => (v === undefined ? '' : v.toFixed(3));

function printTable(title, rows) {
  process.stdout.write(`\n${title}\n`);
  const width = Math.max(...rows.map((r) => r.name.length)) + 2;
  process.stdout.write(`  ${'what'.padEnd(width)}${'median ms'.padStart(10)}${'mean ms'.padStart(10)}   comparison\n`);
  for (const r of rows) {
    if (r.error) {
      process.stdout.write(`  ${r.name.padEnd(width)}  skipped: ${r.error}\n`);
      continue;
    }
    process.stdout.write(`  ${r.name.padEnd(width)}${fmt(r.median).padStart(10)}${fmt(r.mean).padStart(10)}   ${r.note || ''}\n`);
  }
}

async function captureSection(width, height, runs) {
  const server = await XServer.start({ width, height });
  try {
    const baseline = { name: 'C baseline (MIT-SHM grab + convert into new memory)', ...runBaseline(server, 'bench_capture_baseline', runs) };
    const rows = [baseline];
    for (const name of Object.keys(CAPTURES)) rows.push({ name, ...(await runChild(server, 'capture', name, runs)) });
    const ours = rows[1];
    for (const r of rows.slice(1)) {
      if (r.error) continue;
      if (r.size !== undefined && r.size !== 4 * width * height) r.note = `(returns ${r.size} bytes) `;
      else r.note = '';
    }
    if (!ours.error && !baseline.error) {
      const ratio = ours.median / baseline.median;
      ours.note += `${ratio.toFixed(2)}x the baseline [target <= 1.3x: ${ratio <= 1.3 ? 'met' : 'MISSED'}]`;
    }
    for (const r of rows.slice(2)) {
      if (r.error || ours.error) continue;
      const speedup = r.median / ours.median;
      r.note += `binding is ${speedup.toFixed(2)}x faster [target >= 2x: ${speedup >= 2 ? 'met' : 'MISSED'}]`;
    }
    printTable(`Screen capture ${width}x${height}, ${runs} runs each`, rows);
  } finally {
    await server.stop();
  }
}

async function windowSection(count, withManager, runs) {
  const server = await XServer.start({ width: 1920, height: 1080 });
  try {
    if (withManager) await server.startWindowManager();
    for (let i = 0; i < count; i++) {
      const x = 40 + (i % 5) * 300;
      const y = 40 + Math.floor(i / 5) * 220;
      await server.client('paint_window', ['--class', `Bench${i}`, '--geometry', `260x180+${x}+${y}`,
        '--color', (0x102030 + i * 0x050505).toString(16).padStart(6, '0')]);
    }
    const rows = [{ name: 'C baseline (XQueryTree + attributes + class, Xlib)', ...runBaseline(server, 'bench_windows_baseline', runs) }];
    for (const name of Object.keys(WINDOW_LISTS)) rows.push({ name, ...(await runChild(server, 'windows', name, runs)) });
    const ours = rows[1];
    for (const r of rows.slice(1)) if (!r.error) r.note = `${r.size} listed`;
    if (!ours.error) {
      ours.note += ` [target < 1 ms: ${ours.median < 1 ? 'met' : 'MISSED'}]`;
      if (!rows[0].error) ours.note += `, ${(ours.median / rows[0].median).toFixed(2)}x the baseline`;
      for (const r of rows.slice(2)) {
        if (!r.error) r.note += `, binding is ${(r.median / ours.median).toFixed(1)}x faster`;
      }
    }
    printTable(`Window list, ${count} windows, ${withManager ? 'openbox' : 'no window manager'}, ${runs} runs each`, rows);
  } finally {
    await server.stop();
  }
}

async function main() {
  const args = process.argv.slice(2);
  const runsArg = args.indexOf('--runs');
  const quick = args.includes('--quick');
  const runs = runsArg >= 0 ? Number(args[runsArg + 1]) : quick ? 10 : 40;
  if (!fs.existsSync(addonPath)) {
    process.stderr.write(`${addonPath} is not built (node scripts/build-native.js)\n`);
    process.exit(1);
  }
  if (!fs.existsSync(peersDir)) {
    process.stdout.write('no peers installed (npm install --prefix bench/peers): comparing with the baselines only\n');
  }
  await captureSection(1920, 1080, runs);
  await captureSection(3840, 2160, Math.max(5, Math.round(runs / 2)));
  await windowSection(20, false, runs * 5);
  await windowSection(20, true, runs * 5);
}

if (process.argv[2] === '--child') {
  childMain(process.argv[3], process.argv[4], Number(process.argv[5]));
} else {
  main().catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}
