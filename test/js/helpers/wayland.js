'use strict';
// Private headless Wayland compositors for the tests: sway (wlroots, the
// pixman renderer) and weston (a compositor without the wlroots capture
// protocols). Each runs with a runtime directory and a D-Bus session bus of
// its own, so nothing reaches another desktop of the machine. sway refuses to
// run as root: as root it runs under the uid "nobody" (setpriv), owning the
// runtime directory; root clients still connect to its socket.
// Readiness is the compositor's sockets appearing and its IPC answering.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { which } = require('./xserver');

const NOBODY = 65534;

// Why a Wayland test must skip, or null when sway, grim and dbus are there.
function skipReason(tools = ['sway', 'swaymsg', 'grim', 'dbus-daemon']) {
  const missing = tools.filter((t) => !which(t));
  return missing.length ? `not installed: ${missing.join(', ')} (scripts/setup.js installs them as root)` : null;
}

function delay(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Calls `probe` until it returns a value other than undefined/false, or
// throws after `timeoutMs` naming `what`. The probes read state the
// compositor publishes (files, IPC answers): each try is a check, not a wait.
async function until(probe, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (let wait = 5; ; wait = Math.min(wait * 2, 100)) {
    const v = probe();
    if (v !== undefined && v !== false && v !== null) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(wait);
  }
}

function firstLine(stream, what, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => { rl.close(); reject(new Error(`timed out waiting for ${what}`)); }, timeoutMs);
    rl.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); rl.close(); });
  });
}

class Compositor {
  constructor(base) {
    this.base = base;
    this.runtime = path.join(base, 'run');
    this.home = path.join(base, 'home');
    this.children = [];
    this.proc = null;
    this.dbus = null;
    this.env = null;
  }

  static async prepare(prefix) {
    const base = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    const c = new this(base);
    fs.mkdirSync(c.runtime, { mode: 0o700 });
    fs.mkdirSync(c.home);
    c.asNobody = process.getuid && process.getuid() === 0;
    if (c.asNobody) {
      fs.chownSync(c.runtime, NOBODY, NOBODY);
      fs.chownSync(c.home, NOBODY, NOBODY);
      fs.chmodSync(base, 0o755);
    }
    // The private session bus.
    c.dbus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    const address = await firstLine(c.dbus.stdio[3], 'the D-Bus address');
    c.env = { ...process.env, XDG_RUNTIME_DIR: c.runtime, DBUS_SESSION_BUS_ADDRESS: address,
      XDG_SESSION_TYPE: 'wayland', HOME: c.home };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'DCAP_BACKEND']) delete c.env[k];
    return c;
  }

  socketName() {
    return fs.readdirSync(this.runtime).find((f) => /^wayland-\d+$/.test(f));
  }

  // Spawns a client of this compositor; it is stopped with it.
  spawn(cmd, args = [], env = {}) {
    const child = spawn(cmd, args, { env: { ...this.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.on('error', () => {});
    child.stdout.on('data', () => {});
    child.stderr.on('data', (d) => { if (process.env.DCAP_TEST_VERBOSE) process.stderr.write(d); });
    this.children.push(child);
    return child;
  }

  // Runs a tool against this compositor; throws when it fails.
  tool(cmd, args, opts = {}) {
    const r = spawnSync(cmd, args, { env: this.env, maxBuffer: 64 << 20, ...opts });
    if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${String(r.stderr || '').trim() || r.status}`);
    return r.stdout;
  }

  // grim's grab of the whole layout as { width, height, rgb } (PPM).
  grim(extra = []) {
    const ppm = this.tool('grim', [...extra, '-t', 'ppm', '-']);
    let off = 0;
    const fields = [];
    while (fields.length < 4) {
      while (ppm[off] === 0x20 || ppm[off] === 0x0a) off++;
      let end = off;
      while (ppm[end] !== 0x20 && ppm[end] !== 0x0a) end++;
      fields.push(ppm.subarray(off, end).toString());
      off = end;
    }
    off++; // the single whitespace after maxval
    return { width: Number(fields[1]), height: Number(fields[2]), rgb: ppm.subarray(off) };
  }

  // Sets this compositor's variables in process.env (for the add-ons, which
  // read the environment at each call); returns a function that restores it.
  enter(extra = {}) {
    const keys = ['XDG_RUNTIME_DIR', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'XDG_SESSION_TYPE', 'DISPLAY',
      'DCAP_BACKEND', ...Object.keys(extra)];
    const saved = Object.fromEntries(keys.map((k) => [k, process.env[k]]));
    for (const k of keys) delete process.env[k];
    const wanted = { XDG_RUNTIME_DIR: this.runtime, WAYLAND_DISPLAY: this.env.WAYLAND_DISPLAY,
      SWAYSOCK: this.env.SWAYSOCK, ...extra };
    for (const [k, v] of Object.entries(wanted)) if (v !== undefined) process.env[k] = v;
    return () => {
      for (const k of keys) {
        if (saved[k] === undefined) delete process.env[k];
        else process.env[k] = saved[k];
      }
    };
  }

  async stop() {
    for (const c of this.children.reverse()) if (c.exitCode === null) c.kill('SIGTERM');
    this.children = [];
    for (const p of [this.proc, this.dbus]) {
      if (p && p.exitCode === null && p.signalCode === null) {
        const done = new Promise((r) => p.once('exit', r));
        p.kill('SIGTERM');
        await Promise.race([done, delay(3000)]);
        if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
      }
    }
    fs.rmSync(this.base, { recursive: true, force: true });
  }
}

class Sway extends Compositor {
  // outputs: [{ width, height, x, y }] (HEADLESS-1, HEADLESS-2, ...).
  static async start({ outputs = [{ width: 1280, height: 800, x: 0, y: 0 }], xwayland = false } = {}) {
    const reason = skipReason();
    if (reason) throw new Error(reason);
    const s = await Compositor.prepare.call(Sway, 'dcap-sway-');
    const conf = path.join(s.base, 'sway.conf');
    const lines = outputs.map((o, i) =>
      `output HEADLESS-${i + 1} resolution ${o.width}x${o.height} position ${o.x} ${o.y} bg #336699 solid_color`);
    lines.push(`xwayland ${xwayland ? 'enable' : 'disable'}`, 'default_border pixel 2',
      'focus_follows_mouse no');
    fs.writeFileSync(conf, `${lines.join('\n')}\n`, { mode: 0o644 });
    const env = { ...s.env, WLR_BACKENDS: 'headless', WLR_RENDERER: 'pixman', WLR_LIBINPUT_NO_DEVICES: '1',
      WLR_HEADLESS_OUTPUTS: String(outputs.length), XDG_CURRENT_DESKTOP: 'sway' };
    const cmd = s.asNobody ? 'setpriv' : 'sway';
    const args = s.asNobody
      ? [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'sway', '-c', conf]
      : ['-c', conf];
    let log = '';
    s.proc = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    s.proc.stderr.on('data', (d) => { log += d; });
    try {
      const socket = await until(() => {
        if (s.proc.exitCode !== null) throw new Error(`sway exited (${s.proc.exitCode})`);
        return s.socketName();
      }, 'the sway socket');
      const ipc = await until(() => fs.readdirSync(s.runtime).find((f) => /^sway-ipc\..*\.sock$/.test(f)),
        'the sway IPC socket');
      s.env.WAYLAND_DISPLAY = socket;
      s.env.SWAYSOCK = path.join(s.runtime, ipc);
      s.env.XDG_CURRENT_DESKTOP = 'sway';
      await until(() => {
        const r = spawnSync('swaymsg', ['-r', '-t', 'get_outputs'], { env: s.env, encoding: 'utf8' });
        return r.status === 0 && JSON.parse(r.stdout).filter((o) => o.active).length === outputs.length;
      }, 'the sway outputs');
      if (xwayland) {
        // sway hands its DISPLAY to the programs it starts; XWayland admits
        // only its own uid unless told (xhost, from such a program).
        const file = path.join(s.runtime, 'display');
        const admit = s.asNobody ? 'xhost +si:localuser:root >/dev/null && ' : '';
        s.swaymsg(['exec', `${admit}echo "$DISPLAY" > ${file}.tmp && mv ${file}.tmp ${file}`]);
        s.xDisplay = await until(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim(), 'XWayland');
      }
    } catch (err) {
      await s.stop();
      throw new Error(`sway did not start: ${err.message}\n${log}`);
    }
    return s;
  }

  // A pointer that stays (test/clients/wayland/wl_pointer.c, built at
  // `exe`): started before the clients, so that each binds its wl_pointer at
  // once. Resolves when it is there.
  async startPointer(exe) {
    const proc = this.spawn(exe, []);
    const rl = readline.createInterface({ input: proc.stdout });
    this.pointerLines = [];
    this.pointerWaiters = [];
    rl.on('line', (l) => {
      const w = this.pointerWaiters.shift();
      if (w) w(l);
      else this.pointerLines.push(l);
    });
    this.pointerProc = proc;
    const first = await this.pointerReply();
    if (first !== 'READY') throw new Error(`the pointer said ${first}`);
    await until(() => JSON.parse(this.swaymsg(['-r', '-t', 'get_seats']))[0].capabilities & 1, 'the seat\'s pointer');
  }

  pointerReply() {
    if (this.pointerLines.length) return Promise.resolve(this.pointerLines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the pointer did not answer')), 10000);
      this.pointerWaiters.push((l) => { clearTimeout(timer); resolve(l); });
    });
  }

  // Moves the pointer to (x, y) of a w x h layout, then clicks or turns the
  // wheel (see wl_pointer.c); resolves once the compositor has taken it.
  async point(...args) {
    this.pointerProc.stdin.write(`${args.join(' ')}\n`);
    const reply = await this.pointerReply();
    if (reply !== 'OK') throw new Error(`the pointer said ${reply}`);
  }

  swaymsg(args) {
    return this.tool('swaymsg', args, { encoding: 'utf8' });
  }

  tree() {
    return JSON.parse(this.swaymsg(['-r', '-t', 'get_tree']));
  }

  // The views of the tree (containers with a client).
  views() {
    const out = [];
    const walk = (n) => {
      if (n.pid && !(n.nodes || []).length) out.push(n);
      for (const c of [...(n.nodes || []), ...(n.floating_nodes || [])]) walk(c);
    };
    walk(this.tree());
    return out;
  }

  // Waits until a view of `appId` is mapped and has drawn at least once at
  // its final size (the compositor's tree lists it with a content box).
  waitForView(appId) {
    return until(() => this.views().find((v) => v.app_id === appId && v.window_rect.width > 0 && v.visible),
      `a ${appId} window`);
  }
}

class Weston extends Compositor {
  static async start() {
    const reason = skipReason(['weston', 'dbus-daemon']);
    if (reason) throw new Error(reason);
    const w = await Compositor.prepare.call(Weston, 'dcap-weston-');
    if (w.asNobody) fs.chownSync(w.runtime, 0, 0); // weston runs as root here
    let log = '';
    w.proc = spawn('weston', ['--backend=headless-backend.so', '--socket=wl-test', '--width=640', '--height=480',
      '--idle-time=0'], { env: w.env, stdio: ['ignore', 'ignore', 'pipe'] });
    w.proc.stderr.on('data', (d) => { log += d; });
    try {
      // weston loads its shell after its socket listens.
      await until(() => {
        if (w.proc.exitCode !== null) throw new Error(`weston exited (${w.proc.exitCode})`);
        return /desktop-shell/.test(log);
      }, 'weston to load its shell');
      w.env.WAYLAND_DISPLAY = 'wl-test';
    } catch (err) {
      await w.stop();
      throw new Error(`weston did not start: ${err.message}\n${log}`);
    }
    return w;
  }
}

// Whether `name` has an owner on the compositor's session bus.
function nameHasOwner(c, name) {
  const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
  { env: c.env, encoding: 'utf8' });
  return r.status === 0 && /boolean true/.test(r.stdout);
}

// Stops what the private bus started on its own (D-Bus activated services,
// such as the permission store): the processes whose environment names it.
function stopActivated(address) {
  for (const pid of fs.readdirSync('/proc').filter((f) => /^\d+$/.test(f))) {
    let environ;
    try { environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1'); } catch { continue; }
    if (environ.split('\0').includes(`DBUS_SESSION_BUS_ADDRESS=${address}`)) {
      try { process.kill(Number(pid), 'SIGTERM'); } catch { /* gone already */ }
    }
  }
}

// Runs as root: mutter and KWin do not mind, and their clients are ours.
class ServiceCompositor extends Compositor {
  static async prepare(prefix) {
    const c = await Compositor.prepare.call(this, prefix);
    if (c.asNobody) {
      fs.chownSync(c.runtime, 0, 0);
      fs.chownSync(c.home, 0, 0);
      c.asNobody = false;
    }
    c.busAddress = c.env.DBUS_SESSION_BUS_ADDRESS;
    return c;
  }

  async startCompositor(name, cmd, args, env, ready) {
    let log = '';
    this.proc = spawn(cmd, args, { env: { ...this.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { log += d; });
    this.proc.stderr.on('data', (d) => { log += d; });
    try {
      const socket = await until(() => {
        if (this.proc.exitCode !== null) throw new Error(`${name} exited (${this.proc.exitCode})`);
        return this.socketName();
      }, `the ${name} socket`);
      this.env.WAYLAND_DISPLAY = socket;
      await until(() => {
        if (this.proc.exitCode !== null) throw new Error(`${name} exited (${this.proc.exitCode})`);
        return ready();
      }, `${name}'s D-Bus services`, 30000);
    } catch (err) {
      await this.stop();
      throw new Error(`${name} did not start: ${err.message}\n${log}`);
    }
  }

  async stop() {
    if (this.busAddress) stopActivated(this.busAddress);
    await super.stop();
  }
}

// gnome-shell (or mutter alone) headless with a virtual monitor, a second
// private bus standing in for the system bus (the shell aborts without one),
// PipeWire and its session manager for mutter's screen-cast streams. Ready
// when mutter's ScreenCast service (and the shell's Screenshot) are owned.
class Gnome extends ServiceCompositor {
  static async start({ shell = true, pipewire = true, monitors = ['1280x800'] } = {}) {
    const reason = skipReason([shell ? 'gnome-shell' : 'mutter', 'pipewire', 'wireplumber', 'dbus-daemon',
      'dbus-send']);
    if (reason) throw new Error(reason);
    const g = await ServiceCompositor.prepare.call(Gnome, 'dcap-gnome-');
    g.systemBus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    const systemAddress = await firstLine(g.systemBus.stdio[3], 'the stand-in system bus address');
    Object.assign(g.env, { XDG_CURRENT_DESKTOP: 'GNOME', GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1',
      XDG_CONFIG_HOME: path.join(g.home, '.config'), DBUS_SYSTEM_BUS_ADDRESS: systemAddress });
    if (pipewire) {
      g.spawn('pipewire');
      await until(() => fs.existsSync(path.join(g.runtime, 'pipewire-0')), 'the PipeWire socket');
      g.spawn('wireplumber');
    }
    const names = ['org.gnome.Mutter.ScreenCast', ...(shell ? ['org.gnome.Shell.Screenshot'] : [])];
    await g.startCompositor(shell ? 'gnome-shell' : 'mutter', shell ? 'gnome-shell' : 'mutter',
      ['--headless', '--wayland', '--no-x11', ...monitors.flatMap((m) => ['--virtual-monitor', m])], {},
      () => names.every((n) => nameHasOwner(g, n)));
    return g;
  }

  // The shell's own screenshot (org.gnome.Shell.Screenshot) as RGBA.
  screenshot(shotTool, readPng) {
    const file = path.join(this.base, `shot-${Date.now()}.png`);
    this.tool(shotTool, ['shell', file]);
    const png = readPng(file);
    fs.rmSync(file, { force: true });
    return png;
  }

  enter(extra = {}) {
    return super.enter({ XDG_CURRENT_DESKTOP: 'GNOME', DBUS_SESSION_BUS_ADDRESS: this.busAddress, ...extra });
  }

  async stop() {
    await super.stop();
    if (this.systemBus && this.systemBus.exitCode === null) this.systemBus.kill('SIGTERM');
  }
}

// kwin_wayland --virtual. Its binary carries a file capability that this
// machine's bounding set may lack, so a plain copy runs. `authorised` sets
// KWin's test switch that grants ScreenShot2 to every caller.
class KWin extends ServiceCompositor {
  static async start({ authorised = true, width = 1280, height = 800 } = {}) {
    const reason = skipReason(['kwin_wayland', 'dbus-daemon', 'dbus-send']);
    if (reason) throw new Error(reason);
    const k = await ServiceCompositor.prepare.call(KWin, 'dcap-kwin-');
    const exe = path.join(k.base, 'kwin_wayland');
    fs.copyFileSync(which('kwin_wayland'), exe);
    fs.chmodSync(exe, 0o755);
    Object.assign(k.env, { XDG_CURRENT_DESKTOP: 'KDE', QT_QPA_PLATFORM: 'wayland', NO_AT_BRIDGE: '1' });
    const env = authorised ? { KWIN_SCREENSHOT_NO_PERMISSION_CHECKS: '1' } : {};
    await k.startCompositor('kwin_wayland', exe, ['--virtual', '--width', String(width), '--height',
      String(height), '--socket', 'wayland-0'], env, () => nameHasOwner(k, 'org.kde.KWin') && k.hasScreenShot2());
    return k;
  }

  // KWin registers ScreenShot2 after it takes its bus name.
  hasScreenShot2() {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.kde.KWin', '/org/kde/KWin/ScreenShot2',
      'org.freedesktop.DBus.Introspectable.Introspect'], { env: this.env, encoding: 'utf8' });
    return r.status === 0 && /CaptureWorkspace/.test(r.stdout);
  }

  // ScreenShot2's own workspace grab as { width, height, rgba }.
  screenshot(shotTool) {
    const r = spawnSync(shotTool, ['kwin'], { env: this.env, maxBuffer: 256 << 20 });
    if (r.status !== 0) throw new Error(`compositor_shot kwin: ${r.stderr}`);
    const [width, height, stride] = String(r.stderr).trim().split(' ').map(Number);
    const rgba = Buffer.alloc(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const s = y * stride + x * 4, d = (y * width + x) * 4;
        rgba[d] = r.stdout[s + 2]; rgba[d + 1] = r.stdout[s + 1]; rgba[d + 2] = r.stdout[s];
        rgba[d + 3] = 255;
      }
    }
    return { width, height, data: rgba };
  }

  enter(extra = {}) {
    return super.enter({ XDG_CURRENT_DESKTOP: 'KDE', DBUS_SESSION_BUS_ADDRESS: this.busAddress, ...extra });
  }
}

module.exports = { Sway, Weston, Gnome, KWin, skipReason, until };
