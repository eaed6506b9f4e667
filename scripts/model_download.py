"""The download step shared by the model scripts: one URL into a temporary file, checked on the way."""
import contextlib
import os
import shutil
import tempfile
import urllib.request

# A serialised ONNX ModelProto starts with field 1 (ir_version) as a varint: tag byte 0x08.
ONNX_FIRST_BYTE = 0x08
CHUNK = 1 << 20


class Failure(Exception):
    pass


def download(url, folder, prefix, max_bytes, timeout, first_byte=None, digest=None):
    """Downloads `url` into a new temporary file in `folder` and returns its path.

    Refuses an empty file, one larger than `max_bytes` and, with `first_byte`, one that does not start
    with it; every byte also goes into `digest` when one is given. The temporary file is removed on
    any failure."""
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".part", dir=folder)
    try:
        size = 0
        with os.fdopen(fd, "wb") as out, urllib.request.urlopen(url, timeout=timeout) as response:
            while True:
                chunk = response.read(CHUNK)
                if not chunk:
                    break
                if size == 0 and first_byte is not None and chunk[0] != first_byte:
                    raise Failure(f"{url} is not an ONNX model")
                size += len(chunk)
                if size > max_bytes:
                    raise Failure(f"{url} is larger than {max_bytes} bytes")
                if digest is not None:
                    digest.update(chunk)
                out.write(chunk)
            out.flush()
            os.fsync(out.fileno())
        if size == 0:
            raise Failure(f"{url} gave an empty file")
        return tmp
    except BaseException as e:
        os.unlink(tmp)
        if isinstance(e, OSError):
            raise Failure(f"{url}: {e}") from e
        raise


@contextlib.contextmanager
def staging(folder):
    """A new hidden folder inside `folder` for the files of one set, removed with what is left in it.

    Every file of a set is downloaded and checked here first, so a run that fails on any of them
    leaves the set already in `folder` as it was."""
    path = tempfile.mkdtemp(prefix=".staging-", dir=folder)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
