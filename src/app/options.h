// The client's command line: a small option parser with one grammar for every option.
//
//   -name value    -name=value    --name value    --name=value
//   -flag          -flag=true     -flag=false     (booleans never take the next argument)
//
// Parsing stops at the first argument that is not an option ("-" alone and anything without a
// leading dash); a lone "--" also ends the options and is consumed. Everything after that is
// left to the caller. "-h", "-help" (and their two-dash forms) ask for the usage text, unless an
// option of that name was defined.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelt {

class OptionSet {
public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Define the options and their defaults before parse(). The pointee receives the default at
  // once and the parsed value later; it must outlive parse().
  void text(std::string name, std::string* target, std::string defaultValue, std::string help);
  void integer(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);
  void boolean(std::string name, bool* target, bool defaultValue, std::string help);

  enum class Outcome {
    ok,     // values set; remaining() holds the arguments after the options
    help,   // -h or -help: print usage(), exit with status 0
    error,  // error() says what is wrong; print it and usage(), exit with status 2
  };
  // args excludes the program name.
  Outcome parse(const std::vector<std::string>& args);

  const std::string& error() const noexcept { return error_; }
  const std::vector<std::string>& remaining() const noexcept { return remaining_; }

  // Every option, by name, with its value type, help text and default.
  std::string usage() const;

private:
  struct Option {
    std::variant<std::string*, std::int64_t*, bool*> target;
    std::string defaultText;
    std::string help;
  };
  void define(std::string name, Option option);
  // Sets the option from text; false when the text is not a value of the option's type.
  static bool set(const Option& option, std::string_view value);

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;  // sorted: the usage lists them so
  std::string error_;
  std::vector<std::string> remaining_;
};

// Parses a decimal integer with an optional sign ("+8080", "-1", "0"); nothing else, no spaces.
std::optional<std::int64_t> parseInteger(std::string_view text);
// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False".
std::optional<bool> parseBoolean(std::string_view text);

}  // namespace zelt
