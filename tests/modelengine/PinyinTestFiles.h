// Shared by the pinyin decoder tests: decoder and lexicon files written into
// a private folder and loaded, owning handles, and the byte patches that
// make a decoder's scores predictable.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pinyin/PinyinDecoder.h"
#include "pinyin/PinyinLexicon.h"
#include "DecoderWriter.h"
#include "LexiconWriter.h"
#include "kit/TempDir.h"
#include "vexo_modelengine.h"

namespace vexo::test {

namespace mw = vexo::modelwriter;
namespace mg = vexo::modelgen;

struct DecoderDeleter {
  void operator()(VexoPinyinDecoder* d) const { vexo_p2h_free(d); }
};
struct LexiconDeleter {
  void operator()(VexoPinyinLexicon* x) const { vexo_p2h_lexicon_free(x); }
};
using DecoderPtr = std::unique_ptr<VexoPinyinDecoder, DecoderDeleter>;
using LexiconPtr = std::unique_ptr<VexoPinyinLexicon, LexiconDeleter>;

// Whether the process maps `path`, and how many descriptors it holds: a
// load must leave neither behind.
inline bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}
inline size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every load gets a file of its own: rewriting a file that a loaded handle
// still maps would change the handle's bytes under it.
class PinyinFiles {
 public:
  // The file of the latest load.
  std::string decoderPath() const { return path("PinyinDecoder", decoders_); }
  std::string lexiconPath() const { return path("PinyinDecoderLexicon", lexicons_); }

  DecoderPtr decoder(const mw::Bytes& bytes) {
    ++decoders_;
    mw::writeFile(decoderPath(), bytes);
    return DecoderPtr(vexo_p2h_load(decoderPath().c_str()));
  }
  LexiconPtr lexicon(const mw::Bytes& bytes) {
    ++lexicons_;
    mw::writeFile(lexiconPath(), bytes);
    return LexiconPtr(vexo_p2h_lexicon_load(lexiconPath().c_str()));
  }
  // A fresh path for a lexicon written by other means.
  std::string nextLexiconPath() {
    ++lexicons_;
    return lexiconPath();
  }
  const TempDir& dir() const { return dir_; }

 private:
  std::string path(const char* stem, int serial) const {
    return (dir_ / (std::string(stem) + "-" + std::to_string(serial) + ".bin")).string();
  }
  TempDir dir_;
  int decoders_ = 0, lexicons_ = 0;
};

using mw::setBias;
using mw::zeroTargetScales;

}  // namespace vexo::test
