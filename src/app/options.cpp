#include "app/options.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace zelt {

void OptionSet::define(std::string name, Option option) {
  // Defining a name twice is a programming error, caught by the first test that builds the set.
  if (!options_.emplace(std::move(name), std::move(option)).second) throw std::logic_error("option defined twice");
}

void OptionSet::text(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Option{target, "\"" + defaultValue + "\"", std::move(help)});
}

void OptionSet::integer(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Option{target, std::to_string(defaultValue), std::move(help)});
}

void OptionSet::boolean(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Option{target, defaultValue ? "true" : "false", std::move(help)});
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> parseBoolean(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

bool OptionSet::set(const Option& option, std::string_view value) {
  if (auto* const* s = std::get_if<std::string*>(&option.target)) {
    **s = std::string(value);
    return true;
  }
  if (auto* const* i = std::get_if<std::int64_t*>(&option.target)) {
    const auto parsed = parseInteger(value);
    if (!parsed) return false;
    **i = *parsed;
    return true;
  }
  const auto parsed = parseBoolean(value);
  if (!parsed) return false;
  *std::get<bool*>(option.target) = *parsed;
  return true;
}

OptionSet::Outcome OptionSet::parse(const std::vector<std::string>& args) {
  error_.clear();
  remaining_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: the options end here
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "选项格式错误：" + std::string(arg);
      return Outcome::error;
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto found = options_.find(name);
    if (found == options_.end()) {
      if (name == "h" || name == "help") return Outcome::help;
      error_ = "未知选项：-" + std::string(name);
      return Outcome::error;
    }
    const Option& option = found->second;
    if (std::holds_alternative<bool*>(option.target)) {
      if (value && !set(option, *value)) {
        error_ = "选项 -" + std::string(name) + " 的值无效：" + std::string(*value);
        return Outcome::error;
      }
      if (!value) *std::get<bool*>(option.target) = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = "选项 -" + std::string(name) + " 需要一个值";
        return Outcome::error;
      }
      value = args[++i];
    }
    if (!set(option, *value)) {
      error_ = "选项 -" + std::string(name) + " 的值无效：" + std::string(*value);
      return Outcome::error;
    }
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

std::string OptionSet::usage() const {
  std::string out = "用法：" + program_ + " [选项]\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string*>(option.target)) out += " 文本";
    if (std::holds_alternative<std::int64_t*>(option.target)) out += " 整数";
    out += "\n    \t" + option.help + "（默认 " + option.defaultText + "）\n";
  }
  return out;
}

}  // namespace zelt
