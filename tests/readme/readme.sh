#!/usr/bin/env bash
# The commands of the README and of every page in docs/, run as written
# from the repository's root; and the links between those pages.
#
#   readme.sh BUILD_DIR
#
# Every fenced block tagged sh, bash or shell runs in bash -e, and every
# block tagged octave or matlab in octave-cli; untagged and text blocks are
# shown output and are not run; any other tag fails. A block passes when it
# ends with status 0, prints no "error:" or "warning:" line and leaves no
# new file in the repository. An HTML comment on the last non-blank line
# before a block adjusts its run, as directives separated by ";":
#
#   <!-- readme-check: skip: REASON -->   not run (it needs what no test
#                                          machine has); REASON is required
#   <!-- readme-check: device PATH -->    PATH (a real adapter's device) is
#                                          replaced by the pseudo-terminal
#                                          of a uartsim streaming text
#   <!-- readme-check: repository TEXT --> TEXT (a placeholder path) is
#                                          replaced by the repository's root
#
# What each kind of block finds:
# - sh: HOME and TMPDIR are empty folders of the run, UARTBOX_PORTS is not
#   set, standard input is empty (an interactive program ends at once),
#   and whatever the block leaves running is ended with it.
# - octave: the session of Install, the build folder on the path, with
#   UARTBOX_PORTS naming a folder where a uartsim answers on each COMn the
#   block names, and TMPDIR an empty folder of the run.
# Every `make TARGET` in the first column of the README's Commands table
# must be a target of the Makefile. Every relative link of a page must
# name a file of the repository and, after #, a heading of that page as
# its anchor (lower case, punctuation dropped, blanks made -).
set -u

build=$(cd "$1" && pwd) || exit 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# make_work, alive, wait_link, start_sim, stop_sim, show_outputs
. "$here/../support/driver.sh"
make_work readme
BLOCK_SECONDS=120
NOISE='error: ignoring const execution_exception& while preparing to exit'
failed=0
cleanup() {
  stop_sim
  [ "$failed" = 0 ] || show_outputs 20
  rm -rf "$work"
}
trap cleanup EXIT
trap 'failed=1; exit 124' INT TERM HUP PIPE

pages=("$root/README.md" "$root"/docs/*.md)

# The blocks, block-N, and an index line "N tag page:line marker" each (the
# fields apart by the unit separator, as tag and marker may be empty).
awk -v dir="$work" -v root="$root/" '
  FNR == 1 { open = 0; marker = ""; page = FILENAME; sub("^" root, "", page) }
  /^```/ {
    if (!open) {
      open = 1; n++; file = dir "/block-" n; printf "" >file
      tag = substr($0, 4); gsub(/[ \t]/, "", tag)
      print n "\037" tag "\037" page ":" FNR "\037" marker >(dir "/index")
    } else {
      open = 0; close(file); marker = ""
    }
    next
  }
  open { print >file; next }
  /^<!-- readme-check:.*-->[ \t]*$/ {
    marker = $0; sub(/^<!-- readme-check: */, "", marker); sub(/ *-->[ \t]*$/, "", marker); next
  }
  /[^ \t]/ { marker = "" }
' "${pages[@]}"

# The files in the tree git neither tracks nor ignores: a block must add
# none. (Edits to tracked files are not looked at: someone may be working
# in the tree while the tests run.)
repo_state() {
  git -C "$root" ls-files --others --exclude-standard 2>/dev/null
}

# run_block N TAG LINE MARKER
run_block() {
  local n=$1 tag=$2 line=$3 marker=$4 kind text d arg run pid rc port devices=0
  case $tag in
    sh | bash | shell) kind=sh ;;
    octave | matlab) kind=octave ;;
    '' | text) echo "output ($line): not run"; return ;;
    *) fail "$line: a block tagged '$tag': tag it sh, octave or text"; return ;;
  esac
  run=$work/run-$n
  mkdir -p "$run/home" "$run/tmp" "$run/ports"
  text=$(cat "$work/block-$n")
  local directives=()
  IFS=';' read -ra directives <<<"$marker"
  for d in ${directives[@]+"${directives[@]}"}; do
    d=${d#"${d%%[! ]*}"}
    d=${d%"${d##*[! ]}"}
    arg=${d#* }
    case $d in
      skip:*)
        arg=${d#skip:}
        arg=${arg# }
        [ -n "$arg" ] || { fail "$line: skip without a reason"; return; }
        echo "skipped ($line): $arg"
        return ;;
      'device '*)
        devices=$((devices + 1))
        UARTBOX_PORTS=$run/ports start_sim "dev$devices" --stream text --rate 50
        text=${text//"$arg"/"$(readlink "$run/ports/dev$devices")"} ;;
      'repository '*) text=${text//"$arg"/"$root"} ;;
      *) fail "$line: unknown directive '$d'"; return ;;
    esac
  done
  local before
  before=$(repo_state)
  if [ $kind = sh ]; then
    printf '%s\n' "$text" >"$run/block.sh"
    (cd "$root" && exec env -u UARTBOX_PORTS HOME="$run/home" TMPDIR="$run/tmp" \
      setsid timeout -k 5 "$BLOCK_SECONDS" bash -e "$run/block.sh") \
      </dev/null >"$run/out" 2>"$run/err" &
  else
    printf '%s\n' "$text" >"$run/block.m"
    for port in $(grep -o "'COM[0-9]*'" "$run/block.m" | tr -d "'" | sort -u); do
      UARTBOX_PORTS=$run/ports start_sim "$port"
    done
    (cd "$root" && UARTBOX_PORTS=$run/ports TMPDIR=$run/tmp exec setsid timeout -k 5 "$BLOCK_SECONDS" \
      octave-cli --no-gui --norc --quiet --eval "addpath('$build'); source('$run/block.m');") \
      </dev/null >"$run/out" 2>"$run/err" &
  fi
  pid=$!
  wait $pid
  rc=$?
  # What the block left running (its setsid group) ends with it.
  kill -KILL -- "-$pid" 2>/dev/null
  stop_sim
  local problems
  problems=$(cat "$run/out" "$run/err" | grep -vxF "$NOISE" | grep -E '^(error|warning)' | head -5)
  if [ $rc -ne 0 ] || [ -n "$problems" ]; then
    fail "the $tag block at $line: status $rc ${problems:+, printed: $problems}"
    echo "----- block"
    cat "$run/block.$kind"
    echo "----- output"
    tail -n 40 "$run/out"
    echo "----- errors"
    grep -vxF "$NOISE" "$run/err" | tail -n 40
  elif [ "$(repo_state)" != "$before" ]; then
    fail "the $tag block at $line left files in the repository: $(diff <(echo "$before") <(repo_state) | grep '^>' | head -3)"
  else
    echo "ok ($line): $kind block"
  fi
}

blocks=0
while IFS=$'\037' read -r n tag line marker; do
  run_block "$n" "$tag" "$line" "$marker"
  blocks=$((blocks + 1))
done <"$work/index"
[ "$blocks" -gt 0 ] || fail "no blocks found in README.md and docs/"

# The Commands table's targets.
while read -r target; do
  make -n -C "$root" --no-print-directory $target >/dev/null 2>&1 ||
    fail "the Commands table names make ${target:-(no target)}, which the Makefile does not have"
done < <(sed -n 's/^| `make\( [a-z-]*\)\{0,1\}`.*/\1/p' "$root/README.md")

# The links: [text](target) outside code, each relative target checked.
anchors() {
  awk '/^```/ { code = !code; next } !code && /^#+ / {
    h = tolower($0); sub(/^#+ /, "", h); gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h }' "$1"
}
for page in "${pages[@]}"; do
  rel=${page#"$root/"}
  while read -r target; do
    file=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    if [ -n "$file" ]; then
      file=$(dirname "$page")/$file
    else
      file=$page
    fi
    if [ ! -e "$file" ]; then
      fail "$rel links to $target: no such file"
    elif [ -n "$anchor" ] && ! anchors "$file" | grep -qxF "$anchor"; then
      fail "$rel links to $target: no such heading"
    fi
  done < <(awk '/^```/ { code = !code; next } !code' "$page" | grep -o '\]([^)]*)' |
    sed 's/^\](//; s/)$//' | grep -vE '^[a-z]+:')
done

[ $failed = 0 ] && echo "PASS: readme"
exit $failed
