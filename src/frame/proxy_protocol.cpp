/*
 * Recognises a binary PROXY header at the start of a byte buffer and matches addresses against
 * ranges. Parse keeps no state: each call judges the buffer from its first byte, so a reader
 * appends bytes and calls again while the outcome is kNeedMore. Checks run from front to back, so
 * bad input fails before the rest has arrived. Header sources and parsed ranges both pass through
 * Unmapped, which lets IPv4 addresses compare in one form.
 */
#include "frame/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace talent::frame {

namespace ip = boost::asio::ip;

namespace proxy_protocol {
namespace {

constexpr std::array<uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The version stays in the high nibble, so it is compared after masking without a shift: 0x21
// gives version 0x20 and command 0x01.
constexpr uint8_t kVersion2 = 0x20;
constexpr uint8_t kLocal = 0x00;
constexpr uint8_t kProxy = 0x01;
// Family (high nibble) and transport (low nibble).
constexpr uint8_t kUnspec = 0x00;
constexpr uint8_t kTcp4 = 0x11;
constexpr uint8_t kTcp6 = 0x21;
constexpr uint8_t kUnixStream = 0x31;
constexpr uint8_t kUnixDatagram = 0x32;
// Source, destination, source port, destination port.
constexpr size_t kTcp4Size = 4 + 4 + 2 + 2;
constexpr size_t kTcp6Size = 16 + 16 + 2 + 2;
constexpr size_t kUnixSize = 108 + 108;

Parsed Invalid() { return Parsed{}; }

}  // namespace

Parsed Parse(std::span<const uint8_t> bytes) {
  // A plain HTTP request (or anything else) is told apart by its first byte.
  const size_t known = std::min(bytes.size(), kSignature.size());
  // Only the bytes present are compared. An empty buffer matches trivially and ends as kNeedMore
  // with 16 bytes.
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(known),
                  kSignature.begin())) {
    return Invalid();
  }
  if (bytes.size() > 12) {
    const uint8_t version = bytes[12] & 0xF0;
    const uint8_t command = bytes[12] & 0x0F;
    if (version != kVersion2 || (command != kLocal && command != kProxy)) return Invalid();
  }
  // The family is checked for PROXY only; a LOCAL header may carry any value here.
  if (bytes.size() > 13 && (bytes[12] & 0x0F) == kProxy) {
    const uint8_t family = bytes[13];
    if (family != kUnspec && family != kTcp4 && family != kTcp6 && family != kUnixStream &&
        family != kUnixDatagram) {
      return Invalid();
    }
  }
  if (bytes.size() < kPreambleSize) return Parsed{Outcome::kNeedMore, {}, kPreambleSize};

  // The length is big-endian: bytes 0x00 0x0C give 12, so the whole header takes 28 bytes.
  const size_t length = (size_t{bytes[14]} << 8) | bytes[15];
  const size_t total = kPreambleSize + length;
  const uint8_t command = bytes[12] & 0x0F;
  const uint8_t family = bytes[13];
  if (command == kProxy) {
    // The address block must fit in the announced length; what follows it
    // (extensions) is skipped.
    const size_t needed = family == kTcp4                                    ? kTcp4Size
                          : family == kTcp6                                  ? kTcp6Size
                          : family == kUnixStream || family == kUnixDatagram ? kUnixSize
                                                                             : 0;
    // Decided before waiting for the body: a TCP4 header announcing 11 bytes is refused at once,
    // while one announcing 20 leaves 8 bytes of extensions.
    if (length < needed) return Invalid();
  }
  if (bytes.size() < total) return Parsed{Outcome::kNeedMore, {}, total};

  Parsed out{Outcome::kComplete, {total, std::nullopt}, 0};
  // LOCAL: the balancer speaks for itself (its health checks); whatever
  // address block it carries is not a caller's.
  if (command != kProxy) return out;
  const uint8_t* at = bytes.data() + kPreambleSize;
  // Only the source is read, as it comes first in the block and is already in network order. Unix
  // and unspecified families leave it empty.
  if (family == kTcp4) {
    ip::address_v4::bytes_type b;
    std::copy(at, at + b.size(), b.begin());
    out.header.source = ip::address_v4(b);
  } else if (family == kTcp6) {
    ip::address_v6::bytes_type b;
    std::copy(at, at + b.size(), b.begin());
    out.header.source = Unmapped(ip::address_v6(b));
  }
  return out;
}

}  // namespace proxy_protocol

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool AddressRange::Contains(const ip::address& candidate) const {
  const ip::address a = Unmapped(candidate);
  if (a.is_v4() != network.is_v4()) return false;
  if (a.is_v4()) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (a.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
  }
  const auto x = a.to_v6().to_bytes();
  const auto y = network.to_v6().to_bytes();
  // Compares byte by byte: /20 checks two whole bytes, then the top four bits of the third with
  // mask 0xF0.
  int bits = prefix;
  for (size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::optional<AddressRange> AddressRange::Parse(const std::string& text) {
  const size_t slash = text.find('/');
  boost::system::error_code ec;
  const ip::address a = ip::make_address(text.substr(0, slash), ec);
  if (ec) return std::nullopt;
  AddressRange r{Unmapped(a), 0};
  // The limit follows the unwrapped form, so an IPv4-mapped address takes a prefix of at most 32.
  const int max = r.network.is_v4() ? 32 : 128;
  r.prefix = max;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    const char* end = bits.data() + bits.size();
    auto [ptr, err] = std::from_chars(bits.data(), end, r.prefix);
    // The number must fill the rest of the text: "/", "/24x" and "/-1" are all refused.
    if (bits.empty() || err != std::errc() || ptr != end || r.prefix < 0 || r.prefix > max) {
      return std::nullopt;
    }
  }
  return r;
}

bool AnyContains(const std::vector<AddressRange>& ranges, const ip::address& a) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&a](const AddressRange& r) { return r.Contains(a); });
}

}  // namespace talent::frame
