#include "headers/headers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/common.h"

namespace {

constexpr std::string_view kNotFound = "NotFound";
constexpr std::string_view kZeroStamp = "0001-01-01-000000";

// Reads one field of cDate's layout from t at *i.
struct Cursor {
  std::string_view t;
  size_t i = 0;

  // min to max decimal digits, as many as there are; the value in *v.
  bool digits(int min, int max, int* v) {
    int n = 0;
    *v = 0;
    while (n < max && i < t.size() && t[i] >= '0' && t[i] <= '9') {
      *v = *v * 10 + (t[i++] - '0');
      ++n;
    }
    return n >= min;
  }
  bool spaces() {
    if (i >= t.size() || t[i] != ' ') return false;
    while (i < t.size() && t[i] == ' ') ++i;
    return true;
  }
  bool is(char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  }
  bool month(int* m) {
    static constexpr std::string_view kMonths[] = {
        "jan", "feb", "mar", "apr", "may", "jun",
        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (t.size() - i < 3) return false;
    char low[3];
    for (int k = 0; k < 3; ++k) {
      char c = t[i + k];
      low[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int k = 0; k < 12; ++k) {
      if (std::string_view(low, 3) == kMonths[k]) {
        *m = k + 1;
        i += 3;
        return true;
      }
    }
    return false;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back; months
// and days may run past their ends, which is how a day 0 or 31 Feb carries.
long daysFrom(long y, long m, long d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFrom(long z, long* y, long* m, long* d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

}  // namespace

std::string gPart(std::string_view fText, std::string_view pName) {
  std::string fStr = "\n";
  fStr += pName;
  fStr += ": ";
  size_t start;
  if (fText.substr(0, fStr.size() - 1) == std::string_view(fStr).substr(1)) {
    start = fStr.size() - 1;
  } else {
    size_t pos = fText.find(fStr);
    if (pos == std::string_view::npos) return std::string(kNotFound);
    start = pos + fStr.size();
  }
  size_t end = fText.find('\n', start);
  if (end == std::string_view::npos) end = fText.size();
  if (end > start && fText[end - 1] == '\r') --end;
  std::string_view s = fText.substr(start, end - start);

  if (size_t lt = s.find('<'); lt != std::string_view::npos) {
    size_t gt = s.find('>', lt);
    s = gt == std::string_view::npos ? s.substr(lt + 1)
                                     : s.substr(lt + 1, gt - lt - 1);
  }
  return trim(s);
}

std::string cDate(std::string_view t) {
  Cursor c{t};
  int day, mon, year, hour, min, sec, frac, zone;
  const bool fits =
      c.digits(1, 2, &day) && day <= 31 && c.spaces() && c.month(&mon) &&
      c.spaces() && c.digits(4, 4, &year) && c.spaces() &&
      c.digits(1, 2, &hour) && hour <= 23 && c.is(':') &&
      c.digits(2, 2, &min) && min <= 59 && c.is(':') &&
      c.digits(2, 2, &sec) && sec <= 59 &&
      (!c.is('.') || c.digits(1, 9, &frac)) &&
      c.spaces() && (c.is('+') || c.is('-')) && c.digits(4, 4, &zone) &&
      c.i == t.size();
  if (!fits) return std::string(kZeroStamp);

  long y, m, d;
  civilFrom(daysFrom(year, mon, 1) + day - 1, &y, &m, &d);
  // 0 Jan 0000 carries into year -1, which four digits cannot write.
  if (y < 0) return std::string(kZeroStamp);
  char out[96];
  std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld-%02d%02d%02d", y, m, d,
                hour, min, sec);
  return out;
}

Summary fSum(std::string_view fCon) {
  Summary s{gPart(fCon, "Date"), gPart(fCon, "From"), gPart(fCon, "To")};
  if (size_t k = s.fTo.find(','); k != std::string::npos) s.fTo.resize(k);
  if (size_t k = s.fDate.find(','); k != std::string::npos) {
    std::string d = trim(std::string_view(s.fDate).substr(k + 1));
    if (size_t p = d.find('('); p != std::string::npos)
      d = trim(std::string_view(d).substr(0, p));
    s.fDate = cDate(d);
  }
  return s;
}

int fRead(const std::string& fName, Message* m) {
  m->fName = fName;
  m->fCon.clear();
  int e = openRead(fName, false, &m->fd);
  if (e != 0) return e;
  struct stat st;
  if (retry([&] { return ::fstat(m->fd, &st); }) != 0) {
    e = errno;
  } else if (S_ISDIR(st.st_mode)) {
    e = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    e = ENODEV;  // a FIFO, socket or device is not a saved message
  } else {
    e = readAll(m->fd, st.st_size, &m->fCon);
  }
  if (e != 0) {
    closeFd(m->fd);
    m->fd = -1;
    return e;
  }
  m->sum = fSum(m->fCon);
  return 0;
}
