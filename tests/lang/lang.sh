#!/usr/bin/env bash
# Every .m file that ships (the toolbox, the examples, the demo, the
# package's own) in the language MATLAB shares with Octave, checked by
# shared_language.m in octave-cli; and the check itself against fixture.m,
# whose every refused construct carries "expect: TAG" and must be reported
# with that tag on that line, and nothing else. And every .m file a test
# driver puts on the path by a name Octave does not know already, so that
# no helper hides one of Octave's functions (tests/toolbox/fake's uartbox
# stands in for the extension on purpose). And toolbox/Contents.m, what
# help of the installed folder prints: every function that ships beside the
# extension (toolbox/'s .m files and compiled helpers) listed once with its
# purpose, nothing else, and the package's version.
#
#   lang.sh shipped|fixture|helpers|contents
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-lang.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

# octave_failed STATUS: a run of Octave that did not end well (an error, its
# time limit) says nothing of the files, so it fails the test.
octave_failed() {
  grep -v '^error: ignoring const execution_exception' "$work/err"
  echo "FAIL: octave-cli exited with status $1"
  exit 1
}

# check FILE...: the reports, "file:line: tag: text" each; Octave's status.
check() {
  local list
  list=$(printf "'%s', " "$@")
  (cd "$root" && timeout -k 5 60 octave-cli --no-gui --norc --quiet \
    --eval "addpath('$here'); shared_language(${list%, });") 2>"$work/err"
}

case ${1-} in
  shipped)
    cd "$root" || exit 2
    files=(toolbox/*.m examples/*.m tools/demo.m package/*.m)
    out=$(check "${files[@]}") || octave_failed $?
    if [ -n "$out" ]; then
      echo "$out"
      echo "FAIL: Octave-only constructs in shipped files"
      exit 1
    fi
    grep -v '^error: ignoring const execution_exception' "$work/err" && exit 1
    echo "PASS: ${#files[@]} files" ;;
  fixture)
    want=$(grep -n 'expect: ' "$here/fixture.m" | sed -E 's/^([0-9]+):.*expect: ([a-z-]+).*/\1: \2/' | sort -u)
    got=$(check tests/lang/fixture.m) || octave_failed $?
    got=$(sed -E 's/^[^:]*:([0-9]+): ([a-z-]+):.*/\1: \2/' <<<"$got" | sort -u)
    if [ "$want" != "$got" ]; then
      diff <(echo "$want") <(echo "$got") | sed 's/^</missed:/; s/^>/reported wrongly:/'
      echo "FAIL: the check does not report what fixture.m expects"
      exit 1
    fi
    echo "PASS: $(echo "$want" | wc -l) constructs refused, the rest let pass" ;;
  helpers)
    cd "$root" || exit 2
    files=(tests/*/*.m tests/support/octave/*.m)
    names=$(printf "'%s', " "${files[@]}" | sed -E "s#'[^']*/([^'/]*)\.m'#'\1'#g")
    # In an empty folder with nothing added to the path: what Octave knows.
    out=$(cd "$work" && timeout -k 5 60 octave-cli --no-gui --norc --quiet --eval \
      "n = {${names%, }}; for i = 1:numel(n), if exist(n{i}), printf('%s shadows %s\n', n{i}, which(n{i})); end, end" \
      2>"$work/err") || octave_failed $?
    if [ -n "$out" ] || [ ${#files[@]} -eq 0 ]; then
      echo "$out"
      echo "FAIL: test helpers under names Octave already has"
      exit 1
    fi
    grep -v '^error: ignoring const execution_exception' "$work/err" && exit 1
    echo "PASS: ${#files[@]} helpers, none by a name Octave has" ;;
  contents)
    cd "$root" || exit 2
    bad=0
    # The entries: "%   name  - purpose", as help shows them.
    entry='^%   \([A-Za-z][A-Za-z0-9_]*\) *- *[^ ].*$'
    listed=$(sed -n "s/$entry/\1/p" toolbox/Contents.m | LC_ALL=C sort)
    stray=$(grep '^%   ' toolbox/Contents.m | grep -v "$entry")
    [ -z "$stray" ] || { echo "entries not in the form '%   name - purpose':"; echo "$stray"; bad=1; }
    twice=$(uniq -d <<<"$listed")
    [ -z "$twice" ] || { echo "listed twice: $twice"; bad=1; }
    shipped=$(for f in toolbox/*.m toolbox/*.cpp; do f=${f##*/}; echo "${f%.*}"; done |
      grep -vx Contents | LC_ALL=C sort -u)
    if [ "$shipped" != "$(uniq <<<"$listed")" ]; then
      diff <(echo "$shipped") <(uniq <<<"$listed") | sed -n 's/^</not listed:/p; s/^>/listed, but does not ship:/p'
      bad=1
    fi
    version=$(sed -n 's/^Version: *//p' package/DESCRIPTION)
    [ "$(sed -n 2p toolbox/Contents.m)" = "% Version $version" ] ||
      { echo "line 2 is not '% Version $version' (package/DESCRIPTION's)"; bad=1; }
    [ $bad = 0 ] || { echo "FAIL: toolbox/Contents.m"; exit 1; }
    echo "PASS: $(wc -l <<<"$shipped") functions in Contents.m" ;;
  *) echo "usage: lang.sh shipped|fixture|helpers|contents"; exit 2 ;;
esac
