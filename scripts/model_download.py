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


STAGING_PREFIX = ".staging-"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_staging(folder):
    """Removes the staging folders that a killed run left in `folder`: those whose run is gone, and
    those of earlier versions, whose names carry no process id."""
    try:
        entries = list(os.scandir(folder))
    except FileNotFoundError:
        return
    for entry in entries:
        if not entry.name.startswith(STAGING_PREFIX) or not entry.is_dir(follow_symlinks=False):
            continue
        pid_text = entry.name[len(STAGING_PREFIX):].split("-", 1)[0]
        if pid_text.isdigit() and _alive(int(pid_text)):
            continue
        shutil.rmtree(entry.path, ignore_errors=True)


@contextlib.contextmanager
def staging(folder):
    """A new hidden folder inside `folder` for the files of one set, removed with what is left in it.

    Every file of a set is downloaded and checked here first, so a run that fails on any of them
    leaves the set already in `folder` as it was. Its name carries this process's id, so a later run
    can tell it from one in use when this run is killed before it removes it."""
    remove_stale_staging(folder)
    path = tempfile.mkdtemp(prefix=f"{STAGING_PREFIX}{os.getpid()}-", dir=folder)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
