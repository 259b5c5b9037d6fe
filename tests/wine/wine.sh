#!/usr/bin/env bash
# A Windows plug-in loaded by wine_host.exe under Wine, against a
# pseudo-terminal (ptydev) mapped as COM1 in Wine's registry.
#
#   wine.sh ARCH PLUGIN HARNESS_DIR PTYDEV PREFIX
#
# ARCH is i686 or x86_64; HARNESS_DIR holds wine_host.exe and the stand-in
# libmx.dll and libmex.dll built for ARCH; PREFIX is the Wine prefix, made
# on first use and shared by the runs (they must not overlap: each maps
# COM1 its own way). Exit status 77 (skipped) when this machine has no Wine
# that runs ARCH programs; every Wine run is bounded by a timeout.
#
# Expected output is compared line by line, after Windows' CR LF: a line
# starting with "~" is a bash regular expression for the whole line, one
# starting with "?" a line that may be missing. The 30 banner lines come
# from tests/e2e/banner.txt, with this build's line 27.

set -u

arch=$1
plugin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
harness=$(cd "$3" && pwd) || exit 2
ptydev=$4
export WINEPREFIX=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-wine.XXXXXX") || exit 2
export WINEDEBUG=-all
# No Mono or Gecko prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="

WINE_SECONDS=60
DATE='[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}'
ALL_BYTES=$(for i in $(seq 0 255); do printf '%02x' "$i"; done)
failed=0
pty_pid=

case $plugin in
  *.mexw32) line27='Windows 2000/XP/Vista/7 with MATLAB 7.1 or later ' ;;
  *) line27='Windows 2000/XP/Vista/7 with MATLAB 5/6/7' ;;
esac

skip() {
  echo "SKIP: $*"
  rm -rf "$work"
  exit 77
}

fail() {
  echo "FAIL: $*"
  failed=1
}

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
if [ ! -f "$plugin" ] || [ ! -f "$harness/wine_host.exe" ]; then
  if ! command -v "$arch-w64-mingw32-g++-win32" >/dev/null 2>&1 &&
     ! command -v "$arch-w64-mingw32-g++" >/dev/null 2>&1; then
    skip "no $arch mingw-w64 toolchain, nothing built to run"
  fi
  echo "FAIL: $plugin or $harness/wine_host.exe is missing"
  exit 1
fi

cleanup() {
  if [ -n "$pty_pid" ]; then
    kill -TERM "$pty_pid" 2>/dev/null
    wait "$pty_pid" 2>/dev/null
  fi
  # Ends this prefix's server and whatever of ours still runs in it.
  timeout -k 5 30 wineserver -k >/dev/null 2>&1
  if [ "$failed" != 0 ]; then
    local f
    for f in "$work"/*.out "$work"/*.err; do
      [ -s "$f" ] || continue
      echo "----- ${f##*/}"
      tail -n 60 "$f"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'failed=1; exit 124' INT TERM HUP PIPE

wine_run() {
  timeout -k 5 "$WINE_SECONDS" "$loader" "$@"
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

# Can this machine start an ARCH program at all? wine_host.exe without
# arguments prints its usage.
wine_run "$harness/wine_host.exe" >"$work/probe.out" 2>"$work/probe.err"
if ! grep -q '^usage: wine_host' "$work/probe.out"; then
  why=$(grep -iE -m1 'exec format error|cannot execute|wine32 is missing|bad exe format' "$work/probe.err")
  # "Exec format error": the kernel refuses 32-bit programs, the 32-bit loader included.
  [ -n "$why" ] && skip "this machine's Wine cannot start $arch programs: $why"
  fail "wine_host.exe did not start under $loader"
  exit 1
fi

# host NAME STEP...: runs the plug-in per the steps, stdout in $work/NAME.out.
host() {
  local name=$1
  shift
  wine_run "$harness/wine_host.exe" "Z:${plugin//\//\\}" "$@" >"$work/$name.raw" 2>"$work/$name.err"
  local rc=$?
  tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
  [ $rc -eq 0 ] || fail "wine_host.exe ($name) exited with status $rc"
}

banner() {
  local linux
  linux=$(sed -n 27p "$here/../e2e/banner.txt")
  # Shows up as a mismatch should the shared banner change its layout.
  [ "$linux" = "Linux with GNU Octave" ] || echo "tests/e2e/banner.txt: line 27 moved"
  awk -v line="$line27" -v date="$DATE" \
    'NR == 27 { print line; next } { gsub(/@DATE@/, date); print }' "$here/../e2e/banner.txt"
}

# expect NAME LINES: compares $work/NAME.out with the expected LINES.
expect() {
  local name=$1 i=0 j=0 e a exp act
  mapfile -t exp <<<"$2"
  mapfile -t act <"$work/$name.out"
  while ((i < ${#exp[@]} || j < ${#act[@]})); do
    e=${exp[i]-<end of output>}
    a=${act[j]-<end of output>}
    if [[ $e == '?'* ]]; then
      [[ $a == "${e:1}" ]] && ((j++))
      ((i++))
      continue
    fi
    if [[ $e == '~'* ]]; then
      [[ $a =~ ^${e:1}$ ]] && { ((i++, j++)); continue; }
    else
      [[ $a == "$e" ]] && { ((i++, j++)); continue; }
    fi
    fail "$name output line $((j + 1)): expected [$e], got [$a]"
    return 1
  done
}

raised() {
  echo "Error in uartbox[$1]"
  banner
  echo "[host] $2: raised \" \""
}

# The error exits before Init, one after the other in one load: a call
# with no argument and one with three (315), and a port that is not mapped.
errors() {
  host errors none args:3 init:COM9,9600,8,0,1,0
  expect errors "$(
    raised 315 none
    raised 315 args
    echo "~\\[Port=COM9,CreateFile Failed GetLastError = 2 uartbox line 84 $DATE"
    raised 336 init
    echo "[host] at-exit: none"
    echo "[host] unloaded"
  )"
}

# Init, Getc on nothing, Putc of all 256 byte values, Getflag, all 256 back
# from the device in order, then the at-exit handler.
session() {
  ptydev_start
  # With the prefix's own loader: the 64-bit mount manager of a 64-bit
  # prefix reads the 64-bit view of the registry.
  WINELOADER=$prefix_loader timeout -k 5 "$WINE_SECONDS" "$prefix_loader" \
    reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$slave" /f >"$work/reg.out" 2>&1 ||
    { fail "reg add COM1 -> $slave failed"; return; }
  timeout -k 5 30 wineserver -k >/dev/null 2>&1
  host session init:COM1,9600,8,0,1,0 getc putc:"$ALL_BYTES" flags getc-until:256,10000
  expect session "$(
    echo "[Port=COM1,BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]"
    echo "[host] init: returned"
    echo "[host] getc: returned"
    echo "[host] getc: 1x0"
    # Wine's serial write to a pty completes at once.
    echo "?[uartbox]401 lasterror=256"
    echo "[host] putc: returned"
    echo "[host] flags: returned"
    echo "[host] flags: 0 0 0 0"
    echo "[host] getc-until: 256 bytes$(sed 's/../ &/g' <<<"$ALL_BYTES")"
    echo "[host] at-exit"
    banner
    echo "[host] unloaded"
  )"
  [ "$(cat "$work/pty.log")" = "$ALL_BYTES" ] ||
    fail "the device received [$(cat "$work/pty.log")], expected the 256 byte values in order"
  kill -TERM "$pty_pid" 2>/dev/null
  wait "$pty_pid"
  local rc=$?
  pty_pid=
  [ $rc -eq 0 ] || fail "ptydev exited with status $rc (no reply sent)"
}

ptydev_start() {
  "$ptydev" "$work/pty.name" "$work/pty.log" "$ALL_BYTES" "$ALL_BYTES" 100 \
    >"$work/ptydev.out" 2>&1 &
  pty_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/pty.name" ] && break
    sleep 0.05
  done
  slave=$(cat "$work/pty.name" 2>/dev/null)
  [ -n "$slave" ] || { fail "ptydev made no pseudo-terminal"; exit 1; }
}

errors
session
[ $failed = 0 ] && echo "ok: $plugin under $loader ($arch): errors, session"
exit $failed
