// The error of a property list that cannot be read as the value asked for:
// not a property list at all, a required key missing, a value of the wrong
// type or out of range.
#pragma once

#include <stdexcept>
#include <string>

namespace vexo::library {

// what() is an English description for logs and bug reports, in the manner
// of the platform decoder's own messages; it is not localized, and callers
// pass the error on unchanged rather than show it as a sentence of ours.
class PlistDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vexo::library
