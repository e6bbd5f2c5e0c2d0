// vexo-evaluate-models TEXT_FILE [--models DIR] [--clauses N|all] [--client-limit MS] [--one-core]
//                      [--json OUT] [--changes OUT] [--requests OUT] [--typos-only]
//
// Types a UTF-8 text through real librime sessions (luna_pinyin as full
// pinyin, double_pinyin_flypy as Xiaohe, Simplified output on) with the
// models filter, the models server and the models of DIR (default: the
// build's staged Models folder, i.e. what ships), and reports:
//  - words: how often the intended word of 2 to 8 characters is the first
//    candidate, word after word with the earlier words committed as
//    context, with the models off (Rime alone), reranking on, typo
//    recovery on, and both on; and how often a correctly typed code's first
//    candidate moves from Rime alone's (right or wrong before);
//  - sentences: for clauses of 4 to 16 characters typed whole, Rime's own
//    first candidate, the decoded sentence and the first candidate shown
//    with the models on, each against the clause;
//  - typos: every word typed in its clause with one typing error of each
//    kind in turn (a neighbouring key, an extra key, a missing key, two
//    keys swapped), then typed right and committed, so the next word has
//    its context: how often the intended word comes first with Rime alone,
//    typo recovery on and both on, per kind and overall;
//  - speed: the "E" requests of the runs replayed, their time to answer by
//    code length (p50, p99), on one core when --one-core is given.
// Clauses are the text's runs of Han characters, read by the corpus's own
// reader; up to N (default 200, or all) spread evenly over the file are
// typed. Every rate comes with its counts and a 95% interval; --changes
// lists each word whose first candidate a setting changed from Rime
// alone's (made right, made wrong, or wrong either way), with its code and
// the clause's earlier words, so the causes can be looked at.
// --requests writes, per word of the reranking run, the filter's last "E"
// request for its code with the intended word (JSON lines), for fitting the
// teacher's score scale.
// Every run starts from the same Rime: no user dictionary learns the words.
// --typos-only measures typo recovery alone: the words with Rime alone and
// with typo recovery on, and the typing errors.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "EvaluationHarness.h"
#include "ReadingAnnotator.h"
#include "RimeSources.h"
#include "support/Text.h"
#include "vexo_keyrec_tools.h"
#include "vexo_modelengine.h"

namespace fs = std::filesystem;
using vexo::evaluate::EvaluationHarness;
using vexo::evaluate::split;
using vexo::evaluate::Exchange;
using vexo::modelgen::ReadingAnnotator;

namespace {

struct Clause {
  std::string text;
  std::vector<ReadingAnnotator::Word> words;
};

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) vexo::text::appendUtf8(out, c);
  return out;
}

std::vector<Clause> readClauses(const fs::path& path, const ReadingAnnotator& annotator, size_t wanted) {
  std::ifstream in(path);
  std::vector<Clause> all;
  std::string line;
  while (std::getline(in, line)) {
    std::u32string text;
    if (!vexo::modelgen::decodeUtf8(line, &text)) continue;
    std::u32string run;
    text.push_back(U' ');
    for (char32_t c : text) {
      if (c >= 0x3400 && c <= 0x9FFF) {
        run.push_back(c);
        continue;
      }
      if (run.size() >= 2 && run.size() <= 32)
        if (auto words = annotator.annotate(run); words && ReadingAnnotator::xiaohe(*words))
          all.push_back({utf8(run), std::move(*words)});
      run.clear();
    }
  }
  if (all.size() <= wanted) return all;
  std::vector<Clause> chosen;
  for (size_t i = 0; i < wanted; ++i) chosen.push_back(all[i * all.size() / wanted]);
  return chosen;
}

std::string keysOf(const std::vector<ReadingAnnotator::Word>& words, bool xiaohe) {
  return xiaohe ? ReadingAnnotator::xiaohe(words).value_or("") : ReadingAnnotator::fullPinyin(words);
}

size_t length(const std::u32string& s) { return s.size(); }

struct Rate {
  size_t hits = 0, total = 0;
  void add(bool hit) {
    hits += hit;
    ++total;
  }
  double percent() const { return total ? 100.0 * static_cast<double>(hits) / static_cast<double>(total) : 0.0; }
};

// Wilson's 95% score interval of a rate, in percent.
std::pair<double, double> interval(const Rate& r) {
  if (r.total == 0) return {0.0, 0.0};
  const double n = static_cast<double>(r.total), p = static_cast<double>(r.hits) / n, z = 1.96;
  const double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
  const double half = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n);
  return {100.0 * std::max(0.0, centre - half), 100.0 * std::min(1.0, centre + half)};
}

std::string show(const Rate& r) {
  char buffer[96];
  const auto [low, high] = interval(r);
  std::snprintf(buffer, sizeof buffer, "%5.1f%% (%zu/%zu; 95%% %.1f-%.1f)", r.percent(), r.hits, r.total, low, high);
  return buffer;
}

nlohmann::json json(const Rate& r) {
  const auto [low, high] = interval(r);
  return {{"hits", r.hits}, {"total", r.total}, {"percent", r.percent()}, {"low95", low}, {"high95", high}};
}

// The first candidates of every word, in order, with the given switches;
// the engine's "E" exchanges go to `evaluations`, and each word's last "E"
// request for its code to `requests` when given.
std::vector<std::string> typeWords(EvaluationHarness& harness, const std::vector<Clause>& clauses, bool xiaohe,
                                   std::vector<Exchange>& evaluations, std::vector<std::string>* requests) {
  std::vector<std::string> firsts;
  harness.openSession(xiaohe);
  harness.takeExchanges();
  for (const Clause& clause : clauses) {
    for (const auto& word : clause.words) {
      const std::string keys = keysOf({word}, xiaohe);
      const std::vector<std::string> shown = harness.type(keys);
      firsts.push_back(shown.empty() ? "" : shown.front());
      std::string last;
      for (Exchange& e : harness.takeExchanges()) {
        if (!e.line.starts_with("E\t")) continue;
        const auto fields = split(e.line, '\t');
        if (fields.size() > 2 && fields[2] == keys) last = e.line;
        evaluations.push_back(std::move(e));
      }
      if (requests) requests->push_back(last);
      harness.commit(utf8(word.text));
    }
    harness.endClause();
  }
  for (Exchange& e : harness.takeExchanges())
    if (e.line.starts_with("E\t")) evaluations.push_back(std::move(e));
  return firsts;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path text, models = fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models", jsonOut, changesOut, requestsOut;
  size_t wanted = 200;
  int clientLimit = 250;
  bool oneCore = false, typosOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--models") models = value();
    else if (arg == "--clauses") {
      const std::string n = value();
      wanted = n == "all" ? SIZE_MAX : std::stoul(n);
    }
    else if (arg == "--client-limit") clientLimit = std::stoi(value());
    else if (arg == "--json") jsonOut = value();
    else if (arg == "--changes") changesOut = value();
    else if (arg == "--requests") requestsOut = value();
    else if (arg == "--one-core") oneCore = true;
    else if (arg == "--typos-only") typosOnly = true;
    else if (text.empty() && !arg.starts_with("--")) text = arg;
    else {
      std::cerr << "usage: vexo-evaluate-models TEXT_FILE [--models DIR] [--clauses N|all] [--client-limit MS] "
                   "[--one-core] [--json OUT] [--changes OUT] [--requests OUT] [--typos-only]\n";
      return 2;
    }
  }
  if (text.empty()) {
    std::cerr << "usage: vexo-evaluate-models TEXT_FILE [--models DIR] ...\n";
    return 2;
  }
  if (oneCore) {
    // Before any thread starts, so every one of them inherits it.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(sched_getcpu()), &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  if (!std::ifstream(text)) {
    std::cerr << "vexo-evaluate-models: cannot read " << text.string() << "\n";
    return 1;
  }
  const auto annotator = ReadingAnnotator::fromRimeData(vexo::modelgen::RimeDataFiles::in("/usr/share/rime-data"));
  const std::vector<Clause> clauses = readClauses(text, annotator, wanted);
  if (clauses.empty()) {
    std::cerr << "vexo-evaluate-models: " << text.string() << " has no run of Han characters luna_pinyin can type\n";
    return 1;
  }
  std::cout << "text: " << text.string() << ", " << clauses.size() << " clauses typed; models: " << models.string()
            << "\n";
  const VexoCpuFeatures features = vexo_probe_cpu_features();
  std::cout << "processor paths: dot " << ((features & VEXO_CPU_DOT) ? "yes" : "no") << ", matrix "
            << ((features & VEXO_CPU_MATRIX) ? "yes" : "no") << "\n";

  EvaluationHarness harness(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models", models, clientLimit);
  harness.setSwitches(true, true);
  for (const auto& missing : harness.missingModels()) std::cout << "missing model file: " << missing.file << "\n";

  nlohmann::json report = {{"text", text.string()}, {"clauses", clauses.size()}};
  std::vector<Exchange> evaluations;
  std::ofstream changes;
  if (!changesOut.empty()) {
    changes.open(changesOut);
    if (!changes) {
      std::cerr << "vexo-evaluate-models: cannot write " << changesOut.string() << "\n";
      return 1;
    }
    changes << "layout\tsetting\tchange\tword\tcode\tclause so far\trime alone\tsetting\n";
  }
  std::ofstream requests;
  if (!requestsOut.empty()) {
    requests.open(requestsOut);
    if (!requests) {
      std::cerr << "vexo-evaluate-models: cannot write " << requestsOut.string() << "\n";
      return 1;
    }
  }
  std::mt19937 rng(20240601);
  for (const bool xiaohe : {false, true}) {
    const char* layout = xiaohe ? "xiaohe" : "full";
    std::cout << "\n== " << (xiaohe ? "Xiaohe double pinyin (double_pinyin_flypy)" : "full pinyin (luna_pinyin)")
              << " ==\n";
    // Words, with each setting of the switches.
    struct Setting {
      const char* name;
      bool reranking, typos;
    };
    std::vector<Setting> settings = {{"rime alone", false, false},
                                     {"reranking on", true, false},
                                     {"typo recovery on", false, true},
                                     {"both on", true, true}};
    if (typosOnly) settings = {settings[0], settings[2]};
    std::map<std::string, std::vector<std::string>> firsts;
    std::vector<std::string> rerankRequests;
    for (const Setting& setting : settings) {
      harness.setSwitches(setting.reranking, setting.typos);
      const bool keep = requests && setting.reranking && !setting.typos;
      firsts[setting.name] = typeWords(harness, clauses, xiaohe, evaluations, keep ? &rerankRequests : nullptr);
    }
    std::vector<const ReadingAnnotator::Word*> words;
    std::vector<std::string> before;  // the clause's earlier words
    for (const Clause& clause : clauses) {
      std::string sofar;
      for (const auto& word : clause.words) {
        words.push_back(&word);
        before.push_back(sofar);
        sofar += utf8(word.text);
      }
    }
    for (size_t i = 0; i < rerankRequests.size() && i < words.size(); ++i)
      if (!rerankRequests[i].empty())
        requests << nlohmann::json{{"layout", layout}, {"word", utf8(words[i]->text)}, {"line", rerankRequests[i]}}
                        .dump()
                 << "\n";
    std::cout << "words of 2-8 characters, first candidate right:\n";
    Rate alone;
    for (size_t i = 0; i < words.size(); ++i)
      if (length(words[i]->text) >= 2) alone.add(firsts["rime alone"][i] == utf8(words[i]->text));
    for (const Setting& setting : settings) {
      Rate rate, changedWrongly, moved;
      size_t madeRight = 0, madeWrong = 0;
      for (size_t i = 0; i < words.size(); ++i) {
        if (length(words[i]->text) < 2) continue;
        const std::string want = utf8(words[i]->text);
        const std::string& mine = firsts[setting.name][i];
        const std::string& rimes = firsts["rime alone"][i];
        rate.add(mine == want);
        if (rimes == want) changedWrongly.add(mine != want);
        moved.add(mine != rimes);
        if (mine == rimes) continue;
        const char* change = mine == want ? "made right" : rimes == want ? "made wrong" : "wrong either way";
        madeRight += mine == want;
        madeWrong += rimes == want;
        if (changes)
          changes << layout << '\t' << setting.name << '\t' << change << '\t' << want << '\t'
                  << keysOf({*words[i]}, xiaohe) << '\t' << before[i] << '\t' << rimes << '\t' << mine << '\n';
      }
      std::cout << "  " << setting.name << ": " << show(rate) << "; right under Rime alone but changed: "
                << show(changedWrongly) << "; against Rime alone: " << madeRight << " made right, " << madeWrong
                << " made wrong; first candidate moved: " << show(moved) << "\n";
      report[layout]["words"][setting.name] = {{"right", json(rate)},
                                               {"changedWrongly", json(changedWrongly)},
                                               {"moved", json(moved)},
                                               {"madeRight", madeRight},
                                               {"madeWrong", madeWrong}};
    }

    // Sentences typed whole.
    Rate rimeFirst, decoded, shownFirst, decodedAny;
    if (!typosOnly) {
      harness.setSwitches(false, false);
      harness.openSession(xiaohe);
      std::vector<std::string> rimeFirsts;
      for (const Clause& clause : clauses) {
        std::u32string t;
        vexo::modelgen::decodeUtf8(clause.text, &t);
        if (t.size() < 4 || t.size() > 16) continue;
        harness.endClause();
        const auto shown = harness.type(keysOf(clause.words, xiaohe));
        rimeFirsts.push_back(shown.empty() ? "" : shown.front());
      }
      harness.setSwitches(true, true);
      harness.openSession(xiaohe);
      harness.takeExchanges();
      size_t at = 0;
      for (const Clause& clause : clauses) {
        std::u32string t;
        vexo::modelgen::decodeUtf8(clause.text, &t);
        if (t.size() < 4 || t.size() > 16) continue;
        harness.endClause();
        const std::string keys = keysOf(clause.words, xiaohe);
        const auto shown = harness.type(keys);
        std::string sentence;
        for (Exchange& e : harness.takeExchanges()) {
          const auto fields = split(e.line, '\t');
          const auto reply = split(e.reply, '\t');
          if (fields.size() > 2 && fields[0] == "E" && fields[2] == keys && reply.size() == 7) sentence = reply[6];
          if (e.line.starts_with("E\t")) evaluations.push_back(std::move(e));
        }
        rimeFirst.add(rimeFirsts[at++] == clause.text);
        decoded.add(sentence == clause.text);
        decodedAny.add(!sentence.empty());
        shownFirst.add(!shown.empty() && shown.front() == clause.text);
      }
      std::cout << "clauses of 4-16 characters typed whole, right:\n  Rime's first candidate: " << show(rimeFirst)
                << "\n  decoded sentence: " << show(decoded) << " (a sentence decoded for " << show(decodedAny)
                << ")\n  first candidate shown, models on: " << show(shownFirst) << "\n";
      report[layout]["sentences"] = {{"rimeFirst", json(rimeFirst)},
                                     {"decoded", json(decoded)},
                                     {"decodedAny", json(decodedAny)},
                                     {"shownFirstModelsOn", json(shownFirst)}};
    }

    // One typing error per word, of each kind in turn, typed in its clause:
    // the mistyped code, then the right one committed as context.
    struct Typo {
      size_t clause;
      std::string keys, right, word;
      int kind;
    };
    std::vector<Typo> typos;
    int nextKind = 0;
    for (size_t c = 0; c < clauses.size(); ++c)
      for (const auto& word : clauses[c].words) {
        const std::string keys = keysOf({word}, xiaohe);
        Typo typo{c, keys, keys, utf8(word.text), -1};
        if (length(word.text) >= 2)
          for (int tries = 0; tries < 4 && typo.kind < 0; ++tries, nextKind = (nextKind + 1) % 4)
            if (std::string wrong = vexo::evaluate::mistype(keys, nextKind, rng); wrong != keys)
              typo.keys = std::move(wrong), typo.kind = nextKind;
        typos.push_back(std::move(typo));
      }
    struct TypoSetting {
      const char* name;
      bool reranking, typos;
    };
    const std::vector<TypoSetting> typoSettings =
        typosOnly ? std::vector<TypoSetting>{{"off", false, false}, {"on", false, true}}
                  : std::vector<TypoSetting>{{"off", false, false}, {"on", false, true}, {"bothOn", true, true}};
    std::cout << "one typing error per word, typed in its clause, intended word first:\n";
    for (const TypoSetting& setting : typoSettings) {
      harness.setSwitches(setting.reranking, setting.typos);
      harness.openSession(xiaohe);
      harness.takeExchanges();
      Rate all;
      std::map<int, Rate> byKind;
      for (size_t i = 0; i < typos.size(); ++i) {
        const Typo& typo = typos[i];
        if (i > 0 && typos[i - 1].clause != typo.clause) harness.endClause();
        if (typo.kind >= 0) {
          const auto shown = harness.type(typo.keys);
          const bool first = !shown.empty() && shown.front() == typo.word;
          all.add(first);
          byKind[typo.kind].add(first);
        }
        harness.type(typo.right);
        harness.commit(typo.word);
      }
      harness.endClause();
      for (Exchange& e : harness.takeExchanges())
        if (setting.typos && e.line.starts_with("E\t")) evaluations.push_back(std::move(e));
      const char* label = std::string_view(setting.name) == "off"  ? "Rime alone"
                          : std::string_view(setting.name) == "on" ? "typo recovery on"
                                                                   : "both on";
      std::cout << "  " << label << ": " << show(all) << "\n";
      report[layout]["typos"][setting.name] = json(all);
      for (const auto& [kind, rate] : byKind) {
        std::cout << "    " << vexo::evaluate::kTypoKinds[kind] << ": " << show(rate) << "\n";
        report[layout]["typosByKind"][vexo::evaluate::kTypoKinds[kind]][setting.name] = json(rate);
      }
    }
  }

  // Speed: every evaluation replayed, with both switches on.
  harness.setSwitches(true, true);
  std::map<size_t, std::vector<double>> byLength, cpuByLength;
  std::vector<double> all, allCpu;
  for (const Exchange& recorded : evaluations) {
    const auto fields = split(recorded.line, '\t');
    if (fields.size() < 3 || fields[2].size() < 2 || fields[2].size() > 16) continue;
    const Exchange e = harness.ask(recorded.line);
    const double ms = std::chrono::duration<double, std::milli>(e.took).count();
    const double cpuMs = std::chrono::duration<double, std::milli>(e.cpu).count();
    byLength[fields[2].size()].push_back(ms);
    cpuByLength[fields[2].size()].push_back(cpuMs);
    all.push_back(ms);
    allCpu.push_back(cpuMs);
  }
  std::cout << "\n\"E\" requests replayed (codes of 2-16 keys" << (oneCore ? ", one core" : "")
            << "): p50 " << percentile(all, 0.5) << " ms, p99 " << percentile(all, 0.99) << " ms over " << all.size()
            << "; processor time p50 " << percentile(allCpu, 0.5) << " ms, p99 " << percentile(allCpu, 0.99)
            << " ms\n";
  for (const auto& [keys, times] : byLength) {
    const auto& cpu = cpuByLength[keys];
    std::cout << "  " << keys << " keys: p50 " << percentile(times, 0.5) << " ms, p99 " << percentile(times, 0.99)
              << " ms; processor time p50 " << percentile(cpu, 0.5) << " ms, p99 " << percentile(cpu, 0.99) << " ms ("
              << times.size() << ")\n";
    report["speed"]["byKeys"][std::to_string(keys)] = {{"p50", percentile(times, 0.5)},
                                                       {"p99", percentile(times, 0.99)},
                                                       {"cpuP50", percentile(cpu, 0.5)},
                                                       {"cpuP99", percentile(cpu, 0.99)},
                                                       {"count", times.size()}};
  }
  report["speed"]["p50"] = percentile(all, 0.5);
  report["speed"]["p99"] = percentile(all, 0.99);
  report["speed"]["cpuP50"] = percentile(allCpu, 0.5);
  report["speed"]["cpuP99"] = percentile(allCpu, 0.99);
  report["speed"]["oneCore"] = oneCore;
  report["speed"]["dot"] = (features & VEXO_CPU_DOT) != 0;
  report["speed"]["matrix"] = (features & VEXO_CPU_MATRIX) != 0;
  if (!jsonOut.empty()) std::ofstream(jsonOut) << report.dump(2) << "\n";
  return 0;
}
