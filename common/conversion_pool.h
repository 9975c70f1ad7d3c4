// A few threads that convert pixels while the grabbing thread reads the next
// band of the screen from the server: the server's copy into the shared
// segment and the conversion into the caller's memory (which, being fresh,
// also costs its page faults) then overlap instead of adding up.
//
// Process-wide; any thread may submit. Its workers leave a core to the
// submitting thread and one to the display server: none on a machine of one
// core, where submit() runs each task at once on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace dcap {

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

  static ConversionPool& instance();

  size_t workers() const { return workers_; }

  // Runs `task` on a worker, or at once when there are none.
  void submit(Batch& batch, std::function<void()> task);

 private:
  ConversionPool();
  void loop();

  size_t workers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Batch*, std::function<void()>>> queue_;
};

}  // namespace dcap
