// The error the system throws for every failure it words itself.
#pragma once

#include <stdexcept>
#include <string>

namespace vexo {

// Carries the final, already localized text; nothing translates it again.
// what() is that text.
class AppError : public std::exception {
 public:
  explicit AppError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace vexo
