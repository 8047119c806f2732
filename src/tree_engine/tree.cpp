#include "tree_engine/tree.h"

#include <cmath>
#include <new>

#include "common/error.h"

namespace qm::tree_engine {

double average_path_length(uint64_t n) {
    if (n < 2) return 0.0;
    if (n == 2) return 1.0;
    const double m = static_cast<double>(n);
    const double a = m - 1.0;
    const double b = 2.0 * (std::log(a) + 0.5772156649);
    return b - (2.0 * a) / m;
}

std::string product_text(uint64_t a, uint64_t b) {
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
    if (n > out.max_size()) throw std::bad_alloc();
    out.resize(n);
    return out;
}

namespace {

// f(leaf index, depth) of rows 0 to n_samples - 1, after the size check.
template <class F>
Vec<double> map_rows(const Tree& tree, std::span<const double> data, uint64_t n_samples, F&& f) {
    check_prediction_data(data, n_samples, tree.n_features);
    Vec<double> out = result_vector(n_samples);
    tree.walk(data.data(), n_samples, [&](uint64_t r, uint64_t leaf, uint64_t depth) { out[r] = f(leaf, depth); });
    return out;
}

}  // namespace

std::vector<double> Tree::leaf_path_terms() const {
    std::vector<double> terms(nodes.size(), 0.0);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].is_leaf()) terms[i] = average_path_length(nodes[i].n_samples());
    return terms;
}

Vec<double> Tree::predict_values(std::span<const double> data, uint64_t n_samples) const {
    return map_rows(*this, data, n_samples, [&](uint64_t leaf, uint64_t) { return nodes[leaf].value; });
}

Vec<double> Tree::predict_path_lengths(std::span<const double> data, uint64_t n_samples) const {
    std::vector<double> terms = leaf_path_terms();
    return map_rows(*this, data, n_samples,
                    [&](uint64_t leaf, uint64_t depth) { return static_cast<double>(depth) + terms[leaf]; });
}

Vec<double> Tree::predict_anomaly_scores(std::span<const double> data, uint64_t n_samples) const {
    const uint64_t psi = n_training_samples;
    const double c = psi < 2 ? 0.0 : average_path_length(psi);
    if (c == 0.0) {
        check_prediction_data(data, n_samples, n_features);
        Vec<double> out = result_vector(n_samples);
        std::fill(out.begin(), out.end(), 0.5);
        return out;
    }
    std::vector<double> terms = leaf_path_terms();
    return map_rows(*this, data, n_samples, [&](uint64_t leaf, uint64_t depth) {
        return std::exp2(-(static_cast<double>(depth) + terms[leaf]) / c);
    });
}

}  // namespace qm::tree_engine
