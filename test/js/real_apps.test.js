'use strict';
// Real applications that nobody here wrote, captured end to end with the
// live strata add-on on a private X server (pick with the pointer, wheel
// steps, stitched PNG) and compared row for row with a tall rendering of the
// same document on a second server tall enough to show it whole:
//  * a terminal (xterm) whose scrollback holds a blank stretch taller than
//    its window;
//  * a GTK3 text view (python3-gi);
//  * a Chromium page with a fixed header and sticky section headings;
//  * a GTK3 source view with a line-number gutter (gir1.2-gtksource-4);
//  * a Chromium page with a fixed navigation column at its right.
// Each test reports fidelity = 1 - (duplicated + missing + wrong rows) /
// true rows, and skips when its program is not installed.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { XServer, skipReason, which, root } = require('./helpers/xserver');
const { until: untilFor } = require('./helpers/wait');
const { rowKeys, compareRows, describe, locate } = require('./helpers/rows');

const release = path.join(root, 'build', 'Release');
const FRAME_INSET = 2;
const RIGHT_CROP = 20;

function baseMissing() {
  const reason = skipReason();
  if (reason) return reason;
  for (const name of ['strata', 'binding', 'codec']) {
    if (!fs.existsSync(path.join(release, `${name}.node`))) return `${name}.node is not built`;
  }
  for (const [cmd, pkg] of [['xdotool', 'xdotool'], ['xwininfo', 'x11-utils'], ['xrdb', 'x11-xserver-utils']]) {
    if (!which(cmd)) return `${cmd} is not installed (Debian package ${pkg})`;
  }
  return null;
}
const base = baseMissing();
const strata = base ? null : require(path.join(release, 'strata.node'));
const binding = base ? null : require(path.join(release, 'binding.node'));
const codec = base ? null : require(path.join(release, 'codec.node'));

// Debian's own python3, where python3-gi installs (another python3 may come
// first on the PATH).
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

function gtkMissing() {
  if (!which(PYTHON)) return 'python3 is not installed';
  const r = spawnSync(PYTHON, ['-c', "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"],
    { encoding: 'utf8' });
  return r.status === 0 ? null : 'GTK3 for python3 is not installed (Debian packages python3-gi, gir1.2-gtk-3.0)';
}

const tmpDirs = [];
function tmpDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'real-apps-'));
  tmpDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

const until = (what, predicate, timeoutMs = 15000) => untilFor(what, predicate, timeoutMs, 50);

// Xft takes its DPI from the screen's size unless told: both servers get
// the same.
function setDpi(x) {
  const file = path.join(tmpDir(), 'resources');
  fs.writeFileSync(file, 'Xft.dpi: 96\nXft.antialias: 1\nXft.hinting: 1\nXft.rgba: none\n');
  x.tool('xrdb', '-merge', file);
}

async function twoServers(tallHeight) {
  const small = await XServer.start({ width: 1280, height: 1024 });
  const tall = await XServer.start({ width: 1280, height: tallHeight });
  setDpi(small);
  setDpi(tall);
  return { small, tall };
}

// The first visible window that `search` finds, once it is mapped.
async function findWindow(x, ...search) {
  let id = null;
  await until(`a window (${search.join(' ')})`, () => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', ...search], { env: x.env, encoding: 'utf8' });
    const ids = r.status === 0 ? r.stdout.trim().split('\n').filter(Boolean) : [];
    for (const candidate of ids) {
      const g = x.geometry(candidate);
      if (g.width > 100 && g.height > 100) {
        id = candidate;
        return true;
      }
    }
    return false;
  }, 30000);
  return id;
}

// Pixels of a screen rectangle of server `x`, as { width, height, data }.
function grab(x, rect) {
  const saved = process.env.DISPLAY;
  process.env.DISPLAY = x.display;
  try {
    const [W] = binding.GetVirtualScreenSize();
    const buf = binding.CaptureScreenSync();
    const out = Buffer.alloc(rect.width * rect.height * 4);
    for (let y = 0; y < rect.height; y++) {
      const from = ((rect.y + y) * W + rect.x) * 4;
      buf.copy(out, y * rect.width * 4, from, from + rect.width * 4);
    }
    return { width: rect.width, height: rect.height, data: out };
  } finally {
    if (saved === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = saved;
  }
}

// Waits until the window `g` on `x` shows the same pixels in two grabs in a
// row, and `ok(picture)` holds if given: the application has drawn.
async function drawn(x, g, what, ok = () => true, timeoutMs = 30000) {
  let last = null;
  await until(what, () => {
    const now = grab(x, g);
    const same = last !== null && now.data.equals(last.data);
    last = now;
    return same && ok(now);
  }, timeoutMs);
  return last;
}

// Some dark pixels (text) in the picture.
function hasInk(img) {
  for (let o = 0; o < img.data.length; o += 4 * 7) {
    if (img.data[o] < 0x60 && img.data[o + 1] < 0x60 && img.data[o + 2] < 0x60) return true;
  }
  return false;
}

function screenSize(x) {
  const saved = process.env.DISPLAY;
  process.env.DISPLAY = x.display;
  try {
    return binding.GetVirtualScreenSize();
  } finally {
    if (saved === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = saved;
  }
}

// Whether the overlay on `x` frames the window under (px, py): its blue on
// the column below the point, above the screen's own bottom edge (the
// frame of the whole desktop, framed when the pointer is over no window;
// the windows here sit at the screen's top-left corner, where that frame
// and theirs meet).
function framedAt(x, px, py) {
  const [, H] = screenSize(x);
  const column = grab(x, { x: px, y: py, width: 1, height: H - 2 - py }).data;
  for (let i = 0; i < column.length; i += 4) {
    if (column[i] === 0x69 && column[i + 1] === 0x7f && column[i + 2] === 0xda) return true;
  }
  return false;
}

// Picks the window at (px, py) on `x` as a user would and waits for the
// stitched image.
async function captureAt(x, px, py, options) {
  const file = path.join(tmpDir(), 'capture.png');
  const saved = process.env.DISPLAY;
  process.env.DISPLAY = x.display;
  let resolve;
  const done = new Promise((r) => { resolve = r; });
  try {
    if (options) strata.Open(file, () => resolve(), options);
    else strata.Open(file, () => resolve());
    await until('the overlay', () => /StrataOverlay/.test(x.tool('xwininfo', '-root', '-tree')));
    // The windows sit at the top left: the bottom-right corner is off them.
    const [W, H] = screenSize(x);
    x.xdotool('mousemove', W - 2, H - 2);
    await until('the highlight to leave the window', () => !framedAt(x, px, py));
    x.xdotool('mousemove', px, py);
    await until('the window framed', () => framedAt(x, px, py));
    x.xdotool('click', 1);
    let timer;
    await Promise.race([done, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the capture did not end')), 120000);
    })]);
    clearTimeout(timer);
  } finally {
    strata.Close();
    if (saved === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = saved;
  }
  assert.ok(fs.existsSync(file), 'the capture wrote its PNG file');
  return codec.Decode(fs.readFileSync(file));
}

// Compares a capture of a window of geometry `g` with the `docRows` rows of
// the tall rendering that a full scroll shows through the frame, and
// reports.
function check(t, name, image, g, tall, docRows) {
  const frameWidth = g.width - 2 * FRAME_INSET;
  assert.equal(image.width, frameWidth, 'the image is as wide as the frame');
  const copied = frameWidth - RIGHT_CROP;
  for (let y = 0; y < image.height; y += 97) {
    const o = (y * image.width + copied) * 4;
    assert.ok(image.data.subarray(o, o + RIGHT_CROP * 4).every((b) => b === 0), `row ${y}: right edge transparent`);
  }
  if (process.env.DCAP_REAL_APPS_KEEP) {
    // For a look at what was compared: the capture and the tall rendering.
    const dir = process.env.DCAP_REAL_APPS_KEEP;
    const slug = name.replace(/[^a-z0-9]+/gi, '-');
    fs.writeFileSync(path.join(dir, `${slug}-capture.png`), codec.Encode(image.data, image.width, image.height, 'png'));
    fs.writeFileSync(path.join(dir, `${slug}-tall.png`), codec.Encode(tall.data, tall.width, tall.height, 'png'));
  }
  const at = locate(image, tall, copied);
  if (typeof docRows === 'function') docRows = docRows(at);
  const got = rowKeys(image, 0, image.height, 0, copied);
  const want = rowKeys(tall, at.top, Math.min(at.top + docRows, tall.height), at.left, copied);
  const report = compareRows(got, want, 2 * (g.height - 2 * FRAME_INSET));
  const line = `${describe(name, report)}; the first frame at row ${at.top}, column ${at.left} of the tall window`;
  t.diagnostic(line);
  process.stdout.write(`# ${line}\n`);
  return report;
}

// ---------------------------------------------------------------------------
// A terminal whose scrollback holds a blank stretch taller than its window.

function terminalDocument() {
  const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet',
    'kilo', 'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo', 'sierra', 'tango'];
  const lines = [];
  for (let i = 0; i < 200; i++) {
    if (i >= 70 && i < 130) {
      lines.push('');  // 60 empty lines: more than the 40-line window
      continue;
    }
    let s = `${String(i).padStart(4, '0')}:`;
    for (let k = 0; k < 1 + ((i * 7) % 11); k++) s += ` ${words[(i * 13 + k * 5) % words.length]}`;
    lines.push(s);
  }
  return lines;
}

const xtermSkip = base || (which('xterm') ? null : 'xterm is not installed (Debian package xterm)');

test('a terminal scrollback with a blank stretch taller than the window stitches row for row',
  { skip: xtermSkip || false, timeout: 240000 }, async (t) => {
    const lines = terminalDocument();
    const file = path.join(tmpDir(), 'scrollback.txt');
    fs.writeFileSync(file, `${lines.join('\n')}\n`);
    const { small, tall } = await twoServers(4000);
    try {
      const args = (rows) => ['-geometry', `80x${rows}+0+0`, '-fa', 'DejaVu Sans Mono', '-fs', '10',
        '-bg', 'white', '-fg', 'black', '-sl', '2000', '-name', 'captured',
        '-e', 'sh', '-c', `cat ${file}; printf '\\033]2;scrollback shown\\007'; exec sleep 100000`];
      small.spawn('xterm', args(40));
      tall.spawn('xterm', args(lines.length + 20));
      const id = await findWindow(small, '--classname', 'captured');
      const tallId = await findWindow(tall, '--classname', 'captured');
      const g = small.geometry(id);
      const tg = tall.geometry(tallId);
      const lineHeight = (g.height - 4) / 40;
      assert.ok(Number.isInteger(lineHeight), `40 lines in ${g.height} rows`);
      // Each terminal names itself once its scrollback is written.
      for (const [x, w] of [[small, id], [tall, tallId]]) {
        await until('the scrollback written', () => x.xdotool('getwindowname', w).trim() === 'scrollback shown', 30000);
      }
      const tallImage = await drawn(tall, tg, 'the tall terminal drawn');
      // Back to the top of the scrollback with the wheel: the window then
      // shows the tall one's top rows.
      const cx = g.x + (g.width >> 1);
      const cy = g.y + (g.height >> 1);
      small.xdotool('mousemove', cx, cy);
      small.xdotool('click', '--repeat', '80', '--delay', '10', '4');
      const top = { ...tg, height: g.height };
      await until('the terminal at the top of its scrollback', () => grab(small, g).data.equals(grab(tall, top).data), 30000);
      const image = await captureAt(small, cx, cy);
      // The document ends with the cursor's line below the last line, at
      // the last row that is not background.
      const docRows = (at) => lastInkRow(tallImage) + 1 - at.top;
      const r = check(t, 'xterm', image, g, tallImage, docRows);
      assert.ok(r.fidelity >= 0.999, describe('xterm', r));
    } finally {
      await small.stop();
      await tall.stop();
    }
  });

// ---------------------------------------------------------------------------
// A GTK3 text view.

const GTK_SCRIPT = `
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Pango
width, height, path, scrolled = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == '1'
settings = Gtk.Settings.get_default()
settings.set_property('gtk-enable-animations', False)
settings.set_property('gtk-cursor-blink', False)
view = Gtk.TextView()
view.set_editable(False)
view.set_cursor_visible(False)
view.set_wrap_mode(Gtk.WrapMode.NONE)
view.set_left_margin(6)
view.modify_font(Pango.FontDescription('DejaVu Sans 10'))
view.get_buffer().set_text(open(path).read().rstrip('\\n'))
win = Gtk.Window(title='textview')
win.set_wmclass('textview', 'TextView')
win.move(0, 0)
if scrolled:
    box = Gtk.ScrolledWindow()
    box.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.AUTOMATIC)
    box.add(view)
    win.add(box)
    win.set_default_size(width, height)
else:
    view.set_size_request(width, -1)
    win.add(view)
win.connect('destroy', Gtk.main_quit)
def painted(clock):
    print('DRAWN', flush=True)
win.connect('realize', lambda w: w.get_frame_clock().connect('after-paint', painted))
win.show_all()
Gtk.main()
`;

function textDocument() {
  const lines = [];
  const words = 'the quick brown fox jumps over a lazy dog while seven wizards quietly hex jolly boxing frogs'.split(' ');
  for (let i = 0; i < 240; i++) {
    if (i % 17 === 16) {
      lines.push('');
      continue;
    }
    let s = `${i + 1}.`;
    for (let k = 0; k < 2 + ((i * 5) % 9); k++) s += ` ${words[(i * 3 + k * 7) % words.length]}`;
    lines.push(s);
  }
  return lines;
}

const gtkSkip = base || gtkMissing();

test('a GTK3 text view stitches row for row', { skip: gtkSkip || false, timeout: 240000 }, async (t) => {
  const file = path.join(tmpDir(), 'text.txt');
  fs.writeFileSync(file, `${textDocument().join('\n')}\n`);
  const script = path.join(tmpDir(), 'textview.py');
  fs.writeFileSync(script, GTK_SCRIPT);
  const { small, tall } = await twoServers(6000);
  try {
    const env = (x) => ({ env: { ...x.env, GTK_THEME: 'Adwaita', NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' } });
    // Each view prints a line when it has drawn.
    const views = [small.spawn(PYTHON, [script, '600', '500', file, '1'], env(small)),
      tall.spawn(PYTHON, [script, '600', '500', file, '0'], env(tall))];
    await Promise.all(views.map((v) => new Promise((resolve, reject) => {
      let out = '';
      v.stdout.on('data', (d) => { out += d; if (/^DRAWN$/m.test(out)) resolve(); });
      setTimeout(() => reject(new Error('the text view did not draw within 60 s')), 60000).unref();
      v.once('exit', (code) => reject(new Error(`the text view ended (${code}) before it drew`)));
    })));
    const id = await findWindow(small, '--class', 'textview');
    const tallId = await findWindow(tall, '--class', 'textview');
    const g = small.geometry(id);
    const tg = tall.geometry(tallId);
    assert.equal(tg.width, g.width, 'both windows are as wide');
    await drawn(small, g, 'the text view drawn');
    const tallImage = await drawn(tall, tg, 'the tall text view drawn');
    const image = await captureAt(small, g.x + (g.width >> 1), g.y + (g.height >> 1));
    // The whole view, seen through the frame.
    const r = check(t, 'GTK3 text view', image, g, tallImage, tg.height - 2 * FRAME_INSET);
    assert.ok(r.fidelity >= 0.999, describe('GTK3 text view', r));
  } finally {
    await small.stop();
    await tall.stop();
  }
});

// ---------------------------------------------------------------------------
// A Chromium page with a fixed header and sticky section headings.

function chromiumBinary() {
  return which('chromium') || which('chromium-browser');
}

const PAGE_HEIGHT = 4200;

function pageHtml() {
  const sections = [];
  const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore'.split(' ');
  for (let s = 0; s < 6; s++) {
    const paragraphs = [];
    for (let p = 0; p < 5; p++) {
      let text = '';
      for (let k = 0; k < 40 + ((s * 5 + p * 3) % 17); k++) text += `${words[(s * 7 + p * 11 + k * 3) % words.length]} `;
      paragraphs.push(`<p>${s + 1}.${p + 1} ${text}</p>`);
    }
    sections.push(`<section><h2>Section ${s + 1}</h2>${paragraphs.join('')}</section>`);
  }
  return `<!doctype html><html><head><meta charset="utf-8"><style>
html { scrollbar-width: none; }
body { margin: 0; font: 15px/22px "DejaVu Sans", sans-serif; background: #fff; color: #222; }
header { position: fixed; top: 0; left: 0; right: 0; height: 56px; background: #234; color: #fff;
  font: bold 20px/56px "DejaVu Sans", sans-serif; padding-left: 16px; z-index: 2; }
main { padding-top: 56px; height: ${PAGE_HEIGHT}px; box-sizing: border-box; overflow: hidden; }
h2 { position: sticky; top: 56px; margin: 0; height: 36px; line-height: 36px; background: #dde6f0;
  padding-left: 16px; font-size: 18px; }
section { height: ${Math.floor((PAGE_HEIGHT - 56) / 6)}px; }
p { margin: 10px 16px; }
</style></head><body><header>Fixed header</header><main>${sections.join('')}</main>
<script>
const tell = () => { document.title = 'viewport ' + innerHeight + ' top ' + Math.round(scrollY); };
addEventListener('load', tell);
addEventListener('resize', tell);
addEventListener('scroll', tell);
</script></body></html>`;
}

const chromiumSkip = base || (chromiumBinary() ? null : 'chromium is not installed (Debian package chromium)');

// Smooth scrolling on: each wheel step glides, and frames grabbed during a
// glide must not reach the image. Each pace captures the page
// DCAP_CHROMIUM_ROUNDS times (1 unless set), from the top each time.
const chromiumRounds = Math.max(1, Number(process.env.DCAP_CHROMIUM_ROUNDS) || 1);

test('a Chromium page with a fixed header and sticky headings stitches row for row',
  { skip: chromiumSkip || false, timeout: 300000 * chromiumRounds }, async (t) => {
    const dir = tmpDir();
    const page = path.join(dir, 'page.html');
    fs.writeFileSync(page, pageHtml());
    const { small, tall } = await twoServers(PAGE_HEIGHT + 200);
    const browsers = [];
    try {
      const flags = (height, profile) => {
        const f = ['--no-first-run', '--disable-background-networking', '--disable-component-update',
          '--disable-sync', '--disable-gpu', '--enable-smooth-scrolling', `--user-data-dir=${profile}`,
          '--window-position=0,0',
          `--window-size=900,${height}`, '--class=pagecapture', `--app=file://${page}`];
        if (process.getuid && process.getuid() === 0) f.unshift('--no-sandbox');
        return f;
      };
      browsers.push(small.spawn(chromiumBinary(), flags(700, path.join(dir, 'profile-small'))));
      browsers.push(tall.spawn(chromiumBinary(), flags(PAGE_HEIGHT + 100, path.join(dir, 'profile-tall'))));
      const id = await findWindow(small, '--class', 'pagecapture');
      const tallId = await findWindow(tall, '--class', 'pagecapture');
      // Loaded: the page names its viewport in its title; drawn: its fixed
      // header (#234, below the browser's own bar) shows in the window's
      // left column and the window holds still.
      const header = (img) => {
        for (let y = 0; y < Math.min(img.height, 200); y++) {
          const o = (y * img.width + 4) * 4;
          if (img.data[o] === 0x22 && img.data[o + 1] === 0x33 && img.data[o + 2] === 0x44) return true;
        }
        return false;
      };
      for (const [x, w] of [[small, id], [tall, tallId]]) {
        await until('the page loaded', () => / top 0$/.test(x.xdotool('getwindowname', w).trim()), 60000);
        await drawn(x, x.geometry(w), 'the page drawn', header, 60000);
      }
      const g = small.geometry(id);
      const tg = tall.geometry(tallId);
      assert.equal(tg.width, g.width, 'both windows are as wide');
      // The page tells its viewport's height in its title: a full scroll
      // moves the content by the page's height less that.
      const title = small.xdotool('getwindowname', id);
      const viewport = Number((/viewport (\d+)/.exec(title) || [])[1]);
      assert.ok(viewport > 0, `viewport height in the title "${title.trim()}"`);
      const tallImage = grab(tall, tg);
      const failures = [];
      for (const pace of ['tick', 'repaint']) {
        for (let round = 0; round < chromiumRounds; round++) {
          if (!/ top 0$/.test(small.xdotool('getwindowname', id).trim())) {
            small.xdotool('mousemove', g.x + (g.width >> 1), g.y + (g.height >> 1));
            small.xdotool('key', 'ctrl+Home');
            await until('the page back at its top',
              () => / top 0$/.test(small.xdotool('getwindowname', id).trim()), 15000);
            await drawn(small, g, 'the page drawn at its top', header);
          }
          const image = await captureAt(small, g.x + (g.width >> 1), g.y + (g.height >> 1), { pace });
          const what = `Chromium page, pace ${pace}, capture ${round + 1}`;
          const r = check(t, what, image, g, tallImage, g.height - 2 * FRAME_INSET + PAGE_HEIGHT - viewport);
          if (r.fidelity < 0.999) failures.push(describe(what, r));
        }
      }
      assert.deepEqual(failures, []);
    } finally {
      await small.stop();
      await tall.stop();
      // The browsers write to their profiles until they are gone.
      await Promise.all(browsers.map((b) => exited(b, 10000)));
    }
  });

// ---------------------------------------------------------------------------
// A GTK3 source view with a line-number gutter: the numbers scroll with the
// text, so the gutter is no static column and must come out whole.

const SOURCE_SCRIPT = `
import sys, gi
gi.require_version('Gtk', '3.0')
gi.require_version('GtkSource', '4')
from gi.repository import Gtk, GtkSource, Pango
width, height, path, scrolled = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == '1'
settings = Gtk.Settings.get_default()
settings.set_property('gtk-enable-animations', False)
settings.set_property('gtk-cursor-blink', False)
view = GtkSource.View()
view.set_show_line_numbers(True)
view.set_highlight_current_line(False)
view.set_editable(False)
view.set_cursor_visible(False)
view.set_wrap_mode(Gtk.WrapMode.NONE)
view.modify_font(Pango.FontDescription('DejaVu Sans Mono 10'))
view.get_buffer().set_text(open(path).read().rstrip('\\n'))
win = Gtk.Window(title='sourceview')
win.set_wmclass('sourceview', 'SourceView')
win.move(0, 0)
if scrolled:
    box = Gtk.ScrolledWindow()
    box.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.AUTOMATIC)
    box.add(view)
    win.add(box)
    win.set_default_size(width, height)
else:
    view.set_size_request(width, -1)
    win.add(view)
win.connect('destroy', Gtk.main_quit)
win.show_all()
Gtk.main()
`;

function sourceMissing() {
  const r = spawnSync(PYTHON, ['-c', "import gi; gi.require_version('GtkSource', '4'); from gi.repository import GtkSource"],
    { encoding: 'utf8' });
  return r.status === 0 ? null : 'GtkSourceView 4 for python3 is not installed (Debian package gir1.2-gtksource-4)';
}
const sourceSkip = gtkSkip || sourceMissing();

test('a GTK3 source view with a line-number gutter stitches row for row, gutter and all',
  { skip: sourceSkip || false, timeout: 240000 }, async (t) => {
    const file = path.join(tmpDir(), 'source.txt');
    fs.writeFileSync(file, `${textDocument().join('\n')}\n`);
    const script = path.join(tmpDir(), 'sourceview.py');
    fs.writeFileSync(script, SOURCE_SCRIPT);
    const { small, tall } = await twoServers(6000);
    try {
      const env = (x) => ({ env: { ...x.env, GTK_THEME: 'Adwaita', NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' } });
      small.spawn(PYTHON, [script, '640', '500', file, '1'], env(small));
      tall.spawn(PYTHON, [script, '640', '500', file, '0'], env(tall));
      const id = await findWindow(small, '--class', 'sourceview');
      const tallId = await findWindow(tall, '--class', 'sourceview');
      for (const [x, w] of [[small, id], [tall, tallId]]) {
        await drawn(x, x.geometry(w), 'the source view drawn', hasInk);
      }
      const g = small.geometry(id);
      const tg = tall.geometry(tallId);
      assert.equal(tg.width, g.width, 'both windows are as wide');
      const image = await captureAt(small, g.x + (g.width >> 1), g.y + (g.height >> 1));
      const tallImage = grab(tall, tg);
      const r = check(t, 'GTK3 source view', image, g, tallImage, tg.height - 2 * FRAME_INSET);
      assert.ok(r.fidelity >= 0.995, describe('GTK3 source view', r));
    } finally {
      await small.stop();
      await tall.stop();
    }
  });

// ---------------------------------------------------------------------------
// A Chromium page whose navigation column (250 pixels at the right) stays
// while the main column scrolls: the main column whole, the navigation once.

const NAV_WIDTH = 250;
const NAV_BACKGROUND = [0xe8, 0xee, 0xf4];

function sidebarPageHtml() {
  const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore'.split(' ');
  const paragraphs = [];
  for (let p = 0; p < 40; p++) {
    let text = '';
    for (let k = 0; k < 30 + ((p * 7) % 23); k++) text += `${words[(p * 11 + k * 3) % words.length]} `;
    paragraphs.push(`<p>${p + 1}. ${text}</p>`);
  }
  const links = [];
  for (let i = 0; i < 24; i++) links.push(`<li>Chapter ${i + 1}: ${words[(i * 5) % words.length]}</li>`);
  const [r, g, b] = NAV_BACKGROUND;
  return `<!doctype html><html><head><meta charset="utf-8"><style>
html { scrollbar-width: none; }
body { margin: 0; font: 15px/22px "DejaVu Sans", sans-serif; background: #fff; color: #222; }
main { margin-right: ${NAV_WIDTH}px; padding: 8px 16px; }
nav { position: fixed; top: 0; right: 0; width: ${NAV_WIDTH}px; height: 100vh; box-sizing: border-box;
  background: rgb(${r}, ${g}, ${b}); padding: 12px 16px; font-size: 14px; overflow: hidden; }
nav ul { margin: 0; padding: 0; list-style: none; }
nav li { height: 26px; line-height: 26px; color: #135; }
p { margin: 10px 0; }
</style></head><body><nav><ul>${links.join('')}</ul></nav><main>${paragraphs.join('')}</main>
<script>
const tell = () => { document.title = 'viewport ' + innerHeight + ' page ' + document.documentElement.scrollHeight
  + ' top ' + Math.round(scrollY); };
addEventListener('load', tell);
addEventListener('resize', tell);
addEventListener('scroll', tell);
</script></body></html>`;
}

test('a Chromium page with a fixed navigation column: the main column whole, the navigation once',
  { skip: chromiumSkip || false, timeout: 300000 }, async (t) => {
    const dir = tmpDir();
    const page = path.join(dir, 'sidebar.html');
    fs.writeFileSync(page, sidebarPageHtml());
    const { small, tall } = await twoServers(6000);
    const browsers = [];
    try {
      const flags = (height, profile) => {
        const f = ['--no-first-run', '--disable-background-networking', '--disable-component-update',
          '--disable-sync', '--disable-gpu', `--user-data-dir=${profile}`, '--window-position=0,0',
          `--window-size=1000,${height}`, '--class=navcapture', `--app=file://${page}`];
        // No bar about the sandbox flag over the page (its shadow over the
        // content is another matter than the navigation's).
        if (process.getuid && process.getuid() === 0) f.unshift('--test-type');
        if (process.getuid && process.getuid() === 0) f.unshift('--no-sandbox');
        return f;
      };
      browsers.push(small.spawn(chromiumBinary(), flags(700, path.join(dir, 'profile-small'))));
      browsers.push(tall.spawn(chromiumBinary(), flags(5900, path.join(dir, 'profile-tall'))));
      const id = await findWindow(small, '--class', 'navcapture');
      const tallId = await findWindow(tall, '--class', 'navcapture');
      const size = (x, w) => /viewport (\d+) page (\d+)/.exec(x.xdotool('getwindowname', w)) || [];
      await until('the pages to load', () => Number(size(small, id)[1]) > 0 && Number(size(tall, tallId)[1]) > 0, 30000);
      // Drawn: the navigation's background at the right and the text of
      // the main column, holding still.
      const navShown = (img) => {
        const o = ((img.height >> 1) * img.width + img.width - 8) * 4;
        return img.data[o] === NAV_BACKGROUND[0] && img.data[o + 1] === NAV_BACKGROUND[1]
          && img.data[o + 2] === NAV_BACKGROUND[2] && hasInk(img);
      };
      for (const [x, w] of [[small, id], [tall, tallId]]) {
        await drawn(x, x.geometry(w), 'the page drawn', navShown, 60000);
      }
      const [, viewport, pageHeight] = size(small, id).map(Number);
      assert.ok(Number(size(tall, tallId)[1]) >= pageHeight, 'the tall window shows the whole page');
      const g = small.geometry(id);
      const tg = tall.geometry(tallId);
      assert.equal(tg.width, g.width, 'both windows are as wide');
      const image = await captureAt(small, g.x + (g.width >> 1) - NAV_WIDTH, g.y + (g.height >> 1));
      const tallImage = grab(tall, tg);
      const frameWidth = g.width - 2 * FRAME_INSET;
      const frameHeight = g.height - 2 * FRAME_INSET;
      assert.equal(image.width, frameWidth);
      // The main column, compared row for row over its own columns.
      const navLeft = g.width - NAV_WIDTH - FRAME_INSET;  // the navigation's first column in the frame
      const at = locate(image, tallImage, navLeft - 4);
      const got = rowKeys(image, 0, image.height, 0, navLeft - 4);
      const want = rowKeys(tallImage, at.top, Math.min(at.top + frameHeight + pageHeight - viewport, tallImage.height),
        at.left, navLeft - 4);
      const report = compareRows(got, want, 2 * frameHeight);
      if (process.env.DCAP_REAL_APPS_KEEP) {
        const keep = process.env.DCAP_REAL_APPS_KEEP;
        fs.writeFileSync(path.join(keep, 'chromium-nav-capture.png'), codec.Encode(image.data, image.width, image.height, 'png'));
        fs.writeFileSync(path.join(keep, 'chromium-nav-tall.png'),
          codec.Encode(tallImage.data, tallImage.width, tallImage.height, 'png'));
      }
      t.diagnostic(`${describe('Chromium main column', report)}; the first frame at row ${at.top}, column ${at.left}`);
      assert.ok(report.fidelity >= 0.995, describe('Chromium main column', report));
      // The navigation: in the first frame as the window shows it, below it
      // nothing but its background (or transparent where it was left out).
      let inked = 0;
      let firstInked = -1;
      for (let y = frameHeight; y < image.height; y++) {
        for (let x = navLeft; x < frameWidth - RIGHT_CROP; x++) {
          const o = (y * image.width + x) * 4;
          const px = image.data.subarray(o, o + 4);
          const background = px[3] === 0 ||
            (Math.abs(px[0] - NAV_BACKGROUND[0]) <= 2 && Math.abs(px[1] - NAV_BACKGROUND[1]) <= 2 &&
             Math.abs(px[2] - NAV_BACKGROUND[2]) <= 2);
          if (!background) {
            inked++;
            if (firstInked < 0) firstInked = y;
          }
        }
      }
      let shownOnce = 0;
      for (let y = 0; y < frameHeight; y++) {
        const o = (y * image.width + navLeft + 20) * 4;
        if (image.data[o + 3] === 255 && image.data[o] !== 255) shownOnce++;
      }
      t.diagnostic(`navigation: ${inked} pixels of it below the first frame (first at row ${firstInked})`);
      assert.ok(shownOnce > 0, 'the first frame shows the navigation');
      assert.equal(inked, 0, `the navigation appears once (ink below the first frame from row ${firstInked})`);
    } finally {
      await small.stop();
      await tall.stop();
      await Promise.all(browsers.map((b) => exited(b, 10000)));
    }
  });

// Resolves when `proc` has exited; kills it if it takes longer than `ms`.
function exited(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => proc.kill('SIGKILL'), ms);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// The last row of `img` that differs from its bottom row (the background).
function lastInkRow(img) {
  const rowBytes = img.width * 4;
  const background = img.data.subarray((img.height - 1) * rowBytes, img.height * rowBytes);
  for (let y = img.height - 1; y >= 0; y--) {
    if (!img.data.subarray(y * rowBytes, (y + 1) * rowBytes).equals(background)) return y;
  }
  return 0;
}

