#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests need (only those missing), then configures
# and builds tandrel-cli into build/. Sourced by scripts/run and scripts/test.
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

install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# The build always includes the tests, so one build directory serves both commands.
install_missing "${packages[@]}" "${test_packages[@]}"

export CCACHE_BASEDIR="$root_dir"
# Warnings are errors for the tests and CI (scripts/test sets TANDREL_STRICT_WARNINGS); scripts/run keeps
# whatever an existing build uses instead of reconfiguring it, and builds a new one without.
werror=OFF
if [ "${CI:-}" = "true" ] || [ "${TANDREL_STRICT_WARNINGS:-}" = "1" ]; then
  werror=ON
elif [ -f "$build_dir/CMakeCache.txt" ] && grep -qx "TANDREL_WERROR:BOOL=ON" "$build_dir/CMakeCache.txt"; then
  werror=ON
fi
# The sanitizer and fuzz builds (scripts/test-sanitizers, scripts/fuzz) add their own settings.
read -r -a extra_args <<<"${TANDREL_CMAKE_ARGS:-}"
configure_args=(-DCMAKE_BUILD_TYPE=Release -DTANDREL_WERROR=$werror "${extra_args[@]}")
# Configure once, and again only when the settings change (CI turns warnings into errors).
stamp="$build_dir/configure-args.txt"
if [ ! -f "$build_dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${configure_args[*]}" ]; then
  cmake -S "$root_dir" -B "$build_dir" -G Ninja "${configure_args[@]}" >&2
  echo "${configure_args[*]}" >"$stamp"
fi
cmake --build "$build_dir" >&2
