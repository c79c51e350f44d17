#!/usr/bin/env bash
# The Windows program: cross-build tarrowvane.exe and its tests with MinGW-w64, run them under
# wine in one private prefix with a virtual display: the unit tests, then the Linux-side tests
# that drive the shipped (tray) program and the updater's Windows side against peers on Linux
# (ffmpeg, nginx-rtmp, the HTTPS test server). Exits non-zero on any failure; prints the time of
# each part.
# Usage: scripts/test-windows.sh <windows build folder> <jobs> [<linux build folder>]
set -euo pipefail

WIN_BUILD=${1:-build/win}
JOBS=${2:-$(nproc)}
LINUX_BUILD=${3:-build/main}
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
# Nothing here reads a terminal: the same input whether run by hand, piped or from CI. One locale
# whatever the machine's (wine's code pages and system texts follow it).
exec </dev/null
export LC_ALL=C.UTF-8

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
timings=()
status=0
stamp=$(date +%s)
# Records how long the part that just ended took.
timed() {
  local now
  now=$(date +%s)
  timings+=(" $1 $((now - stamp)) s")
  stamp=$now
}

# The .exe, the unit tests and the updater's Windows side; the Linux-side driver of the smoke
# and updater tests (only that target of the Linux build).
build() {
  cmake -S . -B "$WIN_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DTARROWVANE_TEST_SCOPE=unit -DTARROWVANE_BENCH=OFF "${launcher[@]}" ${WIN_CMAKE_FLAGS:-}
  cmake --build "$WIN_BUILD" -j "$JOBS"
  if [ ! -f "$LINUX_BUILD/build.ninja" ]; then
    cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
  fi
  cmake --build "$LINUX_BUILD" -j "$JOBS" --target windows_program_tests
  timed build
}

# One private prefix for every part: nothing of the user's wine is touched, and it goes away
# at the end. A persistent server and a finished prefix make each program start quickly. No
# Mono or Gecko (no download, no prompt), and no menu entries written into the user's home.
# The server starts with the display in place (one started without it breaks later windows).
make_prefix() {
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tv-wine-XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  logs=$(mktemp -d "${TMPDIR:-/tmp}/tv-wine-logs-XXXXXX")
  trap cleanup EXIT
  start_xvfb "$logs" || exit 1
  # Wine's background processes inherit standard output and error: they go to files, never to
  # a pipe that a reader would wait on.
  wineserver -p >"$logs/wineserver.log" 2>&1
  wine cmd /c exit 0 >"$logs/prefix.log" 2>&1
  timed prefix
}
. "$here/scripts/wine-prefix.sh"
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  remove_wine_server_dir
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX" "$logs"
}

unit_tests() {
  (cd "$WIN_BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1
  timed "unit tests"
}

# The shipped program as users run it (status and pages, the lock, the tray's "Quit", keys at
# rest, media with the delay) and the updater's Windows side (WinHTTP, BCrypt, the installer
# launch), driven from Linux.
program_tests() {
  TV_WINDOWS_BUILD="$(cd "$WIN_BUILD" && pwd)" TV_SOURCE_DIR="$here" TV_REQUIRE_PEERS=1 \
    "$LINUX_BUILD/tests/windows/windows_program_tests" || status=1
  timed "program tests"
}

# The tray shell: a prefix and a virtual display of its own (scripts/test-windows-desktop.sh).
desktop_tests() {
  bash scripts/test-windows-desktop.sh "$WIN_BUILD" "$JOBS" || status=1
  timed "desktop tests"
}

build
make_prefix
unit_tests
program_tests
desktop_tests
(IFS=';'; echo "test-windows: ${timings[*]}")
exit "$status"
