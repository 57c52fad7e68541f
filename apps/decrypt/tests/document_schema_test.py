#!/usr/bin/python3
"""The output documents against their published JSON Schemas (docs/schema), with Debian's
validator: the sample's kept documents, the documents of a fresh run, the golden replays'
state, and hand-broken documents that the schemas must reject.

Usage: document_schema_test.py BIN_DIR SOURCE_DIR
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

from jsonschema import Draft202012Validator

BIN_DIR = SOURCE_DIR = ""


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validator(name):
    schema = load(os.path.join(SOURCE_DIR, "docs", "schema", name + "-document.schema.json"))
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def errors(v, doc):
    return ["/".join(map(str, e.absolute_path)) + ": " + e.message for e in v.iter_errors(doc)]


class DocumentSchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.default = validator("default")
        cls.raw = validator("raw-change-log")
        fixtures = os.path.join(SOURCE_DIR, "apps", "decrypt", "tests", "fixtures")
        cls.sample_default = load(os.path.join(fixtures, "sample-reconstructed.json"))
        cls.sample_raw = load(os.path.join(fixtures, "sample-change-log.json"))

    def test_kept_sample_documents(self):
        self.assertEqual(errors(self.default, self.sample_default), [])
        self.assertEqual(errors(self.raw, self.sample_raw), [])

    def test_fresh_run_in_both_modes(self):
        with tempfile.TemporaryDirectory(prefix="kestrove-schema-") as tmp:
            subprocess.run([os.path.join(BIN_DIR, "kestrove-make-sample"), tmp], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(tmp, "public-key.txt"), encoding="ascii") as f:
                key = f.read().strip()
            for name, extra, v in [("default", [], self.default),
                                   ("raw", ["--raw-change-log"], self.raw)]:
                with self.subTest(name):
                    out = os.path.join(tmp, name + ".json")
                    subprocess.run(
                        [os.path.join(BIN_DIR, "kestrove-decrypt"),
                         os.path.join(tmp, "sample-export.zip"), out, "recovery-code",
                         "--secret-file", os.path.join(tmp, "recovery-code.txt"),
                         "--public-key", key] + extra,
                        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    self.assertEqual(errors(v, load(out)), [])

    def test_golden_replays(self):
        # Each scenario's expected state is what replay leaves in entity_families.
        golden = os.path.join(SOURCE_DIR, "testdata", "crdt-golden")
        self.assertTrue(os.path.isdir(golden), "golden histories missing: " + golden)
        scenarios = sorted(d for d in os.listdir(golden)
                           if os.path.isfile(os.path.join(golden, d, "expected.json")))
        self.assertGreater(len(scenarios), 0)
        for name in scenarios:
            with self.subTest(name):
                doc = copy.deepcopy(self.sample_default)
                doc["entity_families"] = load(os.path.join(golden, name, "expected.json"))
                self.assertEqual(errors(self.default, doc), [])

    def test_faults_are_rejected(self):
        d, r = self.default, self.raw

        def blob(doc, value):
            doc["entity_families"]["activities"][0]["description"] = value

        def first_dataset(doc, family="labels"):
            return doc["dataset_families"][family][0]

        cases = [
            ("default: unknown top-level member", d, lambda doc: doc.update(extra=1)),
            ("default: schema_version 1", d, lambda doc: doc.update(schema_version=1)),
            ("default: a family missing", d, lambda doc: doc["entity_families"].pop("work_logs")),
            ("default: an unknown family", d,
             lambda doc: doc["entity_families"].update(messages=[])),
            ("default: a row without a column", d,
             lambda doc: doc["entity_families"]["activities"][0].pop("title")),
            ("default: a row with an unknown column", d,
             lambda doc: doc["entity_families"]["activities"][0].update(colour="red")),
            ("default: a column holding an array", d, lambda doc: blob(doc, [1])),
            ("default: a column holding a boolean", d, lambda doc: blob(doc, True)),
            ("default: blob object without sqlite_type", d,
             lambda doc: blob(doc, {"data": "AAEC", "encoding": "base64"})),
            ("default: blob object with unknown sqlite_type", d,
             lambda doc: blob(doc, {"data": "AAEC", "encoding": "base64", "sqlite_type": "real"})),
            ("default: blob data not Base64", d,
             lambda doc: blob(doc, {"data": "AAE", "encoding": "base64", "sqlite_type": "blob"})),
            ("default: blob data in the URL-safe alphabet", d,
             lambda doc: blob(doc, {"data": "-_8=", "encoding": "base64", "sqlite_type": "blob"})),
            ("default: checkpoint source with a legacy basis", d,
             lambda doc: doc["reconstruction"].update(
                 completeness_basis="legacy retained history from before checkpoint-covered "
                                    "pruning")),
            ("default: legacy basis claiming self-verification", d,
             lambda doc: doc["reconstruction"].update(
                 source="signed retained changeset log",
                 completeness_basis="legacy retained history from before checkpoint-covered "
                                    "pruning")),
            ("default: negative changesets_applied", d,
             lambda doc: doc["reconstruction"].update(changesets_applied=-1)),
            ("default: changesets_applied as text", d,
             lambda doc: doc["reconstruction"].update(changesets_applied="4")),
            ("default: a dataset without metadata", d,
             lambda doc: first_dataset(doc).pop("metadata")),
            ("default: a thread among the labels", d,
             lambda doc: first_dataset(doc).update(data_type="thread")),
            ("raw: change-log members in a default document", d,
             lambda doc: doc.update(mode="raw_crdt_change_log")),
            ("raw: checkpoint_base missing", r, lambda doc: doc.pop("checkpoint_base")),
            ("raw: wrong mode", r, lambda doc: doc.update(mode="fresh_crr_database")),
            ("raw: warning reworded", r, lambda doc: doc.update(warning="History.")),
            ("raw: a changeset without created_at", r,
             lambda doc: doc["crdt_change_log"][0].pop("created_at")),
            ("raw: reconstruction summary in a change log", r,
             lambda doc: doc.update(reconstruction={})),
        ]
        for name, v, breaks in cases:
            with self.subTest(name):
                doc = copy.deepcopy(self.sample_default if v is d else self.sample_raw)
                breaks(doc)
                self.assertNotEqual(errors(v, doc), [], "accepted")


if __name__ == "__main__":
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
