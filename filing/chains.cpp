#include "filing/chains.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "filing/filing.h"

namespace {

constexpr std::string_view kCannotCheck = "Cannot Check: ";

// The hash of a message held whole, as a name's hash keeps it; false when
// only its first window is held.
bool hashOf(const Message& m, uint32_t* hash) {
  if (!m.whole()) return false;
  *hash = static_cast<uint32_t>(std::hash<std::string_view>()(m.fHead));
  return true;
}

// What a compare learnt of an existing copy beside the answer: the hash
// of its bytes, when it read them whole.
struct ReadHash {
  bool got = false;
  uint32_t hash = 0;
};

// yes when the open file fd (of kind info) holds exactly the bytes of m,
// no when it does not, error (*err) when it could not be read. Files of
// another size are never read. With room (and m held whole) the file is
// read whole into it, one byte past its size asked for too so that a
// longer file shows, and *read gets its hash when it is not m's copy.
Same sameAs(Disk& d, Handle fd, const Entry& info, const Message& m,
            Bytes* room, ReadHash* read, int* err) {
  *err = 0;
  if (!info.regular || info.size != m.size) return Same::no;
  if (room == nullptr || !m.whole())
    return sameBytes(d, fd, m.fd, m.size, m.fHead, err);
  const size_t size = m.fHead.size();
  makeRoom(room, size + 1);
  size_t got = 0;
  if ((*err = d.read(fd, room->p.get(), size + 1, &got)) != 0)
    return Same::error;
  if (got != size) return Same::no;
  const std::string_view bytes(room->p.get(), size);
  if (bytes == m.fHead) return Same::yes;
  read->got = true;
  read->hash = static_cast<uint32_t>(std::hash<std::string_view>()(bytes));
  return Same::no;
}

// The rest of sameFile once the entry is opened as fd, or not (error e).
Same opened(Disk& d, int e, Handle fd, const Message& m, Entry* info, int* err,
            Bytes* room = nullptr, ReadHash* read = nullptr) {
  *err = 0;
  if (e == ELOOP || e == ENXIO) return Same::no;  // a link, a socket
  if ((*err = e) != 0) return Same::error;
  // a folder or a FIFO under the name is no copy, and must not hold the
  // message back for good
  Same r = (*err = d.info(fd, info)) != 0
               ? Same::error
               : sameAs(d, fd, *info, m, room, read, err);
  d.close(fd);
  return r;
}

// sameAs for the entry at path, never followed when it is a link; *info
// tells what it was (not regular when it could not be opened).
Same sameFile(Disk& d, const std::string& path, const Message& m, Entry* info,
              int* err) {
  *info = Entry();
  Handle fd;
  int e = d.openRead(path, true, &fd);
  return opened(d, e, fd, m, info, err);
}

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

  // sameFile of the name numbered k; *read as sameAs tells it.
  Same same(long k, const Message& m, Entry* info, ReadHash* read, int* err) {
    *info = Entry();
    Handle fd;
    int e = useFolder()
                ? d_.openReadIn(dirfd_, baseName(k), true, &fd)
                : d_.openRead(copyName(fol_, date_, k, &path_), true, &fd);
    return opened(d_, e, fd, m, info, err, room_, read);
  }

 private:
  // Names looked up by their whole path before the folder is opened.
  static constexpr int kLooksBeforeFolder = 8;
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
    if (dirfd_ == kNone && ++looks_ > kLooksBeforeFolder && !failed_)
      failed_ = d_.openFolder(fol_, &dirfd_) != 0;
    return dirfd_ != kNone;
  }

  // The name numbered k within the folder.
  const std::string& baseName(long k) {
    copyName(fol_, date_, k, &path_);
    return base_.assign(path_, fol_.size() + 1);
  }

  Disk& d_;
  const std::string& fol_;
  const std::string& date_;
  Bytes* room_;
  std::string path_, base_;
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
Same samePending(const Batch& b, size_t i, const Message& m, Entry* info,
                 int* err) {
  const Copy& c = b.copies[i];
  if ((*err = b.d.info(c.tmp.h, info)) != 0) return Same::error;
  Entry source;
  return sameFile(b.d, std::string(c.AslName), m, &source, err);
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
  std::string path;
  for (const Chain::Unsure& u : ch->unsure) {
    copyName(FolName, FileDate, u.index + 1, &path);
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
bool copyInBatch(const Chain& ch, uint32_t i, size_t* copy) {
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

// Tells the failed check of path: Found::failed, or Found::tooLong
// (for the caller to tell) when the name is too long to stand there.
Found checkFailed(Batch* b, const std::string& path, int e) {
  if (e == ENAMETOOLONG) return Found::tooLong;
  b->tally.fail(failText(kCannotCheck, path, e));
  return Found::failed;
}

Found walk(const Message& m, const std::string& FileDate,
           const std::string& FolName, Batch* b, long* dep, long* k,
           std::string* freeName) {
  Chains& cs = b->chains;
  cs.key.assign(FolName).append(1, '/').append(FileDate);
  auto it = cs.byKey.find(cs.key);
  Chain* ch = it == cs.byKey.end() ? nullptr : &it->second;
  if (ch != nullptr && !settle(ch, FolName, FileDate, *b)) {
    cs.byKey.erase(it);
    ch = nullptr;
  }
  // m's hash, taken only when a file of its size is met
  uint32_t hash = 0;
  int hashed = -1;
  Looker look(b->d, FolName, FileDate, &cs.copy);
  int e = 0;

  // The names known: only the files of m's size can be its copy.
  if (ch != nullptr) {
    auto s = ch->bySize.find(static_cast<uint64_t>(m.size));
    for (uint32_t i = s == ch->bySize.end() ? 0 : s->second.first + 1; i != 0;
         i = ch->names[i - 1].nextSame) {
      Chain::Name& n = ch->names[i - 1];
      if (n.hashed && hashed < 0) hashed = hashOf(m, &hash);
      if (n.hashed && hashed == 1 && n.hash != hash) continue;
      size_t copy = 0;
      Entry info;
      ReadHash read;
      const bool inBatch = n.mine && copyInBatch(*ch, i - 1, &copy);
      const Same same = inBatch ? samePending(*b, copy, m, &info, &e)
                                : look.same(i, m, &info, &read, &e);
      if (same == Same::error)
        return checkFailed(b, copyName(FolName, FileDate, i, freeName), e);
      if (read.got) {  // the next message of this size reads it no more
        n.hashed = 1;
        n.hash = read.hash;
      }
      if (same == Same::yes) {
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
    const std::string& fPath = copyName(FolName, FileDate, n, freeName);
    Entry info;
    Same same = Same::no;
    if (const size_t* p = b->byPath.find(fPath); p != nullptr) {
      same = samePending(*b, *p, m, &info, &e);
      if (same == Same::error) return checkFailed(b, fPath, e);
      Chain::Name name = nameOf(info, true);
      learn()->unsure.push_back(
          {static_cast<uint32_t>(into->names.size()), *p, info.dev, info.ino});
      add(into, name);
      if (same == Same::yes) {
        *dep = static_cast<long>(*p);
        found = Found::same;
        break;
      }
      continue;
    }
    switch (look.exists(n, fPath, &e, &info)) {
      case Exists::unknown:
        return checkFailed(b, fPath, e);
      case Exists::present:
        add(learn(), nameOf(info, false));
        if (info.regular && info.size == m.size) {
          ReadHash read;
          same = look.same(n, m, &info, &read, &e);
          if (same == Same::error) return checkFailed(b, fPath, e);
          if (read.got) {
            into->names.back().hashed = 1;
            into->names.back().hash = read.hash;
          }
        }
        if (same == Same::yes) {
          found = Found::same;  // an existing copy is never rewritten
          break;
        }
        continue;
      case Exists::absent:
        *k = n;  // *freeName is fPath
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
  uint32_t hash = 0;
  n.hashed = hashOf(m, &hash);
  n.hash = hash;
  ch->unsure.push_back(
      {static_cast<uint32_t>(ch->names.size()), copy, info.dev, info.ino});
  add(ch, n);
}
