// Many LAN hosts holding idle connections cannot take the server's
// descriptors: the real program in a network namespace of its own, whose
// loopback carries the server's address, 50 client addresses and one more
// for the office user. The server starts with a soft descriptor limit of
// 1,024 under a hard one of 4,096, as a default system session has it
// (1,024 is what 32 connections from each of 32 addresses take).
//
// Nor can slow sign-in bodies from many hosts shut the office out: under a
// hard limit of 1,024 descriptors the server serves 768 connections at once,
// which 24 addresses fill with sign-ins that announce a body and send one
// byte of it; a client from another address is served all the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "tests/apps/server_program.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr int kFloodAddresses = 50;
constexpr int kSocketsPerAddress = 32;  // an office's worth, under the per-address cap
constexpr int kFloodSockets = kFloodAddresses * kSocketsPerAddress;

// Sets up the addresses, gives root a known password, runs the server in
// network mode under the lowered limit and the client beside it.
// Arguments: server, data dir, server out, server err, port, client, result.
constexpr char kNamespaceScript[] = R"(set -u
ip link set lo up
ip addr add 10.9.0.1/32 dev lo
for i in $(seq 1 50); do ip addr add 10.9.1.$i/32 dev lo; done
ip addr add 10.9.2.1/32 dev lo
printf 'Root-pass-2024\nRoot-pass-2024\n' | "$1" --data-dir "$2" --set-password root >/dev/null || exit 102
prlimit --nofile=1024:4096 "$1" --server --listen 10.9.0.1 --port "$5" --data-dir "$2" >"$3" 2>"$4" &
pid=$!
prlimit --nofile=4096:4096 /usr/bin/python3 "$6" "$pid" "$5" >"$7"
code=$?
kill $pid
wait $pid
exit $code
)";

// Holds 32 idle connections from each of the 50 flood addresses, waits
// until the server has accepted them all, then signs in as root from the
// office address, completes the forced password change and makes a backup,
// and finally counts the flood connections the server still holds. Each
// flood connection has sent a request line and nothing more, so the server
// holds it for the head's deadline (10 s) rather than the idle time-out
// (5 s); a machine so busy that the calls outlast it cannot show what the
// server held through them, so the script says whether they did. Prints
// what it saw as one JSON object.
constexpr char kClientScript[] = R"(import http.client, json, os, socket, sys, time
pid, port = int(sys.argv[1]), int(sys.argv[2])
server = "10.9.0.1"

# The flood connections the server has accepted: its descriptors that are
# sockets from a 10.9.1.x address (/proc/net/tcp writes addresses as
# little-endian hexadecimal).
def flood_held():
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            f = line.split()
            if f[1] == "0100090A:%04X" % port and f[2][2:8] == "01090A":
                inodes.add("socket:[%s]" % f[9])
    fd_dir = "/proc/%d/fd" % pid
    held = 0
    for fd in os.listdir(fd_dir):
        try:
            held += os.readlink(os.path.join(fd_dir, fd)) in inodes
        except OSError:
            pass
    return held

def call(method, path, body=None, sid=""):
    c = http.client.HTTPConnection(server, port, timeout=30, source_address=("10.9.2.1", 0))
    headers = {"X-Requested-With": "Norvane"}
    if sid:
        headers["Cookie"] = "sid=" + sid
    c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    r = c.getresponse()
    data = r.read().decode()
    c.close()
    return r.status, data, r.getheader("Set-Cookie") or ""

for _ in range(600):
    try:
        if call("GET", "/api/health")[0] == 200:
            break
    except OSError:
        pass
    time.sleep(0.1)
soft_limit = 0
with open("/proc/%d/limits" % pid) as limits:
    for line in limits:
        if line.startswith("Max open files"):
            soft_limit = int(line.split()[3])
held = []
flood_start = time.time()
for a in range(1, 51):
    for _ in range(32):
        s = socket.socket()
        s.bind(("10.9.1.%d" % a, 0))
        s.connect((server, port))
        s.sendall(b"GET /api/health HTTP/1.1\r\n")
        held.append(s)
# The server holds each of them for the head's deadline from its request
# line on: wait for all of them well inside it.
deadline = flood_start + 8
while flood_held() < len(held) and time.time() < deadline:
    time.sleep(0.05)
out = {"soft_limit": soft_limit, "held": flood_held()}
status, body, cookie = call("POST", "/api/session/login", {"username": "root", "password": "Root-pass-2024"})
sid = cookie.split(";")[0].split("=", 1)[1] if cookie.startswith("sid=") else ""
out["login"] = status
out["change"] = call("POST", "/api/users/password", {"new_password": "Root-pass-2025"}, sid)[0]
out["backup"], out["backup_body"], _ = call("POST", "/api/system/backup", {}, sid)
still_open = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1):
            still_open += 1
    except BlockingIOError:
        still_open += 1
    except OSError:
        pass
out["still_open"] = still_open
out["held_at_end"] = flood_held()
# Whether the calls ended before the flood's first head deadline could, so
# that the counts above still tell whether the server let any go.
out["within_head_deadline"] = time.time() - flood_start < 9
print(json.dumps(out))
)";

class ConnectionFloodTest : public testing::ServerProgramTest {
 protected:
  void SetUp() override {
    testing::ServerProgramTest::SetUp();
    testing::ChildLaunch probe;
    probe.program = "/usr/bin/unshare";
    probe.args = {"-n", "ip", "addr", "add", "10.9.0.1/32", "dev", "lo"};
    probe.out = temp_ / "probe.out";
    probe.err = temp_ / "probe.err";
    testing::ChildProcess child(probe);
    if (child.wait_exit() != 0) {
      GTEST_SKIP() << "cannot make a network namespace here (needs root and unshare): "
                   << testing::read_file(probe.err);
    }
  }
};

TEST_F(ConnectionFloodTest, IdleSocketsFromFiftyAddressesLeaveRoomForSignInAndBackup) {
  const fs::path script = temp_ / "flood.sh";
  const fs::path client = temp_ / "client.py";
  testing::write_file(script, kNamespaceScript);
  testing::write_file(client, kClientScript);
  const int code = run_namespace_script(script, {std::to_string(testing::free_loopback_port()), client.string(),
                                                (temp_ / "result.json").string()});
  const std::string trace = testing::read_file(temp_ / "server.out") + testing::read_file(temp_ / "server.err") +
                            testing::read_file(temp_ / "script.err");
  ASSERT_EQ(code, 0) << trace;
  const auto result = nlohmann::json::parse(testing::read_file(temp_ / "result.json"), nullptr, false);
  ASSERT_TRUE(result.is_object()) << testing::read_file(temp_ / "result.json") << trace;
  EXPECT_EQ(result["soft_limit"], 4096);
  EXPECT_EQ(result["held"], kFloodSockets);
  EXPECT_EQ(result["login"], 200);
  EXPECT_EQ(result["change"], 200);
  EXPECT_EQ(result["backup"], 201) << result["backup_body"];
  // On a machine so busy that the calls outlasted the head deadline, the
  // server has rightly closed the flood by then; only a faster run can show
  // that it gave none of it up for the calls.
  if (result["within_head_deadline"] == true) {
    EXPECT_EQ(result["still_open"], kFloodSockets);
    EXPECT_EQ(result["held_at_end"], kFloodSockets);
  }
  EXPECT_EQ(testing::read_file(temp_ / "server.err"), "");
}

constexpr int kTrickleAddresses = 24;
constexpr int kTrickleSockets = kTrickleAddresses * kSocketsPerAddress;  // the whole cap under 1,024
constexpr int kProbes = 5;

// Arguments as kNamespaceScript.
constexpr char kTrickleNamespaceScript[] = R"(set -u
ip link set lo up
ip addr add 10.9.0.1/32 dev lo
for i in $(seq 1 24); do ip addr add 10.9.1.$i/32 dev lo; done
ip addr add 10.9.2.1/32 dev lo
prlimit --nofile=1024:1024 "$1" --server --listen 10.9.0.1 --port "$5" --data-dir "$2" >"$3" 2>"$4" &
pid=$!
prlimit --nofile=4096:4096 /usr/bin/python3 "$6" "$pid" "$5" >"$7"
code=$?
kill $pid
wait $pid
exit $code
)";

// Opens 32 sign-ins from each of the 24 trickle addresses, each a head that
// announces 60,000 bytes and the first byte of them; waits until the server
// holds them all; then asks GET "/api/health" kProbes times from the office
// address, each on a new connection, and prints the statuses as one JSON
// object.
constexpr char kTrickleClientScript[] = R"(import http.client, json, os, socket, sys, time
pid, port = int(sys.argv[1]), int(sys.argv[2])
server = "10.9.0.1"

def trickles_held():
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            f = line.split()
            if f[1] == "0100090A:%04X" % port and f[2][2:8] == "01090A":
                inodes.add("socket:[%s]" % f[9])
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held += os.readlink(os.path.join("/proc/%d/fd" % pid, fd)) in inodes
        except OSError:
            pass
    return held

def health():
    c = http.client.HTTPConnection(server, port, timeout=30, source_address=("10.9.2.1", 0))
    c.request("GET", "/api/health")
    status = c.getresponse().status
    c.close()
    return status

for _ in range(600):
    try:
        if health() == 200:
            break
    except OSError:
        pass
    time.sleep(0.1)
head = (b"POST /api/session/login HTTP/1.1\r\nHost: 10.9.0.1\r\nX-Requested-With: Norvane\r\n"
        b"Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n{")
held = []
for a in range(1, 25):
    for _ in range(32):
        s = socket.socket()
        s.bind(("10.9.1.%d" % a, 0))
        s.connect((server, port))
        s.sendall(head)
        held.append(s)
for _ in range(600):
    if trickles_held() >= len(held):
        break
    time.sleep(0.05)
out = {"held": trickles_held(), "probes": []}
for _ in range(5):
    try:
        out["probes"].append(health())
    except OSError as e:
        out["probes"].append(str(e))
print(json.dumps(out))
)";

TEST_F(ConnectionFloodTest, SlowSignInBodiesFillingEveryPlaceLeaveRoomForAnotherClient) {
  const fs::path script = temp_ / "trickle.sh";
  const fs::path client = temp_ / "client.py";
  testing::write_file(script, kTrickleNamespaceScript);
  testing::write_file(client, kTrickleClientScript);
  const int code = run_namespace_script(script, {std::to_string(testing::free_loopback_port()), client.string(),
                                                (temp_ / "result.json").string()});
  const std::string trace = testing::read_file(temp_ / "server.err") + testing::read_file(temp_ / "script.err");
  ASSERT_EQ(code, 0) << trace;
  const auto result = nlohmann::json::parse(testing::read_file(temp_ / "result.json"), nullptr, false);
  ASSERT_TRUE(result.is_object()) << testing::read_file(temp_ / "result.json") << trace;
  EXPECT_EQ(result["held"], kTrickleSockets);
  EXPECT_EQ(result["probes"], nlohmann::json(std::vector<int>(kProbes, 200)));
}

}  // namespace
}  // namespace norvane
