#pragma once
// A mapped file that another program truncates (`truncate`, or `cp` over it, which empties it
// first) turns every later read of the lost pages into SIGBUS, wherever in the code that read
// happens. A program that maps such files registers each mapping with the report to print, and
// installs the handler once at start-up: a fault inside a registered mapping then ends the
// process as a command error would, with its report on standard error and status 1. A fault
// anywhere else keeps the behaviour it had without the handler.

#include <cstdint>
#include <memory>
#include <string>

namespace velorin_routing::util {

// One registered mapping; the registration ends with the object (before the range is unmapped).
// Without a free slot (more than a few dozen mappings at once) the range stays unregistered and a
// fault on it is a plain bus error.
class MappingFaultReport {
 public:
  MappingFaultReport() = default;
  // `report`: the text for standard error, in the form of util::error_report.
  MappingFaultReport(const void* data, std::uint64_t size, std::string report);
  MappingFaultReport(MappingFaultReport&& other) noexcept;
  MappingFaultReport& operator=(MappingFaultReport&& other) noexcept;
  MappingFaultReport(const MappingFaultReport&) = delete;
  MappingFaultReport& operator=(const MappingFaultReport&) = delete;
  ~MappingFaultReport();

 private:
  void release();
  int slot_ = -1;
  std::unique_ptr<const std::string> report_;  // on the heap: the handler keeps its address
};

// Installs the SIGBUS handler for registered mappings and gives standard output a buffer the
// handler can write out, so that the report follows what was already printed, as the top level's
// would. Call at start-up, before anything is written to standard output.
void exit_on_mapping_faults();

}  // namespace velorin_routing::util
