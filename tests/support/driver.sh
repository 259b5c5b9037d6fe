# Shell helpers shared by the test drivers (tests/e2e, tests/package,
# tests/toolbox, tests/hosts). Source it after setting `work`, the run's
# own folder, and defining `fail MESSAGE`.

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
