#!/usr/bin/env bash
# Installs every Debian package the project needs, then configures and builds
# into build/. Safe to run again: installed packages are skipped and the
# build is incremental (ccache keeps compiled objects between builds).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libsqlite3-dev sqlite3 libsqlitecpp-dev
  libxxhash-dev xxhash libjemalloc-dev
  libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev
  libboost-all-dev
  libutf8proc-dev libutfcpp-dev libtinyxml2-dev libre2-dev
  pybind11-dev python3-dev python3-pytest
  qt6-base-dev libpng-dev
  libgtest-dev libgmock-dev
  python3-pil imagemagick
  clang libclang-rt-14-dev clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # Root installs directly; anyone else through sudo.
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup.sh: missing packages ${missing[*]}; run as root or install sudo" >&2; exit 1; }
    SUDO=(sudo)
  fi
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Build jobs: JOBS, else every core. The compiler cache's folder and size are
# the project's own, set by CMakeLists.txt on each compile (QV_CCACHE_DIR,
# default ~/.cache/quorvane-ccache; QV_CCACHE_MAXSIZE, default 16G): nothing
# here touches the user's ccache settings.
jobs=${JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build -j "$jobs"
