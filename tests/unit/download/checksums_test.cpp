/*
 * Pins the CRC-32 and CRC-64/NVME code to known answers, then checks the faster or composed paths
 * against simpler ones. The update functions take the CRC so far and return the new one, so a run
 * starts from 0 and can be fed in pieces. Piece CRCs can also be folded afterwards, given their
 * lengths. The last test covers the text side: comparing a computed value with an expected text,
 * and telling whether a text covers a whole object.
 */
#include "transport/download/checksums.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pmf::transport::download {
namespace {

TEST(Checksums, CheckValuesAndTextForms) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32_update(0, digits.data(), digits.size()), 0xCBF43926u);
  EXPECT_EQ(crc64nvme_update(0, digits.data(), digits.size()), 0xae8b14860a799888ULL);
  EXPECT_EQ(crc64nvme_bitwise(0, digits.data(), digits.size()), 0xae8b14860a799888ULL);
  const std::string abc = "abc";
  EXPECT_EQ(crc32_update(0, abc.data(), 3), 0x352441C2u);
  EXPECT_EQ(crc64nvme_update(0, abc.data(), 3), 0x05E5CABB3FC1FAEBULL);
  // The text is base64 of the CRC's bytes, highest first: 35 24 41 C2 becomes "NSRBwg==". Leading
  // zero bytes are kept, so a zero CRC-32 still gives eight characters.
  EXPECT_EQ(checksum_text(ChecksumKind::crc32, 0x352441C2u), "NSRBwg==");
  EXPECT_EQ(checksum_text(ChecksumKind::crc64nvme, 0x05E5CABB3FC1FAEBULL), "BeXKuz/B+us=");
  EXPECT_EQ(checksum_text(ChecksumKind::crc32, 0), "AAAAAA==");
  EXPECT_EQ(checksum_text(ChecksumKind::crc64nvme, 0), "AAAAAAAAAAA=");
  EXPECT_EQ(crc64nvme_update(0, nullptr, 0), 0u);
}

// The table kernel must agree with one bit at a time for every length and
// alignment, also when fed in uneven pieces.
TEST(Checksums, Crc64TableKernelMatchesBitwiseOnRandomData) {
  // The fixed seed gives the same bytes and piece sizes on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::string data(70'000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 1000, 65'537, 70'000}) {
    for (std::size_t off : {0, 1, 3}) {
      // Skips only length 70'000 at offsets 1 and 3, which would read past the buffer.
      if (off + len > data.size()) continue;
      EXPECT_EQ(crc64nvme_update(0, data.data() + off, len), crc64nvme_bitwise(0, data.data() + off, len))
          << len << "@" << off;
    }
  }
  std::uint64_t running = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    // Pieces are 1 to 5000 bytes, cut to what remains; the minimum of 1 keeps the loop advancing.
    std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng() % 5000);
    running = crc64nvme_update(running, data.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(running, crc64nvme_bitwise(0, data.data(), data.size()));
}

TEST(Checksums, Crc32PartsFoldToTheWholeCrc) {
  std::string a(100'003, 'a'), b(17, 'b'), c(5'000, 'c');
  std::string all = a + b + c;
  // Order and lengths both matter to the fold. The empty piece in the middle must leave the result
  // unchanged.
  std::vector<CrcPiece> pieces{{crc32_update(0, a.data(), a.size()), a.size()},
                               {0, 0},
                               {crc32_update(0, b.data(), b.size()), b.size()},
                               {crc32_update(0, c.data(), c.size()), c.size()}};
  EXPECT_EQ(crc32_combine_parts(pieces), crc32_update(0, all.data(), all.size()));
  EXPECT_EQ(crc32_combine_parts({}), 0u);
}

TEST(Checksums, CompareIsExactAndRejectsMalformedValues) {
  std::uint64_t v = 0x352441C2u;
  EXPECT_EQ(compare_checksum(ChecksumKind::crc32, v, ChecksumKind::crc32, std::string("NSRBwg==")),
            CompareResult::match);
  // Base64 is case-sensitive, so the same letters in lower case are another value.
  EXPECT_EQ(compare_checksum(ChecksumKind::crc32, v, ChecksumKind::crc32, std::string("nsrbwg==")),
            CompareResult::mismatch);
  EXPECT_EQ(compare_checksum(ChecksumKind::crc32, v, ChecksumKind::crc32, std::string("NSRBwg")),
            CompareResult::mismatch);
  EXPECT_EQ(compare_checksum(ChecksumKind::crc32, v, ChecksumKind::crc64nvme, std::string("NSRBwg==")),
            CompareResult::mismatch);
  // An absent expectation has its own result, so callers can tell it from a mismatch.
  EXPECT_EQ(compare_checksum(ChecksumKind::crc32, v, ChecksumKind::crc32, std::nullopt), CompareResult::no_expected);

  struct Case {
    ChecksumKind kind;
    const char* text;
    bool whole;
  };
  // A whole CRC-32 text has 8 characters and a CRC-64 text 12; a "-3" style suffix disqualifies
  // either.
  for (const Case& c : std::initializer_list<Case>{{ChecksumKind::crc32, "NSRBwg==", true},
                                                   {ChecksumKind::crc32, "AAAA==-12", false},
                                                   {ChecksumKind::crc32, "NSRBwg", false},
                                                   {ChecksumKind::crc32, "BeXKuz/B+us=", false},
                                                   {ChecksumKind::crc64nvme, "BeXKuz/B+us=", true},
                                                   {ChecksumKind::crc64nvme, "BeXKuz/B+us=-3", false},
                                                   {ChecksumKind::crc64nvme, "NSRBwg==", false}}) {
    EXPECT_EQ(whole_object_checksum_text(c.kind, c.text), c.whole) << c.text;
  }
}

}  // namespace
}  // namespace pmf::transport::download
