/* The key-recovery chooser: after vexo_keyrec_propose has shortlisted codes
 * and the input method has sent back its first texts for each, decides
 * whether one of those texts should be offered in place of what was typed.
 *
 * A choice takes two calls: vexo_keyrec_choose either answers at once (2) or
 * fills a VexoTeacherRequest (1); the caller has the teacher score the
 * requested sequences and calls vexo_keyrec_choose_with_stats with exactly
 * the same leading arguments, which rebuilds the same texts and sequences.
 *
 * Threads: reads the context only (no search memory); the plain call may use
 * a teacher of the context's own, so one call per context at a time.
 * Ownership: every pointer is borrowed for the call; nothing is kept.
 * Included by vexo_modelengine.h; may also be included alone. */
#ifndef VEXO_KEYREC_CHOOSER_H
#define VEXO_KEYREC_CHOOSER_H

#include "vexo_modelengine.h"

#ifdef __cplusplus
extern "C" {
#define VEXO_CHOOSER_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEXO_CHOOSER_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define VEXO_KEYREC_MAX_SEQUENCES 7      /* the current text and up to 6 texts */
#define VEXO_KEYREC_MAX_SEQUENCE_LENGTH 32
#define VEXO_KEYREC_TEXTS_PER_CODE 3     /* lists holds 3 texts per shortlisted code */
#define VEXO_KEYREC_MAX_PICKS 4

/* The sequences the first call wants scored, in order; unused slots zero. */
typedef struct VexoTeacherRequest {
  uint32_t count;                                  /* 0..7 */
  uint32_t len[VEXO_KEYREC_MAX_SEQUENCES];         /* 1..32 each */
  int32_t ids[VEXO_KEYREC_MAX_SEQUENCES][VEXO_KEYREC_MAX_SEQUENCE_LENGTH]; /* Unicode scalar values */
} VexoTeacherRequest;
VEXO_CHOOSER_STATIC_ASSERT(sizeof(VexoTeacherRequest) == 928, "VexoTeacherRequest layout");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoTeacherRequest, count) == 0, "VexoTeacherRequest.count");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoTeacherRequest, len) == 4, "VexoTeacherRequest.len");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoTeacherRequest, ids) == 32, "VexoTeacherRequest.ids");

/* The chooser's answer. Pick i names lists[3 * pick_code_index[i] +
 * pick_list_index[i]] of the call's input; picks come best first, unused
 * slots zero. */
typedef struct VexoKeyRecoveryChoice {
  int32_t accept;     /* 1: offer the first pick in place of the literal input */
  int32_t pick_count; /* 0..4 */
  uint8_t pick_code_index[VEXO_KEYREC_MAX_PICKS]; /* index into shortlist_codes */
  uint8_t pick_list_index[VEXO_KEYREC_MAX_PICKS]; /* 0..2: which of the code's texts */
} VexoKeyRecoveryChoice;
VEXO_CHOOSER_STATIC_ASSERT(sizeof(VexoKeyRecoveryChoice) == 16, "VexoKeyRecoveryChoice layout");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoKeyRecoveryChoice, accept) == 0, "VexoKeyRecoveryChoice.accept");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoKeyRecoveryChoice, pick_count) == 4, "VexoKeyRecoveryChoice.pick_count");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoKeyRecoveryChoice, pick_code_index) == 8,
                           "VexoKeyRecoveryChoice.pick_code_index");
VEXO_CHOOSER_STATIC_ASSERT(offsetof(VexoKeyRecoveryChoice, pick_list_index) == 12,
                           "VexoKeyRecoveryChoice.pick_list_index");

/* Leading arguments of all three calls:
 *   context       the context the proposals were made with
 *   code          the typed code, NUL-terminated ('a'..'z'; 3..80 letters
 *                 for anything but an empty answer)
 *   alternative_layout  as given to vexo_keyrec_propose
 *   proposals     what vexo_keyrec_propose filled for this code and flag
 *   current_text  the input method's first candidate, NUL-terminated UTF-8,
 *                 may be empty
 *   lists         3 x shortlist_count text pointers: entries 3u, 3u+1, 3u+2
 *                 are the first three texts for shortlisted code u (null or
 *                 empty when absent)
 *   candidates    the candidate texts (may be null) and their count
 *   choice        receives the answer; zero-filled first
 * A null required pointer (context, code, proposals, current_text, lists,
 * choice) returns 0 and writes nothing. Every other problem ends with
 * accept 0. */

/* First call. `request` is required. Returns 2 when the answer is final
 * without the teacher (accept is then always 0), 1 when `request` has been
 * filled and vexo_keyrec_choose_with_stats must follow, 0 for a null
 * pointer. The request is zero-filled first. */
int32_t vexo_keyrec_choose(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                           const VexoKeyRecoveryProposals* proposals, const char* current_text,
                           const char* const* lists, const char* const* candidates, int32_t candidate_count,
                           VexoKeyRecoveryChoice* choice, VexoTeacherRequest* request);

/* Second call: `stats` and `unknown_counts` hold one element per requested
 * sequence in request order and `stats_count` is their number (-1 when the
 * teacher gave nothing). A null array or a count that differs from the
 * request's gives accept 0. Returns 1, or 0 for a null required pointer. */
int32_t vexo_keyrec_choose_with_stats(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                                      const VexoKeyRecoveryProposals* proposals, const char* current_text,
                                      const char* const* lists, const char* const* candidates,
                                      int32_t candidate_count, VexoKeyRecoveryChoice* choice,
                                      const VexoContextTeacherStats* stats, const int32_t* unknown_counts,
                                      int32_t stats_count);

/* One call with the context's own teacher, when it has one (contexts made by
 * vexo_keyrec_create never do: then accept is 0). Returns 1, or 0 for a null
 * required pointer. */
int32_t vexo_keyrec_choose_plain(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                                 const VexoKeyRecoveryProposals* proposals, const char* current_text,
                                 const char* const* lists, const char* const* candidates, int32_t candidate_count,
                                 VexoKeyRecoveryChoice* choice);

#undef VEXO_CHOOSER_STATIC_ASSERT
#ifdef __cplusplus
}
#endif

#endif
