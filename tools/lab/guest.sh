#!/bin/sh
# Runs on the guest's new root: waits for the serial devices the host
# wired, runs the command the host left in the results folder, writes its
# exit status beside it and powers the guest off.
out=$1
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
export HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8
. "$out/env"
i=0
for dev in $LAB_DEVICES; do
  while [ ! -e "$dev" ] && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ -e "$dev" ] || echo "lab: $dev did not appear" >>"$out/guest.log"
done
cd "$LAB_CWD" || cd /
sh "$out/cmd" >>"$out/guest.log" 2>&1
echo $? >"$out/status.tmp"
mv "$out/status.tmp" "$out/status"
sync
"$LAB_BUSYBOX" poweroff -f
