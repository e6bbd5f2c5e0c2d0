// vexo-fit-decision-model: prints the key-recovery decision model's tables
// (kRoots, kNodes, kLinear) for
// modelengine/src/keyrec/KeyRecoveryDecisionModel.cpp, and the fit's errors
// on stderr. Takes no arguments; the output never varies.
#include <cstdio>
#include <exception>

#include "DecisionModelFit.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: vexo-fit-decision-model > tables.txt\n", stderr);
    return 2;
  }
  try {
    using namespace vexo::modelgen;
    const auto examples = drawDecisionExamples();
    const auto model = fitDecisionModel(examples);
    const auto quality = measureDecisionFit(model, examples);
    std::fprintf(stderr, "%zu nodes; rmse %f, linear part alone %f; targets' rms %f\n", model.nodes.size(),
                 quality.rmse, quality.linearOnlyRmse, quality.targetRms);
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
