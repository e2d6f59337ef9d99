#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every option a program takes is named where people look for it: each long option of switch-console-relay's and
# switch-console-cmd's option tables in its man page's synopsis, and each of switch-console-cmd's in its bash
# completion. Usage: options_in_step_test.sh SOURCE-DIR
set -euo pipefail
src=$1
status=0
# The options of the getopt table in a source file, one a line: the long name, and "|-c" after it where the short
# option string gives it a letter; --takes-over is the relay's own, not for people.
options_of() {
  local short
  short=$(sed -n 's/.*getopt_long(argc, argv, "+\{0,1\}\([^"]*\)".*/\1/p' "$1" | tr -d ':')
  sed -n "s/.*{\"\([a-z-]*\)\", \(no\|required\)_argument, nullptr, '\(.\)'}.*/\1 \3/p" "$1" |
    while read -r name letter; do
      [ "$name" = takes-over ] && continue
      case $short in *"$letter"*) echo "--$name|-$letter" ;; *) echo "--$name" ;; esac
    done
}
synopsis_of() { sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$1" | sed 's/\\-/-/g'; }
check() {
  local what=$1 where=$2 text=$3 option
  shift 3
  # Named by either of its forms, where it has two. The text is given to grep as a here-string: through a pipe, a
  # writer left behind by grep -q, which stops at the first match, would fail the pipeline under pipefail.
  for option in "$@"; do
    if ! grep -qE -- "(^|[^a-z-])($option)([^a-z-]|\$)" <<<"$text"; then
      echo "FAIL: $what takes ${option%%|*}, which $where does not name"
      status=1
    fi
  done
}
relay=$(options_of "$src/src/relay/options.cpp")
cmd=$(options_of "$src/src/cmd/main.cpp")
[ -n "$relay" ] && [ -n "$cmd" ] || { echo "FAIL: no option table found"; exit 1; }
# shellcheck disable=SC2086
check switch-console-relay "its man page's synopsis" "$(synopsis_of "$src/doc/switch-console-relay.8.in")" $relay
# shellcheck disable=SC2086
check switch-console-cmd "its man page's synopsis" "$(synopsis_of "$src/doc/switch-console-cmd.1.in")" $cmd
# shellcheck disable=SC2086
check switch-console-cmd "its bash completion" "$(sed -n "/compgen -W/,/-- \"\$cur\"/p" \
  "$src/packaging/switch-console-cmd.bash-completion")" $cmd
[ $status -eq 0 ] && echo "options in step: $(echo $relay | wc -w) of the relay's, $(echo $cmd | wc -w) of the client's"
exit $status
