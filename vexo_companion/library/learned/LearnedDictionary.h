// A Rime learned-word dictionary in memory, and its ".userdb.txt" snapshot
// text: the one reader, writer, merge and deletion mark every sync path
// goes through.
//
// Snapshot format (UTF-8, one record per line):
//   # Rime user dictionary
//   #@/db_name<TAB>name
//   #@/db_type<TAB>userdb
//   #@/user_id<TAB>user id
//   #@/tick<TAB>clock
//   code<SPACE><TAB>text<TAB>c=commits d=weight t=tick      (one per word)
// which is what librime's user database backup writes and restores.
//
// Texts (names, ids, word texts) compare by their NFC forms and order by
// the NFC forms' UTF-8 bytes: a composed and a decomposed spelling are one
// word.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/learned/LearnedWord.h"

namespace vexo {

// A plain value; nothing shared: every operation may run on any thread, and
// only markWordDeleted changes the dictionary it is called on.
struct LearnedDictionary {
  std::string name;                // the snapshot's "db_name", also its id
  std::vector<LearnedWord> words;  // file order after reading; unordered after a merge
  std::uint64_t tick = 0;          // the clock: never below a word's tick once read or merged

  const std::string& id() const { return name; }

  // Reads snapshot bytes. `expectedName` is the name the file is called by
  // (its file name without ".userdb.txt"); pass nullopt when there is none to
  // check. Stops at the first fault and throws AppError with its localized
  // text: not UTF-8; a bad "#@/tick" value, a word line without exactly
  // three TAB fields, bad statistics or a repeated id (each naming its
  // 1-based line, every line break LF VT FF CR U+0085 U+2028 U+2029 ending a
  // line, so CR LF counts two); a bad word or code (no line number); and,
  // after the last line, a name that is missing, repeated, empty or not
  // `expectedName`. Commits are within +-2147483647, weights finite and not
  // negative, numbers never wrap. Works on the bytes in memory: callers
  // bound the size of what they read.
  static LearnedDictionary fromSnapshot(std::string_view snapshot,
                                        std::optional<std::string_view> expectedName);

  // The snapshot bytes: the five header lines with `userID` on the
  // "#@/user_id" line, then the words sorted by id (stable), every line
  // ended by LF. Weights are written as the shortest decimal that reads back
  // to the same double (1.0, 0.25, 0.0001, 1e-05, 1e+17). Never fails and
  // does not validate the words, but a line break inside the name or
  // `userID` is written as a space, so neither can add lines to the file.
  std::string snapshotData(std::string_view userID) const;

  // One dictionary from snapshots of the same dictionary: the first one's
  // name, the largest clock (never behind a word's tick), one entry per id
  // in first-seen order. Of two entries the one whose commits are larger in
  // magnitude wins (a deletion wins a tie against a live entry) and gives
  // code, text and commits; weight and tick are the larger of the two.
  // Throws AppError ("Choose one learned dictionary.") for an empty list or
  // differing names.
  static LearnedDictionary merged(std::span<const LearnedDictionary> dictionaries);

  // Marks every live entry (commits >= 0) whose text equals `text`, under
  // any code, as deleted: the clock advances by one (past a word's tick,
  // should a dictionary built in code have one ahead of it), each such
  // entry's commits become -(commits + 1) and its tick the new clock; a
  // deletion thus outweighs the entry it marks in every merge, ours and
  // librime's. Returns false, changing nothing, when there is no live
  // entry. Throws AppError ("This word's statistics cannot be updated
  // safely."), changing nothing, when the clock is at its maximum or an
  // entry's commits are 2147483647 or more.
  bool markWordDeleted(std::string_view text);

  // Names equal by NFC, the same words in the same order, the same clock.
  friend bool operator==(const LearnedDictionary& a, const LearnedDictionary& b);
};

}  // namespace vexo
