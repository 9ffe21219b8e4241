/*
 * Checks how an observation delivers changes and how it ends: the token returned by observe keeps
 * the callback registered until it is destroyed or invalidated, and the token and the observed
 * object may go in either order.
 */
#include <gtest/gtest.h>

#include "platform/base/Observable.h"

using namespace zelo;

TEST(Observable, TokenEndsObservationAndEitherSideMayGoFirst) {
  auto obj = std::make_unique<Observable>();
  std::vector<std::string> seen;
  {
    auto t = observe(*obj, "status", [&](const Change& c) { seen.push_back((c.isPrior ? "will:" : "did:") + c.key); }, true);
    obj->willChangeValueForKey("status");
    obj->didChangeValueForKey("status");
    obj->didChangeValueForKey("other");
  }
  obj->didChangeValueForKey("status");  // the token is gone
  EXPECT_EQ(seen, (std::vector<std::string>{"will:status", "did:status"}));

  auto all = observe(*obj, "", [&](const Change& c) { seen.push_back(c.key); });
  obj->didChangeValueForKey("x");
  obj.reset();       // the observed object goes first
  all.invalidate();  // and the token ends safely afterwards
  EXPECT_EQ(seen.back(), "x");
}

TEST(Observable, ObserverMayEndItselfInsideItsCallback) {
  Observable obj;
  int calls = 0;
  // Declared before observe runs, so that the callback can capture it by reference and end the
  // observation from inside.
  ObservationToken t;
  t = observe(obj, "k", [&](const Change&) {
    ++calls;
    t.invalidate();
  });
  obj.didChangeValueForKey("k");
  obj.didChangeValueForKey("k");
  EXPECT_EQ(calls, 1);
}
