#pragma once
// The one error mechanism of the system: an exception carrying a chain of messages, outermost
// first. Each layer adds a sentence of context on the way up; the tool prints the chain at the top.
// Expected outcomes (no route, nothing found) are values, never this exception.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velorin_routing::util {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string context, const Error& cause) : chain_(cause.chain_) {
    chain_.insert(chain_.begin(), std::move(context));
  }

  // Messages, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // Adds an outer message (the context of the current one).
  Error& context(std::string message) {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }

 private:
  std::vector<std::string> chain_;
};

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  throw Error(fmt::format(f, std::forward<Args>(args)...));
}

// Runs `body`; an Error escaping it gains `message` as its outer context. Other exceptions
// (for example std::bad_alloc) become the cause of that context.
template <typename F>
decltype(auto) with_context(const std::string& message, F&& body) {
  try {
    return body();
  } catch (Error& e) {
    e.context(message);
    throw;
  } catch (const std::exception& e) {
    throw Error(message, Error(e.what()));
  }
}

// The operating system's message for an errno value ("No such file or directory"), as an error
// of its own: the innermost cause of a failed system call.
Error os_error(int err);

// The report printed on standard error for an error that reaches the top:
// "Error: <outermost>", then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velorin_routing::util
