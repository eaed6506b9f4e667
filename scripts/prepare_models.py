#!/usr/bin/env python3
"""Fetches the two local face models and writes their manifest.

The face engine loads the YuNet face detector and the SFace face recogniser from the local models
directory, but only those files that "manifest.json" there lists with their SHA-256. This script
downloads both models into a staging folder beside them, checks each download (not empty, not
larger than --max-bytes, an ONNX model's first byte, and the expected SHA-256 when one is given),
and only when both are good moves them into place and writes the manifest last: a run that fails
on either model leaves the set already there, and its manifest, as they were.

The same list then goes to "config/models.json" under the resources folder: person results made
with exactly these models count as current, so a later analysis keeps them.

The defaults are the folders of the server that scripts/run starts: the resources folder
"resources" of this repository and its ".tools/models".

Settings (command-line option, else environment variable, else default):
  --resources-dir ZORVANE_RESOURCES_DIR resources beside this script's folder
  --models-dir    ZORVANE_MODELS_DIR    .tools/models under the resources folder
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
import urllib.parse
from pathlib import Path

from model_download import CHUNK, ONNX_FIRST_BYTE, Failure, download, readable_temp, staging

ZOO = "https://github.com/opencv/opencv_zoo/raw/main/models"
DEFAULTS = {
    "yunet": f"{ZOO}/face_detection_yunet/face_detection_yunet_2023mar.onnx",
    "sface": f"{ZOO}/face_recognition_sface/face_recognition_sface_2021dec.onnx",
}


def settings(argv):
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description="Download the face models and write manifest.json.")
    p.add_argument("--resources-dir", default=os.environ.get("ZORVANE_RESOURCES_DIR", str(here.parent / "resources")))
    p.add_argument("--models-dir", default=os.environ.get("ZORVANE_MODELS_DIR"))
    for name in DEFAULTS:
        p.add_argument(f"--{name}-url", default=os.environ.get(f"ZORVANE_{name.upper()}_URL", DEFAULTS[name]))
        p.add_argument(f"--{name}-sha256", default=os.environ.get(f"ZORVANE_{name.upper()}_SHA256"))
    p.add_argument("--max-bytes", type=int, default=256 * CHUNK, help="largest model file accepted")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds of network silence before giving up")
    args = p.parse_args(argv)
    if args.models_dir is None:
        args.models_dir = str(Path(args.resources_dir) / ".tools" / "models")
    return args


def file_name(url):
    name = Path(urllib.parse.urlparse(url).path).name
    if not name or name in (".", "..") or "\\" in name:
        raise Failure(f"cannot take a file name from {url}")
    return name


def fetch(name, url, expected, staged, max_bytes, timeout):
    """Downloads into the staging folder and returns (staged path, file name, digest) once checked."""
    target_name = file_name(url)
    digest = hashlib.sha256()
    tmp = download(url, staged, f".{name}-", max_bytes, timeout, ONNX_FIRST_BYTE, digest)
    hexdigest = digest.hexdigest()
    if expected and hexdigest != expected.lower():
        raise Failure(f"{url}: SHA-256 {hexdigest} is not the expected {expected.lower()}")
    return tmp, target_name, hexdigest


def write_manifest(target, models):
    """The model list written whole to `target` (a temporary sibling first, then renamed)."""
    text = json.dumps({"models": models}, indent=2) + "\n"
    fd, tmp = readable_temp(target.parent, f".{target.stem}-", ".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, target)
    except OSError as e:
        raise Failure(f"{target}: {e}") from e
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def main(argv=None):
    args = settings(argv)
    folder = Path(args.models_dir)
    try:
        folder.mkdir(parents=True, exist_ok=True)
        models = []
        with staging(folder) as staged:
            fetched = []
            for name in DEFAULTS:
                url = getattr(args, f"{name}_url")
                print(f"fetching {name} from {url}", file=sys.stderr)
                tmp, file, digest = fetch(name, url, getattr(args, f"{name}_sha256"), staged, args.max_bytes,
                                          args.timeout)
                fetched.append((tmp, file))
                models.append({"name": name, "file": file, "sha256": digest})
            for tmp, file in fetched:
                os.replace(tmp, folder / file)
        write_manifest(folder / "manifest.json", models)
        config = Path(args.resources_dir) / "config"
        config.mkdir(parents=True, exist_ok=True)
        write_manifest(config / "models.json", models)
    except OSError as e:
        print(f"prepare_models: {e}", file=sys.stderr)
        return 1
    except Failure as e:
        print(f"prepare_models: {e}", file=sys.stderr)
        return 1
    print(f"models ready in {folder}; their list is in {config / 'models.json'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
