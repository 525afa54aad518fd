#!/usr/bin/env python3
"""Prints the simulated Mac's invocation log (simctl log, on stdin) as one
command line per tool run. What was fed to a tool's standard input is left out:
for the control tool that is the engine configuration with its private key.
The demo's own "awg showconf" runs are left out too: the helper never runs it."""
import json
import shlex
import sys

for line in sys.stdin:
    if not line.strip():
        continue
    call = json.loads(line)
    if call["name"] == "awg" and call["args"][:1] == ["showconf"]:
        continue
    print(f"    {call['seq']:>3}  {shlex.join([call['name'], *call['args']])}")
