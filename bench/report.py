#!/usr/bin/python3
"""Writes bench/REPORT.md and the plots bench/read_vs_store_size.png and
bench/write_vs_batch_size.png from what bench/run_all.py kept of a run.

The run's directory (--logs, default build/bench-logs) holds meta.json (the machine, the passes,
and every benchmark run: its time, its exit status, its raw output and the file of its records)
and each run's records (bench_records.py). Every record names its table and row, so one row
function serves them all: a row is the median of its figure over the passes, with the median of
the per-pass ratios and their range. The scaling series (bench/scaling_bench.py) make the plots
and their two tables. The text is bench/REPORT.template.md.

Usage: bench/report.py [--logs build/bench-logs] [--out bench]
"""

import argparse
import json
import os
import re
import statistics

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
TEMPLATE = os.path.join(BENCH_DIR, "REPORT.template.md")
RECORD_FIELDS = ("area", "label", "unit", "median")


def load_output(path):
    """A benchmark's records, or its series for the plots ({"series": ...}); a ValueError when
    the file holds neither."""
    with open(path) as f:
        data = json.load(f)
    if "series" in data:
        return data
    records = data.get("records")
    if not isinstance(records, list):
        raise ValueError("neither records nor series")
    for r in records:
        missing = [k for k in RECORD_FIELDS if k not in r]
        if missing:
            raise ValueError(f"a record without {', '.join(missing)}: {r}")
    return data


# --- Rows.

def ratio_of(record):
    if record.get("ratio") is not None:
        return record["ratio"]
    return record["median"] / record["vs_median"] if record.get("vs_median") else None


def row(records):
    """The row of one figure from its records over the passes: the medians of its numbers and of
    its per-pass ratios, the range of those ratios, and the count of runs."""
    def med(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    out = dict(records[0])
    for field in ("median", "p99", "vs_median", "vs_p99"):
        out[field] = med(r.get(field) for r in records)
    ratios = [x for x in map(ratio_of, records) if x is not None]
    out["ratio"] = med(ratios)
    out["ratio_range"] = (min(ratios), max(ratios)) if len(ratios) > 1 else None
    out["runs"] = len(records)
    names = dict.fromkeys(k for r in records for k in r.get("extra", {}))
    out["extra"] = {k: med(r.get("extra", {}).get(k) for r in records) for k in names}
    return out


def rows(passes):
    """passes: the records of each pass. One row per area, label and comparison, in the order
    they first appear."""
    groups = {}
    for records in passes:
        for r in records:
            groups.setdefault((r["area"], r["label"], r.get("vs")), []).append(r)
    return [row(group) for group in groups.values()]


def fmt_time(us):
    if us is None:
        return ""
    if us < 1:
        return f"{us * 1e3:.1f} ns"
    if us < 1000:
        return f"{us:.1f} µs" if us < 100 else f"{us:.0f} µs"
    if us < 1e6:
        return f"{us / 1e3:.2f} ms" if us < 1e4 else f"{us / 1e3:.1f} ms"
    return f"{us / 1e6:.2f} s"


def fmt_val(r, field):
    v = r[field]
    if v is None:
        return ""
    return fmt_time(v) if r["unit"] == "us" else f"{v:.3f}"


EXTRA_NAMES = {"recall_at_10": "recall@10 {:.3f}", "recall_ours": "recall@10 ours {:.3f}",
               "recall_cmp": "theirs {:.3f}", "top10_overlap": "top-10 overlap {:.2f} of 10",
               "graph_build_ms": "graph build from scratch {:.0f} ms",
               "graph_threads": "{:.0f} graph threads", "speedup": "{:.1f}x faster",
               "update_share_pct": "graph update {:.0f}% of the open",
               "us_per_new_pack_per_1k": "{:.3f} µs per new pack per 1,000 stored packs",
               "ratio_p10": "per-round ratio p10 {:.2f}", "ratio_p90": "p90 {:.2f}",
               "deletions": "{:,.0f} deletions"}


def table(rows):
    lines = ["| measure | ours median | ours p99 | comparison | comparison median | "
             "comparison p99 | ratio ours/comparison | runs | notes |",
             "|---|---:|---:|---|---:|---:|---:|---:|---|"]
    for r in rows:
        ratio = f"{r['ratio']:.2f}" if r["ratio"] is not None else ""
        if r["ratio_range"]:
            ratio += f" ({r['ratio_range'][0]:.2f}–{r['ratio_range'][1]:.2f})"
        notes = [EXTRA_NAMES.get(k, k + " {:.3g}").format(v) for k, v in r["extra"].items()]
        if r.get("target"):
            notes.insert(0, f"target {r['target']}")
        lines.append(f"| {r['label']} | {fmt_val(r, 'median')} | {fmt_val(r, 'p99')} | "
                     f"{r.get('vs') or '—'} | {fmt_val(r, 'vs_median')} | "
                     f"{fmt_val(r, 'vs_p99')} | {ratio} | {r['runs']} | {'; '.join(notes)} |")
    return "\n".join(lines)


# --- The scaling series.

def merge_scaling(runs):
    """runs: the series of each scaling run. The read series of the first run that has one; each
    write point the median over the runs, its ratios the medians of the per-run ratios."""
    merged = {}
    reads = [r["read"] for r in runs if "read" in r]
    if reads:
        merged["read"] = reads[0]
    writes = [r["write"] for r in runs if "write" in r]
    if writes:
        points = []
        for i, first in enumerate(writes[0]["points"]):
            same = [w["points"][i] for w in writes if len(w["points"]) > i]
            point = {"size": first["size"], "rounds": first["rounds"], "runs": len(same)}
            for key in first:
                if key.endswith(("_median", "_p99")):
                    point[key] = statistics.median(p[key] for p in same)
            for cmp in ("sqlite", "floor"):
                point[f"ratio_{cmp}"] = statistics.median(
                    p["ours_median"] / p[f"{cmp}_median"] for p in same)
            points.append(point)
        merged["write"] = dict(writes[0], points=points)
    return merged


def plot(scaling, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if "read" in scaling:
        read = scaling["read"]
        pts = read["points"]
        fig, (ax, rax) = plt.subplots(2, 1, figsize=(7, 6), dpi=110, sharex=True,
                                      gridspec_kw={"height_ratios": [3, 1.2]})
        sizes = [p["size"] for p in pts]
        for key, style, alpha, name in (("median", "o-", 1, "quellmar median"),
                                        ("p99", "o--", 0.5, "quellmar p99"),
                                        ("cmp_median", "s-", 1, f"{read['comparison']} median"),
                                        ("cmp_p99", "s--", 0.5, f"{read['comparison']} p99")):
            ax.plot(sizes, [p[key] / 1e3 for p in pts], style, alpha=alpha, label=name,
                    color="C1" if key.startswith("cmp") else "C0")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_ylabel("latency of one read, k=10 (ms)")
        layers, width = read["shape"]
        ax.set_title(f"Pack read latency against store size\n(key 128, {layers} layers x {width} "
                     "floats, short text; layers returned)", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
        rax.plot(sizes, [p["recall"] for p in pts], "o-", color="C0", label="quellmar")
        rax.axhline(1.0, color="C1", linestyle="-", label=f"{read['comparison']} (exact)")
        rax.set_ylim(0, 1.05)
        rax.set_ylabel("recall@10")
        rax.set_xlabel("packs in the store")
        rax.set_xticks(sizes, [f"{s:,}" for s in sizes])
        rax.minorticks_off()
        rax.grid(True, alpha=0.3)
        rax.legend(fontsize=8, loc="lower left")
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, "read_vs_store_size.png"))
        plt.close(fig)

    if "write" in scaling:
        write = scaling["write"]
        pts = write["points"]
        sizes = [p["size"] for p in pts]
        fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4.5), dpi=110)
        series = [("ours", "quellmar mem_write_batch_packs", "o-", "C0"),
                  ("sqlite", "SQLite, WAL, synchronous=FULL, one transaction", "s-", "C1"),
                  ("floor", "floor: write + fsync of our bytes (texts, records)", "^:", "C2")]
        for key, label, style, color in series:
            a1.plot(sizes, [p[f"{key}_median"] / 1e3 for p in pts], style, color=color,
                    label=label)
            a2.plot(sizes, [p[f"{key}_median"] / 1e3 / p["size"] for p in pts], style,
                    color=color, label=label)
        for a, ylabel in ((a1, "latency of one durable batch (ms)"), (a2, "per pack (ms)")):
            a.set_xscale("log", base=2)
            a.set_yscale("log")
            a.set_xticks(sizes, [str(s) for s in sizes])
            a.tick_params(axis="x", which="minor", bottom=False)
            a.set_xlabel("packs per batch")
            a.set_ylabel(ylabel)
            a.grid(True, which="both", alpha=0.3)
        a1.legend(fontsize=8)
        layers, width = write["shape"]
        fig.suptitle(f"Durable write latency against batch size (medians of {pts[0]['runs']} "
                     f"runs; key 128, {layers} layers x {width} floats, short text)", fontsize=10)
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, "write_vs_batch_size.png"))
        plt.close(fig)


def scaling_tables(scaling):
    """The read table and the write table; empty for a series the run lacks."""
    read_table = write_table = ""
    if "read" in scaling:
        read = scaling["read"]
        lines = ["| packs | ours median | ours p99 | ours recall@10 | "
                 f"{read['comparison']} median | {read['comparison']} p99 | ratio |",
                 "|---:|---:|---:|---:|---:|---:|---:|"]
        for p in read["points"]:
            lines.append(f"| {p['size']:,} | {fmt_time(p['median'])} | {fmt_time(p['p99'])} | "
                         f"{p['recall']:.3f} | {fmt_time(p['cmp_median'])} | "
                         f"{fmt_time(p['cmp_p99'])} | {p['median'] / p['cmp_median']:.2f} |")
        read_table = "\n".join(lines)
    if "write" in scaling:
        lines = ["| packs per batch | runs x rounds | ours median | ours p99 | SQLite median | "
                 "ratio to SQLite | floor median | ratio to floor |",
                 "|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for p in scaling["write"]["points"]:
            lines.append(f"| {p['size']} | {p['runs']} x {p['rounds']} | "
                         f"{fmt_time(p['ours_median'])} | {fmt_time(p['ours_p99'])} | "
                         f"{fmt_time(p['sqlite_median'])} | {p['ratio_sqlite']:.2f} | "
                         f"{fmt_time(p['floor_median'])} | {p['ratio_floor']:.2f} |")
        write_table = "\n".join(lines)
    return read_table, write_table


# --- The report.

def summary(rows, scaling):
    """Lines that point at what a reader should not miss: printed targets against the measured
    ratios, and answers of low recall behind fast reads."""
    met, missed, low = [], [], []
    for r in rows:
        m = re.match(r"([<>]=?)\s*([\d.]+)", r.get("target") or "")
        if m and r["ratio"] is not None:
            bound = float(m.group(2))
            ok = r["ratio"] <= bound if m.group(1).startswith("<") else r["ratio"] >= bound
            (met if ok else missed).append(f"{r['area']}: {r['label']} "
                                           f"({r['ratio']:.2f}, target {r['target']})")
        for key in ("recall_at_10", "recall_ours"):
            if r["extra"].get(key) is not None and r["extra"][key] < 0.9:
                low.append(f"{r['label']}: recall@10 {r['extra'][key]:.2f}")
        if r["label"].startswith("recall@10") and r["median"] < 0.9:
            low.append(f"{r['area']}, {r['label']}: {r['median']:.2f}")
    for p in scaling.get("read", {}).get("points", []):
        if p["recall"] < 0.9:
            low.append(f"pack reads over {p['size']:,} packs (scaling series): "
                       f"recall@10 {p['recall']:.2f}")
    low = list(dict.fromkeys(low))
    lines = [f"- Targets the benchmarks set: {len(met)} met, {len(missed)} not met."]
    lines += [f"  - not met: {x}" for x in missed]
    if low:
        lines.append("- Recall below 0.9, so a faster read there also returns worse answers:")
        lines += [f"  - {x}" for x in low]
    return lines


def fill_template(text, values, tables, outputs, parts):
    """The template with its comment left out, each {{#name}} ... {{/name}} kept only when
    parts[name] holds, {{table AREA}} replaced by tables(AREA), {{output NAME}} by outputs(NAME)
    and {{name}} by values[name]."""
    text = re.sub(r"\A<!--.*?-->\n", "", text, flags=re.S)
    text = re.sub(r"\{\{#(\w+)\}\}\n(.*?)\{\{/\1\}\}\n",
                  lambda m: m.group(2) if parts[m.group(1)] else "", text, flags=re.S)
    text = re.sub(r"\{\{table ([^}]+)\}\}", lambda m: tables(m.group(1)), text)
    text = re.sub(r"\{\{output (\w+)\}\}", lambda m: outputs(m.group(1)), text)
    text = re.sub(r"\{\{(\w+)\}\}", lambda m: str(values[m.group(1)]), text)
    return re.sub(r"\n{3,}", "\n\n", text).rstrip() + "\n"


def stdout_of(log):
    """What a benchmark printed, from its log: "$ command", "# exit N after S s", its output."""
    try:
        with open(log) as f:
            return f.read().split("\n", 2)[2]
    except (OSError, IndexError):
        return ""


def load_run(logs):
    """meta.json and, per pass, the records and the series of the runs that gave any."""
    with open(os.path.join(logs, "meta.json")) as f:
        meta = json.load(f)
    passes, series = [[] for _ in range(meta["passes"])], []
    for run in meta["runs"]:
        if run["out"] is None:
            continue
        data = load_output(os.path.join(logs, run["out"]))
        if "series" in data:
            series.append(data["series"])
        else:
            passes[run["pass"] - 1] += data["records"]
    return meta, passes, series


def write_report(logs, out_dir):
    """REPORT.md and the plots in out_dir from the run kept in logs."""
    meta, passes, series = load_run(logs)
    all_rows = rows(passes)
    scaling = merge_scaling(series)
    if scaling:
        plot(scaling, out_dir)
    with open(TEMPLATE) as f:
        template = f.read()
    known = set(re.findall(r"\{\{table ([^}]+)\}\}", template))

    def area_table(area):
        of_area = [r for r in all_rows if r["area"] == area]
        return table(of_area) if of_area else "_No figures: the benchmark failed or is missing._"

    def last_output(name):
        logs_of = [r["log"] for r in meta["runs"] if r["name"] == name]
        return stdout_of(os.path.join(logs, logs_of[-1])).rstrip() if logs_of else ""

    seconds = {}
    for run in meta["runs"]:
        seconds.setdefault(run["name"], []).append(run["seconds"])
    times = ["| benchmark | seconds (median over runs) |", "|---|---:|"]
    times += [f"| {name} | {statistics.median(s):.1f} |" for name, s in seconds.items()]
    failures = [f"- {r['name']}: see `{os.path.relpath(os.path.join(logs, r['log']), ROOT)}`"
                for r in meta["runs"] if r["out"] is None]
    others = list(dict.fromkeys(r["area"] for r in all_rows if r["area"] not in known))
    read_table, write_table = scaling_tables(scaling)
    values = {
        "commit": meta["commit"], "date": meta["date"], "machine": meta["machine"],
        "load_start": meta["load_start"], "load_end": meta["load_end"], "passes": meta["passes"],
        "bench_minutes": f"{meta['bench_seconds'] / 60:.1f}",
        "total_minutes": f"{meta['total_seconds'] / 60:.1f}",
        "summary": "\n".join(summary(all_rows, scaling)),
        "read_scaling_table": read_table, "write_scaling_table": write_table,
        "other_tables": "\n\n".join(f"### {a}\n\n{area_table(a)}" for a in others),
        "failures": "\n".join(failures), "times": "\n".join(times),
    }
    parts = {"read_scaling": "read" in scaling, "write_scaling": "write" in scaling,
             "failures": bool(failures), "other_areas": bool(others)}
    text = fill_template(template, values, area_table, last_output, parts)
    path = os.path.join(out_dir, "REPORT.md")
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--logs", default=os.path.join(ROOT, "build", "bench-logs"),
                    help="the directory bench/run_all.py kept the run in")
    ap.add_argument("--out", default=BENCH_DIR, help="where REPORT.md and the plots go")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    print(f"wrote {write_report(os.path.abspath(args.logs), args.out)}")


if __name__ == "__main__":
    main()
