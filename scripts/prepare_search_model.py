#!/usr/bin/env python3
"""Fetches the two local text models of the search into the models directory.

The search opens "multilingual-e5-small" (the text embedder) and "bge-reranker-v2-m3-onnx" (the
reranker) directly under the models directory, each folder holding "model.onnx" and
"tokenizer.json". This script downloads the four files, checks each download (not empty, not
larger than its limit, an ONNX model's first byte, a tokenizer file that is a JSON object with a
"model") into a staging folder beside the model folders, and only when all four arrived whole
moves them into place: a run that fails on any file leaves the models already there as they were,
and makes no model folder.

The default is the models folder of the server that scripts/run starts: ".tools/models" under the
resources folder "resources" of this repository.

Settings (command-line option, else environment variable, else default):
  --resources-dir           ZORVANE_RESOURCES_DIR           resources beside this script's folder
  --models-dir              ZORVANE_MODELS_DIR              .tools/models under the resources folder
  --embedder-model-url      ZORVANE_EMBEDDER_MODEL_URL      multilingual-e5-small's ONNX export
  --embedder-tokenizer-url  ZORVANE_EMBEDDER_TOKENIZER_URL  multilingual-e5-small's tokenizer.json
  --reranker-model-url      ZORVANE_RERANKER_MODEL_URL      an ONNX export of bge-reranker-v2-m3
  --reranker-tokenizer-url  ZORVANE_RERANKER_TOKENIZER_URL  bge-reranker-v2-m3's tokenizer.json
Only the standard library is used.
"""
import argparse
import json
import os
import sys
from pathlib import Path

from model_download import CHUNK, ONNX_FIRST_BYTE, Failure, download, staging

HF = "https://huggingface.co"
MODELS = {
    "embedder": ("multilingual-e5-small",
                 f"{HF}/intfloat/multilingual-e5-small/resolve/main/onnx/model.onnx",
                 f"{HF}/intfloat/multilingual-e5-small/resolve/main/tokenizer.json"),
    "reranker": ("bge-reranker-v2-m3-onnx",
                 f"{HF}/onnx-community/bge-reranker-v2-m3-ONNX/resolve/main/onnx/model_quantized.onnx",
                 f"{HF}/BAAI/bge-reranker-v2-m3/resolve/main/tokenizer.json"),
}


def settings(argv):
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description="Download the search's text embedder and reranker.")
    p.add_argument("--resources-dir", default=os.environ.get("ZORVANE_RESOURCES_DIR", str(here.parent / "resources")))
    p.add_argument("--models-dir", default=os.environ.get("ZORVANE_MODELS_DIR"))
    for name, (_, model_url, tokenizer_url) in MODELS.items():
        upper = name.upper()
        p.add_argument(f"--{name}-model-url", default=os.environ.get(f"ZORVANE_{upper}_MODEL_URL", model_url))
        p.add_argument(f"--{name}-tokenizer-url", default=os.environ.get(f"ZORVANE_{upper}_TOKENIZER_URL", tokenizer_url))
    p.add_argument("--max-bytes", type=int, default=4096 * CHUNK, help="largest model file accepted")
    p.add_argument("--max-tokenizer-bytes", type=int, default=256 * CHUNK, help="largest tokenizer file accepted")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds of network silence before giving up")
    args = p.parse_args(argv)
    if args.models_dir is None:
        args.models_dir = str(Path(args.resources_dir) / ".tools" / "models")
    return args


def check_tokenizer(url, path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure(f"{url} is not a tokenizer file: {e}") from e
    if not isinstance(doc, dict) or not isinstance(doc.get("model"), dict):
        raise Failure(f"{url} is not a tokenizer file: no model")


def fetch_model(staged, model_url, tokenizer_url, args):
    """Both files of one model, downloaded into the staging folder and checked."""
    model = download(model_url, staged, ".model-", args.max_bytes, args.timeout, ONNX_FIRST_BYTE)
    tokenizer = download(tokenizer_url, staged, ".tokenizer-", args.max_tokenizer_bytes, args.timeout)
    check_tokenizer(tokenizer_url, tokenizer)
    return model, tokenizer


def main(argv=None):
    args = settings(argv)
    root = Path(args.models_dir)
    try:
        root.mkdir(parents=True, exist_ok=True)
        with staging(root) as staged:
            fetched = []
            for name, (folder, _, _) in MODELS.items():
                model_url = getattr(args, f"{name}_model_url")
                tokenizer_url = getattr(args, f"{name}_tokenizer_url")
                print(f"fetching the {name} from {model_url} and {tokenizer_url}", file=sys.stderr)
                fetched.append((root / folder, *fetch_model(staged, model_url, tokenizer_url, args)))
            for folder, model, tokenizer in fetched:
                folder.mkdir(exist_ok=True)
                os.replace(model, folder / "model.onnx")
                os.replace(tokenizer, folder / "tokenizer.json")
    except Failure as e:
        print(f"prepare_search_model: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"prepare_search_model: {e}", file=sys.stderr)
        return 1
    print(f"search models ready in {root}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
