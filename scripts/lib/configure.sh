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
