/*
 * Turns DNS messages into wire bytes and back. Writer builds the output and remembers where each
 * name suffix starts, so later names end in a two-byte pointer to text already written. Reader
 * moves a cursor over a span. Its name() follows pointers only backwards, with a cap on jumps. Its
 * record() rewrites names inside PTR, SRV, NS and CNAME data in plain form, so decoded data equals
 * what ptr_data and srv_data build. encode and decode both walk the header, the questions, then
 * answers, authorities and additionals, and decode stops at the first error.
 */
#include "mdns/dns.h"

#include <algorithm>
#include <map>

namespace tessary::mdns::dns {

namespace {

// Labels longer than this are cut to 63 bytes when written, both by put_name_plain and by Writer,
// so the length byte never reaches the 0xC0 pointer bits.
constexpr std::size_t kMaxLabel = 63;
// Reader::name counts against this every length byte, every label and the final zero byte.
constexpr std::size_t kMaxNameWire = 255;
// More jumps than any honest message needs: a few per name at most.
constexpr int kMaxJumps = 16;

// Folds ASCII letters only; any other byte must match exactly.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes no pointers, so record data is the same bytes wherever it sits in a message. An empty
// name is the single zero byte.
void put_name_plain(std::vector<std::uint8_t>& out, const Name& name) {
  for (const auto& label : name) {
    out.push_back(static_cast<std::uint8_t>(std::min(label.size(), kMaxLabel)));
    out.insert(out.end(), label.begin(), label.begin() + std::min(label.size(), kMaxLabel));
  }
  out.push_back(0);
}

// Owner names and questions share suffixes; each suffix already written is pointed at.
class Writer {
 public:
  // For the suffix starting at each label, a match writes a pointer and ends the name. Example: if
  // "a.local" was written at offset 12, then for "b.local" the label "b" is written and "local"
  // becomes 0xC000|14 = 0xC00E.
  void name(const Name& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string key = suffix_key(name, i);
      if (auto at = offsets_.find(key); at != offsets_.end()) {
        put16(out_, static_cast<std::uint16_t>(0xC000 | at->second));
        return;
      }
      // A pointer holds 14 bits, so only suffixes starting below 0x3FFF are remembered; later ones
      // are always written in full.
      if (out_.size() < 0x3FFF) offsets_.emplace(std::move(key), out_.size());
      const std::string& label = name[i];
      std::size_t n = std::min(label.size(), kMaxLabel);
      out_.push_back(static_cast<std::uint8_t>(n));
      out_.insert(out_.end(), label.begin(), label.begin() + n);
    }
    out_.push_back(0);
  }
  void question(const Question& q) {
    name(q.name);
    put16(out_, q.type);
    put16(out_, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  void record(const Record& r) {
    name(r.name);
    put16(out_, r.type);
    put16(out_, static_cast<std::uint16_t>(r.klass | (r.cache_flush ? kTopBit : 0)));
    put32(out_, r.ttl);
    // The data length is cast to 16 bits.
    put16(out_, static_cast<std::uint16_t>(r.data.size()));
    out_.insert(out_.end(), r.data.begin(), r.data.end());
  }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  static std::string suffix_key(const Name& name, std::size_t from) {
    std::string key;
    // Length-prefixed like the wire form: labels may hold any byte, dots and NULs included.
    // Case is kept: a name is sent back spelled as it came.
    for (std::size_t i = from; i < name.size(); ++i) {
      // The same 63-byte cut as on the wire, so the key matches exactly the bytes the pointer will
      // point at.
      key += static_cast<char>(std::min(name[i].size(), kMaxLabel));
      key += name[i].substr(0, kMaxLabel);
    }
    return key;
  }

  std::vector<std::uint8_t> out_;
  // Keys keep case, so "Local" and "local" are never merged.
  std::map<std::string, std::size_t> offsets_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return at_; }
  void skip_to(std::size_t at) { at_ = at; }

  Result<std::uint16_t> u16() {
    // Fails without moving the cursor.
    if (bytes_.size() - at_ < 2) return fail("mensagem truncada");
    auto v = static_cast<std::uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
    at_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    auto high = u16();
    if (!high) return std::unexpected(high.error());
    auto low = u16();
    if (!low) return std::unexpected(low.error());
    // Big-endian: bytes 00 00 11 94 give 4500.
    return std::uint32_t{*high} << 16 | *low;
  }

  // A name at the current position; the position moves past its in-place part. Pointers go
  // only backwards and only a few times, so no message can make this loop.
  Result<Name> name() {
    Name out;
    // The walk uses its own position; at_ moves only once, after the first pointer or after the
    // terminating zero.
    std::size_t at = at_;
    // Starts at 1 for the terminating zero byte.
    std::size_t wire = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return fail("nome truncado");
      std::uint8_t length = bytes_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return fail("nome truncado");
        // The low six bits of the first byte and all of the second: C0 0C gives target 12.
        std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | bytes_[at + 1];
        // Each target must lie before the pointer itself, and at most kMaxJumps are followed, so
        // the walk always ends.
        if (target >= at || ++jumps > kMaxJumps) return fail("compressão de nome inválida");
        if (!jumped) at_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Length bytes with the top bits 01 or 10 are rejected.
      if (length & 0xC0) return fail("rótulo de tipo desconhecido");
      if (length == 0) {
        if (!jumped) at_ = at + 1;
        return out;
      }
      wire += length + 1u;
      if (wire > kMaxNameWire) return fail("nome longo demais");
      // Written as a subtraction: the check above keeps at below the size, so this cannot wrap.
      if (bytes_.size() - at - 1 < length) return fail("nome truncado");
      out.emplace_back(reinterpret_cast<const char*>(&bytes_[at + 1]), length);
      at += 1u + length;
    }
  }

  Result<Question> question() {
    Question q;
    auto n = name();
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    auto t = u16();
    // If the type read failed, c carries that error, so one check covers both. record() chains its
    // reads the same way.
    auto c = t ? u16() : t;
    if (!c) return std::unexpected(c.error());
    q.type = *t;
    q.klass = *c & ~kTopBit;
    q.unicast_response = (*c & kTopBit) != 0;
    return q;
  }

  Result<Record> record() {
    Record r;
    auto n = name();
    if (!n) return std::unexpected(n.error());
    r.name = std::move(*n);
    auto t = u16();
    auto c = t ? u16() : t;
    auto ttl = c ? u32() : Result<std::uint32_t>(std::unexpected(c.error()));
    auto length = ttl ? u16() : Result<std::uint16_t>(std::unexpected(ttl.error()));
    if (!length) return std::unexpected(length.error());
    // Checked before the data is parsed, so end never passes the message size.
    if (bytes_.size() - at_ < *length) return fail("dados do registro truncados");
    r.type = *t;
    r.klass = *c & ~kTopBit;
    r.cache_flush = (*c & kTopBit) != 0;
    r.ttl = *ttl;
    std::size_t end = at_ + *length;
    auto data = record_data(r.type, end);
    if (!data) return std::unexpected(data.error());
    r.data = std::move(*data);
    // The cursor is set to the end of the data whatever record_data read.
    at_ = end;
    return r;
  }

 private:
  // Names inside the data are expanded, and must end where the data ends.
  Result<std::vector<std::uint8_t>> record_data(std::uint16_t type, std::size_t end) {
    std::vector<std::uint8_t> out;
    // SRV priority, weight and port are copied as they are, ahead of the target name.
    std::size_t fixed = type == type::kSrv ? 6 : 0;
    bool has_name =
        type == type::kPtr || type == type::kSrv || type == 2 /* NS */ || type == 5 /* CNAME */;
    // Only A gets a size check here; other types without a name, such as AAAA or TXT, are copied
    // unread.
    if (type == type::kA && end - at_ != 4) return fail("registro A com tamanho errado");
    if (!has_name) {
      out.assign(bytes_.begin() + at_, bytes_.begin() + end);
      return out;
    }
    if (end - at_ < fixed) return fail("dados do registro truncados");
    out.assign(bytes_.begin() + at_, bytes_.begin() + at_ + fixed);
    at_ += fixed;
    // Labels must stay inside the data, while pointers may still reach earlier bytes of the
    // message.
    Reader inside(bytes_.first(end));  // the name's in-place part may not leave the data
    inside.skip_to(at_);
    auto n = inside.name();
    if (!n) return std::unexpected(n.error());
    // Example: a PTR with data length 8 whose name ends after 6 bytes fails here.
    if (inside.position() != end) return fail("dados do registro com sobra");
    put_name_plain(out, *n);
    return out;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// "a.local." and "a.local" both give {"a","local"}, because the trailing dot empties the text. ""
// gives no labels, "." gives one empty label, and "a..b" keeps an empty middle label.
Name name_from_text(std::string_view text) {
  Name out;
  while (!text.empty()) {
    auto dot = text.find('.');
    out.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// A name with no labels gives ".".
std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) out += label + ".";
  return out.empty() ? "." : out;
}

bool same_name(const Name& a, const Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_label);
}

// TTL and the cache-flush bit are left out of the comparison.
bool Record::same_record(const Record& other) const {
  return type == other.type && klass == other.klass && same_name(name, other.name) &&
         data == other.data;
}

std::vector<std::uint8_t> a_data(const std::array<std::uint8_t, 4>& address) {
  return {address.begin(), address.end()};
}

std::vector<std::uint8_t> ptr_data(const Name& target) {
  std::vector<std::uint8_t> out;
  put_name_plain(out, target);
  return out;
}

std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                   const Name& target) {
  std::vector<std::uint8_t> out;
  put16(out, priority);
  put16(out, weight);
  put16(out, port);
  put_name_plain(out, target);
  return out;
}

std::vector<std::uint8_t> txt_data(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    // Each string over 255 bytes is cut to 255.
    std::size_t n = std::min<std::size_t>(s.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + n);
  }
  // No strings at all still gives data: a single zero length byte.
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<std::uint8_t> encode(const Message& m) {
  Writer w;
  auto& out = w.bytes();
  put16(out, m.id);
  put16(out, m.flags);
  // Section sizes are cast to 16 bits.
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) w.question(q);
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section) w.record(r);
  // Moves the Writer's buffer out.
  return std::move(out);
}

Result<Message> decode(std::span<const std::uint8_t> bytes) {
  // The size is checked before anything is read.
  if (bytes.size() > kMaxMessage) return fail("mensagem grande demais");
  Reader in(bytes);
  Message m;
  std::uint16_t counts[4] = {};
  // Header order: id, flags, then question, answer, authority and additional counts.
  for (auto* field : {&m.id, &m.flags, &counts[0], &counts[1], &counts[2], &counts[3]}) {
    auto v = in.u16();
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // The counts are the sender's word: nothing is reserved from them, and each entry read
  // takes at least five bytes of the message.
  for (int i = 0; i < counts[0]; ++i) {
    auto q = in.question();
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  // counts[1], counts[2] and counts[3] fill answers, authorities and additionals in that order.
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < counts[s + 1]; ++i) {
      auto r = in.record();
      if (!r) return std::unexpected(r.error());
      sections[s]->push_back(std::move(*r));
    }
  }
  // Bytes after the last counted entry are not read.
  return m;
}

}  // namespace tessary::mdns::dns
