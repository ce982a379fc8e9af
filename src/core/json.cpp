#include "core/json.h"

#include <algorithm>
#include <cmath>

#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace zelt {
namespace {

// ---- Writing ----

constexpr char kHex[] = "0123456789abcdef";

// What a byte of a string needs: 0 nothing, 1 an escape, 2 a look at the whole UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
      out.append(e, sizeof e);
    }
  }
}

void appendString(std::string& out, std::string_view s) {
  // A long text (a picture in Base64) is mostly copied as it is: room for it at once, not by
  // doubling the buffer and copying what is there each time.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of bytes that are copied unchanged
  const char* p = begin;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const std::uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out.append(run, static_cast<std::size_t>(p - run));
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    const Rune r = decodeRune(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (r.size > 1 && r.value != 0x2028 && r.value != 0x2029) {
      p += r.size;  // valid and harmless: stays in the run
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (r.size == 1) {
      out.append("\\ufffd");
    } else {
      out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
    }
    p += r.size;
    run = p;
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out.push_back('"');
}

void appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        appendValue(out, value);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      out.push_back('[');
      bool first = true;
      for (const Json& item : items) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      appendInteger(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInteger(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      appendNumber(out, v.get<double>(), NumberStyle::json);
      return;
    case Json::value_t::binary: {
      // Never produced by parsing text; written as its list of byte values.
      out.push_back('[');
      bool first = true;
      for (const std::uint8_t b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        appendInteger(out, static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
  }
}

// ---- Parsing ----

// Builds the document like the library's own DOM parser, with the extra checks of parseJson.
class StrictBuilder {
public:
  explicit StrictBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(std::int64_t v) { return dom_.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return dom_.number_unsigned(v); }
  bool number_float(double v, const std::string& text) {
    if (!std::isfinite(v)) return refuse("number overflow parsing " + text);
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t&) { return refuse("binary value"); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (why_.empty()) why_ = e.what();
    return false;
  }

  const std::string& why() const { return why_; }

private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) return refuse("nested too deeply");
    return true;
  }
  bool refuse(std::string why) {
    why_ = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::string why_;
};

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::null: return "null";
    default: return "value";
  }
}

}  // namespace

void appendJson(std::string& out, const Json& value) { appendValue(out, value); }

std::string encodeJson(const Json& value) {
  std::string out;
  out.reserve(1024);
  appendValue(out, value);
  return out;
}

std::string encodeReply(const Json& value) {
  std::string out;
  out.reserve(1024);
  appendValue(out, value);
  out.push_back('\n');
  return out;
}

Result<Json> parseJson(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return Error("json: text longer than " + std::to_string(limit) + " bytes");
  // The parser would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("json: byte-order mark");
  // The parser takes a NUL byte for the end of the input and would ignore what follows; JSON
  // text never holds one (not even inside strings, where it must be escaped).
  if (text.find('\0') != std::string_view::npos) return Error("json: NUL byte");
  Json doc;
  StrictBuilder builder(doc);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok) return Error("json: " + builder.why());
  return doc;
}

void JsonCodec<SystemTime>::write(Json& out, const SystemTime& v) { out = formatRFC3339Local(v); }

Error JsonCodec<SystemTime>::read(const Json& in, SystemTime& v) {
  if (!in.is_string()) return Error(std::string("expected a time string, got ") + typeName(in));
  Result<SystemTime> t = parseRFC3339(in.get_ref<const std::string&>());
  if (!t) return Error("invalid RFC 3339 time");
  v = *t;
  return Error();
}

bool JsonCodec<SystemTime>::empty(const SystemTime& v) { return isZeroTime(v); }

namespace json_detail {

bool fail(ReadState& s, std::string what) {
  s.what = std::move(what);
  return false;
}

bool wrongType(ReadState& s, const Json& in, const char* expected) {
  return fail(s, std::string("expected ") + expected + ", got " + typeName(in));
}

void prependKey(ReadState& s, std::string_view key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  std::string segment = ".";
  if (plain) {
    segment.append(key);
  } else {
    appendString(segment, key);  // keys come from outside: keep the diagnostic printable
  }
  s.path.insert(0, segment);
}

void prependIndex(ReadState& s, std::size_t index) { s.path.insert(0, "[" + std::to_string(index) + "]"); }

bool readInt64(const Json& in, std::int64_t min, std::int64_t max, std::int64_t& out, ReadState& s) {
  if (in.is_number_unsigned()) {
    const std::uint64_t v = in.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return fail(s, "integer out of range");
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (in.is_number_integer()) {
    const std::int64_t v = in.get<std::int64_t>();
    if (v < min || v > max) return fail(s, "integer out of range");
    out = v;
    return true;
  }
  if (in.is_number_float()) return fail(s, "expected an integer, got a number with a fraction, exponent or beyond 64 bits");
  return wrongType(s, in, "integer");
}

bool readUint64(const Json& in, std::uint64_t max, std::uint64_t& out, ReadState& s) {
  if (in.is_number_unsigned()) {
    const std::uint64_t v = in.get<std::uint64_t>();
    if (v > max) return fail(s, "integer out of range");
    out = v;
    return true;
  }
  if (in.is_number_integer()) {
    const std::int64_t v = in.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return fail(s, "integer out of range");
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  if (in.is_number_float()) return fail(s, "expected an integer, got a number with a fraction, exponent or beyond 64 bits");
  return wrongType(s, in, "integer");
}

bool readDouble(const Json& in, double& out, ReadState& s) {
  if (!in.is_number()) return wrongType(s, in, "number");
  double v = 0;
  if (in.is_number_unsigned()) {
    v = static_cast<double>(in.get<std::uint64_t>());
  } else if (in.is_number_integer()) {
    v = static_cast<double>(in.get<std::int64_t>());
  } else {
    v = in.get<double>();
  }
  if (!std::isfinite(v)) return fail(s, "number out of range");
  out = v;
  return true;
}

Error finish(const ReadState& s) { return Error("json: " + s.what + " at $" + s.path); }

}  // namespace json_detail

}  // namespace zelt
