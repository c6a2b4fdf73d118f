#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests need (only those missing), then configures
# build/ and builds the targets named in `build_targets` (everything when it is unset or empty).
# Sourced by scripts/run (which builds the package alone), scripts/test, scripts/test-sanitizers
# and scripts/fuzz.
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TANDREL_BUILD_DIR:-$root_dir/build}"

packages=(
  cmake ninja-build g++ pkg-config ccache
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libidn2-dev
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev libwebp-dev libisal-dev
  libzip-dev libdraco-dev libmeshoptimizer-dev libassimp-dev
)
test_packages=(
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  unzip ffmpeg assimp-utils draco assimp-testmodels gifsicle webp pngcheck clang-format
  clang libclang-rt-14-dev
)

# One dpkg-query for the whole list: a process per package cost more than the rest of a run on a
# built tree.
install_missing() {
  local -A installed=()
  local name status
  while IFS=$'\t' read -r name status; do
    if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${Package}\t${Status}\n' "$@" 2>/dev/null || true)
  local missing=()
  local p
  for p in "$@"; do
    if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# The build directory is configured with the tests, so one directory serves every command and the
# test packages are needed to configure it. The check runs again once dpkg's database or this
# list has changed since the last one.
mkdir -p "$build_dir"
packages_checked="$build_dir/packages-checked.txt"
if ! [ "$packages_checked" -nt /var/lib/dpkg/status ] || ! [ "$packages_checked" -nt "${BASH_SOURCE[0]}" ]; then
  install_missing "${packages[@]}" "${test_packages[@]}"
  echo "${packages[*]} ${test_packages[*]}" >"$packages_checked"
fi

export CCACHE_BASEDIR="$root_dir"
# One configuration for scripts/run, scripts/test and CI: warnings are errors always, so a run
# followed by the tests compiles each object once (the flag is part of every compile command).
# The sanitizer and fuzz builds (scripts/test-sanitizers, scripts/fuzz) add their own settings
# after it, which win.
read -r -a extra_args <<<"${TANDREL_CMAKE_ARGS:-}"
configure_args=(-DCMAKE_BUILD_TYPE=Release -DTANDREL_WERROR=ON "${extra_args[@]}")

# What the configure and build steps print goes to a log, shown when they fail: on a built tree
# standard error stays the program's own. A step that has work to do says so in one line.
setup_log="$build_dir/setup.log"
: >"$setup_log"
setup_step() {
  local what="$1"
  shift
  local status=0
  "$@" 2>&1 | {
    announced=""
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$setup_log"
      case "$line" in
        "ninja: Entering directory"* | "[0/"*"] Re-checking globbed directories..." | "ninja: no work to do.") ;;
        *)
          if [ -z "$announced" ]; then
            echo "setup: $what $build_dir (log: $setup_log)" >&2
            announced=1
          fi
          ;;
      esac
    done
  } || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$setup_log" >&2
    echo "setup: $what $build_dir failed (log: $setup_log)" >&2
    exit "$status"
  fi
}

# Configure once, and again only when the settings change.
stamp="$build_dir/configure-args.txt"
configured=""
if [ -f "$build_dir/build.ninja" ] && [ -f "$stamp" ]; then read -r configured <"$stamp" || true; fi
if [ "$configured" != "${configure_args[*]}" ]; then
  setup_step configuring cmake -S "$root_dir" -B "$build_dir" -G Ninja "${configure_args[@]}"
  echo "${configure_args[*]}" >"$stamp"
fi
# ninja itself rather than through `cmake --build`, which costs a process more on every run; the
# parallelism it would take from CMAKE_BUILD_PARALLEL_LEVEL is passed on. The check of the source
# globs ninja runs first stays: it is what lets any build of this directory see a new file.
ninja_args=(-C "$build_dir")
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then ninja_args+=(-j "$CMAKE_BUILD_PARALLEL_LEVEL"); fi
setup_step building ninja "${ninja_args[@]}" ${build_targets[@]+"${build_targets[@]}"}
