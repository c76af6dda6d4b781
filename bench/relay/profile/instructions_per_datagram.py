#!/usr/bin/env python3
"""User-space instructions per relayed datagram, counted by callgrind: independent of the machine's
load, for comparing changes to the relay's own work per datagram.

The relay runs twice under callgrind, relaying a warm-up of 100 datagrams of the benchmark's mix
from Orvane to both devices, then COUNT more, or none for as long; the difference of the two
totals over COUNT is the cost of one datagram, all threads together. Datagrams go one at a time (each waits until both
devices have it, and a few milliseconds more, so each has its own wake-ups) or, with --burst B, B
at once. The same difference
is printed for the entry points that split the cost: Qt's event loop around each wake-up, the run
loop's serving of posted calls (decoding, encoding, sending), and the receive thread.

Usage: instructions_per_datagram.py RELAY [--count N] [--burst B] [--keep FOLDER]
"""
import argparse
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def padded(data):
    return data + b'\0' * (4 - len(data) % 4)


def message(address, tags, arguments):
    return padded(address.encode()) + padded((',' + tags).encode()) + arguments


MESSAGES = [message('/cue/1/go', '', b''),
            message('/fader/3', 'f', struct.pack('>f', 0.5)),
            message('/osc/msg', 'sif', padded(b'hello') + struct.pack('>if', 42, 1.5))]
BUNDLE = padded(b'#bundle') + struct.pack('>Q', 1) + b''.join(
    struct.pack('>i', len(m)) + m for m in MESSAGES)
MIX = MESSAGES + [BUNDLE]

# Entry points whose inclusive cost is shown, as callgrind_annotate names them.
ENTRY_POINTS = [
    ('Qt event loop, per wake-up and all it dispatches', r'g_main_context_iteration|QEventDispatcherUNIX::processEvents'),
    ('  serving posted calls (decode, encode, send)', r'RunLoopAdapter::serve\(\)'),
    ('receive thread (receive, copy, post)', r'KXOSCListener::receiveLoop'),
    ('memory allocation (malloc and free, both threads)', r'^(malloc|free)$'),
]


def udp_socket(port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.1', port))
    return sock


def free_port():
    with udp_socket() as sock:
        return sock.getsockname()[1]


def relay(sender, sinks, port, count, burst):
    for first in range(0, count, burst):
        if burst == 1:
            # The main thread's turn (at most a millisecond) is over before the next one comes,
            # so that every datagram pays for its own wake-up, as at low rates.
            time.sleep(0.003)
        size = min(burst, count - first)
        for index in range(first, first + size):
            sender.sendto(MIX[index % len(MIX)], ('127.0.0.1', port))
        for sink in sinks:
            for _ in range(size):
                if not select.select([sink], [], [], 30)[0]:
                    sys.exit('a datagram was not relayed within 30 s')
                sink.recv(65536)


def run(executable, count, burst, output, idle_seconds=0.0):
    """Relays `count` datagrams after the warm-up, or none and waits `idle_seconds` instead;
    returns how long the relaying took."""
    sinks = [udp_socket() for _ in range(3)]
    listen = [free_port() for _ in range(3)]
    home = tempfile.mkdtemp(prefix='tandrel-instructions-')
    os.makedirs(home + '/tandrel')
    ports = [sink.getsockname()[1] for sink in sinks]
    with open(home + '/tandrel/tandrel.conf', 'w') as settings:
        settings.write(f'orvaneSendPort={ports[0]}\norvaneListenPort={listen[0]}\n'
                       f'device1Host=127.0.0.1\ndevice1SendPort={ports[1]}\n'
                       f'device1ListenPort={listen[1]}\n'
                       f'device2Host=127.0.0.1\ndevice2SendPort={ports[2]}\n'
                       f'device2ListenPort={listen[2]}\n')
    environment = dict(os.environ, XDG_CONFIG_HOME=home, HOME=home)
    process = subprocess.Popen(
        ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + output, executable],
        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in process.stderr:
        if b'relaying' in line:
            break
    else:
        sys.exit('the relay ended before it relayed: ' + executable)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        # One-off work (fonts, the window's first paint, lazy binding) falls in the warm-up and
        # the pause after it, in both runs alike.
        relay(sender, sinks[1:], listen[0], 100, 1)
        time.sleep(3)
        began = time.monotonic()
        relay(sender, sinks[1:], listen[0], count, burst)
        time.sleep(idle_seconds)
        took = time.monotonic() - began
    process.send_signal(signal.SIGTERM)
    process.wait()
    for sink in sinks:
        sink.close()
    return took


def costs(output):
    text = subprocess.run(['callgrind_annotate', '--inclusive=yes', '--threshold=100', output],
                          capture_output=True, text=True, check=True).stdout
    totals = {}
    for line in text.splitlines():
        found = re.match(r'\s*([\d,]+)\s+(?:\([^)]*\)\s+)?\S*?:(.*?) \[', line)
        if found:
            name = found.group(2).strip()
            totals[name] = totals.get(name, 0) + int(found.group(1).replace(',', ''))
        total = re.match(r'\s*([\d,]+)\s+(?:\([^)]*\)\s+)?PROGRAM TOTALS', line)
        if total:
            totals['PROGRAM TOTALS'] = int(total.group(1).replace(',', ''))
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('relay')
    parser.add_argument('--count', type=int, default=3000)
    parser.add_argument('--burst', type=int, default=1)
    parser.add_argument('--keep', help='keep the callgrind files in this folder')
    arguments = parser.parse_args()
    folder = arguments.keep or tempfile.mkdtemp(prefix='tandrel-callgrind-')
    os.makedirs(folder, exist_ok=True)
    runs = [os.path.join(folder, 'callgrind.0'), os.path.join(folder, 'callgrind.n')]
    # The run without datagrams lasts as long as the one with them, so that what the relay does
    # by the clock (its senders' timers) cancels out too.
    took = run(arguments.relay, arguments.count, arguments.burst, runs[1])
    run(arguments.relay, 0, arguments.burst, runs[0], idle_seconds=took)
    before, after = costs(runs[0]), costs(runs[1])

    def per_datagram(pattern):
        names = [name for name in after if re.search(pattern, name)]
        # Recursive entries ('2) are inside their first appearance already.
        names = [name for name in names if "'" not in name]
        return sum(after[name] - before.get(name, 0) for name in names) / arguments.count

    shape = 'one at a time' if arguments.burst == 1 else f'in bursts of {arguments.burst}'
    print(f'{arguments.relay}: {arguments.count} datagrams {shape}, Orvane to both devices')
    print(f'  {per_datagram("^PROGRAM TOTALS$"):8.0f}  instructions per datagram, all threads')
    for label, pattern in ENTRY_POINTS:
        print(f'  {per_datagram(pattern):8.0f}  {label}')


if __name__ == '__main__':
    main()
