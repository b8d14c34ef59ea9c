#!/usr/bin/env bash
# What a test run left in the folders it was given: the test command hands its run a
# temporary folder and a home (with its XDG folders) of the run's own, so whatever
# appears there came from the run, and nothing another program on the machine writes
# elsewhere is counted.
#   scripts/leftovers.sh list DIR... > BEFORE
#     prints every path inside the DIRs, at any depth, sorted, one a line;
#   scripts/leftovers.sh compare BEFORE AFTER
#     prints "left behind by the tests: <path>" for each path in AFTER that BEFORE
#     lacks and that is not inside another such path (a folder left behind is named
#     once, not with everything in it), and fails if there is one;
#   scripts/leftovers.sh summary PASSED FAILED SKIPPED BEFORE AFTER
#     names what was left behind as compare does, then prints the run's summary line
#     with their count, and fails where a test failed or something was left behind.
# The folders X11 and its kin keep in a temporary folder are kept there by design, by
# whoever made them first, and are no leftover. The displays' sockets (X<n>) in the
# display socket folder (/tmp/.X11-unix, or $LEFTOVERS_DISPLAY_SOCKETS), when that
# folder is listed too, are: one that appeared during the run and that nothing serves
# any more is a display a test ended without letting it clean up.
set -uo pipefail
sockets=${LEFTOVERS_DISPLAY_SOCKETS:-/tmp/.X11-unix}

case "${1:-}" in
  list)
    shift
    for dir in "$@"; do
      find "${dir%/}" -mindepth 1 2>/dev/null
    done | LC_ALL=C sort -u
    ;;
  compare)
    # The sockets something still serves are the bound paths of /proc/net/unix.
    left=$(LC_ALL=C comm -13 <(LC_ALL=C sort -u "$2") <(LC_ALL=C sort -u "$3") |
      awk -v sockets="$sockets/" '
        FNR == NR { if (FNR > 1 && $8 != "") serving[$8] = 1; next }
        index($0, sockets) == 1 {
          if (substr($0, length(sockets) + 1) ~ /^X[0-9]+$/ && !($0 in serving)) print
          next
        }
        !/\/\.(X11|ICE|XIM|font|Test)-unix(\/|$)/' /proc/net/unix - |
      # Sorted, a folder comes before what it holds: a path inside one already
      # named is left out.
      awk '{
        for (i = length($0); i > 1; i--) {
          if (substr($0, i, 1) == "/" && (substr($0, 1, i - 1) in named)) next
        }
        named[$0] = 1
        print
      }')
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
    echo "usage: $0 list DIR... | compare BEFORE AFTER |" \
      "summary PASSED FAILED SKIPPED BEFORE AFTER" >&2
    exit 2
    ;;
esac
