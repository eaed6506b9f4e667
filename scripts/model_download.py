"""The download step shared by the model scripts: one URL into a temporary file, checked on the way."""
import contextlib
import os
import shutil
import sys
import tempfile
import time
import urllib.request

# A serialised ONNX ModelProto starts with field 1 (ir_version) as a varint: tag byte 0x08.
ONNX_FIRST_BYTE = 0x08
CHUNK = 1 << 20


class Failure(Exception):
    pass


class Progress:
    """How far a download has got, on standard error: a line at its first chunk, then at most one
    a second, and one at its end. On a terminal each line replaces the one before."""

    def __init__(self, url, total, out=None, every=1.0):
        self.url, self.total, self.out, self.every = url, total, out or sys.stderr, every
        self.shown = None
        self.tty = self.out.isatty()
        self.open = False  # a terminal line not ended yet

    def _line(self, size):
        def amount(n):
            return f"{n / (1 << 20):.1f} MiB" if n >= (1 << 20) or (self.total or 0) >= (1 << 20) else f"{n} bytes"
        if self.total:
            return f"{self.url}: {amount(size)} of {amount(self.total)} ({size * 100 // self.total}%)"
        return f"{self.url}: {amount(size)}"

    def tell(self, size, end=False):
        now = time.monotonic()
        if not end and self.shown is not None and now - self.shown < self.every:
            return
        self.shown = now
        self.out.write(("\r" if self.tty else "") + self._line(size) + ("\n" if end or not self.tty else ""))
        self.out.flush()
        self.open = self.tty and not end

    def close(self):
        """Ends a line left open on a terminal, so that what follows starts on its own."""
        if self.open:
            self.out.write("\n")
            self.out.flush()


def readable_temp(folder, prefix, suffix):
    """A new temporary file in `folder` as (descriptor, path), readable as the rest of the
    resources are: mode 0666 less the umask (0644 under the usual 022), not mkstemp's 0600."""
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=folder)
    mask = os.umask(0)
    os.umask(mask)
    try:
        os.fchmod(fd, 0o666 & ~mask)
    except BaseException:
        os.close(fd)
        os.unlink(tmp)
        raise
    return fd, tmp


def download(url, folder, prefix, max_bytes, timeout, first_byte=None, digest=None):
    """Downloads `url` into a new temporary file in `folder` and returns its path.

    Refuses an empty file, one larger than `max_bytes` and, with `first_byte`, one that does not start
    with it; every byte also goes into `digest` when one is given. The temporary file is removed on
    any failure."""
    fd, tmp = readable_temp(folder, prefix, ".part")
    progress = None
    try:
        size = 0
        with os.fdopen(fd, "wb") as out, urllib.request.urlopen(url, timeout=timeout) as response:
            length = response.headers.get("Content-Length", "")
            progress = Progress(url, int(length) if length.isdigit() and int(length) > 0 else None)
            while True:
                chunk = response.read(CHUNK)
                if not chunk:
                    if size:
                        progress.tell(size, end=True)
                    break
                if size == 0 and first_byte is not None and chunk[0] != first_byte:
                    raise Failure(f"{url} is not an ONNX model")
                size += len(chunk)
                if size > max_bytes:
                    raise Failure(f"{url} is larger than {max_bytes} bytes")
                if digest is not None:
                    digest.update(chunk)
                out.write(chunk)
                progress.tell(size)
            out.flush()
            os.fsync(out.fileno())
        if size == 0:
            raise Failure(f"{url} gave an empty file")
        return tmp
    except BaseException as e:
        if progress is not None:
            progress.close()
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
