"""Test support for the model scripts: stand-in files served over a loopback HTTP server, and the
script run as a child without the ZORVANE_ settings of the environment."""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("ZO_TEST_SOURCE_DIR", Path(__file__).resolve().parents[1]))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class LoopbackFilesTest(unittest.TestCase):
    """`self.base` serves `served_files()`; `self.models` is a models folder not made yet."""

    def served_files(self):
        return {}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.served = Path(self.tmp.name) / "served"
        self.served.mkdir()
        for name, data in self.served_files().items():
            (self.served / name).write_bytes(data)
        handler = lambda *a, **k: Quiet(*a, directory=str(self.served), **k)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.models = Path(self.tmp.name) / "models"

    def run_program(self, script, args, **env_extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVANE_")}
        env.update({"NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}, **env_extra)
        return subprocess.run([sys.executable, str(script), *args], env=env, capture_output=True, text=True,
                              timeout=60)
