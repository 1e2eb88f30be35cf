#include "filing/filing.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace {

constexpr std::string_view kSuffix = ".eml";
constexpr std::string_view kMakeFolder = "Make Folder: ";
constexpr std::string_view kCannotMakeFolder = "Cannot Make Folder: ";
constexpr std::string_view kCannotCheck = "Cannot Check: ";
constexpr std::string_view kCannotCopy = "Cannot Copy: ";
constexpr std::string_view kCannotFlush = "Cannot Flush: ";
constexpr std::string_view kCannotMove = "Cannot Move: ";
constexpr std::string_view kNotUsable = "not a usable name";

void copyFailed(Tally& t, std::string_view AslName, const std::string& fPath,
                int e) {
  t.fail(nameFailText(kCannotCopy, std::string(AslName) + " -> " + fPath, fPath,
                      e));
}

// No "/", "\\" or NUL byte in s.
bool clean(std::string_view s) {
  for (char c : {'/', '\\', '\0'})
    if (std::memchr(s.data(), c, s.size()) != nullptr) return false;
  return true;
}

}  // namespace

const std::string& copyName(std::string_view FolName, std::string_view FileDate,
                            long k, std::string* out) {
  // room for the whole name at once: a path outgrows its room only once
  out->reserve(FolName.size() + FileDate.size() + kSuffix.size() + 22);
  out->assign(FolName).append(1, '/').append(FileDate);
  if (k > 1) out->append(1, '-').append(std::to_string(k));
  return out->append(kSuffix);
}

size_t PathTable::slotOf(std::string_view path, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].key.data() != nullptr &&
         (slots_[i].hash != hash || slots_[i].key != path))
    i = (i + 1) & mask;
  return i;
}

const size_t* PathTable::find(std::string_view path) const {
  if (used_ == 0) return nullptr;
  const Slot& s = slots_[slotOf(path, NameHash()(path))];
  return s.key.data() == nullptr ? nullptr : &s.at;
}

void PathTable::put(std::string_view path, size_t at) {
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.key.data() != nullptr) slots_[slotOf(s.key, s.hash)] = s;
  }
  const size_t hash = NameHash()(path);
  slots_[slotOf(path, hash)] = {path, at, hash};
  ++used_;
}

void PathTable::erase(std::string_view path) {
  if (used_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t i = slotOf(path, NameHash()(path));
  if (slots_[i].key.data() == nullptr) return;
  --used_;
  // the slots after it that it kept from their own move up, so that no
  // look-up stops short at the freed one
  for (size_t j = (i + 1) & mask; slots_[j].key.data() != nullptr;
       j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    const bool between =
        i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (between) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot();
}

void PathTable::clear() {
  if (used_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot());
  used_ = 0;
}

CopyParts partsOf(const Copy& c) {
  const std::string_view p = c.fPath;
  return {p.substr(0, c.folLen),
          c.backup ? std::string_view() : p.substr(c.folLen + 1u, c.dateLen)};
}

Exists Batch::seen(const std::string& path, int* err, Entry* info) const {
  // copies are named inside a folder: a name of the working folder is none
  if (path.find('/') != std::string::npos && byPath.find(path) != nullptr)
    return Exists::present;
  Entry mine;
  return d.exists(path, err, info != nullptr ? info : &mine);
}

bool Batch::makeFolder(const std::string& path, std::string_view made,
                       std::string_view failed, bool* tooLong) {
  if (folders.count(path) != 0) return true;
  int e = 0;
  switch (seen(path, &e)) {
    case Exists::unknown:
      if (tooLong != nullptr && e == ENAMETOOLONG) {
        *tooLong = true;
        return false;
      }
      tally.fail(failText(kCannotCheck, path, e));
      return false;
    case Exists::absent:
      e = d.makeDir(path);
      if (tooLong != nullptr && e == ENAMETOOLONG) {
        *tooLong = true;
        return false;
      }
      changed = changed || e == 0;
      tally.say(std::string(made) + shown(path) + "\n");
      if (e != 0 && e != EEXIST) {
        tally.fail(nameFailText(failed, path, path, e));
        return false;
      }
      break;
    case Exists::present:
      break;
  }
  folders.insert(path);
  return true;
}

bool usable(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && clean(s);
}

bool mProc(const Message& m, const std::string& FileDate,
           const std::string& FolName, Batch* b, long* dep) {
  *dep = kNoCopy;
  // FileDate + ".eml" is never empty, "." or "..": only its bytes matter.
  // Such a copy can never be made, so the message is not held back for it:
  // it moves, and the copy missing from its folder is told.
  auto notUsable = [&] {
    // failText of the copy's path, made in place: a name may be as long
    // as a header line, and is not copied once more to be shown
    std::string text(kCannotCopy);
    text.reserve(kCannotCopy.size() + m.fName.size() + FolName.size() +
                 FileDate.size() + kNotUsable.size() + 16);
    text += shown(m.fName);
    text += " -> ";
    text += shown(FolName);
    text += '/';
    text += shown(FileDate);
    text += kSuffix;
    text += ": ";
    text += kNotUsable;
    text += '\n';
    b->tally.fail(text);
    *dep = kNoCopy;
    return true;
  };
  if (!usable(FolName) || !clean(FileDate)) return notUsable();
  bool tooLong = false;
  if (!b->makeFolder(FolName, kMakeFolder, kCannotMakeFolder, &tooLong))
    return tooLong ? notUsable() : false;

  long k = 0;
  std::string fPath;
  switch (findName(m, FileDate, FolName, b, dep, &k, &fPath)) {
    case Found::failed:
      return false;
    case Found::tooLong:
      return notUsable();
    case Found::same:
      return true;
    case Found::free:
      break;
  }
  Copy c;
  c.AslName = m.fName;
  c.folLen = static_cast<unsigned short>(FolName.size());
  c.dateLen = static_cast<unsigned short>(FileDate.size());
  c.k = static_cast<int>(k);
  if (int e =
          b->d.makeCopy(m.path, m.fd, m.size, m.fHead, FolName, fPath, &c.tmp);
      e != 0) {
    copyFailed(b->tally, m.fName, fPath, e);
    return false;
  }
  const size_t at = b->copies.size();
  c.fPath = std::move(fPath);
  try {
    b->copies.push_back(std::move(c));
    b->byPath.put(b->copies.back().fPath, at);
    madeCopy(m, FileDate, FolName, b, k, at, b->copies.back().tmp.h);
  } catch (...) {
    // Out of memory: the copy is not kept, and its message stays.
    if (b->copies.size() > at) {
      b->byPath.erase(b->copies.back().fPath);
      b->d.dropCopy(&b->copies.back().tmp);
      b->copies.pop_back();
    } else {
      b->d.dropCopy(&c.tmp);
    }
    b->chains.byKey.erase(b->chains.key);
    throw;
  }
  *dep = static_cast<long>(at);
  b->held += static_cast<size_t>(m.size);
  return true;
}

bool Batch::backupCopy(const Message& m, const std::string& folder, long* dep) {
  Copy c;
  c.AslName = m.fName;
  c.backup = true;
  c.fPath.assign(folder).append(1, '/').append(m.fName);
  c.folLen = static_cast<unsigned short>(folder.size());
  if (int e =
          d.makeCopy(m.path, m.fd, m.size, m.fHead, folder, c.fPath, &c.tmp);
      e != 0) {
    tally.fail(
        failText(kCannotMove, std::string(m.fName) + " -> " + c.fPath, e));
    return false;
  }
  const size_t at = copies.size();
  try {
    copies.push_back(std::move(c));
    byPath.put(copies.back().fPath, at);
  } catch (...) {
    if (copies.size() > at) {
      byPath.erase(copies.back().fPath);
      d.dropCopy(&copies.back().tmp);
      copies.pop_back();
    } else {
      d.dropCopy(&c.tmp);
    }
    throw;
  }
  *dep = static_cast<long>(at);
  held += static_cast<size_t>(m.size);
  return true;
}

void Batch::drop(std::string_view AslName, const long* deps, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    if (deps[j] < 0) continue;
    Copy& c = copies[static_cast<size_t>(deps[j])];
    if (c.AslName == AslName) c.dropped = true;
  }
}

bool Batch::named(long i) const {
  return i < 0 || copies[static_cast<size_t>(i)].named;
}

int Batch::nameBackup(long i) {
  Copy& c = copies[static_cast<size_t>(i)];
  if (c.tmp.h == kNone) return ECANCELED;  // its flush failed, and was told
  int e = d.nameCopy(&c.tmp, c.fPath);
  if (e == EEXIST && sameContent(d, std::string(c.AslName), c.fPath)) e = 0;
  if (e != 0)
    tally.fail(
        failText(kCannotMove, std::string(c.AslName) + " -> " + c.fPath, e));
  c.named = e == 0;
  changed = changed || c.named;
  return e;
}

int Batch::flushBackup(long i) {
  return d.flush(copies[static_cast<size_t>(i)].tmp.h);
}

void Batch::clear() {
  for (Copy& c : copies)
    if (c.backup) d.dropCopy(&c.tmp);
  byPath.clear();  // before the paths its keys view
  copies.clear();
  folders.clear();
  held = 0;
}

namespace {

// Makes the data of the batch's copies durable before any is named; false
// for a copy whose flush failed (told), and for all when one flush for the
// batch failed.
void flushCopies(Batch* b, std::vector<bool>* ok) {
  int e = 0;
  switch (b->plan.data) {
    case DataFlush::none:
      break;
    case DataFlush::all:
      e = b->d.flushAll();
      break;
    case DataFlush::oneFile:
      e = b->d.flush(b->copies.back().tmp.h);
      break;
    case DataFlush::allThenFile:
      if ((e = b->d.flushAll()) == 0) e = b->d.flush(b->copies.back().tmp.h);
      break;
    case DataFlush::eachCopy:
      for (size_t i = 0; i < b->copies.size(); ++i) {
        const Copy& c = b->copies[i];
        if (int ce = b->d.flushData(c.tmp.h); ce != 0) {
          (*ok)[i] = false;
          b->tally.fail(failText(kCannotFlush, c.fPath, ce));
        }
      }
      break;
  }
  if (e != 0) {
    b->tally.fail(failText(kCannotFlush, ".", e));
    ok->assign(ok->size(), false);
  }
}

// Where names are not kept in the order they were made, flushes the
// folders that received names (or, where the driver's syncfs writes them
// all, one syncfs; and where only a file's flush reaches the drive, one
// named copy), before any message relies on them. A copy whose folder
// could not be flushed is unmarked.
void flushNames(Batch* b) {
  if (!b->plan.flushNames) return;
  std::unordered_map<std::string_view, int> folders;  // folder -> errno
  Handle last = kNone;
  for (const Copy& c : b->copies) {
    if (!c.named) continue;
    const std::string_view fol = partsOf(c).folder;
    if (folders.emplace(fol, 0).second && !b->plan.namesByAll) {
      int e = b->d.flushFolder(std::string(fol));
      if (e != 0) b->tally.fail(failText(kCannotFlush, std::string(fol), e));
      folders[fol] = e;
    }
    last = c.tmp.h;
  }
  int e = 0;
  if (b->plan.namesByAll && last != kNone && (e = b->d.flushAll()) != 0)
    b->tally.fail(failText(kCannotFlush, ".", e));
  if (e == 0 && b->plan.fileAfterFolders && last != kNone &&
      (e = b->d.flush(last)) != 0)
    b->tally.fail(failText(kCannotFlush, ".", e));
  for (Copy& c : b->copies)
    if (c.named && (e != 0 || folders[partsOf(c).folder] != 0)) c.named = false;
}

// Names copy c, never replacing. The name was taken since it was found
// free: by another program, or by this batch under another letter case
// where the file system ignores case. The same bytes there are the copy;
// else the next number is tried, and c.fPath and its place in b->byPath
// follow it.
void nameCopy(Batch* b, size_t i) {
  Copy& c = b->copies[i];
  int e = b->d.nameCopy(&c.tmp, c.fPath);
  while (e == EEXIST) {
    int xe = 0;
    Entry info;
    if (b->d.exists(c.fPath, &xe, &info) == Exists::absent)
      break;  // a false report
    if (sameContent(b->d, std::string(c.AslName), c.fPath)) {
      e = -1;
      break;
    }
    const CopyParts parts = partsOf(c);
    std::string next;
    copyName(parts.folder, parts.date, ++c.k, &next);
    b->byPath.erase(c.fPath);
    c.fPath = std::move(next);
    b->byPath.put(c.fPath, i);
    e = b->d.nameCopy(&c.tmp, c.fPath);
  }
  if (e <= 0) {
    c.named = true;
    b->changed = b->changed || e == 0;
  } else {
    copyFailed(b->tally, c.AslName, c.fPath, e);
  }
}

}  // namespace

void Batch::nameCopies() {
  if (copies.empty()) return;
  std::vector<bool> ok(copies.size(), true);
  flushCopies(this, &ok);
  for (size_t i = 0; i < copies.size(); ++i) {
    if (ok[i] && !copies[i].backup && !copies[i].dropped) nameCopy(this, i);
    if (tick) tick();
  }
  // A folder swapped for another while its copies were named: the face
  // took back the names it made there, and none of them counts.
  std::vector<std::string> replaced;
  d.checkNamed(&replaced);
  for (const std::string& f : replaced)
    for (Copy& c : copies)
      if (c.named && !c.backup && partsOf(c).folder == f) {
        c.named = false;
        copyFailed(tally, c.AslName, c.fPath, kFolderMoved);
      }
  // A backup copy whose data may not be on the drive is never named.
  for (size_t i = 0; i < copies.size(); ++i)
    if (!ok[i] && copies[i].backup) d.dropCopy(&copies[i].tmp);
  flushNames(this);
  for (Copy& c : copies) {
    if (!c.backup) d.dropCopy(&c.tmp);
    if (tick) tick();
  }
}
