#!/usr/bin/env bash
# A plug-in loaded by plugin_host with our stand-in libmx and libmex,
# against a pseudo-terminal (of uartsim) mapped as COM1: a Windows plug-in under
# Wine, COM1 mapped in Wine's registry; the Linux one natively, COM1 a link
# in UARTBOX_PORTS.
#
#   plugin.sh [--refused | --engine] ARCH PLUGIN HARNESS_DIR UARTSIM [PREFIX]
#
# --engine runs, instead, a session of the port object's engine
# (uartboxengine.EXT) against such a device. --refused expects the plug-in not to load (it imports a name the
# stand-ins lack) instead of running the scenarios. --real DEV RXLOG runs,
# instead, a session on a real UART (the lab guest's 16550A) mapped as
# COM1, whose far end is uartsim logging what it receives to RXLOG.
# ARCH is i686 or x86_64 (Wine) or linux. HARNESS_DIR holds plugin_host
# (.exe) and the stand-ins built for ARCH, and facts.sh, the table of
# builds made from cmake/facts.cmake. PREFIX is the Wine prefix, made
# on first use and shared by the Wine runs (they must not overlap: each
# maps COM1 its own way). Exit status 77 (skipped) when this machine has no
# Wine that runs ARCH programs; every host run is bounded by a timeout.
#
# Expected output is compared line by line, after Windows' CR LF: a line
# starting with "~" is a bash regular expression for the whole line, one
# starting with "?" a line that may be missing. The 30 banner lines come
# from tests/e2e/banner.txt (the Octave build's), with line 27 of the build
# the plug-in's suffix names.

set -u

mode=run
[ "${1-}" = --refused ] && { mode=refused; shift; }
[ "${1-}" = --engine ] && { mode=engine; shift; }
if [ "${1-}" = --real ]; then
  mode=real real_dev=$2 real_log=$3
  shift 3
fi
arch=$1
plugin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
harness=$(cd "$3" && pwd) || exit 2
uartsim=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# show_outputs and alive; this driver keeps its own expect
. "$here/../support/driver.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-plugin.XXXXXX") || exit 2

# The bound of each host run: a hang, not a slow start (UARTBOX_HOST_SECONDS
# sets it where Wine starts slowly, as under software emulation).
HOST_SECONDS=${UARTBOX_HOST_SECONDS:-60}
DATE='[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}'
ECHO_9600='[Port=COM1,BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]'
ALL_BYTES=$(for i in $(seq 0 255); do printf '%02x' "$i"; done)
AFTER_RELOAD=0a0d1113
failed=0
pty_pid=
# Every device started, stopped on exit.
pty_pids=()

. "$harness/facts.sh" || { echo "FAIL: no facts.sh in $harness"; exit 2; }
build=${BUILD_OF_SUFFIX[${plugin##*.}]-}
build_line=${BUILD_LINE[$build]-}
[ "$mode" = refused ] || [ -n "$build_line" ] || { echo "FAIL: no build makes $plugin"; exit 2; }

skip() {
  echo "SKIP: $*"
  rm -rf "$work"
  exit 77
}

cleanup() {
  local pid
  for pid in "${pty_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # Ends this prefix's server and whatever of ours still runs in it.
  [ "$arch" = linux ] || timeout -k 5 30 wineserver -k >/dev/null 2>&1
  [ "$failed" = 0 ] || show_outputs 60
  rm -rf "$work"
}

if [ "$arch" = linux ]; then
  host_program=$harness/plugin_host
  plugin_arg=$plugin
  export UARTBOX_PORTS=$work/ports
  mkdir -p "$UARTBOX_PORTS"
  [ -f "$plugin" ] && [ -x "$host_program" ] || { echo "FAIL: $plugin or $host_program is missing"; exit 1; }
  trap cleanup EXIT
  host_run() {
    timeout -k 5 "$HOST_SECONDS" "$@"
  }
  map_com() {
    ln -sfn "$2" "$UARTBOX_PORTS/COM$1"
  }
  copy_arg() {
    echo "$1"
  }
else
  . "$here/wine-env.sh"
fi
trap 'failed=1; exit 124' INT TERM HUP PIPE

# run_host NAME STEP...: runs the plug-in per the steps, stdout in
# $work/NAME.out, the exit status in host_status.
run_host() {
  local name=$1
  shift
  host_run "$host_program" "$plugin_arg" "$@" >"$work/$name.raw" 2>"$work/$name.err"
  host_status=$?
  tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
}

# host NAME STEP...: as run_host, expecting every step to run.
host() {
  run_host "$@"
  [ $host_status -eq 0 ] || fail "plugin_host ($1) exited with status $host_status"
}

banner() {
  local linux
  linux=$(sed -n 27p "$here/../e2e/banner.txt")
  # Shows up as a mismatch should the shared banner change its layout.
  [ "$linux" = "${BUILD_LINE[octave]}" ] || echo "tests/e2e/banner.txt: line 27 moved"
  awk -v line="$build_line" -v date="$DATE" \
    'NR == 27 { print line; next } { gsub(/@DATE@/, date); print }' "$here/../e2e/banner.txt"
}

# expect NAME LINES: compares $work/NAME.out with the expected LINES.
expect() {
  local name=$1 i=0 j=0 e a exp act
  mapfile -t exp <<<"$2"
  mapfile -t act <"$work/$name.out"
  while ((i < ${#exp[@]} || j < ${#act[@]})); do
    e=${exp[i]-<end of output>}
    a=${act[j]-<end of output>}
    if [[ $e == '?'* ]]; then
      [[ $a == "${e:1}" ]] && ((j++))
      ((i++))
      continue
    fi
    if [[ $e == '~'* ]]; then
      [[ $a =~ ^${e:1}$ ]] && { ((i++, j++)); continue; }
    else
      [[ $a == "$e" ]] && { ((i++, j++)); continue; }
    fi
    fail "$name output line $((j + 1)): expected [$e], got [$a]"
    return 1
  done
}

raised() {
  echo "Error in uartbox[$1]"
  banner
  echo "[host] $2: raised \" \""
}

# The error exits before Init, one after the other in one load: a call
# with no argument and one with three (315), and a port that is not mapped.
errors() {
  host errors none args:3 init:COM9,9600,8,0,1,0
  expect errors "$(
    raised 315 none
    raised 315 args
    echo "~\\[Port=COM9,CreateFile Failed GetLastError = 2 uartbox line 84 $DATE"
    raised 336 init
    echo "[host] at-exit: none"
    echo "[host] unloaded"
  )"
}

# Init, Getc on nothing, Putc of all 256 byte values, Getflag, all 256 back
# from the device in order; unloaded and loaded again, Init and Putc once
# more; then the at-exit handler.
session() {
  device_start pty "$ALL_BYTES" "$ALL_BYTES"
  map_com 1 "$slave" || return
  host session init:COM1,9600,8,0,1,0 getc putc:"$ALL_BYTES" flags getc-until:256,10000 \
    reload init:COM1,9600,8,0,1,0 putc:$AFTER_RELOAD
  expect session "$(
    echo "$ECHO_9600"
    echo "[host] init: returned"
    echo "[host] getc: returned"
    echo "[host] getc: 1x0"
    # A serial write to a pty may complete at once.
    echo "?[uartbox]401 lasterror=256"
    echo "[host] putc: returned"
    echo "[host] flags: returned"
    echo "[host] flags: 0 0 0 0"
    echo "[host] getc-until: 256 bytes$(sed 's/../ &/g' <<<"$ALL_BYTES")"
    echo "[host] at-exit"
    banner
    echo "[host] unloaded"
    echo "$ECHO_9600"
    echo "[host] init: returned"
    echo "?[uartbox]401 lasterror=$((${#AFTER_RELOAD} / 2))"
    echo "[host] putc: returned"
    echo "[host] at-exit"
    banner
    echo "[host] unloaded"
  )"
  # The device logs as bytes arrive; the last Putc's may still be on their way.
  local want=$ALL_BYTES$AFTER_RELOAD
  for _ in $(seq 100); do
    [ "$(cat "$work/pty.log")" = "$want" ] && break
    sleep 0.05
  done
  [ "$(cat "$work/pty.log")" = "$want" ] ||
    fail "the device received [$(cat "$work/pty.log")], expected the 256 byte values in order, then $AFTER_RELOAD"
  kill -TERM "$pty_pid" 2>/dev/null
  wait "$pty_pid"
  local rc=$?
  pty_pid=
  [ $rc -eq 0 ] || fail "uartsim exited with status $rc (3: no reply sent)"
}

# A host whose libmx exports the 64-bit names only refuses a plug-in that
# imports the plain ones: the loader fails (Windows: error 127), or, as
# Wine loads it with the missing imports stubbed, the first call to one
# ends the host program.
refused() {
  local sized
  sized=$(IFS='|'; echo "${SIZED_FUNCTIONS[*]}")
  run_host refused init:COM9,9600,8,0,1,0
  if [ "$arch" != linux ] &&
     grep -qE "unimplemented function libmx\\.dll\\.($sized)\\b" "$work/refused.err"; then
    [ $host_status -ne 0 ] || fail "plugin_host went on after an unimplemented call"
    return
  fi
  [ $host_status -eq 3 ] || fail "plugin_host exited with status $host_status, expected 3 (not loaded)"
  expect refused "$(
    echo "~\\[host\\] (LoadLibrary .* failed: 127|dlopen failed: .*undefined symbol: ($sized))"
  )"
}

# device_start NAME EXPECT_HEX REPLY_HEX: a device on a new pty that
# logs what it receives in hex in $work/NAME.log and answers EXPECT_HEX with
# REPLY_HEX; sets slave and pty_pid. The pty is raw from the start, before
# Wine applies its own settings, and its slave held open for the whole run:
# Wine opens and closes it several times.
device_start() {
  "$uartsim" --name-file "$work/$1.name" --log "$work/$1.log" --log-hex --answer "$2" "$3" \
    --no-commands --baud 0 --seconds $((HOST_SECONDS + 40)) >"$work/device-$1.out" 2>&1 &
  pty_pid=$!
  pty_pids+=("$pty_pid")
  for _ in $(seq 100); do
    [ -s "$work/$1.name" ] && break
    sleep 0.05
  done
  slave=$(cat "$work/$1.name" 2>/dev/null)
  [ -n "$slave" ] || { fail "uartsim made no pseudo-terminal"; exit 1; }
}

# Two copies of the plug-in under two names, loaded side by side, each with
# its own port, reader and at-exit handler: what each device sends reaches
# its own copy only, and each copy's bytes reach its own device.
two_copies() {
  local copy=$work/uartbox2.${plugin##*.} one two
  cp "$plugin" "$copy" || { fail "cannot copy $plugin"; return; }
  device_start one 0102 a1a2
  map_com 1 "$slave" || return
  one=$pty_pid
  device_start two 0304 b1b2b3
  map_com 2 "$slave" || return
  two=$pty_pid
  host two init:COM1,9600,8,0,1,0 load:"$(copy_arg "$copy")" init:COM2,9600,8,0,1,0 \
    use:0 putc:0102 use:1 putc:0304 use:0 getc-until:2,10000 use:1 getc-until:3,10000
  expect two "$(
    echo "$ECHO_9600"
    echo "[host] init: returned"
    echo "${ECHO_9600/COM1/COM2}"
    echo "[host] init: returned"
    echo "?[uartbox]401 lasterror=2"
    echo "[host] putc: returned"
    echo "?[uartbox]401 lasterror=2"
    echo "[host] putc: returned"
    echo "[host] getc-until: 2 bytes a1 a2"
    echo "[host] getc-until: 3 bytes b1 b2 b3"
    echo "[host] at-exit"
    banner
    echo "[host] unloaded"
    echo "[host] at-exit"
    banner
    echo "[host] unloaded"
  )"
  [ "$(cat "$work/one.log")" = 0102 ] && [ "$(cat "$work/two.log")" = 0304 ] ||
    fail "the devices received [$(cat "$work/one.log")] and [$(cat "$work/two.log")], expected 0102 and 0304"
  local pid rc
  for pid in "$one" "$two"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    rc=$?
    [ $rc -eq 0 ] || fail "uartsim $pid exited with status $rc (3: no reply sent)"
  done
}

# A session on a real UART through the host's own serial layer (Wine's
# COM mapping on the guest's 8250 driver): Init, all 256 values from the
# device (uartsim's SEND, 64 at a time) and to it, Getflag, the at-exit
# handler. QEMU's 16550A reports CTS, DSR and CD on, RI off.
real_port() {
  map_com 1 "$real_dev" || return
  local i cmd steps=() lines=() before
  for i in 0 1 2 3; do
    cmd=$(printf 'SEND %s\n' "${ALL_BYTES:i*128:128}" | od -An -tx1 | tr -d ' \n')
    steps+=(putc:"$cmd")
    lines+=("?[uartbox]401 lasterror=$((${#cmd} / 2))" "[host] putc: returned")
  done
  before=$(stat -c %s "$real_log")
  host real init:COM1,9600,8,0,1,0 "${steps[@]}" getc-until:256,30000 putc:"${ALL_BYTES}0a" flags
  expect real "$(
    echo "$ECHO_9600"
    echo "[host] init: returned"
    printf '%s\n' "${lines[@]}"
    echo "[host] getc-until: 256 bytes$(sed 's/../ &/g' <<<"$ALL_BYTES")"
    echo "?[uartbox]401 lasterror=257"
    echo "[host] putc: returned"
    echo "[host] flags: returned"
    echo "[host] flags: 1 1 0 1"
    echo "[host] at-exit"
    banner
    echo "[host] unloaded"
  )"
  local got
  for _ in $(seq 100); do
    got=$(tail -c +$((before + 1)) "$real_log" | od -An -tx1 | tr -d ' \n')
    [ "${got: -514}" = "${ALL_BYTES}0a" ] && break
    sleep 0.1
  done
  [ "${got: -514}" = "${ALL_BYTES}0a" ] ||
    fail "the UART's device received [${got: -514}], expected the 256 byte values and a newline"
}

# The engine's calls in the order a port object makes them: an open of a
# port that is not there (uartbox:notFound), an open of COM1, PING out and
# PONG back by readline, then all 256 byte values by read, available, close,
# a call with the stale id (uartbox:closed), a close of it (nothing to do),
# and a port left open for the at-exit handler to close. Each open port
# holds the module locked, the lock given back when the last one goes.
# The waits are polls of calls that wait 200 ms each, bounded at 20 s.
engine_session() {
  device_start engine 50494e470a 504f4e470a"$ALL_BYTES"
  map_com 1 "$slave" || return
  host engine call:open,COM9,9600,8,0,1,0 locks call:open,COM1,9600,8,0,1,0 locks \
    call:write,#,x:50494e470a until:20000,1,readline,#,10,0.2,0 until:20000,1,read,#,256,0.2,0 \
    call:available,# call:close,# locks call:available,# call:close,# \
    call:open,COM1,9600,8,0,1,0 locks
  expect engine "$(
    echo "[libmex] uartbox:notFound"
    echo '~\[host\] open: raised "COM9 .*"'
    echo "[host] locks: 0"
    echo "[host] open: returned"
    echo "[host] open out1: 1x1 1"
    echo "[host] locks: 1"
    echo "[host] write: returned"
    echo "[host] write out1: 1x1 5"
    echo "[host] readline: returned"
    echo "[host] readline out1: 1x4 80 79 78 71"
    echo "[host] readline out2: 1x1 1"
    echo "[host] read: returned"
    echo "[host] read out1: 1x256 $(seq -s ' ' 0 255)"
    echo "[host] read out2: 1x1 1"
    echo "[host] available: returned"
    echo "[host] available out1: 1x1 0"
    echo "[host] close: returned"
    echo "[host] locks: 0"
    echo "[libmex] uartbox:closed"
    echo '~\[host\] available: raised ".+"'
    echo "[host] close: returned"
    echo "[host] open: returned"
    echo "[host] open out1: 1x1 2"
    echo "[host] locks: 1"
    echo "[host] at-exit"
    echo "[host] unloaded"
  )"
  [ "$(cat "$work/engine.log")" = 50494e470a ] ||
    fail "the device received [$(cat "$work/engine.log")], expected PING and a newline (50494e470a)"
  kill -TERM "$pty_pid" 2>/dev/null
  wait "$pty_pid"
  local rc=$?
  pty_pid=
  [ $rc -eq 0 ] || fail "uartsim exited with status $rc (3: no reply sent)"
}

if [ "$mode" = engine ]; then
  engine_session
  [ $failed = 0 ] && echo "ok: $plugin in the $arch stand-in host: the engine's session"
elif [ "$mode" = real ]; then
  real_port
  [ $failed = 0 ] && echo "ok: $plugin in the $arch stand-in host on the real UART $real_dev"
elif [ "$mode" = refused ]; then
  refused
  [ $failed = 0 ] && echo "ok: $plugin refused by the $arch stand-in host"
else
  errors
  session
  two_copies
  [ $failed = 0 ] && echo "ok: $plugin in the $arch stand-in host: errors, session, reload, two copies"
fi
exit $failed
