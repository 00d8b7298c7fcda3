// DNS messages: what we send decodes to what we meant, and what others send is read only
// when it is well formed, however it is built.
#include "mdns/dns.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::mdns::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A header with these counts, then the body.
Bytes packet(int questions, int answers, std::string_view body, int flags = 0) {
  Bytes out = {0,
               0,
               static_cast<std::uint8_t>(flags >> 8),
               static_cast<std::uint8_t>(flags),
               0,
               static_cast<std::uint8_t>(questions),
               0,
               static_cast<std::uint8_t>(answers),
               0,
               0,
               0,
               0};
  for (char c : body) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

Message sample() {
  Name host = name_from_text("tessary-pc.local.");
  Name instance = name_from_text("Tessary #2._tessary._tcp.local");
  Message m;
  m.id = 7;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({.name = name_from_text("_tessary._tcp.local"),
                         .type = type::kPtr,
                         .unicast_response = true});
  m.answers.push_back({.name = name_from_text("_tessary._tcp.local"),
                       .type = type::kPtr,
                       .ttl = 4500,
                       .data = ptr_data(instance)});
  m.answers.push_back({.name = instance,
                       .type = type::kSrv,
                       .cache_flush = true,
                       .ttl = 120,
                       .data = srv_data(0, 0, 8443, host)});
  m.authorities.push_back(
      {.name = instance, .type = type::kTxt, .ttl = 4500, .data = txt_data({})});
  m.additionals.push_back({.name = host,
                           .type = type::kA,
                           .cache_flush = true,
                           .ttl = 120,
                           .data = a_data({192, 168, 0, 9})});
  return m;
}

TEST(DnsMessage, EncodesAndDecodesEveryPartWithNamesCompressed) {
  Message m = sample();
  Bytes wire = encode(m);
  auto back = decode(wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // "_tessary._tcp.local" is written in the question and, uncompressed, in the PTR's data;
  // the three owner names that end in it point back at the question.
  EXPECT_EQ(count(std::string(wire.begin(), wire.end()), "_tessary"), 2);
  EXPECT_EQ(txt_data({}), Bytes{0});  // an empty property list is one empty string
}

TEST(DnsMessage, LabelsWithAnyBytesKeepTheirBoundaries) {
  // Labels may hold dots and NULs (an asker's question is echoed back to it): "x" "y" and the
  // single label "x\0y" are different names, and neither may be compressed into the other;
  // a name goes back spelled as it came.
  Message m;
  for (auto name : {Name{"x", "y"}, Name{std::string("x\0y", 3)}, Name{"x.y"}, Name{"X", "y"}})
    m.questions.push_back({.name = name, .type = type::kA});
  auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, NamesInsideRecordDataAreExpanded) {
  // A PTR whose target ends in a pointer to the owner name, as other responders send it.
  Bytes wire = packet(0, 1,
                      std::string_view("\x05_test\x05local\x00"  // owner at offset 12
                                       "\x00\x0c\x80\x01\x00\x00\x00\x78\x00\x05"
                                       "\x02pc\xc0\x0c",
                                       35));
  auto m = decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(m->answers[0].data, ptr_data(name_from_text("pc._test.local")));
}

TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(same_name(name_from_text("Tessary-PC.Local."), name_from_text("tessary-pc.local")));
  EXPECT_FALSE(same_name(name_from_text("tessary-pc.local"), name_from_text("tessary-pc.lan")));
  EXPECT_EQ(name_text(name_from_text("a.local")), "a.local.");
}

// Question n points at question n-1's name: the last name is reached after n-1 jumps.
Bytes pointer_chain(int questions) {
  std::string body(
      "\x01"
      "a\x00\x00\x01\x00\x01",
      7);
  std::size_t previous = 12;
  for (int i = 1; i < questions; ++i) {
    std::size_t here = 12 + body.size();
    body += static_cast<char>(0xC0 | previous >> 8);
    body += static_cast<char>(previous & 0xFF);
    body += std::string("\x00\x01\x00\x01", 4);
    previous = here;
  }
  return packet(questions, 0, body);
}

// A name of `labels` labels of 63 bytes and one of `last` bytes, in a question.
Bytes long_name(int labels, int last) {
  std::string body;
  for (int i = 0; i < labels; ++i) body += '\x3f' + std::string(63, 'x');
  body += static_cast<char>(last) + std::string(last, 'y');
  body += std::string("\x00\x00\x01\x00\x01", 5);
  return packet(1, 0, body);
}

TEST(DnsMessage, LimitsHoldExactlyAtTheirEdge) {
  EXPECT_TRUE(decode(pointer_chain(17)));   // 16 jumps
  EXPECT_FALSE(decode(pointer_chain(18)));  // 17
  EXPECT_TRUE(decode(long_name(3, 61)));    // 255 bytes on the wire
  EXPECT_FALSE(decode(long_name(3, 62)));   // 256
  Bytes biggest = packet(0, 0, "");
  biggest.resize(kMaxMessage);
  EXPECT_TRUE(decode(biggest));
  biggest.push_back(0);
  EXPECT_FALSE(decode(biggest));
}

TEST(DnsMessage, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  const std::string a_record("\x00\x00\x01\x00\x01\x00\x00\x00\x78", 9);  // root, A, IN, TTL
  const Case cases[] = {
      {"short header", Bytes{0, 0, 0, 0, 0}},
      {"question missing", packet(1, 0, "")},
      {"label past the end", packet(1, 0,
                                    "\x05"
                                    "ab")},
      {"name without its end", packet(1, 0,
                                      "\x02"
                                      "ab")},
      {"pointer to itself", packet(1, 0, std::string("\xc0\x0c\x00\x01\x00\x01", 6))},
      {"pointer forwards", packet(1, 0, std::string("\xc0\x0e\x00\x00\x01\x00\x01", 7))},
      {"pointer cut in half", packet(1, 0, "\xc0")},
      {"reserved label type", packet(1, 0,
                                     std::string("\x41"
                                                 "a\x00\x00\x01\x00\x01",
                                                 7))},
      {"type cut short", packet(1, 0, std::string("\x00\x00", 2))},
      {"data past the end", packet(0, 1, a_record + std::string("\x00\x04\x0a", 3))},
      {"address of five bytes",
       packet(0, 1, a_record + std::string("\x00\x05\x0a\x00\x00\x05\x01", 7))},
      {"PTR data with bytes left over",
       packet(0, 1, std::string("\x00\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x03\x00\x00\x00", 14))},
      {"PTR name running out of its data",
       packet(0, 1, std::string("\x00\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x02\x02pc\x00", 15))},
      {"SRV shorter than its numbers",
       packet(0, 1, std::string("\x00\x00\x21\x00\x01\x00\x00\x00\x78\x00\x03\x00\x00\x00", 14))},
      // The counts claim far more than the message holds: refused without trusting them.
      {"counts larger than the message",
       [] {
         Bytes b = packet(0, 0, "");
         b[4] = b[5] = b[6] = b[7] = b[8] = b[9] = b[10] = b[11] = 0xFF;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.wire)) << c.what;
}

}  // namespace
}  // namespace tessary::mdns::dns
