#!/usr/bin/env bash
# Runs varnok-client against the helper of the build tree on the simulated Mac
# and checks what it prints and how it exits.
# Arguments: CLIENT SIMCTL DEMO_DIR THIS_DIR
set -uo pipefail
client=$1 simctl=$2 demo=$3 here=$4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failures=0

fail() {
  echo "FAIL [$case_name]: $*"
  sed 's/^/    | /' "$out"
  failures=$((failures + 1))
}

# Runs the client with the given arguments, no standard input, 60 s bound.
run() {
  timeout 60 "$client" "$@" </dev/null >"$out" 2>&1
  status=$?
}

expect_status() { [[ $status == "$1" ]] || fail "exit status $status, wanted $1"; }

# Each pattern must match a later line than the previous one (extended regex).
expect_in_order() {
  local from=0 pattern n
  for pattern in "$@"; do
    n=$(tail -n +"$((from + 1))" "$out" | grep -n -m1 -E -- "$pattern" | cut -d: -f1)
    if [[ -z $n ]]; then
      fail "no line matching '$pattern' after line $from"
      return
    fi
    from=$((from + n))
  done
}

expect_absent() { ! grep -q -E -- "$1" "$out" || fail "unexpected line matching '$1'"; }

# Waits up to 30 s for a line matching the pattern (extended regex).
wait_for_line() {
  local tries
  for ((tries = 0; tries < 300; tries++)); do
    grep -q -E -- "$1" "$out" && return 0
    sleep 0.1
  done
  fail "no line matching '$1' within 30 s"
  return 1
}

# The Mac's routes, interfaces and services, and pf.
host() { "$simctl" show --all | grep -v '^Log:'; "$simctl" pf; }

# An --on-connected command that kills the tunnel's engine, as a crash would,
# and returns once the client has printed the kill switch's block.
export SIMCTL=$simctl CLIENT_OUT=$out
lose_tunnel='kill -KILL "$("$SIMCTL" state | sed -n "s/^ *\"engine_pid\": *\([1-9][0-9]*\).*/\1/p")" &&
  until grep -q "blocked  *TUNNEL_LOST" "$CLIENT_OUT"; do sleep 0.1; done'
# What pf decides for a user's DNS query outside the tunnel, and for DHCP.
leak_verdict='"$SIMCTL" verdict --proto udp --to 8.8.8.8 --port 53 --uid 501 --on en0'
dhcp_verdict='"$SIMCTL" verdict --proto udp --to 255.255.255.255 --port 67 --sport 68 --uid 0 --on en0'

"$simctl" reset --gateway 192.168.1.1 --service "Wi-Fi=192.168.1.1" --service "USB LAN" \
  --disabled-service "Bluetooth PAN" || exit 1
before=$(host)

case_name="tunnel session, disconnect right after connected"
run --profile "$demo/profile.conf" --direct 10.0.0.0/8 --direct 198.51.100.0/24 --seconds 0 \
  --on-connected "$simctl show --all"
expect_status 0
expect_in_order 'preparing +PROFILE_VALIDATED' 'preparing +ENGINE_STARTING' 'preparing +INTERFACE_CREATED' \
  'preparing +ENGINE_CONFIGURED' 'preparing +ROUTES_CONFIGURING' 'preparing +ROUTES_APPLIED' \
  'preparing +DNS_APPLIED' 'connecting +TUNNEL_CHECK_START' 'connected +- ' \
  '^  10\.0\.0\.0/8 +192\.168\.1\.1 +en0' 'Wi-Fi +DNS: 10\.8\.0\.1, fd00::1' \
  '> disconnect \(--seconds 0\)' 'disconnecting +CLEANUP_STARTED' 'disconnected +- ' \
  'helper ended: exit status 0' 'session ended as expected \("disconnected"\)'
expect_absent 'error '
[[ $(host) == "$before" ]] || fail "host differs after the session"

case_name="probe session"
run --profile "$demo/probe.conf" --probe --direct 10.0.0.0/8
expect_status 0
expect_in_order 'preparing +PROFILE_VALIDATED' 'preparing +ENGINE_CONFIGURED' 'tested +ENGINE_CONFIGURED' \
  'disconnecting +CLEANUP_STARTED' 'helper closed the connection' 'exit status 0' \
  'session ended as expected \("tested"\)'
expect_absent 'disconnected +-|connected +-'
[[ $(host) == "$before" ]] || fail "host differs after the probe"

case_name="SIGINT while connected"
run --profile "$demo/profile.conf" --on-connected 'kill -INT $PPID'
expect_status 0
expect_in_order 'connected +- ' '> disconnect \(SIGINT\)' 'disconnected +- ' 'session ended as expected'
[[ $(host) == "$before" ]] || fail "host differs after the session"

# The request carries the kill switch, and the LAN passes only with --allow-lan.
while IFS='|' read -r case_name options lan described; do
  # shellcheck disable=SC2086
  run --profile "$demo/profile.conf" --direct 10.0.0.0/8 $options --seconds 0 \
    --on-connected "$leak_verdict; \"\$SIMCTL\" verdict --proto tcp --to 192.168.1.10 --port 445 --uid 501 --on en0"
  expect_status 0
  expect_in_order "sending the request \(.*, $described\)\$" 'preparing +INTERFACE_CREATED' \
    'preparing +KILL_SWITCH_ON +kill switch in force' 'preparing +ENGINE_CONFIGURED' 'connected +- ' \
    '^block( |$)' "^$lan( |\$)" '> disconnect \(--seconds 0\)' 'disconnecting +CLEANUP_STARTED' \
    'disconnected +- ' 'session ended as expected \("disconnected"\)'
  expect_absent 'error |blocked '
  [[ $(host) == "$before" ]] || fail "host or pf differs after the session"
done <<'CASES'
kill switch session|--kill-switch|block|kill switch
kill switch with the LAN allowed|--kill-switch --allow-lan|pass|kill switch with the LAN allowed
CASES

case_name="tunnel lost under the kill switch: the user told, then the disconnect"
run --profile "$demo/profile.conf" --direct 10.0.0.0/8 --kill-switch --seconds 0 \
  --on-connected "$lose_tunnel && $leak_verdict && $dhcp_verdict"
expect_status 0
expect_in_order 'preparing +KILL_SWITCH_ON' 'connected +- ' 'disconnecting +CLEANUP_STARTED' \
  'blocked +TUNNEL_LOST +tunnel lost' '> telling the user: the tunnel is lost' '^block( |$)' '^pass( |$)' \
  '> disconnect \(--seconds 0\)' 'disconnecting +CLEANUP_STARTED +lifting the kill switch' 'disconnected +- ' \
  'helper ended: exit status 0' 'session ended as expected \("disconnected"\)'
expect_absent 'error '
[[ $(host) == "$before" ]] || fail "host or pf differs after the session"

case_name="tunnel lost under the kill switch: blocked until the user disconnects"
timeout 60 "$client" --profile "$demo/profile.conf" --kill-switch --on-connected "$lose_tunnel" \
  </dev/null >"$out" 2>&1 &
client_pid=$!
if wait_for_line '> telling the user: the tunnel is lost'; then
  sleep 1
  expect_absent '> disconnect \('
  [[ $(eval "$leak_verdict") == block* ]] || fail "a DNS query leaves while blocked"
fi
kill -INT "$client_pid"
wait "$client_pid"
status=$?
expect_status 0
expect_in_order 'connected +- ' 'blocked +TUNNEL_LOST' 'disconnect with SIGINT' '> disconnect \(SIGINT\)' \
  'disconnecting +CLEANUP_STARTED +lifting the kill switch' 'disconnected +- ' 'session ended as expected'
[[ $(host) == "$before" ]] || fail "host or pf differs after the session"

case_name="profile rejected"
bad=$(mktemp)
printf '[Interface]\nPrivateKey = nope\n' >"$bad"
run --profile "$bad" --seconds 0
rm -f "$bad"
expect_status 1
expect_in_order 'error +INVALID_PROFILE' 'exit status 1 \(session error\)' 'did not end as expected'

case_name="greeting without the token"
start=$SECONDS
run --profile "$demo/profile.conf" --seconds 0 --helper "$here/wrong_greeting_helper.py"
expect_status 1
expect_in_order "greeting does not carry the token" 'killed by signal 9' 'did not end as expected'
((SECONDS - start < 10)) || fail "took $((SECONDS - start)) s"

case_name="helper that never connects"
run --profile "$demo/profile.conf" --seconds 0 --helper /bin/false
expect_status 1
expect_in_order 'helper ended: exit status 1' 'did not end as expected'

for bad in "--seconds soon" "--allow-lan"; do
  case_name="bad command line: $bad"
  # shellcheck disable=SC2086
  run --profile "$demo/profile.conf" $bad
  expect_status 2
  expect_in_order '^varnok-client: ' '^usage: varnok-client'
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all client sessions behaved"
