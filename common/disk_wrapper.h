// A face that hands every call to the face it wraps: the base of the faces
// that change a few calls of another (the dry run, fault injection) and
// leave the rest as they are.
#pragma once

#include <string>
#include <vector>

#include "common/disk.h"

// Every Disk call is passed on unchanged to the Disk given at construction, with its arguments as
// they came and its result returned as is. A subclass overrides only the calls it changes and
// inherits these forwards for the rest.
class DiskWrapper : public Disk {
 public:
  // Only a reference is kept, not a copy: the wrapped Disk must outlive this wrapper, and every
  // forwarded call reaches that one object.
  explicit DiskWrapper(Disk& real) : real_(real) {}

  int openWork() override { return real_.openWork(); }
  int lockWork(bool shared, bool wait) override {
    return real_.lockWork(shared, wait);
  }
  long lockHolder() override { return real_.lockHolder(); }
  void endWork() override { real_.endWork(); }
  FsKind kind() override { return real_.kind(); }
  std::size_t batchLimit() override { return real_.batchLimit(); }
  std::string today() override { return real_.today(); }
  void beginCopies() override { real_.beginCopies(); }
  void endCopies() override { real_.endCopies(); }

  int list(const std::string& folder, bool (*keep)(std::string_view),
           Names* names) override {
    return real_.list(folder, keep, names);
  }
  Exists exists(const std::string& path, int* err, Entry* info) override {
    return real_.exists(path, err, info);
  }
  // The wrapper neither clears nor sizes out. Whatever the wrapped Disk writes there is all the
  // caller gets.
  void existsMany(const std::string& folder,
                  const std::vector<std::string>& names,
                  std::vector<Look>* out) override {
    real_.existsMany(folder, names, out);
  }
  Exists existsIn(Handle h, const std::string& name, int* err,
                  Entry* info) override {
    return real_.existsIn(h, name, err, info);
  }
  int makeDir(const std::string& path) override { return real_.makeDir(path); }
  int removeName(const std::string& path) override {
    return real_.removeName(path);
  }
  bool sameEntry(const std::string& a, const std::string& b) override {
    return real_.sameEntry(a, b);
  }
  int mayWrite(const std::string& folder) override {
    return real_.mayWrite(folder);
  }

  int openRead(const std::string& path, bool nofollow, Handle* h) override {
    return real_.openRead(path, nofollow, h);
  }
  int openReadIn(Handle h, const std::string& name, bool nofollow,
                 Handle* f) override {
    return real_.openReadIn(h, name, nofollow, f);
  }
  int read(Handle h, char* p, std::size_t n, std::size_t* got) override {
    return real_.read(h, p, n, got);
  }
  int readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
             std::size_t* got) override {
    return real_.readAt(h, p, n, at, got);
  }
  std::uint64_t dataAt(Handle h, std::uint64_t at) override {
    return real_.dataAt(h, at);
  }
  int info(Handle h, Entry* e) override { return real_.info(h, e); }
  void close(Handle h) override { real_.close(h); }

  // The Pending that makeCopy fills is handed back unchanged by nameCopy and dropCopy. With none
  // of the three overridden, one copy's whole life stays with the wrapped Disk.
  int makeCopy(const std::string& from, Handle src, std::uint64_t size,
               std::string_view head, const std::string& folder,
               const std::string& fPath, Pending* p) override {
    return real_.makeCopy(from, src, size, head, folder, fPath, p);
  }
  int nameCopy(Pending* p, const std::string& path) override {
    return real_.nameCopy(p, path);
  }
  void dropCopy(Pending* p) override { real_.dropCopy(p); }

  void checkNamed(std::vector<std::string>* replaced) override {
    real_.checkNamed(replaced);
  }
  int openFolder(const std::string& path, Handle* h) override {
    return real_.openFolder(path, h);
  }
  void willMove(const std::string& from, const std::string& folder,
                const std::string& to) override {
    real_.willMove(from, folder, to);
  }
  bool movesByCopy() override { return real_.movesByCopy(); }
  // The wrapped Disk alone sets linked here. The caller's choice of whether moveEnd follows rests
  // on that value, so an override of one of the pair changes what the other is asked to finish.
  int moveStart(const std::string& from, Handle h, const std::string& to,
                bool* linked) override {
    return real_.moveStart(from, h, to, linked);
  }
  int moveEnd(const std::string& from, Handle h,
              const std::string& to) override {
    return real_.moveEnd(from, h, to);
  }
  int finishMove(const std::string& from, const std::string& to) override {
    return real_.finishMove(from, to);
  }

  int flushAll() override { return real_.flushAll(); }
  int flush(Handle h) override { return real_.flush(h); }
  int flushData(Handle h) override { return real_.flushData(h); }
  int flushFolder(const std::string& path) override {
    return real_.flushFolder(path);
  }
  int flushIn(Handle h, const std::string& name) override {
    return real_.flushIn(h, name);
  }

 protected:
  // Protected so that an override can still call the wrapped Disk directly, for example to do its
  // own work and then forward the same call, without going through this class's forwards.
  Disk& real_;
};
