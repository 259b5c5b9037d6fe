#!/usr/bin/env bash
# In the lab's guest: makes the Wine prefix once (a first wineboot under
# software emulation takes minutes, more than plugin.sh allows), then runs
# plugin.sh on both 32-bit plug-ins and on the engine beside the mexw32,
# and on the plug-ins and uartbox.mexw64 against the guest's 16550A
# (/dev/ttyS1) through Wine's COM mapping; each result
# in $LAB_OUT (<ext>.status, engine-mexw32.status, real-<ext>.status).
#   i686-in-guest.sh WINDOWS_DIR UARTSIM PREFIX
set -u
windows=$1 uartsim=$2 prefix=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# A Wine program start in this guest takes seconds, and over a minute when
# the machine running the emulation is busy.
export UARTBOX_HOST_SECONDS=240
if [ ! -f "$prefix/.made" ]; then
  rm -rf "$prefix"
  loader=wine
  [ -x /usr/lib/wine/wine64 ] && loader=/usr/lib/wine/wine64
  echo "making the guest's Wine prefix $prefix"
  t0=$(date +%s)
  WINEPREFIX=$prefix WINELOADER=$loader timeout -k 10 900 "$loader" wineboot -i >"$LAB_OUT/wineboot.log" 2>&1 &&
    WINEPREFIX=$prefix timeout -k 10 120 wineserver -w && touch "$prefix/.made"
  echo "wineboot: $(($(date +%s) - t0)) s"
fi
for ext in dll mexw32; do
  bash "$here/../hosts/plugin.sh" i686 "$windows/uartbox.$ext" "$windows/harness" "$uartsim" "$prefix" \
    >"$LAB_OUT/$ext.log" 2>&1
  echo $? >"$LAB_OUT/$ext.status"
  echo "uartbox.$ext: exit status $(cat "$LAB_OUT/$ext.status")"
done
bash "$here/../hosts/plugin.sh" --engine i686 "$windows/private/uartboxengine.mexw32" "$windows/harness" \
  "$uartsim" "$prefix" >"$LAB_OUT/engine-mexw32.log" 2>&1
echo $? >"$LAB_OUT/engine-mexw32.status"
echo "uartboxengine.mexw32: exit status $(cat "$LAB_OUT/engine-mexw32.status")"
for ext in dll mexw32 mexw64; do
  arch=i686 harness=$windows/harness
  [ $ext = mexw64 ] && arch=x86_64 harness=$windows/harness64
  bash "$here/../hosts/plugin.sh" --real /dev/ttyS1 "$LAB_OUT/uart.rx" $arch "$windows/uartbox.$ext" \
    "$harness" "$uartsim" "$prefix" >"$LAB_OUT/real-$ext.log" 2>&1
  echo $? >"$LAB_OUT/real-$ext.status"
  echo "uartbox.$ext on the 16550A: exit status $(cat "$LAB_OUT/real-$ext.status")"
done
