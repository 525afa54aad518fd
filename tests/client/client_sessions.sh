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

host() { "$simctl" show --all | grep -v '^Log:'; }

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

case_name="bad command line"
run --profile "$demo/profile.conf" --seconds soon
expect_status 2

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all client sessions behaved"
