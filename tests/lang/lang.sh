#!/usr/bin/env bash
# Every .m file that ships (the toolbox, the examples, the demo, the
# package's own) in the language MATLAB shares with Octave, checked by
# shared_language.m in octave-cli; and the check itself against fixture.m,
# whose every refused construct carries "expect: TAG" and must be reported
# with that tag on that line, and nothing else.
#
#   lang.sh shipped|fixture
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/uartbox-lang.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

# check FILE...: the reports, "file:line: tag: text" each.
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
    out=$(check "${files[@]}")
    if [ -n "$out" ]; then
      echo "$out"
      echo "FAIL: Octave-only constructs in shipped files"
      exit 1
    fi
    grep -v '^error: ignoring const execution_exception' "$work/err" && exit 1
    echo "PASS: ${#files[@]} files" ;;
  fixture)
    want=$(grep -n 'expect: ' "$here/fixture.m" | sed -E 's/^([0-9]+):.*expect: ([a-z-]+).*/\1: \2/' | sort -u)
    got=$(check tests/lang/fixture.m | sed -E 's/^[^:]*:([0-9]+): ([a-z-]+):.*/\1: \2/' | sort -u)
    if [ "$want" != "$got" ]; then
      diff <(echo "$want") <(echo "$got") | sed 's/^</missed:/; s/^>/reported wrongly:/'
      echo "FAIL: the check does not report what fixture.m expects"
      exit 1
    fi
    echo "PASS: $(echo "$want" | wc -l) constructs refused, the rest let pass" ;;
  *) echo "usage: lang.sh shipped|fixture"; exit 2 ;;
esac
