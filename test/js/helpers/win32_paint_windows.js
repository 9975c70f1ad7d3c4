'use strict';
// The Win32 window painter (test/clients/win32/paint_windows.c) from the
// Windows runtime: one process, many windows of known class, bounds and
// colours. DCAP_WIN32_CLIENT names the client (default: the Windows suite's
// CMake build).

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const clientPath = process.env.DCAP_WIN32_CLIENT ||
  path.join(__dirname, '..', '..', '..', 'build-win32', 'cmake', 'paint_windows.exe');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The test client: one process, many windows, one command a line.
class PaintWindows {
  static async start() {
    const proc = spawn(clientPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const client = new PaintWindows(proc);
    const first = await client.nextLine();
    if (first !== 'READY') throw new Error(`paint_windows: ${first}`);
    return client;
  }

  constructor(proc) {
    this.proc = proc;
    this.lines = [];
    this.waiting = [];
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter(line.trim());
      else this.lines.push(line.trim());
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('paint_windows did not answer')), 10000);
      this.waiting.push((line) => { clearTimeout(timer); resolve(line); });
    });
  }

  async command(line) {
    this.proc.stdin.write(`${line}\n`);
    const reply = await this.nextLine();
    if (!reply.startsWith('OK')) throw new Error(`paint_windows ${line}: ${reply}`);
    return reply.slice(3);
  }

  // Opens a window; { left, top, width, height } in screen pixels.
  open(cls, { left, top, width, height }, color, options = []) {
    return this.command(`open ${cls} ${width}x${height}${left < 0 ? '' : '+'}${left}${top < 0 ? '' : '+'}${top} ${color} ${options.join(' ')}`);
  }

  async stop() {
    this.proc.stdin.end('quit\n');
    await Promise.race([new Promise((r) => this.proc.once('exit', r)), sleep(3000)]);
    if (this.proc.exitCode === null) this.proc.kill();
  }
}

module.exports = { PaintWindows, clientPath };
