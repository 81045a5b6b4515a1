"""A planning study on the sample project: daily demand and prices from CSV files go into the
model, the planning procedures run, and the plan comes back as a table, a short report and a
plot of production over the calendar.

    python planning_study.py [OUTPUT_FOLDER]

The plot is written to OUTPUT_FOLDER (by default a folder in the temporary directory) and its
path is printed.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed

import matplotlib.pyplot as plt
import pandas as pd

import velto

HERE = Path(__file__).resolve().parent
# The CSV files name their columns for people; the model names its indices p (products) and
# m (days of the calendar Months).
CSV_TO_MODEL = {"product": "p", "day": "m", "demand": "Demand", "price": "Price"}


def load_inputs(folder: Path) -> tuple[pd.DataFrame, pd.DataFrame]:
    demand = pd.read_csv(folder / "demand.csv", parse_dates=["day"]).rename(columns=CSV_TO_MODEL)
    prices = pd.read_csv(folder / "prices.csv").rename(columns=CSV_TO_MODEL)
    return demand, prices


def plan(project: velto.Project, demand: pd.DataFrame, prices: pd.DataFrame,
         factor: float) -> pd.DataFrame:
    """Pushes the inputs, runs the procedures and returns the production plan per product and
    day."""
    project["Demand"].assign(demand)
    project["Price"].assign(prices)
    project.run("PlanProduction", Factor=factor)
    project.run("ComputeTotals", Scale=1.0)
    return project["Production"].to_pandas()


def report(project: velto.Project, production: pd.DataFrame) -> str:
    per_product = production.groupby("p")["Production"].agg(["sum", "mean", "max"])
    share = project["DemandShare"].to_pandas().set_index("p")["DemandShare"]
    per_product["share of demand"] = share
    lines = [
        f"Plan for {project['PlanName'].value}, {production['m'].min():%d %b} to "
        f"{production['m'].max():%d %b %Y}",
        f"total demand {project['TotalDemand'].value:,.0f} units, "
        f"revenue {project['Revenue'].value:,.2f}",
        "",
        per_product.round(2).rename(columns={"sum": "total", "mean": "per day",
                                             "max": "peak day"}).to_string(),
    ]
    return "\n".join(lines)


def plot(production: pd.DataFrame, path: Path) -> Path:
    by_day = production.pivot(index="m", columns="p", values="Production")
    figure, axes = plt.subplots(figsize=(9, 4.5))
    by_day.plot(ax=axes)
    axes.set_title("Planned production per day")
    axes.set_xlabel("day")
    axes.set_ylabel("units")
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return path


def main(output: Path) -> None:
    demand, prices = load_inputs(HERE / "data")
    with velto.Project.open(HERE / "planning.json") as project:
        production = plan(project, demand, prices, factor=1.1)
        print(report(project, production))
        print(f"\nplot of production: {plot(production, output / 'production.png')}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1
         else Path(tempfile.gettempdir()) / "velto-planning-study")
