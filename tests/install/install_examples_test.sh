#!/usr/bin/env bash
# Run by CTest (tests/install/CMakeLists.txt), which sets QZR_BUILD_DIR, QZR_EXAMPLES_DIR,
# QZR_GENERATOR, QZR_LIBDIR, QZR_CXX, QZR_CXX_FLAGS and QZR_LINKER_FLAGS.
set -euo pipefail
examples=$QZR_EXAMPLES_DIR
warnings="-Wall -Wextra -Wshadow -Wconversion -Werror"
work=$(mktemp -d /tmp/qzr-install-test.XXXXXX)
prefix=$work/prefix
tag=qzrex$$
cleanup() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  ip netns del "${tag}a" 2>/dev/null || true
  ip netns del "${tag}b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== cmake --install into $prefix"
cmake --install "$QZR_BUILD_DIR" --prefix "$prefix" >"$work/install.log"
for file in include/qzr/qzr_protocol.h include/qzr/qzr_settings.h \
            include/qzr/foundation/data_buffer.h include/qzr/transports/udp_protocol.h \
            "$QZR_LIBDIR/libqzr.a" "$QZR_LIBDIR/cmake/QZR/QZRConfig.cmake" \
            "$QZR_LIBDIR/cmake/QZR/QZRConfigVersion.cmake" "$QZR_LIBDIR/pkgconfig/qzr.pc"; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
if [ -e "$prefix/include/qzr/qzr_core.h" ]; then
  echo "the engine's internal header was installed"
  exit 1
fi

echo "== examples against the installed tree, with find_package(QZR)"
cmake -S "$examples" -B "$work/examples" -G "$QZR_GENERATOR" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$QZR_CXX" -DCMAKE_CXX_FLAGS="$QZR_CXX_FLAGS $warnings" \
  -DCMAKE_EXE_LINKER_FLAGS="$QZR_LINKER_FLAGS" >"$work/configure.log"
cmake --build "$work/examples"

echo "== send_file with pkg-config"
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$QZR_CXX" -std=c++20 $QZR_CXX_FLAGS $warnings "$examples/send_file.cpp" -o "$work/send_file_pc" \
  $(PKG_CONFIG_PATH="$prefix/$QZR_LIBDIR/pkgconfig" pkg-config --cflags --libs qzr) \
  $QZR_LINKER_FLAGS

# send_pair SENDER FILE: FILE from 127.0.0.41 to a receiver at 127.0.0.42, port 41642, both
# addresses and the port used by no other test; the receiver's copy must be byte for byte.
send_pair() {
  local sender=$1 file=$2
  rm -f "$work/received"
  timeout 60 "$work/examples/qzr_receive_file" "$work/received" 127.0.0.42 41642 \
    >"$work/receiver.log" 2>&1 &
  local receiver=$!
  for _ in $(seq 200); do grep -q waiting "$work/receiver.log" && break; sleep 0.05; done
  timeout 60 "$sender" "$file" 127.0.0.42 127.0.0.41 41642
  wait "$receiver"
  cat "$work/receiver.log"
  cmp "$file" "$work/received"
}
echo "== a 3 MB file over loopback"
head -c 3000000 /dev/urandom >"$work/original"
send_pair "$work/examples/qzr_send_file" "$work/original"
echo "== a small file, from the pkg-config build"
send_pair "$work/send_file_pc" "$examples/send_file.cpp"

echo "== the broadcast example across a veth pair"
if ! { ip netns add "${tag}a" && ip netns add "${tag}b" &&
       ip link add "${tag}x" netns "${tag}a" type veth peer name "${tag}y" netns "${tag}b" &&
       ip -n "${tag}a" addr add 10.202.0.1/24 dev "${tag}x" &&
       ip -n "${tag}b" addr add 10.202.0.2/24 dev "${tag}y" &&
       ip -n "${tag}a" link set "${tag}x" up && ip -n "${tag}b" link set "${tag}y" up; } 2>/dev/null
then
  echo "skipped: cannot make network namespaces here (needs root and iproute2)"
  exit 0
fi
# alice and bob hear each other; carol, started beside alice, finds the port taken and says so.
status=0
broadcast() { ip netns exec "${tag}$1" "$work/examples/qzr_broadcast" 10.202.0.255 "$2" "$3"; }
broadcast a alice 3 >"$work/alice.log" &
alice=$!
for _ in $(seq 200); do grep -q "heard alice" "$work/alice.log" && break; sleep 0.05; done
broadcast a carol 1 >"$work/carol.log" && status=1
broadcast b bob 2 >"$work/bob.log" || status=1
wait "$alice" || status=1
for name in alice bob carol; do echo "-- $name"; cat "$work/$name.log"; done
grep -q "heard bob at 10.202.0.2" "$work/alice.log" || status=1
grep -q "heard alice at 10.202.0.1" "$work/bob.log" || status=1
grep -q "error type 1, the local address and port could not be bound" "$work/carol.log" ||
  status=1
exit $status
