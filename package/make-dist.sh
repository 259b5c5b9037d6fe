#!/usr/bin/env bash
# Writes the Octave package, OUT/uartbox-VERSION.tar.gz (OUT defaults to
# build/dist; VERSION is DESCRIPTION's), in the layout pkg install takes:
# DESCRIPTION, COPYING, INDEX, post_install.m, the help files of toolbox/
# (Contents.m, what help of the folder prints, too) and of uartboxports'
# helper in inst/, and in src/ the Makefile with the
# core's and the POSIX layer's sources, Octave's interrupt check,
# uartboxports' helper (the files cmake/sources.cmake lists for them) and
# the list of what a module exports; the warnings and the Octave builds'
# banner line 27 come from cmake/facts.cmake.
#
#   package/make-dist.sh [OUT]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/dist}" && cd "${1:-$root/build/dist}" && pwd)
version=$(sed -n 's/^Version: *//p' "$root/package/DESCRIPTION")
name=uartbox-$version
stage=$out/$name

rm -rf "$stage"
mkdir -p "$stage/inst" "$stage/src"
sed "s/@DATE@/$(date -u +%Y-%m-%d)/" "$root/package/DESCRIPTION" >"$stage/DESCRIPTION"
cp "$root/COPYING" "$root/package/post_install.m" "$stage/"
cp "$root"/toolbox/*.m "$root/package/uartboxdevice.m" "$stage/inst/"
{
  echo "uartbox >> Serial port access"
  echo "Serial port"
  for m in "$root"/toolbox/*.m; do
    m=${m##*/}
    # Contents.m is the folder's help text, not a function.
    [ "$m" = Contents.m ] || echo " ${m%.m}"
  done
} >"$stage/INDEX"
cp "$root/package/src/Makefile" "$root/host/linux/exports.map" "$stage/src/"
cmake -DUARTBOX_PACKAGE_SRC="$stage/src" -P "$root/cmake/sources.cmake"
cmake -DUARTBOX_PACKAGE_SRC="$stage/src" -P "$root/cmake/facts.cmake"

tar -C "$out" --owner=0 --group=0 --sort=name -czf "$out/$name.tar.gz" "$name"
rm -rf "$stage"
echo "$out/$name.tar.gz"
