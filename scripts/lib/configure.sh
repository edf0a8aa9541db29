# Sourced by the scripts: configure_build DIR [cmake arguments...] configures this source tree in
# DIR. A new folder gets Ninja; a folder already configured keeps the generator it was made
# with, since CMake refuses to switch generators in place.
configure_build() {
  local dir=$1
  shift
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" "$@"
}

# usable_cpus [ROOT]: how many CPUs this process may keep busy: nproc's count (the affinity mask),
# lowered to the CPU quota of its cgroup, which nproc does not read. A container capped at two
# CPUs on a large host would otherwise run a compiler and a test per host CPU, each holding its
# memory, and the tests' deadlines would meet a throttled machine. ROOT (for tests) is put before
# /proc and /sys paths.
usable_cpus() {
  local root=${1:-} cpus line quota period path file capped
  cpus=$(nproc)
  local quotas=()  # "quota period" pairs; quota "max" or -1 means none
  [ -r "$root/sys/fs/cgroup/cpu.max" ] && quotas+=("$(cat "$root/sys/fs/cgroup/cpu.max")")
  if [ -r "$root/proc/self/cgroup" ]; then
    while IFS= read -r line; do
      path=${line#*:*:}
      case $line in
        0::*) file="$root/sys/fs/cgroup$path/cpu.max"
              [ -r "$file" ] && quotas+=("$(cat "$file")") ;;
        *:cpu:* | *:cpu,*:* | *,cpu:* | *,cpu,*:*)
          for file in "$root"/sys/fs/cgroup/cpu "$root"/sys/fs/cgroup/cpu"$path"; do
            [ -r "$file/cpu.cfs_quota_us" ] && [ -r "$file/cpu.cfs_period_us" ] &&
              quotas+=("$(cat "$file/cpu.cfs_quota_us") $(cat "$file/cpu.cfs_period_us")")
          done ;;
      esac
    done <"$root/proc/self/cgroup"
  fi
  for line in "${quotas[@]}"; do
    read -r quota period <<<"$line"
    [[ $quota =~ ^[0-9]+$ && $period =~ ^[0-9]+$ ]] && [ "$period" -gt 0 ] || continue
    capped=$(((quota + period - 1) / period))
    [ "$capped" -lt 1 ] && capped=1
    [ "$capped" -lt "$cpus" ] && cpus=$capped
  done
  echo "$cpus"
}
