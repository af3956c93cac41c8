#!/usr/bin/env python3
"""The plain statements' time on a file, for the store benches' peers: Python's sqlite3 (Debian's
SQLite 3.40) runs the statements one after the other, fetching every row, RUNS times (after one
warm-up run); prints the median of the runs' totals in milliseconds.
Usage: plain_p50.py FILE RUNS SQL [SQL...]"""
import sqlite3
import sys
import time

path, runs, statements = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
db = sqlite3.connect(path)
times = []
for run in range(runs + 1):
    start = time.perf_counter()
    for sql in statements:
        db.execute(sql).fetchall()
    took = (time.perf_counter() - start) * 1000
    if run:
        times.append(took)
times.sort()
print("%.3f" % times[len(times) // 2])
