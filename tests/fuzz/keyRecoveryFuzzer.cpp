// Loads damaged key-recovery models and runs proposal searches on them.
// The first byte picks what the rest is:
//   0: a whole "phonetic.bin" (beside a valid "characters.bin");
//   1: a whole "characters.bin" (beside a valid "phonetic.bin");
//   2: byte patches (file bit, u32 offset, value) on a valid pair, searched
//      when the damaged pair still loads;
//   3: a layout byte and a code searched on the valid pair.
// The loaders map files, so each input goes through real files in a private
// temporary folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzFiles.h"
#include "KeyRecoveryWriter.h"
#include "vexo_modelengine.h"

namespace {

namespace mg = vexo::modelgen;

struct Files {
  std::string phonetic, characters;
  mg::Bytes validPhonetic, validCharacters;
};

const Files& files() {
  static const Files f = [] {
    Files out;
    out.phonetic = vexo::fuzz::fuzzFilePath("phonetic.bin");
    out.characters = vexo::fuzz::fuzzFilePath("characters.bin");
    mg::PhoneticData p;
    for (const char* s : {"ni", "hao", "zhong", "guo", "a", "an", "e", "wo"}) p.add(s, std::string(s).substr(0, 2));
    p.setTrigram(0, 1, 2, -300);
    p.setTrigram(0, 3, 4, -200);
    p.setBigram(2, 0, -100);
    out.validPhonetic = mg::writePhonetic(p);
    mg::CharacterData c;
    const uint16_t ni = c.addReading("ni", "ni");
    c.primaryReading[0x4F60] = ni;
    c.characterReadings[0x4F60] = {ni};
    c.words.push_back({U"\u4F60\u4F60", {{ni}, {ni}}});
    c.addNgram(0x4F60, 3);
    c.fuzzy[0] = {{"hap", 2, 1, 0.5f}, {"zhon", 3, 1, 0.5f}, {"xo", 8, 2, 0.2f}};
    c.fuzzy[1] = {{"hx", 2, 1, 0.5f}};
    out.validCharacters = mg::writeCharacters(c);
    return out;
  }();
  return f;
}

using vexo::fuzz::writeFuzzFile;

void search(VexoKeyRecoveryContext* context, const char* code) {
  VexoKeyRecoveryProposals proposals;
  for (int32_t layout = 0; layout < 2; ++layout) vexo_keyrec_propose(context, code, layout, &proposals);
}

void loadAndSearch(const Files& f) {
  VexoKeyRecoveryContext* context = vexo_keyrec_create(f.phonetic.c_str(), f.characters.c_str());
  if (context != nullptr) {
    search(context, "nihap");
    search(context, "zhonhapxowo");
  }
  vexo_keyrec_destroy(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Files& f = files();
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  if (mode == 0 || mode == 1) {
    writeFuzzFile(mode == 0 ? f.phonetic : f.characters, data, size);
    const mg::Bytes& other = mode == 0 ? f.validCharacters : f.validPhonetic;
    writeFuzzFile(mode == 0 ? f.characters : f.phonetic, other.data(), other.size());
    loadAndSearch(f);
  } else if (mode == 2) {
    mg::Bytes phonetic = f.validPhonetic, characters = f.validCharacters;
    for (size_t at = 0; at + 6 <= size; at += 6) {
      mg::Bytes& target = data[at] & 1 ? characters : phonetic;
      uint32_t offset;
      std::memcpy(&offset, data + at + 1, 4);
      target[offset % target.size()] = data[at + 5];
    }
    writeFuzzFile(f.phonetic, phonetic.data(), phonetic.size());
    writeFuzzFile(f.characters, characters.data(), characters.size());
    loadAndSearch(f);
  } else {
    // Files of their own: the others are rewritten while this context
    // keeps its mappings.
    static VexoKeyRecoveryContext* valid = [&] {
      const std::string phonetic = vexo::fuzz::fuzzFilePath("valid-phonetic.bin"),
                        characters = vexo::fuzz::fuzzFilePath("valid-characters.bin");
      writeFuzzFile(phonetic, f.validPhonetic.data(), f.validPhonetic.size());
      writeFuzzFile(characters, f.validCharacters.data(), f.validCharacters.size());
      VexoKeyRecoveryContext* c = vexo_keyrec_create(phonetic.c_str(), characters.c_str());
      std::remove(phonetic.c_str());  // the mappings keep the data
      std::remove(characters.c_str());
      return c;
    }();
    if (valid == nullptr || size < 1) return 0;
    const std::string code(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 100));
    VexoKeyRecoveryProposals proposals;
    vexo_keyrec_propose(valid, code.c_str(), data[0] & 1, &proposals);
  }
  return 0;
}
