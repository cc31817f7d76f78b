#include "filter/icmp_echo_filter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "common/log/log.h"
#include "filter/icmp_packet.h"

namespace corvane::filter {

namespace asio = boost::asio;

icmpEchoFilter::icmpEchoFilter(PacketWriter& writer, int delay_ms) : writer_(writer), delay_(delay_ms) {}

Result<std::size_t> icmpEchoFilter::Write(std::span<const std::byte> packet) {
  // Only echo requests are held back: the delay is there so that the stack's own echo replies
  // do not come back faster than a real host could answer. Byte 9 alone is no test, since in an
  // IPv6 header it is part of the source address (2001::/16 has 0x01 there).
  if (!IsEchoRequest(packet)) return writer_.Write(packet);
  std::vector<std::byte> copy(packet.begin(), packet.end());
  asio::co_spawn(
      worker_.executor(),
      [this, copy = std::move(copy)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
        co_await timer.async_wait(asio::use_awaitable);
        auto written = writer_.Write(copy);
        if (!written) {
          if (auto total = drops_.Count(DropCounter::Clock::now())) {
            log::Debugf("failed to input data to the stack: {} ({} ICMP packets dropped)", written.error().text(),
                        *total);
          }
        }
      },
      asio::detached);
  return packet.size();
}

std::unique_ptr<icmpEchoFilter> NewICMPEchoFilter(PacketWriter& writer, int delay) {
  return std::make_unique<icmpEchoFilter>(writer, delay);
}

}  // namespace corvane::filter
