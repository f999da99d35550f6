#!/usr/bin/python3
"""The layout check's side of the monitoring: what it asks Prometheus and
reads from the alert recorder, reduced to lines a Bash check can use.
Standard library only.

  promapi.py scale RULES OUT --for N --range N
      the rules file with every "for:" divided by the first N and every
      range in brackets by the second (the check scrapes every second
      instead of every 15 s)
  promapi.py query URL QUERY        the first value of an instant query ("" when empty)
  promapi.py down URL               one line "job host health error" per target not up
  promapi.py targets URL            "UP TOTAL" over every target, and one line per job
  promapi.py alerts URL             one line "name host state" per alert pending or firing
  promapi.py first FILE NAME SINCE  of the recorder's FILE: "FIRED RESOLVED LABELS" for the
                                    first notification of NAME firing at or after SINCE and
                                    the first resolved notification after it of the same
                                    labels (0 when none yet)
  promapi.py since FILE SINCE       every alert that fired at or after SINCE, "name{host}" each
  promapi.py compare URL SINCE EVENTS LOAD...
      the probes of the pages since SINCE beside the load client's records
      (deploy/lib/load.py's files): key=value figures of the probes over the
      whole stretch (probes, probe_ok, probe_p99_ms), of the probes taken
      while a load ran (window_probes, window_ok, window_p99_ms), of the
      load's requests (requests, load_ok, load_p99_ms), and the two 99th
      percentiles again without the failures' stretches from EVENTS (lines
      "KIND EVENT_AT WHOLE_AT CHECK"): steady_probe_p99_ms, steady_load_p99_ms

URL is Prometheus's address (https://...); TLS with the client certificate
and CA named by the environment variables PROM_CERT, PROM_KEY and PROM_CA.
"""
import json
import os
import re
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


def scale(rules, out, for_by, range_by):
    """Divides durations: for: X by for_by, [X] by range_by (to whole milliseconds)."""
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400}

    def div(text, by):
        seconds = sum(float(n) * units[u] for n, u in re.findall(r"(\d+)(ms|[smhd])", text))
        return "%dms" % round(seconds / by * 1000)

    with open(rules, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"(\bfor: )((?:\d+(?:ms|[smhd]))+)", lambda m: m.group(1) + div(m.group(2), for_by), text)
    text = re.sub(r"\[((?:\d+(?:ms|[smhd]))+)\]", lambda m: "[" + div(m.group(1), range_by) + "]", text)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def api(url, path, **params):
    context = ssl.create_default_context(cafile=os.environ["PROM_CA"])
    context.load_cert_chain(os.environ["PROM_CERT"], os.environ["PROM_KEY"])
    query = urllib.parse.urlencode(params)
    try:
        with urllib.request.urlopen(url + path + ("?" + query if query else ""), context=context, timeout=10) as r:
            body = json.load(r)
    except urllib.error.HTTPError as e:
        body = json.load(e)
    if body.get("status") != "success":
        sys.exit("promapi: %s %s: %s" % (path, params, body.get("error")))
    return body["data"]


def query(url, q):
    result = api(url, "/api/v1/query", query=q)["result"]
    return result[0]["value"][1] if result else ""


def targets(url):
    return api(url, "/api/v1/targets", state="active")["activeTargets"]


def records(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def labels_text(labels):
    """The host an alert is about, or "-"."""
    return labels.get("host", "-")


def first(path, name, since):
    got = records(path)
    for i, r in enumerate(got):
        if r["alertname"] == name and r["status"] == "firing" and r["received"] >= since:
            resolved = next((s["received"] for s in got[i + 1:]
                             if s["status"] == "resolved" and s["labels"] == r["labels"]), 0)
            return "%.3f %s %s" % (r["received"], "%.3f" % resolved if resolved else "0", labels_text(r["labels"]))
    return "0 0 -"


def percentile(values, p):
    """The value below which p % of the values lie (the nearest rank above)."""
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def samples(url, q, seconds):
    """(time, value) of every sample of q over the last seconds, all series together."""
    out = []
    for series in api(url, "/api/v1/query", query="%s[%ds]" % (q, seconds))["result"]:
        out.extend((float(ts), float(v)) for ts, v in series["values"])
    return out


def compare(url, since, events, loads):
    seconds = int(time.time() - since) + 1
    success = samples(url, 'probe_success{job="blackbox"}', seconds)
    duration = samples(url, 'probe_duration_seconds{job="blackbox"}', seconds)
    windows, requests = [], []
    for path in loads:
        rows = []
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and int(parts[0]) / 1e9 >= since:
                    rows.append((int(parts[0]) / 1e9, int(parts[1]) / 1e9, int(parts[2])))
        if rows:
            windows.append((min(r[0] for r in rows), max(r[1] for r in rows)))
            requests.extend(rows)
    inside = lambda ts: any(a <= ts <= b for a, b in windows)
    failures = []
    if os.path.exists(events):
        with open(events) as f:
            failures = [(float(p[1]), float(p[2])) for p in (line.split() for line in f) if len(p) >= 3]
    steady = lambda ts: not any(a <= ts <= b for a, b in failures)
    figures = {
        "probes": len(success),
        "probe_ok": sum(v for _, v in success) / len(success) if success else 0,
        "probe_p99_ms": percentile([v * 1000 for _, v in duration], 99),
        "window_probes": sum(1 for ts, _ in success if inside(ts)),
        "window_ok": (sum(v for ts, v in success if inside(ts)) /
                      max(1, sum(1 for ts, _ in success if inside(ts)))),
        "window_p99_ms": percentile([v * 1000 for ts, v in duration if inside(ts)], 99),
        "requests": len(requests),
        "load_ok": sum(r[2] == 200 for r in requests) / len(requests) if requests else 0,
        "load_p99_ms": percentile([(r[1] - r[0]) * 1000 for r in requests], 99),
        "steady_probe_p99_ms": percentile([v * 1000 for ts, v in duration if inside(ts) and steady(ts)], 99),
        "steady_load_p99_ms": percentile([(r[1] - r[0]) * 1000 for r in requests if steady(r[0])], 99),
    }
    shown = lambda k, v: "%.1f" % v if k.endswith("_ms") else "%.5f" % v if isinstance(v, float) else str(v)
    return " ".join("%s=%s" % (k, shown(k, v)) for k, v in figures.items())


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "scale" and len(argv) == 8:
        scale(argv[2], argv[3], float(argv[5]), float(argv[7]))
    elif cmd == "query" and len(argv) == 4:
        print(query(argv[2], argv[3]))
    elif cmd == "down" and len(argv) == 3:
        for t in targets(argv[2]):
            if t["health"] != "up":
                print(t["labels"].get("job"), t["labels"].get("host", t["labels"].get("instance")),
                      t["health"], t.get("lastError", "").replace("\n", " ") or "-")
    elif cmd == "targets" and len(argv) == 3:
        ts = targets(argv[2])
        print(sum(t["health"] == "up" for t in ts), len(ts))
        jobs = {}
        for t in ts:
            jobs.setdefault(t["labels"]["job"], []).append(t["health"] == "up")
        for job, ups in sorted(jobs.items()):
            print(job, sum(ups), len(ups))
    elif cmd == "alerts" and len(argv) == 3:
        for a in api(argv[2], "/api/v1/alerts")["alerts"]:
            print(a["labels"]["alertname"], a["labels"].get("host", "-"), a["state"])
    elif cmd == "first" and len(argv) == 5:
        print(first(argv[2], argv[3], float(argv[4])))
    elif cmd == "since" and len(argv) == 4:
        names = []
        for r in records(argv[2]):
            if r["status"] == "firing" and r["received"] >= float(argv[3]):
                n = r["alertname"] + ("{%s}" % r["labels"]["host"] if "host" in r["labels"] else "")
                if n not in names:
                    names.append(n)
        print(" ".join(names))
    elif cmd == "compare" and len(argv) >= 6:
        print(compare(argv[2], float(argv[3]), argv[4], argv[5:]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
