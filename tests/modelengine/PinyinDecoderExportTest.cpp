// The training tool's decoder exporter against the engine: a small decoder
// that PyTorch exported, a few-syllable lexicon, and the sentences the
// tool's own rendering of the lexicon search (in PyTorch) decoded from
// those files, decoded again by the engine. Same sentence, and the same
// score within 1e-3 of the larger of 1 and its size. A developer checks a
// fresh export the same way: check_decoder_export.py writes the scores,
// and VEXO_DECODER_EXPORT_MODEL, VEXO_DECODER_EXPORT_LEXICON and
// VEXO_DECODER_EXPORT_CHECK point this test at them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vexo_modelengine.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

fs::path fromEnvironment(const char* variable, const fs::path& otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr ? fs::path(value) : otherwise;
}

TEST(PinyinDecoderExportTest, EngineDecodesTheExportAsPyTorchDid) {
  const fs::path fixture = fs::path(VEXO_TEST_DATA_DIR) / "modelengine";
  const fs::path model = fromEnvironment("VEXO_DECODER_EXPORT_MODEL", fixture / "decoder-export.bin");
  const fs::path lexiconPath = fromEnvironment("VEXO_DECODER_EXPORT_LEXICON", fixture / "decoder-export-lexicon.bin");
  std::ifstream in(fromEnvironment("VEXO_DECODER_EXPORT_CHECK", fixture / "decoder-export.json"));
  ASSERT_TRUE(in);
  const nlohmann::json reference = nlohmann::json::parse(in);
  VexoPinyinDecoder* decoder = vexo_p2h_load(model.c_str());
  VexoPinyinLexicon* lexicon = vexo_p2h_lexicon_load(lexiconPath.c_str());
  ASSERT_NE(decoder, nullptr);
  ASSERT_NE(lexicon, nullptr);
  for (const VexoKernelIsa isa : {VEXO_ISA_SCALAR, VEXO_ISA_AVX2, VEXO_ISA_AVX512}) {
    vexo_set_kernel_isa(isa);
    for (const auto& item : reference.at("cases")) {
      const std::string keys = item.at("keys");
      const std::vector<int32_t> prefix = item.at("prefix");
      const std::vector<int32_t> want = item.at("ids");
      SCOPED_TRACE(keys + " with instruction set " + std::to_string(isa));
      VexoDecodeResult result{};
      const int32_t found = vexo_p2h_decode(decoder, lexicon, item.at("mode"), keys.data(),
                                            static_cast<int32_t>(keys.size()), prefix.data(),
                                            static_cast<int32_t>(prefix.size()), 4, 1, &result, 1, nullptr, 0);
      ASSERT_EQ(found, want.empty() ? 0 : 1);
      if (want.empty()) continue;
      EXPECT_EQ(std::vector<int32_t>(result.ids, result.ids + result.count), want);
      const double score = item.at("score");
      EXPECT_NEAR(result.score, score, 1e-3 * std::max(1.0, std::fabs(score)));
    }
  }
  vexo_set_kernel_isa(VEXO_ISA_AVX512);
  vexo_p2h_lexicon_free(lexicon);
  vexo_p2h_free(decoder);
}

}  // namespace
}  // namespace vexo
