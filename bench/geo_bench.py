"""Geographic helpers against their peers, in one run.

- derive_haversine over N rows (default 10,000,000) of pyarrow Float64
  columns, against a vectorised numpy haversine of the same formula on the
  same arrays (the distances are compared too);
- derive_pair_candidates over M random positions (default 100,000) in a
  1,000 km box (or uniform on the globe, poles and antimeridian included)
  with radius 25 km, against scikit-learn's
  BallTree(metric="haversine").query_radius on the same points (tree build
  included). The two alternate round by round; each is reported as the
  median and range of its rounds. The exact pairs within the radius (by
  derive_haversine) must all be among the candidates.

    python3 bench/geo_bench.py [--rows N] [--points M] [--repeat R]
        [--radius METRES] [--shape box|globe|both] [--pairs-only]

Needs numpy and pyarrow; scikit-learn is a benchmark-only dependency
(`pip install scikit-learn`); without it the BallTree line is skipped.
"""

import argparse
import time
from statistics import median

import numpy as np
import pyarrow as pa

from timing import best
from varlox import _native

R_EARTH = 6371000.0


def numpy_haversine(lat1, lon1, lat2, lon2):
    r = 0.017453292519943295
    p1 = lat1 * r
    p2 = lat2 * r
    sp = np.sin((lat2 - lat1) * r * 0.5)
    sl = np.sin((lon2 - lon1) * r * 0.5)
    a = np.cos(p2) * np.cos(p1) * sl * sl + sp * sp
    d = 12742000.0 * np.arcsin(np.minimum(np.sqrt(a), 1.0))
    return np.trunc(d + 0.49999999999999994).astype(np.int64)


def bench_haversine(n, repeat):
    rng = np.random.default_rng(1)
    cols = {
        "lat1": rng.uniform(-80, 80, n),
        "lon1": rng.uniform(-180, 180, n),
        "lat2": rng.uniform(-80, 80, n),
        "lon2": rng.uniform(-180, 180, n),
    }
    table = pa.table(cols)
    t_ours, out = best(lambda: _native.derive_haversine(table), repeat)
    t_np, ref = best(lambda: numpy_haversine(cols["lat1"], cols["lon1"], cols["lat2"], cols["lon2"]), repeat)
    ours = pa.table(out).column("dist_m").to_numpy()
    diff = int(np.count_nonzero(ours != ref))
    print(f"haversine  rows={n:,}")
    print(f"  varlox derive_haversine  {t_ours * 1e3:9.1f} ms  {n / t_ours / 1e6:7.1f} M rows/s")
    print(f"  numpy vectorised         {t_np * 1e3:9.1f} ms  {n / t_np / 1e6:7.1f} M rows/s")
    print(f"  ratio varlox/numpy       {t_ours / t_np:9.3f}   (rows differing: {diff})")


def alternate(contenders, repeat):
    """Runs the contenders in turn, round by round; per contender the lists of
    wall-clock and process CPU seconds (user and system: a large result is
    mostly the kernel's page zeroing), and its last result."""
    times = {name: [] for name, _ in contenders}
    cpus = {name: [] for name, _ in contenders}
    last = {}
    for _ in range(repeat):
        for name, fn in contenders:
            last[name] = None  # the previous result is released first
            c0, t0 = time.process_time(), time.perf_counter()
            last[name] = fn()
            times[name].append(time.perf_counter() - t0)
            cpus[name].append(time.process_time() - c0)
    return times, cpus, last


def spread(xs):
    return f"{median(xs) * 1e3:9.1f} ms [{min(xs) * 1e3:.1f}..{max(xs) * 1e3:.1f}]"


def box_points(m, rng):
    # A 1,000 km x 1,000 km box around 45N 10E.
    lat0, lon0 = 45.0, 10.0
    dlat = 1000e3 / R_EARTH / 0.017453292519943295
    dlon = dlat / np.cos(np.radians(lat0))
    return (rng.uniform(lat0 - dlat / 2, lat0 + dlat / 2, m), rng.uniform(lon0 - dlon / 2, lon0 + dlon / 2, m))


def globe_points(m, rng):
    # Uniform on the sphere: the poles and the antimeridian included.
    return np.degrees(np.arcsin(rng.uniform(-1, 1, m))), rng.uniform(-180, 180, m)


def bench_pairs(m, repeat, shape, radius):
    lat, lon = {"box": box_points, "globe": globe_points}[shape](m, np.random.default_rng(2))
    table = pa.table({"id": np.arange(m, dtype=np.int64), "lat": lat, "lon": lon})
    contenders = [("varlox", lambda: _native.derive_pair_candidates(table, radius_m=radius))]
    try:
        from sklearn.neighbors import BallTree
    except ImportError:
        BallTree = None
    if BallTree is not None:
        pts = np.radians(np.column_stack([lat, lon]))

        def balltree():
            tree = BallTree(pts, metric="haversine")
            return tree.query_radius(pts, r=radius / R_EARTH)

        contenders.append(("balltree", balltree))
    times, cpus, last = alternate(contenders, repeat)
    cand = pa.table(last["varlox"])
    print(f"pair candidates ({shape})  points={m:,} radius={radius / 1000:g} km  candidates={cand.num_rows:,}  "
          f"{repeat} round(s), median [range]")
    print(f"  varlox derive_pair_candidates   {spread(times['varlox'])}  CPU {spread(cpus['varlox'])}")

    # Completeness against the exact distance.
    dist = pa.table(
        _native.derive_haversine(cand, lat1="lat_a", lon1="lon_a", lat2="lat_b", lon2="lon_b")
    ).column("dist_m").to_numpy()
    exact = int(np.count_nonzero(dist <= radius))
    if BallTree is None:
        print("  scikit-learn not installed: BallTree peer skipped")
    else:
        bt_pairs = sum(int(np.count_nonzero(ix > i)) for i, ix in enumerate(last["balltree"]))
        print(f"  sklearn BallTree.query_radius   {spread(times['balltree'])}  CPU {spread(cpus['balltree'])}  "
              f"(pairs within radius: {bt_pairs:,})")
        print(f"  ratio varlox/BallTree (medians) {median(times['varlox']) / median(times['balltree']):9.3f}  "
              f"CPU {median(cpus['varlox']) / median(cpus['balltree']):.3f}")
    print(f"  candidates within radius by derive_haversine: {exact:,}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--radius", type=float, default=25000.0, help="radius_m of the pair search")
    ap.add_argument("--shape", choices=["box", "globe", "both"], default="box",
                    help="pair positions: the 1,000 km box, uniform on the globe, or both")
    ap.add_argument("--pairs-only", action="store_true", help="skip the haversine part")
    args = ap.parse_args()
    if not args.pairs_only:
        bench_haversine(args.rows, args.repeat)
    for shape in (["box", "globe"] if args.shape == "both" else [args.shape]):
        bench_pairs(args.points, args.repeat, shape, args.radius)


if __name__ == "__main__":
    main()
