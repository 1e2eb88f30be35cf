#include "filing/chains.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "filing/filing.h"

namespace {

constexpr std::string_view kCannotCheck = "Cannot Check: ";

// The hash of a message held whole, as a name's sum keeps it; false when
// only its first window is held.
bool sumOf(const Message& m, uint32_t* sum) {
  if (!m.whole()) return false;
  *sum = static_cast<uint32_t>(std::hash<std::string_view>()(m.fHead));
  return true;
}

// 1 when the open file fd (of kind info) holds exactly the bytes of m, 0
// when it does not, -errno when it could not be read. Files of another
// size are never read.
int sameAs(Disk& d, Handle fd, const Entry& info, const Message& m) {
  if (!info.regular || info.size != m.size) return 0;
  return sameBytes(d, fd, m.fd, m.size, m.fHead);
}

// The rest of sameFile once the entry is opened as fd, or not (error e).
int opened(Disk& d, int e, Handle fd, const Message& m, Entry* info) {
  if (e == ELOOP || e == ENXIO) return 0;  // a link, a socket
  if (e != 0) return -e;
  e = d.info(fd, info);
  // a folder or a FIFO under the name is no copy, and must not hold the
  // message back for good
  int r = e != 0 ? -e : sameAs(d, fd, *info, m);
  d.close(fd);
  return r;
}

// sameAs for the entry at path, never followed when it is a link; *info
// tells what it was (not regular when it could not be opened).
int sameFile(Disk& d, const std::string& path, const Message& m,
             Entry* info) {
  *info = Entry();
  Handle fd;
  int e = d.openRead(path, true, &fd);
  return opened(d, e, fd, m, info);
}

// The names of one chain as looked up on disk: after the first few, in
// the folder opened once, so a long walk looks up one component a name.
class Looker {
 public:
  Looker(Disk& d, const std::string& FolName, const std::string& FileDate)
      : d_(d), fol_(FolName), date_(FileDate) {}
  ~Looker() { d_.close(dirfd_); }
  Looker(const Looker&) = delete;
  Looker& operator=(const Looker&) = delete;

  // The existence test of the name numbered k. Asked of k, k + 1, ... in
  // turn, as a walk does: once a walk is long, the names ahead of it are
  // looked up a block at a time, on two threads.
  Exists exists(long k, int* err, Entry* info) {
    if (!useFolder()) return d_.exists(copyName(fol_, date_, k), err, info);
    if (k < from_ || k >= from_ + static_cast<long>(ahead_.size())) {
      if (++inFolder_ <= kBeforeAhead)
        return d_.existsIn(dirfd_, baseName(k), err, info);
      lookAhead(k);
    }
    const Look& l = ahead_[static_cast<size_t>(k - from_)];
    *err = l.err;
    *info = l.info;
    return l.what;
  }

  // sameFile of the name numbered k.
  int same(long k, const Message& m, Entry* info) {
    if (!useFolder()) return sameFile(d_, copyName(fol_, date_, k), m, info);
    *info = Entry();
    Handle fd;
    int e = d_.openReadIn(dirfd_, baseName(k), true, &fd);
    return opened(d_, e, fd, m, info);
  }

 private:
  static constexpr int kFew = 8;
  // Looked up one by one in the folder before looking ahead, and the most
  // looked up ahead at once: at most that many lookups past the chain's end.
  static constexpr int kBeforeAhead = 32;
  static constexpr size_t kMostAhead = 1024;

  void lookAhead(long k) {
    const size_t n =
        std::min(kMostAhead, std::max<size_t>(64, 2 * ahead_.size()));
    std::vector<std::string> names(n);
    for (size_t i = 0; i < n; ++i)
      names[i] = baseName(k + static_cast<long>(i));
    d_.existsMany(fol_, names, &ahead_);
    from_ = k;
  }

  bool useFolder() {
    if (dirfd_ == kNone && ++looks_ > kFew && !failed_)
      failed_ = d_.openFolder(fol_, &dirfd_) != 0;
    return dirfd_ != kNone;
  }

  const std::string& baseName(long k) {
    base_.assign(date_);
    if (k > 1) base_.append(1, '-').append(std::to_string(k));
    return base_.append(".eml");
  }

  Disk& d_;
  const std::string& fol_;
  const std::string& date_;
  std::string base_;
  Handle dirfd_ = kNone;
  int looks_ = 0;
  int inFolder_ = 0;
  long from_ = 0;              // the number of ahead_[0]
  std::vector<Look> ahead_;  // lookups of the names from_, from_ + 1, ...
  bool failed_ = false;        // the folder could not be opened: whole paths
};

// sameAs for b.copies[i], a copy waiting in the batch, told by the message
// it was made from: some FUSE file systems read a file being written as
// zeros until it is flushed. *info is the copy's own.
int samePending(const Batch& b, size_t i, const Message& m, Entry* info) {
  const Copy& c = b.copies[i];
  if (int e = b.d.info(c.tmp.h, info); e != 0) return -e;
  Entry source;
  return sameFile(b.d, std::string(c.AslName), m, &source);
}

void add(Chain* ch, const Chain::Name& n) {
  const auto i = static_cast<uint32_t>(ch->names.size());
  ch->names.push_back(n);
  if (!n.file) return;
  auto [at, fresh] = ch->bySize.try_emplace(n.size, i, i);
  if (!fresh) {
    ch->names[at->second.second].nextSame = i + 1;
    at->second.second = i;
  }
}

Chain::Name nameOf(const Entry& info, bool mine) {
  Chain::Name n{};
  n.file = info.regular;
  n.size = info.regular ? static_cast<uint64_t>(info.size) : 0;
  n.mine = mine;
  return n;
}

// Drops from ch->unsure the copies whose batch has been committed, once
// each stands under its name. False when one does not: what ch says is no
// longer sure, and it must be learnt again.
bool settle(Chain* ch, const std::string& FolName, const std::string& FileDate,
            const Batch& b) {
  size_t done = 0;
  for (const Chain::Unsure& u : ch->unsure) {
    const std::string path = copyName(FolName, FileDate, u.index + 1);
    // Still in the batch: so is every copy made after it.
    if (u.copy < b.copies.size() && b.copies[u.copy].fPath == path) break;
    Entry info;
    int e = 0;
    if (b.d.exists(path, &e, &info) != Exists::present || !info.regular ||
        info.dev != u.dev || info.ino != u.ino)
      return false;
    ++done;
  }
  ch->unsure.erase(ch->unsure.begin(), ch->unsure.begin() + done);
  return true;
}

// The index in the batch of the copy ch->names[i], when it is one of this
// run's that still waits there.
bool waiting(const Chain& ch, uint32_t i, size_t* copy) {
  auto u = std::lower_bound(
      ch.unsure.begin(), ch.unsure.end(), i,
      [](const Chain::Unsure& x, uint32_t v) { return x.index < v; });
  if (u == ch.unsure.end() || u->index != i) return false;
  *copy = u->copy;
  return true;
}

// Room for one more chain: the short ones go when there are too many.
void makeRoomForChain(Chains* cs) {
  if (cs->byKey.size() < Chains::kMaxChains) return;
  std::erase_if(cs->byKey, [](const auto& kv) {
    return kv.second.names.size() < Chains::kLongChain;
  });
}

}  // namespace

std::string copyName(const std::string& FolName, const std::string& FileDate,
                     long k) {
  std::string p;
  p.reserve(FolName.size() + FileDate.size() + 32);
  p += FolName;
  p += '/';
  p += FileDate;
  if (k > 1) {
    p += '-';
    p += std::to_string(k);
  }
  p += ".eml";
  return p;
}

namespace {

Found walk(const Message& m, const std::string& FileDate,
           const std::string& FolName, Batch* b, long* dep, long* k,
           std::string* free) {
  Chains& cs = b->chains;
  cs.key.assign(FolName).append(1, '/').append(FileDate);
  auto it = cs.byKey.find(cs.key);
  Chain* ch = it == cs.byKey.end() ? nullptr : &it->second;
  if (ch != nullptr && !settle(ch, FolName, FileDate, *b)) {
    cs.byKey.erase(it);
    ch = nullptr;
  }
  // m's hash, taken only when a file of its size is met
  uint32_t sum = 0;
  int summed = -1;
  Looker look(b->d, FolName, FileDate);

  // The names known: only the files of m's size can be its copy.
  if (ch != nullptr) {
    auto s = ch->bySize.find(static_cast<uint64_t>(m.size));
    for (uint32_t i = s == ch->bySize.end() ? 0 : s->second.first + 1; i != 0;
         i = ch->names[i - 1].nextSame) {
      const Chain::Name& n = ch->names[i - 1];
      if (n.summed && summed < 0) summed = sumOf(m, &sum);
      if (n.summed && summed == 1 && n.sum != sum) continue;
      size_t copy = 0;
      Entry info;
      const bool inBatch = n.mine && waiting(*ch, i - 1, &copy);
      int same =
          inBatch ? samePending(*b, copy, m, &info) : look.same(i, m, &info);
      if (same < 0) {
        fail(failText(kCannotCheck,
                      copyName(FolName, FileDate, i),
                      -same));
        return Found::failed;
      }
      if (same == 1) {
        if (inBatch) *dep = static_cast<long>(copy);
        return Found::same;
      }
    }
  }

  // The names not known yet, in order, each learnt on the way.
  // A chain not known yet is made once the walk gets past its first name.
  std::optional<Chain> fresh;
  Chain* into = ch;
  long n = ch != nullptr ? static_cast<long>(ch->names.size()) + 1 : 1;
  auto learn = [&]() {
    if (into == nullptr) into = &fresh.emplace();
    return into;
  };
  Found found = Found::free;
  for (;; ++n) {
    std::string fPath = copyName(FolName, FileDate, n);
    Entry info;
    int same = 0;
    if (auto p = b->pending.find(fPath); p != b->pending.end()) {
      same = samePending(*b, p->second, m, &info);
      if (same < 0) {
        fail(failText(kCannotCheck, fPath, -same));
        return Found::failed;
      }
      Chain::Name name = nameOf(info, true);
      learn()->unsure.push_back({static_cast<uint32_t>(into->names.size()),
                                 p->second, info.dev, info.ino});
      add(into, name);
      if (same == 1) {
        *dep = static_cast<long>(p->second);
        found = Found::same;
        break;
      }
      continue;
    }
    int e = 0;
    switch (look.exists(n, &e, &info)) {
      case Exists::unknown:
        fail(failText(kCannotCheck, fPath, e));
        return Found::failed;
      case Exists::present:
        add(learn(), nameOf(info, false));
        if (info.regular && info.size == m.size) {
          same = look.same(n, m, &info);
          if (same < 0) {
            fail(failText(kCannotCheck, fPath, -same));
            return Found::failed;
          }
        }
        if (same == 1) {
          found = Found::same;  // an existing copy is never rewritten
          break;
        }
        continue;
      case Exists::absent:
        *k = n;
        *free = std::move(fPath);
        break;
    }
    break;
  }
  // A walk that went no further than the first name is not kept.
  if (ch == nullptr && n > 1) {
    makeRoomForChain(&cs);
    cs.byKey.emplace(cs.key, std::move(*fresh));
  }
  return found;
}

}  // namespace

Found findName(const Message& m, const std::string& FileDate,
               const std::string& FolName, Batch* b, long* dep, long* k,
               std::string* fPath) {
  *dep = -1;
  try {
    return walk(m, FileDate, FolName, b, dep, k, fPath);
  } catch (...) {
    // Out of memory half way: what the chain holds may lack a name.
    b->chains.byKey.erase(b->chains.key);
    throw;
  }
}

void madeCopy(const Message& m, const std::string& FileDate,
              const std::string& FolName, Batch* b, long k, size_t copy,
              Handle fd) {
  if (k <= 1) return;
  Chains& cs = b->chains;
  cs.key.assign(FolName).append(1, '/').append(FileDate);
  auto it = cs.byKey.find(cs.key);
  if (it == cs.byKey.end()) return;
  Chain* ch = &it->second;
  Entry info;
  if (b->d.info(fd, &info) != 0) {
    cs.byKey.erase(it);  // the copy could not be told again: learn anew
    return;
  }
  Chain::Name n{};
  n.file = 1;
  n.size = static_cast<uint64_t>(m.size);
  n.mine = 1;
  uint32_t sum = 0;
  n.summed = sumOf(m, &sum);
  n.sum = sum;
  ch->unsure.push_back(
      {static_cast<uint32_t>(ch->names.size()), copy, info.dev, info.ino});
  add(ch, n);
}
