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
