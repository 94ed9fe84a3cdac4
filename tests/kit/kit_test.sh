#!/usr/bin/env bash
# ./kit's own words: help on stdout with status 0, a wrong command or
# program refused with status 2 and the list of what there is.
set -u
kit=$1/kit
fail() { echo "FAIL: $*"; exit 1; }

out=$("$kit" --help 2>/dev/null) || fail "--help exits $?"
grep -q '^  ./kit run' <<<"$out" || fail "--help prints no usage on stdout: $out"
"$kit" --version | grep -Eq '^kit \(socklib\) [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version"

err=$("$kit" nosuch 2>&1 >/dev/null); rc=$?
[ $rc -eq 2 ] || fail "an unknown command exits $rc"
grep -q "unknown command 'nosuch'" <<<"$err" || fail "an unknown command is not named: $err"

# refused before anything is built
err=$("$kit" run nosuch 2>&1 >/dev/null); rc=$?
[ $rc -eq 2 ] || fail "run of an unknown program exits $rc"
for p in echo_server dns_client stack_tester MODEMRUN modem lan_nat; do
  grep -qw "$p" <<<"$err" || fail "run nosuch does not list $p: $err"
done
# lan's options, refused with status 2 before a switch starts
for bad in "--join 7000:peer" "--join 0:peer:7000" "--join 7000:peer:70000" "--join" \
           "--multicast 10.0.2.1" "--multicast 239.1.2.3/ttl=9" "--nosuch" "one two"; do
  # shellcheck disable=SC2086
  err=$("$kit" lan $bad 2>&1 >/dev/null); rc=$?
  [ $rc -eq 2 ] || fail "lan $bad exits $rc: $err"
  grep -Eq "usage: ./kit lan|must be|unknown option" <<<"$err" || fail "lan $bad says: $err"
done
echo "kit: ok"
