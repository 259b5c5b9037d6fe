#!/usr/bin/env bash
# Cross-builds the Windows plug-ins from src/ with mingw-w64, through the
# project's CMake description (cmake/windows.cmake) and a toolchain file:
# OUT/uartbox.dll and OUT/uartbox.mexw32 (the builds dll and mexw32 of
# cmake/facts.cmake) and, in OUT/harness, what the Wine tests load them
# with: the stand-in libmx.dll and libmex.dll and plugin_host.exe
# (host/standin/). With --mexw64 instead: OUT/uartbox.mexw64 (x86_64,
# importing the 64-bit hosts' names) and its harness in OUT/harness64. The
# deliverables get the help files of toolbox/ beside them.
#
#   [UARTBOX_MINGW_CXX=compiler] tools/build-windows.sh [--arch i686|x86_64 | --mexw64] [--out DIR] [--install] [--werror]
#
# i686 (the default, into build/windows) makes the 32-bit deliverables.
# x86_64 builds the same files for a Wine that can run 64-bit programs only.
# --install adds the toolchain when it is missing (Debian, as root);
# --werror makes warnings errors (make test).
# Exit status 77 when the toolchain is missing.
set -euo pipefail
. "$(dirname "$0")/script-help.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=i686
mexw64=0
out=
install=0
werror=0
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --mexw64) mexw64=1; arch=x86_64; shift ;;
    --out) out=$2; shift 2 ;;
    --install) install=1; shift ;;
    --werror) werror=1; shift ;;
    *) script_help "$0" >&2; exit 2 ;;
  esac
done
case $arch in
  i686) package=g++-mingw-w64-i686-win32 ;;
  x86_64) package=g++-mingw-w64-x86-64-win32 ;;
  *) echo "unknown arch $arch" >&2; exit 2 ;;
esac
out=${out:-$root/build/windows}
triplet=$arch-w64-mingw32

# The win32-threads compiler: its runtime needs no libwinpthread-1.dll.
# UARTBOX_MINGW_CXX names another one.
find_cxx() {
  [ -n "${UARTBOX_MINGW_CXX-}" ] && { command -v "$UARTBOX_MINGW_CXX" || true; return; }
  command -v "$triplet-g++-win32" || command -v "$triplet-g++" || true
}
cxx=$(find_cxx)
command -v cmake >/dev/null || package="$package cmake"
if { [ -z "$cxx" ] || ! command -v cmake >/dev/null; } && [ "$install" = 1 ]; then
  rc=0
  bash "$root/tools/debian-install.sh" $package || rc=$?
  case $rc in
  0) ;;
  77) echo "missing $package: run as root on Debian, or install it" >&2; exit 77 ;;
  *) exit 1 ;;
  esac
  cxx=$(find_cxx)
fi
if [ -z "$cxx" ] || ! command -v cmake >/dev/null; then
  echo "SKIP: no $triplet C++ compiler or no cmake (Debian packages $package)"
  exit 77
fi
if [ $mexw64 = 1 ]; then
  tag=mexw64
  harness=$out/harness64
else
  tag=$arch
  harness=$out/harness
fi
# The project's own build description, with the toolchain file of the target.
cmake -S "$root" -B "$out/cmake-$tag" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DUARTBOX_MEXW64=$([ $mexw64 = 1 ] && echo ON || echo OFF) \
  -DUARTBOX_WERROR=$([ "$werror" = 1 ] && echo ON || echo OFF) \
  -DUARTBOX_WINDOWS_OUT="$out" -DUARTBOX_WINDOWS_HARNESS="$harness" >/dev/null
cmake --build "$out/cmake-$tag" -j"${JOBS:-2}"
