#!/usr/bin/env bash
# The demo: whole sessions of the helper against the simulated macOS, driven by
# the reference client. Runs as root, without a terminal, in well under a minute
# once built. Nothing in it touches this machine's own network.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/gcc
simctl=$build/simmac/simctl
client=$build/client/varnok-client
awg="$build/macos-root/Library/Application Support/VarnokVPN/awg"

if [[ -t 1 ]]; then bold=$'\e[1m' plain=$'\e[0m'; else bold='' plain=''; fi
heading() { printf '\n%s== %s%s\n\n' "$bold" "$1" "$plain"; }
# Explanations, wrapped and indented apart from the programs' own output.
say() { fold -s -w 86 <<<"$*" | sed 's/ *$//; s/^/   /'; echo; }

if ((EUID != 0)); then
  echo "demo.sh: run as root: the helper refuses to start otherwise" >&2
  exit 1
fi

scripts/install-deps.sh
echo "Building the helper, the simulated macOS and the reference client into $build ..."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc \
  -DCMAKE_CXX_COMPILER=g++ >"$work/build.log" 2>&1 &&
  cmake --build "$build" -j"$(nproc)" --target varnok-desktop-helper macos-root simctl varnok-client \
    >>"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; echo "demo.sh: the build failed" >&2; exit 1; }

# The demo's Mac: a home router, Wi-Fi with the router as DNS server, a USB LAN
# adapter without DNS servers, a disabled Bluetooth PAN.
reset_mac() {
  "$simctl" reset --gateway 192.168.1.1 --service "Wi-Fi=192.168.1.1" --service "USB 10/100/1000 LAN" \
    --disabled-service "Bluetooth PAN"
}

session_failed() {
  echo "demo.sh: the $1 did not end as expected (see above)" >&2
  exit 1
}

heading "What you are looking at"
say "varnok-desktop-helper is the root half of a macOS VPN client. The desktop app, which" \
  "runs as the user, listens on a Unix socket and starts the helper as root with the socket's" \
  "path and a one-time token. The helper dials back, greets with the token, reads one request" \
  "(a tunnel profile plus routing options), brings the tunnel up by driving the tunnel engine" \
  "and the macOS network tools, reports every step as a status message, and on disconnect" \
  "undoes every change it made. It prints nothing itself: the app learns everything from the" \
  "status messages and the helper's exit status."
say "This machine is not a Mac. The helper runs against a simulated macOS in $build/macos-root," \
  "whose stand-ins for route, ifconfig, networksetup, pfctl, curl and the engine change only" \
  "a state file. varnok-client plays the desktop app: it prints each status message with the time" \
  "since it started, the state, the code on the wire and what the code means; its own steps" \
  "are marked '>'."

heading "Act 1: the Mac before the tunnel"
reset_mac
demo/show-host.sh "$simctl" >"$work/before"
say "A default route through the home router 192.168.1.1 and three network services: Wi-Fi" \
  "with the router as its DNS server, a USB LAN adapter without DNS servers, and a disabled" \
  "Bluetooth PAN."
cat "$work/before"

heading "Act 2: a tunnel session"
say "The client sends demo/profile.conf (tunnel address 10.8.0.2, DNS 10.8.0.1, server" \
  "203.0.113.7:51820) and asks for two direct routes that bypass the tunnel: 10.0.0.0/8 and" \
  "198.51.100.0/24. Once 'connected' arrives it shows the Mac with the helper's changes" \
  "marked '+': the utun interface of the engine; the direct routes and a host route to the" \
  "server through the old gateway; four half-space routes (0/1, 128/1, ::/1, 8000::/1) that" \
  "send everything else into the tunnel without touching the default route; and the" \
  "profile's DNS servers on every enabled service. Below the Mac comes the configuration" \
  "the helper loaded into the engine, as the engine's control tool prints it back with" \
  "'awg showconf': the profile's keys and engine parameters without Address, DNS and MTU," \
  "which the helper applies itself. Two seconds later the client sends the disconnect" \
  "command (any line) and the helper undoes it all."
# Act 1 left no tunnel, so the engine's interface is utun0.
"$client" --profile demo/profile.conf --direct 10.0.0.0/8 --direct 198.51.100.0/24 --seconds 2 \
  --on-connected "echo; demo/show-host.sh $(printf %q "$simctl") $(printf %q "$work/before"); echo;
    demo/show-engine.sh $(printf %q "$awg") utun0; echo" \
  </dev/null || session_failed "tunnel session"
"$simctl" log >"$work/tunnel-calls"

heading "Act 3: the Mac after the disconnect"
demo/show-host.sh "$simctl" >"$work/after"
cat "$work/after"
echo
if cmp -s "$work/before" "$work/after"; then
  say "Identical to the Mac before the session: every route and DNS change was undone, and" \
    "the engine and its interface are gone."
else
  diff "$work/before" "$work/after" || true
  echo "demo.sh: the Mac differs from its state before the session" >&2
  exit 1
fi

heading "Behind the scenes: what the helper ran for that session"
say "The simulated Mac logs every tool run. Each command line below is one the helper ran" \
  "directly, without a shell, after validating every value in it: read the default gateway," \
  "start the engine, load its configuration, address the interface, add the routes, save and" \
  "set DNS, check HTTPS through the tunnel (the stand-in curl opens no socket), then undo" \
  "DNS and routes in reverse order. The engine itself was stopped with SIGTERM. The demo's" \
  "own 'awg showconf' is left out, which leaves a gap in the numbering."
demo/tool-calls.py <"$work/tunnel-calls"
echo

heading "Act 4: a probe session"
say "The desktop app can test an installation without touching the default route or DNS." \
  "demo/probe.conf is the same profile with the server at 127.0.0.1, and the request asks for" \
  "a probe. The helper starts the engine, configures the interface and the direct route," \
  "verifies them, reports 'tested' and undoes everything by itself; no disconnect is needed."
"$client" --profile demo/probe.conf --probe --direct 10.0.0.0/8 </dev/null || session_failed "probe session"
demo/show-host.sh "$simctl" >"$work/after-probe"
cmp -s "$work/before" "$work/after-probe" || {
  diff "$work/before" "$work/after-probe" || true
  echo "demo.sh: the Mac differs from its state before the probe" >&2
  exit 1
}
echo
say "The Mac is again as in Act 1."

heading "Act 5: the helper dies while connected"
say "A helper that crashes, or is killed, must not leave the Mac routed into a dead tunnel" \
  "with the profile's DNS servers. Before each change the helper writes what it is about to" \
  "change into a journal beside its session lock, and a small watchdog that shares the lock" \
  "waits for it. Here the same tunnel session is started and, once 'connected', the helper" \
  "is killed with SIGKILL: no teardown runs and the client only sees the connection drop." \
  "The watchdog notices the helper's death, undoes from the journal only what is still as" \
  "the helper left it (DNS, routes, the engine, the runtime directory) and exits."
"$client" --profile demo/profile.conf --direct 10.0.0.0/8 --direct 198.51.100.0/24 --seconds 5 \
  --on-connected 'pkill -KILL -P "$PPID" -x varnok-desktop-' </dev/null &&
  session_failed "killed session (it ended well although its helper was killed)"
for _ in $(seq 50); do
  demo/show-host.sh "$simctl" >"$work/after-crash"
  cmp -s "$work/before" "$work/after-crash" && break
  sleep 0.2
done
echo
cat "$work/after-crash"
echo
if cmp -s "$work/before" "$work/after-crash"; then
  say "The Mac is again as in Act 1, restored by the watchdog without any help from the app."
else
  diff "$work/before" "$work/after-crash" || true
  echo "demo.sh: the Mac was not restored after the helper was killed" >&2
  exit 1
fi

heading "Act 6: the Mac changes networks while connected"
say "A laptop roams: another router on the same Wi-Fi, a dock's adapter plugged in, the Wi-Fi" \
  "adapter gone. macOS then deletes only the old address's own route: a VPN's route to its" \
  "server and its direct routes stay behind, through a router that is no longer there (or" \
  "vanish with the adapter), and the tunnel breaks while the app still shows 'connected'." \
  "The helper watches the routing table with 'route -n monitor', waits until the messages" \
  "settle, and leads those routes through the new router; the four half routes stay on the" \
  "tunnel, and nothing is sent to the app. Every re-point is journalled first, so whichever" \
  "undo runs deletes the route through whichever router it uses by then. After each move" \
  "the routes are shown, marked '+' where they differ from the Mac before the session."
reset_mac
demo/show-host.sh "$simctl" >"$work/before-roam"
"$client" --profile demo/profile.conf --direct 10.0.0.0/8 --direct 198.51.100.0/24 --seconds 0 \
  --on-connected "demo/roam.sh $(printf %q "$simctl") $(printf %q "$work/before-roam")" \
  </dev/null || session_failed "roaming session"
demo/show-host.sh "$simctl" >"$work/after-roam"
# The same moves without a session, for comparison.
reset_mac
"$simctl" gateway 10.20.0.1
"$simctl" attach en5 --address 172.20.0.10/24 --gateway 172.20.0.1
"$simctl" detach en0
demo/show-host.sh "$simctl" >"$work/moved"
echo
cat "$work/after-roam"
echo
if cmp -s "$work/moved" "$work/after-roam"; then
  say "After the disconnect the Mac is exactly as the same moves leave it without a tunnel:" \
    "no route of the session through either router, every service's own DNS servers."
else
  diff "$work/moved" "$work/after-roam" || true
  echo "demo.sh: the Mac after the roaming session differs from the same moves without one" >&2
  exit 1
fi

heading "Act 7: the kill switch"
say "Routes keep traffic in the tunnel only as long as everyone follows them: an app that" \
  "binds to Wi-Fi, a DNS query to a server outside the profile, or a tunnel that dies leaves" \
  "the Mac in the clear while the app may still show 'connected'. With 'killSwitch' in the" \
  "request the helper also uses pf, macOS's packet filter (simulated here too), without" \
  "taking it from anyone: before any route changes it loads its own rules into one anchor" \
  "below Apple's anchor point, reads them back, and takes a pf enable reference of its own." \
  "First pf as this Mac booted: off, no reference held, only Apple's own anchors."
reset_mac
demo/show-host.sh "$simctl" >"$work/before-kill-switch"
"$simctl" pf >"$work/pf-before"
sed 's/^/    /; s/^ *$//' "$work/pf-before"
echo
say "The session of Act 2 again, now with --kill-switch: 'KILL_SWITCH_ON' comes right after" \
  "the interface exists. Once connected, the demo asks the simulated pf what it decides for" \
  "a few fresh packets ('simctl verdict' runs one packet through the loaded rules and names" \
  "the deciding rule's label): DNS only to the profile's server and only through the tunnel," \
  "the direct prefixes, the engine's own packets to the server (root's only), nothing else" \
  "outside the tunnel. Then it kills the engine with SIGKILL, as a crash would. The helper" \
  "narrows its rules to loopback, DHCP and neighbour discovery, undoes routes and DNS, and" \
  "reports 'blocked' with 'TUNNEL_LOST' instead of an error. The client tells the user, as an" \
  "app would, and the Mac stays offline until the app disconnects, here two seconds later;" \
  "only then does the helper release pf and report 'disconnected'."
"$client" --profile demo/profile.conf --direct 10.0.0.0/8 --direct 198.51.100.0/24 --kill-switch --seconds 2 \
  --on-connected "demo/kill-switch.sh $(printf %q "$simctl") $(printf %q "$work/kill-switch-client")" \
  </dev/null | tee "$work/kill-switch-client" || session_failed "kill switch session"
grep -q 'blocked  *TUNNEL_LOST' "$work/kill-switch-client" ||
  session_failed "kill switch session (no \"blocked\" after the engine was killed)"
"$simctl" pf >"$work/pf-after"
demo/show-host.sh "$simctl" >"$work/after-kill-switch"
echo
sed 's/^/    /; s/^ *$//' "$work/pf-after"
echo
if cmp -s "$work/pf-before" "$work/pf-after" && cmp -s "$work/before-kill-switch" "$work/after-kill-switch"; then
  say "pf exactly as before the session: off again, no reference left, only Apple's anchors;" \
    "and the routes and DNS servers are as in Act 1. Had another program held pf running, it" \
    "would still run, with that program's reference and anchors untouched."
else
  diff "$work/pf-before" "$work/pf-after" || true
  diff "$work/before-kill-switch" "$work/after-kill-switch" || true
  echo "demo.sh: pf or the Mac differs from its state before the kill switch session" >&2
  exit 1
fi

heading "Done"
say "Every session ended as the app expects, the Mac survived its helper being killed, the" \
  "tunnel followed the Mac from one network to another, and the kill switch kept the Mac" \
  "offline after the tunnel was lost until the app disconnected." \
  "Try your own sessions with $client --help (Enter or Ctrl-C disconnects), inspect the" \
  "simulated Mac with $simctl show, and read its tool invocations with $simctl log."
