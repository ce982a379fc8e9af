// JSON for replies, request bodies and records.
//
// Documents are nlohmann::ordered_json (zelt::Json): object members keep the order in which they
// were added, which is the order in which they are written.
//
// Writing: encodeJson() is compact and escapes "<", ">", "&", U+2028 and U+2029 so that the text
// is safe inside HTML; invalid UTF-8 in strings becomes U+FFFD; floats are written in the JSON
// number style of core/numbers.h.
//
// Reading into C++ values goes through a declarative binding. A record lists its members once:
//
//   struct ApproveBody {
//     bool allow = false;
//     std::optional<std::string> name;
//     static constexpr auto jsonFields = std::make_tuple(
//         zelt::jsonField("allow", &ApproveBody::allow),
//         zelt::jsonField("name", &ApproveBody::name, zelt::omitEmpty));
//   };
//
//   ApproveBody body;
//   if (Error e = zelt::decodeStrict(text, body, 4096)) return fail(400, "请求格式错误");
//   zelt::Json record = zelt::toJson(body);  // {"allow":false}, members in the listed order
//
// Member types: bool, integer types, double/float, std::string, SystemTime (RFC 3339 text with
// the local offset), std::optional<X>, std::vector<X>, std::map<std::string, X>, bound records,
// zelt::Json (any value, kept raw), and any type with a JsonCodec specialisation.
//
// Reading rules (also for nested records): an object for a record, members matched by exact key;
// in strict mode a key the record does not list is refused. JSON null leaves a member unchanged,
// except that it empties std::optional, std::vector, std::map and zelt::Json members. Integer
// members take only integer literals in their range ("1.0", "1e2" and 2^63 into int64 are
// refused). A failed read may leave the target partly filled.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace zelt {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parseJson accepts.
inline constexpr std::size_t kMaxJsonDepth = 512;

// ---- Writing ----

// Appends the compact text of value to out.
void appendJson(std::string& out, const Json& value);

// The compact text of value.
std::string encodeJson(const Json& value);

// The body of a JSON reply: encodeJson(value) and a line feed.
std::string encodeReply(const Json& value);

// ---- Parsing ----

// Parses exactly one JSON value (surrounding white space allowed) of at most limit bytes.
// Refused: longer text, a byte-order mark, invalid JSON or UTF-8 (also lone surrogate escapes),
// anything after the value, numbers beyond the double range, nesting deeper than kMaxJsonDepth.
// The error message describes the fault for diagnostics; callers answer with their own message.
Result<Json> parseJson(std::string_view text, std::size_t limit);

// ---- Binding ----

struct JsonOmitEmpty {};
// Field flag: toJson leaves the member out when it is empty (false, 0, "", empty list or map,
// no value, null, the zero time).
inline constexpr JsonOmitEmpty omitEmpty{};

template <class T, class M>
struct JsonField {
  std::string_view name;
  M T::*member;
  bool omitEmpty = false;
};

template <class T, class M>
constexpr JsonField<T, M> jsonField(std::string_view name, M T::*member) {
  return {name, member, false};
}

template <class T, class M>
constexpr JsonField<T, M> jsonField(std::string_view name, M T::*member, JsonOmitEmpty) {
  return {name, member, true};
}

// A record type with a static jsonFields tuple of jsonField()s.
template <class T>
concept JsonBound = requires { std::tuple_size<std::remove_cvref_t<decltype(T::jsonFields)>>::value; };

// Customisation for other member types (enums as text, for example):
//   template <> struct zelt::JsonCodec<Kind> {
//     static void write(Json& out, const Kind& v);
//     static Error read(const Json& in, Kind& v);   // not called for null
//     static bool empty(const Kind& v);             // optional, for omitEmpty
//   };
template <class T>
struct JsonCodec;

template <>
struct JsonCodec<SystemTime> {
  static void write(Json& out, const SystemTime& v);
  static Error read(const Json& in, SystemTime& v);
  static bool empty(const SystemTime& v);
};

enum class UnknownKeys { refuse, ignore };

namespace json_detail {

template <class T>
concept HasCodec = requires(Json& j, const Json& cj, T& v, const T& cv) {
  JsonCodec<T>::write(j, cv);
  { JsonCodec<T>::read(cj, v) } -> std::same_as<Error>;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class X, class C, class A>
struct IsMap<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kDependentFalse = false;

// Where a read failed and why; the path is built only on the way out of a failure.
struct ReadState {
  UnknownKeys unknownKeys = UnknownKeys::refuse;
  std::string what;
  std::string path;
};

// Non-template pieces, in json.cpp.
bool fail(ReadState& s, std::string what);
bool wrongType(ReadState& s, const Json& in, const char* expected);
void prependKey(ReadState& s, std::string_view key);
void prependIndex(ReadState& s, std::size_t index);
bool readInt64(const Json& in, std::int64_t min, std::int64_t max, std::int64_t& out, ReadState& s);
bool readUint64(const Json& in, std::uint64_t max, std::uint64_t& out, ReadState& s);
bool readDouble(const Json& in, double& out, ReadState& s);
Error finish(const ReadState& s);

template <class T>
bool read(const Json& in, T& out, ReadState& s);

template <JsonBound T>
bool readRecord(const Json& in, T& out, ReadState& s) {
  if (in.is_null()) return true;
  if (!in.is_object()) return wrongType(s, in, "object");
  for (const auto& member : in.get_ref<const Json::object_t&>()) {
    const std::string& key = member.first;  // named, not a structured binding: lambdas capture it
    const Json& value = member.second;
    bool found = false;
    bool ok = true;
    std::apply(
        [&](const auto&... field) {
          ((!found && field.name == key ? (found = true, ok = read(value, out.*(field.member), s)) : false), ...);
        },
        T::jsonFields);
    if (!found && s.unknownKeys == UnknownKeys::refuse) {
      fail(s, "unknown key");
      prependKey(s, key);
      return false;
    }
    if (!ok) {
      prependKey(s, key);
      return false;
    }
  }
  return true;
}

template <class T>
bool read(const Json& in, T& out, ReadState& s) {
  if constexpr (std::same_as<T, Json>) {
    out = in;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read(in, *out, s);
  } else if constexpr (IsVector<T>::value) {
    if (in.is_null()) {
      out.clear();
      return true;
    }
    if (!in.is_array()) return wrongType(s, in, "array");
    T items;
    items.reserve(in.size());
    std::size_t index = 0;
    for (const Json& element : in) {
      typename T::value_type item{};
      if (!read(element, item, s)) {
        prependIndex(s, index);
        return false;
      }
      items.push_back(std::move(item));
      ++index;
    }
    out = std::move(items);
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (in.is_null()) {
      out.clear();
      return true;
    }
    if (!in.is_object()) return wrongType(s, in, "object");
    for (const auto& [key, value] : in.get_ref<const Json::object_t&>()) {
      typename T::mapped_type item{};
      if (!read(value, item, s)) {
        prependKey(s, key);
        return false;
      }
      out.insert_or_assign(key, std::move(item));
    }
    return true;
  } else {
    if (in.is_null()) return true;
    if constexpr (HasCodec<T>) {
      Error e = JsonCodec<T>::read(in, out);
      return e ? fail(s, e.message()) : true;
    } else if constexpr (JsonBound<T>) {
      return readRecord(in, out, s);
    } else if constexpr (std::same_as<T, bool>) {
      if (!in.is_boolean()) return wrongType(s, in, "boolean");
      out = in.get<bool>();
      return true;
    } else if constexpr (Integer<T>) {
      if constexpr (std::is_signed_v<T>) {
        std::int64_t v = 0;
        if (!readInt64(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, s)) return false;
        out = static_cast<T>(v);
      } else {
        std::uint64_t v = 0;
        if (!readUint64(in, std::numeric_limits<T>::max(), v, s)) return false;
        out = static_cast<T>(v);
      }
      return true;
    } else if constexpr (std::floating_point<T>) {
      double v = 0;
      if (!readDouble(in, v, s)) return false;
      if constexpr (!std::same_as<T, double>) {
        if (v > static_cast<double>(std::numeric_limits<T>::max()) ||
            v < -static_cast<double>(std::numeric_limits<T>::max())) {
          return fail(s, "number out of range");
        }
      }
      out = static_cast<T>(v);
      return true;
    } else if constexpr (std::same_as<T, std::string>) {
      if (!in.is_string()) return wrongType(s, in, "string");
      out = in.get_ref<const std::string&>();
      return true;
    } else {
      static_assert(kDependentFalse<T>, "no JSON binding for this member type");
    }
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, Json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (HasCodec<T>) {
    if constexpr (requires { JsonCodec<T>::empty(v); }) {
      return JsonCodec<T>::empty(v);
    } else {
      return false;
    }
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void write(Json& out, const T& v);

template <JsonBound T>
Json writeRecord(const T& v) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... field) {
        ((field.omitEmpty && isEmpty(v.*(field.member)) ? void()
                                                        : write(out[std::string(field.name)], v.*(field.member))),
         ...);
      },
      T::jsonFields);
  return out;
}

template <class T>
void write(Json& out, const T& v) {
  if constexpr (std::same_as<T, Json>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(out, *v);
    } else {
      out = nullptr;
    }
  } else if constexpr (IsVector<T>::value) {
    out = Json::array();
    for (const auto& item : v) {
      Json element;
      write(element, static_cast<const typename T::value_type&>(item));
      out.push_back(std::move(element));
    }
  } else if constexpr (IsMap<T>::value) {
    out = Json::object();
    for (const auto& [key, item] : v) write(out[key], item);
  } else if constexpr (HasCodec<T>) {
    JsonCodec<T>::write(out, v);
  } else if constexpr (JsonBound<T>) {
    out = writeRecord(v);
  } else if constexpr (std::same_as<T, bool> || std::is_arithmetic_v<T> || std::same_as<T, std::string>) {
    out = v;
  } else {
    static_assert(kDependentFalse<T>, "no JSON binding for this member type");
  }
}

template <JsonBound T>
constexpr bool uniqueFieldNames() {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(T::jsonFields)>>;
  std::array<std::string_view, n> names{};
  std::size_t i = 0;
  std::apply([&](const auto&... field) { ((names[i++] = field.name), ...); }, T::jsonFields);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      if (names[a] == names[b]) return false;
    }
  }
  return true;
}

}  // namespace json_detail

// Fills target from an already parsed value.
template <class T>
Error fromJson(const Json& value, T& target, UnknownKeys unknownKeys = UnknownKeys::refuse) {
  if constexpr (JsonBound<T>) static_assert(json_detail::uniqueFieldNames<T>(), "two fields share a JSON key");
  json_detail::ReadState state;
  state.unknownKeys = unknownKeys;
  if (json_detail::read(value, target, state)) return Error();
  return json_detail::finish(state);
}

// A request body: parseJson(text, limit), then every key must be known (strict).
template <class T>
Error decodeStrict(std::string_view text, T& target, std::size_t limit) {
  Result<Json> doc = parseJson(text, limit);
  if (!doc) return doc.error();
  return fromJson(*doc, target, UnknownKeys::refuse);
}

// The same, but keys the target does not list are skipped (replies of outside services).
template <class T>
Error decodeJson(std::string_view text, T& target, std::size_t limit) {
  Result<Json> doc = parseJson(text, limit);
  if (!doc) return doc.error();
  return fromJson(*doc, target, UnknownKeys::ignore);
}

// The JSON value of v: for a record, an object with its fields in the listed order.
template <class T>
Json toJson(const T& v) {
  if constexpr (JsonBound<T>) static_assert(json_detail::uniqueFieldNames<T>(), "two fields share a JSON key");
  Json out;
  json_detail::write(out, v);
  return out;
}

template <JsonBound T>
std::string encodeJson(const T& v) {
  return encodeJson(toJson(v));
}

template <JsonBound T>
std::string encodeReply(const T& v) {
  return encodeReply(toJson(v));
}

}  // namespace zelt
