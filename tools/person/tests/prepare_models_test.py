"""scripts/prepare_models.py against a loopback HTTP server serving stand-in model files."""
import hashlib
import json
import os
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ.get("ZO_TEST_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "testing"))
from loopback_files import SOURCE_DIR, LoopbackFilesTest  # noqa: E402

SCRIPT = SOURCE_DIR / "scripts" / "prepare_models.py"
sys.path.insert(0, str(SOURCE_DIR / "scripts"))
import prepare_models  # noqa: E402

# Bytes that start like a serialised ONNX model (field 1, ir_version 8).
DETECTOR = b"\x08\x08detector-bytes"
RECOGNISER = b"\x08\x08recogniser-bytes"
# Three reads of a download: its progress is told at the first and at the end.
BIG = b"\x08" * (3 << 20)


class PrepareModels(LoopbackFilesTest):
    def served_files(self):
        return {"yunet.onnx": DETECTOR, "sface.onnx": RECOGNISER, "page.onnx": b"<html>not a model</html>",
                "big.onnx": BIG}

    def setUp(self):
        super().setUp()
        self.resources = Path(self.tmp.name) / "resources"

    def run_script(self, *extra, **env_extra):
        args = ["--resources-dir", str(self.resources), "--models-dir", str(self.models),
                "--yunet-url", f"{self.base}/yunet.onnx", "--sface-url", f"{self.base}/sface.onnx", *extra]
        return self.run_program(SCRIPT, args, **env_extra)

    def leftovers(self):
        """Whatever the models folder holds beside a set of models and its manifest."""
        kept = {"yunet.onnx", "sface.onnx", "manifest.json"}
        return sorted(p.name for p in self.models.iterdir() if p.name not in kept)

    def snapshot(self):
        folders = [self.models, self.resources / "config"]
        return {str(p): p.read_bytes() for folder in folders if folder.exists() for p in sorted(folder.iterdir())}

    def test_writes_models_and_manifest(self):
        done = self.run_script("--yunet-sha256", hashlib.sha256(DETECTOR).hexdigest().upper())
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = json.loads((self.models / "manifest.json").read_text())
        self.assertEqual(manifest, {"models": [
            {"name": "yunet", "file": "yunet.onnx", "sha256": hashlib.sha256(DETECTOR).hexdigest()},
            {"name": "sface", "file": "sface.onnx", "sha256": hashlib.sha256(RECOGNISER).hexdigest()},
        ]})
        self.assertEqual((self.models / "sface.onnx").read_bytes(), RECOGNISER)
        self.assertEqual(self.leftovers(), [])
        # The list that marks person results made with these models as current.
        config = self.resources / "config"
        self.assertEqual(json.loads((config / "models.json").read_text()), manifest)
        self.assertEqual(sorted(p.name for p in config.iterdir()), ["models.json"])

    def test_files_are_readable_as_the_resources_are(self):
        # A temporary file alone is 0600: the models and both lists take 0666 less the umask.
        for mask, mode in ((0o022, 0o644), (0o027, 0o640)):
            with self.subTest(umask=oct(mask)):
                old = os.umask(mask)
                try:
                    done = self.run_script()
                finally:
                    os.umask(old)
                self.assertEqual(done.returncode, 0, done.stderr)
                for path in (self.models / "yunet.onnx", self.models / "sface.onnx", self.models / "manifest.json",
                             self.resources / "config" / "models.json"):
                    self.assertEqual(oct(stat.S_IMODE(path.stat().st_mode)), oct(mode), path)

    def test_models_go_under_the_resources_folder(self):
        args = ["--resources-dir", str(self.resources),
                "--yunet-url", f"{self.base}/yunet.onnx", "--sface-url", f"{self.base}/sface.onnx"]
        done = self.run_program(SCRIPT, args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue((self.resources / ".tools" / "models" / "manifest.json").is_file())
        self.assertTrue((self.resources / "config" / "models.json").is_file())

    def test_default_folders_are_those_scripts_run_serves(self):
        # scripts/run starts the server on the repository's resources folder without --models, so the
        # server looks in ".tools/models" under it.
        run = (SOURCE_DIR / "scripts" / "run").read_text()
        self.assertIn('--resources "$PWD/resources"', run)
        self.assertNotIn("--models", run)
        saved = {k: os.environ.pop(k) for k in ("ZORVANE_RESOURCES_DIR", "ZORVANE_MODELS_DIR") if k in os.environ}
        try:
            args = prepare_models.settings([])
        finally:
            os.environ.update(saved)
        resources = (SOURCE_DIR / "resources").resolve()
        self.assertEqual(Path(args.resources_dir).resolve(), resources)
        self.assertEqual(Path(args.models_dir).resolve(), resources / ".tools" / "models")

    def test_urls_from_the_environment(self):
        env = {"ZORVANE_RESOURCES_DIR": str(self.resources), "ZORVANE_MODELS_DIR": str(self.models),
               "ZORVANE_SFACE_URL": f"{self.base}/sface.onnx"}
        done = self.run_program(SCRIPT, ["--yunet-url", f"{self.base}/yunet.onnx"], **env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue((self.models / "manifest.json").is_file())
        self.assertTrue((self.resources / "config" / "models.json").is_file())

    def test_downloads_tell_their_progress(self):
        done = self.run_script("--yunet-url", f"{self.base}/big.onnx")
        self.assertEqual(done.returncode, 0, done.stderr)
        for line in (f"{self.base}/big.onnx: 1.0 MiB of 3.0 MiB (33%)", f"{self.base}/big.onnx: 3.0 MiB of 3.0 MiB (100%)",
                     f"{self.base}/sface.onnx: {len(RECOGNISER)} bytes of {len(RECOGNISER)} bytes (100%)"):
            self.assertIn(line + "\n", done.stderr)

    def test_refusals_leave_no_manifest(self):
        rows = [
            ("wrong digest", ["--sface-sha256", "00" * 32], "is not the expected"),
            ("not a model", ["--sface-url", f"{self.base}/page.onnx"], "is not an ONNX model"),
            ("too large", ["--max-bytes", "4"], "is larger than 4 bytes"),
            ("missing file", ["--sface-url", f"{self.base}/gone.onnx"], "404"),
        ]
        for label, extra, text in rows:
            with self.subTest(label):
                done = self.run_script(*extra)
                self.assertEqual(done.returncode, 1)
                self.assertIn(text, done.stderr)
                self.assertFalse((self.models / "manifest.json").exists())
                self.assertFalse((self.resources / "config" / "models.json").exists())
                self.assertEqual(self.leftovers(), [])

    def test_a_failed_run_leaves_a_working_set_whole(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        before = self.snapshot()
        # A newer detector under the same file name arrives, then the recogniser fails.
        (self.served / "v2").mkdir()
        (self.served / "v2" / "yunet.onnx").write_bytes(b"\x08\x08newer-detector")
        rows = [
            ("recogniser missing", ["--sface-url", f"{self.base}/gone.onnx"]),
            ("recogniser digest", ["--sface-sha256", "00" * 32]),
            ("recogniser not a model", ["--sface-url", f"{self.base}/page.onnx"]),
        ]
        for label, extra in rows:
            with self.subTest(label):
                done = self.run_script("--yunet-url", f"{self.base}/v2/yunet.onnx", *extra)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(self.leftovers(), [])

    def test_staging_left_by_a_killed_run_is_removed_by_the_next(self):
        self.models.mkdir(parents=True, exist_ok=True)
        # A run killed midway (its process is gone), one of an earlier version (no process id in
        # the name), and one of a run still going (this process).
        dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                              capture_output=True, text=True, check=True).stdout.strip()
        left = {f".staging-{dead}-abc": False, ".staging-k2j4h1x0": False, f".staging-{os.getpid()}-live": True}
        for name in left:
            (self.models / name).mkdir()
            (self.models / name / "yunet.onnx.part").write_bytes(b"\x08" * 1024)
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        for name, kept in left.items():
            with self.subTest(name):
                self.assertEqual((self.models / name).exists(), kept)
        self.assertEqual(self.leftovers(), [f".staging-{os.getpid()}-live"])


if __name__ == "__main__":
    unittest.main()
