// Fuzzes job-record comment lines: a line that reads must write back to a line
// that reads as the same record.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  using namespace tovrin::rings;
  return {job_record_line(Held{1, 2, "m", "c", 3, 4}), job_record_line(Routed{"group", "pine", 2, true}),
          job_record_line(Counted{1, 2, 3, 4}),
          job_record_line(Settlement{"j", 1, 2, 3, 4, 5, "complete", "b", "n\"\n", 6, 7}),
          ": tovrin-machine desk\n", ": tovrin-held {\"x\":[{\"y\":null}]}\r\n"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::rings;
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto record = job_record_from_line(line);
  if (!record) return 0;
  const std::string written = job_record_line(*record);
  auto again = job_record_from_line(written);
  tovrin::fuzz::check(again.has_value() && *again == *record, "a job record does not survive its own line");
  return 0;
}
