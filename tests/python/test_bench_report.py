"""bench/report.py: the rows it makes of the records benchmarks write, and the report it writes
from a kept run (no benchmark runs here)."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import report  # noqa: E402


def rec(label, median, area="SLB", **fields):
    return {"area": area, "label": label, "unit": "us", "median": median, **fields}


def test_a_row_is_the_median_over_the_passes_of_each_figure_and_ratio():
    passes = [
        [rec("q", 10.0, p99=30.0, vs="floor", vs_median=5.0, extra={"ratio_p10": 1.0}),
         rec("q", 10.0, vs="other", vs_median=20.0),
         rec("recall@10", 0.5, unit="value", ratio=0.25)],
        [rec("q", 14.0, p99=50.0, vs="floor", vs_median=4.0, extra={"ratio_p10": 3.0})],
        [rec("q", 12.0, p99=40.0, vs="floor", vs_median=6.0)],
    ]
    rows = report.rows(passes)
    # One row per area, label and comparison, in the order they first appear.
    assert [(r["label"], r.get("vs"), r["runs"]) for r in rows] == [
        ("q", "floor", 3), ("q", "other", 1), ("recall@10", None, 1)]
    floor, other, recall = rows
    assert (floor["median"], floor["p99"], floor["vs_median"]) == (12.0, 40.0, 5.0)
    # The ratio is the median of the per-pass ratios (2, 3.5, 2), not 12 / 5.
    assert floor["ratio"] == 2.0 and floor["ratio_range"] == (2.0, 3.5)
    assert floor["extra"] == {"ratio_p10": 2.0}
    assert other["ratio"] == 0.5 and other["ratio_range"] is None
    assert recall["ratio"] == 0.25 and recall["vs_median"] is None


def write_run(logs, runs, passes=1):
    """A kept run: meta.json and, for each (name, pass, records or None, output), its files."""
    meta = {"commit": "abc", "date": "today", "machine": "m", "load_start": "1", "load_end": "2",
            "passes": passes, "bench_seconds": 60.0, "total_seconds": 90.0, "runs": []}
    for name, pass_no, records, output in runs:
        log, out = f"{name}.{pass_no}.txt", f"{name}.{pass_no}.json"
        (logs / log).write_text(f"$ {name}\n# exit 0 after 1.0 s\n{output}")
        if records is not None:
            (logs / out).write_text(json.dumps({"bench": name, "records": records}))
        meta["runs"].append({"name": name, "pass": pass_no, "seconds": 1.0, "exit": 0,
                             "log": log, "out": out if records is not None else None})
    (logs / "meta.json").write_text(json.dumps(meta))


def test_the_report_places_every_row_and_names_what_failed(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    write_run(logs, [
        ("slb_bench", 1, [rec("query of the buffer", 5.0, vs="floor", vs_median=4.0,
                              target="<= 1.3")], ""),
        ("retrieval_compare", 1, [rec("flat search vs index", 2.0, area="Flat search")],
         "FAISS says hello\n"),
        ("new_bench", 1, [rec("a new figure", 1.0, area="Nowhere yet")], ""),
        ("delete_bench", 1, None, "it broke"),
        ("slb_bench", 2, [rec("query of the buffer", 7.0, vs="floor", vs_median=4.0,
                              target="<= 1.3")], ""),
    ], passes=2)
    text = open(report.write_report(str(logs), str(tmp_path))).read()
    assert "{{" not in text
    sections = {s.split("\n", 1)[0]: s for s in text.split("\n## ")}
    assert "| query of the buffer | 6.0 µs |" in sections["SLB"]
    assert "| 1.50 (1.25–1.75) | 2 | target <= 1.3 |" in sections["SLB"]
    assert "not met: SLB: query of the buffer (1.50, target <= 1.3)" in sections["Summary"]
    assert "| flat search vs index |" in sections["Flat search"]
    assert "_No figures" in sections["Deletes"]
    assert "FAISS says hello" in sections["FAISS retrieval comparisons"]
    assert "### Nowhere yet" in sections["Other figures"]
    assert "| a new figure |" in sections["Other figures"]
    assert "- delete_bench: see" in sections["Failures"]
    assert "Read latency" not in text  # no scaling series in this run


@pytest.mark.parametrize("records", [{"records": [{"label": "no area", "unit": "us",
                                                   "median": 1.0}]},
                                     {"something": "else"}])
def test_output_that_is_neither_records_nor_series_is_refused(tmp_path, records):
    path = tmp_path / "out.json"
    path.write_text(json.dumps(records))
    with pytest.raises(ValueError):
        report.load_output(str(path))
