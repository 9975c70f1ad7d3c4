// X11 connections and screen grabs, shared by the Linux backends of both
// add-ons. Only platform/x11/ includes this header.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/desktop.h"
#include "common/geometry.h"

namespace dcap {
namespace x11 {

// Prepares Xlib for use from several threads and installs the process-wide
// error handlers: protocol errors are routed to the connection they belong
// to (see ErrorTrap), and a broken server connection marks that connection
// broken instead of ending the process. Idempotent and thread-safe; every
// Connection::open calls it.
void initOnce();

// One open Display.
class Connection {
 public:
  // Opens the named display (the form DISPLAY takes, ":1" for instance).
  // Returns nullptr and a reason when it cannot be reached. The name is
  // passed in rather than read from the environment here, since connections
  // are opened on worker threads while script may change the environment.
  static std::unique_ptr<Connection> open(const std::string& displayName, std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  int screen() const { return screen_; }
  Window root() const { return root_; }
  // The root window's size.
  Size screenSize() const;
  bool hasShm() const { return hasShm_; }
  // The display name this connection was opened for.
  const std::string& name() const { return name_; }
  // Unique in the process for its lifetime: no two connections share it,
  // even after one was closed.
  uint64_t serial() const { return serial_; }
  // True once the server connection broke; nothing may be sent any more.
  bool broken() const;
  // True when the server has closed its end although no call has noticed
  // yet (an idle connection to a server that went away). Reads nothing from
  // the connection; only for a connection that no other thread is using.
  bool peerClosed() const;

  // What the process-wide error handlers keep for this connection (opaque).
  struct State;

 private:
  friend class ErrorTrap;
  Connection() = default;
  std::unique_ptr<State> state_;
  Display* display_ = nullptr;
  int screen_ = 0;
  Window root_ = 0;
  bool hasShm_ = false;
  uint64_t serial_ = 0;
  std::string name_;
};

// Collects the protocol errors of one connection while it lives, instead of
// letting them reach the default handler. errorCode() syncs and returns the
// first error seen (0 for none; BadImplementation once the connection is
// broken). Errors of requests made while the trap lived that arrive after it
// is gone are dropped as well, so a trap that is never asked costs no round
// trip: a call that reports failure itself (a Status of 0, a NULL image) can
// rely on that instead of errorCode().
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int errorCode();

 private:
  Connection& connection_;
  unsigned long firstSerial_;
  uint64_t id_ = 0;
};

// Grabs screen rectangles of one connection into RGBA memory, through a
// reused MIT-SHM segment when the display offers it, XGetImage otherwise,
// whatever the screen depth.
class ScreenGrabber {
 public:
  explicit ScreenGrabber(Connection& connection);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Copies the screen rectangle into `dst` (rows of `dstStride` bytes,
  // R G B 255). The part outside the screen is opaque black. False when
  // nothing could be read (a rectangle wholly outside the screen needs no
  // read: it comes back all black and true).
  bool grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst, size_t dstStride);
  // The same with the screen size that the caller has just read, which
  // saves asking the server for it again.
  bool grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst, size_t dstStride,
            const Size& screen);

  // Grabs the whole screen, of the size that the caller has just read, into
  // a new pixel block (rows of 4 x width bytes). When the server can write
  // into our memory the block is a shared segment from a process-wide pool,
  // which the server fills directly and which is converted in place; the
  // block's owner is then that pool, and releasing the block returns it
  // there. Otherwise the block is malloc'd (owner null). False, with `out`
  // untouched, when nothing could be read or no memory was left.
  bool grabScreen(const Size& screen, PixelBlock& out);
  // The same for the screen rectangle `r` (rows of 4 x width bytes): a
  // pooled shared block when `r` lies on the screen, else a malloc'd one
  // whose part off the screen is opaque black.
  bool grabRect(const Rect& r, const Size& screen, PixelBlock& out);

  // Copies all of `drawable` (a window's pixmap, say), `width` x `height`
  // pixels drawn with `visual` (null: the screen's), into `dst`. False, with
  // nothing written, when the server refuses the read.
  bool grabDrawable(Drawable drawable, Visual* visual, int32_t width, int32_t height, uint8_t* dst,
                    size_t dstStride);

  // Sends the detaches of pooled blocks that were dropped while this
  // connection had them attached (a grab does so first anyway): for a
  // connection that sits idle. Only from the thread that uses the grabber.
  void sendPendingDetaches();

 private:
  struct State;
  Connection& connection_;
  std::unique_ptr<State> state_;
};

// Drops the pool's idle shared blocks once no grab has wanted one for
// idleBlockReleaseMs(); their server side goes with each connection's
// detaches. Any thread.
void releaseIdleBlocks();
uint64_t idleBlockReleaseMs();
// Whether some connection still has to detach a dropped block.
bool detachesPending();

}  // namespace x11
}  // namespace dcap
