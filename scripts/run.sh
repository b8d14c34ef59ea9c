#!/usr/bin/env bash
# Installs what building and running the program needs (nothing from the npm
# registry, no test peers), builds the program alone and runs it. Arguments are
# passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target nimbrook-rizodiv -- -j"$(nproc)"
exec "$build_dir/nimbrook-rizodiv" "$@"
