/*
 * Scans captured output line by line for the target's marker and turns each matching line into its
 * level word followed by the message.
 */
#include "support/log_events.h"

namespace test_support {

std::vector<std::string> log_events(const std::string& out, std::string_view target) {
  std::vector<std::string> events;
  const std::string marker = " " + std::string(target) + ": ";
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // Needs five characters before the marker for the padded level; " INFO net: up" yields "INFO
    // up".
    if (const auto t = line.find(marker); t != std::string::npos && t >= 5) {
      std::string level = line.substr(t - 5, 5);
      level.erase(0, level.find_first_not_of(' '));
      events.push_back(level + " " + line.substr(t + marker.size()));
    }
    start = end + 1;
  }
  return events;
}

}  // namespace test_support
