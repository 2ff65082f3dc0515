// The process's resident memory as the memory benchmarks report it: now, and
// its peak over a stretch of work, sampled on a thread of its own; and the
// peak of any other figure of the process sampled the same way.
#ifndef NORVANE_BENCH_RSS_WATCH_H_
#define NORVANE_BENCH_RSS_WATCH_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace norvane::bench {

inline constexpr double kBytesPerMib = 1024.0 * 1024.0;

inline double rss_mib() { return static_cast<double>(platform::resident_memory_bytes()) / kBytesPerMib; }

// Samples `sample` every `interval` from construction until end(), which
// returns the highest sample.
class PeakSampler {
 public:
  PeakSampler(std::chrono::milliseconds interval, std::function<double()> sample) {
    sampler_ = std::thread([this, interval, sample = std::move(sample)] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), sample());
        std::this_thread::sleep_for(interval);
      }
    });
  }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() { end(); }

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

// The peak of rss_mib().
class PeakWatch : public PeakSampler {
 public:
  explicit PeakWatch(std::chrono::milliseconds interval) : PeakSampler(interval, rss_mib) {}
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_RSS_WATCH_H_
