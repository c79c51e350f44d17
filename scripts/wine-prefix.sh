# Shared by the Windows test scripts (sourced): removes wine's server folder for $WINEPREFIX.
# It lives under TMPDIR, named after the prefix's device and inode, and would outlive the prefix.
remove_wine_server_dir() {
  [ -d "$WINEPREFIX" ] || return 0
  local name d
  name=$(printf 'server-%x-%x' "0x$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  for d in "${TMPDIR:-/tmp}"/wine-*/"$name"; do
    [ -d "$d" ] || continue
    rm -rf "$d"
    rmdir "${d%/*}" 2>/dev/null || true
  done
}

# Starts Xvfb on a free display number (it picks one and tells us: -displayfd), writing its log
# into folder $1; sets xvfb_pid and exports DISPLAY. Fails with the log when it does not start.
start_xvfb() {
  local dir=$1
  exec 9>"$dir/display"
  Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$dir/display" ] && break
    sleep 0.1
  done
  exec 9>&-
  if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n1 "$dir/display")"
  export DISPLAY
}
