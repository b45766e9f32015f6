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
write('decoder', 'zero-length-inside-a-frame',
      chunks(six_first, b'', six_second[:16], report(0, [same(6)])))
write('decoder', 'unfinished-frames', chunks(*([two] + [six_first] * 8 + [six_second])))
# Transfers that form no frame, a zero-length one and a short one among them, and an id twice.
write('decoder', 'no-frame-to-continue',
      chunks(two, b'', report(0, [same(3)]), six_second[:19],
             report(3, [same(1), same(2), same(1)])))

# Report: one transfer, after the byte the read buffer holds beyond it.
for name, filler, transfer in [('two-contacts', 0xEE, two), ('whole-frame-start', 0, six_first),
                               ('further-report', 0xA5, six_second),
                               ('cut-in-the-second-record', 0xA5, six_second[:19]),
                               ('ends-before-the-count', 0xFF, two[:61]),
                               ('ends-at-the-count', 0x5A, two[:62]), ('zero-length', 0xA5, b''),
                               ('every-status', 0x00,
                                report(4, [record(s, s, 0xFFFF, 0x8000, 0x1, 0xFFFE, 0xFF)
                                           for s in range(4)]))]:
    write('report', name, bytes([filler]) + transfer)


# Firmware: hardware identifier properties as stored, UTF-16LE, a list of strings ending in an
# empty one; 520 bytes fill the reader's buffer.
def ids(*strings):
    return ''.join(s + '\0' for s in strings).encode('utf-16-le') + b'\0\0'


base = 'USB\\VID_FFFF&PID_000D'
for name, first in [('rev-0102', base + '&REV_0102'), ('rev-then-mi', base + '&REV_0102&MI_00'),
                    ('rev-1234', base + '&REV_1234'), ('rev-0010', base + '&REV_0010'),
                    ('rev-0005', base + '&REV_0005'), ('rev-102', base + '&REV_102'),
                    ('rev-12345', base + '&REV_12345'), ('rev-0', base + '&REV_0'),
                    ('rev-empty', base + '&REV_'), ('no-rev', base),
                    ('separator-runs', 'USB\\VID_FFFF&&&PID_000D&&REV_0203&&'),
                    ('rev-without-underscore', base + '&REV0102&X_1')]:
    write('firmware', name, ids(first, base))
write('firmware', 'rev-in-second-string', ids(base, base + '&REV_0102'))
prefix = base + '&REV_'
write('firmware', 'unterminated-full',
      (prefix + '7' * (260 - len(prefix))).encode('utf-16-le'))
write('firmware', 'one-unit-too-long',
      (prefix + '7' * (261 - len(prefix))).encode('utf-16-le'))
write('firmware', 'embedded-null', (base + '&RE\0V_0102&REV_0304').encode('utf-16-le'))


def two_sensors(first, second):
    """The first sensor's property, padded to 522 bytes and followed by its length in units, then
    the second sensor's."""
    return first.ljust(522, b'\0') + struct.pack('<H', len(first) // 2) + second


write('firmware', 'first-sensor-has-no-revision', two_sensors(ids(base), ids(base + '&REV_0304')))
write('firmware', 'opened-sensor-gives-the-version',
      two_sensors(ids(base + '&REV_0305'), ids(base + '&REV_0102')))


# Injector: the first byte chooses the desktop the run starts on and the machine's readings; then
# operations.
ADD, UPDATE, UPDATE_ABS, REMOVE, INJECT, DESKTOP, CLEAR, SETTLE, PAUSE, RELEASE, RECREATE, \
    SCRIPT, FAIL_NEXT, WAIT, SAME_DISPLAY = 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
HOVER, WIDE, REFUSED = 0x10, 0x20, 0x40
STORM = HOVER  # on SCRIPT: a burst of not-ready answers longer than one delivery's retries
NOT_READY, TIMEOUT, OTHER, ACCEPT, RESTART_REFUSED, ACCESS_DENIED = 0, 1, 2, 3, 4, 6
FULL_HD, TALL, TWO_MONITORS, UHD = 0, 1, 2, 3
# Readings of the machine, or-ed into the first byte.
REFUSAL_CHANGES_NOTHING, FRAMES_MAY_LEAVE_OUT, TIMING_RULES, SCALED = 0x04, 0x08, 0x10, 0x20


def ident(i):
    return bytes([{-2**31: 0xFF, 2**31 - 1: 0xFE}.get(i, i + 4)])


def positioned(op, i, x, y, hover=False, wide=False):
    code = op | (HOVER if hover else 0) | (WIDE if wide else 0)
    fmt = '<ii' if wide else '<hh'
    return bytes([code]) + ident(i) + struct.pack(fmt, x, y)


def add(i, x, y, hover=False, wide=False):
    return positioned(ADD, i, x, y, hover, wide)


def move(i, dx, dy, hover=False, wide=False):
    return positioned(UPDATE, i, dx, dy, hover, wide)


def move_to(i, x, y, hover=False, wide=False):
    return positioned(UPDATE_ABS, i, x, y, hover, wide)


def remove(i):
    return bytes([REMOVE]) + ident(i)


def op(code, *args):
    return bytes([code, *args])


inject, clear, settle, pause, release, desktop = (op(INJECT), op(CLEAR), op(SETTLE), op(PAUSE),
                                                  op(RELEASE), op(DESKTOP))


def script(*outcomes):
    return b''.join(op(SCRIPT, o) for o in outcomes)


def injector(name, *steps, screen=FULL_HD):
    write('injector', name, bytes([screen]) + b''.join(steps))


touch = add(1, 100, 100) + inject
injector('on-surface', add(1, 100, 100), inject, move(1, 10, 0), inject, remove(1), inject)
injector('from-hover', add(2, 100, 100, hover=True), inject, move_to(2, 110, 100), inject,
         move(2, 0, 0, hover=True), inject, inject, move(2, 5, 5, hover=True), remove(2), inject)
injector('clamped', add(1, 0, 0), add(2, -50, 5000), add(3, 2500, 1500), inject, inject,
         add(7, 2000, 10), inject, inject, screen=TALL)
injector('extreme-ids', add(-1, 5, 5), add(-2**31, 6, 6), add(2**31 - 1, 7, 7), inject,
         move(-1, 2**31 - 1, -2**31, wide=True), inject, remove(-2**31), inject)
injector('remove-twice-and-revive', add(1, 50, 50), inject, remove(1), remove(1), inject,
         add(1, 60, 60), inject, remove(1), add(1, 70, 70), move(1, 1, 1), inject, inject)
injector('lifted-between-others', add(1, 10, 10), add(2, 20, 20), add(3, 30, 30), inject,
         remove(2), inject, add(2, 25, 25), inject)
injector('clear', add(1, 10, 20), add(2, 30, 40, hover=True), clear, add(1, 11, 21), inject,
         clear, clear, inject)
injector('more-than-twenty', *[add(i, 10 * i, 10 * i) for i in range(22)], inject, settle,
         remove(19), add(21, 5, 5), inject, inject)
injector('release-and-again', add(1, 5, 5), add(2, 6, 6, hover=True), inject, release,
         add(3, 7, 7), inject, clear, release, op(RECREATE), add(3, 7, 7), inject,
         op(RECREATE | REFUSED), add(4, 8, 8), inject, op(RECREATE), add(5, 9, 9), inject)
injector('destroyed-with-contacts', add(1, 5, 5), inject, op(RECREATE), add(1, 5, 5), inject)
injector('paused-frames', pause, add(1, 5, 5), inject, move(1, 1, 1), inject, remove(1), inject,
         add(2, 9, 9, hover=True), inject, settle, pause, add(3, 1, 1), inject, release)
injector('refusals', script(NOT_READY, NOT_READY), add(1, 5, 5), inject, script(TIMEOUT),
         move(1, 2, 2), inject, script(OTHER), inject, script(ACCEPT), remove(1), inject,
         script(*[NOT_READY] * 5), add(2, 3, 3), inject, settle)
injector('failed-hand-overs', add(1, -5, 3000), op(FAIL_NEXT), inject, inject, op(FAIL_NEXT),
         clear, add(2, 1, 1), op(FAIL_NEXT), inject, settle, clear)
# What the host may do between two frames, each of which used to give a frame Windows refuses.
injector('moved-before-its-first-frame', add(1, 100, 100), move(1, 5, 5), inject, remove(1),
         inject)
injector('hovered-before-its-first-frame', add(1, 100, 100), move(1, 0, 0, hover=True), inject,
         add(2, 50, 50), remove(2), inject, clear)
injector('hover-and-back-between-frames', touch, move(1, 0, 0, hover=True), move(1, 4, 4),
         inject, remove(1), move(1, 3, 3), inject, clear)
injector('hovered-twice-between-frames', touch, move(1, 0, 0, hover=True),
         move(1, 9, 9, hover=True), inject, remove(1), inject)
injector('removed-twice-in-contact', touch, remove(1), remove(1), inject, add(2, 7, 7), inject,
         move(2, 0, 0, hover=True), remove(2), inject)
injector('moved-then-lifted', touch, move(1, 30, 30), remove(1), inject, add(2, 8, 8), inject,
         move(2, 5, 5), move(2, 0, 0, hover=True), inject, move(2, 6, 6), clear, add(3, 9, 9),
         inject, move(3, 1, 1), release)
injector('cleared-outside-the-desktop', add(1, -50, 5000), inject, move(1, 10, 10), clear,
         add(2, 3000, -7), inject, release)
injector('twenty-one', *[add(i, 20 * i + 1, 30) for i in range(21)], inject, clear)
injector('clear-touching-and-hovering', add(1, 10, 20), add(2, 30, 40, hover=True), inject,
         clear, inject)
injector('readme-sample', add(0, 400, 300), inject, move_to(0, 420, 310), inject, remove(0),
         inject, release)
injector('timeout-and-restart', touch, script(TIMEOUT), move(1, 1, 1), inject, move(1, 1, 1),
         inject, script(TIMEOUT, TIMEOUT), move(1, 1, 1), inject, settle, remove(1), inject)
injector('restart-refused', touch, add(2, 50, 50, hover=True), inject,
         script(RESTART_REFUSED, RESTART_REFUSED, TIMEOUT), move(1, 1, 1), inject,
         move(1, 1, 1), inject, move(1, 1, 1), inject, remove(1), inject, clear)
injector('other-refusals', touch, script(OTHER), move(1, 1, 1), inject, script(ACCESS_DENIED),
         move(1, 1, 1), inject, move(1, 1, 1), inject, clear)
injector('display-change-with-fingers-down', add(1, 1900, 1070), add(2, 10, 10, hover=True),
         inject, desktop, move(1, 1, 1), inject, desktop, remove(1), remove(2), inject, add(3, -100,
         -100), inject, desktop, clear)
injector('two-monitors', add(1, -1000, -150), add(2, 3000, 1200), inject, move(1, -5000, 0),
         inject, clear, screen=TWO_MONITORS)
# Ends the system still holds after a not-ready burst, beside twenty new contacts.
injector('ends-beside-twenty-new', *[add(i, i + 1, 1) for i in range(20)], inject, settle,
         *[remove(i) for i in range(20)], script(*[NOT_READY] * 4), inject,
         *[add(i + 20, i + 1, 2) for i in range(4)], settle, inject, clear)
injector('release-while-paused', add(1, 5, 5), inject, settle, pause, move(1, 1, 1), inject,
         remove(1), inject, release)
# Release while the queued lift is still to meet its not-ready burst: Release must end it.
injector('lift-not-ready-then-release', script(ACCEPT, *[NOT_READY] * 4), pause, add(1, 5, 5),
         inject, remove(1), inject, release)

# The falters the injector meets without losing a touch, each under both readings of a refusal.
def storm(length):
    return op(SCRIPT | STORM, length - 4)


def wait(ms):
    return op(WAIT, max(0, (ms - 1) // 12))


for reading, suffix in [(TIMING_RULES, ''), (TIMING_RULES | REFUSAL_CHANGES_NOTHING, '-unchanged')]:
    injector('release-meets-a-storm' + suffix, touch, storm(6), release, screen=reading)
    injector('tap-through-a-storm' + suffix, storm(8), add(1, 100, 100), inject, remove(1),
             inject, settle, screen=reading)
    injector('lift-in-a-storm-then-touch-again' + suffix, touch, storm(8), remove(1), inject,
             wait(16), add(1, 100, 100), inject, settle, release, screen=reading)
    injector('move-and-lift-before-one-frame' + suffix, touch, move_to(1, 300, 300), remove(1),
             inject, settle, screen=reading)
    injector('display-change-keeping-bounds' + suffix, touch, op(SAME_DISPLAY), move(1, 1, 1),
             inject, settle, release, screen=reading)
    injector('host-quiet-after-a-dropped-end' + suffix, touch, storm(6), remove(1), inject,
             wait(200), settle, screen=reading)
    injector('press-and-hold-a-quiet-host' + suffix, touch, wait(400), move(1, 0, 0), inject,
             wait(700), move(1, 1, 1), inject, release, screen=reading)
    injector('pinch-in-a-storm' + suffix, add(1, 100, 100), add(2, 300, 300), inject,
             storm(9), move(1, 20, 20), move(2, -20, -20), inject, remove(1), remove(2), inject,
             settle, release, screen=reading)
    injector('refused-then-released' + suffix, touch, script(OTHER), move(1, 2, 2), inject,
             release, screen=reading)
injector('scaled-desktop', add(1, 1900, 1070), inject, move(1, 10, 0), inject, release,
         screen=SCALED)
injector('pool-refuses-then-storm', touch, op(FAIL_NEXT), move(1, 1, 1), inject, storm(5),
         move(1, 1, 1), inject, settle, release, screen=TIMING_RULES)
injector('frames-leave-out-allowed', add(1, 10, 10), add(2, 20, 20), inject, remove(2), inject,
         release, screen=FRAMES_MAY_LEAVE_OUT)
