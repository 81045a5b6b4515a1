"""A user's script as a type checker sees it: the test suite checks it with ``mypy --strict``
and runs it on the sample project."""

from __future__ import annotations

import datetime as dt

import pandas as pd

import velto
import veltopy_reference

# What a user writes from the column names of their CSV files.
DEMAND_COLUMNS = {"product": "p", "day": "m", "units": "Demand"}


def main() -> None:
    with velto.Project.open(veltopy_reference.sample_project()) as project:
        # By name, as at the prompt: the class depends on the model, so the checker takes it
        # as it comes.
        project["Plants"].add("East")
        plants: int = len(project["Plants"])
        total: float = project["TotalDemand"].value

        # The typed accessors: the checker knows what each storage gives.
        products: velto.Set = project.set("Products")
        demand: velto.NumericParameter = project.parameter("Demand")
        bread: float = demand["Bread", dt.date(2024, 1, 1)]
        demand["Bread", "2024-01-02"] = bread + 1
        capacity: float = project.parameter("Capacity")["North"]
        name: str = project.string_parameter("PlanName").value
        label: str = project.string_parameter("ProductLabel")["Cake"]
        plant: str | None = project.element_parameter("MainPlant")["Bread"]
        horizon: float = project.scalar("Horizon").value
        run = project.procedure("ComputeTotals")
        result: int = run(Scale=1.0)
        stored: dict[velto.StoredKey, float] = dict(demand)

        frame: pd.DataFrame = demand.to_pandas(columns=DEMAND_COLUMNS)
        demand.assign(frame, columns=DEMAND_COLUMNS)
        demand.update(frame, columns=DEMAND_COLUMNS)
        demand.replace(frame, columns=DEMAND_COLUMNS)
        for key, value in demand.items():
            print(key, value)
        cakes: dict[velto.StoredKey, float] = demand["Cake", :]
        maybe: float | None = demand.get(("Cake", "2024-01-01"))
        dense = demand.to_dense()
        table: pd.DataFrame = demand.pivot(index="p", columns="m")
        print(cakes, maybe, dense, table, demand.description)
        print(plants, total, list(products), bread, capacity, name, label, plant, horizon,
              result, len(stored), velto.__version__)


if __name__ == "__main__":
    main()
