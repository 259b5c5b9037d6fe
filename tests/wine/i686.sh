#!/usr/bin/env bash
# wine_i686_<ext>: plugin.sh on a 32-bit plug-in, run here where this
# machine starts 32-bit programs, else reported from the lab guest's run
# (i686-guest.sh, the fixture before it). KEY real-<ext>: the plug-in on
# the guest's 16550A, which only the guest's run has.
#   i686.sh KEY RESULTS PLUGIN.SH-ARGUMENTS...
set -u
ext=$1 results=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -e "$results/native" ] && [ "${ext#real-}" != "$ext" ]; then
  echo "SKIP: this machine runs 32-bit programs itself; the 16550A runs only in the lab's guest"
  exit 77
elif [ -e "$results/native" ]; then
  exec bash "$here/../hosts/plugin.sh" "$@"
elif [ -e "$results/skip" ]; then
  echo "SKIP: $(cat "$results/skip")"
  exit 77
elif [ -e "$results/$ext.status" ]; then
  echo "(run in the lab's guest)"
  cat "$results/$ext.log"
  exit "$(cat "$results/$ext.status")"
fi
echo "FAIL: the guest's run left no result for $ext"
exit 1
