'use strict';
// `npm install` entry. Uses the prebuilt binaries that ship in the package
// for this platform; when they exist but do not load (a runtime library is
// missing, the C library is too old) it says why and what to install, and
// fails without trying a build from source. The add-ons are built from
// source with node-gyp (scripts/build-native.js) only when no prebuilt
// binary exists for this platform, or when asked with --build-from-source.
// It never installs anything itself.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const ADDONS = ['binding', 'codec', 'strata'];
const tuple = `${process.platform}-${process.arch}`;

function buildFromSourceAsked() {
  const flag = process.env.npm_config_build_from_source;
  return process.argv.includes('--build-from-source') || (flag !== undefined && flag !== 'false' && flag !== '');
}

function prebuiltFile(name) {
  const dir = path.join(root, 'addons', name, 'prebuilds', tuple);
  if (!fs.existsSync(dir)) return null;
  const file = fs.readdirSync(dir).find((f) => f.endsWith('.node'));
  return file ? path.join(dir, file) : null;
}

// Loads each binary in a child process (one that fails to load must not take
// this one down) and returns the first failure, or null.
function probe(files) {
  const source = `for (const [name, file] of ${JSON.stringify(files)}) {
    try { require(file); } catch (err) {
      process.stdout.write(JSON.stringify({ name, file, message: err.message, code: err.code }));
      process.exit(1);
    }
  }`;
  const r = spawnSync(process.execPath, ['-e', source],
    { encoding: 'utf8', env: { ...process.env, NATIVE_DESKTOP_CAPTURE_QUIET: '1' } });
  if (r.status === 0) return null;
  try {
    return JSON.parse(r.stdout);
  } catch (_) {
    return { name: files[0][0], file: files[0][1], message: (r.stderr || `exit status ${r.status}`).trim() };
  }
}

function main() {
  const files = ADDONS.map((name) => [name, prebuiltFile(name)]);
  if (buildFromSourceAsked() || files.some(([, f]) => f === null)) {
    if (!buildFromSourceAsked()) {
      process.stdout.write(`native-desktop-capture: no prebuilt binaries for ${tuple}; building from source\n`);
    }
    require('./build-native');
    return;
  }
  const failure = probe(files);
  if (!failure) {
    process.stdout.write(`native-desktop-capture: using the prebuilt binaries for ${tuple}\n`);
    return;
  }
  const { advice } = require('../lib/load-error');
  const what = advice(failure.file, failure.message);
  const firstLine = failure.message.split('\n')[0];
  process.stderr.write(`native-desktop-capture: the prebuilt ${failure.name} add-on for ${tuple} does not load: ` +
    `${what || firstLine}\n`);
  if (what) process.stderr.write(`  (${firstLine})\n`);
  process.stderr.write('  Then run `npm rebuild native-desktop-capture`. To build from source instead: ' +
    '`npm install --build-from-source`.\n');
  process.exit(1);
}

main();
