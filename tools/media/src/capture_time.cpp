/*
 * Turns written dates into seconds and seconds back into date and time text. parse_capture_time
 * does the reading and applies a UTC offset where one is written; the readers for file names and
 * tag texts rebuild their input with a "Z" and hand it on, so they give the clock's own digits as
 * if they were UTC. wall_clock_parts reverses that count without any time zone, so such a wall
 * clock comes back with the same date, hour and minute.
 */
#include "zo_media/capture_time.hpp"

#include <fmt/format.h>

#include "text_num.hpp"
#include "zo_contracts/calendar.hpp"
#include "zo_contracts/text.hpp"

namespace zo_media {

namespace {

// A UTF-8 continuation byte has the form 10xxxxxx, so an index on one lies inside a character. An
// index at or past the end counts as a boundary.
bool boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Needs from to be within the text, since substr throws past the end; parse_capture_time checks
// the length first.
std::optional<std::int64_t> field(std::string_view s, std::size_t from, std::size_t to) {
  if (!boundary(s, from) || !boundary(s, to)) return std::nullopt;
  return detail::parse_signed(s.substr(from, to - from));
}

// The characters [from, to) of UTF-8 text (by character count), clipped to the text.
std::string_view chars(std::string_view s, std::size_t from, std::size_t to) {
  // Both ends start at the text's end, so a range past it gives an empty or shortened view.
  std::size_t n = 0, b = s.size(), e = s.size();
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (!boundary(s, i)) continue;
    if (n == from) b = i;
    if (n == to) {
      e = i;
      break;
    }
    ++n;
  }
  return s.substr(b, e - b);
}

// Division in C++ rounds toward zero; this rounds down, for a positive b. One second before the
// epoch, -1 / 86400, gives day -1 instead of 0, which leaves 86399 seconds and so 23:59 of the day
// before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<std::int64_t> parse_capture_time(std::string_view text) {
  std::string_view s = zo_contracts::text::trim_white_space(text);
  // The fixed positions read below, s[10] and the tail from 19 all rely on this length. The
  // separators at 4, 7, 13 and 16 are not looked at.
  if (s.size() < 19) return std::nullopt;
  auto year = field(s, 0, 4);
  auto month = field(s, 5, 7);
  auto day = field(s, 8, 10);
  auto hour = field(s, 11, 13);
  auto minute = field(s, 14, 16);
  auto second = field(s, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  std::string_view tail = s.substr(19);
  // Fractions of a second are skipped, not rounded: ".500+02:00" leaves "+02:00".
  std::size_t k = 0;
  while (k < tail.size() && ((tail[k] >= '0' && tail[k] <= '9') || tail[k] == '.')) ++k;
  tail.remove_prefix(k);

  std::int64_t offset = 0;
  if (tail.empty() || tail == "Z") {
    offset = 0;
  } else if (tail[0] == '+' || tail[0] == '-') {
    std::int64_t sign = tail[0] == '+' ? 1 : -1;
    std::string rest;
    for (char c : tail.substr(1)) {
      if (c != ':') rest.push_back(c);
    }
    if (rest.size() < 2) return std::nullopt;
    auto zh = detail::parse_signed(chars(rest, 0, 2));
    if (!zh) return std::nullopt;
    std::int64_t zm = 0;
    if (rest.size() >= 4) {
      auto m = detail::parse_signed(chars(rest, 2, 4));
      if (!m) return std::nullopt;
      zm = *m;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:11:12+02:00
    // has offset 7200 and counts as 08:11:12 UTC.
    offset = sign * (*zh * 3600 + zm * 60);
  } else {
    return std::nullopt;
  }
  // Four-digit years: the day count and the seconds stay far inside the 64-bit range.
  const std::int64_t days = *zo_contracts::days_from_civil(*year, *month, *day);
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<std::int64_t> wall_clock_from_name(std::string_view name) {
  auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > name.size()) return false;
    for (std::size_t k = from; k < from + n; ++k) {
      if (name[k] < '0' || name[k] > '9') return false;
    }
    return true;
  };
  // Every start is tried until one gives a time. In "VID_20240503_101112.mp4" the date starts at 4
  // and, past the underscore, the time at 13; a date without six digits of time after it is passed
  // over.
  for (std::size_t i = 0; i + 8 <= name.size(); ++i) {
    if (!boundary(name, i) || !boundary(name, i + 8)) continue;
    if (!digits(i, 8) || name[i] != '2' || name[i + 1] != '0') continue;
    std::size_t t;
    if (digits(i + 8, 6)) {
      t = i + 8;
    } else if (i + 8 < name.size() && (name[i + 8] == '_' || name[i + 8] == '-') && digits(i + 9, 6)) {
      t = i + 9;
    } else {
      continue;
    }
    // parse_capture_time puts no range on the time of day, so it is checked here from the digits.
    auto two = [&](std::size_t at) { return (name[at] - '0') * 10 + (name[at + 1] - '0'); };
    // A name's digits that are no time of day are not a capture time.
    if (two(t) > 23 || two(t + 2) > 59 || two(t + 4) > 59) continue;
    std::string iso = fmt::format("{}-{}-{}T{}:{}:{}Z", name.substr(i, 4), name.substr(i + 4, 2),
                                  name.substr(i + 6, 2), name.substr(t, 2), name.substr(t + 2, 2),
                                  name.substr(t + 4, 2));
    if (auto v = parse_capture_time(iso)) return v;
  }
  return std::nullopt;
}

// Keeping 19 characters drops the fraction and the offset: "2024-05-03T10:11:12+02:00" stays
// 10:11:12.
std::optional<std::int64_t> wall_clock_from_text(std::string_view text) {
  std::string_view s = zo_contracts::text::trim_white_space(text);
  std::string head(chars(s, 0, 19));
  head.push_back('Z');
  return parse_capture_time(head);
}

std::pair<std::string, std::string> wall_clock_parts(std::int64_t seconds) {
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t rest = seconds - 86400 * days;
  // Days are counted from 1 March of year 0, in eras of 400 years (146097 days), so that a leap
  // day falls at the end of its year. For seconds 0, era is 4, yoe 369 and doy 306.
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - 146097 * era;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February are 10 and 11 and belong to the next
  // calendar year: mp 10 with yoe 369 in era 4 gives January 1970.
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return {fmt::format("{:04}-{:02}-{:02}", year, month, day),
          fmt::format("{:02}:{:02}", rest / 3600, (rest % 3600) / 60)};
}

}  // namespace zo_media
