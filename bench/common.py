"""Timing helpers shared by the benchmarks: best-of-N wall time per call."""
import timeit


def best_time(fn, number=None, repeat=7):
    """Seconds per call of fn(): the best of `repeat` runs of `number` calls."""
    timer = timeit.Timer(fn)
    if number is None:
        number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def report(title, rows):
    """Print rows of (case, quillmarsh seconds, reference seconds, reference name)."""
    print(f"\n{title}")
    print(f"  {'case':<34} {'quillmarsh':>12} {'reference':>12}  ratio (ref/ours)")
    for case, ours, ref, ref_name in rows:
        print(f"  {case:<34} {fmt(ours):>12} {fmt(ref):>12}  {ref / ours:6.2f}x vs {ref_name}")


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e3:.2f} ms"
