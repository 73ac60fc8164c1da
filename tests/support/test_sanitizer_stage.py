"""The sanitizer stage of CI (.ci/sanitize) sees every report, also one made in a process whose output and
exit status a test ignores: each sanitizer writes its reports to files.  Runs only in that stage."""
import os
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif("libasan" not in os.environ.get("LD_PRELOAD", ""),
                                reason="runs in the sanitizer stage only")

FAULTS = {
    "asan": ("heap-use-after-free",
             "import ctypes\nlibc = ctypes.CDLL(None)\nlibc.malloc.restype = ctypes.c_void_p\n"
             "p = libc.malloc(16)\nlibc.free(ctypes.c_void_p(p))\nctypes.string_at(p, 8)\n"),
    "ubsan": ("signed integer overflow", "import ctypes, sys\nctypes.CDLL(sys.argv[1]).overflow(5)\n"),
}


@pytest.mark.parametrize("sanitizer", FAULTS)
def test_a_report_in_a_subprocess_is_written_to_a_file(tmp_path, sanitizer):
    library = tmp_path / "overflow.so"
    (tmp_path / "overflow.c").write_text("int overflow(int a) { return a + 2147483647; }\n")
    subprocess.run([shutil.which("cc") or "gcc", "-shared", "-fPIC", "-fsanitize=undefined", "-o", str(library),
                    str(tmp_path / "overflow.c")], check=True)
    reports = tmp_path / "reports"
    reports.mkdir()
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":log_path=%s/asan" % reports,
               QUARL_UBSAN_LOG_PATH="%s/ubsan" % reports)
    expected, code = FAULTS[sanitizer]
    run = subprocess.run([sys.executable, "-c", code, str(library)], env=env, capture_output=True, text=True)
    assert run.returncode != 0 and run.stderr == ""
    written = [path.read_text() for path in reports.iterdir()]
    assert [path.name.split(".")[0] for path in reports.iterdir()] == [sanitizer]
    assert expected in written[0]
