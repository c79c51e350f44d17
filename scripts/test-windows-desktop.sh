#!/usr/bin/env bash
# The Windows tray shell's tests under wine with a display: a virtual X server and a wine prefix of
# their own (a wine server started without a display breaks later windows, so nothing is shared
# with the unit tests' prefix). The prefix's browser is a recorder, so no real browser starts.
# Usage: scripts/test-windows-desktop.sh <windows build folder> [jobs]
set -euo pipefail

WIN_BUILD=$(cd "${1:-build/win}" && pwd)
JOBS=${2:-$(nproc)}
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
# Nothing here reads a terminal: the same input whether run by hand, piped or from CI. One locale
# whatever the machine's (wine's code pages and system texts follow it).
exec </dev/null
export LC_ALL=C.UTF-8

# The installer, with the shipped program that the build makes beside the development one, and
# an older setup of the same files (what it does to a newer installation).
built_at=$(date +%s)
cmake --build "$WIN_BUILD" -j "$JOBS" --target installer installer_older
setups=("$WIN_BUILD"/Tarrowvane-Setup-*.exe)
export TV_INSTALLER="${setups[0]}" TV_OLDER_INSTALLER="$WIN_BUILD/installer/older/Tarrowvane-Setup-0.1.0.exe"
installer_s=$(($(date +%s) - built_at))

tests="$WIN_BUILD/desktop-tests/desktop_windows_tests.exe"
if [ ! -f "$tests" ]; then
  echo "test-windows-desktop: $tests not built" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-wine-desktop-XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
xvfb_pid=""
server_pid=""
. "$here/scripts/wine-prefix.sh"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  remove_wine_server_dir
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work" || exit 1

# The browser stand-in: records each address it is asked to open.
export TV_BROWSER_LOG="$work/browser.log"
: >"$TV_BROWSER_LOG"
cat >"$work/browser.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$TV_BROWSER_LOG"
EOF
chmod +x "$work/browser.sh"

# The updater's HTTPS test server (the Linux updater tests' server), with a test authority that
# the tests trust inside the prefix.
tls="$work/tls"
mkdir -p "$tls/root"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" \
    -out "$tls/ca.pem" -days 2 -subj "/CN=Tarrowvane Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/server.key" \
    -out "$tls/server.csr" -subj "/CN=127.0.0.1"
  printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    >"$tls/ext.cnf"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -out "$tls/server.pem" -days 2 -extfile "$tls/ext.cnf"
} >"$tls/openssl.log" 2>&1
# It binds a free port itself and names it ("ready PORT"): one picked here could be taken first.
python3 "$here/tests/update/https_server.py" --cert "$tls/server.pem" --key "$tls/server.key" \
  --root "$tls/root" >"$tls/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^ready \([0-9][0-9]*\)$/\1/p' "$tls/server.log" 2>/dev/null)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "test-windows-desktop: the HTTPS test server did not start:" >&2
  cat "$tls/server.log" >&2
  exit 1
fi
export TV_TEST_HTTPS="https://127.0.0.1:$port" TV_TEST_ROOT="$tls/root" TV_TEST_CA="$tls/ca.pem"

start=$(date +%s)
mkdir -p "$WINEPREFIX"
wineserver -p >"$work/wineserver.log" 2>&1
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/browser.sh" /f >"$work/reg.log" 2>&1
# A program that crashes ends at once with its backtrace in the log: wine's crash dialog would keep
# it (and the window the installer waits on) open, and be taken for the installer's own dialog.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$work/reg.log" 2>&1
prefixed=$(date +%s)

# The tests run what users run: the shipped program (no console, nothing logged), the one the
# installer packs.
export TV_WINDOWS_EXE="$WIN_BUILD/shipped/tarrowvane.exe" TV_SOURCE_DIR="Z:$here"
status=0
wine "$tests" >"$work/tests.log" 2>&1 || status=$?
cat "$work/tests.log"
if [ "$status" -ne 0 ]; then
  # What the updater's tests talked to, when one of them failed.
  if kill -0 "$server_pid" 2>/dev/null; then echo "test-windows-desktop: the HTTPS test server is running"
  else echo "test-windows-desktop: the HTTPS test server has exited"; fi
  tail -n 20 "$tls/server.log"
fi
echo "test-windows-desktop: shipped program and installer $installer_s s, prefix $((prefixed - start)) s, tests $(($(date +%s) - prefixed)) s"
exit "$status"
