// Sentence decoding: source ids from the typed keys, the encoder and prefix
// passes, then a beam search held to the lexicon (every character consumes
// one spelling of keys) or a free search that ends when the model ends the
// sentence. Everything the search keeps lives in this call's frame.
#include <cmath>
#include <cstring>

#include "pinyin/PinyinDecoder.h"
#include "pinyin/PinyinLexicon.h"

namespace {

constexpr int32_t kMaxBeam = 4;
constexpr int32_t kMaxTokens = VEXO_P2H_MAX_RESULT_IDS;
constexpr int32_t kMaxResults = VEXO_P2H_MAX_RESULTS;
constexpr int32_t kCandidatesPerHypothesis = 32;
constexpr int32_t kPoolSize = 128;
constexpr int32_t kFreeFirstId = 3;
constexpr int32_t kFreeEndId = VEXO_P2H_SEPARATOR_ID;  // free ids stay below it
constexpr float kEarlyStopMargin = 1.5f;
constexpr float kFreeEndThreshold = -6.0f;
constexpr float kNoScore = -1e30f;

// A total order for scores, best first, NaN last: a NaN compares false
// either way, which would break the sorts' strict weak ordering.
bool ahead(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

// Stable insertion sort, best first: no allocation, at most 128 items.
template <typename T>
void sortByScore(T* items, int32_t count) {
  for (int32_t i = 1; i < count; ++i) {
    const T item = items[i];
    int32_t j = i;
    for (; j > 0 && ahead(item.score, items[j - 1].score); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

// The k best (id, score) pairs seen so far, best first; a later pair goes
// ahead of a kept one only with a strictly better score.
template <int32_t K>
struct TopK {
  int32_t ids[K];
  float scores[K];
  int32_t count = 0;

  void offer(int32_t id, float score) {
    if (count == K && !ahead(score, scores[K - 1])) return;
    int32_t j = count < K ? count++ : K - 1;
    for (; j > 0 && ahead(score, scores[j - 1]); --j) {
      ids[j] = ids[j - 1];
      scores[j] = scores[j - 1];
    }
    ids[j] = id;
    scores[j] = score;
  }
};

struct Hypothesis {
  float score;
  int32_t keyPosition, slot, count;
  int32_t tokens[kMaxTokens];
};

struct Candidate {
  float score;
  int32_t hypothesis, keyPosition, token;
};

struct Search {
  VexoPinyinDecoder* m;
  const VexoPinyinLexicon* lexicon;
  int32_t mode;
  const uint8_t* keys;  // lower-cased
  int32_t keyLength;
  int32_t prefixLength;
  int32_t beam;
  bool raw;
  vexo::p2h::Cancel cancel;

  Hypothesis live[kMaxBeam] = {};
  int32_t liveCount = 0;
  int32_t half = 0;  // the cache half the live hypotheses sit in
  VexoDecodeResult completed[kMaxResults] = {};
  int32_t completedCount = 0;
  float bestCompleted = kNoScore;

  // The score of `id` after live hypothesis `row`.
  float score(int32_t row, int32_t id) const {
    if (raw) return vexo::p2h::tokenLogit(m, row, id);
    return m->logits[static_cast<size_t>(row) * m->target_vocab + id];
  }

  void complete(const Hypothesis& h, float total, int32_t at) {
    VexoDecodeResult& r = completed[at];
    std::memcpy(r.ids, h.tokens, sizeof(int32_t) * static_cast<size_t>(h.count));
    for (int32_t i = h.count; i < kMaxTokens; ++i) r.ids[i] = 0;
    r.count = static_cast<uint32_t>(h.count);
    r.score = total;
    if (ahead(total, bestCompleted)) bestCompleted = total;
  }

  void start() {
    live[0] = Hypothesis{0.0f, 0, 0, 0, {}};
    liveCount = 1;
    half = 0;
  }

  // The pool's first `count` candidates become the live hypotheses, in the
  // other cache half, and the decoder runs one position for them.
  bool advance(const Candidate* pool, int32_t count, int32_t step) {
    Hypothesis next[kMaxBeam];
    int32_t slots[kMaxBeam], parents[kMaxBeam], ids[kMaxBeam];
    const int32_t other = 1 - half;
    for (int32_t j = 0; j < count; ++j) {
      const Candidate& c = pool[j];
      next[j] = live[c.hypothesis];
      next[j].score = c.score;
      next[j].keyPosition = c.keyPosition;
      next[j].tokens[next[j].count++] = c.token;
      next[j].slot = other * 4 + j;
      slots[j] = next[j].slot;
      parents[j] = live[c.hypothesis].slot;
      ids[j] = c.token;
    }
    std::memcpy(live, next, sizeof(Hypothesis) * static_cast<size_t>(count));
    liveCount = count;
    half = other;
    if (!vexo::p2h::decoderStep(m, count, prefixLength + step, slots, parents, ids)) return false;
    if (!raw) vexo::p2h::fullLogits(m, count, true);
    return true;
  }

  bool lexiconSearch();
  bool freeSearch();
};

// False on cancellation or a failed step; the completed list holds the
// results otherwise.
bool Search::lexiconSearch() {
  const int32_t maxSpan = mode == 1 ? 2 : 6;
  int32_t bound = (keyLength < 23 ? keyLength : 23) + 1;
  if (prefixLength + bound > 63) bound = 63 - prefixLength;
  start();
  for (int32_t step = 0;;) {
    if (cancel.requested()) return false;
    Candidate pool[kPoolSize];
    int32_t poolCount = 0;
    for (int32_t i = 0; i < liveCount; ++i) {
      const Hypothesis& h = live[i];
      if (h.keyPosition == keyLength) {
        if (completedCount < kMaxResults && h.count >= 1) {
          complete(h, h.score + score(i, VEXO_P2H_END_OF_SENTENCE_ID), completedCount);
          ++completedCount;
        }
        continue;
      }
      if (h.count > kMaxTokens - 1) continue;
      Candidate own[kCandidatesPerHypothesis];
      int32_t ownCount = 0;
      const int32_t left = keyLength - h.keyPosition;
      for (int32_t span = 1; span <= (left < maxSpan ? left : maxSpan); ++span) {
        const vexo::p2h::LexiconMatch match =
            vexo::p2h::lexiconLookup(lexicon, static_cast<uint32_t>(mode), keys + h.keyPosition, span);
        TopK<4> best;
        for (uint32_t k = 0; k < match.count; ++k) {
          const int32_t id = match.token(k);
          if (id < m->target_vocab) best.offer(id, score(i, id));
        }
        for (int32_t k = 0; k < best.count && ownCount < kCandidatesPerHypothesis; ++k)
          own[ownCount++] = {h.score + best.scores[k], i, h.keyPosition + span, best.ids[k]};
      }
      sortByScore(own, ownCount);
      for (int32_t k = 0; k < ownCount && k < 2 * beam && poolCount < kPoolSize; ++k) pool[poolCount++] = own[k];
    }
    if (poolCount == 0) return true;
    sortByScore(pool, poolCount);
    if (completedCount > 0 && bestCompleted >= pool[0].score + kEarlyStopMargin) return true;
    if (!advance(pool, poolCount < beam ? poolCount : beam, step)) return false;
    if (++step == bound) {
      // Out of steps: what spelled every key counts, without an end score.
      for (int32_t i = 0; i < liveCount && completedCount < kMaxResults; ++i)
        if (live[i].keyPosition == keyLength && live[i].count >= 1) complete(live[i], live[i].score, completedCount++);
      return true;
    }
  }
}

bool Search::freeSearch() {
  // Which ids may be generated: all free ids, or those the lexicon's full
  // pinyin section can produce.
  bool allowed[kFreeEndId] = {};
  if (lexicon == nullptr) {
    for (int32_t id = kFreeFirstId; id < kFreeEndId; ++id) allowed[id] = true;
  } else {
    const uint8_t* entry = lexicon->entries + static_cast<size_t>(lexicon->section_start[0]) * VEXO_PLX_ENTRY_BYTES;
    for (uint32_t e = 0; e < lexicon->section_entries[0]; ++e, entry += VEXO_PLX_ENTRY_BYTES) {
      uint32_t offset, count;
      std::memcpy(&offset, entry + 8, 4);
      std::memcpy(&count, entry + 12, 4);
      const vexo::p2h::LexiconMatch tokens{lexicon->tokens + 2 * static_cast<size_t>(offset), count};
      for (uint32_t k = 0; k < count; ++k) {
        const int32_t id = tokens.token(k);
        if (id >= kFreeFirstId && id < kFreeEndId) allowed[id] = true;
      }
    }
  }
  int32_t bound = mode == 5 ? keyLength / 2 + 3 : keyLength + 2;
  bound = bound < 4 ? 4 : (bound > 22 ? 22 : bound);
  if (prefixLength + bound > 63) bound = 63 - prefixLength;
  if (bound < 1) return true;
  const int32_t tokenLimit = (bound < 33 ? bound : 33) - 1;
  const int32_t idEnd = m->target_vocab < kFreeEndId ? m->target_vocab : kFreeEndId;
  start();
  for (int32_t step = 0;;) {
    if (cancel.requested()) return false;
    Candidate pool[kCandidatesPerHypothesis];
    int32_t poolCount = 0;
    for (int32_t i = 0; i < liveCount; ++i) {
      const Hypothesis& h = live[i];
      const float end = score(i, VEXO_P2H_END_OF_SENTENCE_ID);
      if (h.count >= 2 && end > kFreeEndThreshold) {
        const float total = h.score + end;
        if (completedCount < kMaxResults) {
          complete(h, total, completedCount++);
        } else {
          int32_t lowest = 0;
          for (int32_t k = 1; k < kMaxResults; ++k)
            if (ahead(completed[lowest].score, completed[k].score)) lowest = k;
          if (ahead(total, completed[lowest].score)) complete(h, total, lowest);
        }
      }
      if (h.count < tokenLimit && m->target_vocab >= 4) {
        TopK<6> best;
        for (int32_t id = kFreeFirstId; id < idEnd; ++id)
          if (allowed[id]) best.offer(id, score(i, id));
        for (int32_t k = 0; k < best.count && poolCount < kCandidatesPerHypothesis; ++k)
          pool[poolCount++] = {h.score + best.scores[k], i, 0, best.ids[k]};
      }
    }
    if (poolCount == 0) return true;
    sortByScore(pool, poolCount);
    if (completedCount > 0 && bestCompleted >= pool[0].score + kEarlyStopMargin) return true;
    if (!advance(pool, poolCount < beam ? poolCount : beam, step)) return false;
    if (++step == bound) return true;
  }
}

// Source id of one key: letters of either case, digits 2 to 9; -1 otherwise.
int32_t keyId(uint8_t key) {
  if (key >= 'a' && key <= 'z') return 4 + (key - 'a');
  if (key >= 'A' && key <= 'Z') return 4 + (key - 'A');
  if (key >= '2' && key <= '9') return 30 + (key - '2');
  return -1;
}

constexpr int32_t kModeTokens[] = {1, 2, 3, 39, 40, 41, 42};
constexpr int32_t kEndOfKeys = 38;

}  // namespace

extern "C" int32_t vexo_p2h_decode(VexoPinyinDecoder* decoder, const VexoPinyinLexicon* lexicon, int32_t mode,
                                   const char* keys, size_t key_length, const int32_t* prefix, size_t prefix_length,
                                   int32_t beam_width, int32_t raw_scores, VexoDecodeResult* results,
                                   int32_t max_results, VexoCancelCallback cancel, uintptr_t cancel_arg) {
  if (prefix_length < 1 || prefix_length > VEXO_P2H_MAX_PREFIX) return 0;
  if (key_length < 1 || key_length > VEXO_P2H_MAX_KEYS) return 0;
  if (decoder == nullptr || keys == nullptr || prefix == nullptr || results == nullptr || max_results < 1) return 0;
  if (mode < 0 || mode > 6) return 0;
  const bool lexiconMode = mode <= 3;
  if (lexiconMode && (lexicon == nullptr || static_cast<uint32_t>(mode) >= lexicon->sections)) return 0;

  const auto n = static_cast<int32_t>(key_length);
  int32_t source[VEXO_P2H_MAX_KEYS + 2];
  uint8_t lowered[VEXO_P2H_MAX_KEYS];
  source[0] = kModeTokens[mode];
  for (int32_t i = 0; i < n; ++i) {
    const auto key = static_cast<uint8_t>(keys[i]);
    if ((source[i + 1] = keyId(key)) < 0) return 0;
    lowered[i] = key >= 'A' && key <= 'Z' ? static_cast<uint8_t>(key - 'A' + 'a') : key;
  }
  source[n + 1] = kEndOfKeys;

  Search search{decoder, lexicon, mode, lowered, n, static_cast<int32_t>(prefix_length),
                beam_width < 1 ? 1 : (beam_width > kMaxBeam ? kMaxBeam : beam_width),
                lexiconMode && raw_scores != 0, vexo::p2h::Cancel{cancel, cancel_arg}};
  if (!vexo::p2h::encoderPass(decoder, source, n + 2, search.cancel)) return 0;
  if (!vexo::p2h::prefixPass(decoder, 0, prefix, search.prefixLength, search.cancel)) return 0;
  if (!search.raw) vexo::p2h::fullLogits(decoder, 1, true);
  if (!(lexiconMode ? search.lexiconSearch() : search.freeSearch())) return 0;
  if (search.completedCount == 0) return 0;

  sortByScore(search.completed, search.completedCount);
  const int32_t count = search.completedCount < max_results ? search.completedCount : max_results;
  std::memcpy(results, search.completed, sizeof(VexoDecodeResult) * static_cast<size_t>(count));
  return count;
}
