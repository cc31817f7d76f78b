/*
 * Checks how engine errors render, how severity travels along the inner chain, what reaches the
 * log sink, and how several results combine. The fixture installs Capture as the process-wide sink
 * before each test and removes it afterwards, so the logging tests read their outcome from
 * g_logged. Severity is checked both on the builder and on the converted error, because each has
 * its own code for it. Tests that change the sink or its level rely on the next SetUp to restore
 * the defaults.
 */
#include "engine/common/errors/errors.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/common/errors/logged.h"

namespace ondrix::common::errors {
namespace {

constexpr Module newError{"app/dispatcher"};

struct Written {
  Severity severity;
  std::string text;
};
std::mutex g_mu;
std::vector<Written> g_logged;

void Capture(Severity s, const corvane::Error& e) {
  std::lock_guard lock(g_mu);
  g_logged.push_back({s, e.text()});
}

class ErrorsTest : public ::testing::Test {
 protected:
  // Installing the sink also resets the level to Debug, so a limit set by an earlier test does not
  // carry over.
  void SetUp() override {
    g_logged.clear();
    SetLogSink(&Capture);
  }
  void TearDown() override { SetLogSink(nullptr); }
};

// Has only a String() method, to show that message arguments of such types are rendered through
// it.
struct Dest {
  std::string String() const { return "tcp:1.2.3.4:443"; }
};

TEST_F(ErrorsTest, TextJoinsPathMessageAndInner) {
  corvane::Error e = newError("taking detour [", "direct", "] for [", Dest{}, "]");
  EXPECT_EQ(e.text(), "ondrix/app/dispatcher: taking detour [direct] for [tcp:1.2.3.4:443]");
  EXPECT_EQ(e.path(), "ondrix/app/dispatcher");

  // A three-link chain that ends in a plain error: the plain one has no path, so its text appears
  // bare after the last " > ", and it is the one Cause returns.
  corvane::Error inner = Module{"transport/internet"}("dial failed").Base(corvane::Error("connection refused"));
  corvane::Error outer = newError("failed to open ", 443).Base(inner);
  EXPECT_EQ(outer.text(),
            "ondrix/app/dispatcher: failed to open 443 > ondrix/transport/internet: dial failed > "
            "connection refused");
  EXPECT_EQ(Cause(outer).text(), "connection refused");
  EXPECT_EQ(Module{""}("x").Text(), "ondrix: x");
  // One space after the colon comes from the ": " separator, the other belongs to the message
  // itself.
  EXPECT_EQ(newError(nullptr, true, 'c', 1.5).Text(), "ondrix/app/dispatcher:  truec1.5");
}

TEST_F(ErrorsTest, EffectiveSeverityIsMostSevereOfEngineChain) {
  struct Case {
    Severity outer;
    std::optional<Severity> middle;  // engine error in between
    Severity want;
  };
  // In the second row a Debug outer is raised to Warning by its middle; in the third an Error
  // outer stays Error, since a milder inner error never lowers it.
  const Case cases[] = {
      {Severity::Info, std::nullopt, Severity::Info},
      {Severity::Debug, Severity::Warning, Severity::Warning},
      {Severity::Error, Severity::Debug, Severity::Error},
      {Severity::Debug, Severity::Debug, Severity::Debug},
  };
  for (const auto& c : cases) {
    // The system error at the bottom has no severity of its own and must not count.
    corvane::Error bottom = corvane::Error("eof").with_severity(Severity::Unknown);
    Error outer = newError("outer");
    if (c.middle) {
      Error middle = newError("middle");
      middle.AtDebug();
      // Only Debug and Warning are handled for the middle error; a row with another severity there
      // would run as Debug.
      if (*c.middle == Severity::Warning) middle.AtWarning();
      middle.Base(bottom);
      outer.Base(middle);
    } else {
      outer.Base(bottom);
    }
    // Info is reached through the default, so a row with a Warning outer needs a case of its own
    // here.
    switch (c.outer) {
      case Severity::Error: outer.AtError(); break;
      case Severity::Debug: outer.AtDebug(); break;
      default: outer.AtInfo(); break;
    }
    EXPECT_EQ(outer.EffectiveSeverity(), c.want);
    // The same chain after conversion goes through the free function, which has to agree with the
    // builder's method.
    EXPECT_EQ(EffectiveSeverity(outer.ToError()), c.want);
  }
  EXPECT_EQ(SeverityName(Severity::Warning), "Warning");
  EXPECT_EQ(SeverityName(Severity::Unknown), "Unknown");
  EXPECT_EQ(SeverityName(static_cast<Severity>(9)), "9");
}

TEST_F(ErrorsTest, WriteToLogSendsEffectiveSeverityAndSessionID) {
  ExportOption with_id = [](ExportOptionHolder& h) { h.SessionID = 123; };
  Error twice = newError("outer").AtDebug();
  // Debug over Info over Warning: the sink should get Warning, the lowest number of the three,
  // although the outer error itself is Debug.
  twice.Base(newError("middle").AtInfo().Base(newError("inner").AtWarning()));
  twice.WriteToLog({with_id});
  newError("plain").WriteToLog();
  // This one goes through the overload for converted errors, which puts the ID in front of
  // finished text; the result looks the same as the builder's because there are no other prefixes.
  WriteToLog(newError("converted").AtError(), {with_id});

  ASSERT_EQ(g_logged.size(), 3u);
  EXPECT_EQ(g_logged[0].severity, Severity::Warning);
  EXPECT_EQ(g_logged[0].text.rfind("[123] ondrix/app/dispatcher: outer > ", 0), 0u) << g_logged[0].text;
  EXPECT_EQ(g_logged[1].text, "ondrix/app/dispatcher: plain");
  EXPECT_EQ(g_logged[1].severity, Severity::Info);
  EXPECT_EQ(g_logged[2].text, "[123] ondrix/app/dispatcher: converted");
  EXPECT_EQ(g_logged[2].severity, Severity::Error);

  SetLogSink(nullptr);
  newError("dropped").WriteToLog();  // no sink: silently dropped
  EXPECT_EQ(g_logged.size(), 3u);
}

// Never installed; its address serves only as a sink other than the current one.
void Other(Severity, const corvane::Error&) {}

// The sink's owner limits the severities written to it; a limit said for another sink, or made
// before the sink was installed, has no effect. Both ways of writing honour the limit.
TEST_F(ErrorsTest, WriteToLogKeepsTheSinksLevel) {
  struct Case {
    LogSink limited;  // whose limit is set
    std::optional<Severity> level;
    Severity written;
    bool kept;
  } cases[] = {
      {&Capture, Severity::Warning, Severity::Warning, true}, {&Capture, Severity::Warning, Severity::Info, false},
      {&Capture, Severity::Warning, Severity::Error, true},   {&Capture, std::nullopt, Severity::Error, false},
      {&Capture, Severity::Debug, Severity::Debug, true},     {&Other, Severity::Error, Severity::Debug, true},
  };
  for (const auto& c : cases) {
    // Installing the sink again clears the limit of the previous row, so the rows do not depend on
    // their order.
    SetLogSink(&Capture);
    SetLogLevel(c.limited, c.level);
    g_logged.clear();
    EXPECT_EQ(Logged(c.written), c.kept);
    Error e = newError("first");
    if (c.written == Severity::Error) e.AtError();
    if (c.written == Severity::Warning) e.AtWarning();
    if (c.written == Severity::Debug) e.AtDebug();
    e.WriteToLog({[](ExportOptionHolder& h) { h.SessionID = 7; }});
    WriteToLog(e.ToError());
    // Each row writes twice, once through the builder with an ID and once converted without, so a
    // kept severity gives two entries and a dropped one none.
    EXPECT_EQ(g_logged.size(), c.kept ? 2u : 0u) << SeverityName(c.written);
  }
  // A sink installed anew keeps everything again.
  SetLogSink(&Capture);
  EXPECT_TRUE(Logged(Severity::Debug));
  SetLogSink(nullptr);
  EXPECT_FALSE(Logged(Severity::Error));
}

TEST_F(ErrorsTest, CombineDropsEmptyAndListsTheRest) {
  EXPECT_TRUE(Combine({}));
  EXPECT_TRUE(Combine({corvane::Ok(), corvane::Ok()}));
  auto one = Combine({corvane::Ok(), corvane::Fail("a")});
  ASSERT_FALSE(one);
  // A lone failure comes back as it was, without the "multiple errors: " heading.
  EXPECT_EQ(one.error().text(), "a");
  auto two = Combine({corvane::Fail(newError("a").AtWarning()), corvane::Ok(), corvane::Fail("b")});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "multiple errors: ondrix/app/dispatcher: a | b");
  // "b" is a plain error and has no say in the severity, so the Warning of "a" decides.
  EXPECT_EQ(two.error().severity(), Severity::Warning);
}

// The combination reports the most severe of what it combines wherever severity is read: as the
// effective severity, as an inner error, and when logged.
TEST_F(ErrorsTest, CombinedErrorsKeepTheirMostSevereSeverity) {
  // The more severe error comes second, so taking the first one's severity would fail here.
  auto both = Combine({corvane::Fail(newError("a").AtDebug()), corvane::Fail(newError("b").AtError())});
  ASSERT_FALSE(both);
  EXPECT_EQ(EffectiveSeverity(both.error()), Severity::Error);
  Error wrapped = newError("closing").AtInfo();
  // The Info wrapper rises to Error only because the combined error carries the root path; without
  // a path the chain walk would skip it and the result would stay Info.
  wrapped.Base(both.error());
  EXPECT_EQ(wrapped.EffectiveSeverity(), Severity::Error);
  WriteToLog(both.error());
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].severity, Severity::Error);
}

}  // namespace
}  // namespace ondrix::common::errors
