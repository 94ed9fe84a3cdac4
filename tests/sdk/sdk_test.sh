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
# the libraries' folder is the multiarch one (lib/x86_64-linux-gnu)
pc_file=$(find "$prefix/lib" -name socklib.pc)
[ -n "$pc_file" ] || fail "no socklib.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc_file")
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
  # the bare machine knows the stack's settings too: nothing said of them
  said=$(PC_ISOLATE=1 PC_LINK=lan ./probe_pc 2>&1 >/dev/null) || fail "probe_pc exited with $?"
  [ -z "$said" ] || fail "probe_pc with the stack's settings said: $said"

  step "cpack -G DEB: socklib and socklib-dev"
  (cd "$build" && "$CPACK" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail cpack; }
  run_deb=$(ls "$work"/deb/socklib_*.deb) dev_deb=$(ls "$work"/deb/socklib-dev_*.deb)
  version=$(sed -n 's/^project(socklib VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
  [ "$(dpkg-deb -f "$run_deb" Version)" = "$version-1" ] || fail "socklib's version is not $version-1"
  depends=$(dpkg-deb -f "$dev_deb" Depends)
  for p in liblwip-dev libslirp-dev libglib2.0-dev libc-ares-dev libpcap-dev pkg-config; do
    [[ "$depends" == *"$p"* ]] || fail "socklib-dev does not depend on $p: $depends"
  done
  [[ "$(dpkg-deb -f "$run_deb" Depends)" == *libslirp0* ]] || fail "socklib does not depend on libslirp0"
  arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  contents=$(dpkg-deb -c "$dev_deb")
  for f in usr/include/socklib/socket.h usr/lib/$arch/libsocklib.a usr/lib/$arch/socklib/pc_start.o \
           usr/lib/$arch/cmake/socklib/socklibConfig.cmake usr/lib/$arch/pkgconfig/socklib.pc \
           usr/share/doc/socklib-dev/examples/client/client.cpp usr/share/doc/socklib-dev/socket-api.md \
           usr/share/doc/socklib-dev/copyright usr/share/doc/socklib-dev/changelog.Debian.gz \
           usr/share/man/man3/socklib.3.gz; do
    [[ "$contents" == *"./$f"* ]] || fail "socklib-dev lacks $f"
  done
  contents=$(dpkg-deb -c "$run_deb")
  for p in echo_server dns_client stack_tester MODEMRUN modem lan_nat; do
    for f in usr/bin/socklib-$p usr/share/man/man1/socklib-$p.1.gz; do
      [[ "$contents" == *"./$f"* ]] || fail "socklib lacks $f"
    done
  done
  for f in usr/share/doc/socklib/copyright usr/share/doc/socklib/changelog.Debian.gz \
           usr/share/doc/socklib/settings.md usr/share/doc/socklib/dialup.md; do
    [[ "$contents" == *"./$f"* ]] || fail "socklib lacks $f"
  done
  [[ "$contents" != *"usr/bin/echo_server"* ]] || fail "a program under a name that is not the kit's own"

  step "the packages unpacked in a scratch root: stripped, and a program runs from there"
  root=$work/root
  dpkg-deb -x "$run_deb" "$root"
  dpkg-deb -x "$dev_deb" "$root"
  for p in "$root"/usr/bin/socklib-*; do
    file -b "$p" | grep -q 'not stripped' && fail "$(basename "$p") is not stripped"
  done
  out=$(cd "$work" && "$root/usr/bin/socklib-stack_tester" 2>&1) || fail "socklib-stack_tester from the .deb exited with $?: $out"
  [[ "$out" == *"TCP Version: TCP V2.00"* ]] || fail "socklib-stack_tester from the .deb: $out"

  step "lintian: no errors (it reads the manual pages too)"
  lintian "$run_deb" "$dev_deb" >"$work/lintian.log" 2>&1 || true
  grep -E '^[EW]:' "$work/lintian.log" || true
  grep -q '^E:' "$work/lintian.log" && fail "lintian found errors"
  echo "ok"
  exit 0
fi

[ "$mode" = client ] || fail "unknown mode $mode"
example=$prefix/share/doc/socklib-dev/examples/client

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
