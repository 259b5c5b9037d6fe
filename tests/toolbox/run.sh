#!/usr/bin/env bash
# Tests of the toolbox functions and the examples in octave-cli, against
# uartsim on ptys where they need a device.
#
#   run.sh BUILD_DIR CASE
#
# Each run gets its own UARTBOX_PORTS folder; every uartsim and any process
# left running is killed on exit, and Octave runs under a timeout. The
# Octave scripts print "FAIL ..." for each failed check and "done" at the
# end; a run passes when "done" came and no FAIL did.
set -u

build=$(cd "$1" && pwd) || exit 2
case_name=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# make_work, alive, wait_link, start_sim, stop_sim, stop_pids, show_outputs
. "$here/../support/driver.sh"
root=$(cd "$here/../.." && pwd)
make_work toolbox
OCTAVE_SECONDS=${UARTBOX_OCTAVE_SECONDS:-60}
# Processes other than the simulators, stopped on exit.
pids=()
failed=0

# The Octave runs report their own failures; this is for the driver's.
fail() {
  echo "FAIL: $*"
  failed=1
}

cleanup() {
  stop_sim
  stop_pids "${pids[@]}"
  [ "$failed" = 0 ] || show_outputs 80
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 124' INT TERM HUP PIPE

# run_octave CODE [FOLDER]: runs CODE in octave-cli in $work with the build
# (where the toolbox files sit beside uartbox.mex), both test folders and
# FOLDER on the path; its stdout is checked, and CODE must leave the path,
# the current folder and the UARTBOX_ settings as it found them. The e2e
# helpers go last: their hold.m must not hide the plotting hold.
run_octave() {
  local setup="addpath('$build'); addpath('$here'); addpath('$root/tests/e2e', '-end');"
  [ -n "${2-}" ] && setup="$setup addpath('$2');"
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
    --eval "$setup session_before = session_state(); $1
      check(isequal(session_state(), session_before), 'session left as found');") \
    >"$work/octave.out" 2>"$work/octave.err"
  local rc=$?
  cat "$work/octave.out"
  if [ $rc -ne 0 ]; then
    echo "FAIL: octave exited with status $rc"
    # Octave 7.3 prints this at every exit; it is not ours.
    grep -vxF 'error: ignoring const execution_exception& while preparing to exit' "$work/octave.err"
    return 1
  fi
  if grep -q '^FAIL' "$work/octave.out" || ! grep -qx done "$work/octave.out"; then
    grep -vxF 'error: ignoring const execution_exception& while preparing to exit' "$work/octave.err"
    return 1
  fi
}

case $case_name in
  read_chunks)
    # Getc scripted by tests/toolbox/fake/uartbox.m: no device.
    run_octave "read_chunks" "$here/fake" ;;
  read_device)
    start_sim COM1 --baud 0
    run_octave "read_device" ;;
  help_file_alone)
    # The help file's folder ahead of the build: uartbox is the help file,
    # which says where the compiled one is to come from.
    run_octave "addpath('$root/toolbox'); \
      check(strcmp(which('uartbox'), '$root/toolbox/uartbox.m'), 'the help file first', '%s', which('uartbox')); \
      msg = ''; try, uartbox('COM1', 9600, 8, 0, 1, 0); catch err, msg = err.message; end; \
      check(strncmp(msg, 'uartbox: $root/toolbox/uartbox.m is only the help text', 50) && \
            ~isempty(strfind(msg, 'uartbox.mex for GNU Octave')), 'what the help file says', '[%s]', msg); \
      rmpath('$root/toolbox'); disp('done')" ;;
  ports_tree)
    # A real pseudo-terminal for the made-up tree to reach.
    start_sim COM1 --baud 0
    run_octave "ports_tree('$work/tree', '$(readlink "$UARTBOX_PORTS/COM1")')" ;;
  ports_pty)
    start_sim COM1 --baud 0
    sim1=$sim_pid
    start_sim COM2 --baud 0
    # Another program holding COM2's device open.
    sleep 170 <"$UARTBOX_PORTS/COM2" &
    holder=$!
    pids+=("$holder")
    TB_SIM1=$sim1 TB_HOLDER=$holder run_octave "ports_pty" ;;
  example_request_reply)
    start_sim COM1 --baud 115200
    # The answer to SEND 4E4F is NO without an LF: a timeout.
    run_octave "commands = {'PING', 'ID?', 'ECHO hello', 'SEND 4E4F', 'RATE 5'}; timeout = 0.5; \
      run('$root/examples/request_reply.m'); \
      check(isequal(answers, {'PONG', 'ID uartsim COM1', 'hello', '', 'OK'}), 'answers', '%s', strjoin(answers, '|')); \
      disp('done')" ;;
  example_logger)
    start_sim COM1 --baud 115200
    run_octave "port = 'COM1'; seconds = 3; rate = 20; outfile = '$work/log.csv'; plotfile = '$work/log.png'; \
      t1 = tic; run('$root/examples/logger.m'); took = toc(t1); \
      check_logger(outfile, plotfile, seconds, rate, t, k, v, updates, took); disp('done')" ;;
  example_binary_frames)
    start_sim COM1 --baud 115200 --rate 50
    # A frame with a bad checksum and a stray byte before the stream, then
    # the text OK: 6 + 1 + 3 bytes to skip.
    run_octave "port = 'COM1'; seconds = 2; start = {'SEND A55A010203FF 00', 'STREAM BIN'}; \
      run('$root/examples/binary_frames.m'); \
      check(skipped == 10, 'skipped', '%d bytes', skipped); \
      n = size(frames, 1); \
      check(n >= 50 && n <= 102, 'frame count', '%d frames', n); \
      check(isequal(frames(:, 1)', mod(0:n - 1, 256)), 'sequence from 0 without gaps'); \
      check(all(abs(frames(:, 2)) < 2) && std(frames(:, 2)) > 0.1, 'values are the sine'); \
      disp('done')" ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
rc=$?
[ $rc -eq 0 ] && echo "PASS: $case_name"
exit $rc
