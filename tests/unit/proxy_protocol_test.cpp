/*
 * Pins down how pp::Parse reads the binary PROXY protocol header that can precede an HTTP request,
 * and how AddressRange matches addresses against a single address or a block. Header assembles the
 * input byte by byte, so a case can carry a bad version, family or length, and the tests then
 * expect one of three outcomes: complete, need more or invalid. Size and source are read only from
 * a complete result.
 */
#include "frame/proxy_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talent::frame {
namespace {

namespace pp = proxy_protocol;
using Bytes = std::vector<uint8_t>;

// Its first byte is neither 'G' nor 'P', which is why a GET request or the text form can be
// refused from the first byte.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A header: signature, version/command, family/transport, the length of
// `rest`, then `rest`.
Bytes Header(uint8_t version_command, uint8_t family, const Bytes& rest) {
  Bytes b = kSignature;
  b.push_back(version_command);
  b.push_back(family);
  // The length goes out high byte first: the 36 bytes of kTcp6 become 0x00 0x24. It counts only
  // what follows the 16 fixed bytes.
  b.push_back(static_cast<uint8_t>(rest.size() >> 8));
  b.push_back(static_cast<uint8_t>(rest.size() & 0xFF));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 192.0.2.10:51000 -> 198.51.100.1:443
const Bytes kTcp4 = {192, 0, 2, 10, 198, 51, 100, 1, 0xC7, 0x38, 0x01, 0xBB};
// 2001:db8::7 -> 2001:db8::1, same ports
const Bytes kTcp6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
                     0x0D, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xC7, 0x38, 0x01, 0xBB};
// ::ffff:192.0.2.20 -> ::ffff:198.51.100.1
const Bytes kTcp6Mapped = {0,   0, 0,    0,    0,   0,  0,   0, 0,    0,    0xFF, 0xFF,
                           192, 0, 2,    20,   0,   0,  0,   0, 0,    0,    0,    0,
                           0,   0, 0xFF, 0xFF, 198, 51, 100, 1, 0xC7, 0x38, 0x01, 0xBB};
// One extension (type 0x04, a no-op), 3 bytes of value.
const Bytes kTlv = {0x04, 0x00, 0x03, 'a', 'b', 'c'};

TEST(ProxyProtocol, CompleteHeadersNameTheCaller) {
  struct Case {
    std::string what;
    Bytes bytes;
    size_t size;
    std::string source;  // "" when the connection's own address stands
  };
  // The high half of the version/command byte is the version and the low half the command: 0x21 is
  // version 2 PROXY, 0x20 is version 2 LOCAL. Sizes are the 16 fixed bytes plus the length, so
  // IPv4 with kTlv gives 16 + 12 + 6 = 34.
  const std::vector<Case> cases = {
      {"TCP over IPv4", Header(0x21, 0x11, kTcp4), 28, "192.0.2.10"},
      {"TCP over IPv6", Header(0x21, 0x21, kTcp6), 52, "2001:db8::7"},
      {"IPv4-mapped IPv6 reads as IPv4", Header(0x21, 0x21, kTcp6Mapped), 52, "192.0.2.20"},
      {"extensions after the addresses are skipped", Header(0x21, 0x11, Concat(kTcp4, kTlv)), 34,
       "192.0.2.10"},
      {"LOCAL (a health check) names nobody", Header(0x20, 0x00, {}), 16, ""},
      {"LOCAL ignores an address block", Header(0x20, 0x11, kTcp4), 28, ""},
      {"PROXY with family UNSPEC: the connection's address", Header(0x21, 0x00, {}), 16, ""},
  };
  for (const auto& c : cases) {
    // The HTTP request that follows is not part of the header.
    const Bytes with_request = Concat(c.bytes, {'G', 'E', 'T', ' '});
    const pp::Parsed p = pp::Parse(with_request);
    ASSERT_EQ(p.outcome, pp::Outcome::kComplete) << c.what;
    EXPECT_EQ(p.header.size, c.size) << c.what;
    // An absent source is turned into "" so that one comparison covers both kinds of case.
    EXPECT_EQ(p.header.source ? p.header.source->to_string() : "", c.source) << c.what;
  }
}

TEST(ProxyProtocol, EveryPrefixOfAValidHeaderAsksForMore) {
  const Bytes full = Header(0x21, 0x21, Concat(kTcp6, kTlv));
  // The full header is 16 + 36 + 6 = 58 bytes, so n runs from empty input to one byte short.
  for (size_t n = 0; n < full.size(); ++n) {
    const pp::Parsed p = pp::Parse(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
    ASSERT_EQ(p.outcome, pp::Outcome::kNeedMore) << n;
    // Never beyond the header: the request after it belongs to the HTTP parser.
    EXPECT_GT(p.need, n);
    // need is a total counted from the header's start, not the number of bytes still missing: with
    // 57 of 58 bytes in hand, only 58 passes both checks.
    EXPECT_LE(p.need, full.size()) << n;
  }
  EXPECT_EQ(pp::Parse(full).outcome, pp::Outcome::kComplete);
}

TEST(ProxyProtocol, AnythingElseIsInvalidAsSoonAsSeen) {
  struct Case {
    std::string what;
    Bytes bytes;
  };
  Bytes bad_signature = Header(0x21, 0x11, kTcp4);
  bad_signature[7] = 'q';
  const std::string get = "GET /ping HTTP/1.1\r\n";
  const std::string v1 = "PROXY TCP4 192.0.2.10 198.51.100.1 51000 443\r\n";
  // Thirteen bytes are too few to hold the length, yet the answer must be kInvalid and not
  // kNeedMore, because no later byte can mend the command.
  Bytes command2 = kSignature;
  command2.push_back(0x22);
  const std::vector<Case> cases = {
      {"a plain HTTP request", Bytes(get.begin(), get.end())},
      {"its first byte alone", Bytes{'G'}},
      {"the text form (version 1)", Bytes(v1.begin(), v1.end())},
      {"a wrong signature byte", bad_signature},
      {"a signature cut short by other bytes", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 'G'}},
      {"version 1 in the binary form", Header(0x11, 0x11, kTcp4)},
      {"version 3", Header(0x31, 0x11, kTcp4)},
      {"command 2", Header(0x22, 0x11, kTcp4)},
      {"command 2 seen before the length", command2},
      {"family 4", Header(0x21, 0x41, kTcp4)},
      {"UDP over IPv4", Header(0x21, 0x12, kTcp4)},
      {"IPv4 with a length shorter than its addresses", Header(0x21, 0x11, {192, 0, 2, 10})},
      {"IPv6 with IPv4's length", Header(0x21, 0x21, kTcp4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::Parse(c.bytes).outcome, pp::Outcome::kInvalid) << c.what;
  }
}

TEST(ProxyProtocol, AddressRangesMatchAddressesAndBlocks) {
  struct Case {
    std::string range, address;
    bool contains;
  };
  // A /33 reaches one bit into the third group: 7fff has that bit clear and matches, 8000 has it
  // set and does not.
  const std::vector<Case> cases = {
      {"127.0.1.1", "127.0.1.1", true},
      {"127.0.1.1", "127.0.1.2", false},
      {"10.1.0.0/16", "10.1.255.3", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"127.0.1.1", "::ffff:127.0.1.1", true},  // a dual-stack listener's view of IPv4
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const auto range = AddressRange::Parse(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->Contains(boost::asio::ip::make_address(c.address)), c.contains)
        << c.range << " " << c.address;
  }
  // Host names, prefixes past 32 or 128 bits, and empty, non-numeric, negative or repeated
  // prefixes yield no range.
  for (const std::string bad : {"", "proxy.example", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x",
                                "::/129", "10.0.0.0/-1", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(AddressRange::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace talent::frame
