#!/usr/bin/env bash
# The tables of uartbox.mexa64, read with nm and readelf:
#
#   check-elf.sh FACTS PLUGIN
#
# A 64-bit x86-64 shared object that exports mexFunction alone; leaves
# undefined exactly the host functions build mexa64 imports (FACTS, made
# from cmake/facts.cmake), and otherwise only versioned C library names;
# needs nothing but the C library's own objects (the C++ runtime is built
# in); can be unloaded (no NODELETE); holds its own banner line 27 and no
# other build's; has the help file beside it.
#
#   check-elf.sh --exports MODULE...
#
# The export table alone, of any module a Linux host loads (the Octave
# builds, the helpers): mexFunction and nothing else, so that none of our
# names can bind to another module's in the host's process.
set -u

if [ "${1:-}" = --exports ]; then
  shift
  bad=0
  for module in "$@"; do
    if [ ! -f "$module" ]; then
      echo "FAIL: $module is missing"
      bad=1
      continue
    fi
    exports=$(nm -D --defined-only "$module" | awk '{ print $NF }')
    if [ "$exports" = mexFunction ]; then
      echo "ok: $module exports mexFunction alone"
    else
      echo "FAIL: $module exports $(wc -l <<<"$exports") names, not mexFunction alone: $(head -5 <<<"$exports" | tr '\n' ' ')..."
      bad=1
    fi
  done
  exit $bad
fi

. "$1" || exit 2
plugin=$2
if [ ! -f "$plugin" ]; then
  echo "FAIL: $plugin is missing"
  exit 1
fi

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

readelf -h "$plugin" | grep -q 'Class: *ELF64' || fail "not ELF64"
readelf -h "$plugin" | grep -q 'Type: *DYN' || fail "not a shared object"
readelf -h "$plugin" | grep -q 'Machine: *Advanced Micro Devices X86-64' || fail "not x86-64"

exports=$(nm -D --defined-only "$plugin" | awk '{ print $NF }')
[ "$exports" = mexFunction ] || fail "exports [$(echo $exports)], expected [mexFunction]"

host_ops=(${BUILD_MX_IMPORTS[mexa64]} ${BUILD_MEX_IMPORTS[mexa64]})
# "U name" or "w name"; versioned names come from the C library's objects.
undefined=$(nm -D --undefined-only "$plugin" | awk '{ print $1, $2 }')
for op in "${host_ops[@]}"; do
  grep -qx "U $op" <<<"$undefined" || fail "does not import $op"
done
while read -r kind name; do
  [[ " ${host_ops[*]} " == *" $name "* ]] && [ "$kind" = U ] && continue
  [[ $name == *@GLIBC_* ]] && continue
  # Weak hooks of the toolchain and the built-in C++ runtime: null unless a
  # profiler or a transactional-memory runtime is in the process;
  # __cxa_pure_virtual is called only for a pure virtual call.
  [[ $kind == w && $name =~ ^(__gmon_start__|_ITM_[A-Za-z0-9]+|_ZGTt[a-zA-Z0-9]+|__cxa_pure_virtual)$ ]] && continue
  fail "leaves $kind $name undefined"
done <<<"$undefined"

needed=$(readelf -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
while read -r lib; do
  case $lib in
    libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux-x86-64.so.2) ;;
    *) fail "needs $lib" ;;
  esac
done <<<"$needed"
readelf -d "$plugin" | grep -q 'FLAGS_1.*NODELETE' && fail "marked NODELETE: clear could not unload it"

lines=$(strings -n 8 "$plugin")
for build in "${BUILDS[@]}"; do
  line=${BUILD_LINE[$build]}
  if [ "$build" = mexa64 ]; then
    grep -qxF "$line" <<<"$lines" || fail "banner line 27 [$line] not found"
  elif grep -qxF "$line" <<<"$lines"; then
    fail "holds build $build's line 27 [$line]"
  fi
done
[ -f "$(dirname "$plugin")/uartbox.m" ] || fail "no uartbox.m beside it"

[ $failed = 0 ] && echo "ok: $plugin (exports mexFunction; imports $(wc -l <<<"$undefined") names; needs $(echo $needed))"
exit $failed
