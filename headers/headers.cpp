#include "headers/headers.h"

#include <cstring>

#include "common/common.h"
#include "common/errors.h"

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
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr",
                                                   "may", "jun", "jul", "aug",
                                                   "sep", "oct", "nov", "dec"};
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

// One header looked for: its name, and the raw value of its first line,
// a view into the text or into own where the line came in pieces.
struct Field {
  std::string_view name;
  std::string_view raw;
  bool found = false;
  std::string* own = nullptr;  // room for a value that spans pieces
};

// Finds, for each of n fields, the first line of a text that starts with
// name + ": ", the text given in pieces (of any size, a line may span any
// number of them). A line starts at offset 0 or after a "\n"; its value
// ends before the "\r\n" or bare "\n" that ends it, or at the end of the
// text (a final "\r" dropped there too).
class FieldScan {
 public:
  FieldScan(Field* f, size_t n) : f_(f), n_(n), left_(n) {
    for (size_t k = 0; k < n; ++k)
      longest_ = std::max(longest_, f[k].name.size() + 2);
    std::memset(first_, 0, sizeof first_);
    markFirsts();
  }

  // The next piece of the text. stable: it stays readable until the
  // fields are used, so values inside it need not be copied. False once
  // every field is found: the rest of the text changes nothing.
  bool feed(std::string_view p, bool stable) {
    size_t i = 0;
    while (i < p.size() && left_ > 0) {
      if (in_ == kStart) {
        // most lines start with a byte no field left can start with
        if (carry_.empty() && !first_[static_cast<unsigned char>(p[i])])
          in_ = kSkip;
        else if (!lineStart(p, &i))
          return true;  // undecided
      }
      if (in_ == kSkip) {
        const void* nl = std::memchr(p.data() + i, '\n', p.size() - i);
        if (nl == nullptr) return true;
        i = static_cast<size_t>(static_cast<const char*>(nl) - p.data()) + 1;
        in_ = kStart;
        continue;
      }
      if (in_ < 0) continue;
      Field& x = f_[in_];
      const void* nl = std::memchr(p.data() + i, '\n', p.size() - i);
      const size_t end =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - p.data())
             : p.size();
      const std::string_view part = p.substr(i, end - i);
      if (nl == nullptr) {  // the value runs on into the next piece
        if (!spans_) x.own->clear();
        x.own->append(part);
        spans_ = true;
        return true;
      }
      if (spans_) {
        x.own->append(part);
        x.raw = *x.own;
      } else if (stable) {
        x.raw = part;
      } else {
        x.own->assign(part);
        x.raw = *x.own;
      }
      found(&x);
      i = end + 1;
    }
    return left_ > 0;
  }

  // The text's end.
  void finish() {
    if (in_ >= 0 && left_ > 0) {
      Field& x = f_[in_];
      x.raw = spans_ ? std::string_view(*x.own) : std::string_view();
      found(&x);
    }
  }

 private:
  static constexpr int kStart = -2, kSkip = -1;

  void found(Field* x) {
    if (!x->raw.empty() && x->raw.back() == '\r') x->raw.remove_suffix(1);
    x->found = true;
    --left_;
    first_[firstOf(x->name)] = false;
    markFirsts();  // another field may start with the same byte
    in_ = kStart;
    spans_ = false;
  }

  // The first byte of name + ": ".
  static unsigned char firstOf(std::string_view name) {
    return static_cast<unsigned char>(name.empty() ? ':' : name[0]);
  }

  // first_[c]: a line starting with byte c may be a field not found yet.
  void markFirsts() {
    for (size_t k = 0; k < n_; ++k)
      if (!f_[k].found) first_[firstOf(f_[k].name)] = true;
  }

  // Whether the have bytes at a start name + ": ": 1 when they do, 0 when
  // they do not, -1 when they are too few to tell but start it.
  static int matchAt(const char* a, size_t have, std::string_view name) {
    if (have > 0 && !name.empty() && a[0] != name[0]) return 0;  // most lines
    const size_t len = name.size() + 2;
    for (size_t j = 0; j < len; ++j) {
      if (j == have) return -1;
      const char want = j < name.size()    ? name[j]
                        : j == name.size() ? ':'
                                           : ' ';
      if (a[j] != want) return 0;
    }
    return 1;
  }

  // At a line start at p[*i] (after the bytes held back in carry_): decides
  // which field, if any, the line is, and moves past its name. False when
  // the piece ends too soon to tell; the bytes are then held back.
  bool lineStart(std::string_view p, size_t* i) {
    std::string_view look = p.substr(*i);
    const size_t held = carry_.size();
    if (held > 0) {
      // only as many bytes as the longest name and ": " can take
      carry_.append(look.substr(0, longest_ - std::min(longest_, held)));
      look = carry_;
    }
    bool maybe = false;
    for (size_t k = 0; k < n_; ++k) {
      if (f_[k].found) continue;
      const std::string_view name = f_[k].name;
      const int r = matchAt(look.data(), look.size(), name);
      if (r < 0) maybe = true;
      if (r <= 0) continue;
      // past the name and ": ", in p
      *i += name.size() + 2 - held;
      in_ = static_cast<int>(k);
      spans_ = false;
      carry_.clear();
      return true;
    }
    if (maybe) {
      if (carry_.empty()) carry_.assign(look);
      *i = p.size();
      return false;
    }
    carry_.clear();
    in_ = kSkip;
    return true;
  }

  Field* f_;
  size_t n_, left_;
  int in_ = kStart;     // kStart, kSkip, or the field whose value runs
  bool spans_ = false;  // that value began in an earlier piece
  size_t longest_ = 0;  // the longest name + ": "
  std::string carry_;   // a line's first bytes, too few to tell its name
  bool first_[256];
};

// The fields of a text held whole.
void findFields(std::string_view t, Field* f, size_t n) {
  FieldScan s(f, n);
  if (s.feed(t, true)) s.finish();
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
      c.digits(2, 2, &min) && min <= 59 && c.is(':') && c.digits(2, 2, &sec) &&
      sec <= 59 && (!c.is('.') || c.digits(1, 9, &frac)) && c.spaces() &&
      (c.is('+') || c.is('-')) && c.digits(4, 4, &zone) && c.i == t.size();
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

// The three fields fSum reads, in its order.
struct Fields {
  Field f[3] = {{"From", {}, false}, {"To", {}, false}, {"Date", {}, false}};
};

// fSum of the found fields into *s, reusing the room its texts have.
void summarize(const Fields& fs, Summary* s) {
  const Field* f = fs.f;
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

void summarize(std::string_view fCon, Summary* s) {
  Fields fs;
  std::string own[3];
  for (int k = 0; k < 3; ++k) fs.f[k].own = &own[k];
  findFields(fCon, fs.f, 3);
  summarize(fs, s);
}

// A text whose room grew past a window for one huge value gives it back,
// so one odd message does not hold memory for the rest of the run.
void letGo(std::string* s) {
  if (s->capacity() > kWindow) std::string().swap(*s);
}

bool zeros(std::string_view p) {
  return !p.empty() && p.front() == '\0' &&
         std::memcmp(p.data(), p.data() + 1, p.size() - 1) == 0;
}

// Reads the open message m->fd of size bytes (as fstat gave them; 0 may
// mean a file whose size says nothing) and sums it up: its first window
// kept in m->head, further windows only read through for the headers, so
// the memory taken does not grow with the message. The size is what was
// read when the file ended sooner, and when its size said nothing.
int scan(Disk& d, Message* m, std::uint64_t size) {
  const size_t expect = size > 0 ? static_cast<size_t>(size) : SIZE_MAX;
  makeRoom(&m->head, kWindow);
  size_t got = 0;
  if (int e = d.read(m->fd, m->head.p.get(), std::min(expect, kWindow), &got);
      e != 0)
    return e;
  m->head.len = got;
  m->fHead = m->head.view();
  Fields fs;
  for (int k = 0; k < 3; ++k) fs.f[k].own = &m->spans[k];
  FieldScan s(fs.f, 3);
  bool more = s.feed(m->fHead, true);
  size_t total = got;
  bool ended = got < std::min(expect, kWindow);
  // A size that says nothing is learnt by reading to the end.
  while ((more || expect == SIZE_MAX) && !ended && total < expect) {
    makeRoom(&m->rest, kWindow);
    if (int e = d.read(m->fd, m->rest.p.get(),
                         std::min(expect - total, kWindow), &got);
        e != 0)
      return e;
    ended = got < std::min(expect - total, kWindow);
    total += got;
    if (more) more = s.feed({m->rest.p.get(), got}, false);
    // A window of zeros may be the start of a hole, which holds no line
    // to look at: it is skipped, as one zero byte, not read through.
    if (more && !ended && expect != SIZE_MAX && zeros({m->rest.p.get(), got})) {
      const std::uint64_t next = d.dataAt(m->fd, total);
      if (next > total) {
        s.feed(std::string_view("\0", 1), false);
        total = static_cast<size_t>(std::min<std::uint64_t>(next, expect));
      }
    }
  }
  if (more) s.finish();
  m->size = ended || expect == SIZE_MAX ? total : expect;
  summarize(fs, &m->sum);
  return 0;
}

}  // namespace

std::string gPart(std::string_view fText, std::string_view pName) {
  std::string own;
  Field f{pName, {}, false, &own};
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

int fRead(Disk& d, std::string_view fName, Message* m) {
  m->fName = fName;
  m->path.assign(fName);
  m->fHead = {};
  m->size = 0;
  for (std::string* t : {&m->sum.fFrom, &m->sum.fTo, &m->sum.fDate,
                         &m->spans[0], &m->spans[1], &m->spans[2]})
    letGo(t);
  int e = 0;
  // A device is never opened: opening one may rewind a tape or hang up a
  // line. Never read through a link: what it points to may be a file the
  // run's user may read and the folder's other users may not, and a link
  // moved into the backup folder would point nowhere.
  m->named = Entry();
  if (d.exists(m->path, &e, &m->named) != Exists::present) return e;
  if (m->named.link) return kLinkedMessage;
  if (m->named.folder) return EISDIR;
  if (!m->named.regular) return ENODEV;
  e = d.openRead(m->path, true, &m->fd);
  if (e == ELOOP || e == EMLINK) return kLinkedMessage;
  if (e != 0) return e;
  Entry& st = m->id;
  if ((e = d.info(m->fd, &st)) != 0) {
  } else if (st.folder) {
    e = EISDIR;
  } else if (!st.regular) {
    e = ENODEV;  // a FIFO, socket or device is not a saved message
  } else {
    if (!m->named.link) m->named = st;
    e = scan(d, m, st.size);
  }
  if (e != 0) {
    d.close(m->fd);
    m->fd = kNone;
    return e;
  }
  return 0;
}
