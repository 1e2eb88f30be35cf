#include "filing/chains.h"

#include <algorithm>
#include <functional>
#include <limits>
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

// What a compare learnt of an existing copy beside the answer: the hash
// of its bytes, when it read them whole.
struct Sum {
  bool got = false;
  uint32_t sum = 0;
};

// 1 when the open file fd (of kind info) holds exactly the bytes of m, 0
// when it does not, -errno when it could not be read. Files of another
// size are never read. With room (and m held whole) the file is read
// whole into it, one byte past its size asked for too so that a longer
// file shows, and *sum gets its hash when it is not m's copy.
int sameAs(Disk& d, Handle fd, const Entry& info, const Message& m,
           Bytes* room, Sum* sum) {
  if (!info.regular || info.size != m.size) return 0;
  if (room == nullptr || !m.whole())
    return sameBytes(d, fd, m.fd, m.size, m.fHead);
  const size_t size = m.fHead.size();
  makeRoom(room, size + 1);
  size_t got = 0;
  if (int e = d.read(fd, room->p.get(), size + 1, &got); e != 0) return -e;
  if (got != size) return 0;
  const std::string_view bytes(room->p.get(), size);
  if (bytes == m.fHead) return 1;
  sum->got = true;
  sum->sum = static_cast<uint32_t>(std::hash<std::string_view>()(bytes));
  return 0;
}

// The rest of sameFile once the entry is opened as fd, or not (error e).
int opened(Disk& d, int e, Handle fd, const Message& m, Entry* info,
           Bytes* room = nullptr, Sum* sum = nullptr) {
  if (e == ELOOP || e == ENXIO) return 0;  // a link, a socket
  if (e != 0) return -e;
  e = d.info(fd, info);
  // a folder or a FIFO under the name is no copy, and must not hold the
  // message back for good
  int r = e != 0 ? -e : sameAs(d, fd, *info, m, room, sum);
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

// FolName/FileDate[-k].eml for one k after another, in *p, whose room is
// kept.
class ChainPath {
 public:
  ChainPath(const std::string& FolName, const std::string& FileDate,
            std::string* p)
      : p_(*p) {
    p_.reserve(FolName.size() + FileDate.size() + 32);
    p_.assign(FolName).append(1, '/').append(FileDate);
    lead_ = p_.size();
  }
  const std::string& at(long k) {
    p_.resize(lead_);
    if (k > 1) p_.append(1, '-').append(std::to_string(k));
    return p_.append(".eml");
  }

 private:
  std::string& p_;
  size_t lead_;
};

// The names of one chain as looked up on disk: after the first few, in
// the folder opened once, so a long walk looks up one component a name.
class Looker {
 public:
  Looker(Disk& d, const std::string& FolName, const std::string& FileDate,
         Bytes* room)
      : d_(d), fol_(FolName), date_(FileDate), room_(room) {}
  ~Looker() { d_.close(dirfd_); }
  Looker(const Looker&) = delete;
  Looker& operator=(const Looker&) = delete;

  // The existence test of the name numbered k, whose path is path. Asked
  // of k, k + 1, ... in turn, as a walk does: once a walk is long, the
  // chain's end is sought with a few lookups spread ahead, and the names
  // up to it are looked up a block at a time, on two threads.
  Exists exists(long k, const std::string& path, int* err, Entry* info) {
    if (!useFolder()) return d_.exists(path, err, info);
    const Look* l = nullptr;
    if (k >= from_ && k < from_ + static_cast<long>(ahead_.size())) {
      l = &ahead_[static_cast<size_t>(k - from_)];
    } else if (k == endAt_) {
      l = &end_;
    } else {
      if (++inFolder_ <= kBeforeAhead)
        return d_.existsIn(dirfd_, baseName(k), err, info);
      if (endAt_ == 0 || (endAt_ > 0 && k > endAt_)) seekEnd(k);
      if (k == endAt_) {
        l = &end_;
      } else {
        lookAhead(k);
        l = &ahead_[0];
      }
    }
    *err = l->err;
    *info = l->info;
    return l->what;
  }

  // sameFile of the name numbered k; *sum as sameAs tells it.
  int same(long k, const Message& m, Entry* info, Sum* sum) {
    *info = Entry();
    Handle fd;
    int e = useFolder() ? d_.openReadIn(dirfd_, baseName(k), true, &fd)
                        : d_.openRead(copyName(fol_, date_, k), true, &fd);
    return opened(d_, e, fd, m, info, room_, sum);
  }

 private:
  static constexpr int kFew = 8;
  // Looked up one by one in the folder before looking ahead, and the most
  // looked up ahead at once: past the end that was sought, only a block
  // that meets a gap looks up names in vain.
  static constexpr int kBeforeAhead = 32;
  static constexpr size_t kMostAhead = 4096;
  // The first stride of the search for the chain's end, and the farthest
  // it goes.
  static constexpr long kStride = 64;
  static constexpr long kFarthest = std::numeric_limits<long>::max() / 4;

  Look lookUp(long k) {
    Look l;
    l.what = d_.existsIn(dirfd_, baseName(k), &l.err, &l.info);
    return l;
  }

  // From k, the first name not looked up (those below it are taken):
  // names k - 1 + 64, + 128, + 256, ... until one is absent, then halving
  // between the last taken and the first absent, until an absent name
  // follows a taken one. endAt_ is that name (-1 when none was found):
  // the first free name is never past it.
  void seekEnd(long k) {
    long taken = k - 1, stride = kStride;
    Look l;
    for (;;) {
      if (taken > kFarthest) {
        endAt_ = -1;
        return;
      }
      l = lookUp(taken + stride);
      if (l.what == Exists::absent) break;
      if (l.what == Exists::unknown) {
        endAt_ = -1;
        return;
      }
      taken += stride;
      stride *= 2;
    }
    long absent = taken + stride;
    end_ = l;
    while (absent - taken > 1) {
      const long mid = taken + (absent - taken) / 2;
      l = lookUp(mid);
      if (l.what == Exists::present) {
        taken = mid;
      } else if (l.what == Exists::absent) {
        absent = mid;
        end_ = l;
      } else {
        break;  // the blocks go as far as the absent one
      }
    }
    endAt_ = absent;
  }

  // The names from k on, a block of them, never past endAt_.
  void lookAhead(long k) {
    size_t n = std::min(kMostAhead, std::max<size_t>(64, 2 * ahead_.size()));
    if (endAt_ > k) n = std::min(n, static_cast<size_t>(endAt_ - k));
    names_.resize(n);
    for (size_t i = 0; i < n; ++i)
      names_[i].assign(baseName(k + static_cast<long>(i)));
    d_.existsMany(fol_, names_, &ahead_);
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
  Bytes* room_;
  std::string base_;
  Handle dirfd_ = kNone;
  int looks_ = 0;
  int inFolder_ = 0;
  long from_ = 0;              // the number of ahead_[0]
  std::vector<Look> ahead_;  // lookups of the names from_, from_ + 1, ...
  std::vector<std::string> names_;  // their names, room kept
  long endAt_ = 0;  // the end found by seekEnd, -1 for none, 0 not sought
  Look end_;        // the lookup of endAt_
  bool failed_ = false;  // the folder could not be opened: whole paths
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
  Looker look(b->d, FolName, FileDate, &cs.copy);
  ChainPath path(FolName, FileDate, free);

  // The names known: only the files of m's size can be its copy.
  if (ch != nullptr) {
    auto s = ch->bySize.find(static_cast<uint64_t>(m.size));
    for (uint32_t i = s == ch->bySize.end() ? 0 : s->second.first + 1; i != 0;
         i = ch->names[i - 1].nextSame) {
      Chain::Name& n = ch->names[i - 1];
      if (n.summed && summed < 0) summed = sumOf(m, &sum);
      if (n.summed && summed == 1 && n.sum != sum) continue;
      size_t copy = 0;
      Entry info;
      Sum read;
      const bool inBatch = n.mine && waiting(*ch, i - 1, &copy);
      int same = inBatch ? samePending(*b, copy, m, &info)
                         : look.same(i, m, &info, &read);
      if (same < 0) {
        fail(failText(kCannotCheck, copyName(FolName, FileDate, i), -same));
        return Found::failed;
      }
      if (read.got) {  // the next message of this size reads it no more
        n.summed = 1;
        n.sum = read.sum;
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
    const std::string& fPath = path.at(n);
    Entry info;
    int same = 0;
    if (auto p = b->pending.empty() ? b->pending.end() : b->pending.find(fPath);
        p != b->pending.end()) {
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
    switch (look.exists(n, fPath, &e, &info)) {
      case Exists::unknown:
        fail(failText(kCannotCheck, fPath, e));
        return Found::failed;
      case Exists::present:
        add(learn(), nameOf(info, false));
        if (info.regular && info.size == m.size) {
          Sum read;
          same = look.same(n, m, &info, &read);
          if (same < 0) {
            fail(failText(kCannotCheck, fPath, -same));
            return Found::failed;
          }
          if (read.got) {
            into->names.back().summed = 1;
            into->names.back().sum = read.sum;
          }
        }
        if (same == 1) {
          found = Found::same;  // an existing copy is never rewritten
          break;
        }
        continue;
      case Exists::absent:
        *k = n;  // *free is fPath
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
