import gc
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest

import _lumra

CLASSES = [_lumra.Database, _lumra.SearchResult, _lumra.Client]


def test_all_lists_the_classes_in_order_and_binds_them():
    assert _lumra.__all__ == ["Database", "SearchResult", "Client"]
    for cls in CLASSES:
        assert getattr(_lumra, cls.__name__) is cls
    assert _lumra.__doc__ == ""


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("_lumra")
    try:
        import _lumra as again

        assert again is first
        assert again.__all__ == ["Database", "SearchResult", "Client"]
    finally:
        sys.modules["_lumra"] = first


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_type_names_report_builtins(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (_lumra.Database, "(path, dim=None, metric=None, m=None, ef_construction=None, quantize=False)", ""),
        (_lumra.Client, "(path)", ""),
        (_lumra.SearchResult, None, None),
    ],
    ids=["Database", "Client", "SearchResult"],
)
def test_text_signatures_and_docs(cls, signature, doc):
    assert getattr(cls, "__text_signature__", None) == signature
    assert cls.__doc__ == doc


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_take_no_attributes_and_no_weak_references(db, tmp_path):
    client = _lumra.Client(str(tmp_path / "client"))
    db.add("a", [1.0, 2.0, 3.0, 4.0])
    (result,) = db.search([1.0, 2.0, 3.0, 4.0])
    for obj in (db, client, result):
        assert not gc.is_tracked(obj)
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", 1.0, None), {}), ((), {"id": "a"})])
def test_search_result_has_no_constructor(args, kwargs):
    with pytest.raises(TypeError, match=r"^No constructor defined for SearchResult$"):
        _lumra.SearchResult(*args, **kwargs)


def test_internal_failure_is_a_base_exception_outside_the_module(db, monkeypatch, capfd):
    db.add("a", [1.0, 2.0, 3.0, 4.0], {"k": 1})

    def broken_loads(*args, **kwargs):
        raise ValueError("no json today")

    monkeypatch.setattr(json, "loads", broken_loads)
    with pytest.raises(BaseException) as info:
        try:
            db.get("a")
        except Exception:  # the failure must not be caught here
            pytest.fail("the internal failure was caught as an Exception")
    failure = type(info.value)
    assert not issubclass(failure, Exception)
    assert "no json today" in str(info.value)
    assert failure not in vars(_lumra).values()
    assert failure.__name__ not in _lumra.__all__
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "no json today" in err
    # The module keeps working after the failure.
    monkeypatch.undo()
    assert db.get("a")[1] == {"k": 1}


# Runs one exhausting call under an address-space limit a little above what the
# process already maps, so that the failing allocation is the call's own.
EXHAUSTED = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import _lumra

    def limit_to(extra):
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))

    if sys.argv[2] == "conversion":
        db = _lumra.Database(os.path.join(sys.argv[1], "db"), dim=4)
        # 2**36 doubles that take no memory; narrowed they need 2**38 bytes.
        huge = np.broadcast_to(np.zeros(1), (2**20, 2**16))
        limit_to(256 << 20)
        try:
            db.add_many([], huge)
        except MemoryError as e:
            print(e)
    else:
        dim, rows = 2**14, 2**13
        db = _lumra.Database(os.path.join(sys.argv[1], "db"), dim=dim)
        block = np.ones((rows, dim), dtype=np.float32)
        ids = [str(i) for i in range(rows)]
        limit_to(700 << 20)  # room for the converted copy of the 512 MiB block, not for the engine's
        db.add_many(ids, block)
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_exhausted_memory_reports_the_size_asked_for(tmp_path):
    run = [sys.executable, "-c", EXHAUSTED, str(tmp_path)]
    # While converting arguments the call raises MemoryError and the process goes on.
    held = subprocess.run(run + ["conversion"], capture_output=True, text=True)
    assert held.returncode == 0 and held.stdout == "memory allocation of 274877906944 bytes failed\n"
    # Inside the engine, which does not undo a change it has begun, the process ends.
    engine = subprocess.run(run + ["engine"], capture_output=True, text=True)
    assert engine.returncode != 0
    assert re.fullmatch(r"memory allocation of \d+ bytes failed\n", engine.stderr), engine.stderr


def test_import_from_a_sub_interpreter_fails(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot start a sub-interpreter")
    out = tmp_path / "out.txt"
    code = textwrap.dedent(
        f"""
        try:
            import _lumra
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        with open({str(out)!r}, "w") as f:
            f.write(result)
        """
    )
    assert _testcapi.run_in_subinterp(code) == 0
    text = out.read_text()
    assert text.startswith("ImportError") and "sub-interpreter" in text
    assert sys.modules["_lumra"] is _lumra and _lumra.__all__ == ["Database", "SearchResult", "Client"]


def test_module_exports_only_its_entry_point_and_simsimd():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _lumra.__file__], capture_output=True, text=True,
                             check=True).stdout
    names = [line.split()[-1] for line in listing.splitlines() if line.split()[1:2] != ["A"]]
    ours = [n for n in names if not n.startswith("simsimd_")]
    assert ours == ["PyInit__lumra"]
    assert sum(1 for n in names if n.startswith("simsimd_")) == 91
