// ES module entry: the same API as the CommonJS entry, as named exports (and
// as the default export). The add-ons load on first use, as there.
import { createRequire } from 'node:module';
import { promisify } from 'node:util';

const api = createRequire(import.meta.url)('./index.js');

export default api;
export const captureScreen = api.captureScreen;
export const captureScreenImage = api.captureScreenImage;
export const getMonitors = api.getMonitors;
export const hasScreenCapturePermission = api.hasScreenCapturePermission;
export const requestScreenCapturePermission = api.requestScreenCapturePermission;
export const encodeImage = api.encodeImage;
export const saveImage = api.saveImage;
export const scrollingCapture = api.scrollingCapture;
export const captureRect = api.captureRect;
export const captureMonitor = api.captureMonitor;
export const captureWindow = api.captureWindow;

// The add-ons' own functions, looked up when called (each call loads its
// add-on on first use, as the CommonJS getters do).
export function SaveImage(...args) { return api.SaveImage(...args); }
export function CaptureScreenSync(...args) { return api.CaptureScreenSync(...args); }
export function CaptureScreen(...args) { return api.CaptureScreen(...args); }
export function GetVirtualScreenSize(...args) { return api.GetVirtualScreenSize(...args); }
export function GetDesktopWindowBounds(...args) { return api.GetDesktopWindowBounds(...args); }
export function GetMonitors(...args) { return api.GetMonitors(...args); }
export function CaptureRect(...args) { return api.CaptureRect(...args); }
export function GetWindows(...args) { return api.GetWindows(...args); }
export function CaptureWindow(...args) { return api.CaptureWindow(...args); }
export function Open(...args) { return api.Open(...args); }
export function Close(...args) { return api.Close(...args); }

// Its callback is not error-first: util.promisify gets the promise form.
Object.defineProperty(CaptureScreen, promisify.custom, { value: api.captureScreen });

// The add-on modules themselves, as in the CommonJS entry. A module's
// properties are looked up when used, so importing loads no add-on.
function addonModule(name) {
  return new Proxy({}, {
    get: (_, key) => api[name][key],
    has: (_, key) => key in api[name],
    ownKeys: () => Reflect.ownKeys(api[name]),
    getOwnPropertyDescriptor: (_, key) => {
      const d = Reflect.getOwnPropertyDescriptor(api[name], key);
      return d && { ...d, configurable: true };
    },
  });
}
export const binding = addonModule('binding');
export const strata = addonModule('strata');
