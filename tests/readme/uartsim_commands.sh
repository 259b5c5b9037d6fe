#!/usr/bin/env bash
# docs/demo.md's list of uartsim's commands is the one --help prints from
# the table of them (tools/uartsim/device.cpp): the text block after the
# page's marker line, against --help from "Commands on the line" on.
#   uartsim_commands.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd) || exit 2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
marker='<!-- the commands of uartsim --help, checked by tests/readme/uartsim_commands.sh -->'
help=$("$build/uartsim" --help | sed -n '/^Commands on the line/,$p')
readme=$(awk -v marker="$marker" '
  $0 == marker { found = 1; next }
  found && /^```/ { if (open) exit; open = 1; next }
  open { print }
' "$root/docs/demo.md")
if [ -z "$help" ] || [ -z "$readme" ]; then
  echo "no list of commands in uartsim --help or after docs/demo.md's marker"
  exit 1
fi
if [ "$help" != "$readme" ]; then
  echo "docs/demo.md's list of uartsim's commands differs from uartsim --help (< docs/demo.md, > --help):"
  diff <(printf '%s\n' "$readme") <(printf '%s\n' "$help")
  exit 1
fi
