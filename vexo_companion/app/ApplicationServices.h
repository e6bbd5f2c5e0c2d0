// What the application starts when it launches and stops when it quits,
// besides its own window, tray item and instance: the settings window's
// services and each step of the start and stop sequences. The application
// runs the steps in its fixed order (Application); live() gives the real
// services, tests hand in steps that record their calls.
#pragma once

#include <functional>

#include "app/SettingsServices.h"

namespace vexo {

class EventLoop;
class LoginItem;

// Main thread only. Every step is set (live() sets them all).
struct ApplicationServices {
  SettingsServices settings;

  // The start sequence's steps.
  // The library's sync timer: flushes the input method's pending
  // requests, runs one automatic sync, and repeats both every minute.
  std::function<void()> startLibrarySync;
  // Screen words watch for the permission and the display they need.
  std::function<void()> startScreenWords;
  std::function<void()> startAutoSwitch;
  std::function<void()> startModels;
  // The updater exists from launch, even before any menu shows it.
  std::function<void()> startUpdater;

  // The stop sequence's steps. Stored switches stay as they are, so that
  // the next launch resumes the same features.
  std::function<void()> stopScreenWords;
  std::function<void()> stopAutoSwitch;
  std::function<void()> stopModels;
  // The library's work in progress: a sync run is let go.
  std::function<void()> stopLibrary;

  // The shared controllers (those that watch descriptors on `mainLoop`,
  // which must outlive their use), the library status and its sync timer,
  // the updater, SettingsServices::live over `loginItem`.
  static ApplicationServices live(EventLoop& mainLoop, LoginItem& loginItem);
};

}  // namespace vexo
