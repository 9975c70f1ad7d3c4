'use strict';
// Generates the Wayland protocol code of the Wayland backend with
// wayland-scanner (from libwayland-dev): a client header and the interface
// definitions (private-code) for each protocol, into the directory given.
// binding.gyp and CMakeLists.txt both run it; the list below is the one
// both builds expect.
//
//   node scripts/wayland-protocols.js OUT_DIR

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function pkgData(pkg, fallback) {
  try {
    return execFileSync('pkg-config', ['--variable=pkgdatadir', pkg], { encoding: 'utf8' }).trim() || fallback;
  } catch (_) {
    return fallback;
  }
}

const PROTOCOLS = [
  // [output base name, XML file, whether the header is generated (wayland.xml's is the system's)]
  ['wayland', path.join(pkgData('wayland-scanner', '/usr/share/wayland'), 'wayland.xml'), false],
  ['xdg-output-unstable-v1', path.join(pkgData('wayland-protocols', '/usr/share/wayland-protocols'), 'unstable/xdg-output/xdg-output-unstable-v1.xml'), true],
  ['xdg-shell', path.join(pkgData('wayland-protocols', '/usr/share/wayland-protocols'), 'stable/xdg-shell/xdg-shell.xml'), true],
  ['wlr-screencopy-unstable-v1', path.join(root, 'platform/wayland/protocols/wlr-screencopy-unstable-v1.xml'), true],
  ['wlr-foreign-toplevel-management-unstable-v1', path.join(root, 'platform/wayland/protocols/wlr-foreign-toplevel-management-unstable-v1.xml'), true],
  ['wlr-layer-shell-unstable-v1', path.join(root, 'platform/wayland/protocols/wlr-layer-shell-unstable-v1.xml'), true],
  ['wlr-virtual-pointer-unstable-v1', path.join(root, 'platform/wayland/protocols/wlr-virtual-pointer-unstable-v1.xml'), true],
];

function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node scripts/wayland-protocols.js OUT_DIR');
  fs.mkdirSync(out, { recursive: true });
  // wayland.xml's wl_* interfaces come from the system's own binding (the
  // name "wayland.xml" is the scanner's own data file).
  const scanner = pkgConfigScanner();
  for (const [name, xml, header] of PROTOCOLS) {
    if (!fs.existsSync(xml)) {
      throw new Error(`${xml} is missing (Debian packages libwayland-dev and wayland-protocols)`);
    }
    if (header) execFileSync(scanner, ['client-header', xml, path.join(out, `${name}-client-protocol.h`)]);
    execFileSync(scanner, ['private-code', xml, path.join(out, `${name}-protocol.c`)]);
  }
}

function pkgConfigScanner() {
  try {
    const s = execFileSync('pkg-config', ['--variable=wayland_scanner', 'wayland-scanner'], { encoding: 'utf8' }).trim();
    if (s) return s;
  } catch (_) { /* fall back to PATH */ }
  return 'wayland-scanner';
}

try {
  main();
} catch (err) {
  process.stderr.write(`wayland-protocols: ${err.message}\n`);
  process.exit(1);
}
