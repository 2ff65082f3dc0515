// Throughput of GET "/api/health" under load from wrk, a second process:
// first against a bare httplib server that answers the same JSON text with
// nothing around it, then against the real server (start_server in a
// temporary data directory) with its hooks, so the counter "vs_bare" shows
// what the hooks and handler wrapping cost. Both servers run in this process
// on loopback ports; wrk drives each for kLoadSeconds.
//
// Needs /usr/bin/wrk (Debian package wrk); without it both figures are
// skipped with a message.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/paths.h"
#include "server/server.h"

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr char kWrk[] = "/usr/bin/wrk";
constexpr int kLoadThreads = 2;
constexpr int kLoadConnections = 16;
constexpr int kLoadSeconds = 5;
constexpr char kHealthBody[] = R"({"mode":"local","schema_version":3,"status":"ok","version":"1.2.6"})";

// The bare server's figure, for the ratio of the real one.
double g_bare_requests_per_second = 0;

int free_loopback_port() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(sock);
  return port;
}

struct LoadResult {
  std::string error;  // empty on success
  double requests_per_second = 0;
  double non_2xx = 0;
  double socket_errors = 0;
};

// Runs wrk against the health route and reads its summary.
LoadResult run_load(int port) {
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
                                   "-t" + std::to_string(kLoadThreads),
                                   "-c" + std::to_string(kLoadConnections),
                                   "-d" + std::to_string(kLoadSeconds) + "s",
                                   "http://127.0.0.1:" + std::to_string(port) + "/api/health"};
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

void report(benchmark::State& state, const LoadResult& load) {
  if (!load.error.empty()) {
    state.SkipWithError(load.error.c_str());
    return;
  }
  state.SetIterationTime(kLoadSeconds);
  state.counters["requests_per_s"] = load.requests_per_second;
  state.counters["non_2xx"] = load.non_2xx;
  state.counters["socket_errors"] = load.socket_errors;
}

void BM_HealthBareHttplib(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  httplib::Server server;
  // The same socket setting as the real server, so only the hooks differ.
  server.set_tcp_nodelay(true);
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHealthBody, "application/json; charset=utf-8");
  });
  const int port = free_loopback_port();
  if (!server.bind_to_port("127.0.0.1", port)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    server.listen_after_bind();
    ended = true;
  });
  while (!server.is_running() && !ended) std::this_thread::yield();
  LoadResult load;
  for (auto _ : state) load = run_load(port);
  server.stop();
  listener.join();
  g_bare_requests_per_second = load.requests_per_second;
  report(state, load);
}

void BM_HealthNorvane(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (fs::temp_directory_path() / "norvane-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = tmpl;
  // Everything the server writes stays in the temporary folder.
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  // The fonts are copied beside the console program of the build tree.
  setenv("NORVANE_FONT_DIR", (exe_dir() / ".." / "apps" / "server" / "fonts").c_str(), 0);

  LoadResult load;
  {
    ServerOptions options;
    options.data_dir = dir / "data";
    options.port = free_loopback_port();
    std::unique_ptr<ServerHandle> handle;
    try {
      handle = start_server(options);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      fs::remove_all(dir);
      return;
    }
    for (auto _ : state) load = run_load(options.port);
  }
  fs::remove_all(dir);
  report(state, load);
  if (load.error.empty() && g_bare_requests_per_second > 0) {
    state.counters["vs_bare"] = load.requests_per_second / g_bare_requests_per_second;
  }
}

BENCHMARK(BM_HealthBareHttplib)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HealthNorvane)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
