#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Destroy {
  void operator()(HttpRequest* req) const { DestroyRequestInfo(req); }
};
using Request = std::unique_ptr<HttpRequest, Destroy>;

char* HeapCopy(const char* text) {
  auto* copy = static_cast<char*>(SysHeapAlloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// A record as the reader leaves it: zero-filled, from the heap.
Request MakeRequest(const char* query = nullptr, int method = kMethodGet) {
  Request req(static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest))));
  req->method = method;
  if (query != nullptr) req->query = HeapCopy(query);
  return req;
}

Entries EntriesOf(const HttpRequest* req) {
  Entries entries;
  for (int i = 0; i < SysHttpGetParameterCount(req); ++i) {
    const char* value = SysHttpGetParameterValue(req, i);
    entries.emplace_back(SysHttpGetParameterName(req, i),
                         value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  return entries;
}

std::string Decode(std::string text) {
  SysHttpURLDecode(text.data());
  return std::string(text.c_str());
}

std::string Encode(const char* text) {
  char* encoded = SysHttpURLEncode(text);
  std::string result = encoded;
  SysHeapFree(encoded);
  return result;
}

using ParamsTest = HeapTest;

TEST_F(ParamsTest, QueryIsSplitThenDecodedInPlace) {
  const auto none = std::nullopt;
  const struct {
    const char* query;
    Entries entries;
  } kCases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a&b=", {{"a", none}, {"b", ""}}},
      {"", {{"", none}}},
      {"a=1&b=2&", {{"a", "1"}, {"b", "2"}, {"", none}}},
      {"&&", {{"", none}, {"", none}, {"", none}}},
      {"a==b", {{"a", "=b"}}},
      {"x%3Dy=1", {{"x=y", "1"}}},
      {"q=%26", {{"q", "&"}}},
      {"a+b=c%20d", {{"a b", "c d"}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : kCases) {
    Request req = MakeRequest(c.query);
    char* const text = req->query;
    SysHttpProcessQueryString(req.get());
    EXPECT_EQ(EntriesOf(req.get()), c.entries) << c.query;
    ASSERT_NE(req->param_table, nullptr);
    EXPECT_EQ(req->param_table[0], text) << "the table points into the query text";
    EXPECT_EQ(req->query, text);
  }
}

TEST_F(ParamsTest, NoQueryGivesNoTable) {
  Request req = MakeRequest();
  SysHttpProcessQueryString(req.get());
  EXPECT_EQ(req->param_table, nullptr);
  EXPECT_EQ(SysHttpGetParameterCount(req.get()), 0);
  EXPECT_EQ(SysHttpGetParameter(req.get(), ""), nullptr);
  EXPECT_EQ(SysHttpGetParameterName(req.get(), 0), nullptr);
}

TEST_F(ParamsTest, LookupByNameAndByIndex) {
  Request req = MakeRequest("a&b=&c=1&c=2");
  SysHttpProcessQueryString(req.get());
  EXPECT_EQ(SysHttpGetParameter(req.get(), "a"), nullptr) << "a has no value";
  EXPECT_STREQ(SysHttpGetParameter(req.get(), "b"), "");
  EXPECT_STREQ(SysHttpGetParameter(req.get(), "c"), "1") << "the first of two counts";
  EXPECT_EQ(SysHttpGetParameter(req.get(), "C"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(SysHttpGetParameter(req.get(), "d"), nullptr);

  EXPECT_EQ(SysHttpGetParameterCount(req.get()), 4);
  for (int index : {-1, 4, 1000}) {
    EXPECT_EQ(SysHttpGetParameterName(req.get(), index), nullptr) << index;
    EXPECT_EQ(SysHttpGetParameterValue(req.get(), index), nullptr) << index;
  }
  EXPECT_STREQ(SysHttpGetParameterName(req.get(), 3), "c");
  EXPECT_STREQ(SysHttpGetParameterValue(req.get(), 3), "2");
}

TEST_F(ParamsTest, TableOutOfMemoryGivesNoParameters) {
  Request req = MakeRequest("a=1&b=2");
  SysHeapFailAfter(0);
  SysHttpProcessQueryString(req.get());
  EXPECT_EQ(req->param_table, nullptr);
  EXPECT_EQ(req->param_count, 0);
  EXPECT_STREQ(req->query, "a=1&b=2") << "the text stays unparsed";
}

TEST(URLDecode, Cases) {
  const struct {
    const char* text;
    std::string decoded;
  } kCases[] = {
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%41%62%2b", "Ab+"},
      {"%e4%C4", "\xe4\xc4"},
      {"%4g", "\x04"},     // the valid leading part of the pair
      {"%zzrest", ""},     // no hex digit: a NUL byte ends the text
      {"a%00b", "a"},
      {"%%41", ""},        // the pair "%4" has no valid leading part
      {"a%4", "a%4"},      // cut short by the end of the text: kept
      {"a%", "a%"},
      {"%", "%"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Decode(c.text), c.decoded) << c.text;
}

TEST(URLDecode, IncompleteEscapeNeverReadsPastTheText) {
  // The text ends at the buffer's end, so a read past it would be caught by
  // the address sanitizer.
  for (const char* text : {"%", "%4", "ab%F"}) {
    const std::size_t size = std::strlen(text) + 1;
    auto buffer = std::make_unique<char[]>(size);
    std::memcpy(buffer.get(), text, size);
    SysHttpURLDecode(buffer.get());
    EXPECT_STREQ(buffer.get(), text);
  }
}

TEST_F(ParamsTest, URLEncodeKeepsLettersDigitsAndNineMarks) {
  const struct {
    const char* text;
    const char* encoded;
  } kCases[] = {
      {"a b/c.txt", "a%20b%2Fc%2Etxt"},
      {"a+b=c&d", "a+b=c&d"},
      {"%&+,:;=?@", "%&+,:;=?@"},
      {"-_.~", "%2D%5F%2E%7E"},
      {"\x01\x7f\x80\xff", "%01%7F%80%FF"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Encode(c.text), c.encoded) << c.text;
  EXPECT_EQ(SysHttpURLEncode(nullptr), nullptr);
  SysHeapFailAfter(0);
  EXPECT_EQ(SysHttpURLEncode("a"), nullptr);
}

TEST_F(ParamsTest, DecodingAnEncodedTextGivesItBackExceptPlus) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    if (b != '+' && b != '%') all += static_cast<char>(b);
  }
  EXPECT_EQ(Decode(Encode(all.c_str())), all);
  EXPECT_EQ(Decode(Encode("a+b")), "a b");
}

// Form bodies read from the stream.
struct PostCase {
  const char* label;
  int content_length;
  const char* body;  // what the client sends after the head
  Entries entries;
  std::size_t consumed;
};

class PostQueryTest : public HeapTest {
 protected:
  void Run(const PostCase& c, std::size_t max_piece = 0) {
    MemStream stream(c.body, max_piece);
    Request req = MakeRequest(nullptr, kMethodPost);
    req->content_length = c.content_length;
    SysHttpProcessPostQuery(stream.file(), req.get());
    EXPECT_EQ(EntriesOf(req.get()), c.entries) << c.label;
    EXPECT_EQ(stream.consumed(), c.consumed) << c.label;
  }
};

TEST_F(PostQueryTest, ReadsContentLengthBytesAndParsesThem) {
  const auto none = std::nullopt;
  const PostCase kCases[] = {
      {"exact", 11, "a=1&b=x+y&c", {{"a", "1"}, {"b", "x y"}, {"c", none}}, 11},
      {"longer stream", 3, "a=1&b=2", {{"a", "1"}}, 3},
      {"short body", 20, "a=1&b", {{"a", "1"}, {"b", none}}, 5},
      {"zero length", 0, "a=1", {{"", none}}, 0},
      {"negative length", -5, "a=1", {}, 0},
      {"larger than the heap", 1 << 30, "a=1", {}, 0},
  };
  for (const auto& c : kCases) Run(c);
}

TEST_F(PostQueryTest, BodyArrivingInPiecesIsReadWhole) {
  const std::string body = "name=" + std::string(300, 'x') + "&last=%21";
  const PostCase c{"pieces",
                   static_cast<int>(body.size()),
                   body.c_str(),
                   {{"name", std::string(300, 'x')}, {"last", "!"}},
                   body.size()};
  for (std::size_t piece : {1, 7, 64}) Run(c, piece);
}

TEST_F(PostQueryTest, ReadsNothingUnlessAPostWithoutQuery) {
  {
    MemStream stream("b=2");
    Request req = MakeRequest("a=1", kMethodPost);
    req->content_length = 3;
    SysHttpProcessQueryString(req.get());
    SysHttpProcessPostQuery(stream.file(), req.get());
    EXPECT_EQ(EntriesOf(req.get()), (Entries{{"a", "1"}}));
    EXPECT_EQ(stream.consumed(), 0u);
  }
  for (int method : {kMethodGet, kMethodHead}) {
    MemStream stream("b=2");
    Request req = MakeRequest(nullptr, method);
    req->content_length = 3;
    SysHttpProcessPostQuery(stream.file(), req.get());
    EXPECT_EQ(req->query, nullptr);
    EXPECT_EQ(stream.consumed(), 0u);
  }
  Request req = MakeRequest(nullptr, kMethodPost);
  req->content_length = 3;
  SysHttpProcessPostQuery(nullptr, req.get());
  EXPECT_EQ(req->query, nullptr);
}

TEST_F(PostQueryTest, TableOutOfMemoryDropsTheBody) {
  MemStream stream("a=1");
  Request req = MakeRequest(nullptr, kMethodPost);
  req->content_length = 3;
  SysHeapFailAfter(1);  // the body block, not the table
  SysHttpProcessPostQuery(stream.file(), req.get());
  EXPECT_EQ(req->query, nullptr);
  EXPECT_EQ(req->param_table, nullptr);
  EXPECT_EQ(req->param_count, 0);
}

}  // namespace
