"""A scenario study on the sample project: 100 demand scenarios (each product's daily demand
scaled by a multiplier drawn from a seeded distribution) run in parallel, the production plan
and its cost gathered per scenario, and a plot of the cost distribution and of the production
bands over the calendar.

    python scenario_study.py [OUTPUT_FOLDER] [SCENARIOS]

The plot is written to OUTPUT_FOLDER (by default a folder in the temporary directory) and its
path is printed. On a Dask cluster the same study runs with ``client=Client(address)`` passed
to ``velto.run_scenarios`` (see docs/scenarios.md).
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pyarrow as pa

import velto

HERE = Path(__file__).resolve().parent
PROJECT = HERE / "planning.json"
SEED = 2024
# The plan's production covers demand with a margin.
FACTOR = 1.1


def demand_scenarios(count: int, seed: int = SEED) -> list[velto.Scenario]:
    """``count`` scenarios of daily demand: the demand of the CSV file, each product's scaled by
    a log-normal multiplier (median 1, about 20% spread)."""
    demand = pd.read_csv(HERE / "data" / "demand.csv", parse_dates=["day"])
    demand = demand.rename(columns={"product": "p", "day": "m", "demand": "Demand"})
    base = pa.Table.from_pandas(demand, preserve_index=False)
    products = sorted(demand["p"].unique())
    rng = np.random.default_rng(seed)
    scenarios = []
    for number in range(count):
        multipliers = dict(zip(products, rng.lognormal(0.0, 0.2, len(products))))
        scaled = base.set_column(2, "Demand", pa.array(
            demand["Demand"].to_numpy() * demand["p"].map(multipliers).to_numpy()))
        scenarios.append(velto.Scenario(f"demand {number + 1:03d}", data={"Demand": scaled},
                                        args={"Factor": FACTOR}))
    return scenarios


def plot(results: velto.ScenarioResults, path: Path) -> Path:
    cost = results.tables["Cost"].column("Cost").to_numpy()
    production = results.tables["Production"].to_pandas()
    daily = production.groupby(["scenario", "m"])["Production"].sum().unstack("scenario")
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5),
                                         gridspec_kw={"width_ratios": [1, 2]})
    left.hist(cost, bins=20, color="tab:blue", alpha=0.8)
    left.axvline(float(np.median(cost)), color="black", linestyle="--", label="median")
    left.set_title(f"Cost of the plan over {len(cost)} scenarios")
    # UnitCost is money per unit produced, in whatever currency the prices are.
    left.set_xlabel("cost of the plan (currency units)")
    left.set_ylabel("scenarios")
    left.legend()
    bands = daily.quantile([0.05, 0.25, 0.5, 0.75, 0.95], axis=1).T
    right.fill_between(bands.index, bands[0.05], bands[0.95], alpha=0.2, color="tab:green",
                       label="5% to 95%")
    right.fill_between(bands.index, bands[0.25], bands[0.75], alpha=0.4, color="tab:green",
                       label="25% to 75%")
    right.plot(bands.index, bands[0.5], color="darkgreen", label="median")
    right.set_title("Planned production per day, all products")
    right.set_xlabel("day")
    right.set_ylabel("units")
    right.set_ylim(bottom=0)
    right.legend(loc="lower center", ncol=3)
    figure.autofmt_xdate()
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return path


def main(output: Path, count: int) -> None:
    results = velto.run_scenarios(PROJECT, demand_scenarios(count), "PlanProduction",
                                  ["Production", "Cost"])
    if results.failed:
        raise SystemExit(f"{len(results.failed)} scenario(s) failed:\n"
                         f"{results.status.filter(pa.compute.invert(results.status['ok']))}")
    cost = results.tables["Cost"].column("Cost").to_numpy()
    seconds = results.status.column("seconds").to_numpy()
    print(f"{count} scenarios on {len(set(results.status['worker'].to_pylist()))} worker(s), "
          f"{seconds.mean() * 1000:.1f} ms each in the worker")
    print(f"cost: median {np.median(cost):,.0f}, 5% {np.quantile(cost, 0.05):,.0f}, "
          f"95% {np.quantile(cost, 0.95):,.0f}")
    print(f"plot of cost and production: {plot(results, output / 'scenarios.png')}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1
         else Path(tempfile.gettempdir()) / "velto-scenario-study",
         int(sys.argv[2]) if len(sys.argv) > 2 else 100)
