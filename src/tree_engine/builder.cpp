#include "tree_engine/builder.h"

#include "common/error.h"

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

Tree fit_tree(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
              uint64_t n_samples, uint64_t n_features) {
    check_training_data(config, data, labels, n_samples, n_features);
    raise(ErrorKind::NotImplementedError, "tree building is not available yet");
}

}  // namespace qm::tree_engine
