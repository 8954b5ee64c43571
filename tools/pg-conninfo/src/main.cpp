// pg-conninfo: runs a program, for scripts/load_osm.sh its psql, on the server that the libpq
// connection string of --connection describes, without that string or its pairs on any command
// line, where every user of the machine can read them.
//
//   PATHORN_CONNINFO=STRING pg-conninfo FILE [PROGRAM [ARGUMENT...]]
//
// libpq itself reads the string: keyword=value pairs with their quoting, or a postgresql:// or
// postgres:// URI. One it cannot read, one that holds a password and one that names a database are
// refused with a message that never shows the string. Otherwise FILE is written, readable by its
// owner alone: the string's pairs as a service of their own, over the values of the service that
// the string or PGSERVICE names (libpq reads only one service), and PROGRAM runs with
// PGSERVICEFILE and PGSERVICE naming that service. Its settings then rank as libpq ranks them:
// the string's over the service's over the environment's over the defaults. A password of the
// user's service reaches PROGRAM through PGPASSWORD, where the service ranks it, never through
// FILE. A string without pairs changes nothing: PROGRAM runs as it would have. Without PROGRAM
// only the checks are made and FILE written.

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* USAGE =
    "usage: PATHORN_CONNINFO=STRING pg-conninfo FILE [PROGRAM [ARGUMENT...]]\n";
constexpr const char* SERVICE = "pathorn";

using Settings = std::map<std::string, std::string>;

// A refusal: its message names keywords at most, never a value.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Settings set_values(const PQconninfoOption* options) {
  Settings s;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) s[o->keyword] = o->val;
  }
  return s;
}

// The pairs of the string, as libpq reads them. Its own parse errors quote the string, so they
// are not shown.
Settings string_pairs(const char* text) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text, &error);
  if (!options) {
    PQfreemem(error);
    throw Refusal(
        "--connection is no connection string that libpq reads (keyword=value pairs, or a "
        "postgresql:// URI); it is not shown here");
  }
  Settings pairs = set_values(options);
  PQconninfoFree(options);
  if (pairs.contains("password")) {
    throw Refusal("--connection holds a password; give it through PGPASSWORD or ~/.pgpass instead");
  }
  if (pairs.contains("sslpassword")) {
    throw Refusal(
        "--connection holds a password (sslpassword); give it and the other settings in a "
        "service file of your own (PGSERVICE) instead");
  }
  if (pairs.contains("dbname")) {
    throw Refusal("--connection names a database (dbname); give it with --db instead");
  }
  for (const auto& [keyword, value] : pairs) {
    // A service file holds one line per setting and drops white space at its end.
    if (value.find_first_of("\r\n") != std::string::npos ||
        (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))) {
      throw Refusal("--connection: the value of " + keyword +
                    " holds a line break or ends in white space, which cannot be passed on");
    }
  }
  return pairs;
}

// The values that the service `name` sets, found by libpq itself. libpq reports a service it
// cannot find or read only when it connects: a start with an invalid sslmode stops before any
// network use, and it has read the service once it holds the settings (that sslmode among them).
// For the values, every other source that libpq consults (the variables of the environment, the
// defaults built in) is masked by a value no service line holds.
Settings service_values(const std::string& name) {
  const char* const invalid = "-";
  const char* const keywords[] = {"service", "sslmode", nullptr};
  const char* const values[] = {name.c_str(), invalid, nullptr};
  PGconn* start = PQconnectStartParams(keywords, values, 0);
  PQconninfoOption* used = start ? PQconninfo(start) : nullptr;
  const bool read = used && set_values(used)["sslmode"] == invalid;
  const std::string error = start ? PQerrorMessage(start) : "out of memory";
  PQconninfoFree(used);
  PQfinish(start);
  if (!read) throw Refusal(error.substr(0, error.find_last_not_of('\n') + 1));

  const std::string mask = "\x01";
  std::map<std::string, std::optional<std::string>> saved;
  PQconninfoOption* defaults = PQconndefaults();
  if (!defaults) throw Refusal("out of memory");
  for (const PQconninfoOption* o = defaults; o->keyword; ++o) {
    if (!o->envvar || std::strcmp(o->keyword, "service") == 0) continue;
    const char* v = std::getenv(o->envvar);
    saved[o->envvar] = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv(o->envvar, mask.c_str(), 1);
  }
  PQconninfoFree(defaults);
  const char* service_variable = std::getenv("PGSERVICE");
  const std::optional<std::string> saved_service =
      service_variable ? std::optional<std::string>(service_variable) : std::nullopt;
  ::setenv("PGSERVICE", name.c_str(), 1);
  PQconninfoOption* merged = PQconndefaults();
  for (const auto& [variable, value] : saved) {
    if (value)
      ::setenv(variable.c_str(), value->c_str(), 1);
    else
      ::unsetenv(variable.c_str());
  }
  if (saved_service)
    ::setenv("PGSERVICE", saved_service->c_str(), 1);
  else
    ::unsetenv("PGSERVICE");
  if (!merged) throw Refusal("out of memory");
  Settings s;
  for (const auto& [keyword, value] : set_values(merged)) {
    if (value != mask && keyword != "service") s[keyword] = value;
  }
  PQconninfoFree(merged);
  return s;
}

// FILE with the service, created for its owner alone (or emptied, when this run made it before).
void write_service_file(const std::string& path, const Settings& settings) {
  std::string text = std::string("[") + SERVICE + "]\n";
  for (const auto& [keyword, value] : settings) text += keyword + "=" + value + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(USAGE, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const char* text = std::getenv("PATHORN_CONNINFO");
  try {
    Settings settings = string_pairs(text ? text : "");
    if (!settings.empty()) {
      const char* service_variable = std::getenv("PGSERVICE");
      const auto named = settings.find("service");
      const std::string service = named != settings.end() ? named->second
                                  : service_variable      ? service_variable
                                                          : "";
      if (named != settings.end()) settings.erase(named);
      if (!service.empty()) {
        Settings from_service = service_values(service);
        if (from_service.contains("sslpassword")) {
          throw Refusal("the service " + service +
                        " holds a password (sslpassword), which cannot be passed on beside "
                        "--connection; give the other settings in that service too");
        }
        if (const auto p = from_service.find("password"); p != from_service.end()) {
          ::setenv("PGPASSWORD", p->second.c_str(), 1);
          from_service.erase(p);
        }
        settings.merge(from_service);  // the string's pairs stay where both set a keyword
      }
      write_service_file(argv[1], settings);
      ::setenv("PGSERVICEFILE", argv[1], 1);
      ::setenv("PGSERVICE", SERVICE, 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  ::unsetenv("PATHORN_CONNINFO");
  if (argc < 3) return 0;
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "pg-conninfo: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
