// Self-contained: no @types/node needed. `Buffer` below is the Buffer of
// @types/node where that is installed (whichever version: its Buffer is
// taken from `Buffer.alloc`, never redeclared) and a Uint8Array otherwise.
type Buffer = typeof globalThis extends { Buffer: { alloc(size: number): infer B } } ? B : Uint8Array;

/** Bytes as the add-ons take them: a Buffer, any TypedArray or a DataView. */
export type Bytes = ArrayBufferView;

/** One listed top-level window: its class name and outer bounds in screen pixels. */
export interface WindowBounds {
  top: number;
  left: number;
  width: number;
  height: number;
  /** The window's class name (the class part of WM_CLASS on X11), never its title. */
  name: string;
}

/**
 * One monitor, in physical pixels of the virtual screen (Windows: from the
 * primary monitor's top-left corner, so monitors left of or above it have
 * negative coordinates; X11: from the root window's corner).
 */
export interface Monitor {
  /** Stable while the monitor layout stays as it is. */
  id: number;
  name: string;
  left: number;
  top: number;
  width: number;
  height: number;
  /** The monitor less task bars and panels. */
  workArea: { left: number; top: number; width: number; height: number };
  /** Device pixels per logical pixel (1 at 96 DPI on Windows; always 1 on X11). */
  scale: number;
  primary: boolean;
  /** macOS: the display's bounds in points, the space of the window list. */
  points?: { left: number; top: number; width: number; height: number };
  /** macOS: capture pixels per point. */
  imageScale?: number;
  /** macOS: the point at the capture's top-left pixel. */
  imageOrigin?: { x: number; y: number };
}

/** Options of the rectangle and window captures. */
export interface CaptureOptions {
  /** Draw the pointer into the picture (X11: XFixes' cursor image; Windows: the cursor icon). */
  cursor?: boolean;
}

/** One top-level application window, from GetWindows. */
export interface WindowInfo {
  /** X11: the window id; Windows: the HWND as a number. */
  id: number;
  /** UTF-8 title (X11: _NET_WM_NAME, else WM_NAME). */
  title: string;
  className: string;
  /** The owning process, or null when the platform does not say (X11: no _NET_WM_PID). */
  pid: number | null;
  /** Outer bounds, frame included, in screen pixels. */
  left: number;
  top: number;
  width: number;
  height: number;
  /** The id of the monitor that holds most of the window, or null when it is on none. */
  monitor: number | null;
  minimized: boolean;
  /** Shown on the screen now (mapped and not minimised). */
  visible: boolean;
}

/** A window's picture: `data` holds height rows of width RGBA pixels, top down. */
export interface WindowCapture {
  left: number;
  top: number;
  width: number;
  height: number;
  /**
   * True when the pixels came from the screen (the platform kept no picture of
   * the window) and something covers part of the window: those pixels are not its own.
   */
  covered: boolean;
  data: Buffer;
}

/** A capture with its size: `data` holds height rows of width RGBA pixels, top down. */
export interface ScreenImage {
  width: number;
  height: number;
  /** Bytes from one row to the next: 4 * width, or more where the platform pads rows (macOS). */
  stride: number;
  data: Buffer;
}

export interface ScrollingCaptureResult {
  /** The absolute path the capture was asked to write. */
  path: string;
  /** Whether the capture wrote the PNG file (reasons 'saved', 'stopped', 'limit', 'not-scrollable'). */
  written: boolean;
  /** How the capture ended, as the add-on reports it. */
  reason: ScrollingCaptureReason;
  /** The scroll input that moved the window; null when none did (or none was sent). */
  method: ScrollMethodName | null;
  /** Frames stitched into the image. */
  frames: number;
  /** Size of the image in pixels; 0 when none was made. */
  width: number;
  height: number;
}

/**
 * 'saved': the capture reached the end and the PNG was written; 'stopped':
 * Esc or Close() while scrolling, the frames so far written; 'limit':
 * maxHeight, maxSteps or timeout reached, the frames so far written;
 * 'not-scrollable': no scroll method moved the window, its one frame written;
 * 'cancelled': Esc or a right click before a window was picked; 'closed':
 * Close() before a window was picked; 'refused': another capture was live;
 * 'write-failed': the file could not be written (a path whose folder is
 * missing or not writable is refused before the overlay appears), or no frame
 * grabbed; 'no-display': no desktop could be reached; 'unsupported': the
 * desktop was reached but offers no way to run the capture (a Wayland
 * compositor without the needed protocols); 'no-window': the window given
 * as `window` is gone, minimised or off every screen (or too small to
 * stitch), or the `region` shows no window; nothing written.
 */
export type ScrollingCaptureReason =
  | 'saved' | 'stopped' | 'limit' | 'not-scrollable'
  | 'cancelled' | 'closed' | 'refused' | 'write-failed' | 'no-display' | 'unsupported'
  | 'no-window';

/** A scroll input: 'message' is Windows only (WM_VSCROLL / WM_HSCROLL). */
export type ScrollMethodName = 'message' | 'wheel' | 'keys';

/** One stitched frame, as onFrame reports it. */
export interface ScrollingCaptureFrame {
  /** 0 for the first frame. */
  index: number;
  /** Rows (columns for direction 'right') the content moved since the last frame. */
  offset: number;
  /** Size of the image so far. */
  width: number;
  height: number;
  /** The scroll input in use; null before one has moved the window. */
  method: ScrollMethodName | null;
}

export type ImageFormat = 'png' | 'jpeg' | 'jpg';

/** A rejection of saveImage: why nothing was written. */
export interface SaveImageError extends Error {
  /** Node's error name: a file system error's ('ENOENT', 'EACCES', ...), or 'ERR_INVALID_ARG_VALUE' for bytes that are not an image. */
  code?: string;
  /** The path the file was to be written at. */
  path: string;
}

/** The desktop capture add-on ("nativeUtils"). */
export interface NativeUtils {
  /** Decodes an encoded image (PNG, JPEG, BMP, GIF) and writes it as a JPEG file at `path`. */
  SaveImage(path: string, image: Bytes): void;
  /** The whole screen as raw RGBA pixels, rows top down, alpha 255. */
  CaptureScreenSync(): Buffer;
  /** The same capture on the worker pool; `callback` gets the Buffer (an Error when no display can be reached). */
  CaptureScreen(callback: (pixels: Buffer | Error) => void): void;
  /** [width, height] of the virtual screen, which are also every capture's dimensions. */
  GetVirtualScreenSize(): [number, number];
  /** The shown top-level windows, top of the stacking order first. */
  GetDesktopWindowBounds(): WindowBounds[];
  /** The monitors, the primary one first. */
  GetMonitors(): Monitor[];
  /**
   * width * height RGBA pixels of that rectangle of the virtual screen (black outside every monitor).
   * TypeError for values that are not integers, RangeError for a rectangle of no pixels or too large for a Buffer.
   */
  CaptureRect(left: number, top: number, width: number, height: number, options?: CaptureOptions): Buffer;
  /** CaptureRect on the worker pool, with an error-first callback. */
  CaptureRectAsync(left: number, top: number, width: number, height: number,
    callback: (err: Error | null, pixels?: Buffer) => void): void;
  CaptureRectAsync(left: number, top: number, width: number, height: number, options: CaptureOptions | undefined,
    callback: (err: Error | null, pixels?: Buffer) => void): void;
  /** The top-level application windows, top of the stacking order first, minimised ones included. */
  GetWindows(): WindowInfo[];
  /** The window's own pixels with its bounds. An Error with code 'ENOWINDOW' when there is no such window. */
  CaptureWindow(id: number, options?: CaptureOptions): WindowCapture;
  /** CaptureWindow on the worker pool, with an error-first callback. */
  CaptureWindowAsync(id: number, callback: (err: Error | null, capture?: WindowCapture) => void): void;
  CaptureWindowAsync(id: number, options: CaptureOptions | undefined,
    callback: (err: Error | null, capture?: WindowCapture) => void): void;
}

/** How a scrolling capture takes the frame of each scroll step. */
export interface ScrollingCaptureOptions {
  /**
   * 'tick' (the default): a fixed 200 ms after each step. 'repaint': as soon
   * as the window has repainted after the step and settled, 200 ms after the
   * step at the latest.
   */
  pace?: 'tick' | 'repaint';
  /**
   * The scroll input: 'auto' (the default) starts with the platform's first
   * (Windows 'message', X11 'wheel') and, while nothing has moved yet, tries
   * the next (then 'wheel', then 'keys'). A RangeError for 'message' on X11.
   */
  scroll?: 'auto' | ScrollMethodName;
  /** Scroll the picked window to its top (left) before the first frame. Default false. */
  fromTop?: boolean;
  /** 'down' (the default) stitches a tall image; 'right' scrolls right and stitches a wide one. */
  direction?: 'down' | 'right';
  /** Rows (columns for 'right') of the image at most: 1 to 200000, the default. */
  maxHeight?: number;
  /** Scroll steps after the first frame at most (whole number from 1). */
  maxSteps?: number;
  /** Milliseconds from the pick after which the capture ends with the frames so far. */
  timeout?: number;
  /** Milliseconds between steps: at least 10, default 200. */
  stepDelay?: number;
  /** Milliseconds from the pick to the first step, default 0. */
  startDelay?: number;
  /** Columns at the right edge (rows at the bottom for 'right') left transparent: default 20, 0 keeps every one. */
  scrollBarWidth?: number;
  /** Called on the calling thread after each stitched frame. Its exceptions are reported as uncaught and do not stop the capture. */
  onFrame?: (frame: ScrollingCaptureFrame) => void;
  /**
   * A rectangle of the screen (pixels) captured at once: no overlay, no
   * pick; the window under its centre is scrolled there. A RangeError when
   * it has no pixels or is smaller than the stitch needs (21 x 48).
   */
  region?: ScrollingCaptureRegion;
  /** A window captured at once, no overlay, no pick: its X11 window id or Windows HWND as a number. */
  window?: number;
  /**
   * The user scrolls the window (wheel, keys, scroll bar, touchpad) while
   * the overlay lets the input through; each frame that changed and then
   * held still is stitched, scrolling back adds nothing twice. Enter or a
   * click outside the frame ends it ('saved'), Esc too ('stopped'). X11
   * only for now: elsewhere the capture ends as 'unsupported'. Default false.
   */
  manual?: boolean;
}

/** A rectangle of the screen, in pixels. */
export interface ScrollingCaptureRegion {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** What onEnd receives besides the reason. */
export interface ScrollingCaptureDetails {
  written: boolean;
  method: ScrollMethodName | null;
  frames: number;
  width: number;
  height: number;
}

/** Options of the add-on's Open: the package's options, and how it reports the end. */
export interface OpenOptions extends ScrollingCaptureOptions {
  /** Called once, just before the callback, with how the capture ended. */
  onEnd?: (reason: ScrollingCaptureReason, details: ScrollingCaptureDetails) => void;
}

/** The scrolling capture add-on ("lumoScreenshotMedia"). */
export interface ScrollingCaptureModule {
  /**
   * Starts an interactive scrolling capture that writes a PNG file at `path`; `callback` runs once, with no arguments, when it has ended.
   * Throws a TypeError when `options` is given and is not an object or an option has the wrong type, a RangeError for a value out of range.
   */
  Open(path: string, callback: () => void, options?: OpenOptions): void;
  /** Asks the live capture, if any, to end. */
  Close(): void;
}

export declare const SaveImage: NativeUtils['SaveImage'];
export declare const CaptureScreenSync: NativeUtils['CaptureScreenSync'];
export declare const CaptureScreen: NativeUtils['CaptureScreen'];
export declare const GetVirtualScreenSize: NativeUtils['GetVirtualScreenSize'];
export declare const GetDesktopWindowBounds: NativeUtils['GetDesktopWindowBounds'];
export declare const GetMonitors: NativeUtils['GetMonitors'];
export declare const CaptureRect: NativeUtils['CaptureRect'];
export declare const GetWindows: NativeUtils['GetWindows'];
export declare const CaptureWindow: NativeUtils['CaptureWindow'];
export declare const Open: ScrollingCaptureModule['Open'];
export declare const Close: ScrollingCaptureModule['Close'];

/** The add-on modules themselves. */
export declare const binding: NativeUtils;
export declare const strata: ScrollingCaptureModule;

/** CaptureRect off the main thread; rejects with the same errors. */
export declare function captureRect(left: number, top: number, width: number, height: number,
  options?: CaptureOptions): Promise<Buffer>;
/** The pixels of one monitor (an id from GetMonitors); rejects with a RangeError (code 'ENOMONITOR') for an unknown id. */
export declare function captureMonitor(id: number, options?: CaptureOptions): Promise<Buffer>;
/** CaptureWindow off the main thread; rejects with an Error of code 'ENOWINDOW' for a window that is gone. */
export declare function captureWindow(id: number, options?: CaptureOptions): Promise<WindowCapture>;
/** Resolves with a fresh capture of the screen (raw RGBA), taken off the main thread. */
export declare function captureScreen(): Promise<Buffer>;
/** Resolves with a capture and its size. */
export declare function captureScreenImage(): Promise<ScreenImage>;
/** The displays (macOS: also how window bounds in points map onto the capture). */
export declare function getMonitors(): Monitor[];
/**
 * Whether the process may record the screen: the Screen Recording grant on macOS (without it
 * captures are empty and window titles are withheld); always true on other platforms.
 */
export declare function hasScreenCapturePermission(): boolean;
/**
 * Asks for the Screen Recording grant (macOS shows its prompt once per application) and resolves
 * with whether the process holds it now; resolves true on other platforms.
 */
export declare function requestScreenCapturePermission(): Promise<boolean>;
/** Encodes raw RGBA pixels as the bytes of a PNG or JPEG file. */
export declare function encodeImage(pixels: Bytes, width: number, height: number,
  format?: ImageFormat, quality?: number): Buffer;
/**
 * Decodes an encoded image and writes it as a JPEG file at `path`, off the main
 * thread. Rejects with an Error saying why when nothing was written (not an
 * image, a missing folder, a path that cannot be written, a full disk), with
 * Node's `code` ('ERR_INVALID_ARG_VALUE', 'ENOENT', 'EACCES', 'EISDIR',
 * 'ENOSPC', ...) and the `path`: a {@link SaveImageError}.
 */
export declare function saveImage(path: string, image: Bytes): Promise<void>;
/** Runs a scrolling capture into `path` and resolves when it has ended; `options` goes to Open. */
export declare function scrollingCapture(path: string, options?: ScrollingCaptureOptions): Promise<ScrollingCaptureResult>;

