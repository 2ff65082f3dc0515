// Load from wrk, a second process, against a server of this process on a
// loopback port: the benchmarks of the HTTP service share it.
//
// run_wrk drives one path for kLoadSeconds with kLoadThreads threads and
// kLoadConnections connections, or as many as given (plus any request headers, such as a session
// cookie) and reads wrk's summary: requests per second, the latency
// distribution (with --latency), non-2xx answers and socket errors. Needs
// /usr/bin/wrk (Debian package wrk); without it the result carries an error
// text and the benchmark skips with it.
#ifndef NORVANE_BENCH_WRK_LOAD_H_
#define NORVANE_BENCH_WRK_LOAD_H_

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace norvane::bench {

inline constexpr char kWrk[] = "/usr/bin/wrk";
inline constexpr int kLoadThreads = 2;
inline constexpr int kLoadConnections = 16;
inline constexpr int kLoadSeconds = 5;

struct LoadResult {
  std::string error;  // empty on success
  double requests_per_second = 0;
  double non_2xx = 0;
  double socket_errors = 0;
  // Milliseconds; 0 when wrk did not print them.
  double latency_avg_ms = 0;
  double latency_p50_ms = 0;
  double latency_p99_ms = 0;
};

// A wrk duration such as "512.00us", "1.25ms" or "2.01s" in milliseconds.
inline double wrk_millis(const std::string& text) {
  double value = 0;
  std::istringstream in(text);
  in >> value;
  std::string unit;
  in >> unit;
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;  // "ms"
}

inline LoadResult run_wrk(int port, const std::string& path, const std::vector<std::string>& headers = {},
                          int connections = kLoadConnections) {
  LoadResult result;
  if (access(kWrk, X_OK) != 0) {
    result.error = "wrk not found (apt-get install wrk)";
    return result;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = "pipe failed";
    return result;
  }
  std::vector<std::string> args = {kWrk,
                                   "--latency",
                                   "-t" + std::to_string(std::min(kLoadThreads, connections)),
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(kLoadSeconds) + "s"};
  for (const auto& h : headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kWrk, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.error = "wrk failed: " + output;
    return result;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") words >> result.requests_per_second;
    if (first == "Latency") {
      // "Latency   1.02ms  312.00us  12.00ms   90.00%"
      // (not the "Latency Distribution" title of the percentiles)
      std::string avg;
      words >> avg;
      if (avg != "Distribution") result.latency_avg_ms = wrk_millis(avg);
    }
    if (first == "50%" || first == "99%") {
      std::string value;
      words >> value;
      (first == "50%" ? result.latency_p50_ms : result.latency_p99_ms) = wrk_millis(value);
    }
    if (first == "Non-2xx") {
      std::string skip;
      words >> skip >> skip >> skip >> result.non_2xx;  // "or 3xx responses: N"
    }
    if (first == "Socket") {
      // "Socket errors: connect A, read B, write C, timeout D"
      std::string word;
      double value = 0;
      while (words >> word) {
        if (std::istringstream(word) >> value) result.socket_errors += value;
      }
    }
  }
  if (result.requests_per_second <= 0) result.error = "no Requests/sec in: " + output;
  return result;
}

// The figures as counters of a benchmark run with manual time.
inline void report_load(benchmark::State& state, const LoadResult& load) {
  if (!load.error.empty()) {
    state.SkipWithError(load.error.c_str());
    return;
  }
  state.SetIterationTime(kLoadSeconds);
  state.counters["requests_per_s"] = load.requests_per_second;
  state.counters["latency_avg_ms"] = load.latency_avg_ms;
  state.counters["latency_p50_ms"] = load.latency_p50_ms;
  state.counters["latency_p99_ms"] = load.latency_p99_ms;
  state.counters["non_2xx"] = load.non_2xx;
  state.counters["socket_errors"] = load.socket_errors;
}

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_WRK_LOAD_H_
