#include "support/SerialQueue.h"

#include <pthread.h>

#include <string_view>

namespace vexo {
namespace {

// "com.vexoinput.companion.models.ipc" -> "models.ipc": the tail says the
// most, and the kernel keeps 15 bytes.
std::string threadName(std::string_view name) {
  constexpr std::size_t kMax = 15;
  while (name.size() > kMax) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) break;
    name.remove_prefix(dot + 1);
  }
  return std::string(name.substr(0, kMax));
}

}  // namespace

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  // The first task runs only once run() has claimed the loop for the new
  // thread, so isCurrent() is right from the moment we return.
  loop_.post([&started] { started.set_value(); });
  thread_ = std::thread([this, title = threadName(name_)] {
    ::pthread_setname_np(::pthread_self(), title.c_str());
    loop_.run();
  });
  running.wait();
}

SerialQueue::~SerialQueue() {
  loop_.post([this] { loop_.stop(); });
  thread_.join();
}

}  // namespace vexo
