#!/usr/bin/env bash
# The tables of a built Windows plug-in, read with the toolchain's objdump:
#
#   check-plugin.sh [--engine] FACTS ARCH PLUGIN
#
# A PE of ARCH (i686 for the .dll and .mexw32, x86_64 for the .mexw64) that
# exports mexFunction alone; imports only from libmx, libmex, kernel32,
# user32 and msvcrt, and from libmx and libmex exactly the host functions
# its build imports; holds its own banner line 27 and no other build's.
# FACTS (made from cmake/facts.cmake) gives both, for the build whose
# suffix PLUGIN has. --engine: PLUGIN is the port object's engine of that
# build (private/uartboxengine.EXT), which imports the engine's own libmex
# functions, holds no banner, and has uartboxport.m a folder up.
# Exit status 77 (skipped) when the toolchain's objdump is missing.
set -u

engine=0
[ "${1-}" = --engine ] && { engine=1; shift; }
. "$1" || exit 2
arch=$2
plugin=$3
objdump=$arch-w64-mingw32-objdump
if ! command -v "$objdump" >/dev/null 2>&1; then
  echo "SKIP: $objdump not found (make windows installs the toolchain)"
  exit 77
fi
if [ ! -f "$plugin" ]; then
  echo "FAIL: $plugin is missing; build it with make windows"
  exit 1
fi

own=${BUILD_OF_SUFFIX[${plugin##*.}]-}
case $own in
  dll | mexw32 | mexw64) ;;
  *) echo "FAIL: $plugin is not a .dll, .mexw32 or .mexw64"; exit 1 ;;
esac
case $arch in
  i686) format=pei-i386 ;;
  x86_64) format=pei-x86-64 ;;
  *) echo "FAIL: unknown arch $arch"; exit 1 ;;
esac

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

table=$("$objdump" -p "$plugin") || { echo "FAIL: $objdump cannot read $plugin"; exit 1; }
"$objdump" -f "$plugin" | grep -q "file format $format\$" || fail "not a $format file"

# Exported names: the name pointer table's "[ n] name" lines.
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
               on && /^\t\[ *[0-9]+\] / { print $NF; next }
               on { on = 0 }' <<<"$table")
[ "$exports" = mexFunction ] || fail "exports [$(echo $exports)], expected [mexFunction]"

# Imports as "dll name" pairs, the DLL name in lower case.
imports=$(awk '/^\tDLL Name: / { dll = tolower($3); next }
               /^$/ { dll = "" }
               dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+/ { print dll, $3 }' <<<"$table")
[ -n "$imports" ] || fail "no imports found"

declare -A host_ops=(
  [libmx.dll]=" ${BUILD_MX_IMPORTS[$own]} "
  [libmex.dll]=" ${BUILD_MEX_IMPORTS[$own]} ")
[ $engine = 1 ] && host_ops[libmex.dll]=" ${ENGINE_MEX_IMPORTS[*]} "
while read -r dll name; do
  case $dll in
    libmx.dll | libmex.dll)
      [[ ${host_ops[$dll]} == *" $name "* ]] || fail "imports $name from $dll" ;;
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *) fail "imports $name from $dll" ;;
  esac
done <<<"$imports"
for dll in libmx.dll libmex.dll; do
  for name in ${host_ops[$dll]}; do
    grep -qx "$dll $name" <<<"$imports" || fail "does not import $name from $dll"
  done
done

lines=$(strings -n 8 "$plugin")
for build in "${BUILDS[@]}"; do
  line=${BUILD_LINE[$build]}
  if [ "$build" = "$own" ] && [ $engine = 0 ]; then
    grep -qxF "$line" <<<"$lines" || fail "banner line 27 [$line] not found"
  elif grep -qxF "$line" <<<"$lines"; then
    fail "holds build $build's line 27 [$line]"
  fi
done
if [ $engine = 1 ]; then
  [ -f "$(dirname "$plugin")/../uartboxport.m" ] || fail "no uartboxport.m in the folder above"
else
  [ -f "$(dirname "$plugin")/uartbox.m" ] || fail "no uartbox.m beside it"
fi

[ $failed = 0 ] && echo "ok: $plugin ($format, exports mexFunction, $(wc -l <<<"$imports") imports)"
exit $failed
