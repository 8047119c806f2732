/*
 * Prepares the data shared by every tree once per fit, and each tree's entry list. The selected
 * search decides whether per-feature value codes and sorted distinct values are built.
 * Classification labels are remapped to dense slots so counters are sized by the classes present,
 * and Entries copies each entry's label or slot so sweeps read them by entry.
 */
#include "tree_engine/training_set.h"

#include <cmath>

#include "common/parallel.h"
#include "tree_engine/sorting.h"

namespace qm::tree_engine {

// Projection geometry takes precedence over the criterion, and a random criterion over anomaly
// detection.
Search search_for(const TreeConfig& c) {
    if (c.split_geometry == SplitGeometry::RandomProjection)
        return c.task_type == TaskType::AnomalyDetection ? Search::DrawDirection : Search::BestProjection;
    if (c.criterion == SplitCriterion::Random) return Search::RandomAxis;
    return c.task_type == TaskType::AnomalyDetection ? Search::DrawFeatures : Search::BestAxis;
}

TrainingSet::TrainingSet(const TreeConfig& config, std::span<const double> data_, std::span<const double> labels_,
                         uint64_t n_samples_, uint64_t n_features_)
    : data(data_), labels(labels_), n_samples(n_samples_), n_features(n_features_) {
    const Search search = search_for(config);
    // The bound keeps every code, rank times 2 plus the flag, below kNaNCode.
    if (search == Search::BestAxis && n_samples < (kNaNCode >> 1) && n_samples > 0) {
        codes.resize(n_samples * n_features);
        distinct.resize(n_features);
        parallel_for(
            n_features,
            [&](std::size_t f) {
                std::vector<Keyed> order;
                order.reserve(n_samples);
                uint32_t* code = codes.data() + f * n_samples;
                for (uint64_t r = 0; r < n_samples; ++r) {
                    double v = data[r * n_features + f];
                    if (std::isnan(v)) code[r] = kNaNCode;
                    else order.push_back({order_key(v), r});
                }
                SortScratch<Keyed> tmp;
                sort_keyed(order.data(), order.size(), tmp);
                std::vector<double>& values = distinct[f];
                for (std::size_t i = 0; i < order.size(); ++i) {
                    // A new distinct value starts where the key changes; -0.0 and +0.0 share a key
                    // and one rank. Example: column 0.5, 2.0, 0.5, NaN gives distinct 0.5, 2.0 and
                    // codes 0, 2, 0, kNaNCode.
                    if (i == 0 || order[i].key != order[i - 1].key) values.push_back(data[order[i].pos * n_features + f]);
                    code[order[i].pos] = static_cast<uint32_t>(values.size() - 1) << 1;
                }
                std::vector<uint8_t> tight(values.size(), 0);
                // The largest distinct value has no successor and is never flagged.
                for (std::size_t k = 0; k + 1 < values.size(); ++k) tight[k] = std::abs(values[k + 1] - values[k]) < kMinGap;
                for (uint64_t r = 0; r < n_samples; ++r)
                    if (code[r] != kNaNCode) code[r] |= tight[code[r] >> 1];
            },
            1);
    }
    if (config.task_type == TaskType::Classification) {
        class_slot.resize(n_samples);
        for (uint64_t r = 0; r < n_samples; ++r) class_slot[r] = saturating_size(labels[r]);
        classes = class_slot;
        std::sort(classes.begin(), classes.end());
        classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
        // Example: labels 5, 2, 5 give classes 2, 5 and slots 1, 0, 1.
        for (uint64_t& c : class_slot)
            c = static_cast<uint64_t>(std::lower_bound(classes.begin(), classes.end(), c) - classes.begin());
    }
}

Entries::Entries(const TreeConfig& config, const TrainingSet& set_, std::vector<uint64_t> list)
    : set(set_), row(std::move(list)), n_slots(set_.classes.size()) {
    const uint64_t n = row.size();
    rows.resize(n);
    // The root's range is every entry, in list order.
    for (uint64_t e = 0; e < n; ++e) rows[e] = e;
    if (config.task_type == TaskType::Regression) {
        y.resize(n);
        // Copied per entry so sweeps read labels and slots without going through row.
        for (uint64_t e = 0; e < n; ++e) y[e] = set.labels[row[e]];
    } else if (config.task_type == TaskType::Classification) {
        slot.resize(n);
        for (uint64_t e = 0; e < n; ++e) slot[e] = set.class_slot[row[e]];
    }
    goes_left.resize(n);
}

void Entries::count_classes(uint64_t b, uint64_t e) {
    // Sized by the classes of the whole set, so classes absent from the node still count zero.
    totals.assign(n_slots, 0);
    for (uint64_t i = b; i < e; ++i) ++totals[slot[rows[i]]];
}

}  // namespace qm::tree_engine
