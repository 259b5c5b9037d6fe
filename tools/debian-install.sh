#!/usr/bin/env bash
# The one place that installs Debian packages; the other scripts call it.
#
#   tools/debian-install.sh [--missing] [--no-install-recommends] PACKAGE...
#
# Installs, as root, those of the PACKAGEs that are not installed; a
# PACKAGE:ARCH of an architecture dpkg does not know yet adds it first.
# apt-get waits up to ten minutes for another apt or dpkg to finish, and
# updates the package lists once, only when they are missing or the first
# install fails on them (several callers in one make test need not fetch
# them each). Quiet when nothing is missing.
# --missing prints the missing PACKAGEs, one a line, and installs nothing.
# Exit status: 0 when all are installed; 1 when the install failed; 2 on
# a usage error; 77 when some are missing and this is not Debian or not
# root.
set -u
. "$(dirname "$0")/script-help.sh"

usage() {
  script_help "$0" >&2
  exit 2
}

report=0
options=()
packages=()
for arg in "$@"; do
  case $arg in
    --missing) report=1 ;;
    --no-install-recommends) options+=("$arg") ;;
    -*) usage ;;
    *) packages+=("$arg") ;;
  esac
done
[ ${#packages[@]} -gt 0 ] || usage

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  [ "$report" = 1 ] && printf '%s\n' "${packages[@]}"
  exit 77
fi
missing=()
for pkg in "${packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
if [ "$report" = 1 ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
[ ${#missing[@]} -gt 0 ] || exit 0
[ "$(id -u)" -eq 0 ] || exit 77

apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
update=0
for pkg in "${missing[@]}"; do
  arch=${pkg#*:}
  [ "$arch" != "$pkg" ] || continue
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
     ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch" || { echo "cannot add the $arch architecture" >&2; exit 1; }
    update=1
  fi
done
compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || update=1

install() {
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y ${options[@]+"${options[@]}"} "${missing[@]}" \
    >"$log" 2>&1
}

echo "installing: ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ "$update" = 1 ] || ! install; then
  if ! "${apt[@]}" update >"$log" 2>&1 || ! install; then
    cat "$log" >&2
    exit 1
  fi
fi
exit 0
