#!/usr/bin/env bash
# Tests of the toolbox functions and the examples in octave-cli, against
# uartsim on ptys where they need a device.
#
#   run.sh BUILD_DIR CASE
#   run.sh --list
#
# CASE is one of CASES below; --list prints them for CMake.
# Each run gets its own UARTBOX_PORTS folder; every uartsim and any process
# left running is killed on exit, and Octave runs under a timeout. The
# Octave scripts print "FAIL ..." for each failed check and "done" at the
# end; a run passes when "done" came and no FAIL did, neither the
# scripts' nor the driver's own (fail).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# start_driver, alive, wait_link, start_sim, stop_sim, stop_pids, show_outputs
. "$here/../support/driver.sh"
root=$(cd "$here/../.." && pwd)
helpers=$root/tests/support/octave

# The cases, one a line: the name (case_NAME runs it) and ctest's time
# limit in seconds.
CASES='
read_chunks 90
read_device 90
help_file_alone 90
ports_tree 90
ports_pty 90
example_request_reply 90
example_logger 90
example_binary_frames 90
example_logger_wrong_port 90
interrupt_request_reply 90
interrupt_logger 90
interrupt_binary_frames 90
port_object 120
port_errors 120
port_exit 90
port_interrupt 90
port_interrupts 90
port_callbacks 120
serialport_agree 90
example_serialport_style 90
demo_plot 240
'
OCTAVE_SECONDS=${UARTBOX_OCTAVE_SECONDS:-60}
# Processes other than the simulators, stopped on exit.
pids=()
failed=0

cleanup() {
  stop_sim
  stop_pids "${pids[@]}"
  [ "$failed" = 0 ] || show_outputs 80
  rm -rf "$work"
}

# run_octave CODE [FOLDER]: runs CODE in octave-cli in $work with the build
# (where the toolbox files sit beside uartbox.mex), this folder, the shared
# helpers and FOLDER on the path; its stdout is checked, and CODE must leave
# the path, the current folder and the UARTBOX_ settings as it found them.
run_octave() {
  local setup="addpath('$build'); addpath('$here'); addpath('$helpers');"
  [ -n "${2-}" ] && setup="$setup addpath('$2');"
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
    --eval "$setup session_before = session_state(); $1
      check(isequal(session_state(), session_before), 'session left as found');") \
    >"$work/octave.out" 2>"$work/octave.err"
  local rc=$?
  cat "$work/octave.out"
  if [ $rc -ne 0 ]; then
    fail "octave exited with status $rc"
    # Octave 7.3 prints this at every exit; it is not ours.
    grep -vxF 'error: ignoring const execution_exception& while preparing to exit' "$work/octave.err"
    return 1
  fi
  # A warning is a fault too (an example that warns at every command).
  if grep -q '^FAIL' "$work/octave.out" || ! grep -qx done "$work/octave.out" ||
    grep -q '^warning' "$work/octave.err"; then
    grep -vxF 'error: ignoring const execution_exception& while preparing to exit' "$work/octave.err"
    return 1
  fi
}

# interrupted CALL SENT: Ctrl-C (SIGINT) to octave-cli while CALL, an
# example, runs against uartsim on COM1, once the device has received the
# line SENT. Octave then goes on with its next line of input, as at its
# prompt: no file may be left open, and the next Init must open the port
# of a device that no longer streams.
interrupted() {
  start_sim COM1 --baud 115200 --log "$work/sim.log"
  cat >"$work/interrupted.m" <<M
addpath('$build'); addpath('$here'); addpath('$root/examples'); $1
disp('after interrupt'); check(isempty(fopen('all')), 'no file left open', '%s', num2str(fopen('all'))); uartbox('COM1', 115200, 8, 0, 1, 0, 10); pause(0.3); uartbox([]); pause(0.5); got = uartbox([]); check(isempty(got), 'the device stopped', '%d bytes in 0.5 s', numel(got)); clear uartbox; disp('done')
M
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
     <"$work/interrupted.m" >"$work/octave.out" 2>"$work/octave.err") &
  local runner=$! _
  pids+=("$runner")
  for _ in $(seq 300); do
    grep -qF "$2" "$work/sim.log" 2>/dev/null && break
    alive "$runner" || break
    sleep 0.05
  done
  grep -qF "$2" "$work/sim.log" 2>/dev/null || { fail "the example did not send $2"; return 1; }
  interrupt_and_check "$runner"
}

# interrupt_and_check RUNNER: Ctrl-C to the octave-cli that RUNNER (a
# subshell) started, then its output must say "after interrupt" and
# "done", with no FAIL and no warning.
interrupt_and_check() {
  local oct
  oct=$(pgrep -x octave-cli -P "$1")
  kill -INT "$oct"
  wait "$1"
  cat "$work/octave.out"
  grep -qx 'after interrupt' "$work/octave.out" && grep -qx done "$work/octave.out" &&
    ! grep -q '^FAIL' "$work/octave.out" || { fail "not as after an interrupt"; return 1; }
  ! grep -q '^warning' "$work/octave.err" || { fail "warnings"; cat "$work/octave.err"; return 1; }
}

case_read_chunks() {
  # Getc scripted by tests/toolbox/fake/uartbox.m: no device.
  run_octave "read_chunks" "$here/fake"
}

case_read_device() {
  start_sim COM1 --baud 0
  TB_SIM1=$sim_pid run_octave "read_device"
}

case_help_file_alone() {
  # The help file's folder ahead of the build: uartbox is the help file,
  # which says where the compiled one is to come from.
  run_octave "addpath('$root/toolbox'); \
    check(strcmp(which('uartbox'), '$root/toolbox/uartbox.m'), 'the help file first', '%s', which('uartbox')); \
    msg = ''; try, uartbox('COM1', 9600, 8, 0, 1, 0); catch err, msg = err.message; end; \
    check(strncmp(msg, 'uartbox: $root/toolbox/uartbox.m is only the help text', 50) && \
          ~isempty(strfind(msg, 'uartbox.mex for GNU Octave')), 'what the help file says', '[%s]', msg); \
    rmpath('$root/toolbox'); disp('done')"
}

case_ports_tree() {
  # A real pseudo-terminal for the made-up tree to reach.
  start_sim COM1 --baud 0
  run_octave "ports_tree('$work/tree', '$(readlink "$UARTBOX_PORTS/COM1")')"
}

# two_sims_one_held: uartsim on COM1 (its pid in TB_SIM1) and COM2, and
# another program holding COM2's device open (its pid in TB_HOLDER).
two_sims_one_held() {
  start_sim COM1 --baud 0
  export TB_SIM1=$sim_pid
  start_sim COM2 --baud 0
  sleep 170 <"$UARTBOX_PORTS/COM2" &
  export TB_HOLDER=$!
  pids+=("$TB_HOLDER")
}

case_ports_pty() {
  two_sims_one_held
  run_octave "ports_pty"
}

case_example_request_reply() {
  start_sim COM1 --baud 115200
  # The answer to SEND 4E4F is NO without an LF: a timeout.
  run_octave "answers = request_reply('COM1', {'PING', 'ID?', 'ECHO hello', 'SEND 4E4F', 'RATE 5'}, 0.5); \
    check(isequal(answers, {'PONG', 'ID uartsim COM1', 'hello', '', 'OK'}), 'answers', '%s', strjoin(answers, '|')); \
    disp('done')" "$root/examples"
}

case_example_logger() {
  start_sim COM1 --baud 115200
  run_octave "seconds = 3; rate = 20; outfile = '$work/log.csv'; plotfile = '$work/log.png'; \
    t1 = tic; [t, k, v, updates] = logger('COM1', seconds, outfile, rate, plotfile); took = toc(t1); \
    check_logger(outfile, plotfile, seconds, rate, t, k, v, updates, took); disp('done')" "$root/examples"
}

case_example_binary_frames() {
  start_sim COM1 --baud 115200 --rate 50
  # A frame with a bad checksum and a stray byte before the stream, then
  # the text OK: 6 + 1 + 3 bytes to skip.
  run_octave "[frames, skipped] = binary_frames('COM1', 2, {'SEND A55A010203FF 00', 'STREAM BIN'}); \
    check(skipped == 10, 'skipped', '%d bytes', skipped); \
    n = size(frames, 1); \
    check(n >= 50 && n <= 102, 'frame count', '%d frames', n); \
    check(isequal(frames(:, 1)', mod(0:n - 1, 256)), 'sequence from 0 without gaps'); \
    check(all(abs(frames(:, 2)) < 2) && std(frames(:, 2)) > 0.1, 'values are the sine'); \
    disp('done')" "$root/examples"
}

case_example_logger_wrong_port() {
  # A port that is not there: the error is Init's, and an existing
  # output file keeps what it held.
  echo "keep me" >"$work/old.csv"
  run_octave "msg = ''; try, logger('COM7', 1, '$work/old.csv'); catch err, msg = err.message; end; \
    check(~isempty(msg), 'logger raised'); \
    check(isempty(fopen('all')), 'no file left open'); \
    check(strcmp(fileread('$work/old.csv'), sprintf('keep me\n')), 'the old file untouched'); \
    disp('done')" "$root/examples"
}

case_interrupt_request_reply() {
  # An answer that never comes, waited for 60 s.
  interrupted "request_reply('COM1', {'PING', 'SEND 4E4F'}, 60)" 'SEND 4E4F'
}

case_interrupt_logger() {
  interrupted "logger('COM1', 60, '$work/log.csv')" 'STREAM TEXT'
}

case_interrupt_binary_frames() {
  interrupted "binary_frames('COM1', 60)" 'STREAM BIN'
}

case_port_object() {
  start_sim COM1 --baud 0
  start_sim COM2 --baud 0
  run_octave "port_object"
}

case_port_errors() {
  two_sims_one_held
  run_octave "port_errors"
}

# Objects still open when Octave exits: the engine closes their ports,
# its readers stop and the host ends in time, printing nothing more.
case_port_exit() {
  start_sim COM1 --baud 0
  start_sim COM2 --baud 0
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
    --eval "addpath('$build'); p = uartboxport('COM1', 115200); q = {uartboxport('COM2', 9600)}; \
      disp(writeread(p, 'PING')); disp(writeread(q{1}, 'PING'))") >"$work/octave.out" 2>"$work/octave.err"
  local rc=$?
  cat "$work/octave.out"
  [ $rc -eq 0 ] || fail "octave exited with status $rc"
  [ "$(cat "$work/octave.out")" = "$(printf 'PONG\nPONG')" ] || fail "the objects did not answer"
  ! grep -q '^warning\|^error: [^i]' "$work/octave.err" || { fail "warnings or errors"; cat "$work/octave.err"; }
}

# Ctrl-C during a read that waits: the bytes kept before it and those
# that came during it are all there for the next read.
case_port_interrupt() {
  start_sim COM1 --baud 0
  cat >"$work/interrupted.m" <<M
addpath('$build'); addpath('$here'); addpath('$helpers'); p = uartboxport('COM1', 115200, 'Timeout', 60); writeline(p, 'BURST 3000 5'); t0 = tic; while p.NumBytesAvailable < 3000 && toc(t0) < 10, pause(0.01); end; writeline(p, 'SEND 41 +200 42'); disp('holding'); fflush(stdout); got = read(p, 100000);
disp('after interrupt'); rest = read(p, 3002); check(isequal(rest, [simseq(3000, 5), 65, 66]), 'every byte kept', '%d bytes', numel(rest)); check(strcmp(writeread(p, 'PING'), 'PONG'), 'still answers'); clear p; check(isempty(engine_ports()), 'no port left open', '%s', mat2str(engine_ports())); disp('done')
M
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
     <"$work/interrupted.m" >"$work/octave.out" 2>"$work/octave.err") &
  local runner=$!
  pids+=("$runner")
  wait_line "$work/octave.out" holding "$runner" || { fail "the read did not start"; return 1; }
  # Whenever the interrupt lands, the next read must find every byte; half
  # a second puts it inside the wait on most machines, after the 42.
  sleep 0.5
  interrupt_and_check "$runner"
}

case_port_interrupts() {
  # A numbered stream under hardware flow control while read after read is
  # interrupted at random moments: every byte is still there, in order.
  start_sim COM1 --baud 1000000
  local n=20 i
  {
    echo "addpath('$build'); addpath('$here'); addpath('$helpers'); p = uartboxport('COM1', 115200, 'Timeout', 60, 'FlowControl', 'hardware'); writeline(p, 'BURST 300000 9');"
    for i in $(seq $n); do
      echo "disp('reading $i'); fflush(stdout); x = read(p, 1e9);"
    done
    echo "rest = read(p, 300000); check(isequal(rest, simseq(300000, 9)), 'every byte kept across $n interrupts', '%d bytes, first wrong at %d', numel(rest), find([rest(:)', -1] ~= [simseq(min(numel(rest), 300000), 9), -2], 1)); check(p.NumBytesAvailable == 0, 'nothing more'); clear p; check(isempty(engine_ports()), 'no port left open'); disp('done')"
  } >"$work/interrupts.m"
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" octave-cli --no-gui --norc --quiet \
     <"$work/interrupts.m" >"$work/octave.out" 2>"$work/octave.err") &
  local runner=$! oct
  pids+=("$runner")
  for i in $(seq $n); do
    wait_line "$work/octave.out" "reading $i" "$runner" || { fail "read $i did not start"; return 1; }
    sleep "0.$((RANDOM % 15 + 5))"
    oct=$(pgrep -x octave-cli -P "$runner")
    kill -INT "$oct"
  done
  wait "$runner"
  cat "$work/octave.out"
  grep -qx done "$work/octave.out" && ! grep -q '^FAIL' "$work/octave.out" ||
    { fail "bytes lost across interrupts"; return 1; }
}

# Callbacks as a user meets them: octave-cli at its prompt on a
# pseudo-terminal, where the input event hook runs them while the prompt
# waits. COM1 streams sine lines ended by CR/LF; COM4's device goes.
case_port_callbacks() {
  start_sim COM1 --baud 0 --crlf
  start_sim COM2 --baud 0
  start_sim COM3 --baud 0
  start_sim COM4 --baud 0
  export TB_SIM4=$sim_pid
  local cb=$here/callbacks
  (cd "$work" && exec timeout -k 5 "$OCTAVE_SECONDS" python3 "$here/prompt.py" 20 \
    "addpath('$build'); addpath('$here'); addpath('$helpers'); addpath('$cb'); cb_stream_start" \
      'the stream callback has finished' \
    cb_stream_check 'stream checked' \
    cb_cases_start 'the lines callback has finished' \
    '' 'the bytes callback has finished' \
    '' 'the deleting callback has finished' \
    cb_cases_check 'the cases are checked' \
    cb_gone_start 'the error callback has finished' \
    cb_gone_check 'the error is checked' \
    "f = uartboxport('COM2', 115200); configureCallback(f, 'byte', 1, @cb_bytes); error('test:boom', 'stopped on purpose')" \
      'error: stopped on purpose' \
    cb_after_error done) >"$work/octave.out" 2>&1
  local rc=$?
  cat "$work/octave.out"
  [ $rc -eq 0 ] || fail "the session failed (status $rc)"
  # The one warning expected is the raising callback's.
  ! grep -q '^FAIL' "$work/octave.out" && grep -qx done "$work/octave.out" &&
    ! grep '^warning' "$work/octave.out" | grep -qv 'raised test:raised: raised on purpose' ||
    fail "failed checks, warnings or no done"
}

case_serialport_agree() {
  start_sim COM1 --baud 0
  start_sim COM2 --baud 0
  run_octave "serialport_agree"
}

case_example_serialport_style() {
  start_sim COM1 --baud 115200
  run_octave "r = serialport_style('COM1'); \
    check(strcmp(r.id, 'ID uartsim COM1') && strcmp(r.echo, 'hello') && isequal(r.burst, simseq(1000, 1)), \
          'the example', '%s|%s|%d', r.id, r.echo, numel(r.burst)); \
    check(isempty(engine_ports()), 'the example leaves no port open', '%s', mat2str(engine_ports())); \
    disp('done')" "$root/examples"
}

# path_without NAME: a PATH of links to every program on PATH but NAME, as
# on a machine without the package that brings it. Octave adds its own
# folder to PATH unless OCTAVE_EXEC_PATH says otherwise.
path_without() {
  local dir=$work/bin-$1 d f
  mkdir -p "$dir"
  for d in ${PATH//:/ }; do
    for f in "$d"/*; do
      [ "${f##*/}" = "$1" ] || [ -e "$dir/${f##*/}" ] || [ -L "$dir/${f##*/}" ] || ln -s "$f" "$dir/${f##*/}"
    done
  done
  echo "$dir"
}

case_demo_plot() {
  # make demo's script against its own uartsim, in a build folder of its
  # own: the plot is saved, or skipped for want of gnuplot, Ghostscript
  # or a font, with the package that adds it; the demo ends well either
  # way and prints no warning. A font setup with no fonts stands for a
  # machine without fonts-freefont-otf.
  local build_dir=$work/build bad=0 lack
  mkdir -p "$build_dir" "$work/nofonts"
  ln -s "$build/uartbox.mex" "$build/uartsim" "$build_dir/"
  printf '<fontconfig><cachedir>%s</cachedir></fontconfig>\n' "$work/nofonts" >"$work/nofonts.conf"
  lack=$(bash "$root/tools/debian-install.sh" --missing ghostscript fonts-freefont-otf 2>/dev/null | tr '\n' ' ')
  command -v gnuplot >/dev/null 2>&1 || lack="gnuplot-nox $lack"
  local cond needs expected p missing
  while read -r cond needs expected; do
    # A row is judged only where the machine has what the row needs.
    missing=
    for p in ${needs//,/ }; do
      [[ " $lack " == *" $p "* ]] && missing="$missing $p"
    done
    if [ -n "$missing" ]; then
      echo "not judged here: $cond (missing:$missing)"
      continue
    fi
    rm -f "$build_dir/demo_signal.png"
    local env=()
    case $cond in
      no_gnuplot) p=$(path_without gnuplot) && env=(PATH="$p" OCTAVE_EXEC_PATH="$p") ;;
      no_ghostscript) p=$(path_without gs) && env=(PATH="$p" OCTAVE_EXEC_PATH="$p") ;;
      no_fonts) env=(FONTCONFIG_FILE="$work/nofonts.conf" OCTAVE_FONTS_DIR="$work/nofonts") ;;
    esac
    env "${env[@]}" bash "$root/tools/demo.sh" "$build_dir" >"$work/demo-$cond.out" 2>"$work/demo-$cond.err"
    local rc=$? last
    last=$(grep -E '^(Plot of|.*the plot was skipped)' "$work/demo-$cond.out")
    if [ $rc -ne 0 ]; then
      echo "FAIL: demo $cond exited with status $rc"; bad=1
    elif [[ ! $last =~ $expected ]]; then
      echo "FAIL: demo $cond: [$last], not [$expected]"; bad=1
    elif [ "$cond" = saved ] && [ ! -s "$build_dir/demo_signal.png" ]; then
      echo "FAIL: demo $cond: no $build_dir/demo_signal.png"; bad=1
    elif grep -q warning "$work/demo-$cond.err"; then
      echo "FAIL: demo $cond warned: $(grep -m3 warning "$work/demo-$cond.err")"; bad=1
    else
      echo "ok: demo $cond: $last"
    fi
  done <<ROWS
saved gnuplot-nox,ghostscript,fonts-freefont-otf ^Plot\ of\ the\ received\ signal\ saved\ to\ $build_dir/demo_signal\.png$
no_gnuplot - ^No\ gnuplot\ here,.*apt-get\ install\ gnuplot-nox\ adds\ it\.$
no_ghostscript gnuplot-nox ^No\ Ghostscript\ here.*apt-get\ install\ ghostscript\ adds\ it\.$
no_fonts gnuplot-nox,ghostscript ^The\ plot\ failed\ \(.*ft_text_renderer.*apt-get\ install\ fonts-freefont-otf\ adds\ it\.$
ROWS
  return $bad
}

start_driver toolbox "$@"
run_case
[ "$failed" = 0 ] && echo "PASS: $case_name"
exit "$failed"
