'use strict';
// Speed of the desktop capture add-on on X11, against plain C grabs and
// against the npm libraries that return raw screen pixels or list windows.
//
//   node bench/capture.js [--rounds N] [--quick] [--no-install] [--cores all|2|both]
//   (DCAP_BASELINE_BINDING=path/to/binding.node: another build beside this one)
//
// Needs the add-on (build/Release/binding.node) and the CMake build of the
// baselines and the test client (bench_capture_baseline,
// bench_windows_baseline, paint_window in build-cmake). The npm peers are
// installed into bench/peers (npm install --prefix bench/peers) unless they
// are there already or --no-install is given; a peer that fails to install
// or to load is skipped with a message.
//
// Screen grabs: every contender runs in a process of its own, started once
// per section on a private Xvfb, so a library that keeps its first display,
// or crashes, cannot disturb the others. The contenders take turns: each
// round asks every one of them, in a rotating order, for the median of a
// batch of calls; the figure is the median of the round medians, and the
// spread their lowest and highest. Between two calls each script contender
// yields to the event loop, as a program does between captures, so that the
// runtime can run the free callbacks of the Buffers it has collected. With
// `--cores 2` (or `both`) the section runs again with the X server and all
// contenders on CPUs 0 and 1 (taskset -c 0,1).

const { spawnSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { XServer, cmakeDir, root, which } = require('../test/js/helpers/xserver');

const addonPath = path.join(root, 'build', 'Release', 'binding.node');
const peersRoot = path.join(__dirname, 'peers');
const peersDir = path.join(peersRoot, 'node_modules');

// --- what a child measures ---------------------------------------------------

// Each entry: name -> () => function doing one call, returning the pixels
// (or a promise of them). Loaded in the child.
const CAPTURES = {
  'binding CaptureScreenSync': () => {
    const b = require(addonPath);
    return () => b.CaptureScreenSync();
  },
  'binding CaptureScreen': () => {
    const b = require(addonPath);
    return () => new Promise((resolve, reject) => b.CaptureScreen((r) => (r instanceof Error ? reject(r) : resolve(r))));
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

// DCAP_BASELINE_BINDING=path/to/binding.node runs another build of the
// add-on (an older one, say) beside this one.
const baselinePath = process.env.DCAP_BASELINE_BINDING;
if (baselinePath) {
  CAPTURES['baseline CaptureScreenSync'] = () => {
    const b = require(path.resolve(baselinePath));
    return () => b.CaptureScreenSync();
  };
  CAPTURES['baseline CaptureScreen'] = () => {
    const b = require(path.resolve(baselinePath));
    return () => new Promise((resolve, reject) => b.CaptureScreen((r) => (r instanceof Error ? reject(r) : resolve(r))));
  };
}

// The C references, run by bench_capture_baseline MODE.
const BASELINES = {
  'C bare MIT-SHM grab into one reused segment': 'bare',
  'C bare MIT-SHM grab into 10 segments in turn': 'rotating',
  'C MIT-SHM grab + convert into new memory': 'convert',
  'C MIT-SHM grab + convert in place, one thread': 'inplace',
  'C first-touch faults of a screen-sized block': 'faults',
  'C round trip (XSync)': 'roundtrip',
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

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function stats(ms) {
  return { median: median(ms), mean: ms.reduce((a, b) => a + b, 0) / ms.length, runs: ms.length };
}

const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

// A capture contender: loads, then answers each count N on stdin with the
// median of N calls, one JSON line each.
async function captureChild(name) {
  const reply = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
  let call;
  let size = 0;
  try {
    call = CAPTURES[name]();
    for (let i = 0; i < 3; i++) await call(); // first use: loads, connects
  } catch (err) {
    reply({ error: String(err.message || err).split('\n')[0] });
    return;
  }
  reply({ ready: true });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const runs = Number(line);
    if (!runs) break;
    const ms = [];
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      const result = await call();
      const t1 = process.hrtime.bigint();
      ms.push(Number(t1 - t0) / 1e6);
      size = result.length;
      await yieldToLoop();
    }
    reply({ median: median(ms), size });
  }
  lines.close();
}

// A window-list contender: one batch, one JSON line.
function windowChild(name, runs) {
  let call;
  try {
    call = WINDOW_LISTS[name]();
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

// Installs the peers into bench/peers unless they are there already. A
// failure is reported and the bench goes on with what loads.
function installPeers() {
  const manifest = path.join(peersRoot, 'package.json');
  const stamp = path.join(peersDir, '.package-lock.json');
  if (fs.existsSync(stamp) && fs.statSync(stamp).mtimeMs >= fs.statSync(manifest).mtimeMs) return;
  process.stdout.write('installing the npm peers into bench/peers (npm install --prefix bench/peers)\n');
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const r = spawnSync(npm, ['install', '--prefix', peersRoot, '--no-audit', '--no-fund', '--no-save'],
    { stdio: ['ignore', 'inherit', 'inherit'], timeout: 600000 });
  if (r.error || r.status !== 0) {
    process.stdout.write(`npm install of the peers failed (${r.error ? r.error.message : `exit ${r.status}`}); ` +
      'peers that did not install are skipped\n');
  }
}

// What runs the contenders: plain, or pinned to the given CPUs.
function launcher(cpus) {
  return (cmd, args) => (cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);
}

// One long-lived contender process speaking the count/median protocol.
class Contender {
  constructor(name, cmd, args, env) {
    this.name = name;
    this.medians = [];
    this.proc = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.proc.stdin.on('error', () => {});
    this.waiting = [];
    this.exited = false;
    const lines = readline.createInterface({ input: this.proc.stdout });
    lines.on('line', (line) => {
      const w = this.waiting.shift();
      if (!w) return;
      if (line.startsWith('median_ms ')) w.resolve({ median: Number(line.slice(10)) });
      else if (line.startsWith('{')) w.resolve(JSON.parse(line));
      else this.waiting.unshift(w);
    });
    this.proc.on('exit', (code, signal) => {
      this.exited = true;
      const why = `exited with ${signal || code}: ${this.stderr.trim().split('\n').pop() || 'no output'}`;
      for (const w of this.waiting.splice(0)) w.resolve({ error: why });
    });
  }

  next(timeoutMs) {
    if (this.exited) return Promise.resolve({ error: 'not running' });
    return new Promise((resolve) => {
      const timer = setTimeout(() => { this.proc.kill('SIGKILL'); }, timeoutMs);
      this.waiting.push({ resolve: (v) => { clearTimeout(timer); resolve(v); } });
    });
  }

  ask(runs, timeoutMs) {
    if (this.exited) return Promise.resolve({ error: this.error || 'not running' });
    const answer = this.next(timeoutMs);
    this.proc.stdin.write(`${runs}\n`);
    return answer;
  }

  stop() {
    if (!this.exited) {
      this.proc.stdin.end('\n');
      setTimeout(() => { if (!this.exited) this.proc.kill('SIGKILL'); }, 2000).unref();
    }
  }
}

const fmt = (v, digits = 3) => (v === undefined ? '' : v.toFixed(digits));

function printTable(title, rows, columns) {
  process.stdout.write(`\n${title}\n`);
  const width = Math.max(...rows.map((r) => r.name.length)) + 2;
  process.stdout.write(`  ${'what'.padEnd(width)}${columns}   comparison\n`);
  for (const r of rows) {
    if (r.error) {
      process.stdout.write(`  ${r.name.padEnd(width)}  skipped: ${r.error}\n`);
      continue;
    }
    process.stdout.write(`  ${r.name.padEnd(width)}${r.cells}   ${r.note || ''}\n`);
  }
}

function targetNote(label, ratio, limit) {
  return `${ratio.toFixed(2)}x ${label} [target <= ${limit}x: ${ratio <= limit ? 'met' : 'MISSED'}]`;
}

async function captureSection(width, height, rounds, runs, cpus) {
  const server = await XServer.start({ width, height });
  const run = launcher(cpus);
  const contenders = [];
  try {
    if (cpus) spawnSync('taskset', ['-a', '-p', '-c', cpus, String(server.proc.pid)], { stdio: 'ignore' });
    const rows = [];
    for (const [name, mode] of Object.entries(BASELINES)) {
      const exe = path.join(cmakeDir, 'bench_capture_baseline');
      if (!fs.existsSync(exe)) {
        rows.push({ name, error: `${exe} is not built (cmake --build build-cmake --target bench_capture_baseline)` });
        continue;
      }
      const [cmd, args] = run(exe, [mode]);
      const c = new Contender(name, cmd, args, server.env);
      c.ready = { ready: true };
      contenders.push(c);
      rows.push(c);
    }
    for (const name of Object.keys(CAPTURES)) {
      const [cmd, args] = run(process.execPath, ['--expose-gc', __filename, '--child', 'capture', name]);
      const c = new Contender(name, cmd, args, server.env);
      c.ready = await c.next(120000);
      if (c.ready.error) {
        c.error = c.ready.error;
        c.stop();
        rows.push({ name, error: c.error });
        continue;
      }
      contenders.push(c);
      rows.push(c);
    }
    for (let round = 0; round < rounds; round++) {
      // A rotating order: no contender always runs right after another.
      for (let k = 0; k < contenders.length; k++) {
        const c = contenders[(k + round) % contenders.length];
        if (c.error) continue;
        const answer = await c.ask(runs, 300000);
        if (answer.error) {
          c.error = answer.error;
          continue;
        }
        c.medians.push(answer.median);
        if (answer.size !== undefined) c.size = answer.size;
      }
    }
    for (const c of contenders) {
      c.stop();
      if (c.error) continue;
      c.median = median(c.medians);
      c.low = Math.min(...c.medians);
      c.high = Math.max(...c.medians);
      c.cells = `${fmt(c.median).padStart(10)}${`${fmt(c.low)}-${fmt(c.high)}`.padStart(16)}`;
      c.note = c.size !== undefined && c.size !== 4 * width * height ? `(returns ${c.size} bytes) ` : '';
    }
    const byName = (n) => rows.find((r) => r.name === n && !r.error && r.median !== undefined);
    const bare = byName('C bare MIT-SHM grab into one reused segment');
    const rotating = byName('C bare MIT-SHM grab into 10 segments in turn');
    const robot = byName('robotjs screen.capture');
    const shots = byName('node-screenshots captureImageSync+toRawSync');
    for (const ours of [byName('binding CaptureScreenSync'), byName('binding CaptureScreen')]) {
      if (!ours) continue;
      const notes = [];
      if (robot) notes.push(targetNote('robotjs', ours.median / robot.median, 0.5));
      if (shots) notes.push(targetNote('node-screenshots', ours.median / shots.median, 0.2));
      if (bare) notes.push(targetNote('the bare grab', ours.median / bare.median, 1.5));
      if (rotating) notes.push(`${(ours.median / rotating.median).toFixed(2)}x the grab into segments in turn`);
      ours.note += notes.join(', ');
    }
    const inplace = byName('C MIT-SHM grab + convert in place, one thread');
    const faults = byName('C first-touch faults of a screen-sized block');
    const trip = byName('C round trip (XSync)');
    if (bare && inplace && faults && trip) {
      // Where a grab's time goes, from the parts measured alone.
      const convert = Math.max(0, inplace.median - bare.median);
      rows.push({ name: 'where the time goes', cells: '', note:
        `server's copy ${fmt(bare.median - trip.median)} ms, round trip ${fmt(trip.median)} ms, ` +
        `conversion pass ${fmt(convert)} ms (one thread; the add-on spreads it over bands converted while ` +
        `later bands are copied), first-touch faults ${fmt(faults.median)} ms (the add-on's pooled blocks ` +
        'are faulted in once; a grab that finds none idle pays them)' });
    }
    const where = cpus ? `CPUs ${cpus} (2 cores)` : `all ${os.availableParallelism ? os.availableParallelism() : os.cpus().length} cores`;
    printTable(`Screen capture ${width}x${height} on ${where}: ${rounds} rounds of ${runs} calls, median of the round medians`,
      rows, `${'median ms'.padStart(10)}${'spread ms'.padStart(16)}`);
  } finally {
    for (const c of contenders) c.stop();
    await server.stop();
  }
}

function runWindowChild(server, name, runs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', __filename, '--child', 'windows', name, String(runs)],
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

function runWindowBaseline(server, runs) {
  const file = path.join(cmakeDir, 'bench_windows_baseline');
  if (!fs.existsSync(file)) return { error: `${file} is not built (cmake --build build-cmake --target bench_windows_baseline)` };
  const r = spawnSync(file, [String(runs)], { env: server.env, encoding: 'utf8' });
  const m = /median_ms ([\d.]+) mean_ms ([\d.]+)/.exec(r.stdout);
  if (!m) return { error: `bench_windows_baseline failed: ${r.stderr.trim()}` };
  return { median: Number(m[1]), mean: Number(m[2]), runs };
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
    const rows = [{ name: 'C baseline (XQueryTree + attributes + class, Xlib)', ...runWindowBaseline(server, runs) }];
    for (const name of Object.keys(WINDOW_LISTS)) rows.push({ name, ...(await runWindowChild(server, name, runs)) });
    const ours = rows[1];
    for (const r of rows.slice(1)) if (!r.error) r.note = `${r.size} listed`;
    if (!ours.error) {
      ours.note += ` [target < 1 ms: ${ours.median < 1 ? 'met' : 'MISSED'}]`;
      if (!rows[0].error) ours.note += `, ${(ours.median / rows[0].median).toFixed(2)}x the baseline`;
      for (const r of rows.slice(2)) {
        if (!r.error) r.note += `, binding is ${(r.median / ours.median).toFixed(1)}x faster`;
      }
    }
    for (const r of rows) if (!r.error) r.cells = `${fmt(r.median).padStart(10)}${fmt(r.mean).padStart(10)}`;
    printTable(`Window list, ${count} windows, ${withManager ? 'openbox' : 'no window manager'}, ${runs} runs each`,
      rows, `${'median ms'.padStart(10)}${'mean ms'.padStart(10)}`);
  } finally {
    await server.stop();
  }
}

async function main() {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const quick = args.includes('--quick');
  const rounds = Number(opt('--rounds', quick ? 3 : 7));
  const cores = opt('--cores', 'both');
  if (!fs.existsSync(addonPath)) {
    process.stderr.write(`${addonPath} is not built (node scripts/build-native.js)\n`);
    process.exit(1);
  }
  if (!args.includes('--no-install')) installPeers();
  if (!fs.existsSync(peersDir)) {
    process.stdout.write('no peers installed (npm install --prefix bench/peers): comparing with the baselines only\n');
  }
  const pinned = [];
  if (cores === 'all' || cores === 'both') pinned.push(null);
  if (cores === '2' || cores === 'both') {
    if (which('taskset')) pinned.push('0,1');
    else process.stdout.write('taskset is missing (Debian package util-linux): no 2-core sections\n');
  }
  for (const cpus of pinned) {
    await captureSection(1920, 1080, rounds, quick ? 10 : 20, cpus);
    await captureSection(3840, 2160, rounds, quick ? 4 : 8, cpus);
  }
  const windowRuns = quick ? 50 : 200;
  await windowSection(20, false, windowRuns);
  await windowSection(20, true, windowRuns);
}

if (process.argv[2] === '--child') {
  if (process.argv[3] === 'capture') {
    captureChild(process.argv[4]).catch((err) => {
      process.stdout.write(`${JSON.stringify({ error: String(err.message || err) })}\n`);
    });
  } else {
    windowChild(process.argv[4], Number(process.argv[5]));
  }
} else {
  main().catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}
