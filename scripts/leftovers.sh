#!/usr/bin/env bash
# What a test run left in the temporary folder and in HOME.
#   scripts/leftovers.sh list TMP_DIR HOME_DIR > BEFORE
#     prints the paths at depth 1 in TMP_DIR and at depth 1 and 2 in HOME_DIR, sorted,
#     one a line;
#   scripts/leftovers.sh compare BEFORE AFTER
#     prints "left behind by the tests: <path>" for each name in AFTER that BEFORE
#     lacks, and fails if there is one;
#   scripts/leftovers.sh summary PASSED FAILED SKIPPED BEFORE AFTER
#     names what was left behind as compare does, then prints the run's summary line
#     with their count, and fails where a test failed or something was left behind.
# The folders X11 and its kin make in /tmp are kept there by design, by whoever made
# them first (the tests' Xvfb on a machine without a display), and are no leftover; so
# is the program's own runtime folder where the login has none (nimbrook-rizodiv-<uid>),
# which every run of the program as this user shares.
set -uo pipefail

case "${1:-}" in
  list)
    tmp_dir=${2%/}
    home_dir=${3%/}
    { find "$tmp_dir" -mindepth 1 -maxdepth 1
      find "$home_dir" -mindepth 1 -maxdepth 2; } 2>/dev/null | LC_ALL=C sort -u
    ;;
  compare)
    left=$(LC_ALL=C comm -13 <(LC_ALL=C sort -u "$2") <(LC_ALL=C sort -u "$3") |
      grep -Ev "/\\.(X11|ICE|XIM|font|Test)-unix\$|^/tmp/nimbrook-rizodiv-$(id -u)\$")
    [ -z "$left" ] && exit 0
    sed 's/^/left behind by the tests: /' <<<"$left"
    exit 1
    ;;
  summary)
    passed=$2 failed=$3 skipped=$4
    names=$("$0" compare "$5" "$6")
    [ -n "$names" ] && echo "$names"
    left=$(grep -c '^left behind by the tests: ' <<<"$names")
    echo "Summary: ${passed} passed, ${failed} failed, ${skipped} skipped, ${left} left behind"
    [ "$failed" -eq 0 ] && [ "$left" -eq 0 ]
    ;;
  *)
    echo "usage: $0 list TMP_DIR HOME_DIR | compare BEFORE AFTER |" \
      "summary PASSED FAILED SKIPPED BEFORE AFTER" >&2
    exit 2
    ;;
esac
