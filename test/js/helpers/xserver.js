'use strict';
// A private X server for the tests and the demo: Xvfb on a free display
// number, optionally a window manager, and the project's small X clients.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..', '..');
const cmakeDir = process.env.DCAP_CMAKE_DIR || path.join(root, 'build-cmake');

function which(cmd) {
  const r = spawnSync('sh', ['-c', `command -v ${cmd}`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Why a display-needing test must skip, or null when Xvfb is there.
function skipReason() {
  if (!which('Xvfb')) return 'Xvfb is not installed (Debian package xvfb): X11 tests skipped';
  return null;
}

function waitForLine(stream, pattern, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => {
      rl.close();
      reject(new Error(`timed out waiting for ${what}`));
    }, timeoutMs);
    rl.on('line', (line) => {
      const m = pattern.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m); // before close(): its 'close' event would reject first
        rl.close();
      }
    });
    rl.on('close', () => {
      clearTimeout(timer);
      reject(new Error(`${what}: stream ended`));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

class XServer {
  constructor(proc, display) {
    this.proc = proc;
    this.display = display;
    this.children = [];
    this.env = { ...process.env, DISPLAY: display };
  }

  // Starts Xvfb on the first free display number (Xvfb picks it itself).
  static async start({ width = 1280, height = 800, depth = 24, extraArgs = [] } = {}) {
    const reason = skipReason();
    if (reason) throw new Error(reason);
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x${depth}`,
      '-nolisten', 'tcp', '-noreset', ...extraArgs], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    try {
      const m = await waitForLine(proc.stdio[3], /^(\d+)$/, 15000, 'Xvfb display number');
      return new XServer(proc, `:${m[1]}`);
    } catch (err) {
      proc.kill('SIGKILL');
      throw new Error(`Xvfb did not start: ${err.message}\n${stderr}`);
    }
  }

  // An existing display: stop() then only ends the programs started on it.
  static attach(display) {
    return new XServer(null, display);
  }

  // Spawns a program on this display; it is stopped with the server.
  spawn(cmd, args = [], opts = {}) {
    const child = spawn(cmd, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    child.stderr.on('data', (d) => { if (process.env.DCAP_TEST_VERBOSE) process.stderr.write(d); });
    this.children.push(child);
    return child;
  }

  // Runs an X command-line tool (xdotool, xwininfo, ...) on this display and
  // returns its output; throws when it fails.
  tool(cmd, ...args) {
    const r = spawnSync(cmd, args.map(String), { env: this.env, encoding: 'utf8' });
    if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${(r.stderr || '').trim() || r.status}`);
    return r.stdout;
  }

  xdotool(...args) {
    return this.tool('xdotool', ...args);
  }

  // A window's inside as X reports it: absolute position and size, without
  // border and frame.
  geometry(id) {
    const out = this.tool('xwininfo', '-id', id);
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)[1]);
    return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
      width: num('Width'), height: num('Height') };
  }

  // Starts a test client from the C++ build (test/clients/NAME.c) and waits
  // for its "READY <window id>" line. Returns { proc, window }.
  async client(name, args = [], timeoutMs = 10000) {
    const exe = path.join(cmakeDir, name);
    if (!fs.existsSync(exe)) throw new Error(`test client ${exe} is not built`);
    const proc = this.spawn(exe, args);
    const m = await waitForLine(proc.stdout, /^READY (\S+)/, timeoutMs, `${name} to map its window`);
    return { proc, window: m[1] };
  }

  // Starts a reparenting EWMH window manager and waits until it runs.
  async startWindowManager() {
    if (!which('openbox')) throw new Error('openbox is not installed');
    const wm = this.spawn('openbox', ['--sm-disable']);
    for (let i = 0; i < 100; i++) {
      const r = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: this.env, encoding: 'utf8' });
      if (r.status === 0 && /window id/.test(r.stdout)) return wm;
      await sleep(50);
    }
    throw new Error('the window manager did not start');
  }

  async stop() {
    for (const c of this.children.reverse()) {
      if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    }
    this.children = [];
    if (this.proc && this.proc.exitCode === null) {
      const done = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      await Promise.race([done, sleep(3000)]);
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    }
  }
}

module.exports = { XServer, skipReason, sleep, which, cmakeDir, root };
