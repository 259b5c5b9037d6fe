#!/usr/bin/env bash
# Installs, on Debian, what the Wine tests need and is missing: Wine with
# its 32-bit part (i386 multiarch) and the x86_64 mingw-w64 toolchain for
# the 64-bit runs. Never fails the build: without these the tests skip.
set -u
need=()
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
for pkg in wine wine32:i386 wine64 g++-mingw-w64-x86-64-win32; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing ${need[*]}: the Wine tests will skip (run as root to install)" >&2
  exit 0
fi
echo "installing: ${need[*]}"
if [ -n "${need_i386-}" ]; then
  dpkg --add-architecture i386 || echo "cannot add the i386 architecture" >&2
fi
if ! { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
       DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null; }; then
  echo "could not install ${need[*]}: the Wine tests will skip" >&2
fi
exit 0
