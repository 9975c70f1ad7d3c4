'use strict';
// The Win32 scrolling test client (test/clients/win32/scroll_client.c) from
// the Windows runtime: its window, its page, and the pointer and keys it
// drives with SendInput on the tests' behalf.

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class ScrollClient {
  // Starts the client and waits for its window. `opts` as the client's
  // flags: x, y, width, height, page, step, header, scrolls, hang, answers,
  // start, wide.
  static async start(exe, opts = {}) {
    const o = { x: 60, y: 50, width: 300, height: 240, page: 700, step: 37, ...opts };
    const args = ['--x', o.x, '--y', o.y, '--width', o.width, '--height', o.height, '--page', o.page,
      '--step', o.step];
    if (o.header) args.push('--header', o.header);
    if (o.scrolls === false) args.push('--no-scroll');
    if (o.hang) args.push('--hang');
    if (o.answers) args.push('--answers', o.answers);
    if (o.start) args.push('--start', o.start);
    if (o.wide) args.push('--wide');
    if (o.sidebar) args.push('--sidebar', o.sidebar);
    if (o.toolbar) args.push('--toolbar', o.toolbar);
    const client = new ScrollClient(spawn(exe, args.map(String), { stdio: ['pipe', 'pipe', 'pipe'] }), o);
    const ready = await client.line(10000, 'the client window');
    if (!/^READY /.test(ready)) throw new Error(`scroll_client: ${ready}`);
    // The window's HWND as a number (printed in hex).
    client.hwnd = parseInt(ready.split(' ')[1], 16);
    return client;
  }

  constructor(proc, opts) {
    this.proc = proc;
    this.opts = opts;
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.exited = new Promise((resolve) => proc.on('exit', resolve));
    proc.stderr.on('data', (d) => { this.stderr += d; });
    // Writes to a client that has gone (a test closed it) fail quietly.
    proc.stdin.on('error', () => {});
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on('line', (l) => {
      const text = l.replace(/\r$/, '');
      if (this.waiters.length) this.waiters.shift()(text);
      else this.lines.push(text);
    });
    rl.on('close', () => { for (const w of this.waiters.splice(0)) w(null); });
  }

  line(timeoutMs, what) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
      this.waiters.push((l) => {
        clearTimeout(timer);
        if (l === null) reject(new Error(`scroll_client ended (${what}): ${this.stderr}`));
        else resolve(l);
      });
    });
  }

  // Sends one command and returns the numbers of its "OK ..." answer.
  async cmd(text) {
    this.proc.stdin.write(`${text}\n`);
    const answer = await this.line(10000, `the answer to ${text}`);
    if (!/^OK/.test(answer)) throw new Error(`scroll_client ${text}: ${answer}`);
    return answer.split(' ').slice(1).map(Number);
  }

  // The window's rectangle as x, y, width, height.
  geometry() {
    const o = this.opts;
    return { x: o.x, y: o.y, width: o.width, height: o.height };
  }

  centre() {
    const g = this.geometry();
    return [g.x + (g.width >> 1), g.y + (g.height >> 1)];
  }

  async overlayShown() {
    return (await this.cmd('overlay'))[0] === 1;
  }

  async pointer() {
    const [x, y] = await this.cmd('pointer');
    return { x, y };
  }

  async move(x, y) {
    await this.cmd(`move ${x} ${y}`);
  }

  async key(name) {
    await this.cmd(`key ${name}`);
  }

  // Scroll offset of the page and how many scroll steps the window got.
  async offset() {
    const [offset, steps] = await this.cmd('offset');
    return { offset, steps };
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    try {
      this.proc.stdin.end('quit\n');
    } catch (_) { /* already gone */ }
    const quit = await Promise.race([this.exited.then(() => true), sleep(3000).then(() => false)]);
    if (!quit) this.proc.kill();
  }
}

// ---------------------------------------------------------------------------
// Picking with the client's hand

async function until(what, predicate, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const waitForOverlay = (c) => until('the overlay', () => c.overlayShown());

// Hovers over the point and clicks there, as a user picks a window: once the
// window is seen framed (its top-left pixel in the highlight's blue), and
// still framed a moment later. The first move goes elsewhere, so that the
// last one is a real move. Under Wine a pointer motion can also come back
// as a late X event with an older position; the moves are made again if the
// frame went elsewhere.
async function pickAt(c, px, py) {
  await waitForOverlay(c);
  const g = c.geometry();
  const framed = async () => {
    const [r, gr, b] = await c.cmd(`pixel ${g.x} ${g.y}`);
    return r === 0x69 && gr === 0x7f && b === 0xda;
  };
  for (let attempt = 0; ; attempt++) {
    await c.move(px > 10 ? 1 : 20, py > 10 ? 1 : 20);
    await c.move(px, py);
    try {
      await until('the highlight', framed, 2000);
      await sleep(100);
      if (await framed()) break;
    } catch (err) {
      if (attempt >= 3) throw err;
    }
    if (attempt >= 3) throw new Error('the highlight did not stay on the window');
  }
  await c.cmd('click');
}

module.exports = { ScrollClient, sleep, until, waitForOverlay, pickAt };
