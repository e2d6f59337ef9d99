#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks the console's dynamic symbol table: the callbacks the library is handed are exported, the service
# table is not, and the shell entry is a weak reference.
set -u
symbols=$(nm -D -C "$1") || exit 1
status=0
for name in 'profile_get(' 'profile_get_next(' 'on_switch_state_change(' 'on_shutdown_request(' \
            'on_fdb_event(' 'on_port_state_change(' 'boot()'; do
  if ! printf '%s\n' "$symbols" | grep -q -E "^[0-9a-f]+ T .*$(printf '%s' "$name" | sed 's/[()]/\\&/g')"; then
    echo "not exported: $name"; status=1
  fi
done
if printf '%s\n' "$symbols" | grep -q -w services; then
  echo "exported, but should not be: services"; status=1
fi
if ! printf '%s\n' "$symbols" | grep -q -E '^ +w sh_process_command$'; then
  echo "not a weak reference: sh_process_command"; status=1
fi
exit $status
