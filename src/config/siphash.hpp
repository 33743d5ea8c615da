#pragma once
// SipHash in its 128-bit and 64-bit output forms. The asset table's
// perfect-hash map uses the 128-bit SipHash-1-3, the bridge's submission ids
// the 64-bit SipHash-1-3; the round counts are parameters so the same code is
// checked against the reference SipHash-2-4 vectors as well. Header-only: the
// build-time asset tool uses it too and must not link the core.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pmf::config {

struct Hash128 {
  std::uint64_t h1 = 0;  // first 64-bit half of the output
  std::uint64_t h2 = 0;  // second half
};

namespace sip_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  constexpr void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = rotl(v1, 13);
      v1 ^= v0;
      v0 = rotl(v0, 32);
      v2 += v3;
      v3 = rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = rotl(v1, 17);
      v1 ^= v2;
      v2 = rotl(v2, 32);
    }
  }
  constexpr void compress(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }
};

constexpr std::uint64_t load_le(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

constexpr State initial(std::uint64_t k0, std::uint64_t k1) {
  return State{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
}

// The message in 8-byte words, then the last word with the length byte.
constexpr void absorb(State& s, std::string_view data, int c_rounds) {
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8), c_rounds);
  const std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(data.data() + whole, n % 8);
  s.compress(last, c_rounds);
}

}  // namespace sip_detail

constexpr Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds) {
  sip_detail::State s = sip_detail::initial(k0, k1);
  s.v1 ^= 0xee;  // marks the 128-bit output variant
  sip_detail::absorb(s, data, c_rounds);

  Hash128 out;
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

// The 64-bit form: no 0xee/0xdd marks, one finalisation.
constexpr std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                                  int d_rounds) {
  sip_detail::State s = sip_detail::initial(k0, k1);
  sip_detail::absorb(s, data, c_rounds);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

constexpr std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash64(k0, k1, data, 1, 3);
}

constexpr Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash128(k0, k1, data, 1, 3);
}

}  // namespace pmf::config
