/*
 * Serves predictions from a fitted tree. Each prediction checks that the input holds n_samples *
 * n_features values using 128-bit arithmetic, allocates the result, walks every row to its leaf
 * and maps the leaf index to a value, a path length or an anomaly score. Path lengths and scores
 * are computed once per node and cached, so rows sharing a leaf reuse them.
 */
#include "tree_engine/tree.h"

#include <cmath>
#include <limits>
#include <new>

#include "common/error.h"

namespace qm::tree_engine {

// 2 H(n - 1) - 2 (n - 1) / n, the harmonic number taken as ln plus Euler's constant; e.g. n = 3
// gives 2 (0.693 + 0.577) - 4/3, about 1.21.
double average_path_length(uint64_t n) {
    if (n < 2) return 0.0;
    if (n == 2) return 1.0;
    const double m = static_cast<double>(n);
    const double a = m - 1.0;
    const double b = 2.0 * (std::log(a) + 0.5772156649);
    return b - (2.0 * a) / m;
}

std::string product_text(uint64_t a, uint64_t b) {
    // A 128-bit product is exact for any two 64-bit factors, so the message shows the true size
    // even past 2^64; e.g. 3 and 4 give "12".
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    if (p == 0) return "0";
    std::string digits;
    while (p > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
        p /= 10;
    }
    return digits;
}

bool holds_product(uint64_t size, uint64_t a, uint64_t b) {
    // Widening keeps a product past 2^64 from wrapping into a small value that would pass.
    return static_cast<unsigned __int128>(size) >= static_cast<unsigned __int128>(a) * b;
}

bool equals_product(uint64_t size, uint64_t a, uint64_t b) {
    return static_cast<unsigned __int128>(size) == static_cast<unsigned __int128>(a) * b;
}

void check_prediction_data(std::span<const double> data, uint64_t n_samples, uint64_t n_features) {
    if (!holds_product(data.size(), n_samples, n_features))
        value_error(format("Data size {} is smaller than n_samples * n_features ({})", data.size(),
                           product_text(n_samples, n_features)));
}

Vec<double> result_vector(uint64_t n) {
    Vec<double> out;
    // A size beyond max_size throws bad_alloc before resize is tried.
    if (n > out.max_size()) throw std::bad_alloc();
    out.resize(n);
    return out;
}

namespace {

// f(leaf index) of rows 0 to n_samples - 1, after the size check.
template <class F>
Vec<double> map_rows(const Tree& tree, std::span<const double> data, uint64_t n_samples, F&& f) {
    check_prediction_data(data, n_samples, tree.n_features);
    Vec<double> out = result_vector(n_samples);
    auto put = [&](uint64_t r, uint64_t leaf) { out[r] = f(leaf); };
    // The prefetching walk is chosen by the node array's size in bytes.
    if (Tree::prefetch_pays(tree.nodes.size() * sizeof(Node))) tree.walk<true>(data.data(), n_samples, put);
    else tree.walk<false>(data.data(), n_samples, put);
    return out;
}

}  // namespace

std::vector<uint64_t> Tree::node_depths() const {
    // Pre-order: a node's children come after it.
    std::vector<uint64_t> depths(nodes.size(), 0);
    // A parent is visited before its children, so depths[i] is final when read; the left child
    // sits at i + 1, the right at right(), and the root stays at 0.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].is_leaf()) continue;
        depths[i + 1] = depths[i] + 1;
        depths[nodes[i].right()] = depths[i] + 1;
    }
    return depths;
}

// A NaN length marks a node not yet computed.
PathLengths::PathLengths(const Tree& tree)
    : nodes_(tree.nodes.data()),
      depths_(tree.node_depths()),
      lengths_(tree.nodes.size(), std::numeric_limits<double>::quiet_NaN()) {}

Vec<double> Tree::predict_values(std::span<const double> data, uint64_t n_samples) const {
    return map_rows(*this, data, n_samples, [&](uint64_t leaf) { return nodes[leaf].value; });
}

Vec<double> Tree::predict_path_lengths(std::span<const double> data, uint64_t n_samples) const {
    PathLengths lengths(*this);
    return map_rows(*this, data, n_samples, lengths);
}

Vec<double> Tree::predict_anomaly_scores(std::span<const double> data, uint64_t n_samples) const {
    const uint64_t psi = n_training_samples;
    // Path lengths are scaled by the expected length for the training sample size; fewer than two
    // samples give no scale.
    const double c = psi < 2 ? 0.0 : average_path_length(psi);
    // With no scale every row scores 0.5, still after the size check.
    if (c == 0.0) {
        check_prediction_data(data, n_samples, n_features);
        Vec<double> out = result_vector(n_samples);
        std::fill(out.begin(), out.end(), 0.5);
        return out;
    }
    // Rows reaching one leaf score alike: score each leaf once.
    PathLengths lengths(*this);
    std::vector<double> scores(nodes.size(), std::numeric_limits<double>::quiet_NaN());
    return map_rows(*this, data, n_samples, [&](uint64_t leaf) {
        double& score = scores[leaf];
        // A length equal to c scores 0.5, shorter paths score nearer 1; NaN marks a leaf not yet
        // scored.
        if (std::isnan(score)) score = std::exp2(-lengths(leaf) / c);
        return score;
    });
}

}  // namespace qm::tree_engine
