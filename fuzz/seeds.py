#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpora from the documented report examples."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def record(status, ident, x, y, w, h, p):
    return bytes([status, ident]) + struct.pack('<H', x) + b'\0\0' + struct.pack('<H', y) + \
        b'\0\0' + struct.pack('<HH', w, h) + bytes([p])


def report(count, records, filler=0):
    body = bytearray([filler] * 64)
    for i, r in enumerate(records[:4]):
        body[1 + 15 * i:16 + 15 * i] = r
    body[61] = count
    return bytes(body)


def chunks(*reports):
    return b''.join(bytes([len(r)]) + r for r in reports)


def write(corpus, name, data):
    os.makedirs(os.path.join(here, 'corpus', corpus), exist_ok=True)
    with open(os.path.join(here, 'corpus', corpus, name), 'wb') as f:
        f.write(data)


def same(i):
    return record(0x01, i, (0x1000 * i) & 0xFFFF, 0x6000, 0x40, 0x40, 0x20)


two = report(2, [record(3, 1, 0x4000, 0x2000, 0x100, 0x80, 0x40),
                 record(2, 2, 0x8000, 0xC000, 0x200, 0x200, 0)], 0xEE)
six_first = report(6, [same(i) for i in range(1, 5)])
six_second = report(0, [same(5), same(6), same(50), same(51)])
cut = report(2, [same(7), same(8)])
write('decoder', 'two-contacts', chunks(two, two))
write('decoder', 'six-in-two-reports', chunks(six_first, six_second, two))
write('decoder', 'cut-short', chunks(six_first, cut))
write('decoder', 'count-zero-first', chunks(report(0, [same(1)]), two, report(0, [])))
write('decoder', 'short-report', chunks(six_first, six_second[:19], two[:40]))
big = [report(255, [same(i) for i in range(4)])] + [report(0, [same(i) for i in range(4)])] * 63
write('decoder', 'largest-frame', chunks(*big))
