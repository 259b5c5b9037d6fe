#!/bin/sh
# In the lab's guest: COM1 is the 16550A, COM2 QEMU's FTDI adapter, COM3
# and COM4 uartsim's usb-redir FTDI and CDC-ACM adapters; one Octave
# session runs the checks of checks.m, then usb_check.sh's guest part
# checks the usb-redir adapters' lines and errors at the driver.
build=$1
# The checks to run (all when empty): settings found console edges data lines hold flow clear unplug object
export REALDRV_CHECKS=${2-}
here=$(cd "$(dirname "$0")" && pwd)
ports=$(mktemp -d)
ln -s /dev/ttyS1 "$ports/COM1"
ln -s /dev/ttyUSB0 "$ports/COM2"
ln -s /dev/ttyUSB1 "$ports/COM3"
ln -s /dev/ttyACM0 "$ports/COM4"
export UARTBOX_PORTS=$ports UARTBOX_BUILD=$build TTYINFO=$build/tests/realdrv/ttyinfo
cd "$ports" || exit 1
# Each part has its own bound, so a hang names itself and the rest still runs.
timeout -k 10 900 octave-cli --norc --quiet --no-gui \
  --eval "addpath('$build'); addpath('$here/../support/octave'); source('$here/checks.m')"
rc=$?
# 124 is the lab's own word for a guest that did not finish.
[ $rc -lt 124 ] || { echo "FAIL the Octave session of checks.m did not end within 900 s (status $rc)"; rc=1; }
[ -n "$REALDRV_CHECKS" ] || bash "$here/usb_check.sh" --guest "$build" || rc=1
exit $rc
