'use strict';
// Row-for-row scoring of a scrolling capture against a tall rendering of the
// same document (the real-application tests on X11 and on Wayland).

const crypto = require('node:crypto');

const FRAME_INSET = 2;

// The copied columns of each row of `img` from row `from` to `to`, each as a
// digest, for comparison.
function rowKeys(img, from, to, left, width) {
  const keys = [];
  for (let y = from; y < to; y++) {
    const o = (y * img.width + left) * 4;
    keys.push(crypto.createHash('sha1').update(img.data.subarray(o, o + width * 4)).digest('base64'));
  }
  return keys;
}

// Aligns the captured rows with the document's: runs of equal rows, and
// where they part the shortest skip on either side after which three rows
// agree again.
function compareRows(got, want, reach) {
  const report = { trueRows: want.length, imageRows: got.length, sameIndex: 0, duplicated: 0, missing: 0,
    wrong: 0 };
  for (let y = 0; y < Math.min(got.length, want.length); y++) if (got[y] === want[y]) report.sameIndex++;
  const same = (i, j) => i < got.length && j < want.length && got[i] === want[j];
  const run3 = (i, j) => same(i, j) && same(i + 1, j + 1) && same(i + 2, j + 2);
  let i = 0;
  let j = 0;
  while (i < got.length && j < want.length) {
    if (same(i, j)) {
      i++;
      j++;
      continue;
    }
    let skipped = false;
    for (let k = 1; k <= reach && !skipped; k++) {
      if (run3(i, j + k)) {
        report.missing += k;
        j += k;
        skipped = true;
      } else if (run3(i + k, j)) {
        report.duplicated += k;
        i += k;
        skipped = true;
      }
    }
    if (!skipped) {
      report.wrong++;
      i++;
      j++;
    }
  }
  report.missing += want.length - j;
  report.duplicated += got.length - i;
  report.fidelity = 1 - (report.duplicated + report.missing + report.wrong) / want.length;
  return report;
}

function describe(name, r) {
  return `${name}: fidelity ${r.fidelity.toFixed(4)} (${r.duplicated} duplicated, ${r.missing} missing, ` +
    `${r.wrong} wrong of ${r.trueRows} rows; image ${r.imageRows} rows, ${r.sameIndex} equal at the same index)`;
}

// Where the capture's first frame lies in the tall rendering: the column
// and row (near the frame inset) from which most of its first rows agree.
// (The grab rectangle follows the window's own rectangle, which for a
// window with an X border differs from the inside by the border.)
function locate(image, tall, copied) {
  const rows = Math.min(200, image.height);
  const got = rowKeys(image, 0, rows, 0, copied);
  let best = { left: FRAME_INSET, top: FRAME_INSET, score: -1 };
  for (let left = 0; left <= 2 * FRAME_INSET + 2; left++) {
    for (let top = 0; top <= 2 * FRAME_INSET + 2; top++) {
      const want = rowKeys(tall, top, top + rows, left, copied);
      let score = 0;
      for (let y = 0; y < rows; y++) if (got[y] === want[y]) score++;
      if (score > best.score) best = { left, top, score };
    }
  }
  return best;
}

module.exports = { rowKeys, compareRows, describe, locate };
