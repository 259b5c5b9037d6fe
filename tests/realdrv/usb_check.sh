#!/usr/bin/env bash
# USB adapters that uartsim plays over usb-redir, driven by the guest's own
# ftdi_sio and cdc_acm, in one boot of the lab beside QEMU's own FTDI model
# (which keeps /dev/ttyUSB0, so the names after it are checked too):
#   /dev/ttyUSB1  uartsim --usb ftdi (usb0)    /dev/ttyACM0  uartsim --usb acm (usb1)
# On each, ttycheck checks data, modem lines, line errors, what the
# host set, the FTDI's CTS hold and an unplug; then one Octave session
# reads the lines through uartbox's Getflag (usb_getflag.m).
#   usb_check.sh BUILD_DIR
# Exit status: 0 all passed, 77 the lab cannot be had here, else failed.
# The guest part alone, for a boot wired the same way:
#   usb_check.sh --guest BUILD_DIR
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1-}" = --guest ]; then
  build=$2
  fails=0
  ttycheck() {
    timeout -k 5 240 "$build/tests/realdrv/ttycheck" "$@"
    local rc=$?
    [ $rc -lt 124 ] || echo "FAIL ttycheck $1 did not end within 240 s (status $rc)"
    return $rc
  }
  ttycheck /dev/ttyUSB1 ftdi "$LAB_OUT/usb0.rx" usb0 || fails=$((fails + 1))
  ttycheck /dev/ttyACM0 acm "$LAB_OUT/usb1.rx" usb1 || fails=$((fails + 1))
  ports=$(mktemp -d)
  ln -s /dev/ttyUSB1 "$ports/COM1"
  ln -s /dev/ttyACM0 "$ports/COM2"
  # Octave 7.3 says "error: ignoring const execution_exception&" at every
  # exit: its stderr is shown only when the session failed.
  (cd "$ports" && UARTBOX_PORTS=$ports timeout -k 5 120 octave-cli --norc --quiet --no-gui \
    --eval "addpath('$build'); addpath('$here'); usb_getflag" 2>"$ports/stderr") ||
    { fails=$((fails + 1)); cat "$ports/stderr"; }
  rm -rf "$ports"
  exit $fails
fi

build=$(cd "${1:?usage: usb_check.sh BUILD_DIR}" && pwd) || exit 2
repo=$(cd "$here/../.." && pwd)
for f in uartsim tests/realdrv/ttycheck uartbox.mex; do
  [ -e "$build/$f" ] || { echo "usb_check: no $build/$f: build first" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-usb.XXXXXX")
trap 'rm -rf "$work"' EXIT
UARTBOX_UARTSIM=$build/uartsim bash "$repo/tools/lab/lab.sh" run --out "$work" \
  --ftdi --usb ftdi --usb acm --timeout "${UARTBOX_LAB_SECONDS:-600}" -- \
  bash "$here/usb_check.sh" --guest "$build"
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
  echo "--- uartsim logs"
  tail -n 20 "$work"/*.sim.log 2>/dev/null
  echo "--- the guest's console (tail)"
  tail -n 30 "$work/console.log" 2>/dev/null
fi
exit $rc
