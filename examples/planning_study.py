"""A planning study on the sample project: daily demand and prices from CSV files go into the
model under their own column names, the planning procedures run, and the plan comes back as a
table, a report per product with units, and a slide-sized plot of demand beside planned
production over the calendar.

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
# m (days of the calendar Months). One mapping per identifier serves both ways.
DEMAND_COLUMNS = {"product": "p", "day": "m", "demand": "Demand"}
PRICE_COLUMNS = {"product": "p", "price": "Price"}
PRODUCTION_COLUMNS = {"product": "p", "day": "m", "production": "Production"}
# A slide: 1600 x 900 pixels, 16 x 9 inches at 100 dots per inch.
SLIDE_INCHES, SLIDE_DPI = (16.0, 9.0), 100
DEMAND_COLOUR, PRODUCTION_COLOUR = "0.80", "#1f5fa8"


def load_inputs(folder: Path) -> tuple[pd.DataFrame, pd.DataFrame]:
    demand = pd.read_csv(folder / "demand.csv", parse_dates=["day"])
    prices = pd.read_csv(folder / "prices.csv")
    return demand, prices


def plan(project: velto.Project, demand: pd.DataFrame, prices: pd.DataFrame,
         factor: float) -> pd.DataFrame:
    """Pushes the inputs, runs the procedures and returns demand and planned production per
    product and day, with the CSV files' column names."""
    project.parameter("Demand").replace(demand, columns=DEMAND_COLUMNS)
    project.parameter("Price").replace(prices, columns=PRICE_COLUMNS)
    project.run("PlanProduction", Factor=factor)
    project.run("ComputeTotals", Scale=1.0)
    production = project.parameter("Production").to_pandas(columns=PRODUCTION_COLUMNS)
    return production.merge(project.parameter("Demand").to_pandas(columns=DEMAND_COLUMNS),
                            on=["product", "day"], how="outer").fillna(0.0)


def report(project: velto.Project, plan_frame: pd.DataFrame) -> str:
    """The plan per product, in the order of the set Products, each column with its unit."""
    products = project.set("Products").elements
    by_product = plan_frame.groupby("product").agg(
        demand=("demand", "sum"), production=("production", "sum"),
        per_day=("production", "mean"), peak=("production", "max")).reindex(products)
    share = project.parameter("DemandShare").to_pandas(index=True)["DemandShare"]
    price = project.parameter("Price").to_pandas(index=True)["Price"]
    # What each column holds over its unit, every number formatted for reading.
    columns = {
        ("demand", "units"): (by_product["demand"], "{:,.0f}"),
        ("planned production", "units"): (by_product["production"], "{:,.0f}"),
        ("production per day", "units/day"): (by_product["per_day"], "{:,.1f}"),
        ("peak day", "units"): (by_product["peak"], "{:,.1f}"),
        ("share of demand", "%"): (share.reindex(products) * 100, "{:.1f}"),
        ("price", "per unit"): (price.reindex(products), "{:.2f}"),
    }
    table = pd.DataFrame({heading: [form.format(number) for number in values]
                          for heading, (values, form) in columns.items()},
                         index=pd.Index(products, name="product"))
    lines = [
        f"{project.string_parameter('PlanName').value}: {_period(plan_frame)}",
        f"total demand {project.scalar('TotalDemand').value:,.0f} units, "
        f"revenue at these prices {project.scalar('Revenue').value:,.2f}",
        "",
        # Three blanks between columns, so that their two-line headings stay apart.
        table.to_string(col_space={heading: max(map(len, heading)) + 3 for heading in columns}),
    ]
    return "\n".join(lines)


def _period(plan_frame: pd.DataFrame) -> str:
    first, last = plan_frame["day"].min(), plan_frame["day"].max()
    return f"{first.day} {first:%B} to {last.day} {last:%B %Y}"


def plot(plan_frame: pd.DataFrame, products: list[str], plan_name: str, path: Path) -> Path:
    """Demand beside planned production, a panel per product (each on its own scale, so small
    products read as well as large ones), at slide size."""
    columns = 2
    rows = -(-len(products) // columns)
    figure, panels = plt.subplots(rows, columns, figsize=SLIDE_INCHES, sharex=True,
                                  squeeze=False)
    for axes, product in zip(panels.flat, products):
        days = plan_frame[plan_frame["product"] == product].sort_values("day")
        axes.fill_between(days["day"], days["demand"], color=DEMAND_COLOUR, linewidth=0,
                          label="demand")
        axes.plot(days["day"], days["production"], color=PRODUCTION_COLOUR, linewidth=1.8,
                  label="planned production")
        axes.set_title(product, loc="left", fontsize=18, fontweight="bold")
        axes.set_title(f"demand {days['demand'].sum():,.0f}, planned "
                       f"{days['production'].sum():,.0f} units", loc="right", fontsize=14,
                       color="0.35")
        axes.set_xlim(days["day"].min(), days["day"].max())
        axes.set_ylim(bottom=0)
        axes.set_ylabel("units per day", fontsize=14)
        axes.grid(True, color="0.88", linewidth=0.8)
        axes.set_axisbelow(True)
        axes.tick_params(labelsize=14)
        axes.spines[["top", "right"]].set_visible(False)
        # Months labelled, weeks (from Monday) ticked.
        months = pd.date_range(days["day"].min(), days["day"].max(), freq="MS")
        axes.set_xticks(list(months), labels=[f"{month:%b %Y}" for month in months])
        axes.set_xticks(list(pd.date_range(days["day"].min(), days["day"].max(),
                                           freq="W-MON")), minor=True)
    for axes in panels.flat[len(products):]:
        axes.set_visible(False)
    # Title, then the one legend for every panel under it, outside the data.
    figure.suptitle(f"{plan_name}: demand and planned production per day, "
                    f"{_period(plan_frame)}", x=0.01, y=0.985, ha="left", fontsize=22)
    handles, labels = panels.flat[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper left", ncols=2, fontsize=16, frameon=False,
                  bbox_to_anchor=(0.005, 0.935))
    figure.tight_layout(rect=(0, 0, 1, 0.9), h_pad=2.0, w_pad=3.0)
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=SLIDE_DPI)
    plt.close(figure)
    return path


def main(output: Path) -> None:
    demand, prices = load_inputs(HERE / "data")
    with velto.Project.open(HERE / "planning.json") as project:
        plan_frame = plan(project, demand, prices, factor=1.1)
        print(report(project, plan_frame))
        drawn = plot(plan_frame, project.set("Products").elements,
                     project.string_parameter("PlanName").value, output / "production.png")
        print(f"\nplot of production: {drawn}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1
         else Path(tempfile.gettempdir()) / "velto-planning-study")
