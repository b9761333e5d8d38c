import json
import math
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _lumra


def small(make_db):
    """Two entries whose components show the f32 layout rules, one without metadata."""
    db = make_db(dim=3, metric="cosine")
    db.add("a\"1", [0.1, 1.0, 1e13], {"tag": "x\n", "n": [1, 2.5], "o": {}})
    db.add("b", [1e-7, 0.000001, 1e12])
    return db


COMPACT_ENTRIES = {
    "a\"1": '{"id":"a\\"1","vector":[0.1,1.0,1e+13],"metadata":{"n":[1,2.5],"o":{},"tag":"x\\n"}}',
    "b": '{"id":"b","vector":[1e-7,0.000001,1000000000000.0]}',
}

PRETTY_ENTRIES = {
    "a\"1": "\n".join([
        "    {",
        '      "id": "a\\"1",',
        '      "vector": [',
        "        0.1,",
        "        1.0,",
        "        1e+13",
        "      ],",
        '      "metadata": {',
        '        "n": [',
        "          1,",
        "          2.5",
        "        ],",
        '        "o": {},',
        '        "tag": "x\\n"',
        "      }",
        "    }"]),
    "b": "\n".join([
        "    {",
        '      "id": "b",',
        '      "vector": [',
        "        1e-7,",
        "        0.000001,",
        "        1000000000000.0",
        "      ]",
        "    }"]),
}


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def test_compact_and_pretty_files_byte_for_byte(make_db, tmp_path):
    db = small(make_db)
    order = db.ids()  # the export follows the id map's order
    db.export_json(str(tmp_path / "c.json"))
    db.export_json(str(tmp_path / "p.json"), pretty=True)
    assert read(tmp_path / "c.json") == (
        '{"version":1,"dim":3,"metric":"cosine","vectors":[' + ",".join(COMPACT_ENTRIES[i] for i in order) + "]}")
    assert read(tmp_path / "p.json") == (
        '{\n  "version": 1,\n  "dim": 3,\n  "metric": "cosine",\n  "vectors": [\n'
        + ",\n".join(PRETTY_ENTRIES[i] for i in order) + "\n  ]\n}")


def test_empty_collection_round_trip_writes_no_log(make_db, tmp_path):
    db = make_db(dim=2, metric="dot")
    db.save()
    db.export_json(str(tmp_path / "c.json"))
    db.export_json(str(tmp_path / "p.json"), pretty=True)
    assert read(tmp_path / "c.json") == '{"version":1,"dim":2,"metric":"dot_product","vectors":[]}'
    assert read(tmp_path / "p.json") == (
        '{\n  "version": 1,\n  "dim": 2,\n  "metric": "dot_product",\n  "vectors": []\n}')
    wal = os.path.join(tmp_path, "db1", "wal.lumra")
    assert not os.path.exists(wal)
    db.import_json(str(tmp_path / "p.json"))
    assert len(db) == 0 and not os.path.exists(wal)


@pytest.mark.parametrize("pretty", [False, True])
def test_round_trip_into_another_collection(make_db, tmp_path, pretty):
    db = small(make_db)
    db.add("c", [np.nextafter(np.float32(1), np.float32(2)), -0.0, 3.4028235e38])
    path = str(tmp_path / "out.json")
    db.export_json(path, pretty=pretty)
    other = make_db(dim=3, metric="euclidean")
    other.add("b", [9.0, 9.0, 9.0], {"stale": True})
    other.import_json(path)
    assert sorted(other.ids()) == sorted(db.ids())
    for i in db.ids():
        assert other.get(i) == db.get(i)
    # Importing into the same collection changes nothing.
    db.import_json(path)
    assert {i: db.get(i) for i in db.ids()} == {i: other.get(i) for i in other.ids()}


def test_import_accepts_array_forms_extra_keys_and_any_metadata(make_db, tmp_path):
    path = tmp_path / "in.json"
    path.write_text(json.dumps({
        "extra": [1, {"x": None}],
        "vectors": [
            ["arr", [1, 2], None],
            {"id": "null_md", "vector": [3, 4], "metadata": None, "skip": 1},
            {"id": "no_md", "vector": [5, 6]},
            {"id": "text_md", "vector": [7, 8], "metadata": "text"},
            {"id": "list_md", "vector": [9, 10], "metadata": [1, "two"]},
        ],
        "metric": "no such metric",
        "dim": 2,
        "version": 7,
    }))
    db = make_db(dim=2, metric="cosine")
    db.import_json(str(path))
    assert db.get("arr") == ([1.0, 2.0], None)
    assert db.get("null_md") == ([3.0, 4.0], None)
    assert db.get("no_md") == ([5.0, 6.0], None)
    assert db.get("text_md") == ([7.0, 8.0], "text")
    assert db.get("list_md") == ([9.0, 10.0], [1, "two"])
    assert db.count({"x": {"$ne": 1}}) == 0  # metadata that is no object matches no filter
    assert db.metric == "cosine"


HEAD = '{"version":1,"dim":2,"metric":"m","vectors":['


@pytest.mark.parametrize(
    "text, fault",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("\ufeff{}", "expected value at line 1 column 1"),
        ('{"version":1,"dim":2,"metric":"m","vectors":[]} x', "trailing characters at line 1 column 49"),
        ('{"dim":2,"metric":"m","vectors":[]}', "missing field `version` at line 1 column 35"),
        ('{\n  "version": 1,\n  "version": 2\n}', "duplicate field `version` at line 3 column 12"),
        (HEAD + '{"id":"a","vector":[1,2],"id":"b"}]}', "duplicate field `id` at line 1 column 75"),
        (HEAD + '["a",[1,2]]]}', "invalid length 2, expected struct ExportVector with 3 elements at line 1 column 56"),
        (HEAD + '["a",[1,2],null,4]]}', "trailing characters at line 1 column 62"),
        (HEAD + '{"id":"a","vector":[1,true]}]}', "invalid type: boolean `true`, expected f32 at line 1 column 71"),
        ('{"version":-1}', "invalid value: integer `-1`, expected u32 at line 1 column 14"),
        # Metadata counts its levels from its own first bracket.
        (HEAD + '["a",[1,2],' + "[" * 200, "recursion limit exceeded at line 1 column 184"),
        ("[[", "invalid type: sequence, expected u32 at line 1 column 2"),
    ],
)
def test_import_faults_carry_line_and_column(db, tmp_path, text, fault):
    db.add("keep", [1.0, 2.0, 3.0, 4.0])
    path = tmp_path / "bad.json"
    path.write_bytes(text.encode("utf-8"))
    with pytest.raises(ValueError) as info:
        db.import_json(str(path))
    assert str(info.value) == "corrupt data: invalid JSON: " + fault
    assert db.ids() == ["keep"]


def test_non_finite_components_export_as_null_and_import_as_nan(make_db, tmp_path):
    db = make_db(dim=3)
    db.add("n", [float("nan"), float("-inf"), 1.0])
    path = tmp_path / "nan.json"
    db.export_json(str(path))
    assert read(path) == '{"version":1,"dim":3,"metric":"euclidean","vectors":[{"id":"n","vector":[null,null,1.0]}]}'
    other = make_db(dim=3)
    other.import_json(str(path))
    vector, metadata = other.get("n")
    assert math.isnan(vector[0]) and math.isnan(vector[1]) and vector[2] == 1.0 and metadata is None


def test_import_fails_at_the_first_byte_without_reading_further(db):
    # An endless file: only the first buffer is read before the fault.
    with pytest.raises(ValueError) as info:
        db.import_json("/dev/zero")
    assert str(info.value) == "corrupt data: invalid JSON: expected value at line 1 column 1"


@pytest.mark.parametrize("depth", [1, 125, 126, 127])
def test_metadata_of_every_accepted_depth_comes_back(make_db, tmp_path, depth):
    metadata = {}
    inner = metadata
    for _ in range(depth - 1):
        inner["d"] = {}
        inner = inner["d"]
    db = make_db(dim=2)
    db.add("deep", [1.0, 2.0], metadata)
    for pretty in (False, True):
        path = tmp_path / f"deep{pretty}.json"
        db.export_json(str(path), pretty=pretty)
        other = make_db(dim=2)
        other.import_json(str(path))
        assert other.get("deep") == db.get("deep")


# What add accepts: ids and texts without lone surrogates, f32 components of any
# kind, and metadata dicts of JSON values within the integer and float ranges.
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=6)
metadata_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(min_value=-(2**63), max_value=2**64 - 1),
              st.floats(allow_nan=False, allow_infinity=False), texts),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(texts, inner, max_size=3)),
    max_leaves=12)
entries = st.dictionaries(
    texts,
    st.tuples(st.lists(st.floats(width=32), min_size=3, max_size=3),
              st.none() | st.dictionaries(texts, metadata_values, max_size=4)),
    max_size=6)


def exact(entry):
    """An entry as exact text: f32 bits of the vector (any NaN alike), and JSON kinds of the metadata."""
    vector, metadata = entry
    bits = ["nan" if math.isnan(x) else np.float32(x).view(np.uint32).item() for x in vector]
    return bits, json.dumps(metadata, sort_keys=True)


@settings(max_examples=150, deadline=None)
@given(entries=entries, pretty=st.booleans())
def test_every_export_imports_back(entries, pretty):
    with tempfile.TemporaryDirectory() as tmp:
        source = _lumra.Database(os.path.join(tmp, "source"), dim=3)
        for id_, (vector, metadata) in entries.items():
            source.add(id_, vector, metadata)
        path = os.path.join(tmp, "export.json")
        source.export_json(path, pretty=pretty)
        target = _lumra.Database(os.path.join(tmp, "target"), dim=3)
        target.import_json(path)
        assert sorted(target.ids()) == sorted(entries)
        for id_ in entries:
            # Infinities come back as NaN, the one non-finite value an export keeps apart.
            vector, metadata = source.get(id_)
            vector = [math.nan if math.isinf(x) else x for x in vector]
            assert exact(target.get(id_)) == exact((vector, metadata))


@pytest.mark.parametrize("dim", [3, 10**12, 2**64 - 1])
def test_dimension_of_another_collection_is_refused(db, tmp_path, dim):
    # A huge "dim" in a tiny file is only a number: nothing is reserved from it.
    path = tmp_path / "d.json"
    path.write_text(f'{{"version":1,"dim":{dim},"metric":"cosine","vectors":[{{"id":"x","vector":[1,2,3]}}]}}')
    with pytest.raises(ValueError) as info:
        db.import_json(str(path))
    assert str(info.value) == f"dimension mismatch: expected 4, got {dim}"
    assert len(db) == 0


def test_rows_of_the_wrong_length_change_nothing(db, tmp_path):
    path = tmp_path / "r.json"
    path.write_text('[1,4,"x",[["a",[1,2,3,4],null],["b",[1,2],null]]]')
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 2$"):
        db.import_json(str(path))
    assert len(db) == 0


def test_file_errors_carry_the_os_text_alone(db, tmp_path):
    missing = str(tmp_path / "no" / "such.json")
    for call in (lambda: db.export_json(missing), lambda: db.import_json(missing)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "No such file or directory (os error 2)"
    # A file that opens but cannot be read is an io error, not damaged JSON.
    with pytest.raises(ValueError, match=r"^io error: Is a directory \(os error 21\)$"):
        db.import_json(str(tmp_path))


def test_export_replaces_an_existing_file(db, tmp_path):
    path = tmp_path / "e.json"
    path.write_text("x" * 1000)
    db.export_json(str(path))
    assert read(path) == '{"version":1,"dim":4,"metric":"euclidean","vectors":[]}'


# Peak resident memory of the process's own address space (VmHWM): unlike
# ru_maxrss it does not carry over the parent's peak from the fork. The child
# either imports the file or upserts the same entries from memory.
LARGE_IMPORT = textwrap.dedent("""
    import sys
    import numpy as np
    import _lumra

    def peak_bytes():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    path, directory, rows, dim, how = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    db = _lumra.Database(directory, dim=dim, m=8, ef_construction=32)
    if how == "upsert_many":
        values = np.random.default_rng(7).random((rows, dim), dtype=np.float32)
        ids, metadatas = [f"id{i}" for i in range(rows)], [{"i": i} for i in range(rows)]
    before = peak_bytes()
    if how == "upsert_many":
        db.upsert_many(ids, values, metadatas)
    else:
        db.import_json(path)
    assert len(db) == rows, len(db)
    print(peak_bytes() - before)
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_large_import_costs_little_beyond_the_collection_it_builds(tmp_path):
    # Each entry carries a long key that the reader skips: the text is large,
    # the collection small, so holding the text would show at once.
    rows, dim = 20_000, 8
    values = np.random.default_rng(7).random((rows, dim), dtype=np.float32)
    note = "n" * 4000
    path = tmp_path / "large.json"
    with open(path, "w") as f:
        f.write('{"version":1,"dim":%d,"metric":"cosine","vectors":[' % dim)
        for i, row in enumerate(values):
            f.write('%s{"id":"id%d","vector":[%s],"metadata":{"i":%d},"note":"%s"}'
                    % ("," if i else "", i, ",".join(map(repr, row.tolist())), i, note))
        f.write("]}")
    size = path.stat().st_size

    def growth(how):
        out = subprocess.run([sys.executable, "-c", LARGE_IMPORT, str(path), str(tmp_path / how), str(rows), str(dim),
                              how], capture_output=True, text=True, check=True)
        return int(out.stdout)

    imported, upserted = growth("import_json"), growth("upsert_many")
    assert imported < upserted + size // 4, f"import grew by {imported} bytes, upsert_many by {upserted}, file {size}"
