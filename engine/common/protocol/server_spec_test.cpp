/*
 * Covers the server list, the round-robin picker and random user choice. Expiry tests use a clock
 * that reads a local variable, so time moves only when the test changes it and nothing sleeps.
 * Entries are told apart by the port in their destination or by the id in their account.
 */
#include "engine/common/protocol/server_spec.h"

#include <gtest/gtest.h>

#include "engine/common/protocol/server_picker.h"

namespace ondrix::common::protocol {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Equal only to another NamedAccount with the same id, which is what HasUser relies on to spot a
// repeated user.
struct NamedAccount : Account {
  explicit NamedAccount(int id) : id(id) {}
  bool Equals(const Account& other) const override {
    auto* o = dynamic_cast<const NamedAccount*>(&other);
    return o && o->id == id;
  }
  int id;
};

MemoryUser UserOf(int id) { return MemoryUser{std::make_shared<NamedAccount>(id), "", 0}; }

net::Destination Dest(uint16_t port) { return net::TCPDestination(net::LocalHostIP(), net::Port(port)); }

TEST(RoundRobinServerPicker, VisitsServersInTurn) {
  auto list = std::make_shared<ServerList>();
  for (uint16_t p : {1, 2, 3}) list->AddServer(std::make_shared<ServerSpec>(Dest(p), ValidStrategy::Always()));
  RoundRobinServerPicker picker(list);
  std::vector<uint16_t> got;
  // Seven picks over three servers wrap twice.
  for (int i = 0; i < 7; ++i) got.push_back(picker.PickServer()->Destination().port.Value());
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3, 1, 2, 3, 1}));
}

TEST(RoundRobinServerPicker, EmptyListGivesNone) {
  RoundRobinServerPicker picker(std::make_shared<ServerList>());
  EXPECT_EQ(picker.PickServer(), nullptr);
}

TEST(ServerList, ExpiredEntryIsReplacedByTheLastWhenMet) {
  auto now = system_clock::time_point{} + 1000h;
  // Captures `now` by reference, so later changes to it reach servers already in the list.
  Clock clock = [&now] { return now; };
  ServerList list;
  list.AddServer(std::make_shared<ServerSpec>(Dest(1), ValidStrategy::Always()));
  list.AddServer(
      std::make_shared<ServerSpec>(Dest(2), ValidStrategy::Until(now + 1min), std::vector<MemoryUser>{}, clock));
  list.AddServer(std::make_shared<ServerSpec>(Dest(3), ValidStrategy::Always()));
  EXPECT_EQ(list.GetServer(1)->Destination().port.Value(), 2);
  // Lands exactly on the expiry time; validity needs the clock to be strictly before it, so server
  // 2 is now expired.
  now += 1min;
  EXPECT_EQ(list.GetServer(1)->Destination().port.Value(), 3);
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.GetServer(2), nullptr);
}

TEST(ServerList, RepeatedLearnedServerExtendsInsteadOfGrowing) {
  auto now = system_clock::time_point{} + 1000h;
  Clock clock = [&now] { return now; };
  ServerList list;
  auto learned = [&](uint16_t port, int user, std::chrono::minutes valid) {
    return std::make_shared<ServerSpec>(Dest(port), ValidStrategy::Until(now + valid),
                                        std::vector<MemoryUser>{UserOf(user)}, clock);
  };
  list.AddOrExtendServer(learned(9, 1, 1min));
  list.AddOrExtendServer(learned(9, 1, 5min));
  // The entry keeps the five-minute limit from the call before.
  list.AddOrExtendServer(learned(9, 1, 2min));  // never shortens
  EXPECT_EQ(list.Size(), 1u);
  list.AddOrExtendServer(learned(9, 2, 1min));   // another user: another entry
  list.AddOrExtendServer(learned(10, 1, 1min));  // another server: another entry
  EXPECT_EQ(list.Size(), 3u);
  now += 4min;
  EXPECT_NE(list.GetServer(0), nullptr);
  // Entries 1 and 2 both ran out after one minute. Dropping entry 1 moves the other into its
  // place, where it is dropped too, leaving one entry.
  EXPECT_EQ(list.GetServer(1), nullptr);
  EXPECT_EQ(list.Size(), 1u);
  // Five minutes have now passed, which is the extended limit of the first entry.
  now += 1min;
  EXPECT_EQ(list.GetServer(0), nullptr);
}

TEST(ServerSpec, PickUserCoversEveryUser) {
  ServerSpec s(Dest(1), ValidStrategy::Always());
  EXPECT_FALSE(s.PickUser());
  s.AddUser(UserOf(1));
  s.AddUser(UserOf(2));
  // Indexed by account id; slot 0 is unused because the ids are 1 and 2.
  bool seen[3] = {};
  for (int i = 0; i < 200; ++i) seen[static_cast<const NamedAccount&>(*s.PickUser()->Account).id] = true;
  EXPECT_TRUE(seen[1] && seen[2]);
}

}  // namespace
}  // namespace ondrix::common::protocol
