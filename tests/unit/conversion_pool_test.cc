#include "common/conversion_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace dcap {
namespace {

// Each batch's wait() returns only once all of its own tasks have run and
// their writes are visible, while other threads fill the queue with theirs.
TEST(ConversionPool, WaitReturnsWhenEveryTaskOfItsBatchHasRun) {
  ConversionPool& pool = ConversionPool::instance();
  constexpr int kThreads = 4, kBatches = 50, kTasks = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &failures] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<int> done(kTasks, 0);
        ConversionPool::Batch batch;
        for (int i = 0; i < kTasks; ++i) {
          pool.submit(batch, [&done, i] {
            // A task slower than its submission keeps wait() honest.
            if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            done[i] = i + 1;
          });
        }
        batch.wait();
        for (int i = 0; i < kTasks; ++i) {
          if (done[i] != i + 1) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A batch that a worker has not reached yet does not hold up another one:
// a task that waits for a second batch to finish completes.
TEST(ConversionPool, BatchesOfDifferentThreadsFinishIndependently) {
  ConversionPool& pool = ConversionPool::instance();
  if (pool.workers() < 2) GTEST_SKIP() << "needs two workers";
  std::atomic<bool> secondDone{false};
  ConversionPool::Batch first;
  pool.submit(first, [&secondDone] {
    while (!secondDone.load()) std::this_thread::yield();
  });
  ConversionPool::Batch second;
  int value = 0;
  pool.submit(second, [&value] { value = 7; });
  second.wait();
  EXPECT_EQ(value, 7);
  secondDone.store(true);
  first.wait();
}

}  // namespace
}  // namespace dcap
