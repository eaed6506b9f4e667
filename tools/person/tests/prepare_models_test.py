"""scripts/prepare_models.py against a loopback HTTP server serving stand-in model files."""
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

SCRIPT = Path(os.environ.get("ZO_TEST_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "scripts" / "prepare_models.py"

# Bytes that start like a serialised ONNX model (field 1, ir_version 8).
DETECTOR = b"\x08\x08detector-bytes"
RECOGNISER = b"\x08\x08recogniser-bytes"


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PrepareModels(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.served = Path(self.tmp.name) / "served"
        self.served.mkdir()
        (self.served / "yunet.onnx").write_bytes(DETECTOR)
        (self.served / "sface.onnx").write_bytes(RECOGNISER)
        (self.served / "page.onnx").write_bytes(b"<html>not a model</html>")
        handler = lambda *a, **k: Quiet(*a, directory=str(self.served), **k)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.models = Path(self.tmp.name) / "models"

    def run_script(self, *extra, **env_extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVANE_")}
        env.update({"NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}, **env_extra)
        args = [sys.executable, str(SCRIPT), "--models-dir", str(self.models),
                "--yunet-url", f"{self.base}/yunet.onnx", "--sface-url", f"{self.base}/sface.onnx", *extra]
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)

    def leftovers(self):
        return sorted(p.name for p in self.models.iterdir() if p.name.startswith("."))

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

    def test_urls_from_the_environment(self):
        env = {"ZORVANE_MODELS_DIR": str(self.models), "ZORVANE_SFACE_URL": f"{self.base}/sface.onnx"}
        args = [sys.executable, str(SCRIPT), "--yunet-url", f"{self.base}/yunet.onnx"]
        done = subprocess.run(args, env={**os.environ, "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1", **env},
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue((self.models / "manifest.json").is_file())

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
                self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
