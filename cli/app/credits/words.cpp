// Ledger entries told as sentences, the credits panel, the credits report and
// the statement's CSV text.
#include "cli/app/credits/words.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"

namespace tovrin::app::credits {
namespace {

using central::EntryView;

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

std::string words(std::uint64_t micros) { return credits_words(micros); }

LinePiece plain(std::string text) { return {std::move(text), Tone::plain}; }
LinePiece amount(std::string text) { return {std::move(text), Tone::amount}; }

// Who a delegation or revocation is about: the agent's name and the computer's,
// or the label alone.
struct Who {
  std::optional<std::string> agent;
  std::string name;
};

Who who_of(const EntryView& e) {
  const std::string label = e.device ? outside_line(*e.device) : "a device";
  if (label.size() >= 5 && label.ends_with(" code") && label.size() > 5)
    return {"tovrin code", label.substr(0, label.size() - 5)};
  if (label.size() >= 8 && label.ends_with(" session") && label.size() > 8)
    return {"tovrin's proxy", label.substr(0, label.size() - 8)};
  return {std::nullopt, label};
}

std::vector<LinePiece> kind_pieces(const EntryView& e) {
  const std::string& k = e.kind;
  if (k == "open") return {{"your account opened", Tone::opening}};
  if (k == "grant") return {amount("+" + words(magnitude(e.change))), plain(" to start with")};
  if (k == "hold" && e.paid) return {plain("reserved up to "), amount(words(e.max.value_or(0))), plain(" for an answer")};
  if (k == "settle" && e.paid)
    return {amount(words(e.charged.value_or(0))), plain(" for an answer · "),
            amount(format_micro_amount(e.fee.value_or(0))), plain(" fee to the shared account")};
  if (k == "settle") return {amount("+" + words(magnitude(e.ripening))), plain(" pending, for hosting")};
  if (k == "release" && e.paid) {
    if (e.change > 0) return {plain("a reservation given back: "), amount("+" + words(magnitude(e.change)))};
    return {plain("a reservation closed")};
  }
  if (k == "vest") return {amount(words(magnitude(e.ripening))), plain(" pending, now yours to spend")};
  if (k == "slash") {
    if (e.change > 0) return {amount("+" + words(magnitude(e.change))), plain(" back: the host that answered was caught")};
    return {amount(words(magnitude(e.ripening))), plain(" taken back: a check found the work wasn't as signed")};
  }
  if (k == "expire") {
    std::string text = words(magnitude(e.change));
    for (auto at = text.find(" credit"); at != std::string::npos; at = text.find(" credit", at + 16))
      text.replace(at, 7, " starting credit");
    return {amount(std::move(text)), plain(" expired")};
  }
  if (k == "donate") return {amount(words(magnitude(e.change))), plain(" given to the shared account")};
  if (k == "delegate") {
    Who w = who_of(e);
    std::string lead = w.agent ? fmt::format("{} on {} may spend up to ", *w.agent, w.name)
                               : fmt::format("{} may spend up to ", w.name);
    return {plain(std::move(lead)), amount(words(e.max.value_or(0))), plain(" a day")};
  }
  if (k == "revoke") {
    Who w = who_of(e);
    return {plain(w.agent ? fmt::format("{} on {} ended; its key can't spend any more", *w.agent, w.name)
                          : fmt::format("{} can't spend for you any more", w.name))};
  }
  return {plain(outside_line(k))};
}

std::string signed_amount(std::int64_t v) { return (v < 0 ? "-" : "") + format_micro_amount(magnitude(v)); }

}  // namespace

std::vector<LinePiece> credits_ledger_line(const EntryView& e) {
  std::vector<LinePiece> pieces = kind_pieces(e);
  if (e.kind == "hold" && e.device) pieces.push_back(plain(", on " + outside_line(*e.device)));
  if (e.until_ms) {
    if (e.kind == "delegate" || e.kind == "grant") pieces.push_back(plain(", until " + format_month_day(*e.until_ms)));
    else if (e.kind == "settle" && !e.paid) pieces.push_back(plain(", spendable " + format_month_day(*e.until_ms)));
  }
  return pieces;
}

std::string ledger_line_text(const EntryView& e) {
  std::string text;
  for (const auto& p : credits_ledger_line(e)) text += p.text;
  return text;
}

std::string local_date_text(std::uint64_t ms) {
  std::int64_t seconds = static_cast<std::int64_t>(ms / 1000);
  std::tm tm{};
  if (auto offset = fixed_utc_offset_minutes()) {
    const std::time_t t = static_cast<std::time_t>(seconds + std::int64_t(*offset) * 60);
    if (!gmtime_r(&t, &tm)) return {};
  } else {
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (!localtime_r(&t, &tm)) return {};
  }
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string credits_lines(const Balances& b) {
  std::string text = fmt::format("You can spend {} credits ({} starting, {} earned).\n", format_micro_amount(b.spendable),
                                 format_micro_amount(b.promo), format_micro_amount(b.earned));
  if (b.pending != 0)
    text += fmt::format("{} credits are pending: earned by hosting, not spendable yet.\n", format_micro_amount(b.pending));
  if (b.held != 0)
    text += fmt::format("{} credits are reserved for answers still running.\n", format_micro_amount(b.held));
  return text;
}

std::string credits_panel_lines(const std::optional<Balances>& credits,
                                const std::optional<std::vector<EntryView>>& entries) {
  std::string text = credits ? credits_lines(*credits) : "Your credits couldn't be read: tovrin's server didn't answer.\n";
  if (!entries) return text + "Your history couldn't be read: tovrin's server didn't answer.\n";
  if (entries->empty()) return text + "No entries yet.\n";
  text += "Your latest entries, newest first:\n";
  for (const auto& e : *entries) {
    std::string what = ledger_line_text(e);
    for (auto at = what.find(" · "); at != std::string::npos; at = what.find(" · ", at + 2)) what.replace(at, 4, "; ");
    text += fmt::format("  {} {}, entry {}: {} ({}).\n", format_month_day(e.time_ms), format_clock_time(e.time_ms),
                        digits_with_commas(e.index), what, e.ring ? "witnessed" : "not yet witnessed");
  }
  return text;
}

Balances balances_of(const central::AccountView& a) { return Balances{a.spendable, a.promo, a.earned, a.held, a.pending}; }

json::Json credits_json(const std::optional<Balances>& credits) {
  json::Json o = json::Json::object();
  if (credits) {
    o["spendable_micro_seeds"] = credits->spendable;
    o["welcome_micro_seeds"] = credits->promo;
    o["earned_micro_seeds"] = credits->earned;
    o["held_micro_seeds"] = credits->held;
    o["ripening_micro_seeds"] = credits->pending;
  } else {
    o["error"] = std::string(account::kCreditsUnreadWords);
  }
  return o;
}

json::Json credits_report(const std::optional<Balances>& credits, const std::optional<std::vector<EntryView>>& entries) {
  json::Json o = credits_json(credits);
  if (entries) {
    json::Json list = json::Json::array();
    for (const auto& e : *entries) list.push_back(central::entry_view_to_json(e));
    o["entries"] = std::move(list);
  } else {
    o["entries"] = nullptr;
  }
  return o;
}

std::string gift_refusal_error(std::string_view server_words) {
  if (server_words.find("insufficient") != std::string_view::npos)
    return "only earned credits can be given, and there aren't that many: starting credits stay yours to spend";
  return fmt::format("tovrin' server refused the gift: {}", server_words);
}

bool statement_period_valid(std::string_view period) {
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (period.size() == 4) return digits(period);
  if (period.size() != 7 || period[4] != '-' || !digits(period.substr(0, 4)) || !digits(period.substr(5))) return false;
  const int month = (period[5] - '0') * 10 + (period[6] - '0');
  return month >= 1 && month <= 12;
}

std::string statement_csv(const std::vector<EntryView>& entries) {
  std::string text = "date,time,entry,witnessed,what,change,pending,charged,fee to the shared account\n";
  for (const auto& e : entries) {
    std::string what = ledger_line_text(e);
    for (auto at = what.find('"'); at != std::string::npos; at = what.find('"', at + 2)) what.insert(at, 1, '"');
    text += fmt::format("{},{},{},{},\"{}\",{},{},{},{}\n", local_date_text(e.time_ms), format_clock_time(e.time_ms),
                        e.index, e.ring ? "yes" : "", what, signed_amount(e.change), signed_amount(e.ripening),
                        e.charged ? format_micro_amount(*e.charged) : "", e.fee ? format_micro_amount(*e.fee) : "");
  }
  return text;
}

}  // namespace tovrin::app::credits
