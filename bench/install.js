'use strict';
// How long an application waits for `npm install` of this package (its
// packed tarball, install script included, with the prebuilt binaries)
// beside a peer capture package that ships prebuilt binaries too, rounds
// interleaved in one run, each into a fresh scratch app. Both come from the
// local npm cache after the first round, so the figures compare the work
// done on the machine, not the network.
//
//   node bench/install.js [--rounds=N] [--peer=NAME]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const arg = (name, dflt) => (process.argv.find((a) => a.startsWith(`--${name}=`)) || `=${dflt}`).split('=')[1];
const rounds = Number(arg('rounds', 5));
const peer = arg('peer', 'node-screenshots');

function sh(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

function timeInstall(what) {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-install-'));
  try {
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"scratch-app","private":true}');
    const start = process.hrtime.bigint();
    sh('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error', what], app);
    return Number(process.hrtime.bigint() - start) / 1e9;
  } finally {
    fs.rmSync(app, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

function main() {
  sh(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--no-win32'], root);
  const packDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-pack-'));
  const tarball = path.join(packDir,
    sh('npm', ['pack', '--silent', '--ignore-scripts', '--pack-destination', packDir], root).trim().split('\n').pop());
  const ours = [];
  const theirs = [];
  timeInstall(tarball); // warm the cache for both
  timeInstall(peer);
  for (let i = 0; i < rounds; i++) {
    ours.push(timeInstall(tarball));
    theirs.push(timeInstall(peer));
  }
  fs.rmSync(packDir, { recursive: true, force: true });
  const a = median(ours);
  const b = median(theirs);
  console.log(`npm install into a fresh app, ${rounds} interleaved rounds (medians, warm npm cache):`);
  console.log(`  native-desktop-capture (packed, prebuilt) ${a.toFixed(2)} s  ` +
    `(${Math.min(...ours).toFixed(2)}-${Math.max(...ours).toFixed(2)})`);
  console.log(`  ${peer.padEnd(41)} ${b.toFixed(2)} s  ` +
    `(${Math.min(...theirs).toFixed(2)}-${Math.max(...theirs).toFixed(2)})`);
  console.log(`  ratio ${(a / b).toFixed(2)}x`);
}

main();
