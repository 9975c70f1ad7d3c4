'use strict';
// A private Windows desktop for the Windows tests and benchmarks: Wine on a
// private Xvfb, with a Wine prefix of our own in build-win32/prefix.
//
// What Wine needs to run the real node.exe and its tests reliably:
// - Debian's wine64 has no `wine` wrapper: the binaries in /usr/lib/wine.
// - A new prefix says Windows 7, which node 20 refuses: set Windows 10.
// - Without a window manager every hide or destroy of a managed window
//   waits 2 s: X windows are made unmanaged (Managed=N).
// - A crash would start the debugger (a dialog that hangs on a display):
//   winedbg is disabled, so a crash exits non-zero at once. Mono, Gecko and
//   menu files are not wanted either.
// - The first process that touches the desktop starts Wine's desktop
//   process with its own stderr; under `node --test` that is the runner's
//   pipe, which then never closes. The desktop process is started first,
//   with its output in a file, under one persistent wineserver.
// - The screen size is fixed for the life of a wineserver: one session per
//   Xvfb.
// - node.exe's stdin, stdout and stderr must not be Unix pipes (it dies with
//   EBADF): runNode() sends them to files and reads the files afterwards.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { XServer } = require('../test/js/helpers/xserver');

const root = path.resolve(__dirname, '..');
const cacheDir = path.join(root, 'build-win32');
const prefixDir = path.join(cacheDir, 'prefix');
const WINE = '/usr/lib/wine/wine64';
const WINESERVER = '/usr/lib/wine/wineserver64';

// Debian packages for running Windows programs on a private X server.
const WINE_PACKAGES = ['wine64', 'xvfb', 'libxrandr2', 'libxinerama1', 'libxi6', 'libxcursor1',
  'libxcomposite1', 'libxfixes3', 'libxrender1', 'libxxf86vm1', 'fontconfig', 'libfreetype6'];

function wineInstalled() {
  return fs.existsSync(WINE) && fs.existsSync(WINESERVER);
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A Unix path as Windows programs under Wine see it (drive Z: is /).
function windowsPath(p) {
  return `Z:${path.resolve(p).replace(/\//g, '\\')}`;
}

function baseEnv(display) {
  const env = { ...process.env, WINEPREFIX: prefixDir, WINEARCH: 'win64', WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d', DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  return env;
}

function runSync(cmd, args, env, timeoutMs) {
  return spawnSync(cmd, args, { env, stdio: 'ignore', timeout: timeoutMs });
}

class WineSession {
  constructor(server, env) {
    this.server = server;
    this.env = env;
    this.desktop = null;
    this.logDir = path.join(cacheDir, 'logs');
  }

  // Starts Xvfb, prepares the prefix (once; about 6 s and 700 MB) and the
  // desktop process under a persistent wineserver.
  // With `display: false` there is no X server: Windows programs then find
  // no screen to draw on or grab.
  // `monitors` lays RandR monitors over the screen ('NAME:WxH+X+Y[:primary]',
  // held by test/clients/desktop_layout.c); Wine then reads them through
  // Xinerama, the primary one at (0, 0), so one left of it has negative
  // coordinates. `dpi` is Windows' DPI setting (96 unless given).
  static async start({ width = 1280, height = 1024, display = true, monitors = [], dpi = 96 } = {}) {
    if (!wineInstalled()) throw new Error(`Wine is not installed (${WINE})`);
    const server = display ? await XServer.start({ width, height, extraArgs: ['-br'] }) : null;
    const session = new WineSession(server, baseEnv(server ? server.display : undefined));
    if (!server) delete session.env.DISPLAY;
    try {
      if (monitors.length) {
        await server.client('desktop_layout', monitors.flatMap((m) => ['--monitor', m]));
      }
      fs.mkdirSync(session.logDir, { recursive: true });
      session.bootPrefix();
      const r = runSync(WINESERVER, ['-p'], session.env, 30000);
      if (r.status !== 0) throw new Error('wineserver -p failed');
      session.applySettings({ dpi });
      const out = fs.openSync(path.join(session.logDir, 'desktop.log'), 'w');
      session.desktop = spawn(WINE, ['explorer.exe', '/desktop'], { env: session.env, stdio: ['ignore', out, out] });
      fs.closeSync(out);
      // The desktop window is there once a Windows program sees the screen.
      const probe = await session.waitForDesktop(width, height);
      if (!probe) throw new Error('the Wine desktop did not come up');
      return session;
    } catch (err) {
      await session.stop();
      throw err;
    }
  }

  bootPrefix() {
    const ready = path.join(prefixDir, '.dcap-ready');
    if (fs.existsSync(ready)) return;
    fs.rmSync(prefixDir, { recursive: true, force: true });
    fs.mkdirSync(prefixDir, { recursive: true });
    const steps = [
      ['wineboot', '-i'],
      ['winecfg', '/v', 'win10'],
      ['reg', 'add', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Managed', '/d', 'N', '/f'],
    ];
    for (const step of steps) {
      const r = runSync(WINE, step, this.env, 300000);
      if (r.status !== 0) throw new Error(`wine ${step.join(' ')} failed (${r.status ?? r.signal})`);
    }
    // Settings reach the registry files when the server ends.
    runSync(WINESERVER, ['-w'], this.env, 60000);
    fs.writeFileSync(ready, 'booted\n');
  }

  // Settings that differ between sessions, set in the running server before
  // the desktop process starts (so a session never inherits another's).
  // UseXRandR=N: Wine takes the monitors from Xinerama, which the X server
  // answers from the RandR monitors (with one monitor: the whole screen).
  applySettings({ dpi }) {
    const file = path.join(this.logDir, 'settings.reg');
    fs.writeFileSync(file, ['REGEDIT4', '',
      '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]', '"UseXRandR"="N"', '',
      '[HKEY_CURRENT_USER\\Control Panel\\Desktop]', `"LogPixels"=dword:${dpi.toString(16).padStart(8, '0')}`,
      ''].join('\r\n'));
    const r = runSync(WINE, ['regedit', '/S', windowsPath(file)], this.env, 60000);
    if (r.status !== 0) throw new Error(`importing the session's settings failed (${r.status ?? r.signal})`);
  }

  async waitForDesktop() {
    for (let i = 0; i < 100; i++) {
      if (this.desktop.exitCode !== null) return false;
      const r = spawnSync(WINE, ['reg', 'query', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Managed'],
        { env: this.env, stdio: 'ignore', timeout: 30000 });
      if (r.status === 0) return true;
      await sleep(100);
    }
    return false;
  }

  // Runs a Windows program; its output goes through files (node.exe cannot
  // write to Unix pipes). Resolves with { code, stdout, stderr, ms }, CR
  // dropped; a program that outlives `timeoutMs` is killed (code null).
  run(exe, args, { timeoutMs = 600000, cwd = root, env = {}, name = path.basename(exe) } = {}) {
    const outFile = path.join(this.logDir, `${name}.stdout`);
    const errFile = path.join(this.logDir, `${name}.stderr`);
    const out = fs.openSync(outFile, 'w');
    const err = fs.openSync(errFile, 'w');
    const t0 = Date.now();
    return new Promise((resolve) => {
      const child = spawn(WINE, [exe, ...args], { cwd, env: { ...this.env, ...env }, stdio: ['ignore', out, err] });
      fs.closeSync(out);
      fs.closeSync(err);
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        const read = (f) => fs.readFileSync(f, 'utf8').replace(/\r/g, '');
        resolve({ code, signal, stdout: read(outFile), stderr: read(errFile), ms: Date.now() - t0 });
      });
    });
  }

  async stop() {
    // Ends every Windows process of this prefix, the desktop's included.
    runSync(WINESERVER, ['-k'], this.env, 30000);
    runSync(WINESERVER, ['-w'], this.env, 30000);
    if (this.desktop && this.desktop.exitCode === null) this.desktop.kill('SIGKILL');
    // The server's socket folder, /tmp/wine-XXXXXX/server-<dev>-<inode> of
    // this prefix (and nobody else's).
    try {
      const st = fs.statSync(prefixDir);
      const own = `server-${st.dev.toString(16)}-${st.ino.toString(16)}`;
      for (const d of fs.readdirSync('/tmp').filter((n) => n.startsWith('wine-'))) {
        const dir = path.join('/tmp', d, own);
        if (!fs.existsSync(dir)) continue;
        fs.rmSync(dir, { recursive: true, force: true });
        try { fs.rmdirSync(path.join('/tmp', d)); } catch (_) { /* not empty */ }
      }
    } catch (_) { /* nothing left */ }
    if (this.server) await this.server.stop();
    this.server = null;
  }
}

module.exports = { WineSession, WINE_PACKAGES, wineInstalled, windowsPath, prefixDir, cacheDir };
