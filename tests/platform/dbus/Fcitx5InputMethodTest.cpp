// The Fcitx5 implementations of the input-method layers, against a fake
// Fcitx5 on a private session bus.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <map>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/Fcitx5Controller.h"
#include "platform/InputMethodBundle.h"
#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"
#include "kit/PrivateSessionBus.h"
#include "kit/TempDir.h"

namespace vexo::test {
namespace {

// libsystemd is not instrumented for the thread sanitizer, so this program
// watches sd-bus's entry points itself. sd-bus is not thread-safe: a
// message read or let go on one thread while another thread is inside a
// call on the same connection corrupts the connection (every message
// counts on it with a plain integer), which crashes only now and then.
// The definitions below stand in for libsystemd's in this program and pass
// every call on; reading or letting go of a message first gives another
// thread time to begin its call, so that such an overlap shows every time.
std::mutex busyMutex;
std::map<sd_bus*, std::thread::id> busy;  // guarded by busyMutex: connections inside sd_bus_call
std::atomic<int> overlaps{0};
// Only while a test watches: the other tests' fakes read many messages.
std::atomic<bool> watching{false};

void noteOverlap(sd_bus* bus) {
  std::lock_guard lock(busyMutex);
  auto it = busy.find(bus);
  if (it != busy.end() && it->second != std::this_thread::get_id()) ++overlaps;
}

void checkTurn(sd_bus_message* message) {
  sd_bus* bus = message != nullptr && watching ? sd_bus_message_get_bus(message) : nullptr;
  if (bus == nullptr) return;
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  noteOverlap(bus);
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace vexo::test

extern "C" int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* error,
                           sd_bus_message** reply) {
  using namespace vexo::test;
  static const auto call = next<decltype(&sd_bus_call)>("sd_bus_call");
  noteOverlap(bus);
  {
    std::lock_guard lock(busyMutex);
    busy[bus] = std::this_thread::get_id();
  }
  const int rc = call(bus, m, usec, error, reply);
  {
    std::lock_guard lock(busyMutex);
    busy.erase(bus);
  }
  return rc;
}

extern "C" sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
  static const auto unref = vexo::test::next<decltype(&sd_bus_message_unref)>("sd_bus_message_unref");
  vexo::test::checkTurn(m);
  return unref(m);
}

extern "C" int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  vexo::test::checkTurn(m);
  va_list arguments;
  va_start(arguments, types);
  const int rc = sd_bus_message_readv(m, types, arguments);
  va_end(arguments);
  return rc;
}

namespace vexo {
namespace {

TEST(Fcitx5InputSourceMonitorTest, ReportsFcitx5sCurrentInputMethod) {
  struct Case {
    std::string fcitx5Answer;
    std::string identifier;
    std::optional<std::string> bundleIdentifier;
  };
  const Case cases[] = {
      {"rime", "im.rime.inputmethod.Squirrel", "im.rime.inputmethod.Squirrel"},
      {"keyboard-us", "keyboard-us", std::nullopt},
      {"pinyin", "pinyin", std::nullopt},
      {"", "", std::nullopt},  // Fcitx5 names none: the caller cannot tell
  };
  test::PrivateSessionBus bus;
  auto monitor = makeFcitx5InputSourceMonitor();
  for (const Case& c : cases) {
    test::FakeFcitx5 fcitx5(c.fcitx5Answer);
    std::optional<InputSource> source = monitor->current();
    ASSERT_TRUE(source.has_value()) << c.fcitx5Answer;
    EXPECT_EQ(source->identifier, c.identifier);
    EXPECT_EQ(source->bundleIdentifier, c.bundleIdentifier);
    EXPECT_EQ(fcitx5.currentInputMethodCalls(), 1);
  }
}

TEST(Fcitx5InputSourceMonitorTest, NoFcitx5MeansThePlainKeyboard) {
  test::PrivateSessionBus bus;
  std::optional<InputSource> source = makeFcitx5InputSourceMonitor()->current();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->identifier, "keyboard");
}

TEST(Fcitx5InputSourceMonitorTest, NoSessionBusMeansThePlainKeyboard) {
  test::TempDir dir;
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  std::optional<InputSource> source = makeFcitx5InputSourceMonitor()->current();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->identifier, "keyboard");
}

TEST(Fcitx5InputSourceMonitorTest, AHungFcitx5CannotTell) {
  test::PrivateSessionBus bus;
  test::FakeFcitx5 fcitx5("rime", /*answer=*/false);
  EXPECT_EQ(makeFcitx5InputSourceMonitor()->current(), std::nullopt);
}

// Asking about or signalling the input method never starts one the user did
// not start, even where the bus could activate it.
TEST(Fcitx5InputSourceMonitorTest, CallsNeverStartFcitx5) {
  test::TempDir dir;
  const std::filesystem::path marker = dir / "started";
  dir.write("services/org.fcitx.Fcitx5.service",
            "[D-BUS Service]\nName=org.fcitx.Fcitx5\nExec=/usr/bin/touch " + marker.string() + "\n");
  test::PrivateSessionBus bus(dir / "services");
  std::optional<InputSource> source = makeFcitx5InputSourceMonitor()->current();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->identifier, "keyboard");
  EXPECT_EQ(makeFcitx5InputMethodNotifier()->post(InputMethodNotifier::Request::reload),
            InputMethodNotifier::Delivery::noReceiver);
  // Activation would have run by the time a round trip to the bus returns.
  EXPECT_EQ(makeFcitx5InputSourceMonitor()->current()->identifier, "keyboard");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Fcitx5ProcessTest, TheBusNamesTheProcessThatOwnsFcitx5sName) {
  constexpr std::chrono::seconds kTimeout{2};
  test::TempDir dir;
  const std::filesystem::path marker = dir / "started";
  dir.write("services/org.fcitx.Fcitx5.service",
            "[D-BUS Service]\nName=org.fcitx.Fcitx5\nExec=/usr/bin/touch " + marker.string() + "\n");
  test::PrivateSessionBus bus(dir / "services");
  EXPECT_EQ(fcitx5::processId(kTimeout), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "asking started Fcitx5";
  {
    test::FakeFcitx5 fcitx5("rime");
    EXPECT_EQ(fcitx5::processId(kTimeout), ::getpid());
  }
  test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  EXPECT_EQ(fcitx5::processId(kTimeout), std::nullopt);
}

TEST(Fcitx5InputMethodNotifierTest, RequestsBecomeRimeAddonConfigCalls) {
  test::PrivateSessionBus bus;
  test::FakeFcitx5 fcitx5("rime");
  auto notifier = makeFcitx5InputMethodNotifier();
  notifier->post(InputMethodNotifier::Request::reload);
  notifier->post(InputMethodNotifier::Request::sync);
  ASSERT_TRUE(fcitx5.waitForSetConfigCalls(2));
  EXPECT_EQ(fcitx5.setConfigCalls(),
            (std::vector<std::string>{"fcitx://config/addon/rime/deploy",
                                      "fcitx://config/addon/rime/sync"}));
}

TEST(Fcitx5InputMethodNotifierTest, PostingWithoutFcitx5DoesNotFail) {
  test::PrivateSessionBus bus;
  makeFcitx5InputMethodNotifier()->post(InputMethodNotifier::Request::reload);
  // Fcitx5 started afterwards never sees the old request.
  test::FakeFcitx5 fcitx5("rime");
  makeFcitx5InputMethodNotifier()->post(InputMethodNotifier::Request::sync);
  ASSERT_TRUE(fcitx5.waitForSetConfigCalls(1));
  EXPECT_EQ(fcitx5.setConfigCalls(), std::vector<std::string>{"fcitx://config/addon/rime/sync"});
}

// What post reports must match what became of the request: a Fcitx5 that
// owns the name gets it (even one too busy to answer, as during a long Rime
// sync), and a bus without one, or no bus at all, reports nobody to receive
// it (as the input-source question takes no bus for no Fcitx5).
TEST(Fcitx5InputMethodNotifierTest, ReportsWhatBecameOfTheRequest) {
  using Delivery = InputMethodNotifier::Delivery;
  enum class Peer { answering, hung, none, noBus };
  struct Case {
    const char* name;
    Peer peer;
    Delivery delivery;
  };
  const Case cases[] = {
      {"running Fcitx5", Peer::answering, Delivery::delivered},
      {"Fcitx5 that never answers", Peer::hung, Delivery::delivered},
      {"bus without Fcitx5", Peer::none, Delivery::noReceiver},
      {"no session bus", Peer::noBus, Delivery::noReceiver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::optional<test::ScopedEnv> noBus;
    std::optional<test::PrivateSessionBus> bus;
    if (c.peer == Peer::noBus) {
      noBus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    } else {
      bus.emplace();
    }
    std::optional<test::FakeFcitx5> fcitx5;
    if (c.peer == Peer::answering || c.peer == Peer::hung) {
      fcitx5.emplace("rime", /*answer=*/c.peer == Peer::answering);
    }
    EXPECT_EQ(makeFcitx5InputMethodNotifier()->post(InputMethodNotifier::Request::sync),
              c.delivery);
    if (c.peer == Peer::answering) {
      ASSERT_TRUE(fcitx5->waitForSetConfigCalls(1));
      EXPECT_EQ(fcitx5->setConfigCalls(),
                std::vector<std::string>{"fcitx://config/addon/rime/sync"});
    }
  }
}

// Asking every second must not cost a connection each time: all questions
// to Fcitx5 share one connection, kept across Fcitx5 restarting, and made
// again only when the bus it leads to is gone.
TEST(Fcitx5ConnectionTest, QuestionsShareOneKeptConnection) {
  constexpr std::chrono::milliseconds kTimeout{2000};
  std::string address;
  {
    test::PrivateSessionBus bus;
    address = bus.address();
    auto fcitx5 = std::make_unique<test::FakeFcitx5>("rime");
    auto monitor = makeFcitx5InputSourceMonitor();
    auto notifier = makeFcitx5InputMethodNotifier();
    const std::uint64_t before = test::sessionBusConnectionCount();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(monitor->current()->identifier, InputSourceMonitor::kRimeIdentifier);
      ASSERT_EQ(fcitx5::processId(kTimeout), ::getpid());
    }
    EXPECT_EQ(notifier->post(InputMethodNotifier::Request::sync), InputMethodNotifier::Delivery::delivered);
    ASSERT_TRUE(fcitx5->waitForSetConfigCalls(1));
    // An input method that restarts takes one connection of its own.
    fcitx5.reset();
    fcitx5 = std::make_unique<test::FakeFcitx5>("keyboard-us");
    EXPECT_EQ(monitor->current()->identifier, "keyboard-us");
    // The asking itself, Fcitx5's new one, and at most one of ours.
    EXPECT_LE(test::sessionBusConnectionCount() - before, 3u);
  }
  // The bus goes away under the kept connection: no Fcitx5 can be reached
  // there, which is not "cannot tell".
  {
    test::ScopedEnv gone("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_EQ(makeFcitx5InputSourceMonitor()->current()->identifier, "keyboard");
  }
  // A new session bus: a new connection, answered there.
  test::PrivateSessionBus bus;
  test::FakeFcitx5 fcitx5("pinyin");
  EXPECT_EQ(makeFcitx5InputSourceMonitor()->current()->identifier, "pinyin");
}

// The input-source poll, a capture start asking for Fcitx5's process and
// the redeploy flusher ask on the one kept connection from their own
// threads, often at the same moment. sd-bus is not thread-safe: every
// message counts on its connection, so a reply read or let go outside the
// connection's turn corrupts it (an abort in sd_bus_ref, or a freed
// connection used).
TEST(Fcitx5ConnectionTest, ThreadsAskingAtOnceTakeTurnsOnTheConnection) {
  using namespace std::chrono_literals;
  constexpr int kThreads = 6;
  constexpr int kRounds = 100;
  test::PrivateSessionBus bus;
  test::FakeFcitx5 fcitx5("rime");
  auto monitor = makeFcitx5InputSourceMonitor();
  auto notifier = makeFcitx5InputMethodNotifier();
  std::atomic<int> wrong{0};
  std::atomic<int> redeploys{0};
  test::watching = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 3) {
          case 0:
            if (monitor->current().value_or(InputSource{}).identifier != InputSourceMonitor::kRimeIdentifier) ++wrong;
            break;
          case 1:
            if (fcitx5::processId(5s) != ::getpid()) ++wrong;
            break;
          case 2:
            // The flusher's redeploy only now and then, as in the application.
            if (round % 30 == 2) {
              if (notifier->post(InputMethodNotifier::Request::reload) != InputMethodNotifier::Delivery::delivered) {
                ++wrong;
              }
              ++redeploys;
            } else if (fcitx5::processId(5s) != ::getpid()) {
              ++wrong;
            }
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  test::watching = false;
  EXPECT_EQ(test::overlaps, 0) << "a thread read or let go of a reply while another used the connection";
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(fcitx5.waitForSetConfigCalls(static_cast<std::size_t>(redeploys.load())));
}

// A bus that stops reading (a stopped or overloaded bus daemon) must not
// hold a request, nor those waiting for the connection behind it, for
// longer than a question's time-out: the quitting application waits for
// the pending requests. Nor may letting go of that connection wait for it.
TEST(Fcitx5ConnectionTest, ABusThatStopsReadingHoldsNobodyLong) {
  using namespace std::chrono_literals;
  constexpr auto kTimeout = 300ms;
  // Generous: without a bound of their own the calls wait for as long as
  // the bus stays silent.
  constexpr auto kReturns = 30s;
  auto silent = std::make_unique<test::SilentSessionBus>();
  // More than the socket holds, so that writing it needs the bus to read.
  const std::string request = "fcitx://config/addon/rime/deploy?" + std::string(16 << 20, 'x');
  auto sending = std::async(std::launch::async, [&] { return fcitx5::setConfig(request, kTimeout); });
  for (auto deadline = std::chrono::steady_clock::now() + kReturns;
       !silent->silent() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(silent->silent());
  auto asking = std::async(std::launch::async, [&] { return fcitx5::currentInputMethod(kTimeout).outcome; });
  const bool sent = sending.wait_for(kReturns) == std::future_status::ready;
  const bool asked = asking.wait_for(kReturns) == std::future_status::ready;
  // Then a new session bus while the old one stays silent.
  std::optional<fcitx5::CurrentInputMethod> elsewhere;
  if (sent && asked) {
    test::PrivateSessionBus bus;
    test::FakeFcitx5 fcitx5("pinyin");
    auto moving = std::async(std::launch::async, [&] { return fcitx5::currentInputMethod(kTimeout); });
    if (moving.wait_for(kReturns) != std::future_status::ready) silent->resume();
    elsewhere = moving.get();
  }
  // Lets calls stuck on the silent bus end, so that the test ends either way.
  silent->resume();
  ASSERT_TRUE(sent) << "a request stayed stuck on a bus that does not read";
  ASSERT_TRUE(asked) << "a question waited behind a stuck request";
  EXPECT_EQ(sending.get(), fcitx5::SetConfigOutcome::failed);
  EXPECT_EQ(asking.get(), fcitx5::CurrentInputMethod::Outcome::failed);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->outcome, fcitx5::CurrentInputMethod::Outcome::answered);
  EXPECT_EQ(elsewhere->name, "pinyin");
}

TEST(InputMethodBundleTest, FoundThroughTheRimeAddonInTheDataFolders) {
  test::TempDir dir;
  dir.write("second/fcitx5/addon/rime.conf", "[Addon]\nName=Rime\n");
  struct Case {
    std::optional<std::string> dataDirs;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {(dir / "first").string() + ":" + (dir / "second").string(), (dir / "second/fcitx5/addon/rime.conf").string()},
      {(dir / "first").string(), std::nullopt},
      {"relative/second:" + (dir / "first").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env("XDG_DATA_DIRS", c.dataDirs);
    auto bundle = InputMethodBundle::find();
    EXPECT_EQ(bundle ? std::optional(bundle->location().string()) : std::nullopt, c.found)
        << c.dataDirs.value_or("(unset)");
  }
  test::ScopedEnv env("XDG_DATA_DIRS", (dir / "second").string());
  auto bundle = InputMethodBundle::find();
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->luaPlugin().filename(), "librime-lua.so");
  EXPECT_EQ(bundle->sharedSupport(), "/usr/share/rime-data");
}

}  // namespace
}  // namespace vexo
