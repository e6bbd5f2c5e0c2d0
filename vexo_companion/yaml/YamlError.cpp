#include "yaml/YamlError.h"

#include <utility>

namespace vexo {

YamlError::YamlError(std::string problem, std::size_t line, std::size_t column)
    : problem_(std::move(problem)), line_(line), column_(column) {
  what_ = problem_;
  if (line_ != 0) {
    what_ += " at line " + std::to_string(line_) + ", column " +
             std::to_string(column_);
  }
}

}  // namespace vexo
