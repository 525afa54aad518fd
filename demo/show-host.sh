#!/usr/bin/env bash
# Prints the simulated Mac's interfaces, routes and network services, indented.
# With a baseline file (an earlier output of this script), entries that are not
# in it are marked "+", so the helper's changes stand out.
# Usage: show-host.sh SIMCTL [BASELINE]
set -euo pipefail
simctl=$1
baseline=${2:-}
"$simctl" show --all |
  awk -v baseline="$baseline" '
    BEGIN {
      if (baseline != "")
        while ((getline line < baseline) > 0) seen[substr(line, 5)] = 1
    }
    /^Interfaces/ { shown = 1 }
    /^Faults/ { exit }
    !shown { next }
    $0 == "" { blank = 1; next }
    {
      if (blank) print ""
      blank = 0
      print ((baseline != "" && /^  / && !($0 in seen)) ? "  + " : "    ") $0
    }
  '
