#!/usr/bin/env bash
# What the set-up commands install: make demo and make test run as root on
# Debian install the same packages, the plot's included; as another user
# they install nothing and print the command that would. Each case runs
# the real make target in an environment of stubs (id, dpkg, dpkg-query,
# apt-get, and a cmake that only records that make got past its
# dependency step), so nothing is installed or built.
#
#   make_deps.sh
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-make-deps.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The stubs' folder is the whole PATH: only these tools and the real
# programs the scripts run can be found.
bin=$work/bin
mkdir -p "$bin"
for tool in bash sh make dirname mktemp rm cat awk; do
  real=$(command -v "$tool") || { echo "no $tool here"; exit 2; }
  ln -s "$real" "$bin/$tool"
done
cat >"$bin/id" <<'EOF'
#!/bin/bash
echo "$STUB_UID"
EOF
cat >"$bin/dpkg" <<'EOF'
#!/bin/bash
[ "${1-}" = --print-architecture ] && echo amd64
exit 0
EOF
# dpkg-query -W -f='${Status}' PACKAGE: installed when STUB_INSTALLED
# names it.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
pkg=${!#}
[[ " $STUB_INSTALLED " == *" $pkg "* ]] || exit 1
echo -n "install ok installed"
EOF
# apt-get ... install -y PACKAGE...: the packages, one a line.
cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
args=" $*"
[[ "$args " == *" install -y "* ]] || exit 0
for pkg in ${args##* install -y }; do echo "$pkg"; done >>"$STUB_LOG/installed"
EOF
cat >"$bin/cmake" <<'EOF'
#!/bin/bash
echo reached >"$STUB_LOG/built"
exit 1
EOF
touch "$work/gnuplot"
chmod +x "$bin"/id "$bin"/dpkg "$bin"/dpkg-query "$bin"/apt-get "$bin"/cmake "$work/gnuplot"

all="cmake g++ make liboctave-dev octave libgtest-dev gnuplot-nox ghostscript fonts-freefont-otf"
build_only="g++ make cmake liboctave-dev"

# target | uid | installed already | gnuplot on PATH | installs | gets past its dependency step
cases="
demo | 0    |                                | no  | $all                   | yes
test | 0    |                                | no  | $all                   | yes
demo | 0    | $all                           | yes |                        | yes
demo | 0    | $build_only libgtest-dev       | no  | octave gnuplot-nox ghostscript fonts-freefont-otf | yes
demo | 1000 |                                | no  |                        | no
test | 1000 |                                | no  |                        | no
demo | 1000 | $all                           | no  |                        | yes
"

sorted() { tr ' ' '\n' | grep -v '^$' | LC_ALL=C sort | tr '\n' ' '; }

while IFS='|' read -r target uid installed gnuplot want past; do
  target=$(echo $target)
  [ -n "$target" ] || continue
  uid=$(echo $uid) gnuplot=$(echo $gnuplot) past=$(echo $past)
  name="make $target as uid $uid with [$(echo $installed)] installed"
  log=$work/log-$target-$uid-$RANDOM
  mkdir -p "$log"
  : >"$log/installed"
  path=$bin
  [ "$gnuplot" = yes ] && path=$bin:$work
  env -i PATH="$path" HOME="$work" STUB_UID="$uid" STUB_INSTALLED="$(echo $installed)" STUB_LOG="$log" \
    make -C "$root" --no-print-directory "$target" >"$log/out" 2>&1
  got=$(sorted <"$log/installed")
  [ "$got" = "$(echo "$want" | sorted)" ] ||
    fail "$name: installs [$got], not [$(echo "$want" | sorted)]"
  reached=no
  [ -f "$log/built" ] && reached=yes
  [ "$reached" = "$past" ] || {
    fail "$name: gets past the dependency step: $reached"
    sed 's/^/  /' "$log/out"
  }
  # Another user is told the command that installs what is missing.
  if [ "$uid" != 0 ] && [ "$past" = no ]; then
    grep -q "^  sudo apt-get install .*liboctave-dev" "$log/out" ||
      fail "$name: does not print the apt-get command: $(cat "$log/out")"
  fi
done <<<"$cases"

[ $failed = 0 ] && echo "PASS: make_deps"
exit $failed
