#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion of switch-console-cmd: options complete, option arguments and command words do not get
# options. Usage: completion_test.sh COMPLETION-FILE
set -euo pipefail
source "$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _switch_console_cmd
  echo "${COMPREPLY[*]}"
}

# {words typed, completions expected}
check() { [ "$(complete_words "${@:2}")" = "$1" ] || fail "'${*:2}' completes to '$(complete_words "${@:2}")', not '$1'"; }
check "--watch --who --warm-reboot" switch-console-cmd --w        # the long options that start so
check "--users" switch-console-cmd -n 5 --u      # after an option's argument
check "--json" switch-console-cmd -t 5 --j       # the options for results as data
check "--watch --who --warm-reboot" switch-console-cmd -u --w   # after a flag
check "" switch-console-cmd -t -                     # an option's argument is not an option
check "" switch-console-cmd ps -                     # options end at the command's first word
echo "bash completion: ok"
