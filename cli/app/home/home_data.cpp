// The home application's snapshot from the status picture.
#include "cli/app/home/home_data.hpp"

#include "base/text.hpp"

namespace tovrin::app::home {

std::string chat_server_note_words(status::ServerNote note) {
  switch (note) {
    case status::ServerNote::groups_only:
      return "set up for private groups only: your groups answer, and the public network needs an account";
    case status::ServerNote::not_set_up: return "not set up on this computer yet: tovrin init";
    case status::ServerNote::late: return "tovrin' server didn't answer within 3 s";
    case status::ServerNote::device_refused:
      return "this computer isn't authorized to spend for the account: see tovrin whoami";
    case status::ServerNote::unreadable: break;
  }
  return "your credits couldn't be read from tovrin' server";
}

HomeSnapshot home_snapshot_from_status(const status::StatusSnapshot& s, bool set_up) {
  HomeSnapshot h;
  h.set_up = set_up;
  h.now_s = static_cast<std::int64_t>(s.now);
  h.title = outside_line(s.machine);
  h.about = outside_line(s.hosting.text);
  if (s.served) h.tonight = Tonight{s.served->jobs, outside_line(s.served->since)};
  h.species = static_cast<std::uint8_t>(s.species);
  h.place = s.place;
  h.cost_cap = s.budget;
  if (s.model) h.model = outside_line(*s.model);
  h.history = s.entries;
  h.forest = s.forest;
  h.balances = s.credits;
  if (s.credits) {
    h.spendable = s.credits->spendable;
    h.pending = s.credits->pending;
  }
  h.credits_problem = s.note;
  if (s.note_kind) h.chat_note = chat_server_note_words(*s.note_kind);
  // The local picture carries neither; the server's part always brings one.
  h.central_asked = s.credits.has_value() || s.note.has_value();
  for (const auto& row : s.account_summary) h.account_rows.emplace_back(row.heading, outside_line(row.text));
  return h;
}

}  // namespace tovrin::app::home
