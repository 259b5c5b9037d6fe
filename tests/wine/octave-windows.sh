#!/usr/bin/env bash
# The Octave package's src/Makefile on its Windows branch (OS=Windows_NT),
# as far as this machine can take it: make runs with a stand-in mkoctfile
# that compiles with mingw-w64 x86_64 against this Octave's mex.h, and
# links the module against import libraries of the host functions (DEFS
# holds their libmx.def and libmex.def), so that a source, flag or library
# missing from that branch shows up here; the module holds its build's
# banner line 27 (FACTS, made from cmake/facts.cmake). Octave for Windows
# itself is not run. Exit status 77 (skipped) without the toolchain or
# mkoctfile.
#
#   octave-windows.sh DEFS FACTS
set -u

defs=$1
. "$2" || exit 2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cxx=$(command -v x86_64-w64-mingw32-g++-win32 || command -v x86_64-w64-mingw32-g++ || true)
[ -n "$cxx" ] || { echo "SKIP: no x86_64 mingw-w64 toolchain"; exit 77; }
command -v mkoctfile >/dev/null 2>&1 || { echo "SKIP: no mkoctfile"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-octwin.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

tarball=$(bash "$root/package/make-dist.sh" "$work") || { echo "FAIL: make-dist.sh"; exit 1; }
tar -C "$work" -xzf "$tarball"
src=$(echo "$work"/uartbox-*/src)
for lib in libmx libmex; do
  x86_64-w64-mingw32-dlltool -d "$defs/$lib.def" -D "$lib.dll" -l "$work/$lib.a"
done

cat >"$work/mkoctfile" <<STANDIN
#!/usr/bin/env bash
# Compiles (-c) or links a module as mkoctfile --mex would, with mingw-w64.
args=()
compile=0
for a in "\$@"; do
  case \$a in
    --mex) ;;
    -c) compile=1; args+=(-c) ;;
    *) args+=("\$a") ;;
  esac
done
if [ \$compile = 1 ]; then
  exec "$cxx" -std=gnu++17 -O2 -Wall -Wextra -Werror -I"$(mkoctfile -p OCTINCLUDEDIR)" "\${args[@]}"
fi
exec "$cxx" -shared -static-libgcc -static-libstdc++ "\${args[@]}" "$work/libmx.a" "$work/libmex.a"
STANDIN
chmod +x "$work/mkoctfile"

if ! make -C "$src" OS=Windows_NT MKOCTFILE="$work/mkoctfile" >"$work/make.out" 2>&1; then
  cat "$work/make.out"
  echo "FAIL: the package's Makefile, Windows branch"
  exit 1
fi
x86_64-w64-mingw32-objdump -p "$src/uartbox.mex" | grep -q 'DLL Name: libmx.dll' ||
  { echo "FAIL: $src/uartbox.mex imports nothing from the host"; exit 1; }
grep -q 'posix/' "$work/make.out" && { echo "FAIL: the Windows branch built the POSIX layer"; exit 1; }
build_line=${BUILD_LINE[octave-windows]}
strings -n 8 "$src/uartbox.mex" | grep -qxF "$build_line" ||
  { echo "FAIL: $src/uartbox.mex lacks its banner line 27 [$build_line]"; exit 1; }
echo "ok: the package's Makefile builds uartbox.mex with OS=Windows_NT ($(grep -c -- ' -c ' "$work/make.out") sources)"
