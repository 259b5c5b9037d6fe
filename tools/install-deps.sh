#!/usr/bin/env bash
# Installs, on Debian, whatever the build and the tests need and is missing.
set -euo pipefail
need=()
for pkg in cmake g++ make octave liboctave-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# The demo's plot; any of the gnuplot packages will do.
command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages ${need[*]}: run make as root, or install them" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
