#!/usr/bin/env bash
# The Octave package and the help file, checked in octave-cli.
#
#   package.sh BUILD_DIR CASE
#
# CASE "package": package/make-dist.sh's tarball installed with pkg install
# into a temporary HOME and package prefix (nothing of the user's own
# Octave setup is read or written), with no warning and modules that export
# mexFunction alone, then, after pkg load uartbox: which and help name the
# installed files, a session against uartsim, and pkg test uartbox.
# CASE "help": help uartbox and which uartbox for BUILD_DIR's uartbox.mex.
#
# Expected output is compared line by line; a line starting with "~" is a
# bash regular expression for the whole line. Only stdout is compared:
# Octave 7.3 prints a harmless "error: ignoring const execution_exception&
# ..." on stderr at every exit.
set -u

build=$(cd "$1" && pwd) || exit 2
case_name=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# make_work, alive, wait_link, expect, start_sim, stop_sim
. "$here/../support/driver.sh"
root=$(cd "$here/../.." && pwd)
make_work package
export HOME=$work/home
mkdir -p "$HOME"

OCTAVE_SECONDS=60
INSTALL_SECONDS=300
DATE='[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}'
HELP_LINE='help: UARTBOX  Serial port (RS-232C) for Octave and MATLAB: open a port, collect'
PKG_SETUP="pkg prefix '$work/pkgs' '$work/pkgs'; pkg local_list '$work/local_list'; pkg global_list '$work/global_list';"
failed=0

cleanup() {
  stop_sim
  [ "$failed" = 0 ] || show_outputs 80
  rm -rf "$work"
}
trap cleanup EXIT
trap 'failed=1; exit 124' INT TERM HUP PIPE

# octave NAME SECONDS CODE: CODE in octave-cli in $work, output in $work/NAME.out.
octave() {
  (cd "$work" && exec timeout -k 5 "$2" octave-cli --no-gui --norc --quiet --eval "$3") \
    >"$work/$1.out" 2>"$work/$1.err"
  local rc=$?
  [ $rc -eq 0 ] || fail "octave ($1) exited with status $rc"
}

help_case() {
  octave help 60 "addpath('$build'); printf('which: %s\n', which('uartbox')); help uartbox"
  local lines
  lines=$(wc -l <"$work/help.out")
  head -n 4 "$work/help.out" >"$work/help-head.out"
  expect help-head "$(
    echo "which: $build/uartbox.mex"
    echo "'uartbox' is a function from the file $build/uartbox.mex"
    echo ""
    echo " UARTBOX  Serial port (RS-232C) for Octave and MATLAB: open a port, collect"
  )"
  # The whole comment block, not a stub.
  grep -q '^ *See also: uartboxport, uartboxports, uartboxread\.$' "$work/help.out" && [ "$lines" -gt 60 ] ||
    fail "help uartbox printed $lines lines, not the whole help text"
}

package_case() {
  local tarball
  tarball=$(bash "$root/package/make-dist.sh" "$work/dist" 2>"$work/dist.err") ||
    { fail "make-dist.sh failed"; return; }

  octave install "$INSTALL_SECONDS" "$PKG_SETUP pkg install -local '$tarball'; pkg list"
  ! grep -qi warning "$work/install.out" "$work/install.err" ||
    fail "pkg install warned: $(grep -hi -A2 warning "$work/install.out" "$work/install.err" | head -6)"
  local mex
  mex=$(find "$work/pkgs" -name uartbox.mex)
  [ -n "$mex" ] || { fail "pkg install left no uartbox.mex under $work/pkgs"; return; }
  [ -f "${mex%.mex}.m" ] || fail "no help file beside $mex"
  # What mkoctfile built exports its entry point alone, as the other builds do.
  bash "$here/../hosts/check-elf.sh" --exports "$mex" "$(dirname "$mex")/uartboxdevice.mex" \
    >"$work/exports.out" || fail "$(grep FAIL "$work/exports.out")"
  [ -z "$(find "$HOME" -mindepth 1 -print -quit)" ] || fail "pkg install wrote into HOME: $(find "$HOME" -mindepth 1 | head -3)"

  start_sim COM1 --baud 115200
  octave session "$OCTAVE_SECONDS" "$PKG_SETUP pkg load uartbox; addpath('$root/tests/support/octave', '$here'); pkg_session"
  expect session "$(
    echo "which: $mex"
    echo "$HELP_LINE"
    echo "ports: COM1 free"
    echo "[Port=COM1,BaudRate=115200,ByteSize=8,Parity=0(none),StopBits=1(1bit),None=0,Sleep=20(mS)]"
    echo "reply: PONG"
    echo "burst: 5000 bytes in order"
    echo "upload: RECV OK 4096"
    echo "flags: 0 0 0 0"
    sed "s/@DATE@/$DATE/" "$root/tests/e2e/banner.txt"
    echo cleared
    echo "object: PONG, from the package 1"
    echo "object cleared"
  )"

  # Run without UARTBOX_PORTS, pkg test must leave it unset, and the path
  # and the current folder as they were.
  octave tests "$OCTAVE_SECONDS" "$PKG_SETUP addpath('$root/tests/support/octave'); unsetenv('UARTBOX_PORTS'); \
    before = session_state(); pkg test uartbox; printf('session left as found: %d\n', isequal(session_state(), before))"
  grep -qE '^ *PASS +[1-9][0-9]*$' "$work/tests.out" && grep -qE '^ *FAIL +0$' "$work/tests.out" ||
    fail "pkg test uartbox did not pass"
  grep -qx 'session left as found: 1' "$work/tests.out" ||
    fail "pkg test uartbox changed the session (path, folder or UARTBOX_ settings)"
}

case $case_name in
  help) help_case ;;
  package) package_case ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
[ $failed = 0 ] && echo "ok: $case_name"
exit $failed
