# Sourced by plugin.sh for the Wine runs: picks the loader for $arch, makes
# the prefix $5 once, checks that this machine can start $arch programs,
# and defines host_run, map_com and copy_arg.

export WINEPREFIX=${5:?plugin.sh: a Wine run needs PREFIX}
export WINEDEBUG=-all
# No Mono or Gecko prompts while the prefix is made, and no debugger
# started for a program that crashes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

# The loader for ARCH programs. Debian's "wine" starts the 32-bit loader
# whenever wine32 is installed, so 64-bit runs call wine64 themselves.
case $arch in
  i686) loader=$(command -v wine || true) ;;
  x86_64)
    loader=$(command -v wine64 || true)
    [ -n "$loader" ] || { [ -x /usr/lib/wine/wine64 ] && loader=/usr/lib/wine/wine64; }
    [ -n "$loader" ] || loader=$(command -v wine || true)
    [ "$loader" = /usr/lib/wine/wine64 ] && export WINELOADER=$loader ;;
  *) echo "unknown arch $arch"; exit 2 ;;
esac
[ -n "$loader" ] || skip "Wine is not installed (packages wine, wine32:i386, wine64)"
host_program=$harness/plugin_host.exe
if [ ! -f "$plugin" ] || [ ! -f "$host_program" ]; then
  if ! command -v "$arch-w64-mingw32-g++-win32" >/dev/null 2>&1 &&
     ! command -v "$arch-w64-mingw32-g++" >/dev/null 2>&1; then
    skip "no $arch mingw-w64 toolchain, nothing built to run"
  fi
  echo "FAIL: $plugin or $host_program is missing"
  exit 1
fi
plugin_arg="Z:${plugin//\//\\}"
trap cleanup EXIT

host_run() {
  timeout -k 5 "$HOST_SECONDS" "$loader" "$@"
}

# The prefix, made once; a 64-bit loader makes one that serves both.
prefix_loader=$loader
[ -x /usr/lib/wine/wine64 ] && prefix_loader=/usr/lib/wine/wine64
(
  flock -w 150 9 || exit 1
  [ -f "$WINEPREFIX/.made" ] && exit 0
  echo "making the Wine prefix $WINEPREFIX (about 12 s)"
  WINELOADER=$prefix_loader timeout -k 5 120 "$prefix_loader" wineboot -i >"$work/wineboot.err" 2>&1 &&
    timeout -k 5 30 wineserver -w && touch "$WINEPREFIX/.made"
) 9>"$WINEPREFIX.lock"
[ -f "$WINEPREFIX/.made" ] || { fail "wineboot did not make $WINEPREFIX"; exit 1; }

# Can this machine start an ARCH program at all? plugin_host.exe without
# arguments prints its usage.
host_run "$host_program" >"$work/probe.out" 2>"$work/probe.err"
if ! grep -q '^usage: plugin_host' "$work/probe.out"; then
  why=$(grep -iE -m1 'exec format error|cannot execute|wine32 is missing|bad exe format' "$work/probe.err")
  # "Exec format error": the kernel refuses 32-bit programs, the 32-bit loader included.
  [ -n "$why" ] && skip "this machine's Wine cannot start $arch programs: $why"
  fail "plugin_host.exe did not start under $loader"
  exit 1
fi

# copy_arg PATH: a file of this machine as the Windows program names it.
copy_arg() {
  echo "Z:${1//\//\\}"
}

# map_com N DEVICE: COMn is DEVICE. Wine's registry names a link of ours
# beside the prefix, made once, and each run only points that link at its
# device: a mapping Wine has to take up anew needs a server restart, and a
# program that opens COMn while the new server's mount manager still
# rewrites its links gets no device or another one (seen on a slow guest).
# With the prefix's own loader: the 64-bit mount manager of a 64-bit
# prefix reads the 64-bit view of the registry.
map_com() {
  local link=$WINEPREFIX.ports/com$1
  mkdir -p "$WINEPREFIX.ports" && ln -sfn "$2" "$link" || { fail "cannot link $link"; return 1; }
  [ "$(readlink "$WINEPREFIX/dosdevices/com$1")" = "$link" ] && return 0
  WINELOADER=$prefix_loader timeout -k 5 "$HOST_SECONDS" "$prefix_loader" \
    reg add 'HKLM\Software\Wine\Ports' /v "COM$1" /d "$link" /f >"$work/reg.out" 2>&1 ||
    { fail "reg add COM$1 -> $link failed"; return 1; }
  timeout -k 5 30 wineserver -k >/dev/null 2>&1
  # The next server writes the link as it starts; wait for it here.
  WINELOADER=$prefix_loader timeout -k 5 "$HOST_SECONDS" "$prefix_loader" \
    reg query 'HKLM\Software\Wine\Ports' >/dev/null 2>&1
  local i
  for i in $(seq 300); do
    [ "$(readlink "$WINEPREFIX/dosdevices/com$1")" = "$link" ] && return 0
    sleep 0.05
  done
  fail "Wine did not link COM$1 to $link"
  return 1
}
