// Texts worded earlier, in whatever interface language was chosen then,
// shown again in the language chosen now: a status line is worded when its
// sync ends, and would otherwise keep the old language until the next one.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// `text` in the current interface language when it is the translation,
// in any of the application's string tables, of a key (or of a key with
// one placeholder, whose filling is kept); else `text` unchanged (a
// server's own words, say). Main thread only: the tables are read once
// per resources folder.
std::string rewordedInInterfaceLanguage(std::string_view text);

}  // namespace vexo
