#!/usr/bin/python3
"""Draws the Dice table of the cohort workflow as a PNG picture.

Left, the fusion's Dice of every subject (rows) and label (columns), the subjects' mean last; right, the mean over
the subjects per label, of the fusion beside the majority vote and the best single atlas. Runs as the workflow's
plot rule or by hand: plot-dice.py dice.tsv dice.png
"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)

METHODS = [("grenvo", "grenvo"), ("majority_vote", "majority vote"), ("best_atlas", "best atlas")]


def read_table(path):
    with open(path, newline="") as text:
        rows = list(csv.DictReader(text, delimiter="\t"))
    if not rows or any(column not in rows[0] for column in ["subject", "label", "grenvo"]):
        raise SystemExit(f"{path}: not a Dice table of the cohort workflow (columns subject, label, grenvo, ...)")
    subjects = list(dict.fromkeys(row["subject"] for row in rows))
    labels = sorted({row["label"] for row in rows if row["label"] != "mean"}, key=int) + ["mean"]
    dice = {(row["subject"], row["label"]): row for row in rows}
    return subjects, labels, dice


def value(row, method):
    try:
        return float(row[method])
    except (KeyError, TypeError, ValueError):
        return float("nan")


def draw(subjects, labels, dice, path):
    width = max(8.0, 0.6 * len(labels) + 6.0)
    height = max(3.5, 0.35 * len(subjects) + 2.0)
    figure, (grid, means) = plt.subplots(
        1, 2, figsize=(width, height), gridspec_kw={"width_ratios": [max(len(labels), 3), 4]}
    )

    # A label that a subject lacks stays blank.
    cells = [[value(dice.get((subject, label), {}), "grenvo") for label in labels] for subject in subjects]
    image = grid.imshow(cells, vmin=0.0, vmax=1.0, cmap="viridis", aspect="auto", interpolation="nearest")
    grid.set_xticks(range(len(labels)), labels)
    grid.set_yticks(range(len(subjects)), subjects)
    grid.set_xlabel("label")
    grid.set_title("Dice of the fusion per subject and label")
    grid.axvline(len(labels) - 1.5, color="white", linewidth=2)
    if len(subjects) * len(labels) <= 400:
        for row, subject_cells in enumerate(cells):
            for column, cell in enumerate(subject_cells):
                if cell == cell:
                    grid.text(column, row, f"{cell:.2f}", ha="center", va="center", fontsize=8,
                              color="black" if cell > 0.6 else "white")
    figure.colorbar(image, ax=grid, fraction=0.04, pad=0.02, label="Dice")

    positions = range(len(labels))
    bar_width = 0.8 / len(METHODS)
    for index, (method, name) in enumerate(METHODS):
        averages = []
        for label in labels:
            values = [value(dice[(subject, label)], method) for subject in subjects if (subject, label) in dice]
            values = [v for v in values if v == v]
            averages.append(sum(values) / len(values) if values else 0.0)
        means.bar([p + (index - 1) * bar_width for p in positions], averages, bar_width, label=name)
    means.set_xticks(positions, labels)
    means.set_ylim(0.0, 1.15)
    means.set_yticks([0.0, 0.2, 0.4, 0.6, 0.8, 1.0])
    means.set_xlabel("label")
    means.set_ylabel(f"mean Dice over {len(subjects)} subjects")
    means.set_title("Mean per label")
    means.legend(loc="upper center", ncol=len(METHODS), fontsize=8, frameon=False)

    figure.tight_layout()
    figure.savefig(path, dpi=100)


def main(arguments):
    if len(arguments) != 2:
        raise SystemExit("usage: plot-dice.py dice.tsv dice.png")
    draw(*read_table(arguments[0]), arguments[1])


if __name__ == "__main__":
    if "snakemake" in globals():
        main([snakemake.input[0], snakemake.output[0]])  # noqa: F821  (given by snakemake's script directive)
    else:
        main(sys.argv[1:])
