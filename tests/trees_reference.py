"""A plain, slow model of tree growing, forests and their predictions, written
from the rules the engine follows and drawing from the Generator class: the
oracle the tree tests compare the engine with, node for node through its
predictions.

Configurations are dicts: task ("classification", "regression", "anomaly"),
n_classes, max_depth, min_samples_split, min_samples_leaf, max_features,
criterion ("gini", "entropy", "mse", "random"), seed, geometry ("axis",
"projection") and projection (None, "gaussian" or ("sparse", density)).
Only sparse projections are modelled exactly: dense ones go through the vector
kernel, whose last bits depend on the processor.
"""
import math

from quillmarsh._core import Generator

MIN_GAP = 1e-12
TWO_PI = 6.283185307179586


def fsum(values):
    """A left-to-right sum from -0.0 (Python's sum() compensates)."""
    s = -0.0
    for v in values:
        s += v
    return s


def to_class(label):
    if not label >= 1.0:
        return 0
    return min(int(label), 2**64 - 1)


def average_path_length(n):
    if n < 2:
        return 0.0
    if n == 2:
        return 1.0
    m = float(n)
    a = m - 1.0
    return 2.0 * (math.log(a) + 0.5772156649) - (2.0 * a) / m


class Draws:
    def __init__(self, seed):
        self.g = Generator.from_seed(seed % 2**64)

    def below(self, m):
        """The next output modulo m."""
        return int(self.g.randint(0, m, [1]).tolist()[0])

    def uniform(self):
        return self.g.uniform(0.0, 1.0, [1]).tolist()[0]

    def direction(self, dim, projection):
        if isinstance(projection, tuple):
            density = projection[1]
            idx, vals = [], []
            for j in range(dim):
                if density > self.uniform():
                    idx.append(j)
                    u1 = self.uniform()
                    while u1 == 0.0:
                        u1 = self.uniform()
                    u2 = self.uniform()
                    vals.append(math.sqrt(math.log(u1) * -2.0) * math.sin(u2 * TWO_PI))
            if not idx:
                idx, vals = [self.below(dim)], [1.0]
            norm = math.sqrt(fsum(v * v for v in vals))
            return ("sparse", idx, [v / norm for v in vals])
        z = self.g.standard_normal([dim]).tolist()
        norm = math.sqrt(fsum(v * v for v in z))
        return ("dense", [v / norm for v in z])


def project(direction, row):
    if direction[0] == "sparse":
        return fsum(v * row[i] for i, v in zip(direction[1], direction[2]))
    return fsum(v * x for v, x in zip(direction[1], row))


class RefTree:
    def __init__(self, nodes, n_features, max_depth_reached, n_training_samples):
        self.nodes = nodes
        self.n_features = n_features
        self.max_depth_reached = max_depth_reached
        self.n_training_samples = n_training_samples

    def leaf(self, row):
        i, depth = 0, 0
        while True:
            node = self.nodes[i]
            if node[0] == "leaf":
                return node, depth
            v = row[node[1]] if node[0] == "axis" else project(node[1], row)
            i = node[3] if v <= node[2] else node[4]
            depth += 1

    def predict(self, rows):
        return [self.leaf(r)[0][1] for r in rows]

    def path_lengths(self, rows):
        out = []
        for r in rows:
            node, depth = self.leaf(r)
            out.append(float(depth) + average_path_length(node[2]))
        return out


class Builder:
    def __init__(self, cfg, X, y, seed):
        self.cfg, self.X, self.y = cfg, X, y
        self.F = len(X[0]) if X else cfg.get("n_features", 0)
        self.draws = Draws(seed)
        self.nodes = []
        self.max_depth_reached = 0

    # -- impurity and leaves
    def counts(self, rows):
        c = [0] * self.cfg["n_classes"]
        for r in rows:
            c[to_class(self.y[r])] += 1
        return c

    def class_impurity(self, counts):
        total = sum(counts)
        if total == 0:
            return 0.0
        if self.cfg["criterion"] == "entropy":
            s = 0.0
            for c in counts:
                if c:
                    p = c / total
                    s += p * math.log2(p)
            return -s
        s = 0.0
        for c in counts:
            p = c / total
            s += p * p
        return 1.0 - s

    @staticmethod
    def variance(s, q, m):
        v = q / m - (s / m) * (s / m)
        return v if v > 0.0 else 0.0

    def impurity(self, rows):
        task = self.cfg["task"]
        if task == "classification":
            return self.class_impurity(self.counts(rows))
        if task == "regression":
            if not rows:
                return 0.0
            ys = [self.y[r] for r in rows]
            return self.variance(fsum(ys), fsum(v * v for v in ys), float(len(rows)))
        return 0.0

    def leaf_value(self, rows):
        task = self.cfg["task"]
        if task == "classification":
            k = self.cfg["n_classes"]
            if not rows:
                return float(k - 1) if k > 1 else 0.0
            counts = self.counts(rows)
            best = 0
            for c in range(len(counts)):
                if counts[c] >= counts[best]:
                    best = c
            return float(best)
        if task == "regression":
            return fsum(self.y[r] for r in rows) / len(rows) if rows else 0.0
        return 0.0

    # -- draws
    def features(self):
        F = self.F
        mf = self.cfg["max_features"]
        k = F if mf is None else max(1, min(mf, F))
        perm = list(range(F))
        for t in range(min(k, F)):
            j = t + self.draws.below(F - t)
            perm[t], perm[j] = perm[j], perm[t]
        return perm[:k]

    # -- searches, each giving (compared value of a row, threshold, node payload) or None
    def sweep(self, rows, values, impurity):
        """The best (gain, threshold) over the sorted values, or None."""
        n = len(rows)
        order = sorted(range(n), key=lambda i: (math.isnan(values[i]), 0.0 if math.isnan(values[i]) else values[i], i))
        msl = self.cfg["min_samples_leaf"]
        task = self.cfg["task"]
        best = None
        ys = [self.y[r] for r in rows]
        total_s, total_q = fsum(ys), fsum(v * v for v in ys)
        left_s, left_q = -0.0, -0.0
        for i in range(1, n):
            moved = ys[order[i - 1]]
            left_s += moved
            left_q += moved * moved
            a, b = values[order[i - 1]], values[order[i]]
            if math.isnan(a) or math.isnan(b) or abs(b - a) < MIN_GAP or i < msl or n - i < msl:
                continue
            if task == "classification":
                left = [rows[j] for j in order[:i]]
                right = [rows[j] for j in order[i:]]
                imp_l = self.class_impurity(self.counts(left))
                imp_r = self.class_impurity(self.counts(right))
            else:
                imp_l = self.variance(left_s, left_q, float(i))
                imp_r = self.variance(total_s - left_s, total_q - left_q, float(n - i))
            gain = impurity - (float(n - i) * imp_r + float(i) * imp_l) / float(n)
            if gain > 0 and (best is None or gain > best[0]):
                best = (gain, (a + b) * 0.5)
        return best

    def best_axis(self, rows):
        feats = self.features()
        impurity = self.impurity(rows)
        if not feats or len(rows) < 2:
            return None
        best = None
        for f in feats:
            found = self.sweep(rows, [self.X[r][f] for r in rows], impurity)
            if found and (best is None or found[0] > best[0]):
                best = (found[0], found[1], f)
        if best is None:
            return None
        f = best[2]
        return (lambda r: self.X[r][f]), best[1], ("axis", f)

    def random_axis(self, rows):
        if len(rows) < 2:
            return None
        for f in self.features():
            vals = [self.X[r][f] for r in rows if not math.isnan(self.X[r][f])]
            lo = min(vals, default=math.inf)
            hi = max(vals, default=-math.inf)
            if abs(hi - lo) < MIN_GAP:
                continue
            threshold = lo + (hi - lo) * self.draws.uniform()
            n_left = sum(1 for r in rows if self.X[r][f] <= threshold)
            if 0 < n_left < len(rows):
                return (lambda r, f=f: self.X[r][f]), threshold, ("axis", f)
        return None

    def best_projection(self, rows):
        if len(rows) < 2:
            return None
        d = self.draws.direction(self.F, self.cfg["projection"])
        if self.cfg["task"] == "anomaly":
            return None
        proj = [project(d, self.X[r]) for r in rows]
        found = self.sweep(rows, proj, self.impurity(rows))
        if found is None:
            return None
        return (lambda r: project(d, self.X[r])), found[1], ("projection", d)

    # -- growth
    def grow(self, rows, depth):
        cfg = self.cfg
        self.max_depth_reached = max(self.max_depth_reached, depth)
        n = len(rows)

        def leaf():
            self.nodes.append(("leaf", self.leaf_value(rows), n))
            return len(self.nodes) - 1

        if n < cfg["min_samples_split"]:
            return leaf()
        if cfg["max_depth"] is not None and depth >= cfg["max_depth"]:
            return leaf()
        if cfg["task"] == "classification" and (n == 0 or len({to_class(self.y[r]) for r in rows}) == 1):
            return leaf()
        if self.F == 0:
            return leaf()
        if cfg["geometry"] == "projection":
            split = self.best_projection(rows)
        elif cfg["criterion"] == "random":
            split = self.random_axis(rows)
        elif cfg["task"] == "anomaly":
            self.features()
            split = None
        else:
            split = self.best_axis(rows)
        if split is None:
            return leaf()
        value, threshold, payload = split
        left = [r for r in rows if value(r) <= threshold]
        right = [r for r in rows if not value(r) <= threshold]
        msl = cfg["min_samples_leaf"]
        if not left or not right or len(left) < msl or len(right) < msl:
            return leaf()
        self.nodes.append(None)
        p = len(self.nodes) - 1
        li = self.grow(left, depth + 1)
        ri = self.grow(right, depth + 1)
        self.nodes[p] = (payload[0], payload[1], threshold, li, ri)
        return p


def tree_config(task, **kw):
    cfg = {"task": task, "n_classes": 2, "max_depth": None, "min_samples_split": 2, "min_samples_leaf": 1,
           "max_features": None, "criterion": {"classification": "gini", "regression": "mse"}.get(task, "random"),
           "seed": 0, "geometry": "axis", "projection": None}
    cfg.update(kw)
    return cfg


def fit_tree(cfg, X, y, rows=None, seed=None):
    rows = list(range(len(X))) if rows is None else rows
    b = Builder(cfg, X, y, cfg["seed"] if seed is None else seed)
    b.grow(rows, 0)
    return RefTree(b.nodes, b.F, b.max_depth_reached, len(rows))


def forest_rows(seed, n, size, bootstrap):
    draws = Draws(seed)
    if bootstrap:
        return [draws.below(n) for _ in range(size)]
    if size < n:
        rows = list(range(n))
        for t in range(size):
            j = t + draws.below(n - t)
            rows[t], rows[j] = rows[j], rows[t]
        return rows[:size]
    return list(range(n))


def fit_forest(cfg, n_trees, X, y, bootstrap=True, max_samples=None, seed=42):
    n = len(X)
    F = len(X[0]) if X else 0
    cfg = dict(cfg)
    if cfg["max_features"] is None and cfg["task"] != "anomaly":
        if cfg["task"] == "classification":
            cfg["max_features"] = math.ceil(math.sqrt(F))
        else:
            cfg["max_features"] = max(math.ceil(F / 3), 1)
    size = n if max_samples is None else min(max_samples, n)
    trees = []
    for i in range(n_trees):
        s = (seed + i) % 2**64
        trees.append(fit_tree(cfg, X, y, forest_rows(s, n, size, bootstrap), seed=s))
    return {"cfg": cfg, "trees": trees, "psi": n if max_samples is None else max_samples}


def forest_predict(forest, rows):
    """Majority class, mean value, or the sum of path lengths and its normaliser c."""
    cfg, trees = forest["cfg"], forest["trees"]
    out = []
    for row in rows:
        if cfg["task"] == "classification":
            k = cfg["n_classes"]
            votes = [0] * k
            for t in trees:
                c = to_class(t.leaf(row)[0][1])
                if c < k:
                    votes[c] += 1
            best = 0
            for c in range(k):
                if votes[c] >= votes[best]:
                    best = c
            out.append(float(best) if k > 1 else 0.0)
        elif cfg["task"] == "regression":
            out.append(fsum(t.leaf(row)[0][1] for t in trees) / float(len(trees)) if trees else math.nan)
        else:
            h = fsum(t.path_lengths([row])[0] for t in trees)
            out.append((h, average_path_length(forest["psi"])))
    return out
