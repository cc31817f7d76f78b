// Fuzz target: ClassicNameServer::HandleResponse on arbitrary datagrams.
//
// Each input is one control byte and a datagram. The server has an A and an AAAA query for
// "fz.test." pending; the control byte may write one of their ids over the datagram's first two
// bytes (so that the question and body checks are reached) and may make the datagram come from
// another port. Checked beyond "no crash": every datagram has exactly one outcome (dropped and
// counted, or taken and its pending entry consumed), nothing from another port is ever taken,
// and what the cache then holds for the name is only addresses of the family asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/dns/message.h"
#include "engine/app/dns/answer.h"
#include "engine/app/dns/classic_name_server.h"

namespace {

namespace net = ondrix::common::net;
using ondrix::app::dns::ClassicNameServer;

const net::Destination kServer = net::UDPDestination(net::LocalHostIP(), net::Port(53));

struct Harness {
  std::shared_ptr<ClassicNameServer> server;
  std::vector<uint16_t> ids;  // of the queries sent, in order
  Harness() {
    server = std::make_shared<ClassicNameServer>(kServer, std::string("\x0a\x00\x00\x01", 4),
                                                 ClassicNameServer::Limits{64, 16});
    server->SetSender([this](const ondrix::ctx::Context&, const net::Destination&, ondrix::common::buf::BufferPtr b) {
      auto bytes = b->Bytes();
      ids.push_back(
          static_cast<uint16_t>((std::to_integer<unsigned>(bytes[0]) << 8) | std::to_integer<unsigned>(bytes[1])));
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Harness h;
  if (!h.server->SendQuery(ondrix::ctx::Background(), "fz.test.", true, true) || h.ids.size() != 2) std::abort();
  const uint8_t control = data[0];
  std::vector<std::byte> msg(reinterpret_cast<const std::byte*>(data + 1),
                             reinterpret_cast<const std::byte*>(data + size));
  const int which = control & 3;  // 1: the A query's id, 2: the AAAA query's id
  if ((which == 1 || which == 2) && msg.size() >= 2) {
    uint16_t id = h.ids[which - 1];
    msg[0] = static_cast<std::byte>(id >> 8);
    msg[1] = static_cast<std::byte>(id);
  }
  const bool stranger = control & 4;
  auto from = stranger ? net::UDPDestination(net::LocalHostIP(), net::Port(5353)) : kServer;

  const auto before = h.server->Stats();
  const size_t pending_before = h.server->PendingQueries();
  h.server->HandleResponse(from, msg);
  const auto after = h.server->Stats();
  const size_t pending_after = h.server->PendingQueries();

  const bool dropped = after.dropped == before.dropped + 1;
  const bool taken = pending_after + 1 == pending_before;
  if (dropped == taken) std::abort();  // exactly one outcome
  if (dropped && pending_after != pending_before) std::abort();
  if (stranger && taken) std::abort();
  if (after.failed > before.failed + 1) std::abort();

  for (int family = 0; family < 2; ++family) {
    auto r = h.server->FindIPsForDomain("fz.test.", family == 0, family == 1);
    if (!r) continue;
    if (!taken || r->empty()) std::abort();  // nothing cached without an accepted reply
    for (const auto& ip : *r) {
      if (family == 0 && !ip.IsIPv4()) std::abort();
      if (family == 1 && !ip.IsIPv6()) std::abort();
    }
  }
  return 0;
}
