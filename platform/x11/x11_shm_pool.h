// Process-wide memory for the pixels of screen grabs: the pool of shared
// blocks that the server writes into, and fresh huge-page blocks for grabs
// that find none idle. Only the files of the X11 display layer include this
// header.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/desktop.h"

namespace dcap {
namespace x11 {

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
// of other sizes make way when a grab of a new size needs room within
// kMaxTotalBytes (the screen was resized, rectangles of another size are
// grabbed), and all idle blocks go once no grab has wanted one for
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

  static SharedBlockPool& instance();

  // An idle block of `bytes` (rounded up to whole pages), or null when none
  // is idle. A miss has a new block of that size prepared in the background
  // (one at a time, while all blocks together stay within kMaxTotalBytes):
  // a fresh segment costs page faults on both sides of the connection, many
  // times the grab itself, and the caller is better off with its plain path
  // meanwhile.
  Block* acquire(size_t bytes);

  // Takes back a block that was acquired but not handed on.
  void giveBack(Block* block) noexcept;

  void release(uint8_t* data) noexcept override;

  // The segments of dropped blocks that `connection` still has attached;
  // its next user detaches them (the caller sends them at once).
  std::vector<ShmSeg> takeDetaches(uint64_t connection);

  bool detachesPending();

  // Drops every idle block when no grab has wanted one for kIdleReleaseMs.
  void releaseIdle();

  // A connection closed: its attachments are gone with it.
  void forgetConnection(uint64_t connection);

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
  static uint64_t nowMs();

  void settleLocked(Zombie* zombie);

  static size_t roundToPages(size_t bytes);

  void forgetLocked(Block& block);

  // Makes blocks of `size` on a thread of their own until kSpareBlocks of
  // that size are idle or the total reaches kMaxTotalBytes. One such thread
  // at a time.
  void prepareInBackground(size_t size);

  bool wantsSpareLocked(size_t size) const;

  // A new segment of `size` bytes, mapped and faulted in; null when none can
  // be made.
  static Block* makeBlock(size_t size);

  void unmap(Block* block);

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

// Pixel blocks of whole-screen grabs that found no pooled block idle:
// private memory in transparent huge pages where the system offers them
// (madvise mode), so that the first touch of a 4K screen's 33 MB costs a few
// dozen page faults instead of eight thousand. Blocks under a huge page, or
// where the mapping fails, are malloc'd by the caller instead.
class FreshBlocks final : public PixelBlockOwner {
 public:
  static FreshBlocks& instance();

  uint8_t* allocate(size_t length);

  void release(uint8_t* data) noexcept override;

 private:
  std::mutex mutex_;
  std::unordered_map<uint8_t*, size_t> sizes_;
};

// Drops what the pool of shared blocks keeps for a connection that closes
// (the server detaches its segments itself).
void forgetConnectionBlocks(uint64_t serial);

}  // namespace x11
}  // namespace dcap
