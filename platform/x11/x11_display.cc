#include "platform/x11/x11_display.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sched.h>
#include <setjmp.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/image.h"

namespace dcap {
namespace x11 {

// What the process-wide handlers know of one open Display.
struct Connection::State {
  // One trap's range of request serials: [first, last], last open while the
  // trap lives.
  struct Trap {
    uint64_t id;
    unsigned long first;
    unsigned long last;
    bool open;
    int code;
  };

  std::atomic<bool> broken{false};
  // Guarded by registryMutex().
  std::vector<Trap> traps;
};

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

// Every Display opened through Connection, by pointer. Guarded by
// registryMutex().
std::unordered_map<Display*, Connection::State*>& registry() {
  static auto* map = new std::unordered_map<Display*, Connection::State*>();
  return *map;
}

uint64_t nextTrapId = 1;  // guarded by registryMutex()

std::atomic<uint64_t> nextConnectionSerial{1};

// Drops what the pool of shared blocks keeps for a connection that closes
// (the server detaches its segments itself). Defined with the pool below.
void forgetConnectionBlocks(uint64_t serial);

// The handlers that were installed before ours; they get the errors of
// displays that someone else opened. Null when that was Xlib's default.
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

thread_local bool inErrorHandler = false;

int onXError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      auto& traps = it->second->traps;
      // The newest trap whose range holds the serial owns the error.
      for (auto t = traps.rbegin(); t != traps.rend(); ++t) {
        if (event->serial >= t->first && (t->open || event->serial <= t->last)) {
          if (t->code == 0) t->code = event->error_code;
          return 0;
        }
      }
      // Outside any trap: a request whose failure nothing waits for (a
      // window that vanished before an asynchronous request reached it).
      return 0;
    }
  }
  // Someone else's display. Hand it on unless that would loop between two
  // handlers that each think the other one owns it; Xlib's own default
  // handler would end the process, so it is never called.
  if (previousErrorHandler != nullptr && !inErrorHandler) {
    inErrorHandler = true;
    int r = previousErrorHandler(display, event);
    inErrorHandler = false;
    return r;
  }
  char text[128] = "";
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "dcap: X error on a foreign display: %s (request %d.%d)\n", text,
               event->request_code, event->minor_code);
  return 0;
}

// The display whose I/O error this thread is handing on to the handler that
// was there before ours (the other add-on's, say), which may hand it back.
// That handler may jump out of its own open (see below) and leave this set;
// such a display is never freed, so its address never comes back.
thread_local Display* handingOn = nullptr;

// Set while this thread is inside XOpenDisplay: where onIOError resumes the
// open when the server goes away before the display is ours, and the display
// it abandoned.
thread_local sigjmp_buf* openEscape = nullptr;
thread_local Display* openAbandoned = nullptr;

void ignoreIOErrorExit(Display*, void*) {}

int onIOError(Display* display) {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second->broken.store(true);
      // Returning hands over to the display's exit handler, which for our
      // displays does nothing: the calls in progress fail and return.
      return 0;
    }
  }
  if (openEscape != nullptr) {
    // The server went away while XOpenDisplay was still setting the
    // connection up (its first requests). Xlib read this display's exit
    // handler, whose default ends the process from whatever thread this is,
    // before calling us: returning is not an option. The open is abandoned
    // where it stands; Xlib has let go of the display's lock, and nothing
    // touches the half-made display again (Connection::open closes its
    // socket).
    sigjmp_buf* escape = openEscape;
    openEscape = nullptr;
    openAbandoned = display;
    siglongjmp(*escape, 1);
  }
  if (previousIOErrorHandler != nullptr && handingOn != display) {
    handingOn = display;
    int r = previousIOErrorHandler(display);
    handingOn = nullptr;
    return r;
  }
  return 0;  // the display's own exit handler decides what happens next
}

}  // namespace

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Setting a null handler installs Xlib's default and returns what was
    // there before; asking twice tells the default apart from a handler that
    // another library had installed.
    XErrorHandler before = XSetErrorHandler(nullptr);
    XErrorHandler xlibDefault = XSetErrorHandler(nullptr);
    previousErrorHandler = before == xlibDefault ? nullptr : before;
    XSetErrorHandler(onXError);

    XIOErrorHandler ioBefore = XSetIOErrorHandler(nullptr);
    XIOErrorHandler ioDefault = XSetIOErrorHandler(nullptr);
    previousIOErrorHandler = ioBefore == ioDefault ? nullptr : ioBefore;
    XSetIOErrorHandler(onIOError);
  });
}

// ---------------------------------------------------------------------------
// Connection

namespace {

// XOpenDisplay, or null when the display cannot be reached or the server
// goes away during the open. Holds no C++ object across the jump back from
// onIOError.
Display* openDisplay(const char* name) {
  sigjmp_buf escape;
  if (sigsetjmp(escape, 0) != 0) {
    Display* abandoned = openAbandoned;
    openAbandoned = nullptr;
    if (abandoned != nullptr) close(ConnectionNumber(abandoned));
    return nullptr;
  }
  openEscape = &escape;
  Display* display = XOpenDisplay(name);
  openEscape = nullptr;
  return display;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& displayName, std::string& error) {
  initOnce();
  if (displayName.empty()) {
    error = "no X display: DISPLAY is not set";
    return nullptr;
  }
  Display* display = openDisplay(displayName.c_str());
  if (display == nullptr) {
    error = "cannot open X display '" + displayName + "'";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, ignoreIOErrorExit, nullptr);

  std::unique_ptr<Connection> c(new Connection());
  c->display_ = display;
  c->screen_ = DefaultScreen(display);
  c->root_ = RootWindow(display, c->screen_);
  c->name_ = displayName;
  c->serial_ = nextConnectionSerial.fetch_add(1);
  c->state_ = std::make_unique<State>();
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[display] = c->state_.get();
  }
  // Asked by name first: libXext complains on stderr about a missing
  // extension (remote displays have no MIT-SHM).
  int opcode, event, error0, major = 0, minor = 0;
  Bool pixmaps = False;
  // A query whose reply never came (the server went away) returns what
  // happened to be in memory, and libXext does not survive a broken
  // connection: the version is asked only of a live one.
  const Bool listed = XQueryExtension(display, "MIT-SHM", &opcode, &event, &error0);
  c->hasShm_ =
      listed && !c->broken() && XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
  return c;
}

Connection::~Connection() {
  if (display_ == nullptr) return;
  if (broken() || peerClosed()) {
    // The server went away. XCloseDisplay would run the extensions' close
    // hooks, and one of them (the generic event extension's) can send a
    // request: after an I/O error Xlib refuses to queue it ("would exceed
    // buffer size") and the hook dereferences the missing request, a crash
    // seen under load. Close the socket and let the client-side structure go
    // unreleased: it is small, and this happens only once a server has died.
    close(ConnectionNumber(display_));
  } else {
    // On a live connection XCloseDisplay flushes what is queued; errors that
    // the closing sync brings in still find this state.
    XCloseDisplay(display_);
  }
  forgetConnectionBlocks(serial_);
  // Another thread may have opened a display at the same address since; its
  // entry is its own.
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(display_);
  if (it != registry().end() && it->second == state_.get()) registry().erase(it);
}

Size Connection::screenSize() const {
  Size size;
  if (!broken()) {
    // Asked each time: the root window can be resized (RandR) while this
    // connection lives, and Xlib's cached screen size would not follow.
    Window root;
    int x, y;
    unsigned int w, h, border, depth;
    ErrorTrap trap(const_cast<Connection&>(*this));
    if (XGetGeometry(display_, root_, &root, &x, &y, &w, &h, &border, &depth)) {
      size.width = static_cast<int32_t>(w);
      size.height = static_cast<int32_t>(h);
      return size;
    }
  }
  if (!broken()) {
    size.width = DisplayWidth(display_, screen_);
    size.height = DisplayHeight(display_, screen_);
  }
  return size;
}

bool Connection::broken() const {
  // Xlib marks the connection broken through the I/O error handler; calls
  // made through its XCB connection (the window list) may notice first.
  // Either way nothing more may go out: libXext does not survive an I/O
  // error in the middle of its calls.
  return state_->broken.load() || xcb_connection_has_error(XGetXCBConnection(display_)) != 0;
}

bool Connection::peerClosed() const {
  if (broken()) return true;
  pollfd p{};
  p.fd = ConnectionNumber(display_);
  p.events = POLLIN;
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Peeking leaves whatever the server sent for Xlib to read.
    return recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// ErrorTrap

ErrorTrap::ErrorTrap(Connection& connection)
    : connection_(connection), firstSerial_(NextRequest(connection.display())) {
  std::lock_guard<std::mutex> lock(registryMutex());
  id_ = nextTrapId++;
  connection_.state_->traps.push_back({id_, firstSerial_, 0, true, 0});
}

ErrorTrap::~ErrorTrap() {
  Display* display = connection_.display();
  const unsigned long last = NextRequest(display) - 1;
  const unsigned long processed = LastKnownRequestProcessed(display);
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& traps = connection_.state_->traps;
  for (auto& t : traps) {
    if (t.id == id_) {
      t.open = false;
      t.last = last;
    }
  }
  // A closed range whose requests the server has all answered can get no
  // more errors.
  traps.erase(std::remove_if(traps.begin(), traps.end(),
                             [&](const Connection::State::Trap& t) {
                               return !t.open && (t.last < t.first || t.last <= processed);
                             }),
              traps.end());
}

int ErrorTrap::errorCode() {
  if (!connection_.broken()) XSync(connection_.display(), False);
  if (connection_.broken()) return BadImplementation;
  std::lock_guard<std::mutex> lock(registryMutex());
  for (const auto& t : connection_.state_->traps) {
    if (t.id == id_) return t.code;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Shared pixel blocks

namespace {

// Pixel blocks of whole-screen grabs: System V shared segments that the
// server writes into directly (XShmGetImage), handed to script as they are
// and taken back when script's Buffer is released. A block taken back is
// already mapped and faulted in, and attached on the connections that used
// it, so the next grab of that size costs no page faults and no attach.
//
// Blocks are made in the background after a grab found none idle (that grab
// takes the plain path), a few spare ones at a time, all of them together
// within kMaxTotalBytes. Up to
// kMaxIdleBytes of idle blocks are kept (at least kMinIdleBlocks of them):
// the runtime releases Buffers in batches after it collects, so grabs find
// their blocks back only if the pool can hold about one batch. Idle blocks
// of another size than the latest request are dropped (the screen was
// resized), and so are all idle blocks once no grab has wanted one for
// kIdleReleaseMs (releaseIdleBlocks). A dropped block is unmapped at once;
// the server lets go of its side when each connection that attached it next
// grabs, sends its detaches while idle (sendPendingDetaches) or closes.
// Until then its memory still exists, so it still counts against
// kMaxTotalBytes.
class SharedBlockPool final : public PixelBlockOwner {
 public:
  struct Attachment {
    uint64_t connection;  // Connection::serial()
    ShmSeg segment;
  };
  // A dropped block's memory that the server still holds: freed (and taken
  // off the total) when the last of its detaches has been sent.
  struct Zombie {
    size_t size = 0;
    size_t pending = 0;
  };
  struct Detach {
    Attachment attachment;
    Zombie* zombie;
  };
  struct Block {
    int shmid = -1;
    uint8_t* addr = nullptr;
    size_t size = 0;  // mapped bytes, whole pages
    std::vector<Attachment> attachments;
    bool zombie = false;  // its memory lives on in a Zombie
  };

  static SharedBlockPool& instance() {
    // Never destroyed: Buffers may be released while the process exits.
    static auto* pool = new SharedBlockPool();
    return *pool;
  }

  // An idle block of `bytes` (rounded up to whole pages), or null when none
  // is idle. A miss has a new block of that size prepared in the background
  // (one at a time, while all blocks together stay within kMaxTotalBytes):
  // a fresh segment costs page faults on both sides of the connection, many
  // times the grab itself, and the caller is better off with its plain path
  // meanwhile.
  Block* acquire(size_t bytes) {
    const size_t size = roundToPages(bytes);
    std::vector<Block*> dropped;
    Block* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (!found && (*it)->size == size) {
          found = *it;
          it = idle_.erase(it);
        } else if ((*it)->size != size) {
          dropped.push_back(*it);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      for (Block* b : dropped) forgetLocked(*b);
      lastWantedMs_ = nowMs();
      if (found) {
        idleBytes_ -= found->size;
        out_[found->addr] = found;
      }
    }
    for (Block* b : dropped) unmap(b);
    if (!found) prepareInBackground(size);
    return found;
  }

  // Takes back a block that was acquired but not handed on.
  void giveBack(Block* block) noexcept { release(block->addr); }

  void release(uint8_t* data) noexcept override {
    std::vector<Block*> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = out_.find(data);
      if (it == out_.end()) return;  // not ours: nothing to do
      Block* block = it->second;
      out_.erase(it);
      idle_.push_back(block);
      idleBytes_ += block->size;
      while (idle_.size() > kMinIdleBlocks && idleBytes_ > kMaxIdleBytes) {
        Block* oldest = idle_.front();
        idle_.erase(idle_.begin());
        idleBytes_ -= oldest->size;
        forgetLocked(*oldest);
        dropped.push_back(oldest);
      }
    }
    for (Block* b : dropped) unmap(b);
  }

  // The segments of dropped blocks that `connection` still has attached;
  // its next user detaches them (the caller sends them at once).
  std::vector<ShmSeg> takeDetaches(uint64_t connection) {
    std::vector<ShmSeg> segments;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = detaches_.begin(); it != detaches_.end();) {
      if (it->attachment.connection == connection) {
        segments.push_back(it->attachment.segment);
        settleLocked(it->zombie);
        it = detaches_.erase(it);
      } else {
        ++it;
      }
    }
    return segments;
  }

  bool detachesPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !detaches_.empty();
  }

  // Drops every idle block when no grab has wanted one for kIdleReleaseMs.
  void releaseIdle() {
    std::vector<Block*> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty() || nowMs() - lastWantedMs_ < kIdleReleaseMs) return;
      for (Block* b : idle_) {
        forgetLocked(*b);
        dropped.push_back(b);
      }
      idle_.clear();
      idleBytes_ = 0;
    }
    for (Block* b : dropped) unmap(b);
  }

  // A connection closed: its attachments are gone with it.
  void forgetConnection(uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto drop = [connection](const Attachment& a) { return a.connection == connection; };
    for (auto it = detaches_.begin(); it != detaches_.end();) {
      if (drop(it->attachment)) {
        settleLocked(it->zombie);
        it = detaches_.erase(it);
      } else {
        ++it;
      }
    }
    for (Block* b : idle_) {
      b->attachments.erase(std::remove_if(b->attachments.begin(), b->attachments.end(), drop),
                           b->attachments.end());
    }
    // Blocks that are out are changed only by their holder; their stale
    // entries name a serial that never comes back, and forgetLocked skips
    // them.
    closed_.push_back(connection);
  }

 private:
  static constexpr size_t kMaxIdleBytes = size_t{128} << 20;
  static constexpr size_t kMinIdleBlocks = 2;
  // All blocks, idle or out: about sixteen 1080p frames, or four at 4K.
  static constexpr size_t kMaxTotalBytes = size_t{160} << 20;
  // Idle blocks that a miss has made ready for the grabs that follow it.
  static constexpr size_t kSpareBlocks = 2;

 public:
  // Idle blocks go after this long without a grab that wanted one.
  static constexpr uint64_t kIdleReleaseMs = 5000;

 private:
  static uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  void settleLocked(Zombie* zombie) {
    if (zombie == nullptr || --zombie->pending > 0) return;
    totalBytes_ -= zombie->size;
    delete zombie;
  }

  static size_t roundToPages(size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    return (bytes + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
           static_cast<size_t>(page);
  }

  void forgetLocked(Block& block) {
    Zombie* zombie = nullptr;
    for (const Attachment& a : block.attachments) {
      if (std::find(closed_.begin(), closed_.end(), a.connection) == closed_.end()) {
        if (zombie == nullptr) {
          zombie = new (std::nothrow) Zombie();
          if (zombie == nullptr) continue;  // then its bytes are not counted on
          zombie->size = block.size;
        }
        ++zombie->pending;
        detaches_.push_back({a, zombie});
      }
    }
    block.attachments.clear();
    block.zombie = zombie != nullptr;
  }

  // Makes blocks of `size` on a thread of their own until kSpareBlocks of
  // that size are idle or the total reaches kMaxTotalBytes. One such thread
  // at a time.
  void prepareInBackground(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (preparing_ || unavailable_ || !wantsSpareLocked(size)) return;
      preparing_ = true;
    }
    try {
      std::thread([this, size] {
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!wantsSpareLocked(size)) {
              preparing_ = false;
              return;
            }
            totalBytes_ += size;
          }
          Block* block = makeBlock(size);
          std::lock_guard<std::mutex> lock(mutex_);
          if (block == nullptr) {
            // No shared memory here (a limit, a sandbox): the plain path it
            // is, without a thread for every grab.
            totalBytes_ -= size;
            preparing_ = false;
            unavailable_ = true;
            return;
          }
          idle_.push_back(block);
          idleBytes_ += block->size;
        }
      }).detach();
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> lock(mutex_);
      preparing_ = false;
    }
  }

  bool wantsSpareLocked(size_t size) const {
    size_t spare = 0;
    for (const Block* b : idle_) spare += b->size == size ? 1 : 0;
    return spare < kSpareBlocks && totalBytes_ + size <= kMaxTotalBytes;
  }

  // A new segment of `size` bytes, mapped and faulted in; null when none can
  // be made.
  static Block* makeBlock(size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    // Removed at once: the segment goes away with its last detach, even if
    // the process dies. Linux still lets the server attach it afterwards.
    shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    auto* bytes = static_cast<uint8_t*>(addr);
#ifdef MADV_POPULATE_WRITE
    const bool populated = madvise(addr, size, MADV_POPULATE_WRITE) == 0;
#else
    const bool populated = false;
#endif
    if (!populated) {
      const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
      for (size_t i = 0; i < size; i += static_cast<size_t>(page)) bytes[i] = 0;
    }
    auto* block = new (std::nothrow) Block();
    if (block == nullptr) {
      shmdt(addr);
      return nullptr;
    }
    block->shmid = id;
    block->addr = bytes;
    block->size = size;
    return block;
  }

  void unmap(Block* block) {
    shmdt(block->addr);
    if (!block->zombie) {
      std::lock_guard<std::mutex> lock(mutex_);
      totalBytes_ -= block->size;
    }
    delete block;
  }

  std::mutex mutex_;
  std::unordered_map<uint8_t*, Block*> out_;  // handed out, by address
  std::vector<Block*> idle_;                  // oldest first
  size_t idleBytes_ = 0;
  size_t totalBytes_ = 0;  // every block that exists or is being made
  bool preparing_ = false;
  bool unavailable_ = false;  // a segment could not be made: no more tries
  std::vector<Detach> detaches_;
  uint64_t lastWantedMs_ = 0;
  // Every connection that closed (8 bytes each; connections are opened
  // rarely), so that blocks out at the time never name them for a detach.
  std::vector<uint64_t> closed_;
};

void forgetConnectionBlocks(uint64_t serial) {
  SharedBlockPool::instance().forgetConnection(serial);
}

// Pixel blocks of whole-screen grabs that found no pooled block idle:
// private memory in transparent huge pages where the system offers them
// (madvise mode), so that the first touch of a 4K screen's 33 MB costs a few
// dozen page faults instead of eight thousand. Blocks under a huge page, or
// where the mapping fails, are malloc'd by the caller instead.
class FreshBlocks final : public PixelBlockOwner {
 public:
  static FreshBlocks& instance() {
    // Never destroyed: Buffers may be released while the process exits.
    static auto* blocks = new FreshBlocks();
    return *blocks;
  }

  uint8_t* allocate(size_t length) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (length < kHuge) return nullptr;
    const size_t size = (length + kHuge - 1) / kHuge * kHuge;
    void* raw =
        mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    // Aligned to a huge page, the rest of the mapping given back.
    auto* base = static_cast<uint8_t*>(raw);
    const uintptr_t at = reinterpret_cast<uintptr_t>(base);
    auto* data = reinterpret_cast<uint8_t*>((at + kHuge - 1) / kHuge * kHuge);
    const size_t head = static_cast<size_t>(data - base);
    if (head > 0) munmap(base, head);
    if (kHuge - head > 0) munmap(data + size, kHuge - head);
#ifdef MADV_HUGEPAGE
    madvise(data, size, MADV_HUGEPAGE);
#endif
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_[data] = size;
    } catch (const std::exception&) {
      munmap(data, size);
      return nullptr;
    }
    return data;
  }

  void release(uint8_t* data) noexcept override {
    size_t size = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sizes_.find(data);
      if (it == sizes_.end()) return;  // not ours
      size = it->second;
      sizes_.erase(it);
    }
    munmap(data, size);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint8_t*, size_t> sizes_;
};

}  // namespace

void releaseIdleBlocks() { SharedBlockPool::instance().releaseIdle(); }

uint64_t idleBlockReleaseMs() { return SharedBlockPool::kIdleReleaseMs; }

bool detachesPending() { return SharedBlockPool::instance().detachesPending(); }

// ---------------------------------------------------------------------------
// ScreenGrabber

namespace {

// A few threads that convert pixels while the grabbing thread reads the next
// band of the screen from the server: the server's copy into the shared
// segment and the conversion into the caller's memory (which, being fresh,
// also costs its page faults) then overlap instead of adding up.
class ConversionPool {
 public:
  // The tasks handed over by one grab; wait() returns when all have run.
  class Batch {
   public:
    void wait() {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return pending_ == 0; });
    }

   private:
    friend class ConversionPool;
    std::mutex mutex_;
    std::condition_variable done_;
    size_t pending_ = 0;
  };

  static ConversionPool& instance() {
    // Never destroyed: its threads sleep until the process ends.
    static auto* pool = new ConversionPool();
    return *pool;
  }

  size_t workers() const { return workers_; }

  // Runs `task` on a worker, or at once when there are none.
  void submit(Batch& batch, std::function<void()> task) {
    if (workers_ == 0) {
      task();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(batch.mutex_);
      ++batch.pending_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(&batch, std::move(task));
    }
    wake_.notify_one();
  }

 private:
  ConversionPool() {
    // Leave a core to the grabbing thread and one to the X server.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    workers_ = cores <= 1 ? 0 : std::min<size_t>(4, std::max<unsigned>(1, cores - 2));
    for (size_t i = 0; i < workers_; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::pair<Batch*, std::function<void()>> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job.second();
      Batch& batch = *job.first;
      std::lock_guard<std::mutex> lock(batch.mutex_);
      if (--batch.pending_ == 0) batch.done_.notify_all();
    }
  }

  size_t workers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Batch*, std::function<void()>>> queue_;
};

// Reads of at least this many bytes are split into bands that are converted
// while the next band is read; smaller ones are converted in one go.
constexpr size_t kBandBytes = 1 << 20;
constexpr int kMaxBands = 32;
// Bands of a grab into a pooled block, converted in place as the server
// goes on with the next ones: small, so that little conversion is left
// once the server has copied the last band; their requests cost no round
// trips of their own.
constexpr size_t kBlockBandBytes = 512 << 10;

int blockBands(size_t length) {
  return static_cast<int>(
      std::min<size_t>(4 * kMaxBands, std::max<size_t>(1, length / kBlockBandBytes)));
}

// One colour channel of a TrueColor pixel: its mask and a table from the
// channel's value to 0..255.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  std::vector<uint8_t> table;  // when bits <= 16

  Channel() = default;
  explicit Channel(unsigned long m) : mask(m) {
    if (mask == 0) return;
    shift = __builtin_ctzl(mask);
    bits = __builtin_popcountl(mask);
    if (bits <= 16) {
      const uint32_t max = (1u << bits) - 1;
      table.resize(static_cast<size_t>(max) + 1);
      for (uint32_t v = 0; v <= max; ++v) {
        table[v] = bits >= 8 ? static_cast<uint8_t>(v >> (bits - 8))
                             : static_cast<uint8_t>((v * 255 + max / 2) / max);
      }
    }
  }

  uint8_t operator()(unsigned long pixel) const {
    if (mask == 0) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    return table.empty() ? static_cast<uint8_t>(v >> (bits - 8)) : table[v];
  }
};

inline unsigned long readPixel(const uint8_t* p, int bitsPerPixel, bool msbFirst) {
  switch (bitsPerPixel) {
    case 8:
      return p[0];
    case 16:
      return msbFirst ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
    case 24:
      return msbFirst ? (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]
                      : (static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0];
    default:  // 32
      return msbFirst ? (static_cast<unsigned long>(p[0]) << 24) |
                            (static_cast<unsigned long>(p[1]) << 16) | (p[2] << 8) | p[3]
                      : (static_cast<unsigned long>(p[3]) << 24) |
                            (static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0];
  }
}

bool hostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// How the pixels of the root window's images turn into R G B 255: worked
// out once for a grab (a colour-mapped screen needs its colour table from
// the server), then used by any thread.
struct PixelFormat {
  enum Kind { kBgrx, kTrueColor, kMapped } kind = kTrueColor;
  int bitsPerPixel = 0;
  bool msbFirst = false;
  bool packed = false;  // 8, 16, 24 or 32 bits a pixel, read directly
  Channel red, green, blue;
  std::vector<XColor> colors;  // kMapped: the colour of each pixel value

  PixelFormat(Display* display, Visual* visual, Colormap colormap, const XImage& image) {
    bitsPerPixel = image.bits_per_pixel;
    msbFirst = image.byte_order == MSBFirst;
    packed = bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
    if (bitsPerPixel == 32 && msbFirst != hostIsLittleEndian() && image.red_mask == 0xFF0000 &&
        image.green_mask == 0xFF00 && image.blue_mask == 0xFF) {
      kind = kBgrx;  // the usual depth 24/32 layout: bytes B, G, R, X in memory
    } else if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
      kind = kTrueColor;
      red = Channel(visual->red_mask);
      green = Channel(visual->green_mask);
      blue = Channel(visual->blue_mask);
    } else {
      kind = kMapped;
      const int entries = std::max(1, visual->map_entries);
      colors.resize(static_cast<size_t>(entries));
      for (int i = 0; i < entries; ++i) colors[i].pixel = static_cast<unsigned long>(i);
      XQueryColors(display, colormap, colors.data(), entries);
    }
  }

  // Converts rows [y0, y1) of `image` into `dst` (which holds row y0).
  void convert(XImage* image, int y0, int y1, uint8_t* dst, size_t dstStride) const {
    const int w = image->width;
    const size_t srcStride = static_cast<size_t>(image->bytes_per_line);
    const auto* src = reinterpret_cast<const uint8_t*>(image->data);
    if (kind == kBgrx) {
      bgrxToRgba(src + static_cast<size_t>(y0) * srcStride, srcStride, dst, dstStride, w, y1 - y0);
      return;
    }
    const int bytesPerPixel = bitsPerPixel / 8;
    for (int y = y0; y < y1; ++y) {
      uint8_t* d = dst + static_cast<size_t>(y - y0) * dstStride;
      const uint8_t* row = src + static_cast<size_t>(y) * srcStride;
      for (int x = 0; x < w; ++x, d += 4) {
        const unsigned long p =
            packed ? readPixel(row + static_cast<size_t>(x) * bytesPerPixel, bitsPerPixel, msbFirst)
                   : XGetPixel(image, x, y);
        if (kind == kTrueColor) {
          d[0] = red(p);
          d[1] = green(p);
          d[2] = blue(p);
        } else if (p < colors.size()) {
          d[0] = static_cast<uint8_t>(colors[p].red >> 8);
          d[1] = static_cast<uint8_t>(colors[p].green >> 8);
          d[2] = static_cast<uint8_t>(colors[p].blue >> 8);
        } else {
          d[0] = d[1] = d[2] = 0;
        }
        d[3] = 255;
      }
    }
  }
};

// Fills the part of a width x height destination that lies outside the
// inner rectangle with opaque black.
void fillOutside(uint8_t* dst, size_t stride, int32_t width, int32_t height, int32_t innerX,
                 int32_t innerY, int32_t innerW, int32_t innerH) {
  static const uint8_t kBlack[4] = {0, 0, 0, 255};
  auto fill = [&](int32_t y, int32_t x0, int32_t x1) {
    uint8_t* p = dst + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4;
    for (int32_t x = x0; x < x1; ++x, p += 4) std::memcpy(p, kBlack, 4);
  };
  for (int32_t y = 0; y < height; ++y) {
    if (y < innerY || y >= innerY + innerH || innerW <= 0) {
      fill(y, 0, width);
    } else {
      fill(y, 0, innerX);
      fill(y, innerX + innerW, width);
    }
  }
}

namespace {

// Takes one band's reply of a pipelined grab. After a band has failed, the
// replies still to come are only discarded and `ok` stays false.
bool bandArrived(xcb_connection_t* xc, xcb_shm_get_image_cookie_t cookie, bool& ok) {
  if (!ok) {
    xcb_discard_reply(xc, cookie.sequence);
    return false;
  }
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xc, cookie, &error);
  ok = reply != nullptr && error == nullptr;
  std::free(reply);
  std::free(error);
  return ok;
}

}  // namespace

// Converts all of `image` into `dst`, in row chunks spread over the pool
// when it is large.
void convertWhole(const PixelFormat& format, XImage* image, uint8_t* dst, size_t dstStride) {
  const size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
  ConversionPool& pool = ConversionPool::instance();
  const int chunks = bytes < kBandBytes ? 1 : static_cast<int>(pool.workers()) + 1;
  if (chunks <= 1) {
    format.convert(image, 0, image->height, dst, dstStride);
    return;
  }
  ConversionPool::Batch batch;
  const int rows = (image->height + chunks - 1) / chunks;
  for (int y = rows; y < image->height; y += rows) {
    const int end = std::min(image->height, y + rows);
    pool.submit(batch, [&format, image, y, end, dst, dstStride] {
      format.convert(image, y, end, dst + static_cast<size_t>(y) * dstStride, dstStride);
    });
  }
  format.convert(image, 0, std::min(rows, image->height), dst, dstStride);
  batch.wait();
}

}  // namespace

struct ScreenGrabber::State {
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;

  // The shared segment, kept attached and grown to the largest request.
  XShmSegmentInfo shm{};
  bool attached = false;
  size_t capacity = 0;
  bool shmUsable = true;
  bool blocksUsable = true;  // the server can attach the pool's blocks

  bool grabIntoBlock(Connection& c, int x, int y, int w, int h, PixelBlock& out);

  void releaseSegment(Connection& c) {
    if (!attached) return;
    if (!c.broken()) XShmDetach(c.display(), &shm);
    shmdt(shm.shmaddr);
    attached = false;
    capacity = 0;
  }

  // Makes the segment hold at least `bytes`. False when shared memory cannot
  // be used with this server (it is then not tried again).
  bool reserve(Connection& c, size_t bytes) {
    if (attached && capacity >= bytes) return true;
    releaseSegment(c);
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const size_t size = (bytes + page - 1) / page * page;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    shm.shmid = id;
    shm.shmaddr = static_cast<char*>(addr);
    shm.readOnly = False;
    int code;
    {
      ErrorTrap trap(c);
      XShmAttach(c.display(), &shm);
      code = trap.errorCode();  // syncs: the server has attached (or refused) now
    }
    // Marked for removal at once: the segment goes away with the last
    // detach, even if this process dies without cleaning up.
    shmctl(id, IPC_RMID, nullptr);
    if (code != 0) {
      shmdt(addr);
      shmUsable = false;  // a server that cannot reach our memory (remote, other namespace)
      return false;
    }
    attached = true;
    capacity = size;
    return true;
  }

  // Reads the screen rectangle through the shared segment, band by band,
  // each band converted on the pool while the next one is read. False when
  // shared memory failed; nothing of `dst` is then reliable.
  bool readShared(Connection& c, int x, int y, int w, int h, uint8_t* dst, size_t dstStride) {
    Display* d = c.display();
    // The headers carry no pixels and cost no request.
    XImage* probe = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                    static_cast<unsigned>(w), 1);
    if (probe == nullptr) {
      shmUsable = false;
      return false;
    }
    const size_t rowBytes = static_cast<size_t>(probe->bytes_per_line);
    const size_t total = rowBytes * static_cast<size_t>(h);
    if (!reserve(c, total)) {
      XDestroyImage(probe);
      return false;
    }
    probe->data = shm.shmaddr;
    const PixelFormat format(d, visual, colormap, *probe);
    probe->data = nullptr;
    XDestroyImage(probe);

    const int bands =
        static_cast<int>(std::min<size_t>(kMaxBands, std::max<size_t>(1, total / kBandBytes)));
    const int rowsPerBand = (h + bands - 1) / bands;
    ConversionPool& pool = ConversionPool::instance();
    ConversionPool::Batch batch;
    std::vector<XImage*> images;
    bool ok = true;
    // Each band has its own place in the segment, so the server writing the
    // next one never overwrites pixels that are still being converted. The
    // requests go out at once; each band is converted on the pool as soon as
    // its reply is in, while the server copies the next ones.
    for (int top = 0; top < h && ok; top += rowsPerBand) {
      const int rows = std::min(rowsPerBand, h - top);
      XImage* band = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                     &shm, static_cast<unsigned>(w), static_cast<unsigned>(rows));
      if (band == nullptr) {
        ok = false;
        break;
      }
      band->data = shm.shmaddr + static_cast<size_t>(top) * rowBytes;
      images.push_back(band);
    }
    XFlush(d);  // the attach, if any, goes first
    xcb_connection_t* xc = XGetXCBConnection(d);
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    if (ok) {
      cookies.reserve(images.size());
      for (int top = 0; top < h; top += rowsPerBand) {
        const int rows = std::min(rowsPerBand, h - top);
        cookies.push_back(xcb_shm_get_image(
            xc, static_cast<xcb_drawable_t>(c.root()), static_cast<int16_t>(x),
            static_cast<int16_t>(y + top), static_cast<uint16_t>(w), static_cast<uint16_t>(rows),
            ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(shm.shmseg),
            static_cast<uint32_t>(static_cast<size_t>(top) * rowBytes)));
      }
      xcb_flush(xc);
    }
    size_t k = 0;
    for (int top = 0; top < h && k < cookies.size(); top += rowsPerBand, ++k) {
      const int rows = std::min(rowsPerBand, h - top);
      if (!bandArrived(xc, cookies[k], ok)) continue;
      XImage* band = images[k];
      uint8_t* out = dst + static_cast<size_t>(top) * dstStride;
      if (bands == 1) {
        format.convert(band, 0, rows, out, dstStride);
      } else {
        pool.submit(batch, [&format, band, rows, out, dstStride] {
          format.convert(band, 0, rows, out, dstStride);
        });
      }
    }
    batch.wait();
    for (XImage* image : images) {
      image->data = nullptr;  // the segment's memory is not the image's to free
      XDestroyImage(image);
    }
    return ok;
  }
};

namespace {

void sendDetaches(Connection& c) {
  for (ShmSeg segment : SharedBlockPool::instance().takeDetaches(c.serial())) {
    XShmSegmentInfo gone{};
    gone.shmseg = segment;
    XShmDetach(c.display(), &gone);
  }
}

}  // namespace

void ScreenGrabber::sendPendingDetaches() {
  if (connection_.broken()) return;
  sendDetaches(connection_);
  XFlush(connection_.display());
}

bool ScreenGrabber::State::grabIntoBlock(Connection& c, int x, int y, int w, int h,
                                         PixelBlock& out) {
  Display* d = c.display();
  SharedBlockPool& blocks = SharedBlockPool::instance();
  sendDetaches(c);
  // The block is converted in place, so the server's rows must be the
  // block's rows: 32-bit B, G, R, X pixels without padding.
  XImage* probe = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                  static_cast<unsigned>(w), 1);
  if (probe == nullptr) return false;
  const size_t stride = static_cast<size_t>(w) * 4;
  bool fits = static_cast<size_t>(probe->bytes_per_line) == stride;
  // The format is read from the header alone; the probe has no pixels.
  if (fits) fits = PixelFormat(d, visual, colormap, *probe).kind == PixelFormat::kBgrx;
  XDestroyImage(probe);
  if (!fits) return false;

  const size_t length = stride * static_cast<size_t>(h);
  SharedBlockPool::Block* block = blocks.acquire(length);
  if (block == nullptr) return false;
  XShmSegmentInfo info{};
  info.shmid = block->shmid;
  info.shmaddr = reinterpret_cast<char*>(block->addr);
  info.readOnly = False;
  bool attached = false;
  for (const auto& a : block->attachments) {
    if (a.connection == c.serial()) {
      info.shmseg = a.segment;
      attached = true;
    }
  }
  if (!attached) {
    int code;
    {
      ErrorTrap trap(c);
      XShmAttach(d, &info);
      code = trap.errorCode();  // syncs
    }
    if (code != 0) {
      blocks.giveBack(block);
      blocksUsable = false;  // this server cannot reach our segments
      return false;
    }
    block->attachments.push_back({c.serial(), info.shmseg});
  }

  // Band by band, every request sent at once: the server copies the bands
  // one after the other without waiting for us, and each band is converted
  // in place as soon as its reply says it is there, while the server writes
  // the next ones. Only the last, small band's conversion follows the copy.
  XFlush(d);  // the attach, if any, goes before the requests below
  xcb_connection_t* xc = XGetXCBConnection(d);
  const int bands = blockBands(length);
  const int rowsPerBand = (h + bands - 1) / bands;
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  cookies.reserve(static_cast<size_t>(bands));
  for (int top = 0; top < h; top += rowsPerBand) {
    const int rows = std::min(rowsPerBand, h - top);
    cookies.push_back(xcb_shm_get_image(
        xc, static_cast<xcb_drawable_t>(c.root()), static_cast<int16_t>(x),
        static_cast<int16_t>(y + top), static_cast<uint16_t>(w), static_cast<uint16_t>(rows), ~0u,
        XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(info.shmseg),
        static_cast<uint32_t>(top * stride)));
  }
  xcb_flush(xc);
  bool ok = true;
  size_t k = 0;
  for (int top = 0; top < h; top += rowsPerBand, ++k) {
    const int rows = std::min(rowsPerBand, h - top);
    if (!bandArrived(xc, cookies[k], ok)) continue;
    uint8_t* rowsStart = block->addr + static_cast<size_t>(top) * stride;
    bgrxToRgba(rowsStart, stride, rowsStart, stride, w, rows);
  }
  if (!ok) {
    blocks.giveBack(block);
    return false;
  }
  out.data = block->addr;
  out.length = length;
  out.width = w;
  out.height = h;
  out.owner = &blocks;
  return true;
}

ScreenGrabber::ScreenGrabber(Connection& connection)
    : connection_(connection), state_(std::make_unique<State>()) {
  Display* d = connection.display();
  state_->visual = DefaultVisual(d, connection.screen());
  state_->depth = DefaultDepth(d, connection.screen());
  state_->colormap = DefaultColormap(d, connection.screen());
  state_->shmUsable = connection.hasShm();
}

ScreenGrabber::~ScreenGrabber() { state_->releaseSegment(connection_); }

bool ScreenGrabber::grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst,
                         size_t dstStride) {
  if (width <= 0 || height <= 0) return true;
  if (connection_.broken()) return false;
  const Size screen = connection_.screenSize();
  if (connection_.broken()) return false;
  return grab(x, y, width, height, dst, dstStride, screen);
}

bool ScreenGrabber::grab(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst,
                         size_t dstStride, const Size& screen) {
  if (width <= 0 || height <= 0) return true;
  if (connection_.broken()) return false;

  // The part of the request that lies on the screen; the root window cannot
  // be read past its edges.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + width, screen.width);
  const int64_t y1 = std::min<int64_t>(int64_t{y} + height, screen.height);
  const int32_t innerX = static_cast<int32_t>(x0 - x), innerY = static_cast<int32_t>(y0 - y);
  const int32_t innerW = x1 > x0 ? static_cast<int32_t>(x1 - x0) : 0;
  const int32_t innerH = y1 > y0 ? static_cast<int32_t>(y1 - y0) : 0;
  if (innerW != width || innerH != height) {
    fillOutside(dst, dstStride, width, height, innerX, innerY, innerW, innerH);
  }
  if (innerW == 0 || innerH == 0) return true;

  State& s = *state_;
  uint8_t* out = dst + static_cast<size_t>(innerY) * dstStride + static_cast<size_t>(innerX) * 4;
  if (s.shmUsable && s.readShared(connection_, static_cast<int>(x0), static_cast<int>(y0), innerW,
                                  innerH, out, dstStride)) {
    return true;
  }
  if (connection_.broken()) return false;

  // Plain path: the pixels travel through the socket.
  Display* d = connection_.display();
  XImage* image;
  {
    ErrorTrap trap(connection_);
    image =
        XGetImage(d, connection_.root(), static_cast<int>(x0), static_cast<int>(y0),
                  static_cast<unsigned>(innerW), static_cast<unsigned>(innerH), AllPlanes, ZPixmap);
  }
  if (image == nullptr) return false;
  const PixelFormat format(d, s.visual, s.colormap, *image);
  convertWhole(format, image, out, dstStride);
  XDestroyImage(image);
  return true;
}

bool ScreenGrabber::grabDrawable(Drawable drawable, Visual* visual, int32_t width, int32_t height,
                                 uint8_t* dst, size_t dstStride) {
  if (width <= 0 || height <= 0 || connection_.broken()) return false;
  Display* d = connection_.display();
  XImage* image;
  {
    ErrorTrap trap(connection_);
    image = XGetImage(d, drawable, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
  }
  if (image == nullptr) return false;
  Visual* v = visual != nullptr ? visual : state_->visual;
  if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0) {
    // A pixmap's image names no visual: its pixels are the window's.
    image->red_mask = v->red_mask;
    image->green_mask = v->green_mask;
    image->blue_mask = v->blue_mask;
  }
  const PixelFormat format(d, v, state_->colormap, *image);
  convertWhole(format, image, dst, dstStride);
  XDestroyImage(image);
  return true;
}

bool ScreenGrabber::grabRect(const Rect& r, const Size& screen, PixelBlock& out) {
  const int32_t w = r.width(), h = r.height();
  if (connection_.broken() || w <= 0 || h <= 0) return false;
  State& s = *state_;
  const bool onScreen =
      r.left >= 0 && r.top >= 0 && r.right <= screen.width && r.bottom <= screen.height;
  if (onScreen && s.shmUsable && s.blocksUsable &&
      s.grabIntoBlock(connection_, r.left, r.top, w, h, out)) {
    return true;
  }
  if (connection_.broken()) return false;
  const size_t stride = static_cast<size_t>(w) * 4;
  const size_t length = stride * static_cast<size_t>(h);
  auto* data = static_cast<uint8_t*>(std::malloc(length));
  if (data == nullptr) return false;
  if (!grab(r.left, r.top, w, h, data, stride, screen)) {
    std::free(data);
    return false;
  }
  out.data = data;
  out.length = length;
  out.width = w;
  out.height = h;
  out.owner = nullptr;
  return true;
}

bool ScreenGrabber::grabScreen(const Size& screen, PixelBlock& out) {
  if (connection_.broken() || screen.width <= 0 || screen.height <= 0) return false;
  State& s = *state_;
  if (s.shmUsable && s.blocksUsable &&
      s.grabIntoBlock(connection_, 0, 0, screen.width, screen.height, out)) {
    return true;
  }
  if (connection_.broken()) return false;
  const size_t stride = static_cast<size_t>(screen.width) * 4;
  const size_t length = stride * static_cast<size_t>(screen.height);
  FreshBlocks& fresh = FreshBlocks::instance();
  PixelBlockOwner* owner = &fresh;
  uint8_t* data = fresh.allocate(length);
  if (data == nullptr) {
    owner = nullptr;
    data = static_cast<uint8_t*>(std::malloc(length));
  }
  if (data == nullptr) return false;
  if (!grab(0, 0, screen.width, screen.height, data, stride, screen)) {
    releasePixelMemory(data, owner);
    return false;
  }
  out.data = data;
  out.length = length;
  out.width = screen.width;
  out.height = screen.height;
  out.owner = owner;
  return true;
}

}  // namespace x11
}  // namespace dcap
