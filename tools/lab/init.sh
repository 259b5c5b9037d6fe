#!/bin/busybox sh
# The guest's first process: mounts the host's root read-only under a
# throw-away tmpfs layer, adds the read-write results folder at its host
# path, and hands over to guest.sh on the new root.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
arg() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" /proc/cmdline; }
out=$(arg lab.out)
repo=$(arg lab.repo)
fail() {
  echo "lab-init: $*"
  poweroff -f
}
modprobe -a virtio_pci 9pnet_virtio 9p overlay usbserial ftdi_sio cdc_acm xhci_pci ||
  fail "modules did not load"
mkdir -p /lower /rw /root
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 root /lower || fail "no root share"
mount -t tmpfs -o size=512m tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /root ||
  fail "no overlay"
mkdir -p "/root$out"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out "/root$out" || fail "no results share"
for i in 0 1 2 3; do
  share=$(arg "lab.share$i")
  [ -n "$share" ] || continue
  mkdir -p "/root$share"
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "share$i" "/root$share" ||
    fail "no share $share"
done
mount --move /proc /root/proc
mount --move /sys /root/sys
mount --move /dev /root/dev
exec switch_root /root /bin/sh "$repo/tools/lab/guest.sh" "$out"
