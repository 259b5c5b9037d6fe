#!/usr/bin/env bash
# The Octave package holds what CMake builds the Octave modules from, and
# nothing else: make dist's tarball is unpacked, and
#   - its sources are those of uartbox.mex and uartboxdevice.mex as CMake
#     builds them (SOURCES, the list the build wrote), so nothing the
#     modules need is missing and no test-only source ships;
#   - its Makefile compiles exactly those sources;
#   - its headers are exactly those its sources include, each found in
#     the package, so no header is missing and none ships unused.
#
#   package_files.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd) || exit 2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-package-files.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# same WHAT EXPECTED ACTUAL: two sorted lists, one name a line.
same() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(echo "$2") <(echo "$3") | sed -n 's/^</  missing: /p; s/^>/  extra:   /p'
  fi
}

tarball=$(bash "$root/package/make-dist.sh" "$work/dist" | tail -n 1) || {
  echo "FAIL: make-dist.sh"
  exit 1
}
tar -C "$work" -xzf "$tarball" || exit 1
src=$(echo "$work"/uartbox-*/src)
[ -f "$src/Makefile" ] || { echo "FAIL: no src/Makefile in $tarball"; exit 1; }

# Where the package puts a file of the repository: the POSIX layer in
# posix/, everything else at the top.
as_packaged() {
  sed -e "s|^$root/platform/posix/|posix/|" -e "s|^$root/.*/||" | LC_ALL=C sort
}

# What CMake compiles into the two Octave modules.
built=$(tr ';' '\n' <"$build/octave-module-sources.txt" | grep '\.cpp$' | as_packaged | uniq)
[ -n "$built" ] || fail "no sources in $build/octave-module-sources.txt"

shipped=$(cd "$src" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
shipped_cpp=$(grep '\.cpp$' <<<"$shipped")
same "the package's sources are not what CMake builds the Octave modules from" "$built" "$shipped_cpp"

# What the package's Makefile compiles: make -n prints each compile.
compiled=$(make -n -C "$src" --no-print-directory MKOCTFILE=mkoctfile all |
  sed -n 's/.* -c .* \([^ ]*\.cpp\) -o .*/\1/p' | LC_ALL=C sort -u)
same "the package's Makefile does not compile what it ships" "$shipped_cpp" "$compiled"

# The headers its sources include, from the compiler, as the Makefile
# compiles them; a header the package lacks fails here.
octinc=$(mkoctfile -p OCTINCLUDEDIR) || exit 2
needed=""
while read -r f; do
  deps=$(cd "$src" && g++ -std=gnu++17 -MM -MT x -Ibuilds/octave -I. -Iposix -I"$octinc" "$f" 2>"$work/mm.err") ||
    { fail "$f does not find what it includes in the package: $(head -n 3 "$work/mm.err")"; continue; }
  needed+=$(tr ' \\' '\n\n' <<<"${deps#x:}" | grep '\.h$' | grep -v '^/' | sed 's|^\./||')$'\n'
done <<<"$shipped_cpp"
needed=$(grep -v '^$' <<<"$needed" | grep -v '^builds/' | LC_ALL=C sort -u)
shipped_h=$(grep '\.h$' <<<"$shipped" | grep -v '^builds/')
same "the package's headers are not those its sources include" "$needed" "$shipped_h"

# Everything else it holds: the Makefile, the list of exports and each
# Octave build's banner line.
others=$(grep -v '\.cpp$' <<<"$shipped" | grep -v '\.h$')
same "the package's src/ holds other files" "$(printf '%s\n' Makefile exports.map | LC_ALL=C sort)" "$others"

[ $failed = 0 ] && echo "PASS: package_files"
exit $failed
