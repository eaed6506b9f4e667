#!/usr/bin/env python3
"""Fetches the two local face models and writes their manifest.

The face engine loads the YuNet face detector and the SFace face recogniser from the local models
directory, but only those files that "manifest.json" there lists with their SHA-256. This script
downloads both models, checks each download (not empty, not larger than --max-bytes, an ONNX
model's first byte, and the expected SHA-256 when one is given), moves them into place and writes
the manifest last, so the engine never sees a manifest that names a missing or partial file.

Settings (command-line option, else environment variable, else default):
  --models-dir    ZORVANE_MODELS_DIR    .tools/models beside this script's folder
  --yunet-url     ZORVANE_YUNET_URL     the YuNet model of the OpenCV model zoo
  --sface-url     ZORVANE_SFACE_URL     the SFace model of the OpenCV model zoo
  --yunet-sha256  ZORVANE_YUNET_SHA256  (none: the digest is taken from the download)
  --sface-sha256  ZORVANE_SFACE_SHA256  (none)
Only the standard library is used.
"""
import argparse
import hashlib
import json
import os
import sys
import tempfile
import urllib.parse
from pathlib import Path

from model_download import CHUNK, ONNX_FIRST_BYTE, Failure, download

ZOO = "https://github.com/opencv/opencv_zoo/raw/main/models"
DEFAULTS = {
    "yunet": f"{ZOO}/face_detection_yunet/face_detection_yunet_2023mar.onnx",
    "sface": f"{ZOO}/face_recognition_sface/face_recognition_sface_2021dec.onnx",
}


def settings(argv):
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description="Download the face models and write manifest.json.")
    p.add_argument("--models-dir", default=os.environ.get("ZORVANE_MODELS_DIR", str(here.parent / ".tools" / "models")))
    for name in DEFAULTS:
        p.add_argument(f"--{name}-url", default=os.environ.get(f"ZORVANE_{name.upper()}_URL", DEFAULTS[name]))
        p.add_argument(f"--{name}-sha256", default=os.environ.get(f"ZORVANE_{name.upper()}_SHA256"))
    p.add_argument("--max-bytes", type=int, default=256 * CHUNK, help="largest model file accepted")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds of network silence before giving up")
    return p.parse_args(argv)


def file_name(url):
    name = Path(urllib.parse.urlparse(url).path).name
    if not name or name in (".", "..") or "\\" in name:
        raise Failure(f"cannot take a file name from {url}")
    return name


def fetch(name, url, expected, folder, max_bytes, timeout):
    """Downloads into a temporary sibling and returns (file name, digest) once the file is in place."""
    target = folder / file_name(url)
    digest = hashlib.sha256()
    tmp = download(url, folder, f".{name}-", max_bytes, timeout, ONNX_FIRST_BYTE, digest)
    try:
        hexdigest = digest.hexdigest()
        if expected and hexdigest != expected.lower():
            raise Failure(f"{url}: SHA-256 {hexdigest} is not the expected {expected.lower()}")
        os.replace(tmp, target)
        return target.name, hexdigest
    except OSError as e:
        raise Failure(f"{url}: {e}") from e
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def write_manifest(folder, models):
    text = json.dumps({"models": models}, indent=2) + "\n"
    fd, tmp = tempfile.mkstemp(prefix=".manifest-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, folder / "manifest.json")
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def main(argv=None):
    args = settings(argv)
    folder = Path(args.models_dir)
    try:
        folder.mkdir(parents=True, exist_ok=True)
        models = []
        for name in DEFAULTS:
            url = getattr(args, f"{name}_url")
            print(f"fetching {name} from {url}", file=sys.stderr)
            file, digest = fetch(name, url, getattr(args, f"{name}_sha256"), folder, args.max_bytes, args.timeout)
            models.append({"name": name, "file": file, "sha256": digest})
        write_manifest(folder, models)
    except Failure as e:
        print(f"prepare_models: {e}", file=sys.stderr)
        return 1
    print(f"models ready in {folder}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
