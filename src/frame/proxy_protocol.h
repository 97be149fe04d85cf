#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace talent::frame {

// The binary PROXY protocol header (version 2) a load balancer sends first on
// each connection, naming the caller it stands for.
namespace proxy_protocol {

// Signature, version and command, family and protocol, and the length of
// what follows: enough to know the whole header's size.
inline constexpr size_t kPreambleSize = 16;

struct Header {
  // The whole header, addresses and extensions included: the HTTP request
  // starts right after it.
  size_t size = 0;
  // The caller's address. Empty for a LOCAL header (the balancer's own
  // health check) and for families without an IP source: the connection's
  // own address stands then.
  std::optional<boost::asio::ip::address> source;
};

enum class Outcome { kComplete, kNeedMore, kInvalid };

struct Parsed {
  Outcome outcome = Outcome::kInvalid;
  Header header;    // with kComplete
  size_t need = 0;  // with kNeedMore: the bytes the header has in all
};

// Reads a header from the start of `bytes`. With fewer than kPreambleSize
// bytes, or fewer than the preamble announces, it asks for more; anything
// that cannot begin a valid header is kInvalid as soon as it is seen.
Parsed Parse(std::span<const uint8_t> bytes);

}  // namespace proxy_protocol

// An address or a CIDR block ("10.0.0.5", "10.0.0.0/24", "fd00::/8"); an
// IPv4 address seen as IPv4-mapped IPv6 matches its IPv4 form.
struct AddressRange {
  boost::asio::ip::address network;
  int prefix = 0;

  bool Contains(const boost::asio::ip::address& a) const;
  // Nothing when the text is neither an address nor address/prefix.
  static std::optional<AddressRange> Parse(const std::string& text);
};

bool AnyContains(const std::vector<AddressRange>& ranges, const boost::asio::ip::address& a);

// The IPv4 form of an IPv4-mapped IPv6 address; any other address unchanged.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

}  // namespace talent::frame
