#!/usr/bin/env bash
# Checks, on Debian, that what the build (and with --tests, the tests) need
# is there.
#   tools/install-deps.sh [--install] [--tests]
# The build of what a user installs needs the compiler, CMake and Octave's
# headers; the tests add Octave itself and googletest.
# With --install (make test, make demo) and as root, installs whatever is missing
# (tools/debian-install.sh).
# Otherwise a missing build package stops with the command that installs
# it, and what the demo's plot alone needs (gnuplot, Ghostscript for its
# PNG, a font for its text) is reported when missing and the build goes on.
set -euo pipefail
. "$(dirname "$0")/script-help.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
install=0
tests=0
for arg in "$@"; do
  case $arg in
    --install) [ "$(id -u)" -eq 0 ] && install=1 ;;
    --tests) tests=1 ;;
    *) script_help "$0" >&2; exit 2 ;;
  esac
done

if ! command -v dpkg >/dev/null 2>&1; then
  echo "not a Debian system: install cmake, g++, make and Octave with its headers (the tests: googletest too) yourself" >&2
  exit 0
fi
packages=(cmake g++ make liboctave-dev)
[ "$tests" = 1 ] && packages+=(octave libgtest-dev)
mapfile -t need < <(bash "$here/debian-install.sh" --missing "${packages[@]}")
# The demo's plot: any of the gnuplot packages will do; Octave prints the
# PNG through Ghostscript, and without FreeSans its text cannot be drawn.
optional=()
if [ "$tests" = 1 ]; then
  command -v gnuplot >/dev/null 2>&1 || optional+=(gnuplot-nox)
  mapfile -t -O ${#optional[@]} optional < <(bash "$here/debian-install.sh" --missing ghostscript fonts-freefont-otf)
fi

if [ "$install" = 1 ]; then
  all=(${need[@]+"${need[@]}"} ${optional[@]+"${optional[@]}"})
  [ ${#all[@]} -eq 0 ] || bash "$here/debian-install.sh" "${all[@]}"
  exit 0
fi

sudo=
[ "$(id -u)" -eq 0 ] || sudo='sudo '
if [ ${#optional[@]} -gt 0 ]; then
  echo "missing ${optional[*]}: the demo skips its plot (${sudo}apt-get install ${optional[*]} adds it)" >&2
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "missing packages: ${need[*]}; install them with:" >&2
  echo "  ${sudo}apt-get install ${need[*]}" >&2
  exit 1
fi
