// The request reader on its own: the table of malformed and borderline requests fed in one piece,
// in small pieces and byte by byte, the cap on what one request may use, pipelining.
#include "net/request_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/bad_requests.h"

namespace zelt::net::detail {
namespace {

using Step = RequestReader::Step;

struct Outcome {
  int status = 0;  // 0: still incomplete when the bytes ran out
  Request request;
  std::size_t mostBytes = 0;  // the most the request took at any time (parsed and buffered)
  std::size_t fed = 0;        // bytes handed to the reader
};

// Feeds `raw` in pieces of at most `piece` bytes until the first request is complete or refused.
Outcome readOne(RequestReader& reader, const std::string& raw, std::size_t piece, std::size_t& offset) {
  Outcome out;
  for (;;) {
    switch (reader.parse()) {
      case Step::needMore: {
        if (offset == raw.size()) return out;
        const auto buffer = reader.readBuffer();
        EXPECT_GT(buffer.size(), 0u) << "asked for more without room to read it";
        if (buffer.size() == 0) return out;
        const std::size_t n = std::min({buffer.size(), piece, raw.size() - offset});
        std::memcpy(buffer.data(), raw.data() + offset, n);
        reader.commit(n);
        offset += n;
        out.fed += n;
        out.mostBytes = std::max(out.mostBytes, reader.requestBytes());
        break;
      }
      case Step::header:
        reader.copyHeader(out.request);
        break;
      case Step::done:
        reader.takeBody(out.request);
        out.status = 200;
        return out;
      case Step::refused:
        out.status = reader.refusal().status;
        EXPECT_FALSE(reader.refusal().body.empty());
        return out;
    }
  }
}

Outcome readOne(const std::string& raw, std::size_t piece) {
  RequestReader reader(test::kTableHeaderLimit, test::kTableBodyLimit);
  EXPECT_EQ(reader.cap(), test::kTableCap);
  std::size_t offset = 0;
  return readOne(reader, raw, piece, offset);
}

TEST(RequestReader, TableCasesEndAlikeHoweverTheBytesArrive) {
  for (const test::RequestCase& c : test::requestCases()) {
    for (const std::size_t piece : {c.raw.size(), std::size_t{4096}, std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome out = readOne(c.raw, piece);
      EXPECT_EQ(out.status, c.status);
      EXPECT_LE(out.mostBytes, test::kTableCap);
      if (c.status != 200 || out.status != 200) continue;
      EXPECT_EQ(out.request.body, c.body);
      EXPECT_EQ(out.request.bodyTooLarge, c.tooLarge);
      if (!c.field.empty()) {
        EXPECT_EQ(out.request.headers.get(c.field), c.value);
      }
    }
  }
}

// An endless chunk extension or trailer is refused once the request has used the cap, and the
// reader never asks for a byte more.
TEST(RequestReader, EndlessFramingStopsAtTheCap) {
  const std::string endless(1 << 20, 'x');
  const std::string cases[] = {
      test::chunkedHead() + "1;" + endless,
      test::chunkedHead() + "1\r\na\r\n0\r\nX-T: " + endless,
      test::chunkedHead() + "1\r\na\r\n0\r\n" + [] {
        std::string lines;
        while (lines.size() < (1 << 20)) lines += "X: y\r\n";
        return lines;
      }(),
      test::chunkedHead() + [] {  // one-byte chunks, each with an extension: framing 60 times the body
        std::string chunks;
        while (chunks.size() < (1 << 20)) chunks += "1;e=" + std::string(50, 'e') + "\r\nz\r\n";
        return chunks;
      }(),
      "GET / HTTP/1.1\r\nX: " + endless,
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 80));
    const Outcome out = readOne(raw, 64 * 1024);
    EXPECT_TRUE(out.status == 400 || out.status == 431) << out.status;
    EXPECT_LE(out.fed, test::kTableCap);
    EXPECT_LE(out.mostBytes, test::kTableCap);
  }
}

TEST(RequestReader, PipelinedRequestsAreReadInTurnAndNothingIsLost) {
  const std::string raw = "GET /one HTTP/1.1\r\nHost: t\r\n\r\n" + test::withLength(" 5") + test::withExtension(";e") +
                          "GET /four HTTP/1.0\r\n\r\n";
  const std::string expected[][2] = {{"/one", ""}, {"/l", "hello"}, {"/c", "a"}, {"/four", ""}};
  for (const std::size_t piece : {raw.size(), std::size_t{1}}) {
    SCOPED_TRACE(piece);
    RequestReader reader(test::kTableHeaderLimit, test::kTableBodyLimit);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) reader.next();
      const Outcome out = readOne(reader, raw, piece, offset);
      ASSERT_EQ(out.status, 200) << i;
      EXPECT_EQ(out.request.path, expected[i][0]);
      EXPECT_EQ(out.request.body, expected[i][1]);
      EXPECT_EQ(reader.keepAlive(), i < 3) << i;
    }
    EXPECT_EQ(offset, raw.size());
    EXPECT_FALSE(reader.hasBuffered());
  }
}

TEST(RequestReader, TellsTheConnectionWhatToDo) {
  struct Case {
    std::string name, raw;
    bool http10, head, wantsContinue, keepAlive;
  };
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", false, false, false, true},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", false, true, false, true},
      {"close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, false, false, false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", true, false, false, false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false, true},
      {"expects continue", "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", false,
       false, true, true},
      {"body cut at the limit", test::withLength(" 200", std::string(200, 'x')), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader(test::kTableHeaderLimit, test::kTableBodyLimit);
    // The header alone first, then the rest: "100 Continue" is wanted only before the body.
    const std::size_t headerEnd = c.raw.find("\r\n\r\n") + 4;
    auto feed = [&](std::string_view bytes) {
      const auto buffer = reader.readBuffer();
      ASSERT_GE(buffer.size(), bytes.size());
      std::memcpy(buffer.data(), bytes.data(), bytes.size());
      reader.commit(bytes.size());
    };
    feed(std::string_view(c.raw).substr(0, headerEnd));
    ASSERT_EQ(reader.parse(), Step::header);
    EXPECT_EQ(reader.http10(), c.http10);
    EXPECT_EQ(reader.headRequest(), c.head);
    EXPECT_EQ(reader.wantsContinue(), c.wantsContinue);
    if (headerEnd < c.raw.size()) {
      ASSERT_EQ(reader.parse(), Step::needMore);
      feed(std::string_view(c.raw).substr(headerEnd));
    }
    ASSERT_EQ(reader.parse(), Step::done);
    EXPECT_FALSE(reader.wantsContinue());
    EXPECT_EQ(reader.keepAlive(), c.keepAlive);
  }
}

}  // namespace
}  // namespace zelt::net::detail
