#!/usr/bin/python3
"""kestrove-verify's --json reports against their published JSON Schema
(docs/schema/verify-report.schema.json), with Debian's validator: the reports of real runs
(intact, a tampered blob, an untrusted key, a missing file) and hand-broken reports that the
schema must reject.

Usage: report_schema_test.py BIN_DIR SOURCE_DIR
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

from jsonschema import Draft202012Validator

BIN_DIR = SOURCE_DIR = ""


def errors(v, doc):
    return ["/".join(map(str, e.absolute_path)) + ": " + e.message for e in v.iter_errors(doc)]


class VerifyReportSchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE_DIR, "docs", "schema", "verify-report.schema.json"),
                  encoding="utf-8") as f:
            schema = json.load(f)
        Draft202012Validator.check_schema(schema)
        cls.v = Draft202012Validator(schema)
        cls.tmp = tempfile.TemporaryDirectory(prefix="kestrove-verify-schema-")
        d = cls.tmp.name
        subprocess.run([os.path.join(BIN_DIR, "kestrove-make-sample"), d], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(d, "public-key.txt"), encoding="ascii") as f:
            cls.key = f.read().strip()
        cls.sample = os.path.join(d, "sample-export.zip")
        # The sample with one byte of its first changeset's blob changed.
        cls.tampered = os.path.join(d, "tampered.zip")
        with zipfile.ZipFile(cls.sample) as src, zipfile.ZipFile(cls.tampered, "w") as dst:
            names = src.namelist()
            victim = next(n for n in names if n.startswith("changesets/"))
            for name in names:
                data = bytearray(src.read(name))
                if name == victim:
                    data[0] ^= 1
                dst.writestr(name, bytes(data))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def report(self, *args, status):
        run = subprocess.run([os.path.join(BIN_DIR, "kestrove-verify"), *args, "--json"],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, status, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.stdout.count("\n"), 1)
        return json.loads(run.stdout)

    def intact(self):
        return self.report(self.sample, "--public-key", self.key, status=0)

    def untrusted(self):
        return self.report(self.sample, status=1)

    def test_real_reports(self):
        cases = [
            ("intact", self.intact()),
            ("tampered blob", self.report(self.tampered, "--public-key", self.key, status=1)),
            ("untrusted key", self.untrusted()),
            ("missing file", self.report(os.path.join(self.tmp.name, "none.zip"), status=1)),
        ]
        for name, doc in cases:
            with self.subTest(name):
                self.assertEqual(errors(self.v, doc), [])
        self.assertEqual(cases[2][1]["trusted_keys"][0]["source"], "key_ring")

    def test_faults_are_rejected(self):
        def signer(doc, **changes):
            doc["signing_key"].update(changes)

        cases = [
            ("intact", "unknown member", lambda doc: doc.update(extra=1)),
            ("intact", "status failed with a summary", lambda doc: doc.update(status="failed")),
            ("intact", "no span member", lambda doc: doc.pop("records_created_at")),
            ("intact", "span without latest", lambda doc: doc["records_created_at"].pop("latest")),
            ("intact", "negative changesets", lambda doc: doc.update(changesets=-1)),
            ("intact", "checkpoint as text", lambda doc: doc.update(checkpoint="yes")),
            ("intact", "zero datasets of a type",
             lambda doc: doc["datasets_per_type"].update(note=0)),
            ("intact", "upper-case fingerprint",
             lambda doc: signer(doc, fingerprint_sha256=doc["signing_key"]["fingerprint_sha256"]
                                .upper())),
            ("intact", "Base64 fingerprint", lambda doc: signer(doc, fingerprint_sha256="AAAA")),
            ("intact", "unknown trust source", lambda doc: signer(doc, trusted_as="header")),
            ("untrusted", "no causes", lambda doc: doc["error"].pop("causes")),
            ("untrusted", "signer without trusted keys", lambda doc: doc.pop("trusted_keys")),
            ("untrusted", "key version as text",
             lambda doc: doc["trusted_keys"][0].update(version="1")),
            ("untrusted", "a summary member in a failure", lambda doc: doc.update(changesets=1)),
        ]
        reports = {"intact": self.intact(), "untrusted": self.untrusted()}
        for base, name, breaks in cases:
            with self.subTest(name):
                doc = copy.deepcopy(reports[base])
                breaks(doc)
                self.assertNotEqual(errors(self.v, doc), [], "accepted")


if __name__ == "__main__":
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
