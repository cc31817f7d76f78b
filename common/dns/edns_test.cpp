/*
 * Builds client-subnet options and OPT records, runs them through the encoder and decoder, and
 * feeds the parsers damaged input. Expected bytes are written out as hex, so a change of layout
 * shows up even when encoder and decoder still agree with each other. Refusals are compared by
 * error text, which makes those texts part of the contract.
 */
#include "common/dns/edns.h"

#include <gtest/gtest.h>

#include "common/dns/test_messages.h"

namespace corvane::dns {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::N;
using testing::ToHex;

Bytes IPv4(int a, int b, int c, int d) { return {std::byte(a), std::byte(b), std::byte(c), std::byte(d)}; }

TEST(Edns, ClientSubnetQueryOfTheEngineClientEncodesExactly) {
  // What the engine's DNS client sends with a client address: payload 1350, extended RCODE
  // byte 0xE0, version 0, DO set, one client-subnet option for 203.0.113.77/24.
  Opt opt;
  opt.udp_payload_size = 1350;
  opt.extended_rcode = 0xE0;
  opt.flags = Opt::kDO;
  // The /24 keeps the first three address bytes, cb 00 71, and drops the 77; the option data is
  // then 2 family + 1 source prefix + 1 scope + 3 address = 7 bytes.
  opt.options.push_back(ClientSubnet::ForAddress(IPv4(203, 0, 113, 77), 24).value().ToOption());
  Message m;
  m.header.id = 1;
  m.header.flags = Header::kRD;
  m.questions.push_back({N("example.com"), RRType::A, RRClass::IN});
  m.additionals.push_back(opt.ToRecord());
  EXPECT_EQ(ToHex(EncodeMessage(m).value()), testing::HexOf("000101000001000000000001"
                                                            "076578616d706c6503636f6d00 00010001"
                                                            "00 0029 0546 e0008000 000b 0008 0007 0001 18 00 cb0071"));

  Message back = DecodeMessage(EncodeMessage(m).value()).value();
  Opt got = Opt::FromRecord(*FindOpt(back)).value();
  EXPECT_EQ(got, opt);
  auto subnet = ClientSubnet::FromOption(got.options[0]).value();
  EXPECT_EQ(subnet.family, ClientSubnet::kFamilyIPv4);
  EXPECT_EQ(subnet.source_prefix, 24);
  EXPECT_EQ(ToHex(subnet.address), "cb0071");
}

TEST(Edns, ClientSubnetMasksAndCutsTheAddress) {
  Bytes v6(16, std::byte{0xff});
  auto s96 = ClientSubnet::ForAddress(v6, 96).value();
  EXPECT_EQ(s96.family, ClientSubnet::kFamilyIPv6);
  EXPECT_EQ(s96.address.size(), 12u);
  auto s20 = ClientSubnet::ForAddress(IPv4(10, 255, 255, 1), 20).value();
  EXPECT_EQ(ToHex(s20.address), "0afff0");
  EXPECT_EQ(ClientSubnet::ForAddress(IPv4(1, 2, 3, 4), 0).value().address.size(), 0u);
  EXPECT_FALSE(ClientSubnet::ForAddress(IPv4(1, 2, 3, 4), 33));
  EXPECT_FALSE(ClientSubnet::ForAddress(Bytes(5, std::byte{0}), 8));
}

TEST(Edns, RefusesMalformedOptionsAndRecords) {
  // Inputs are shaped to reach one particular check: 0x21 is 33 bits and comes with the five bytes
  // that length needs, so what refuses it is the 32-bit limit of the family; 0x14 is 20 bits, and
  // the last 1 in fff1 lies past them.
  const std::pair<std::string, std::string> subnets[] = {
      {"0001 18", "truncated client subnet option"},
      {"0003 08 00 01", "unknown client subnet family"},
      {"0001 21 00 0102030405", "client subnet prefix longer than the address"},
      {"0001 18 00 0102", "client subnet address length does not match its prefix"},
      {"0001 14 00 0a fff1", "client subnet address has bits set beyond its prefix"},
  };
  for (const auto& [hex, error] : subnets) {
    auto s = ClientSubnet::FromOption({kOptionClientSubnet, Hex(hex)});
    ASSERT_FALSE(s) << hex;
    EXPECT_EQ(s.error().text(), error) << hex;
  }
  // 0x38 is 56 bits, matched by exactly seven address bytes.
  EXPECT_TRUE(ClientSubnet::FromOption({kOptionClientSubnet, Hex("0002 38 00 20010db80000ff")}));

  Record not_root = Opt().ToRecord();
  not_root.name = N("example.com");
  EXPECT_EQ(Opt::FromRecord(not_root).error().text(), "OPT record owner is not the root");
  Record cut = Opt().ToRecord();
  // The option header announces four data bytes and one follows.
  cut.data = Hex("000a0004 01");
  EXPECT_EQ(Opt::FromRecord(cut).error().text(), "truncated EDNS option");
  EXPECT_EQ(Opt::FromRecord(Record::MakeA(Name(), 0, {})).error().text(), "not an OPT record");
}

}  // namespace
}  // namespace corvane::dns
