#!/usr/bin/python3
"""Writes the cohort workflow's report.html: one page to look through every subject.

At the top the Dice plot and one table row per subject (its mean Dice for each method, its mean confidence and its
worst label), worst subjects first and sortable by any column with a click; below it, in the same order, one row per
subject with its check picture, its confidence, its Dice per label and links to its files. The pictures are embedded
as data: URIs, so the page alone is readable anywhere, without network access; the links to the files are relative
and lead to them when the page is opened in the results folder.

Runs as the workflow's report rule or by hand in a results folder: write-report.py [FOLDER] writes FOLDER/report.html
from FOLDER/dice.tsv, dice.png, qc/SUBJECT.png and logs/fuse/SUBJECT.log (the "mean confidence:" line).
"""

import base64
import csv
import html
import math
import os
import sys

CONFIDENCE_LINE = "mean confidence: "

STYLE = """
body { font-family: sans-serif; margin: 1em auto; max-width: 1400px; padding: 0 1em; color: #222; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.15em; margin: 0 0 0.4em 0; }
img { max-width: 100%; height: auto; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { padding: 0.2em 0.6em; border-bottom: 1px solid #ddd; text-align: right; }
th:first-child, td:first-child, td.text, th[data-type=text] { text-align: left; }
table.sortable th { cursor: pointer; background: #eee; user-select: none; white-space: nowrap; }
table.sortable th[aria-sort=ascending]::after { content: " \\25B2"; }
table.sortable th[aria-sort=descending]::after { content: " \\25BC"; }
td.low { color: #b00; font-weight: bold; }
.subject { display: flex; flex-wrap: wrap; gap: 1em; border-top: 2px solid #ccc; padding: 0.8em 0; }
.subject figure { margin: 0; flex: 1 1 560px; }
.subject aside { flex: 0 1 320px; }
.subject ul { padding-left: 1.2em; }
"""

# Clicking a column's head sorts the rows by it, ascending first and descending on the next click; numbers sort as
# numbers, and a missing value comes last either way.
SCRIPT = """
function sortKey(cell, numeric) {
  var text = cell.getAttribute("data-sort");
  if (text === null) text = cell.textContent;
  if (!numeric) return text;
  var number = parseFloat(text);
  return isNaN(number) ? null : number;
}
function sortRows(table, column) {
  var header = table.tHead.rows[0].cells[column];
  var numeric = header.getAttribute("data-type") === "number";
  var ascending = header.getAttribute("aria-sort") !== "ascending";
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  rows.sort(function (a, b) {
    var x = sortKey(a.cells[column], numeric), y = sortKey(b.cells[column], numeric);
    if (x === null || y === null) return (x === null) - (y === null);
    var order = numeric ? x - y : x.localeCompare(y);
    return ascending ? order : -order;
  });
  rows.forEach(function (row) { body.appendChild(row); });
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (cell) { cell.removeAttribute("aria-sort"); });
  header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
}
Array.prototype.forEach.call(document.querySelectorAll("table.sortable"), function (table) {
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (header, column) {
    header.addEventListener("click", function () { sortRows(table, column); });
  });
});
"""


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return math.nan


def shown(value, digits=3):
    return "–" if math.isnan(value) else f"{value:.{digits}f}"


def read_table(path):
    """The methods (columns after label and name) and, per subject, its rows as (label, name, {method: Dice})."""
    with open(path, newline="") as text:
        reader = csv.DictReader(text, delimiter="\t")
        header = reader.fieldnames or []
        rows = list(reader)
    if header[:2] != ["subject", "label"] or "grenvo" not in header:
        raise SystemExit(f"{path}: not a Dice table of the cohort workflow (columns subject, label, grenvo, ...)")
    methods = [column for column in header[2:] if column != "name"]
    subjects = {}
    for row in rows:
        dice = {method: number(row[method]) for method in methods}
        subjects.setdefault(row["subject"], []).append((row["label"], row.get("name") or "", dice))
    return methods, subjects


def read_confidence(path):
    """The run's mean confidence from grenvo's output, NaN when the log lacks it."""
    try:
        with open(path, errors="replace") as log:
            for line in log:
                if line.startswith(CONFIDENCE_LINE):
                    return number(line[len(CONFIDENCE_LINE):].strip())
    except OSError:
        pass
    return math.nan


def data_uri(path):
    with open(path, "rb") as picture:
        return "data:image/png;base64," + base64.b64encode(picture.read()).decode("ascii")


class Subject:
    def __init__(self, folder, name, rows):
        self.name = name
        self.labels = [(label, label_name, dice) for label, label_name, dice in rows if label != "mean"]
        means = [dice for label, _, dice in rows if label == "mean"]
        self.mean = means[0] if means else {}
        self.confidence = read_confidence(os.path.join(folder, "logs", "fuse", name + ".log"))
        self.picture = os.path.join("qc", name + ".png")
        self.worst = min(self.labels, key=lambda row: row[2]["grenvo"], default=None)

    def dice(self, method="grenvo"):
        return self.mean.get(method, math.nan)


def label_text(label, name):
    return f"{label} {name}" if name else label


def cell(value, sort=None, css=None):
    sort_attribute = "" if sort is None else f' data-sort="{html.escape(str(sort))}"'
    css_attribute = "" if css is None else f' class="{css}"'
    return f"<td{sort_attribute}{css_attribute}>{value}</td>"


def summary_table(methods, subjects):
    heads = ['<th data-type="text">subject</th>']
    for method in methods:
        sorted_by = ' aria-sort="ascending"' if method == "grenvo" else ""
        heads.append(f'<th data-type="number"{sorted_by}>Dice {html.escape(method.replace("_", " "))}</th>')
    heads += ['<th data-type="number">confidence</th>', '<th data-type="text">worst label</th>',
              '<th data-type="number">its Dice</th>']
    lines = ['<table class="sortable" id="dice-table">', "<thead><tr>" + "".join(heads) + "</tr></thead>", "<tbody>"]
    for subject in subjects:
        name = html.escape(subject.name)
        cells = [cell(f'<a href="#subject-{name}">{name}</a>', sort=subject.name)]
        cells += [cell(shown(subject.dice(m)), sort=shown(subject.dice(m))) for m in methods]
        cells.append(cell(shown(subject.confidence), sort=shown(subject.confidence)))
        if subject.worst is None:
            cells += [cell("–"), cell("–")]
        else:
            label, label_name, dice = subject.worst
            cells += [cell(html.escape(label_text(label, label_name)), css="text"), cell(shown(dice["grenvo"]))]
        lines.append("<tr>" + "".join(cells) + "</tr>")
    lines += ["</tbody>", "</table>"]
    return lines


# The files of a subject that the workflow wrote, relative to the results folder; those that are absent are left out.
def subject_files(folder, name):
    candidates = [
        ("fused labels", os.path.join("fused", name + ".nii.gz")),
        ("check picture", os.path.join("qc", name + ".png")),
        ("overlap table", os.path.join("overlap", name + ".txt")),
        ("fusion log", os.path.join("logs", "fuse", name + ".log")),
        ("posterior maps", os.path.join("posteriors", name) + "/"),
        ("registered atlases", os.path.join("registered", name) + "/"),
    ]
    return [(what, path) for what, path in candidates if os.path.exists(os.path.join(folder, path))]


def subject_row(folder, subject):
    name = html.escape(subject.name)
    picture = os.path.join(folder, subject.picture)
    if os.path.isfile(picture):
        figure = f'<img src="{data_uri(picture)}" alt="check picture of {name}">'
    else:
        figure = f"<p>no check picture ({html.escape(subject.picture)} is missing)</p>"
    lines = [f'<section class="subject" id="subject-{name}">', f"<figure>{figure}</figure>", "<aside>",
             f"<h2>{name}</h2>",
             f"<p>Dice of the fusion <b>{shown(subject.dice())}</b>, mean confidence <b>{shown(subject.confidence)}</b>"
             "</p>",
             "<table><thead><tr><th>label</th><th>Dice</th></tr></thead><tbody>"]
    for label, label_name, dice in subject.labels:
        css = "low" if subject.worst is not None and label == subject.worst[0] else None
        lines.append("<tr>" + cell(html.escape(label_text(label, label_name))) + cell(shown(dice["grenvo"]), css=css)
                     + "</tr>")
    lines.append("</tbody></table>")
    links = [f'<li><a href="{html.escape(path)}">{what}</a> <code>{html.escape(path)}</code></li>'
             for what, path in subject_files(folder, subject.name)]
    lines += ["<ul>"] + links + ["</ul>", "</aside>", "</section>"]
    return lines


def worst_first(subject):
    dice = subject.dice()
    return (math.isnan(dice), dice, subject.name)


def write_report(folder, output):
    methods, rows = read_table(os.path.join(folder, "dice.tsv"))
    subjects = sorted((Subject(folder, name, subject_rows) for name, subject_rows in rows.items()), key=worst_first)
    means = [s.dice() for s in subjects if not math.isnan(s.dice())]
    overall = sum(means) / len(means) if means else math.nan
    plot = os.path.join(folder, "dice.png")
    lines = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             f"<title>Cohort report: {len(subjects)} subjects</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
             f"<h1>Leave-one-out fusion of {len(subjects)} subjects</h1>",
             f"<p>Mean Dice of the fusion over the subjects: <b>{shown(overall)}</b>. The table lists the worst"
             " subjects first; click a column's head to sort by it. Confidence is the run's mean confidence over the"
             " fused labels, as grenvo prints it.</p>"]
    if os.path.isfile(plot):
        lines.append(f'<p><img src="{data_uri(plot)}" alt="Dice plot"></p>')
    lines += summary_table(methods, subjects)
    for subject in subjects:
        lines += subject_row(folder, subject)
    lines += [f"<script>{SCRIPT}</script>", "</body>", "</html>"]
    partial = output + ".partial"
    with open(partial, "w", encoding="utf-8") as page:
        page.write("\n".join(lines) + "\n")
    os.replace(partial, output)


def main(arguments):
    if len(arguments) > 1 or (arguments and arguments[0].startswith("-")):
        raise SystemExit("usage: write-report.py [FOLDER]   (writes FOLDER/report.html; FOLDER defaults to .)")
    folder = arguments[0] if arguments else "."
    write_report(folder, os.path.join(folder, "report.html"))


if __name__ == "__main__":
    if "snakemake" in globals():
        write_report(".", snakemake.output[0])  # noqa: F821  (given by snakemake's script directive)
    else:
        main(sys.argv[1:])
