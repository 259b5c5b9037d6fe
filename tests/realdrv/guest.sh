#!/bin/sh
# In the lab's guest: COM1 is the 16550A, COM2 the FTDI adapter; one
# Octave session runs every check of checks.m.
build=$1
# The checks to run (all when empty): settings data lines xoff clear unplug
export REALDRV_CHECKS=${2-}
here=$(cd "$(dirname "$0")" && pwd)
ports=$(mktemp -d)
ln -s /dev/ttyS1 "$ports/COM1"
ln -s /dev/ttyUSB0 "$ports/COM2"
export UARTBOX_PORTS=$ports UARTBOX_BUILD=$build TTYINFO=$build/tests/realdrv/ttyinfo
cd "$ports" || exit 1
exec octave-cli --norc --quiet --no-gui --eval "addpath('$build'); source('$here/checks.m')"
