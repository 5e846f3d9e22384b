#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: well-formed packets and sequences of them in the
input forms that tests/fuzz/qzr_dispatch_fuzz.cpp and transports_receive_fuzz.cpp read."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
S = 64  # FUZZ_PACKET_DATA of qzr_dispatch_fuzz.cpp
DEL_AFTER_ERROR, NO_RESEND, UNIQUE, BROADCAST, START = 0x01, 0x02, 0x04, 0x08, 0x10


def header(size, command, number, count, pid, data_size, options):
    return struct.pack('<HHIIIQB', size, command, number, count, pid, data_size, options)


def command(code, pid, data, options=0, number=0, count=1, total=None):
    total = len(data) if total is None else total
    return header(25 + len(data), code, number, count, pid, total, options) + data


def large(code, first_id, total, options, order):
    data = bytes((i * 7) & 0xFF for i in range(total))
    count = (total + S - 1) // S
    return [command(code, first_id + n, data[n * S:(n + 1) * S], options, n, count, total) for n in order]


def confirmation(code, pid, number=0, count=1, options=0):
    return header(25, code | 0x8000, number, count, pid, 0, options)


def raw(sender, datagram):
    return bytes([sender & 3]) + struct.pack('<H', len(datagram)) + datagram


def confirm_sent(sender, which, packet, flip=0):
    return bytes([(sender & 3) | 4, which, packet, flip])


dispatch = {
    'single': raw(0, command(5, 100, b'0123456789', START)),
    'empty': raw(1, command(0, 7, b'', START)),
    'duplicate': raw(0, command(5, 100, b'abc', START)) * 2,
    'large_in_order': b''.join(raw(0, p) for p in large(1, 200, 150, START, [0, 1, 2])),
    'large_out_of_order': b''.join(raw(1, p) for p in large(1, 300, 150, START, [2, 0, 1])),
    'large_interleaved': b''.join(raw(0, a) + raw(0, b) for a, b in
                                  zip(large(2, 400, 130, 0, [0, 1, 2]), large(3, 403, 129, 0, [2, 1, 0]))),
    'broadcast': raw(2, command(6, 50, b'hello', BROADCAST | START)),
    'options': b''.join(raw(0, command(9, 500 + i, b'x' * i, opt)) for i, opt in
                        enumerate([DEL_AFTER_ERROR, NO_RESEND, UNIQUE, 0x20, 0x80])),
    'confirm_sent': b''.join(confirm_sent(s, w, p) for s, w, p in
                             [(0, 0, 0), (1, 1, 0), (1, 1, 1), (1, 1, 2), (1, 1, 3), (3, 2, 0), (2, 3, 0)]),
    'unique_confirmation': raw(0, confirmation(1, 12345, options=UNIQUE)),
    'stray_confirmation': raw(1, confirmation(2, 99, 1, 4)),
    'restart': raw(0, command(5, 1000, b'a', START)) + raw(0, command(5, 7, b'b', START)),
}

transports = {
    'tcp_chunks': b'\x00' + b''.join(bytes([n]) + bytes(range(n)) for n in (0, 1, 10, 200, 255)),
    'tcp_past_limit': b'\x00' + (b'\xff' + b'\x01' * 255) * 5,
    'udp_datagram': b'\x01' + struct.pack('<h', 5) + b'\x00' + b'hello',
    'udp_truncated': b'\x01' + struct.pack('<h', 3) + b'\x01' + b'abc',
    'udp_failed': b'\x01' + struct.pack('<h', -1) + bytes([11 << 1]),
}

for target, seeds in (('qzr_dispatch_fuzz', dispatch), ('transports_receive_fuzz', transports)):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
