// vexo-fit-decision-model: prints the key-recovery decision model's tables
// (kRoots, kNodes, kLinear) for
// modelengine/src/keyrec/KeyRecoveryDecisionModel.cpp, and the fit's errors
// on stderr. With --traced, fitted on the chooser's real choices as
// `vexo-chooser-examples trace` writes them (linear weights and trees);
// without, on the synthetic stand-in examples (trees only, hand-set
// weights). The output depends on nothing else.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "DecisionModelFit.h"

int main(int argc, char** argv) {
  const bool traced = argc == 3 && std::strcmp(argv[1], "--traced") == 0;
  if (argc != 1 && !traced) {
    std::fputs("usage: vexo-fit-decision-model [--traced DECISION.tsv] > tables.txt\n", stderr);
    return 2;
  }
  try {
    using namespace vexo::modelgen;
    std::vector<DecisionExample> examples;
    DecisionModelTables model;
    if (traced) {
      std::ifstream in(argv[2]);
      if (!in) {
        std::fprintf(stderr, "vexo-fit-decision-model: cannot read %s\n", argv[2]);
        return 1;
      }
      examples = readTracedDecisions(in);
      model = fitDecisionModel(examples, fitDecisionLinearWeights(examples));
    } else {
      examples = drawDecisionExamples();
      model = fitDecisionModel(examples);
    }
    const auto quality = measureDecisionFit(model, examples);
    std::fprintf(stderr, "%zu examples, %zu nodes; rmse %f, linear part alone %f; targets' rms %f\n",
                 examples.size(), model.nodes.size(), quality.rmse, quality.linearOnlyRmse, quality.targetRms);
    const auto text = decisionModelTableText(model);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      std::perror("vexo-fit-decision-model: stdout");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-fit-decision-model: %s\n", e.what());
    return 1;
  }
  return 0;
}
