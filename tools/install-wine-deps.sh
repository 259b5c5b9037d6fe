#!/usr/bin/env bash
# Installs, on Debian, what the Wine tests need and is missing: Wine with
# its 32-bit part (i386 multiarch) and the x86_64 mingw-w64 toolchain for
# the 64-bit runs. Never fails the build: without these the tests skip.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packages=(wine wine32:i386 wine64 g++-mingw-w64-x86-64-win32)
bash "$here/debian-install.sh" "${packages[@]}"
case $? in
0) ;;
77) echo "missing $(bash "$here/debian-install.sh" --missing "${packages[@]}" | xargs):" \
      "the Wine tests will skip (run as root on Debian to install)" >&2 ;;
*) echo "could not install ${packages[*]}: the Wine tests will skip" >&2 ;;
esac
exit 0
