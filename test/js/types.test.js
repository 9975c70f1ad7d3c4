'use strict';
// The shipped type declarations as a TypeScript user meets them: small
// programs of both module kinds compiled with `tsc --strict` (no
// skipLibCheck, so every line of index.d.ts and index.d.mts is checked) with
// each supported @types/node and without it, one program that must fail, and
// the declared names against what the entries export at run time.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const skip = !fs.existsSync(tsc) && 'typescript is not installed (npm install)';
const NODE_TYPES = ['node18', 'node20', 'node22', 'node24'];

const tmpDirs = [];
test.after(() => {
  for (const dir of tmpDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A project folder that sees the package as an application does (through
// node_modules and the package's "exports") and, when given, one version of
// @types/node as its @types/node.
function project(files, nodeTypes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dcap-types-'));
  tmpDirs.push(dir);
  fs.mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'native-desktop-capture'));
  if (nodeTypes) {
    fs.symlinkSync(path.join(root, 'node_modules', '@types', nodeTypes),
      path.join(dir, 'node_modules', '@types', 'node'));
  }
  fs.writeFileSync(path.join(dir, 'package.json'), '{"private":true}');
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, module: 'nodenext', target: 'es2022', noEmit: true, skipLibCheck: false,
      types: nodeTypes ? ['node'] : [],
    },
    files: Object.keys(files),
  }));
  return dir;
}

function compile(dir) {
  const r = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
  return { status: r.status, output: `${r.stdout}${r.stderr}` };
}

const ESM = `
import capture, { CaptureScreenSync, GetDesktopWindowBounds, GetVirtualScreenSize, Open, Close,
  captureScreen, captureScreenImage, encodeImage, saveImage, scrollingCapture,
  type ScrollingCaptureResult, type ScrollingCaptureReason, type WindowBounds,
  type SaveImageError } from 'native-desktop-capture';

const [width, height]: [number, number] = GetVirtualScreenSize();
const pixels = CaptureScreenSync();
const first: number = pixels[0];
const png = encodeImage(pixels, width, height, 'png');
await saveImage('screen.jpg', encodeImage(await captureScreen(), width, height, 'jpeg', 90));
await saveImage('again.jpg', new DataView(png.buffer)).catch((err: SaveImageError) => err.code === 'ENOENT');
const image = await captureScreenImage();
const rows: number = image.data.length / image.stride;
const windows: WindowBounds[] = GetDesktopWindowBounds();
const names: string[] = windows.map((w) => w.name);
const result: ScrollingCaptureResult = await scrollingCapture('page.png', { pace: 'repaint' });
const reason: ScrollingCaptureReason = result.reason;
Open('page.png', () => {}, { pace: 'tick', onEnd: (r: ScrollingCaptureReason) => void r });
Close();
capture.binding.SaveImage('x.jpg', png);
capture.strata.Close();
export { first, rows, names, reason };
`;

const CJS = `
import capture = require('native-desktop-capture');
import { saveImage, type ScrollingCaptureOptions } from 'native-desktop-capture';

const options: ScrollingCaptureOptions = { pace: 'tick' };
async function main(): Promise<boolean> {
  const [width, height] = capture.GetVirtualScreenSize();
  await saveImage('screen.jpg', capture.encodeImage(capture.CaptureScreenSync(), width, height));
  capture.CaptureScreen((result) => {
    if (result instanceof Error) throw result;
    const bytes: number = result.length;
    void bytes;
  });
  const { written } = await capture.scrollingCapture('page.png', options);
  return written;
}
export = main;
`;

// With @types/node the results are Node's own Buffers; without it, Uint8Arrays.
const WITH_NODE = `
import { CaptureScreenSync, captureScreen, saveImage } from 'native-desktop-capture';
const pixels: Buffer = CaptureScreenSync();
const word: number = pixels.readUInt32BE(0) + (await captureScreen()).readUInt8(0);
await saveImage('x.jpg', Buffer.from(pixels.toString('base64'), 'base64'));
export { word };
`;
const WITHOUT_NODE = `
import { CaptureScreenSync } from 'native-desktop-capture';
const pixels: Uint8Array = CaptureScreenSync();
export const bytes: number = pixels.byteLength;
`;

for (const nodeTypes of [...NODE_TYPES, null]) {
  test(`tsc --strict compiles CommonJS and ES module programs ${nodeTypes ? `with @types/${nodeTypes}` : 'without @types/node'}`,
    { skip }, () => {
      if (nodeTypes && !fs.existsSync(path.join(root, 'node_modules', '@types', nodeTypes))) {
        assert.fail(`@types/${nodeTypes} is not installed (npm install)`);
      }
      const dir = project({ 'esm.mts': ESM, 'cjs.cts': CJS, 'buffer.mts': nodeTypes ? WITH_NODE : WITHOUT_NODE },
        nodeTypes);
      const { status, output } = compile(dir);
      assert.equal(status, 0, output);
    });
}

test('tsc rejects wrong option values and wrong argument types', { skip }, () => {
  const cases = [
    // [program, the error tsc gives]
    [`import { scrollingCapture } from 'native-desktop-capture';
     await scrollingCapture('page.png', { pace: 'fast' });`, /TS2322.*"fast"/],
    [`import capture = require('native-desktop-capture');
     capture.Open('page.png', () => {}, { onEnd: 3 });`, /TS2322/],
    [`import { saveImage } from 'native-desktop-capture';
     await saveImage('x.jpg', 'not bytes');`, /TS2345/],
  ];
  for (const [program, error] of cases) {
    const file = program.includes('require(') ? 'bad.cts' : 'bad.mts';
    const { status, output } = compile(project({ [file]: program }, 'node24'));
    assert.notEqual(status, 0, program);
    assert.match(output, error, program);
    assert.doesNotMatch(output, /index\.d\.m?ts\(/, 'no error inside the declarations');
  }
});

test('the declarations name what the entries export at run time', async () => {
  const declared = new Set();
  for (const m of fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8')
    .matchAll(/^export declare (?:const|function) (\w+)/gm)) declared.add(m[1]);
  const cjs = new Set(Object.keys(require(root)));
  assert.deepEqual([...cjs].filter((n) => !declared.has(n)), [], 'exported but not declared');
  assert.deepEqual([...declared].filter((n) => !cjs.has(n)), [], 'declared but not exported');
  const esm = new Set(Object.keys(await import(path.join(root, 'index.mjs'))));
  esm.delete('default');
  assert.deepEqual([...declared].filter((n) => !esm.has(n)).sort(), [], 'missing from index.mjs');
  assert.deepEqual([...esm].filter((n) => !declared.has(n)).sort(), [], 'index.mjs exports undeclared');
});
