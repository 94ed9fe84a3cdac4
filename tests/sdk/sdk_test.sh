#!/usr/bin/env bash
# The kit as a user gets it: installed into a fresh prefix, used from folders
# outside the tree, with CMake and with pkg-config.
#
#   sdk_test.sh kit    BUILD CXX SRC LINE_PEER   headers, both targets, the .deb
#   sdk_test.sh client BUILD CXX SRC LINE_PEER   examples/client built both ways
#                                                and run against a loopback service
#
# CMAKE and CPACK name the tools (default: the ones on PATH).
set -euo pipefail
mode=$1 build=$2 cxx=$3 src=$4 peer=$5
CMAKE=${CMAKE:-cmake} CPACK=${CPACK:-cpack}

work=$(mktemp -d "${TMPDIR:-/tmp}/socklib-sdk.XXXXXX")
peer_pid=""
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix=$work/prefix
step "install into $prefix"
"$CMAKE" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail install; }
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# The LAN stays on loopback, and no host forward competes for a port with
# other tests.
export PC_ISOLATE=1 PC_FORWARD=
unset PC_STACK PC_TRACE PC_PCAP

# Runs a program, compares its standard output with the expected text.
expect_output() {  # expected program args...
  local want=$1; shift
  local got
  got=$("$@") || fail "$* exited with $?"
  [ "$got" = "$want" ] || fail "$*: expected '$want', got '$got'"
}

if [ "$mode" = kit ]; then
  step "each installed header compiles on its own"
  for h in "$prefix"/include/socklib/*.h; do
    echo "#include <socklib/$(basename "$h")>" |
      "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
      fail "$(basename "$h") does not compile alone"
  done
  for private in socklib.h sockint.h sockutil.h stackif.h; do
    [ ! -e "$prefix/include/socklib/$private" ] || fail "private header $private installed"
  done
  "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$src/tests/sdk/errno_names.cpp" ||
    fail "error names"

  step "both targets with CMake, from outside the tree"
  cp -r "$src/tests/sdk/probe" "$work/probe"
  "$CMAKE" -S "$work/probe" -B "$work/probe-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log" || { cat "$work/cmake.log"; fail configure; }
  "$CMAKE" --build "$work/probe-build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail build; }
  expect_output $'machine up\r\nstack at 0x61' "$work/probe-build/probe_socklib"
  expect_output $'machine up\r\nno stack' "$work/probe-build/probe_pc"
  PC_STACK=0x65 expect_output $'machine up\r\nstack at 0x65' "$work/probe-build/probe_socklib"

  step "both pkg-config files"
  cd "$work/probe"
  # shellcheck disable=SC2046
  "$cxx" probe.cpp $(pkg-config --cflags --libs socklib) -o probe_socklib || fail "socklib.pc"
  # shellcheck disable=SC2046
  "$cxx" probe.cpp $(pkg-config --cflags --libs socklib-pc) -o probe_pc || fail "socklib-pc.pc"
  expect_output $'machine up\r\nstack at 0x61' ./probe_socklib
  expect_output $'machine up\r\nno stack' ./probe_pc

  step "cpack -G DEB"
  (cd "$build" && "$CPACK" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail cpack; }
  deb=$(ls "$work"/deb/*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  for p in liblwip-dev libslirp-dev libglib2.0-dev libc-ares-dev libpcap-dev pkg-config libslirp0; do
    [[ "$depends" == *"$p"* ]] || fail "the .deb does not depend on $p: $depends"
  done
  contents=$(dpkg-deb -c "$deb")
  for f in usr/include/socklib/socket.h usr/lib/libsocklib.a usr/lib/socklib/pc_start.o \
           usr/lib/cmake/socklib/socklibConfig.cmake usr/lib/pkgconfig/socklib.pc \
           usr/bin/stack_tester usr/bin/MODEMRUN usr/bin/modem usr/bin/lan_nat usr/share/socklib/examples/client/client.cpp; do
    [[ "$contents" == *"./$f"* ]] || fail "the .deb lacks $f"
  done
  echo "ok"
  exit 0
fi

[ "$mode" = client ] || fail "unknown mode $mode"
example=$prefix/share/socklib/examples/client

step "examples/client with CMake"
"$CMAKE" -S "$example" -B "$work/client-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log" || { cat "$work/cmake.log"; fail configure; }
"$CMAKE" --build "$work/client-cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail build; }

step "examples/client with pkg-config"
mkdir -p "$work/client-pc"
cd "$work/client-pc"
# shellcheck disable=SC2046
"$cxx" "$example/client.cpp" $(pkg-config --cflags --libs socklib) -o client ||
  fail "pkg-config build"

step "both against a service on 127.0.0.1, through the host alias"
mkfifo "$work/port"
"$peer" 2 >"$work/port" &
peer_pid=$!
read -r port <"$work/port"
run=$work/run
mkdir -p "$run"
cp "$example/SOCKET.CFG" "$run/"
cd "$run"
expect_output "got: hello" "$work/client-cmake/client" 10.0.2.2 "$port"
expect_output "got: one line from the kit" "$work/client-pc/client" 10.0.2.2 "$port" "one line from the kit"

step "errors by name"
wait "$peer_pid"; peer_pid=""  # served both: nothing listens on the port now
set +e
out=$("$work/client-cmake/client" 10.0.2.2 "$port" 2>&1); rc=$?
set -e
[ $rc -eq 1 ] && [[ "$out" =~ ^client:\ connect:\ E[A-Z]+\ \([0-9]+\)$ ]] ||
  fail "refused connection: rc $rc, '$out'"
rm "$run/SOCKET.CFG"
set +e
out=$("$work/client-cmake/client" 10.0.2.2 "$port" 2>&1); rc=$?
set -e
[ $rc -eq 1 ] && [ "$out" = $'\r\nSOCKET.CFG: cannot be opened in the current folder\r\nclient: open_sock_lib: ECONFIGFILE (94)' ] ||
  fail "no SOCKET.CFG: rc $rc, '$out'"
echo "ok"
