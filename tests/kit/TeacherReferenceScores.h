// Compares the engine's teacher statistics with those PyTorch gave for the
// same model file (tools/training/check_teacher_export.py writes them):
// the proof that the exporter writes what the training computed and that
// the engine reads it so. Tolerance: 1e-3 of the larger of 1 and the
// reference value, which the engine's single-precision sums in another
// order and its activation quantisation (at most 1/129,032 of a row's
// largest value) stay far within, while a misplaced matrix, a transposed
// head or a wrong rotary pairing miss it by whole units.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "vexo_modelengine.h"

namespace vexo::test {

inline void expectTeacherMatchesReference(const std::filesystem::path& model, const std::filesystem::path& reference) {
  VexoTeacherModel* handle = vexo_lm_load(model.c_str());
  ASSERT_NE(handle, nullptr) << model;
  std::ifstream in(reference);
  ASSERT_TRUE(in) << reference;
  const nlohmann::json json = nlohmann::json::parse(in);
  ASSERT_FALSE(json.at("cases").empty());
  for (const auto& item : json.at("cases")) {
    const std::vector<int32_t> context = item.at("context");
    const std::vector<std::vector<int32_t>> candidates = item.at("candidates");
    size_t stride = 0;
    for (const auto& c : candidates) stride = std::max(stride, c.size());
    std::vector<int32_t> ids(candidates.size() * stride, 0), lengths;
    for (size_t i = 0; i < candidates.size(); ++i) {
      std::copy(candidates[i].begin(), candidates[i].end(), ids.begin() + static_cast<std::ptrdiff_t>(i * stride));
      lengths.push_back(static_cast<int32_t>(candidates[i].size()));
    }
    std::vector<VexoContextTeacherStats> stats(candidates.size());
    ASSERT_EQ(vexo_lm_score_candidates(handle, context.data(), context.size(), ids.data(), lengths.data(),
                                       candidates.size(), stride, stats.data()),
              1);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::vector<double> want = item.at("stats").at(i);
      const float got[6] = {stats[i].avg,           stats[i].sum,       stats[i].min_tok,
                            stats[i].second_min_tok, stats[i].first_tok, stats[i].last_tok};
      for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(got[k], want[k], 1e-3 * std::max(1.0, std::fabs(want[k])))
            << "context of " << context.size() << ", candidate " << i << ", statistic " << k;
      }
    }
  }
  vexo_lm_free(handle);
}

}  // namespace vexo::test
