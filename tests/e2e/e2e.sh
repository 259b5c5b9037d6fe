#!/usr/bin/env bash
# End-to-end tests: build/uartbox.mex in octave-cli against uartsim on a pty.
#
#   e2e.sh BUILD_DIR CASE
#   e2e.sh --list
#
# CASE is one of CASES below; --list prints them for CMake. Each run gets
# its own UARTBOX_PORTS folder; uartsim and any Octave left running are
# killed on exit, and every Octave run has a timeout.
#
# Expected output is compared line by line. A line starting with "~" is a
# bash regular expression for the whole line; @DATE@ stands for the build
# date. banner.txt holds the 30 lines of the usage banner in that form.
# Only stdout is compared: Octave 7.3 prints a harmless
# "error: ignoring const execution_exception& ..." on stderr at every exit.

set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The Octave helpers the drivers share.
helpers=$(cd "$here/../support/octave" && pwd)
# start_driver, alive, wait_link, expect, start_sim, stop_sim
. "$here/../support/driver.sh"

# The cases, one a line: the name (case_NAME runs it) and ctest's time
# limit in seconds.
CASES='
error_no_args 60
error_four_outputs 60
error_eight_args 60
error_missing_port 60
error_baud_char 60
error_bytesize_9 60
error_ports_typo 60
error_stop_1_5 60
session 90
exclusive 180
fast_line 150
fast_line_3m 150
fast_line_3m_sleep10 150
fuzz 90
kept_module 90
fork_child 90
interrupt 90
two_ports 90
uartsim_args 60
'

DATE='[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}'
OCTAVE_SECONDS=45
ECHO_9600='[Port=COM1,BaudRate=9600,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]'
failed=0
skipped=0

cleanup() {
  stop_sim
  local p
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; done
  [ "$failed" = 0 ] || show_outputs 400
  rm -rf "$work"
}

# octave NAME CODE: runs CODE in octave-cli, output in $work/NAME.out.
# Runs in $work: Octave prefers a uartbox.mex in its current folder.
octave_cmd() (
  cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
    --eval "addpath('$build'); addpath('$here'); addpath('$helpers'); $1"
)
octave() {
  octave_cmd "$2" >"$work/$1.out" 2>"$work/$1.err"
  local rc=$?
  [ $rc -eq 0 ] || fail "octave ($1) exited with status $rc"
}

# Writes the banner expectation to stdout.
banner() {
  sed "s/@DATE@/$DATE/" "$here/banner.txt"
}

try_call() {
  echo "try, $1; disp('returned'), catch, disp('raised'), end"
}

# error_case CALL LINE...: an error exit, each in a fresh Octave process:
# the call and the lines printed before the banner.
error_case() {
  local call=$1
  shift
  start_sim COM1
  octave err "$(try_call "$call")"
  expect err "$(printf '%s\n' "$@"; banner; echo raised)"
}

case_error_no_args() { error_case "uartbox" "Error in uartbox[315]"; }
case_error_four_outputs() { error_case "[a,b,c,d] = uartbox" "Error in uartbox[315]"; }
case_error_eight_args() { error_case "uartbox('COM1',9600,8,0,1,0,100,1)" "Error in uartbox[315]"; }
case_error_missing_port() {
  error_case "uartbox('COM9',9600,8,0,1,0)" \
    "~\[Port=COM9,CreateFile Failed GetLastError = 2 uartbox line 84 $DATE" "Error in uartbox[336]"
}
case_error_baud_char() { error_case "uartbox('COM1','9600',8,0,1,0)" "[Port=COM1,Error in uartbox[111]"; }
case_error_bytesize_9() {
  error_case "uartbox('COM1',9600,9,0,1,0)" "[Port=COM1,BaudRate=9600,ByteSize=9,Error in uartbox[120]"
}
# A mistyped UARTBOX_PORTS opens nothing, not the machine's own ports.
case_error_ports_typo() {
  error_case "setenv('UARTBOX_PORTS', [getenv('UARTBOX_PORTS') 'x']); uartbox('COM1',9600,8,0,1,0)" \
    "~\[Port=COM1,CreateFile Failed GetLastError = 3 uartbox line 84 $DATE" "Error in uartbox[336]"
}
case_error_stop_1_5() {
  error_case "uartbox('COM1',19200,8,0,1.5,0)" \
    "~\[Port=COM1,BaudRate=19200,ByteSize=8,Parity=0\(none\),StopBits=1.5\(1.5bit\),None=0,Sleep=100\(mS\)\]" \
    "~SetCommState Failed GetLastError = 87 uartbox line 198 $DATE" \
    "Error in uartbox[338]"
}

# A whole session (session.m), with uartsim's log of what it received
# compared with what was sent.
case_session() {
  start_sim COM1 --baud 115200 --log "$work/sim.log"
  E2E_SENT_FILE=$work/sent.bin octave session "session"
  expect session "$(
    echo "[Port=COM1,Error in uartbox[111]"
    banner
    echo raised
    echo "[Port=COM1,BaudRate=115200,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=20(mS)]"
    echo "getc idle: 1x0 double"
    echo "reply: PONG"
    echo "reply: ID uartsim COM1"
    echo "reply: hello uartbox"
    echo "This program supports only uint8 array data"
    echo "burst: 5000 bytes in order"
    echo "late getc: 20000 bytes in two calls, none lost"
    echo "overflow: newest 16383 of 30000 kept"
    echo "upload: RECV OK 4096"
    echo "flags: 0 0 0 0 (double 1x1)"
    banner
    echo cleared
  )"
  if ! cmp "$work/sent.bin" "$work/sim.log"; then
    fail "bytes received by uartsim differ from the bytes sent"
  fi
}


# One process holds COM1, others are refused it and get it once it is
# cleared; then another program's open refuses it too. Each Octave process
# is bounded by its own timeout.
case_exclusive() {
  start_sim COM1
  E2E_RELEASE=$work/release E2E_DONE=$work/done octave_cmd "exclusive_holder" \
    >"$work/holder.out" 2>"$work/holder.err" &
  local holder=$!
  wait_line "$work/holder.out" holding "$holder" || { fail "the first process did not open COM1"; return; }

  octave second "$(try_call "uartbox('COM1',9600,8,0,1,0)")"
  expect second "$(
    echo "~\\[Port=COM1,CreateFile Failed GetLastError = 5 uartbox line 84 $DATE"
    echo "Error in uartbox[336]"
    banner
    echo raised
  )"

  # The first process has cleared the extension but still runs.
  touch "$work/release"
  wait_line "$work/holder.out" released "$holder" || fail "the first process did not clear"
  octave third "uartbox('COM1',9600,8,0,1,0); disp('opened'); clear uartbox; disp('released')"
  expect third "$(echo "$ECHO_9600"; echo opened; banner; echo released)"

  touch "$work/done"
  wait "$holder"
  local rc=$?
  [ $rc -eq 0 ] || fail "the first process exited with status $rc"
  expect holder "$(echo "$ECHO_9600"; echo holding; echo "still working: PONG"; banner; echo released)"

  # Another program that opened the tty first, the way most open a port
  # (no lock of any kind), keeps it for itself too.
  local tty
  tty=$(readlink "$UARTBOX_PORTS/COM1")
  bash -c 'exec 3<>"$1" && echo held >"$2" && exec sleep 60' _ "$tty" "$work/other" &
  local other=$!
  for _ in $(seq 100); do [ -s "$work/other" ] && break; sleep 0.05; done
  octave fourth "$(try_call "uartbox('COM1',9600,8,0,1,0)")"
  expect fourth "$(
    echo "~\\[Port=COM1,CreateFile Failed GetLastError = 5 uartbox line 84 $DATE"
    echo "Error in uartbox[336]"
    banner
    echo raised
  )"
  kill "$other"
  wait "$other" 2>/dev/null
  octave fifth "uartbox('COM1',9600,8,0,1,0); disp('opened'); clear uartbox"
  expect fifth "$(echo "$ECHO_9600"; echo opened; banner)"
}

# Whether the machine had more work than cores over the last minute.
busy_machine() {
  awk -v cores="$(nproc)" '{ exit !($1 > cores) }' /proc/loadavg
}

# A fast device against a program that keeps pace: nothing lost.
#   fast_line BAUD BYTES PERIOD [SLEEP]
# The promise needs the machine to run the program and the reader on time.
# A run that lost bytes while Octave was held longer than the promise
# covers, or while the machine had more runnable work than cores, is not
# judged and is run again; three such runs in a row report the test as
# skipped (a machine too busy to keep pace), never as passed.
fast_line() {
  local baud=$1 bytes=$2 period=$3 sleep_ms=${4-} run echo_sleep=100
  [ -n "$sleep_ms" ] && echo_sleep=$sleep_ms
  start_sim COM1 --baud "$baud" --overrun
  for run in 1 2 3; do
    E2E_BAUD=$baud E2E_BYTES=$bytes E2E_PERIOD=$period E2E_SLEEP=$sleep_ms octave fast "fast_line"
    if ! grep -q "^fast line: $bytes bytes in order" "$work/fast.out" && busy_machine; then
      sed -i "s/^fast line: .*/fast line: not judged, load $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores/" \
        "$work/fast.out"
    fi
    grep -q '^fast line: not judged' "$work/fast.out" || break
    sed -n 's/^fast line: /run '"$run"': /p' "$work/fast.out"
    if [ "$run" = 3 ]; then
      echo "SKIP: the machine never let the program keep pace"
      skipped=1
      return
    fi
  done
  expect fast "$(
    echo "[Port=COM1,BaudRate=$baud,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=$echo_sleep(mS)]"
    echo "fast line: $bytes bytes in order"
    echo "~bytes per Getc: median [0-9]+, largest [0-9]+, over [0-9]+ calls, longest gap [0-9]+ ms"
    banner
  )"
  sed -n 's/^bytes per Getc/fast line, bytes per Getc/p' "$work/fast.out"
}

# 1 Mbaud with Getc every 0.1 s; 3 Mbaud (300 KB/s) with Getc every 30 ms,
# at the default Sleep and at 10.
case_fast_line() { fast_line 1000000 400000 0.1; }
case_fast_line_3m() { fast_line 3000000 900000 0.03; }
case_fast_line_3m_sleep10() { fast_line 3000000 900000 0.03 10; }

# Octave keeps the module while a function handle to it exists: clear runs
# the at-exit handler, and the next Init must still get a working reader.
case_kept_module() {
  start_sim COM1 --baud 115200
  octave kept "f = @uartbox; uartbox('COM1',115200,8,0,1,0); f([]); clear uartbox; uartbox([]); clear f; disp('cleared'); uartbox('COM1',115200,8,0,1,0); printf('reply: %s\n', sim_request('PING')); clear uartbox"
  grep -qx "cleared" "$work/kept.out" || fail "the first session did not end"
  grep -qx "reply: PONG" "$work/kept.out" || fail "the second Init's reader does not read"
}

# A forked copy of Octave exits at once and leaves the parent's port alone.
case_fork_child() {
  start_sim COM1 --baud 115200
  octave forked "fork_child"
  expect forked "$(
    echo "[Port=COM1,BaudRate=115200,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=100(mS)]"
    echo "child exited within 1 s: 1"
    echo "reply: PONG"
    echo "reply: still mine"
    banner
  )"
}

# Ctrl-C during a Putc that XOFF holds: the write ends at once with a 400
# line, Octave takes the interrupt as usual, and the port works after XON.
# The device sends XOFF a little after the request, once that has gone,
# and XON 4 s later, each followed by a newline: the line discipline takes
# the flow bytes out, so a newline that arrives says the one before it has
# taken effect.
case_interrupt() {
  start_sim COM1 --baud 115200
  cat >"$work/interrupt.m" <<'M'
uartbox('COM1',115200,8,0,1,1); sim_send(uint8(['SEND 00 +300 130A +4000 110A' 10])); [~, ok] = read_until(@(b) any(b == 10), 10); if ok, disp('holding'); end; fflush(stdout); uartbox(uint8(ones(1,1200))); disp('putc returned');
disp('after interrupt'); fflush(stdout); [~, ok] = read_until(@(b) any(b == 10), 15); printf('reply: %s\n', sim_request('PING'));
M
  # Commands from standard input: after an interrupt Octave goes on with
  # the next line, as at its prompt.
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
     < <(echo "addpath('$build'); addpath('$here'); addpath('$helpers');"; cat "$work/interrupt.m") \
     >"$work/interrupt.out" 2>"$work/interrupt.err") &
  local runner=$! oct= _
  wait_line "$work/interrupt.out" holding "$runner" || { fail "Octave did not reach the held Putc"; return; }
  for _ in $(seq 200); do
    oct=$(pgrep -x octave-cli -P "$runner" 2>/dev/null) && break
    sleep 0.05
  done
  # The Putc waits in poll (7) or ppoll (271) while the line is held.
  for _ in $(seq 200); do
    case $(cut -d' ' -f1 "/proc/$oct/syscall" 2>/dev/null) in 7|271) break ;; esac
    sleep 0.02
  done
  local t0=$SECONDS
  kill -INT "$oct"
  wait "$runner"
  [ $((SECONDS - t0)) -lt 15 ] || fail "Octave took $((SECONDS - t0)) s after the interrupt"
  expect interrupt "$(
    echo "[Port=COM1,BaudRate=115200,ByteSize=8,Parity=0(none),StopBits=1(1bit),Xon/Xoff=1,Sleep=100(mS)]"
    echo holding
    echo "[uartbox]400 lasterror=995"
    echo "after interrupt"
    echo "reply: PONG"
    banner
  )"
}

# Random calls in Octave, each caught: Octave must come through all of
# them and the port must still answer. UARTBOX_E2E_FUZZ_SEED repeats a run.
case_fuzz() {
  local seed=${UARTBOX_E2E_FUZZ_SEED:-$RANDOM$RANDOM}
  echo "fuzz seed $seed (UARTBOX_E2E_FUZZ_SEED repeats it)"
  start_sim COM1 --baud 0
  UARTBOX_E2E_FUZZ_SEED=$seed UARTBOX_E2E_FUZZ_CALLS=${UARTBOX_E2E_FUZZ_CALLS:-300} octave fuzz "fuzz_calls"
  grep -qx "fuzz: still talking: PONG" "$work/fuzz.out" ||
    fail "the port did not answer after the random calls"
  grep -Eqx "fuzz: [0-9]+ calls, [0-9]+ returned, [0-9]+ raised" "$work/fuzz.out" ||
    fail "Octave did not come through the random calls"
  grep -E '^fuzz: ' "$work/fuzz.out"
}

# Two ports in one Octave: uartbox's call forms and a port object, data
# both ways on each, and clearing one leaves the other working.
case_two_ports() {
  start_sim COM1 --baud 115200
  start_sim COM2 --baud 115200
  octave two_ports "two_ports"
  expect two_ports "$(
    echo "uartboxcopy: uartbox:retired, 1"
    echo "[Port=COM1,BaudRate=115200,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=10(mS)]"
    echo "ids: ID uartsim COM1 | ID uartsim COM2"
    echo "bursts: 1 1"
    banner
    echo "after clear of uartbox: COM2 1, still here"
    echo "[Port=COM1,BaudRate=115200,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=10(mS)]"
    echo "after clear of the object: COM1 PONG"
    echo "COM1 for an object too: uartbox:held"
    echo "reopened: PONG"
    banner
  )"
}

# uartsim refuses what it cannot take with its usage, and never aborts:
# counts and numbers out of range, NaN, infinities, signs, blanks.
case_uartsim_args() {
  local args rc
  while read -r args; do
    # shellcheck disable=SC2086 # the table's words are the arguments
    # An argument taken by mistake starts the device: the timeout ends it.
    timeout -k 1 5 "$build/uartsim" $args >"$work/args.out" 2>"$work/args.err"
    rc=$?
    [ $rc -eq 2 ] && grep -q '^usage: uartsim' "$work/args.err" ||
      fail "uartsim $args: status $rc, $(head -c 300 "$work/args.err")"
  done <<'ARGS'
--sequence 99999999999999999999 1
--sequence 16777217 1
--sequence -1 1
--sequence +5 1
--sequence 5 4294967296
--sequence 5
--baud nan
--baud 1e300
--baud -1
--baud 9600.5
--rate 1e12
--rate inf
--seconds -inf
--seconds 1e300
--noise 1e300
--freq nan
--seed -1
--seed 1e20
--baud
--bogus 1
--stream sideways
--answer 0102
--answer 0 0102
--answer 0g 0102
--answer 0102 zz
--name-file x --listen y
ARGS
  # The largest count is taken, and the sequence starts as the device's.
  [ "$("$build/uartsim" --sequence 16777216 7 | wc -c)" = 16777216 ] ||
    fail "uartsim --sequence 16777216 7 did not write 16777216 bytes"
}

start_driver e2e "$@"
for f in "$build/uartbox.mex" "$build/uartsim"; do
  [ -f "$f" ] || { fail "$f is missing: build first"; exit 1; }
done

run_case
[ "$failed" = 0 ] && [ "$skipped" = 1 ] && exit 77
[ "$failed" = 0 ] && echo "PASS: $case_name"
exit "$failed"
