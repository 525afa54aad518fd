#!/usr/bin/env bash
# Prints the configuration the engine of a tunnel holds, as the engine's control
# tool prints it with "showconf", indented like the sections of show-host.sh.
# Usage: show-engine.sh AWG INTERFACE
set -euo pipefail
awg=$1
interface=$2
echo "    Engine configuration (awg showconf $interface)"
"$awg" showconf "$interface" | sed 's/^/      /; s/^ *$//'
