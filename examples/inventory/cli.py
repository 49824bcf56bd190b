"""The command line: click for the options, rich for the table, the stock
list from the package's data file."""

import json
from importlib import resources

import click
from rich.console import Console
from rich.table import Table

from . import __version__
from .licence import licensee


def stock():
    return json.loads(resources.files(__package__).joinpath("data/items.json").read_text(encoding="utf-8"))


@click.command()
@click.option("--licence", default="licence.jwt", show_default=True, help="the licence file")
@click.option("--low", type=int, default=None, help="only items with at most this many in stock")
@click.version_option(__version__)
def main(licence, low):
    """Shows the stock of the warehouse (licensed software)."""
    try:
        owner = licensee(licence)
    except ValueError as error:
        raise click.ClickException(f"licence rejected: {error}")
    table = Table(title=f"Stock, licensed to {owner}", min_width=40)
    table.add_column("item")
    table.add_column("count", justify="right")
    for item, count in sorted(stock().items()):
        if low is None or count <= low:
            table.add_row(item, str(count))
    Console(width=60).print(table)
