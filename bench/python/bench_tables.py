"""Benchmark of the whole-identifier roads on the grid project: a double parameter P(i, j) of
1,000,000 values over two sets of 1,000 elements. Each road is set beside its floor, measured
in the same run: the C++ program table_floor_bench (the runtime's batch entry points and Arrow
builders, no module layers; and the runtime's own floors: its batch read and write by element
number, a dictionary-encoded table built from element numbers, a memcpy of that table's
bytes), the per-value Python road, and dict(zip(...)). Also the peak resident memory of a
10,000,000-value identifier streamed into DuckDB, and the read of a calendar-indexed
identifier of as many values as P beside its own runtime batch read. Prints medians in milliseconds, the
ratios, the targets and the load average (the machine is shared: compare ratios of one run).

    .venv/bin/python bench/python/bench_tables.py [SIDE] [REPETITIONS]
"""

import datetime as dt
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc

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


PEAK_SCRIPT = """
import sys
import pyarrow as pa
import pyarrow.compute as pc
import veltopy
import veltopy_reference
api = veltopy.VeltoAPI(veltopy_reference.runtime_dir(), sys.argv[1], None, False)
api.walk_model(0)
pool = pa.default_memory_pool()
table = api.get_values_dataframe_arrow("P", [])
print(table.nbytes, pool.max_memory())
"""


def peak_memory(command):
    """The Arrow pool's peak while reading P into a table, in a process of its own: the pool's
    high-water mark cannot be reset, so any earlier table in this process would count."""
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, command], capture_output=True,
                         text=True, check=True).stdout.split()
    size, peak = int(out[0]), int(out[1])
    return (f"table size {size / 2**20:.1f} MiB, Arrow pool peak while reading "
            f"{peak / 2**20:.1f} MiB ({peak / size:.2f} times the table)")


FILLED_GRID = """
import gc
import sys
import duckdb
import pyarrow as pa
import veltopy
import veltopy_reference
from veltopy_reference.grid import grid_value
side = int(sys.argv[2])
api = veltopy.VeltoAPI(veltopy_reference.runtime_dir(), sys.argv[1], None, False)
api.walk_model(0)
# P filled a band of rows at a time, so that no whole table of it is ever held here.
columns = [f"J{c}" for c in range(side)]
for first in range(0, side, 100):
    rows = range(first, min(first + 100, side))
    api.add_values_dataframe_arrow("P", pa.table({
        "i": [f"I{r}" for r in rows for _ in columns], "j": columns * len(rows),
        "P": [grid_value(r, c, side) for r in rows for c in range(side)]}), {"update": True})
gc.collect()
"""

STREAM_SCRIPT = FILLED_GRID + """
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))

before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as clear:  # the peak (VmHWM) starts again from here
    clear.write("5")
reader = api.get_values_record_batches("P")
[(count, total)] = duckdb.sql("select count(*), sum(P) from reader").fetchall()
print(count, status("VmHWM:") - before, before)
"""


SCALING_SCRIPT = FILLED_GRID + """
import time
for categorical in (False, True):
    wall, processor = [], []
    # At least 15 reads and 0.1 s of them, and the least taken: the read's own cost, not
    # that of whatever else the machine did meanwhile (a shared 2-core machine swings the
    # median of the small reads by half from one run to the next; the least by a few percent).
    for _ in range(max(15, 20_000_000 // side**2)):
        start, start_processor = time.perf_counter(), time.process_time()
        api.get_values_dataframe_arrow("P", [], categorical)
        processor.append(time.process_time() - start_processor)
        wall.append(time.perf_counter() - start)
    print(min(wall) * 1e9 / side**2, min(processor) * 1e9 / side**2)
"""


SCALING_SIDES = (100, 1000, 2000)


def size_floors(folder, sides=SCALING_SIDES):
    """The runtime's batch read and write of the grid at each size (10,000 to 4,000,000
    values), in nanoseconds a value, by the floor program. Their own cost per value grows with
    the size as the data outgrows the caches; the roads over these floors at each size tell the
    module's share."""
    floors = {}
    for side in sides:
        path = os.path.join(folder, f"floor{side}.json")
        write_grid_project(path, side, side)
        out = subprocess.run([FLOOR_PROGRAM, path, str(max(5, 20_000_000 // side**2))],
                             capture_output=True, text=True, check=True).stdout.split()
        floor = dict(zip(out[0::2], out[1::2]))
        floors[side] = {road: float(floor[f"batch_{road}_ms"]) * 1e6 / side**2
                        for road in ("read", "write")}
    return floors


def spread(costs):
    return f"max/min {max(costs) / min(costs):.2f}"


def per_size(sides, costs, digits=1):
    return ", ".join(f"{side * side:,}: {cost:.{digits}f}" for side, cost in zip(sides, costs))


def read_scaling(floors, sides=SCALING_SIDES):
    """Nanoseconds per value of the utf8 and the dictionary-encoded read at each grid size
    (the least of many reads), each in a process of its own, in wall-clock and in processor
    time; the largest over the smallest, which a linear cost keeps near 1; and each read over
    the runtime's batch read at its size (the floor program's median)."""
    per_value = {}
    for side in sides:
        folder = tempfile.mkdtemp()
        command = write_grid_project(os.path.join(folder, "scaling.json"), side, side,
                                     data=False)
        out = subprocess.run([sys.executable, "-c", SCALING_SCRIPT, command, str(side)],
                             capture_output=True, text=True, check=True).stdout.split()
        per_value[side] = [float(field) for field in out]
    lines = []
    for position, road in enumerate(("read utf8", "read dictionary")):
        for clock, offset in (("wall", 0), ("processor", 1)):
            costs = [per_value[side][2 * position + offset] for side in sides]
            lines.append(f"{road}: {clock} ns per value at {per_size(sides, costs)}; "
                         f"{spread(costs)} (target <= 1.3)")
        over = [per_value[side][2 * position] / floors[side]["read"] for side in sides]
        lines.append(f"{road} over the runtime batch read: {per_size(sides, over, 2)}; "
                     f"{spread(over)}")
    costs = [floors[side]["read"] for side in sides]
    lines.append(f"floor: runtime batch read, ns per value at {per_size(sides, costs, 2)}; "
                 f"{spread(costs)}")
    return "\n".join(lines)


def stream_memory(side):
    """Peak resident memory above the resident size just before the stream starts, while
    DuckDB sums P of side*side values streamed from the module, in a process of its own."""
    folder = tempfile.mkdtemp()
    command = write_grid_project(os.path.join(folder, "stream.json"), side, side, data=False)
    out = subprocess.run([sys.executable, "-c", STREAM_SCRIPT, command, str(side)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return "stream into DuckDB failed: " + out.stderr.strip().splitlines()[-1]
    count, above, before = (int(field) for field in out.stdout.split())
    return (f"stream of {count:,} values into DuckDB: peak resident memory {above / 2**20:.1f} "
            f"MiB above the {before / 2**20:.0f} MiB before the stream (target <= 64 MiB)")


def read_categorical(api):
    """The identifier with dictionary-encoded index columns, as the module's best road gives it."""
    try:
        return api.get_values_dataframe_arrow("P", [], True)
    except TypeError:  # no categorical road: encode the utf8 columns afterwards
        table = api.get_values_dataframe_arrow("P", [])
        for position, name in enumerate(("i", "j")):
            table = table.set_column(position, name, pc.dictionary_encode(table[name]))
        return table


def write_categorical(api, table):
    """A dictionary-encoded table written back, by the module's best road for it."""
    try:
        api.add_values_dataframe_arrow("P", table, {})
    except Exception:  # dictionary columns refused: cast to utf8 first
        api.add_values_dataframe_arrow("P", table.cast(pa.schema(
            [pa.field(f.name, pa.utf8() if pa.types.is_dictionary(f.type) else f.type)
             for f in table.schema])), {})


LINEAR_SCRIPT = """
import sys, time
import veltopy, veltopy_reference
api = veltopy.VeltoAPI(veltopy_reference.runtime_dir(), sys.argv[1], None, False)
api.walk_model(0)
plain = api.get_values_dataframe_arrow("P", [])
coded = api.get_values_dataframe_arrow("P", [], True)
for table in (plain, coded):
    times = []
    # Enough writes that the short ones are not one timer tick, the least taken (as reads).
    for _ in range(max(5, 2_000_000 // table.num_rows)):
        start = time.process_time()
        api.add_values_dataframe_arrow("P", table, {})
        times.append(time.process_time() - start)
    print(min(times) / table.num_rows * 1e9)
"""


def linear_writes(folder, floors, sides=SCALING_SIDES):
    """Processor time per value of the two writes from 10,000 to 4,000,000 values, each grid in
    a process of its own (one project per process); processor time, as the machine is shared.
    Each beside the runtime's batch write at its size."""
    costs = {}
    for side in sides:
        command = write_grid_project(os.path.join(folder, f"grid{side}.json"), side, side)
        out = subprocess.run([sys.executable, "-c", LINEAR_SCRIPT, command], capture_output=True,
                             text=True, check=True).stdout.split()
        costs[side] = [float(field) for field in out]
    lines = []
    for position, road in enumerate(("write from utf8", "write from dictionary")):
        road_costs = [costs[side][position] for side in sides]
        over = [costs[side][position] / floors[side]["write"] for side in sides]
        lines.append(f"{road}: processor ns per value at {per_size(sides, road_costs)}; "
                     f"{spread(road_costs)} (target <= 1.3); over the runtime batch write "
                     f"{per_size(sides, over, 2)}")
    write_floor = [floors[side]["write"] for side in sides]
    lines.append(f"floor: runtime batch write, ns per value at {per_size(sides, write_floor)}; "
                 f"{spread(write_floor)}")
    return "\n".join(lines)


def write_calendar_project(path, side):
    """P(i, j) of side*side values as in the grid project, with J a calendar of side days
    (index j) instead of a set: the floor program reads it by the same names."""
    days = [(dt.date(2000, 1, 1) + dt.timedelta(days=c)).isoformat() for c in range(side)]
    rows = [f"I{r}" for r in range(side)]
    model = {"roots": [{"name": "Dated", "nodes": [
        {"kind": "set", "name": "I", "index": ["i"], "elements": rows},
        {"kind": "calendar", "name": "J", "index": ["j"], "begin": days[0], "end": days[-1]},
        {"kind": "parameter", "name": "P", "domain": ["i", "j"], "data": [
            [rows[r], days[c], r * side + c + 0.5] for r in range(side) for c in range(side)]},
    ]}]}
    with open(path, "w", encoding="utf-8") as out:
        json.dump(model, out)
    return f'"{path}"'


CALENDAR_SCRIPT = """
import statistics, sys, time
import veltopy, veltopy_reference
api = veltopy.VeltoAPI(veltopy_reference.runtime_dir(), sys.argv[1], None, False)
api.walk_model(0)
for categorical in (False, True):
    times = []
    for _ in range(int(sys.argv[2])):
        start = time.perf_counter()
        api.get_values_dataframe_arrow("P", [], categorical)
        times.append((time.perf_counter() - start) * 1000)
    print(statistics.median(times))
"""


def calendar_read(folder, side, repetitions):
    """The read of P over a set and a calendar (timestamps for the calendar column), utf8 and
    dictionary-encoded, each beside the runtime batch read of the same identifier; in a
    process of its own (one project a process)."""
    path = os.path.join(folder, "calendar.json")
    command = write_calendar_project(path, side)
    out = subprocess.run([FLOOR_PROGRAM, path, str(repetitions)], capture_output=True, text=True,
                         check=True).stdout.split()
    runtime_read = float(dict(zip(out[0::2], out[1::2]))["batch_read_ms"])
    reads = subprocess.run([sys.executable, "-c", CALENDAR_SCRIPT, command, str(repetitions)],
                           capture_output=True, text=True, check=True).stdout.split()
    return [(f"read calendar-indexed{' dictionary' if categorical else ''}", float(ms),
             "runtime read", runtime_read, None)
            for categorical, ms in zip((False, True), reads)]


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "grid.json")
    command = write_grid_project(path, side, side)
    out = subprocess.run([FLOOR_PROGRAM, path, str(repetitions)], capture_output=True, text=True,
                         check=True).stdout.split()
    floor = {key: float(value) for key, value in zip(out[0::2], out[1::2])}
    floor_read, floor_write = floor["read_ms"], floor["write_ms"]
    runtime_read, runtime_write = floor["batch_read_ms"], floor["batch_write_ms"]
    codes_read = runtime_read + floor["codes_table_ms"]

    class Project:
        pass

    api = veltopy.VeltoAPI(veltopy_reference.runtime_dir(), command, Project(), False)
    api.walk_model(0)
    results = []

    table = api.get_values_dataframe_arrow("P", [])
    read = median_ms(lambda: api.get_values_dataframe_arrow("P", []), repetitions)
    write = median_ms(lambda: api.add_values_dataframe_arrow("P", table, {}), repetitions)
    categorical = median_ms(lambda: read_categorical(api), repetitions)
    coded = read_categorical(api)
    write_coded = median_ms(lambda: write_categorical(api, coded), repetitions)
    results.append(("floor: runtime batch read", runtime_read, None, None, None))
    results.append(("floor: runtime batch write", runtime_write, None, None, None))
    results.append(("floor: codes to dictionary table", floor["codes_table_ms"], None, None, None))
    results.append(("floor: memcpy of the table's bytes", floor["memcpy_ms"], None, None, None))
    results.append(("read utf8", read, "runtime read", runtime_read, 4))
    results.append(("read dictionary", categorical, "runtime read + codes", codes_read, 2))
    results.append(("write from utf8", write, "runtime write", runtime_write, 2.5))
    results.append(("write from dictionary", write_coded, "runtime write", runtime_write, 1.5))
    # The same rows as a stream of 64 Ki-row batches, written batch by batch as one write.
    def write_stream():
        batches = coded.to_batches(max_chunksize=1 << 16)
        api.add_values_dataframe_arrow("P", pa.RecordBatchReader.from_batches(coded.schema,
                                                                              batches), {})

    results.append(("write from a dictionary stream", median_ms(write_stream, repetitions),
                    "runtime write", runtime_write, None))
    # With update over every value: the put-back keeps the old value at each written tuple.
    update = median_ms(lambda: api.add_values_dataframe_arrow("P", coded, {"update": True}),
                       repetitions)
    results.append(("write with update from dictionary", update, "runtime write", runtime_write,
                    None))
    results.append(("read utf8", read, "C++ utf8 floor", floor_read, None))
    results.append(("write from utf8", write, "C++ utf8 floor", floor_write, None))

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

    results.append(("read utf8", read, "get_value loop", median_ms(per_value_read, 1), None))
    results.append(("write from utf8", write, "add_value loop", median_ms(per_value_write, 1),
                    None))

    values = api.get_values("P")
    keys = [(rows[r], columns[c]) for r in range(side) for c in range(side)]
    numbers = [values[k] for k in keys]
    zip_floor = median_ms(lambda: dict(zip(keys, numbers)), repetitions)
    results.append(("get_values", median_ms(lambda: api.get_values("P"), repetitions),
                    "dict(zip)", zip_floor, None))
    results.append(("add_values", median_ms(lambda: api.add_values("P", values, {}), repetitions),
                    "dict(zip)", zip_floor, None))

    results.extend(calendar_read(folder, side, repetitions))

    del table, coded
    print(peak_memory(command))
    # The sizes before the stream: a process of 10,000,000 values leaves the kernel busy
    # reclaiming its memory for a while after it ends.
    floors = size_floors(folder)
    print(linear_writes(folder, floors))
    print(read_scaling(floors))
    print(stream_memory(3163))

    print(f"{side}x{side} values, medians of {repetitions}; load average "
          + " ".join(f"{load:.1f}" for load in os.getloadavg()))
    print(f"{'road':36} {'ms':>8}  {'floor':20} {'ms':>8}  {'ratio':>6}  target")
    for road, ms, floor_name, floor_ms, target in results:
        if floor_name is None:
            print(f"{road:36} {ms:8.1f}")
            continue
        goal = f"<= {target}" if target else ""
        print(f"{road:36} {ms:8.1f}  {floor_name:20} {floor_ms:8.1f}  {ms / floor_ms:6.2f}  {goal}")


if __name__ == "__main__":
    main()
