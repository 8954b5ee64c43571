#include "util/error.h"

#include <string_view>
#include <system_error>

#include "util/text.h"

namespace velorin_routing::util {

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces. Messages may quote
// texts from the database or the configuration: other control characters are replaced.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (start > 0) out.append(indent, ' ');
    if (nl == std::string_view::npos) {
      out.append(printable_text(text.substr(start)));
      return;
    }
    out.append(printable_text(text.substr(start, nl - start)));
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

Error os_error(int err) { return Error(std::system_category().message(err)); }

std::string error_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  append_indented(out, chain.front(), 0);
  if (chain.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, chain[1], 4);
  } else if (chain.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += fmt::format("\n{:>5}: ", i - 1);
      append_indented(out, chain[i], 7);
    }
  }
  out += '\n';
  return out;
}

}  // namespace velorin_routing::util
