#!/usr/bin/env bash
# wine_i686_<ext>: plugin.sh on a 32-bit plug-in, run here where this
# machine starts 32-bit programs, else reported from the lab guest's run
# (i686-guest.sh, the fixture before it).
#   i686.sh EXT RESULTS PLUGIN.SH-ARGUMENTS...
set -u
ext=$1 results=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -e "$results/native" ]; then
  exec bash "$here/../hosts/plugin.sh" "$@"
elif [ -e "$results/skip" ]; then
  echo "SKIP: $(cat "$results/skip")"
  exit 77
elif [ -e "$results/$ext.status" ]; then
  echo "(run in the lab's guest: this kernel cannot start 32-bit programs)"
  cat "$results/$ext.log"
  exit "$(cat "$results/$ext.status")"
fi
echo "FAIL: the guest's run left no result for uartbox.$ext"
exit 1
