#!/usr/bin/env bash
# Run once a session with the kill switch is connected: shows what pf decides
# for a few packets, kills the tunnel's engine as a crash would, waits until
# the client has printed the block, and shows what pf decides then.
# Usage: kill-switch.sh SIMCTL CLIENT_OUTPUT
set -euo pipefail
simctl=$1
client_output=$2

# One packet through the simulated pf: what it is, then pf's verdict and the
# label of the rule that decided.
verdict() {
  local what=$1
  shift
  printf '     %-66s %s\n' "$what" "$("$simctl" verdict "$@")"
}

echo
echo "   > what pf decides while connected"
verdict "a user's DNS query to 8.8.8.8, on en0" --proto udp --to 8.8.8.8 --port 53 --uid 501 --on en0
verdict "the same to the profile's DNS server 10.8.0.1, through utun0" \
  --proto udp --to 10.8.0.1 --port 53 --uid 501 --on utun0
verdict "a user's HTTPS to 10.1.2.3 (direct prefix 10.0.0.0/8), on en0" \
  --proto tcp --to 10.1.2.3 --port 443 --uid 501 --on en0
verdict "a user's HTTPS to the public address 192.0.2.80, on en0" \
  --proto tcp --to 192.0.2.80 --port 443 --uid 501 --on en0
verdict "the engine's (root's) UDP to the server 203.0.113.7:51820, on en0" \
  --proto udp --to 203.0.113.7 --port 51820 --uid 0 --on en0
verdict "a user's UDP to the same, on en0" --proto udp --to 203.0.113.7 --port 51820 --uid 501 --on en0

engine=$("$simctl" state | sed -n 's/^ *"engine_pid": *\([1-9][0-9]*\).*/\1/p' | head -n1)
echo
echo "   > the engine (pid $engine) killed with SIGKILL"
kill -KILL "$engine"
for ((tries = 0; tries < 300; tries++)); do
  grep -q 'blocked  *TUNNEL_LOST' "$client_output" && break
  sleep 0.1
done
grep -q 'blocked  *TUNNEL_LOST' "$client_output" || {
  echo "kill-switch.sh: no \"blocked\" within 30 s" >&2
  exit 1
}

echo
echo "   > what pf decides now (utun0 is gone with the engine)"
verdict "a user's DNS query to 8.8.8.8, on en0" --proto udp --to 8.8.8.8 --port 53 --uid 501 --on en0
verdict "the same to the profile's DNS server 10.8.0.1, on en0" --proto udp --to 10.8.0.1 --port 53 --uid 501 --on en0
verdict "a user's HTTPS to 10.1.2.3 (direct prefix 10.0.0.0/8), on en0" \
  --proto tcp --to 10.1.2.3 --port 443 --uid 501 --on en0
verdict "a user's HTTPS to the public address 192.0.2.80, on en0" \
  --proto tcp --to 192.0.2.80 --port 443 --uid 501 --on en0
verdict "root's UDP to the server 203.0.113.7:51820, on en0" \
  --proto udp --to 203.0.113.7 --port 51820 --uid 0 --on en0
verdict "DHCP: a lease request from port 68 to 255.255.255.255:67, on en0" \
  --proto udp --to 255.255.255.255 --port 67 --sport 68 --uid 0 --on en0
verdict "loopback: TCP to 127.0.0.1:8080, on lo0" --proto tcp --to 127.0.0.1 --port 8080 --uid 501 --on lo0
echo
