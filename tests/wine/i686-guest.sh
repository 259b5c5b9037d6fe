#!/usr/bin/env bash
# The 32-bit plug-ins where this machine's kernel cannot start 32-bit
# programs: one boot of the lab's guest (Debian's kernel runs them) in
# which tests/hosts/plugin.sh checks uartbox.dll, uartbox.mexw32 and the
# engine beside it, and those two plug-ins and uartbox.mexw64 on the
# guest's 16550A through Wine's COM mapping; each result left in RESULTS
# for the wine_i686_* and wine_*_16550a tests to report.
#
#   i686-guest.sh WINDOWS_DIR UARTSIM RESULTS
#
# RESULTS gets "native" when this machine runs them itself (the tests then
# run as before), "skip" with the reason when neither it nor the lab can,
# else <key>.log and <key>.status per run (i686.sh's keys). The guest's
# Wine prefix is kept in the lab's cache, so only the first run pays for
# wineboot.
set -u
windows=$(cd "$1" && pwd) || exit 2
uartsim=$2
results=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
rm -rf "$results"
mkdir -p "$results"

wine=$(command -v wine || true)
if [ -z "$wine" ] || [ ! -f "$windows/uartbox.dll" ]; then
  echo "no Wine or no 32-bit plug-ins here" >"$results/skip"
  exit 0
fi
if WINEDEBUG=-all timeout -k 5 60 "$wine" --version >/dev/null 2>"$results/probe.err" &&
   ! grep -qi 'exec format error' "$results/probe.err"; then
  : >"$results/native"
  exit 0
fi
bash "$repo/tools/lab/lab.sh" setup
case $? in
0) ;;
77) echo "this kernel cannot start 32-bit programs and the lab cannot be had" >"$results/skip"; exit 0 ;;
*) echo "the lab's setup failed"; exit 1 ;;
esac
cache=${UARTBOX_LAB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/uartbox-lab}
mkdir -p "$cache/wine-i686"
UARTBOX_UARTSIM=$uartsim bash "$repo/tools/lab/lab.sh" run --out "$results" --share "$cache/wine-i686" --uart \
  --timeout "${UARTBOX_LAB_SECONDS:-1500}" -- \
  bash "$here/i686-in-guest.sh" "$windows" "$uartsim" "$cache/wine-i686/prefix"
rc=$?
echo "guest run: exit status $rc"
exit $rc
