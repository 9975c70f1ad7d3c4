// Types of the ES module entry: the same names as the CommonJS entry, plus
// the whole API as the default export.
import type * as api from './index.js';

export * from './index.js';
declare const all: typeof api;
export default all;
