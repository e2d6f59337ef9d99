# SPDX-License-Identifier: Apache-2.0
# What the container checks share, sourced by them: the package built, and Debian roots booted with systemd. The
# caller defines skip (say why, exit 77).

# build_package: the package preset built and packed; sets deb to the package's path, emulator_deb to the emulated
# library's.
build_package() {
  scripts/build-package >/dev/null
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
  deb=$PWD/build-package/switch-console_${version}_$(dpkg --print-architecture).deb
  emulator_deb=$PWD/build-package/switch-console-emulator_${version}_$(dpkg --print-architecture).deb
}

# Every systemd-nspawn started, for the caller's cleanup to stop: stop_containers.
booted_pids=()
stop_containers() {
  local pid
  for pid in "${booted_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  booted_pids=()
}

# boot_container ROOT LOG NAME [NSPAWN OPTIONS...]: boots ROOT in the background, its console to LOG; sets booted_pid
# (systemd-nspawn's, also added to booted_pids) and booted_leader (the container's systemd) once that has started.
# NAME says which container in a skip.
boot_container() {
  local root=$1 log=$2 name=$3
  shift 3
  # No system bus here to register with, and the container stays in this process's own unit.
  setsid systemd-nspawn -q -D "$root" -b --register=no --keep-unit --console=pipe "$@" </dev/null >"$log" 2>&1 &
  booted_pid=$!
  booted_pids+=("$booted_pid")
  booted_leader=
  for _ in $(seq 300); do
    booted_leader=$(pgrep -P "$booted_pid" -x systemd || true)
    [ -n "$booted_leader" ] && return
    kill -0 "$booted_pid" 2>/dev/null || skip "$name did not boot: $(tail -n 3 "$log")"
    sleep 0.1
  done
  skip "the systemd of $name did not start"
}

# wait_running LEADER NAME: until the container's systemd has reached its default target.
wait_running() {
  local state=
  for _ in $(seq 300); do
    state=$(nsenter -t "$1" -a systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) return ;; esac
    sleep 0.1
  done
  skip "the systemd of $2 is $state"
}
