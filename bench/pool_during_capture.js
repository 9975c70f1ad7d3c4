'use strict';
// Does a live scrolling capture slow down the runtime's worker pool? Four
// concurrent crypto.pbkdf2 jobs (the pool's default size) timed without a
// capture and with one live (its overlay up, waiting for the user), rounds
// interleaved; prints the medians and their ratio.
//
//   node bench/pool_during_capture.js [--rounds N]

const crypto = require('node:crypto');
const os = require('node:os');
const path = require('node:path');
const { XServer, root } = require('../test/js/helpers/xserver');

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=7').split('=')[1]);
const strata = require(process.env.DCAP_STRATA_ADDON || path.join(root, 'build', 'Release', 'strata.node'));

function fourJobs() {
  const start = process.hrtime.bigint();
  return Promise.all([0, 1, 2, 3].map((i) => new Promise((resolve, reject) => {
    crypto.pbkdf2(`secret ${i}`, 'salt', 200000, 32, 'sha256', (err) => (err ? reject(err) : resolve()));
  }))).then(() => Number(process.hrtime.bigint() - start) / 1e6);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function main() {
  const x = await XServer.start({ width: 1024, height: 768 });
  process.env.DISPLAY = x.display;
  const idle = [];
  const live = [];
  try {
    await fourJobs(); // warm-up
    for (let r = 0; r < rounds; r++) {
      idle.push(await fourJobs());
      let ended;
      const done = new Promise((resolve) => { ended = resolve; });
      strata.Open(path.join(os.tmpdir(), 'bench.png'), ended);
      await new Promise((resolve) => setTimeout(resolve, 300)); // overlay up
      live.push(await fourJobs());
      strata.Close();
      await done;
    }
  } finally {
    await x.stop();
  }
  const a = median(idle);
  const b = median(live);
  console.log(`4 concurrent pbkdf2 jobs, ${rounds} rounds (medians):`);
  console.log(`  without a capture  ${a.toFixed(1)} ms`);
  console.log(`  with a live capture ${b.toFixed(1)} ms`);
  console.log(`  ratio ${(b / a).toFixed(2)}x (target: 1.0x, the capture holds no pool thread)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
