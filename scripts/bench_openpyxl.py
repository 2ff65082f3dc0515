#!/usr/bin/python3
"""Times openpyxl writing and reading the 10,000 ledger rows that
bench/xlsx_bench.cpp exports and imports, as an outside reference for those
figures. Run by scripts/bench when Debian's python3-openpyxl is installed
(this is /usr/bin/python3 on purpose); prints the best of a few runs.

usage: scripts/bench_openpyxl.py [runs]
"""
import io
import sys
import time

import openpyxl

ROWS = 10_000
# The same spread as bench/xlsx_bench.cpp.
LOCATION_KINDS = 40
RANGE_KINDS = 12
PHONE_BASE = 13_800_000_000


def ledger_rows():
    rows = [["设备名称", "位置", "控制范围", "维护电话"]]
    for i in range(ROWS):
        rows.append([f"水泵{i}", f"{i % LOCATION_KINDS}号楼地下室", f"生活给水{i % RANGE_KINDS}",
                     str(PHONE_BASE + i)])
    return rows


def write(rows):
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("设备台账")
    for row in rows:
        ws.append(row)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def read(data, read_only):
    wb = openpyxl.load_workbook(io.BytesIO(data), read_only=read_only)
    ws = wb.worksheets[0]
    rows = [["" if v is None else str(v) for v in row] for row in ws.iter_rows(values_only=True)]
    wb.close()
    return rows


def best_of(runs, fn):
    best = None
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rows = ledger_rows()
    t_write, data = best_of(runs, lambda: write(rows))
    t_read, back = best_of(runs, lambda: read(data, read_only=False))
    t_read_ro, back_ro = best_of(runs, lambda: read(data, read_only=True))
    if back != rows or back_ro != rows:
        print("bench_openpyxl: rows read back differ from rows written", file=sys.stderr)
        return 1
    print(f"openpyxl {openpyxl.__version__}, {ROWS} rows x 4 columns, best of {runs}:")
    print(f"  write (write_only)   {t_write * 1000:9.1f} ms  {len(data)} bytes")
    print(f"  read                 {t_read * 1000:9.1f} ms")
    print(f"  read (read_only)     {t_read_ro * 1000:9.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
