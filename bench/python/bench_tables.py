"""Benchmark of the whole-identifier roads on the grid project: a double parameter P(i, j) of
1,000,000 values over two sets of 1,000 elements. Each road is set beside its floor, measured
in the same run: the C++ program table_floor_bench (the runtime's batch entry points and Arrow
builders, no module layers), the per-value Python road, and dict(zip(...)). Prints medians in
milliseconds and the ratios.

    .venv/bin/python bench/python/bench_tables.py [SIDE] [REPETITIONS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

import pyarrow as pa

import veltopy
import veltopy_reference
from veltopy_reference.grid import write_grid_project

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FLOOR_PROGRAM = os.path.join(ROOT, "build", "bench", "bench", "velto_api_py", "table_floor_bench")


def median_ms(work, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "grid.json")
    command = write_grid_project(path, side, side)
    floor = subprocess.run([FLOOR_PROGRAM, path, str(repetitions)], capture_output=True, text=True,
                           check=True).stdout.split()
    floor_read, floor_write = float(floor[1]), float(floor[3])

    class Project:
        pass

    api = veltopy.VeltoAPI(veltopy_reference.runtime_dir(), command, Project(), False)
    api.walk_model(0)
    results = []

    table = api.get_values_dataframe_arrow("P", [])
    read = median_ms(lambda: api.get_values_dataframe_arrow("P", []), repetitions)
    write = median_ms(lambda: api.add_values_dataframe_arrow("P", table, {}), repetitions)
    results.append(("read table", read, "C++ floor", floor_read))
    results.append(("write table", write, "C++ floor", floor_write))

    # The per-value roads, once each (they take seconds).
    rows = [f"I{r}" for r in range(side)]
    columns = [f"J{c}" for c in range(side)]

    def per_value_read():
        names_i, names_j, values = [], [], []
        at = veltopy.int_vector([0, 0])
        for r in range(side):
            for c in range(side):
                at[0], at[1] = r + 1, c + 1
                names_i.append(rows[r])
                names_j.append(columns[c])
                values.append(api.get_value("P", at))
        return pa.table({"i": names_i, "j": names_j, "P": values})

    def per_value_write():
        numbers_i = {name: n + 1 for n, name in enumerate(rows)}
        numbers_j = {name: n + 1 for n, name in enumerate(columns)}
        at = veltopy.int_vector([0, 0])
        data = table.to_pydict()
        for name_i, name_j, value in zip(data["i"], data["j"], data["P"]):
            at[0], at[1] = numbers_i[name_i], numbers_j[name_j]
            api.add_value("P", at, value, {"update": True})

    results.append(("read table", read, "get_value loop", median_ms(per_value_read, 1)))
    results.append(("write table", write, "add_value loop", median_ms(per_value_write, 1)))

    values = api.get_values("P")
    keys = [(rows[r], columns[c]) for r in range(side) for c in range(side)]
    numbers = [values[k] for k in keys]
    zip_floor = median_ms(lambda: dict(zip(keys, numbers)), repetitions)
    results.append(("get_values", median_ms(lambda: api.get_values("P"), repetitions),
                    "dict(zip)", zip_floor))
    results.append(("add_values", median_ms(lambda: api.add_values("P", values, {}), repetitions),
                    "dict(zip)", zip_floor))

    del table
    tracemalloc.start()
    pool = pa.default_memory_pool()
    before = pool.bytes_allocated()
    table = api.get_values_dataframe_arrow("P", [])
    peak = pool.max_memory()
    print(f"table size {table.nbytes / 2**20:.1f} MiB, Arrow pool peak {peak / 2**20:.1f} MiB "
          f"(before {before / 2**20:.1f} MiB)")

    print(f"{'road':14} {'ms':>9}  {'floor':16} {'ms':>9}  ratio")
    for road, ms, floor_name, floor_ms in results:
        print(f"{road:14} {ms:9.1f}  {floor_name:16} {floor_ms:9.1f}  {ms / floor_ms:6.2f}")


if __name__ == "__main__":
    main()
