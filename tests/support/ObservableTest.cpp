#include "support/Observable.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

TEST(ObservableTest, NotifiesOnlyRealChangesInSubscriptionOrder) {
  Observable<std::string> value("a");
  std::vector<std::string> log;
  Subscription first = value.subscribe([&](const std::string& v) { log.push_back("1:" + v); });
  Subscription second = value.subscribe([&](const std::string& v) { log.push_back("2:" + v); });
  EXPECT_TRUE(log.empty()) << "subscribing does not replay the current value";
  value.set("a");
  value.set("b");
  value.set("b");
  EXPECT_EQ(value.get(), "b");
  EXPECT_EQ(log, (std::vector<std::string>{"1:b", "2:b"}));
}

// Without == there is no telling a change from a repeat.
TEST(ObservableTest, TypesWithoutEqualityNotifyEverySet) {
  struct Opaque {
    int n = 0;
  };
  Observable<Opaque> value;
  int calls = 0;
  Subscription s = value.subscribe([&](const Opaque&) { ++calls; });
  value.set(Opaque{1});
  value.set(Opaque{1});
  EXPECT_EQ(calls, 2);
}

TEST(ObservableTest, SubscriptionEndsOnDestructionResetOrMove) {
  Observable<int> value(0);
  int a = 0, b = 0;
  Subscription sa = value.subscribe([&](int) { ++a; });
  std::optional<Subscription> sb(value.subscribe([&](int) { ++b; }));
  value.set(1);
  sb.reset();
  value.set(2);
  Subscription moved = std::move(sa);
  value.set(3);
  moved.reset();
  value.set(4);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(moved);
}

TEST(ObservableTest, CallbacksMayUnsubscribeThemselvesAndOthers) {
  Observable<int> value(0);
  std::vector<std::string> log;
  Subscription self, victim, bystander;
  self = value.subscribe([&](int v) {
    log.push_back("self" + std::to_string(v));
    self.reset();
    victim.reset();  // later in this same round: must not be called
  });
  victim = value.subscribe([&](int v) { log.push_back("victim" + std::to_string(v)); });
  bystander = value.subscribe([&](int v) { log.push_back("bystander" + std::to_string(v)); });
  value.set(1);
  value.set(2);
  EXPECT_EQ(log, (std::vector<std::string>{"self1", "bystander1", "bystander2"}));
}

TEST(ObservableTest, SubscribersAddedDuringARoundStartWithTheNextChange) {
  Observable<int> value(0);
  std::vector<int> late;
  std::vector<Subscription> added;
  Subscription adder = value.subscribe([&](int) {
    if (added.empty()) added.push_back(value.subscribe([&](int v) { late.push_back(v); }));
  });
  value.set(1);
  value.set(2);
  EXPECT_EQ(late, std::vector<int>{2});
}

// A callback that sets a newer value: every subscriber's last call carries
// the value that finally stands.
TEST(ObservableTest, NestedSetLeavesEveryoneWithTheFinalValue) {
  Observable<int> value(0);
  std::vector<int> first, second;
  Subscription clamp = value.subscribe([&](int v) {
    first.push_back(v);
    if (v > 10) value.set(10);
  });
  Subscription watcher = value.subscribe([&](int v) { second.push_back(v); });
  value.set(50);
  EXPECT_EQ(value.get(), 10);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.back(), 10);
  EXPECT_EQ(second.back(), 10);
}

TEST(ObservableTest, SubscriptionMayOutliveTheValue) {
  auto value = std::make_unique<Observable<int>>(0);
  Subscription s = value->subscribe([](int) {});
  value.reset();
  s.reset();  // must not touch the destroyed value
  SUCCEED();
}

TEST(ObservableTest, CallbackMayDestroyTheValue) {
  auto value = std::make_unique<Observable<std::string>>("x");
  int laterCalls = 0;
  Subscription killer = value->subscribe([&](const std::string&) { value.reset(); });
  Subscription later = value->subscribe([&](const std::string& v) {
    ++laterCalls;
    EXPECT_EQ(v, "y");
  });
  value->set("y");
  EXPECT_FALSE(value);
  EXPECT_EQ(laterCalls, 1);
}

#ifndef NDEBUG
TEST(ObservableDeathTest, SetOffTheMainThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EventLoop loop;
  EventLoopMainQueue main(loop);
  ScopedMainQueue installed(main);
  Observable<int> value(0);
  value.set(1);  // fine on the main thread
  EXPECT_DEATH(std::thread([&] { value.set(2); }).join(), "Observable::set must run on the main thread");
}
#endif

}  // namespace
}  // namespace vexo
