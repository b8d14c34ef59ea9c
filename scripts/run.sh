#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the program. Arguments are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/nimbrook-rizodiv "$@"
