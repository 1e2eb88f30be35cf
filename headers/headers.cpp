#include "headers/headers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

// One header looked for: its name, and the raw value of its first line.
struct Field {
  std::string_view name;
  std::string_view raw;
  bool found = false;
};

// Finds, in one pass over the lines of t, the first line that starts with
// name + ": " for each of the n fields. A line starts at offset 0 or after
// a "\n"; its value ends before the "\r\n" or bare "\n" that ends it, or
// at the end of t (a final "\r" dropped there too).
void findFields(std::string_view t, Field* f, size_t n) {
  size_t left = n, at = 0;
  while (left > 0 && at < t.size()) {
    for (size_t k = 0; k < n; ++k) {
      const std::string_view name = f[k].name;
      if (f[k].found || t.size() - at < name.size() + 2 ||
          t.compare(at, name.size(), name) != 0 ||
          t[at + name.size()] != ':' || t[at + name.size() + 1] != ' ')
        continue;
      const size_t start = at + name.size() + 2;
      size_t end = t.find('\n', start);
      if (end == std::string_view::npos) end = t.size();
      if (end > start && t[end - 1] == '\r') --end;
      f[k].raw = t.substr(start, end - start);
      f[k].found = true;
      --left;
    }
    const void* nl = std::memchr(t.data() + at, '\n', t.size() - at);
    if (nl == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(nl) - t.data()) + 1;
  }
}

// A found value as gPart gives it: the bytes inside its first "<" and the
// next ">" (or to the end) where it holds a "<", trimmed.
std::string_view shape(const Field& f) {
  if (!f.found) return kNotFound;
  std::string_view s = f.raw;
  if (size_t lt = s.find('<'); lt != std::string_view::npos) {
    size_t gt = s.find('>', lt);
    s = gt == std::string_view::npos ? s.substr(lt + 1)
                                     : s.substr(lt + 1, gt - lt - 1);
  }
  return trimView(s);
}

void put2(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// cDate into out, which must hold 17 bytes.
void stamp(std::string_view t, char* out) {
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
  long y = 0, m = 0, d = 0;
  if (fits) civilFrom(daysFrom(year, mon, 1) + day - 1, &y, &m, &d);
  // 0 Jan 0000 carries into year -1, which four digits cannot write.
  if (!fits || y < 0) {
    std::memcpy(out, kZeroStamp.data(), kZeroStamp.size());
    return;
  }
  put2(out, y / 100);
  put2(out + 2, y);
  out[4] = '-';
  put2(out + 5, m);
  out[7] = '-';
  put2(out + 8, d);
  out[10] = '-';
  put2(out + 11, hour);
  put2(out + 13, min);
  put2(out + 15, sec);
}

// fSum into *s, reusing the room its texts already have.
void summarize(std::string_view fCon, Summary* s) {
  Field f[3] = {{"From", {}, false}, {"To", {}, false}, {"Date", {}, false}};
  findFields(fCon, f, 3);
  s->fFrom.assign(shape(f[0]));
  std::string_view to = shape(f[1]);
  s->fTo.assign(to.substr(0, to.find(',')));
  std::string_view date = shape(f[2]);
  if (size_t k = date.find(','); k != std::string_view::npos) {
    std::string_view d = trimView(date.substr(k + 1));
    if (size_t p = d.find('('); p != std::string_view::npos)
      d = trimView(d.substr(0, p));
    char out[17];
    stamp(d, out);
    s->fDate.assign(out, sizeof out);
  } else {
    s->fDate.assign(date);
  }
}

}  // namespace

std::string gPart(std::string_view fText, std::string_view pName) {
  Field f{pName, {}, false};
  findFields(fText, &f, 1);
  return std::string(shape(f));
}

std::string cDate(std::string_view t) {
  char out[17];
  stamp(t, out);
  return std::string(out, sizeof out);
}

Summary fSum(std::string_view fCon) {
  Summary s;
  summarize(fCon, &s);
  return s;
}

int fRead(const std::string& fName, Message* m) {
  m->fName = fName;
  m->fCon = {};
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
    e = readAll(m->fd, st.st_size, &m->buf);
  }
  if (e != 0) {
    closeFd(m->fd);
    m->fd = -1;
    return e;
  }
  m->fCon = m->buf.view();
  summarize(m->fCon, &m->sum);
  return 0;
}
