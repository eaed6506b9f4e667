"""scripts/prepare_search_model.py against a loopback HTTP server serving stand-in model files."""
import os
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ.get("ZO_TEST_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "testing"))
from loopback_files import SOURCE_DIR, LoopbackFilesTest  # noqa: E402

SCRIPT = SOURCE_DIR / "scripts" / "prepare_search_model.py"
sys.path.insert(0, str(SOURCE_DIR / "scripts"))
import prepare_search_model  # noqa: E402

# Bytes that start like a serialised ONNX model (field 1, ir_version 8).
EMBEDDER = b"\x08\x08embedder-bytes"
RERANKER = b"\x08\x08reranker-bytes"
TOKENIZER = b'{"model": {"type": "Unigram", "vocab": []}}'


class PrepareSearchModel(LoopbackFilesTest):
    def served_files(self):
        return {"e5.onnx": EMBEDDER, "bge.onnx": RERANKER, "tokenizer.json": TOKENIZER,
                "page.onnx": b"<html>not a model</html>", "list.json": b"[1, 2]", "broken.json": b"{\"model\":"}

    def urls(self, **change):
        urls = {"embedder-model-url": "e5.onnx", "embedder-tokenizer-url": "tokenizer.json",
                "reranker-model-url": "bge.onnx", "reranker-tokenizer-url": "tokenizer.json", **change}
        args = []
        for option, name in urls.items():
            args += [f"--{option}", f"{self.base}/{name}"]
        return args

    def run_script(self, args, **env_extra):
        return self.run_program(SCRIPT, args, **env_extra)

    def files(self):
        if not self.models.exists():
            return []
        return sorted(str(p.relative_to(self.models)) for p in self.models.rglob("*") if p.is_file())

    def entries(self):
        """Every file and folder under the models folder, with the bytes of each file."""
        if not self.models.exists():
            return {}
        return {str(p.relative_to(self.models)): p.read_bytes() if p.is_file() else None
                for p in sorted(self.models.rglob("*"))}

    def test_writes_both_model_folders(self):
        done = self.run_script(["--models-dir", str(self.models), *self.urls()])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.files(), ["bge-reranker-v2-m3-onnx/model.onnx", "bge-reranker-v2-m3-onnx/tokenizer.json",
                                        "multilingual-e5-small/model.onnx", "multilingual-e5-small/tokenizer.json"])
        self.assertEqual((self.models / "multilingual-e5-small" / "model.onnx").read_bytes(), EMBEDDER)
        self.assertEqual((self.models / "bge-reranker-v2-m3-onnx" / "model.onnx").read_bytes(), RERANKER)

    def test_files_are_readable_as_the_resources_are(self):
        # A temporary file alone is 0600: both files of both models take 0666 less the umask.
        for mask, mode in ((0o022, 0o644), (0o027, 0o640)):
            with self.subTest(umask=oct(mask)):
                old = os.umask(mask)
                try:
                    done = self.run_script(["--models-dir", str(self.models), *self.urls()])
                finally:
                    os.umask(old)
                self.assertEqual(done.returncode, 0, done.stderr)
                for name in self.files():
                    self.assertEqual(oct(stat.S_IMODE((self.models / name).stat().st_mode)), oct(mode), name)

    def test_models_go_under_the_resources_folder(self):
        resources = Path(self.tmp.name) / "resources"
        done = self.run_script(["--resources-dir", str(resources), *self.urls()])
        self.assertEqual(done.returncode, 0, done.stderr)
        models = resources / ".tools" / "models"
        self.assertEqual((models / "multilingual-e5-small" / "model.onnx").read_bytes(), EMBEDDER)
        self.assertEqual((models / "bge-reranker-v2-m3-onnx" / "tokenizer.json").read_bytes(), TOKENIZER)

    def test_default_folder_is_the_one_scripts_run_serves(self):
        # scripts/run starts the server on the repository's resources folder without --models.
        run = (SOURCE_DIR / "scripts" / "run").read_text()
        self.assertIn('--resources "$PWD/resources"', run)
        self.assertNotIn("--models", run)
        saved = {k: os.environ.pop(k) for k in ("ZORVANE_RESOURCES_DIR", "ZORVANE_MODELS_DIR") if k in os.environ}
        try:
            args = prepare_search_model.settings([])
        finally:
            os.environ.update(saved)
        self.assertEqual(Path(args.models_dir).resolve(), (SOURCE_DIR / "resources" / ".tools" / "models").resolve())

    def test_settings_from_the_environment(self):
        env = {"ZORVANE_MODELS_DIR": str(self.models), "ZORVANE_RERANKER_MODEL_URL": f"{self.base}/bge.onnx"}
        args = [a for a in self.urls() if not a.endswith("bge.onnx") and a != "--reranker-model-url"]
        done = self.run_script(args, **env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.models / "bge-reranker-v2-m3-onnx" / "model.onnx").read_bytes(), RERANKER)

    def test_refusals_leave_no_file_of_that_model(self):
        rows = [
            ("not a model", {"reranker-model-url": "page.onnx"}, [], "is not an ONNX model"),
            ("tokenizer not an object", {"reranker-tokenizer-url": "list.json"}, [], "no model"),
            ("tokenizer not JSON", {"reranker-tokenizer-url": "broken.json"}, [], "is not a tokenizer file"),
            ("too large", {}, ["--max-bytes", "4"], "is larger than 4 bytes"),
            ("missing file", {"reranker-tokenizer-url": "gone.json"}, [], "404"),
        ]
        for label, change, extra, text in rows:
            with self.subTest(label):
                done = self.run_script(["--models-dir", str(self.models), *self.urls(**change), *extra])
                self.assertEqual(done.returncode, 1)
                self.assertIn(text, done.stderr)
                self.assertEqual([f for f in self.files() if f.startswith("bge-")], [])
                self.assertEqual([f for f in self.files() if "/." in f], [])

    def test_a_failed_run_leaves_the_models_as_they_were(self):
        (self.served / "v2").mkdir()
        (self.served / "v2" / "e5.onnx").write_bytes(b"\x08\x08newer-embedder")
        newer = {"embedder-model-url": "v2/e5.onnx"}
        rows = [
            ("reranker tokenizer missing", {"reranker-tokenizer-url": "gone.json"}),
            ("reranker not a model", {"reranker-model-url": "page.onnx"}),
            ("reranker tokenizer broken", {"reranker-tokenizer-url": "broken.json"}),
        ]
        # Over an empty folder: no model folder is made, not even an empty one.
        for label, change in rows:
            with self.subTest(f"empty folder, {label}"):
                done = self.run_script(["--models-dir", str(self.models), *self.urls(**newer, **change)])
                self.assertEqual(done.returncode, 1)
                self.assertEqual(self.entries(), {})
        # Over a good set: the newer embedder that arrived first is not moved in.
        done = self.run_script(["--models-dir", str(self.models), *self.urls()])
        self.assertEqual(done.returncode, 0, done.stderr)
        before = self.entries()
        for label, change in rows:
            with self.subTest(f"good set, {label}"):
                done = self.run_script(["--models-dir", str(self.models), *self.urls(**newer, **change)])
                self.assertEqual(done.returncode, 1)
                self.assertEqual(self.entries(), before)


if __name__ == "__main__":
    unittest.main()
