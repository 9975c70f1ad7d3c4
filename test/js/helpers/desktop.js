'use strict';
// The desktop a script test drives, one driver per platform, so that one
// suite of a behaviour runs on each of them:
//   x11    a private Xvfb (one per desktop started), our X clients
//          (test/clients/*.c), input through XTest with xdotool;
//   win32  the Windows desktop the suite runs on (node.exe under Wine, see
//          scripts/test-win32.js), our Win32 clients (test/clients/win32/),
//          input through SendInput from the scroll client;
//   wayland  to come: the Wayland suite drives its compositors itself
//          (helpers/wayland.js) until it has a driver here.
// A process runs the drivers of its own platform: under Linux's node the
// X11 one, under node.exe the Windows one; `npm test` runs both.
//
// A driver gives:
//   name, skip            why its suites cannot run in this process, or null
//                         (a missing build of our own is an error, never a skip)
//   addon(name)           the add-on as `require` loads it
//   start(opts)           a desktop: { width, height, wm }; resolves when it is up
// and a desktop:
//   openPage(opts)        a scrolling client window (test/clients/page.h);
//                         resolves once it is painted (its READY line)
//   paint(look)           a plain window of known colour (one process holds
//                         them on Windows); resolves once it is painted
//   raise/moveWindow/closeWindow(window)
//   move(x, y), click(), press(button), release(button), key(name),
//   nudge(dx, dy) -> pointer, pointer() -> { x, y }
//   pick(page, [x, y])    hovers over the point, waits until the overlay
//                         frames `page`, and clicks
//   framed(page)          whether the overlay frames `page` now
//   overlayShown(), waitForOverlay(), pixel(x, y), screen()
//   snapshot(), assertNothingLeft(snapshot)
//   stop()

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonFile, onWindows } = require('./addons');
const { until, holdsFor } = require('./wait');

const HIGHLIGHT = [0x69, 0x7f, 0xda];
const isHighlight = (p) => p[0] === HIGHLIGHT[0] && p[1] === HIGHLIGHT[1] && p[2] === HIGHLIGHT[2];

function centreOf(g) {
  return [g.x + (g.width >> 1), g.y + (g.height >> 1)];
}

// Hovers over the point and clicks there, as a user picks a window. The
// pointer first goes to a far corner and the page must be seen unframed,
// then to the point and the page must be seen framed, and still framed a
// moment later: both moves reached the live overlay (not one of an earlier
// capture that is still going away), so the click does too. The moves are
// made again if the frame went elsewhere.
async function pickWith(d, page, [px, py]) {
  await d.waitForOverlay();
  const framed = () => d.framed(page);
  for (let attempt = 0; ; attempt++) {
    try {
      await d.move(px > 10 ? 1 : 20, py > 10 ? 1 : 20);
      await until('the highlight to leave the window', async () => !(await framed()), 4000);
      await d.move(px, py);
      await until('the highlight', framed, 4000);
      await holdsFor(100, 'the highlight stays', framed);
      break;
    } catch (err) {
      if (attempt >= 3) throw err;
    }
  }
  await d.click();
}

// Page windows: the same options on every platform.
const PAGE_DEFAULTS = { x: 60, y: 50, width: 300, height: 240, page: 700, step: 37 };

// `answers: 'all'` is every input the platform's client answers (X11:
// the wheel and the keys; Windows: scroll-bar messages too).
function pageArgs(o, allAnswers) {
  if (o.answers === 'all') o = { ...o, answers: allAnswers };
  const args = ['--x', o.x, '--y', o.y, '--width', o.width, '--height', o.height, '--page', o.page,
    '--step', o.step];
  const flags = { header: '--header', footer: '--footer', type: '--type', smooth: '--smooth',
    firstDelay: '--first-delay', answers: '--answers', start: '--start', sidebar: '--sidebar',
    toolbar: '--toolbar' };
  for (const [k, flag] of Object.entries(flags)) if (o[k]) args.push(flag, o[k]);
  if (o.scrolls === false) args.push('--no-scroll');
  if (o.wide) args.push('--wide');
  if (o.hang) args.push('--hang');
  return args.map(String);
}

// ---------------------------------------------------------------------------
// X11

const x11 = (() => {
  if (onWindows) return { name: 'x11', skip: 'X11 desktop: runs under Linux\'s node (npm test)' };
  const { XServer, skipReason, which, cmakeDir } = require('./xserver');
  function skip() {
    const reason = skipReason();
    if (reason) return reason;
    for (const tool of ['xdotool', 'xwininfo']) {
      if (!which(tool)) return `${tool} is not installed: X11 desktop tests skipped`;
    }
    for (const client of ['paint_window', 'scroll_window']) {
      if (!fs.existsSync(path.join(cmakeDir, client))) {
        return `test client ${client} is not built (cmake --build build-cmake): X11 desktop tests skipped`;
      }
    }
    return null;
  }

  class X11Page {
    constructor(desktop, client, opts) {
      this.desktop = desktop;
      this.proc = client.proc;
      this.id = client.window;
      this.handle = parseInt(client.window, 16);
      this.opts = opts;
      this.geometry = desktop.server.geometry(client.window);
      // The client reports every scroll step on its stderr.
      this.stepsSeen = 0;
      this.proc.stderr.on('data', (d) => { this.stepsSeen += (String(d).match(/offset \d+/g) || []).length; });
    }

    centre() { return centreOf(this.geometry); }
    async steps() { return this.stepsSeen; }
    async close() {
      this.proc.kill('SIGTERM');
      await until('the window to go', () => !this.desktop.windowIds().has(this.id));
    }
  }

  class X11Desktop {
    constructor(server, opts) {
      this.server = server;
      this.width = opts.width;
      this.height = opts.height;
      this.wm = opts.wm;
      this.savedDisplay = process.env.DISPLAY;
      this.binding = null;
    }

    // The environment of a program run on this desktop.
    get env() { return this.server.env; }
    xdotool(...args) { return this.server.xdotool(...args); }
    windowTree() { return this.server.tool('xwininfo', '-root', '-tree'); }
    windowIds() { return new Set(this.windowTree().match(/0x[0-9a-f]+/g)); }

    async openPage(opts = {}) {
      const o = { ...PAGE_DEFAULTS, ...opts };
      return new X11Page(this, await this.server.client('scroll_window', pageArgs(o, 'both')), o);
    }

    // look: { name, left, top, width, height, color, rects: [[x, y, w, h, color]], x11: [extra flags] }
    async paint(look) {
      const args = ['--geometry', `${look.width}x${look.height}+${look.left}+${look.top}`, '--color', look.color];
      if (look.name !== null) args.unshift('--class', look.name);
      for (const r of look.rects || []) args.push('--rect', r.join(','));
      const { proc, window } = await this.server.client('paint_window', [...args, ...(look.x11 || [])]);
      return { proc, id: window, name: look.name };
    }

    async raise(w) { this.xdotool('windowraise', w.id); }
    async moveWindow(w, x, y) { this.xdotool('windowmove', w.id, x, y); }
    async closeWindow(w) { w.proc.kill('SIGKILL'); }

    async move(x, y) { this.xdotool('mousemove', x, y); }
    async click() { this.xdotool('click', 1); }
    async press(button) { this.xdotool('mousedown', button === 'right' ? 3 : 1); }
    async release(button) { this.xdotool('mouseup', button === 'right' ? 3 : 1); }
    // The user's wheel: `notches` clicks down, or up.
    async wheel(notches, up = false) { this.xdotool('click', '--repeat', notches, '--delay', 5, up ? 4 : 5); }
    async key(name) {
      const keys = { Escape: 'Escape', Return: 'Return', a: 'a' };
      if (!keys[name]) throw new Error(`no key ${name} on X11`);
      this.xdotool('key', keys[name]);
    }
    async nudge(dx, dy) {
      this.xdotool('mousemove_relative', '--', dx, dy);
      return this.pointer();
    }
    async pointer() {
      const m = /x:(-?\d+) y:(-?\d+)/.exec(this.xdotool('getmouselocation'));
      return { x: Number(m[1]), y: Number(m[2]) };
    }

    async overlayShown() { return /StrataOverlay/.test(this.windowTree()); }
    // Ready for the user once it is mapped: the add-on names the overlay
    // before it maps it, and watches the desktop's windows from before the
    // map on.
    overlayViewable() {
      const m = /(0x[0-9a-f]+) "strata overlay"/.exec(this.windowTree());
      if (!m) return false;
      try {
        return /Map State: IsViewable/.test(this.server.tool('xwininfo', '-id', m[1]));
      } catch (_) {
        return false; // gone again
      }
    }
    waitForOverlay() { return until('the overlay', () => this.overlayViewable()); }

    screenReader() {
      if (!this.binding) this.binding = require(addonFile('binding'));
      return this.binding;
    }
    async pixel(x, y) { return [...this.screenReader().CaptureRect(x, y, 1, 1).subarray(0, 3)]; }
    async screen() {
      return { width: this.width, height: this.height, data: this.screenReader().CaptureScreenSync() };
    }

    // The overlay frames the window under the pointer (its frame, under a
    // window manager): a highlight pixel on the column above the point,
    // below the screen's own top edge (the frame of the whole desktop).
    async framedAbove(x, y) {
      const column = this.screenReader().CaptureRect(x, 2, 1, y - 1);
      for (let i = 0; i + 3 < column.length; i += 4) if (isHighlight(column.subarray(i, i + 3))) return true;
      return false;
    }

    framed(page) { return this.framedAbove(...centreOf(page.geometry)); }

    pick(page, at = page.centre()) { return pickWith(this, page, at); }

    snapshot() { return this.windowIds(); }

    // After a capture: no overlay, no window of the capture's left, the
    // pointer free to move.
    async assertNothingLeft(before) {
      await until('the overlay to go', async () => !(await this.overlayShown()));
      for (const id of this.windowIds()) assert.ok(before.has(id), `window ${id} was left on the display`);
      await this.move(500, 400);
      assert.deepEqual(await this.nudge(17, 11), { x: 517, y: 411 }, 'the pointer moves freely');
    }

    async stop() {
      if (this.savedDisplay === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = this.savedDisplay;
      await this.server.stop();
    }
  }

  return {
    name: 'x11',
    get skip() { return skip(); },
    addon: (name) => require(addonFile(name)),
    // A private X server; the add-ons read DISPLAY, which points at it until
    // stop().
    async start({ width = 1024, height = 768, wm = false, depth = 24, extraArgs = ['-br'] } = {}) {
      const server = await XServer.start({ width, height, depth, extraArgs });
      const d = new X11Desktop(server, { width, height, wm });
      try {
        if (wm) await server.startWindowManager();
      } catch (err) {
        await server.stop();
        throw err;
      }
      process.env.DISPLAY = server.display;
      return d;
    },
    XServer,
  };
})();

// ---------------------------------------------------------------------------
// Windows (the real node.exe under Wine, or Windows itself)

const win32 = (() => {
  if (!onWindows) return { name: 'win32', skip: 'Windows desktop: runs in node.exe (npm run test:win32)' };
  const { ScrollClient } = require('./win32_scroll_client');
  const { PaintWindows, clientPath } = require('./win32_paint_windows');
  const scrollExe = process.env.DCAP_WIN32_SCROLL_CLIENT ||
    path.join(__dirname, '..', '..', '..', 'build-win32', 'cmake', 'scroll_client.exe');
  const skip = () => {
    for (const f of [addonFile('binding'), addonFile('strata'), scrollExe, clientPath]) {
      if (!fs.existsSync(f)) throw new Error(`${f} is not built`);
    }
    return null;
  };

  class Win32Page {
    constructor(desktop, client) {
      this.desktop = desktop;
      this.client = client;
      this.proc = client.proc;
      this.handle = client.hwnd;
      this.opts = client.opts;
      this.geometry = client.geometry();
    }

    centre() { return centreOf(this.geometry); }
    async steps() { return (await this.client.offset()).steps; }
    async close() {
      if (this.desktop.hand === this.client) this.desktop.hand = null;
      await this.client.stop();
    }
  }

  // The pointer and keys go through SendInput from a scroll client: the
  // first page opened (or one opened for the purpose).
  class Win32Desktop {
    constructor() {
      this.hand = null;
      this.painter = null;
      this.pages = [];
      const binding = require(addonFile('binding'));
      [this.width, this.height] = binding.GetVirtualScreenSize();
      this.wm = false;
      this.env = process.env;
    }

    async openPage(opts = {}) {
      const c = await ScrollClient.start(scrollExe, { ...PAGE_DEFAULTS, ...opts });
      this.pages.push(c);
      if (!this.hand) this.hand = c;
      return new Win32Page(this, c);
    }

    async cmd(text) {
      if (!this.hand) {
        // A small page off in a corner, for its hand.
        const c = await ScrollClient.start(scrollExe, { x: this.width - 40, y: this.height - 40, width: 30,
          height: 30, page: 30, scrolls: false });
        this.pages.push(c);
        this.hand = c;
      }
      return this.hand.cmd(text);
    }

    // look: { name, left, top, width, height, color, rects, win32: [options] }
    async paint(look) {
      if (!this.painter) this.painter = await PaintWindows.start();
      const options = [...(look.rects || []).map((r) => `rect=${r.join(',')}`), ...(look.win32 || [])];
      const id = await this.painter.open(look.name, look, look.color, options);
      return { id, name: look.name };
    }

    async raise(w) { await this.painter.command(`raise ${w.id}`); }
    async moveWindow(w, x, y) { await this.painter.command(`move ${w.id} ${x} ${y}`); }
    async closeWindow(w) { await this.painter.command(`close ${w.id}`); }
    async minimise(w) { await this.painter.command(`minimize ${w.id}`); }

    async move(x, y) { await this.cmd(`move ${x} ${y}`); }
    async click() { await this.cmd('click'); }
    async press(button) { await this.cmd(button === 'right' ? 'rdown' : 'ldown'); }
    async release(button) { await this.cmd(button === 'right' ? 'rup' : 'lup'); }
    async key(name) {
      const keys = { Escape: 'esc', Return: 'return', a: 'a', 'Alt+F4': 'f4alt' };
      if (!keys[name]) throw new Error(`no key ${name} on Windows`);
      await this.cmd(`key ${keys[name]}`);
    }
    async nudge(dx, dy) {
      const [x, y] = await this.cmd(`nudge ${dx} ${dy}`);
      return { x, y };
    }
    async pointer() {
      const [x, y] = await this.cmd('pointer');
      return { x, y };
    }

    async overlayShown() { return (await this.cmd('overlay'))[0] === 1; }
    waitForOverlay() { return until('the overlay', () => this.overlayShown()); }
    async pixel(x, y) { return this.cmd(`pixel ${x} ${y}`); }
    async screen() {
      const file = path.join(require('node:os').tmpdir(), `dcap-screen-${process.pid}-${Date.now()}.rgba`);
      const [width, height] = await this.cmd(`screen ${file}`);
      try {
        return { width, height, data: fs.readFileSync(file) };
      } finally {
        fs.rmSync(file, { force: true });
      }
    }

    // The overlay frames the window under the pointer: its top-left pixel
    // in the highlight's blue.
    async framed(page) { return isHighlight(await this.pixel(page.geometry.x, page.geometry.y)); }

    // Under Wine a pointer motion can also come back as a late X event
    // with an older position: pickWith makes the moves again then.
    pick(page, at = page.centre()) { return pickWith(this, page, at); }

    snapshot() { return null; }

    // After a capture: no overlay window left (its class is unregistered
    // with it, which the next capture proves by registering it again), and
    // the pointer free to move. Wine applies a released cursor clip a few
    // milliseconds late: the first motion is repeated until it lands.
    async assertNothingLeft() {
      await until('the overlay to go', async () => !(await this.overlayShown()));
      await until('the pointer to be free', async () => {
        await this.move(500, 400);
        const p = await this.pointer();
        return p.x === 500 && p.y === 400;
      }, 5000);
      // Small steps: Windows doubles relative motion past 6 pixels a step.
      assert.deepEqual(await this.nudge(5, 3), { x: 505, y: 403 }, 'the pointer moves freely');
    }

    async stop() {
      for (const c of this.pages.splice(0)) await c.stop();
      this.hand = null;
      if (this.painter) await this.painter.stop();
      this.painter = null;
    }
  }

  return {
    name: 'win32',
    get skip() { return skip(); },
    addon: (name) => require(addonFile(name)),
    // The one desktop of the session; `width`, `height` and `wm` are what
    // it is, not asked for.
    async start() { return new Win32Desktop(); },
    ScrollClient,
    scrollExe,
  };
})();

const wayland = { name: 'wayland', skip: 'Wayland desktop driver: not yet (test/js/wayland.test.js drives its compositors)' };

const drivers = [x11, win32, wayland];
// The driver of this process's platform.
const here = onWindows ? win32 : x11;

// What a driver cannot do, in one place, with the reason: a case named
// here is reported skipped on that driver.
const CANNOT = {
  win32: {
    'window manager': 'Windows has no separate window manager (Wine runs unmanaged)',
    'DISPLAY': 'Windows has one desktop a session, no DISPLAY',
    'dock': 'docks are an X11 window type',
    'huge screen': 'needs a 16384x16385 screen (a private X server)',
    'server dies': 'the Windows desktop cannot die under the process',
    'depths': 'Wine\'s desktop has one depth',
    'mapped while picking': 'an X11 stacking race (the overlay raises itself over new windows)',
    'footer': 'the Win32 client has a toolbar, no footer bar',
    'same-tick close': 'under Wine the callback of the capture after it missed its 5 s once in six runs (left for study)',
    'manual mode': 'input cannot pass the Windows overlay yet: manual mode ends as unsupported (checked)',
    'gliding client': 'the Win32 client has no glide or late first paint',
    'package': 'node.exe runs the Windows build; the package is checked under Windows by win32_package.test.js',
  },
  x11: {
    'Alt+F4': 'the overlay is not a managed window on X11: no Alt+F4',
    'hung window': 'X11 scroll steps are input events, sent whether or not the client answers',
    'live first frame': 'the X11 client cannot scroll itself under the overlay',
    'loading under another name': 'node.exe and its delay-load hook are Windows only',
    'GDI+ in workers': 'GDI+ is Windows only',
    'messages': 'scroll-bar messages are a Windows input',
    'no manual mode': 'the X11 overlay lets input through: manual mode runs (checked)',
  },
};

function cannot(driver, what) {
  return (CANNOT[driver.name] && CANNOT[driver.name][what]) || null;
}

// Defines `fn(driver)` once for every driver, inside a describe named after
// it. A driver that cannot run in this process, or cannot do `what` (a key
// of CANNOT), gives a skipped describe with its reason; a missing build of
// our own gives a failing one.
function eachDriver(describe, title, what, fn) {
  if (typeof what === 'function') [what, fn] = [null, what];
  for (const driver of drivers) {
    let skip;
    try {
      skip = driver.skip || (what && cannot(driver, what));
    } catch (err) {
      describe(`${title} [${driver.name}]`, () => {
        require('node:test').it('has its build outputs', () => { throw err; });
      });
      continue;
    }
    describe(`${title} [${driver.name}]`, { skip: skip || false }, () => fn(driver));
  }
}

// A case's options on a driver: skipped when the driver cannot do `what`.
function on(driver, what, extra = {}) {
  const reason = what ? cannot(driver, what) : null;
  return { ...extra, skip: reason || extra.skip || false };
}

module.exports = { drivers, here, x11, win32, wayland, eachDriver, on, cannot, CANNOT, HIGHLIGHT, isHighlight,
  centreOf, PAGE_DEFAULTS };
