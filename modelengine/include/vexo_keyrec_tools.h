/* What the key-recovery model tools must agree on with the engine: the
 * keyboard's neighbouring keys, which the generated misspelling tables
 * follow, and the decision model's fixed shape and base values, around which
 * its tables are fitted. The app needs none of this, so vexo_modelengine.h
 * does not include it.
 *
 * Threads: the tables are fixed at build time; any thread may call.
 * Ownership: nothing is allocated or kept. */
#ifndef VEXO_KEYREC_TOOLS_H
#define VEXO_KEYREC_TOOLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Keyboard ------------------------------------------------------------ */

#define VEXO_KEYBOARD_MAX_NEIGHBOURS 8

/* A key next to another on the QWERTY letter rows, and what the proposal
 * search charges for typing it by mistake: 0.0 for a close key, 0.35 for a
 * farther one. */
typedef struct VexoKeyNeighbour {
  char letter; /* 'a'..'z' */
  double cost;
} VexoKeyNeighbour;

/* Writes the neighbours of letter key `key` ('a'..'z') to neighbours[0..n),
 * alphabetically, and returns n (1..VEXO_KEYBOARD_MAX_NEIGHBOURS); the array
 * must hold VEXO_KEYBOARD_MAX_NEIGHBOURS. Returns 0 and writes nothing for
 * any other key or a null array. */
int32_t vexo_keyboard_neighbours(char key, VexoKeyNeighbour* neighbours);

/* ---- The chooser's decision model ------------------------------------------ */

/* The model scores the chooser's 60 decision features as
 *   0.5 * (LINEAR_BIAS + sum of weight[i] * feature[i])
 * + 0.5 * (TREE_BASE + TREE_STEP * sum of the 80 trees' leaves),
 * summed in double in that order. The tables (weights and trees) are the
 * fitted part; these values are not. */
#define VEXO_KEYREC_DECISION_FEATURES 60
#define VEXO_KEYREC_DECISION_TREES 80
#define VEXO_KEYREC_DECISION_LINEAR_BIAS (-1.371097207069397)
#define VEXO_KEYREC_DECISION_TREE_BASE (-0.6579287648200989)
#define VEXO_KEYREC_DECISION_TREE_STEP 0.05f
/* The best text is taken when the score is above the threshold of its case:
 * 0 literal unreachable, 1 unreachable but readable by initials, 2
 * reachable, 3 reachable and readable (alternative layout), 4 reachable and
 * readable (full layout). */
#define VEXO_KEYREC_ACCEPT_THRESHOLDS \
  { -2.5f, -0.4540460407733917f, -0.12057870626449585f, 1.646369218826294f, 1.8372535705566406f }

#ifdef __cplusplus
}
#endif

#endif
