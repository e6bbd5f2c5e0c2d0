// The error of the YAML document-tree reader: malformed text, a second
// document, a repeated key, nesting or alias expansion past its limits, or a
// decoded value of the wrong type.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace vexo {

// Carries the problem in English (it is the reader's own description, shown
// as is) and the 1-based line and column where it was found; 0 when the
// position is unknown. what() reads "<problem> at line L, column C".
class YamlError : public std::exception {
 public:
  YamlError(std::string problem, std::size_t line, std::size_t column);

  const std::string& problem() const noexcept { return problem_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string problem_;
  std::size_t line_;
  std::size_t column_;
  std::string what_;
};

}  // namespace vexo
