import varlox
import varlox._native as native


def test_version():
    assert native.__version__ == "0.4.57"
    assert varlox.__version__ == "0.4.57"
