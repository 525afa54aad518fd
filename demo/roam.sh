#!/usr/bin/env bash
# The Mac changes networks while a session is connected: a new lease on the
# same Wi-Fi (another router), then a USB adapter plugged in and the Wi-Fi
# adapter unplugged. After each move it shows the routes, marked "+" where they
# are not in the baseline file (the new network's own routes among them).
# Usage: roam.sh SIMCTL BASELINE
set -euo pipefail
simctl=$1
baseline=$2

routes() {
  demo/show-host.sh "$simctl" "$baseline" | awk '/Routes/ { shown = 1 } /Network services/ { exit } shown'
}

echo
echo "   > a new lease on the same network: the router is now 10.20.0.1"
"$simctl" gateway 10.20.0.1
sleep 1.5
routes
echo
echo "   > a USB adapter plugged in (router 172.20.0.1), then the Wi-Fi adapter unplugged"
"$simctl" attach en5 --address 172.20.0.10/24 --gateway 172.20.0.1
sleep 0.5
"$simctl" detach en0
sleep 1.5
routes
echo
