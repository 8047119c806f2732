"""The random submodule: the Generator class against a reference written in Python,
refusals that leave the stream unchanged, argument handling and the module surface."""
import math

import numpy as np
import pytest

from quillmarsh import FaultException, _core

random = getattr(_core, "quillmarsh._core.random")
Generator = _core.Generator

MASK = (1 << 64) - 1
TWO_PI = 6.283185307179586
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1


class Reference:
    """xoshiro256** seeded by SplitMix64, with the fills' draw orders, in plain Python."""

    def __init__(self, seed):
        self.s = []
        for k in range(4):
            z = (seed + (k + 1) * 0x9E3779B97F4A7C15) & MASK
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            self.s.append(z ^ (z >> 31))

    @staticmethod
    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & MASK

    def next_u64(self):
        s = self.s
        result = (self.rotl((s[1] * 5) & MASK, 7) * 9) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = self.rotl(s[3], 45)
        return result

    def next_f64(self):
        return float(self.next_u64() >> 11) * 2.0**-53

    def nonzero_f64(self):
        u = self.next_f64()
        while u == 0.0:
            u = self.next_f64()
        return u

    def uniform(self, low, high, n):
        return [self.next_f64() * (high - low) + low for _ in range(n)]

    def standard_normal(self, n):
        out = []
        for _ in range(n // 2):
            u1, u2 = self.nonzero_f64(), self.nonzero_f64()
            r, theta = math.sqrt(math.log(u1) * -2.0), u2 * TWO_PI
            out += [r * math.sin(theta), r * math.cos(theta)]
        if n % 2:
            u1 = self.nonzero_f64()
            u2 = self.next_f64()
            out.append(math.sqrt(math.log(u1) * -2.0) * math.sin(u2 * TWO_PI))
        return out

    def normal(self, mu, sigma, n):
        return [z * sigma + mu for z in self.standard_normal(n)]

    def lognormal(self, mu, sigma, n):
        return [math.exp(x) for x in self.normal(mu, sigma, n)]

    def randint(self, low, high, n):
        span = (high - low) & MASK
        out = []
        for _ in range(n):
            v = (low + self.next_u64() % span) & MASK
            out.append(float(v - (1 << 64) if v >> 63 else v))
        return out

    def gamma_single(self, alpha):
        if alpha < 1:
            g = self.gamma_single(alpha + 1)
            return math.pow(self.next_f64(), 1 / alpha) * g
        d = alpha + -0.3333333333333333
        c = 1 / math.sqrt(9.0 * d)
        while True:
            u1, u2 = self.next_f64(), self.next_f64()
            z = math.cos(u2 * TWO_PI) * (math.sqrt(math.log(u1) * -2.0) if u1 > 0 else math.inf)
            v = c * z + 1.0
            if not v > 0:
                continue
            v = v * v * v
            u = self.next_f64()
            if 1.0 + z * -0.0331 * z * z * z > u:
                return d * v
            if (math.log(v) + (1.0 - v)) * d + z * 0.5 * z > math.log(u):
                return d * v

    def gamma(self, shape_param, scale, n):
        return [self.gamma_single(shape_param) * scale for _ in range(n)]

    def beta(self, alpha, beta_param, n):
        out = []
        for _ in range(n):
            x = self.gamma_single(alpha)
            y = self.gamma_single(beta_param)
            out.append(x / (x + y))
        return out


CALLS = [
    ("uniform", (-1.5, 2.0)),
    ("uniform", (0.0, 1e-300)),
    ("standard_normal", ()),
    ("normal", (0.5, -2.0)),
    ("lognormal", (0.1, 0.7)),
    ("randint", (-5, 17)),
    ("randint", (I64_MIN, I64_MAX)),
    ("randint", (I64_MAX - 3, I64_MAX)),
    ("gamma", (0.5, 2.0)),
    ("gamma", (3.0, 1.5)),
    ("beta", (0.7, 2.5)),
]


def values(arr):
    return [x.hex() for x in np.asarray(arr.to_numpy()).ravel().tolist()]


@pytest.mark.parametrize("seed", [0, 7, 42, (1 << 64) - 1])
@pytest.mark.parametrize("shape", [[], [0, 3], [5], [2, 3]])
def test_every_method_matches_the_reference_bit_for_bit(seed, shape):
    # One generator runs every call in turn, so each call also starts from the
    # state the previous one left.
    ours, ref = random.seed(seed), Reference(seed)
    n = math.prod(shape)
    for method, params in CALLS:
        got = getattr(ours, method)(*params, shape)
        assert got.dtype == "float64" and got.shape == shape, method
        want = [x.hex() for x in getattr(ref, method)(*params, n)]
        assert values(got) == want, (method, params)


def test_long_normal_stream_matches_the_reference():
    # The transforms' library calls (log, sqrt, sin, cos) over many arguments.
    got = values(random.seed(99).standard_normal([20001]))
    assert got == [x.hex() for x in Reference(99).standard_normal(20001)]


def test_published_values():
    assert random.seed(7).uniform(0.0, 1.0, [3]).tolist() == [0.7005764821796896, 0.2787512294737843,
                                                            0.8396274618764198]
    ints = random.seed(42).randint(0, 10, [5])
    assert ints.dtype == "float64" and ints.tolist() == [2.0, 2.0, 9.0, 3.0, 6.0]


def test_seed_from_seed_and_keywords_agree():
    a = Generator.from_seed(7).uniform(0.0, 1.0, [3]).tolist()
    assert random.seed(7).uniform(0.0, 1.0, [3]).tolist() == a
    assert random.seed(seed=7).uniform(low=0.0, high=1.0, shape=[3]).tolist() == a
    assert Generator.from_seed(seed=7).uniform(shape=(3,), high=1, low=0).tolist() == a


def test_clock_seeded_generators_differ():
    draws = {tuple(g.uniform(0.0, 1.0, [4]).tolist()) for g in [Generator(), random.new(), Generator(), random.new()]}
    assert len(draws) == 4
    assert isinstance(random.new(), Generator)


def test_integer_span_edges():
    g = random.seed(3)
    assert g.randint(0, 1, [4]).tolist() == [0.0] * 4
    # The state moved one step per element.
    after = g.uniform(0.0, 1.0, [2]).tolist()
    ref = Reference(3)
    for _ in range(4):
        ref.next_u64()
    assert after == ref.uniform(0.0, 1.0, 2)


REFUSALS = [
    ("uniform", (1.0, 1.0), "low must be less than high"),
    ("uniform", (2.0, 1.0), "low must be less than high"),
    ("uniform", (math.nan, 1.0), "low must be less than high"),
    ("randint", (5, 5), "low must be less than high"),
    ("randint", (I64_MAX, I64_MIN), "low must be less than high"),
    ("gamma", (0.0, 1.0), "shape parameter must be positive"),
    ("gamma", (math.nan, -1.0), "shape parameter must be positive"),
    ("gamma", (1.0, 0.0), "scale must be positive"),
    ("beta", (-1.0, 1.0), "alpha must be positive"),
    ("beta", (1.0, math.nan), "beta must be positive"),
]


@pytest.mark.parametrize("method, params, message", REFUSALS)
def test_refusals_are_faults_and_leave_the_stream_unchanged(method, params, message):
    g = random.seed(11)
    with pytest.raises(FaultException, match=f"^{message}$"):
        try:
            getattr(g, method)(*params, [3])
        except Exception:  # a fault is not an Exception
            pytest.fail("caught as an ordinary exception")
    assert g.uniform(0.0, 1.0, [4]).tolist() == random.seed(11).uniform(0.0, 1.0, [4]).tolist()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.uniform(0.0, 1.0), TypeError, "Generator.uniform() missing 1 required positional argument: 'shape'"),
        (lambda g: g.normal(0.0, 1.0, [2], 5), TypeError, "Generator.normal() takes 3 positional arguments"),
        (lambda g: g.beta(1.0, 1.0, shape=[2], beta=1.0), TypeError, "Generator.beta() got an unexpected keyword argument 'beta'"),
        (lambda g: g.normal(0.0, 1.0, "ab"), TypeError, "argument 'shape': "),
        (lambda g: g.normal(0.0, 1.0, 3), TypeError, "argument 'shape': "),
        (lambda g: g.uniform(0.0, 1.0, [1.5]), TypeError, "argument 'shape': "),
        (lambda g: g.uniform("0", 1.0, [1]), TypeError, "argument 'low': "),
        (lambda g: g.gamma(1.0, None, [1]), TypeError, "argument 'scale': "),
        (lambda g: g.randint(0.0, 5, [1]), TypeError, "argument 'low': "),
        (lambda g: g.standard_normal([2, -1]), OverflowError, ""),
        (lambda g: g.randint(0, 1 << 63, [1]), OverflowError, ""),
        (lambda g: g.randint(-(1 << 63) - 1, 0, [1]), OverflowError, ""),
        (lambda g: g.uniform(0.0, 1.0, [1 << 62, 4]), ValueError, "array is too big"),
        (lambda g: g.standard_normal([1 << 32, 1 << 32]), ValueError, "array is too big"),
        (lambda g: Generator.from_seed(-1), OverflowError, ""),
        (lambda g: random.seed(1 << 64), OverflowError, ""),
        (lambda g: random.seed("1"), TypeError, "argument 'seed': "),
        (lambda g: random.seed(), TypeError, "seed() missing 1 required positional argument: 'seed'"),
        (lambda g: random.new(1), TypeError, "new() takes 0 positional arguments but 1 was given"),
        (lambda g: random.new(seed=1), TypeError, "new() got an unexpected keyword argument 'seed'"),
        (lambda g: Generator(1), TypeError, ""),
    ],
)
def test_argument_errors_leave_the_stream_unchanged(call, error, text):
    g = random.seed(5)
    with pytest.raises(error) as info:
        call(g)
    assert str(info.value).startswith(text)
    assert g.uniform(0.0, 1.0, [2]).tolist() == random.seed(5).uniform(0.0, 1.0, [2]).tolist()


def test_reentrant_conversion_is_refused():
    g = random.seed(1)

    class Sneaky:
        def __float__(self):
            g.uniform(0.0, 1.0, [1])
            return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        g.normal(Sneaky(), 1.0, [2])
    # The borrow was released and nothing was drawn.
    assert g.uniform(0.0, 1.0, [2]).tolist() == random.seed(1).uniform(0.0, 1.0, [2]).tolist()


def test_module_surface():
    import quillmarsh

    assert random.__all__ == ["Generator", "seed", "new"]
    assert random.Generator is Generator is quillmarsh.random.Generator is quillmarsh.Generator
    assert Generator.__text_signature__ == "()"
    sigs = {
        Generator.from_seed: "(seed)",
        Generator.uniform: "($self, low, high, shape)",
        Generator.standard_normal: "($self, shape)",
        Generator.normal: "($self, mu, sigma, shape)",
        Generator.randint: "($self, low, high, shape)",
        Generator.gamma: "($self, shape_param, scale, shape)",
        Generator.beta: "($self, alpha, beta_param, shape)",
        Generator.lognormal: "($self, mu, sigma, shape)",
        random.seed: "(seed)",
        random.new: "()",
    }
    for fn, sig in sigs.items():
        assert fn.__text_signature__ == sig, fn
    methods = [n for n in vars(Generator) if not n.startswith("__")]
    assert methods == ["from_seed", "uniform", "standard_normal", "normal", "randint", "gamma", "beta", "lognormal"]
    with pytest.raises(AttributeError):
        random.seed(1).state = 3
