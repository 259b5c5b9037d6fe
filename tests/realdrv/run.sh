#!/usr/bin/env bash
# The realdrv suite: one boot of the lab with a 16550A, QEMU's FTDI adapter
# and uartsim's usb-redir FTDI and CDC-ACM adapters (guest.sh).
#   run.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd) || exit 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-realdrv.XXXXXX")
trap 'rm -rf "$work"' EXIT
UARTBOX_UARTSIM=$build/uartsim bash "$repo/tools/lab/lab.sh" run --out "$work" --uart --ftdi \
  --usb ftdi --usb acm \
  --timeout "${UARTBOX_LAB_SECONDS:-1200}" -- sh "$here/guest.sh" "$build" "${REALDRV_CHECKS-}"
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
  echo "--- uartsim logs"
  cat "$work"/*.sim.log 2>/dev/null
  echo "--- the guest's console (tail)"
  tail -n 30 "$work/console.log" 2>/dev/null
fi
exit $rc
