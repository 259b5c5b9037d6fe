#!/usr/bin/env bash
# The real-drivers lab: boots Debian's kernel under QEMU on this machine's
# own root (shared read-only, with a throw-away layer on top), wires serial
# hardware the guest's own drivers run to device programs on this side,
# runs one command inside and powers off.
#
#   tools/lab/lab.sh setup
#       gets what is missing (QEMU from Debian's packages; a Debian kernel and
#       busybox-static unpacked into the cache, never installed) and builds
#       the initramfs; exits 77 when that cannot be had.
#   tools/lab/lab.sh run [options] -- COMMAND [ARG...]
#       --out DIR       results folder, shared read-write with the guest at
#                       the same path (default: a new temporary folder)
#       --uart          a 16550A on the guest's /dev/ttyS1 (8250 driver)
#       --ftdi          QEMU's FTDI adapter on /dev/ttyUSB0 (ftdi_sio)
#       --usb KIND      a USB adapter that uartsim plays over QEMU's usb-redir,
#                       unpaced, with real modem lines and line errors: KIND ftdi
#                       (ftdi_sio) or acm (cdc_acm); up to three, on xHCI
#                       ports 2-4 in the order given. Guest names: after
#                       --ftdi's /dev/ttyUSB0, each --usb ftdi takes the next
#                       /dev/ttyUSB<n> and each --usb acm the next
#                       /dev/ttyACM<n>; LAB_DEVICES lists them in this order
#                       (uart, ftdi, then the --usb ones); their uartsim
#                       files are DIR/usb<i>.*, i counting --usb from 0
#       --sim ARGS      extra uartsim options for the devices above
#       --share DIR     a folder of this machine the guest may write, at the
#                       same path (up to four; the rest of / is read-only)
#       --timeout S     bound for the whole boot (300)
#       --cpus N        guest processors (1)
#
# Each device is played by build/uartsim at its own pace (115200 baud;
# --sim "--baud N" sets another; UARTBOX_UARTSIM names another program),
# listening on a socket in DIR that QEMU connects to; its log of received
# bytes is DIR/<device>.rx. The command runs in the guest as root in the
# current folder, with LAB_OUT set to DIR; its output is DIR/guest.log,
# the guest's console DIR/console.log. The exit status is the command's;
# 124 when the guest did not finish in time, 125 when it gave none.
# UARTBOX_LAB_CACHE sets the cache (~/.cache/uartbox-lab).
set -euo pipefail
. "$(dirname "$0")/../script-help.sh"
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache=${UARTBOX_LAB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/uartbox-lab}

say() { echo "lab: $*" >&2; }

# The newest Debian kernel image package that linux-image-amd64 names.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -1
}

fetch_deb() { # package folder
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get -qq -o APT::Sandbox::User="$(id -un)" download "$1" >/dev/null) &&
    dpkg-deb -x "$tmp"/*.deb "$2"
  local rc=$?
  rm -rf "$tmp"
  return $rc
}

# Modules the initramfs loads, with what they need.
INIT_MODULES="virtio_pci 9pnet_virtio 9p overlay usbserial ftdi_sio cdc_acm xhci_pci"

setup() {
  if ! command -v qemu-system-x86_64 >/dev/null; then
    bash "$repo/tools/debian-install.sh" --no-install-recommends qemu-system-x86 || true
    command -v qemu-system-x86_64 >/dev/null || {
      say "no qemu-system-x86_64 (apt-get install qemu-system-x86 adds it)"
      return 77
    }
  fi
  mkdir -p "$cache"
  if [ ! -e "$cache/kernel/ready" ]; then
    local pkg
    pkg=$(kernel_package)
    [ -n "$pkg" ] || { apt-get update -qq >/dev/null 2>&1 || true; pkg=$(kernel_package); }
    [ -n "$pkg" ] || { say "no Debian kernel package is known to apt"; return 77; }
    say "unpacking $pkg into $cache/kernel"
    rm -rf "$cache/kernel"
    fetch_deb "$pkg" "$cache/kernel" || { say "could not fetch $pkg"; return 77; }
    touch "$cache/kernel/ready"
  fi
  if [ ! -x "$cache/busybox/bin/busybox" ]; then
    rm -rf "$cache/busybox"
    fetch_deb busybox-static "$cache/busybox" || { say "could not fetch busybox-static"; return 77; }
  fi
  local ver
  ver=$(ls "$cache/kernel/lib/modules" | head -1)
  if [ ! -e "$cache/initrd.img" ] || [ "$here/init.sh" -nt "$cache/initrd.img" ]; then
    local root bb=$cache/busybox/bin/busybox
    root=$(mktemp -d)
    mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/lib/modules/$ver"
    cp "$bb" "$root/bin/busybox"
    cp "$here/init.sh" "$root/init"
    chmod +x "$root/init"
    cp -r "$cache/kernel/lib/modules/$ver/kernel" "$root/lib/modules/$ver/"
    cp "$cache/kernel/lib/modules/$ver"/modules.{order,builtin} "$root/lib/modules/$ver/"
    # Only the modules the lab loads, and what they need.
    "$bb" depmod -b "$root" "$ver"
    # modules.dep lists each module's whole chain of dependencies.
    local keep
    keep=$(awk -v want=" $INIT_MODULES " -v base="$root/lib/modules/$ver/" '
      { name = $1; sub(/.*\//, "", name); sub(/\.ko:$/, "", name); gsub(/-/, "_", name)
        if (index(want, " " name " ")) { sub(/:$/, "", $1); for (i = 1; i <= NF; i++) print base $i } }' \
      "$root/lib/modules/$ver/modules.dep" | sort -u)
    [ -n "$keep" ] || { say "cannot resolve the guest's modules"; rm -rf "$root"; return 1; }
    find "$root/lib/modules/$ver/kernel" -name '*.ko' | grep -vxF "$keep" | xargs rm -f
    "$bb" depmod -b "$root" "$ver"
    (cd "$root" && find . | "$bb" cpio -o -H newc 2>/dev/null | gzip -1) >"$cache/initrd.img.tmp"
    mv "$cache/initrd.img.tmp" "$cache/initrd.img"
    rm -rf "$root"
  fi
  echo "$cache/kernel/boot/vmlinuz-$ver"
}

run() {
  local out="" uart=0 ftdi=0 timeout=300 cpus=1 sim=() shares=() usb=()
  while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift 2 ;;
    --uart) uart=1; shift ;;
    --ftdi) ftdi=1; shift ;;
    --usb) usb+=("$2"); shift 2 ;;
    --sim) read -r -a sim <<<"$2"; shift 2 ;;
    --share) shares+=("$(cd "$2" && pwd)") || return 2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --) shift; break ;;
    *) say "unknown option $1"; return 2 ;;
    esac
  done
  [ $# -gt 0 ] || { say "no command"; return 2; }
  local kernel
  kernel=$(setup | tail -1) || return $?
  [ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-lab.XXXXXX")
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -f "$out/status" "$out/guest.log" "$out/console.log"
  # One word is a shell command line; several are a command and its
  # arguments, passed on as they are.
  if [ $# -eq 1 ]; then printf '%s\n' "$1"; else printf '%q ' "$@"; echo; fi >"$out/cmd"

  local uartsim=${UARTBOX_UARTSIM:-$repo/build/uartsim}
  local devices="" hw=() devsim=()
  # Not local: the EXIT trap runs after run() has returned.
  pids=()
  cleanup() {
    for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
    for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null || true; done
  }
  trap cleanup EXIT INT TERM
  device() { # name, then QEMU's device options
    local name=$1
    shift
    [ -x "$uartsim" ] || { say "no $uartsim: build first"; return 1; }
    rm -f "$out/$name.sock"
    "$uartsim" --listen "$out/$name.sock" --port "$name" --log "$out/$name.rx" \
      ${sim[@]+"${sim[@]}"} ${devsim[@]+"${devsim[@]}"} >"$out/$name.sim.log" 2>&1 &
    pids+=($!)
    local i
    for i in $(seq 100); do [ -S "$out/$name.sock" ] && break; sleep 0.05; done
    [ -S "$out/$name.sock" ] || { say "uartsim did not listen on $out/$name.sock"; return 1; }
    hw+=(-chardev "socket,id=$name,path=$out/$name.sock,reconnect=1" "$@")
  }
  if [ "$uart" = 1 ]; then
    device uart -device isa-serial,chardev=uart,index=1 || return 1
    devices="$devices /dev/ttyS1"
  fi
  if [ "$ftdi" = 1 ]; then
    device ftdi -device usb-serial,id=ftdi,bus=xhci.0,chardev=ftdi || return 1
    devices="$devices /dev/ttyUSB0"
  fi
  local i=0 kind ttyusb=$ftdi ttyacm=0
  [ ${#usb[@]} -le 3 ] || { say "at most three --usb"; return 2; }
  for kind in ${usb[@]+"${usb[@]}"}; do
    case $kind in
    ftdi) devices="$devices /dev/ttyUSB$ttyusb"; ttyusb=$((ttyusb + 1)) ;;
    acm) devices="$devices /dev/ttyACM$ttyacm"; ttyacm=$((ttyacm + 1)) ;;
    *) say "--usb takes ftdi or acm"; return 2 ;;
    esac
    # Fixed ports: the guest's hub enumerates them in order, which fixes the names.
    devsim=(--usb "$kind")
    device "usb$i" -device "usb-redir,id=usb$i,chardev=usb$i,bus=xhci.0,port=$((i + 2))" || return 1
    devsim=()
    i=$((i + 1))
  done
  {
    printf 'export LAB_OUT=%q LAB_CWD=%q LAB_DEVICES=%q\n' "$out" "$PWD" "${devices# }"
    printf 'export UARTBOX_UARTSIM=%q LAB_BUSYBOX=%q\n' "$uartsim" "$cache/busybox/bin/busybox"
  } >"$out/env"

  local i fs=() append=""
  for i in ${shares[@]+"${!shares[@]}"}; do
    fs+=(-fsdev "local,id=share$i,path=${shares[$i]},security_model=none,multidevs=remap"
      -device "virtio-9p-pci,fsdev=share$i,mount_tag=share$i")
    append="$append lab.share$i=${shares[$i]}"
  done

  # KVM only over the processor's own virtualization (vmx, svm): some
  # hosts offer a /dev/kvm without it, on which this kernel never boots.
  local accel=(-accel tcg)
  [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo && accel=(-accel kvm -accel tcg)
  # No -cpu max: under software emulation a Wine program start then oopses.
  local rc=0
  timeout -k 10 "$timeout" qemu-system-x86_64 "${accel[@]}" \
    -cpu qemu64,+ssse3,+sse4.1,+sse4.2,+popcnt -smp "$cpus" -m 1536 \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$kernel" -initrd "$cache/initrd.img" \
    -append "console=ttyS0 panic=-1 quiet lab.out=$out lab.repo=$repo$append" \
    -serial "file:$out/console.log" \
    -fsdev "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap" \
    -device virtio-9p-pci,fsdev=root,mount_tag=root \
    -fsdev "local,id=out,path=$out,security_model=none,multidevs=remap" \
    -device virtio-9p-pci,fsdev=out,mount_tag=out \
    -device qemu-xhci,id=xhci \
    -qmp "unix:$out/qmp.sock,server=on,wait=off" \
    ${fs[@]+"${fs[@]}"} ${hw[@]+"${hw[@]}"} >"$out/qemu.log" 2>&1 || rc=$?
  [ -f "$out/guest.log" ] && cat "$out/guest.log"
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    say "the guest did not finish within $timeout s; its console:"
    tail -n 40 "$out/console.log" >&2 || true
    return 124
  fi
  if [ ! -f "$out/status" ]; then
    say "the guest gave no status (QEMU exit $rc); QEMU said:"
    cat "$out/qemu.log" >&2
    say "its console:"
    tail -n 40 "$out/console.log" >&2 || true
    return 125
  fi
  return "$(cat "$out/status")"
}

case ${1-} in
setup) setup >/dev/null ;;
run) shift; run "$@" ;;
*) script_help "$0"; exit 2 ;;
esac
