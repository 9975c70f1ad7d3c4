/*
 * Hands conversion tasks from submitting threads to detached workers through one locked queue.
 * submit() counts a task in its Batch before queueing it, and a worker takes it off the count
 * after running it, so a batch must outlive its last task.
 */
#include "common/conversion_pool.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace dcap {

ConversionPool& ConversionPool::instance() {
  // Never destroyed: its threads sleep until the process ends.
  static auto* pool = new ConversionPool();
  return *pool;
}

void ConversionPool::submit(Batch& batch, std::function<void()> task) {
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

ConversionPool::ConversionPool() {
  // Leave a core to the grabbing thread and one to the X server.
  unsigned cores = std::thread::hardware_concurrency();
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  // For example, 1 core gives no workers, 2 or 3 give one, 4 give two, and 6 or more give four.
  workers_ = cores <= 1 ? 0 : std::min<size_t>(4, std::max<unsigned>(1, cores - 2));
  for (size_t i = 0; i < workers_; ++i) std::thread([this] { loop(); }).detach();
}

void ConversionPool::loop() {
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
    // Notified under the batch's lock: a waiter cannot return and destroy the batch before this
    // thread lets go.
    if (--batch.pending_ == 0) batch.done_.notify_all();
  }
}

}  // namespace dcap
