"""The work: a DataFrame, a derived column, a workbook written and read."""

import pandas as pd


def price_list(rows=200):
    df = pd.DataFrame({"item": [f"part-{n:04d}" for n in range(rows)],
                       "a": [(n * 37) % 101 + 0.5 for n in range(rows)]})
    df["b"] = df["a"] * 2
    return df


def round_trip(df, path):
    """Writes DF to the workbook PATH with openpyxl and reads it back."""
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        df.to_excel(writer, sheet_name="prices", index=False)
    return pd.read_excel(path, sheet_name="prices", engine="openpyxl")
