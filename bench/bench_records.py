"""The records every benchmark writes for the report, and the line it prints for a reader.

A benchmark given `--json PATH` (`--json=PATH` for the C++ programs) writes one JSON object there:

    {"bench": "<program>", "records": [<record>, ...]}

and each record is one row of the report, as the benchmark measured it:

    area        the report's table the row belongs to (a heading of bench/REPORT.template.md)
    label       the row's text in that table
    unit        "us" (times, in microseconds) or "value" (plain numbers such as recall)
    median      ours; p99 (optional) the 99th percentile within the run
    vs          the comparison measured in the same run, as the row names it, with vs_median
                and vs_p99 (all optional)
    ratio       ours / the comparison (optional: median / vs_median when left out)
    target      the bound the ratio should meet, such as "<= 1.3" (optional)
    extra       further named numbers shown as notes (optional)

bench/report.py turns records into rows, one row per area, label and comparison, with no
knowledge of any one benchmark. bench/scaling_bench.py, whose figures are series for the plots,
writes {"bench": "scaling_bench", "series": {...}} instead. What a benchmark prints is for a
reader only:

    <label>  median X us  p99 Y us | <comparison> median Z us | ratio R (target <= T)
"""

import json


def shape_line(label, median, unit="us", p99=None, cmp=None, cmp_median=None, target=None):
    """One result line; the ratio is median / cmp_median."""
    line = f"  {label:<40} median {median:10.1f} {unit}"
    if p99 is not None:
        line += f"  p99 {p99:10.1f} {unit}"
    if cmp is not None:
        line += f" | {cmp} median {cmp_median:10.1f} {unit} | ratio {median / cmp_median:.3f}"
    if target is not None:
        line += f" (target {target})"
    return line


class Records:
    """The records of one benchmark run, written to `path` (nothing when path is None); `area` is
    the table its records go to unless a record names another."""

    def __init__(self, bench, path, area=None):
        self.bench, self.path, self.area, self.records = bench, path, area, []

    def add(self, label, median, unit="us", p99=None, vs=None, vs_median=None, vs_p99=None,
            ratio=None, target=None, extra=None, area=None):
        """One record, the optional fields left out when they are None."""
        r = {"area": area or self.area, "label": label, "unit": unit, "median": median,
             "p99": p99, "vs": vs, "vs_median": vs_median, "vs_p99": vs_p99, "ratio": ratio,
             "target": target, "extra": extra}
        self.records.append({k: v for k, v in r.items() if v is not None})

    def write(self):
        if self.path:
            with open(self.path, "w") as f:
                json.dump({"bench": self.bench, "records": self.records}, f, indent=1)


def read_records(path):
    """The records of a file in the format above."""
    with open(path) as f:
        return json.load(f)["records"]
