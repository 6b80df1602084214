#!/usr/bin/python3
"""Calls between files of app/ per activation from the loop, from a trace of
trace_hook.c: python3 analyze.py BINARY TRACE [ROOT].

An activation begins where the loop (lib/) calls into app/: a descriptor's or
a timer's callback.  A file change is a call from a function of one app/*.cpp
into a function of another; the line statistics' counters (line_stats_*) and
the inline readers and writers of app/wire_format.h are left out
(HEADERS=1 counts the latter too).  Without ROOT: the activations by their
root with the fewest and most changes; with ROOT: that root's call lists."""
import collections
import os
import struct
import subprocess
import sys

binary, trace = sys.argv[1], sys.argv[2]
headers = os.environ.get('HEADERS') == '1'
recs = list(struct.iter_unpack('<QQQ', open(trace, 'rb').read()))
addrs = sorted({a for r in recs for a in (r[1], r[2])})
out = subprocess.run(['addr2line', '-f', '-C', '-e', binary] + ['%x' % a for a in addrs],
                     capture_output=True, text=True, check=True).stdout.split('\n')
sym = {}
for i, a in enumerate(addrs):
    fn = out[2 * i].replace('(anonymous namespace)::', '')
    name = fn.split('(')[0]
    where = out[2 * i + 1].split(':')[0]
    if name.startswith('wire::'):
        where = '/app/wire_format.h'
    sym[a] = (name, where)


def app_file(path):
    if '/app/' not in path or '/lib/app/' in path:
        return None
    return path.split('/app/')[-1]


stack, seq, cur = [], [], None
for kind, fn, site in recs:
    if kind != 1:
        if stack:
            stack.pop()
        continue
    fname, ffile = sym[fn]
    sname, sfile = sym[site]
    callee, caller = app_file(ffile), app_file(sfile)
    from_lib = '/lib/' in sfile and '/usr/' not in sfile
    if caller is None and not from_lib:
        # called from a template of a system header: the nearest app frame calls
        for _, af, nm in reversed(stack):
            if af:
                caller, sname = af, nm
                break
    stack.append((fn, callee, fname))
    if caller is None or cur is None or len(stack) == 1:
        cur = [fname, []]
        seq.append(cur)
        continue
    if (callee and callee != caller and not fname.startswith('line_stats') and
            (headers or not callee.endswith('.h'))):
        cur[1].append('%s:%s -> %s:%s' % (caller, sname, callee, fname))

if len(sys.argv) > 3:
    shown = collections.Counter(tuple(e) for root, e in seq if root == sys.argv[3])
    for calls, times in shown.most_common(4):
        print('== %s x%d: %d changes' % (sys.argv[3], times, len(calls)))
        for c in calls:
            print('   ', c)
else:
    by_root = collections.defaultdict(list)
    for root, e in seq:
        by_root[root].append(len(e))
    for root, v in sorted(by_root.items(), key=lambda x: -len(x[1])):
        print('%-28s n=%5d changes min=%d max=%d' % (root, len(v), min(v), max(v)))
