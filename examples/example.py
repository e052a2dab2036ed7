"""varlox in a few lines: rules over a polars table.

Orders arrive as a polars DataFrame. Three rules flag the ones that need a
look: large orders, orders shipped abroad, and large orders shipped abroad,
which also need a manager's sign-off (a rule that joins the reviews the first
rule derives with the orders). The engine fires the rules to
quiescence; we print the facts the rules derived and the firings audit.
"""

from dataclasses import dataclass
from decimal import Decimal
from typing import Annotated

import polars as pl

import varlox

RULES = """
rule "large order" salience 10
when
    $o : Order(total > 500)
then
    insert(new Review($o.getId(), "large"));
end

rule "export"
when
    $o : Order(country != "DE")
then
    insert(new Review($o.getId(), "export"));
end

rule "sign-off"
when
    $r : Review(reason == "large", $id : order)
    Order(id == $id, country != "DE")
then
    insert(new SignOff($id));
end
"""


# Fact types can be declared with the Python types a program already uses.
@dataclass
class Order:
    id: int
    country: str
    total: Annotated[Decimal, varlox.Decimal(10, 2)]


@dataclass
class Review:
    order: int
    reason: str


@dataclass
class SignOff:
    order: int


orders = pl.DataFrame(
    {
        "id": [1, 2, 3, 4],
        "country": ["DE", "FR", "DE", "NL"],
        "total": [Decimal("120.00"), Decimal("830.50"), Decimal("99.90"), Decimal("1200.00")],
    },
    schema={"id": pl.Int64, "country": pl.String, "total": pl.Decimal(10, 2)},
)

session = varlox.Session(RULES, {"Order": orders}, schemas=varlox.schemas_for(Order, Review, SignOff))
result = session.fire()
print(result)

pl.Config.set_tbl_hide_dataframe_shape(True)
pl.Config.set_fmt_str_lengths(60)
for type_name in ("Review", "SignOff"):
    print(f"\nderived {type_name}:")
    print(result.derived[type_name].to_polars())

print("\nfirings audit:")
print(result.firings.to_polars())

# Sessions are multi-fire: add an order and fire again; only the new
# consequences are reported.
session.insert("Order", pl.DataFrame({"id": [5], "country": ["DE"], "total": [Decimal("640.00")]},
                                     schema=orders.schema))
again = session.fire()
print(f"\nsecond fire: {again.fired} firings, new reviews:")
print(again.derived["Review"].to_polars())
