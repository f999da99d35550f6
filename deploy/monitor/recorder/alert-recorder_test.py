#!/usr/bin/python3
"""Tests of alert-recorder over a real socket: it keeps Alertmanager's
webhook bodies line by line with their time, refuses what is not one, and
keeps each body's lines together when bodies come at once.

  deploy/monitor/recorder/alert-recorder_test.py
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def body(status, *names):
    """An Alertmanager (0.25) webhook body with one alert per name."""
    return json.dumps({
        "receiver": "recorder", "status": status, "version": "4", "groupKey": "{}:{}",
        "truncatedAlerts": 0, "groupLabels": {}, "commonLabels": {}, "commonAnnotations": {},
        "externalURL": "http://127.0.0.1:9093",
        "alerts": [{
            "status": status,
            "labels": {"alertname": n, "host": "web1", "severity": "page"},
            "annotations": {"summary": "%s on web1" % n},
            "startsAt": "2026-12-21T10:00:00.000Z",
            "endsAt": "0001-01-01T00:00:00Z" if status == "firing" else "2026-12-21T10:01:00.000Z",
            "generatorURL": "https://mon:9090/graph", "fingerprint": "%016x" % i,
        } for i, n in enumerate(names)],
    }).encode()


class RecorderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "alerts.jsonl")
        self.proc = subprocess.Popen(
            [os.path.join(HERE, "alert-recorder"), "--listen", "127.0.0.1:0", "--out", self.out],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.url = "http://%s/alerts" % line.split("listening on ")[1].split(",")[0]

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        self.dir.cleanup()

    def post(self, data, url=None):
        request = urllib.request.Request(url or self.url, data=data, method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status
        except urllib.error.HTTPError as e:
            return e.code

    def lines(self):
        with open(self.out, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_firing_and_resolved_alerts_are_kept_with_their_time(self):
        before = time.time()
        self.assertEqual(self.post(body("firing", "HostDown", "SiteDown")), 200)
        self.assertEqual(self.post(body("resolved", "HostDown")), 200)
        after = time.time()
        got = self.lines()
        self.assertEqual([(r["status"], r["alertname"]) for r in got],
                         [("firing", "HostDown"), ("firing", "SiteDown"), ("resolved", "HostDown")])
        for r in got:
            self.assertTrue(before <= r["received"] <= after, r)
            self.assertEqual(r["labels"]["host"], "web1")
            self.assertEqual(r["startsAt"], "2026-12-21T10:00:00.000Z")
        self.assertEqual(got[2]["endsAt"], "2026-12-21T10:01:00.000Z")
        self.assertEqual(got[1]["annotations"]["summary"], "SiteDown on web1")

    def test_what_is_not_a_webhook_body_is_refused_and_not_kept(self):
        cases = [b"{not json", b'{"alerts": "none"}', b"[1, 2]", b'{"alerts": [1]}']
        for data in cases:
            with self.subTest(data=data):
                self.assertEqual(self.post(data), 400)
        self.assertEqual(self.post(body("firing", "HostDown"), self.url.replace("/alerts", "/other")), 404)
        self.assertEqual(self.lines(), [])

    def test_bodies_sent_at_once_keep_their_lines_together(self):
        names = ["A%d" % i for i in range(50)]
        threads = [threading.Thread(target=self.post, args=(body("firing", *[n + "-" + str(t) for n in names]),))
                   for t in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = [r["alertname"] for r in self.lines()]
        self.assertEqual(len(got), 16 * 50)
        for start in range(0, len(got), 50):
            run = got[start:start + 50]
            suffix = run[0].split("-")[1]
            self.assertEqual(run, [n + "-" + suffix for n in names])


if __name__ == "__main__":
    unittest.main(verbosity=1)
