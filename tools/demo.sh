#!/usr/bin/env bash
# Demo: tools/demo.m in octave-cli, talking through uartbox.mex to uartsim,
# which streams a noisy sine on a pty linked as COM1.
#   tools/demo.sh [BUILD_DIR]      (default: build next to tools/)
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || exit 1
for f in "$build/uartbox.mex" "$build/uartsim"; do
  [ -f "$f" ] || { echo "demo: $f is missing: build first" >&2; exit 1; }
done

ports=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-demo.XXXXXX") || exit 1
export UARTBOX_PORTS=$ports
rate=50
"$build/uartsim" --dir "$ports" --port COM1 --stream text --rate "$rate" --seconds 120 \
  >"$ports/uartsim.out" 2>&1 &
sim=$!
stop_sim() {
  kill -TERM "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  tail -n 1 "$ports/uartsim.out"
  rm -rf "$ports"
}
trap stop_sim EXIT

for _ in $(seq 100); do
  [ -L "$ports/COM1" ] && break
  sleep 0.05
done
[ -L "$ports/COM1" ] || { echo "demo: uartsim did not start" >&2; exit 1; }
cat "$ports/uartsim.out"

# Octave 7.3 prints this line at every exit, with status 0; it is noise here.
noise='error: ignoring const execution_exception& while preparing to exit'
timeout -k 5 90 octave-cli --no-gui --norc --quiet --eval \
  "builddir = '$build'; port = 'COM1'; rate = $rate; outfile = '$build/demo_signal.png'; run('$root/tools/demo.m');" \
  2> >(grep -vxF "$noise" >&2)
