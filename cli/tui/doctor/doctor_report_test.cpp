// The doctor's report as the person reads it and as --json prints it.
#include "cli/tui/doctor/doctor_report.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui {
namespace {

TEST(DoctorReport, HeadingsFollowTheAreaAsItChanges) {
  // A repeated area after another one gets its heading again; "tovrin" areas stay lower case.
  std::vector<DoctorFinding> r{finding_fine("providers", "model catalog of 2026-12-01 (the copy inside tovrin)"),
                               finding_note("providers", "no provider key here", "tovrin code connect anthropic"),
                               finding_problem("tovrin's server", "x didn't answer within 5 s", "check"),
                               finding_fine("providers", "again")};
  EXPECT_EQ(doctor_report_text(r),
            "\nProviders\n"
            "  (^_^)  model catalog of 2026-12-01 (the copy inside tovrin)\n"
            "  (-_-)  no provider key here\n"
            "         tovrin code connect anthropic\n"
            "\ntovrin's server\n"
            "  (x_x)  x didn't answer within 5 s\n"
            "         check\n"
            "\nProviders\n"
            "  (^_^)  again\n"
            "\n2 fine, 1 note, 1 problem. What doctor found stays on this computer.\n");
  EXPECT_EQ(doctor_problem_count(r), 1u);
}

TEST(DoctorReport, SummaryCountsEachLevel) {
  struct Case {
    int fine, notes, problems;
    const char* line;
  } cases[] = {
      {0, 0, 0, "0 fine, no notes, no problems. What doctor found stays on this computer."},
      {12, 1, 0, "12 fine, 1 note, no problems. What doctor found stays on this computer."},
      {1, 3, 2, "1 fine, 3 notes, 2 problems. What doctor found stays on this computer."},
  };
  for (const Case& c : cases) {
    std::vector<DoctorFinding> r;
    for (int i = 0; i < c.fine; ++i) r.push_back(finding_fine("disk", "f"));
    for (int i = 0; i < c.notes; ++i) r.push_back(finding_note("disk", "n"));
    for (int i = 0; i < c.problems; ++i) r.push_back(finding_problem("disk", "p"));
    EXPECT_EQ(doctor_summary_line(r), c.line);
  }
  EXPECT_EQ(doctor_report_text({}), "\n0 fine, no notes, no problems. What doctor found stays on this computer.\n");
}

TEST(DoctorReport, JsonKeysSortedAndFixOnlyWhenThere) {
  std::vector<DoctorFinding> r{finding_problem("disk", "full", "free some space"), finding_fine("engine", "ok")};
  EXPECT_EQ(json::dump_compact(doctor_findings_json(r)),
            R"([{"area":"disk","fix":"free some space","level":"problem","words":"full"},)"
            R"({"area":"engine","level":"fine","words":"ok"}])");
  EXPECT_EQ(json::dump_compact(doctor_report_json(r)),
            R"({"findings":[{"area":"disk","fix":"free some space","level":"problem","words":"full"},)"
            R"({"area":"engine","level":"fine","words":"ok"}],"problems":1})");
}

TEST(DoctorReport, AreaHeadings) {
  EXPECT_EQ(doctor_area_heading("this computer"), "This computer");
  EXPECT_EQ(doctor_area_heading("tovrin's server"), "tovrin's server");
  EXPECT_EQ(doctor_area_heading("Ledger"), "Ledger");
  EXPECT_EQ(doctor_area_heading(""), "");
}

}  // namespace
}  // namespace tovrin::tui
