import os

import pytest
from hypothesis import settings

import _lumra

# Property tests keep no example database in the work tree.
settings.register_profile("lumra", database=None)
settings.load_profile("lumra")


@pytest.fixture
def make_db(tmp_path):
    """Opens a new collection in a fresh directory: make_db(dim=4, metric="euclidean", **options)."""
    count = 0

    def make(dim=4, metric="euclidean", **options):
        nonlocal count
        count += 1
        return _lumra.Database(os.path.join(tmp_path, f"db{count}"), dim=dim, metric=metric, **options)

    return make


@pytest.fixture
def db(make_db):
    """A euclidean collection of dimension 4 holding nothing."""
    return make_db()
