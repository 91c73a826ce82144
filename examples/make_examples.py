#!/usr/bin/env python3
"""Writes the two example data sets beside this script, the same bytes on every run.

sales.csv  (regression, 400 days): revenue of a shop from its price, advertising,
           the day's temperature and whether it is a weekend; the law behind it is
           revenue = (30 - price) * (20 + ad_spend / 10) + 300 * weekend + 8 * temperature
           plus noise, so symbolic regression has an interaction to find.
churn.csv  (classification, 400 customers): whether a customer left (1) or stayed (0)
           from tenure, monthly charges, support calls and contract length, drawn
           from a logistic law.

Usage: python3 examples/make_examples.py   (standard library only)
"""
import datetime
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, header, rows):
    with open(os.path.join(HERE, name), "w", newline="\n") as f:
        f.write(",".join(header) + "\n")
        for row in rows:
            f.write(",".join(row) + "\n")


def sales(rng, n=400):
    start = datetime.date(2025, 1, 1)
    rows = []
    for i in range(n):
        day = start + datetime.timedelta(days=i)
        weekend = 1 if day.weekday() >= 5 else 0
        season = math.sin(2 * math.pi * (i % 365) / 365 - math.pi / 2)
        temperature = round(15 + 12 * season + rng.gauss(0, 3), 1)
        price = round(rng.uniform(8, 20), 2)
        ad_spend = round(rng.uniform(0, 500), 0)
        revenue = (30 - price) * (20 + ad_spend / 10) + 300 * weekend + 8 * temperature
        revenue = round(revenue * (1 + rng.gauss(0, 0.03)), 2)
        rows.append([day.isoformat(), f"{price:.2f}", f"{ad_spend:.0f}", f"{temperature:.1f}", str(weekend),
                     f"{revenue:.2f}"])
    write("sales.csv", ["date", "price", "ad_spend", "temperature", "weekend", "revenue"], rows)


def churn(rng, n=400):
    rows = []
    for i in range(n):
        tenure = rng.randint(1, 72)
        charges = round(rng.uniform(20, 120), 2)
        calls = min(9, int(rng.expovariate(0.6)))
        contract = rng.choice([0, 1, 2])
        z = 0.5 - 0.06 * tenure + 0.025 * charges + 0.55 * calls - 1.3 * contract
        churned = 1 if rng.random() < 1 / (1 + math.exp(-z)) else 0
        rows.append([f"C{1000 + i}", str(tenure), f"{charges:.2f}", str(calls), str(contract), str(churned)])
    write("churn.csv", ["customer", "tenure_months", "monthly_charges", "support_calls", "contract_years", "churned"],
          rows)


if __name__ == "__main__":
    sales(random.Random(29))
    churn(random.Random(24))
