/*
 * Checks the system-resolver client and the response-code errors. Each lookup runs to completion
 * on a private io_context inside RunLookup, so the tests themselves read as plain synchronous
 * code.
 */
#include "engine/features/dns/localdns/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ondrix::features::dns::localdns {
namespace {

namespace asio = boost::asio;

// `f` is called inside the coroutine and its result stored in `out`; run() returns only once no
// work is left, so `out` is filled by then.
template <class F>
corvane::Result<IPList> RunLookup(F f) {
  asio::io_context io;
  std::optional<corvane::Result<IPList>> out;
  auto run = [&]() -> asio::awaitable<void> { out.emplace(co_await f()); };
  asio::co_spawn(io, run(), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  return std::move(*out);
}

// Only names the system answers from its own files: tests never reach a network resolver.
TEST(LocalDns, LooksUpThroughTheSystemResolver) {
  Client c;
  auto all = RunLookup([&] { return c.LookupIP("localhost"); });
  ASSERT_TRUE(all) << all.error().text();
  bool has_v4 = false;
  for (const auto& a : *all) {
    EXPECT_TRUE(a.IsIP());
    // Accumulates over the list because localhost may also resolve to an IPv6 address, in any
    // order.
    has_v4 |= a == common::net::LocalHostIP();
  }
  EXPECT_TRUE(has_v4);

  auto v4 = RunLookup([&] { return c.LookupIPv4("localhost"); });
  ASSERT_TRUE(v4);
  for (const auto& a : *v4) EXPECT_TRUE(a.IsIPv4());

  // A literal address answers itself; asking it for the other family leaves nothing.
  auto v6 = RunLookup([&] { return c.LookupIPv6("127.0.0.1"); });
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "ondrix/features/dns/localdns: empty response");
  auto mapped = RunLookup([&] { return c.LookupIP("::ffff:127.0.0.1"); });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->front(), common::net::LocalHostIP());
}

TEST(LocalDns, RCodeErrors) {
  corvane::Error e = RCodeError(3);
  EXPECT_EQ(e.text(), "rcode: 3");
  // The code is found through two wrapping errors, as the innermost cause decides.
  EXPECT_EQ(RCodeFromError(corvane::Error("outer").with_inner(corvane::Error("mid").with_inner(e))), 3);
  // Same text and same number, but without the marker kind, so it yields 0.
  EXPECT_EQ(RCodeFromError(corvane::Error("rcode: 3", 3)), 0);
}

}  // namespace
}  // namespace ondrix::features::dns::localdns
