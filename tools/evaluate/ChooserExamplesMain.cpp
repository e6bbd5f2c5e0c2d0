// vexo-chooser-examples: the key-recovery chooser's real choices, for fitting
// its ranking network and decision model.
//
//   vexo-chooser-examples record CORPUS.tsv OUT.jsonl [--words N | --clauses N] [--seed S]
//                         [--client-limit MS] [--neighbour-only]
//     Draws N words of 2 to 8 characters (default 4000) from the corpus's
//     training clauses (build_corpus.py's train.tsv: text, words, full
//     pinyin, Xiaohe) and types each, in both spellings, through real
//     librime with the models filter and typo recovery on: once with one
//     typing error (a neighbouring key instead of the right one, an extra
//     neighbouring key, a key left out, or two keys swapped) and once as
//     it should be typed. Writes one JSON line per typed code: the layout,
//     the error's kind ("right" for none), the word, the keys and the
//     filter's last "E" request for them. --neighbour-only makes every
//     error a neighbouring key (as the evaluation does), for measuring on
//     held-out text. --clauses draws whole clauses of 4 to 16 characters
//     instead, typed as one code: the chooser also sees long codes, where
//     Rime's first candidate is a whole sentence.
//   vexo-chooser-examples trace IN.jsonl RANKING.tsv DECISION.tsv [--models DIR]
//     Replays every recorded request through the models engine (typo
//     recovery on) and writes what the chooser saw: per ranked text its 54
//     ranking features and whether it is the intended word; per choice its
//     60 decision features, the threshold that applied and whether taking
//     the best text would have been right.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "EvaluationHarness.h"
#include "keyrec/KeyRecoveryChooser.h"
#include "vexo_keyrec_tools.h"

namespace fs = std::filesystem;
using vexo::evaluate::EvaluationHarness;
using vexo::evaluate::split;

namespace {

struct Word {
  std::string text, full, xiaohe;
};

size_t scalars(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Every word of 2 to 8 characters of the corpus, with its two spellings;
// or, with `clauses`, every clause of 4 to 16 characters, its words' keys
// run together.
std::vector<Word> corpusWords(const fs::path& path, bool clauses) {
  std::ifstream in(path);
  std::vector<Word> words;
  std::string line;
  while (std::getline(in, line)) {
    const auto columns = split(line, '\t');
    if (columns.size() < 4) continue;
    const auto texts = split(columns[1], ' '), full = split(columns[2], ' '), xiaohe = split(columns[3], ' ');
    if (texts.size() != full.size() || texts.size() != xiaohe.size()) continue;
    if (clauses) {
      Word clause;
      for (size_t i = 0; i < texts.size(); ++i) {
        clause.text += texts[i];
        clause.full += full[i];
        clause.xiaohe += xiaohe[i];
      }
      const size_t n = scalars(clause.text);
      if (n >= 4 && n <= 16 && !clause.full.empty() && !clause.xiaohe.empty()) words.push_back(clause);
      continue;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      const size_t n = scalars(texts[i]);
      if (n >= 2 && n <= 8 && !full[i].empty() && !xiaohe[i].empty()) words.push_back({texts[i], full[i], xiaohe[i]});
    }
  }
  return words;
}

// One typing error of a random kind; the kind's name, or empty when the
// keys allow none (the result would equal them).
std::pair<std::string, std::string> mistypeAny(const std::string& keys, std::mt19937& rng, bool neighbourOnly) {
  const int kind = neighbourOnly ? 0 : std::uniform_int_distribution<int>(0, 3)(rng);
  const std::string out = vexo::evaluate::mistype(keys, kind, rng);
  if (out == keys) return {"", keys};
  return {vexo::evaluate::kTypoKinds[kind], out};
}

int record(const fs::path& corpus, const fs::path& out, size_t wanted, uint32_t seed, int clientLimit,
           bool neighbourOnly, bool clauses) {
  std::vector<Word> words = corpusWords(corpus, clauses);
  if (words.empty()) {
    std::cerr << "vexo-chooser-examples: no " << (clauses ? "clauses" : "words") << " in " << corpus.string() << "\n";
    return 1;
  }
  std::mt19937 rng(seed);
  std::shuffle(words.begin(), words.end(), rng);
  words.resize(std::min(wanted, words.size()));
  std::ofstream sink(out);
  if (!sink) {
    std::cerr << "vexo-chooser-examples: cannot write " << out.string() << "\n";
    return 1;
  }
  EvaluationHarness harness(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models",
                            fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models", clientLimit);
  harness.setSwitches(false, true);
  size_t written = 0;
  for (const bool xiaohe : {false, true}) {
    harness.openSession(xiaohe);
    for (const Word& word : words) {
      const std::string& keys = xiaohe ? word.xiaohe : word.full;
      const auto [kind, typo] = mistypeAny(keys, rng, neighbourOnly);
      std::vector<std::pair<std::string, std::string>> typed = {{"right", keys}};
      if (!kind.empty()) typed.emplace_back(kind, typo);
      for (const auto& [name, code] : typed) {
        harness.endClause();
        harness.takeExchanges();
        harness.type(code);
        std::string last;
        for (const auto& e : harness.takeExchanges()) {
          const auto fields = split(e.line, '\t');
          if (fields.size() > 2 && fields[0] == "E" && fields[2] == code) last = e.line;
        }
        if (last.empty()) continue;
        sink << nlohmann::json{{"layout", xiaohe ? "xiaohe" : "full"}, {"kind", name}, {"word", word.text},
                               {"keys", code}, {"line", last}}
                    .dump()
             << "\n";
        ++written;
      }
    }
  }
  std::cout << written << " requests from " << words.size() << (clauses ? " clauses\n" : " words\n");
  return 0;
}

struct Collected {
  std::mutex mutex;
  std::vector<vexo::keyrec::ChoiceTrace> traces;
  // The trace refers to the engine's strings: keep what is needed now.
  static void take(const vexo::keyrec::ChoiceTrace& trace, void* arg) {
    auto* self = static_cast<Collected*>(arg);
    std::lock_guard lock(self->mutex);
    self->traces.push_back(trace);
    self->traces.back().typed = {};
    self->traces.back().currentText = {};
  }
};

int trace(const fs::path& in, const fs::path& rankingOut, const fs::path& decisionOut, const fs::path& models) {
  std::ifstream source(in);
  std::ofstream ranking(rankingOut), decision(decisionOut);
  if (!source || !ranking || !decision) {
    std::cerr << "vexo-chooser-examples: cannot read " << in.string() << " or write the tables\n";
    return 1;
  }
  vexo::NativeContextualTeacher teacher(models);
  vexo::ChineseKeyRecovery recovery(teacher, models);
  vexo::VexoModelsEngine engine(vexo::VexoModelsEngine::Models{&teacher, &recovery, models});
  engine.configure(false, true);
  Collected collected;
  vexo::keyrec::setChoiceTraceSink(&Collected::take, &collected);

  ranking << "example\tlayout\tkind\tintended\ttext";
  for (int i = 0; i < vexo::keyrec::kRankingFeatures; ++i) ranking << "\tr" << i;
  ranking << "\n";
  decision << "example\tlayout\tkind\tthreshold\tbestIsCurrent\tbestIsIntended\tcurrentIsIntended\tscore\taccept";
  for (int i = 0; i < vexo::keyrec::kDecisionFeatures; ++i) decision << "\td" << i;
  decision << "\n";
  std::string text;
  size_t example = 0, traced = 0;
  while (std::getline(source, text)) {
    const auto record = nlohmann::json::parse(text);
    const std::string word = record["word"], layout = record["layout"], kind = record["kind"];
    const std::string line = record["line"];
    const auto fields = split(line, '\t');
    const std::string current = fields.size() > 4 ? split(fields[4], '\x1f').front() : "";
    {
      std::lock_guard lock(collected.mutex);
      collected.traces.clear();
    }
    engine.answer(line);
    std::lock_guard lock(collected.mutex);
    ++example;
    if (collected.traces.empty()) continue;
    const auto& t = collected.traces.back();
    ++traced;
    for (const auto& entry : t.ranked) {
      ranking << example << '\t' << layout << '\t' << kind << '\t' << (entry.text == word) << '\t' << entry.text;
      for (float f : entry.features) ranking << '\t' << f;
      ranking << "\n";
    }
    decision << example << '\t' << layout << '\t' << kind << '\t' << t.thresholdIndex << '\t' << t.bestIsCurrent
             << '\t' << (t.ranked.front().text == word) << '\t' << (current == word) << '\t' << t.score << '\t'
             << t.accept;
    for (float f : t.decision) decision << '\t' << f;
    decision << "\n";
  }
  vexo::keyrec::setChoiceTraceSink(nullptr, nullptr);
  std::cout << traced << " of " << example << " requests reached the chooser's ranking\n";
  return 0;
}

int usage() {
  std::cerr << "usage: vexo-chooser-examples record CORPUS.tsv OUT.jsonl [--words N | --clauses N] [--seed S]\n"
               "                                    [--client-limit MS] [--neighbour-only]\n"
               "       vexo-chooser-examples trace IN.jsonl RANKING.tsv DECISION.tsv [--models DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  size_t words = 4000;
  uint32_t seed = 20240603;
  int clientLimit = 250;
  bool neighbourOnly = false, clauses = false;
  fs::path models = fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--words" && hasValue) words = std::stoul(args[++i]);
    else if (args[i] == "--clauses" && hasValue) words = std::stoul(args[++i]), clauses = true;
    else if (args[i] == "--seed" && hasValue) seed = static_cast<uint32_t>(std::stoul(args[++i]));
    else if (args[i] == "--client-limit" && hasValue) clientLimit = std::stoi(args[++i]);
    else if (args[i] == "--models" && hasValue) models = args[++i];
    else if (args[i] == "--neighbour-only") neighbourOnly = true;
    else if (args[i].starts_with("--")) return usage();
    else positional.push_back(args[i]);
  }
  try {
    if (positional.size() == 3 && positional[0] == "record")
      return record(positional[1], positional[2], words, seed, clientLimit, neighbourOnly, clauses);
    if (positional.size() == 4 && positional[0] == "trace")
      return trace(positional[1], positional[2], positional[3], models);
  } catch (const std::exception& e) {
    std::cerr << "vexo-chooser-examples: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
