#include "tree_engine/builder.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/error.h"
#include "tree_engine/split_search.h"

namespace qm::tree_engine {

void check_training_data(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
                         uint64_t n_samples, uint64_t n_features) {
    if (!equals_product(data.size(), n_samples, n_features))
        value_error(format("Data size {} doesn't match n_samples * n_features ({})", data.size(),
                           product_text(n_samples, n_features)));
    if (config.task_type == TaskType::AnomalyDetection) return;
    if (labels.size() < n_samples)
        value_error(format("Labels size {} is smaller than n_samples ({})", labels.size(), n_samples));
    if (config.task_type != TaskType::Classification) return;
    for (uint64_t r = 0; r < n_samples; ++r)
        if (saturating_size(labels[r]) >= config.n_classes)
            value_error(format("Label {} of row {} is not a class below n_classes ({})", labels[r], r,
                               config.n_classes));
}

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// One build: the node stack, the partitions and the leaves, with the split
// search S (see split_search.h) fixed for the build.
template <class S>
class Grower {
public:
    Grower(const TreeConfig& config, const TrainingSet& set, Generator& rng, std::vector<uint64_t> rows)
        : cfg_(config), entries_(config, set, std::move(rows)), search_(config, entries_, rng) {}

    Tree build() {
        Tree tree;
        tree.n_features = entries_.set.n_features;
        tree.n_training_samples = entries_.size();
        tree.task_type = cfg_.task_type;
        struct Pending {
            uint64_t begin, end, depth, parent;
        };
        std::vector<Pending> stack{{0, entries_.size(), 0, kNone}};
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            const uint64_t index = tree.nodes.size();
            if (p.parent != kNone) tree.nodes[p.parent].link = index;
            uint64_t mid = grow(tree, p.begin, p.end, p.depth);
            if (mid == kNone) continue;
            // The left subtree is grown (and numbered) first, from index + 1.
            stack.push_back({mid, p.end, p.depth + 1, index});
            stack.push_back({p.begin, mid, p.depth + 1, kNone});
        }
        return tree;
    }

private:
    const TreeConfig& cfg_;
    Entries entries_;
    S search_;

    // Grows the node over rows[b, e) at depth d and pushes it: a leaf, giving
    // kNone, or a split whose left rows are [b, mid) and right rows [mid, e),
    // giving mid (its right child is filled in later).
    uint64_t grow(Tree& tree, uint64_t b, uint64_t e, uint64_t d) {
        if (d > tree.max_depth_reached) tree.max_depth_reached = d;
        const uint64_t n = e - b;
        if (n < cfg_.min_samples_split || (cfg_.max_depth && d >= *cfg_.max_depth)) return push_leaf(tree, b, e);
        if (cfg_.task_type == TaskType::Classification) {
            // A node without rows, or whose rows share one class, is a leaf.
            // The class counts stay for the search's impurities.
            entries_.count_classes(b, e);
            const std::vector<uint64_t>& totals = entries_.totals;
            if (n == 0 || std::find(totals.begin(), totals.end(), n) != totals.end()) return push_leaf(tree, b, e);
        }
        // Without features there is nothing to split on, and nothing is drawn.
        if (entries_.set.n_features == 0) return push_leaf(tree, b, e);

        Candidate best;
        if (!search_.find(b, e, best)) return push_leaf(tree, b, e);

        const uint64_t n_left = search_.mark_left(best, b, e);
        const uint64_t n_right = n - n_left;
        if (n_left == 0 || n_right == 0 || n_left < cfg_.min_samples_leaf || n_right < cfg_.min_samples_leaf)
            return push_leaf(tree, b, e);
        entries_.stable_partition(entries_.rows.data(), b, e, [](uint64_t entry) { return entry; });
        if (may_search(n_left, d + 1) || may_search(n_right, d + 1)) search_.split_columns(b, e);

        // The right child's index is filled in when it is grown.
        search_.push_split(tree, best);
        return b + n_left;
    }

    // Whether a node of n rows at depth d gets as far as a split search.
    bool may_search(uint64_t n, uint64_t d) const {
        return n >= 2 && n >= cfg_.min_samples_split && !(cfg_.max_depth && d >= *cfg_.max_depth);
    }

    uint64_t push_leaf(Tree& tree, uint64_t b, uint64_t e) {
        tree.nodes.push_back(Node::leaf(leaf_value(b, e), e - b));
        return kNone;
    }

    double leaf_value(uint64_t b, uint64_t e) {
        const uint64_t n = e - b;
        switch (cfg_.task_type) {
            case TaskType::Classification: {
                if (n == 0) return cfg_.n_classes > 1 ? static_cast<double>(cfg_.n_classes - 1) : 0.0;
                entries_.count_classes(b, e);
                const std::vector<uint64_t>& totals = entries_.totals;
                std::size_t best = 0;
                for (std::size_t s = 1; s < entries_.n_slots; ++s)
                    if (totals[s] >= totals[best]) best = s;
                return static_cast<double>(entries_.set.classes[best]);
            }
            case TaskType::Regression: {
                if (n == 0) return 0.0;
                double sum = -0.0;
                for (uint64_t i = b; i < e; ++i) sum += entries_.y[entries_.rows[i]];
                return sum / static_cast<double>(n);
            }
            case TaskType::AnomalyDetection: return 0.0;
        }
        return 0.0;
    }
};

template <class S>
Tree grow_tree(const TreeConfig& config, const TrainingSet& set, Generator& rng, std::vector<uint64_t> rows) {
    return Grower<S>(config, set, rng, std::move(rows)).build();
}

// A best-split search, Best<C>, with the build's criterion C.
template <template <class> class Best>
Tree grow_best(const TreeConfig& config, const TrainingSet& set, Generator& rng, std::vector<uint64_t> rows) {
    return with_criterion(config, [&](auto c) {
        return grow_tree<Best<typename decltype(c)::type>>(config, set, rng, std::move(rows));
    });
}

}  // namespace

TreeBuilder::TreeBuilder(const TreeConfig& config, const TrainingSet& set)
    : config_(config), set_(set), rng_(Generator::from_seed(config.seed)) {}

Tree TreeBuilder::build_with_indices(std::vector<uint64_t> rows) {
    switch (search_for(config_)) {
        case Search::BestAxis: return grow_best<BestAxis>(config_, set_, rng_, std::move(rows));
        case Search::RandomAxis: return grow_tree<RandomAxis>(config_, set_, rng_, std::move(rows));
        case Search::DrawFeatures: return grow_tree<DrawFeatures>(config_, set_, rng_, std::move(rows));
        case Search::BestProjection: return grow_best<BestProjection>(config_, set_, rng_, std::move(rows));
        case Search::DrawDirection: return grow_tree<DrawDirection>(config_, set_, rng_, std::move(rows));
    }
    fault("unknown split search");
}

std::vector<uint64_t> row_list(uint64_t n) {
    // Without features or labels nothing bounds n: a list that cannot exist
    // is refused as the allocation failure it is.
    if (n > std::vector<uint64_t>().max_size()) throw std::bad_alloc();
    return std::vector<uint64_t>(n);
}

Tree fit_tree(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
              uint64_t n_samples, uint64_t n_features) {
    check_training_data(config, data, labels, n_samples, n_features);
    TrainingSet set(config, data, labels, n_samples, n_features);
    std::vector<uint64_t> rows = row_list(n_samples);
    for (uint64_t r = 0; r < n_samples; ++r) rows[r] = r;
    return TreeBuilder(config, set).build_with_indices(std::move(rows));
}

}  // namespace qm::tree_engine
