// Enums with one name table each: the state machines of the client keep their states as enums,
// and their fixed texts (in JSON, in messages) come from one table per enum.
//
//   enum class TaskState { planned, running, done };
//   template <> struct zelt::EnumNames<TaskState> {
//     static constexpr std::array table{std::pair{TaskState::planned, std::string_view("planned")}, ...};
//   };
//
//   nameOf(TaskState::done)        -> "done"
//   enumFromName<TaskState>("x")   -> nullopt
//
// A named enum is written to JSON as its name and read only from one of the names (core/json.h
// picks this up through JsonCodec). Every value must appear in the table exactly once; nameOf of
// a value outside it is empty.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace zelt {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::table; };

template <NamedEnum E>
constexpr std::string_view nameOf(E value) {
  for (const auto& [v, name] : EnumNames<E>::table) {
    if (v == value) return name;
  }
  return {};
}

template <NamedEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (const auto& [v, n] : EnumNames<E>::table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

template <NamedEnum E>
struct JsonCodec<E> {
  static void write(Json& out, const E& v) { out = std::string(nameOf(v)); }
  static Error read(const Json& in, E& v) {
    if (!in.is_string()) return Error("expected one of the names");
    const std::optional<E> found = enumFromName<E>(in.get_ref<const std::string&>());
    if (!found) return Error("unknown name");
    v = *found;
    return {};
  }
};

}  // namespace zelt
