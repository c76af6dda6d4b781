#!/usr/bin/env python3
"""Where a relay's latency goes, from the scheduler's own record: runs one relay of the relay
benchmark at 5,000 datagrams/s from Orvane to both devices, records every scheduler event of the
machine with `perf sched record` for part of that run, and prints, for each of the relay's
threads, how long it waited from its wake-up until it ran (the scheduling delay), how long it ran,
and, for the waits longer than --over, what held the CPU meanwhile ('<idle>' is a CPU that was
idle and took that long to come back: on a virtual machine, the host's wake-up of a halted
virtual CPU).

With --flood, it records instead while the benchmark's cues go from Orvane at 100/s and device 1
floods its listen port flat out.

Usage: sched_attribution.py BENCH [--relay NAME] [--tandrel PATH] [--seconds S] [--over US]
                            [--flood]
BENCH is the relay benchmark's binary (build/bench/bench/relay/tandrel_bench_relay).
"""
import argparse
import bisect
import collections
import re
import subprocess
import sys
import tempfile
import time

TIMEHIST_ROW = re.compile(r'\s*([\d.]+)\s+\[(\d+)\]\s+(\S+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)')


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0


def record(arguments, data):
    # The cue runs, alone and then under the flood, last this long each.
    cue_seconds = arguments.seconds + 3
    loads = (['--latency', '0.1', '--flood', str(cue_seconds)] if arguments.flood
             else ['--latency', str(arguments.seconds + 4), '--flood', '0'])
    bench = subprocess.Popen(
        [arguments.bench, '--only', arguments.relay, '--steps', 'none', '--rounds', '1',
         '--idle', '0.5', '--show', '0.1'] + loads
        + (['--tandrel', arguments.tandrel] if arguments.tandrel else []),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pid = None
    for line in bench.stderr:
        found = re.search(r'runs as process (\d+)', line)
        if found:
            pid = found.group(1)
            break
    if pid is None:
        sys.exit('the benchmark did not start the relay')
    if arguments.flood:
        # The flood follows the last run of the second direction (its show load) and the cues
        # alone; it starts half a second before its cues.
        runs = 0
        for line in bench.stderr:
            runs += line.startswith('  D->O')
            if runs == 3:
                break
        time.sleep(cue_seconds + 1.5)
    else:
        # Ready, the idle measurement and its settling time: the 5,000/s run has begun.
        time.sleep(3)
    subprocess.run(['perf', 'sched', 'record', '-a', '-o', data, '--', 'sleep',
                    str(arguments.seconds)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    table, _ = bench.communicate()
    return pid, table


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('bench')
    parser.add_argument('--relay', default='tandrel')
    parser.add_argument('--tandrel')
    parser.add_argument('--seconds', type=float, default=5)
    parser.add_argument('--over', type=float, default=150, help='microseconds')
    parser.add_argument('--flood', action='store_true',
                        help='record under device 1\'s flood instead of at 5,000/s')
    arguments = parser.parse_args()

    data = tempfile.mktemp(prefix='tandrel-sched-', suffix='.data')
    pid, table = record(arguments, data)
    timehist = subprocess.run(['perf', 'sched', 'timehist', '-i', data], capture_output=True,
                              text=True).stdout

    # Who ran on each CPU when, and the relay's own threads' wake-ups.
    runs_by_cpu = collections.defaultdict(list)
    threads = collections.defaultdict(list)
    own = re.compile(r'\[(\d+/)?%s\]$' % pid)
    for line in timehist.splitlines():
        row = TIMEHIST_ROW.match(line)
        if not row:
            continue
        end, cpu, task = float(row.group(1)), int(row.group(2)), row.group(3)
        delay, ran = float(row.group(5)) / 1e3, float(row.group(6)) / 1e3
        runs_by_cpu[cpu].append((end - ran, end, re.sub(r'\[.*', '', task)))
        if own.search(task):
            threads[task].append((end, cpu, delay, ran))
    starts = {cpu: [run[0] for run in runs] for cpu, runs in runs_by_cpu.items()}

    if arguments.flood:
        print(f'{arguments.relay} (process {pid}), {arguments.seconds:g} s of cues at 100/s from '
              'Orvane to both devices while device 1 floods')
        for line in table.splitlines():
            if re.match(r'\| cue (p50|p99|max) under the flood', line):
                print('  ' + line.split('|')[1].strip() + ': ' + line.split('|')[2].strip())
    else:
        print(f'{arguments.relay} (process {pid}), {arguments.seconds:g} s of 5,000 datagrams/s '
              'from Orvane to both devices')
        for line in table.splitlines():
            if re.match(r'\| (p50|p99|max) latency at 5000/s', line):
                print('  ' + line.split('|')[1].strip() + ': ' + line.split('|')[2].strip())
                if line.startswith('| max'):
                    break
    for task, events in sorted(threads.items(), key=lambda item: -len(item[1])):
        delays = [event[2] * 1e6 for event in events]
        lengths = [event[3] * 1e6 for event in events]
        print(f'\n{task}: {len(events)} runs')
        print(f'  wake-up to running (us): p50 {percentile(delays, .5):.0f}, '
              f'p99 {percentile(delays, .99):.0f}, max {max(delays):.0f}')
        print(f'  running (us): p50 {percentile(lengths, .5):.0f}, '
              f'p99 {percentile(lengths, .99):.0f}, max {max(lengths):.0f}')
        holders = collections.Counter()
        long_waits = 0
        for end, cpu, delay, ran in events:
            if delay * 1e6 < arguments.over:
                continue
            long_waits += 1
            begin, until = end - ran - delay, end - ran
            first = max(bisect.bisect_left(starts[cpu], begin) - 1, 0)
            for start, stop, holder in runs_by_cpu[cpu][first:]:
                if start > until:
                    break
                overlap = min(stop, until) - max(start, begin)
                if overlap > 0:
                    holders[holder] += overlap * 1e6
        print(f'  waits over {arguments.over:g} us: {long_waits}, '
              f'{sum(holders.values()) / 1000:.1f} ms in all; the CPU was held by: ' +
              ', '.join(f'{name} {held / 1000:.1f} ms' for name, held in holders.most_common(6)))


if __name__ == '__main__':
    main()
