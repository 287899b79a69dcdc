// HTTP dates in their three forms (the fixed-length form, RFC 850's and asctime's).
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/app/central/client.hpp"
#include "base/http_types.hpp"

namespace tovrin::app::central {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// A cursor over the value that takes fixed pieces or fails.
struct Cursor {
  std::string_view s;
  bool ok = true;

  void literal(std::string_view text) {
    if (ok && s.starts_with(text)) s.remove_prefix(text.size());
    else ok = false;
  }
  int digits(std::size_t count) {
    int v = 0;
    if (!ok || s.size() < count) return ok = false, 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(count);
    return v;
  }
  template <std::size_t N>
  int word(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; ok && i < N; ++i)
      if (s.starts_with(words[i])) {
        s.remove_prefix(words[i].size());
        return int(i);
      }
    ok = false;
    return 0;
  }
  void time(Fields& f) {
    f.hour = digits(2);
    literal(":");
    f.minute = digits(2);
    literal(":");
    f.second = digits(2);
  }
  bool done() const { return ok && s.empty(); }
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> fixed_form(std::string_view v) {
  Cursor c{v};
  Fields f;
  c.word(kDays);
  c.literal(", ");
  f.day = c.digits(2);
  c.literal(" ");
  f.month = c.word(kMonths) + 1;
  c.literal(" ");
  f.year = c.digits(4);
  c.literal(" ");
  c.time(f);
  c.literal(" GMT");
  return c.done() ? std::optional<Fields>(f) : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a year more than 50 years ahead is the century before.
std::optional<Fields> rfc850_form(std::string_view v, int this_year) {
  Cursor c{v};
  Fields f;
  c.word(kLongDays);
  c.literal(", ");
  f.day = c.digits(2);
  c.literal("-");
  f.month = c.word(kMonths) + 1;
  c.literal("-");
  const int yy = c.digits(2);
  c.literal(" ");
  c.time(f);
  c.literal(" GMT");
  if (!c.done()) return std::nullopt;
  f.year = this_year / 100 * 100 + yy;
  if (f.year > this_year + 50) f.year -= 100;
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> asctime_form(std::string_view v) {
  Cursor c{v};
  Fields f;
  c.word(kDays);
  c.literal(" ");
  f.month = c.word(kMonths) + 1;
  c.literal(" ");
  if (c.ok && c.s.starts_with(' ')) {
    c.literal(" ");
    f.day = c.digits(1);
  } else {
    f.day = c.digits(2);
  }
  c.literal(" ");
  c.time(f);
  c.literal(" ");
  f.year = c.digits(4);
  return c.done() ? std::optional<Fields>(f) : std::nullopt;
}

std::optional<std::uint64_t> to_ms(const Fields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{unsigned(f.month)}, day{unsigned(f.day)}};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60 || f.year < 1970) return std::nullopt;
  const auto seconds = sys_days(date).time_since_epoch() / std::chrono::seconds(1) + f.hour * 3600 +
                       f.minute * 60 + f.second;
  return static_cast<std::uint64_t>(seconds) * 1000;
}

}  // namespace

std::optional<std::uint64_t> http_date_ms(std::string_view value) {
  if (!http::visible_header_value(value)) return std::nullopt;
  using namespace std::chrono;
  const int this_year = int(year_month_day(floor<days>(system_clock::now())).year());
  std::optional<Fields> f = fixed_form(value);
  if (!f) f = rfc850_form(value, this_year);
  if (!f) f = asctime_form(value);
  if (!f) return std::nullopt;
  return to_ms(*f);
}

}  // namespace tovrin::app::central
