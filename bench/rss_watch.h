// The process's resident memory as the memory benchmarks report it: now, and
// its peak over a stretch of work, sampled on a thread of its own.
#ifndef NORVANE_BENCH_RSS_WATCH_H_
#define NORVANE_BENCH_RSS_WATCH_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace norvane::bench {

inline constexpr double kBytesPerMib = 1024.0 * 1024.0;

inline double rss_mib() { return static_cast<double>(platform::resident_memory_bytes()) / kBytesPerMib; }

// Samples rss_mib() every `interval` from construction until end(), which
// returns the highest sample.
class PeakWatch {
 public:
  explicit PeakWatch(std::chrono::milliseconds interval) {
    sampler_ = std::thread([this, interval] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_mib());
        std::this_thread::sleep_for(interval);
      }
    });
  }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  ~PeakWatch() { end(); }

  double end() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_RSS_WATCH_H_
