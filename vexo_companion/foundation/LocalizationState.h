// The process-wide interface bundle and formatting locale that every
// localized lookup reads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/Bundle.h"

namespace vexo {

// A locale for formatting: either the auto-updating current locale (follows
// the environment at every use) or a fixed ICU identifier such as
// "zh_Hans_US".
class FormattingLocale {
 public:
  static FormattingLocale autoupdatingCurrent() { return FormattingLocale(); }
  static FormattingLocale fixed(std::string identifier);

  bool isAutoupdating() const { return autoupdating_; }
  // The ICU identifier in force now.
  std::string identifier() const;

  friend bool operator==(const FormattingLocale&, const FormattingLocale&) = default;

 private:
  FormattingLocale() = default;
  bool autoupdating_ = true;
  std::string identifier_;
};

// The current locale's ICU identifier from LC_ALL, LC_MESSAGES or LANG at
// call time ("en_US_POSIX" for C, POSIX or nothing set).
std::string currentLocaleIdentifier();

// One value for the life of the process, created on first use. The mutex
// guards the pair only while it is copied out or replaced; lookups and
// formatting run outside it, so no caller ever holds it across a call.
class LocalizationState {
 public:
  static LocalizationState& shared();

  std::shared_ptr<const Bundle> bundle() const;
  FormattingLocale locale() const;
  // Replaces bundle and locale together.
  void set(std::shared_ptr<const Bundle> bundle, FormattingLocale locale);

 private:
  LocalizationState();

  mutable std::mutex mutex_;
  std::shared_ptr<const Bundle> bundle_;  // guarded by mutex_
  FormattingLocale locale_;               // guarded by mutex_
};

}  // namespace vexo
