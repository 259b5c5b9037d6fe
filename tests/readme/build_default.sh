#!/usr/bin/env bash
# What `make` builds: a configuration with the defaults and without
# googletest has exactly the targets a user installs (the Octave extension,
# uartbox.mexa64, the port object's engine and uartboxports' helper for
# each, and the help files), and
# make turns the tests on only for the targets that run them.
#
#   build_default.sh
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-default.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

if ! cmake -S "$root" -B "$work" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.out" 2>&1; then
  fail "the default configuration needs more than the compiler, CMake and Octave's headers"
  cat "$work/configure.out"
else
  # The build's own targets, without CMake's and the single-file ones.
  targets=$(cmake --build "$work" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' |
    grep -vE '\.[iso]$|^(all|clean|depend|edit_cache|rebuild_cache|install|list_install_components)$' |
    LC_ALL=C sort | tr '\n' ' ')
  [ "$targets" = "uartbox uartbox_help uartbox_mexa64 uartboxdevice uartboxdevice_mexa64 uartboxengine uartboxengine_mexa64 " ] ||
    fail "make builds [$targets], not only the extension, its engine, its helper and the help files"
fi

# make configures the tests off, and the targets that run tests on.
for target in "" check demo bench realdrv; do
  want=ON
  [ -z "$target" ] && want=OFF
  line=$(make -n -C "$root" --no-print-directory $target | grep -m1 'cmake -S . -B build ')
  [[ $line == *"-DUARTBOX_TESTS=$want"* ]] || fail "make $target configures: $line"
done
[ $failed = 0 ] && echo "PASS: build_default"
exit $failed
