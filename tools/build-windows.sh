#!/usr/bin/env bash
# Cross-builds the Windows plug-ins from src/ with mingw-w64:
#   OUT/uartbox.dll     banner line 27: "... with MATLAB 5/6/7"
#   OUT/uartbox.mexw32  built with UARTBOX_MEXW32: "... MATLAB 7.1 or later"
# and, in OUT/harness, what the Wine tests load them with: the stand-in
# libmx.dll and libmex.dll and plugin_host.exe (host/standin/). With
# --mexw64 instead:
#   OUT/uartbox.mexw64  x86_64, UARTBOX_MEXW64: "Windows x64 with MATLAB
#                       7.3 or later", importing the 64-bit hosts' names
# and its harness in OUT/harness64. The deliverables get the help files of
# toolbox/ beside them.
#
#   [UARTBOX_MINGW_CXX=compiler] tools/build-windows.sh [--arch i686|x86_64 | --mexw64] [--out DIR] [--install] [--werror]
#
# i686 (the default, into build/windows) makes the 32-bit deliverables.
# x86_64 builds the same files for a Wine that can run 64-bit programs only.
# --install adds the toolchain when it is missing (Debian, as root);
# --werror makes warnings errors (make test).
# Exit status 77 when the toolchain is missing.
set -euo pipefail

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
    *) echo "usage: $0 [--arch i686|x86_64 | --mexw64] [--out DIR] [--install] [--werror]" >&2; exit 2 ;;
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
if [ -z "$cxx" ] && [ "$install" = 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing $package: run as root, or install it" >&2
    exit 77
  fi
  echo "installing: $package"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$package" >/dev/null
  cxx=$(find_cxx)
fi
if [ -z "$cxx" ]; then
  echo "SKIP: no $triplet C++ compiler (Debian package $package)"
  exit 77
fi
dlltool=$triplet-dlltool

if [ $mexw64 = 1 ]; then
  obj=$out/obj64
  harness=$out/harness64
  # The two sized operations by their 64-bit names, in the plug-in and in
  # the stand-ins alike (host/mex.h maps them).
  names=(-DUARTBOX_MX730)
  mx_def=libmx_730
else
  obj=$out/obj
  harness=$out/harness
  names=()
  mx_def=libmx
fi
mkdir -p "$obj" "$harness"

cxxflags=(-std=c++17 -O2 -Wall -Wextra -Wshadow -Wmissing-declarations)
[ "$werror" = 1 ] && cxxflags+=(-Werror)
# The C++ runtime and libgcc go inside each module; -static also keeps a
# posix-threads compiler's winpthread out of the import table.
ldflags=(-shared -s -static -static-libgcc -static-libstdc++)
core_includes=(-I"$root/host" -I"$root/platform" -I"$root/src")

# Import libraries for the host's DLLs, from our own .def files.
"$dlltool" -d "$root/host/win/$mx_def.def" -D libmx.dll -l "$obj/libmx.a"
"$dlltool" -d "$root/host/win/libmex.def" -D libmex.dll -l "$obj/libmex.a"

compile() {
  echo "  CXX $2"
  "$cxx" "${cxxflags[@]}" "${@:3}" -c "$1" -o "$obj/$2"
}

for part in settings port receive transmit; do
  compile "$root/src/$part.cpp" "$part.o" "${core_includes[@]}" ${names[@]+"${names[@]}"}
done
if [ $mexw64 = 1 ]; then
  variants=(mexw64)
  compile "$root/src/uartbox.cpp" uartbox-mexw64.o "${core_includes[@]}" "${names[@]}" -DUARTBOX_MEXW64
else
  # Only the gateway differs between the two 32-bit plug-ins.
  variants=(dll mexw32)
  compile "$root/src/uartbox.cpp" uartbox-dll.o "${core_includes[@]}"
  compile "$root/src/uartbox.cpp" uartbox-mexw32.o "${core_includes[@]}" -DUARTBOX_MEXW32
fi

shared=("$obj/settings.o" "$obj/port.o" "$obj/receive.o" "$obj/transmit.o")
for variant in "${variants[@]}"; do
  echo "  LD  uartbox.$variant"
  "$cxx" "${ldflags[@]}" -o "$out/uartbox.$variant" "$obj/uartbox-$variant.o" \
    "${shared[@]}" "$obj/libmx.a" "$obj/libmex.a" -luser32 -lkernel32
done
cp "$root"/toolbox/*.m "$out/"

# The Wine harness.
harness_includes=(-I"$root/host" -I"$root/host/standin")
for lib in mx mex; do
  compile "$root/host/standin/standin_$lib.cpp" "standin_$lib.o" "${harness_includes[@]}" \
    ${names[@]+"${names[@]}"}
  echo "  LD  ${harness##*/}/lib$lib.dll"
  "$cxx" "${ldflags[@]}" -o "$harness/lib$lib.dll" "$obj/standin_$lib.o" \
    -Wl,--out-implib,"$obj/standin_$lib.a"
done
compile "$root/host/standin/plugin_host.cpp" plugin_host.o "${harness_includes[@]}" \
  ${names[@]+"${names[@]}"}
echo "  LD  ${harness##*/}/plugin_host.exe"
"$cxx" -s -static -static-libgcc -static-libstdc++ -o "$harness/plugin_host.exe" \
  "$obj/plugin_host.o" "$obj/standin_mx.a" "$obj/standin_mex.a"
