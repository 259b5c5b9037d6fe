# Shell helpers shared by the test drivers (tests/e2e, tests/package,
# tests/toolbox, tests/hosts). Source it, then set up the run's folder
# (make_work, or set `work` yourself); `fail MESSAGE` fails the run. start_sim
# also needs UARTBOX_PORTS and UARTBOX_UARTSIM (the uartsim program;
# simseq.m runs it too), which make_work sets.
#
# A driver with cases (e2e, toolbox) lists them once, in CASES: one a
# line, the name and ctest's time limit in seconds; the function case_NAME
# runs it. `DRIVER --list` (list_cases) is what CMake makes the tests from
# (tests/support/driver_tests.cmake). Such a driver defines its cases and
# `cleanup`, then calls start_driver and run_case, and exits with $failed.

sim_pid=
sim_pids=()

# A failure of the driver's own: said on stdout, and the run fails at exit.
fail() {
  echo "FAIL: $*"
  failed=1
}

# make_work KIND: the run's own folder in $work, with an empty ports folder
# in UARTBOX_PORTS, and UARTBOX_UARTSIM naming the uartsim of $build.
make_work() {
  export UARTBOX_UARTSIM=$build/uartsim
  work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-$1.XXXXXX") || exit 2
  export UARTBOX_PORTS=$work/ports
  mkdir -p "$UARTBOX_PORTS"
}

# alive PID: whether PID runs and is not a zombie.
alive() {
  local state
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# wait_link LINK PID: waits up to 5 s for LINK to appear while PID lives.
wait_link() {
  for _ in $(seq 100); do
    [ -L "$1" ] && return 0
    alive "$2" || return 1
    sleep 0.05
  done
  return 1
}

# start_sim COMn [uartsim options]: a simulated device linked as COMn in
# $UARTBOX_PORTS for at most 170 s, its output in $work/sim-COMn.out. Sets
# sim_pid once the link is there; several may run at once. Without the
# link it fails and ends the driver.
start_sim() {
  local port=$1
  shift
  "$UARTBOX_UARTSIM" --dir "$UARTBOX_PORTS" --port "$port" --seconds 170 "$@" \
    >"$work/sim-$port.out" 2>&1 &
  sim_pid=$!
  sim_pids+=("$sim_pid")
  wait_link "$UARTBOX_PORTS/$port" "$sim_pid" && return 0
  fail "uartsim did not link $port"
  exit 1
}

# wait_line FILE LINE PID: waits until FILE has LINE, while PID lives.
wait_line() {
  for _ in $(seq 300); do
    grep -qxF "$2" "$1" && return 0
    alive "$3" || break
    sleep 0.1
  done
  grep -qxF "$2" "$1"
}

# stop_pids PID...: asks each to end, and kills what still runs after 5 s.
stop_pids() {
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do
    for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
}

# stop_sim: ends every simulator start_sim started.
stop_sim() {
  stop_pids "${sim_pids[@]}"
  sim_pids=()
  sim_pid=
}

# expect NAME LINES: compares $work/NAME.out with the expected LINES, one
# line each; a line starting with "~" is a bash regular expression for the
# whole line.
expect() {
  local name=$1 i e a exp act
  mapfile -t exp <<<"$2"
  mapfile -t act <"$work/$name.out"
  for ((i = 0; i < ${#exp[@]} || i < ${#act[@]}; i++)); do
    e=${exp[i]-<end of output>}
    a=${act[i]-<end of output>}
    if [[ $e == '~'* ]]; then
      [[ $a =~ ^${e:1}$ ]] && continue
    else
      [[ $a == "$e" ]] && continue
    fi
    fail "$name output line $((i + 1)): expected [$e], got [$a]"
    return 1
  done
}

# show_outputs LINES: the last LINES lines of every non-empty .out and .err
# file of the run, for the log of a failed test.
show_outputs() {
  local f
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] || continue
    echo "----- ${f##*/}"
    tail -n "$1" "$f"
  done
}

# list_cases: CASES as CMake reads them, one "NAME SECONDS" a line; fails
# when a case has no function case_NAME or such a function no row.
list_cases() {
  local name seconds rest bad=0 f
  while read -r name seconds rest; do
    [ -n "$name" ] || continue
    if ! declare -F "case_$name" >/dev/null || ! [[ $seconds =~ ^[1-9][0-9]*$ ]] || [ -n "$rest" ]; then
      echo "$0: the row of case $name is not NAME SECONDS, or case_$name is missing" >&2
      bad=1
    fi
    echo "$name $seconds"
  done <<<"$CASES"
  for f in $(declare -F | sed -n 's/^declare -f case_//p'); do
    is_case "$f" || { echo "$0: case_$f has no row in CASES" >&2; bad=1; }
  done
  return $bad
}

# start_driver KIND ARG...: with --list, prints the cases and exits; else
# ARG is BUILD_DIR CASE: sets build and case_name, makes the run's folder
# (make_work KIND), and has cleanup run on exit, an interrupt counting as a
# failure.
start_driver() {
  local kind=$1
  shift
  if [ "${1-}" = --list ]; then
    list_cases
    exit
  fi
  build=$(cd "${1-}" && pwd) || exit 2
  case_name=${2-}
  is_case "$case_name" || { echo "unknown case $case_name"; exit 2; }
  make_work "$kind"
  trap cleanup EXIT
  trap 'failed=1; exit 124' INT TERM HUP PIPE
}

# run_case: runs case_$case_name. A case fails the run by a fail or by
# returning other than 0, whichever it does: a check that printed FAIL
# must never end in a passing run.
run_case() {
  "case_$case_name" || failed=1
}

# is_case NAME: whether NAME is a row of CASES.
is_case() {
  [ -n "$1" ] && awk -v name="$1" '$1 == name { found = 1 } END { exit !found }' <<<"$CASES"
}
