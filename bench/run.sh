#!/usr/bin/env bash
# make bench: uartbox, the port object over it (uartboxport), Octave's
# instrument-control serialport (the peer), pyserial (object row) and a
# plain non-blocking read() loop (the limit), each against uartsim on a
# pty, in the same run. Writes
# BUILD/bench/report.md, report.json and plots.
#
#   run.sh BUILD_DIR     (BENCH_REPS=3 by default)
#
# BENCH_ROWS picks rows (default: bulk loss latency cpu putc fast flow object);
# BENCH_KEEP=1 keeps the received bytes in BUILD/bench/work. The object row
# reads BENCH_OBJECT_SECS (3), BENCH_OBJECT_OPENS (8), BENCH_OBJECT_PER_OPEN
# (50) and BENCH_OBJECTS (64).
# The fast rows can set an earlier uartbox beside this one ("before"):
#   BENCH_BEFORE=path/to/uartbox.mex   a module already built, or
#   BENCH_BEFORE_REV=8b3ec54           a commit of this repository, built
#                                      once into BUILD_DIR/bench-before/.
set -u
build=$(cd "$1" && pwd) || exit 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
reps=${BENCH_REPS:-3}
out=$build/bench
bin=$out/bin
work=$out/work
raw=$out/raw.tsv
OCTAVE_SECONDS=300

# The peers (Octave's serialport, pyserial), and a plotter for the figures: gnuplot, Ghostscript for the
# PNG files and a font for their text.
need=(octave-instrument-control python3-serial ghostscript fonts-freefont-otf)
command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
bash "$here/../tools/debian-install.sh" "${need[@]}" || {
  echo "missing packages: $(bash "$here/../tools/debian-install.sh" --missing "${need[@]}" | tr '\n' ' ')(run as root, or install them)" >&2
  exit 1
}
[ -f "$build/uartbox.mex" ] || { echo "no $build/uartbox.mex: build first" >&2; exit 1; }
rows=" ${BENCH_ROWS:-bulk loss latency cpu putc fast flow object} "
want() { [[ $rows == *" $1 "* ]]; }

# The earlier module: its plain Octave target, built from the commit's own
# tree in a folder of its own; kept for the next run.
before_mex=
build_before() {
  local full dir
  full=$(git -C "$here/.." rev-parse --verify --quiet "$1^{commit}") ||
    { echo "BENCH_BEFORE_REV=$1: no such commit" >&2; return 1; }
  dir=$build/bench-before/$full
  if [ ! -f "$dir/build/uartbox.mex" ]; then
    echo "building uartbox.mex of $1 in $dir"
    rm -rf "$dir" && mkdir -p "$dir/src" || return 1
    git -C "$here/.." archive "$full" | tar -x -C "$dir/src" || return 1
    { cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$dir/build" --target uartbox -j"${JOBS:-2}"; } >"$dir/build.log" 2>&1 ||
      { echo "building $1 failed: see $dir/build.log" >&2; return 1; }
  fi
  before_mex=$dir/build/uartbox.mex
}
if [ -n "${BENCH_BEFORE:-}" ]; then
  before_mex=$BENCH_BEFORE
  [ -f "$before_mex" ] || { echo "BENCH_BEFORE=$before_mex: no such file" >&2; exit 1; }
elif [ -n "${BENCH_BEFORE_REV:-}" ]; then
  build_before "$BENCH_BEFORE_REV" || exit 1
fi

rm -rf "$out"
mkdir -p "$bin" "$work" "$work/ports"
export UARTBOX_PORTS=$work/ports
# The programs come with the build (bench/CMakeLists.txt, tools/).
for prog in bench-programs/check bench-programs/limit uartsim; do
  cp "$build/$prog" "$bin/" || { echo "no $prog: build first" >&2; exit 1; }
done
# Under the name Octave calls it by, alone in its folder.
if [ -n "$before_mex" ]; then
  mkdir -p "$bin/before" && cp "$before_mex" "$bin/before/uartbox.mex" || exit 1
fi

dev_pid=
ptys_pid=
cleanup() {
  [ -n "$ptys_pid" ] && kill -TERM "$ptys_pid" 2>/dev/null
  if [ -n "$dev_pid" ]; then
    kill -TERM "$dev_pid" 2>/dev/null
    wait "$dev_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 124' INT TERM HUP

# The device: BURST as fast as the pty takes it (--baud 0), PACE runs
# logged for check, ENQ answered with ACK, Putc's NUL bytes skipped.
"$bin/uartsim" --dir "$UARTBOX_PORTS" --baud 0 --ack --pace-log "$work" --seconds 3000 \
  >"$work/uartsim.out" 2>&1 &
dev_pid=$!
for _ in $(seq 100); do [ -L "$UARTBOX_PORTS/COM1" ] && break; sleep 0.05; done
[ -L "$UARTBOX_PORTS/COM1" ] || { echo "uartsim did not link COM1" >&2; exit 1; }
port=$UARTBOX_PORTS/COM1

load_note() { echo "$(date -u +%H:%M:%S) load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"; }
echo "start: $(load_note)" >"$out/load.txt"
[ -n "$before_mex" ] && echo "before: $before_mex${BENCH_BEFORE_REV:+ (commit $BENCH_BEFORE_REV)}" >>"$out/load.txt"
started=$(date +%s)

# One Octave session: SUBJ, REP, then assignments for the script, then its name.
octave_run() {
  local subj=$1 rep=$2 setup=$3 script=$4 mod=$build
  [ "$subj" = before ] && mod=$bin/before
  timeout "$OCTAVE_SECONDS" octave-cli --norc --no-gui --eval "
    addpath('$mod'); addpath('$here/m'); pkg load instrument-control;
    subj='$subj'; repset=$rep; out='$raw'; work='$work'; $setup $script" \
    >>"$out/octave.log" 2>&1
  local rc=$?
  [ $rc -eq 0 ] || echo "octave $script $subj rep $rep: exit $rc" | tee -a "$out/octave.log"
}

# Limit lines "metric value" -> raw rows.
limit_rows() {  # ROW COND REP
  while read -r m v; do
    [ -n "$m" ] && printf '%s\t%s\tlimit\t%s\t%s\t%s\n' "$1" "$2" "$m" "$v" "$3" >>"$raw"
  done
}

median_of() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
p99_of() { sort -g | awk '{a[NR]=$1} END {i=int(0.99*NR+0.5); if (i<1) i=1; if (NR) print a[i]}'; }

bulk_bytes=2097152
# The object row: seconds of each idle measure, opens and requests per open
# of each round trip, and how many objects share one process.
obj_secs=${BENCH_OBJECT_SECS:-3}
obj_opens=${BENCH_OBJECT_OPENS:-8}
obj_per=${BENCH_OBJECT_PER_OPEN:-50}
obj_many=${BENCH_OBJECTS:-64}
for rep in $(seq "$reps"); do
  echo "== repeat $rep of $reps: $(load_note)" | tee -a "$out/load.txt"
  # 1. Bulk intake.
  want bulk && {
  octave_run uartbox "$rep" "sleeps=[0 1 10 100]; nbytes=$bulk_bytes;" row1_bulk
  octave_run peer "$rep" "sleeps=0; nbytes=$bulk_bytes;" row1_bulk
  "$bin/limit" flood "$port" "$bulk_bytes" $((100 + rep)) |
    awk -v n="$bulk_bytes" '{print} $1=="lost" {print "lost_pct", 100*$2/n}' | limit_rows bulk any "$rep"
  }
  # 2. Loss under a paced line.
  want loss && {
  for subj in uartbox peer; do
    octave_run "$subj" "$rep" "bauds=[115200 500000 1000000]; intervals=[0.1 1 2]; sleepms=100;" row2_loss
  done
  for baud in 115200 500000 1000000; do
    tag=limit-$baud-$rep
    "$bin/limit" pace "$port" "$baud" 3000 $((1000 + rep)) "$tag" "$work/loss-$tag"
    printf 'CHECK\tloss\t%s baud\tlimit\t%s\t%s\t%s\t%s\t0\n' "$baud" "$rep" $((1000 + rep)) \
      "$work/pace-$tag.log" "$work/loss-$tag" >>"$raw"
  done
  }
  # 3. Latency.
  want latency && {
  octave_run uartbox "$rep" "sleeps=[0 1 10 100];" row3_latency
  octave_run peer "$rep" "sleeps=0;" row3_latency
  "$bin/limit" rtt "$port" 200 >"$work/rtt-$rep.txt"
  {
    echo "median_ms $(awk '{print $2}' "$work/rtt-$rep.txt" | median_of)"
    echo "p99_ms $(awk '{print $2}' "$work/rtt-$rep.txt" | p99_of)"
  } | limit_rows latency any "$rep"
  }
  # 4. Processor.
  want cpu && {
  octave_run uartbox "$rep" "sleeps=[0 1 10 100]; stream_sleeps=[1 100]; secs=3;" row4_cpu
  octave_run peer "$rep" "sleeps=0; stream_sleeps=0; secs=3;" row4_cpu
  for s in 0 1 10 100; do
    "$bin/limit" idle "$port" "$s" 3 | limit_rows cpu "idle, Sleep $s" "$rep"
  done
  for s in 1 100; do
    "$bin/limit" idle "$port" "$s" 3 115200 | limit_rows cpu "115200 stream, Sleep $s" "$rep"
  done
  }
  # 5. Putc, Getc and Getflag.
  want putc && {
  octave_run uartbox "$rep" "sizes=[1 64 4096 16383];" row5_calls
  octave_run peer "$rep" "sizes=[1 64 4096 16383];" row5_calls
  for n in 1 64 4096 16383; do
    echo "ms $("$bin/limit" putc "$port" "$n" 15 | awk '{print $2}' | median_of)" |
      limit_rows putc "$n bytes" "$rep"
  done
  "$bin/limit" calls "$port" 20000 | awk -v r="$rep" '{
    c = ($1 == "getc_us") ? "Getc (empty)" : "Getflag"
    printf "putc\t%s\tlimit\tus\t%s\t%s\n", c, $2, r }' >>"$raw"
  }
  # 6. A fast line that the program keeps pace with, drained every time it
  # fills 75% of the ring, and drained every 14,000 bytes: uartbox, the
  # earlier uartbox, and read() on the same schedule (limit) and without a
  # pause (limit_spin, once for each baud).
  want fast && {
  fast_setups=("bauds=[3000000 12000000]; sleeps=[100 10]; secs=3;"
    "bauds=[1000000 3000000 12000000]; sleeps=[100 10]; secs=3; per=14000;")
  for setup in "${fast_setups[@]}"; do
    [ -n "$before_mex" ] && octave_run before "$rep" "$setup" row6_fast
    octave_run uartbox "$rep" "$setup" row6_fast
  done
  # BAUD:BYTES per drain, 0 for 75% of the ring.
  for run in 3000000:0 12000000:0 1000000:14000 3000000:14000 12000000:14000; do
    baud=${run%:*} per=${run#*:}
    cond="$((baud / 1000000)) Mbaud"
    subjs="limit limit_spin"
    if [ "$per" = 0 ]; then
      every=$(awk -v b="$baud" 'BEGIN { printf "%.3f", 16383 * 0.75 / (b / 10) * 1000 }')
    else
      every=$(awk -v b="$baud" -v p="$per" 'BEGIN { printf "%.3f", p / (b / 10) * 1000 }')
      cond="$cond at $per B"
      [ "$baud" = 1000000 ] || subjs=limit
    fi
    for subj in $subjs; do
      tag=$subj-fast-$baud-$per-$rep
      seed=$((2000 + rep))
      ms=$every; c=$cond
      [ "$subj" = limit_spin ] && ms=0 c="$((baud / 1000000)) Mbaud"
      "$bin/limit" pace "$port" "$baud" 3000 "$seed" "$tag" "$work/fast-$tag" "$ms"
      printf 'CHECK\tfast\t%s\t%s\t%s\t%s\t%s\t%s\t0\n' "$c" "$subj" "$rep" \
        "$seed" "$work/pace-$tag.log" "$work/fast-$tag" >>"$raw"
      [ "$subj" = limit ] && awk -v c="$c" -v r="$rep" '
        { t[NR] = $1 } END { m = 0; for (i = 2; i < NR; i++) if (t[i] - t[i-1] > m) m = t[i] - t[i-1]
          printf "fast\t%s\tlimit\tgap_ms_max\t%.3f\t%s\n", c, m * 1000, r }' \
        "$work/fast-$tag.drains" >>"$raw"
    done
  done
  }
  # 7. Bulk intake with flow control: uartbox at FlowCtl 2 is busy for 2 s
  # while the line holds the device, then takes the rest; read() the same.
  want flow && {
  octave_run uartbox "$rep" "sleeps=[0 1 10 100]; nbytes=$bulk_bytes; flowctl=2; busy=2;" row1_bulk
  "$bin/limit" flood "$port" "$bulk_bytes" $((100 + rep)) 2 | limit_rows flow any "$rep"
  }
  # 8. The port object as a user meets it, beside the bare call forms at
  # Sleep 1 and 10, the peer, pyserial and the device's own reaction time
  # (plain read() and write() on the pty); then many objects in one process
  # on ptys of their own.
  want object && {
  osetup="nbytes=$bulk_bytes; secs=$obj_secs; opens=$obj_opens; per_open=$obj_per;"
  octave_run object "$rep" "$osetup" row7_object
  octave_run uartbox "$rep" "sleeps=[1 10]; $osetup" row7_object
  octave_run peer "$rep" "$osetup" row7_object
  timeout "$OCTAVE_SECONDS" /usr/bin/python3 "$here/pyside.py" pyserial "$port" "$rep" "$obj_opens" "$obj_per" \
    "$bulk_bytes" "$obj_secs" "$work" >>"$raw" 2>>"$out/python.log" ||
    echo "pyside.py pyserial rep $rep: exit $?" | tee -a "$out/python.log"
  timeout "$OCTAVE_SECONDS" /usr/bin/python3 "$here/pyside.py" device "$port" "$rep" "$obj_opens" "$obj_per" \
    >>"$raw" 2>>"$out/python.log" || echo "pyside.py device rep $rep: exit $?" | tee -a "$out/python.log"
  rm -f "$work/ptys.txt"
  /usr/bin/python3 "$here/pyside.py" ptys "$obj_many" "$work/ptys.txt" "$OCTAVE_SECONDS" 2>>"$out/python.log" &
  ptys_pid=$!
  for _ in $(seq 100); do [ -s "$work/ptys.txt" ] && break; sleep 0.05; done
  if [ -s "$work/ptys.txt" ]; then
    octave_run object "$rep" "ptylist='$work/ptys.txt'; secs=$obj_secs;" row7_many
  else
    echo "pyside.py ptys made no list" | tee -a "$out/python.log"
  fi
  kill -TERM "$ptys_pid" 2>/dev/null; wait "$ptys_pid" 2>/dev/null; ptys_pid=
  }
done
echo "end: $(load_note)" >>"$out/load.txt"
echo "elapsed_s $(( $(date +%s) - started ))" >>"$out/load.txt"

# Sequence checks of everything recorded.
grep '^CHECK' "$raw" | while IFS=$'\t' read -r _ row cond subj rep seed log f ring; do
  "$bin/check" "$seed" "$log" "$f.bin" "$f.drains" "$ring" |
    while read -r m v; do printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$cond" "$subj" "$m" "$v" "$rep"; done
done >"$out/checked.tsv"
grep -v '^CHECK' "$raw" >>"$out/checked.tsv"

timeout "$OCTAVE_SECONDS" octave-cli --norc --no-gui --eval "
  addpath('$here/m'); bench_report('$out/checked.tsv', '$out', '$out/load.txt');" \
  >>"$out/octave.log" 2>&1 || { echo "report failed: see $out/octave.log" >&2; exit 1; }
# BENCH_KEEP=1 keeps what each program received, for a closer look.
[ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"/*.bin
echo "wrote $out/report.md"
