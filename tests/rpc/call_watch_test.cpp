// The call watch's rules, driven look by look with made-up times: which calls count as running
// long, how often it looks, and when it sleeps and wakes.
#include "rpc/call_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using function_service::CallWatch;
using function_service::Watched;
using std::chrono::microseconds;

class FakeLoop final : public Watched, public std::enable_shared_from_this<FakeLoop> {
 public:
  std::vector<std::uint64_t> reported;
  bool act = true;  // whether something could be done about a report

 private:
  std::shared_ptr<Watched> share() override { return shared_from_this(); }
  bool stalled(std::uint64_t call) override {
    reported.push_back(call);
    return act;
  }
};

CallWatch::Options options() {
  CallWatch::Options o;
  o.tick = microseconds(200);
  o.idle_tick = microseconds(400);
  o.min_age = microseconds(150);
  o.max_tick = microseconds(800);
  o.idle_looks = 3;
  return o;
}

std::int64_t us(std::int64_t n) {
  return n * 1000;
}

// One step: at `at` microseconds, optionally the call changes, then the watch looks.
struct Step {
  std::int64_t at;
  std::int64_t start = -1;              // >= 0: call `call` starts at this time before the look
  std::uint64_t call = 0;               // with start: the call; 0 with end
  bool end = false;                     // the running call ends before the look
  std::vector<std::uint64_t> reported;  // all reports so far, after the look
};

TEST(CallWatch, ReportsACallOnlyOnceTwoLooksSawItAndItIsOldEnough) {
  struct Case {
    const char* name;
    bool act;
    std::vector<Step> steps;
  } cases[] = {
      {"seen at one look only, however old, is not reported yet",
       true,
       {{us(10000), 0, 1, false, {}}, {us(10200), -1, 0, false, {1}}}},
      {"two looks close together do not make a young call long",
       true,
       {{us(10), 0, 1, false, {}}, {us(20), -1, 0, false, {}}, {us(200), -1, 0, false, {1}}}},
      {"reported once, however long it runs",
       true,
       {{us(200), 0, 1, false, {}},
        {us(400), -1, 0, false, {1}},
        {us(600), -1, 0, false, {1}},
        {us(5000), -1, 0, false, {1}}}},
      {"a new call at every look is never reported",
       true,
       {{us(200), 0, 1, false, {}},
        {us(400), 300, 2, true, {}},
        {us(600), 500, 3, true, {}},
        {us(800), 700, 4, true, {}}}},
      {"a report nothing could be done about is made again at the next look",
       false,
       {{us(200), 0, 1, false, {}}, {us(400), -1, 0, false, {1}}, {us(600), -1, 0, false, {1, 1}}}},
      {"a call that ended is not reported",
       true,
       {{us(200), 0, 1, false, {}}, {us(400), -1, 0, true, {}}}},
  };
  for (const Case& c : cases) {
    CallWatch watch(options());
    auto loop = std::make_shared<FakeLoop>();
    loop->act = c.act;
    watch.add(loop.get());
    std::uint64_t running = 0;
    for (const Step& s : c.steps) {
      if (s.end || (s.start >= 0 && running != 0)) {
        loop->role().release(running);
        running = 0;
      }
      if (s.start >= 0) {
        loop->role().start(s.call, s.start);
        running = s.call;
      }
      watch.look(s.at);
      EXPECT_EQ(loop->reported, s.reported) << c.name << ", look at " << s.at / 1000 << " us";
    }
    watch.remove(loop.get());
  }
}

TEST(CallWatch, LooksOftenWhileCallsRunAndSleepsWhenNoneDoes) {
  const CallWatch::Options o = options();
  CallWatch watch(o);
  auto loop = std::make_shared<FakeLoop>();
  watch.add(loop.get());
  std::int64_t now = 0;

  // No call: idle looks, then sleep.
  for (int i = 1; i < o.idle_looks; ++i) EXPECT_EQ(watch.look(now += us(400)), o.idle_tick) << i;
  EXPECT_EQ(watch.look(now += us(400)), CallWatch::kUntilWoken);

  // A call runs: short ticks, and no sleep while it runs, whatever the idle count.
  loop->role().start(1, now);
  for (int i = 0; i < 2 * o.idle_looks; ++i) EXPECT_EQ(watch.look(now += us(200)), o.tick) << i;
  EXPECT_FALSE(watch.begin_sleep()) << "a call runs";
  EXPECT_FALSE(watch.asleep());

  // Once it is taken from its loop, the loop shows no call: the watch goes idle, then sleeps.
  ASSERT_TRUE(loop->role().take(1));
  for (int i = 1; i < o.idle_looks; ++i) EXPECT_EQ(watch.look(now += us(400)), o.idle_tick) << i;
  EXPECT_EQ(watch.look(now += us(400)), CallWatch::kUntilWoken);
  ASSERT_TRUE(watch.begin_sleep());
  EXPECT_TRUE(watch.asleep());

  // A call that starts while the watch sleeps wakes it.
  loop->role().start(2, now);
  watch.call_started();
  EXPECT_FALSE(watch.asleep());
  EXPECT_EQ(watch.look(now += us(10)), o.tick);
  watch.remove(loop.get());
}

// While every look sees only new, young calls (or none), the loops are making progress and the
// wait grows up to max_tick; a call that needs looking at brings the next look close again.
TEST(CallWatch, WaitsGrowWhileLoopsProgressAndShrinkForACallToConfirm) {
  // At `at` microseconds: the running call ends (call 0) or call `call` starts `age` before the
  // look; then the look, whose wait is checked.
  struct Look {
    std::int64_t at;
    std::uint64_t call;  // 0: none runs
    std::int64_t age;    // of the call at the look
    std::int64_t wait;   // microseconds
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"a new young call at every look: the wait doubles up to max_tick",
       {{0, 1, 10, 200}, {200, 2, 10, 400}, {600, 3, 10, 800}, {1400, 4, 10, 800}}},
      {"calls and no call by turns, as one connection's calls come: the wait still grows",
       {{0, 1, 10, 200},
        {200, 0, 0, 800},
        {1000, 2, 10, 400},
        {1400, 0, 0, 800},
        {2200, 3, 10, 800}}},
      {"a call old at first sight is looked at again within a tick, and the wait grows anew",
       {{0, 1, 10, 200}, {200, 2, 10, 400}, {600, 3, 300, 200}, {800, 4, 10, 200}}},
      {"a call seen again while young is looked at as it comes of age",
       {{0, 1, 10, 200}, {200, 2, 10, 400}, {600, 3, 10, 800}, {650, 3, 60, 90}}},
      {"a call still running after its report keeps the looks short",
       {{0, 1, 10, 200}, {200, 1, 210, 200}, {400, 1, 410, 200}, {600, 2, 10, 200}}},
  };
  for (const Case& c : cases) {
    const CallWatch::Options o = options();
    CallWatch watch(o);
    auto loop = std::make_shared<FakeLoop>();
    watch.add(loop.get());
    std::uint64_t running = 0;
    for (const Look& l : c.looks) {
      if (l.call != running) {
        if (running != 0) loop->role().release(running);
        if (l.call != 0) loop->role().start(l.call, us(l.at - l.age));
        running = l.call;
      }
      EXPECT_EQ(watch.look(us(l.at)), microseconds(l.wait)) << c.name << ", look at " << l.at;
    }
    watch.remove(loop.get());
  }
}

// Of a call's end by its holder and a take by a spare thread, exactly one succeeds.
TEST(ReadingRole, EndAndTakeOfOneCallExcludeEachOther) {
  for (bool taken_first : {false, true}) {
    function_service::ReadingRole role;
    role.start(7, 0);
    EXPECT_EQ(role.calling(), 7u);
    const bool first = taken_first ? role.take(7) : role.release(7);
    const bool second = taken_first ? role.release(7) : role.take(7);
    EXPECT_TRUE(first) << taken_first;
    EXPECT_FALSE(second) << taken_first;
    EXPECT_EQ(role.calling(), 0u);
    role.start(8, 0);
    EXPECT_FALSE(role.take(7)) << "a take meant for an earlier call";
    EXPECT_TRUE(role.release(8));
  }
}

}  // namespace
