# script_help FILE: the comment block at the top of FILE, after its first
# line, without the comment marks. A script's header is its help text,
# written once; source this and call it for --help or a usage error.
script_help() {
  awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"
}
