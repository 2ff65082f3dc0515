#!/usr/bin/env bash
# The Windows desktop program under Wine on a virtual display, on a machine
# without the WebView2 runtime (Wine cannot run it):
# - Norvane.exe probes for the runtime first, finds none and shows the fatal
#   box "Norvane 启动失败" with the runtime-missing text; it has started no
#   server, and it ends with exit code 1 once the box's OK button is pressed.
# - The test build norvane-test-shell.exe, which takes the runtime as
#   installed, goes on: its server answers health on 127.0.0.1:18080 and the
#   browser control's creation fails with the fatal box of WebView2 (the
#   request's or the environment's text with the failing code). While that
#   box is open a second copy shows the box with the server's
#   "instance_in_use" message and ends with 1, the first still serving;
#   closing the first box ends the first with 1 and frees the port.
# - The test build with the browser control left out (NORVANE_TEST_NO_WEBVIEW):
#   the window "设备管理卡" with its client area of 1080 x 720, the menu
#   "帮助" whose "关于 Norvane" shows the about box, the exit question whose
#   Cancel keeps the program and its server running and whose OK ends it
#   with 0 after the server stopped; and, when the server's exit flag is
#   set as after an update hand-off, the window closing by itself without
#   the question, the program ending with 0 and the server stopped.
# - Without WebView2Loader.dll beside it, either program shows the fatal box
#   with the runtime-missing text and ends with 1 (the loader is taken at run
#   time, so the system's loader never refuses the start).
# - An orderly end leaves what only an orderly stop leaves: the server's
#   heartbeat row deleted from the database (a fatal end keeps it), and the
#   next start serving at once.
# - At a display scale of 150 % (144 DPI) the window's client area is
#   1620 x 1080: 1080 x 720 at 96 DPI, scaled.
# - A Unix link to a folder, which Wine shows as a reparse point, takes its
#   name and is no plain folder for the platform calls of the desktop
#   program (the platform suite's link test, given the link).
# The boxes are closed as a user would: a key press sent to the box. Their
# texts and icons, and the menu's items, are read from Wine's own trace
# (the message box's text, the icon it loads, the menu items inserted).
# A window is found by its title as soon as it exists, before it is filled,
# sized and shown, and a port is released some time after its program
# ended: such checks wait for the state they expect (check_settled).
# Screenshots of the screen go to BUILD_DIR/desktop-under-wine-*.png.
#
# Prints one line per check and closes with "N passed, N failed"; the exit
# code is 1 when a check failed.
#
# Usage: tests/windows/desktop_under_wine_test.sh BUILD_DIR (build-win); it
# starts its own virtual display (xvfb-run) unless DISPLAY is set. The whole
# run holds the lock file of port 18080 that the Linux desktop program's
# tests take too, so the two may be started side by side.
set -uo pipefail
shopt -s extglob
build=$(realpath "${1:?usage: $0 BUILD_DIR}")
port_lock=/tmp/norvane-desktop-port-18080.lock
if [ -z "${NORVANE_DESKTOP_PORT_LOCKED:-}" ]; then
  # --close: the lock stays with flock itself, so that no program of the
  # test, Wine's server above all, keeps it after the test has ended.
  exec env NORVANE_DESKTOP_PORT_LOCKED=1 flock --close "$port_lock" "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  # Large enough for the window at 150 %.
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
export WINEPREFIX=$build/wine WINEDLLOVERRIDES="mscoree,mshtml="
# The message box's trace carries its text, the resource trace the icon it
# loads, the menu trace the items inserted.
trace_channels="-all,trace+msgbox,trace+resource,trace+menu"

port=18080
base=http://127.0.0.1:$port
fatal_caption="Norvane 启动失败"
window_title="设备管理卡"
about_text=$'设备管理卡\n物业设备台账与设备管理卡打印工具\n\n菜单栏「帮助 → 检查更新」触发自动版本检测。'
exit_question=$'退出 Norvane 会同时停止本地服务，未保存的编辑将丢失。\n确定退出？'
runtime_missing=$'未检测到 Microsoft Edge WebView2 Runtime。\n请先安装 Evergreen Runtime（Windows 10/11 通常已自带），再启动 Norvane。'
webview_tail=$'）。\n请确认已安装 Microsoft Edge WebView2 Runtime。'
instance_in_use="数据目录已被另一个 Norvane 进程占用："
# The first start under a new Wine prefix prepares the prefix first.
box_limit_seconds=120
# The stand-in update hand-off comes this long after the window opened.
handoff_delay_ms=2000
# A new window gets this long before keys are sent to it; keys that open a
# window are sent again when it has not opened within retry_seconds.
settle_seconds=1
retry_seconds=5
# A program stops within this once asked to.
end_limit_seconds=30
# The last holder of the port may still be ending, or a program that is no
# test may hold it for a while.
port_wait_seconds=300

# shellcheck source=tests/windows/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

work=$(mktemp -d "$build/desktop-wine-XXXXXX")
pids=()
dpi_raised=
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  if [ -n "$dpi_raised" ]; then
    WINEDEBUG=-all wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
  fi
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# The programs run from a folder of their own, so their data folder (beside
# the program) lies in the test's folder.
app=$work/app
mkdir -p "$app"
cp "$build/apps/desktop/Norvane.exe" "$build/apps/desktop/norvane-test-shell.exe" \
  "$build/apps/desktop/WebView2Loader.dll" "$app/"
cp -r "$build/apps/desktop/fonts" "$app/"
# The same programs without the WebView2 loader.
bare=$work/bare
mkdir -p "$bare"
cp "$build/apps/desktop/Norvane.exe" "$build/apps/desktop/norvane-test-shell.exe" "$bare/"
cp -r "$build/apps/desktop/fonts" "$bare/"

# The prefix gets a Chinese font for its dialogs, as a Chinese Windows has:
# the program's own print font stands in for Tahoma, the font of Wine's
# message boxes, so that the screenshots show the boxes' texts.
fonts_dir=$WINEPREFIX/drive_c/windows/Fonts
font_file=NotoSansSC-Regular.subset.ttf
font_family="Noto Sans CJK SC"
if [ ! -f "$fonts_dir/$font_file" ]; then
  mkdir -p "$fonts_dir"
  cp "$build/apps/desktop/fonts/$font_file" "$fonts_dir/"
  WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /t REG_SZ /d "$font_family" /f \
    >/dev/null 2>&1
fi

health() { curl -s --max-time 2 "$base/api/health"; }
port_busy() { ss -ltnH "( sport = :$port )" | grep -q .; }
port_state() { if port_busy; then echo busy; else echo free; fi; }
# The size of a window's client area, as "WIDTHxHEIGHT".
client_size() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: //p'; }

# The ids of the open windows with this title (by default the fatal box's),
# one a line.
windows_named() { xdotool search --name "^${1:-$fatal_caption}\$" 2>/dev/null | sort; }

# Waits for a window of that title (by default a fatal box) that is not
# among those given; prints its id once the window has had a moment to take
# the keyboard.
wait_new_box() {
  local known=$1 title=${2:-$fatal_caption} id
  for _ in $(seq $((box_limit_seconds * 2))); do
    id=$(comm -13 <(echo "$known") <(windows_named "$title") | grep . | head -1)
    if [ -n "$id" ]; then
      sleep "$settle_seconds"
      echo "$id"
      return
    fi
    sleep 0.5
  done
}

# Sends keys to a window until a window of that title opens, trying again
# (after leaving any half-open menu) when a key was lost; prints its id.
keys_until_open() {
  local title=$1 target=$2 id
  shift 2
  for _ in 1 2 3; do
    for key in "$@"; do press "$target" "$key"; done
    for _ in $(seq $((retry_seconds * 2))); do
      id=$(windows_named "$title" | head -1)
      if [ -n "$id" ]; then
        sleep "$settle_seconds"
        echo "$id"
        return
      fi
      sleep 0.5
    done
    press "$target" Escape
    press "$target" Escape
  done
}

# The text of the message box traced into a file, decoded from Wine's
# escaped form (\xxxx for characters beyond ASCII).
box_text() {
  python3 - "$1" <<'EOF'
import re, sys
data = open(sys.argv[1], encoding="utf-8", errors="replace").read()
found = re.findall(r'MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"', data)
text = found[-1] if found else ""
names = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
out, i = [], 0
while i < len(text):
    if text[i] == "\\" and i + 1 < len(text):
        if text[i + 1] in names:
            out.append(names[text[i + 1]])
            i += 2
            continue
        out.append(chr(int(text[i + 1:i + 5], 16)))
        i += 5
        continue
    out.append(text[i])
    i += 1
sys.stdout.write("".join(out))
EOF
}

# The icon of the message box traced into a file: the first system icon it
# loads after its text (error, question, warning or information).
box_icon() {
  python3 - "$1" <<'EOF'
import re, sys
data = open(sys.argv[1], encoding="utf-8", errors="replace").read()
start = data.rfind("MSGBOX_OnInit")
names = {"7f01": "error", "7f02": "question", "7f03": "warning", "7f04": "information"}
found = re.search(r"LoadImageW \(0+,#(7f0[1-4]),1,", data[start:]) if start >= 0 else None
sys.stdout.write(names[found.group(1)] if found else "none")
EOF
}

# The menus the program built, from the trace of the items inserted (the
# system menu left out), one item a line: "<id> <text>", "separator", or
# "popup <text>" for a menu bar entry.
menu_items() {
  python3 - "$1" <<'EOF'
import re, sys
data = open(sys.argv[1], encoding="utf-8", errors="replace").read()
def text(raw):
    return re.sub(r"\\([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), raw)
pattern = r'InsertMenuW hMenu (\w+), pos -1, flags (\w+), id (\w+), str (L"[^"]*"|\S+)'
items = re.findall(pattern, data)
# The system menu is the one with the system commands (0xF000 and up).
system = {menu for menu, _, item, _ in items if 0xF000 <= int(item, 16) < 0x10000}
for menu, flags, item, label in items:
    if menu in system:
        continue
    flags, item = int(flags, 16), int(item, 16)
    if flags & 0x800:
        print("separator")
    elif flags & 0x10:
        print("popup " + text(label[2:-1]))
    else:
        print(f"{item} {text(label[2:-1])}")
EOF
}

# The number of heartbeat rows in the programs' database (the data folder
# beside them); read after the program ended.
heartbeat_rows() { sqlite3 "$app/data/devicedb.db" "SELECT count(*) FROM instance_heartbeat" 2>&1; }

# Sends a key to a window and gives the program a moment to act on it.
press() {
  xdotool key --window "$1" "$2" 2>/dev/null
  sleep 0.5
}

# Waits until no window of that title is open.
wait_gone() {
  for _ in $(seq $((box_limit_seconds * 2))); do
    [ -z "$(windows_named "$1")" ] && return
    sleep 0.5
  done
}

# Waits for a program to end and gives its exit code; one that has not
# ended within the limit is killed (and fails its check).
wait_end() {
  local pid=$1
  for _ in $(seq $((end_limit_seconds * 2))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill "$pid" 2>/dev/null
  wait "$pid"
}

# Presses the box's default button (OK) and waits for its program's code.
close_box() {
  local box=$1 pid=$2
  xdotool key --window "$box" Return 2>/dev/null
  wait_end "$pid"
}

for _ in $(seq "$port_wait_seconds"); do port_busy || break; sleep 1; done
check "port $port free for the test" "$(port_state)" free

# 0. Without the WebView2 loader: the fatal box, no server, exit code 1.
for program in Norvane.exe norvane-test-shell.exe; do
  WINEDEBUG=$trace_channels wine "$bare/$program" >"$work/bare.out" 2>"$work/bare.trace" &
  bare_pid=$!
  pids+=("$bare_pid")
  box=$(wait_new_box "")
  check "$program without WebView2Loader.dll shows the fatal box" "$([ -n "$box" ] && echo shown)" shown
  check_settled "its box says the runtime is missing" "$runtime_missing" box_text "$work/bare.trace"
  check_settled "its box shows the error icon" error box_icon "$work/bare.trace"
  check "it started no server" "$(health || echo none)" none
  close_box "$box" "$bare_pid"
  check "$program without the loader ends with 1" "$?" 1
done

# 1. The program itself: no runtime, no server.
WINEDEBUG=$trace_channels wine "$app/Norvane.exe" >"$work/real.out" 2>"$work/real.trace" &
real=$!
pids+=("$real")
box=$(wait_new_box "")
check "Norvane.exe shows the fatal box" "$([ -n "$box" ] && echo shown)" shown
check_settled "the box says the runtime is missing" "$runtime_missing" box_text "$work/real.trace"
check_settled "the fatal box shows the error icon" error box_icon "$work/real.trace"
check "no server was started before the probe" "$(health || echo none)" none
import -window root "$build/desktop-under-wine-runtime-missing.png"
close_box "$box" "$real"
check "Norvane.exe ends with 1 when the box is closed" "$?" 1

# 2. The test build: the server starts, the browser control cannot.
WINEDEBUG=$trace_channels wine "$app/norvane-test-shell.exe" >"$work/first.out" 2>"$work/first.trace" &
first=$!
pids+=("$first")
first_box=$(wait_new_box "")
check "the first copy shows the fatal box" "$([ -n "$first_box" ] && echo shown)" shown
check_settled_match "the box names the failed WebView2 step and its code" \
  "无法@(初始化 WebView2|创建 WebView2 环境)（0x[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]$webview_tail" \
  box_text "$work/first.trace"
check_settled_match "its server answers health on $base" '*"status":"ok"*' health
# Out of the way of the second copy's box, for the screenshot.
xdotool windowmove "$first_box" 40 40 2>/dev/null

WINEDEBUG=$trace_channels wine "$app/norvane-test-shell.exe" >"$work/second.out" 2>"$work/second.trace" &
second=$!
pids+=("$second")
second_box=$(wait_new_box "$first_box")
check "a second copy shows the fatal box" "$([ -n "$second_box" ] && echo shown)" shown
check_settled_match "its box gives the instance_in_use message" "$instance_in_use*占用者: PID *" box_text "$work/second.trace"
import -window root "$build/desktop-under-wine-second-start.png"
close_box "$second_box" "$second"
check "the second copy ends with 1" "$?" 1
check_settled_match "the first copy still serves" '*"status":"ok"*' health

close_box "$first_box" "$first"
check "the first copy ends with 1 when its box is closed" "$?" 1
check_settled "the port is free again" free port_state
# The fatal end skips the shutdown: the heartbeat row stays behind.
check "a fatal end leaves its heartbeat row" "$(heartbeat_rows)" 1

# 3. The window, its menu and its lifetime, without the browser control.
NORVANE_TEST_NO_WEBVIEW=1 WINEDEBUG=$trace_channels wine "$app/norvane-test-shell.exe" \
  >"$work/window.out" 2>"$work/window.trace" &
shell=$!
pids+=("$shell")
window=$(wait_new_box "" "$window_title")
check "the window $window_title opens" "$([ -n "$window" ] && echo open)" open
check_settled "its client area is 1080 x 720" 1080x720 client_size "$window"
check_settled_match "the server answers health beside the window" '*"status":"ok"*' health
check_settled "the menu bar holds 帮助 with 检查更新, a separator and 关于 Norvane" \
  $'1001 检查更新\nseparator\n1002 关于 Norvane\npopup 帮助' menu_items "$work/window.trace"
# The menu bar, "帮助", its last item "关于 Norvane".
press "$window" F10
press "$window" Return
import -window root "$build/desktop-under-wine-menu.png"
press "$window" Escape
press "$window" Escape
about=$(keys_until_open "关于 Norvane" "$window" F10 Return Up Return)
check "the menu's about item shows the about box" "$([ -n "$about" ] && echo shown)" shown
check_settled "the about box's text" "$about_text" box_text "$work/window.trace"
check_settled "the about box shows the information icon" information box_icon "$work/window.trace"
press "$about" Return
wait_gone "关于 Norvane"
# Alt+F4 asks; Cancel (Escape) keeps everything running.
question=$(keys_until_open "退出 Norvane" "$window" alt+F4)
check "closing the window asks first" "$([ -n "$question" ] && echo asked)" asked
check_settled "the exit question's text" "$exit_question" box_text "$work/window.trace"
check_settled "the exit question shows the question icon" question box_icon "$work/window.trace"
import -window root "$build/desktop-under-wine-exit-question.png"
press "$question" Escape
wait_gone "退出 Norvane"
check "Cancel keeps the window" "$(windows_named "$window_title" | grep -c .)" 1
check_settled_match "Cancel keeps the server" '*"status":"ok"*' health
# OK (the button before the default Cancel) ends the program in order.
question=$(keys_until_open "退出 Norvane" "$window" alt+F4)
press "$question" shift+Tab
press "$question" Return
wait_end "$shell"
check "OK ends the program with 0" "$?" 0
check_settled "the server stopped with it" free port_state
check "the orderly stop deleted the heartbeat row" "$(heartbeat_rows)" 0

# 4. An update hand-off closes the window without asking.
NORVANE_TEST_NO_WEBVIEW=1 NORVANE_TEST_REQUEST_EXIT=$handoff_delay_ms WINEDEBUG=$trace_channels \
  wine "$app/norvane-test-shell.exe" >"$work/handoff.out" 2>"$work/handoff.trace" &
handoff=$!
pids+=("$handoff")
window=$(wait_new_box "" "$window_title")
check "the window opens again" "$([ -n "$window" ] && echo open)" open
# The instance lock and the heartbeat row were released: the next start,
# right after, got its server (the window comes only after the server
# started, a refusal would have shown the fatal box instead).
check "the next start serves at once, without a refusal" "$(grep -c MSGBOX_OnInit "$work/handoff.trace")" 0
wait_end "$handoff"
check "after an update hand-off the program ends with 0 by itself" "$?" 0
check "without the exit question" "$(grep -c MSGBOX_OnInit "$work/handoff.trace")" 0
check_settled "and with its server stopped" free port_state
check "the hand-off's stop deleted the heartbeat row" "$(heartbeat_rows)" 0

# 5. The window at 150 %: Wine gives every monitor the prefix's DPI.
dpi_key='HKCU\Control Panel\Desktop'
dpi_raised=yes
WINEDEBUG=-all wine reg add "$dpi_key" /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
NORVANE_TEST_NO_WEBVIEW=1 WINEDEBUG=-all wine "$app/norvane-test-shell.exe" >"$work/scaled.out" 2>&1 &
scaled=$!
pids+=("$scaled")
window=$(wait_new_box "" "$window_title")
check_settled "at 150 % the client area is 1620 x 1080" 1620x1080 client_size "$window"
question=$(keys_until_open "退出 Norvane" "$window" alt+F4)
press "$question" shift+Tab
press "$question" Return
wait_end "$scaled"
check "the scaled window ends with 0" "$?" 0
# Back to the prefix's default scale.
WINEDEBUG=-all wine reg add "$dpi_key" /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
dpi_raised=

# 6. Links under Wine: Wine makes none itself, but shows a Unix link to a
# folder as a reparse point; the platform suite's link test takes these.
links=$work/links
mkdir -p "$links/real"
ln -s real "$links/dirlink"
links_log=$(NORVANE_TEST_LINK_DIR="Z:${links//\//\\}" WINEDEBUG=-all \
  wine "$build/tests/tests_platform.exe" --gtest_filter='Win32DesktopTest.LinksTakeTheirNameAndAreNoPlainFolder' 2>&1)
check "a link to a folder takes its name and is no plain folder" \
  "$(grep -c -e '^\[  PASSED  \] 1 test' -e SKIPPED -e FAILED <<<"$links_log")" 1

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
