#!/usr/bin/env bash
# Installs what the build and the tests need, builds, runs every test in parallel,
# then a short run of each fuzz target (PDF reader, vault scrubber, shell command
# reader and command screen; built meanwhile in the background), and ends with one summary line of
# passed and failed counts (each fuzz target counts as one test).
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test || exit 1

build_dir="${BUILD_DIR:-build}"
log=$(mktemp)
fuzz_log=$(mktemp)
fuzz_status=$(mktemp)
before=$(mktemp)
after=$(mktemp)
js_log=$(mktemp)
fuzz_pid=
run_dir=
runtime_dir=
# The fuzz build runs as a process group of its own (see below), all of which goes
# when this script ends early; so do the run's own folders, unless it left something
# behind in them.
trap '[ -n "$fuzz_pid" ] && kill -- -"$fuzz_pid" 2>/dev/null; rm -f "$log" "$fuzz_log" "$fuzz_status" "$before" "$after" "$js_log"; [ -n "$run_dir" ] && rm -rf "$run_dir"; [ -n "$runtime_dir" ] && rm -rf "$runtime_dir"' EXIT

# The fuzz targets are built with clang in a folder of their own. That build starts
# now, in the background and at idle priority: it gets only the cores the main build
# and the tests leave idle (the build's configuring and its last links, tests and
# pages waiting on children and timers), never a share of a busy one, and the fuzz
# run at the end waits for it. Where idle priority is refused, it runs niced.
fuzz_dir="${build_dir}-fuzz"
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
# Job control gives it a process group of its own, but it stays in this session:
# a session of its own would also be a scheduling group of its own where the kernel
# groups by session (autogroup), and get half of the cores whatever its priority.
set -m
"${idle[@]}" bash -c 'cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRIZODIV_PDF_FUZZ=ON -DRIZODIV_VAULT_FUZZ=ON -DRIZODIV_SHELL_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 \
    -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null &&
  cmake --build "$1" --target pdf_fuzz vault_fuzz shell_fuzz -- -j"$(nproc)"
  echo $? >"$2"' fuzz-build "$fuzz_dir" "$fuzz_status" >"$fuzz_log" 2>&1 &
fuzz_pid=$!
set +m

./scripts/build.sh || { echo "Summary: build failed"; exit 1; }

# The page tests find the host programs through it.
export BUILD_DIR="$build_dir"

# The tests run with a temporary folder, a home, XDG folders and a runtime folder of
# the run's own, made now that the build (which found the compiler cache and npm
# through the person's own home) is done; the fuzz build started before keeps the
# person's. What the tests leave in the temporary folder and the home (inside it) is
# judged there, at any depth, and nothing another program on the machine writes
# meanwhile counts. The runtime folder stands for the login's, which the system
# empties at logout: what the program keeps there while it runs is not judged. The
# temporary folder is shared like /tmp, for the tests that run a program as another
# user. Both are made in /tmp under short names, whatever TMPDIR was: tests make Unix
# sockets several folders deep in them, and a socket's path has room for 107 bytes.
run_dir=$(mktemp -d /tmp/rz.XXXXXX) || exit 1
runtime_dir=$(mktemp -d /tmp/rzr.XXXXXX) || exit 1
chmod 1777 "$run_dir"
mkdir -p "$run_dir/home/.config" "$run_dir/home/.cache" "$run_dir/home/.local/share" \
  "$run_dir/home/.local/state"
chmod 700 "$run_dir/home"
export TMPDIR="$run_dir" HOME="$run_dir/home" XDG_RUNTIME_DIR="$runtime_dir"
# The XDG folders are the home's own: unset, they follow HOME, as on a clean machine,
# also for the many tests that give the code under test a HOME of their own.
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME
# X servers keep their sockets in /tmp/.X11-unix whatever TMPDIR is: a test display
# that was killed leaves its socket there, which is judged too.
scripts/leftovers.sh list "$TMPDIR" /tmp/.X11-unix >"$before"

(cd "$build_dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300) 2>&1 | tee "$log"
summary=$(scripts/ctest_summary.sh "$log" "$build_dir/Testing/Temporary/LastTest.log")
grep -E '^(skipped|disabled): ' <<<"$summary"
read -r cpp_total cpp_failed cpp_skipped < <(tail -n 1 <<<"$summary")

# The page tests run after the C++ tests: beside them, the two started more browsers
# at once than a busy machine starts within the tests' time limits.
js_passed=0
js_failed=0
# Found by name, not through git: git lists nothing in a checkout another user owns.
mapfile -t js_tests < <(find . \( -name node_modules -o -name .git -o -path "./${build_dir}" \
    -o -path "./${build_dir}-fuzz" \) -prune -o -type f \( -name '*.test.js' -o -name '*.test.mjs' \) \
    -print | sort)
if ((${#js_tests[@]} == 0)); then
  # A run that finds no page test has tested nothing.
  echo "no JavaScript tests found"
  js_failed=1
else
  # node's own choice is one file fewer than there are cores: on two cores one file
  # at a time, and the cores idle while its browsers start and its pages wait. Three
  # files at once keep two cores busy; more cores keep node's choice.
  js_jobs=$(( $(nproc) - 1 ))
  if ((js_jobs < 3)); then js_jobs=3; fi
  # TAP, with what a file printed shown only where one of its tests failed, as ctest
  # shows a test's output: the log of a green run is what ran and the counts.
  node --test --test-concurrency="$js_jobs" --test-reporter="$PWD/testing/tap_output_on_failure.mjs" \
    "${js_tests[@]}" 2>&1 | tee "$js_log"
  js_passed=$(grep -E '^# pass [0-9]+' "$js_log" | awk '{print $3}' | tail -n 1)
  js_failed=$(grep -E '^# fail [0-9]+' "$js_log" | awk '{print $3}' | tail -n 1)
  js_passed=${js_passed:-0}
  js_failed=${js_failed:-1}
  # A test that cannot run here (a port only root may take, a missing tool) says so
  # with its reason rather than passing unseen.
  js_skipped=$(grep -E '^# skipped [0-9]+' "$js_log" | awk '{print $3}' | tail -n 1)
  grep -E '^ *ok [0-9]+ - .*# SKIP' "$js_log" | sed -E 's/^ *ok [0-9]+ - /skipped: /' || true
fi

# The PDF reader's fuzz targets, built with clang (libFuzzer) and each run for a
# few seconds over its committed seeds: a crash, leak or time-out fails the target.
fuzz_seconds="${FUZZ_SECONDS:-20}"
fuzz_passed=0
fuzz_failed=0
# The build says how it ended in a file of its own. It ends long before this when
# it has nothing to do, and the tests start so many processes that its pid can come
# round again to a later child of this shell, which makes the shell forget it:
# `wait` then answers 127 for a build that passed.
wait "$fuzz_pid" 2>/dev/null
fuzz_built=$(cat "$fuzz_status")
fuzz_built=${fuzz_built:-1}
fuzz_pid=
if ((fuzz_built == 0)); then
  { rizodiv/files/pdf/fuzz/run.sh "$fuzz_dir" "$fuzz_seconds"
    rizodiv/vault/fuzz/run.sh "$fuzz_dir" "$fuzz_seconds"
    rizodiv/permissions/fuzz/run.sh "$fuzz_dir" "$fuzz_seconds"; } 2>&1 | tee "$log"
  fuzz_passed=$(grep -c -E '^PASS (pdf|vault|shell)_fuzz_' "$log")
  fuzz_failed=$(grep -c -E '^FAIL (pdf|vault|shell)_fuzz_' "$log")
  # A run that reported no target at all is a failure too.
  if ((fuzz_passed + fuzz_failed == 0)); then fuzz_failed=1; fi
else
  # The build's output is shown only where it failed.
  cat "$fuzz_log"
  echo "fuzz targets: build failed"
  fuzz_failed=1
fi

passed=$((cpp_total - cpp_failed - cpp_skipped + js_passed + fuzz_passed))
failed=$((cpp_failed + js_failed + fuzz_failed))
skipped=$((cpp_skipped + ${js_skipped:-0}))
# What the tests left in the run's temporary folder or home, and the display sockets
# they left, are named, counted in the summary, and fail the run; the folder is then
# kept for a look.
scripts/leftovers.sh list "$TMPDIR" /tmp/.X11-unix >"$after"
if ! scripts/leftovers.sh compare "$before" "$after" >/dev/null; then
  echo "the run's temporary folder and home are kept for a look: $run_dir"
  run_dir=
fi
scripts/leftovers.sh summary "$passed" "$failed" "$skipped" "$before" "$after"
