// A small hand-made key-recovery model for tests: a dozen syllables with
// their pinyin and Xiaohe spellings, flat scores that tests raise where a
// path should win, a few characters, one word and small fuzzy tables.
#pragma once

#include <memory>
#include <string>

#include "KeyRecoveryWriter.h"
#include "ModelWriter.h"
#include "kit/TempDir.h"
#include "vexo_modelengine.h"

namespace vexo::test {

namespace mg = vexo::modelgen;     // the key-recovery file writer
namespace mw = vexo::modelwriter;  // writing and breaking test files

struct ContextDeleter {
  void operator()(VexoKeyRecoveryContext* c) const { vexo_keyrec_destroy(c); }
};
using ContextPtr = std::unique_ptr<VexoKeyRecoveryContext, ContextDeleter>;

// Syllable ids of the small model.
enum SmallSyllable : uint16_t { kNi = 1, kHao, kZhong, kGuo, kWo, kMen, kA, kShi, kDe, kE, kXi, kAn, kSmallCount = kAn };

inline constexpr int16_t kFlatScore = -6 * 512;  // every bigram not raised

inline mg::PhoneticData smallPhonetic() {
  mg::PhoneticData p;
  p.add("ni", "ni");
  p.add("hao", "hc");
  p.add("zhong", "vs");
  p.add("guo", "go");
  p.add("wo", "wo");
  p.add("men", "mf");
  p.add("a", "aa");
  p.add("shi", "ui");
  p.add("de", "de");
  p.add("e", "ee");
  p.add("xi", "xi");
  p.add("an", "an");
  std::fill(p.bigram.begin(), p.bigram.end(), kFlatScore);
  return p;
}

inline mg::CharacterData smallCharacters() {
  mg::CharacterData c;
  const uint16_t ni = c.addReading("ni", "ni");
  const uint16_t hao = c.addReading("hao", "hc");
  const uint16_t zhong = c.addReading("zhong", "vs");
  const uint16_t chong = c.addReading("chong", "is");
  const uint16_t guo = c.addReading("guo", "go");
  c.primaryReading = {{0x4F60, ni}, {0x597D, hao}, {0x4E2D, zhong}, {0x91CD, zhong}, {0x56FD, guo}};
  c.characterReadings = {{0x4F60, {ni}}, {0x597D, {hao}}, {0x4E2D, {zhong}}, {0x91CD, {zhong, chong}}, {0x56FD, {guo}}};
  c.words.push_back({U"\u4E2D\u56FD", {{zhong}, {guo}}});
  c.words.push_back({U"\u4F60\u597D", {{ni}, {hao}}});
  c.totalCount = 1000;
  c.startCount = 100;
  c.addNgram(mg::ngramKey(0x4F60), 50);
  c.addNgram(mg::ngramKey(0x597D), 40);
  c.addNgram(mg::ngramKey('^', 0x4F60), 20);
  c.addNgram(mg::ngramKey(0x4F60, 0x597D), 30);
  c.addNgram(mg::ngramKey('^', '^', 0x4F60), 15);
  c.addNgram(mg::ngramKey('^', 0x4F60, 0x597D), 12);
  c.addNgram(mg::ngramKey(0x597D, '$'), 25);
  c.addNgram(mg::ngramKey(0x4F60, 0x597D, '$'), 10);
  c.fuzzy[0] = {{"hap", kHao, 1, 0.5f}, {"zhon", kZhong, 1, 0.6f}};
  c.fuzzy[1] = {{"hx", kHao, 1, 0.5f}};
  return c;
}

// Writes both files into `dir` and loads them.
inline ContextPtr loadModels(const TempDir& dir, const mw::Bytes& phonetic, const mw::Bytes& characters) {
  const auto p = (dir / "phonetic.bin").string(), c = (dir / "characters.bin").string();
  mw::writeFile(p, phonetic);
  mw::writeFile(c, characters);
  return ContextPtr(vexo_keyrec_create(p.c_str(), c.c_str()));
}

}  // namespace vexo::test
