// The chooser's working record (one per distinct candidate text) and the
// pieces of a choice: text checks against the character model, the measures
// that compare texts and codes, the ranking network and the decision model.
//
// Everything here reads the context's models only and allocates only local
// values; any thread, one call per context at a time like the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyrec/KeyRecoveryContext.h"
#include "vexo_keyrec_chooser.h"
#include "vexo_keyrec_tools.h"

namespace vexo::keyrec {

using CodePoints = std::vector<uint32_t>;

inline constexpr int32_t kRankingFeatures = 54;
inline constexpr int32_t kRankingHidden = 32;
inline constexpr int32_t kDecisionFeatures = VEXO_KEYREC_DECISION_FEATURES;
inline constexpr int32_t kDecisionTrees = VEXO_KEYREC_DECISION_TREES;
inline constexpr int32_t kDecisionNodes = 1194;
inline constexpr size_t kMaxEntries = 6;
inline constexpr size_t kMaxReadingCode = 96;           // longer codes are never read as a text
inline constexpr int32_t kAbsentCandidate = 9;          // candidate index of a text not in the list
inline constexpr double kLiteralReachable = -100000.0;  // literal_score above this: the literal segments

// One distinct candidate text and the best way it was reached.
struct TextEntry {
  std::string text;
  std::string code;  // the code of its best option
  CodePoints points;
  double optionScore = 0.0;
  double charAverage = 0.0;  // character score / (code points + 1)
  double preScore = 0.0;
  int32_t kind = 0, edits = 0, syllables = 0;
  int32_t listPosition = 0;    // j: which of the code's texts, 0..2
  int32_t shortlistIndex = 0;  // u
  int32_t candidateIndex = kAbsentCandidate;
  int32_t subType = 0;
  std::vector<std::string> codes;  // every distinct code that produced the text
  VexoContextTeacherStats stats = {};
  int32_t unknownTokens = 0;
  float features[kRankingFeatures] = {};
  float rankScore = 0.0f;
};

// ---- Text checks (character model) --------------------------------------------

// Whether every code point has per-character tables (U+3400..U+9FFF); true
// for an empty text.
inline bool allCjk(const CodePoints& text) {
  for (uint32_t cp : text)
    if (!hasCharacterTables(cp)) return false;
  return true;
}

// Lenient UTF-8: lead bytes give the length (1 to 4), continuation bytes are
// not checked. False for a bad lead byte or a sequence cut off by the end.
bool decodeLenientUtf8(std::string_view text, CodePoints* out);

// Whether a text of ASCII letters and characters U+4E00..U+9FFF (at least one
// of each) spells `code` exactly: letters lowercased, characters by the
// preferred readings of the words they start or else their primary reading.
bool textSpellsCode(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                    bool alternative);

// Whether the characters (all U+3400..U+9FFF), read by the longest trie word
// at each position (word readings) or alone (all their readings), can spell
// the whole code (at most 96 letters).
bool textReadsAsCode(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                     bool alternative);

// textReadsAsCode, or else the same walk with no words and every reading of
// every character.
bool textReadable(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                  bool alternative);

// textReadsAsCode where a reading may also stand for its first letter alone.
bool textReadableWithInitials(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                              bool alternative);

// The character model's natural-log score of the text.
double textCharScore(const VexoKeyRecoveryContext& context, const CodePoints& text);

// ---- Measures ---------------------------------------------------------------------

// How much of a and b agree at the two ends.
struct TextOverlap {
  size_t prefix = 0;     // common prefix
  size_t suffix = 0;     // common suffix of what follows the prefix
  double overlap = 0.0;  // (prefix + suffix) / max length; 0 when either is empty
  size_t differing = 1;  // max(1, max length - prefix - suffix)
};
TextOverlap textOverlap(const CodePoints& a, const CodePoints& b);

// How far `code` lies from `typed` on the keyboard.
struct KeyDistance {
  int32_t count = 0;      // differing positions (capped at 4), or the length difference
  double distance = 0.0;  // squared key distances, 8 for a swap, 25 per position beyond two, 20 per length unit
  bool transposition = false;
};
KeyDistance keyDistance(std::string_view typed, std::string_view code);

// Folds the pinyin spellings a fuzzy setting treats alike: zh/ch/sh to z/c/s
// and ang/eng/ing to an/en/in, each replaced over the whole text in turn.
std::string pinyinFuzzyNormalize(std::string_view spelling);

// Rank of each value when sorted descending (0 the largest); stable, NaN
// after every number.
std::vector<int32_t> rankPositions(const std::vector<double>& values);

// Best first: higher `pre-score`; equal scores by text bytes ascending (a
// prefix first); NaN after every number. A strict weak order.
bool entryBefore(const TextEntry& a, const TextEntry& b);

// Higher ranking score first; NaN after every number.
bool entryRankBefore(const TextEntry& a, const TextEntry& b);

// Fills `choice` with `accept` and up to 4 picks from the entries in order.
void writeChoice(const std::vector<TextEntry>& entries, bool accept, VexoKeyRecoveryChoice* choice);

// ---- Ranking network and decision model -------------------------------------------

// What one choice knows besides its entries.
struct ChoiceFrame {
  std::string_view typed;
  std::string_view currentText;
  CodePoints current;  // empty when the current text is empty or does not decode
  bool alternative = false;
  bool literalReachable = false;
  double literalScore = 0.0;
  bool currentCjk = false, readable = false, readableInitials = false;
  double currentCharAverage = 0.0;
  VexoContextTeacherStats contextStats = {};
};

// A yes/no feature as both models read it.
inline double featureFlag(bool b) { return b ? 1.0 : 0.0; }

// Fills each entry's 54 ranking features from its own values and the
// aggregates over all entries, and its ranking score.
void scoreEntries(const ChoiceFrame& frame, std::vector<TextEntry>* entries);

// The 60 decision features of the best entry (entries[0], ranked; at least
// one entry).
void decisionFeatures(const ChoiceFrame& frame, const std::vector<TextEntry>& ranked, float* features);

// Which accept threshold applies to the frame (0..4).
int32_t thresholdIndex(const ChoiceFrame& frame);

// Weights of the ranking network: score = sum_k out[k] * relu(bias[k] +
// weight[k] . features).
struct RankingNetwork {
  float weight[kRankingHidden][kRankingFeatures];
  float bias[kRankingHidden];
  float out[kRankingHidden];
};
extern const RankingNetwork kRankingNetwork;

// The network's score of one entry, in double precision.
double rankingScore(const RankingNetwork& network, const float* features);

// Regression trees (depth at most 3) and a linear model over the 60 decision
// features. A node with left == -1 is a leaf.
struct DecisionModel {
  int32_t roots[kDecisionTrees];
  int32_t left[kDecisionNodes];
  int32_t right[kDecisionNodes];
  int16_t feature[kDecisionNodes];
  float threshold[kDecisionNodes];
  float leaf[kDecisionNodes];
  float linear[kDecisionFeatures];
};
extern const DecisionModel kDecisionModel;

inline constexpr double kTreeBase = VEXO_KEYREC_DECISION_TREE_BASE;
inline constexpr float kTreeStep = VEXO_KEYREC_DECISION_TREE_STEP;
inline constexpr double kLinearBias = VEXO_KEYREC_DECISION_LINEAR_BIAS;

// The decision model's score of 60 features: the mean of the linear score
// and the tree ensemble's.
float scoreDecisionFeatures(const DecisionModel& model, const float* features);

// What a choice with the teacher's statistics saw and decided, for fitting
// the ranking network and the decision model offline on real choices.
struct ChoiceTrace {
  std::string_view typed;
  std::string_view currentText;
  bool alternative = false;
  std::vector<TextEntry> ranked;           // best first, ranking features and scores filled
  float decision[kDecisionFeatures] = {};  // of ranked[0]; zero when it is the current text
  int32_t thresholdIndex = 0;
  float score = 0.0f;  // the decision model's; 0 when the best text is the current one
  bool bestIsCurrent = false;
  bool accept = false;
};

// Where every choice that ranks its entries reports them, on the thread
// that runs the choice. Meant for the fitting tools: set once before any
// choice runs; null (the default) reports nothing and costs nothing.
using ChoiceTraceSink = void (*)(const ChoiceTrace& trace, void* arg);
void setChoiceTraceSink(ChoiceTraceSink sink, void* arg);

// Accept thresholds: 0 literal unreachable, 1 unreachable but readable by
// initials, 2 reachable, 3 reachable and readable (alternative layout), 4
// reachable and readable (full layout).
inline constexpr float kAcceptThresholds[5] = VEXO_KEYREC_ACCEPT_THRESHOLDS;

}  // namespace vexo::keyrec
