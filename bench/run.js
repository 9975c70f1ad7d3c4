'use strict';
// `npm run bench`: every benchmark, one after the other. Each prints its own
// figures and targets.
//   bench_png_encode     PNG encoding of a 1000x20000 page against libpng defaults
//   bench_stitch_bench   frame comparison and displacement measurement, 1000x800
//   bench_macos_capture_copy  the macOS capture's copy and channel step, 5K, against memcpy
//   capture.js           screen grabs and window lists against C baselines and npm peers
//                        (installs the peers into bench/peers itself)
//   scroll_capture.js    whole scrolling captures, fixed tick against repaint pacing
//   long_capture.js      a 60000-row capture: frames/s, memory growth, PNG writer's share
//   pool_during_capture.js  the worker pool's speed with a scrolling capture live
//   wayland_capture.js   grabs of a headless sway output against grim
//   install.js           npm install of the packed package beside a peer
//   soak.js              RSS, descriptors, threads and windows over many calls
const path = require('node:path');
const fs = require('node:fs');
const { setup, run, root, log } = require('../scripts/setup');

const cmakeDir = setup();
for (const name of ['bench_png_encode', 'bench_stitch_bench', 'bench_macos_capture_copy']) {
  const exe = path.join(cmakeDir, name);
  if (!fs.existsSync(exe)) {
    log(`${name} is not built; skipped`);
    continue;
  }
  log(`running ${name}`);
  run(exe, []);
}
log('running bench/pool_during_capture.js');
run(process.execPath, [path.join(root, 'bench', 'pool_during_capture.js')]);
log('running bench/capture.js');
run(process.execPath, [path.join(root, 'bench', 'capture.js')], {
  env: { ...process.env, DCAP_CMAKE_DIR: cmakeDir },
});
log('running bench/scroll_capture.js');
run(process.execPath, [path.join(root, 'bench', 'scroll_capture.js')], {
  env: { ...process.env, DCAP_CMAKE_DIR: cmakeDir },
});
log('running bench/long_capture.js');
run(process.execPath, [path.join(root, 'bench', 'long_capture.js')], {
  env: { ...process.env, DCAP_CMAKE_DIR: cmakeDir },
});
log('running bench/wayland_capture.js');
run(process.execPath, [path.join(root, 'bench', 'wayland_capture.js')]);
log('running bench/install.js');
run(process.execPath, [path.join(root, 'bench', 'install.js')]);
log('running bench/soak.js');
run(process.execPath, ['--expose-gc', path.join(root, 'bench', 'soak.js')]);
