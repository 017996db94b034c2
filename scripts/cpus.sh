# Sourced by the build and test scripts: prints how many processors this process may use, that is
# the ones it may run on, fewer when a CPU quota (cgroup v2) allows less.
usable_cpus() {
  local cpus quota period allowed
  cpus=$(nproc)
  if [ -r /sys/fs/cgroup/cpu.max ]; then
    read -r quota period < /sys/fs/cgroup/cpu.max || true
    if [ "${quota:-max}" != max ] && [ "${period:-0}" -gt 0 ]; then
      allowed=$(( (quota + period - 1) / period ))
      if [ "$allowed" -ge 1 ] && [ "$allowed" -lt "$cpus" ]; then cpus=$allowed; fi
    fi
  fi
  echo "$cpus"
}
