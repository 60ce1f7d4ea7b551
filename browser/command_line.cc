/*
 * Splits argv into switches and plain arguments by the rules the class states. Each switch is
 * stored twice: in a name-to-value map that keeps the last value for lookups, and in an ordered
 * occurrence list that SwitchArguments replays. GetSetting layers an environment variable under a
 * switch.
 */
#include "browser/command_line.h"

#include <cstdlib>

// A switch given without a value still wins and yields an empty string, so a bare "--color-scheme"
// hides the environment variable.
std::string CommandLine::GetSetting(std::string_view name,
                                    const char* variable) const {
  if (HasSwitch(name))
    return GetSwitchValue(name);
  const char* value = std::getenv(variable);
  return value ? value : "";
}

CommandLine::CommandLine(int argc, const char* const* argv) {
  bool switchesEnded = false;
  // Index 0 is the program name and is skipped.
  for (int i = 1; i < argc; ++i)
    ParseArgument(argv[i], switchesEnded);
}

CommandLine::CommandLine(const std::vector<std::string>& argv) {
  bool switchesEnded = false;
  for (size_t i = 1; i < argv.size(); ++i)
    ParseArgument(argv[i], switchesEnded);
}

void CommandLine::ParseArgument(const std::string& argument,
                                bool& switchesEnded) {
  // A lone "-", any text not starting with '-', and everything after "--" are plain arguments.
  if (switchesEnded || argument.size() < 2 || argument[0] != '-') {
    arguments_.push_back(argument);
    return;
  }
  if (argument == "--") {
    switchesEnded = true;
    return;
  }
  const size_t start = argument[1] == '-' ? 2 : 1;
  const size_t equals = argument.find('=', start);
  // Text like "--=x" has an empty name and stays a plain argument.
  if (equals == start) {
    arguments_.push_back(argument);
    return;
  }
  if (equals == std::string::npos)
    AppendSwitch(std::string_view(argument).substr(start));
  else
    AppendSwitchWithValue(
        std::string_view(argument).substr(start, equals - start),
        std::string_view(argument).substr(equals + 1));
}

bool CommandLine::HasSwitch(std::string_view name) const {
  return switches_.find(name) != switches_.end();
}

std::string CommandLine::GetSwitchValue(std::string_view name) const {
  const auto found = switches_.find(name);
  return found == switches_.end() ? std::string() : found->second;
}

void CommandLine::AppendSwitch(std::string_view name) {
  AppendSwitchWithValue(name, {});
}

void CommandLine::AppendSwitchWithValue(std::string_view name,
                                        std::string_view value) {
  switches_.insert_or_assign(std::string(name), std::string(value));
  occurrences_.emplace_back(name, value);
}

std::vector<std::string> CommandLine::SwitchArguments() const {
  std::vector<std::string> result;
  result.reserve(occurrences_.size());
  for (const auto& [name, value] : occurrences_)
    result.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  return result;
}
