#!/usr/bin/env bash
# The tables of a built Windows plug-in, read with the toolchain's objdump:
#
#   check-plugin.sh ARCH PLUGIN
#
# A 32-bit PE (for ARCH i686) that exports mexFunction alone; imports only
# from libmx, libmex, kernel32, user32 and msvcrt, and from libmx and libmex
# only the host operations of host/mex.h by their plain names; holds its
# own banner line 27 (by extension: .dll or .mexw32) and not the other one.
# Exit status 77 (skipped) when the toolchain's objdump is missing.
set -u

arch=$1
plugin=$2
objdump=$arch-w64-mingw32-objdump
if ! command -v "$objdump" >/dev/null 2>&1; then
  echo "SKIP: $objdump not found (make windows installs the toolchain)"
  exit 77
fi
if [ ! -f "$plugin" ]; then
  echo "FAIL: $plugin is missing; build it with make windows"
  exit 1
fi

LINE_DLL='Windows 2000/XP/Vista/7 with MATLAB 5/6/7'
LINE_MEXW32='Windows 2000/XP/Vista/7 with MATLAB 7.1 or later '
case $plugin in
  *.mexw32) own=$LINE_MEXW32; other=$LINE_DLL ;;
  *.dll) own=$LINE_DLL; other=$LINE_MEXW32 ;;
  *) echo "FAIL: $plugin is neither .dll nor .mexw32"; exit 1 ;;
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
  [libmx.dll]=" mxGetM mxGetN mxIsDouble mxIsUint8 mxGetScalar mxGetString mxGetPr mxCreateDoubleMatrix "
  [libmex.dll]=" mexPrintf mexErrMsgTxt mexAtExit ")
while read -r dll name; do
  case $dll in
    libmx.dll | libmex.dll)
      [[ ${host_ops[$dll]} == *" $name "* ]] || fail "imports $name from $dll" ;;
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *) fail "imports $name from $dll" ;;
  esac
done <<<"$imports"
for dll in libmx.dll libmex.dll; do
  grep -q "^$dll " <<<"$imports" || fail "imports nothing from $dll"
done

lines=$(strings -n 8 "$plugin")
grep -qxF "$own" <<<"$lines" || fail "banner line 27 [$own] not found"
grep -qxF "$other" <<<"$lines" && fail "holds the other build's line 27 [$other]"

[ $failed = 0 ] && echo "ok: $plugin ($format, exports mexFunction, $(wc -l <<<"$imports") imports)"
exit $failed
