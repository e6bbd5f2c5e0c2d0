// Shared pieces of the chooser tests: the small key-recovery model with one
// more word whose reading differs from its characters' usual ones, and a
// choice scenario (proposals filled by hand, texts per code) that tests
// change one field at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keyrec/KeyRecoveryChooser.h"
#include "KeyRecoveryTestModel.h"

namespace vexo::test {

// 你 ni, 好 hao, 中 zhong, 重 zhong/chong (primary zhong), 国 guo; words
// 中国 (zhong guo), 你好 (ni hao) and 重国 (chong guo).
inline mg::CharacterData chooserCharacters() {
  mg::CharacterData c = smallCharacters();
  c.words.push_back({U"\u91CD\u56FD", {{3 /* chong */}, {4 /* guo */}}});
  return c;
}

inline ContextPtr chooserContext(const TempDir& dir) {
  return loadModels(dir, mg::writePhonetic(smallPhonetic()), mg::writeCharacters(chooserCharacters()));
}

inline std::vector<uint32_t> points(const std::u32string& s) { return {s.begin(), s.end()}; }

// Everything one choice is made from. The default: "nihap" typed (full
// layout, literal unreachable), three shortlisted codes with one readable
// text each, current text 你.
struct Scenario {
  std::string typed = "nihap";
  int32_t alternative = 0;
  VexoKeyRecoveryProposals proposals{};
  std::string current = "你";
  std::vector<std::string> texts;  // 3 per shortlisted code; "" absent
  std::vector<std::string> candidateTexts = {"你", "你好"};
  bool nullCandidates = false;

  Scenario() {
    proposals.literal_score = VEXO_KEYREC_UNREACHED;
    proposals.peak_minus_lit = VEXO_KEYREC_NO_PEAK;
    setCodes({"nihao", "zhongguo", "chongguo"});
    texts = {"你好", "", "", "中国", "", "", "重国", "", ""};
    addOption(0, VEXO_KEYREC_KIND_KEY_ERROR, -10.0);
    addOption(1, VEXO_KEYREC_KIND_ABBREVIATION, -12.0);
    addOption(2, VEXO_KEYREC_KIND_FUZZY, -11.0);
  }

  void setCodes(const std::vector<std::string>& codes) {
    proposals.shortlist_count = static_cast<int32_t>(codes.size());
    for (size_t u = 0; u < codes.size(); ++u) {
      std::memset(proposals.shortlist_codes[u], 0, VEXO_KEYREC_CODE_BYTES);
      std::memcpy(proposals.shortlist_codes[u], codes[u].data(), codes[u].size());
    }
  }

  void addOption(uint8_t code, uint8_t kind, double score) {
    const int32_t i = proposals.option_count++;
    proposals.option_code_index[i] = code;
    proposals.option_kind[i] = kind;
    proposals.option_score[i] = score;
  }

  // Pointer views, rebuilt per call so tests may edit the strings freely.
  std::vector<const char*> lists() const {
    std::vector<const char*> v;
    for (const std::string& t : texts) v.push_back(t.empty() ? nullptr : t.c_str());
    return v;
  }
  std::vector<const char*> candidates() const {
    std::vector<const char*> v;
    for (const std::string& t : candidateTexts) v.push_back(t.c_str());
    return v;
  }

  int32_t choose(VexoKeyRecoveryContext* context, VexoKeyRecoveryChoice* choice, VexoTeacherRequest* request) const {
    const auto l = lists();
    const auto c = candidates();
    return vexo_keyrec_choose(context, typed.c_str(), alternative, &proposals, current.c_str(), l.data(),
                              nullCandidates ? nullptr : c.data(), static_cast<int32_t>(c.size()), choice, request);
  }
  int32_t withStats(VexoKeyRecoveryContext* context, VexoKeyRecoveryChoice* choice,
                    const std::vector<VexoContextTeacherStats>& stats, const std::vector<int32_t>& unknown,
                    int32_t count) const {
    const auto l = lists();
    const auto c = candidates();
    return vexo_keyrec_choose_with_stats(context, typed.c_str(), alternative, &proposals, current.c_str(), l.data(),
                                         nullCandidates ? nullptr : c.data(), static_cast<int32_t>(c.size()), choice,
                                         stats.empty() ? nullptr : stats.data(),
                                         unknown.empty() ? nullptr : unknown.data(), count);
  }
  int32_t plain(VexoKeyRecoveryContext* context, VexoKeyRecoveryChoice* choice) const {
    const auto l = lists();
    const auto c = candidates();
    return vexo_keyrec_choose_plain(context, typed.c_str(), alternative, &proposals, current.c_str(), l.data(),
                                    nullCandidates ? nullptr : c.data(), static_cast<int32_t>(c.size()), choice);
  }

  // The text pick i names.
  std::string pickText(const VexoKeyRecoveryChoice& choice, int32_t i) const {
    return texts[3 * choice.pick_code_index[i] + choice.pick_list_index[i]];
  }
};

// Sequence s of a request, as UTF-8.
inline std::string sequenceText(const VexoTeacherRequest& request, uint32_t s) {
  std::string out;
  for (uint32_t t = 0; t < request.len[s]; ++t) {
    const uint32_t cp = static_cast<uint32_t>(request.ids[s][t]);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

inline VexoContextTeacherStats flatStats(float avg, size_t tokens) {
  return {avg, avg * static_cast<float>(tokens), avg - 1.0f, avg - 0.5f, avg, avg};
}

inline bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace vexo::test
