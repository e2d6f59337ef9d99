#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An attached session of switch-console-cmd in a real terminal under tmux, against a relay on the emulated library,
# as an engineer uses it: history across sessions, Ctrl-R, a library line arriving while a line is half typed,
# Ctrl-C, escape sequences and control bytes that never reach the shell, Ctrl-D, Ctrl-D inside a subshell, and the
# relay restarted under a session, and killed under it.
# Usage: session_test.sh RELAY CMD CONSOLE EMULATOR_DIR LATE_WAIT_LIBRARY
set -euo pipefail
relay=$1 cmd=$2 console=$3 emulator_dir=$4 late_wait=$5
work=$(mktemp -d)
# The panes run under bash whatever the user's login shell: a service account's nologin would end them at once,
# and dash, unlike bash, ends itself after the Ctrl-C that its child caught.
tm() { SHELL=/bin/bash tmux -S "$work/tmux.sock" "$@"; }
cleanup() {
  tm kill-server 2>/dev/null || true
  [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

screen() { tm capture-pane -p -t session | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
fail() { echo "FAIL: $1"; echo "--- screen:"; screen; echo "--- log:"; cat "$work/console.log"; exit 1; }
# Waits until the screen holds the pattern (grep -E, a line of it).
wait_for() {
  for _ in $(seq 200); do
    screen | grep -E "$1" >/dev/null && return 0
    sleep 0.05
  done
  fail "the screen never showed: $1"
}
last_line() { screen | tail -n 1; }
# Waits until the relay's log holds the pattern (grep -E): what the relay has done, which the screen may not show yet.
wait_for_log() {
  for _ in $(seq 200); do
    grep -E "$1" "$work/console.log" >/dev/null && return 0
    sleep 0.05
  done
  fail "the log never showed: $1"
}
# Waits until the screen holds at least N lines matching the pattern.
wait_for_count() {
  for _ in $(seq 200); do
    [ "$(screen | grep -cE "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  fail "the screen never showed $2 lines of: $1"
}

env LD_LIBRARY_PATH="$emulator_dir" "$relay" --console "$console" --socket "$work/shell.sock" \
  --log "$work/console.log" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 200); do [ -S "$work/shell.sock" ] && break; sleep 0.05; done

# Each session writes its exit status to a file of its own; its history goes to the work folder. It is started once
# the prompt (by default the console's) shows; a third argument is set in the client's environment.
start_session() {
  tm kill-server 2>/dev/null || true
  while [ -S "$work/tmux.sock" ] && tm has-session 2>/dev/null; do sleep 0.05; done
  rm -f "$work/tmux.sock"
  tm -f /dev/null new-session -d -x 100 -y 40 -s session \
    "env XDG_STATE_HOME='$work/state' ${3:-} '$cmd' -s '$work/shell.sock' ${1:--n 0} -i; echo STATUS=\$?; sleep 60"
  wait_for "^${2:-BCM\\.0> ?}\$"
}

start_session
tm send-keys -t session 'echo from the first session' Enter
wait_for '^from the first session$'
tm send-keys -t session C-d
wait_for '^STATUS=0$'
[ "$(stat -c %a "$work/state/switch-console/history")" = 600 ] || fail "the history file is not private"

# The Up arrow brings back the first session's line; Ctrl-R finds it by a word.
start_session
tm send-keys -t session Up
wait_for '^BCM\.0> echo from the first session$'
tm send-keys -t session Enter
wait_for_count '^from the first session$' 1
wait_for '^BCM\.0> ?$'
tm send-keys -t session C-r first
sleep 0.2
tm send-keys -t session Enter
# Its answer, and the prompt after it, before anything more is typed.
wait_for_count '^from the first session$' 2
wait_for_count '^BCM\.0> ?$' 1
[ "$(grep -c ' cmd .*"echo from the first session"$' "$work/console.log")" = 3 ] || fail "history did not bring the line back twice"

# A library line that comes while a line is half typed goes above it; the line stays, the cursor after it.
tm send-keys -t session 'later 600 link xe3 up' Enter
wait_for '^BCM\.0> ?$'
tm send-keys -t session 'echo half'
wait_for '^link xe3 up$'
[ "$(last_line)" = "BCM.0> echo half" ] || fail "the half-typed line was broken"
[ "$(screen | tail -n 2 | head -n 1)" = "link xe3 up" ] || fail "the library's line is not above the typed one"
[ "$(tm display -p -t session '#{cursor_x}')" = 16 ] || fail "the cursor is not after the typed line"
tm send-keys -t session ' typed' Enter
wait_for '^half typed$'

# Ctrl-C clears the line and the session goes on; during a command it says that the command goes on.
tm send-keys -t session 'garbage'
wait_for '^BCM\.0> garbage$'
tm send-keys -t session C-c
wait_for '^BCM\.0> garbage\^C$'
# Nothing runs: nothing is said of a running command.
sleep 0.2
screen | grep -E 'the command goes on|interrupt' >/dev/null && fail "Ctrl-C with nothing running spoke of a running command"
# Ctrl-C on a line brought back from the history starts over: the next Up brings back the latest line again, and
# nothing empty is sent.
tm send-keys -t session Up Up
wait_for '^BCM\.0> later 600 link xe3 up$'
tm send-keys -t session C-c
wait_for '^BCM\.0> later 600 link xe3 up\^C$'
tm send-keys -t session Up
wait_for '^BCM\.0> echo half typed$'
tm send-keys -t session Enter
wait_for_count '^half typed$' 2
grep ' cmd .*""$' "$work/console.log" >/dev/null && fail "an empty command was sent after Ctrl-C"
# While a command of the session's runs, Ctrl-C interrupts it, as at a vendor's prompt: the library stops it, and the
# session says what it stopped; so too inside a subshell.
tm send-keys -t session 'sleep 800000 never printed' Enter
# Once the relay has written it: a Ctrl-C before that only clears the line, and nothing is interrupted.
wait_for_log ' cmd .*"sleep 800000 never printed"$'
tm send-keys -t session C-c
wait_for '^sleep: interrupted$'
# (Only the start of the line: a long user name wraps the rest.)
wait_for 'switch-console-cmd: interrupted "sleep 800000 never printed" of '
tm send-keys -t session 'bsh' Enter
wait_for '^bsh> ?$'
tm send-keys -t session C-c
wait_for '^bsh: interrupted$'
wait_for 'switch-console-cmd: interrupted "bsh" of'
tm send-keys -t session 'echo after the interrupts' Enter
wait_for '^after the interrupts$'
grep ' cmd ' "$work/console.log" | grep 'garbage' >/dev/null && fail "a cleared line reached the shell"

# An escape sequence no key is bound to, and a control byte typed literally: neither reaches the shell.
tm send-keys -t session Escape '[Z' 'echo after escape' Enter
wait_for '^after escape$'
tm send-keys -t session 'echo bell' C-v C-g Enter
wait_for 'not sent: the line holds the control byte \\x07 at 9; edit it'
wait_for '^BCM\.0> echo bell'
tm send-keys -t session C-u 'echo clean' Enter
wait_for '^clean$'
grep ' cmd ' "$work/console.log" | grep '\\x1b\|\\x07' >/dev/null && fail "an escape or control byte reached the shell"

# Ctrl-D on an empty line detaches, and the shell's prompt comes on a line of its own.
tm send-keys -t session C-d
wait_for '^STATUS=0$'

# A Ctrl-C that comes as the session goes to wait for the next key or frame is taken all the same: here each wait
# begins late, so that the Ctrl-C sent as the subshell's prompt shows comes before it.
start_session "-n 0" "" "LD_PRELOAD='$late_wait' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
tm send-keys -t session 'bsh' Enter
wait_for '^bsh> ?$'
tm send-keys -t session C-c
wait_for '^bsh: interrupted$'
tm send-keys -t session C-d
wait_for '^STATUS=0$'

# Ctrl-D inside a subshell detaches at once; the next session takes the console over, is told so, shows the
# subshell's prompt, and its exit reaches the subshell.
start_session
tm send-keys -t session 'bsh' Enter
wait_for '^bsh> ?$'
tm send-keys -t session C-d
wait_for 'detached; the command goes on in the console'
wait_for '^STATUS=0$'
start_session "-n 0" 'bsh> ?'
wait_for 'the console is inside "bsh", left running by'
[ "$(last_line)" = "bsh>" ] || fail "the session taking over does not show the subshell's prompt"
tm send-keys -t session 'exit' Enter
wait_for '^bsh: back to the diagnostic shell$'
tm send-keys -t session 'echo after the subshell' Enter
wait_for '^after the subshell$'
tm send-keys -t session C-d
wait_for '^STATUS=0$'

# A session at a terminal starts with the last lines the console printed, marked as earlier output.
start_session " "
[ "$(screen | head -n 1)" = "--- earlier output ---" ] || fail "no earlier output first"
screen | grep -x -- '--- now ---' >/dev/null || fail "the earlier output is not marked as ended"
screen | grep -x 'clean' >/dev/null || fail "the earlier output lacks the last command's"
tm send-keys -t session C-d
wait_for '^STATUS=0$'
# A session that takes over a runaway command a one-shot left when it timed out holds it: Ctrl-C interrupts it, and
# nothing it is told is false.
"$cmd" -s "$work/shell.sock" -t 1 flood 1 >/dev/null 2>&1 && fail "the runaway one-shot did not time out"
start_session "-n 0" 'flood [0-9]+'
# Said on the screen, which the flood's lines scroll away: the log's record of it is waited for.
wait_for_log ' relay take-over .*inside "flood 1", left running by'
tm send-keys -t session C-c
wait_for '^flood: interrupted after [0-9]+ lines$'
wait_for 'switch-console-cmd: interrupted "flood 1" of'
screen | grep -E 'connected again|disconnected|switch-console-relay:' >/dev/null && fail "the session taking over was told something false"
tm send-keys -t session 'echo after the runaway' Enter
wait_for '^after the runaway$'
tm send-keys -t session C-d
wait_for '^STATUS=0$'

# The relay restarted under a session: the session says so, connects again, and the line half typed is kept.
start_session
tm send-keys -t session 'echo kept across'
kill "$relay_pid"
wait "$relay_pid" || true
wait_for 'connecting again'
env LD_LIBRARY_PATH="$emulator_dir" "$relay" --console "$console" --socket "$work/shell.sock" \
  --log "$work/console.log" 2>>"$work/relay.err" &
relay_pid=$!
wait_for 'connected again; the switch was brought up again'
tm send-keys -t session ' the restart' Enter
wait_for '^kept across the restart$'
# The new relay's prompt takes the old one's place rather than following it on its line.
screen | grep -F 'BCM.0> BCM.0>' >/dev/null && fail "the prompt is shown twice after connecting again"
# A relay killed, which says no last word, is waited for all the same.
kill -9 "$relay_pid"
wait "$relay_pid" || true
wait_for 'the relay closed the connection; connecting again'
screen | grep -E '^STATUS=' >/dev/null && fail "the session ended when the relay was killed"
env LD_LIBRARY_PATH="$emulator_dir" "$relay" --console "$console" --socket "$work/shell.sock" \
  --log "$work/console.log" 2>>"$work/relay.err" &
relay_pid=$!
wait_for_count 'connected again; the switch was brought up again' 2
tm send-keys -t session 'echo after the kill' Enter
wait_for '^after the kill$'
screen | grep -F 'BCM.0> BCM.0>' >/dev/null && fail "the prompt is shown twice after the relay was killed"
tm send-keys -t session C-d
wait_for '^STATUS=0$'

# A watcher in the same terminal across a restart: each notice on a line of its own, never after the prompt, and
# the next command still after its prompt.
tm kill-server 2>/dev/null || true
while [ -S "$work/tmux.sock" ] && tm has-session 2>/dev/null; do sleep 0.05; done
rm -f "$work/tmux.sock"
tm -f /dev/null new-session -d -x 100 -y 40 -s session "'$cmd' -s '$work/shell.sock' -w -n 0; sleep 60"
wait_for '^BCM\.0> ?$'
"$cmd" -s "$work/shell.sock" echo before the restart >/dev/null
wait_for '^BCM\.0> echo before the restart$'
kill "$relay_pid"
wait "$relay_pid" || true
env LD_LIBRARY_PATH="$emulator_dir" "$relay" --console "$console" --socket "$work/shell.sock" \
  --log "$work/console.log" 2>>"$work/relay.err" &
relay_pid=$!
wait_for 'the service started again'
"$cmd" -s "$work/shell.sock" echo after the restart >/dev/null
wait_for '^BCM\.0> echo after the restart$'
screen | grep -E '^BCM\.0> ?switch-console' >/dev/null && fail "a watcher's notice follows the prompt on its line"
screen | grep -E '^switch-console-relay: the console exited' >/dev/null || fail "the watcher did not say why"
echo "attached session in a terminal: ok"
