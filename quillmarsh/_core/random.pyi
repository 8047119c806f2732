"""The seeded random number generator (quillmarsh._core.random)."""

from typing import Self, final

from quillmarsh._core import Array, _Shape

__all__ = ["Generator", "seed", "new"]

@final
class Generator:
    """A xoshiro256** generator; equal seeds give equal draws."""

    def __new__(cls) -> Self:
        """A generator seeded from the clock."""

    @staticmethod
    def from_seed(seed: int) -> Generator:
        """A generator seeded from a 64-bit seed."""

    def uniform(self, low: float, high: float, shape: _Shape) -> Array:
        """Uniform draws from [low, high)."""

    def standard_normal(self, shape: _Shape) -> Array:
        """Standard normal draws."""

    def normal(self, mu: float, sigma: float, shape: _Shape) -> Array:
        """Normal draws of mean `mu` and standard deviation `sigma`."""

    def randint(self, low: int, high: int, shape: _Shape) -> Array:
        """Whole numbers from [low, high), as float64."""

    def gamma(self, shape_param: float, scale: float, shape: _Shape) -> Array:
        """Gamma draws."""

    def beta(self, alpha: float, beta_param: float, shape: _Shape) -> Array:
        """Beta draws."""

    def lognormal(self, mu: float, sigma: float, shape: _Shape) -> Array:
        """Log-normal draws."""

def seed(seed: int) -> Generator:
    """A new generator seeded from `seed` (as Generator.from_seed)."""

def new() -> Generator:
    """A new generator seeded from the clock (as Generator())."""
