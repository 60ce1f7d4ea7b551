#ifndef BROWSER_COMMAND_LINE_H_
#define BROWSER_COMMAND_LINE_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process command line in the engine's switch syntax: "--name" or
// "--name=value" (a single "-" works too), "--" ends the switches. A switch
// given twice keeps its last value for lookups and both occurrences in the
// argument list.
class CommandLine {
 public:
  CommandLine() = default;
  CommandLine(int argc, const char* const* argv);
  explicit CommandLine(const std::vector<std::string>& argv);

  bool HasSwitch(std::string_view name) const;
  // Empty when absent or given without a value.
  std::string GetSwitchValue(std::string_view name) const;
  // A setting that a switch or an environment variable gives; the switch
  // wins. Empty when neither is there.
  std::string GetSetting(std::string_view name, const char* variable) const;

  void AppendSwitch(std::string_view name);
  void AppendSwitchWithValue(std::string_view name, std::string_view value);

  // Every switch occurrence in order, as "--name" / "--name=value".
  std::vector<std::string> SwitchArguments() const;
  const std::vector<std::string>& Arguments() const { return arguments_; }

 private:
  void ParseArgument(const std::string& argument, bool& switchesEnded);

  std::vector<std::pair<std::string, std::string>> occurrences_;
  std::map<std::string, std::string, std::less<>> switches_;
  std::vector<std::string> arguments_;
};

#endif  // BROWSER_COMMAND_LINE_H_
