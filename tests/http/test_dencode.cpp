/*
 * Exercises the decoders for Base64 text, single hex digits and request paths. The text decoders
 * write their result over the input, so each test passes a writable copy. Their results end at the
 * first NUL, even when that NUL was itself decoded. Most tests compare tables of inputs and
 * results, while the Base64 round trip takes its input from a small encoder kept here.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "http/dencode.h"

namespace {

// The argument is taken by value to give the decoder a buffer of its own. Reading it back through
// c_str() stops at the new terminator and drops the rest of the longer encoded text.
std::string DecodeBase64(std::string text) {
  SysDecodeBase64(text.data());
  return std::string(text.c_str());
}

// Reference encoder for round trips.
std::string EncodeBase64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the test as i + 2 < size avoids size - 2, which would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the cast, bytes from 128 up could be negative as char and would spill ones into the
    // higher bits.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Splits 24 bits into four 6-bit indexes, highest first. "foo" is 0x666F6F, which gives 25,
    // 38, 61 and 47, hence "Zm9v".
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left over gives 8 bits, which take two characters and two pads: "f" becomes "Zg==".
  // Two bytes give 16 bits, three characters and one pad.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(DecodeBase64, StandardTestVectors) {
  const struct {
    const char* encoded;
    const char* decoded;
  } kVectors[] = {
      {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},         {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (const auto& v : kVectors) EXPECT_EQ(DecodeBase64(v.encoded), v.decoded) << v.encoded;
}

// Pads are skipped like any other foreign character and do not end the text. The output depends
// only on how many alphabet characters there are: in "Zm9vY" the last one carries 6 bits, too few
// for a byte.
TEST(DecodeBase64, SkipsEverythingOutsideTheAlphabet) {
  const struct {
    const char* encoded;
    const char* decoded;
  } kCases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm 9v\r\nYm\tFy", "foobar"},   // blanks and line breaks anywhere
      {"=Zm=9v=", "foo"},              // pad characters anywhere
      {"Zm9\x80v\xff", "foo"},         // bytes of 128 and above
      {"Zm9\x01v\x7f", "foo"},         // control characters and DEL
      {"-_Zm9v.", "foo"},              // the URL-safe alphabet is not this one
      {"Zm9vYg", "foob"},              // unpadded last groups
      {"Zm9vYmE", "fooba"},
      {"Zm9vY", "foo"},                // a single leftover character gives nothing
      {"====", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeBase64(c.encoded), c.decoded) << c.encoded;
}

TEST(DecodeBase64, RoundTripsEveryNonZeroByte) {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  // Zero is left out because it would end the decoded text. The lengths 255, 254 and 253 leave 0,
  // 2 and 1 bytes after the full groups, so each form of ending is covered.
  for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string original = bytes.substr(0, length);
    EXPECT_EQ(DecodeBase64(EncodeBase64(original)), original) << length;
  }
}

TEST(DecodeBase64, DecodedNulEndsTheText) {
  std::string text = "dXNlcjpwYXNzAHg=";  // "user:pass", NUL, "x"
  EXPECT_EQ(std::string(SysDecodeBase64(text.data())), "user:pass");
}

TEST(DecodeHex, MatchesHexDigitsOnlyAndUsesTheLowByte) {
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (std::isdigit(c)) expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(SysDecodeHex(c), expected) << c;
    EXPECT_EQ(SysDecodeHex(c + 0x300), expected) << c;  // only the low 8 bits count
  }
  EXPECT_EQ(SysDecodeHex('G'), -1);
  EXPECT_EQ(SysDecodeHex(' '), -1);
  // The low byte of -1 is 0xFF, which is no hex digit.
  EXPECT_EQ(SysDecodeHex(-1), -1);
}

// The path must start with '/', which is dropped. Escapes are decoded first and a backslash counts
// as '/'. After a '/' or '.', further ones are dropped, so ".." never climbs: "/a/../b" keeps
// "a/", loses "../" and gives "a/b", and "/a./b" gives "a.b". A '%' without two hex digits stays
// as it is, so in "/a%%41" the first '%' is kept and "%41" becomes 'A'.
TEST(DecodePath, NormalisesInPlace) {
  const struct {
    const char* path;
    std::optional<std::string> result;
  } kCases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/a/../b", "a/b"},
      {"/../x", "x"},
      {"/./x", "x"},
      {"/a..b", "a.b"},
      {"/a./b", "a.b"},
      {"/dir/", "dir/"},
      {"//a//b", "a/b"},
      {"/.hidden", "hidden"},
      {"/a\\b", "a/b"},
      {"/\\..\\x", "x"},
      {"/a%00b", "a"},
      {"/a%zz", "a%zz"},
      {"/a%4", "a%4"},
      {"/a%", "a%"},
      {"/a%%41", "a%A"},
      {"/%41%62", "Ab"},
      {"/%2e%2e/etc", "etc"},
      {"/a%2F%2fb", "a/b"},
      {"/a%5cb", "a/b"},
      {"/a%5C..%5Cb", "a/b"},
      {"/a+b", "a+b"},
      {"/a b", "a b"},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"\\a", std::nullopt},
  };
  for (const auto& c : kCases) {
    std::string text = c.path;
    char* result = SysDecodePath(text.data());
    if (!c.result) {
      EXPECT_EQ(result, nullptr) << c.path;
      EXPECT_EQ(text, c.path) << "a refused path is left unchanged";
    } else {
      // The result begins at the start of the buffer although the leading '/' is gone, so the text
      // is moved down and the caller's pointer remains valid for it.
      ASSERT_EQ(result, text.data()) << c.path;
      EXPECT_EQ(std::string(result), *c.result) << c.path;
    }
  }
}

}  // namespace
