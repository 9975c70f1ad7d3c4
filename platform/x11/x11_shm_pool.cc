#include "platform/x11/x11_shm_pool.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "platform/x11/x11_display.h"

namespace dcap {
namespace x11 {

SharedBlockPool& SharedBlockPool::instance() {
  // Never destroyed: Buffers may be released while the process exits.
  static auto* pool = new SharedBlockPool();
  return *pool;
}

SharedBlockPool::Block* SharedBlockPool::acquire(size_t bytes) {
  const size_t size = roundToPages(bytes);
  std::vector<Block*> dropped;
  Block* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->size == size) {
        found = *it;
        idle_.erase(it);
        break;
      }
    }
    if (!found) {
      // Room for blocks of this size within the bound: idle blocks of other
      // sizes (a screen that was resized, rectangles no longer grabbed) make
      // way, oldest first. Blocks of several sizes stay while they fit, so
      // that grabs of two sizes in turn each find theirs.
      size_t freed = 0;
      for (auto it = idle_.begin();
           it != idle_.end() && totalBytes_ - freed + size > kMaxTotalBytes;) {
        if ((*it)->size != size) {
          freed += (*it)->size;
          idleBytes_ -= (*it)->size;
          dropped.push_back(*it);
          it = idle_.erase(it);
        } else {
          ++it;
        }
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

void SharedBlockPool::giveBack(Block* block) noexcept { release(block->addr); }

void SharedBlockPool::release(uint8_t* data) noexcept {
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

std::vector<ShmSeg> SharedBlockPool::takeDetaches(uint64_t connection) {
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

bool SharedBlockPool::detachesPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !detaches_.empty();
}

void SharedBlockPool::releaseIdle() {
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

void SharedBlockPool::forgetConnection(uint64_t connection) {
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

uint64_t SharedBlockPool::nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SharedBlockPool::settleLocked(Zombie* zombie) {
  if (zombie == nullptr || --zombie->pending > 0) return;
  totalBytes_ -= zombie->size;
  delete zombie;
}

size_t SharedBlockPool::roundToPages(size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  return (bytes + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
         static_cast<size_t>(page);
}

void SharedBlockPool::forgetLocked(Block& block) {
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

void SharedBlockPool::prepareInBackground(size_t size) {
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

bool SharedBlockPool::wantsSpareLocked(size_t size) const {
  size_t spare = 0;
  for (const Block* b : idle_) spare += b->size == size ? 1 : 0;
  return spare < kSpareBlocks && totalBytes_ + size <= kMaxTotalBytes;
}

SharedBlockPool::Block* SharedBlockPool::makeBlock(size_t size) {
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

void SharedBlockPool::unmap(Block* block) {
  shmdt(block->addr);
  if (!block->zombie) {
    std::lock_guard<std::mutex> lock(mutex_);
    totalBytes_ -= block->size;
  }
  delete block;
}
void forgetConnectionBlocks(uint64_t serial) {
  SharedBlockPool::instance().forgetConnection(serial);
}

FreshBlocks& FreshBlocks::instance() {
  // Never destroyed: Buffers may be released while the process exits.
  static auto* blocks = new FreshBlocks();
  return *blocks;
}

uint8_t* FreshBlocks::allocate(size_t length) {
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

void FreshBlocks::release(uint8_t* data) noexcept {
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
void releaseIdleBlocks() { SharedBlockPool::instance().releaseIdle(); }

uint64_t idleBlockReleaseMs() { return SharedBlockPool::kIdleReleaseMs; }

bool detachesPending() { return SharedBlockPool::instance().detachesPending(); }

}  // namespace x11
}  // namespace dcap
