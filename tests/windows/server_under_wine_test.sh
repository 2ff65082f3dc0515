#!/usr/bin/env bash
# The Windows console server run under Wine and spoken to over HTTP from
# Linux: health, the local sign-in through the page's token with the forced
# password change, a device created, edited and deleted, a workbook exported
# and imported again, a second server on the same data directory refused
# with "instance_in_use" (exit code 3), and one on another data directory
# at the same port refused with "port_in_use" (exit code 1) and the Windows
# command that shows the port's holder. Prints one line per check and closes
# with "N passed, N failed"; the exit code is 1 when a check failed.
#
# Usage: tests/windows/server_under_wine_test.sh BUILD_DIR (build-win)
set -uo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR}")
server=$build/apps/server/norvane-server.exe
# The version the build was made with, from its generated header.
version=$(sed -n 's/.*kVersionText\[\] = "\(.*\)";/\1/p' "$build/generated/norvane_version.h")
: "${version:?no version text in $build/generated/norvane_version.h}"
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

# Ports are drawn below Linux's ephemeral range, like the C++ suites do.
first_port=20000
last_port=32767
# 18080 is the desktop program's port; the draw never meets it, but say so.
reserved_port=18080
# The first start under a new Wine prefix prepares the prefix first; a
# refused start ends within the same limit.
start_limit_seconds=120

# shellcheck source=tests/windows/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
check_contains() {
  local name=$1 text=$2 part=$3
  if [[ "$text" == *"$part"* ]]; then check "$name" yes yes; else check "$name" "$text" "…$part…"; fi
}
# As check_contains on the file's text, once the file holds the part or the
# settling limit has passed: the server writes its output after it begins
# to answer, so a first read may come before it.
holds() { grep -qF -- "$2" "$1" 2>/dev/null && echo yes; }
check_file_contains() {
  local name=$1 file=$2 part=$3
  settled yes "$settle_limit_seconds" holds "$file" "$part" >/dev/null
  check_contains "$name" "$(cat "$file")" "$part"
}

# Waits for a program that should end by itself and returns its exit code;
# one still running after the start limit is ended (and fails its check).
exit_code_of() {
  local pid=$1
  for _ in $(seq "$start_limit_seconds"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  wait "$pid"
}

free_port() {
  local port
  while :; do
    port=$((first_port + RANDOM % (last_port - first_port + 1)))
    [ "$port" -ne "$reserved_port" ] || continue
    ss -ltnH "( sport = :$port )" | grep -q . || { echo "$port"; return; }
  done
}

work=$(mktemp -d "$build/integration-XXXXXX")
server_pid=
finish() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# A Chinese folder name: the arguments must reach the program as Unicode,
# whatever the ANSI code page of the Wine prefix is.
data_dir="Z:${work//\//\\}\\数据"
port=$(free_port)
base=http://127.0.0.1:$port
jar=$work/cookies
json=(-H "Content-Type: application/json" -H "X-Requested-With: Norvane")

wine "$server" --port "$port" --data-dir "$data_dir" >"$work/out.txt" 2>"$work/err.txt" &
server_pid=$!

health=
for _ in $(seq "$start_limit_seconds"); do
  health=$(curl -s --max-time 2 "$base/api/health") && [ -n "$health" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 1
done
check_contains "health answers" "$health" '"status":"ok"'
if [[ "$health" != *'"status":"ok"'* ]]; then
  echo "server output:"; cat "$work/out.txt" "$work/err.txt"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi
check_file_contains "the banner is UTF-8" "$work/out.txt" "Norvane 本地版 $version"
# The database is opened before the server listens.
check "the data directory has its Chinese name on disk" "$(test -f "$work/数据/devicedb.db" && echo yes)" yes
check_file_contains "the banner names the data directory" "$work/out.txt" "数据目录: $data_dir"
check_file_contains "the banner names the listen address" "$work/out.txt" "监听地址: 127.0.0.1:$port"

# The page carries the local token; the local session signs its account in.
token=$(curl -s "$base/" | sed -n 's/.*<meta name="norvane-local-token" content="\([0-9a-f]*\)".*/\1/p')
check "the page carries a local token" "${#token}" 24
code=$(curl -s -o "$work/body" -w '%{http_code}' -c "$jar" "${json[@]}" -d "{\"token\":\"$token\"}" \
  "$base/api/session/local")
check "local sign-in" "$code" 200
code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" "$base/api/devices")
check "the first-start account must change its password first" "$code" 403
code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" "${json[@]}" -d '{"new_password":"Wine-Test-2026"}' \
  "$base/api/users/password")
check "forced password change" "$code" 200

# A device through its life.
device='{"dev_name":"冷水机组","location":"地下一层","control_range":"A座","phone":"13800000000"}'
code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" "${json[@]}" -d "$device" "$base/api/devices")
check "create a device" "$code" 201
id=$(sed -n 's/.*"id":\([0-9]*\).*/\1/p' "$work/body")
edited='{"dev_name":"冷水机组","location":"地下二层","control_range":"A座","phone":"13800000000","version":1}'
code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" "${json[@]}" -X PUT -d "$edited" "$base/api/devices/$id")
check "edit the device" "$code" 200
stored=$(curl -s -b "$jar" "$base/api/devices/$id")
check_contains "the edit is stored" "$stored" '"location":"地下二层"'
check_contains "the edit raised the version" "$stored" '"version":2'
code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" "${json[@]}" -X PUT -d "$edited" "$base/api/devices/$id")
check "a stale version conflicts" "$code" 409

# The ledger as a workbook and back.
code=$(curl -s -o "$work/ledger.xlsx" -w '%{http_code}' -b "$jar" "$base/api/devices/export")
check "export the ledger" "$code" 200
check "the export is a ZIP archive" "$(head -c 2 "$work/ledger.xlsx")" "PK"
code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" -H "X-Requested-With: Norvane" \
  --data-binary @"$work/ledger.xlsx" "$base/api/devices/import")
check "import the exported workbook" "$code" 200
check_contains "the import counts the row as a duplicate" "$(cat "$work/body")" '"duplicates":1'
check_contains "the import adds the row" "$(cat "$work/body")" '"imported":1'

for device_id in $(curl -s -b "$jar" "$base/api/devices" | grep -o '"id":[0-9]*' | cut -d: -f2); do
  version=$(curl -s -b "$jar" "$base/api/devices/$device_id" | sed -n 's/.*"version":\([0-9]*\).*/\1/p')
  code=$(curl -s -o "$work/body" -w '%{http_code}' -b "$jar" -H "X-Requested-With: Norvane" -X DELETE \
    "$base/api/devices/$device_id?version=$version")
  check "delete device $device_id" "$code" 200
done
check_contains "the ledger is empty" "$(curl -s -b "$jar" "$base/api/devices")" '"total":0'

# A second server on the same data directory.
wine "$server" --port "$(free_port)" --data-dir "$data_dir" >"$work/out2.txt" 2>"$work/err2.txt" &
exit_code_of $!
check "a second server exits with 3" "$?" 3
check_contains "a second server is refused" "$(cat "$work/err2.txt")" "启动失败[instance_in_use]: 数据目录已被另一个 Norvane 进程占用"
check_contains "the refusal names the holder" "$(cat "$work/err2.txt")" "，监听 127.0.0.1:$port"

# Another data directory at the port the first server holds.
wine "$server" --port "$port" --data-dir "$data_dir-2" >"$work/out3.txt" 2>"$work/err3.txt" &
exit_code_of $!
check "a server at a taken port exits with 1" "$?" 1
check_contains "the refusal names netstat" "$(tr -d '\r' <"$work/err3.txt")" \
  "启动失败[port_in_use]: 无法监听 127.0.0.1:$port（端口被占用）。请换端口：--port $((port + 1))，或查看占用：netstat -ano | findstr :$port"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
