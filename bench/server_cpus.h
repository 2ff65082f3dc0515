// The CPUs a benchmark's in-process server runs on, apart from those of the
// clients that load it, so that one machine gives the figures of a smaller
// server computer: taskset would pin the whole process, clients included.
//
// The variable kServerCpusVariable names the server's CPUs in taskset's list
// form ("0-1", "0,2,4-5"). A thread takes its CPUs from the thread that
// started it, so a server started inside an OnCpus of the server's set keeps
// that set on every thread it ever starts (its listener, transport, workers,
// heartbeat and the database's checkpointer), while the clients, started
// later by the benchmark's own threads, keep the rest. Unset, both sets are
// every CPU the process may use and nothing moves.
//
// Linux only, like every benchmark: bench/ is not built for Windows.
#ifndef NORVANE_BENCH_SERVER_CPUS_H_
#define NORVANE_BENCH_SERVER_CPUS_H_

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace norvane::bench {

inline constexpr char kServerCpusVariable[] = "NORVANE_BENCH_SERVER_CPUS";

struct CpuSplit {
  cpu_set_t server;   // the server's threads
  cpu_set_t clients;  // every other thread: the allowed CPUs less the server's, or all when none would be left
  bool pinned = false;
  std::string error;  // a value that names no CPU this process may use
};

// The CPUs of a set in taskset's list form.
inline std::string cpu_list_text(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
    if (last > cpu) out += '-' + std::to_string(last);
    cpu = last;
  }
  return out;
}

// A list in taskset's form into `set`; false when it is not one.
inline bool parse_cpu_list(std::string_view text, cpu_set_t& set) {
  CPU_ZERO(&set);
  if (text.empty()) return false;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    const std::string_view first_text = item.substr(0, dash);
    const std::string_view last_text = dash == std::string_view::npos ? first_text : item.substr(dash + 1);
    int first = 0;
    int last = 0;
    const auto parsed = [](std::string_view digits, int& out) {
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
      return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
    };
    if (!parsed(first_text, first) || !parsed(last_text, last) || first > last || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    start = comma + 1;
  }
  return true;
}

// The split kServerCpusVariable asks for. Call it before the process starts
// threads of its own: the calling thread's CPUs count as the process's.
inline CpuSplit server_cpus_from_environment() {
  CpuSplit split;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    split.error = "the process's CPUs cannot be read";
    return split;
  }
  split.server = allowed;
  split.clients = allowed;
  const auto value = platform::get_env(kServerCpusVariable);
  if (!value) return split;
  cpu_set_t asked;
  if (!parse_cpu_list(*value, asked)) {
    split.error = std::string(kServerCpusVariable) + "=" + *value + " is no CPU list such as 0-1";
    return split;
  }
  cpu_set_t outside;
  CPU_XOR(&outside, &asked, &allowed);
  CPU_AND(&outside, &outside, &asked);
  if (CPU_COUNT(&outside) > 0) {
    split.error = std::string(kServerCpusVariable) + "=" + *value + " names CPUs beyond this process's " +
                  cpu_list_text(allowed);
    return split;
  }
  split.server = asked;
  CPU_XOR(&split.clients, &allowed, &asked);
  if (CPU_COUNT(&split.clients) == 0) split.clients = allowed;
  split.pinned = true;
  return split;
}

// Moves the calling thread onto `set` for the object's lifetime, and back
// onto the CPUs it had at construction afterwards. Threads started meanwhile
// keep `set`.
class OnCpus {
 public:
  explicit OnCpus(const cpu_set_t& set) {
    CPU_ZERO(&before_);
    moved_ = sched_getaffinity(0, sizeof before_, &before_) == 0 && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~OnCpus() {
    if (moved_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OnCpus(const OnCpus&) = delete;
  OnCpus& operator=(const OnCpus&) = delete;

  // False when the move failed: the thread then stays where it was.
  bool moved() const { return moved_; }

 private:
  cpu_set_t before_;
  bool moved_ = false;
};

// Moves the calling thread onto `set` for good; false when it failed.
inline bool keep_on_cpus(const cpu_set_t& set) { return sched_setaffinity(0, sizeof set, &set) == 0; }

// What a benchmark's main does before any thread starts: reads the split,
// checks that the server's CPUs can be taken, and keeps the calling thread
// (and so every client thread it starts) on the clients' CPUs. On failure
// it says why on stderr, named by `program`, and returns false.
inline bool split_cpus_for(const char* program, CpuSplit& split) {
  split = server_cpus_from_environment();
  if (!split.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", program, split.error.c_str());
    return false;
  }
  if (!split.pinned) return true;
  const bool server_fits = OnCpus(split.server).moved();
  if (!server_fits || !keep_on_cpus(split.clients)) {
    std::fprintf(stderr, "%s: the threads cannot be moved onto the CPUs of %s\n", program, kServerCpusVariable);
    return false;
  }
  std::fprintf(stderr, "%s: the server's threads on CPUs %s, the clients' on %s\n", program,
               cpu_list_text(split.server).c_str(), cpu_list_text(split.clients).c_str());
  return true;
}

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_SERVER_CPUS_H_
