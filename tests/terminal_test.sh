#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the console in a real terminal under tmux as an operator would: types commands, reads the screen after
# each, and ends the session with Ctrl-D, which must leave exit status 0.
# Usage: terminal_test.sh CONSOLE EMULATOR_DIR
set -euo pipefail
console=$1
emulator_dir=$2
work=$(mktemp -d)
socket=$work/tmux.sock
# The pane runs under bash whatever the user's login shell: a service account's nologin would end it at once.
tm() { SHELL=/bin/bash tmux -S "$socket" "$@"; }
cleanup() { tm kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

screen() { tm capture-pane -p -t console | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }

# Waits until the screen's last line is the prompt and the screen holds the given number of prompts.
wait_for_prompts() {
  local want=$1
  for _ in $(seq 200); do
    local now
    now=$(screen)
    if [ "$(printf '%s\n' "$now" | grep -c '^BCM\.0> \?')" -ge "$want" ] &&
       [ "$(printf '%s\n' "$now" | tail -n 1)" = "BCM.0>" ]; then
      return 0
    fi
    sleep 0.05
  done
  echo "no prompt number $want on the screen:"; screen; return 1
}

fail() { echo "$1"; echo "--- screen:"; screen; exit 1; }

# The exit status goes to a file: tmux's own record of it can come too late to read.
tm -f /dev/null new-session -d -x 100 -y 40 -s console \
  "env -u SAI_EMULATOR_TRACE LD_LIBRARY_PATH='$emulator_dir' '$console'; echo \$? >'$work/status'; sleep 60"

wait_for_prompts 1
tm send-keys -t console 'help' Enter
wait_for_prompts 2
tm send-keys -t console 'mac' Enter
wait_for_prompts 3
tm send-keys -t console 'no-such-command' Enter
wait_for_prompts 4

expected='Result: api query 0, create_switch=0

Type Broadcom Diag commands; run "bsh" to enter BCMLT, run "cint" to enter CINT.
BCM.0> help
Commands of the emulated switch library:
  help            this list
  profile         the profile pairs read at initialise
  mac             the source MAC address the switch was given
  hooks           the notification hooks the switch holds
  switch          the switch id
  ps              the status of the ports
  dataplane       since when the data plane forwards, and its cold and warm starts
  echo            print the rest of the line
  sleep MS [TEXT] wait MS milliseconds, then print TEXT
  fail-output     make standard output fail (writes end in ENOSPC)
  restore-output  give standard output back
  later MS TEXT   print TEXT in MS milliseconds, from a library thread
  flood MS [N]    print a numbered line every MS milliseconds (0: as fast as it can), N lines or
                  without end, until interrupted
  getenv NAME     the value of an environment variable, as the library sees it
  bsh             a subshell that reads its own lines from standard input until exit
BCM.0> mac
Source MAC address 11:22:33:44:55:66
BCM.0> no-such-command
Unknown command: no-such-command
BCM.0>'
[ "$(screen)" = "$expected" ] || fail "the screen is not the session expected"

tm send-keys -t console C-d
for _ in $(seq 200); do
  [ -s "$work/status" ] && break
  sleep 0.05
done
[ -s "$work/status" ] || fail "Ctrl-D did not end the console"
status=$(cat "$work/status")
[ "$status" = 0 ] || fail "the console ended with status $status after Ctrl-D"
echo "terminal session as expected; Ctrl-D ended it with status 0"
