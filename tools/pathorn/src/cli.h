#pragma once
// The command line of `pathorn`: the commands, their options and how a list of words becomes one
// `Cli` value. The parser never prints or exits; it returns either the parsed value or a `Stop`
// (help text or usage error) that `main` writes out before ending with its status.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pathorn::cli {

struct Calculate {
  std::string config_dir;
  std::string target;
  std::optional<double> start_lat;
  std::optional<double> start_lon;
  std::optional<double> end_lat;
  std::optional<double> end_lon;
  std::optional<std::string> start_address;
  std::optional<std::string> end_address;
  double bbox_margin = 0.0;
  std::optional<std::string> profile;
  std::optional<std::vector<std::string>> avoid_tolls;
  std::optional<std::vector<std::string>> allow_tolls;
  bool allow_all_tolls = false;
  std::optional<double> initial_charge;
  std::optional<double> min_charge;
  std::optional<std::string> output;
};

struct CalculateFast {
  std::string graph_file;
  std::string config_dir;
  std::string target;
  std::optional<double> start_lat;
  std::optional<double> start_lon;
  std::optional<double> end_lat;
  std::optional<double> end_lon;
  std::optional<std::string> start_address;
  std::optional<std::string> end_address;
  std::string profile;
  std::optional<std::vector<std::string>> avoid_tolls;
  bool allow_all_tolls = false;
  std::optional<double> initial_charge;
  std::optional<double> min_charge;
  std::optional<std::string> output;
  std::uint64_t max_steps = 0;
};

struct Analyse {
  std::string config_dir;
  std::string target;
  std::optional<double> bbox_margin;
  std::optional<std::string> output;
};

using Commands = std::variant<Calculate, CalculateFast, Analyse>;

struct Cli {
  Commands command;
};

enum class Stream { Out, Err };

// The parser's answer when the run ends without a command: the text to write, where, and the
// process exit status (0 for requested help, 2 for a rejected or empty command line).
struct Stop {
  std::string text;
  Stream stream = Stream::Err;
  int status = 2;
};

// Whether help and error texts carry ANSI escapes, decided per stream.
struct Colours {
  bool out = false;
  bool err = false;
};

// `args` are the process arguments including the program's own name first.
std::variant<Cli, Stop> parse(std::span<const std::string> args, Colours colours = {});

// The colour variables as found in the environment; nullptr when unset.
struct ColourEnv {
  const char* no_color = nullptr;
  const char* clicolor = nullptr;
  const char* clicolor_force = nullptr;
  const char* term = nullptr;
  const char* ci = nullptr;
};

// The colour rule for one stream: a non-empty NO_COLOR turns colour off; otherwise
// CLICOLOR_FORCE set and not "0" forces it; otherwise CLICOLOR=0 turns it off; otherwise colour
// needs a terminal with CLICOLOR set, or whose TERM is set and not "dumb", or without TERM
// under CI.
bool colour_enabled(bool is_terminal, const ColourEnv& env);

// Colours for the process's standard output and standard error.
Colours colours_from_env();

// Similarity of two words from 0 to 1 (Jaro-Winkler); near-miss suggestions need more than 0.7.
double similarity(std::string_view a, std::string_view b);

}  // namespace pathorn::cli
