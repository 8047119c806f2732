"""Linear algebra (quillmarsh._core.linalg)."""

from quillmarsh._core import Array, _ArrayLike

__all__ = [
    "matmul",
    "dot",
    "transpose",
    "cholesky",
    "qr",
    "eig",
    "eig_with_params",
    "eigvals",
    "diagonal",
    "outer",
    "lstsq",
    "weighted_lstsq",
]

def matmul(a: _ArrayLike, b: _ArrayLike) -> Array:
    """The matrix product of one- or two-dimensional float inputs."""

def dot(a: _ArrayLike, b: _ArrayLike) -> Array:
    """The dot or matrix product (as matmul)."""

def transpose(a: _ArrayLike) -> Array:
    """The transpose of a two-dimensional float input."""

def cholesky(a: _ArrayLike) -> Array:
    """The lower Cholesky factor of a symmetric positive-definite matrix."""

def qr(a: _ArrayLike) -> tuple[Array, Array]:
    """The QR decomposition (Q, R)."""

def eig(a: _ArrayLike) -> tuple[Array, Array]:
    """(eigenvalues, eigenvectors) by unshifted QR iteration (1000 steps at most, tolerance 1e-10)."""

def eig_with_params(a: _ArrayLike, max_iter: int = 1000, tol: float = 1e-10) -> tuple[Array, Array]:
    """(eigenvalues, eigenvectors) with the iteration limit and tolerance given."""

def eigvals(a: _ArrayLike) -> Array:
    """The eigenvalues, largest first."""

def diagonal(a: _ArrayLike, k: int | None = None) -> Array:
    """Diagonal `k` of a two-dimensional float input."""

def outer(a: _ArrayLike, b: _ArrayLike) -> Array:
    """The outer product of two one-dimensional float inputs."""

def lstsq(a: _ArrayLike, b: _ArrayLike) -> tuple[Array, Array]:
    """(x, residual vector b - a x) of the least-squares solution through QR."""

def weighted_lstsq(a: _ArrayLike, b: _ArrayLike, weights: _ArrayLike) -> tuple[Array, Array]:
    """(x, weighted residual vector) of the weighted least-squares solution."""
